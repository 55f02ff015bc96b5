// SPDX-License-Identifier: MIT
// The verdict that users get on Linux, from each probe binary as it is built.
#include "binaries.h"
#include "expected_texts.h"
#include "launch.h"
#include "mounts.h"
#include "proc_readers.h"

#include "probe_binaries.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

namespace {

const std::string progress = std::string(text::waiting) + "\n" + text::tracing + "\n";
using text::main_refused;

struct PlainRun {
    const char *name;
    std::vector<std::string> args;
    Launch::Stdout stdout_to;
};

const PlainRun plain_runs[] = {
    {"NoArguments", {}, Launch::Stdout::Pipe},
    {"NoArgumentsToFile", {}, Launch::Stdout::File},
    {"Help", {"--help"}, Launch::Stdout::Pipe},
    {"Assorted", {"-v", "", "--", "arg with spaces", "/bin/false"}, Launch::Stdout::Pipe},
    {"AssortedToFile", {"-v", "", "--", "arg with spaces", "/bin/false"}, Launch::Stdout::File},
};

void PrintTo(const PlainRun &row, std::ostream *os)
{
    *os << row.name;
}

// Linux's answer, and the child's end once its tracer has gone with the probe:
// resumed, it runs /bin/true to its end.
void expect_refused_by_linux(const ProbeBinary &binary, const Outcome &outcome)
{
    expect_outcome(outcome, "exited 1", progress, diagnostic(binary, main_refused, ESRCH), {"exited 0"});
}

class Verdict : public testing::TestWithParam<std::tuple<ProbeBinary, PlainRun>> {};

// Whatever the command line and wherever standard output goes, the verdict is
// the same and each progress line appears once.
TEST_P(Verdict, LinuxRefusesTheMainThread)
{
    REQUIRE_FREE_PTRACE();
    const auto &[binary, run] = GetParam();
    Launch launch;
    launch.args = run.args;
    launch.stdout_to = run.stdout_to;
    const Outcome outcome = run_process(binary.path, launch);
    ASSERT_NO_FATAL_FAILURE(expect_refused_by_linux(binary, outcome));
}

INSTANTIATE_TEST_SUITE_P(Probe, Verdict,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(plain_runs)),
                         BinaryAndCaseName());

class Binary : public testing::TestWithParam<ProbeBinary> {};

// The libraries a binary names, and whether it asks for the dynamic loader (a
// static PIE has a dynamic section for its own relocations, but no loader).
std::set<std::string> needed_libraries(const std::string &path, bool &dynamic)
{
    Launch launch;
    launch.args = {"-d", "-l", path};
    const Outcome dump = run_process("/usr/bin/readelf", launch);
    EXPECT_EQ(dump.status, "exited 0") << testing::PrintToString(dump);
    dynamic = dump.out.find("Requesting program interpreter") != std::string::npos;
    std::set<std::string> needed;
    std::istringstream lines(dump.out);
    for (std::string text; std::getline(lines, text);) {
        const size_t open = text.find("(NEEDED)") != std::string::npos ? text.find('[') : std::string::npos;
        if (open != std::string::npos) {
            needed.insert(text.substr(open + 1, text.find(']') - open - 1));
        }
    }
    return needed;
}

// A 32-bit machine may have nothing but its C library: no C++ runtime, no
// libgcc_s, no libm.
TEST_P(Binary, NeedsOnlyTheCLibrary)
{
    REQUIRE(NO_SANITIZER, GetParam());
    bool dynamic;
    const std::set<std::string> needed = needed_libraries(GetParam().path, dynamic);
    if (PROBE_STATIC_BUILD) {
        EXPECT_FALSE(dynamic);
        EXPECT_TRUE(needed.empty());
        return;
    }
    EXPECT_TRUE(dynamic);
    EXPECT_EQ(needed.count("libc.so.6"), 1U);
    for (const std::string &library : needed) {
        EXPECT_TRUE(library == "libc.so.6" || library.rfind("ld-linux", 0) == 0) << library;
    }
}

