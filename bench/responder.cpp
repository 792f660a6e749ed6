#include "responder.hpp"

#include <stdint.h>

#include <optional>

#include "dravctl.h"

namespace bench {

namespace {

std::optional<standin::ReplyBytes> echo(standin::ReceivedFrame &request) {
    if (request.length < sizeof(bridge_msg_header)) {
        return std::nullopt;
    }
    auto *header = reinterpret_cast<bridge_msg_header *>(request.frame);
    header->status = DRAV_STATUS_SUCCESS;
    header->bytes_returned = static_cast<uint32_t>(request.length) - DRAV_HEADER_SIZE;
    header->bytes_required = header->bytes_returned;
    return standin::ReplyBytes{request.frame, request.length};
}

}  // namespace

Responder::Responder(std::string name)
    : endpoint_(std::move(name), {DRAV_NETLINK_PROTOCOL, DRAV_NETLINK_PROTOCOL_SNOOPING}, echo) {}

}  // namespace bench
