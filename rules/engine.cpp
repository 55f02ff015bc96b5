// SPDX-License-Identifier: MIT
// The one engine that asks any script's steps: the table of requests, the
// table of operations, and the loop that gates, asks and prints each step.
#include "script.h"

#include "output.h"
#include "questions.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// Each asker's name in the lines, in the order of enum asker; the copy's
// is its thread's.
static constexpr struct name askers[] = {
    {FROM_CHILD, "child"},
    {FROM_TRACER, "tracer"},
    {FROM_MAIN, "main"},
    {FROM_OTHER, "other"},
    {FROM_SECOND_TRACER, "second-tracer"},
    {FROM_HELPER, "helper"},
    {FROM_HELPER_THREAD, "helper-thread"},
};
static_assert(in_enum_order(askers, FROM_COPY), "a name for each asker, in order");

// Room for any architecture's general registers: PTRACE_GETREGSET is told
// the size, PTRACE_GETREGS writes its architecture's whole set.
enum { register_words = 128 };

// A process that a script's steps are asked about, and what they keep of it:
// the places found in it, and whether a step has reaped it.
// While it is being made, the ends of its report pipe and of the pipe on
// which it is told to go on.
struct process {
    pid_t pid;
    bool reaped;
    unsigned long address[PLACE_COUNT];
    int report;
    int go;
};

// What a script's steps share.
// Whether its making made the child, and if not, the error of the step that
// failed: a refused request, or a helper that this build does not make;
// whether what the child forks is ended with its process group.
struct run {
    const struct script *script;
    bool made;
    int refused;
    bool group_ends;
    struct process processes[SUBJECT_COUNT];
    // The program's threads that a step ended, started again once the run
    // is over.
    struct worker *ended[2];
    // Whether this is the image that a step executed, whose one thread is
    // the one that executed and asks every step.
    bool executed;
    // What steps kept for later ones (enum kept); the descriptor and the
    // pidfd -1 until one is kept, and closed with the run.
    unsigned long word;
    unsigned long regs[register_words];
    int descriptor;
    int pidfd;
};

// The sweep's answers by kind, and the requests that gave each, up to a
// few; and how many gave an error of a kind beyond those.
enum { sweep_kinds = 8, sweep_named = 6, sweep_last = 0x42ff };
struct sweep_tally {
    struct {
        int error;
        int count;
        long first[sweep_named];
    } answers[sweep_kinds];
    int kind_count;
    int others;
};

// The start of struct ptrace_syscall_info, the same on every kernel that has
// the request; the C libraries name it each in a way of their own.
struct syscall_info {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instruction_pointer;
    uint64_t stack_pointer;
    uint64_t nr;  // at an entry or a seccomp stop
    uint64_t args[6];
    uint32_t ret_data;  // at a seccomp stop
    uint32_t reserved2;
};

// What one step saw, in the raw: put into words by the main thread alone.
struct outcome {
    int error;
    pid_t returned;
    int status;
    siginfo_t info;
    long value;
    struct signalfd_siginfo signal;
    struct sweep_tally sweep;
    long size;  // what PTRACE_GET_SYSCALL_INFO returned
    struct syscall_info syscall;
    // What a wait reported, from its status or its siginfo: whose event (0
    // for none), the process of the run's that it is, and whether it was a
    // stop or an end.
    pid_t reported;
    struct process *whose;
    bool stopped;
    bool ended;
};

struct step_job {
    const struct step *step;
    struct run *run;
    struct process *process;
    struct outcome outcome;
    int pidfd = -1;  // that a step on a pidfd goes through
};

static unsigned long address_of(const struct step_job &job)
{
    return job.process->address[job.step->place];
}

static void *as_pointer(unsigned long value)
{
    return reinterpret_cast<void *>(value);  // NOLINT(performance-no-int-to-ptr)
}

// The step's request; a template's step whose copy names none is a fault
// of the program's own.
static const struct request *request_of(const struct step &step, const struct script &script)
{
    const size_t row = request_row(step.request);
    if (row == request_count) {
        setup_failure_because(script.id, "its copy names no request");
    }
    return &requests[row];
}

// A request as a tracer sends it; the peeks return data, so only errno can
// tell that they failed.
static void send_request(struct step_job *job)
{
    const struct step &step = *job->step;
    const struct request &request = *request_of(step, *job->run->script);
    unsigned long regs[register_words];
    struct iovec regset = {regs, sizeof regs};
    // Written by the kernel alone: an event's message, kept as the step's
    // value.
    unsigned long message = 0;
    siginfo_t info;
    unsigned long long syscall_info[32];
    struct syscall_info skip = {};
    void *address = nullptr;
    void *data = nullptr;
    switch (request.argument) {
    case ARGUMENT_ITSELF:
    case ARGUMENT_NONE:
        break;
    case ARGUMENT_WORD:
        address = as_pointer(address_of(*job));
        break;
    case ARGUMENT_REGISTERS:
        data = step.kept == THE_REGISTERS ? job->run->regs : regs;
        break;
    case ARGUMENT_READ_REGISTERS:
        data = job->run->regs;
        break;
    case ARGUMENT_REGISTER_SET:
        address = as_pointer(NT_PRSTATUS);
        data = &regset;
        break;
    case ARGUMENT_OPTIONS:
        data = as_pointer(step.options);
        break;
    case ARGUMENT_EVENT_MESSAGE:
        data = &message;
        break;
    case ARGUMENT_SIGNAL_INFO:
        data = &info;
        break;
    case ARGUMENT_SYSCALL_INFO:
        address = as_pointer(sizeof syscall_info);
        data = syscall_info;
        break;
    case ARGUMENT_SKIP_CALL:
        // Unchecked: a thread that cannot read the stop cannot set it either,
        // and the set says why; what it sends then is op NONE, which no stop
        // can be set to.
        (void)ptrace(PTRACE_GET_SYSCALL_INFO, job->process->pid, as_pointer(sizeof skip), &skip);
        skip.nr = static_cast<uint64_t>(-1);
        address = as_pointer(sizeof skip);
        data = &skip;
        break;
    case ARGUMENT_SIGNAL:
        data = as_pointer(static_cast<unsigned long>(step.signal));
        break;
    }
    errno = 0;
    const long result = ptrace(static_cast<ptrace_request>(request.number), job->process->pid, address, data);
    job->outcome.error = result == -1 ? errno : 0;
    job->outcome.value = static_cast<long>(message);
    if (step.kept == THE_WORD && job->outcome.error == 0) {
        job->run->word = static_cast<unsigned long>(result);
    }
}

static void close_if_open(int *fd)
{
    if (*fd != -1) {
        (void)close(*fd);
        *fd = -1;
    }
}

// A descriptor that the step opened is kept in place of any kept before of
// its kind, or closed at once.
static void keep_or_close(const struct step_job &job, int fd, enum kept kind, int *kept)
{
    if (fd != -1 && (job.step->kept & kind) != 0) {
        close_if_open(kept);
        *kept = fd;
    } else if (fd != -1) {
        (void)close(fd);
    }
}

// The pidfd that the step goes through: the one kept, or a new one of its
// process where the step opens its own: 0, or the error of that open (a
// kernel without pidfds answers so).
static int take_pidfd(struct step_job *job)
{
    if (!job->step->opens_pidfd) {
        job->pidfd = job->run->pidfd;
        return 0;
    }
    job->pidfd = static_cast<int>(syscall(SYS_pidfd_open, job->process->pid, 0));
    return job->pidfd == -1 ? errno : 0;
}

// The step is done with it: one that it opened is kept, or closed.
static void put_pidfd(struct step_job *job)
{
    if (job->step->opens_pidfd) {
        keep_or_close(*job, job->pidfd, THE_PIDFD, &job->run->pidfd);
    }
}

// SIGALRM ends a bounded wait: it is blocked in every thread but the
// waiting one, and its handler does nothing, so that the wait fails with
// EINTR once the bound is reached.
static void bound_reached(int /*signo*/)
{
}

