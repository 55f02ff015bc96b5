// SPDX-License-Identifier: MIT
// The main thread: asks each question on a fresh child, from the thread that
// traces it, from itself and from a third thread, and prints one line per
// question: CHILD, FROM, QUESTION and the kernel's ANSWER, TAB separated.
#include "rules_state.h"

#include <elf.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *const child_names[] = {"traced", "seized"};

// ptrace's request argument: an enumeration in glibc, an int in musl.
using ptrace_request = decltype(PTRACE_PEEKUSER);

struct request {
    ptrace_request number;
    const char *name;
};

// PTRACE_GETREGS where the kernel has it: x86, 32-bit Arm and POWER.
// riscv64's C library names it too, but its kernel answers EIO to it.
#if defined(__x86_64__) || defined(__i386__) || defined(__arm__) || defined(__powerpc__)
#define RULES_HAVE_GETREGS 1
#else
#define RULES_HAVE_GETREGS 0
#endif

// PTRACE_PEEKUSER is asked everywhere: on arm64 and riscv64, which have no
// user area, its EIO from the tracer thread is an answer too.
static const struct request requests[] = {
    {PTRACE_PEEKUSER, "PTRACE_PEEKUSER"},   {PTRACE_PEEKDATA, "PTRACE_PEEKDATA"},
#if RULES_HAVE_GETREGS
    {PTRACE_GETREGS, "PTRACE_GETREGS"},
#endif
    {PTRACE_GETREGSET, "PTRACE_GETREGSET"}, {PTRACE_SETOPTIONS, "PTRACE_SETOPTIONS"},
    {PTRACE_INTERRUPT, "PTRACE_INTERRUPT"}, {PTRACE_CONT, "PTRACE_CONT"},
    {PTRACE_DETACH, "PTRACE_DETACH"},       {PTRACE_KILL, "PTRACE_KILL"},
    {PTRACE_ATTACH, "PTRACE_ATTACH"},       {PTRACE_SEIZE, "PTRACE_SEIZE"},
};

// The errors these calls can give, by name; any other by number.
static const struct {
    int number;
    const char *name;
} error_names[] = {
    {EPERM, "EPERM"},   {ESRCH, "ESRCH"}, {EIO, "EIO"},       {EFAULT, "EFAULT"}, {EINVAL, "EINVAL"},
    {ECHILD, "ECHILD"}, {EBUSY, "EBUSY"}, {EAGAIN, "EAGAIN"}, {ENOSYS, "ENOSYS"}, {EACCES, "EACCES"},
};

static void print_line(enum child_kind kind, const char *from, const char *question, const char *answer)
{
    (void)printf("%s\t%s\t%s\t%s\n", child_names[kind], from, question, answer);
}

// "ok", or the error's name and the C library's description of it.
static const char *answer_for(int error, char *text, size_t size)
{
    if (error == 0) {
        return "ok";
    }
    const char *name = nullptr;
    for (const auto &known : error_names) {
        if (known.number == error) {
            name = known.name;
        }
    }
    // Only the main thread describes errors.
    const char *description = strerror(error);  // NOLINT(concurrency-mt-unsafe)
    if (name != nullptr) {
        (void)snprintf(text, size, "%s (%s)", name, description);
    } else {
        (void)snprintf(text, size, "errno %d (%s)", error, description);
    }
    return text;
}

struct question {
    const struct request *request;
    struct child child;
    int error;
};

// A request as a tracer sends it; the peeks return data, so only errno can
// tell that they failed.
static void ask(void *arg)
{
    auto *q = static_cast<struct question *>(arg);
    // Room for any architecture's general registers: PTRACE_GETREGSET is told
    // the size, PTRACE_GETREGS writes its architecture's whole set.
    unsigned long regs[128];
    struct iovec regset = {regs, sizeof regs};
    // ptrace takes the child's address, the register set's type and the
    // options as pointers.
    void *address = nullptr;
    void *data = nullptr;
    if (q->request->number == PTRACE_PEEKDATA) {
        address = reinterpret_cast<void *>(q->child.peek_address);  // NOLINT(performance-no-int-to-ptr)
#if RULES_HAVE_GETREGS
    } else if (q->request->number == PTRACE_GETREGS) {
        data = regs;
#endif
    } else if (q->request->number == PTRACE_GETREGSET) {
        address = reinterpret_cast<void *>(NT_PRSTATUS);  // NOLINT(performance-no-int-to-ptr)
        data = &regset;
    } else if (q->request->number == PTRACE_SETOPTIONS) {
        data = reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD);  // NOLINT(performance-no-int-to-ptr)
    }
    errno = 0;
    const long result = ptrace(q->request->number, q->child.pid, address, data);
    q->error = result == -1 ? errno : 0;
}

