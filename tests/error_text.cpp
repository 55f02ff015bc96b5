// SPDX-License-Identifier: MIT
// Prints the C library's description of each error number on its command
// line, one per line. Built on the same C library as a probe, it gives the
// words that the probe's perror uses, whichever library that is.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        (void)puts(strerror(static_cast<int>(strtol(argv[i], nullptr, 10))));
    }
    return 0;
}
