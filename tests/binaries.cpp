// SPDX-License-Identifier: MIT
#include "binaries.h"

#include "probe_binaries.h"
#include "proc_readers.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

// Tells the tests which probe binaries exist, how each one's C library words an error, and whether
// a case can run here. The words come from running the binary's own helper program, and its
// answers are kept for the life of the process. A case's needs are checked in a fixed order that
// stops at the first one lacking; the ptrace check reads this process's tracer, then Yama's scope,
// and the capabilities only at scope 2.
const std::vector<ProbeBinary> &probe_binaries()
{
    static const std::vector<ProbeBinary> table = {PROBE_BINARY_TABLE};
    return table;
}

std::string diagnostic(const ProbeBinary &binary, const char *step, int error_number)
{
    return std::string(step) + ": " + describe_error(binary, error_number) + "\n";
}

std::string describe_error(const ProbeBinary &binary, int error_number)
{
    static std::map<std::pair<std::string, int>, std::string> known;
    const auto key = std::make_pair(binary.error_text, error_number);
    auto found = known.find(key);
    if (found == known.end()) {
        Launch launch;
        launch.args = {std::to_string(error_number)};
        const Outcome described = run_process(binary.error_text, launch);
        // EXPECT_EQ does not return on failure, so the text of a failed run is cached too, and
        // later calls with that key report nothing.
        EXPECT_EQ(described.status, "exited 0") << testing::PrintToString(described);
        std::string text = described.out;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        found = known.emplace(key, text).first;
    }
    return found->second;
}

namespace {

bool has_cap_sys_ptrace()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            constexpr unsigned cap_sys_ptrace = 19;
            // The mask is hexadecimal after the seven characters of "CapEff:"; stoull skips the
            // blank before it. A mask of 80000 has just bit 19 set, so the shift leaves 1.
            return ((std::stoull(line.substr(7), nullptr, 16) >> cap_sys_ptrace) & 1U) != 0;
        }
    }
    return false;
}

}  // namespace

MissingNeed missing_need(unsigned needs, const ProbeBinary &binary)
{
    // Needs whose lack fails under CI come first, so a missing PRELOAD cannot turn such a failure
    // into a skip.
    if ((needs & FREE_PTRACE) != 0) {
        const std::string restriction = ptrace_restriction();
        if (!restriction.empty()) {
            return {restriction, true};
        }
    }
    if ((needs & ROOT) != 0 && geteuid() != 0) {
        return {running_in_ci() ? "a private mount namespace needs root, and CI may skip nothing"
                                : "a private mount namespace needs root",
                true};
    }
    if ((needs & PRELOAD) != 0 && binary.interposer.empty()) {
        return {"a static binary cannot have a library preloaded"};
    }
    if ((needs & HELPER) != 0 && PROBE_SANITIZED_BUILD) {
        return {"a sanitized program makes no helper process"};
    }
    if ((needs & NO_SANITIZER) != 0 && PROBE_SANITIZED_BUILD) {
        return {"a sanitized build needs its sanitizer runtimes"};
    }
    return {};
}

std::string ptrace_restriction()
{
    const long tracer = status_field(getpid(), "TracerPid");
    if (tracer > 0) {
        return "the test suite itself is traced (TracerPid " + std::to_string(tracer) +
               "), so its programs' children cannot ask to be traced; run it untraced";
    }
    std::ifstream scope_file("/proc/sys/kernel/yama/ptrace_scope");
    int scope = 0;
    // Without a readable scope file, Yama counts as no restriction.
    if (scope_file >> scope) {
        if (scope >= 3) {
            return "Yama's ptrace_scope is 3: nobody may trace until the next boot";
        }
        if (scope == 2 && !has_cap_sys_ptrace()) {
            return "Yama's ptrace_scope is 2 and the suite lacks CAP_SYS_PTRACE: run it as root";
        }
    }
    return "";
}
