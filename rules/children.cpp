// SPDX-License-Identifier: MIT
// The worker threads, the children that the questions are asked about, and
// the clean-up that every way out takes.
#include "rules_state.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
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
// already gone is what it wants.
void kill_and_reap(pid_t pid)
{
    (void)kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, __WALL) == -1 && errno == EINTR) {
    }
    forget_child(pid);
}

void forget_child(pid_t pid)
{
    for (int i = 0; i < child_count; ++i) {
        if (children[i] == pid) {
            children[i] = children[--child_count];
            return;
        }
    }
}

void kill_and_reap_all()
{
    while (child_count > 0) {
        kill_and_reap(children[child_count - 1]);
    }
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

void start_worker(struct worker *w, const char *name)
{
    w->name = name;
    if (pipe2(w->start, O_CLOEXEC) != 0 || pipe2(w->reply, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
    check_thread_call(pthread_create(&w->thread, nullptr, worker_loop, w), "pthread_create");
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
    char step;  // 't' PTRACE_TRACEME, 'x' the exec
    int error;
};

struct traced_job {
    struct child *made;
    int wait_for_stop;
};

static void fork_traced(void *arg)
{
    auto *job = static_cast<struct traced_job *>(arg);
    struct child *made = job->made;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
    const pid_t pid = fork();
    if (pid == -1) {
        setup_failure("fork");
    }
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
    remember_child(pid);
    (void)close(report[1]);
    struct child_report r = {};
    ssize_t n;
    while ((n = read(report[0], &r, sizeof r)) == -1 && errno == EINTR) {
    }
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

struct child make_child(enum child_kind kind, int wait_for_stop)
{
    struct child made = {0, 0, 0};
    if (kind == TRACED) {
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
