// SPDX-License-Identifier: MIT
// Making each kind of child that the questions are asked about, ready for
// them: traced, seized, or a grandchild attached through its parent.
#include "children.h"

#include "registry.h"
#include "workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

// A set-up wait for a child's next stop or end. One that ended is reaped,
// so it is forgotten: its pid may already be another's.
static int wait_for(pid_t pid, const char *step)
{
    int status;
    if (wait_through(pid, &status, __WALL | WUNTRACED) != pid) {
        setup_failure(step);
    }
    if (!WIFSTOPPED(status)) {
        forget_child(pid);
    }
    return status;
}

// A 32-bit tracer cannot name a 64-bit child's word above 4 GiB: strtoul
// would give its saturated value, a word that is not the child's. 0 then.
static unsigned long nameable_address(unsigned long long address)
{
    const auto most = static_cast<unsigned long long>(static_cast<unsigned long>(-1));
    return address > most ? 0 : static_cast<unsigned long>(address);
}

// The start of the first mapping in /proc/PID/maps whose permissions
// begin with PERMS ("r" for any readable one, "rw" for a writable one).
static int find_mapping(pid_t pid, const char *perms, unsigned long *address)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    FILE *maps = fopen(path, "re");
    if (maps == nullptr) {
        return errno;
    }
    char line[512];
    unsigned long long start = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, maps) != nullptr) {
        char *end = nullptr;
        start = strtoull(line, &end, 16);
        // START-END PERMS: past the end address to the permissions.
        const char *field = strchr(end, ' ');
        found = field != nullptr && strncmp(field + 1, perms, strlen(perms)) == 0;
    }
    const int error = ferror(maps) != 0 ? EIO : 0;
    (void)fclose(maps);
    if (error != 0) {
        return error;
    }
    // /bin/true always has both: one that lacks them is not what was made.
    if (!found) {
        setup_failure_because(path, "the child has no such mapping");
    }
    *address = nameable_address(start);
    return 0;
}

// A word that the child can always read.
int first_mapping(pid_t pid, unsigned long *address)
{
    return find_mapping(pid, "r", address);
}

int writable_mapping(pid_t pid, unsigned long *address)
{
    return find_mapping(pid, "rw", address);
}

// The report's size, 0 once the child has gone or executed without one, or
// -1 (EAGAIN while the child may still write).
static ssize_t read_report(int fd, struct child_report *r)
{
    ssize_t n;
    while ((n = read(fd, r, sizeof *r)) == -1 && errno == EINTR) {
    }
    return n;
}

// The child's stop or end, if it has one (si_pid 0 if not), left to be
// waited for. WEXITED too: without it, a child that has ended is no child.
static siginfo_t event_of(pid_t pid, const char *step)
{
    siginfo_t info = {};
    const int error =
        waitid_through(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT | __WALL);
    if (error != 0) {
        errno = error;
        setup_failure(step);
    }
    return info;
}

ssize_t await_report(pid_t pid, int fd, struct child_report *r, const char *step)
{
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        const int n = poll(&ready, 1, 10);
        if (n == -1 && errno != EINTR) {
            setup_failure(step);
        }
        const siginfo_t event = n == 1 ? siginfo_t{} : event_of(pid, step);
        // Looked at again once the child is seen stopped or gone: its exec
        // or its end closes the pipe before that.
        if (n == 1 || (event.si_pid == pid && poll(&ready, 1, 0) == 1)) {
            const ssize_t size = read_report(fd, r);
            if (size == -1) {
                setup_failure(step);
            }
            return size;
        }
        const bool stopped = event.si_code == CLD_STOPPED || event.si_code == CLD_TRAPPED;
        // A traced child's trap is its exec's, even where the pipe is seen
        // open a moment longer (under memcheck); its waiter checks it. One
        // that has ended said nothing.
        if (event.si_pid == pid && (!stopped || (event.si_code == CLD_TRAPPED && event.si_status == SIGTRAP))) {
            return 0;
        }
        if (event.si_pid == pid) {
            setup_failure_because(step, "it stopped before it could report");
        }
    }
}

// In a child that has just left its parent's group: a terminal's stop
// signal sent to that group before it left is taken here, unacted on. Its
// In a child, the process that forked it.
static pid_t forking_process;

// A child whose forking thread ended before its PTRACE_TRACEME has a new
// parent, a subreaper or init, which the request makes its tracer: its exec
// would then stop it for a tracer that never resumes it.
static bool traced_by_its_process()
{
    return getppid() == forking_process;
}

