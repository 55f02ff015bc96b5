// SPDX-License-Identifier: MIT
// Every outcome of a run, each made real by the kernel (or, for the two calls
// that never reach it, by a preloaded library), against each probe binary.
#include "binaries.h"
#include "expected_texts.h"
#include "launch.h"
#include "mounts.h"
#include "proc_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const std::string waiting = std::string(text::waiting) + "\n";
const std::string progress = waiting + text::tracing + "\n";

// What the kernel does with a child that the probe leaves stopped at its exec:
// when the probe ends the child loses its tracer and is resumed. The tracer's
// wait has consumed the stop's SIGTRAP, so /bin/true runs and exits 0 ...
const char *const released_runs_true = "exited 0";
// ... unless the wait never collected the stop: then the SIGTRAP is still
// pending and kills the child.
const char *const dies_of_pending_trap = "killed by SIGTRAP";

SyscallRule peek_answers(uint32_t action)
{
    return {"ptrace", action, {first_arg(SCMP_CMP_EQ, PTRACE_PEEKUSER)}};
}

// Every peek succeeds and reads the word -1, which is valid data: the C
// library passes the address it wants the word at, and the harness writes an
// all-ones word of the caller's ABI there before the call returns 0.
Launch peeks_read_minus_one()
{
    Launch launch;
    launch.rules = {peek_answers(SCMP_ACT_NOTIFY)};
    launch.on_notify = [](const seccomp_notif &request) -> std::optional<int> {
        const size_t word = request.data.arch == AUDIT_ARCH_I386 ? 4 : 8;
        const std::string all_ones(word, '\xff');
        const std::string memory = "/proc/" + std::to_string(request.pid) + "/mem";
        const int fd = open(memory.c_str(), O_WRONLY | O_CLOEXEC);
        const auto at = static_cast<off_t>(request.data.args[3]);
        const bool written = fd >= 0 && pwrite(fd, all_ones.data(), word, at) == static_cast<ssize_t>(word);
        if (fd >= 0) {
            close(fd);
        }
        // A failed write shows as a failed row, not as a passing one.
        return written ? 0 : EFAULT;
    };
    return launch;
}

