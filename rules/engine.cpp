// SPDX-License-Identifier: MIT
// The one engine that asks any script's steps: the table of requests, the
// table of operations, and the loop that gates, asks and prints each step.
#include "script.h"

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
// a pidfd and /proc/PID/mem once a step has opened them, the places found
// in it, and whether a step has reaped it.
struct process {
    pid_t pid;
    int pidfd;
    int mem;
    bool reaped;
    unsigned long address[PLACE_COUNT];
};

// What a script's steps share.
struct run {
    const struct script *script;
    struct child child;
    struct process processes[SUBJECT_COUNT];
    // The word that the last peek read, which a write puts back where it was.
    unsigned long word;
    // What a PTRACE_GETREGS read, for PTRACE_SETREGS to write back as it was.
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
    struct process *process;
    struct outcome outcome;
};

static unsigned long address_of(const struct step_job &job)
{
    return job.process->address[job.step->place];
}

static void *as_pointer(unsigned long value)
{
    return reinterpret_cast<void *>(value);  // NOLINT(performance-no-int-to-ptr)
}

// The step's request, or its copy's; a copy that names none is a fault of
// the program's own.
static const struct request *request_of(const struct step &step, const struct script &script)
{
    const size_t row = request_row(step.request != the_copys_request ? step.request : script.copy.request);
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
    case ARGUMENT_WORD:
        address = as_pointer(address_of(*job));
        break;
    case ARGUMENT_REGISTERS:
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
    case ARGUMENT_SIGNAL:
        data = as_pointer(static_cast<unsigned long>(step.signal));
        break;
    }
    errno = 0;
    const long result = ptrace(static_cast<ptrace_request>(request.number), job->process->pid, address, data);
    job->outcome.error = result == -1 ? errno : 0;
    if (request.argument == ARGUMENT_WORD && job->outcome.error == 0) {
        job->run->word = static_cast<unsigned long>(result);
    }
}

// The process's pidfd, opened once for the script: 0, or the error (a
// kernel without pidfds answers so).
static int open_pidfd(struct process *process)
{
    if (process->pidfd == -1) {
        process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, process->pid, 0));
    }
    return process->pidfd == -1 ? errno : 0;
}

static void waitpid_for(struct step_job *job)
{
    job->outcome.returned = wait_through(job->process->pid, &job->outcome.status, job->step->flags);
    job->outcome.error = job->outcome.returned == -1 ? errno : 0;
}

static void waitid_pidfd_for(struct step_job *job)
{
    job->outcome.error = open_pidfd(job->process);
    if (job->outcome.error == 0) {
        job->outcome.error = waitid_through(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(job->process->pidfd),
                                            &job->outcome.info, job->step->flags);
    }
}

static void waitid_for(struct step_job *job)
{
    job->outcome.error =
        waitid_through(P_PID, static_cast<id_t>(job->process->pid), &job->outcome.info, job->step->flags);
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

// A blocking wait, on the asking thread, given up after five seconds: its
// error is EINTR then. A late SIGALRM is taken, so that none is left.
static void bounded(struct step_job *job, void (*wait)(struct step_job *job))
{
    struct sigaction action = {};
    action.sa_handler = bound_reached;
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        setup_failure("sigaction SIGALRM");
    }
    check_thread_call(pthread_sigmask(SIG_UNBLOCK, &alarm_set(), nullptr), "pthread_sigmask");
    (void)alarm(5);
    wait(job);
    (void)alarm(0);
    check_thread_call(pthread_sigmask(SIG_BLOCK, &alarm_set(), nullptr), "pthread_sigmask");
    if (take_pending(alarm_set()) != 0) {
        setup_failure("sigtimedwait");
    }
}

static void waitpid_once(struct step_job *job)
{
    job->outcome.returned = waitpid(job->process->pid, &job->outcome.status, job->step->flags);
    job->outcome.error = job->outcome.returned == -1 ? errno : 0;
}

static void waitpid_bounded(struct step_job *job)
{
    bounded(job, waitpid_once);
}