pid_t fork_reporting(int report[2], enum child_life life)
{
    // Never blocks the reader: a stopped child is looked for instead.
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        setup_failure("pipe2");
    }
    sigset_t stops;
    sigset_t mask;
    (void)sigemptyset(&stops);
    static const int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
    for (const int signo : stop_signals) {
        (void)sigaddset(&stops, signo);
    }
    check_thread_call(pthread_sigmask(SIG_BLOCK, &stops, &mask), "pthread_sigmask");
    const pid_t parent = getpid();
    about_to_make_child();
    const pid_t pid = fork();
    if (pid == -1) {
        setup_failure("fork");
    }
    if (pid == 0) {
        forking_process = parent;
        // A terminal's stop signal sent to the caller's group before the
        // child left it is taken, unacted on: the child's own group is not
        // orphaned, so it would stop where the program (in an orphaned
        // group) does not, and nothing would continue it. A parent already
        // gone would never send the death signal: getppid after the prctl
        // tells.
        if (setpgid(0, 0) != 0 || take_pending(stops) != 0 || pthread_sigmask(SIG_SETMASK, &mask, nullptr) != 0 ||
            (life == DIES_WITH_ITS_THREAD && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent))) {
            const struct child_report r = {REPORT_PREPARING, errno};
            (void)!write(report[1], &r, sizeof r);
            _exit(127);
        }
        return 0;
    }
    check_thread_call(pthread_sigmask(SIG_SETMASK, &mask, nullptr), "pthread_sigmask");
    remember_child(pid);
    (void)close(report[1]);
    // Also in the parent, as a shell does, so that the group is the child's
    // whichever runs first; one that has already executed or gone made it so
    // itself.
    if (setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH) {
        setup_failure("setpgid of a child");
    }
    return pid;
}

// A preparation or a step that the child reported as failed.
[[noreturn]] static void reported_failure(const struct child_report &r, const char *step)
{
    errno = r.error;
    setup_failure(r.step == REPORT_PREPARING ? "preparing a child" : step);
}

struct traced_job {
    struct child *made;
    enum child_stop stop;
    enum child_life life;
};

// A traced child that stops itself with SIGSTOP, so that its tracer can set
// OPTIONS before it goes on: the stop waited for, the options set and (with
// go_on) the child continued, 0. Where it ended instead, the error of its
// refused PTRACE_TRACEME; where a request is refused, its error, with the
// child killed and reaped. Any other end is a set-up failure, ENDED its
// reason.
static int set_options_at_stop(pid_t pid, int report, unsigned long options, const char *step, const char *ended,
                               bool go_on)
{
    const int status = wait_for(pid, step);
    if (!WIFSTOPPED(status)) {
        end_by_signal_that_ended_child(status);
        struct child_report r = {};
        const ssize_t n = read_report(report, &r);
        if (n == static_cast<ssize_t>(sizeof r) && r.step == REPORT_TRACEME) {
            return r.error;
        }
        if (n == static_cast<ssize_t>(sizeof r)) {
            reported_failure(r, "raise SIGSTOP");
        }
        setup_failure_because(step, ended);
    }
    if (WSTOPSIG(status) != SIGSTOP) {
        end_by_signal_that_ended_child(status);
        setup_failure_because(step, "it did not stop there");
    }
    void *const data = reinterpret_cast<void *>(options);  // NOLINT(performance-no-int-to-ptr)
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, data) != 0 ||
        (go_on && ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0)) {
        const int error = errno;
        kill_and_reap(pid);
        return error;
    }
    return 0;
}

static int continue_with_options(pid_t pid, int report, unsigned long options, const char *step, const char *ended)
{
    return set_options_at_stop(pid, report, options, step, ended, true);
}

static void fork_stopped_before_fork(struct child *made);

