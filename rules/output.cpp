// SPDX-License-Identifier: MIT
// The lines as the program prints them, as they are answered; or kept, and
// at the end compared with the table of Linux's answers, or given as KTAP
// (as the kernel's selftests write it) or as one JSON document.
#include "output.h"

#include "answers.h"
#include "expected.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

// Prints answered lines as they come, or keeps them and judges them once at the end. set_output
// has to run before the first put_line, since the form and the table path it stores decide between
// the two. Lines from a process of the program's own arrive through a pipe and join the others by
// way of put_line. finish_output then turns the kept lines into results, each with a verdict that
// is counted as it is added, and hands them to one of three printers. A write that fails ends the
// program through output_failed.
static const char *const format_names[] = {"text", "ktap", "json"};
static_assert(sizeof format_names / sizeof format_names[0] == FORMAT_END, "one name per form");

static enum output_format format = FORMAT_TEXT;
static const char *table_path;

// The search starts past the first form, so "text" gives FORMAT_END just as an unknown name does.
enum output_format format_named(const char *name)
{
    for (int f = FORMAT_KTAP; f < FORMAT_END; ++f) {
        if (strcmp(name, format_names[f]) == 0) {
            return static_cast<enum output_format>(f);
        }
    }
    return FORMAT_END;
}

// The path is stored as a pointer, not copied, and print_json still reads it at the end, so the
// caller's string must last that long.
const char *set_output(enum output_format chosen, const char *table)
{
    format = chosen;
    table_path = table;
    return table == nullptr ? nullptr : read_expected(table);
}

bool output_is_kept()
{
    return format != FORMAT_TEXT || table_path != nullptr;
}

// Owns copies of its strings, as the caller's may be reused: take_own_process_lines passes
// pointers into a buffer that its next call overwrites.
struct kept_line {
    char *id;
    char *child;
    char *from;
    char *question;
    char *answer;
    // Set once a table row has been paired with this line, so that it is reported once.
    bool reported;
};
static struct kept_line kept[1024];
static size_t kept_count;

// Never returns null: running out of memory is a set-up failure.
static char *copy(const char *text)
{
    char *copied = strdup(text);
    if (copied == nullptr) {
        setup_failure("strdup");
    }
    return copied;
}

void put_line(const char *id, const char *child, const char *from, const char *question, const char *answer)
{
    if (output_is_kept()) {
        // Checked before the store: with 1024 lines kept, the next one ends the program rather
        // than being dropped or written past the array.
        if (kept_count == sizeof kept / sizeof kept[0]) {
            setup_failure_because("keeping a line", "too many lines");
        }
        kept[kept_count++] = {copy(id), copy(child), copy(from), copy(question), copy(answer), false};
        return;
    }
    if (print_ids && printf("%s\t", id) < 0) {
        output_failed();
    }
    // printf may only fill the buffer and succeed, so the stream's error flag is looked at too.
    if (printf("%s\t%s\t%s\t%s\n", child, from, question, answer) < 0 || ferror(stdout) != 0) {
        output_failed();
    }
}

// Both ends kept open for the run: each process's lines are read once it
// has ended, all there by then.
static int own_lines[2] = {-1, -1};

// The pipe is made at the first call and shared by later ones. Both ends are close-on-exec, so a
// program executed later does not inherit these descriptors as they are.
int own_process_output()
{
    if (!output_is_kept()) {
        return -1;
    }
    // This process holds the write end open itself, so an emptied pipe never reads as end of file.
    // Without O_NONBLOCK the last read would wait forever; with it, that read fails with EAGAIN.
    if (own_lines[0] == -1 && (pipe2(own_lines, O_CLOEXEC) != 0 || fcntl(own_lines[0], F_SETFL, O_NONBLOCK) != 0)) {
        setup_failure("pipe for the lines of a process of the program's own");
    }
    return own_lines[1];
}

