// Serves a capture's recorded answers in the module's place: each request
// gets the reply recorded for it (recorded_answers.hpp), or none where the
// module gave none, so the program times out as it did. A request that the
// recording lacks (or whose recorded answers are used up) is said on
// standard error at once, with the nearest recorded request and the fields
// in which the two differ, and is answered with DRAV_STATUS_FAILURE, or by
// the model with `fallback_model`. With `timing`, each recorded answer goes
// out after the response time that the capture recorded for it, without
// holding up other clients.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <optional>
#include <string>

#include "descriptor.hpp"
#include "replay/capture_reader.hpp"
#include "replay/exchanges.hpp"
#include "replay/recorded_answers.hpp"
#include "server/server.hpp"

namespace standin::replay {

struct ReplayOptions {
    bool fallback_model = false;
    bool timing = false;
    bool strict = false;  // recorded requests left unused fail the replay too
};

// The status that answers a request that the recording lacks.
inline constexpr uint32_t kMissingStatus = DRAV_STATUS_FAILURE;

class ReplayService {
public:
    // What a report of a missing request and the summary may hold.
    static constexpr size_t kNamedDifferences = 8;
    static constexpr size_t kMostReports = 100;
    static constexpr size_t kNamedUnused = 20;

    // Reads nothing itself: `capture` is read already. Reports go to `report`.
    ReplayService(Capture capture, ReplayOptions options, FILE *report);
    ReplayService(const ReplayService &) = delete;
    ReplayService &operator=(const ReplayService &) = delete;

    // What the server answers with; and, for timing, the timer that it
    // must watch. Call before the server runs; the service outlives it.
    Responder responder();
    void serve_through(Server &server);

    // The counts, one line; and the exit status they make (0 or 1).
    void print_summary(FILE *out, const std::string &path) const;
    int exit_status() const;

private:
    std::optional<Bytes> answer(const ReceivedFrame &request, Model &model);
    void report_missing(const ReceivedFrame &request, const char *why);
    // Whether one more report may go to `report_`: a peer that sends
    // request after request that the recording lacks gets a bounded account
    // of them, and its counts.
    bool may_report();
    void send_due();
    void arm();

    struct Later {
        int protocol;
        Bytes reply;
        Peer client;
    };

    Capture capture_;
    Exchanges exchanges_;
    RecordedAnswers answers_;
    ReplayOptions options_;
    FILE *report_;
    unsigned long missing_ = 0;
    size_t unanswered_ = 0;  // recorded without a reply, and left so
    size_t short_ = 0;       // shorter than the header, left unanswered
    size_t reports_ = 0;
    Server *server_ = nullptr;
    Descriptor timer_;
    std::multimap<int64_t, Later> later_;  // by the monotonic time they are due
};

}  // namespace standin::replay