static void fork_traced(void *arg)
{
    auto *job = static_cast<struct traced_job *>(arg);
    struct child *made = job->made;
    if (job->stop == STOP_BEFORE_FORK) {
        fork_stopped_before_fork(made);
        return;
    }
    int report[2];
    const pid_t pid = fork_reporting(report, job->life);
    if (pid == 0) {
        struct child_report r = {REPORT_TRACEME, 0};
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
            if (!traced_by_its_process()) {
                _exit(127);
            }
            static char true_path[] = "/bin/true";
            char *const argv[] = {true_path, nullptr};
            r.step = REPORT_SIGSTOP;
            if (job->stop != STOP_AT_EXEC_EVENT || raise(SIGSTOP) == 0) {
                (void)execv(true_path, argv);
                r.step = REPORT_EXEC;
            }
        }
        r.error = errno;
        (void)!write(report[1], &r, sizeof r);
        _exit(127);
    }
    if (job->stop == STOP_AT_EXEC_EVENT) {
        // The option that makes its exec an event stop.
        made->refused = continue_with_options(pid, report[0], PTRACE_O_TRACEEXEC,
                                              "waiting for the child's stop before its exec", "it ended first");
        if (made->refused != 0) {
            (void)close(report[0]);
            return;
        }
    }
    struct child_report r = {};
    const ssize_t n = await_report(pid, report[0], &r, "reading the child's report");
    (void)close(report[0]);
    if (n == static_cast<ssize_t>(sizeof r) && r.step != REPORT_TRACEME) {
        reported_failure(r, "execv /bin/true");
    }
    if (n == static_cast<ssize_t>(sizeof r)) {
        kill_and_reap(pid);
        made->pid = 0;
        made->refused = r.error;
        return;
    }
    made->pid = pid;
    // Seen but left waitable, or waited for as a tracer does.
    const char *const step = "waiting for the child's stop at its exec";
    if (job->stop == STOP_SEEN) {
        // Only that there is an event: gVisor reports a trace stop here as
        // CLD_KILLED with status 127, while its waitpid reports the stop
        // itself. What the event was is the wait question's own answer.
        siginfo_t info = {};
        const int error = waitid_through(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT | __WALL);
        if (error != 0) {
            errno = error;
            setup_failure(step);
        }
        return;
    }
    const int status = wait_for(pid, step);
    const int exec_event = SIGTRAP | PTRACE_EVENT_EXEC << 8;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP ||
        (job->stop == STOP_AT_EXEC_EVENT && status >> 8 != exec_event)) {
        end_by_signal_that_ended_child(status);
        setup_failure_because(step, "it did not stop there");
    }
}

static void seize(void *arg)
{
    auto *made = static_cast<struct child *>(arg);
    if (ptrace(PTRACE_SEIZE, made->pid, nullptr, nullptr) != 0 ||
        ptrace(PTRACE_INTERRUPT, made->pid, nullptr, nullptr) != 0) {
        made->refused = errno;
        return;
    }
    const char *const step = "waiting for the seized child's stop";
    const int status = wait_for(made->pid, step);
    if (!WIFSTOPPED(status) || status >> 16 != PTRACE_EVENT_STOP) {
        setup_failure_because(step, "it did not stop as interrupted");
    }
}

// The option that makes a tracee's fork attach its child, as ptrace takes it.
// The grandchild is attached stopped at its start, before it can ask for a
// death signal of its own, and would be left in a group stop once released:
// PTRACE_O_EXITKILL, which it inherits, ends it with the tracer thread.
static const unsigned long trace_fork = PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL;

// On a tracer thread: the pid of the one tracee of its own whose stop it has
// not yet waited for, seen and left waitable, or a set-up failure STEP. So
// a tracee that a fork or a clone attached is found without asking the
// event's message, which is a question of its own.
static pid_t await_new_tracee(const char *step)
{
    siginfo_t info = {};
    const int error = waitid_through(P_ALL, 0, &info, WSTOPPED | WEXITED | WNOWAIT | __WALL | __WNOTHREAD);
    if (error != 0) {
        errno = error;
        setup_failure(step);
    }
    if (info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED) {
        setup_failure_because(step, "it did not stop at its start");
    }
    return info.si_pid;
}

// A process (or thread) stopped at the event, and what it reported: the
// child's report pipe says why its fork or clone failed.
struct event_job {
    pid_t pid;
    int event;
    int report;
    enum report_step failed;  // the report of a failed fork or clone
    pid_t attached;
};

