// SPDX-License-Identifier: MIT
// Bound over /bin/true in a private mount namespace: records how the probe's
// child started it, in the file that its inherited environment names. Each
// entry ends with a NUL, so that no argument or variable can fake another.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const char *record = getenv("PROBE_TRUE_RECORD");
    FILE *out = record != nullptr ? fopen(record, "we") : nullptr;
    if (out == nullptr) {
        return 2;
    }
    struct sigaction sigpipe = {};
    if (sigaction(SIGPIPE, nullptr, &sigpipe) != 0) {
        return 3;
    }
    const char *disposition = sigpipe.sa_handler == SIG_IGN   ? "ignored"
                              : sigpipe.sa_handler == SIG_DFL ? "default"
                                                              : "caught";
    bool written = fprintf(out, "argc %d%cSIGPIPE %s%c", argc, 0, disposition, 0) > 0;
    for (int i = 0; i < argc; ++i) {
        written = fprintf(out, "argv %s%c", argv[i], 0) > 0 && written;
    }
    for (char **entry = environ; *entry != nullptr; ++entry) {
        written = fprintf(out, "env %s%c", *entry, 0) > 0 && written;
    }
    return fclose(out) == 0 && written ? 0 : 4;
}
