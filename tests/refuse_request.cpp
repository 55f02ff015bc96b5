// SPDX-License-Identifier: MIT
// A Linux machine that answers otherwise, for one program: it runs with one
// ptrace request refused (EPERM) on both x86 ABIs, as a sandbox's filter
// refuses it.
//
//   refuse-request REQUEST PROGRAM [ARGUMENT...]
#include "seccomp_rules.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long request = argc < 3 ? -1 : strtol(argv[1], &end, 0);
    if (argc < 3 || *end != '\0' || request < 0) {
        (void)fprintf(stderr, "usage: %s REQUEST PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const std::vector<SyscallRule> rules = {
        {"ptrace", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, static_cast<scmp_datum_t>(request))}}};
    if (const char *failed = load_filter(rules, -1)) {
        perror(failed);
        return 1;
    }
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