static void await_event(void *arg)
{
    auto *job = static_cast<struct event_job *>(arg);
    const char *const step =
        job->failed == REPORT_FORK ? "waiting for the child's fork" : "waiting for the child's clone";
    const int status = wait_for(job->pid, step);
    if (!WIFSTOPPED(status) || status >> 8 != (SIGTRAP | job->event << 8)) {
        end_by_signal_that_ended_child(status);
        // Only a child that has gone has said all it will.
        struct child_report r = {};
        if (!WIFSTOPPED(status) && read_report(job->report, &r) == static_cast<ssize_t>(sizeof r) &&
            r.step == job->failed) {
            errno = r.error;
            setup_failure(job->failed == REPORT_FORK ? "fork of a grandchild" : "clone of the child's thread");
        }
        setup_failure_because(step, "it did not stop there");
    }
    job->attached = await_new_tracee("waiting for the new tracee's stop");
}

// In a child once it is traced: fork, and report why if that fails. The
// grandchild stops at its start; where a hand-over lets it run on, it waits,
// and ends with its parent, so that a new tracer finds it as it was left.
[[noreturn]] static void fork_grandchild(int report)
{
    const pid_t parent = getpid();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        for (;;) {
            (void)pause();
        }
    }
    if (grandchild > 0) {
        for (;;) {
            (void)pause();
        }
    }
    const struct child_report r = {REPORT_FORK, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

// The grandchild, once its parent's fork has stopped it at its start.
static void await_grandchild(struct child *made, int report, struct worker *on)
{
    struct event_job job = {made->parent, PTRACE_EVENT_FORK, report, REPORT_FORK, 0};
    ask_from(on, await_event, &job);
    made->pid = job.attached;
    remember_child(made->pid);
}

// A child that asks to be traced and stops itself, so that its tracer can
// set options before it goes on to AFTER, which does not return.
static pid_t fork_stopped_tracee(int report[2], void (*after)(int report))
{
    const pid_t pid = fork_reporting(report, DIES_WITH_ITS_THREAD);
    if (pid == 0) {
        struct child_report r = {REPORT_TRACEME, 0};
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
            if (!traced_by_its_process()) {
                _exit(127);
            }
            if (raise(SIGSTOP) == 0) {
                after(report[1]);
            }
            r.step = REPORT_SIGSTOP;
        }
        r.error = errno;
        (void)!write(report[1], &r, sizeof r);
        _exit(127);
    }
    return pid;
}

// TRACED_GRANDCHILD: the child forks once its tracer has set
// PTRACE_O_TRACEFORK.
static void fork_traced_grandparent(void *arg)
{
    auto *made = static_cast<struct child *>(arg);
    int report[2];
    const pid_t pid = fork_stopped_tracee(report, fork_grandchild);
    made->parent = pid;
    made->refused =
        continue_with_options(pid, report[0], trace_fork, "waiting for the child's stop", "it did not stop there");
    if (made->refused != 0) {
        (void)close(report[0]);
        made->parent = 0;
        return;
    }
    await_grandchild(made, report[0], nullptr);
    (void)close(report[0]);
}

// A STOP_BEFORE_FORK child once its tracer continues it: one fork, and the
// end of the child that it made, reaped, which its tracer's wait tells
// apart from the fork's event stop. SIGCHLD stays blocked, as the program
// had it, so that its child's end makes no stop of its own.
[[noreturn]] static void fork_and_exit(int report)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status;
    if (pid > 0 && waitpid(pid, &status, __WALL) == pid) {
        _exit(0);
    }
    const struct child_report r = {REPORT_FORK, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

static void fork_stopped_before_fork(struct child *made)
{
    int report[2];
    const pid_t pid = fork_stopped_tracee(report, fork_and_exit);
    made->pid = pid;
    made->forks = true;
    made->refused = set_options_at_stop(pid, report[0], trace_fork, "waiting for the child's stop before its fork",
                                        "it ended first", false);
    (void)close(report[0]);
    if (made->refused != 0) {
        made->pid = 0;
    }
}

// A child that is to be seized says first that it is ready.
static void await_ready(pid_t pid, int fd)
{
    struct child_report r = {};
    const ssize_t n = await_report(pid, fd, &r, "waiting for the child to be ready");
    if (n == static_cast<ssize_t>(sizeof r) && r.step == REPORT_READY) {
        return;
    }
    if (n == static_cast<ssize_t>(sizeof r)) {
        reported_failure(r, "waiting for the child to be ready");
    }
    setup_failure_because("waiting for the child to be ready", "it ended first");
}

static void seize_grandparent(void *arg)
{
    auto *made = static_cast<struct child *>(arg);
    void *const options = reinterpret_cast<void *>(trace_fork);  // NOLINT(performance-no-int-to-ptr)
    if (ptrace(PTRACE_SEIZE, made->parent, nullptr, options) != 0) {
        made->refused = errno;
    }
}

// SEIZED_GRANDCHILD: the child waits for a byte, so that it forks only once
// the tracer thread has seized it with PTRACE_O_TRACEFORK.
static void make_seized_grandchild(struct child *made)
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
    int report[2];
    const pid_t pid = fork_reporting(report, DIES_WITH_ITS_THREAD);
    if (pid == 0) {
        // Ready once any signal sent before it left this program's group
        // has been taken: none is then left to stop it once it is seized.
        const struct child_report ready = {REPORT_READY, 0};
        char byte;
        if (write(report[1], &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready) ||
            read(go[0], &byte, 1) != 1) {
            _exit(127);
        }
        fork_grandchild(report[1]);
    }
    (void)close(go[0]);
    made->parent = pid;
    await_ready(pid, report[0]);
    run_on(&tracer, seize_grandparent, made);
    if (made->refused == 0) {
        write_byte(go[1], 'f', "letting the child fork");
        await_grandchild(made, report[0], &tracer);
    } else {
        kill_and_reap(pid);
        made->parent = 0;
    }
    (void)close(go[1]);
    (void)close(report[0]);
}

