// SPDX-License-Identifier: MIT
// The rules program against Linux's rules, kept once in rules_expected.tsv,
// with the tracing itself refused, with answers changed by a filter (which
// the table must catch), under faults of its own set-up made real by the
// kernel, and its options; on every path nothing of it may be left behind.
#include "binaries.h"
#include "launch.h"
#include "mounts.h"
#include "probe_binaries.h"
#include "proc_readers.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

// A 32-bit program cannot name a word of a 64-bit position-independent
// /bin/true, which the kernel loads above 4 GiB: its peeks there are not
// asked, from any thread.
bool peek_beyond_reach(const ProbeBinary &binary)
{
    std::ifstream file(true_target(), std::ios::binary);
    Elf64_Ehdr header = {};
    file.read(reinterpret_cast<char *>(&header), sizeof header);
    return binary.name == "i386" && header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_type == ET_DYN;
}

// The host's own binary is built for the build's Debian architecture.
std::string debian_arch(const ProbeBinary &binary)
{
    return binary.name == "i386" ? "i386" : PROBE_DEBIAN_ARCH;
}

// The whole output as the rules give it on the binary's architecture, from
// the one computation that every test reads; with refused, the tracing
// itself fails with that error and nothing that depends on it is asked;
// with change, as that filter (named in rules_table.py) changes the answers;
// with stop_before, only the lines before that row's (by its id); with ids,
// each line led by its row's id. A sanitized build makes no helper process.
std::string expected_output(const ProbeBinary &binary, const std::string &refused = "", const char *change = nullptr,
                            const char *stop_before = nullptr, bool ids = false, const char *only = nullptr)
{
    Launch launch;
    launch.args = {RULES_TABLE_SCRIPT,  RULES_TABLE, binary.error_text, "--arch",
                   debian_arch(binary), "--program", binary.rules};
    if (!refused.empty()) {
        launch.args.insert(launch.args.end(), {"--refused", refused});
    }
    if (peek_beyond_reach(binary)) {
        launch.args.emplace_back("--peek-beyond");
    }
    if (change != nullptr) {
        launch.args.insert(launch.args.end(), {"--change", change});
    }
    if (stop_before != nullptr) {
        launch.args.insert(launch.args.end(), {"--stop-before", stop_before});
    }
    if (ids) {
        launch.args.emplace_back("--ids");
    }
    if (only != nullptr) {
        launch.args.insert(launch.args.end(), {"--only", only});
    }
    if (PROBE_SANITIZED_BUILD) {
        launch.args.emplace_back("--sanitized");
    }
    const Outcome computed = run_process(PYTHON3, launch);
    EXPECT_EQ(computed.status, "exited 0") << testing::PrintToString(computed);
    EXPECT_EQ(computed.err, "");
    return computed.out;
}

class Rules : public testing::TestWithParam<ProbeBinary> {};

TEST_P(Rules, AnswerAsLinuxDoes)
{
    REQUIRE_FREE_PTRACE();
    const std::string expected = expected_output(GetParam());
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 150)
        << "the table " << RULES_TABLE << " was not read";
    const Outcome outcome = run_process(GetParam().rules, {});
    EXPECT_OUTCOME(outcome, "exited 0", expected, "");
}

// Each line led by its row's id, in a column of its own: the lines are those
// of the default output, each with the id that the table gives its row.
TEST_P(Rules, NameEachLineByItsRow)
{
    REQUIRE_FREE_PTRACE();
    Launch launch;
    launch.args = {"--ids"};
    const Outcome outcome = run_process(GetParam().rules, launch);
    EXPECT_OUTCOME(outcome, "exited 0", expected_output(GetParam(), "", nullptr, nullptr, true), "");
}

// Run as a new process of its own, the program asks that one script alone,
// as the whole run does; the ids of --only that name other lines are its
// first process's to judge.
TEST_P(Rules, NewProcessAsksItsScriptAlone)
{
    REQUIRE_FREE_PTRACE();
    Launch launch;
    launch.args = {"--new-process-for=execve-tracer", "--ids", "--only", "traced,execve-tracer"};
    const Outcome outcome = run_process(GetParam().rules, launch);
    EXPECT_OUTCOME(outcome, "exited 0", expected_output(GetParam(), "", nullptr, nullptr, true, "execve-tracer"), "");
}

// Refused as Yama or a seccomp policy refuses it: an answer, not a fault.
TEST_P(Rules, RefusedTracingIsAnAnswer)
{
    Launch launch;
    launch.rules = {{"ptrace", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, PTRACE_TRACEME)}},
                    {"ptrace", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, PTRACE_SEIZE)}}};
    const Outcome outcome = run_process(GetParam().rules, launch);
    EXPECT_OUTCOME(outcome, "exited 0", expected_output(GetParam(), "EPERM"), "");
}

// The lines that --only names, by a script's id or a line's, and no other:
// a line of a script of one child, one of a script that gives each line its
// own, one of a question asked in a fresh process, and the sweep. Its value
// is taken in either form, and the options by unambiguous abbreviations.
TEST_P(Rules, OnlyAsksTheLinesItNames)
{
    REQUIRE_FREE_PTRACE();
    static const std::string only =
        "seized,traced-requests-main.PTRACE_ATTACH,memory-other.mem-open,execve-main.peekuser,every-request";
    const std::string expected = expected_output(GetParam(), "", nullptr, nullptr, true, only.c_str());
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 5);
    const std::vector<std::vector<std::string>> forms = {
        {"--ids", "--only", only}, {"--only=" + only, "--ids"}, {"--i", "--on=" + only}};
    for (const auto &args : forms) {
        SCOPED_TRACE(testing::PrintToString(args));
        Launch launch;
        launch.args = args;
        const Outcome outcome = run_process(GetParam().rules, launch);
        EXPECT_OUTCOME(outcome, "exited 0", expected, "");
    }
}

// The trace options that words name, each once.
std::set<std::string> options_named(const std::string &words)
{
    static const std::regex option("PTRACE_O_[A-Z]+");
    return {std::sregex_token_iterator(words.begin(), words.end(), option), std::sregex_token_iterator()};
}