static const sigset_t &alarm_set()
{
    static sigset_t set;
    static bool made = false;
    if (!made) {
        (void)sigemptyset(&set);
        (void)sigaddset(&set, SIGALRM);
        made = true;
    }
    return set;
}

void block_bound_signal()
{
    check_thread_call(pthread_sigmask(SIG_BLOCK, &alarm_set(), nullptr), "pthread_sigmask");
}

// Each wait call's name, in the order of enum wait_call.
static constexpr struct name wait_calls[] = {{BY_WAITPID, "waitpid"}, {BY_WAITID, "waitid"}};
static_assert(in_enum_order(wait_calls, WAIT_CALL_COUNT), "a name for each wait call, in order");

// The pid that waitpid is given to wait for any child.
static constexpr pid_t any_child = -1;

// waitid's id type for each target, in the order of enum wait_target.
struct target_row {
    enum wait_target target;
    struct name idtype;
};
static constexpr struct target_row wait_targets[] = {
    {ITS_PID, NAMED(P_PID)}, {ANY_CHILD, NAMED(P_ALL)}, {ITS_PIDFD, NAMED(P_PIDFD)}};
static_assert(rows_in_order(wait_targets, &target_row::target, WAIT_TARGET_COUNT),
              "an id type for each wait target, in order");

// One try of the step's wait, with these flags: 0 or its error.
static int wait_once(struct step_job *job, int flags)
{
    const struct step &step = *job->step;
    struct outcome &outcome = job->outcome;
    if (step.call == BY_WAITPID) {
        outcome.returned = waitpid(step.target == ANY_CHILD ? any_child : job->process->pid, &outcome.status, flags);
        return outcome.returned == -1 ? errno : 0;
    }
    const id_t id = step.target == ITS_PIDFD   ? static_cast<id_t>(job->pidfd)
                    : step.target == ANY_CHILD ? 0
                                               : static_cast<id_t>(job->process->pid);
    outcome.info.si_pid = 0;
    return waitid(static_cast<idtype_t>(wait_targets[step.target].idtype.value), id, &outcome.info, flags) == 0 ? 0
                                                                                                                : errno;
}

// Given up after five seconds: its error is EINTR then. A late SIGALRM is
// taken, so that none is left.
static int wait_bounded(struct step_job *job)
{
    struct sigaction action = {};
    action.sa_handler = bound_reached;
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        setup_failure("sigaction SIGALRM");
    }
    check_thread_call(pthread_sigmask(SIG_UNBLOCK, &alarm_set(), nullptr), "pthread_sigmask");
    (void)alarm(5);
    const int error = wait_once(job, job->step->flags);
    (void)alarm(0);
    check_thread_call(pthread_sigmask(SIG_BLOCK, &alarm_set(), nullptr), "pthread_sigmask");
    if (take_pending(alarm_set()) != 0) {
        setup_failure("sigtimedwait");
    }
    return error;
}

static int wait_through_signals(struct step_job *job, int flags)
{
    int error;
    while ((error = wait_once(job, flags)) == EINTR) {
    }
    return error;
}

// Which of the script's processes a pid is: the one a wait for any child
// reported, or whose id an event's message gives; nullptr for none.
static struct process *process_with(struct run *run, long pid)
{
    for (struct process &process : run->processes) {
        if (pid != 0 && process.pid == pid) {
            return &process;
        }
    }
    return nullptr;
}

// What the wait reported, from its status or its siginfo.
static void read_report(struct step_job *job)
{
    const struct step &step = *job->step;
    struct outcome &outcome = job->outcome;
    if (outcome.error != 0) {
        return;
    }
    const int status = outcome.status;
    const int code = outcome.info.si_code;
    if (step.call == BY_WAITPID) {
        outcome.reported = outcome.returned;
        outcome.stopped = outcome.reported != 0 && WIFSTOPPED(status);
        outcome.ended = outcome.reported != 0 && (WIFEXITED(status) || WIFSIGNALED(status));
    } else {
        outcome.reported = outcome.info.si_pid;
        outcome.stopped = outcome.reported != 0 && (code == CLD_STOPPED || code == CLD_TRAPPED);
        outcome.ended = outcome.reported != 0 && (code == CLD_EXITED || code == CLD_KILLED || code == CLD_DUMPED);
    }
    if (outcome.reported != 0) {
        outcome.whose = step.target == ANY_CHILD ? process_with(job->run, outcome.reported) : job->process;
    }
}

// A wait along its three axes. An exec by a thread of the child's, reported
// under the child's id, ends the thread's own id (the step's .names), which
// is not signalled again.
static void wait_for(struct step_job *job)
{
    const struct step &step = *job->step;
    struct outcome &outcome = job->outcome;
    outcome.error = step.target == ITS_PIDFD ? take_pidfd(job) : 0;
    if (outcome.error != 0) {
        return;
    }
    switch (step.bound) {
    case UNBOUNDED:
        outcome.error = wait_through_signals(job, step.flags);
        break;
    case BOUNDED:
        outcome.error = wait_bounded(job);
        break;
    case POLLED:
        // A thread's end reaches its tracees a moment after its join returns.
        for (int i = 0; i < 500; ++i) {
            outcome.error = wait_through_signals(job, step.flags | WNOHANG);
            if (outcome.error != 0 || (step.call == BY_WAITPID ? outcome.returned : outcome.info.si_pid) != 0) {
                break;
            }
            pause_briefly();
        }
        break;
    }
    if (step.target == ITS_PIDFD) {
        put_pidfd(job);
    }
    read_report(job);
    const int exec_event = SIGTRAP | PTRACE_EVENT_EXEC << 8;
    if (step.names == SUBJECT_COUNT || step.call != BY_WAITPID) {
        return;
    }
    struct process *thread = &job->run->processes[step.names];
    if (outcome.whose == &job->run->processes[THE_CHILD] && outcome.stopped && outcome.status >> 8 == exec_event &&
        thread->pid != 0 && !thread->reaped) {
        forget_child(thread->pid);
        thread->reaped = true;
    }
}

// A message that names the process's own new child (a fork's) makes it the
// script's NEW_CHILD, for the steps after it; it ends with its parent's
// process group.
static void event_message_pid(struct step_job *job)
{
    send_request(job);
    const auto pid = static_cast<pid_t>(job->outcome.value);
    struct process *new_child = &job->run->processes[job->step->names];
    if (job->outcome.error == 0 && process_with(job->run, pid) == nullptr && new_child->pid == 0 &&
        status_field(pid, "PPid") == job->process->pid) {
        new_child->pid = pid;
    }
}

static void pidfd_open_for(struct step_job *job)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, job->process->pid, job->step->open_flags));
    job->outcome.error = fd == -1 ? errno : 0;
    keep_or_close(*job, fd, THE_PIDFD, &job->run->pidfd);
}

static void pidfd_poll(struct step_job *job)
{
    job->outcome.error = take_pidfd(job);
    if (job->outcome.error == 0) {
        struct pollfd ready = {job->pidfd, POLLIN, 0};
        job->outcome.returned = poll(&ready, 1, 0);
        job->outcome.error = job->outcome.returned == -1 ? errno : 0;
        put_pidfd(job);
    }
}

static void syscall_info_for(struct step_job *job)
{
    job->outcome.size = ptrace(static_cast<ptrace_request>(job->step->request), job->process->pid,
                               as_pointer(sizeof job->outcome.syscall), &job->outcome.syscall);
    job->outcome.error = job->outcome.size == -1 ? errno : 0;
}

// From stop to stop until the filtered call's syscall-entry stop, which
// PTRACE_GET_SYSCALL_INFO tells apart (its op needs PTRACE_O_TRACESYSGOOD),
// or until the process ends. The stops before it are the ABI's own start-up.
static void syscall_to_call(struct step_job *job)
{
    const pid_t pid = job->process->pid;
    for (int stops = 0; stops < 100000; ++stops) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == -1) {
            job->outcome.error = errno;
            return;
        }
        wait_for(job);
        if (job->outcome.error != 0 || !job->outcome.stopped) {
            return;
        }
        struct syscall_info info = {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, as_pointer(sizeof info), &info) == -1) {
            job->outcome.error = errno;
            return;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.nr == static_cast<uint64_t>(filtered_call)) {
            return;
        }
    }
    // Never met in practice; said as a bound, not as a stop at the call.
    job->outcome.error = E2BIG;
}