void take_own_process_lines()
{
    if (own_lines[0] == -1) {
        return;
    }
    static char text[8192];
    size_t used = 0;
    ssize_t n;
    // One byte is held back for the terminator. Once 8191 bytes are in, the size asked for is 0,
    // read returns 0 and the loop ends.
    while ((n = read(own_lines[0], text + used, sizeof text - 1 - used)) > 0) {
        used += static_cast<size_t>(n);
    }
    // EAGAIN is the usual end here: the pipe has been emptied.
    if (n == -1 && errno != EAGAIN) {
        setup_failure("reading the lines of a process of the program's own");
    }
    // A full buffer cannot be told from one that was cut short, so even exactly 8191 bytes are
    // refused.
    if (used == sizeof text - 1) {
        setup_failure_because("reading the lines of a process of the program's own", "too many lines");
    }
    text[used] = '\0';
    char *rest = text;
    // strsep sets rest to null when it finds no further newline, so the piece after the last
    // newline, empty where every line was ended, is not taken. An empty pipe gives no line at all.
    for (char *line = strsep(&rest, "\n"); rest != nullptr; line = strsep(&rest, "\n")) {
        char *fields[5] = {};
        for (char *&field : fields) {
            field = strsep(&line, "\t");
        }
        // Only four tabs pass. With three, strsep is called on a null line and leaves fields[4]
        // null; with five, line still points at what follows the fifth tab.
        if (fields[4] == nullptr || line != nullptr) {
            setup_failure_because("reading the lines of a process of the program's own", "a line of another form");
        }
        put_line(fields[0], fields[1], fields[2], fields[3], fields[4]);
    }
}

// What each line is found to be, by the names that every form gives.
enum verdict { AGREED, DIFFERED, NOT_ASKED, ABSENT, ANSWERED, VERDICT_END };
static const char *const verdict_names[] = {"agreed", "differed", "not asked", "absent here", "answered"};
static_assert(sizeof verdict_names / sizeof verdict_names[0] == VERDICT_END, "one name per verdict");

// Owns nothing: its strings belong to the kept lines and the table's rows, which must stay in
// place until the results are printed.
struct result {
    const char *id;
    const char *child;
    const char *from;
    const char *question;
    const char *answer;    // null: no such line was printed
    const char *expected;  // null: the table has no row, or no answer here
    const char *reason;
    enum verdict verdict;
};
static struct result results[2048];
static size_t result_count;
static int counts[VERDICT_END];

static void add_result(const struct result &result)
{
    if (result_count == sizeof results / sizeof results[0]) {
        setup_failure_because("comparing the lines", "too many lines");
    }
    // The struct is copied, so callers may pass a temporary. Counting here keeps the sum of counts
    // equal to result_count.
    results[result_count++] = result;
    ++counts[result.verdict];
}

// Reported lines are passed over, so where an id occurs twice, the first row takes the first kept
// line and the second row the next. Null when none is left.
static struct kept_line *kept_line_of(const char *id)
{
    for (size_t i = 0; i < kept_count; ++i) {
        if (!kept[i].reported && strcmp(kept[i].id, id) == 0) {
            return &kept[i];
        }
    }
    return nullptr;
}

// Linux's answer may itself be "not asked", where a step before finds what
// the question needs is not there.
static enum verdict verdict_of(const char *answer, const char *expected)
{
    // Tried first, so that "not asked" counts as agreed where the table expects just that.
    if (answer != nullptr && expected != nullptr && agrees(answer, expected)) {
        return AGREED;
    }
    if (answer != nullptr && strcmp(answer, "not asked") == 0) {
        return NOT_ASKED;
    }
    // One side missing is a difference: a row expecting an answer whose line never came, or a line
    // where the table has no answer. Only both missing is ABSENT.
    return answer == nullptr && expected == nullptr ? ABSENT : DIFFERED;
}

