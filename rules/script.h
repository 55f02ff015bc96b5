// SPDX-License-Identifier: MIT
// A question as data: a script of steps, each asked from one thread on one
// of the script's processes, one line each; and the one engine that runs any
// script.
#ifndef RULES_SCRIPT_H
#define RULES_SCRIPT_H

#include "answers.h"

#include <stddef.h>
#include <sys/ptrace.h>

// Linux 6.16's request, which the C libraries do not name yet.
#ifndef PTRACE_SET_SYSCALL_INFO
#define PTRACE_SET_SYSCALL_INFO 0x4212
#endif

// What a request is given besides the child: ptrace takes the child's
// address, the register set's type and the options as pointers.
enum request_argument {
    ARGUMENT_ITSELF,  // none: the caller asks to be traced, in a child's making
    ARGUMENT_NONE,
    ARGUMENT_WORD,            // the word at the step's place, which a peek may keep
    ARGUMENT_REGISTERS,       // room for a register set, which PTRACE_GETREGS may keep
    ARGUMENT_READ_REGISTERS,  // the set that an earlier step kept, for PTRACE_SETREGS
    ARGUMENT_REGISTER_SET,    // NT_PRSTATUS and an iovec of room
    ARGUMENT_OPTIONS,         // the step's options
    ARGUMENT_EVENT_MESSAGE,   // room for the message
    ARGUMENT_SIGNAL_INFO,     // room for a siginfo_t
    ARGUMENT_SYSCALL_INFO,    // its size and room for it
    ARGUMENT_SKIP_CALL,       // the stop's own syscall info, as the asking thread reads it, with the call number -1
    ARGUMENT_SIGNAL,          // the step's signal, which a continue or a detach delivers
};

struct request {
    long number;
    const char *name;
    enum request_argument argument;
};
#define REQUEST(number, argument)                                                                                      \
    {                                                                                                                  \
        number, #number, argument                                                                                      \
    }

// PTRACE_GETREGS (and PTRACE_SETREGS) where the kernel has it: x86, 32-bit
// Arm and POWER. riscv64's C library names it too, but its kernel answers EIO
// to it.
#if defined(__x86_64__) || defined(__i386__) || defined(__arm__) || defined(__powerpc__)
#define RULES_HAVE_GETREGS 1
#else
#define RULES_HAVE_GETREGS 0
#endif

// Every request that the program sends, in the order of the lines that ask
// each from every thread (all but the child's own). PTRACE_PEEKUSER is asked everywhere: on arm64 and
// riscv64, which have no user area, its EIO from the tracer thread is an
// answer too.
inline constexpr struct request requests[] = {
    REQUEST(PTRACE_TRACEME, ARGUMENT_ITSELF),
    REQUEST(PTRACE_PEEKUSER, ARGUMENT_NONE),
    REQUEST(PTRACE_PEEKDATA, ARGUMENT_WORD),
#if RULES_HAVE_GETREGS
    REQUEST(PTRACE_GETREGS, ARGUMENT_REGISTERS),
#endif
    REQUEST(PTRACE_GETREGSET, ARGUMENT_REGISTER_SET),
    REQUEST(PTRACE_SETOPTIONS, ARGUMENT_OPTIONS),
    REQUEST(PTRACE_INTERRUPT, ARGUMENT_NONE),
    REQUEST(PTRACE_CONT, ARGUMENT_SIGNAL),
    REQUEST(PTRACE_DETACH, ARGUMENT_SIGNAL),
    REQUEST(PTRACE_KILL, ARGUMENT_NONE),
    REQUEST(PTRACE_ATTACH, ARGUMENT_NONE),
    REQUEST(PTRACE_SEIZE, ARGUMENT_OPTIONS),
    REQUEST(PTRACE_GETEVENTMSG, ARGUMENT_EVENT_MESSAGE),
    REQUEST(PTRACE_GETSIGINFO, ARGUMENT_SIGNAL_INFO),
#if RULES_HAVE_GETREGS
    REQUEST(PTRACE_SETREGS, ARGUMENT_READ_REGISTERS),
#endif
    REQUEST(PTRACE_SYSCALL, ARGUMENT_SIGNAL),
    REQUEST(PTRACE_LISTEN, ARGUMENT_NONE),
    REQUEST(PTRACE_GET_SYSCALL_INFO, ARGUMENT_SYSCALL_INFO),
    REQUEST(PTRACE_SET_SYSCALL_INFO, ARGUMENT_SKIP_CALL),
};
inline constexpr size_t request_count = sizeof requests / sizeof requests[0];

