// SPDX-License-Identifier: MIT
// Starts a program as a real process under a chosen kernel condition and
// records everything it and the processes it leaves behind did, within a hard
// deadline that covers every step from the fork to the last byte read.
#ifndef LAUNCH_H
#define LAUNCH_H

#include "seccomp_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct Launch {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    std::vector<SyscallRule> rules;
    NotifyAnswer on_notify;
    // Runs in the launched process before the filter; returns what failed,
    // with errno set, or nullptr.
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
    // A step of the harness's own that failed; nothing else is then valid.
    std::string setup_error;
    bool timed_out = false;
    std::string status;
    std::string out;
    std::string err;
    // How each orphan ended: each process of the launched one's that came
    // back to the harness once its parent had gone, such as the probe's child.
    std::vector<std::string> orphans;
};

void PrintTo(const Outcome &outcome, std::ostream *os);

// The run gave exactly that status, those streams and those orphans' ends,
// within its deadline. A failed set-up of the harness's own is the one
// failure then named, and fatal.
void expect_outcome(const Outcome &outcome, const std::string &status, const std::string &out, const std::string &err,
                    const std::vector<std::string> &orphans = {});

// Named at the caller's line; the caller's test stops at a fatal failure.
#define EXPECT_OUTCOME(...)                                                                                            \
    do {                                                                                                               \
        SCOPED_TRACE("the run checked here");                                                                          \
        ASSERT_NO_FATAL_FAILURE(expect_outcome(__VA_ARGS__));                                                          \
    } while (false)

// The launched process leads a process group of its own; at the deadline the
// whole group is killed, whatever is still there.
Outcome run_process(const std::string &path, const Launch &launch);

// The environment that the launched process gets, in order.
std::vector<std::string> launch_environment(const Launch &launch);

// "exited N", "killed by SIGX", "stopped by SIGX".
std::string describe_status(int status);

bool running_in_ci();

// A directory for the tests' files: $TMPDIR, or /tmp.
const std::string &temporary_directory();

#endif
