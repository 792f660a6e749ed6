// The answers of a capture, looked up by request: a request matches a
// recorded one of the same protocol and the same fields, its port id
// (nlmsg_pid) and sequence number (nlmsg_seq) aside, which differ from run
// to run. Fields, not bytes: a request of either byte order matches one
// recorded in the other (a device's capture replayed to the workstation's
// build of the same program). The k-th of identical requests gets the k-th
// recorded answer. A request that the capture cut at its snapshot length
// matches on its length and the bytes that were captured.
//
// The recording is indexed: taking an answer costs a look-up of the
// request's own bytes, and finding the nearest recorded request for a
// diagnostic looks at a bounded number of requests of its kind, whatever
// the capture's size.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "replay/exchanges.hpp"
#include "replay/frame_fields.hpp"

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

    // A recorded request near this one: of its protocol, its message, bridge
    // and length first, then its message and bridge, its message, any; of
    // the first kNearestCandidates of these, the one with the fewest
    // differing fields in the first kCompared bytes.
    const Exchange *nearest(int protocol, const uint8_t *frame, size_t length) const;

    size_t used() const {
        return used_;
    }
    size_t unused() const {
        return exchanges_.exchanges.size() - used_;
    }
    // The recorded requests left unused, in the capture's order.
    std::vector<const Exchange *> unused_exchanges() const;

    static constexpr size_t kNearestCandidates = 16;
    static constexpr size_t kCompared = 4096;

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
    // The recorded requests by ever looser likeness: (protocol, type,
    // bridge, length), (protocol, type, bridge), (protocol, type), protocol.
    using Likeness = std::tuple<int, int, std::string, size_t>;
    std::map<Likeness, std::vector<const Exchange *>> alike_;
};

// The fields of `frame`, a request of `length` bytes of which `captured` are
// at hand, in its own order: decoded from at most `most` bytes.
std::vector<Field> sent_fields(int protocol, const uint8_t *frame, size_t captured, size_t length,
                               size_t most);

// A failure reply to `frame` (at least a header long): its header, in its
// byte order, with `status`, nlmsg_len 52 and no byte counts, as the model
// answers a request that it refuses.
std::vector<uint8_t> failure_reply(const uint8_t *frame, size_t length, uint32_t status);

}  // namespace standin::replay
