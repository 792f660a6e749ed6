// The stand-in's commands that read a capture back:
//
//   dravctl-standin --compare CAPTURE [--load STATE] [--json]
//   dravctl-standin --replay CAPTURE [--load STATE] [--trace] [--timing]
//                   [--strict] [--fallback-model] NAME
//
// --compare exits 0 when the model answers every request as recorded, 1 when
// something diverges or the capture holds no request to compare, 2 when
// CAPTURE is not a capture it can read (or the command line is wrong).
// --replay serves NAME until SIGINT or SIGTERM, then prints its counts (the
// requests left without a reply as recorded among them, and with --strict
// the packets of the recorded requests left unused) and exits 1 when a
// request was missing from the recording (or, with --strict, a recorded one
// was left unused).
#pragma once

namespace standin::replay {

// Whether the command line asks for one of these commands.
bool is_capture_command(int argc, char **argv);

int run_capture_command(int argc, char **argv);

}  // namespace standin::replay