// The return value that a set at an exit stop gives the call.
enum { set_return_value = 4242 };

// The stop's own info with its return value set, then at once the asking
// thread's own getpid: whether that ran (its value 1) or was skipped (0), as
// where the kernel set the skip on the tracer rather than on its tracee.
static void set_return_then_call(struct step_job *job)
{
    const pid_t pid = job->process->pid;
    const long own = syscall(SYS_getpid);
    struct syscall_info info = {};
    // Unchecked, as a skip's read: the set says why it cannot be made.
    (void)ptrace(PTRACE_GET_SYSCALL_INFO, pid, as_pointer(sizeof info), &info);
    info.nr = set_return_value;  // the exit's rval, where the entry's nr is
    info.args[0] = 0;            // its is_error
    const long set = ptrace(static_cast<ptrace_request>(job->step->request), pid, as_pointer(sizeof info), &info);
    const int error = set == -1 ? errno : 0;
    const long next = syscall(SYS_getpid);
    job->outcome.error = error;
    job->outcome.value = next == own ? 1 : 0;
}

static const char *own_call_words(const struct step_job &job, char *text, size_t size)
{
    if (job.outcome.error != 0) {
        return answer_for(job.outcome.error, text, size);
    }
    return job.outcome.value == 1 ? "ok, then its own next call ran" : "ok, then its own next call was skipped";
}

static void read_status_pid(struct step_job *job)
{
    job->outcome.value = status_field(job->process->pid, job->step->field);
}

static void read_status_pid_released(struct step_job *job)
{
    read_status_pid(job);
    for (int i = 0; i < 500 && job->outcome.value != 0; ++i) {
        pause_briefly();
        read_status_pid(job);
    }
}

static void find_first_mapping(struct step_job *job)
{
    job->outcome.error = first_mapping(job->process->pid, &job->process->address[FIRST_MAPPING]);
}

static void find_writable_mapping(struct step_job *job)
{
    job->outcome.error = writable_mapping(job->process->pid, &job->process->address[WRITABLE_MAPPING]);
}

// Part of a word is no answer of the kernel's rules.
static int whole_word(ssize_t n)
{
    return n == -1 ? errno : n == static_cast<ssize_t>(sizeof(unsigned long)) ? 0 : EIO;
}

static void vm_readv(struct step_job *job)
{
    unsigned long word = 0;
    struct iovec local = {&word, sizeof word};
    struct iovec remote = {as_pointer(address_of(*job)), sizeof word};
    job->outcome.error = whole_word(process_vm_readv(job->process->pid, &local, 1, &remote, 1, 0));
}

static void vm_writev(struct step_job *job)
{
    unsigned long word = job->run->word;
    struct iovec local = {&word, sizeof word};
    struct iovec remote = {as_pointer(address_of(*job)), sizeof word};
    job->outcome.error = whole_word(process_vm_writev(job->process->pid, &local, 1, &remote, 1, 0));
}

static void mem_open(struct step_job *job)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(job->process->pid));
    const int fd = open(path, static_cast<int>(job->step->open_flags) | O_CLOEXEC);
    job->outcome.error = fd == -1 ? errno : 0;
    keep_or_close(*job, fd, THE_DESCRIPTOR, &job->run->descriptor);
}

static void mem_pread(struct step_job *job)
{
    unsigned long word = 0;
    const auto offset = static_cast<off_t>(address_of(*job));
    job->outcome.error = whole_word(pread(job->run->descriptor, &word, sizeof word, offset));
}

static void mem_pwrite(struct step_job *job)
{
    const unsigned long word = job->run->word;
    const auto offset = static_cast<off_t>(address_of(*job));
    job->outcome.error = whole_word(pwrite(job->run->descriptor, &word, sizeof word, offset));
}

// Its descriptor is closed at once.
static void pidfd_getfd(struct step_job *job)
{
    job->outcome.error = take_pidfd(job);
    if (job->outcome.error != 0) {
        return;
    }
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, job->pidfd, 0, 0));
    job->outcome.error = fd == -1 ? errno : 0;
    if (fd != -1) {
        (void)close(fd);
    }
    put_pidfd(job);
}

static void pidfd_signal(struct step_job *job)
{
    job->outcome.error = take_pidfd(job);
    if (job->outcome.error == 0) {
        job->outcome.error = syscall(SYS_pidfd_send_signal, job->pidfd, job->step->signal, nullptr, 0) != 0 ? errno : 0;
        put_pidfd(job);
    }
}

static void read_syscall(struct step_job *job)
{
    char path[40];
    (void)snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(job->process->pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        job->outcome.error = errno;
        return;
    }
    char text[256];
    const ssize_t n = read(fd, text, sizeof text);
    job->outcome.error = n == -1 ? errno : n == 0 ? ENODATA : 0;
    (void)close(fd);
}

static void send_kill(struct step_job *job)
{
    job->outcome.error = kill(job->process->pid, job->step->signal) == 0 ? 0 : errno;
}

static void drain(struct step_job * /*job*/)
{
    drain_sigchld();
}

// 0 and the SIGCHLD read, or EAGAIN where none came for this thread; a
// signalfd refused is this question's answer.
static void read_sigchld(struct step_job *job)
{
    const int fd = signalfd(-1, &sigchld_set(), SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd == -1) {
        job->outcome.error = errno;
        return;
    }
    // The stop can be seen by its waiter a moment before its SIGCHLD is
    // sent: up to five seconds for it.
    struct pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, 5000) == -1) {
        if (errno != EINTR) {
            setup_failure("poll of a signalfd");
        }
    }
    struct signalfd_siginfo *signal = &job->outcome.signal;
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
    job->outcome.error = error;
}

static void end_thread(struct step_job *job, struct worker *thread)
{
    stop_worker(thread);
    for (struct worker *&ended : job->run->ended) {
        if (ended == nullptr) {
            ended = thread;
            return;
        }
    }
}

static void end_tracer_thread(struct step_job *job)
{
    end_thread(job, &tracer);
}

static void end_other_thread(struct step_job *job)
{
    end_thread(job, &other);
}

// Yama's exception for a tracer that is not an ancestor: here, the helper,
// so that its attach is judged as any other tracer's is.
static void name_helper_tracer(struct step_job *job)
{
    job->outcome.error = prctl(PR_SET_PTRACER, static_cast<unsigned long>(helper.process), 0, 0, 0) == 0 ? 0 : errno;
}

// The one thread of the helper's that is not its leader.
static void name_helper_thread(struct step_job *job)
{
    job->outcome.error = prctl(PR_SET_PTRACER, static_cast<unsigned long>(helper_thread.tid), 0, 0, 0) == 0 ? 0 : errno;
}

// Every request number, on a child that the tracer thread traces: a request
// that the kernel took for its own would show. It cannot harm: Linux looks
// at the request only once the caller is the child's tracer
// (ptrace_check_attach), and gives every other thread ESRCH first; only
// PTRACE_ATTACH and PTRACE_SEIZE are looked at before, and they find the
// child traced (EPERM). So on Linux 6.18, where this was checked.
static void sweep(struct step_job *job)
{
    struct sweep_tally &tally = job->outcome.sweep;
    // Zeroed room for a request that reads or writes through its data, as a
    // checker of the call's arguments looks there first; PTRACE_SEIZE takes
    // its data as options, which must be valid for it to reach the child.
    static unsigned long buffer[512];
    for (long number = 1; number <= sweep_last; ++number) {
        void *data = number == PTRACE_SEIZE ? nullptr : buffer;
        errno = 0;
        const long result = ptrace(static_cast<ptrace_request>(number), job->process->pid, nullptr, data);
        const int error = result == -1 ? errno : 0;
        int k = 0;
        while (k < tally.kind_count && tally.answers[k].error != error) {
            ++k;
        }
        if (k == sweep_kinds) {
            ++tally.others;
            continue;
        }
        if (k == tally.kind_count) {
            tally.answers[tally.kind_count++].error = error;
        }
        if (tally.answers[k].count < sweep_named) {
            tally.answers[k].first[tally.answers[k].count] = number;
        }
        ++tally.answers[k].count;
    }
}