// The thread that a WITH_CHILD_THREAD child starts: it only waits.
static int idle_thread(void * /*arg*/)
{
    for (;;) {
        (void)pause();
    }
}

// In a child once it is traced: start a thread and wait, or report why
// the thread could not start. Only this thread runs here: the raw clone
// needs no lock.
[[noreturn]] static void start_thread(int report)
{
    static char stack[64 * 1024];
    const int thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    if (clone(idle_thread, stack + sizeof stack, thread, nullptr) != -1) {
        idle_thread(nullptr);
    }
    const struct child_report r = {REPORT_CLONE, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

// The report pipe's writing end, for the thread that executes.
static int exec_report = -1;

// The thread that a WITH_EXECING_THREAD child starts: once its tracer lets
// it run, it executes /bin/true, which ends its leader first.
static int exec_true(void * /*arg*/)
{
    static char true_path[] = "/bin/true";
    char *const argv[] = {true_path, nullptr};
    (void)execv(true_path, argv);
    const struct child_report r = {REPORT_EXEC, errno};
    (void)!write(exec_report, &r, sizeof r);
    _exit(127);
}

[[noreturn]] static void start_execing_thread(int report)
{
    static char stack[64 * 1024];
    exec_report = report;
    const int thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    if (clone(exec_true, stack + sizeof stack, thread, nullptr) != -1) {
        idle_thread(nullptr);
    }
    const struct child_report r = {REPORT_CLONE, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

struct threaded_job {
    struct child *made;
    bool execs;
};

// A traced child that starts a thread once its tracer has set
// PTRACE_O_TRACECLONE (and, for a thread that executes, PTRACE_O_TRACEEXEC);
// the tracer thread sees the clone's event and the new thread's stop at its
// start.
static void fork_traced_with_thread(void *arg)
{
    auto *job = static_cast<struct threaded_job *>(arg);
    struct child *made = job->made;
    int report[2];
    const pid_t pid = fork_stopped_tracee(report, job->execs ? start_execing_thread : start_thread);
    made->pid = pid;
    const unsigned long options = PTRACE_O_TRACECLONE | (job->execs ? PTRACE_O_TRACEEXEC : 0);
    made->refused =
        continue_with_options(pid, report[0], options, "waiting for the child's stop", "it did not stop there");
    if (made->refused != 0) {
        (void)close(report[0]);
        made->pid = 0;
        return;
    }
    struct event_job clone_event = {pid, PTRACE_EVENT_CLONE, report[0], REPORT_CLONE, 0};
    await_event(&clone_event);
    (void)close(report[0]);
    made->thread = clone_event.attached;
    // Its end is reported before its leader's can be.
    remember_child_before(made->thread, pid);
}

// An untraced child of the main thread's that has exited at once, its end
// seen and left to be reaped.
static pid_t fork_untraced()
{
    about_to_make_child();
    const pid_t pid = fork();
    if (pid == -1) {
        setup_failure("fork");
    }
    if (pid == 0) {
        _exit(0);
    }
    remember_child(pid);
    siginfo_t info = {};
    const int error = waitid_through(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    if (error != 0) {
        errno = error;
        setup_failure("waiting for the untraced child's end");
    }
    return pid;
}

// A sanitizer follows the threads that it knows of; a helper that shares the
// program's memory as a process of its own is none of them (under the
// thread sanitizer it crashes), so a sanitized program makes no helper.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const bool helpers_made = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
static const bool helpers_made = false;
#else
static const bool helpers_made = true;
#endif
#else
static const bool helpers_made = true;
#endif

// The makings that were refused in this run, and how. A child made as one
// of them is not made again: a kernel or sandbox that refused a request of
// its making refuses it again, and where all tracing is refused every
// script would fork its child (more than a hundred) for the same answer.
struct refused_making {
    enum child_kind kind;
    enum child_stop stop;
    enum child_life life;
    int extras;
    int error;
};
static struct refused_making refused_makings[32];
static size_t refused_count;

static const struct refused_making *refused_before(enum child_kind kind, enum child_stop stop, enum child_life life,
                                                   int extras)
{
    for (size_t i = 0; i < refused_count; ++i) {
        const struct refused_making &r = refused_makings[i];
        if (r.kind == kind && r.stop == stop && r.life == life && r.extras == extras) {
            return &r;
        }
    }
    return nullptr;
}

static struct child make_child_now(enum child_kind kind, enum child_stop stop, enum child_life life, int extras);

struct child make_child(enum child_kind kind, enum child_stop stop, enum child_life life, int extras)
{
    const struct refused_making *before = refused_before(kind, stop, life, extras);
    if (before != nullptr) {
        struct child refused = {};
        refused.refused = before->error;
        return refused;
    }
    const struct child made = make_child_now(kind, stop, life, extras);
    if (made.refused != 0 && refused_count < sizeof refused_makings / sizeof refused_makings[0]) {
        refused_makings[refused_count++] = {kind, stop, life, extras, made.refused};
    }
    return made;
}

static struct child make_child_now(enum child_kind kind, enum child_stop stop, enum child_life life, int extras)
{
    struct child made = {};
    if ((extras & WITH_HELPER) != 0) {
        if (!helpers_made) {
            return made;
        }
        start_helper(&helper);
    }
    if ((extras & WITH_HELPER_THREAD) != 0) {
        start_helper_thread(&helper_thread);
    }
    if (kind == TRACED_GRANDCHILD) {
        run_on(&tracer, fork_traced_grandparent, &made);
    } else if (kind == SEIZED_GRANDCHILD) {
        make_seized_grandchild(&made);
    } else if (kind == TRACED && (extras & (WITH_CHILD_THREAD | WITH_EXECING_THREAD)) != 0) {
        struct threaded_job job = {&made, (extras & WITH_EXECING_THREAD) != 0};
        run_on(&tracer, fork_traced_with_thread, &job);
    } else if (kind == TRACED) {
        struct traced_job job = {&made, stop, life};
        run_on(&tracer, fork_traced, &job);
    } else {
        int report[2];
        made.pid = fork_reporting(report, DIES_WITH_ITS_THREAD);
        if (made.pid == 0) {
            const struct child_report ready = {REPORT_READY, 0};
            (void)!write(report[1], &ready, sizeof ready);
            for (;;) {
                (void)pause();
            }
        }
        await_ready(made.pid, report[0]);
        (void)close(report[0]);
        run_on(&tracer, seize, &made);
        if (made.refused != 0) {
            kill_and_reap(made.pid);
            made.pid = 0;
        }
    }
    // Nothing is asked of what a refused child would have had beside it.
    if (made.refused != 0) {
        return made;
    }
    if ((extras & WITH_SECOND_TRACEE) != 0) {
        start_worker(&second_tracer);
        struct child second = {};
        // Its stop is left to be waited for where the child's is.
        struct traced_job job = {&second, stop == STOP_SEEN ? STOP_SEEN : STOP_WAITED, DIES_WITH_ITS_THREAD};
        run_on(&second_tracer, fork_traced, &job);
        made.second_tracee = second.pid;
    }
    if ((extras & WITH_UNTRACED_CHILD) != 0) {
        made.untraced = fork_untraced();
    }
    return made;
}

void end_extras()
{
    if (second_tracer.state == WORKER_RUNNING) {
        stop_worker(&second_tracer);
    }
    // Before the helper, whose end waits for it.
    if (helper_thread.state == WORKER_RUNNING) {
        stop_worker(&helper_thread);
    }
    if (helper.state == WORKER_RUNNING) {
        stop_worker(&helper);
    }
}