// The row of the request numbered so, or request_count where the table has
// none: an index, which the compiler can compare in a check of its own.
constexpr size_t request_row(long number)
{
    for (size_t i = 0; i < request_count; ++i) {
        if (requests[i].number == number) {
            return i;
        }
    }
    return request_count;
}

constexpr bool requests_distinct()
{
    for (size_t i = 0; i < request_count; ++i) {
        if (request_row(requests[i].number) != i) {
            return false;
        }
    }
    return true;
}
static_assert(requests_distinct(), "one row a request");

// A step's request, or its options, where the script's copy names them.
inline constexpr long the_copys_request = -1;
inline constexpr unsigned long the_copys_options = ~0UL;

// The thread (or process) that asks a step, by the name that its line gives
// it. The child's own steps are those of its making that it reports.
// FROM_COPY: the thread of the script's copy, for a template of steps.
// FROM_HELPER_THREAD: a thread of the helper's own, not its leader.
enum asker {
    FROM_CHILD,
    FROM_TRACER,
    FROM_MAIN,
    FROM_OTHER,
    FROM_SECOND_TRACER,
    FROM_HELPER,
    FROM_HELPER_THREAD,
    FROM_COPY,
};

// Which of the script's processes a step is asked about.
enum subject {
    THE_CHILD,       // the script's child, of its kind
    SECOND_TRACEE,   // a TRACED child of the second tracer thread's
    UNTRACED_CHILD,  // a child of the main thread's that nobody traces, which has exited
    CHILD_THREAD,    // the thread that the script's child starts, attached by PTRACE_O_TRACECLONE
    OWN_THREAD,      // the program's own third thread, which nothing ends but the program
    TRACER_THREAD,   // the program's tracer thread, likewise
    NEW_CHILD,       // the child's own child, once an event's message has named it
    PARENT,          // a grandchild's parent, the child that forked it
    SUBJECT_COUNT,
};