// Each line that the table has on this architecture, and no other, in its
// order, listed with the steps it is asked by and nothing asked: every
// step's part is its making's or its script's, the making's first, and the
// line's own step last. An option that the question names beside its own
// call's ("after a hand-over by a tracer with PTRACE_O_TRACEFORK") is one
// that a step before it sets.
TEST_P(Rules, ListTheStepsOfEachLine)
{
    Launch launch;
    launch.args = {"--steps"};
    const Outcome outcome = run_process(GetParam().rules, launch);
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, "exited 0");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.orphans, std::vector<std::string>{});
    std::istringstream expected(expected_output(GetParam(), "", nullptr, nullptr, true));
    std::istringstream listed(outcome.out);
    std::string row;
    std::string line;
    while (std::getline(expected, row)) {
        ASSERT_TRUE(std::getline(listed, line)) << "no listing for " << row;
        std::istringstream fields(line);
        std::string field;
        ASSERT_TRUE(std::getline(fields, field, '\t'));
        EXPECT_EQ(field, row.substr(0, row.find('\t')));
        std::vector<std::string> parts;
        std::vector<std::string> calls;
        while (std::getline(fields, field, '\t')) {
            // PART THREAD CALL...
            std::istringstream words(field);
            std::string part;
            std::string thread;
            std::string call;
            words >> part >> thread >> std::ws;
            std::getline(words, call);
            parts.push_back(part);
            calls.push_back(call);
        }
        ASSERT_FALSE(parts.empty()) << line;
        EXPECT_EQ(parts.back(), "step") << line;
        EXPECT_TRUE(std::is_partitioned(parts.begin(), parts.end(), [](const std::string &part) {
            return part == "making";
        })) << line;
        EXPECT_EQ(std::count(parts.begin(), parts.end(), "making") + std::count(parts.begin(), parts.end(), "step"),
                  static_cast<std::ptrdiff_t>(parts.size()))
            << line;
        // ID CHILD FROM QUESTION ANSWER
        std::string question = row.substr(0, row.rfind('\t'));
        question = question.substr(question.rfind('\t') + 1);
        const size_t own = question.find(calls.back());
        const std::string beside = own == std::string::npos ? question : question.erase(own, calls.back().size());
        std::string set_before;
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            set_before += calls[i] + " ";
        }
        const std::set<std::string> set = options_named(set_before);
        for (const std::string &option : options_named(beside)) {
            EXPECT_EQ(set.count(option), 1U) << option << " is set by no step before " << line;
        }
    }
    EXPECT_FALSE(std::getline(listed, line)) << "a listing of no line: " << line;
}

INSTANTIATE_TEST_SUITE_P(Probe, Rules, testing::ValuesIn(probe_binaries()), binary_name);

// An answer changed by a filter, as a kernel or sandbox that answered
// otherwise would: the program says so where it asks, and the table does
// not let it pass.
// Named as the change in rules_table.py that gives its answers.
struct Changed {
    const char *name;
    std::vector<SyscallRule> rules;
    NotifyAnswer on_notify = nullptr;
    // Its lines are asked at an address of the child's, which a 32-bit
    // program cannot name in a 64-bit /bin/true above 4 GiB.
    bool at_an_address = false;
};

// A string argument of a held system call, from the caller's memory.
std::string string_argument(const seccomp_notif &request, int index)
{
    char text[PATH_MAX] = {};
    const std::string memory = "/proc/" + std::to_string(request.pid) + "/mem";
    const int fd = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)pread(fd, text, sizeof text - 1, static_cast<off_t>(request.data.args[index]));
        close(fd);
    }
    return text;
}

// Whether PATH is /proc/PID/NAME, PID a number.
bool is_proc_file(const std::string &path, const std::string &name)
{
    const std::string prefix = "/proc/";
    const size_t digits = path.find_first_not_of("0123456789", prefix.size());
    return path.rfind(prefix, 0) == 0 && digits != prefix.size() && digits != std::string::npos &&
           path.substr(digits) == "/" + name;
}

// Every open of a /proc/PID/ file of that name, PID a number, fails
// (EACCES); every other runs, /proc/self/maps among them, which a
// sanitizer's runtime reads. musl's open is the open system call, glibc's is
// openat.
NotifyAnswer proc_open_fails(const std::string &name)
{
    return [name](const seccomp_notif &request) -> std::optional<int> {
        const int openat_number = seccomp_syscall_resolve_name_arch(request.data.arch, "openat");
        const std::string path = string_argument(request, request.data.nr == openat_number ? 1 : 0);
        return is_proc_file(path, name) ? std::optional<int>(EACCES) : std::nullopt;
    };
}

// Every read (or pread) of a descriptor that names what READS_IT takes
// fails with ERROR; every other runs.
NotifyAnswer read_fails(bool (*reads_it)(const std::string &target), int error)
{
    return [reads_it, error](const seccomp_notif &request) -> std::optional<int> {
        char target[PATH_MAX] = {};
        const std::string fd = "/proc/" + std::to_string(request.pid) + "/fd/" + std::to_string(request.data.args[0]);
        if (readlink(fd.c_str(), target, sizeof target - 1) <= 0 || !reads_it(target)) {
            return std::nullopt;
        }
        return error;
    };
}

bool is_proc_syscall(const std::string &target)
{
    return is_proc_file(target, "syscall");
}

bool is_proc_mem(const std::string &target)
{
    return is_proc_file(target, "mem");
}

bool is_signalfd(const std::string &target)
{
    return target == "anon_inode:[signalfd]";
}

// As a kernel before pidfs names one, or after.
bool is_pidfd(const std::string &target)
{
    return target == "anon_inode:[pidfd]" || target.rfind("pidfd:", 0) == 0;
}

// Every poll whose first descriptor is a pidfd fails with ERROR; every other
// runs. The descriptor is read from the caller's array in its memory.
NotifyAnswer pidfd_poll_fails(int error)
{
    return [error](const seccomp_notif &request) -> std::optional<int> {
        struct pollfd polled = {};
        const std::string memory = "/proc/" + std::to_string(request.pid) + "/mem";
        const int fd = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        const ssize_t n = pread(fd, &polled, sizeof polled, static_cast<off_t>(request.data.args[0]));
        close(fd);
        char target[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(request.pid) + "/fd/" + std::to_string(polled.fd);
        if (n != static_cast<ssize_t>(sizeof polled) || readlink(link.c_str(), target, sizeof target - 1) <= 0) {
            return std::nullopt;
        }
        return is_pidfd(target) ? std::optional<int>(error) : std::nullopt;
    };
}

// Every open of the file at PATH fails with ERROR; every other runs.
NotifyAnswer path_open_fails(const std::string &path, int error)
{
    return [path, error](const seccomp_notif &request) -> std::optional<int> {
        const int openat_number = seccomp_syscall_resolve_name_arch(request.data.arch, "openat");
        const bool refused = string_argument(request, request.data.nr == openat_number ? 1 : 0) == path;
        return refused ? std::optional<int>(error) : std::nullopt;
    };
}

// Each of these system calls refused (EPERM), whatever it is asked.
std::vector<SyscallRule> refused_calls(const std::vector<const char *> &names)
{
    std::vector<SyscallRule> rules(names.size());
    std::transform(names.begin(), names.end(), rules.begin(), [](const char *name) {
        return SyscallRule{name, SCMP_ACT_ERRNO(EPERM), {}};
    });
    return rules;
}

// One request refused, as a sandbox's filter refuses it.
std::vector<SyscallRule> refused_request(long request)
{
    return {{"ptrace", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, static_cast<scmp_datum_t>(request))}}};
}

void PrintTo(const Changed &changed, std::ostream *os)
{
    *os << changed.name;
}