static void waitid_once(struct step_job *job)
{
    job->outcome.info.si_pid = 0;
    job->outcome.error =
        waitid(P_PID, static_cast<id_t>(job->process->pid), &job->outcome.info, job->step->flags) == 0 ? 0 : errno;
}

static void waitid_bounded(struct step_job *job)
{
    bounded(job, waitid_once);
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

// The wait's answer names whose event it took: the step is then about that
// process. An exec by the child's thread, reported under the child's id,
// ends that thread's own id, which is not signalled again.
static void waitpid_any_once(struct step_job *job)
{
    job->outcome.returned = waitpid(-1, &job->outcome.status, job->step->flags);
    job->outcome.error = job->outcome.returned == -1 ? errno : 0;
    struct process *whose = process_with(job->run, job->outcome.returned);
    if (whose != nullptr) {
        job->process = whose;
    }
    const int exec_event = SIGTRAP | PTRACE_EVENT_EXEC << 8;
    struct process *thread = &job->run->processes[CHILD_THREAD];
    if (whose == &job->run->processes[THE_CHILD] && WIFSTOPPED(job->outcome.status) &&
        job->outcome.status >> 8 == exec_event && thread->pid != 0 && !thread->reaped) {
        forget_child(thread->pid);
        thread->reaped = true;
    }
}

static void waitpid_any(struct step_job *job)
{
    if ((job->step->flags & WNOHANG) != 0) {
        waitpid_any_once(job);
    } else {
        bounded(job, waitpid_any_once);
    }
}

// A message that names the process's own new child (a fork's) makes it the
// script's NEW_CHILD, for the steps after it; it ends with its parent's
// process group.
static void event_message_pid(struct step_job *job)
{
    unsigned long message = 0;
    job->outcome.error = ptrace(PTRACE_GETEVENTMSG, job->process->pid, nullptr, &message) == -1 ? errno : 0;
    job->outcome.value = static_cast<long>(message);
    const auto pid = static_cast<pid_t>(message);
    struct process *new_child = &job->run->processes[NEW_CHILD];
    if (job->outcome.error == 0 && process_with(job->run, pid) == nullptr && new_child->pid == 0 &&
        status_field(pid, "PPid") == job->process->pid) {
        new_child->pid = pid;
    }
}

// A thread's end reaches its tracees a moment after its join returns.
static void await_end(struct step_job *job)
{
    for (int i = 0; i < 500; ++i) {
        job->outcome.error =
            waitid_through(P_PID, static_cast<id_t>(job->process->pid), &job->outcome.info, job->step->flags | WNOHANG);
        if (job->outcome.error != 0 || job->outcome.info.si_pid != 0) {
            return;
        }
        pause_briefly();
    }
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
    job->process->mem = open(path, O_RDWR | O_CLOEXEC);
    job->outcome.error = job->process->mem == -1 ? errno : 0;
}

static void mem_pread(struct step_job *job)
{
    unsigned long word = 0;
    const auto offset = static_cast<off_t>(address_of(*job));
    job->outcome.error = whole_word(pread(job->process->mem, &word, sizeof word, offset));
}

static void mem_pwrite(struct step_job *job)
{
    const unsigned long word = job->run->word;
    const auto offset = static_cast<off_t>(address_of(*job));
    job->outcome.error = whole_word(pwrite(job->process->mem, &word, sizeof word, offset));
}

// Its descriptor is closed at once.
static void pidfd_getfd(struct step_job *job)
{
    job->outcome.error = open_pidfd(job->process);
    if (job->outcome.error != 0) {
        return;
    }
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, job->process->pidfd, 0, 0));
    job->outcome.error = fd == -1 ? errno : 0;
    if (fd != -1) {
        (void)close(fd);
    }
}

