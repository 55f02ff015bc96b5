// SPDX-License-Identifier: MIT
// The main thread: asks each question on a fresh child, from the thread that
// traces it, from itself and from a third thread, and prints one line per
// question: CHILD, FROM, QUESTION and the kernel's ANSWER, TAB separated.
#include "expected.h"
#include "output.h"
#include "questions.h"
#include "script.h"

#include <getopt.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char usage[] = "Usage: %s [--ids | --steps] [--only ID[,ID...]] [--compare [TABLE]]\n"
                            "           [--format ktap|json]\n"
                            "   or: %s --help | --version\n"
                            "Asks the kernel which threads of a process may drive a child that one of\n"
                            "them traces, and what happens when that thread ends, hands the child\n"
                            "over, or calls execve; one line per question:\n"
                            "CHILD<TAB>FROM<TAB>QUESTION<TAB>ANSWER; with --ids, each line's id first;\n"
                            "with --only, only the lines of those ids or of those questions' scripts.\n"
                            "With --steps, each line's id and the steps it is asked by, asking none.\n"
                            "With --compare, each answer is held against Linux's in TABLE, by default\n"
                            "%s;\n"
                            "the lines that differ, then a count of each verdict; status 0 when every\n"
                            "answer agrees, 1 when one differs.\n"
                            "With --format, every line as KTAP, or as one JSON document.\n"
                            "A value follows its option as --only=ID or as --only ID; each option is\n"
                            "given once, and any other argument is a usage error (status 2).\n"
                            "See %s(1).\n";

// The name the program was run by, without its directory.
static const char *program_name(const char *argv0)
{
    const char *slash = argv0 == nullptr ? nullptr : strrchr(argv0, '/');
    return argv0 == nullptr ? "thread-ptrace-rules" : slash == nullptr ? argv0 : slash + 1;
}

static int usage_error(const char *name, const char *what, const char *argument)
{
    (void)fprintf(stderr, "%s: %s '%s'; try '%s --help'\n", name, what, argument, name);
    return 2;
}

// Above every character, so that getopt_long's optopt tells a short option
// (none is known) from a long one.
// The program's own options come last; none begins as another does, so
// that every abbreviation of the others means what it meant before them.
enum option_id {
    IDS = 256,
    ONLY,
    COMPARE,
    FORMAT,
    HELP,
    VERSION,
    STEPS,
    ALONE,
    AFTER_EXEC,
    FILTERED_CALL,
    TRACER_INSIDE,
    WAIT_FOR_PARENT,
    OPTION_END
};
static const struct option options[] = {
    {"ids", no_argument, nullptr, IDS},
    {"only", required_argument, nullptr, ONLY},
    {"compare", optional_argument, nullptr, COMPARE},
    {"format", required_argument, nullptr, FORMAT},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {"steps", no_argument, nullptr, STEPS},
    {alone_option + 2, required_argument, nullptr, ALONE},
    {after_exec_option + 2, required_argument, nullptr, AFTER_EXEC},
    {filtered_call_option + 2, required_argument, nullptr, FILTERED_CALL},
    {tracer_inside_option + 2, no_argument, nullptr, TRACER_INSIDE},
    {waiting_option + 2, required_argument, nullptr, WAIT_FOR_PARENT},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof options / sizeof options[0] == OPTION_END - IDS + 1, "one row per option");

static constexpr unsigned bit(enum option_id option)
{
    return 1U << (option - IDS);
}

// Each of the program's own options, the others that it may be given with,
// and the one that it needs; any other use is not the program's.
static const struct {
    enum option_id option;
    unsigned beside;
    enum option_id needs;
} own_options[] = {
    {ALONE, bit(IDS) | bit(ONLY) | bit(AFTER_EXEC), OPTION_END},
    {AFTER_EXEC, bit(IDS) | bit(ONLY) | bit(ALONE), ALONE},
    {FILTERED_CALL, 0, OPTION_END},
    {TRACER_INSIDE, 0, OPTION_END},
    {WAIT_FOR_PARENT, 0, OPTION_END},
};

static int not_for_use(const char *name, enum option_id option)
{
    (void)fprintf(stderr, "%s: --%s is for the program's own use\n", name, options[option - IDS].name);
    return 2;
}

