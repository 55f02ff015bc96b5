// The verdict that users get on Linux, from each probe binary as it is built.
#include "probe_run.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

namespace {

const char *const progress = "waiting for child\nptracing child from thread\n";
const char *const refusal = "attempting to ptrace from main after fork from thread: No such process\n";

std::string binary_name(const testing::TestParamInfo<ProbeBinary> &info)
{
    return info.param.name;
}

struct PlainRun {
    const char *name;
    std::vector<std::string> args;
    bool stdout_to_file;
};

const PlainRun plain_runs[] = {
    {"NoArguments", {}, false},
    {"NoArgumentsToFile", {}, true},
    {"Help", {"--help"}, false},
    {"Assorted", {"-v", "", "--", "arg with spaces", "/bin/false"}, false},
    {"AssortedToFile", {"-v", "", "--", "arg with spaces", "/bin/false"}, true},
};

void PrintTo(const PlainRun &row, std::ostream *os)
{
    *os << row.name;
}

class Verdict : public testing::TestWithParam<std::tuple<ProbeBinary, PlainRun>> {};

// Whatever the command line and wherever standard output goes, Linux refuses
// the main thread and each progress line appears once. The child, left alone
// by the probe, is resumed when its tracer goes with the process, and runs
// /bin/true to its end.
TEST_P(Verdict, LinuxRefusesTheMainThread)
{
    const auto &[binary, run] = GetParam();
    Launch launch;
    launch.args = run.args;
    launch.stdout_to_file = run.stdout_to_file;
    const Outcome outcome = run_probe(binary.path, launch);
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_FALSE(outcome.timed_out) << testing::PrintToString(outcome);
    EXPECT_EQ(outcome.status, "exited 1");
    EXPECT_EQ(outcome.out, progress);
    EXPECT_EQ(outcome.err, refusal);
    EXPECT_EQ(outcome.orphans, std::vector<std::string>{"exited 0"});
}

INSTANTIATE_TEST_SUITE_P(Probe, Verdict, testing::Combine(testing::ValuesIn(probe_binaries()), testing::ValuesIn(plain_runs)),
                         BinaryAndCaseName());

class Binary : public testing::TestWithParam<ProbeBinary> {};

std::set<std::string> needed_libraries(const std::string &path, bool &dynamic)
{
    std::set<std::string> needed;
    dynamic = false;
    FILE *dump = popen(("readelf -d '" + path + "'").c_str(), "r");
    char line[512];
    while (dump != nullptr && fgets(line, sizeof line, dump) != nullptr) {
        std::string text(line);
        dynamic = dynamic || text.find("Dynamic section") != std::string::npos;
        size_t open = text.find("(NEEDED)");
        if (open != std::string::npos && (open = text.find('[')) != std::string::npos) {
            needed.insert(text.substr(open + 1, text.find(']') - open - 1));
        }
    }
    EXPECT_NE(dump, nullptr);
    if (dump != nullptr) {
        EXPECT_EQ(pclose(dump), 0) << "readelf failed on " << path;
    }
    return needed;
}

// A 32-bit machine may have nothing but its C library: no C++ runtime, no
// libgcc_s, no libm.
TEST_P(Binary, NeedsOnlyTheCLibrary)
{
    if (PROBE_SANITIZED_BUILD) {
        GTEST_SKIP() << "a sanitized build needs its sanitizer runtimes";
    }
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

INSTANTIATE_TEST_SUITE_P(Probe, Binary, testing::ValuesIn(probe_binaries()), binary_name);

// The bound that every run has: a process that never ends is ended by id, and
// what it printed is still shown.
TEST(RunBound, HangIsCutShortAndShown)
{
    Launch launch;
    launch.args = {"-c", "echo before; exec sleep 30"};
    launch.deadline = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run_probe("/bin/sh", launch);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.status, "killed by SIGKILL");
    EXPECT_EQ(outcome.out, "before\n");
}

}  // namespace
