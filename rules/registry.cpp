// SPDX-License-Identifier: MIT
// The children made and not yet reaped, and the clean-up that every way out
// takes.
#include "registry.h"

#include "names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Changed by one thread at a time: only the thread that runs a job changes
// it, while the main thread waits for that job's reply. Each pid and the
// count are read and written whole, as the handler of a signal that ends the
// program reads them on whichever thread takes it.
static pid_t children[64];
static int child_count = 0;

static pid_t child_at(int i)
{
    return __atomic_load_n(&children[i], __ATOMIC_RELAXED);
}

static void set_child(int i, pid_t pid)
{
    __atomic_store_n(&children[i], pid, __ATOMIC_RELAXED);
}

// In one total order with the mark of an ending signal: a child counted
// before the handler looks is seen by it, and one counted after sees the mark.
static int count()
{
    return __atomic_load_n(&child_count, __ATOMIC_SEQ_CST);
}

static void set_count(int n)
{
    __atomic_store_n(&child_count, n, __ATOMIC_SEQ_CST);
}

// Set once a signal that ends the program has come, in the process that
// took it; the helper shares this memory and a fresh child has a copy, so
// each knows it is not that process.
static int ended_by_signal = 0;
static pid_t program = 0;
// The thread that is making a child, from just before its fork until the
// child is remembered: the handler waits for that child, which it cannot
// know of yet, unless it interrupted that very fork.
static pid_t child_in_making = 0;

static pid_t own_id(long call)
{
    const long id = syscall(call);
    if (id == -1) {
        setup_failure(name_in(id_calls, call));
    }
    return static_cast<pid_t>(id);
}

pid_t this_process()
{
    return own_id(SYS_getpid);
}

pid_t this_thread()
{
    return own_id(SYS_gettid);
}

int signal_own_thread(int signo)
{
    const pid_t process = this_process();
    return static_cast<int>(syscall(SYS_tgkill, process, this_thread(), signo));
}

static bool is_ending()
{
    return __atomic_load_n(&ended_by_signal, __ATOMIC_SEQ_CST) != 0;
}

// From the ending signal on, the killed children are no fault of a step's:
// a thread that meets one waits here for the end that the signal's handler
// brings, rather than say so and exit by another status.
[[noreturn]] static void await_the_end()
{
    for (;;) {
        (void)pause();
    }
}

// Errors are not checked here: this is the way out, and a child that is
// already gone is what it wants. Waited for until it is no longer this
// process's: a grandchild's first wait may only end its tracing.
static void reap(pid_t pid)
{
    for (;;) {
        int status;
        if (waitpid(pid, &status, __WALL) != -1 || errno == EINTR) {
            continue;
        }
        if (errno == ECHILD) {
            return;
        }
        // Refused: a filter may refuse wait4 and not waitid, and a child
        // left unreaped would pass to init as a zombie. A negative pid is
        // a process group, as for waitpid.
        siginfo_t info = {};
        const idtype_t type = pid < 0 ? P_PGID : P_PID;
        if (waitid(type, static_cast<id_t>(pid < 0 ? -pid : pid), &info, WEXITED | __WALL) == -1 && errno != EINTR) {
            return;
        }
    }
}

