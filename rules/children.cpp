// SPDX-License-Identifier: MIT
// The worker threads, the children that the questions are asked about, and
// the clean-up that every way out takes.
#include "rules_state.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

struct worker tracer;
struct worker other;

// Never touched by two threads at once: only the thread that runs a job
// changes it, while the main thread waits for that job's reply.
static pid_t children[64];
static int child_count = 0;

void remember_child(pid_t pid)
{
    if (child_count == static_cast<int>(sizeof children / sizeof children[0])) {
        kill_and_reap(pid);
        errno = ENOSPC;
        setup_failure("remembering a child");
    }
    children[child_count++] = pid;
}

// Errors are not checked here: this is the way out, and a child that is
// already gone is what it wants. Waited for until it is no longer this
// process's: a grandchild's first wait may only end its tracing.
static void reap(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, __WALL) != -1 || errno == EINTR) {
    }
}

// Whether SIGKILL was refused. A child that this process may not kill (a
// security module can refuse even a parent's signal) is left to the kernel,
// which releases it when this process ends; waiting for it would never
// return. One already gone is not refused.
static bool kill_refused(pid_t pid)
{
    return kill(pid, SIGKILL) == -1 && errno != ESRCH;
}

void kill_and_reap(pid_t pid)
{
    if (kill_refused(pid)) {
        forget_child(pid);
        setup_failure("kill of a child");
    }
    reap(pid);
    forget_child(pid);
}

// In the order they were made, which kill_and_reap_all relies on.
void forget_child(pid_t pid)
{
    for (int i = 0; i < child_count; ++i) {
        if (children[i] == pid) {
            --child_count;
            for (int j = i; j < child_count; ++j) {
                children[j] = children[j + 1];
            }
            return;
        }
    }
}

void kill_and_reap_all()
{
    for (int i = 0; i < child_count;) {
        if (kill_refused(children[i])) {
            forget_child(children[i]);
        } else {
            ++i;
        }
    }
    while (child_count > 0) {
        reap(children[0]);
        forget_child(children[0]);
    }
}

void kill_and_reap_child(const struct child &child)
{
    if (child.parent != 0) {
        kill_and_reap(child.parent);
    }
    kill_and_reap(child.pid);
}

void setup_failure(const char *step)
{
    perror(step);
    kill_and_reap_all();
    exit(1);  // NOLINT(concurrency-mt-unsafe): ending every thread at once is the point
}

void setup_failure_because(const char *step, const char *why)
{
    (void)fprintf(stderr, "%s: %s\n", step, why);
    kill_and_reap_all();
    exit(1);  // NOLINT(concurrency-mt-unsafe): as above
}

void setup_failure_said()
{
    kill_and_reap_all();
    exit(1);  // NOLINT(concurrency-mt-unsafe): as above
}

void check_thread_call(int error_number, const char *step)
{
    if (error_number != 0) {
        errno = error_number;
        setup_failure(step);
    }
}

static void read_byte(int fd, char *byte, const char *step)
{
    ssize_t n;
    while ((n = read(fd, byte, 1)) == -1 && errno == EINTR) {
    }
    if (n != 1) {
        if (n == 0) {
            errno = EPIPE;
        }
        setup_failure(step);
    }
}

static void write_byte(int fd, char byte, const char *step)
{
    ssize_t n;
    while ((n = write(fd, &byte, 1)) == -1 && errno == EINTR) {
    }
    if (n != 1) {
        setup_failure(step);
    }
}

extern "C" void *worker_loop(void *arg)
{
    auto *w = static_cast<struct worker *>(arg);
    for (;;) {
        char byte;
        read_byte(w->start[0], &byte, "worker: reading its job");
        if (byte == 'q') {
            return nullptr;
        }
        w->job(w->arg);
        write_byte(w->reply[1], 'd', "worker: replying");
    }
}

static void note_tid(void *arg)
{
    static_cast<struct worker *>(arg)->tid = static_cast<pid_t>(syscall(SYS_gettid));
}

