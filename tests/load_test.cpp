// SPDX-License-Identifier: MIT
// Many probes at once: every verdict equals the single-run verdict, none
// passes its bound, and nothing is left behind.
#include "binaries.h"
#include "launch.h"
#include "proc_readers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

constexpr int workers = 8;
constexpr int runs_per_worker = 200;
constexpr auto overall_bound = std::chrono::seconds(240);

bool same_verdict(const Outcome &a, const Outcome &b)
{
    return a.setup_error == b.setup_error && a.timed_out == b.timed_out && a.status == b.status && a.out == b.out &&
           a.err == b.err && a.orphans == b.orphans;
}

class Load : public testing::TestWithParam<ProbeBinary> {};

// The thread sanitizer pauses 1 s at every exit for late races; here that
// would only stretch 1,600 runs, while the table's runs keep the pause.
Launch load_launch()
{
    Launch launch;
    launch.extra_env = {"TSAN_OPTIONS=atexit_sleep_ms=0"};
    return launch;
}

TEST_P(Load, ParallelVerdictsEqualTheSingleRun)
{
    REQUIRE_FREE_PTRACE();
    const std::string &path = GetParam().path;
    const Launch launch = load_launch();
    const Outcome reference = run_process(path, launch);
    ASSERT_FALSE(reference.timed_out) << testing::PrintToString(reference);
    ASSERT_EQ(reference.setup_error, "");

    // Each worker is a process of its own, so that each is the subreaper of
    // only its own probes' children.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            for (int run = 0; run < runs_per_worker; ++run) {
                const Outcome outcome = run_process(path, launch);
                if (!same_verdict(outcome, reference)) {
                    const std::string text = "run " + std::to_string(run) + ":" + testing::PrintToString(outcome);
                    (void)!write(report[1], text.data(), text.size());
                    _exit(1);
                }
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(report[1]);

    // Each worker by its own pid: an orphan that comes back to this process
    // is not a worker.
    const auto bound = std::chrono::steady_clock::now() + overall_bound;
    std::vector<pid_t> running = pids;
    while (!running.empty() && std::chrono::steady_clock::now() < bound) {
        for (auto it = running.begin(); it != running.end();) {
            int status;
            if (waitpid(*it, &status, WNOHANG) == *it) {
                EXPECT_EQ(describe_status(status), "exited 0") << "worker " << *it;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        usleep(10000);
    }
    EXPECT_TRUE(running.empty()) << running.size() << " workers still running when the bound passed";
    for (const pid_t pid : running) {
        if (kill(pid, SIGKILL) == 0) {
            (void)waitpid(pid, nullptr, 0);
        }
    }
    std::string mismatches;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
        mismatches.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    EXPECT_EQ(mismatches, "") << "expected every run to give:" << testing::PrintToString(reference);
    // Every process the runs made was reaped by its worker: nothing of this
    // test's own is left, whatever else runs the same binary on the machine.
    EXPECT_EQ(own_children(), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Probe, Load, testing::ValuesIn(probe_binaries()), binary_name);

}  // namespace
