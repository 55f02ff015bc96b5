// SPDX-License-Identifier: MIT
// Bound over /bin/true in a private mount namespace: records how the probe's
// child started it, in the file that its inherited environment names.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const char *record = getenv("PROBE_TRUE_RECORD");
    FILE *out = record != nullptr ? fopen(record, "w") : nullptr;
    if (out == nullptr) {
        return 2;
    }
    bool written = fprintf(out, "argc %d\n", argc) > 0;
    for (int i = 0; i < argc; ++i) {
        written = fprintf(out, "argv %s\n", argv[i]) > 0 && written;
    }
    return fclose(out) == 0 && written ? 0 : 3;
}
