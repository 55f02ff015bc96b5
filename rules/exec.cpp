// SPDX-License-Identifier: MIT
// A new process of the program's own: the program runs itself, with its own
// options, to ask one script alone; in that process a thread executes the
// program again (the tracer thread itself, the main thread or a third
// thread), and the new image asks what it finds.
#include "questions.h"

#include "output.h"

#include <limits.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char program_name[] = "thread-ptrace-rules";
// The program's own file, by the name that /proc/self/exe links to: under an
// emulator or a dynamic instrumenter the link itself may name another.
static const char self_link[] = "/proc/self/exe";
static char self[PATH_MAX];

// Read once, by the one thread that runs the program again.
static const char *self_path()
{
    if (self[0] != '\0') {
        return self;
    }
    const ssize_t n = readlink(self_link, self, sizeof self - 1);
    if (n == -1 || n == static_cast<ssize_t>(sizeof self - 1)) {
        char step[32];
        (void)snprintf(step, sizeof step, "readlink %s", self_link);
        if (n == -1) {
            setup_failure(step);
        }
        setup_failure_because(step, "the path is too long");
    }
    self[n] = '\0';
    return self;
}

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

static const char *alone = nullptr;
static bool alone_named = false;
static pid_t executed_child = 0;

void ask_alone(const char *script_id)
{
    alone = script_id;
}

// Only a child of this process is asked about, and killed.
bool go_on_after_exec(const char *pid_text)
{
    char *end = nullptr;
    const long pid = strtol(pid_text, &end, 10);
    if (end == pid_text || *end != '\0' || pid <= 0 || pid > INT_MAX ||
        status_field(static_cast<pid_t>(pid), "PPid") != this_process()) {
        return false;
    }
    executed_child = static_cast<pid_t>(pid);
    return true;
}

bool asks_here(const struct script &script)
{
    if (alone == nullptr) {
        return true;
    }
    const bool named = script.asked_in == A_NEW_PROCESS && strcmp(script.id, alone) == 0;
    alone_named |= named;
    return named;
}

const char *alone_script()
{
    return alone;
}

bool alone_found()
{
    return alone_named;
}

pid_t child_after_exec()
{
    return executed_child;
}

// OPTION=VALUE, in TEXT.
static char *with_value(const char *option, const char *value, char *text, size_t size)
{
    (void)snprintf(text, size, "%s=%s", option, value);
    return text;
}

void execute_program(const struct script &script, pid_t child)
{
    char script_text[96];
    char pid_text[16];
    char child_text[32];
    (void)snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(child));
    char *argv[8] = {program_name, with_value(alone_option, script.id, script_text, sizeof script_text),
                     with_value(after_exec_option, pid_text, child_text, sizeof child_text)};
    add_own_options(argv, 3);
    (void)execv(self_path(), argv);
    // Named as a child's report of the same failure is.
    setup_failure(reported_step({REPORT_EXEC_SELF, 0}, nullptr));
}

void ask_in_new_process(const struct script &script)
{
    char script_text[96];
    char *argv[8] = {program_name, with_value(alone_option, script.id, script_text, sizeof script_text)};
    add_own_options(argv, 2);
    const char *path = self_path();
    const int lines = own_process_output();
    int report[2];
    const pid_t pid = fork_reporting(report, DIES_WITH_ITS_THREAD);
    if (pid == 0) {
        // Its lines go to this program's terminal from a group that is not
        // in the foreground: with tostop set, SIGTTOU would stop it there.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct child_report r = {REPORT_EXEC_SELF, 0};
        if (sigaction(SIGTTOU, &ignore, nullptr) == 0 && (lines == -1 || dup2(lines, STDOUT_FILENO) != -1)) {
            (void)execv(path, argv);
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
        setup_failure(reported_step(r, "the exec question's process"));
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
