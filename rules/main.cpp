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
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Appends to a line, cutting it short when it is full.
static void append(char *text, size_t size, const char *part)
{
    const size_t used = strlen(text);
    (void)snprintf(text + used, size - used, "%s", part);
}

// "ok", or the error's name alone.
static const char *answer_name(int error, char *text, size_t size)
{
    return error == 0 ? "ok" : error_name(error, text, size);
}

// A request's name where this program knows it, or its number.
static const char *request_name(long number, char *text, size_t size)
{
    for (size_t i = 0; i < request_count; ++i) {
        if (requests[i].number == number) {
            return requests[i].name;
        }
    }
    (void)snprintf(text, size, "request %#lx", static_cast<unsigned long>(number));
    return text;
}

// Every request number from the main thread, on a child that the tracer
// thread traces: a request that the kernel took for its own would show. It
// cannot harm: Linux looks at the request only once the caller is the
// child's tracer (ptrace_check_attach), and gives every other thread ESRCH
// first; only PTRACE_ATTACH and PTRACE_SEIZE are looked at before, and they
// find the child traced (EPERM). So on Linux 6.18, where this was checked.
static void ask_every_request()
{
    static const char question[] = "every request from 1 to 0x42ff";
    if (!is_wanted("every-request", "main")) {
        return;
    }
    const struct child child = make_child(TRACED, STOP_WAITED, DIES_WITH_ITS_THREAD, NO_EXTRAS);
    if (child.pid == 0) {
        print_line("every-request", "main", TRACED, "main", question, "not asked");
        return;
    }
    // The answers by kind, and the requests that gave each, up to a few.
    enum { kinds = 8, named = 6, last = 0x42ff };
    struct {
        int error;
        int count;
        long first[named];
    } answers[kinds] = {};
    int kind_count = 0;
    int others = 0;
    // Zeroed room for a request that reads or writes through its data, as a
    // checker of the call's arguments looks there first; PTRACE_SEIZE takes
    // its data as options, which must be valid for it to reach the child.
    static unsigned long buffer[512];
    for (long number = 1; number <= last; ++number) {
        void *data = number == PTRACE_SEIZE ? nullptr : buffer;
        errno = 0;
        const long result = ptrace(static_cast<ptrace_request>(number), child.pid, nullptr, data);
        const int error = result == -1 ? errno : 0;
        int k = 0;
        while (k < kind_count && answers[k].error != error) {
            ++k;
        }
        if (k == kinds) {
            ++others;
            continue;
        }
        if (k == kind_count) {
            answers[kind_count++].error = error;
        }
        if (answers[k].count < named) {
            answers[k].first[answers[k].count] = number;
        }
        ++answers[k].count;
    }
    int most = 0;
    for (int k = 1; k < kind_count; ++k) {
        if (answers[k].count > answers[most].count) {
            most = k;
        }
    }
    char text[512];
    char part[64];
    char name_text[16];
    (void)snprintf(text, sizeof text, "%s for all %d", answer_name(answers[most].error, name_text, sizeof name_text),
                   last);
    const char *separator = " but ";
    for (int k = 0; k < kind_count; ++k) {
        if (k == most) {
            continue;
        }
        append(text, sizeof text, separator);
        separator = "; ";
        for (int i = 0; i < answers[k].count && i < named; ++i) {
            append(text, sizeof text, i == 0 ? "" : ", ");
            append(text, sizeof text, request_name(answers[k].first[i], part, sizeof part));
        }
        if (answers[k].count > named) {
            (void)snprintf(part, sizeof part, " and %d more", answers[k].count - named);
            append(text, sizeof text, part);
        }
        append(text, sizeof text, ": ");
        append(text, sizeof text, answer_name(answers[k].error, name_text, sizeof name_text));
    }
    if (others != 0) {
        (void)snprintf(part, sizeof part, "; %d with other errors", others);
        append(text, sizeof text, part);
    }
    print_line("every-request", "main", TRACED, "main", question, text);
    kill_and_reap(child.pid);
}
static const char usage[] = "Usage: %s [--ids] [--only ID[,ID...]] [--compare [TABLE]]\n"
                            "           [--format ktap|json] | --help | --version\n"
                            "Asks the kernel which threads of a process may drive a child that one of\n"
                            "them traces, and what happens when that thread ends, hands the child\n"
                            "over, or calls execve; one line per question:\n"
                            "CHILD<TAB>FROM<TAB>QUESTION<TAB>ANSWER; with --ids, each line's id first;\n"
                            "with --only, only the lines of those ids or of those questions' scripts.\n"
                            "With --compare, each answer is held against Linux's in TABLE, by default\n"
                            "%s;\n"
                            "the lines that differ, then a count of each verdict; status 0 when every\n"
                            "answer agrees, 1 when one differs.\n"
                            "With --format, every line as KTAP, or as one JSON document.\n"
                            "A value follows its option as --only=ID or as --only ID; each option is\n"
                            "given once, and any other argument is a usage error (status 2).\n"
                            "See thread-ptrace-rules(1).\n";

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
enum option_id { IDS = 256, ONLY, COMPARE, FORMAT, HELP, VERSION, OPTION_END };
static const struct option options[] = {
    {"ids", no_argument, nullptr, IDS},
    {"only", required_argument, nullptr, ONLY},
    {"compare", optional_argument, nullptr, COMPARE},
    {"format", required_argument, nullptr, FORMAT},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof options / sizeof options[0] == OPTION_END - IDS + 1, "one row per option");

// --help and --version answer on standard output, as soon as they are met.
static int answer(int option, const char *name)
{
    if (option == HELP) {
        (void)printf(usage, name, installed_table());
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
        if (option == HELP || option == VERSION) {
            return answer(option, name);
        }
        if (option == IDS) {
            print_ids = true;
        }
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
    const char *unreadable = set_output(format, table);
    if (unreadable != nullptr) {
        (void)fprintf(stderr, "%s: the table '%s': %s; try '%s --help'\n", name, table, unreadable, name);
        return 2;
    }
    return -1;
}

int main(int argc, char **argv)
{
    if (argc > 1 && is_exec_question(argv[1])) {
        return answer_exec_question(argc, argv);
    }
    const int status = parse_options(argc, argv);
    if (status != -1) {
        return status;
    }
    // Each line goes out as it is answered; a reader that has gone cannot
    // end the program before it has killed and reaped its children.
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, nullptr);
    // SIGCHLD waits in every thread to be read by a question's signalfd.
    check_thread_call(pthread_sigmask(SIG_BLOCK, &sigchld_set(), nullptr), "pthread_sigmask");
    block_bound_signal();
    // A grandchild whose parent is killed comes back here to be reaped.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        setup_failure("prctl PR_SET_CHILD_SUBREAPER");
    }
    kill_children_when_ended();

    start_worker(&tracer);
    start_worker(&other);

    run_scripts();
    ask_every_request();
    ask_execs();
    run_tracer_end_scripts();

    if (other.state == WORKER_RUNNING) {
        stop_worker(&other);
    }
    if (tracer.state == WORKER_RUNNING) {
        stop_worker(&tracer);
    }
    kill_and_reap_all();
    const int compared = finish_output();
    // Only once every line has been passed can an id be known to name none.
    const char *unmatched = unmatched_only();
    if (unmatched != nullptr) {
        return usage_error(program_name(argv[0]), "no line has the id", unmatched);
    }
    return compared;
}
