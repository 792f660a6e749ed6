#include "trace_lines.hpp"

#include <errno.h>

#include <utility>

namespace standin {

namespace {

// Stands where lines were lost, in their place among the others.
std::string lost_line(unsigned long long lost) {
    return "-- " + std::to_string(lost) + " trace line" + (lost == 1 ? "" : "s") +
           " lost: the reader did not keep up\n";
}

}  // namespace

TraceLines::TraceLines(int fd, Failed failed)
    : failed_(std::move(failed)),
      output_(fd, kQueueBytes, {lost_line, [this](int error) {
                                    // A reader that goes away, or that stalls
                                    // past the end, ends the trace as it chose.
                                    if (error != EPIPE && error != EAGAIN && failed_) {
                                        failed_(error);
                                    }
                                }}) {}

void TraceLines::add(std::string line) {
    line += '\n';
    output_.add(std::move(line));
}

}  // namespace standin