TEST_P(Binary, IsBuiltForItsAbi)
{
    std::ifstream file(GetParam().path, std::ios::binary);
    Elf32_Ehdr header{};
    file.read(reinterpret_cast<char *>(&header), sizeof header);
    ASSERT_TRUE(file) << GetParam().path;
    // e_machine sits at the same offset in both ELF classes.
    const bool i386 = GetParam().name == "i386";
    EXPECT_EQ(header.e_ident[EI_CLASS], i386 ? ELFCLASS32 : ELFCLASS64);
    if (i386 || GetParam().name == "x86_64") {
        EXPECT_EQ(header.e_machine, i386 ? EM_386 : EM_X86_64);
    }
}

// The binary carries the C library it was built for: glibc names itself in
// every build of it (in symbol versions when dynamic, in its own messages when
// static), musl nowhere.
TEST_P(Binary, CarriesItsOwnCLibrary)
{
    std::ifstream file(GetParam().path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << GetParam().path;
    std::transform(bytes.begin(), bytes.end(), bytes.begin(), [](char c) {
        return static_cast<char>(tolower(static_cast<unsigned char>(c)));
    });
    EXPECT_EQ(bytes.find("glibc") != std::string::npos, !PROBE_MUSL_BUILD);
}

// What the kernel saw when a peek request arrived.
struct Peek {
    pid_t caller;
    pid_t caller_process;
    long child_tracer;
    char child_state;
    bool tracer_alive;
};

// The claim itself: the main thread is refused while the thread that forked
// the child is alive and is its tracer, and the child is stopped. Each peek is
// held at the kernel boundary, the scene is read from /proc, and the request
// then runs as made.
TEST_P(Binary, MainIsRefusedWhileTheForkingThreadTraces)
{
    REQUIRE_FREE_PTRACE();
    auto peeks = std::make_shared<std::vector<Peek>>();
    Launch launch;
    launch.rules = {{"ptrace", SCMP_ACT_NOTIFY, {first_arg(SCMP_CMP_EQ, PTRACE_PEEKUSER)}}};
    launch.on_notify = [peeks](const seccomp_notif &request) -> std::optional<int> {
        const auto caller = static_cast<pid_t>(request.pid);
        const auto child = static_cast<pid_t>(request.data.args[1]);
        const auto process = static_cast<pid_t>(status_field(caller, "Tgid"));
        const long tracer = status_field(child, "TracerPid");
        const char tracer_state = tracer > 0 ? process_state(static_cast<pid_t>(tracer)) : '\0';
        const bool alive = tracer > 0 && status_field(static_cast<pid_t>(tracer), "Tgid") == process &&
                           (tracer_state == 'S' || tracer_state == 'R');
        peeks->push_back({caller, process, tracer, process_state(child), alive});
        return std::nullopt;
    };
    const Outcome outcome = run_process(GetParam().path, launch);
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_EQ(outcome.status, "exited 1");
    EXPECT_EQ(outcome.err, diagnostic(GetParam(), main_refused, ESRCH));
    ASSERT_EQ(peeks->size(), 2U) << testing::PrintToString(outcome);

    const Peek &by_tracer = (*peeks)[0];
    EXPECT_NE(by_tracer.caller, by_tracer.caller_process) << "the first peek comes from the tracer thread";
    EXPECT_EQ(by_tracer.child_tracer, by_tracer.caller);
    EXPECT_EQ(by_tracer.child_state, 't');

    const Peek &by_main = (*peeks)[1];
    EXPECT_EQ(by_main.caller, by_main.caller_process) << "the second peek comes from the main thread";
    EXPECT_EQ(by_main.caller_process, by_tracer.caller_process);
    EXPECT_EQ(by_main.child_tracer, by_tracer.caller) << "the forking thread still traces the child";
    EXPECT_TRUE(by_main.tracer_alive);
    EXPECT_EQ(by_main.child_state, 't');
}

INSTANTIATE_TEST_SUITE_P(Probe, Binary, testing::ValuesIn(probe_binaries()), binary_name);

// How the probe itself was started: the child hands /bin/true the same.
struct Caller {
    const char *name;
    bool sigpipe_ignored;
    const char *sigpipe;
};

const Caller callers[] = {
    {"SigpipeDefault", false, "default"},
    {"SigpipeIgnored", true, "ignored"},
};

void PrintTo(const Caller &caller, std::ostream *os)
{
    *os << caller.name;
}

class TrueStart : public testing::TestWithParam<std::tuple<ProbeBinary, Caller>> {};

// The child executes /bin/true with the one argument "/bin/true", the probe's
// environment unchanged and SIGPIPE as the probe's caller left it, though the
// probe itself ignores it. A recorder bound over /bin/true shows all three
// once the child is released at the probe's end.
TEST_P(TrueStart, ArgumentEnvironmentAndSigpipeAreTheCallers)
{
    const auto &[binary, caller] = GetParam();
    REQUIRE(FREE_PTRACE | ROOT, binary);
    std::string record = temporary_directory() + "/probe-true-record-XXXXXX";
    const int fd = mkostemp(record.data(), O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    Launch launch;
    launch.extra_env = {std::string("PROBE_TRUE_RECORD=") + record};
    launch.sigpipe_ignored = caller.sigpipe_ignored;
    launch.prepare = [] {
        return bind_over_true(PROBE_TRUE_RECORDER);
    };
    const Outcome outcome = run_process(binary.path, launch);
    std::ifstream recorded(record);
    const std::string text((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
    unlink(record.c_str());

    ASSERT_NO_FATAL_FAILURE(expect_refused_by_linux(binary, outcome));
    std::string expected = std::string("argc 1") + '\0' + "SIGPIPE " + caller.sigpipe + '\0' + "argv /bin/true" + '\0';
    for (const std::string &entry : launch_environment(launch)) {
        expected += "env " + entry + '\0';
    }
    EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(Probe, TrueStart,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(callers)),
                         BinaryAndCaseName());

// The bound that every run has, whatever the launched process does: it
// holds from the fork to the last byte, and what was printed is still shown.
struct Bound {
    const char *name;
    std::vector<std::string> args;
    std::function<const char *()> prepare;
    std::string status;
    std::string out;
    std::string setup_error;
};

const char *hang_before_exec()
{
    for (;;) {
        pause();
    }
}

void PrintTo(const Bound &bound, std::ostream *os)
{
    *os << bound.name;
}

const Bound bounds[] = {
    {"HangAfterExec", {"-c", "echo before; exec sleep 30"}, nullptr, "killed by SIGKILL", "before\n", ""},
    {"HangBeforeExec", {}, hang_before_exec, "killed by SIGKILL", "", "no exec before the deadline"},
    // The grandchild holds both pipes open after its parent has gone.
    {"GrandchildHoldsThePipes",
     {"-c", "sh -c 'sleep 30; true' & echo started; sleep 30"},
     nullptr,
     "killed by SIGKILL",
     "started\n",
     ""},
};

class RunBound : public testing::TestWithParam<Bound> {};

TEST_P(RunBound, CutsShortAndShows)
{
    Launch launch;
    launch.args = GetParam().args;
    launch.prepare = GetParam().prepare;
    launch.deadline = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run_process("/bin/sh", launch);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << testing::PrintToString(outcome);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.setup_error, GetParam().setup_error);
    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_EQ(outcome.out, GetParam().out);
}

std::string bound_name(const testing::TestParamInfo<Bound> &bound)
{
    return bound.param.name;
}

INSTANTIATE_TEST_SUITE_P(Harness, RunBound, testing::ValuesIn(bounds), bound_name);

// A kernel or a policy that refuses pidfd_open is a set-up error that names
// it, at once, not a silent wait until the deadline. The refusal is made in a
// process of the harness's own, under a filter of its own.
TEST(RunSetup, RefusedPidfdOpenIsNamed)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::vector<SyscallRule> refuse = {{"pidfd_open", SCMP_ACT_ERRNO(ENOSYS), {}}};
        std::string text = load_filter(refuse, -1) != nullptr ? "filter failed" : "";
        if (text.empty()) {
            // A program that cannot end before the harness ends it: /bin/true
            // could, on a slow machine, and its fate would then be its own.
            Launch launch;
            launch.args = {"60"};
            launch.deadline = std::chrono::milliseconds(5000);
            const auto start = std::chrono::steady_clock::now();
            const Outcome outcome = run_process("/bin/sleep", launch);
            const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
            text = outcome.setup_error + (quick ? "" : " (slow)") + "|" + outcome.status;
        }
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(describe_status(status), "exited 0");
    EXPECT_EQ(text, std::string("pidfd_open: ") + strerror(ENOSYS) + "|killed by SIGKILL");
}

}  // namespace
