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

// Before a verdict row: one line naming the restriction, failing under CI
// and skipping elsewhere, instead of a page of differences.
#define REQUIRE_FREE_PTRACE()                                                                                          \
    do {                                                                                                               \
        const std::string restriction = ptrace_restriction();                                                          \
        if (!restriction.empty()) {                                                                                    \
            if (running_in_ci()) {                                                                                     \
                FAIL() << restriction;                                                                                 \
            }                                                                                                          \
            GTEST_SKIP() << restriction;                                                                               \
        }                                                                                                              \
    } while (false)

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
