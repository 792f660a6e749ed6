#include "replay/compare.hpp"

#include <string.h>

#include <algorithm>

#include "dravctl.h"
#include "replay/frame_fields.hpp"
#include "wire_description.h"

namespace standin::replay {

namespace {

std::string status_text(const std::vector<uint8_t> &bytes, FrameOrder order) {
    if (bytes.size() < offsetof(bridge_msg_header, status) + 4) {
        return std::to_string(bytes.size()) + " bytes";
    }
    return drav_wire_status_name(
        frame_u32(bytes.data() + offsetof(bridge_msg_header, status), order));
}

}  // namespace

std::string frame_bridge(const std::vector<uint8_t> &bytes) {
    if (bytes.size() < DRAV_HEADER_SIZE) {
        return "";
    }
    const char *name =
        reinterpret_cast<const char *>(bytes.data()) + offsetof(bridge_msg_header, bridge_name);
    return std::string(name, strnlen(name, DRAV_BRIDGE_NAME_SIZE));
}

Comparison compare(const Capture &capture, const Exchanges &exchanges, Model &model) {
    Comparison result;
    result.other_packets = capture.other;
    result.orphan_replies = exchanges.orphan_replies;
    result.requests = exchanges.exchanges.size();
    std::vector<uint8_t> frame;
    for (const Exchange &exchange : exchanges.exchanges) {
        const Packet &request = *exchange.request;
        frame.assign(request.bytes.begin(), request.bytes.end());
        if (request.cut()) {
            ++result.cut;
            frame.resize(request.length, 0);
        }
        const uint16_t type =
            frame_u16(frame.data() + offsetof(bridge_msg_header, nlmsg_type), exchange.order);
        const std::optional<Bytes> answer =
            model.reply_to(request.protocol, frame.data(), frame.size());
        const Packet *recorded = exchange.reply;
        if (recorded == nullptr) {
            ++result.unanswered;
        } else if (recorded->cut()) {
            ++result.cut;
        }
        Divergence base{recorded != nullptr ? recorded->number : request.number,
                        request.number,
                        request.protocol,
                        message_name(request.protocol, type),
                        frame_bridge(request.bytes),
                        {},
                        {},
                        {}};
        const size_t before = result.divergences.size();
        if (recorded == nullptr || !answer) {
            if (recorded != nullptr || answer) {
                base.field = "reply";
                base.recorded =
                    recorded != nullptr ? status_text(recorded->bytes, exchange.order) : "none";
                base.model = answer ? status_text(*answer, exchange.order) : "none";
                result.divergences.push_back(base);
            }
        } else {
            // As much of the model's reply as the capture kept of the
            // recorded one.
            const size_t kept =
                recorded->cut() ? std::min(answer->size(), recorded->bytes.size()) : answer->size();
            const std::vector<uint8_t> mine(answer->begin(),
                                            answer->begin() + static_cast<long>(kept));
            const std::vector<FieldDifference> differing = differences(
                reply_fields(request.protocol, recorded->bytes, recorded->length, exchange.order),
                reply_fields(request.protocol, mine, answer->size(), exchange.order));
            for (const FieldDifference &difference : differing) {
                Divergence one = base;
                one.field = difference.name;
                one.recorded = difference.first.empty() ? "none" : difference.first;
                one.model = difference.second.empty() ? "none" : difference.second;
                result.divergences.push_back(std::move(one));
            }
        }
        if (result.divergences.size() != before) {
            ++result.diverging_requests;
        }
    }
    return result;
}

void print_comparison(FILE *out, const Comparison &comparison) {
    for (const Divergence &d : comparison.divergences) {
        fprintf(out, "packet %lu: %s \"%s\" %s: recorded %s, model %s\n", d.packet,
                d.message.c_str(), d.bridge.c_str(), d.field.c_str(), d.recorded.c_str(),
                d.model.c_str());
    }
    fprintf(out,
            "%lu requests: %lu answered as recorded, %lu diverge in %zu fields; %lu recorded "
            "without a reply, %lu packets cut, %lu replies without a request, %lu packets of "
            "other protocols\n",
            comparison.requests, comparison.requests - comparison.diverging_requests,
            comparison.diverging_requests, comparison.divergences.size(), comparison.unanswered,
            comparison.cut, comparison.orphan_replies, comparison.other_packets);
}

nlohmann::json comparison_json(const std::string &path, const Comparison &comparison) {
    nlohmann::json divergences = nlohmann::json::array();
    for (const Divergence &d : comparison.divergences) {
        divergences.push_back({{"packet", d.packet},
                               {"request_packet", d.request_packet},
                               {"protocol", d.protocol},
                               {"message", d.message},
                               {"bridge", d.bridge},
                               {"field", d.field},
                               {"recorded", d.recorded},
                               {"model", d.model}});
    }
    return {{"capture", path},
            {"requests", comparison.requests},
            {"as_recorded", comparison.requests - comparison.diverging_requests},
            {"diverging_requests", comparison.diverging_requests},
            {"unanswered", comparison.unanswered},
            {"cut", comparison.cut},
            {"orphan_replies", comparison.orphan_replies},
            {"other_packets", comparison.other_packets},
            {"divergences", std::move(divergences)}};
}

}  // namespace standin::replay
