// Serves the scripted module under a name until standard input ends, for the
// tool's tests: each argument after the name is the answer to the next
// request, a status (decimal or 0x hex) or "silent" for none; requests beyond
// them are answered with success. Prints "ready" once it serves.
//
//   scripted_serve NAME [STATUS | silent]...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "scripted/scripted_module.hpp"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: scripted_serve NAME [STATUS | silent]...\n");
        return 2;
    }
    standin::ScriptedModule module(argv[1]);
    for (int i = 2; i < argc; ++i) {
        standin::Reply reply;
        if (strcmp(argv[i], "silent") == 0) {
            reply.silent = true;
        } else {
            reply.status = static_cast<uint32_t>(strtoul(argv[i], nullptr, 0));
        }
        module.answer(reply);
    }
    printf("ready\n");
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
