// SPDX-License-Identifier: MIT
// Starts a probe binary as a real process under a chosen kernel condition and
// records everything it and its child did, within a hard deadline.
#ifndef PROBE_RUN_H
#define PROBE_RUN_H

#include <gtest/gtest.h>
#include <seccomp.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// A probe binary that the build made, the helper that describes error
// numbers in the words of its C library, and the interposer of its ABI (empty
// where none applies, as for a static binary).
struct ProbeBinary {
    std::string name;
    std::string path;
    std::string error_text;
    std::string interposer;
};

const std::vector<ProbeBinary> &probe_binaries();

// A failure exit's line as this binary's C library writes it: the step, a
// colon and a blank, the error's description.
std::string diagnostic(const ProbeBinary &binary, const char *step, int error_number);

inline void PrintTo(const ProbeBinary &binary, std::ostream *os)
{
    *os << binary.name;
}

// One system call the kernel answers differently for the launched process.
// Names are resolved for both x86 ABIs, so one filter serves either probe.
struct SyscallRule {
    const char *name;
    uint32_t action;
    std::vector<scmp_arg_cmp> conditions;
};

// A condition on a call's first argument (libseccomp's own macro for it is a
// C compound literal).
inline scmp_arg_cmp first_arg(scmp_compare op, scmp_datum_t datum, scmp_datum_t mask_match = 0)
{
    return scmp_arg_cmp{0, op, datum, mask_match};
}

struct Launch {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    std::vector<SyscallRule> rules;
    // Sees each SCMP_ACT_NOTIFY call before the kernel answers it: an error
    // number makes the call fail with it, nullopt lets it run as made.
    std::function<std::optional<int>(const seccomp_notif &)> on_notify;
    // Runs in the launched process before the filter; returns an error text
    // or nullptr.
    std::function<const char *()> prepare;
    // Merged: standard output is the standard error pipe, so the order of
    // the two streams' lines is kept. ReaderGone: a pipe whose reading end
    // is closed before the launch.
    enum class Stdout { Pipe, File, Closed, Merged, ReaderGone } stdout_to = Stdout::Pipe;
    // The launched process starts with SIGPIPE ignored, as under some shells
    // and supervisors.
    bool sigpipe_ignored = false;
    std::chrono::milliseconds deadline{10000};
};

struct Outcome {
    std::string setup_error;
    bool timed_out = false;
    std::string status;
    std::string out;
    std::string err;
    // How each process that came back to the harness ended: the probe's child
    // once the probe has gone.
    std::vector<std::string> orphans;
};

void PrintTo(const Outcome &outcome, std::ostream *os);

Outcome run_probe(const std::string &path, const Launch &launch);

// The environment that the launched process gets, in order.
std::vector<std::string> launch_environment(const Launch &launch);

// "exited N", "killed by SIGX", "stopped by SIGX".
std::string describe_status(int status);

// A process's state letter from /proc, or 0 when it is gone.
char process_state(pid_t pid);

// A numeric field of /proc/PID/status ("TracerPid", "Tgid"), or -1.
long status_field(pid_t pid, const std::string &field);

bool running_in_ci();

// Skips the calling test when the harness is not root, except under CI,
// where nothing may be skipped for want of a privilege.
#define REQUIRE_ROOT_FOR(what)                                                                                         \
    do {                                                                                                               \
        if (geteuid() != 0) {                                                                                          \
            if (running_in_ci()) {                                                                                     \
                FAIL() << (what) << " needs root, and CI may skip nothing";                                            \
            }                                                                                                          \
            GTEST_SKIP() << (what) << " needs root";                                                                   \
        }                                                                                                              \
    } while (false)

// For Launch::prepare, in the launched process: a private mount namespace
// (needs root), and a file bound over /bin/true's real path in one.
const char *enter_private_mounts();
const std::string &true_target();
const char *bind_over_true(const char *file);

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