// What a step does. Each is one row of the engine's table of operations,
// which says how its answer is put into words and which process it reaps.
enum operation {
    MAKING_ANSWER,          // whether the child was made: ok, or the error of its making's refused request
    REQUEST,                // a ptrace request of the table, by name
    WAIT,                   // a wait by the step's call, for its target, within its bound, with its flags
    STATUS_PID,             // a pid field of the process's status, in words
    STATUS_PID_RELEASED,    // the same once it reads 0, or after five seconds
    FIND_FIRST_MAPPING,     // reads /proc/PID/maps for the start of its first mapping
    FIND_WRITABLE_MAPPING,  // reads /proc/PID/maps for the start of its first writable mapping
    VM_READV,               // process_vm_readv of a word at the step's place
    VM_WRITEV,              // process_vm_writev at the step's place of the word kept
    MEM_OPEN,               // open of /proc/PID/mem in the step's access mode, closed at once unless the step keeps it
    MEM_PREAD,              // pread of a word at the step's place, through the descriptor kept
    MEM_PWRITE,             // pwrite at the step's place of the word kept, through the descriptor kept
    PIDFD_GETFD,            // pidfd_getfd of the process's descriptor 0, through a pidfd of the process
    EVENT_MESSAGE_PID,      // the step's PTRACE_GETEVENTMSG, naming the process whose id it gives
    READ_SYSCALL,           // a read of /proc/PID/syscall
    KILL,                   // kill with the step's signal
    PIDFD_SIGNAL,           // pidfd_send_signal with the step's signal, through a pidfd of the process
    DRAIN_SIGCHLD,          // takes any SIGCHLD pending for the process, so that the next is the child's
    SIGNALFD_READ,          // a SIGCHLD pending, read through a signalfd made on the asking thread
    END_TRACER_THREAD,      // the tracer thread returns; the next script starts a new one
    END_OTHER_THREAD,       // the third thread returns; the next script starts a new one
    NAME_HELPER_TRACER,     // prctl PR_SET_PTRACER naming the helper (an error where Yama is not built in)
    NAME_HELPER_THREAD,     // the same naming the helper's thread
    SWEEP,                  // every request number, the answers by kind
    EVENT_MESSAGE,          // the step's PTRACE_GETEVENTMSG, its message as a number
    SYSCALL_INFO,           // the step's PTRACE_GET_SYSCALL_INFO, what it reports of the stop's call
    CALL_RESULT,            // the step's wait for a filtered child's end, its call's result
    PIDFD_POLL,             // poll for POLLIN on a pidfd of the process, not waiting
    SYSCALL_TO_CALL,        // PTRACE_SYSCALL and waitpid with the step's flags until the filtered call's entry stop
    PIDFD_OPEN,             // pidfd_open with the step's open flags, closed at once unless the step keeps it
    SET_RETURN_THEN_CALL,   // the step's PTRACE_SET_SYSCALL_INFO of a return value at an exit stop, then a call of its
                            // own
    // the step's wait for the end of a child in its own PID namespace, naming whose, and what its program
    // read of its TracerPid through a /proc of that namespace's
    INSIDE_TRACER_PID,
    // A making's own steps.
    FORK,           // forks the step's process, which runs the step's program
    CHILD_TRACEME,  // the child's PTRACE_TRACEME, which it sends itself
    CHILD_READY,    // the child's report that it is ready
    SETUP_WAIT,   // a wait for what the step expects, or the child's refused tracing; anything else is a set-up failure
    LET_IT_FORK,  // tells the child to go on to its fork
    START_SECOND_TRACER,  // a second tracer thread
    START_HELPER,         // the helper; a build that makes none (a sanitized one) answers ENOSYS
    START_HELPER_THREAD,  // the helper's own thread
    // The asking thread executes the program itself, in a script asked in a
    // new process: the new image asks the steps after it, on the child.
    EXEC_SELF,
    OPERATION_COUNT,
};

// A wait's three axes: the call, what it waits for, and how long it may
// take. waitpid has no pidfd to wait on.
enum wait_call { BY_WAITPID, BY_WAITID, WAIT_CALL_COUNT };
enum wait_target {
    ITS_PID,    // the step's process
    ANY_CHILD,  // any child of the asking thread's process; the answer names whose event it took
    ITS_PIDFD,  // a pidfd of the step's process
    WAIT_TARGET_COUNT,
};
enum wait_bound {
    UNBOUNDED,  // as its flags say: blocking, or not at all with WNOHANG
    BOUNDED,    // blocking, given up after five seconds ("nothing in 5 s")
    POLLED,     // with WNOHANG too, tried again for up to five seconds ("still running after 5 s")
};