void start_worker(struct worker *w, const char *name)
{
    w->name = name;
    if (pipe2(w->start, O_CLOEXEC) != 0 || pipe2(w->reply, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
    check_thread_call(pthread_create(&w->thread, nullptr, worker_loop, w), "pthread_create");
    run_on(w, note_tid, w);
}

void run_on(struct worker *w, void (*job)(void *), void *arg)
{
    w->job = job;
    w->arg = arg;
    write_byte(w->start[1], 'j', "starting a job");
    char byte;
    read_byte(w->reply[0], &byte, "waiting for a job");
}

void stop_worker(struct worker *w)
{
    write_byte(w->start[1], 'q', "stopping a worker");
    check_thread_call(pthread_join(w->thread, nullptr), "pthread_join");
}

// The start of the child's first mapping: a word that it can always read.
static unsigned long first_mapping(pid_t pid)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        setup_failure(path);
    }
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    const int read_error = errno;
    (void)close(fd);
    if (n <= 0) {
        errno = n == 0 ? ENODATA : read_error;
        setup_failure(path);
    }
    return strtoul(text, nullptr, 16);
}

// What the child tells its parent before its exec: which step failed, and
// how. Nothing arrives when the exec succeeds: the pipe closes with it.
struct child_report {
    char step;  // 't' PTRACE_TRACEME, 'x' the exec, 's' its own SIGSTOP, 'f' its fork
    int error;
};

// The report's size once the child has written it or gone, or -1.
static ssize_t read_report(int fd, struct child_report *r)
{
    ssize_t n;
    while ((n = read(fd, r, sizeof *r)) == -1 && errno == EINTR) {
    }
    return n;
}

pid_t fork_reporting(int report[2])
{
    if (pipe2(report, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
    const pid_t pid = fork();
    if (pid == -1) {
        setup_failure("fork");
    }
    if (pid > 0) {
        remember_child(pid);
        (void)close(report[1]);
    }
    return pid;
}

struct traced_job {
    struct child *made;
    int wait_for_stop;
};

static void fork_traced(void *arg)
{
    auto *job = static_cast<struct traced_job *>(arg);
    struct child *made = job->made;
    int report[2];
    const pid_t pid = fork_reporting(report);
    if (pid == 0) {
        struct child_report r = {'t', 0};
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
            static char true_path[] = "/bin/true";
            char *const argv[] = {true_path, nullptr};
            (void)execv(true_path, argv);
            r.step = 'x';
        }
        r.error = errno;
        (void)!write(report[1], &r, sizeof r);
        _exit(127);
    }
    struct child_report r = {};
    const ssize_t n = read_report(report[0], &r);
    const int read_error = errno;
    (void)close(report[0]);
    if (n == -1) {
        errno = read_error;
        setup_failure("reading the child's report");
    }
    if (n == static_cast<ssize_t>(sizeof r) && r.step == 'x') {
        errno = r.error;
        setup_failure("execv /bin/true");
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
    if (job->wait_for_stop == 0) {
        // Only that there is an event: gVisor reports a trace stop here as
        // CLD_KILLED with status 127, while its waitpid reports the stop
        // itself. What the event was is the wait question's own answer.
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT | __WALL) != 0) {
            setup_failure(step);
        }
        return;
    }
    int status;
    if (waitpid(pid, &status, __WALL) != pid) {
        setup_failure(step);
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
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
    int status;
    if (waitpid(made->pid, &status, __WALL) != made->pid) {
        setup_failure(step);
    }
    if (!WIFSTOPPED(status) || status >> 16 != PTRACE_EVENT_STOP) {
        setup_failure_because(step, "it did not stop as interrupted");
    }
}

// The option that makes a tracee's fork attach its child, as ptrace takes it.
static void *const trace_fork = reinterpret_cast<void *>(PTRACE_O_TRACEFORK);  // NOLINT(performance-no-int-to-ptr)

// A grandchild's parent, stopped at its fork, and the grandchild itself, as
// the tracer thread sees them. The report pipe says why a fork failed.
struct grandparent_job {
    struct child *made;
    int report;
};

static void await_fork(void *arg)
{
    auto *job = static_cast<struct grandparent_job *>(arg);
    struct child *made = job->made;
    const char *const step = "waiting for the child's fork";
    int status;
    if (waitpid(made->parent, &status, __WALL) != made->parent) {
        setup_failure(step);
    }
    if (!WIFSTOPPED(status) || status >> 8 != (SIGTRAP | PTRACE_EVENT_FORK << 8)) {
        struct child_report r = {};
        if (read_report(job->report, &r) == static_cast<ssize_t>(sizeof r) && r.step == 'f') {
            errno = r.error;
            setup_failure("fork of a grandchild");
        }
        setup_failure_because(step, "it did not stop there");
    }
    unsigned long grandchild = 0;
    if (ptrace(PTRACE_GETEVENTMSG, made->parent, nullptr, &grandchild) != 0) {
        setup_failure("PTRACE_GETEVENTMSG");
    }
    made->pid = static_cast<pid_t>(grandchild);
    remember_child(made->pid);
    // Seen, not waited for: which thread may wait for it is a question.
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(made->pid), &info, WSTOPPED | WNOWAIT | __WALL) != 0) {
        setup_failure("waiting for the grandchild's stop");
    }
}