void remember_child(pid_t pid)
{
    if (count() == static_cast<int>(sizeof children / sizeof children[0])) {
        (void)kill(pid, SIGKILL);
        reap(pid);
        errno = ENOSPC;
        setup_failure("remembering a child");
    }
    set_child(count(), pid);
    set_count(count() + 1);
    // After it is counted: either the handler sees it, or this sees the
    // handler's mark and kills it, as the handler would.
    if (is_ending()) {
        (void)kill(pid, SIGKILL);
        reap(pid);
    }
    pid_t mine = this_thread();
    (void)__atomic_compare_exchange_n(&child_in_making, &mine, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (is_ending()) {
        await_the_end();
    }
}

void about_to_make_child()
{
    __atomic_store_n(&child_in_making, this_thread(), __ATOMIC_SEQ_CST);
    if (is_ending()) {
        __atomic_store_n(&child_in_making, 0, __ATOMIC_SEQ_CST);
        await_the_end();
    }
}

void made_no_child()
{
    pid_t mine = this_thread();
    (void)__atomic_compare_exchange_n(&child_in_making, &mine, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void remember_child_before(pid_t pid, pid_t later)
{
    remember_child(pid);
    for (int i = count() - 1; i > 0 && child_at(i) == pid; --i) {
        if (child_at(i - 1) == later) {
            set_child(i, later);
            set_child(i - 1, pid);
            return;
        }
        set_child(i, child_at(i - 1));
        set_child(i - 1, pid);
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

static bool is_remembered(pid_t pid)
{
    for (int i = 0; i < count(); ++i) {
        if (child_at(i) == pid) {
            return true;
        }
    }
    return false;
}

// A child that a wait has already reaped is forgotten: its pid may by now
// be another process's, and is not signalled.
void kill_and_reap(pid_t pid)
{
    if (!is_remembered(pid)) {
        return;
    }
    if (kill_refused(pid)) {
        forget_child(pid);
        setup_failure("kill of a child");
    }
    reap(pid);
    forget_child(pid);
}

void kill_and_reap_group(pid_t leader)
{
    if (!is_remembered(leader)) {
        return;
    }
    if (kill(-leader, SIGKILL) == -1 && errno != ESRCH) {
        forget_child(leader);
        setup_failure("kill of a child's group");
    }
    reap(-leader);
    forget_child(leader);
}

void reap_child(pid_t pid)
{
    if (is_remembered(pid)) {
        reap(pid);
        forget_child(pid);
    }
}

// In the order they were made, which kill_and_reap_all relies on.
void forget_child(pid_t pid)
{
    for (int i = 0; i < count(); ++i) {
        if (child_at(i) == pid) {
            // Moved down before the count drops, so that none is missed.
            const int n = count();
            for (int j = i; j < n - 1; ++j) {
                set_child(j, child_at(j + 1));
            }
            set_count(n - 1);
            return;
        }
    }
}

void kill_and_reap_all()
{
    for (int i = 0; i < count();) {
        if (kill_refused(child_at(i))) {
            forget_child(child_at(i));
        } else {
            ++i;
        }
    }
    while (count() > 0) {
        reap(child_at(0));
        forget_child(child_at(0));
    }
}

// The calling thread's own children, each killed: among them the child of
// a fork that this thread's signal handler interrupted, whose pid the fork
// has not returned yet. Where /proc is not mounted there is nothing to read.
static void kill_children_of_this_thread()
{
    const int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return;
    }
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text);
    (void)close(fd);
    pid_t pid = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
        } else if (pid > 0) {
            (void)kill(pid, SIGKILL);
            pid = 0;
        }
    }
}

// Every child killed and reaped, and what comes back here as they end: a
// grandchild (this process is its subreaper), or a fork's new child that no
// step has remembered yet, in its parent's group. One reported stopped is
// killed too. Bounded: a child that a security module will not let this
// process kill would never end.
static void kill_and_reap_every_child(pid_t thread)
{
    const int made = count();
    for (int i = 0; i < made; ++i) {
        (void)kill(child_at(i), SIGKILL);
        (void)kill(-child_at(i), SIGKILL);
    }
    const struct timespec tick = {0, 1000000};  // a millisecond
    for (int idle = 0; idle < 1000;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | __WALL) == -1) {
            if (errno == EINTR) {
                continue;
            }
            const pid_t making = __atomic_load_n(&child_in_making, __ATOMIC_SEQ_CST);
            if (making == 0 || making == thread) {
                return;  // ECHILD: none is left, and none is coming
            }
            (void)nanosleep(&tick, nullptr);
            ++idle;
        } else if (info.si_pid == 0) {
            kill_children_of_this_thread();
            (void)nanosleep(&tick, nullptr);
            ++idle;
        } else if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
            (void)kill(info.si_pid, SIGKILL);
        }
    }
}

