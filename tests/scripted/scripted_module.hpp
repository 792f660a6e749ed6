// A stand-in for the kernel bridging module that answers as a test scripts
// it and records every frame that reaches it.
//
// It runs on a thread of its own in the calling process and serves the
// abstract addresses that the netlink redirect sends to, so a program linked
// with the redirect (or run with it preloaded) and $DRAVCTL_STANDIN set to the
// module's name talks to it instead of the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.hpp"
#include "dravctl_numbers.h"
#include "endpoint/datagram_endpoint.hpp"

namespace standin {

// One datagram as it reached the module.
struct Frame {
    int protocol = 0;
    std::vector<uint8_t> bytes;

    uint32_t u32(size_t offset) const;
    uint16_t u16(size_t offset) const;
};

// How the module answers one request. The default answers with the request's
// own bytes and status 0, as long as the request.
struct Reply {
    uint32_t status = 0;
    uint32_t bytes_returned = 0;
    uint32_t bytes_required = 0;
    std::vector<uint8_t> payload;              // written from offset 52 on
    std::optional<size_t> length;              // datagram length; unset: the request's
    int delay_ms = 0;                          // before answering
    bool silent = false;                       // no answer at all
    int foreign_datagrams = 0;                 // sent from another address first
    int foreign_interval_ms = 0;               // pause before each foreign datagram
    std::optional<uint32_t> payload_capacity;  // written at offset 32; unset: the request's
    // nlmsg_seq of the answer; unset: the request's, as a module that echoes
    // the header answers. 0 plays a module that does not echo it.
    std::optional<uint32_t> seq;
};

class ScriptedModule {
public:
    // Serves `protocols` under `name` until destroyed.
    explicit ScriptedModule(std::string name,
                            std::vector<int> protocols = {DRAVCTL_NETLINK_PROTOCOL,
                                                          DRAVCTL_NETLINK_PROTOCOL_SNOOPING});
    ScriptedModule(const ScriptedModule &) = delete;
    ScriptedModule &operator=(const ScriptedModule &) = delete;

    const std::string &name() const {
        return endpoint_.name();
    }

    // Queues the answer to the next request not yet answered; requests beyond
    // the queue get the default Reply.
    void answer(Reply reply);

    std::vector<Frame> frames() const;
    size_t frame_count() const;

    // Called on the module's thread for every frame, before it is answered.
    void observe(std::function<void(const Frame &)> observer);

private:
    std::optional<ReplyBytes> answer(const ReceivedFrame &request);
    Reply next_reply();

    Descriptor foreign_;          // the sender of foreign datagrams
    std::vector<uint8_t> reply_;  // the last answer, until the next request

    mutable std::mutex mutex_;
    std::deque<Reply> script_;
    std::vector<Frame> frames_;
    std::function<void(const Frame &)> observer_;
    DatagramEndpoint endpoint_;
    ServingThread serving_{endpoint_};
};

}  // namespace standin
