// SPDX-License-Identifier: MIT
// A tracer in which any thread may drive a tracee: each request is handed to
// the one thread that traces it. Every trial starts a child, has four threads
// read its registers through its tracer, hands the child over to a second
// tracer thread, reads them again through that one, and ends the child.
// It neither pins a tracer thread to its child's CPU, nor gives it a process
// of its own, nor stops the child with a seccomp filter: each saves time at
// many stops, and a child stopped only at its exec and its hand-over makes
// few; its tracer threads must be one process's to hand requests over
// (docs/tracers.md, which design for which load).
//
//   tracer-example [TRIALS]
//
// Prints the requests made and how many failed; exit status 0 when none did,
// 1 when some did, 2 when the tracer could not be set up.
#include "handover.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

enum { REQUESTERS = 4 };

// Without PTRACE_O_TRACESYSGOOD a syscall stop reads as a plain SIGTRAP and
// PTRACE_GET_SYSCALL_INFO reports no call; without PTRACE_O_TRACESECCOMP a
// call that a seccomp filter hands to the tracer fails with ENOSYS.
enum : long { TRACER_OPTIONS = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACESECCOMP };
// struct ptrace_syscall_info's size; its op is its first byte.
enum : long { SYSCALL_INFO_SIZE = 88 };

struct trial {
    struct tracer *tracer;
    pid_t pid;
    int made;
    int failed;
    int esrch;
};

// Runs on a tracer thread: that thread becomes the child's parent and tracer.
// error is the errno of the step that failed, the child's own where it
// failed before its exec; status is the wait's.
struct start_job {
    pid_t pid;
    int error;
    int status;
};

static void start_child(void *arg)
{
    auto *s = static_cast<struct start_job *>(arg);
    s->error = 0;
    // The child writes its errno here if it fails before its exec; the exec
    // closes it, and an empty read means the exec went through.
    int report[2];
    if (pipe2(report, O_CLOEXEC) == -1) {
        s->pid = -1;
        s->error = errno;
        return;
    }
    s->pid = fork();
    if (s->pid == -1) {
        s->error = errno;
        (void)close(report[0]);
        (void)close(report[1]);
        return;
    }
    if (s->pid == 0) {
        // Ends with the thread that forked it, whatever ends that thread.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
            const int error = errno;
            (void)write(report[1], &error, sizeof error);
            _exit(127);
        }
        execl("/bin/true", "/bin/true", static_cast<char *>(nullptr));
        const int error = errno;
        (void)write(report[1], &error, sizeof error);
        _exit(127);
    }
    (void)close(report[1]);
    int error = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &error, sizeof error)) == -1 && errno == EINTR) {
    }
    (void)close(report[0]);
    // The exec stops it, traced; a child that failed has exited. The wait is
    // by pid, and for this thread's own children and tracees alone.
    if (waitpid(s->pid, &s->status, __WALL | __WNOTHREAD) == -1 ||
        (got != static_cast<ssize_t>(sizeof error) && WIFSTOPPED(s->status) &&
         ptrace(PTRACE_SETOPTIONS, s->pid, nullptr, TRACER_OPTIONS) == -1)) {
        s->error = errno;
        (void)kill(s->pid, SIGKILL);
        while (waitpid(s->pid, nullptr, __WALL) == -1 && errno == EINTR) {
        }
    } else if (got == static_cast<ssize_t>(sizeof error)) {
        s->error = error;
    }
}

// Runs on the new tracer's thread: the old one has detached with SIGSTOP,
// so the child stays stopped until it is attached and reports a stop.
// Options are the tracer's and end with it, so the new one sets them again,
// and proves it: its next syscall stop must read as one.
struct attach_job {
    pid_t pid;
    int error;
};

// Resumes the child to its next syscall stop: 0 when that stop reads as
// one, or an error number.
static int next_syscall_stop(pid_t pid)
{
    int status = 0;
    unsigned char info[SYSCALL_INFO_SIZE];
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == -1 || waitpid(pid, &status, __WALL | __WNOTHREAD) == -1 ||
        ptrace(PTRACE_GET_SYSCALL_INFO, pid, SYSCALL_INFO_SIZE, info) == -1) {
        return errno;
    }
    return WIFSTOPPED(status) && info[0] == PTRACE_SYSCALL_INFO_ENTRY ? 0 : EPROTO;
}

static void attach_child(void *arg)
{
    auto *a = static_cast<struct attach_job *>(arg);
    int status = 0;
    a->error = 0;
    if (ptrace(PTRACE_SEIZE, a->pid, nullptr, TRACER_OPTIONS) == -1 ||
        waitpid(a->pid, &status, __WALL | __WNOTHREAD) == -1) {
        a->error = errno;
    } else if (!WIFSTOPPED(status)) {
        a->error = ECHILD;
    } else {
        a->error = next_syscall_stop(a->pid);
    }
}

