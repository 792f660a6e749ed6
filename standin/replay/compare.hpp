// Compares a capture with the model: every request of the capture, in its
// order, goes through the model, and the model's answer is set beside the
// reply recorded for it, field by field (frame_fields.hpp). A request that
// the capture cut at its snapshot length reaches the model with zeros for
// the bytes that were lost; a cut reply compares as far as it was captured.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.hpp"
#include "replay/capture_reader.hpp"
#include "replay/exchanges.hpp"

namespace standin::replay {

struct Divergence {
    unsigned long packet;          // the recorded reply's, or the request's without one
    unsigned long request_packet;  // the request's
    int protocol;
    std::string message;
    std::string bridge;
    std::string field;
    std::string recorded;
    std::string model;
};

struct Comparison {
    unsigned long requests = 0;
    unsigned long diverging_requests = 0;
    unsigned long unanswered = 0;  // requests recorded without a reply
    unsigned long cut = 0;         // requests or replies cut by the snapshot length
    unsigned long other_packets = 0;
    unsigned long orphan_replies = 0;
    unsigned long short_requests = 0;  // shorter than the header: no module answers them
    std::vector<Divergence> divergences;
};

// Runs the capture's requests through `model`, which they change.
Comparison compare(const Capture &capture, const Exchanges &exchanges, Model &model);

// One line per divergence and a last line with the counts; names quoted as
// the trace quotes them.
void print_comparison(FILE *out, const Comparison &comparison);

// The comparison as JSON. Names are bytes as a device sent them: a byte that
// is not part of a well-formed UTF-8 sequence is written as the code point
// of the same number (U+0080 to U+00FF, as Latin-1 reads it), as the tool's
// JSON writes names, so that any bytes make a valid document.
nlohmann::json comparison_json(const std::string &path, const Comparison &comparison);

// `bytes` as UTF-8 text, in that way.
std::string json_text(const std::string &bytes);

// What the frame's header names: its message and bridge.
std::string frame_bridge(const std::vector<uint8_t> &bytes);

}  // namespace standin::replay
