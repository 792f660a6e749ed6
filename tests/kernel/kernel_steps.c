/*
 * kernel_steps: runs the commands of a file one after another and prints
 * what each did, for a checker on the host: the machines of tools/run-vm.sh
 * have no shell.
 *
 *   kernel_steps FILE
 *
 * Each line of FILE is a command: words split at spaces, leading NAME=VALUE
 * words set the environment of that command alone. Empty lines and lines
 * that begin with '#' are skipped. For each command it prints
 *
 *   @@step LINE
 *   @@stdout
 *   ...what the command wrote on standard output...
 *   @@stderr
 *   ...what it wrote on standard error...
 *   @@exit N            (N = 128 + signal for a command killed by one)
 *
 * A command still running after 300 s is killed. Exits 0 once every line
 * ran, 2 when FILE cannot be read.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_WORDS 64

static void copy_out(const char *path) {
    char buffer[4096];
    ssize_t got;
    int last = '\n';
    const int fd = open(path, O_RDONLY);
    fflush(stdout);
    while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) {
        (void)!write(1, buffer, (size_t)got);
        last = buffer[got - 1];
    }
    if (fd >= 0) {
        close(fd);
    }
    if (last != '\n') {
        /* A marker always starts a line; the checker is told. */
        printf("\n@@no-newline\n");
    }
}

static int run(char *line) {
    char *words[MAX_WORDS + 1];
    int count = 0, first = 0, status = 0, waited = 0;
    char *word, *save = NULL;
    pid_t pid;
    for (word = strtok_r(line, " ", &save); word != NULL && count < MAX_WORDS;
         word = strtok_r(NULL, " ", &save)) {
        words[count++] = word;
    }
    words[count] = NULL;
    while (first < count && strchr(words[first], '=') != NULL && words[first][0] != '=') {
        ++first;
    }
    if (first == count) {
        return 127;
    }
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
        int i;
        const int out = open("/tmp/step.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("/tmp/step.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (i = 0; i < first; ++i) {
            putenv(words[i]);
        }
        execvp(words[first], words + first);
        fprintf(stderr, "%s: %s\n", words[first], strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        return 127;
    }
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (++waited == 300 * 100) {
            kill(pid, SIGKILL);
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv) {
    char line[4096];
    FILE *steps = argc == 2 ? fopen(argv[1], "r") : NULL;
    if (steps == NULL) {
        fprintf(stderr, "usage: kernel_steps FILE\n");
        return 2;
    }
    while (fgets(line, sizeof line, steps) != NULL) {
        char copy[sizeof line];
        int code;
        line[strcspn(line, "\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#') {
            continue;
        }
        memcpy(copy, line, sizeof line);
        code = run(copy);
        printf("@@step %s\n@@stdout\n", line);
        copy_out("/tmp/step.out");
        printf("@@stderr\n");
        copy_out("/tmp/step.err");
        printf("@@exit %d\n", code);
        fflush(stdout);
    }
    fclose(steps);
    return 0;
}