// One requester: reads the child's general registers as any thread would.
struct requester {
    pthread_t thread;
    const struct trial *trial;
    int error;
};

static void *read_registers(void *arg)
{
    auto *r = static_cast<struct requester *>(arg);
    unsigned char regs[1024];
    struct iovec iov = {regs, sizeof regs};
    errno = 0;
    const long result =
        tracer_ptrace(r->trial->tracer, PTRACE_GETREGSET, r->trial->pid, reinterpret_cast<void *>(NT_PRSTATUS), &iov);
    r->error = result == -1 ? errno : 0;
    return nullptr;
}

// REQUESTERS threads at once, each with one request.
static void read_from_threads(struct trial *t)
{
    struct requester requesters[REQUESTERS];
    int started = 0;
    for (; started < REQUESTERS; started++) {
        requesters[started].trial = t;
        requesters[started].error = 0;
        if (pthread_create(&requesters[started].thread, nullptr, read_registers, &requesters[started]) != 0) {
            break;
        }
    }
    t->made += started;
    for (int i = 0; i < started; i++) {
        (void)pthread_join(requesters[i].thread, nullptr);
        if (requesters[i].error != 0) {
            t->failed++;
            t->esrch += requesters[i].error == ESRCH;
        }
    }
}

static void kill_and_reap(pid_t pid)
{
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, __WALL) == -1 && errno == EINTR) {
    }
}

// One trial; its requests are added to the totals.
static int run_trial(struct tracer *first, struct tracer *second, struct trial *totals)
{
    struct start_job s = {0, 0, 0};
    int error = tracer_run(first, start_child, &s);
    if (error != 0 || s.error != 0) {
        errno = error != 0 ? error : s.error;
        perror("starting the child");
        return -1;
    }
    // Reaped already, by the wait that found it not stopped.
    if (!WIFSTOPPED(s.status)) {
        (void)fprintf(stderr, "starting the child: not stopped: wait status %#x\n", static_cast<unsigned>(s.status));
        return -1;
    }
    struct trial t = {first, s.pid, 0, 0, 0};
    read_from_threads(&t);

    struct attach_job a = {s.pid, 0};
    t.made++;
    errno = 0;
    if (tracer_ptrace(first, PTRACE_DETACH, s.pid, nullptr, reinterpret_cast<void *>(SIGSTOP)) == -1) {
        a.error = errno;
    } else {
        error = tracer_run(second, attach_child, &a);
        if (error != 0) {
            a.error = error;
        }
    }
    if (a.error != 0) {
        t.failed++;
        t.esrch += a.error == ESRCH;
    } else {
        t.tracer = second;
        read_from_threads(&t);
    }
    kill_and_reap(s.pid);
    totals->made += t.made;
    totals->failed += t.failed;
    totals->esrch += t.esrch;
    return 0;
}

// TRIALS, a whole number above 0, or 1 without it: 0 for anything else, an
// option (which getopt names), a second operand or a number with more after it.
static long trials_from(int argc, char *argv[])
{
    if (getopt(argc, argv, "") != -1) {  // NOLINT(concurrency-mt-unsafe): before any thread starts
        return 0;
    }
    if (optind == argc) {
        return 1;
    }
    if (optind + 1 != argc) {
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    const long trials = strtol(argv[optind], &end, 10);
    return end == argv[optind] || *end != '\0' || errno != 0 ? 0 : trials;
}

int main(int argc, char *argv[])
{
    const long trials = trials_from(argc, argv);
    if (trials < 1) {
        (void)fprintf(stderr, "usage: %s [TRIALS]\n", argv[0]);
        return 2;
    }
    struct tracer first {};
    struct tracer second {};
    int error = tracer_start(&first, HANDOVER_SPIN_NS);
    if (error != 0) {
        errno = error;
        perror("starting a tracer thread");
        return 2;
    }
    error = tracer_start(&second, HANDOVER_SPIN_NS);
    if (error != 0) {
        errno = error;
        perror("starting a tracer thread");
        (void)tracer_stop(&first);
        return 2;
    }
    struct trial totals = {nullptr, 0, 0, 0, 0};
    int status = 0;
    for (long i = 0; i < trials && status == 0; i++) {
        status = run_trial(&first, &second, &totals) == 0 ? 0 : 2;
    }
    (void)tracer_stop(&second);
    (void)tracer_stop(&first);
    (void)printf("requests %d, failed %d, ESRCH %d\n", totals.made, totals.failed, totals.esrch);
    if (status == 0 && totals.failed != 0) {
        status = 1;
    }
    return status;
}