// What a step keeps for a later one of its run, or takes from an earlier
// one: the word that a peek read, which a write puts back where it was; the
// registers that PTRACE_GETREGS read, which PTRACE_SETREGS writes back; the
// descriptor that an open of /proc/PID/mem made, which the reads and writes
// of that process's memory go through; the pidfd that a step opened, which
// the steps on a pidfd of that process go through. Both descriptors are
// closed when the run ends. A step that takes more than one names each,
// joined by '|'.
enum kept : unsigned {
    NOTHING_KEPT = 0,
    THE_WORD = 1U << 0,
    THE_REGISTERS = 1U << 1,
    THE_DESCRIPTOR = 1U << 2,
    THE_PIDFD = 1U << 3,
};
constexpr enum kept operator|(enum kept a, enum kept b)
{
    return static_cast<enum kept>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
inline constexpr enum kept kept_kinds[] = {THE_WORD, THE_REGISTERS, THE_DESCRIPTOR, THE_PIDFD};
// The kept values that are a descriptor of one process.
inline constexpr enum kept descriptors = THE_DESCRIPTOR | THE_PIDFD;

// Where in the process's memory a step reads or writes; a place that the
// asking ABI cannot name, or that no step has found, is not asked about.
enum place { NO_PLACE, FIRST_MAPPING, WRITABLE_MAPPING, PLACE_COUNT };

// Whether a step is asked, by what it tests of the step before: nothing;
// that it was asked; that its call gave no error; that it was a wait that
// reported an event of some process; that it was a wait that reported a
// stop. The first step's is its child's making, which gave no error. Or
// whether no step has reaped the process, whose pid may then be another's.
enum gate { ALWAYS, AFTER_ASKED, AFTER_NO_ERROR, AFTER_A_REPORT, AFTER_A_STOP, UNLESS_REAPED };

// A field that a step does not name keeps its default.
struct step {
    const char *id = nullptr;  // the line's own name within its script, or a preparation's
    enum asker from = FROM_MAIN;
    enum operation operation = REQUEST;
    enum wait_call call = BY_WAITPID;  // a wait's (WAIT, CALL_RESULT, INSIDE_TRACER_PID)
    enum wait_target target = ITS_PID;
    enum wait_bound bound = UNBOUNDED;
    enum subject on = THE_CHILD;
    long request = the_copys_request;  // REQUEST: a request of the table
    int flags = 0;                     // the waits'
    int signal = 0;                    // sent, or delivered by a request
    unsigned long options = 0;         // or the_copys_options
    unsigned int open_flags = 0;       // PIDFD_OPEN's, or MEM_OPEN's access mode
    // A step on a pidfd that opens one of its process itself, rather than
    // going through the one kept.
    bool opens_pidfd = false;
    enum place place = NO_PLACE;
    enum kept kept = NOTHING_KEPT;  // what the step keeps, or the kept values that it takes
    const char *field = nullptr;    // the status field read
    // The line's question is its call and the step's arguments, in words,
    // then this context ("after main's waitpid"), where "%s" stands for the
    // copy's name; nullptr for a step that only prepares a later one.
    const char *text = nullptr;
    enum gate gate = ALWAYS;
    // Whether the question says the request's options: not where they are
    // only what lets the request reach the child.
    bool options_said = true;
    enum child_program program = TRACED_RUNS_TRUE;  // FORK: what the child runs
    enum child_life life = DIES_WITH_ITS_THREAD;    // FORK
    enum expectation expect = EXPECT_EXEC_STOP;     // SETUP_WAIT
    // What the step leaves for later steps: the process that a SETUP_WAIT's
    // event attached; the child's own new child that an EVENT_MESSAGE_PID
    // names; the thread whose id a wait's exec event ends.
    enum subject names = SUBJECT_COUNT;
};

// How a kind of child is made: a sequence of steps, each asked only once
// the one before it gave no error. A request of it that is refused leaves the
// child unmade, and is not sent again in the run: every script with that
// making is answered by the refusal.
struct making {
    const char *id;
    const struct step *steps;
    size_t count;
};

extern const struct making traced_child, traced_child_seen, traced_outliving, traced_at_exec_event, traced_before_fork,
    traced_grandchild, traced_with_thread, traced_with_execing_thread, traced_with_exiting_thread, seized_child,
    seized_grandchild, traced_with_second_tracer, traced_with_untraced, two_tracers_seen, traced_with_helper,
    traced_with_helper_thread, traced_filtered, traced_filtered_outliving, traced_filtered_sysgood, traced_before_vfork,
    traced_before_vfork_outliving, traced_waiting_outliving, released_child, released_naming_helper,
    released_naming_helper_thread, traced_in_pid_namespace;

// Whether a script's steps share one child, or each line has a child of its
// own (made for the line's step and the preparations before it); or they
// share one, and each line is asked after the preparations and no other
// line's step, so that its listing names only those.
enum child_use { ONE_CHILD, CHILD_PER_LINE, ONE_CHILD_LINES_APART };

// Where a script is asked: in this process, or in a new one of the
// program's own, which runs the program again and asks it alone, so that
// one of its threads may execute the program once more.
enum asked_in { THIS_PROCESS, A_NEW_PROCESS };

// A template's step that each copy gives: the copy's next step, in order.
// A copy with fewer steps, or whose step is no_step, leaves it out.
inline constexpr struct step the_copys_step = {};
inline constexpr struct step no_step = {};

// What a copy of a template of steps puts in its place: the thread for
// FROM_COPY, the request for the_copys_request, the options for
// the_copys_options and its steps for the_copys_step. In a text, "%s" is
// the copy's name (its own, or else its request's, or else its thread's),
// "%c" the call of the copy's first step, and "%o" its options in words
// ("with PTRACE_O_TRACEFORK", "without options"). A request given the
// copy's options, where it has none, says so: "PTRACE_SEIZE, no options,".
// Any script's text may say what the steps before it did: "%t" the options
// that the step's process was last given, by its making or a step, in the
// same words; "%w" the wait just before it, without its target ("blocking
// waitid WEXITED").
struct copy {
    enum asker from = FROM_MAIN;
    long request = the_copys_request;
    unsigned long options = 0;
    const struct step *steps = nullptr;
    size_t count = 0;
    const char *name = nullptr;
};

struct script {
    const char *id = nullptr;       // with a step's id, the stable name of each line
    enum child_kind kind = TRACED;  // as its lines name the child
    const struct making *making = &traced_child;
    enum child_use use = ONE_CHILD;
    enum asked_in asked_in = THIS_PROCESS;
    const struct step *steps = nullptr;
    size_t count = 0;
    struct copy copy = {};
};

// Called at compile time, it stops the compiler with its argument, which
// says what is wrong with a script's steps.
void step_not_checked(const char *why);

constexpr bool is_wait(const struct step &step)
{
    return step.operation == WAIT || step.operation == CALL_RESULT || step.operation == INSIDE_TRACER_PID ||
           step.operation == SYSCALL_TO_CALL;
}

// The argument of the step's own request, or ARGUMENT_ITSELF where the
// step names none.
constexpr enum request_argument argument_of(const struct step &step)
{
    const bool named = step.operation != MAKING_ANSWER && step.request != the_copys_request &&
                       request_row(step.request) != request_count;
    return named ? requests[request_row(step.request)].argument : ARGUMENT_ITSELF;
}

constexpr bool is_on_a_pidfd(const struct step &step)
{
    return step.operation == PIDFD_POLL || step.operation == PIDFD_GETFD || step.operation == PIDFD_SIGNAL ||
           (is_wait(step) && step.target == ITS_PIDFD);
}

// What the step takes from earlier steps' keeping, if anything.
constexpr enum kept taken_by(const struct step &step)
{
    if (is_on_a_pidfd(step)) {
        return step.opens_pidfd ? NOTHING_KEPT : THE_PIDFD;
    }
    switch (step.operation) {
    case VM_WRITEV:
        return THE_WORD;
    case MEM_PREAD:
        return THE_DESCRIPTOR;
    case MEM_PWRITE:
        return THE_WORD | THE_DESCRIPTOR;
    case REQUEST:
        return argument_of(step) == ARGUMENT_READ_REGISTERS ? THE_REGISTERS : NOTHING_KEPT;
    default:
        return NOTHING_KEPT;
    }
}

// What the step can keep: the word that its peek reads, the registers, or
// the descriptor or the pidfd that it opens.
constexpr enum kept keepable_by(const struct step &step)
{
    const enum request_argument argument = argument_of(step);
    if (step.operation == MEM_OPEN) {
        return THE_DESCRIPTOR;
    }
    if (step.operation == PIDFD_OPEN || step.opens_pidfd) {
        return THE_PIDFD;
    }
    return argument == ARGUMENT_WORD ? THE_WORD : argument == ARGUMENT_REGISTERS ? THE_REGISTERS : NOTHING_KEPT;
}

// Whether an earlier step, since the exec if any (whose new image starts
// with nothing kept), keeps what the step takes of that kind; a descriptor
// or a pidfd only if the last kept is of the step's own process.
consteval bool kept_before(const struct step *steps, size_t i, size_t since, enum kept kind)
{
    const struct step *last = nullptr;
    for (size_t j = since; j < i; ++j) {
        last = (steps[j].kept & keepable_by(steps[j]) & kind) != 0 ? &steps[j] : last;
    }
    return last != nullptr && ((kind & descriptors) == 0 || last->on == steps[i].on);
}

// Stops the compiler unless it has found each request a row of the table,
// each flag, option and signal said a name, each wait one that its call
// can make, each gate on a wait's report after a wait, and each step that
// takes what another kept (a word or registers written back, a descriptor
// or a pidfd gone through) naming it, after one that keeps it.
consteval void check_steps(const struct step *steps, size_t count)
{
    const struct step *exec = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const struct step &step = steps[i];
        // The new image has one thread, the one that executed, and only the
        // child.
        if (exec != nullptr && (step.from != exec->from || step.on != THE_CHILD || step.operation == EXEC_SELF)) {
            step_not_checked("a step after the exec that the new image cannot ask");
        }
        exec = step.operation == EXEC_SELF ? &step : exec;
        if (step.operation == REQUEST && step.request != the_copys_request &&
            request_row(step.request) == request_count) {
            step_not_checked("a request that the table lacks");
        }
        if ((static_cast<unsigned long>(step.flags) & ~all_bits(wait_flags)) != 0) {
            step_not_checked("a wait flag without a name");
        }
        if (step.options != the_copys_options && (step.options & ~all_bits(trace_options)) != 0) {
            step_not_checked("an option without a name");
        }
        if (step.operation == MEM_OPEN && name_in(access_modes, static_cast<long>(step.open_flags)) == nullptr) {
            step_not_checked("an access mode without a name");
        }
        if (step.operation != MEM_OPEN && (step.open_flags & ~all_bits(pidfd_open_flags)) != 0) {
            step_not_checked("a pidfd_open flag without a name");
        }
        if (step.signal != 0 && name_in(signals, step.signal) == nullptr) {
            step_not_checked("a signal without a name");
        }
        if (!is_wait(step) && (step.call != BY_WAITPID || step.target != ITS_PID || step.bound != UNBOUNDED)) {
            step_not_checked("a wait's call, target or bound on a step that does not wait");
        }
        if (step.call == BY_WAITPID && step.target == ITS_PIDFD) {
            step_not_checked("waitpid has no pidfd to wait on");
        }
        if (step.opens_pidfd && !is_on_a_pidfd(step)) {
            step_not_checked("a pidfd opened by a step on none");
        }
        if (step.bound == BOUNDED && (step.flags & WNOHANG) != 0) {
            step_not_checked("a bound on a wait that does not block");
        }
        if ((step.gate == AFTER_A_REPORT || step.gate == AFTER_A_STOP) && (i == 0 || !is_wait(steps[i - 1]))) {
            step_not_checked("a gate on a wait's report after a step that does not wait");
        }
        if (taken_by(step) != NOTHING_KEPT && step.kept != taken_by(step)) {
            step_not_checked("a step that does not name each kept value that it takes, and only those");
        }
        if (taken_by(step) == NOTHING_KEPT && step.kept != NOTHING_KEPT && step.kept != keepable_by(step)) {
            step_not_checked("a step that keeps nothing of that kind");
        }
        const size_t since = exec == nullptr ? 0 : static_cast<size_t>(exec - steps) + 1;
        for (const enum kept kind : kept_kinds) {
            if ((taken_by(step) & kind) != 0 && !kept_before(steps, i, since, kind)) {
                step_not_checked("a step that takes what no step before it keeps (since the exec; the last "
                                 "descriptor kept, of its own process)");
            }
        }
    }
}