// A terminal's or a supervisor's signal may end the program between any
// two steps: where a hand-over has just released a grandchild, stopped and
// traced by no one, nothing else would end it (it has no death signal of its
// own), and a child killed but not reaped would pass to init as a zombie.
// So every child is killed and reaped first, and the program then ends by
// the signal as it would have (SA_RESETHAND, SA_NODEFER). The errno of the
// code it interrupted is kept: a runtime that delivers the signal only once
// the handler has returned (a sanitizer's) goes back there.
// Each process signals itself by its own ids: a libc may take the id to
// signal from the thread pointer (musl does), which the helper shares with
// the thread that cloned it, so its raise would end the program in the middle
// of its reaping and leave the helper a zombie. The handler cannot take the
// set-up failure's way out: an id refused here, though allowed as the
// program started, leaves it the signal to the program's process, whose
// default action is back by then.
static void end_by_signal(int signo)
{
    const int saved = errno;
    const long process = syscall(SYS_getpid);
    const long thread = syscall(SYS_gettid);
    if (process != -1 && thread != -1 && process != program) {
        errno = saved;
        (void)syscall(SYS_tgkill, process, thread, signo);
        return;
    }
    __atomic_store_n(&ended_by_signal, 1, __ATOMIC_SEQ_CST);
    kill_and_reap_every_child(static_cast<pid_t>(thread));
    errno = saved;
    if (thread == -1 || syscall(SYS_tgkill, program, thread, signo) != 0) {
        (void)kill(program, signo);
    }
}

static const int ending[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void end_by_signal_that_ended_child(int status)
{
    const int signo = WIFSTOPPED(status) ? WSTOPSIG(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    for (const int each : ending) {
        struct sigaction now = {};
        if (signo == each && sigaction(signo, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            // The same signal may have ended the child and reached the
            // program, whose handler (reset once delivered) is then reaping
            // on another thread: raised again now, it would end the program
            // before that handler has reaped everything.
            if (this_process() == program && (is_ending() || now.sa_handler == SIG_DFL)) {
                await_the_end();
            }
            (void)signal_own_thread(signo);
        }
    }
}

void kill_children_when_ended()
{
    program = this_process();
    struct sigaction action = {};
    action.sa_handler = end_by_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (const int signo : ending) {
        struct sigaction before = {};
        // One that the caller ignores stays ignored.
        if (sigaction(signo, nullptr, &before) != 0 ||
            (before.sa_handler != SIG_IGN && sigaction(signo, &action, nullptr) != 0)) {
            setup_failure("sigaction");
        }
    }
}

void setup_failure(const char *step)
{
    if (is_ending()) {
        await_the_end();
    }
    perror(step);
    kill_and_reap_all();
    exit(1);  // NOLINT(concurrency-mt-unsafe): ending every thread at once is the point
}

void setup_failure_because(const char *step, const char *why)
{
    if (is_ending()) {
        await_the_end();
    }
    (void)fprintf(stderr, "%s: %s\n", step, why);
    kill_and_reap_all();
    exit(1);  // NOLINT(concurrency-mt-unsafe): as above
}

void setup_failure_said()
{
    if (is_ending()) {
        await_the_end();
    }
    kill_and_reap_all();
    exit(1);  // NOLINT(concurrency-mt-unsafe): as above
}

pid_t wait_through(pid_t pid, int *status, int flags)
{
    pid_t returned;
    while ((returned = waitpid(pid, status, flags)) == -1 && errno == EINTR) {
    }
    return returned;
}

int waitid_through(idtype_t type, id_t id, siginfo_t *info, int flags)
{
    int error;
    info->si_pid = 0;
    do {
        error = waitid(type, id, info, flags) == 0 ? 0 : errno;
    } while (error == EINTR);
    return error;
}

int take_pending(const sigset_t &set)
{
    const struct timespec now = {0, 0};
    while (sigtimedwait(&set, nullptr, &now) != -1 || errno == EINTR) {
    }
    return errno == EAGAIN ? 0 : -1;
}

const sigset_t &sigchld_set()
{
    static sigset_t set;
    static bool made = false;
    if (!made) {
        (void)sigemptyset(&set);
        (void)sigaddset(&set, SIGCHLD);
        made = true;
    }
    return set;
}

void drain_sigchld()
{
    if (take_pending(sigchld_set()) != 0) {
        setup_failure("sigtimedwait");
    }
}

void check_thread_call(int error_number, const char *step)
{
    if (error_number != 0) {
        errno = error_number;
        setup_failure(step);
    }
}
