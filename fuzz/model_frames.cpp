// Fuzz target: arbitrary frames into the stand-in's model of the module.
//
// Input: a sequence of frames for one model, each: flags (u8: bit 0 the
// snooping protocol 27, else 25; bit 1 keeps the frame's own nlmsg_len,
// else it is set to the frame's length as the library sets it, in the
// host's byte order, or with bit 2 in the other one), length (u16, mod
// 4096), then the frame's bytes.
//
// Every frame lies in a heap block of exactly its length, so AddressSanitizer
// sees any read behind it. Beyond that the program checks what the model's
// header promises: a frame shorter than the header is dropped, any other is
// answered; the reply is the request's header with the answer in it, the
// whole frame long on success and the header alone otherwise, with a known
// status (a frame of the other byte order is checked in the host's, both
// ways swapped); and the state that the frames left survives a dump and a
// load, and its streamed text is the same state.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <vector>

#include "dravctl.h"
#include "fuzz_input.hpp"
#include "model/model.hpp"

namespace {

using fuzz::require;

void check_reply(int protocol, std::vector<uint8_t> frame, std::optional<standin::Bytes> reply) {
    if (frame.size() < sizeof(bridge_msg_header)) {
        require(!reply.has_value(), "a frame shorter than the header was answered");
        return;
    }
    if (standin::order_of(frame.data(), frame.size()) == standin::ByteOrder::swapped && reply) {
        require(standin::order_of(reply->data(), reply->size()) == standin::ByteOrder::swapped,
                "a reply in another byte order than its request's");
        frame = standin::in_host_order(protocol, frame.data(), frame.size());
        reply = standin::in_host_order(protocol, reply->data(), reply->size());
    }
    require(reply.has_value(), "a whole header was dropped");
    bridge_msg_header request{};
    bridge_msg_header answer{};
    memcpy(&request, frame.data(), sizeof request);
    require(reply->size() >= sizeof answer, "a reply shorter than the header");
    memcpy(&answer, reply->data(), sizeof answer);
    require(answer.status < DRAV_STATUS_COUNT, "a status that the module does not have");
    const size_t expected = answer.status == DRAV_STATUS_SUCCESS ? frame.size() : sizeof answer;
    require(reply->size() == expected && answer.nlmsg_len == expected,
            "reply length other than the frame's on success and the header's otherwise");
    require(answer.status != DRAV_STATUS_SUCCESS ||
                answer.bytes_returned <= frame.size() - sizeof answer,
            "bytes_returned beyond the frame's payload");
    // Everything but the four fields of the answer comes back as it went.
    answer.nlmsg_len = request.nlmsg_len;
    answer.status = request.status;
    answer.bytes_returned = request.bytes_returned;
    answer.bytes_required = request.bytes_required;
    require(memcmp(&answer, &request, sizeof answer) == 0,
            "reply header other than the request's with the answer in it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader input(data, size);
    standin::Model model;
    while (!input.empty()) {
        const uint8_t flags = input.u8();
        const int protocol =
            (flags & 1) != 0 ? DRAV_NETLINK_PROTOCOL_SNOOPING : DRAV_NETLINK_PROTOCOL;
        std::vector<uint8_t> frame = input.bytes(input.u16() % 4096);
        if ((flags & 2) == 0 && frame.size() >= sizeof(uint32_t)) {
            auto length = static_cast<uint32_t>(frame.size());
            if ((flags & 4) != 0) {
                length = __builtin_bswap32(length);
            }
            memcpy(frame.data(), &length, sizeof length);
        }
        // An exact-size block of its own, so that a read past the frame is
        // seen.
        auto *block = static_cast<uint8_t *>(malloc(frame.size() == 0 ? 1 : frame.size()));
        if (!frame.empty()) {
            memcpy(block, frame.data(), frame.size());
        }
        const std::optional<standin::Bytes> reply = model.reply_to(protocol, block, frame.size());
        require(frame.empty() || memcmp(block, frame.data(), frame.size()) == 0,
                "the model wrote into the frame");
        free(block);
        check_reply(protocol, frame, reply);
    }

    const nlohmann::json dumped = model.to_json();
    standin::Model reloaded;
    try {
        reloaded.load(dumped);
    } catch (const std::exception &error) {
        fprintf(stderr, "load of the model's own dump: %s\n", error.what());
        abort();
    }
    require(reloaded.to_json() == dumped, "the state changed through a dump and a load");
    FILE *text = tmpfile();
    require(text != nullptr && model.write_json(text), "the state could not be written");
    rewind(text);
    standin::Model streamed;
    try {
        streamed.load_text(text);
    } catch (const std::exception &error) {
        fprintf(stderr, "load of the model's own streamed state: %s\n", error.what());
        abort();
    }
    fclose(text);
    require(streamed.to_json() == dumped, "the streamed state is not the state");
    return 0;
}