// The making's answer: no error, or the one that left the child unmade.
static void making_answer(struct step_job *job)
{
    job->outcome.error = job->run->refused;
}

// A making's own steps.

static void fork_for(struct step_job *job)
{
    const struct step &step = *job->step;
    job->process->pid =
        fork_child(step.program, step.life, &job->process->report, &job->process->go, &job->outcome.error);
    job->run->group_ends |= ends_with_its_group(step.program);
}

static void child_ready(struct step_job *job)
{
    job->outcome.error =
        await_child_step(job->process->pid, job->process->report, REPORT_READY, "waiting for the child to be ready");
}

// A thread that an event attached is reaped before its leader, whose end is
// not reported before it; a grandchild after its parent.
static void setup_wait(struct step_job *job)
{
    const struct step &step = *job->step;
    const struct expected seen = await_expected(job->process->pid, job->process->report, step.expect, step.flags);
    job->outcome.error = seen.refused;
    job->process->reaped = seen.reaped;
    const pid_t attached = seen.attached;
    if (attached != 0) {
        job->run->processes[step.names].pid = attached;
        if (step.expect == EXPECT_CLONE_EVENT) {
            remember_child_before(attached, job->process->pid);
        } else {
            remember_child(attached);
        }
    }
}

static void let_it_fork(struct step_job *job)
{
    write_byte(job->process->go, 'f', "letting the child fork");
}

static void start_second_tracer(struct step_job * /*job*/)
{
    start_worker(&second_tracer);
}

static void start_the_helper(struct step_job *job)
{
    if (helpers_made) {
        start_helper(&helper);
    } else {
        job->outcome.error = ENOSYS;
    }
}

static void start_the_helper_thread(struct step_job * /*job*/)
{
    start_helper_thread(&helper_thread);
}

static void exec_self(struct step_job *job)
{
    execute_program(*job->run->script, job->process->pid);
}

// How answers are put into words.

static const char *error_words(const struct step_job &job, char *text, size_t size)
{
    return answer_for(job.outcome.error, text, size);
}

// Each subject's, in the order of enum subject.
static constexpr struct name process_names[] = {
    {THE_CHILD, "the child"},
    {SECOND_TRACEE, "the second tracer's tracee"},
    {UNTRACED_CHILD, "main's untraced child"},
    {CHILD_THREAD, "the child's thread"},
    {OWN_THREAD, "the program's own thread"},
    {TRACER_THREAD, "the tracer thread"},
    {NEW_CHILD, "the child's new child"},
    {PARENT, "the child's parent"},
};
static_assert(in_enum_order(process_names, SUBJECT_COUNT), "a name for each subject, in order");

static const char *name_of(const struct step_job &job, long pid)
{
    const struct process *named = process_with(job.run, pid);
    return named == nullptr ? "another process" : process_names[named - job.run->processes].name;
}

static const char *message_pid_words(const struct step_job &job, char *text, size_t size)
{
    return job.outcome.error != 0 ? answer_for(job.outcome.error, text, size) : name_of(job, job.outcome.value);
}

// A bound reached, then an error, then what was reported, and whose event
// it was where the wait was for any child.
static const char *wait_answer(const struct step_job &job, char *text, size_t size)
{
    const struct step &step = *job.step;
    const struct outcome &outcome = job.outcome;
    if (step.bound == BOUNDED && outcome.error == EINTR) {
        return "nothing in 5 s";
    }
    if (step.bound == POLLED && outcome.error == 0 && outcome.reported == 0) {
        return "still running after 5 s";
    }
    if (outcome.error != 0) {
        return answer_for(outcome.error, text, size);
    }
    if (step.target != ANY_CHILD || outcome.reported == 0) {
        return step.call == BY_WAITPID ? describe_wait(outcome.returned, outcome.status, text, size)
                                       : describe_event(outcome.info, text, size);
    }
    char event[64];
    (void)snprintf(text, size, "%s, %s", name_of(job, outcome.reported),
                   step.call == BY_WAITPID ? describe_wait(outcome.returned, outcome.status, event, sizeof event)
                                           : describe_event(outcome.info, event, sizeof event));
    return text;
}

// A grandchild's "the child" is its parent.
static const char *pid_words(const struct step_job &job, char * /*text*/, size_t /*size*/)
{
    const pid_t parent = job.run->processes[PARENT].pid;
    return thread_or_process(job.outcome.value, parent != 0 ? parent : job.run->processes[THE_CHILD].pid);
}

static const char *sigchld_words(const struct step_job &job, char *text, size_t size)
{
    if (job.outcome.error != 0 && job.outcome.error != EAGAIN) {
        return error_words(job, text, size);
    }
    return job.outcome.error != 0 ? "nothing in 5 s"
                                  : describe_sigchld(job.outcome.signal, job.process->pid, text, size);
}

// Appends to a line, cutting it short when it is full.
static void append(char *text, size_t size, const char *part)
{
    const size_t used = strlen(text);
    (void)snprintf(text + used, size - used, "%s", part);
}

static const char *message_words(const struct step_job &job, char *text, size_t size)
{
    if (job.outcome.error != 0) {
        return answer_for(job.outcome.error, text, size);
    }
    (void)snprintf(text, size, "%#lx", static_cast<unsigned long>(job.outcome.value));
    return text;
}

static constexpr struct name syscall_info_ops[] = {NAMED(PTRACE_SYSCALL_INFO_NONE), NAMED(PTRACE_SYSCALL_INFO_ENTRY),
                                                   NAMED(PTRACE_SYSCALL_INFO_EXIT), NAMED(PTRACE_SYSCALL_INFO_SECCOMP)};
static_assert(distinct(syscall_info_ops), "one row an op");

// Its op, the call where the op names one, the filter's data at a seccomp
// stop, and the size that the kernel filled.
static const char *syscall_info_words(const struct step_job &job, char *text, size_t size)
{
    const struct outcome &outcome = job.outcome;
    if (outcome.error != 0) {
        return answer_for(outcome.error, text, size);
    }
    char op_text[32];
    (void)snprintf(text, size, "%s",
                   name_or_number(syscall_info_ops, outcome.syscall.op, "op", op_text, sizeof op_text));
    char part[64];
    if (outcome.syscall.op == PTRACE_SYSCALL_INFO_ENTRY || outcome.syscall.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        // Another call's number is the ABI's own, and not asked about.
        (void)snprintf(part, sizeof part, " of %s",
                       outcome.syscall.nr == static_cast<uint64_t>(filtered_call) ? filtered_call_name
                                                                                  : "another call");
        append(text, size, part);
    }
    if (outcome.syscall.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        (void)snprintf(part, sizeof part, ", data %#x", outcome.syscall.ret_data);
        append(text, size, part);
    }
    (void)snprintf(part, sizeof part, ", %ld bytes", outcome.size);
    append(text, size, part);
    return text;
}

static const char *poll_words(const struct step_job &job, char *text, size_t size)
{
    return job.outcome.error != 0      ? answer_for(job.outcome.error, text, size)
           : job.outcome.returned == 0 ? "not ready"
                                       : "ready";
}

// The filtered call's result, as the executed program's status gives it.
static const char *call_words(const struct step_job &job, char *text, size_t size)
{
    const struct outcome &outcome = job.outcome;
    if (outcome.error != 0 || outcome.returned != job.process->pid || !WIFEXITED(outcome.status)) {
        return wait_answer(job, text, size);
    }
    const int status = WEXITSTATUS(outcome.status);
    char error_text[32];
    (void)snprintf(text, size, "%s: %s", filtered_call_name,
                   status == 0                      ? "its parent's pid"
                   : status == filtered_other_value ? "another value"
                                                    : error_name(status, error_text, sizeof error_text));
    return text;
}