// Runs a question's job on the asking thread: a worker, or (nullptr) the main
// thread itself.
static void ask_from(struct worker *from, void (*job)(void *), void *arg)
{
    if (from == nullptr) {
        job(arg);
    } else {
        run_on(from, job, arg);
    }
}

// Every request from one thread, each on a fresh child.
static void ask_requests(enum child_kind kind, struct worker *from, const char *from_name)
{
    for (const auto &request : requests) {
        struct question q = {&request, make_child(kind, 1), 0};
        char text[96];
        if (q.child.pid == 0) {
            print_line(kind, from_name, request.name, "not asked");
            continue;
        }
        ask_from(from, ask, &q);
        print_line(kind, from_name, request.name, answer_for(q.error, text, sizeof text));
        kill_and_reap(q.child.pid);
    }
}

// The signals a child of this program can stop or end by, by name.
static const char *signal_name(int signo, char *text, size_t size)
{
    static const struct {
        int number;
        const char *name;
    } names[] = {{SIGTRAP, "SIGTRAP"}, {SIGKILL, "SIGKILL"}, {SIGSTOP, "SIGSTOP"}, {SIGSYS, "SIGSYS"}};
    for (const auto &known : names) {
        if (known.number == signo) {
            return known.name;
        }
    }
    (void)snprintf(text, size, "signal %d", signo);
    return text;
}

// What a wait reported, in words.
static const char *describe_wait(pid_t returned, int status, char *text, size_t size)
{
    char signal_text[16];
    if (returned == 0) {
        return "nothing to report";
    }
    if (WIFSTOPPED(status)) {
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

struct wait_question {
    pid_t pid;
    int flags;
    pid_t returned;
    int status;
    int error;
};

static void wait_once(void *arg)
{
    auto *w = static_cast<struct wait_question *>(arg);
    w->returned = waitpid(w->pid, &w->status, w->flags);
    w->error = w->returned == -1 ? errno : 0;
}

// The stop is already there when the wait is asked, so it need not block.
static void ask_waits(struct worker *from, const char *from_name)
{
    static const struct {
        int flags;
        const char *name;
    } waits[] = {{WNOHANG | __WALL, "waitpid WNOHANG|__WALL"},
                 {WNOHANG | __WALL | __WNOTHREAD, "waitpid WNOHANG|__WALL|__WNOTHREAD"}};
    for (const auto &wait : waits) {
        const struct child child = make_child(TRACED, 0);
        if (child.pid == 0) {
            print_line(TRACED, from_name, wait.name, "not asked");
            continue;
        }
        struct wait_question w = {child.pid, wait.flags, 0, 0, 0};
        ask_from(from, wait_once, &w);
        char text[96];
        print_line(TRACED, from_name, wait.name,
                   w.error != 0 ? answer_for(w.error, text, sizeof text)
                                : describe_wait(w.returned, w.status, text, sizeof text));
        kill_and_reap(child.pid);
    }
}

// TracerPid in the child's status, or -1 where it cannot be read.
static long tracer_pid_of(pid_t pid)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *status = fopen(path, "re");
    if (status == nullptr) {
        return -1;
    }
    long tracer_pid = -1;
    char line[128];
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            tracer_pid = strtol(line + 10, nullptr, 10);
        }
    }
    (void)fclose(status);
    return tracer_pid;
}

static void pause_briefly()
{
    const struct timespec ten_ms = {0, 10L * 1000 * 1000};
    (void)nanosleep(&ten_ms, nullptr);
}

// What waitid saw, in the words of describe_wait.
static const char *describe_event(const siginfo_t &info, char *text, size_t size)
{
    char signal_text[16];
    if (info.si_pid == 0) {
        return "nothing to report";
    }
    if (info.si_code == CLD_EXITED) {
        (void)snprintf(text, size, "exited %d", info.si_status);
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        (void)snprintf(text, size, "killed by %s", signal_name(info.si_status, signal_text, sizeof signal_text));
    } else {
        (void)snprintf(text, size, "code %d, status %d", info.si_code, info.si_status);
    }
    return text;
}