// The table's rows, in its order, each with its line; then every line that
// the table has no row for.
static void compare()
{
    for (size_t i = 0; i < expected_count; ++i) {
        const struct expected_row &row = expected_rows[i];
        // A row passed over here gives no result; a line kept under its id would be met in the
        // second loop as one without a row.
        if (!only_names_line(row.id)) {
            continue;
        }
        struct kept_line *line = kept_line_of(row.id);
        if (line != nullptr) {
            line->reported = true;
        }
        const char *answer = line == nullptr ? nullptr : line->answer;
        add_result({row.id, row.child, row.from, row.question, answer, row.answer, row.reason,
                    verdict_of(answer, row.answer)});
    }
    for (size_t i = 0; i < kept_count; ++i) {
        if (!kept[i].reported) {
            // A line without a row counts as a difference, and so makes finish_output return 1,
            // unless its question was not asked.
            add_result({kept[i].id, kept[i].child, kept[i].from, kept[i].question, kept[i].answer, nullptr, "",
                        strcmp(kept[i].answer, "not asked") == 0 ? NOT_ASKED : DIFFERED});
        }
    }
}

// With no table nothing can differ, so counts[DIFFERED] stays 0 and so does the program's result.
static void answered()
{
    for (size_t i = 0; i < kept_count; ++i) {
        add_result({kept[i].id, kept[i].child, kept[i].from, kept[i].question, kept[i].answer, nullptr, "",
                    strcmp(kept[i].answer, "not asked") == 0 ? NOT_ASKED : ANSWERED});
    }
}

static void out(const char *format_text, ...) __attribute__((format(printf, 1, 2)));
static void out(const char *format_text, ...)
{
    va_list arguments;
    va_start(arguments, format_text);
    const int n = vprintf(format_text, arguments);
    va_end(arguments);
    if (n < 0) {
        output_failed();
    }
}

static const char *or_none(const char *text, const char *none)
{
    return text == nullptr ? none : text;
}

// The count of each verdict that the run can give: "agreed 305, differed 4, ...".
static void print_counts(const char *lead)
{
    static const enum verdict compared[] = {AGREED, DIFFERED, NOT_ASKED, ABSENT, VERDICT_END};
    static const enum verdict asked[] = {ANSWERED, NOT_ASKED, VERDICT_END};
    // VERDICT_END closes each list. Without a table the line reads, for example, "answered 12, not
    // asked 1".
    const enum verdict *verdicts = table_path == nullptr ? asked : compared;
    out("%s", lead);
    for (const enum verdict *v = verdicts; *v != VERDICT_END; ++v) {
        out("%s%s %d", v == verdicts ? "" : ", ", verdict_names[*v], counts[*v]);
    }
    out("\n");
}

// Reached only with a table, since plain text without one is never kept. Only the differences are
// listed; the rest show in the counts.
static void print_text()
{
    for (size_t i = 0; i < result_count; ++i) {
        const struct result &r = results[i];
        if (r.verdict == DIFFERED) {
            out("%s\t%s\texpected %s\tgot %s\t%s\n", r.id, r.question, or_none(r.expected, "no line"),
                or_none(r.answer, "no line"), r.reason);
        }
    }
    print_counts("");
}

static void print_ktap()
{
    // The plan line gives the number of results before the first of them, which is known only
    // because the lines were kept.
    out("KTAP version 1\n1..%zu\n", result_count);
    for (size_t i = 0; i < result_count; ++i) {
        const struct result &r = results[i];
        const size_t n = i + 1;
        switch (r.verdict) {
        case AGREED:
            out("ok %zu %s %s\n", n, r.id, r.question);
            break;
        case ANSWERED:
            out("# answered: %s\nok %zu %s %s\n", r.answer, n, r.id, r.question);
            break;
        case DIFFERED:
            // Diagnostics go before the result line they belong to. At most one of the two is "no
            // line", as both missing would be ABSENT.
            out("# expected %s, got %s\n", or_none(r.expected, "no line"), or_none(r.answer, "no line"));
            if (r.reason[0] != '\0') {
                out("# %s\n", r.reason);
            }
            out("not ok %zu %s %s\n", n, r.id, r.question);
            break;
        case NOT_ASKED:
            out("ok %zu %s %s # SKIP not asked: a step before it did not work\n", n, r.id, r.question);
            break;
        // Arises only from a table row, so the reason is that row's. A skip is written as ok and
        // does not count as a failure.
        case ABSENT:
            out("ok %zu %s %s # SKIP absent on %s: %s\n", n, r.id, r.question, expected_architecture, r.reason);
            break;
        case VERDICT_END:
            break;
        }
    }
    print_counts("# ");
}