// The program's own options: -1 to go on, or the status to end with.
static int take_own_options(const char *name, const bool *given, const char *const *value)
{
    for (const auto &own : own_options) {
        unsigned others = 0;
        for (int option = IDS; option < OPTION_END; ++option) {
            others |= given[option - IDS] && option != own.option ? bit(static_cast<enum option_id>(option)) : 0;
        }
        if (given[own.option - IDS] &&
            ((others & ~own.beside) != 0 || (own.needs != OPTION_END && !given[own.needs - IDS]))) {
            return not_for_use(name, own.option);
        }
    }
    if (given[FILTERED_CALL - IDS]) {
        return make_filtered_call(value[FILTERED_CALL - IDS]);
    }
    if (given[TRACER_INSIDE - IDS]) {
        return read_tracer_inside();
    }
    if (given[WAIT_FOR_PARENT - IDS]) {
        wait_as_executed(value[WAIT_FOR_PARENT - IDS]);
    }
    if (given[ALONE - IDS]) {
        ask_alone(value[ALONE - IDS]);
    }
    if (given[AFTER_EXEC - IDS] && !go_on_after_exec(value[AFTER_EXEC - IDS])) {
        return not_for_use(name, AFTER_EXEC);
    }
    return -1;
}

// --help and --version answer on standard output, as soon as they are met.
static int answer(int option, const char *name)
{
    if (option == HELP) {
        (void)printf(usage, name, name, installed_table(), RULES_PAGE);
    } else {
        (void)printf("%s %s\n", name, RULES_VERSION);
    }
    if (fflush(stdout) != 0) {
        perror(stdout_step);
        return 1;
    }
    return 0;
}

// The run's options: -1 to ask, or the status to end with.
static int parse_options(int argc, char **argv)
{
    const char *name = program_name(argv[0]);
    bool given[OPTION_END - IDS] = {};
    const char *value[OPTION_END - IDS] = {};
    enum output_format format = FORMAT_TEXT;
    const char *table = nullptr;
    opterr = 0;
    int index = 0;
    int option;
    // Read before any thread of the program's is started.
    while ((option = getopt_long(argc, argv, ":", options, &index)) != -1) {  // NOLINT(concurrency-mt-unsafe)
        if (option == '?' && optopt > 0 && optopt < IDS) {
            const char short_option[] = {'-', static_cast<char>(optopt), '\0'};
            return usage_error(name, "unknown option", short_option);
        }
        if (option == '?') {
            return usage_error(name, optopt == 0 ? "unknown option" : "unwanted value in", argv[optind - 1]);
        }
        if (option == ':') {
            return usage_error(name, "no value for option", argv[optind - 1]);
        }
        if (given[option - IDS]) {
            char long_option[32];
            (void)snprintf(long_option, sizeof long_option, "--%s", options[index].name);
            return usage_error(name, "repeated option", long_option);
        }
        given[option - IDS] = true;
        value[option - IDS] = optarg;
        if (option == HELP || option == VERSION) {
            return answer(option, name);
        }
        if (option == IDS) {
            print_ids = true;
        }
        list_steps |= option == STEPS;
        if (option == ONLY && !ask_only(optarg)) {
            return usage_error(name, "no ids, or too many, in", optarg);
        }
        // Its table may be the next argument, as an operand.
        if (option == COMPARE) {
            table = optarg != nullptr                         ? optarg
                    : optind < argc && argv[optind][0] != '-' ? argv[optind++]
                                                              : installed_table();
        }
        if (option == FORMAT && (format = format_named(optarg)) == FORMAT_END) {
            return usage_error(name, "unknown format", optarg);
        }
    }
    if (optind < argc) {
        return usage_error(name, "unexpected operand", argv[optind]);
    }
    const int own = take_own_options(name, given, value);
    if (own != -1) {
        return own;
    }
    // A listing has no answers to put so.
    static const enum option_id answering[] = {IDS, COMPARE, FORMAT};
    for (const enum option_id answer_option : answering) {
        if (list_steps && given[answer_option - IDS]) {
            char long_option[32];
            (void)snprintf(long_option, sizeof long_option, "--%s", options[answer_option - IDS].name);
            return usage_error(name, "--steps is not asked with", long_option);
        }
    }
    const char *unreadable = set_output(format, table);
    if (unreadable != nullptr) {
        (void)fprintf(stderr, "%s: the table '%s': %s; try '%s --help'\n", name, table, unreadable, name);
        return 2;
    }
    return -1;
}

int main(int argc, char **argv)
{
    const int status = parse_options(argc, argv);
    if (status != -1) {
        return status;
    }
    if (list_steps) {
        run_every_script();
        const char *unmatched = unmatched_only();
        return unmatched == nullptr ? 0 : usage_error(program_name(argv[0]), "no line has the id", unmatched);
    }
    start_asking();
    run_every_script();
    end_asking();
    // A new process's lines are its first process's, which takes them.
    if (alone_script() != nullptr) {
        return alone_found()
                   ? 0
                   : usage_error(program_name(argv[0]), "no script of a new process has the id", alone_script());
    }
    const int compared = finish_output();
    // Only once every line has been passed can an id be known to name none.
    const char *unmatched = unmatched_only();
    if (unmatched != nullptr) {
        return usage_error(program_name(argv[0]), "no line has the id", unmatched);
    }
    return compared;
}
