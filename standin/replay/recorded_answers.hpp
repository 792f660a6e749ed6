// The answers of a capture, looked up by request: a request matches a
// recorded one of the same protocol and the same frame bytes, its port id
// (nlmsg_pid) and sequence number (nlmsg_seq) aside, which differ from run
// to run. The k-th of identical requests gets the k-th recorded answer. A
// request that the capture cut at its snapshot length matches on its
// length and the bytes that were captured.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "replay/exchanges.hpp"

namespace standin::replay {

class RecordedAnswers {
public:
    // `exchanges` (and the capture behind it) must outlive this.
    explicit RecordedAnswers(const Exchanges &exchanges);

    // The next unused recorded exchange of this request, or null: the
    // recording has no such request, or has used up all of them.
    const Exchange *take(int protocol, const uint8_t *frame, size_t length);

    // How many requests of this kind the recording has, used or not.
    size_t recorded(int protocol, const uint8_t *frame, size_t length) const;

    // The recorded request nearest to this one: of its protocol, its
    // message first, and of those the one with the fewest differing fields.
    const Exchange *nearest(int protocol, const uint8_t *frame, size_t length) const;

    size_t used() const {
        return used_;
    }
    size_t unused() const {
        return exchanges_.exchanges.size() - used_;
    }

private:
    struct Kept {
        std::vector<const Exchange *> exchanges;  // in the capture's order
        size_t next = 0;
    };
    std::string key(int protocol, const uint8_t *frame, size_t length) const;

    const Exchanges &exchanges_;
    // The longest prefix that any recorded request keeps: the capture's cut.
    size_t prefix_ = SIZE_MAX;
    std::unordered_map<std::string, Kept> kept_;
    size_t used_ = 0;
};

// A failure reply to `frame` (at least a header long): its header, in its
// byte order, with `status`, nlmsg_len 52 and no byte counts, as the model
// answers a request that it refuses.
std::vector<uint8_t> failure_reply(const uint8_t *frame, size_t length, uint32_t status);

}  // namespace standin::replay