// The tracer thread ends while the process lives: is the child still
// traced, does it run on to its end, and which thread is its parent now?
// The first two are waited for up to five seconds each: the thread's end
// reaches its tracees a moment after a join returns.
static void ask_tracer_exit()
{
    static const char traced_question[] = "TracerPid after the tracer thread's exit";
    static const char ended_question[] = "waitid WEXITED|WNOWAIT after the tracer thread's exit";
    static const char reap_question[] = "waitpid WNOHANG|__WALL|__WNOTHREAD after the tracer thread's exit";
    const struct child child = make_child(TRACED, 1);
    if (child.pid == 0) {
        print_line(TRACED, "main", traced_question, "not asked");
        print_line(TRACED, "main", ended_question, "not asked");
        print_line(TRACED, "other", reap_question, "not asked");
        print_line(TRACED, "main", reap_question, "not asked");
        return;
    }
    stop_worker(&tracer);
    char text[96];
    long tracer_pid = tracer_pid_of(child.pid);
    for (int i = 0; i < 500 && tracer_pid != 0; ++i) {
        pause_briefly();
        tracer_pid = tracer_pid_of(child.pid);
    }
    (void)snprintf(text, sizeof text, "%ld", tracer_pid);
    print_line(TRACED, "main", traced_question, text);

    // Seen, not reaped, so that the reaping can be asked next.
    siginfo_t info = {};
    int error = 0;
    for (int i = 0; i < 500; ++i) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
            error = errno;
            break;
        }
        if (info.si_pid != 0) {
            break;
        }
        pause_briefly();
    }
    print_line(TRACED, "main", ended_question,
               error != 0         ? answer_for(error, text, sizeof text)
               : info.si_pid == 0 ? "still running after 5 s"
                                  : describe_event(info, text, sizeof text));

    // Only the thread that is the child's parent now can reap it with
    // __WNOTHREAD; the third thread asks first, so that it cannot be
    // answered by the main thread's reaping.
    struct wait_question from_other = {child.pid, WNOHANG | __WALL | __WNOTHREAD, 0, 0, 0};
    run_on(&other, wait_once, &from_other);
    print_line(TRACED, "other", reap_question,
               from_other.error != 0 ? answer_for(from_other.error, text, sizeof text)
                                     : describe_wait(from_other.returned, from_other.status, text, sizeof text));
    struct wait_question from_main = {child.pid, WNOHANG | __WALL | __WNOTHREAD, 0, 0, 0};
    if (from_other.returned != child.pid) {
        wait_once(&from_main);
    }
    print_line(TRACED, "main", reap_question,
               from_other.returned == child.pid ? "not asked"
               : from_main.error != 0           ? answer_for(from_main.error, text, sizeof text)
                                      : describe_wait(from_main.returned, from_main.status, text, sizeof text));
    if ((from_other.returned == child.pid && !WIFSTOPPED(from_other.status)) ||
        (from_main.returned == child.pid && !WIFSTOPPED(from_main.status))) {
        // Reaped by a question itself: its pid may already be another's.
        forget_child(child.pid);
    } else {
        kill_and_reap(child.pid);
    }
}

int main(int /*argc*/, char ** /*argv*/)
{
    // Each line goes out as it is answered; a reader that has gone cannot
    // end the program before it has killed and reaped its children.
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, nullptr);

    start_worker(&tracer, "tracer");
    start_worker(&other, "other");

    // Whether the child can be traced at all, asked once; every question
    // depends on it.
    static const enum child_kind kinds[] = {TRACED, SEIZED};
    for (const enum child_kind kind : kinds) {
        const struct child first = make_child(kind, 1);
        char text[96];
        print_line(kind, kind == TRACED ? "child" : "tracer",
                   kind == TRACED ? "PTRACE_TRACEME" : "PTRACE_SEIZE+PTRACE_INTERRUPT",
                   answer_for(first.refused, text, sizeof text));
        if (first.pid != 0) {
            kill_and_reap(first.pid);
        }
        ask_requests(kind, &tracer, "tracer");
        ask_requests(kind, nullptr, "main");
        ask_requests(kind, &other, "other");
        if (kind == TRACED) {
            ask_waits(nullptr, "main");
            ask_waits(&other, "other");
        }
    }
    ask_tracer_exit();

    stop_worker(&other);
    kill_and_reap_all();
    return 0;
}