const std::vector<Changed> &changed_answers()
{
    static const std::vector<Changed> table = {
        {"GetsiginfoFails", {{"ptrace", SCMP_ACT_ERRNO(EIO), {first_arg(SCMP_CMP_EQ, PTRACE_GETSIGINFO)}}}},
        {"NoPidfds", {{"pidfd_open", SCMP_ACT_ERRNO(ENOSYS), {}}}},
        {"UnknownRequestSucceeds", {{"ptrace", SCMP_ACT_ERRNO(0), {first_arg(SCMP_CMP_EQ, 0x4242)}}}},
        {"PeekuserFails", {{"ptrace", SCMP_ACT_ERRNO(ESRCH), {first_arg(SCMP_CMP_EQ, PTRACE_PEEKUSER)}}}},
        {"VmReadvRefused", {{"process_vm_readv", SCMP_ACT_ERRNO(EPERM), {}}}, nullptr, true},
        {"MemOpenRefused", {{"openat", SCMP_ACT_NOTIFY, {}}, {"open", SCMP_ACT_NOTIFY, {}}}, proc_open_fails("mem")},
        {"PidfdGetfdRefused", {{"pidfd_getfd", SCMP_ACT_ERRNO(EPERM), {}}}},
        {"SigusrRefused", {{"kill", SCMP_ACT_ERRNO(EPERM), {scmp_arg_cmp{1, SCMP_CMP_EQ, SIGUSR1, 0}}}}},
        // Each other system call that only questions make, refused alone:
        // an answer, never a fault of the run.
        {"SignalfdRefused", refused_calls({"signalfd4"})},
        {"PidfdOpenRefused", refused_calls({"pidfd_open"})},
        {"PidfdSignalRefused", refused_calls({"pidfd_send_signal"})},
        {"VmWritevRefused", refused_calls({"process_vm_writev"}), nullptr, true},
        // pread64 alone refused would stop the loader, which reads with it.
        {"MemPreadRefused", {{"pread64", SCMP_ACT_NOTIFY, {}}}, read_fails(is_proc_mem, EPERM), true},
        {"MemPwriteRefused", refused_calls({"pwrite64"}), nullptr, true},
        {"SyscallReadRefused", {{"read", SCMP_ACT_NOTIFY, {}}}, read_fails(is_proc_syscall, EPERM)},
        // What the steps prepare with or continue with, refused alone: never
        // a fault of the run.
        {"MapsRefused", {{"openat", SCMP_ACT_NOTIFY, {}}, {"open", SCMP_ACT_NOTIFY, {}}}, proc_open_fails("maps")},
        {"PeekdataRefused", refused_request(PTRACE_PEEKDATA)},
        {"GetregsRefused", refused_request(PTRACE_GETREGS)},
        {"ContRefused", refused_request(PTRACE_CONT)},
        {"SetoptionsRefused", refused_request(PTRACE_SETOPTIONS)},
        {"GeteventmsgRefused", refused_request(PTRACE_GETEVENTMSG)},
        {"SyscallRefused", refused_request(PTRACE_SYSCALL)},
        {"ListenRefused", refused_request(PTRACE_LISTEN)},
        {"InterruptRefused", refused_request(PTRACE_INTERRUPT)},
        // The new waits' lines are asked, not assumed: a wait for any child
        // (pid -1, whichever ABI's width) refused; the waits meant for a
        // child's end that would take its stop (wait4 with neither __WALL nor
        // WUNTRACED, waitid P_PID with none of WSTOPPED, __WALL, WNOWAIT)
        // refused as finding no child.
        {"AnyWaitRefused", {{"wait4", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_MASKED_EQ, 0xffffffff, 0xffffffff)}}}},
        // PTRACE_SEIZE without options refused: the attaches to the
        // program's own threads, the helper's among them, are asked.
        {"SeizeRefused",
         {{"ptrace",
           SCMP_ACT_ERRNO(EPERM),
           {first_arg(SCMP_CMP_EQ, PTRACE_SEIZE), scmp_arg_cmp{3, SCMP_CMP_EQ, 0, 0}}}}},
        // A child's own namespaces refused at its clone, as a sandbox's
        // filter refuses a new user namespace; its own mount namespace, or
        // the mount of its /proc there, refused.
        {"NamespacesRefused",
         {{"clone", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)}}}},
        {"InsideUnshareRefused", refused_calls({"unshare"})},
        {"InsideMountRefused", refused_calls({"mount"})},
        // Its user namespace's map refused, as a Landlock domain that allows
        // no writing refuses it.
        {"IdMapsRefused",
         {{"openat", SCMP_ACT_NOTIFY, {}}, {"open", SCMP_ACT_NOTIFY, {}}},
         path_open_fails("/proc/self/uid_map", EACCES)},
        // The filtered child's filter refused: no_new_privs first, or the
        // filter itself.
        {"NoNewPrivsRefused", {{"prctl", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS)}}}},
        {"SeccompRefused", {{"prctl", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, PR_SET_SECCOMP)}}}},
        {"PidfdPollRefused", {{"poll", SCMP_ACT_NOTIFY, {}}}, pidfd_poll_fails(EPERM)},
        {"ExitWaitsRefused",
         {{"wait4", SCMP_ACT_ERRNO(ECHILD), {scmp_arg_cmp{2, SCMP_CMP_MASKED_EQ, __WALL | WUNTRACED, 0}}},
          {"waitid",
           SCMP_ACT_ERRNO(ECHILD),
           {first_arg(SCMP_CMP_EQ, P_PID), scmp_arg_cmp{3, SCMP_CMP_MASKED_EQ, WSTOPPED | __WALL | WNOWAIT, 0}}}}},
    };
    return table;
}

class RulesChanged : public testing::TestWithParam<std::tuple<ProbeBinary, Changed>> {};

TEST_P(RulesChanged, AreCaughtByTheTable)
{
    REQUIRE_FREE_PTRACE();
    const auto &[binary, changed] = GetParam();
    if (changed.at_an_address && peek_beyond_reach(binary)) {
        GTEST_SKIP() << "this program asks nothing at an address of this machine's /bin/true";
    }
    Launch launch;
    launch.rules = changed.rules;
    launch.on_notify = changed.on_notify;
    const Outcome outcome = run_process(binary.rules, launch);
    EXPECT_OUTCOME(outcome, "exited 0", expected_output(binary, "", changed.name), "");
    EXPECT_NE(outcome.out, expected_output(binary));
}

INSTANTIATE_TEST_SUITE_P(Probe, RulesChanged,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(changed_answers())),
                         BinaryAndCaseName());

// Whether any descriptor of the process names what NAMES_IT takes.
bool holds_descriptor(pid_t pid, bool (*names_it)(const std::string &target))
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool held = false;
    while (const dirent *entry = readdir(dir)) {
        char target[PATH_MAX] = {};
        const std::string link = fds + "/" + entry->d_name;
        held = held || (readlink(link.c_str(), target, sizeof target - 1) > 0 && names_it(target));
    }
    closedir(dir);
    return held;
}

// The descriptor that a script keeps for its later steps, a /proc/PID/mem
// for a memory script's reads and writes or a pidfd for the steps on it, is
// gone once the script ends, also where one of them failed: the next
// script's first look at the maps of its child (a memory script's) or its
// first pidfd_open (a pidfd script's), and every process's exit, find no
// descriptor of the program's (or of a child's) that names one. Named as
// the change in rules_table.py that gives its answers, but for the cases
// that refuse nothing.
bool is_call(const seccomp_notif &request, const char *call)
{
    return request.data.nr == seccomp_syscall_resolve_name_arch(request.data.arch, call);
}

// musl's open is the open system call, glibc's is openat.
bool opens_maps(const seccomp_notif &request)
{
    const bool at = is_call(request, "openat");
    return (at || is_call(request, "open")) && is_proc_file(string_argument(request, at ? 1 : 0), "maps");
}

bool opens_a_pidfd(const seccomp_notif &request)
{
    return is_call(request, "pidfd_open");
}

struct KeptDescriptor {
    const char *name;
    const char *only;
    bool (*names_it)(const std::string &target);
    bool (*looks)(const seccomp_notif &request);  // a next script's first look
    std::vector<SyscallRule> rules;
    NotifyAnswer on_notify;
};

