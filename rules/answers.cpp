// SPDX-License-Identifier: MIT
// Asking from one thread or another, and the answers in words.
#include "answers.h"

#include "output.h"

#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Keeps the --only filter and turns raw results (error numbers, wait statuses, siginfo, pids) into
// the words of printed lines. ask_only fills the list of ids first; print_line then asks
// is_wanted, which also marks the ids that matched, so unmatched_only tells something only after
// the lines have been through it. The describing functions return either a fixed string or the
// caller's buffer, so callers must use the returned pointer and not the buffer. A wait result with
// a signal outside the signals table goes to set-up failure.
static constexpr struct name child_names[] = {
    {TRACED, "traced"},
    {SEIZED, "seized"},
    {TRACED_GRANDCHILD, "traced-grandchild"},
    {SEIZED_GRANDCHILD, "seized-grandchild"},
};
// print_line indexes the table by kind without a search, so a row out of order would print another
// child's name.
static_assert(in_enum_order(child_names, CHILD_KIND_COUNT), "a name for each kind, in order");

const char stdout_step[] = "writing to standard output";

// A line that is lost is a failure of the run: the caller would take the
// lines it got for all of them.
bool print_ids = false;

// The ids that --only names, each with whether it has named a line yet;
// none where every line is asked.
static const char *only_names[512];
// Runs parallel to only_names: the same index is the same id. is_wanted sets entries and nothing
// clears them.
static bool only_named_a_line[512];
// Zero means no filter: is_wanted and only_names_line then accept every line.
static size_t only_count;
// The list as given, for the program's own processes.
static char *only_text;

bool ask_only(char *list)
{
    // Copied before strtok_r overwrites the commas in list with null bytes; only_list needs the
    // text whole.
    only_text = strdup(list);
    if (only_text == nullptr) {
        setup_failure("strdup");
    }
    char *rest = nullptr;
    // Empty fields are skipped: "a,,b" gives two ids, and "," gives none, which makes the result
    // false. The stored names point into list, so the caller must keep it alive and unchanged.
    for (char *name = strtok_r(list, ",", &rest); name != nullptr; name = strtok_r(nullptr, ",", &rest)) {
        if (only_count == sizeof only_names / sizeof only_names[0]) {
            return false;
        }
        only_names[only_count++] = name;
    }
    return only_count != 0;
}

// An id matches as a whole script or as one line: for script "fork" and step "wait", both "fork"
// and "fork.wait" match, but "forked" and "fork.exec" do not.
bool is_wanted(const char *script_id, const char *step_id)
{
    if (only_count == 0) {
        return true;
    }
    const size_t length = strlen(script_id);
    bool wanted = false;
    for (size_t i = 0; i < only_count; ++i) {
        const char *name = only_names[i];
        // Equality over the first length characters shows that name is at least that long, so
        // name[length] is at worst its terminator.
        const bool names_it =
            strncmp(name, script_id, length) == 0 &&
            (name[length] == '\0' || (name[length] == '.' && strcmp(name + length + 1, step_id) == 0));
        // The loop does not stop at a match: with "fork,fork.wait" one line must mark both ids, or
        // unmatched_only would report the second.
        only_named_a_line[i] |= names_it;
        wanted |= names_it;
    }
    return wanted;
}

bool only_names_line(const char *line_id)
{
    if (only_count == 0) {
        return true;
    }
    const size_t script_length = strcspn(line_id, ".");
    for (size_t i = 0; i < only_count; ++i) {
        // The length test keeps "forked" from matching line "fork.wait": its first four characters
        // agree, but it is six long and the script's part is four.
        if (strcmp(only_names[i], line_id) == 0 ||
            (strlen(only_names[i]) == script_length && strncmp(only_names[i], line_id, script_length) == 0)) {
            return true;
        }
    }
    return false;
}

char *only_list()
{
    return only_text;
}

// Gives the first such id in the order of the list.
const char *unmatched_only()
{
    for (size_t i = 0; i < only_count; ++i) {
        if (!only_named_a_line[i]) {
            return only_names[i];
        }
    }
    return nullptr;
}