// Whose end it was, and what the child read inside, as the executed
// program's status gives it.
static const char *inside_words(const struct step_job &job, char *text, size_t size)
{
    const struct outcome &outcome = job.outcome;
    if (outcome.error != 0 || outcome.whose != &job.run->processes[THE_CHILD] || !WIFEXITED(outcome.status)) {
        return wait_answer(job, text, size);
    }
    const int status = WEXITSTATUS(outcome.status);
    char error_text[32];
    (void)snprintf(text, size, "%s, TracerPid inside: %s", name_of(job, outcome.reported),
                   status == 0                     ? "none"
                   : status == inside_other_tracer ? "another"
                                                   : error_name(status, error_text, sizeof error_text));
    return text;
}

// "ok", or the error's name alone.
static const char *answer_name(int error, char *text, size_t size)
{
    return error == 0 ? "ok" : error_name(error, text, size);
}

// A request's name where this program knows it, or its number.
static const char *request_name(long number, char *text, size_t size)
{
    const size_t row = request_row(number);
    if (row != request_count) {
        return requests[row].name;
    }
    (void)snprintf(text, size, "request %#lx", static_cast<unsigned long>(number));
    return text;
}

// The answer that most requests gave, then each other, with the requests
// that gave it.
static const char *sweep_words(const struct step_job &job, char *text, size_t size)
{
    const struct sweep_tally &tally = job.outcome.sweep;
    int most = 0;
    for (int k = 1; k < tally.kind_count; ++k) {
        if (tally.answers[k].count > tally.answers[most].count) {
            most = k;
        }
    }
    char part[64];
    char name_text[16];
    (void)snprintf(text, size, "%s for all %d", answer_name(tally.answers[most].error, name_text, sizeof name_text),
                   sweep_last);
    const char *separator = " but ";
    for (int k = 0; k < tally.kind_count; ++k) {
        if (k == most) {
            continue;
        }
        append(text, size, separator);
        separator = "; ";
        for (int i = 0; i < tally.answers[k].count && i < sweep_named; ++i) {
            append(text, size, i == 0 ? "" : ", ");
            append(text, size, request_name(tally.answers[k].first[i], part, sizeof part));
        }
        if (tally.answers[k].count > sweep_named) {
            (void)snprintf(part, sizeof part, " and %d more", tally.answers[k].count - sweep_named);
            append(text, size, part);
        }
        append(text, size, ": ");
        append(text, size, answer_name(tally.answers[k].error, name_text, sizeof name_text));
    }
    if (tally.others != 0) {
        (void)snprintf(part, sizeof part, "; %d with other errors", tally.others);
        append(text, size, part);
    }
    return text;
}

// An operation, and its name for a listing of steps.
#define OPERATION(operation) operation, #operation

// What a question says of a step's arguments, after its call.
enum said {
    SAYS_NOTHING,
    SAYS_REQUEST,
    SAYS_FLAGS,
    SAYS_SIGNAL,
    SAYS_FIELD,
    SAYS_MAKING,       // the requests of its making, '+' between them
    SAYS_PROGRAM,      // the program that the child runs
    SAYS_WAIT,         // the wait's call, its target where it names one, and its flags
    SAYS_EXPECTATION,  // the wait's call and flags, and what it expects
    SAYS_RANGE,        // the sweep's request numbers
    SAYS_OPEN_FLAGS,
    SAYS_ACCESS_MODE,  // after the context, where a listing leaves it out
};

// Each operation, in the order of enum operation: its call as its lines
// name it (nullptr where the step's text says it all, or its wait's
// fields do), what they say of its arguments, how it is done and how its
// answer is put into words.
struct operation_row {
    enum operation operation;
    const char *name;
    const char *call;
    enum said says;
    void (*perform)(struct step_job *job);  // on the asking thread
    const char *(*words)(const struct step_job &job, char *text, size_t size);
    bool unmade_asked;  // of a child that its making did not make, too
};
static constexpr struct operation_row operations[] = {
    {OPERATION(MAKING_ANSWER), nullptr, SAYS_MAKING, making_answer, error_words, true},
    {OPERATION(REQUEST), nullptr, SAYS_REQUEST, send_request, error_words, false},
    {OPERATION(WAIT), nullptr, SAYS_WAIT, wait_for, wait_answer, false},
    {OPERATION(STATUS_PID), nullptr, SAYS_FIELD, read_status_pid, pid_words, false},
    {OPERATION(STATUS_PID_RELEASED), nullptr, SAYS_FIELD, read_status_pid_released, pid_words, false},
    {OPERATION(FIND_FIRST_MAPPING), nullptr, SAYS_NOTHING, find_first_mapping, error_words, false},
    {OPERATION(FIND_WRITABLE_MAPPING), nullptr, SAYS_NOTHING, find_writable_mapping, error_words, false},
    {OPERATION(VM_READV), "process_vm_readv", SAYS_NOTHING, vm_readv, error_words, false},
    {OPERATION(VM_WRITEV), "process_vm_writev", SAYS_NOTHING, vm_writev, error_words, false},
    {OPERATION(MEM_OPEN), "open", SAYS_ACCESS_MODE, mem_open, error_words, false},
    {OPERATION(MEM_PREAD), "pread", SAYS_NOTHING, mem_pread, error_words, false},
    {OPERATION(MEM_PWRITE), "pwrite", SAYS_NOTHING, mem_pwrite, error_words, false},
    {OPERATION(PIDFD_GETFD), "pidfd_getfd", SAYS_NOTHING, pidfd_getfd, error_words, false},
    {OPERATION(EVENT_MESSAGE_PID), nullptr, SAYS_REQUEST, event_message_pid, message_pid_words, false},
    {OPERATION(READ_SYSCALL), "read", SAYS_NOTHING, read_syscall, error_words, false},
    {OPERATION(KILL), "kill", SAYS_SIGNAL, send_kill, error_words, false},
    {OPERATION(PIDFD_SIGNAL), "pidfd_send_signal", SAYS_SIGNAL, pidfd_signal, error_words, false},
    {OPERATION(DRAIN_SIGCHLD), nullptr, SAYS_NOTHING, drain, error_words, false},
    {OPERATION(SIGNALFD_READ), "signalfd read", SAYS_NOTHING, read_sigchld, sigchld_words, false},
    {OPERATION(END_TRACER_THREAD), nullptr, SAYS_NOTHING, end_tracer_thread, error_words, false},
    {OPERATION(END_OTHER_THREAD), nullptr, SAYS_NOTHING, end_other_thread, error_words, false},
    {OPERATION(NAME_HELPER_TRACER), nullptr, SAYS_NOTHING, name_helper_tracer, error_words, false},
    {OPERATION(NAME_HELPER_THREAD), nullptr, SAYS_NOTHING, name_helper_thread, error_words, false},
    {OPERATION(SWEEP), "every request", SAYS_RANGE, sweep, sweep_words, false},
    {OPERATION(EVENT_MESSAGE), nullptr, SAYS_REQUEST, send_request, message_words, false},
    {OPERATION(SYSCALL_INFO), nullptr, SAYS_REQUEST, syscall_info_for, syscall_info_words, false},
    {OPERATION(CALL_RESULT), nullptr, SAYS_WAIT, wait_for, call_words, false},
    {OPERATION(PIDFD_POLL), "poll of its pidfd", SAYS_NOTHING, pidfd_poll, poll_words, false},
    {OPERATION(SYSCALL_TO_CALL), "PTRACE_SYSCALL and waitpid", SAYS_FLAGS, syscall_to_call, wait_answer, false},
    {OPERATION(PIDFD_OPEN), "pidfd_open", SAYS_OPEN_FLAGS, pidfd_open_for, error_words, false},
    {OPERATION(SET_RETURN_THEN_CALL), nullptr, SAYS_REQUEST, set_return_then_call, own_call_words, false},
    {OPERATION(INSIDE_TRACER_PID), nullptr, SAYS_WAIT, wait_for, inside_words, false},
    {OPERATION(FORK), "fork", SAYS_PROGRAM, fork_for, error_words, false},
    // The child's own, in it: a refusal comes back as its end, which the next
    // set-up wait reads.
    {OPERATION(CHILD_TRACEME), nullptr, SAYS_REQUEST, nullptr, error_words, false},
    {OPERATION(CHILD_READY), "ready", SAYS_NOTHING, child_ready, error_words, false},
    {OPERATION(SETUP_WAIT), nullptr, SAYS_EXPECTATION, setup_wait, error_words, false},
    {OPERATION(LET_IT_FORK), "go on", SAYS_NOTHING, let_it_fork, error_words, false},
    {OPERATION(START_SECOND_TRACER), nullptr, SAYS_NOTHING, start_second_tracer, error_words, false},
    {OPERATION(START_HELPER), nullptr, SAYS_NOTHING, start_the_helper, error_words, false},
    {OPERATION(START_HELPER_THREAD), nullptr, SAYS_NOTHING, start_the_helper_thread, error_words, false},
    {OPERATION(EXEC_SELF), "execve", SAYS_NOTHING, exec_self, error_words, false},
};
static_assert(rows_in_order(operations, &operation_row::operation, OPERATION_COUNT),
              "each operation has its row, in the order of enum operation");

