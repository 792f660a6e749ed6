#include "replay/capture_command.hpp"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>
#include <utility>

#include "replay/compare.hpp"
#include "replay/replay_service.hpp"

namespace standin::replay {

namespace {

constexpr char kCompare[] = "--compare";
constexpr char kReplay[] = "--replay";

Server *replaying = nullptr;

void stop(int) {
    if (replaying != nullptr) {
        replaying->stop();
    }
}

int usage() {
    fprintf(stderr,
            "usage: dravctl-standin --compare CAPTURE [--load STATE] [--json]\n"
            "       dravctl-standin --replay CAPTURE [--load STATE] [--trace] [--timing] "
            "[--strict] [--fallback-model] NAME\n");
    return 2;
}

Model loaded(const char *path) {
    return path != nullptr ? load_state_file(path) : Model{};
}

struct Arguments {
    const char *compare = nullptr;
    const char *replay = nullptr;
    const char *load = nullptr;
    const char *name = nullptr;
    bool json = false;
    bool trace = false;
    ReplayOptions options;
};

bool parse(int argc, char **argv, Arguments &args) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (strcmp(arg, kCompare) == 0 && has_value && args.compare == nullptr) {
            args.compare = argv[++i];
        } else if (strcmp(arg, kReplay) == 0 && has_value && args.replay == nullptr) {
            args.replay = argv[++i];
        } else if (strcmp(arg, "--load") == 0 && has_value && args.load == nullptr) {
            args.load = argv[++i];
        } else if (strcmp(arg, "--json") == 0) {
            args.json = true;
        } else if (strcmp(arg, "--trace") == 0) {
            args.trace = true;
        } else if (strcmp(arg, "--timing") == 0) {
            args.options.timing = true;
        } else if (strcmp(arg, "--strict") == 0) {
            args.options.strict = true;
        } else if (strcmp(arg, "--fallback-model") == 0) {
            args.options.fallback_model = true;
        } else if (arg[0] != '-' && args.name == nullptr) {
            args.name = arg;
        } else {
            return false;
        }
    }
    if ((args.compare != nullptr) == (args.replay != nullptr)) {
        return false;
    }
    if (args.compare != nullptr) {
        return args.name == nullptr && !args.trace && !args.options.timing &&
               !args.options.strict && !args.options.fallback_model;
    }
    return args.name != nullptr && args.name[0] != '\0' && !args.json;
}

int compare_command(const Arguments &args) {
    Capture capture;
    Model model;
    try {
        capture = read_capture(args.compare);
        model = loaded(args.load);
    } catch (const std::exception &failure) {
        fprintf(stderr, "dravctl-standin: %s\n", failure.what());
        return 2;
    }
    const Exchanges exchanges = pair_exchanges(capture);
    const Comparison comparison = compare(capture, exchanges, model);
    if (args.json) {
        printf("%s\n", comparison_json(args.compare, comparison).dump(2).c_str());
    } else {
        print_comparison(stdout, comparison);
    }
    if (fflush(stdout) != 0) {
        return 2;
    }
    if (comparison.requests == 0) {
        // Nothing was compared: no sign that the model answers as the module did.
        fprintf(stderr,
                "dravctl-standin: %s holds no exchange with the module: nothing to compare\n",
                args.compare);
        return 1;
    }
    return comparison.divergences.empty() ? 0 : 1;
}

int replay_command(const Arguments &args) {
    Capture capture;
    Model model;
    try {
        capture = read_capture(args.replay);
        model = loaded(args.load);
    } catch (const std::exception &failure) {
        fprintf(stderr, "dravctl-standin: %s\n", failure.what());
        return 2;
    }
    try {
        ReplayService service(std::move(capture), args.options, stderr);
        ServerOptions options;
        options.trace_fd = args.trace ? STDOUT_FILENO : -1;
        options.respond = service.responder();
        signal(SIGPIPE, SIG_IGN);
        Server server(args.name, std::move(model), options);
        service.serve_through(server);
        replaying = &server;
        struct sigaction action {};
        action.sa_handler = stop;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        fprintf(stderr, "dravctl-standin: replaying %s as \"%s\" on netlink protocols 25 and 27\n",
                args.replay, args.name);
        server.run();
        replaying = nullptr;
        service.print_summary(stderr, args.replay);
        return service.exit_status();
    } catch (const std::exception &failure) {
        fprintf(stderr, "dravctl-standin: %s\n", failure.what());
        return 1;
    }
}

}  // namespace

bool is_capture_command(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], kCompare) == 0 || strcmp(argv[i], kReplay) == 0) {
            return true;
        }
    }
    return false;
}

int run_capture_command(int argc, char **argv) {
    Arguments args;
    if (!parse(argc, argv, args)) {
        return usage();
    }
    return args.compare != nullptr ? compare_command(args) : replay_command(args);
}

}  // namespace standin::replay