static void pidfd_signal(struct step_job *job)
{
    job->outcome.error = open_pidfd(job->process);
    if (job->outcome.error == 0 &&
        syscall(SYS_pidfd_send_signal, job->process->pidfd, job->step->signal, nullptr, 0) != 0) {
        job->outcome.error = errno;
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

static void end_tracer_thread(struct step_job * /*job*/)
{
    stop_worker(&tracer);
}

static void end_other_thread(struct step_job * /*job*/)
{
    stop_worker(&other);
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

// How answers are put into words.

static const char *error_words(const struct step_job &job, char *text, size_t size)
{
    return answer_for(job.outcome.error, text, size);
}

static const char *refusal_words(const struct step_job &job, char *text, size_t size)
{
    return answer_for(job.run->child.refused, text, size);
}

static const char *wait_words(const struct step_job &job, char *text, size_t size)
{
    const struct outcome &outcome = job.outcome;
    return outcome.error != 0 ? answer_for(outcome.error, text, size)
                              : describe_wait(outcome.returned, outcome.status, text, size);
}

static const char *event_words(const struct step_job &job, char *text, size_t size)
{
    return job.outcome.error != 0 ? answer_for(job.outcome.error, text, size)
                                  : describe_event(job.outcome.info, text, size);
}

// A bounded wait that reached its bound.
static const char *bounded_wait_words(const struct step_job &job, char *text, size_t size)
{
    return job.outcome.error == EINTR ? "nothing in 5 s" : wait_words(job, text, size);
}

static const char *bounded_event_words(const struct step_job &job, char *text, size_t size)
{
    return job.outcome.error == EINTR ? "nothing in 5 s" : event_words(job, text, size);
}

// Each subject's, in the order of enum subject.
static const char *const process_names[] = {"the child",
                                            "the second tracer's tracee",
                                            "main's untraced child",
                                            "the child's thread",
                                            "the program's own thread",
                                            "the tracer thread",
                                            "the child's new child"};
static_assert(sizeof process_names / sizeof process_names[0] == SUBJECT_COUNT, "a name for each subject");

static const char *name_of(const struct step_job &job, long pid)
{
    const struct process *named = process_with(job.run, pid);
    return named == nullptr ? "another process" : process_names[named - job.run->processes];
}

static const char *any_wait_words(const struct step_job &job, char *text, size_t size)
{
    const struct outcome &outcome = job.outcome;
    if (outcome.error != 0 || outcome.returned == 0) {
        return bounded_wait_words(job, text, size);
    }
    char event[64];
    (void)snprintf(text, size, "%s, %s", name_of(job, outcome.returned),
                   describe_wait(outcome.returned, outcome.status, event, sizeof event));
    return text;
}

static const char *message_pid_words(const struct step_job &job, char *text, size_t size)
{
    return job.outcome.error != 0 ? answer_for(job.outcome.error, text, size) : name_of(job, job.outcome.value);
}

static const char *end_words(const struct step_job &job, char *text, size_t size)
{
    return job.outcome.error == 0 && job.outcome.info.si_pid == 0 ? "still running after 5 s"
                                                                  : event_words(job, text, size);
}

// A grandchild's "the child" is its parent.
static const char *pid_words(const struct step_job &job, char * /*text*/, size_t /*size*/)
{
    const struct child &child = job.run->child;
    return thread_or_process(job.outcome.value, child.parent != 0 ? child.parent : child.pid);
}

static const char *sigchld_words(const struct step_job &job, char *text, size_t size)
{
    if (job.outcome.error != 0 && job.outcome.error != EAGAIN) {
        return error_words(job, text, size);
    }
    return job.outcome.error != 0 ? "nothing in 5 s"
                                  : describe_sigchld(job.outcome.signal, job.process->pid, text, size);
}

// What "worked" means for the next step's gate.

static bool no_error(const struct step_job &job)
{
    return job.outcome.error == 0;
}

static bool always(const struct step_job & /*job*/)
{
    return true;
}

static bool traced(const struct step_job &job)
{
    return job.run->child.refused == 0;
}

// Only a stop leaves something to be asked of a child that was let go.
static bool reported_a_stop(const struct step_job &job)
{
    return job.outcome.error == 0 && job.outcome.info.si_code == CLD_STOPPED;
}

static bool reported(const struct step_job &job)
{
    return job.outcome.error == 0 && job.outcome.info.si_pid != 0;
}

// A place that this ABI cannot name is not found.
static bool found_first(const struct step_job &job)
{
    return job.outcome.error == 0 && job.process->address[FIRST_MAPPING] != 0;
}

static bool found_writable(const struct step_job &job)
{
    return job.outcome.error == 0 && job.process->address[WRITABLE_MAPPING] != 0;
}

// Whether the step took the process's end, so that its pid may already be
// another's.

static bool never(const struct step_job & /*job*/)
{
    return false;
}

static bool waitpid_reaped(const struct step_job &job)
{
    return job.outcome.returned == job.process->pid && !WIFSTOPPED(job.outcome.status);
}

// What a bounded wait reported, for the next step's gate: a stop, which
// leaves its process to be asked about.
static bool bounded_waitpid_worked(const struct step_job &job)
{
    return job.outcome.error == 0 && job.outcome.returned == job.process->pid && WIFSTOPPED(job.outcome.status);
}

static bool bounded_waitid_worked(const struct step_job &job)
{
    return job.outcome.error == 0 && job.outcome.info.si_pid != 0;
}

static bool waitid_reaped(const struct step_job &job)
{
    const siginfo_t &info = job.outcome.info;
    const bool ended = info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return (job.step->flags & WEXITED) != 0 && (job.step->flags & WNOWAIT) == 0 && job.outcome.error == 0 &&
           info.si_pid != 0 && ended;
}

// What a question says of a step's arguments, after its call.
enum said { SAYS_NOTHING, SAYS_REQUEST, SAYS_FLAGS, SAYS_SIGNAL, SAYS_FIELD };

// Each operation, in the order of enum operation: its call as its lines
// name it (nullptr where the step's text says it all), what they say of
// its arguments, how it is done and how its answer is put into words.
static constexpr struct {
    enum operation operation;
    const char *call;
    enum said says;
    void (*perform)(struct step_job *job);  // on the asking thread
    const char *(*words)(const struct step_job &job, char *text, size_t size);
    bool (*worked)(const struct step_job &job);
    bool (*reaped)(const struct step_job &job);
} operations[] = {
    {TRACING_ITSELF, nullptr, SAYS_NOTHING, nullptr, refusal_words, traced, never},
    {REQUEST, nullptr, SAYS_REQUEST, send_request, error_words, no_error, never},
    {WAITPID, "waitpid", SAYS_FLAGS, waitpid_for, wait_words, no_error, waitpid_reaped},
    {WAITID_PIDFD, "waitid P_PIDFD", SAYS_FLAGS, waitid_pidfd_for, event_words, no_error, waitid_reaped},
    {WAITID, "waitid P_PID", SAYS_FLAGS, waitid_for, event_words, reported_a_stop, waitid_reaped},
    {WAITPID_BOUNDED, "waitpid", SAYS_FLAGS, waitpid_bounded, bounded_wait_words, bounded_waitpid_worked,
     waitpid_reaped},
    {WAITID_BOUNDED, "waitid P_PID", SAYS_FLAGS, waitid_bounded, bounded_event_words, bounded_waitid_worked,
     waitid_reaped},
    {WAITPID_ANY, "waitpid -1", SAYS_FLAGS, waitpid_any, any_wait_words, no_error, waitpid_reaped},
    {AWAIT_END, "waitid P_PID", SAYS_FLAGS, await_end, end_words, reported, waitid_reaped},
    {STATUS_PID, nullptr, SAYS_FIELD, read_status_pid, pid_words, always, never},
    {STATUS_PID_RELEASED, nullptr, SAYS_FIELD, read_status_pid_released, pid_words, always, never},
    {FIND_FIRST_MAPPING, nullptr, SAYS_NOTHING, find_first_mapping, error_words, found_first, never},
    {FIND_WRITABLE_MAPPING, nullptr, SAYS_NOTHING, find_writable_mapping, error_words, found_writable, never},
    {VM_READV, "process_vm_readv", SAYS_NOTHING, vm_readv, error_words, no_error, never},
    {VM_WRITEV, "process_vm_writev", SAYS_NOTHING, vm_writev, error_words, no_error, never},
    {MEM_OPEN, "open", SAYS_NOTHING, mem_open, error_words, no_error, never},
    {MEM_PREAD, "pread", SAYS_NOTHING, mem_pread, error_words, no_error, never},
    {MEM_PWRITE, "pwrite", SAYS_NOTHING, mem_pwrite, error_words, no_error, never},
    {PIDFD_GETFD, "pidfd_getfd", SAYS_NOTHING, pidfd_getfd, error_words, no_error, never},
    {EVENT_MESSAGE_PID, "PTRACE_GETEVENTMSG", SAYS_NOTHING, event_message_pid, message_pid_words, no_error, never},
    {READ_SYSCALL, "read", SAYS_NOTHING, read_syscall, error_words, no_error, never},
    {KILL, "kill", SAYS_SIGNAL, send_kill, error_words, no_error, never},
    {PIDFD_SIGNAL, "pidfd_send_signal", SAYS_SIGNAL, pidfd_signal, error_words, no_error, never},
    {DRAIN_SIGCHLD, nullptr, SAYS_NOTHING, drain, error_words, always, never},
    {SIGNALFD_READ, "signalfd read", SAYS_NOTHING, read_sigchld, sigchld_words, always, never},
    {END_TRACER_THREAD, nullptr, SAYS_NOTHING, end_tracer_thread, error_words, always, never},
    {END_OTHER_THREAD, nullptr, SAYS_NOTHING, end_other_thread, error_words, always, never},
    {NAME_HELPER_TRACER, nullptr, SAYS_NOTHING, name_helper_tracer, error_words, always, never},
    {NAME_HELPER_THREAD, nullptr, SAYS_NOTHING, name_helper_thread, error_words, always, never},
};
static constexpr bool in_order()
{
    int i = 0;
    for (const auto &row : operations) {
        if (row.operation != i++) {
            return false;
        }
    }
    return i == OPERATION_COUNT;
}
static_assert(in_order(), "each operation has its row, in the order of enum operation");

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

static enum asker asker_of(const struct step &step, const struct script &script)
{
    return step.from == FROM_COPY ? script.copy.from : step.from;
}

// What the step's question says of its call and arguments.
static const char *said_of(const struct step &step, const struct script &script, char *text, size_t size)
{
    const auto &row = operations[step.operation];
    char signal_text[16];
    char names[96];
    switch (row.says) {
    case SAYS_NOTHING:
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

// The copy's name: its own, or its request's.
static const char *copy_name(const struct script &script)
{
    if (script.copy.name != nullptr || script.copy.request == the_copys_request) {
        return script.copy.name;
    }
    return request_of({}, script)->name;
}

// The step's question: what it says of its call, then its context, with
// the copy's name for "%s". A context that is a clause of its own is set
// off by its comma.
static const char *question_of(const struct step &step, const struct script &script, char *text, size_t size)
{
    char said_text[128];
    const char *said = said_of(step, script, said_text, sizeof said_text);
    const char *context = step.text;
    const char *mark = strstr(context, "%s");
    const int before = mark == nullptr ? static_cast<int>(strlen(context)) : static_cast<int>(mark - context);
    const char *space = said == nullptr || context[0] == '\0' || context[0] == ',' ? "" : " ";
    (void)snprintf(text, size, "%s%s%.*s%s%s", said == nullptr ? "" : said, space, before, context,
                   mark == nullptr ? "" : copy_name(script), mark == nullptr ? "" : mark + 2);
    return text;
}

static bool is_open(const struct step &step, const struct process &process, bool asked, bool worked)
{
    switch (step.gate) {
    case ALWAYS:
        return true;
    case AFTER_ASKED:
        return asked;
    case AFTER_WORKED:
        return worked;
    case UNLESS_REAPED:
        return !process.reaped;
    }
    return false;
}

static struct process process_of(pid_t pid)
{
    return {pid, -1, -1, false, {}};
}

static void end_process(struct process *process)
{
    if (process->pidfd != -1) {
        (void)close(process->pidfd);
    }
    if (process->mem != -1) {
        (void)close(process->mem);
    }
    if (process->pid != 0 && !process->reaped) {
        kill_and_reap(process->pid);
    }
}

// The steps from first to last on one child, made for them.
static void run_steps(const struct script &script, size_t first, size_t last)
{
    // A script may have ended the tracer thread or the third; the next one
    // has its own.
    if (tracer.state != WORKER_RUNNING) {
        start_worker(&tracer);
    }
    if (other.state != WORKER_RUNNING) {
        start_worker(&other);
    }
    struct run run = {&script, make_child(script.kind, script.stop, script.life, script.extras), {}, 0, {}};
    run.processes[THE_CHILD] = process_of(run.child.pid);
    run.processes[SECOND_TRACEE] = process_of(run.child.second_tracee);
    run.processes[UNTRACED_CHILD] = process_of(run.child.untraced);
    run.processes[CHILD_THREAD] = process_of(run.child.thread);
    // Never ended here: the end list below leaves them out.
    run.processes[OWN_THREAD] = process_of(run.child.pid != 0 ? other.tid : 0);
    run.processes[TRACER_THREAD] = process_of(run.child.pid != 0 ? tracer.tid : 0);
    run.processes[NEW_CHILD] = process_of(0);
    // The child's making is the step before the first.
    bool asked = true;
    bool worked = true;
    for (size_t i = first; i <= last; ++i) {
        const struct step &step = script.steps[i];
        struct step_job job = {&step, &run, &run.processes[step.on], {}};
        // Nothing is asked of a child that could not be made, nor of a
        // process that the run has not got; only a word that the asking ABI
        // can name is a question.
        const bool made = step.operation == TRACING_ITSELF || (run.child.pid != 0 && job.process->pid != 0);
        asked = made && is_open(step, *job.process, asked, worked) && (step.place == NO_PLACE || address_of(job) != 0);
        // The answer may be put into words here, and is printed below.
        // cppcheck-suppress variableScope
        char text[96];
        const char *answer = "not asked";
        if (asked) {
            ask_from(workers[asker_of(step, script)], perform, &job);
            if (operations[step.operation].reaped(job)) {
                forget_child(job.process->pid);
                job.process->reaped = true;
            }
            answer = operations[step.operation].words(job, text, sizeof text);
        }
        worked = asked && operations[step.operation].worked(job);
        if (step.text != nullptr) {
            char question[160];
            print_line(script.id, step.id, script.kind, askers[asker_of(step, script)].name,
                       question_of(step, script, question, sizeof question), answer);
        }
    }
    // A traced thread is reaped before its leader, whose end is not reported
    // before it; a grandchild's parent before the grandchild, which would
    // otherwise be left to it.
    end_process(&run.processes[CHILD_THREAD]);
    if (run.child.parent != 0) {
        kill_and_reap(run.child.parent);
    }
    if (run.child.forks && !run.processes[THE_CHILD].reaped) {
        kill_and_reap_group(run.child.pid);
        run.processes[THE_CHILD].reaped = true;
    }
    static const enum subject ends[] = {THE_CHILD, SECOND_TRACEE, UNTRACED_CHILD};
    for (const enum subject subject : ends) {
        end_process(&run.processes[subject]);
    }
    end_extras();
}

void run_script(const struct script &script)
{
    // Each line asks with what comes before it: all of a script of one
    // child, or its own preparations.
    bool any_wanted = false;
    size_t first = 0;
    for (size_t i = 0; i < script.count; ++i) {
        if (script.steps[i].text == nullptr) {
            continue;
        }
        const bool wanted = is_wanted(script.id, script.steps[i].id);
        any_wanted |= wanted;
        if (script.use == CHILD_PER_LINE && wanted) {
            run_steps(script, first, i);
        }
        first = i + 1;
    }
    if (script.use == ONE_CHILD && any_wanted) {
        run_steps(script, 0, script.count - 1);
    }
}