// In a child once it is traced: fork, and report why if that fails. The
// grandchild never runs: it stops at its start and is killed there.
[[noreturn]] static void fork_grandchild(int report)
{
    const pid_t grandchild = fork();
    if (grandchild == 0) {
        _exit(0);
    }
    if (grandchild > 0) {
        for (;;) {
            (void)pause();
        }
    }
    const struct child_report r = {'f', errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

// TRACED_GRANDCHILD: the child asks to be traced and stops itself, so that
// its tracer can set PTRACE_O_TRACEFORK before it forks.
static void fork_traced_grandparent(void *arg)
{
    auto *made = static_cast<struct child *>(arg);
    int report[2];
    const pid_t pid = fork_reporting(report);
    if (pid == 0) {
        struct child_report r = {'t', 0};
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
            if (raise(SIGSTOP) == 0) {
                fork_grandchild(report[1]);
            }
            r.step = 's';
        }
        r.error = errno;
        (void)!write(report[1], &r, sizeof r);
        _exit(127);
    }
    made->parent = pid;
    const char *const step = "waiting for the child's stop";
    int status;
    if (waitpid(pid, &status, __WALL) != pid) {
        setup_failure(step);
    }
    if (!WIFSTOPPED(status)) {
        struct child_report r = {};
        const ssize_t n = read_report(report[0], &r);
        (void)close(report[0]);
        forget_child(pid);
        if (n == static_cast<ssize_t>(sizeof r) && r.step == 't') {
            made->parent = 0;
            made->refused = r.error;
            return;
        }
        errno = r.error;
        if (n == static_cast<ssize_t>(sizeof r) && r.step == 's') {
            setup_failure("raise SIGSTOP");
        }
        setup_failure_because(step, "it did not stop there");
    }
    if (WSTOPSIG(status) != SIGSTOP) {
        setup_failure_because(step, "it did not stop there");
    }
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, trace_fork) != 0) {
        setup_failure("PTRACE_SETOPTIONS");
    }
    if (ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) {
        setup_failure("PTRACE_CONT");
    }
    struct grandparent_job job = {made, report[0]};
    await_fork(&job);
    (void)close(report[0]);
}

static void seize_grandparent(void *arg)
{
    auto *made = static_cast<struct child *>(arg);
    if (ptrace(PTRACE_SEIZE, made->parent, nullptr, trace_fork) != 0) {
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
    const pid_t parent = getpid();
    int report[2];
    const pid_t pid = fork_reporting(report);
    if (pid == 0) {
        char byte;
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || read(go[0], &byte, 1) != 1) {
            _exit(127);
        }
        fork_grandchild(report[1]);
    }
    (void)close(go[0]);
    made->parent = pid;
    run_on(&tracer, seize_grandparent, made);
    if (made->refused == 0) {
        write_byte(go[1], 'f', "letting the child fork");
        struct grandparent_job job = {made, report[0]};
        run_on(&tracer, await_fork, &job);
    } else {
        kill_and_reap(pid);
        made->parent = 0;
    }
    (void)close(go[1]);
    (void)close(report[0]);
}

struct child make_child(enum child_kind kind, int wait_for_stop)
{
    struct child made = {0, 0, 0, 0};
    if (kind == TRACED_GRANDCHILD) {
        run_on(&tracer, fork_traced_grandparent, &made);
    } else if (kind == SEIZED_GRANDCHILD) {
        make_seized_grandchild(&made);
    } else if (kind == TRACED) {
        struct traced_job job = {&made, wait_for_stop};
        run_on(&tracer, fork_traced, &job);
    } else {
        const pid_t parent = getpid();
        made.pid = fork();
        if (made.pid == -1) {
            setup_failure("fork");
        }
        if (made.pid == 0) {
            // Gone with the program, however it ends.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
                _exit(127);
            }
            for (;;) {
                (void)pause();
            }
        }
        remember_child(made.pid);
        run_on(&tracer, seize, &made);
        if (made.refused != 0) {
            kill_and_reap(made.pid);
            made.pid = 0;
        }
    }
    if (made.pid != 0) {
        made.peek_address = first_mapping(made.pid);
    }
    return made;
}