static void perform(void *arg)
{
    auto *job = static_cast<struct step_job *>(arg);
    if (operations[job->step->operation].perform != nullptr) {
        operations[job->step->operation].perform(job);
    }
}

// The worker that asks for each asker; the main thread asks itself.
static struct worker *const workers[] = {nullptr, &tracer, nullptr, &other, &second_tracer, &helper, &helper_thread};
static_assert(sizeof workers / sizeof workers[0] == FROM_COPY, "a worker for each asker");

// The requests that a making sends, in order, after the clone of a child
// into namespaces of its own, which the machine may refuse as it may a
// request.
static const char *making_requests(const struct making &making, char *text, size_t size)
{
    text[0] = '\0';
    for (size_t i = 0; i < making.count; ++i) {
        const struct step &step = making.steps[i];
        const size_t used = strlen(text);
        const char *plus = used == 0 ? "" : "+";
        if (step.operation == FORK && child_namespaces(step.program) != 0) {
            char names[64];
            (void)snprintf(text + used, size - used, "%sclone %s", plus,
                           flag_names(clone_flags, child_namespaces(step.program), names, sizeof names));
        }
        if (step.operation == REQUEST || step.operation == CHILD_TRACEME) {
            (void)snprintf(text + used, size - used, "%s%s", plus, requests[request_row(step.request)].name);
        }
    }
    return text;
}

// A wait's call as a question says it: waitpid, and its pid where it waits
// for any child; waitid and its id type.
static const char *wait_call_words(enum wait_call call, enum wait_target target, char *text, size_t size)
{
    if (call == BY_WAITID) {
        (void)snprintf(text, size, "%s %s", wait_calls[call].name, wait_targets[target].idtype.name);
    } else if (target == ANY_CHILD) {
        (void)snprintf(text, size, "%s %d", wait_calls[call].name, static_cast<int>(any_child));
    } else {
        (void)snprintf(text, size, "%s", wait_calls[call].name);
    }
    return text;
}

// What the step's question says of its call and arguments.
static const char *said_of(const struct step &step, const struct script &script, char *text, size_t size)
{
    const auto &row = operations[step.operation];
    char signal_text[16];
    char names[96];
    char call[32];
    switch (row.says) {
    case SAYS_NOTHING:
    case SAYS_ACCESS_MODE:
        return row.call;
    case SAYS_FIELD:
        return step.field;
    case SAYS_FLAGS:
        (void)snprintf(text, size, "%s %s", row.call,
                       flag_names(wait_flags, static_cast<unsigned long>(step.flags), names, sizeof names));
        return text;
    case SAYS_SIGNAL:
        (void)snprintf(text, size, "%s %s", row.call,
                       name_or_number(signals, step.signal, "signal", signal_text, sizeof signal_text));
        return text;
    case SAYS_MAKING:
        return making_requests(*script.making, text, size);
    case SAYS_PROGRAM:
        if (child_namespaces(step.program) != 0) {
            (void)snprintf(text, size, "clone %s %s",
                           flag_names(clone_flags, child_namespaces(step.program), names, sizeof names),
                           child_program_name(step.program));
            return text;
        }
        (void)snprintf(text, size, "%s %s", row.call, child_program_name(step.program));
        return text;
    case SAYS_WAIT:
        (void)snprintf(text, size, "%s %s", wait_call_words(step.call, step.target, call, sizeof call),
                       flag_names(wait_flags, static_cast<unsigned long>(step.flags), names, sizeof names));
        return text;
    case SAYS_EXPECTATION:
        // A set-up wait that leaves what it saw is a waitid's.
        (void)snprintf(
            text, size, "%s %s, expecting %s",
            wait_call_words((step.flags & WNOWAIT) != 0 ? BY_WAITID : BY_WAITPID, ITS_PID, call, sizeof call),
            flag_names(wait_flags, static_cast<unsigned long>(step.flags), names, sizeof names),
            expectation_words(step.expect));
        return text;
    case SAYS_RANGE:
        (void)snprintf(text, size, "%s from 1 to %#x", row.call, static_cast<unsigned>(sweep_last));
        return text;
    case SAYS_OPEN_FLAGS:
        (void)snprintf(text, size, "%s %s", row.call,
                       flag_names(pidfd_open_flags, step.open_flags, names, sizeof names));
        return text;
    case SAYS_REQUEST:
        break;
    }
    const struct request &request = *request_of(step, script);
    (void)snprintf(text, size, "%s", request.name);
    if (request.argument == ARGUMENT_SIGNAL && step.signal != 0) {
        (void)snprintf(text + strlen(text), size - strlen(text), " with %s",
                       name_or_number(signals, step.signal, "signal", signal_text, sizeof signal_text));
    }
    if (request.argument == ARGUMENT_OPTIONS && step.options != 0 && step.options_said) {
        (void)snprintf(text + strlen(text), size - strlen(text), " %s",
                       flag_names(trace_options, step.options, names, sizeof names));
    }
    return text;
}

// The step's question: what it says of its call, then its context. A
// context that is a clause of its own is set off by its comma. A step that
// the new image of an exec asks says so first.
static const char *question_of(const struct step &step, const struct script &script, bool after_exec, char *text,
                               size_t size)
{
    char said_text[128];
    const char *said = said_of(step, script, said_text, sizeof said_text);
    const char *context = step.text;
    const char *space = said == nullptr || context[0] == '\0' || context[0] == ',' ? "" : " ";
    const bool moded = operations[step.operation].says == SAYS_ACCESS_MODE;
    (void)snprintf(text, size, "%s%s%s%s%s%s%s", after_exec ? operations[EXEC_SELF].call : "",
                   after_exec ? ", then " : "", said == nullptr ? "" : said, space, context, moded ? " " : "",
                   moded ? name_in(access_modes, static_cast<long>(step.open_flags)) : "");
    return text;
}

// The script's step that executes the program, or its count where none does.
static size_t exec_step_of(const struct script &script)
{
    size_t i = 0;
    while (i < script.count && script.steps[i].operation != EXEC_SELF) {
        ++i;
    }
    return i;
}

// A script whose copy is filled into its template, and room for the
// texts that the copy's words fill in.
enum { most_steps = 64, text_room = 160 };
struct filled {
    struct script script;
    struct step steps[most_steps];
    char texts[most_steps][text_room];
};
// Here, not in run_script, which would guard its first use with a lock.
static struct filled filled_script;

