// SPDX-License-Identifier: MIT
// The one engine that asks any script's steps, and the requests it sends.
#include "script.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// PTRACE_GETREGS (and PTRACE_SETREGS) where the kernel has it: x86, 32-bit
// Arm and POWER. riscv64's C library names it too, but its kernel answers EIO
// to it.
#if defined(__x86_64__) || defined(__i386__) || defined(__arm__) || defined(__powerpc__)
#define RULES_HAVE_GETREGS 1
#else
#define RULES_HAVE_GETREGS 0
#endif

// PTRACE_PEEKUSER is asked everywhere: on arm64 and riscv64, which have no
// user area, its EIO from the tracer thread is an answer too.
const struct request requests[] = {
    {PTRACE_PEEKUSER, "PTRACE_PEEKUSER", ARGUMENT_NONE},
    {PTRACE_PEEKDATA, "PTRACE_PEEKDATA", ARGUMENT_PEEK_ADDRESS},
#if RULES_HAVE_GETREGS
    {PTRACE_GETREGS, "PTRACE_GETREGS", ARGUMENT_REGISTERS},
#endif
    {PTRACE_GETREGSET, "PTRACE_GETREGSET", ARGUMENT_REGISTER_SET},
    {PTRACE_SETOPTIONS, "PTRACE_SETOPTIONS", ARGUMENT_OPTIONS},
    {PTRACE_INTERRUPT, "PTRACE_INTERRUPT", ARGUMENT_NONE},
    {PTRACE_CONT, "PTRACE_CONT", ARGUMENT_NONE},
    {PTRACE_DETACH, "PTRACE_DETACH", ARGUMENT_NONE},
    {PTRACE_KILL, "PTRACE_KILL", ARGUMENT_NONE},
    {PTRACE_ATTACH, "PTRACE_ATTACH", ARGUMENT_NONE},
    {PTRACE_SEIZE, "PTRACE_SEIZE", ARGUMENT_NONE},
    {PTRACE_GETEVENTMSG, "PTRACE_GETEVENTMSG", ARGUMENT_EVENT_MESSAGE},
    {PTRACE_GETSIGINFO, "PTRACE_GETSIGINFO", ARGUMENT_SIGNAL_INFO},
#if RULES_HAVE_GETREGS
    {PTRACE_SETREGS, "PTRACE_SETREGS", ARGUMENT_SAME_REGISTERS},
#endif
    {PTRACE_SYSCALL, "PTRACE_SYSCALL", ARGUMENT_NONE},
    {PTRACE_LISTEN, "PTRACE_LISTEN", ARGUMENT_NONE},
    {PTRACE_GET_SYSCALL_INFO, "PTRACE_GET_SYSCALL_INFO", ARGUMENT_SYSCALL_INFO},
};
const size_t request_count = sizeof requests / sizeof requests[0];

const struct request peekuser_request = {PTRACE_PEEKUSER, "PTRACE_PEEKUSER", ARGUMENT_NONE};
const struct request cont_request = {PTRACE_CONT, "PTRACE_CONT", ARGUMENT_NONE};
const struct request listen_request = {PTRACE_LISTEN, "PTRACE_LISTEN", ARGUMENT_NONE};
const struct request detach_sigstop_request = {PTRACE_DETACH, "PTRACE_DETACH", ARGUMENT_SIGSTOP};
const struct request seize_request = {PTRACE_SEIZE, "PTRACE_SEIZE", ARGUMENT_NONE};
const struct request attach_request = {PTRACE_ATTACH, "PTRACE_ATTACH", ARGUMENT_NONE};
const struct request syscall_request = {PTRACE_SYSCALL, "PTRACE_SYSCALL", ARGUMENT_NONE};
const struct request interrupt_request = {PTRACE_INTERRUPT, "PTRACE_INTERRUPT", ARGUMENT_NONE};

static const char *const asker_names[] = {"child", "tracer", "main", "other"};

// Room for any architecture's general registers: PTRACE_GETREGSET is told
// the size, PTRACE_GETREGS writes its architecture's whole set.
enum { register_words = 128 };