// The steps as a copy fills them in: its own in place of the template's
// the_copys_step, in order, and none where it has none left or gives
// no_step.
constexpr bool is_copys(const struct step &step)
{
    return step.id == nullptr;
}
template <size_t N, size_t M>
consteval size_t checked_fill(const struct step (&template_steps)[N], const struct step *steps, size_t count)
{
    struct step filled[N + M] = {};
    size_t used = 0;
    size_t given = 0;
    for (const struct step &step : template_steps) {
        const struct step *one = !is_copys(step) ? &step : given < count ? &steps[given++] : nullptr;
        if (one != nullptr && !is_copys(*one)) {
            filled[used++] = *one;
        }
    }
    if (given != count) {
        step_not_checked("a copy with more steps than its template takes");
    }
    check_steps(filled, used);
    return count;
}

// The steps' count: a template is checked as a copy with no steps of its
// own fills it in.
template <size_t N> consteval size_t checked_steps(const struct step (&steps)[N])
{
    (void)checked_fill<N, 1>(steps, nullptr, 0);
    return N;
}

// A copy's steps' count, once they are checked in their template's place.
template <size_t N, size_t M>
consteval size_t checked_copy(const struct step (&template_steps)[N], const struct step (&steps)[M])
{
    return checked_fill<N, M>(template_steps, steps, M);
}