void PrintTo(const KeptDescriptor &kept, std::ostream *os)
{
    *os << kept.name;
}

const char memory_scripts[] = "memory-main,memory-other";
const char pidfd_scripts[] = "stolen-by-pidfd,pidfd-signal-main,pidfd-signal-other,pidfd-unwaited,pidfd-waited,"
                             "pidfd-end,pidfd-detach,pidfd-thread,pidfd-tracer-exit,pidfd-tracer-exit-at-exec";

const KeptDescriptor kept_descriptors[] = {
    {"AsAsked", memory_scripts, is_proc_mem, opens_maps, {}, nullptr},
    {"MemPreadRefused",
     memory_scripts,
     is_proc_mem,
     opens_maps,
     {{"pread64", SCMP_ACT_NOTIFY, {}}},
     read_fails(is_proc_mem, EPERM)},
    {"MemPwriteRefused", memory_scripts, is_proc_mem, opens_maps, refused_calls({"pwrite64"}), nullptr},
    {"PidfdAsAsked", pidfd_scripts, is_pidfd, opens_a_pidfd, {}, nullptr},
    {"PidfdPollRefused",
     pidfd_scripts,
     is_pidfd,
     opens_a_pidfd,
     {{"poll", SCMP_ACT_NOTIFY, {}}},
     pidfd_poll_fails(EPERM)},
    {"PidfdSignalRefused", pidfd_scripts, is_pidfd, opens_a_pidfd, refused_calls({"pidfd_send_signal"}), nullptr},
    {"PidfdGetfdRefused",
     memory_scripts,
     is_pidfd,
     opens_a_pidfd,
     {{"pidfd_getfd", SCMP_ACT_ERRNO(EPERM), {}}},
     nullptr},
};

class RulesKeptDescriptor : public testing::TestWithParam<std::tuple<ProbeBinary, KeptDescriptor>> {};

TEST_P(RulesKeptDescriptor, IsClosedWithItsScript)
{
    REQUIRE_FREE_PTRACE();
    const auto &[binary, kept] = GetParam();
    std::vector<std::string> held;
    Launch launch;
    launch.args = {"--only", kept.only};
    launch.rules = kept.rules;
    launch.rules.insert(launch.rules.end(), {{"openat", SCMP_ACT_NOTIFY, {}},
                                             {"open", SCMP_ACT_NOTIFY, {}},
                                             {"pidfd_open", SCMP_ACT_NOTIFY, {}},
                                             {"exit_group", SCMP_ACT_NOTIFY, {}}});
    const NotifyAnswer refusal = kept.on_notify;
    const auto looks = kept.looks;
    const auto names_it = kept.names_it;
    launch.on_notify = [&held, refusal, looks, names_it](const seccomp_notif &request) -> std::optional<int> {
        const bool exits = is_call(request, "exit_group");
        if ((exits || looks(request)) && holds_descriptor(static_cast<pid_t>(request.pid), names_it)) {
            held.emplace_back(exits ? "at an exit" : "at a next script's first look");
        }
        const bool watched = exits || is_call(request, "openat") || is_call(request, "open") || opens_a_pidfd(request);
        return watched || refusal == nullptr ? std::nullopt : refusal(request);
    };
    const Outcome outcome = run_process(binary.rules, launch);
    const char *change = kept.rules.empty() ? nullptr : kept.name;
    EXPECT_OUTCOME(outcome, "exited 0", expected_output(binary, "", change, nullptr, false, kept.only), "");
    EXPECT_EQ(held, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Probe, RulesKeptDescriptor,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(kept_descriptors)),
                         BinaryAndCaseName());

// One request refused, as a sandbox's filter refuses it, judged without the
// table's own model of the refusal: each line that differs from Linux's
// answer is the refusal's error on a line whose steps send that request
// (the program's --steps lists them), or "not asked" after a line of its
// own script that differs; every other line is the table's.
struct Refusal {
    const char *name;
    long request;
};

#define REFUSAL(request)                                                                                               \
    Refusal                                                                                                            \
    {                                                                                                                  \
#request, request                                                                                              \
    }

const Refusal refusals[] = {
    REFUSAL(PTRACE_PEEKDATA),   REFUSAL(PTRACE_GETREGS),     REFUSAL(PTRACE_CONT),
    REFUSAL(PTRACE_SETOPTIONS), REFUSAL(PTRACE_GETEVENTMSG), REFUSAL(PTRACE_SYSCALL),
    REFUSAL(PTRACE_LISTEN),     REFUSAL(PTRACE_INTERRUPT),   REFUSAL(PTRACE_SEIZE),
};

void PrintTo(const Refusal &refusal, std::ostream *os)
{
    *os << refusal.name;
}

// Each line's id, and the rest of the line.
std::map<std::string, std::string> by_id(const std::string &text, std::vector<std::string> &order)
{
    std::map<std::string, std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        const size_t tab = line.find('\t');
        order.push_back(line.substr(0, tab));
        lines[order.back()] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return lines;
}

// The operation of each of a line's steps, as --steps lists them ("making
// THREAD OPERATION ..." or "step THREAD OPERATION ..."), in order.
std::vector<std::string> operations(const std::string &steps)
{
    std::vector<std::string> found;
    std::istringstream fields(steps);
    for (std::string field; std::getline(fields, field, '\t');) {
        std::istringstream words(field);
        std::string kind;
        std::string thread;
        std::string operation;
        words >> kind >> thread >> operation;
        found.push_back(operation);
    }
    return found;
}

class RulesRefused : public testing::TestWithParam<std::tuple<ProbeBinary, Refusal>> {};

TEST_P(RulesRefused, DifferOnlyWhereTheRequestIsSent)
{
    REQUIRE_FREE_PTRACE();
    const auto &[binary, refusal] = GetParam();
    Launch listing;
    listing.args = {"--steps"};
    const Outcome steps = run_process(binary.rules, listing);
    ASSERT_EQ(steps.status, "exited 0") << testing::PrintToString(steps);
    Launch launch;
    launch.args = {"--ids"};
    launch.rules = refused_request(refusal.request);
    const Outcome outcome = run_process(binary.rules, launch);
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_FALSE(outcome.timed_out) << testing::PrintToString(outcome);
    EXPECT_EQ(outcome.status, "exited 0");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.orphans, std::vector<std::string>{});

    std::vector<std::string> ids;
    std::vector<std::string> got_ids;
    std::vector<std::string> listed_ids;
    const auto linux_lines = by_id(expected_output(binary, "", nullptr, nullptr, true), ids);
    const auto got = by_id(outcome.out, got_ids);
    const auto listed = by_id(steps.out, listed_ids);
    ASSERT_EQ(got_ids, ids);
    const std::string injected = "\tEPERM (" + describe_error(binary, EPERM) + ")";
    std::set<std::string> changed;
    for (const std::string &id : ids) {
        const std::string &line = got.at(id);
        if (line == linux_lines.at(id)) {
            continue;
        }
        const std::string script = id.substr(0, id.find('.'));
        const auto ends_with = [&line](const std::string &end) {
            return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
        };
        const std::vector<std::string> asked_by =
            listed.count(id) != 0 ? operations(listed.at(id)) : std::vector<std::string>{};
        const bool sent = std::find(asked_by.begin(), asked_by.end(), refusal.name) != asked_by.end();
        const bool by_a_step_before =
            asked_by.size() > 1 && std::find(asked_by.begin(), asked_by.end() - 1, refusal.name) != asked_by.end() - 1;
        // The sweep sends every request, and names each that is not ESRCH.
        const bool in_the_sweep = !asked_by.empty() && asked_by.back() == "every" &&
                                  line.find(refusal.name) != std::string::npos &&
                                  linux_lines.at(id).find(refusal.name) == std::string::npos;
        const bool refused_here = (ends_with(injected) && sent) || in_the_sweep;
        const bool not_asked_since = ends_with("\tnot asked") && (by_a_step_before || changed.count(script) != 0);
        EXPECT_TRUE(refused_here || not_asked_since) << id << ": " << line << "\n  Linux's: " << linux_lines.at(id);
        changed.insert(script);
    }
    EXPECT_FALSE(changed.empty()) << "the refusal of " << refusal.name << " changed no line";
}

