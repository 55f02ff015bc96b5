// SPDX-License-Identifier: MIT
// Many probes at once: every verdict equals the single-run verdict, none
// passes its bound, and nothing is left behind.
#include "probe_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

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

// Processes anywhere on the machine still running the given binary.
int left_running(const std::string &path)
{
    int count = 0;
    DIR *proc = opendir("/proc");
    for (dirent *entry = proc != nullptr ? readdir(proc) : nullptr; entry != nullptr; entry = readdir(proc)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
            ++count;
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return count;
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
    const std::string &path = GetParam().path;
    const Launch launch = load_launch();
    const Outcome reference = run_probe(path, launch);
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
                const Outcome outcome = run_probe(path, launch);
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

    const auto bound = std::chrono::steady_clock::now() + overall_bound;
    int finished = 0;
    while (finished < workers && std::chrono::steady_clock::now() < bound) {
        int status;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ++finished;
            EXPECT_EQ(describe_status(status), "exited 0") << "worker " << pid;
        } else {
            usleep(10000);
        }
    }
    EXPECT_EQ(finished, workers) << "workers still running when the bound passed";
    for (const pid_t pid : pids) {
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
    EXPECT_EQ(left_running(path), 0);
}

INSTANTIATE_TEST_SUITE_P(Probe, Load, testing::ValuesIn(probe_binaries()), binary_name);

}  // namespace