// What a script's steps share: its child, a pidfd and /proc/PID/mem of it
// once a step has opened them, and whether a step has reaped it.
struct run {
    struct child child;
    int pidfd;
    int mem;
    bool reaped;
    // The word that a write puts back where it was, as the tracer read it.
    unsigned long word;
    unsigned long writable;  // the child's first writable mapping, once a step needs it
    // What the tracer thread read, for PTRACE_SETREGS to write back as it was.
    unsigned long regs[register_words];
};

// What one step saw, in the raw: put into words by the main thread alone.
struct outcome {
    int error;
    pid_t returned;
    int status;
    siginfo_t info;
    long value;
    struct signalfd_siginfo signal;
};

struct step_job {
    const struct step *step;
    struct run *run;
    struct outcome outcome;
};

// A request as a tracer sends it; the peeks return data, so only errno can
// tell that they failed.
static void send_request(const struct request &request, struct run *run, struct outcome *outcome)
{
    unsigned long regs[register_words];
    struct iovec regset = {regs, sizeof regs};
    // Written by the kernel alone.
    // cppcheck-suppress unreadVariable
    unsigned long message = 0;
    siginfo_t info;
    unsigned long long syscall_info[32];
    void *address = nullptr;
    void *data = nullptr;
    switch (request.argument) {
    case ARGUMENT_NONE:
        break;
    case ARGUMENT_PEEK_ADDRESS:
        address = reinterpret_cast<void *>(run->child.peek_address);  // NOLINT(performance-no-int-to-ptr)
        break;
    case ARGUMENT_REGISTERS:
        data = regs;
        break;
    case ARGUMENT_SAME_REGISTERS:
        data = run->regs;
        break;
    case ARGUMENT_REGISTER_SET:
        address = reinterpret_cast<void *>(NT_PRSTATUS);  // NOLINT(performance-no-int-to-ptr)
        data = &regset;
        break;
    case ARGUMENT_OPTIONS:
        data = reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD);  // NOLINT(performance-no-int-to-ptr)
        break;
    case ARGUMENT_EVENT_MESSAGE:
        data = &message;
        break;
    case ARGUMENT_SIGNAL_INFO:
        data = &info;
        break;
    case ARGUMENT_SYSCALL_INFO:
        address = reinterpret_cast<void *>(sizeof syscall_info);  // NOLINT(performance-no-int-to-ptr)
        data = syscall_info;
        break;
    case ARGUMENT_SIGSTOP:
        data = reinterpret_cast<void *>(SIGSTOP);  // NOLINT(performance-no-int-to-ptr)
        break;
    }
    errno = 0;
    const long result = ptrace(request.number, run->child.pid, address, data);
    outcome->error = result == -1 ? errno : 0;
}

// A signal to this program is no answer of the child's.
static int waitid_through(idtype_t type, id_t id, siginfo_t *info, int flags)
{
    int error;
    info->si_pid = 0;
    do {
        error = waitid(type, id, info, flags) == 0 ? 0 : errno;
    } while (error == EINTR);
    return error;
}

static unsigned long address_of(const struct run &run, enum place place)
{
    return place == FIRST_MAPPING ? run.child.peek_address : run.writable;
}

// The child's memory through the calls that need no tracer: 0, or the
// error. A write puts back the word that is there.
static int access_memory(const struct step &step, struct run *run)
{
    const unsigned long address = address_of(*run, static_cast<enum place>(step.argument));
    unsigned long word = run->word;
    struct iovec local = {&word, sizeof word};
    struct iovec remote = {reinterpret_cast<void *>(address), sizeof word};  // NOLINT(performance-no-int-to-ptr)
    const auto offset = static_cast<off_t>(address);
    ssize_t n = -1;
    if (step.operation == VM_READV) {
        n = process_vm_readv(run->child.pid, &local, 1, &remote, 1, 0);
    } else if (step.operation == VM_WRITEV) {
        n = process_vm_writev(run->child.pid, &local, 1, &remote, 1, 0);
    } else if (step.operation == MEM_OPEN) {
        char path[32];
        (void)snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(run->child.pid));
        run->mem = open(path, O_RDWR | O_CLOEXEC);
        return run->mem == -1 ? errno : 0;
    } else if (step.operation == MEM_PREAD) {
        n = pread(run->mem, &word, sizeof word, offset);
    } else {
        n = pwrite(run->mem, &word, sizeof word, offset);
    }
    if (n == -1) {
        return errno;
    }
    // Part of a word is no answer of the kernel's rules.
    return n == static_cast<ssize_t>(sizeof word) ? 0 : EIO;
}

