// The module's side of a benchmark: a thread that answers every request at
// once with its own bytes, status success and every payload byte counted as
// returned. It serves the addresses that the netlink redirect sends to, so
// the library's exchanges and the benchmark's bare ones reach it by the same
// path; it does as little as an answer needs (the reply is the request's own
// buffer, changed in place), so that the time measured is the client's.
#pragma once

#include <string>

#include "endpoint/datagram_endpoint.hpp"

namespace bench {

class Responder {
public:
    // Serves netlink protocols 25 and 27 for the stand-in named `name`.
    explicit Responder(std::string name);
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    const std::string &name() const {
        return endpoint_.name();
    }

private:
    standin::DatagramEndpoint endpoint_;
    standin::ServingThread serving_{endpoint_};
};

}  // namespace bench
