// SPDX-License-Identifier: MIT
// execve by one thread of a tracing process: the tracer thread itself, the
// main thread, or a third thread. The program makes that process fresh by
// running itself, and the image that the thread executes is the program
// again, which asks what it finds.
#include "answers.h"
#include "output.h"
#include "questions.h"
#include "script.h"

#include <limits.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char program_name[] = "thread-ptrace-rules";
// The program's own file, by the name that /proc/self/exe links to: under an
// emulator or a dynamic instrumenter the link itself may name another.
static char self[PATH_MAX];
static const char exec_step[] = "execv of the program itself";

static void find_self()
{
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n == -1) {
        setup_failure("readlink /proc/self/exe");
    }
    if (n == static_cast<ssize_t>(sizeof self - 1)) {
        setup_failure_because("readlink /proc/self/exe", "the path is too long");
    }
    self[n] = '\0';
}
static char tracing_process[] = "--exec-question";
static char after_exec[] = "--after-exec";
static char ids_option[] = "--ids";
static char only_option[] = "--only";

// The options of this run, at argv[at] on, for a process of the program's
// own that prints lines.
static void add_own_options(char **argv, size_t at)
{
    if (print_ids || output_is_kept()) {
        argv[at++] = ids_option;
    }
    if (only_list() != nullptr) {
        argv[at++] = only_option;
        argv[at++] = only_list();
    }
    argv[at] = nullptr;
}
// The threads that may execute the program, by the names of their lines.
static const char *const threads[] = {"tracer", "main", "other"};
static const char tracing_question[] = "execve, then TracerPid";
static const char peek_question[] = "execve, then PTRACE_PEEKUSER";

bool is_exec_question(const char *argument)
{
    return strcmp(argument, tracing_process) == 0 || strcmp(argument, after_exec) == 0;
}

struct exec_job {
    char *const *argv;
    int error;
};

static void exec_self(void *arg)
{
    auto *job = static_cast<struct exec_job *>(arg);
    (void)execv(self, job->argv);
    job->error = errno;
}

static bool is_thread(const char *who)
{
    for (const char *thread : threads) {  // NOLINT(readability-use-anyofallof): no C++ library here
        if (strcmp(who, thread) == 0) {
            return true;
        }
    }
    return false;
}

// The lines of one thread's question: their ids name the thread.
static void print_exec_line(const char *who, const char *step_id, const char *question, const char *answer)
{
    char script_id[32];
    (void)snprintf(script_id, sizeof script_id, "execve-%s", who);
    print_line(script_id, step_id, TRACED, who, question, answer);
}

// In the fresh process: a traced child, then the thread named by who
// executes the program again, with the child's pid.
static int trace_and_exec(char *who)
{
    find_self();
    start_worker(&tracer);
    start_worker(&other);
    // Its tracer thread ends with the exec (unless it is the one that
    // executes), which must not kill the child asked about.
    int refused = 0;
    const pid_t child = make_child(traced_outliving, &refused);
    if (child == 0) {
        print_exec_line(who, "tracer-pid", tracing_question, "not asked");
        print_exec_line(who, "peekuser", peek_question, "not asked");
        stop_worker(&other);
        stop_worker(&tracer);
        return 0;
    }
    char pid_text[16];
    (void)snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(child));
    char *argv[8] = {program_name, after_exec, who, pid_text};
    add_own_options(argv, 4);
    struct exec_job job = {argv, 0};
    if (strcmp(who, "tracer") == 0) {
        run_on(&tracer, exec_self, &job);
    } else if (strcmp(who, "other") == 0) {
        run_on(&other, exec_self, &job);
    } else {
        exec_self(&job);
    }
    errno = job.error;
    setup_failure(exec_step);
}

// In the new image: is the child still traced, and by whom, and may this
// process still drive it? It is this process's child either way.
static int ask_after_exec(const char *who, const char *pid_text)
{
    const auto pid = static_cast<pid_t>(strtol(pid_text, nullptr, 10));
    // Only a child of this process is asked about, and killed.
    if (pid <= 0 || status_field(pid, "PPid") != getpid()) {
        return -1;
    }
    remember_child(pid);
    errno = 0;
    const long result = ptrace(PTRACE_PEEKUSER, pid, nullptr, nullptr);
    const int error = result == -1 ? errno : 0;
    char text[96];
    print_exec_line(who, "tracer-pid", tracing_question, thread_or_process(status_field(pid, "TracerPid"), pid));
    print_exec_line(who, "peekuser", peek_question, answer_for(error, text, sizeof text));
    kill_and_reap(pid);
    return 0;
}

