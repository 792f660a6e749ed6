// A module that answers as the model does but for two answers that it
// changes on purpose, and writes its traffic to a capture as the stand-in's
// --pcap does:
//
//   divergent_module NAME CAPTURE
//
// The first HA_TOGGLE_LOCAL gets DRAV_STATUS_NOT_FOUND in place of the
// model's status; the first HA_GET_TABLE reply that returns an entry has
// value_e of its first entry one higher. A comparison of the capture with
// the model must name exactly these two. Serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <exception>

#include "capture/pcap_writer.hpp"
#include "dravctl.h"
#include "server/server.hpp"

namespace {

standin::Server *serving = nullptr;

void stop(int) {
    if (serving != nullptr) {
        serving->stop();
    }
}

// A 32-bit word of a reply in the byte order it goes out in.
uint32_t word(const standin::Bytes &reply, size_t at, bool swapped) {
    uint32_t value;
    memcpy(&value, reply.data() + at, sizeof value);
    return swapped ? __builtin_bswap32(value) : value;
}

void put(standin::Bytes &reply, size_t at, uint32_t value, bool swapped) {
    value = swapped ? __builtin_bswap32(value) : value;
    memcpy(reply.data() + at, &value, sizeof value);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: divergent_module NAME CAPTURE\n");
        return 2;
    }
    try {
        standin::capture::PcapWriter writer(argv[2]);
        bool toggled = false;
        bool read = false;
        standin::ServerOptions options;
        options.tap = [&writer](standin::Direction direction, int protocol, const uint8_t *bytes,
                                size_t length) {
            writer.write(direction == standin::Direction::in
                             ? standin::capture::Direction::to_module
                             : standin::capture::Direction::from_module,
                         protocol, bytes, length);
        };
        options.respond = [&](const standin::ReceivedFrame &request,
                              standin::Model &model) -> std::optional<standin::Bytes> {
            std::optional<standin::Bytes> reply =
                model.reply_to(request.protocol, request.frame, request.length);
            if (!reply || request.protocol != DRAV_NETLINK_PROTOCOL) {
                return reply;
            }
            const bool swapped =
                standin::order_of(reply->data(), reply->size()) == standin::ByteOrder::swapped;
            uint16_t type;
            memcpy(&type, reply->data() + offsetof(bridge_msg_header, nlmsg_type), sizeof type);
            type = swapped ? __builtin_bswap16(type) : type;
            if (type == DRAV_MSG_HA_TOGGLE_LOCAL && !toggled) {
                toggled = true;
                put(*reply, offsetof(bridge_msg_header, status), DRAV_STATUS_NOT_FOUND, swapped);
            }
            if (type == DRAV_MSG_HA_GET_TABLE && !read &&
                word(*reply, offsetof(bridge_msg_header, bytes_returned), swapped) >=
                    sizeof(ha_entry) &&
                word(*reply, offsetof(bridge_msg_header, status), swapped) == DRAV_STATUS_SUCCESS) {
                read = true;
                const size_t at = DRAV_HEADER_SIZE + offsetof(ha_entry, value_e);
                put(*reply, at, word(*reply, at, swapped) + 1, swapped);
            }
            return reply;
        };
        standin::Server server(argv[1], standin::Model{}, options);
        serving = &server;
        struct sigaction action {};
        action.sa_handler = stop;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        server.run();
        serving = nullptr;
    } catch (const std::exception &failure) {
        fprintf(stderr, "divergent_module: %s\n", failure.what());
        return 1;
    }
    return 0;
}