INSTANTIATE_TEST_SUITE_P(Probe, RulesRefused,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(refusals)),
                         BinaryAndCaseName());

// --help and --version on standard output with status 0, as soon as they
// are met; anything else is a usage error: one line on standard error,
// status 2, each kind of error its own words. The program's own options,
// for the processes that it runs itself, are refused beside any other.
struct Options {
    const char *name;
    std::vector<std::string> args;
    const char *status;
    // From the program's path: what standard output must be.
    std::string (*out)(const std::string &path);
    // What the one line on standard error says, after the program's name.
    const char *complaint = nullptr;
    // Whether it ends by pointing to --help, as every usage error but the
    // program's own arguments' does.
    bool points_to_help = true;
};

void PrintTo(const Options &options, std::ostream *os)
{
    *os << options.name;
}

std::string nothing(const std::string & /*path*/)
{
    return "";
}

// The help, once held against the binary's own manual page: its usage must
// be the page's synopsis, its options the page's, its default table the one
// the page names under the prefix of its bin/, its statuses the page's.
std::string help(const std::string &path)
{
    const std::string program = path.substr(path.rfind('/') + 1);
    Launch launch;
    launch.args = {RULES_HELP_SCRIPT, RULES_PAGES "/" + program + ".1", path};
    const Outcome checked = run_process(PYTHON3, launch);
    EXPECT_EQ(checked.status, "exited 0") << "the help disagrees with its page:\n" << checked.err;
    EXPECT_EQ(checked.err, "");
    return checked.out;
}

std::string version(const std::string &path)
{
    return path.substr(path.rfind('/') + 1) + " " PROBE_VERSION "\n";
}

const std::vector<Options> &option_cases()
{
    static const std::vector<Options> table = {
        {"Help", {"--help"}, "exited 0", help},
        {"Version", {"--version"}, "exited 0", version},
        {"HelpAbbreviated", {"--he"}, "exited 0", help},
        // Met first, it answers; whatever follows is not looked at.
        {"HelpBeforeMore", {"--help", "--bogus"}, "exited 0", help},
        {"VersionAfterIds", {"--ids", "--version"}, "exited 0", version},
        {"UnknownOption", {"--verbose"}, "exited 2", nothing, "unknown option '--verbose'"},
        {"UnknownBeforeHelp", {"--bogus", "--help"}, "exited 2", nothing, "unknown option '--bogus'"},
        // No short option is known, -h among them: --help is the way.
        {"ShortHelp", {"-h"}, "exited 2", nothing, "unknown option '-h'"},
        {"ShortOptions", {"-ix"}, "exited 2", nothing, "unknown option '-i'"},
        {"Operand", {"traced"}, "exited 2", nothing, "unexpected operand 'traced'"},
        {"OperandAfterDashes", {"--ids", "--", "--only"}, "exited 2", nothing, "unexpected operand '--only'"},
        {"IdsTwice", {"--ids", "--ids"}, "exited 2", nothing, "repeated option '--ids'"},
        // Each line's making and its steps up to its own, nothing asked: a
        // seized child is forked by main and seized and interrupted by its
        // tracer, a grandchild attached through its parent's fork.
        {"StepsOfLines",
         {"--steps", "--only", "seized-tracer-pid,traced-grandchild.ppid,every-request"},
         "exited 0",
         [](const std::string & /*program*/) -> std::string {
             return "seized-tracer-pid.while-traced\tmaking main fork ready-then-waits\tmaking child ready"
                    "\tmaking tracer PTRACE_SEIZE\tmaking tracer PTRACE_INTERRUPT"
                    "\tmaking tracer waitpid WSTOPPED|__WALL, expecting its PTRACE_EVENT_STOP\tstep main TracerPid\n"
                    "traced-grandchild.ppid\tmaking tracer fork traced-stops-then-forks\tmaking child PTRACE_TRACEME"
                    "\tmaking tracer waitpid WSTOPPED|__WALL, expecting its SIGSTOP's stop"
                    "\tmaking tracer PTRACE_SETOPTIONS PTRACE_O_TRACEFORK|PTRACE_O_EXITKILL\tmaking tracer PTRACE_CONT"
                    "\tmaking tracer waitpid WSTOPPED|__WALL, expecting its PTRACE_EVENT_FORK stop and its new child's"
                    "\tstep main TracerPid\tstep main PPid\n"
                    "every-request.main\tmaking tracer fork traced-runs-true\tmaking child PTRACE_TRACEME"
                    "\tmaking tracer waitpid WSTOPPED|__WALL, expecting its exec's stop"
                    "\tstep main every request from 1 to 0x42ff\n";
         }},
        {"StepsWithIds", {"--steps", "--ids"}, "exited 2", nothing, "--steps is not asked with '--ids'"},
        {"OnlyTwiceInBothForms",
         {"--only=traced", "--only", "seized"},
         "exited 2",
         nothing,
         "repeated option '--only'"},
        {"IdsWithValue", {"--ids=yes"}, "exited 2", nothing, "unwanted value in '--ids=yes'"},
        {"OnlyWithoutValue", {"--only"}, "exited 2", nothing, "no value for option '--only'"},
        {"OnlyEmpty", {"--only", ","}, "exited 2", nothing, "no ids, or too many, in ','"},
        {"OnlyEmptyAttached", {"--only="}, "exited 2", nothing, "no ids, or too many, in ''"},
        // Known only once every line has been passed: nothing was asked.
        {"FormatUnknown", {"--format", "tap"}, "exited 2", nothing, "unknown format 'tap'"},
        {"FormatWithoutValue", {"--format"}, "exited 2", nothing, "no value for option '--format'"},
        {"FormatTwice", {"--format=ktap", "--format", "json"}, "exited 2", nothing, "repeated option '--format'"},
        // The table is read before anything is asked, in either form.
        {"CompareNoTable",
         {"--compare", "/nonexistent/table"},
         "exited 2",
         nothing,
         "the table '/nonexistent/table': No such file or directory"},
        {"CompareNoTableAttached",
         {"--compare=/nonexistent/table", "--ids"},
         "exited 2",
         nothing,
         "the table '/nonexistent/table': No such file or directory"},
        {"CompareTwice", {"--compare", "--compare"}, "exited 2", nothing, "repeated option '--compare'"},
        {"OnlyUnknownId",
         {"--only", "traced-requests-main.PTRACE_BOGUS"},
         "exited 2",
         nothing,
         "no line has the id 'traced-requests-main.PTRACE_BOGUS'"},
        // The program's own options, for the processes that it runs itself:
        // each only with those it is given beside, and never about a process
        // that is not its own child (pid 1 is left alone).
        {"OwnArgumentsIncomplete",
         {"--after-exec", "tracer"},
         "exited 2",
         nothing,
         "--after-exec is for the program's own use",
         false},
        {"OwnArgumentsUnknownScript",
         {"--new-process-for", "bogus"},
         "exited 2",
         nothing,
         "no script of a new process has the id 'bogus'"},
        // A script of this process is not one of a new process's.
        {"OwnArgumentsNotANewProcess",
         {"--new-process-for=traced"},
         "exited 2",
         nothing,
         "no script of a new process has the id 'traced'"},
        {"OwnArgumentsNotItsChild",
         {"--new-process-for=execve-tracer", "--after-exec=1"},
         "exited 2",
         nothing,
         "--after-exec is for the program's own use",
         false},
        {"OwnArgumentsNotANumber",
         {"--new-process-for=execve-tracer", "--after-exec=1x"},
         "exited 2",
         nothing,
         "--after-exec is for the program's own use",
         false},
        {"OwnArgumentsWithAnswers",
         {"--new-process-for=execve-tracer", "--compare"},
         "exited 2",
         nothing,
         "--new-process-for is for the program's own use",
         false},
        {"OwnArgumentsFilteredCallWithMore",
         {"--make-filtered-call=1", "--ids"},
         "exited 2",
         nothing,
         "--make-filtered-call is for the program's own use",
         false},
        {"OwnArgumentsTracerInsideWithMore",
         {"--read-tracer-inside", "--only=traced"},
         "exited 2",
         nothing,
         "--read-tracer-inside is for the program's own use",
         false},
        {"OwnArgumentsWaitForParentWithMore",
         {"--wait-for-parent=1", "--ids"},
         "exited 2",
         nothing,
         "--wait-for-parent is for the program's own use",
         false},
        // Its parent is the test, not process 1: it has nothing to wait for.
        {"OwnArgumentsWaitForAnotherParent", {"--wait-for-parent=1"}, "exited 0", nothing, nullptr, false},
    };
    return table;
}

