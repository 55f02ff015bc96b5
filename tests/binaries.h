// SPDX-License-Identifier: MIT
// The probe binaries that the build made, the words their C libraries use,
// and whether ptrace is free enough here for their verdict to mean anything.
#ifndef BINARIES_H
#define BINARIES_H

#include "launch.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

// A probe binary, the helper that describes error numbers in the words of its
// C library, the interposer of its ABI (empty where none applies, as for a
// static binary), and the rules program of the same ABI and build.
struct ProbeBinary {
    std::string name;
    std::string path;
    std::string error_text;
    std::string interposer;
    std::string rules;
};

const std::vector<ProbeBinary> &probe_binaries();

// A failure exit's line as this binary's C library writes it: the step, a
// colon and a blank, the error's description.
std::string diagnostic(const ProbeBinary &binary, const char *step, int error_number);

// The description alone.
std::string describe_error(const ProbeBinary &binary, int error_number);

inline void PrintTo(const ProbeBinary &binary, std::ostream *os)
{
    *os << binary.name;
}

// Why ptrace is restricted for the suite's own processes (Yama's scope and
// the suite's privilege, or a tracer of the suite itself), or "".
std::string ptrace_restriction();

// What a case needs, declared in its row: each that this machine or this
// binary lacks makes the case a skip with its reason, never a pass.
enum Need : unsigned {
    // ptrace free for the suite's own processes, for a verdict to mean
    // anything; under CI its lack fails.
    FREE_PTRACE = 1U << 0,
    // Root, for a private mount namespace; under CI its lack fails.
    ROOT = 1U << 1,
    // A library preloaded into the binary, which a static one cannot have.
    PRELOAD = 1U << 2,
    // A helper process, which a sanitized build does not make.
    HELPER = 1U << 3,
    // Nothing but the C library, where a sanitized build needs its runtimes.
    NO_SANITIZER = 1U << 4,
};

// The first need of needs that is missing here: its reason, and whether its
// lack fails under CI; an empty reason where none is.
struct MissingNeed {
    std::string reason;
    bool fails_in_ci = false;
};
MissingNeed missing_need(unsigned needs, const ProbeBinary &binary);

// Before a case: one line naming what it lacks, failing under CI where that
// is a privilege or a free ptrace, skipping elsewhere, instead of a page of
// differences.
#define REQUIRE(needs, binary)                                                                                         \
    do {                                                                                                               \
        const MissingNeed missing = missing_need((needs), (binary));                                                   \
        if (!missing.reason.empty()) {                                                                                 \
            if (missing.fails_in_ci && running_in_ci()) {                                                              \
                FAIL() << missing.reason;                                                                              \
            }                                                                                                          \
            GTEST_SKIP() << missing.reason;                                                                            \
        }                                                                                                              \
    } while (false)

#define REQUIRE_FREE_PTRACE() REQUIRE(FREE_PTRACE, probe_binaries().front())

// Names a test of one binary by its ABI.
inline std::string binary_name(const testing::TestParamInfo<ProbeBinary> &info)
{
    return info.param.name;
}

// Names a test of one binary and one case of a table as ABI_Case.
struct BinaryAndCaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<std::tuple<ProbeBinary, Case>> &info) const
    {
        return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    }
};

#endif