// pidfd_getfd (whose descriptor is closed at once) or pidfd_send_signal
// through a pidfd of the child, opened once for the script; a kernel without
// pidfds answers so.
static int use_pidfd(const struct step &step, struct run *run)
{
    if (run->pidfd == -1) {
        run->pidfd = static_cast<int>(syscall(SYS_pidfd_open, run->child.pid, 0));
        if (run->pidfd == -1) {
            return errno;
        }
    }
    if (step.operation == PIDFD_SIGNAL) {
        return syscall(SYS_pidfd_send_signal, run->pidfd, step.argument, nullptr, 0) == 0 ? 0 : errno;
    }
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, run->pidfd, 0, 0));
    if (fd == -1) {
        return errno;
    }
    (void)close(fd);
    return 0;
}

static int read_syscall(pid_t pid)
{
    char path[40];
    (void)snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return errno;
    }
    char text[256];
    const ssize_t n = read(fd, text, sizeof text);
    const int error = n == -1 ? errno : n == 0 ? ENODATA : 0;
    (void)close(fd);
    return error;
}

// SIGCHLD is blocked in every thread from the start, so that it waits to be
// read; one left by an earlier child is taken first.
static void drain_sigchld()
{
    sigset_t chld;
    (void)sigemptyset(&chld);
    (void)sigaddset(&chld, SIGCHLD);
    const struct timespec now = {0, 0};
    while (sigtimedwait(&chld, nullptr, &now) != -1 || errno == EINTR) {
    }
    if (errno != EAGAIN) {
        setup_failure("sigtimedwait");
    }
}

// 0 and the SIGCHLD read, or EAGAIN where none came for this thread.
static int read_sigchld(struct signalfd_siginfo *signal)
{
    sigset_t chld;
    (void)sigemptyset(&chld);
    (void)sigaddset(&chld, SIGCHLD);
    const int fd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd == -1) {
        setup_failure("signalfd");
    }
    // The stop can be seen by its waiter a moment before its SIGCHLD is
    // sent: up to five seconds for it.
    struct pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, 5000) == -1) {
        if (errno != EINTR) {
            setup_failure("poll of a signalfd");
        }
    }
    ssize_t n;
    while ((n = read(fd, signal, sizeof *signal)) == -1 && errno == EINTR) {
    }
    const int error = n == -1 ? errno : 0;
    (void)close(fd);
    if (n != -1 && n != static_cast<ssize_t>(sizeof *signal)) {
        setup_failure_because("signalfd", "a short read");
    }
    if (error != 0 && error != EAGAIN) {
        errno = error;
        setup_failure("signalfd");
    }
    return error;
}

// The step itself, on the thread that asks it.
static void perform(void *arg)
{
    auto *job = static_cast<struct step_job *>(arg);
    const struct step &step = *job->step;
    struct run *run = job->run;
    struct outcome *outcome = &job->outcome;
    const pid_t pid = run->child.pid;
    switch (step.operation) {
    case TRACING_ITSELF:
        break;
    case REQUEST:
        send_request(*step.request, run, outcome);
        break;
    case WAITPID:
        outcome->returned = wait_through(pid, &outcome->status, step.argument);
        outcome->error = outcome->returned == -1 ? errno : 0;
        break;
    case WAITID_PIDFD:
        if (run->pidfd == -1) {
            run->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        }
        // A kernel without pidfds answers so.
        outcome->error = run->pidfd == -1
                             ? errno
                             : waitid_through(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(run->pidfd),
                                              &outcome->info, step.argument);
        break;
    case WAITID:
        outcome->error = waitid_through(P_PID, static_cast<id_t>(pid), &outcome->info, step.argument);
        break;
    case STATUS_PID:
        outcome->value = status_field(pid, step.field);
        break;
    case VM_READV:
    case VM_WRITEV:
    case MEM_OPEN:
    case MEM_PREAD:
    case MEM_PWRITE:
        outcome->error = access_memory(step, run);
        break;
    case PIDFD_GETFD:
    case PIDFD_SIGNAL:
        outcome->error = use_pidfd(step, run);
        break;
    case READ_SYSCALL:
        outcome->error = read_syscall(pid);
        break;
    case KILL:
        outcome->error = kill(pid, step.argument) == 0 ? 0 : errno;
        break;
    case DRAIN_SIGCHLD:
        drain_sigchld();
        break;
    case SIGNALFD_READ:
        outcome->error = read_sigchld(&outcome->signal);
        break;
    }
}

