#include "replay/replay_service.hpp"

#include <errno.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "replay/compare.hpp"
#include "replay/frame_fields.hpp"
#include "wire_description.h"

namespace standin::replay {

namespace {

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

constexpr size_t kSeq = offsetof(bridge_msg_header, nlmsg_seq);
constexpr size_t kPid = offsetof(bridge_msg_header, nlmsg_pid);

// A module that echoed the recorded request's sequence number and port id
// in its reply echoes this run's: they are the run's, not the recording's.
void echo_run_header(const Exchange &exchange, const Request &request, Bytes &reply) {
    const std::vector<uint8_t> &recorded = exchange.request->bytes;
    if (reply.size() < DRAV_HEADER_SIZE || request.length < DRAV_HEADER_SIZE) {
        return;
    }
    for (const size_t at : {kSeq, kPid}) {
        if (memcmp(reply.data() + at, recorded.data() + at, 4) == 0) {
            memcpy(reply.data() + at, request.frame + at, 4);
        }
    }
}

}  // namespace

ReplayService::ReplayService(Capture capture, ReplayOptions options, FILE *report)
    : capture_(std::move(capture)),
      exchanges_(pair_exchanges(capture_)),
      answers_(exchanges_),
      options_(options),
      report_(report) {}

Responder ReplayService::responder() {
    return [this](const Request &request, Model &model) { return answer(request, model); };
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

std::optional<Bytes> ReplayService::answer(const Request &request, Model &model) {
    if (request.length < DRAV_HEADER_SIZE) {
        return std::nullopt;  // no module answers what is shorter than a header
    }
    // With the model behind the replay, it sees every request, so that what
    // it answers follows what the recording answered before.
    std::optional<Bytes> modelled;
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
        return std::nullopt;  // recorded without an answer: the program times out
    }
    Bytes bytes(reply->bytes);
    if (reply->cut()) {
        fprintf(report_,
                "dravctl-standin: replay: packet %lu: the capture kept %zu of the reply's %zu "
                "bytes; the rest goes out as zeros\n",
                reply->number, reply->bytes.size(), reply->length);
        bytes.resize(reply->length, 0);
    }
    echo_run_header(*exchange, request, bytes);
    if (!options_.timing) {
        return bytes;
    }
    later_.emplace(now_ns() + std::max<int64_t>(exchange->response_ns(), 0),
                   Later{request.protocol, std::move(bytes), request.peer});
    arm();
    return std::nullopt;
}

void ReplayService::report_missing(const Request &request, const char *instead) {
    const Bytes sent(request.frame, request.frame + request.length);
    const FrameOrder order = order_or_host(sent, request.length);
    const std::vector<Field> fields = request_fields(request.protocol, sent, order);
    std::string text = "dravctl-standin: replay: " + fields[1].value + " \"" + frame_bridge(sent) +
                       "\" on protocol " + std::to_string(request.protocol) + " (" +
                       std::to_string(request.length) + " bytes) ";
    const size_t recorded = answers_.recorded(request.protocol, request.frame, request.length);
    if (recorded > 0) {
        text += "was recorded " + std::to_string(recorded) +
                " times, and every recorded answer is used";
    } else if (const Exchange *nearest =
                   answers_.nearest(request.protocol, request.frame, request.length)) {
        const std::vector<Field> theirs =
            request_fields(request.protocol, nearest->request->bytes, nearest->order);
        text += "is not in the recording; nearest: packet " +
                std::to_string(nearest->request->number) + " " + theirs[1].value + " \"" +
                frame_bridge(nearest->request->bytes) + "\", which differs in";
        const char *separator = " ";
        for (const FieldDifference &difference : differences(theirs, fields)) {
            if (difference.name == "pid" || difference.name == "seq") {
                continue;  // the run's, never matched
            }
            text += separator + difference.name + " (recorded " +
                    (difference.first.empty() ? "none" : difference.first) + ", sent " +
                    (difference.second.empty() ? "none" : difference.second) + ")";
            separator = ", ";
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
    if (!later_.empty()) {
        // An absolute time at least a nanosecond away: zero would disarm.
        const int64_t due = std::max(later_.begin()->first, int64_t{1});
        when.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(due % 1000000000);
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void ReplayService::send_due() {
    uint64_t expirations;
    (void)!read(timer_.get(), &expirations, sizeof expirations);
    const int64_t now = now_ns();
    while (!later_.empty() && later_.begin()->first <= now) {
        const Later &due = later_.begin()->second;
        server_->send_later(due.protocol, due.reply, due.client);
        later_.erase(later_.begin());
    }
    arm();
}

void ReplayService::print_summary(FILE *out, const std::string &path) const {
    fprintf(out,
            "dravctl-standin: replay of %s: %zu recorded requests used, %zu left unused, %lu "
            "missing\n",
            path.c_str(), answers_.used(), answers_.unused(), missing_);
}

int ReplayService::exit_status() const {
    return missing_ > 0 || (options_.strict && answers_.unused() > 0) ? 1 : 0;
}

}  // namespace standin::replay
