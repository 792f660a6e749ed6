#include "replay/compare.hpp"

#include <string.h>

#include <algorithm>

#include "dravctl.h"
#include "model/trace.hpp"
#include "replay/frame_fields.hpp"
#include "utf8_sequence.hpp"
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
    result.short_requests = exchanges.short_requests;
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

static std::string counted(unsigned long count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void print_comparison(FILE *out, const Comparison &comparison) {
    for (const Divergence &d : comparison.divergences) {
        fprintf(out, "packet %lu: %s %s %s: recorded %s, model %s\n", d.packet, d.message.c_str(),
                quoted_name(d.bridge.data(), d.bridge.size()).c_str(), d.field.c_str(),
                d.recorded.c_str(), d.model.c_str());
    }
    const unsigned long diverging = comparison.diverging_requests;
    fprintf(out,
            "%s: %lu answered as recorded, %lu %s in %s; %lu recorded without a reply, %s cut, "
            "%s without a request, %s shorter than the header, %s of other protocols\n",
            counted(comparison.requests, "request", "requests").c_str(),
            comparison.requests - diverging, diverging, diverging == 1 ? "diverges" : "diverge",
            counted(comparison.divergences.size(), "field", "fields").c_str(),
            comparison.unanswered, counted(comparison.cut, "packet", "packets").c_str(),
            counted(comparison.orphan_replies, "reply", "replies").c_str(),
            counted(comparison.short_requests, "request", "requests").c_str(),
            counted(comparison.other_packets, "packet", "packets").c_str());
}

std::string json_text(const std::string &bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = drav_wire::utf8_sequence(p + i, bytes.size() - i);
        if (n == 0) {
            // The code point of the byte's own number, U+0080 to U+00FF.
            text += static_cast<char>(0xC0 | p[i] >> 6);
            text += static_cast<char>(0x80 | (p[i] & 0x3F));
            ++i;
            continue;
        }
        text.append(bytes, i, n);
        i += n;
    }
    return text;
}

nlohmann::json comparison_json(const std::string &path, const Comparison &comparison) {
    nlohmann::json divergences = nlohmann::json::array();
    for (const Divergence &d : comparison.divergences) {
        divergences.push_back({{"packet", d.packet},
                               {"request_packet", d.request_packet},
                               {"protocol", d.protocol},
                               {"message", json_text(d.message)},
                               {"bridge", json_text(d.bridge)},
                               {"field", json_text(d.field)},
                               {"recorded", json_text(d.recorded)},
                               {"model", json_text(d.model)}});
    }
    return {{"capture", json_text(path)},
            {"requests", comparison.requests},
            {"as_recorded", comparison.requests - comparison.diverging_requests},
            {"diverging_requests", comparison.diverging_requests},
            {"unanswered", comparison.unanswered},
            {"cut", comparison.cut},
            {"orphan_replies", comparison.orphan_replies},
            {"short_requests", comparison.short_requests},
            {"other_packets", comparison.other_packets},
            {"divergences", std::move(divergences)}};
}

}  // namespace standin::replay