void print_line(const char *script_id, const char *step_id, enum child_kind kind, const char *from,
                const char *question, const char *answer)
{
    // Asked here for its marking as well as its answer; a line that bypassed it would leave its id
    // counted as unmatched.
    if (!is_wanted(script_id, step_id)) {
        return;
    }
    char id[128];
    (void)snprintf(id, sizeof id, "%s.%s", script_id, step_id);
    put_line(id, child_names[kind].name, from, question, answer);
}

// The errors these calls can give, by name; any other by number.
static constexpr struct name error_names[] = {
    NAMED(EPERM), NAMED(ESRCH),  NAMED(EIO),    NAMED(EFAULT), NAMED(EINVAL), NAMED(ECHILD),
    NAMED(EBUSY), NAMED(EAGAIN), NAMED(ENOSYS), NAMED(EACCES), NAMED(ENOENT),
};
static_assert(distinct(error_names), "one row an error");

const char *error_name(int error, char *text, size_t size)
{
    return name_or_number(error_names, error, "errno", text, size);
}

// For 0 the buffer is left unwritten. Otherwise EPERM, for example, gives "EPERM (Operation not
// permitted)" with glibc's wording.
const char *answer_for(int error, char *text, size_t size)
{
    if (error == 0) {
        return "ok";
    }
    char name_text[16];
    const char *name = error_name(error, name_text, sizeof name_text);
    // Only the main thread describes errors.
    const char *description = strerror(error);  // NOLINT(concurrency-mt-unsafe)
    (void)snprintf(text, size, "%s (%s)", name, description);
    return text;
}

static const char *signal_name(int signo, char *text, size_t size)
{
    return name_or_number(signals, signo, "signal", text, size);
}

// The events that a stop of this program's children can report.
static constexpr struct name events[] = {NAMED(PTRACE_EVENT_STOP),  NAMED(PTRACE_EVENT_FORK),
                                         NAMED(PTRACE_EVENT_EXEC),  NAMED(PTRACE_EVENT_SECCOMP),
                                         NAMED(PTRACE_EVENT_VFORK), NAMED(PTRACE_EVENT_VFORK_DONE)};
static_assert(distinct(events), "one row an event");

// A stop or an end by a signal that no question sends (a signal sent to
// the child from outside) is no answer: the run would print it as Linux's.
static void check_signal(int signo, const char *text)
{
    // The text passed on already describes the signal, so the failure says what arrived.
    if (name_in(signals, signo) == nullptr) {
        setup_failure_because("a child's wait", text);
    }
}

// A syscall-stop's signal under PTRACE_O_TRACESYSGOOD.
static const int sysgood_trap = SIGTRAP | 0x80;