// The call that a step's line names: its wait's, its operation's, or its
// request's.
static const char *call_of(const struct step &step, char *text, size_t size)
{
    if (is_wait(step)) {
        return wait_call_words(step.call, step.target, text, size);
    }
    const char *call = operations[step.operation].call;
    const size_t row = request_row(step.request);
    return call != nullptr || row == request_count ? call : requests[row].name;
}

// The copy's name: its own, or its request's, or its thread's.
static const char *copy_name(const struct copy &copy)
{
    if (copy.name != nullptr) {
        return copy.name;
    }
    const size_t row = request_row(copy.request);
    return row != request_count ? requests[row].name : askers[copy.from].name;
}

// Options in words.
static const char *options_words(unsigned long options, char *text, size_t size)
{
    char names[96];
    (void)snprintf(text, size, "%s%s", options != 0 ? "with " : "without options",
                   options != 0 ? flag_names(trace_options, options, names, sizeof names) : "");
    return text;
}

// A wait as a later line names it: blocking, where it is bounded, its
// call and its flags, but not its target.
static const char *wait_words(const struct step &wait, char *text, size_t size)
{
    char names[96];
    (void)snprintf(text, size, "%s%s %s", wait.bound == BOUNDED ? "blocking " : "", wait_calls[wait.call].name,
                   flag_names(wait_flags, static_cast<unsigned long>(wait.flags), names, sizeof names));
    return text;
}

// What a text may say of the steps before its own: the options that its
// process was last given, and the step just before it, if any.
struct before_text {
    unsigned long given;
    const struct step *step;
};

// The template's text with the copy's words and those of the steps before
// it in place of its marks; a text without any is its own.
static const char *filled_text(const char *marked, bool no_options, const struct copy &copy,
                               const struct before_text &before, char *text, size_t size)
{
    if (!no_options && strchr(marked, '%') == nullptr) {
        return marked;
    }
    // Each mark's words are appended before the next mark's are made.
    char words_text[128];
    char call_text[32];
    text[0] = '\0';
    if (no_options) {
        append(text, size, marked[0] == '\0' ? ", no options" : ", no options, ");
    }
    for (const char *at = marked; *at != '\0';) {
        const size_t plain = strcspn(at + 1, "%") + 1;
        const char *words = nullptr;
        if (at[0] == '%' && at[1] == 's') {
            words = copy_name(copy);
        } else if (at[0] == '%' && at[1] == 'c' && copy.count != 0) {
            words = call_of(copy.steps[0], call_text, sizeof call_text);
        } else if (at[0] == '%' && at[1] == 'o') {
            words = options_words(copy.options, words_text, sizeof words_text);
        } else if (at[0] == '%' && at[1] == 't') {
            words = options_words(before.given, words_text, sizeof words_text);
        } else if (at[0] == '%' && at[1] == 'w' && before.step != nullptr && is_wait(*before.step)) {
            words = wait_words(*before.step, words_text, sizeof words_text);
        }
        if (words != nullptr) {
            append(text, size, words);
            at += 2;
            continue;
        }
        const size_t used = strlen(text);
        (void)snprintf(text + used, size - used, "%.*s", static_cast<int>(plain), at);
        at += plain;
    }
    return text;
}

// The script with its copy filled in: each of the copy's steps in place of
// the template's the_copys_step, then the copy's thread, request, options
// and words in place of those that the steps leave to it, and the words of
// the steps before each text.
static void fill(const struct script &script, struct filled *filled)
{
    const struct copy &copy = script.copy;
    filled->script = script;
    // The options that each process was last given, by its making first.
    unsigned long options_given[SUBJECT_COUNT] = {};
    for (size_t i = 0; i < script.making->count; ++i) {
        const struct step &step = script.making->steps[i];
        options_given[step.on] = argument_of(step) == ARGUMENT_OPTIONS ? step.options : options_given[step.on];
    }
    size_t count = 0;
    size_t given = 0;
    for (size_t i = 0; i < script.count; ++i) {
        const struct step *step = &script.steps[i];
        if (is_copys(*step)) {
            step = given < copy.count ? &copy.steps[given++] : nullptr;
        }
        if (step == nullptr || is_copys(*step)) {
            continue;
        }
        if (count == most_steps) {
            setup_failure_because(script.id, "it has more steps than a script has room for");
        }
        struct step &to = filled->steps[count];
        to = *step;
        to.from = to.from == FROM_COPY ? copy.from : to.from;
        to.request = to.request == the_copys_request ? copy.request : to.request;
        const bool copys_options = to.options == the_copys_options;
        to.options = copys_options ? copy.options : to.options;
        if (to.text != nullptr) {
            const bool no_options = copys_options && copy.options == 0 && argument_of(to) == ARGUMENT_OPTIONS;
            const struct before_text before = {options_given[to.on], count == 0 ? nullptr : &filled->steps[count - 1]};
            to.text = filled_text(to.text, no_options, copy, before, filled->texts[count], text_room);
        }
        options_given[to.on] = argument_of(to) == ARGUMENT_OPTIONS ? to.options : options_given[to.on];
        ++count;
    }
    if (given != copy.count) {
        setup_failure_because(script.id, "its copy gives more steps than its template takes");
    }
    filled->script.steps = filled->steps;
    filled->script.count = count;
}

// What a gate may test of the step before.
struct step_before {
    bool asked;
    int error;
    pid_t reported;
    bool stopped;
};

static bool is_open(const struct step &step, const struct process &process, const struct step_before &before)
{
    const bool no_error = before.asked && before.error == 0;
    switch (step.gate) {
    case ALWAYS:
        return true;
    case AFTER_ASKED:
        return before.asked;
    case AFTER_NO_ERROR:
        return no_error;
    case AFTER_A_REPORT:
        return no_error && before.reported != 0;
    case AFTER_A_STOP:
        return no_error && before.stopped;
    case UNLESS_REAPED:
        return !process.reaped;
    }
    return false;
}

static struct process process_of(pid_t pid)
{
    return {pid, false, {}, -1, -1};
}

static void end_process(struct process *process)
{
    close_if_open(&process->report);
    close_if_open(&process->go);
    if (process->pid != 0 && !process->reaped) {
        kill_and_reap(process->pid);
    }
}

// The makings that were refused in this run, and how. A child made as one
// of them is not made again: a kernel or sandbox that refused a request of
// its making refuses it again, and where all tracing is refused every
// script would fork its child (more than a hundred) for the same answer.
static struct {
    const struct making *making;
    int error;
} refused_makings[32];
static size_t refused_count;

// A run of a making's steps on one thread, each asked once the one before
// it gave no error.
struct making_job {
    struct run *run;
    const struct step *steps;
    size_t count;
};

static void make_on_thread(void *arg)
{
    auto *job = static_cast<struct making_job *>(arg);
    struct run *run = job->run;
    for (size_t i = 0; i < job->count && run->made; ++i) {
        const struct step &step = job->steps[i];
        struct step_job one = {&step, run, &run->processes[step.on], {}};
        perform(&one);
        run->made = one.outcome.error == 0;
        run->refused = one.outcome.error;
    }
}

// The run's child, by its making's steps, each asked once the one before it
// gave no error. What the child reports of its own steps is read by the thread
// that forked it; steps in a row on one thread are asked there in one go.
static void make(struct run *run)
{
    const struct making &making = *run->script->making;
    for (size_t i = 0; i < refused_count; ++i) {
        if (refused_makings[i].making == &making) {
            run->refused = refused_makings[i].error;
            return;
        }
    }
    run->made = true;
    struct worker *forker = nullptr;
    size_t first = 0;
    while (first < making.count && run->made) {
        struct worker *on = nullptr;
        size_t next = first;
        for (; next < making.count; ++next) {
            const struct step &step = making.steps[next];
            struct worker *asker = step.from == FROM_CHILD ? forker : workers[step.from];
            forker = step.operation == FORK ? asker : forker;
            if (next != first && asker != on) {
                break;
            }
            on = asker;
        }
        struct making_job job = {run, &making.steps[first], next - first};
        ask_from(on, make_on_thread, &job);
        first = next;
    }
    for (struct process &process : run->processes) {
        close_if_open(&process.report);
        close_if_open(&process.go);
    }
    if (!run->made && run->refused != 0 && refused_count < sizeof refused_makings / sizeof refused_makings[0]) {
        refused_makings[refused_count++] = {&making, run->refused};
    }
    // Never ended here: the end list below leaves them out.
    if (run->made) {
        run->processes[OWN_THREAD].pid = other.tid;
        run->processes[TRACER_THREAD].pid = tracer.tid;
    }
}