// A JSON string, or null.
static void out_json(const char *text)
{
    if (text == nullptr) {
        out("null");
        return;
    }
    out("\"");
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') {
            out("\\%c", *c);
        } else if (static_cast<unsigned char>(*c) < 0x20) {
            out("\\u%04x", static_cast<unsigned>(*c));
        } else {
            out("%c", *c);
        }
    }
    out("\"");
}

static void print_json()
{
    // Zeroed first, so that if uname fails its fields are printed as empty strings.
    struct utsname machine = {};
    (void)uname(&machine);
#ifdef __GLIBC__
    char library[64];
    (void)snprintf(library, sizeof library, "glibc %s", gnu_get_libc_version());
#else
    // The only other C library that the program is built on.
    const char *library = "musl";
#endif
    out("{\n  \"version\": ");
    out_json(RULES_VERSION);
    out(",\n  \"machine\": {\"architecture\": ");
    out_json(machine.machine);
    out(", \"abi\": ");
    out_json(expected_architecture);
    out(", \"kernel_release\": ");
    out_json(machine.release);
    out(", \"c_library\": ");
    out_json(library);
    out("},\n  \"table\": ");
    // Printed as null when there was no table, in which case the lines carry no "reason" either.
    out_json(table_path);
    out(",\n  \"lines\": [");
    for (size_t i = 0; i < result_count; ++i) {
        const struct result &r = results[i];
        const char *const fields[][2] = {{"id", r.id},
                                         {"child", r.child},
                                         {"thread", r.from},
                                         {"question", r.question},
                                         {"answer", r.answer},
                                         {"expected", r.expected},
                                         {"verdict", verdict_names[r.verdict]}};
        out("%s\n    {", i == 0 ? "" : ",");
        for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f) {
            out("%s\"%s\": ", f == 0 ? "" : ", ", fields[f][0]);
            out_json(fields[f][1]);
        }
        if (table_path != nullptr) {
            out(", \"reason\": ");
            out_json(r.reason);
        }
        out("}");
    }
    out("\n  ],\n  \"summary\": {");
    // Every verdict is given, zeros included, so the summary has the same keys with or without a
    // table.
    for (int v = AGREED; v < VERDICT_END; ++v) {
        out("%s\"%s\": %d", v == AGREED ? "" : ", ", verdict_names[v], counts[v]);
    }
    out("}\n}\n");
}

int finish_output()
{
    if (!output_is_kept()) {
        return 0;
    }
    if (table_path != nullptr) {
        compare();
    } else {
        answered();
    }
    if (format == FORMAT_KTAP) {
        print_ktap();
    } else if (format == FORMAT_JSON) {
        print_json();
    } else {
        print_text();
    }
    // Buffered output may meet its error only here, so the result is not returned before the flush
    // has succeeded.
    if (fflush(stdout) != 0) {
        output_failed();
    }
    return counts[DIFFERED] == 0 ? 0 : 1;
}

void output_failed()
{
    // Relies on errno still being that of the failed write, so nothing that may change it should
    // come between the two.
    if (errno != EPIPE) {
        setup_failure(stdout_step);
    }
    end_for_a_reader_gone();
}

void end_for_a_reader_gone()
{
    // Has to come first: once the signal is delivered, this process can no longer reap anything.
    kill_and_reap_all();
    // Ignored until now, so that the children could be ended first.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigset_t pipe_set;
    (void)sigemptyset(&pipe_set);
    (void)sigaddset(&pipe_set, SIGPIPE);
    // Both are needed: an ignored SIGPIPE would be discarded, and a blocked one would stay pending
    // without ending the program.
    if (sigaction(SIGPIPE, &action, nullptr) == 0 && pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr) == 0) {
        (void)signal_own_thread(SIGPIPE);
    }
    // Reached only if the signal did not end the process. _exit does not flush stdout, which would
    // write to the closed pipe again.
    _exit(1);
}