#if RULES_HAVE_GETREGS
// On the tracer thread: the registers that PTRACE_SETREGS writes back.
static void read_registers(void *arg)
{
    auto *run = static_cast<struct run *>(arg);
    if (ptrace(PTRACE_GETREGS, run->child.pid, nullptr, run->regs) == -1) {
        setup_failure("PTRACE_GETREGS");
    }
}
#endif

static bool is_memory(enum operation operation)
{
    return operation == VM_READV || operation == VM_WRITEV || operation == MEM_OPEN || operation == MEM_PREAD ||
           operation == MEM_PWRITE;
}

// On the tracer thread: the word that a write puts back.
static void read_word(void *arg)
{
    auto *job = static_cast<struct step_job *>(arg);
    struct run *run = job->run;
    const unsigned long address = address_of(*run, static_cast<enum place>(job->step->argument));
    errno = 0;
    void *const at = reinterpret_cast<void *>(address);  // NOLINT(performance-no-int-to-ptr)
    const long word = ptrace(PTRACE_PEEKDATA, run->child.pid, at, nullptr);
    if (word == -1 && errno != 0) {
        setup_failure("PTRACE_PEEKDATA");
    }
    run->word = static_cast<unsigned long>(word);
}

static struct worker *worker_for(enum asker from)
{
    return from == FROM_TRACER ? &tracer : from == FROM_OTHER ? &other : nullptr;
}

static const char *describe_sigchld(const struct signalfd_siginfo &signal, pid_t child, char *text, size_t size)
{
    static const struct {
        int code;
        const char *name;
    } codes[] = {{CLD_EXITED, "CLD_EXITED"},   {CLD_KILLED, "CLD_KILLED"},   {CLD_DUMPED, "CLD_DUMPED"},
                 {CLD_TRAPPED, "CLD_TRAPPED"}, {CLD_STOPPED, "CLD_STOPPED"}, {CLD_CONTINUED, "CLD_CONTINUED"}};
    const char *code = "another code";
    for (const auto &known : codes) {
        if (known.code == signal.ssi_code) {
            code = known.name;
        }
    }
    (void)snprintf(text, size, "SIGCHLD of %s, %s",
                   static_cast<pid_t>(signal.ssi_pid) == child ? "the child" : "another process", code);
    return text;
}

static const char *describe(const struct step_job &job, char *text, size_t size)
{
    const struct outcome &outcome = job.outcome;
    const struct child &child = job.run->child;
    switch (job.step->operation) {
    case TRACING_ITSELF:
        return answer_for(child.refused, text, size);
    case REQUEST:
        break;
    case WAITPID:
        return outcome.error != 0 ? answer_for(outcome.error, text, size)
                                  : describe_wait(outcome.returned, outcome.status, text, size);
    case WAITID_PIDFD:
    case WAITID:
        return outcome.error != 0 ? answer_for(outcome.error, text, size) : describe_event(outcome.info, text, size);
    case STATUS_PID:
        // A grandchild's "the child" is its parent.
        return pid_word(outcome.value, child.parent != 0 ? child.parent : child.pid);
    case SIGNALFD_READ:
        return outcome.error != 0 ? "nothing in 5 s" : describe_sigchld(outcome.signal, child.pid, text, size);
    default:
        break;
    }
    return answer_for(outcome.error, text, size);
}