// The order in which a run's processes are ended: a traced thread before
// its leader, whose end is not reported before it; a grandchild's parent
// before the grandchild, which would otherwise be left to it. The program's
// own threads are never ended here.
static const enum subject end_order[] = {CHILD_THREAD, PARENT, THE_CHILD, SECOND_TRACEE, UNTRACED_CHILD};

// The descriptor and the pidfd kept, then each process of the run, in that
// order, with what a child forked in its group where its making says so;
// then the threads that its making started (the helper before the
// processes), and again those of the program's that a step ended, for the
// next run.
static void end_run(struct run *run)
{
    // A traced child's end is reported to its tracer alone: a helper that
    // traces one ends first, so that the child can be reaped here.
    end_helpers();
    close_if_open(&run->descriptor);
    close_if_open(&run->pidfd);
    for (const enum subject subject : end_order) {
        struct process &process = run->processes[subject];
        if (subject == THE_CHILD && run->group_ends && process.pid != 0 && !process.reaped) {
            kill_and_reap_group(process.pid);
            process.reaped = true;
        }
        end_process(&process);
    }
    end_extras();
    for (struct worker *ended : run->ended) {
        if (ended != nullptr && ended->state != WORKER_RUNNING) {
            start_worker(ended);
        }
    }
}

static void start_run(struct run *run, const struct script &script)
{
    run->script = &script;
    run->made = false;
    run->refused = 0;
    run->group_ends = false;
    run->ended[0] = run->ended[1] = nullptr;
    run->executed = false;
    for (struct process &process : run->processes) {
        process = process_of(0);
    }
    run->word = 0;
    run->descriptor = -1;
    run->pidfd = -1;
}

// The image that the script's exec made goes on after that step, with the
// child that it was given, remembered again by this image.
static size_t go_on_after_exec(struct run *run, size_t exec)
{
    run->processes[THE_CHILD].pid = child_after_exec();
    remember_child(run->processes[THE_CHILD].pid);
    run->made = true;
    run->executed = true;
    return exec + 1;
}

// The steps from first to last on one child, made for them.
static void run_steps(const struct script &script, size_t first, size_t last)
{
    struct run run;
    start_run(&run, script);
    const size_t exec = exec_step_of(script);
    if (child_after_exec() != 0) {
        first = go_on_after_exec(&run, exec);
    } else {
        make(&run);
    }
    // The child's making (or the exec) is the step before the first.
    struct step_before before = {true, run.refused, 0, false};
    for (size_t i = first; i <= last; ++i) {
        const struct step &step = script.steps[i];
        struct step_job job = {&step, &run, &run.processes[step.on], {}};
        // Nothing is asked of a child that could not be made, nor of a
        // process that the run has not got; only a word that the asking ABI
        // can name is a question.
        const bool present = operations[step.operation].unmade_asked || (run.made && job.process->pid != 0);
        const bool asked =
            present && is_open(step, *job.process, before) && (step.place == NO_PLACE || address_of(job) != 0);
        // The answer may be put into words here, and is printed below.
        // cppcheck-suppress variableScope
        char text[512];
        const char *answer = "not asked";
        if (asked) {
            ask_from(run.executed ? nullptr : workers[step.from], perform, &job);
            // A wait that took an end reaps that process, unless it left it.
            struct process *whose = job.outcome.whose;
            if (job.outcome.ended && whose != nullptr && (step.flags & WNOWAIT) == 0) {
                forget_child(whose->pid);
                whose->reaped = true;
            }
            answer = operations[step.operation].words(job, text, sizeof text);
        }
        before = {asked, job.outcome.error, job.outcome.reported, job.outcome.stopped};
        if (step.text != nullptr) {
            char question[160];
            print_line(script.id, step.id, script.kind, askers[step.from].name,
                       question_of(step, script, i > exec, question, sizeof question), answer);
        }
    }
    end_run(&run);
}

void start_asking()
{
    // Each line goes out as it is answered; a reader that has gone cannot
    // end the program before it has killed and reaped its children.
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, nullptr);
    // SIGCHLD waits in every thread to be read by a question's signalfd.
    check_thread_call(pthread_sigmask(SIG_BLOCK, &sigchld_set(), nullptr), "pthread_sigmask");
    block_bound_signal();
    // A grandchild whose parent is killed comes back here to be reaped.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        setup_failure("prctl PR_SET_CHILD_SUBREAPER");
    }
    kill_children_when_ended();
    // The image that an exec made asks on its one thread.
    if (child_after_exec() == 0) {
        start_worker(&tracer);
        start_worker(&other);
    }
}

void end_asking()
{
    if (other.state == WORKER_RUNNING) {
        stop_worker(&other);
    }
    if (tracer.state == WORKER_RUNNING) {
        stop_worker(&tracer);
    }
    kill_and_reap_all();
}

bool list_steps = false;

static void list_part(const char *part, const char *asker, const char *words)
{
    if (printf("\t%s %s %s", part, asker, words) < 0) {
        output_failed();
    }
}

// A listing says every argument; an operation that its lines do not name
// by a call is listed by its own name.
static void list_step(const char *part, const struct step &listed, const struct script &script)
{
    struct step step = listed;
    step.options_said = true;
    char text[160];
    const char *words = said_of(step, script, text, sizeof text);
    list_part(part, askers[step.from].name, words != nullptr ? words : operations[step.operation].name);
}

static void list_making(const char *script_id, const char *step_id, const struct script &script)
{
    if (printf("%s.%s", script_id, step_id) < 0) {
        output_failed();
    }
    const struct making &making = *script.making;
    for (size_t i = 0; i < making.count; ++i) {
        list_step("making", making.steps[i], script);
    }
}

static void list_end()
{
    if (printf("\n") < 0 || ferror(stdout) != 0) {
        output_failed();
    }
}

// A line's listing: its making, and the steps from FIRST to its own, LAST;
// where the lines are apart, only the preparations among them.
static void list_line(const struct script &script, size_t first, size_t last)
{
    list_making(script.id, script.steps[last].id, script);
    for (size_t i = first; i <= last; ++i) {
        if (i == last || script.use != ONE_CHILD_LINES_APART || script.steps[i].text == nullptr) {
            list_step("step", script.steps[i], script);
        }
    }
    list_end();
}

void run_script(const struct script &template_script)
{
    if (!asks_here(template_script)) {
        return;
    }
    fill(template_script, &filled_script);
    const struct script &script = filled_script.script;
    // Each line asks with what comes before it: all of a script of one
    // child, or its own preparations.
    bool any_wanted = false;
    size_t first = 0;
    for (size_t i = 0; i < script.count; ++i) {
        if (script.steps[i].text == nullptr) {
            continue;
        }
        const bool wanted = is_wanted(script.id, script.steps[i].id);
        if (list_steps && wanted) {
            list_line(script, script.use == CHILD_PER_LINE ? first : 0, i);
            first = i + 1;
            continue;
        }
        any_wanted |= wanted;
        if (script.use == CHILD_PER_LINE && wanted) {
            run_steps(script, first, i);
        }
        first = i + 1;
    }
    if (script.use == CHILD_PER_LINE || !any_wanted) {
        return;
    }
    // Asked in a new process, it is asked there alone.
    if (script.asked_in == A_NEW_PROCESS && alone_script() == nullptr) {
        ask_in_new_process(script);
    } else {
        run_steps(script, 0, script.count - 1);
    }
}