// The order of the tests matters, since a syscall stop and an event stop are both stops too.
const char *describe_wait(pid_t returned, int status, char *text, size_t size)
{
    char signal_text[16];
    // waitpid returns 0 under WNOHANG without an event; status then holds no report, so it is not
    // looked at.
    if (returned == 0) {
        return "nothing to report";
    }
    // Status 0x857f is such a stop: its signal byte is 0x85, SIGTRAP (5) with 0x80 added. Taken
    // before check_signal, which would look up 133, a number that is no signal.
    if (WIFSTOPPED(status) && WSTOPSIG(status) == sysgood_trap) {
        (void)snprintf(text, size, "stopped by %s|0x80", signal_name(SIGTRAP, signal_text, sizeof signal_text));
        return text;
    }
    if (WIFSTOPPED(status) || WIFSIGNALED(status)) {
        (void)snprintf(text, size, "%s by signal %d", WIFSTOPPED(status) ? "stopped" : "killed",
                       WIFSTOPPED(status) ? WSTOPSIG(status) : WTERMSIG(status));
        // The text by number is written for this check alone; the branches below replace it with
        // the signal's name.
        check_signal(WIFSTOPPED(status) ? WSTOPSIG(status) : WTERMSIG(status), text);
    }
    // The event lies above the low 16 bits: 0x4057f is signal 5 with event 4, "stopped by SIGTRAP
    // at PTRACE_EVENT_EXEC". The plain stop's branch must come after, or the event would be
    // dropped.
    if (WIFSTOPPED(status) && status >> 16 != 0) {
        char event_text[16];
        (void)snprintf(text, size, "stopped by %s at %s",
                       signal_name(WSTOPSIG(status), signal_text, sizeof signal_text),
                       name_or_number(events, status >> 16, "event", event_text, sizeof event_text));
    } else if (WIFSTOPPED(status)) {
        (void)snprintf(text, size, "stopped by %s", signal_name(WSTOPSIG(status), signal_text, sizeof signal_text));
    } else if (WIFEXITED(status)) {
        (void)snprintf(text, size, "exited %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        (void)snprintf(text, size, "killed by %s", signal_name(WTERMSIG(status), signal_text, sizeof signal_text));
    } else {
        (void)snprintf(text, size, "status %#x", static_cast<unsigned>(status));
    }
    return text;
}

// si_status is an exit status or a signal number depending on si_code, so the code is tested
// first.
const char *describe_event(const siginfo_t &info, char *text, size_t size)
{
    char signal_text[16];
    if (info.si_pid == 0) {
        return "nothing to report";
    }
    if (info.si_code == CLD_EXITED) {
        (void)snprintf(text, size, "exited %d", info.si_status);
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        (void)snprintf(text, size, "killed by %s", signal_name(info.si_status, signal_text, sizeof signal_text));
        check_signal(info.si_status, text);
    } else if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
        (void)snprintf(text, size, "stopped by %s", signal_name(info.si_status, signal_text, sizeof signal_text));
        check_signal(info.si_status, text);
    } else {
        (void)snprintf(text, size, "code %d, status %d", info.si_code, info.si_status);
    }
    return text;
}

const char *describe_sigchld(const struct signalfd_siginfo &signal, pid_t child, char *text, size_t size)
{
    static constexpr struct name codes[] = {NAMED(CLD_EXITED),  NAMED(CLD_KILLED),  NAMED(CLD_DUMPED),
                                            NAMED(CLD_TRAPPED), NAMED(CLD_STOPPED), NAMED(CLD_CONTINUED)};
    static_assert(distinct(codes), "one row a code");
    const char *code = name_in(codes, signal.ssi_code);
    (void)snprintf(text, size, "SIGCHLD of %s, %s",
                   static_cast<pid_t>(signal.ssi_pid) == child ? "the child" : "another process",
                   code == nullptr ? "another code" : code);
    return text;
}

long status_field(pid_t pid, const char *field)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *status = fopen(path, "re");
    if (status == nullptr) {
        // errno stays as fopen set it, and read_tracer_inside reports it; where the field is
        // merely absent, it falls back to EIO.
        return -1;
    }
    const size_t length = strlen(field);
    long value = -1;
    char line[128];
    while (fgets(line, sizeof line, status) != nullptr) {
        // The colon makes the name match whole: "Sig" does not take the line "SigQ:". strtol then
        // skips the tab before the number.
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            value = strtol(line + length + 1, nullptr, 10);
        }
    }
    (void)fclose(status);
    return value;
}

const char *thread_or_process(long pid, pid_t child)
{
    if (pid == -1) {
        return "unreadable";
    }
    // A TracerPid of 0 means no tracer. It is settled before the comparisons, so it cannot match a
    // record whose tid is 0.
    if (pid == 0) {
        return "none";
    }
    if (pid == tracer.tid) {
        return "tracer thread";
    }
    if (pid == other.tid) {
        return "other thread";
    }
    if (pid == second_tracer.tid) {
        return "second tracer thread";
    }
    if (pid == helper.tid) {
        return "helper";
    }
    if (pid == helper_thread.tid) {
        return "helper's thread";
    }
    if (pid == this_process()) {
        return "process id";
    }
    if (pid == child) {
        return "the child";
    }
    return "another process";
}

// A signal can cut the sleep short and it is not resumed, so callers cannot count on the full 10
// ms.
void pause_briefly()
{
    const struct timespec ten_ms = {0, 10L * 1000 * 1000};
    (void)nanosleep(&ten_ms, nullptr);
}