// The 64-bit C library waits through wait4, the 32-bit one through waitpid.
// Held until the child has really stopped, so that its fate is the same in
// every run; if it does not stop in time, the wait goes on unchanged and the
// row fails with its own message.
Launch wait_fails()
{
    Launch launch;
    launch.rules = {{"wait4", SCMP_ACT_NOTIFY, {}}, {"waitpid", SCMP_ACT_NOTIFY, {}}};
    launch.on_notify = [](const seccomp_notif &request) -> std::optional<int> {
        const auto child = static_cast<pid_t>(request.data.args[0]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (process_state(child) != 't') {
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "the child did not stop at its exec within 5 s; the wait was let through";
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ECHILD;
    };
    return launch;
}

// /bin/true is there but not executable.
const char *hide_true_behind_plain_file()
{
    std::string plain = temporary_directory() + "/probe-plain-XXXXXX";
    const int fd = mkostemp(plain.data(), O_CLOEXEC);
    if (fd < 0) {
        return "a plain file";
    }
    const bool plain_mode = fchmod(fd, 0644) == 0;
    close(fd);
    const char *error = plain_mode ? bind_over_true(plain.c_str()) : "a plain file";
    unlink(plain.c_str());
    return error;
}

// A failure exit's line: the step and the error number, whose description
// comes from the C library of the binary under test.
struct Line {
    const char *step;
    int error_number;
};

struct Row {
    const char *name;
    // What the row needs besides a free ptrace, of the Need values.
    unsigned needs;
    Launch launch;
    std::string status;
    std::string out;
    std::vector<Line> err;
    std::vector<std::string> orphans;
};

Launch with_rules(std::vector<SyscallRule> rules)
{
    Launch launch;
    launch.rules = std::move(rules);
    return launch;
}

Launch interposed(const char *call)
{
    Launch launch;
    launch.extra_env = {std::string("PROBE_INTERPOSE_FAIL=") + call};
    return launch;
}

// With no standard output the progress lines are lost and leave EBADF in the
// tracer thread's errno; neither may change the verdict.
Launch stdout_closed()
{
    Launch launch;
    launch.stdout_to = Launch::Stdout::Closed;
    return launch;
}

// ... and with the main thread's request answered, the stale errno left by
// the lost lines still cannot fail the tracer thread's peek.
Launch stdout_closed_main_succeeds()
{
    Launch launch = stdout_closed();
    launch.rules = {peek_answers(SCMP_ACT_ERRNO(0))};
    return launch;
}

Launch prepared(const char *(*prepare)())
{
    Launch launch;
    launch.prepare = prepare;
    return launch;
}

Launch stdout_as(Launch::Stdout where)
{
    Launch launch;
    launch.stdout_to = where;
    return launch;
}

using text::main_refused;
using text::tracer_refused;

const std::vector<Row> &rows()
{
    // One row per outcome, kept as a table.
    // clang-format off
    static const std::vector<Row> table = {
        {"MainRefusedByLinux", 0, {}, "exited 1", progress, {{main_refused, ESRCH}},
         {released_runs_true}},
        {"StdoutClosed", 0, stdout_closed(), "exited 1", "", {{main_refused, ESRCH}},
         {released_runs_true}},
        // One pipe for both streams: each progress line is written when its
        // step happens, before the verdict.
        {"StdoutSharedWithStderr", 0, stdout_as(Launch::Stdout::Merged), "exited 1", progress,
         {{main_refused, ESRCH}}, {released_runs_true}},
        // A reader that is gone costs the progress lines, not the verdict.
        {"StdoutReaderGone", 0, stdout_as(Launch::Stdout::ReaderGone), "exited 1", "",
         {{main_refused, ESRCH}}, {released_runs_true}},
        {"StdoutClosedMainSucceeds", 0, stdout_closed_main_succeeds(), "exited 0", "", {},
         {"killed by SIGKILL"}},
        {"MainSucceeds", 0, with_rules({peek_answers(SCMP_ACT_ERRNO(0))}), "exited 0", progress, {},
         {"killed by SIGKILL"}},
        {"PeeksReadMinusOne", 0, peeks_read_minus_one(), "exited 0", progress, {},
         {"killed by SIGKILL"}},
        {"MainSucceedsKillFails", 0,
         with_rules({peek_answers(SCMP_ACT_ERRNO(0)), {"tkill", SCMP_ACT_ERRNO(EPERM), {}}}), "exited 0", progress,
         {}, {released_runs_true}},
        {"BarrierInitFails", PRELOAD, interposed("pthread_barrier_init"), "exited 1", "",
         {{text::barrier_init_failed, EAGAIN}}, {}},
        {"ThreadCreateFails", 0, with_rules(clone_fails(true)), "exited 1", "",
         {{text::create_failed, EAGAIN}}, {}},
        {"ThreadDetachFails", PRELOAD, interposed("pthread_detach"), "exited 1", "",
         {{text::detach_failed, ESRCH}}, {}},
        {"ForkFails", 0, with_rules(clone_fails(false)), "exited 1", "",
         {{text::fork_failed, EAGAIN}}, {}},
        {"WaitFails", 0, wait_fails(), "exited 1", waiting, {{text::wait_failed, ECHILD}},
         {dies_of_pending_trap}},
        {"TracerPeekFails", 0, with_rules({peek_answers(SCMP_ACT_ERRNO(EIO))}), "exited 1", progress,
         {{tracer_refused, EIO}}, {released_runs_true}},
        // The child's failure ends only the child, which the tracer's wait
        // reaps: nothing is left to come back.
        {"TraceMeFails", 0,
         with_rules({{"ptrace", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, PTRACE_TRACEME)}}}), "exited 1",
         progress, {{text::traceme_failed, EPERM}, {tracer_refused, ESRCH}}, {}},
        {"TrueNotExecutable", ROOT, prepared(hide_true_behind_plain_file), "exited 1", progress,
         {{text::exec_returned, EACCES}, {tracer_refused, ESRCH}}, {}},
        {"TrueMissing", ROOT, prepared(remove_true), "exited 1", progress,
         {{text::exec_returned, ENOENT}, {tracer_refused, ESRCH}}, {}},
    };
    // clang-format on
    return table;
}

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class Outcomes : public testing::TestWithParam<std::tuple<ProbeBinary, Row>> {};

TEST_P(Outcomes, AreExact)
{
    const auto &[binary, row] = GetParam();
    REQUIRE(FREE_PTRACE | row.needs, binary);
    Launch launch = row.launch;
    if ((row.needs & PRELOAD) != 0) {
        launch.extra_env.push_back("LD_PRELOAD=" + binary.interposer);
        // Only the harness preloads a library ahead of the ASan runtime.
        if (PROBE_SANITIZED_BUILD) {
            launch.extra_env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
    }
    std::string out = row.out;
    std::string err;
    // On one pipe the progress lines come first, as the steps do.
    if (launch.stdout_to == Launch::Stdout::Merged) {
        err = out;
        out.clear();
    }
    for (const Line &expected : row.err) {
        err += diagnostic(binary, expected.step, expected.error_number);
    }

    const Outcome outcome = run_process(binary.path, launch);
    EXPECT_OUTCOME(outcome, row.status, out, err, row.orphans);
}

INSTANTIATE_TEST_SUITE_P(Probe, Outcomes,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(rows())),
                         BinaryAndCaseName());

}  // namespace