// Each takes its operands, then the options of the run that made it.
int answer_exec_question(int argc, char **argv)
{
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool tracing = strcmp(argv[1], tracing_process) == 0;
    const int operands = tracing ? 3 : 4;
    bool complete = argc >= operands;
    for (int i = operands; complete && i < argc; ++i) {
        if (strcmp(argv[i], ids_option) == 0) {
            print_ids = true;
        } else {
            complete = strcmp(argv[i], only_option) == 0 && i + 1 < argc && ask_only(argv[++i]);
        }
    }
    if (complete && is_thread(argv[2]) && tracing) {
        return trace_and_exec(argv[2]);
    }
    if (complete && is_thread(argv[2])) {
        const int status = ask_after_exec(argv[2], argv[3]);
        if (status != -1) {
            return status;
        }
    }
    const char *slash = strrchr(argv[0], '/');
    const char *name = slash == nullptr ? argv[0] : slash + 1;
    if (complete && !is_thread(argv[2])) {
        (void)fprintf(stderr, "%s: unknown thread '%s' for %s; try '%s --help'\n", name, argv[2], argv[1], name);
    } else {
        (void)fprintf(stderr, "%s: %s is for the program's own use\n", name, argv[1]);
    }
    return 2;
}

// Its lines' steps: the thread's execve, then the question of the new image.
static void list_exec(const char *script_id, const char *who, bool tracer_pid, bool peekuser)
{
    const struct {
        bool wanted;
        const char *id;
        const char *words;
    } lines[] = {{tracer_pid, "tracer-pid", "TracerPid"}, {peekuser, "peekuser", "PTRACE_PEEKUSER"}};
    for (const auto &line : lines) {
        if (line.wanted) {
            list_making(script_id, line.id, {.making = &traced_outliving});
            list_words(who, "execve");
            list_words(who, line.words);
            list_end();
        }
    }
}

// One exec question, in a fresh process of this program's own making; its
// lines are its own, and so is the line of a fault of its set-up.
static void ask_exec(char *who)
{
    // Its lines come from that process, which asks them all.
    char script_id[32];
    (void)snprintf(script_id, sizeof script_id, "execve-%s", who);
    const bool tracer_pid = is_wanted(script_id, "tracer-pid");
    const bool peekuser = is_wanted(script_id, "peekuser");
    if (list_steps) {
        list_exec(script_id, who, tracer_pid, peekuser);
        return;
    }
    if (!peekuser && !tracer_pid) {
        return;
    }
    char *argv[8] = {program_name, tracing_process, who};
    add_own_options(argv, 3);
    const int lines = own_process_output();
    int report[2];
    const pid_t pid = fork_reporting(report, DIES_WITH_ITS_THREAD);
    if (pid == 0) {
        // Its lines go to this program's terminal from a group that is not
        // in the foreground: with tostop set, SIGTTOU would stop it there.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct child_report r = {REPORT_EXEC, 0};
        if (sigaction(SIGTTOU, &ignore, nullptr) == 0 && (lines == -1 || dup2(lines, STDOUT_FILENO) != -1)) {
            (void)execv(self, argv);
        }
        r.error = errno;
        (void)!write(report[1], &r, sizeof r);
        _exit(127);
    }
    struct child_report r = {};
    const ssize_t n = await_report(pid, report[0], &r, "reading the exec question's report");
    (void)close(report[0]);
    if (n == static_cast<ssize_t>(sizeof r)) {
        errno = r.error;
        setup_failure(r.step == REPORT_PREPARING ? "preparing a child" : exec_step);
    }
    int status;
    if (wait_through(pid, &status, WUNTRACED) != pid) {
        setup_failure("waiting for the exec question's process");
    }
    if (!WIFSTOPPED(status)) {
        forget_child(pid);
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
        end_for_a_reader_gone();
    }
    take_own_process_lines();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        setup_failure_said();
    }
    char text[64];
    setup_failure_because("the exec question's process", describe_wait(pid, status, text, sizeof text));
}

void ask_execs()
{
    static char tracer_name[] = "tracer";
    static char main_name[] = "main";
    static char other_name[] = "other";
    find_self();
    ask_exec(tracer_name);
    ask_exec(main_name);
    ask_exec(other_name);
}