// A script's steps, for its initialiser: .steps and .count of an array.
#define STEPS(list) .steps = (list), .count = checked_steps(list)

// A copy's steps for its initialiser, checked in place of its template's.
#define COPY_STEPS(template_steps, list) .steps = (list), .count = checked_copy(template_steps, list)

// A making's, likewise.
#define MAKING(name, list) const struct making name = {#name, (list), checked_steps(list)}

// Makes the script's child (or one for each line), asks each step on its
// thread and prints its line, "not asked" where its gate is shut; once every
// step is done, kills and reaps what it made unless a step reaped it. A
// script asked in a new process is asked so, its lines printed here.
void run_script(const struct script &script);

// With --steps: instead of asking, each line that would be asked is listed,
// its id first, then its steps, TAB separated: the child's making (its
// requests) and the script's steps up to the line's own, each as PART
// ("making" or "step"), the asker's name and the call and arguments in
// words, space separated.
extern bool list_steps;

// The start-up of a program that asks scripts (this one, and the tests'
// own): each line goes out as it is answered, SIGPIPE is ignored, SIGCHLD
// and the bound's signal are blocked, the program is its children's
// subreaper and kills them when a signal ends it; the tracer thread and the
// third run, but in the image that an exec made. The ending stops them, and
// kills and reaps every child left.
void start_asking();
void end_asking();

// Blocks the signal that ends a bounded wait, in the calling thread and the
// threads that it starts afterwards.
void block_bound_signal();

// Every script, in the order of its lines: those on one tracer thread, those
// asked in a new process (the exec questions), those whose child executes
// the program itself, then those that end the tracer thread. The exec
// questions' executions of the program come before the filtered children's.
void run_every_script();

#endif