class RulesOptions : public testing::TestWithParam<std::tuple<ProbeBinary, Options>> {};

TEST_P(RulesOptions, AnswerAsACommandDoes)
{
    const auto &[binary, options] = GetParam();
    Launch launch;
    launch.args = options.args;
    const Outcome outcome = run_process(binary.rules, launch);
    const std::string program = binary.rules.substr(binary.rules.rfind('/') + 1);
    const std::string hint = options.points_to_help ? "; try '" + program + " --help'" : "";
    EXPECT_OUTCOME(outcome, options.status, options.out(binary.rules),
                   options.complaint == nullptr ? "" : program + ": " + options.complaint + hint + "\n");
}

INSTANTIATE_TEST_SUITE_P(Probe, RulesOptions,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(option_cases())),
                         BinaryAndCaseName());

// Standard output that fails: a reader that has gone ends the program as a
// pipeline expects, by SIGPIPE, whatever its caller did with SIGPIPE, and
// from the process of its own that asks an exec question too; any other
// error is one line and status 1. Every child is ended either way.
struct FailingOutput {
    const char *name;
    std::vector<std::string> args;
    Launch::Stdout stdout_to;
    bool sigpipe_ignored;
    bool to_full;
    const char *status;
    // The error that the one line names, or 0 for none.
    int error_number;
};

void PrintTo(const FailingOutput &output, std::ostream *os)
{
    *os << output.name;
}

const char *stdout_to_full()
{
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, 1) < 0) {
        return "/dev/full as standard output";
    }
    close(fd);
    return nullptr;
}

const FailingOutput failing_outputs[] = {
    {"ReaderGone", {}, Launch::Stdout::ReaderGone, false, false, "killed by SIGPIPE", 0},
    {"ReaderGoneSigpipeIgnored", {}, Launch::Stdout::ReaderGone, true, false, "killed by SIGPIPE", 0},
    {"ReaderGoneFromOwnProcess",
     {"--only", "execve-main"},
     Launch::Stdout::ReaderGone,
     false,
     false,
     "killed by SIGPIPE",
     0},
    {"Full", {}, Launch::Stdout::Pipe, false, true, "exited 1", ENOSPC},
    {"FullFromOwnProcess", {"--only", "execve-main"}, Launch::Stdout::Pipe, false, true, "exited 1", ENOSPC},
};

class RulesOutput : public testing::TestWithParam<std::tuple<ProbeBinary, FailingOutput>> {};

TEST_P(RulesOutput, FailsAsAPipelineExpects)
{
    const auto &[binary, output] = GetParam();
    Launch launch;
    launch.args = output.args;
    launch.stdout_to = output.stdout_to;
    launch.sigpipe_ignored = output.sigpipe_ignored;
    if (output.to_full) {
        launch.prepare = stdout_to_full;
    }
    const Outcome outcome = run_process(binary.rules, launch);
    EXPECT_OUTCOME(outcome, output.status, "",
                   output.error_number == 0 ? ""
                                            : diagnostic(binary, "writing to standard output", output.error_number));
}

INSTANTIATE_TEST_SUITE_P(Probe, RulesOutput,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(failing_outputs)),
                         BinaryAndCaseName());

// The path that a held execve is to run, from the caller's memory.
std::string exec_path(const seccomp_notif &request)
{
    return string_argument(request, 0);
}

