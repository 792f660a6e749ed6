/*
 * Replays recorded answers to live requests and counts how far the run kept to the recording.
 * answer() turns away frames that are too short or too long, asks answers_ for the next exchange,
 * adapts its reply to this run in run_reply(), and returns it or, with timing, parks it in later_.
 * arm() sets the timer for the earliest parked reply, and send_due() sends what is due and arms
 * again, so serve_through() must come before the first timed answer. The counters that answer()
 * raises feed print_summary() and exit_status().
 */
#include "replay/replay_service.hpp"

#include <errno.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "replay/compare.hpp"
#include "model/trace.hpp"
#include "replay/frame_fields.hpp"
#include "wire_description.h"

namespace standin::replay {

namespace {

// The same clock as the timer's, so the due times in later_ fit both, and a change of the wall
// clock moves neither.
int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

constexpr size_t kSeq = offsetof(bridge_msg_header, nlmsg_seq);
constexpr size_t kPid = offsetof(bridge_msg_header, nlmsg_pid);

// A module that echoed the recorded request's sequence number and port id
// in its reply echoes this run's: they are the run's, not the recording's.
// The recorded reply goes out in the order of this run's request, which may
// be the other one (a device's capture, the workstation's program).
Bytes run_reply(const Exchange &exchange, const ReceivedFrame &request, Bytes reply) {
    const Packet &recorded = *exchange.request;
    bool echoed[2] = {};
    const size_t at[2] = {kSeq, kPid};
    // Compared before any conversion, while the reply and the recorded request are both as
    // captured. If the recorded request has sequence number 7 and its reply has 7, that counts as
    // an echo; a reply with 0 does not, and keeps its 0.
    if (reply.size() >= DRAV_HEADER_SIZE && recorded.bytes.size() >= DRAV_HEADER_SIZE) {
        for (size_t i = 0; i < 2; ++i) {
            echoed[i] = memcmp(reply.data() + at[i], recorded.bytes.data() + at[i], 4) == 0;
        }
    }
    const std::vector<uint8_t> sent(
        request.frame, request.frame + std::min<size_t>(request.length, DRAV_HEADER_SIZE));
    const FrameOrder to = order_or_host(sent, request.length);
    const FrameOrder from = order_of_frame(reply, reply.size()).value_or(exchange.order);
    if (from != to) {
        reply = in_order(request.protocol, reply, reply.size(), true, from, to);
    }
    // Done after the conversion, because the request's bytes already stand in the order that goes
    // out; written earlier, they would be swapped by in_order().
    for (size_t i = 0; i < 2; ++i) {
        if (echoed[i] && request.length >= DRAV_HEADER_SIZE) {
            memcpy(reply.data() + at[i], request.frame + at[i], 4);
        }
    }
    return reply;
}

std::string counted(size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The fields of a request frame decoded from no more than the bytes that a
// diagnostic compares.
std::vector<Field> compared_fields(int protocol, const uint8_t *frame, size_t captured,
                                   size_t length) {
    return sent_fields(protocol, frame, captured, length, RecordedAnswers::kCompared);
}

}  // namespace

// Members are initialised in the order the class declares them, and each step needs the one
// before: exchanges_ is paired from the member capture_, not from the moved-from parameter, and
// answers_ keeps a reference to exchanges_. In a copy, answers_ would still refer to the old
// object.
ReplayService::ReplayService(Capture capture, ReplayOptions options, FILE *report)
    : capture_(std::move(capture)),
      exchanges_(pair_exchanges(capture_)),
      answers_(exchanges_),
      options_(options),
      report_(report) {}

Responder ReplayService::responder() {
    return [this](const ReceivedFrame &request, Model &model) { return answer(request, model); };
}

void ReplayService::serve_through(Server &server) {
    server_ = &server;
    if (!options_.timing) {
        return;
    }
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_) {
        throw std::runtime_error(std::string("timerfd: ") + strerror(errno));
    }
    server.watch(timer_.get(), [this] { send_due(); });
}

// An empty result means that nothing goes out now: the request stays unanswered, or its reply is
// parked until its time. The counters rise whether or not a report is still allowed, so the
// summary stays complete.
std::optional<Bytes> ReplayService::answer(const ReceivedFrame &request, Model &model) {
    if (request.length < DRAV_HEADER_SIZE) {
        // No module answers what is shorter than a header: the client times
        // out, as it did in the recording, or as it did not.
        if (++short_ > exchanges_.short_requests) {
            ++missing_;
            if (may_report()) {
                fprintf(
                    report_,
                    "dravctl-standin: replay: a request of %zu bytes on protocol %d, shorter "
                    "than the header, beyond the %s of the recording; left unanswered\n",
                    request.length, request.protocol,
                    counted(exchanges_.short_requests, "such request", "such requests").c_str());
            }
        }
        return std::nullopt;
    }
    if (request.received > request.length) {
        // Cut by the stand-in: no recorded request is this one.
        ++missing_;
        if (may_report()) {
            fprintf(report_,
                    "dravctl-standin: replay: a frame of %zu bytes on protocol %d, longer than "
                    "the %zu that the stand-in takes, is not in the recording; answered %s\n",
                    request.received, request.protocol, request.length,
                    drav_wire_status_name(kMissingStatus));
        }
        return failure_reply(request.frame, request.length, kMissingStatus);
    }
    // With the model behind the replay, it sees every request, so that what
    // it answers follows what the recording answered before.
    std::optional<Bytes> modelled;
    // Asked before take(), whether or not its reply is needed; a recorded answer found below
    // discards it.
    if (options_.fallback_model) {
        modelled = model.reply_to(request.protocol, request.frame, request.length);
    }
    const Exchange *exchange = answers_.take(request.protocol, request.frame, request.length);
    if (exchange == nullptr) {
        ++missing_;
        report_missing(request, options_.fallback_model ? "the model answers it" : nullptr);
        if (options_.fallback_model) {
            return modelled;
        }
        return failure_reply(request.frame, request.length, kMissingStatus);
    }
    const Packet *reply = exchange->reply;
    if (reply == nullptr) {
        ++unanswered_;
        return std::nullopt;  // recorded without an answer: the program times out
    }
    Bytes bytes(reply->bytes);
    if (reply->cut()) {
        if (may_report()) {
            fprintf(report_,
                    "dravctl-standin: replay: packet %lu: the capture kept %zu of the reply's "
                    "%zu bytes; the rest goes out as zeros\n",
                    reply->number, reply->bytes.size(), reply->length);
        }
        bytes.resize(reply->length, 0);  // no more than the largest frame (capture_reader.hpp)
    }
    bytes = run_reply(*exchange, request, std::move(bytes));
    if (!options_.timing) {
        return bytes;
    }
    // A negative response time counts as none. With the clock at 5,000,000,000 ns and a response
    // time of 3 ms, the key is 5,003,000,000. Equal keys are kept side by side, in the order they
    // were added.
    later_.emplace(now_ns() + std::max<int64_t>(exchange->response_ns(), 0),
                   Later{request.protocol, std::move(bytes), request.peer});
    // The new reply may be due before the one that the timer waits for, so the timer is set anew
    // each time.
    arm();
    return std::nullopt;
}

// Each true uses up one of the 100 places, so ask only when about to print. The 101st call prints
// the closing notice and lifts reports_ past the limit; later calls return false in silence.
bool ReplayService::may_report() {
    if (reports_ < kMostReports) {
        ++reports_;
        return true;
    }
    if (reports_ == kMostReports) {
        ++reports_;
        fprintf(report_,
                "dravctl-standin: replay: %zu reports given; what follows is counted in the "
                "summary, not described\n",
                kMostReports);
    }
    return false;
}

// Runs after take() has failed. A field is read by its position (fields[1]), so this depends on
// the order in which request_fields() gives them, and on a whole header, which answer() has
// checked for the live request.
void ReplayService::report_missing(const ReceivedFrame &request, const char *instead) {
    if (!may_report()) {
        return;
    }
    const std::vector<Field> fields =
        compared_fields(request.protocol, request.frame, request.length, request.length);
    const auto name_of = [](const uint8_t *frame, size_t size) {
        return size < DRAV_HEADER_SIZE ? std::string("\"\"")
                                       : quoted_name(reinterpret_cast<const char *>(frame) +
                                                         offsetof(bridge_msg_header, bridge_name),
                                                     DRAV_BRIDGE_NAME_SIZE);
    };
    std::string text = "dravctl-standin: replay: " + fields[1].value + " " +
                       name_of(request.frame, request.length) + " on protocol " +
                       std::to_string(request.protocol) + " (" + std::to_string(request.length) +
                       " bytes) ";
    const size_t recorded = answers_.recorded(request.protocol, request.frame, request.length);
    // A request with this key exists but take() gave none, so its answers are spent and no nearest
    // one is sought.
    if (recorded > 0) {
        text += "was recorded " + counted(recorded, "time", "times") +
                ", and every recorded answer is used";
    } else if (const Exchange *nearest =
                   answers_.nearest(request.protocol, request.frame, request.length)) {
        const Packet &theirs_packet = *nearest->request;
        const std::vector<Field> theirs =
            compared_fields(request.protocol, theirs_packet.bytes.data(),
                            theirs_packet.bytes.size(), theirs_packet.length);
        text += "is not in the recording; nearest: packet " + std::to_string(theirs_packet.number) +
                " " + theirs[1].value + " " +
                name_of(theirs_packet.bytes.data(), theirs_packet.bytes.size()) + ", which differs";
        size_t named = 0;
        size_t more = 0;
        for (const FieldDifference &difference : differences(theirs, fields)) {
            if (is_the_runs_own(difference.name)) {
                continue;  // the run's, never matched
            }
            // The run's own fields are passed over before this count. With eleven others, eight
            // are named and the text goes on with "and 3 more fields".
            if (named == kNamedDifferences) {
                ++more;
                continue;
            }
            text += std::string(named == 0 ? " in " : ", ") + difference.name + " (recorded " +
                    (difference.first.empty() ? "none" : difference.first) + ", sent " +
                    (difference.second.empty() ? "none" : difference.second) + ")";
            ++named;
        }
        if (more > 0) {
            text += " and " + counted(more, "more field", "more fields");
        }
        // At most the first 4096 bytes were decoded. If no field was named, the difference is put
        // beyond them; if some were, the limit is still stated, as more may differ there.
        const size_t longest = std::max(request.length, theirs_packet.length);
        if (longest > RecordedAnswers::kCompared) {
            text += named == 0 ? " beyond" : "; compared in";
            text += " the first " + std::to_string(RecordedAnswers::kCompared) + " bytes";
        } else if (named == 0) {
            text += " in no field that the replay reads";
        }
    } else {
        text += "is not in the recording, which has no request on its protocol";
    }
    text += instead != nullptr ? std::string("; ") + instead
                               : std::string("; answered ") + drav_wire_status_name(kMissingStatus);
    fprintf(report_, "%s\n", text.c_str());
}

void ReplayService::arm() {
    itimerspec when{};
    // With nothing parked, the zeroed time disarms the timer. Otherwise 5,003,000,000 splits into
    // 5 s and 3,000,000 ns; a time already past fires at once.
    if (!later_.empty()) {
        // An absolute time at least a nanosecond away: zero would disarm.
        const int64_t due = std::max(later_.begin()->first, int64_t{1});
        when.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(due % 1000000000);
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void ReplayService::send_due() {
    // Reading fetches and resets the expiration count. Its value is not used, since the clock
    // decides below what is due.
    uint64_t expirations;
    (void)!read(timer_.get(), &expirations, sizeof expirations);
    // Taken once, so the loop works to a fixed limit; a reply that falls due meanwhile is left to
    // arm(), whose past time fires at once.
    const int64_t now = now_ns();
    while (!later_.empty() && later_.begin()->first <= now) {
        const Later &due = later_.begin()->second;
        server_->send_later(due.protocol, due.reply, due.client);
        later_.erase(later_.begin());
    }
    arm();
}

void ReplayService::print_summary(FILE *out, const std::string &path) const {
    std::string text = "dravctl-standin: replay of " + path + ": " +
                       counted(answers_.used(), "recorded request", "recorded requests") +
                       " used, " + std::to_string(answers_.unused()) + " left unused, " +
                       std::to_string(missing_) + " missing";
    // short_ includes the requests beyond the recorded ones, which missing_ holds already. With
    // three recorded and five received, three count here and two as missing.
    const size_t timed_out = unanswered_ + std::min<size_t>(short_, exchanges_.short_requests);
    if (timed_out > 0) {
        // Faithful, and yet no answer: said, so that no one takes the run
        // for one in which every client was answered.
        text += "; " + counted(timed_out, "request", "requests") +
                " left without a reply as recorded (the client timed out)";
    }
    if (options_.strict && answers_.unused() > 0) {
        const std::vector<const Exchange *> unused = answers_.unused_exchanges();
        text += unused.size() == 1 ? "; unused: packet " : "; unused: packets ";
        for (size_t i = 0; i < unused.size() && i < kNamedUnused; ++i) {
            text += (i == 0 ? "" : ", ") + std::to_string(unused[i]->request->number);
        }
        if (unused.size() > kNamedUnused) {
            text += " and " + std::to_string(unused.size() - kNamedUnused) + " more";
        }
    }
    fprintf(out, "%s\n", text.c_str());
}

// Requests left unanswered as recorded do not fail the run; unused recorded ones do so only with
// strict.
int ReplayService::exit_status() const {
    return missing_ > 0 || (options_.strict && answers_.unused() > 0) ? 1 : 0;
}

}  // namespace standin::replay
