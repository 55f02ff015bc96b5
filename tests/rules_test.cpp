// SPDX-License-Identifier: MIT
// The rules program against Linux's rules, kept once in rules_expected.tsv,
// with the tracing itself refused, and under faults of its own set-up made
// real by the kernel; on every path nothing of it may be left behind.
#include "binaries.h"
#include "launch.h"
#include "mounts.h"
#include "probe_binaries.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

namespace {

struct Question {
    std::string child;
    std::string from;
    std::string question;
    std::string answer;
    // Debian architecture: its own answer there, "absent" for no line.
    std::map<std::string, std::string> exceptions;
};

const std::vector<Question> &linux_rules()
{
    static const std::vector<Question> table = [] {
        std::vector<Question> rows;
        std::ifstream file(RULES_TABLE);
        for (std::string line; std::getline(file, line);) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::istringstream fields(line);
            Question row;
            std::getline(fields, row.child, '\t');
            std::getline(fields, row.from, '\t');
            std::getline(fields, row.question, '\t');
            std::getline(fields, row.answer, '\t');
            std::string architectures;
            std::string answer;
            if (std::getline(fields, architectures, ':') && std::getline(fields >> std::ws, answer)) {
                std::istringstream names(architectures);
                for (std::string name; names >> name;) {
                    row.exceptions[name] = answer;
                }
            }
            rows.push_back(row);
        }
        return rows;
    }();
    return table;
}

// The error names that the table and the refusals use.
int error_number(const std::string &name)
{
    static const std::map<std::string, int> numbers = {
        {"EPERM", EPERM}, {"ESRCH", ESRCH}, {"EIO", EIO}, {"ECHILD", ECHILD}, {"ENOENT", ENOENT}};
    const auto found = numbers.find(name);
    return found == numbers.end() ? 0 : found->second;
}

bool is_tracing_itself(const Question &row)
{
    return row.question == "PTRACE_TRACEME" || row.question == "PTRACE_SEIZE+PTRACE_INTERRUPT";
}

// A 32-bit program cannot name a word of a 64-bit position-independent
// /bin/true, which the kernel loads above 4 GiB: its tracer's peek there
// fails as at an unmapped address.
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

// The whole output as the rules give it on the binary's architecture; with
// refused, the tracing itself fails with that error and nothing that depends
// on it is asked.
std::string expected_output(const ProbeBinary &binary, const std::string &refused = "")
{
    std::string out;
    for (const Question &row : linux_rules()) {
        const auto exception = row.exceptions.find(debian_arch(binary));
        std::string answer = exception == row.exceptions.end() ? row.answer : exception->second;
        if (answer == "absent") {
            continue;
        }
        if (!refused.empty()) {
            answer = is_tracing_itself(row) ? refused : "not asked";
        } else if (row.child == "traced" && row.from == "tracer" && row.question == "PTRACE_PEEKDATA" &&
                   peek_beyond_reach(binary)) {
            answer = "EIO";
        }
        if (const int number = error_number(answer)) {
            answer += " (" + describe_error(binary, number) + ")";
        }
        out += row.child + "\t" + row.from + "\t" + row.question + "\t" + answer + "\n";
    }
    return out;
}

class Rules : public testing::TestWithParam<ProbeBinary> {};

TEST_P(Rules, AnswerAsLinuxDoes)
{
    REQUIRE_FREE_PTRACE();
    ASSERT_GT(linux_rules().size(), 60U) << "the table " << RULES_TABLE << " was not read";
    const Outcome outcome = run_process(GetParam().rules, {});
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_FALSE(outcome.timed_out) << testing::PrintToString(outcome);
    EXPECT_EQ(outcome.status, "exited 0");
    EXPECT_EQ(outcome.out, expected_output(GetParam()));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.orphans, std::vector<std::string>{});
}

// Refused as Yama or a seccomp policy refuses it: an answer, not a fault.
TEST_P(Rules, RefusedTracingIsAnAnswer)
{
    Launch launch;
    launch.rules = {{"ptrace", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, PTRACE_TRACEME)}},
                    {"ptrace", SCMP_ACT_ERRNO(EPERM), {first_arg(SCMP_CMP_EQ, PTRACE_SEIZE)}}};
    const Outcome outcome = run_process(GetParam().rules, launch);
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_FALSE(outcome.timed_out) << testing::PrintToString(outcome);
    EXPECT_EQ(outcome.status, "exited 0");
    EXPECT_EQ(outcome.out, expected_output(GetParam(), "EPERM"));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.orphans, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Probe, Rules, testing::ValuesIn(probe_binaries()), binary_name);

// A fault of the program's own set-up: status 1 and one line, the step and
// the error, before any answer; every child killed and reaped.
struct Fault {
    const char *name;
    bool needs_root;
    std::vector<SyscallRule> rules;
    const char *(*prepare)();
    const char *step;
    int error_number;
};

void PrintTo(const Fault &fault, std::ostream *os)
{
    *os << fault.name;
}

const std::vector<Fault> &faults()
{
    static const std::vector<Fault> table = {
        {"ThreadCreateFails", false, clone_fails(true), nullptr, "pthread_create", EAGAIN},
        {"ForkFails", false, clone_fails(false), nullptr, "fork", EAGAIN},
        // The traced child's exec fails after its PTRACE_TRACEME: that child
        // must not be left behind.
        {"TrueMissing", true, {}, remove_true, "execv /bin/true", ENOENT},
    };
    return table;
}

class RulesFaults : public testing::TestWithParam<std::tuple<ProbeBinary, Fault>> {};

TEST_P(RulesFaults, AreOneLineAndLeaveNothing)
{
    const auto &[binary, fault] = GetParam();
    if (fault.needs_root) {
        REQUIRE_ROOT_FOR("a private mount namespace");
    }
    Launch launch;
    launch.rules = fault.rules;
    launch.prepare = fault.prepare;
    const Outcome outcome = run_process(binary.rules, launch);
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_FALSE(outcome.timed_out) << testing::PrintToString(outcome);
    EXPECT_EQ(outcome.status, "exited 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, diagnostic(binary, fault.step, fault.error_number));
    EXPECT_EQ(outcome.orphans, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Probe, RulesFaults,
                         testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(faults())),
                         BinaryAndCaseName());

}  // namespace