static bool worked(const struct step_job &job)
{
    const struct outcome &outcome = job.outcome;
    switch (job.step->operation) {
    case TRACING_ITSELF:
        return job.run->child.refused == 0;
    case REQUEST:
    case WAITPID:
        return outcome.error == 0;
    case WAITID_PIDFD:
        return job.run->pidfd != -1;
    case WAITID:
        return outcome.error == 0 && outcome.info.si_code == CLD_STOPPED;
    case STATUS_PID:
    case DRAIN_SIGCHLD:
    case SIGNALFD_READ:
        break;
    default:
        return outcome.error == 0;
    }
    return true;
}

// Whether the step took the child's end, so that its pid may already be
// another's.
static bool reaped(const struct step_job &job)
{
    const struct outcome &outcome = job.outcome;
    const int flags = job.step->argument;
    if (job.step->operation == WAITPID) {
        return outcome.returned == job.run->child.pid && !WIFSTOPPED(outcome.status);
    }
    const bool waitid_reaps = job.step->operation == WAITID_PIDFD || job.step->operation == WAITID;
    const bool ended =
        outcome.info.si_code == CLD_EXITED || outcome.info.si_code == CLD_KILLED || outcome.info.si_code == CLD_DUMPED;
    return waitid_reaps && (flags & WEXITED) != 0 && (flags & WNOWAIT) == 0 && outcome.error == 0 &&
           outcome.info.si_pid != 0 && ended;
}

// The steps from first on one child, made for them.
static void run_steps(const struct script &script, size_t first, size_t count)
{
    struct run run = {make_child(script.kind, script.stop, DIES_WITH_ITS_THREAD), -1, -1, false, 0, 0, {}};
    bool asked = false;
    bool step_worked = false;
    for (size_t i = first; i < first + count; ++i) {
        const struct step &step = script.steps[i];
        struct step_job job = {&step, &run, {}};
        const bool open = step.operation == TRACING_ITSELF ||
                          (run.child.pid != 0 && (step.gate == ALWAYS || (step.gate == AFTER_ASKED && asked) ||
                                                  (step.gate == AFTER_WORKED && step_worked)));
        if (open && is_memory(step.operation) && step.argument == WRITABLE_MAPPING && run.writable == 0) {
            run.writable = writable_mapping(run.child.pid);
        }
        // Only a word the asking ABI can name is a question.
        const bool nameable = step.operation == REQUEST
                                  ? step.request->argument != ARGUMENT_PEEK_ADDRESS || run.child.peek_address != 0
                              : is_memory(step.operation) && step.operation != MEM_OPEN
                                  ? address_of(run, static_cast<enum place>(step.argument)) != 0
                                  : true;
        asked = open && nameable;
        char text[96];
        const char *answer = "not asked";
        if (asked) {
#if RULES_HAVE_GETREGS
            if (step.operation == REQUEST && step.request->argument == ARGUMENT_SAME_REGISTERS) {
                run_on(&tracer, read_registers, &run);
            }
#endif
            if (step.operation == VM_WRITEV || step.operation == MEM_PWRITE) {
                struct step_job read = {&step, &run, {}};
                run_on(&tracer, read_word, &read);
            }
            ask_from(worker_for(step.from), perform, &job);
            if (reaped(job)) {
                forget_child(run.child.pid);
                run.reaped = true;
            }
            answer = describe(job, text, sizeof text);
        }
        step_worked = asked && worked(job);
        if (step.text != nullptr) {
            print_line(script.kind, asker_names[step.from], step.text, answer);
        }
    }
    if (run.pidfd != -1) {
        (void)close(run.pidfd);
    }
    if (run.mem != -1) {
        (void)close(run.mem);
    }
    if (run.child.parent != 0) {
        kill_and_reap(run.child.parent);
    }
    if (run.child.pid != 0 && !run.reaped) {
        kill_and_reap(run.child.pid);
    }
}

void run_script(const struct script &script)
{
    if (script.use == ONE_CHILD) {
        run_steps(script, 0, script.count);
        return;
    }
    for (size_t i = 0; i < script.count; ++i) {
        run_steps(script, i, 1);
    }
}
