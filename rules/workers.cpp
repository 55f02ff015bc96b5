// SPDX-License-Identifier: MIT
// The worker threads and the bytes that hand them their jobs.
#include "workers.h"

#include "registry.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

struct worker tracer;
struct worker other;
struct worker second_tracer;
struct worker helper;
struct worker helper_thread;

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

void write_byte(int fd, char byte, const char *step)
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
    static_cast<struct worker *>(arg)->tid = this_thread();
}

// A second thread would read the first one's jobs.
static void open_pipes(struct worker *w)
{
    if (w->state == WORKER_RUNNING) {
        setup_failure_because("starting a worker", "its thread is already running");
    }
    if (pipe2(w->start, O_CLOEXEC) != 0 || pipe2(w->reply, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
}

void start_worker(struct worker *w)
{
    open_pipes(w);
    check_thread_call(pthread_create(&w->thread, nullptr, worker_loop, w), "pthread_create");
    w->process = 0;
    w->state = WORKER_RUNNING;
    run_on(w, note_tid, w);
}

// The helper's stack, and its thread's above it in the same mapping.
enum { helper_stack_size = 256 * 1024, helper_thread_stack_size = 128 * 1024 };

// Ends with the thread that made it, as the children do.
static int helper_entry(void *arg)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        return 1;
    }
    (void)worker_loop(arg);
    return 0;
}

void start_helper(struct worker *w)
{
    open_pipes(w);
    w->stack = mmap(nullptr, helper_stack_size + helper_thread_stack_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (w->stack == MAP_FAILED) {
        setup_failure("mmap of a helper's stack");
    }
    // No exit signal: its end is no SIGCHLD that a question could read.
    about_to_make_child();
    w->process =
        clone(helper_entry, static_cast<char *>(w->stack) + helper_stack_size, CLONE_VM | CLONE_FS | CLONE_FILES, w);
    if (w->process == -1) {
        setup_failure("clone of a helper");
    }
    remember_child(w->process);
    w->state = WORKER_RUNNING;
    run_on(w, note_tid, w);
}

static int helper_thread_entry(void *arg)
{
    (void)worker_loop(arg);
    return 0;
}

struct thread_job {
    struct worker *w;
    int error;
};

// On the helper. Without CLONE_SETTLS, as the helper itself: each runs only
// while the thread that handed it its job waits.
static void clone_helper_thread(void *arg)
{
    auto *job = static_cast<struct thread_job *>(arg);
    struct worker *w = job->w;
    const int flags =
        CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM | CLONE_CHILD_CLEARTID;
    w->clear_tid = -1;
    job->error = clone(helper_thread_entry, static_cast<char *>(w->stack) + helper_thread_stack_size, flags, w, nullptr,
                       nullptr, &w->clear_tid) == -1
                     ? errno
                     : 0;
}

void start_helper_thread(struct worker *w)
{
    open_pipes(w);
    w->process = 0;
    w->stack = static_cast<char *>(helper.stack) + helper_stack_size;
    struct thread_job job = {w, 0};
    run_on(&helper, clone_helper_thread, &job);
    if (job.error != 0) {
        errno = job.error;
        setup_failure("clone of a helper's thread");
    }
    w->of_helper = true;
    w->state = WORKER_RUNNING;
    run_on(w, note_tid, w);
}

// A helper's thread is no thread of this process to join: its end is seen
// when the kernel clears its id and wakes the futex there, after which its
// stack is no longer used.
static void await_cleared_tid(struct worker *w)
{
    // FUTEX_WAIT, which only the kernel's headers name, and the musl build
    // has none of them.
    const int futex_wait = 0;
    pid_t tid;
    while ((tid = __atomic_load_n(&w->clear_tid, __ATOMIC_ACQUIRE)) != 0) {
        (void)syscall(SYS_futex, &w->clear_tid, futex_wait, tid, nullptr, nullptr, 0);
    }
}

// A helper that has ended cannot reply, and its end closes no pipe (it
// shares this process's descriptors): its reply is looked for until it
// comes or the helper is seen gone.
static void await_helper(const struct worker *w, pid_t process)
{
    for (;;) {
        struct pollfd ready = {w->reply[0], POLLIN, 0};
        const int n = poll(&ready, 1, 10);
        if (n == -1 && errno != EINTR) {
            setup_failure("poll of a helper's reply");
        }
        if (n == 1) {
            return;
        }
        siginfo_t info = {};
        const int error =
            waitid_through(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
        if (error != 0 || info.si_pid != 0) {
            setup_failure_because("waiting for a job", "the helper has ended");
        }
    }
}

void run_on(struct worker *w, void (*job)(void *), void *arg)
{
    if (w->state != WORKER_RUNNING) {
        setup_failure_because("starting a job",
                              w->state == WORKER_GONE ? "its thread has ended" : "its thread never ran");
    }
    w->job = job;
    w->arg = arg;
    write_byte(w->start[1], 'j', "starting a job");
    if (w->process != 0 || w->of_helper) {
        await_helper(w, w->of_helper ? helper.process : w->process);
    }
    char byte;
    read_byte(w->reply[0], &byte, "waiting for a job");
}

void ask_from(struct worker *from, void (*job)(void *), void *arg)
{
    if (from == nullptr) {
        job(arg);
    } else {
        run_on(from, job, arg);
    }
}

void stop_worker(struct worker *w)
{
    if (w->state != WORKER_RUNNING) {
        setup_failure_because("stopping a worker", "its thread is not running");
    }
    write_byte(w->start[1], 'q', "stopping a worker");
    if (w->of_helper) {
        await_cleared_tid(w);
        w->of_helper = false;
    } else if (w->process == 0) {
        check_thread_call(pthread_join(w->thread, nullptr), "pthread_join");
    } else {
        // It ends on its own once told to, and is reaped: under memcheck
        // its SIGKILL ends the whole program, whose memory it shares.
        reap_child(w->process);
        (void)munmap(w->stack, helper_stack_size + helper_thread_stack_size);
    }
    w->state = WORKER_GONE;
    const int fds[] = {w->start[0], w->start[1], w->reply[0], w->reply[1]};
    for (const int fd : fds) {
        (void)close(fd);
    }
}