// The file that a process runs.
std::string executable(pid_t pid)
{
    char path[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return readlink(link.c_str(), path, sizeof path - 1) > 0 ? path : "";
}

// The nth execve by the program of itself fails (EACCES); every other runs,
// the harness's own of the program among them. The count lives in the copy
// that a run's Launch holds, so no other run, ABI or repeat moves it.
NotifyAnswer own_exec_fails(int nth)
{
    return [seen = 0, nth](const seccomp_notif &request) mutable -> std::optional<int> {
        const std::string caller = executable(static_cast<pid_t>(request.pid));
        if (!caller.empty() && exec_path(request) == caller && ++seen == nth) {
            return EACCES;
        }
        return std::nullopt;
    };
}

// The execve of a process in a PID namespace of its own (two ids in its
// NSpid) fails (EACCES); every other runs.
std::optional<int> namespaced_exec_fails(const seccomp_notif &request)
{
    std::ifstream status("/proc/" + std::to_string(request.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream ids(line.substr(6));
            const auto count = std::distance(std::istream_iterator<std::string>(ids), {});
            return count > 1 ? std::optional<int>(EACCES) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Only a traced process's fork fails: the grandchildren's parents'.
std::vector<SyscallRule> traced_fork_held()
{
    return {{"clone3", SCMP_ACT_ERRNO(ENOSYS), {}},
            {"clone", SCMP_ACT_NOTIFY, {first_arg(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)}},
            {"fork", SCMP_ACT_NOTIFY, {}},
            {"vfork", SCMP_ACT_NOTIFY, {}}};
}

std::optional<int> traced_fork_fails(const seccomp_notif &request)
{
    if (status_field(static_cast<pid_t>(request.pid), "TracerPid") > 0) {
        return EAGAIN;
    }
    return std::nullopt;
}

// Each call refused (EPERM) to a traced process alone: a traced child's,
// made and traced, as it stops itself.
std::optional<int> refused_when_traced(const seccomp_notif &request)
{
    if (status_field(static_cast<pid_t>(request.pid), "TracerPid") > 0) {
        return EPERM;
    }
    return std::nullopt;
}

// A fault of the program's own set-up: status 1 and one line, the step and
// the error, with the answers before it (none, unless the fault is in a
// later question's set-up); every child killed and reaped.
struct Fault {
    const char *name;
    // Of the Need values: a row that stops before a line asks the kernel,
    // whose answers a restricted ptrace changes.
    unsigned needs;
    std::vector<SyscallRule> rules;
    const char *(*prepare)();
    const char *step;
    int error_number;
    NotifyAnswer on_notify = nullptr;
    // The id of the first line not answered; nullptr for none answered at all.
    const char *stops_before = nullptr;
    // What came back to the harness: children the program could not end.
    std::vector<std::string> orphans = {};
};

void PrintTo(const Fault &fault, std::ostream *os)
{
    *os << fault.name;
}

const std::vector<Fault> &faults()
{
    static const std::vector<Fault> table = {
        {"ThreadCreateFails", 0, clone_fails(true), nullptr, "pthread_create", EAGAIN},
        {"ForkFails", 0, clone_fails(false), nullptr, "fork", EAGAIN},
        // The traced child's exec fails after its PTRACE_TRACEME: that child
        // must not be left behind.
        {"TrueMissing", ROOT, {}, remove_true, "execv /bin/true", ENOENT},
        // The fresh tracing process of the exec questions cannot be made, or
        // its tracer thread's execve fails: its traced child must not be left.
        {"OwnExecFails",
         FREE_PTRACE,
         {{"execve", SCMP_ACT_NOTIFY, {}}},
         nullptr,
         "execv of the program itself",
         EACCES,
         own_exec_fails(1),
         "execve-tracer.tracer-pid"},
        {"TracerExecFails",
         FREE_PTRACE,
         {{"execve", SCMP_ACT_NOTIFY, {}}},
         nullptr,
         "execv of the program itself",
         EACCES,
         own_exec_fails(2),
         "execve-tracer.tracer-pid"},
        // A filtered child's exec of the program fails, after the exec
        // questions' six: that child, stopped for its tracer, must not be left.
        {"FilteredExecFails",
         FREE_PTRACE,
         {{"execve", SCMP_ACT_NOTIFY, {}}},
         nullptr,
         "execv of the program itself",
         EACCES,
         own_exec_fails(7),
         "seccomp-stop-main.wait"},
        // The child in namespaces of its own cannot be cloned for want of
        // room (a refusal of the namespaces is an answer instead), or cannot
        // execute the program itself: it goes, and the answers before it
        // stand.
        {"NamespacedCloneFails",
         FREE_PTRACE,
         {{"clone", SCMP_ACT_ERRNO(EAGAIN), {first_arg(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)}}},
         nullptr,
         "clone",
         EAGAIN,
         nullptr,
         "pid-namespace.made"},
        {"NamespacedExecFails",
         FREE_PTRACE,
         {{"execve", SCMP_ACT_NOTIFY, {}}},
         nullptr,
         "execv of the program itself",
         EACCES,
         namespaced_exec_fails,
         "pid-namespace.made"},
        // A grandchild's parent cannot fork: it and its tracer's state go.
        {"GrandchildForkFails", FREE_PTRACE, traced_fork_held(), nullptr, "fork of a grandchild", EAGAIN,
         traced_fork_fails, "traced-grandchild.tracer-pid"},
        // The signalfd that reads a tracee's SIGCHLD, made, cannot be read
        // (its making refused is that question's answer): the answers before
        // it stand, and the child it was for is not left.
        {"SignalfdReadFails",
         FREE_PTRACE,
         {{"read", SCMP_ACT_NOTIFY, {}}},
         nullptr,
         "signalfd",
         EIO,
         read_fails(is_signalfd, EIO),
         "sigchld-main.signalfd"},
        // A traced child cannot start its thread: the child goes, and the
        // answers before it stand.
        {"ChildThreadFails",
         FREE_PTRACE,
         {{"clone3", SCMP_ACT_ERRNO(ENOSYS), {}},
          {"clone", SCMP_ACT_NOTIFY, {first_arg(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)}}},
         nullptr,
         "clone of the child's thread",
         EAGAIN,
         traced_fork_fails,
         "child-thread.first-stop"},
        // The helper that shares the program's memory cannot be made (a
        // clone with CLONE_VM, without CLONE_THREAD).
        {"HelperFails",
         FREE_PTRACE | HELPER,
         {{"clone3", SCMP_ACT_ERRNO(ENOSYS), {}},
          {"clone", SCMP_ACT_ERRNO(EAGAIN), {first_arg(SCMP_CMP_MASKED_EQ, CLONE_VM | CLONE_THREAD, CLONE_VM)}}},
         nullptr,
         "clone of a helper",
         EAGAIN,
         nullptr,
         "helper.peekuser"},
        // The helper cannot start a thread of its own (a clone with
        // CLONE_THREAD and CLONE_CHILD_CLEARTID, without the thread library's
        // CLONE_SETTLS): the helper goes, and the answers before it stand.
        {"HelperThreadFails",
         FREE_PTRACE | HELPER,
         {{"clone3", SCMP_ACT_ERRNO(ENOSYS), {}},
          {"clone",
           SCMP_ACT_ERRNO(EAGAIN),
           {first_arg(SCMP_CMP_MASKED_EQ, CLONE_THREAD | CLONE_SETTLS | CLONE_CHILD_CLEARTID,
                      CLONE_THREAD | CLONE_CHILD_CLEARTID)}}},
         nullptr,
         "clone of a helper's thread",
         EAGAIN,
         nullptr,
         "helper-thread-named.thread-seize"},
        // The bound of a blocking wait cannot be set: the program says so
        // before the first such wait, and its children go.
        {"BoundFails",
         FREE_PTRACE,
         {{"rt_sigaction", SCMP_ACT_ERRNO(EINVAL), {first_arg(SCMP_CMP_EQ, SIGALRM)}}},
         nullptr,
         "sigaction SIGALRM",
         EINVAL,
         nullptr,
         "tracer-threads.woken"},
        // A security module may refuse even a parent's SIGKILL: the program
        // says so and ends instead of waiting for a child that cannot end;
        // the kernel's own signal at its forking thread's end, which no
        // module is asked about, kills it.
        {"KillRefused",
         FREE_PTRACE,
         {{"kill", SCMP_ACT_ERRNO(EACCES), {scmp_arg_cmp{1, SCMP_CMP_EQ, SIGKILL, 0}}}},
         nullptr,
         "kill of a child",
         EACCES,
         nullptr,
         "traced-requests-tracer.PTRACE_PEEKUSER",
         {"killed by SIGKILL"}},
        // Each other call of the program's own work that a filter can refuse
        // once the program has started, refused alone: the step it serves,
        // in one line, and nothing left. A thread's signal is tgkill, by its
        // ids; tkill is refused too, which musl's raise would make.
        {"Pipe2Refused", 0, refused_calls({"pipe2"}), nullptr, "pipe2", EPERM},
        {"SetpgidRefused", 0, refused_calls({"setpgid"}), nullptr, "setpgid of a child", EPERM},
        {"PrctlRefused", 0, refused_calls({"prctl"}), nullptr, "prctl PR_SET_CHILD_SUBREAPER", EPERM},
        {"PollRefused", 0, refused_calls({"poll"}), nullptr, "reading the child's report", EPERM},
        {"Wait4Refused", FREE_PTRACE, refused_calls({"wait4"}), nullptr, "waiting for the child's stop at its exec",
         EPERM},
        {"ThreadSignalRefused", FREE_PTRACE, refused_calls({"tgkill", "tkill"}), nullptr, "raise SIGSTOP", EPERM,
         nullptr, "traced-grandchild.tracer-pid"},
        {"SigtimedwaitRefused", 0, refused_calls({"rt_sigtimedwait"}), nullptr, "preparing a child", EPERM},
        {"SigprocmaskRefused", 0, refused_calls({"rt_sigprocmask"}), nullptr, "pthread_sigmask", EPERM},
        // The program's own ids, and a child's parent, refused: the call, in
        // one line, never a wrong id taken into an answer (a tracer thread
        // named as another process). A traced child's own, refused to it
        // alone as it stops itself: the answers before it stand.
        {"GetpidRefused", 0, refused_calls({"getpid"}), nullptr, "getpid", EPERM},
        {"GetppidRefused", 0, refused_calls({"getppid"}), nullptr, "getppid", EPERM},
        {"GettidRefused", 0, refused_calls({"gettid"}), nullptr, "gettid", EPERM},
        {"ChildGetpidRefused",
         FREE_PTRACE,
         {{"getpid", SCMP_ACT_NOTIFY, {}}},
         nullptr,
         "getpid",
         EPERM,
         refused_when_traced,
         "traced-grandchild.tracer-pid"},
        {"ChildGettidRefused",
         FREE_PTRACE,
         {{"gettid", SCMP_ACT_NOTIFY, {}}},
         nullptr,
         "gettid",
         EPERM,
         refused_when_traced,
         "traced-grandchild.tracer-pid"},
        // A sanitizer's runtime makes these itself as the program starts.
        {"SigactionRefused", NO_SANITIZER, refused_calls({"rt_sigaction"}), nullptr, "sigaction", EPERM},
        {"ReadlinkRefused", FREE_PTRACE | NO_SANITIZER, refused_calls({"readlink"}), nullptr, "readlink /proc/self/exe",
         EPERM, nullptr, "execve-tracer.tracer-pid"},
    };
    return table;
}

class RulesFaults : public testing::TestWithParam<std::tuple<ProbeBinary, Fault>> {};

TEST_P(RulesFaults, AreOneLineAndLeaveNothing)
{
    const auto &[binary, fault] = GetParam();
    REQUIRE(fault.needs, binary);
    Launch launch;
    launch.rules = fault.rules;
    launch.prepare = fault.prepare;
    launch.on_notify = fault.on_notify;
    const Outcome outcome = run_process(binary.rules, launch);
    EXPECT_OUTCOME(outcome, "exited 1",
                   fault.stops_before == nullptr ? "" : expected_output(binary, "", nullptr, fault.stops_before),
                   diagnostic(binary, fault.step, fault.error_number), fault.orphans);
}

INSTANTIATE_TEST_SUITE_P(Probe, RulesFaults,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(faults())),
                         BinaryAndCaseName());

// The engine's other kinds of process, one small script each, as the
// kernel answers them: a second tracer thread drives its own tracee alone; a
// tracer thread's wait takes the end of main's untraced child, which is then
// not asked about again; a tracee's own thread is the tracer's tracee too;
// a helper that shares the memory but not the thread group reaches nothing.
// A line whose fact the rules program asks too has the answer of that line
// of the expected table (same_as), on this machine's architecture.
struct KindsLine {
    const char *id;
    const char *from;
    const char *question;
    const char *same_as;
    const char *answer = nullptr;
};

const KindsLine kinds_lines[] = {
    {"second-tracer.own", "second-tracer", "PTRACE_PEEKUSER of its own tracee",
     "traced-requests-tracer.PTRACE_PEEKUSER"},
    {"second-tracer.others", "second-tracer", "PTRACE_PEEKUSER of the tracer thread's tracee",
     "traced-requests-other.PTRACE_PEEKUSER"},
    {"second-tracer.first-on-second", "tracer", "PTRACE_PEEKUSER of the second tracer's tracee",
     "traced-requests-other.PTRACE_PEEKUSER"},
    {"second-tracer.tracer-pid", "main", "TracerPid of the second tracer's tracee", nullptr, "second tracer thread"},
    {"untraced.tracer-wait", "tracer", "waitpid WNOHANG|__WALL of main's untraced child", nullptr, "exited 0"},
    {"untraced.main-wait", "main", "waitpid WNOHANG|__WALL of main's untraced child, once reaped", nullptr,
     "not asked"},
    {"thread.tracer-pid", "main", "TracerPid of the child's thread", "child-thread.tracer-pid"},
    {"thread.wait", "tracer", "waitpid WNOHANG|__WALL of the child's thread", "child-thread.first-stop"},
    {"thread.tracer-peekuser", "tracer", "PTRACE_PEEKUSER of the child's thread", "child-thread.tracer-peekuser"},
    {"thread.main-peekuser", "main", "PTRACE_PEEKUSER of the child's thread", "child-thread.main-peekuser"},
    {"helper.peekuser", "helper", "PTRACE_PEEKUSER", "helper.peekuser"},
    {"helper.wait", "helper", "waitpid WNOHANG|__WALL", "helper.wait"},
    {"helper.attach", "helper", "PTRACE_ATTACH", "traced-requests-other.PTRACE_ATTACH"},
};

TEST(RulesKinds, AskWhatTheyShouldAndLeaveNothing)
{
    REQUIRE_FREE_PTRACE();
    std::string only;
    for (const KindsLine &line : kinds_lines) {
        if (line.same_as != nullptr) {
            only += (only.empty() ? "" : ",") + std::string(line.same_as);
        }
    }
    // Each table line as --ids prints it: ID, CHILD, FROM, QUESTION, ANSWER;
    // for a program that is never sanitized, as this one is not.
    const ProbeBinary &host = probe_binaries().front();
    Launch launch;
    launch.args = {RULES_TABLE_SCRIPT, RULES_TABLE, host.error_text, "--arch",
                   debian_arch(host),  "--ids",     "--only",        only};
    const Outcome computed = run_process(PYTHON3, launch);
    ASSERT_EQ(computed.status, "exited 0") << testing::PrintToString(computed);
    EXPECT_EQ(computed.err, "");
    std::map<std::string, std::string> table;
    std::istringstream lines(computed.out);
    for (std::string line; std::getline(lines, line);) {
        table[line.substr(0, line.find('\t'))] = line.substr(line.rfind('\t') + 1);
    }
    std::string expected;
    for (const KindsLine &line : kinds_lines) {
        const std::string answer = line.same_as != nullptr ? table[line.same_as] : line.answer;
        ASSERT_NE(answer, "") << "the table has no line " << line.same_as;
        expected += std::string(line.id) + "\ttraced\t" + line.from + "\t" + line.question + "\t" + answer + "\n";
    }
    const Outcome outcome = run_process(RULES_KINDS, {});
    EXPECT_OUTCOME(outcome, "exited 0", expected, "");
}

}  // namespace
