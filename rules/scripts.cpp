// SPDX-License-Identifier: MIT
// Every question that is a sequence of steps, as a script, in the order of
// the lines.
#include "script.h"

#include <sys/wait.h>

enum { most_requests = 32 };

// Every request of the table from the copy's thread, each line on a fresh
// child, with what the request needs made ready first: a word that it can
// read, or the registers that it writes back as they were.
static struct step request_steps[2 * most_requests];
static size_t request_step_count = 0;

// The request that reads the registers that another writes back.
static long registers_read()
{
    for (const struct request &request : requests) {
        if (request.argument == ARGUMENT_REGISTERS) {
            return request.number;
        }
    }
    setup_failure_because("the request table", "it has no request that reads the registers");
}

static void fill_request_steps()
{
    if (request_count > most_requests) {
        setup_failure_because("the request table", "it is longer than its scripts");
    }
    request_step_count = 0;
    for (size_t i = 0; i < request_count; ++i) {
        const struct request &request = requests[i];
        if (request.argument == ARGUMENT_ITSELF) {
            continue;
        }
        enum gate gate = ALWAYS;
        if (request.argument == ARGUMENT_WORD) {
            request_steps[request_step_count++] = {
                .id = "first-mapping", .from = FROM_MAIN, .operation = FIND_FIRST_MAPPING};
            gate = AFTER_NO_ERROR;
        } else if (request.argument == ARGUMENT_READ_REGISTERS) {
            request_steps[request_step_count++] = {.id = "registers",
                                                   .from = FROM_TRACER,
                                                   .operation = REQUEST,
                                                   .request = registers_read(),
                                                   .kept = THE_REGISTERS};
            gate = AFTER_NO_ERROR;
        }
        request_steps[request_step_count++] = {
            .id = request.name,
            .from = FROM_COPY,
            .operation = REQUEST,
            .request = request.number,
            .options = PTRACE_O_TRACESYSGOOD,
            .place = request.argument == ARGUMENT_WORD ? FIRST_MAPPING : NO_PLACE,
            .kept = request.argument == ARGUMENT_READ_REGISTERS ? THE_REGISTERS : NOTHING_KEPT,
            .text = "",
            .gate = gate,
            .options_said = false,
        };
    }
}

static constexpr struct step traced_itself[] = {
    {.id = "traceme", .from = FROM_CHILD, .operation = MAKING_ANSWER, .text = ""},
};
static constexpr struct step seized_itself[] = {
    {.id = "seize", .from = FROM_TRACER, .operation = MAKING_ANSWER, .text = ""},
};

// The stop is already there when the wait is asked, so it need not block.
static constexpr struct step waits[] = {
    {.id = "wnohang", .from = FROM_COPY, .operation = WAIT, .flags = WNOHANG | __WALL, .text = ""},
    {.id = "wnothread", .from = FROM_COPY, .operation = WAIT, .flags = WNOHANG | __WALL | __WNOTHREAD, .text = ""},
};

// Which thread the child's TracerPid names.
static constexpr struct step tracer_pid[] = {
    {.id = "while-traced", .from = FROM_MAIN, .operation = STATUS_PID, .field = "TracerPid", .text = "while traced"},
};

// A seized child that listens is not stopped for its tracer's requests.
static constexpr struct step listening[] = {
    {.id = "listen", .from = FROM_TRACER, .operation = REQUEST, .request = PTRACE_LISTEN},
    {.id = "peekuser",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_PEEKUSER,
     .text = "while it listens",
     .gate = AFTER_NO_ERROR},
};

// The main thread takes the stop with its wait, the copy's first step
// (waitpid, or waitid on a pidfd), before the tracer thread waits: what is
// left for the tracer, may it still drive the child, and who reaps the
// child's end, which the copy's second step waits for? Only a child that
// runs on comes to an end to wait for, and nothing on the child is asked
// once main's wait fails.
static constexpr struct step stolen[] = {
    the_copys_step,
    {.id = "tracer-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "after main's %c",
     .gate = AFTER_NO_ERROR},
    {.id = "peekuser",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_PEEKUSER,
     .text = "after main's %c",
     .gate = AFTER_ASKED},
    {.id = "cont",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_CONT,
     .text = "after main's %c",
     .gate = AFTER_ASKED},
    the_copys_step,
    {.id = "tracer-wait-end",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "after main's %c for its end",
     .gate = AFTER_ASKED},
};
static constexpr struct step by_waitpid[] = {
    {.id = "wait", .from = FROM_MAIN, .operation = WAIT, .flags = WNOHANG | __WALL, .text = ", before the tracer"},
    {.id = "wait-end",
     .from = FROM_MAIN,
     .operation = WAIT,
     .flags = __WALL,
     .text = "for its end",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step by_pidfd[] = {
    {.id = "wait",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .target = ITS_PIDFD,
     .flags = WSTOPPED | WNOHANG | __WALL,
     .opens_pidfd = true,
     .kept = THE_PIDFD,
     .text = ""},
    {.id = "wait-end",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .target = ITS_PIDFD,
     .flags = WEXITED | __WALL,
     .kept = THE_PIDFD,
     .text = "for its end",
     .gate = AFTER_NO_ERROR},
};

// The tracer thread lets its tracee go with SIGSTOP, and the main thread,
// its parent, waits for the stop (or end) that the signal leads to.
#define HANDED_OVER(gated, detach_text, wait_text)                                                                     \
    {.id = "detach",                                                                                                   \
     .from = FROM_TRACER,                                                                                              \
     .request = PTRACE_DETACH,                                                                                         \
     .signal = SIGSTOP,                                                                                                \
     .text = (detach_text),                                                                                            \
     .gate = (gated)},                                                                                                 \
    {                                                                                                                  \
        .id = "parent-wait", .from = FROM_MAIN, .operation = WAIT, .call = BY_WAITID,                                  \
        .flags = WEXITED | WSTOPPED | __WALL, .text = (wait_text), .gate = AFTER_NO_ERROR                              \
    }

// The recipe's first part from any stop: a SIGSTOP of the main thread's at
// the copy's stop, let through to its signal-delivery-stop.
#define STOPPED_BY_SIGSTOP                                                                                             \
    {.id = "kill", .from = FROM_MAIN, .operation = KILL, .signal = SIGSTOP, .text = "at %s", .gate = AFTER_NO_ERROR},  \
        {.id = "cont",                                                                                                 \
         .from = FROM_TRACER,                                                                                          \
         .request = PTRACE_CONT,                                                                                       \
         .text = "after main's kill SIGSTOP",                                                                          \
         .gate = AFTER_NO_ERROR},                                                                                      \
    {                                                                                                                  \
        .id = "wait", .from = FROM_TRACER, .operation = WAIT, .flags = __WALL, .text = "after main's kill SIGSTOP",    \
        .gate = AFTER_NO_ERROR                                                                                         \
    }
#define FROM_SIGNAL_DELIVERY_STOP                                                                                      \
    {                                                                                                                  \
        .id = "detach", .from = FROM_TRACER, .request = PTRACE_DETACH, .signal = SIGSTOP,                              \
        .text = "from the SIGSTOP's signal-delivery-stop", .gate = AFTER_NO_ERROR                                      \
    }

// The tracer thread lets a traced child go, stopped by SIGSTOP, and the
// third thread takes it with the copy's request: whose is it then, and what
// does the new tracer's wait report? The detached child stops, or (where it
// is not stopped by the signal) ends: either is reported, so the wait cannot
// hang; the attach itself waits for a stopped child to trap, so the stop is
// there to report.
static constexpr struct step hand_over[] = {
    HANDED_OVER(ALWAYS, ", before %s", ", before %s"),
    {.id = "take", .from = FROM_OTHER, .operation = REQUEST, .text = "after the hand-over", .gate = AFTER_A_STOP},
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "after the hand-over by %s",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .field = "TracerPid",
     .text = "after the hand-over by %s",
     .gate = AFTER_ASKED},
    {.id = "new-tracer-peekuser",
     .from = FROM_OTHER,
     .operation = REQUEST,
     .request = PTRACE_PEEKUSER,
     .text = "after the hand-over by %s",
     .gate = AFTER_ASKED},
    {.id = "old-tracer-peekuser",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_PEEKUSER,
     .text = "after the hand-over by %s",
     .gate = AFTER_ASKED},
    {.id = "main-peekuser",
     .from = FROM_MAIN,
     .operation = REQUEST,
     .request = PTRACE_PEEKUSER,
     .text = "after the hand-over by %s",
     .gate = AFTER_ASKED},
};

// The same hand-over with no wait between the detach and the seize: the
// detached child may not have reached its stop when the new tracer seizes
// it. Either way the SIGSTOP that the detach left it stops it for the new
// tracer, in a group stop that a seized tracee reports as such, so the
// process's wait for that stop is not needed. As above, the child stops or
// ends, so the blocking wait cannot hang.
static constexpr struct step hand_over_at_once[] = {
    {.id = "detach",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_DETACH,
     .signal = SIGSTOP,
     .text = ", no wait before PTRACE_SEIZE"},
    {.id = "seize",
     .from = FROM_OTHER,
     .operation = REQUEST,
     .request = PTRACE_SEIZE,
     .text = "at once after the detach",
     .gate = AFTER_NO_ERROR},
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "after the seize at once",
     .gate = AFTER_NO_ERROR},
};

// A grandchild that the tracer thread traces because its parent forked under
// PTRACE_O_TRACEFORK: whose is it, who may drive it, and who may wait for it?
static constexpr struct step grandchild[] = {
    {.id = "tracer-pid", .from = FROM_MAIN, .operation = STATUS_PID, .field = "TracerPid", .text = "while traced"},
    {.id = "ppid", .from = FROM_MAIN, .operation = STATUS_PID, .field = "PPid", .text = ""},
    {.id = "tracer-peekuser", .from = FROM_TRACER, .operation = REQUEST, .request = PTRACE_PEEKUSER, .text = ""},
    {.id = "main-peekuser", .from = FROM_MAIN, .operation = REQUEST, .request = PTRACE_PEEKUSER, .text = ""},
    {.id = "other-peekuser", .from = FROM_OTHER, .operation = REQUEST, .request = PTRACE_PEEKUSER, .text = ""},
    {.id = "main-wnothread", .from = FROM_MAIN, .operation = WAIT, .flags = WNOHANG | __WALL | __WNOTHREAD, .text = ""},
    {.id = "other-wait", .from = FROM_OTHER, .operation = WAIT, .flags = WNOHANG | __WALL, .text = ""},
};

// What the copy's thread may do instead of a request: reach the tracee's
// memory with the calls that are checked as an attach is, not by whose
// tracee it is; take a descriptor of it; read its system call. Each write
// puts back the word that the tracer peeked there first. /proc/PID/mem
// writes to read-only memory by force only where the kernel's build lets
// any caller do so, so its write here is to a writable mapping.
static constexpr struct step memory[] = {
    {.id = "first-mapping", .from = FROM_MAIN, .operation = FIND_FIRST_MAPPING},
    {.id = "vm-readv",
     .from = FROM_COPY,
     .operation = VM_READV,
     .place = FIRST_MAPPING,
     .text = "of its first mapping",
     .gate = AFTER_NO_ERROR},
    {.id = "writable-mapping", .from = FROM_MAIN, .operation = FIND_WRITABLE_MAPPING},
    {.id = "writable-word",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_PEEKDATA,
     .place = WRITABLE_MAPPING,
     .kept = THE_WORD,
     .gate = AFTER_NO_ERROR},
    {.id = "vm-writev",
     .from = FROM_COPY,
     .operation = VM_WRITEV,
     .place = WRITABLE_MAPPING,
     .kept = THE_WORD,
     .text = "to a writable mapping",
     .gate = AFTER_NO_ERROR},
    {.id = "read-only-word",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_PEEKDATA,
     .place = FIRST_MAPPING,
     .kept = THE_WORD},
    {.id = "vm-writev-read-only",
     .from = FROM_COPY,
     .operation = VM_WRITEV,
     .place = FIRST_MAPPING,
     .kept = THE_WORD,
     .text = "to its read-only first mapping",
     .gate = AFTER_NO_ERROR},
    {.id = "mem-open",
     .from = FROM_COPY,
     .operation = MEM_OPEN,
     .open_flags = O_RDWR,
     .kept = THE_DESCRIPTOR,
     .text = "of /proc/PID/mem"},
    {.id = "mem-pread",
     .from = FROM_COPY,
     .operation = MEM_PREAD,
     .place = FIRST_MAPPING,
     .kept = THE_DESCRIPTOR,
     .text = "of /proc/PID/mem",
     .gate = AFTER_NO_ERROR},
    {.id = "writable-word-again",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_PEEKDATA,
     .place = WRITABLE_MAPPING,
     .kept = THE_WORD,
     .gate = AFTER_ASKED},
    {.id = "mem-pwrite",
     .from = FROM_COPY,
     .operation = MEM_PWRITE,
     .place = WRITABLE_MAPPING,
     .kept = THE_WORD | THE_DESCRIPTOR,
     .text = "of /proc/PID/mem to a writable mapping",
     .gate = AFTER_NO_ERROR},
    {.id = "pidfd-getfd",
     .from = FROM_COPY,
     .operation = PIDFD_GETFD,
     .opens_pidfd = true,
     .text = "of its descriptor 0"},
    {.id = "syscall", .from = FROM_COPY, .operation = READ_SYSCALL, .text = "of /proc/PID/syscall"},
};

// A signal from the copy's thread, sent by the copy's first step, waits
// while the tracee is stopped; once the tracer lets it run, whose wait
// reports the stop that the signal makes?
static constexpr struct step signal_from[] = {
    the_copys_step,
    {.id = "cont",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_CONT,
     .text = "after %s's %c SIGUSR1",
     .gate = AFTER_NO_ERROR},
    {.id = "wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "after %s's %c SIGUSR1",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step by_kill[] = {
    {.id = "kill", .from = FROM_COPY, .operation = KILL, .signal = SIGUSR1, .text = ""},
};
static constexpr struct step by_pidfd_signal[] = {
    {.id = "signal", .from = FROM_COPY, .operation = PIDFD_SIGNAL, .signal = SIGUSR1, .opens_pidfd = true, .text = ""},
};

// The SIGCHLD of a tracee's stop (a syscall-stop that the tracer has
// waited for): may a signalfd of a thread that is not the tracer read it?
static constexpr struct step sigchld_to[] = {
    {.id = "drain", .from = FROM_MAIN, .operation = DRAIN_SIGCHLD},
    {.id = "syscall", .from = FROM_TRACER, .operation = REQUEST, .request = PTRACE_SYSCALL, .gate = AFTER_NO_ERROR},
    {.id = "syscall-stop", .from = FROM_TRACER, .operation = WAIT, .flags = __WALL, .gate = AFTER_NO_ERROR},
    {.id = "signalfd",
     .from = FROM_COPY,
     .operation = SIGNALFD_READ,
     .text = "after the tracer's wait for a syscall-stop",
     .gate = AFTER_NO_ERROR},
};

// The third thread seizes a detached seized child and interrupts it, as
// told below.
#define SEIZED_AND_INTERRUPTED(after)                                                                                  \
    {.id = "seize", .from = FROM_OTHER, .request = PTRACE_SEIZE, .text = (after), .gate = AFTER_NO_ERROR},             \
        {.id = "interrupt", .from = FROM_OTHER, .request = PTRACE_INTERRUPT, .gate = AFTER_NO_ERROR},                  \
    {                                                                                                                  \
        .id = "new-tracer-wait", .from = FROM_OTHER, .operation = WAIT, .flags = __WALL, .text = (after),              \
        .gate = AFTER_NO_ERROR                                                                                         \
    }

// The hand-over by PTRACE_DETACH with SIGSTOP from stops that are not
// signal-delivery-stops. A traced child that the signal does not stop runs
// /bin/true to its end, which the wait then reports; a seized one sleeps, so
// the new tracer interrupts it and its wait tells: SIGSTOP for a child in
// the stop, SIGTRAP for one that ran on.
static constexpr struct step hand_over_from_syscall_stop[] = {
    {.id = "syscall", .from = FROM_TRACER, .operation = REQUEST, .request = PTRACE_SYSCALL},
    {.id = "syscall-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "after PTRACE_SYSCALL",
     .gate = AFTER_NO_ERROR},
    HANDED_OVER(AFTER_NO_ERROR, "from a syscall-stop", "after the detach from a syscall-stop"),
};
static constexpr struct step hand_over_from_event_stop[] = {
    HANDED_OVER(ALWAYS, "from a PTRACE_EVENT_EXEC stop", "after the detach from a PTRACE_EVENT_EXEC stop"),
};
static constexpr struct step hand_over_from_interrupt_stop[] = {
    {.id = "detach",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_DETACH,
     .signal = SIGSTOP,
     .text = "from an interrupt stop"},
    SEIZED_AND_INTERRUPTED("after the detach from an interrupt stop"),
};

// The recipe from any stop: a SIGSTOP of its own first, let through to its
// signal-delivery-stop, and the detach from there.
static constexpr struct step recipe_from_syscall_stop[] = {
    {.id = "syscall", .from = FROM_TRACER, .operation = REQUEST, .request = PTRACE_SYSCALL},
    {.id = "syscall-stop", .from = FROM_TRACER, .operation = WAIT, .flags = __WALL, .gate = AFTER_NO_ERROR},
    STOPPED_BY_SIGSTOP,
    HANDED_OVER(AFTER_NO_ERROR, "from the SIGSTOP's signal-delivery-stop", "after the recipe's detach"),
};
// The same from a PTRACE_EVENT_EXEC stop, which is there from the start: the
// child's making is the step that the first one's gate looks at.
static constexpr struct step recipe_from_event_stop[] = {
    STOPPED_BY_SIGSTOP,
    HANDED_OVER(AFTER_NO_ERROR, "from the SIGSTOP's signal-delivery-stop", "after the recipe's detach"),
};
static constexpr struct step recipe_from_interrupt_stop[] = {
    STOPPED_BY_SIGSTOP,
    FROM_SIGNAL_DELIVERY_STOP,
    SEIZED_AND_INTERRUPTED("after the recipe's detach"),
};

// The tracer thread ends while the process lives: is the child still
// traced, does it run on to its end, and which thread is its parent now?
// Only the thread that is the child's parent now can reap it with
// __WNOTHREAD; the third thread asks first, so that it cannot be answered by
// the main thread's reaping.
static constexpr struct step tracer_exit[] = {
    {.id = "end", .from = FROM_MAIN, .operation = END_TRACER_THREAD},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID_RELEASED,
     .field = "TracerPid",
     .text = "after the tracer thread's exit",
     .gate = AFTER_NO_ERROR},
    {.id = "end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "after the tracer thread's exit",
     .gate = AFTER_ASKED},
    {.id = "other-reap",
     .from = FROM_OTHER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = "after the tracer thread's exit",
     .gate = AFTER_ASKED},
    {.id = "main-reap",
     .from = FROM_MAIN,
     .operation = WAIT,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = "after the tracer thread's exit",
     .gate = UNLESS_REAPED},
};
// The same end of a tracer thread whose tracee has PTRACE_O_EXITKILL: is
// the tracee killed with it?
static constexpr struct step tracer_exit_with_exitkill[] = {
    {.id = "exitkill",
     .from = FROM_TRACER,
     .operation = REQUEST,
     .request = PTRACE_SETOPTIONS,
     .options = PTRACE_O_EXITKILL},
    {.id = "end", .from = FROM_MAIN, .operation = END_TRACER_THREAD, .gate = AFTER_NO_ERROR},
    {.id = "end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "after the exit of a tracer thread %t",
     .gate = AFTER_NO_ERROR},
};

// Two tracer threads, each with a tracee stopped at its exec, and main's
// untraced child, exited: whose events does one tracer thread's wait for
// any child take, and in which order; what is left of a stop that it took
// from the other; and does its blocking wait wake for the other's tracee?
static constexpr struct step tracer_threads[] = {
    {.id = "any-first",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL,
     .text = ", first"},
    {.id = "any-second",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL,
     .text = ", second"},
    {.id = "any-third",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL,
     .text = ", third"},
    {.id = "any-fourth",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL,
     .text = ", fourth"},
    {.id = "cont-others",
     .from = FROM_TRACER,
     .on = SECOND_TRACEE,
     .request = PTRACE_CONT,
     .text = "of the second tracer's tracee after its waits"},
    {.id = "own-wait",
     .from = FROM_SECOND_TRACER,
     .operation = WAIT,
     .on = SECOND_TRACEE,
     .flags = WNOHANG | __WALL,
     .text = "of its tracee after the tracer thread's waits"},
    {.id = "own-cont",
     .from = FROM_SECOND_TRACER,
     .on = SECOND_TRACEE,
     .request = PTRACE_CONT,
     .text = "of its tracee after the tracer thread's waits"},
    {.id = "woken",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "while the second tracer's tracee runs",
     .gate = AFTER_NO_ERROR},
};

// The same threads and children, each thread waiting with __WNOTHREAD: only
// its own children's events, and none once its own are gone.
static constexpr struct step own_waits[] = {
    {.id = "own-first",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = ", first"},
    {.id = "own-second",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = ", second"},
    {.id = "second-tracer",
     .from = FROM_SECOND_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = ""},
    {.id = "kill", .from = FROM_TRACER, .operation = KILL, .signal = SIGKILL},
    {.id = "end",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "for its tracee's end, killed",
     .gate = AFTER_NO_ERROR},
    {.id = "none-left",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = "once its tracee is reaped",
     .gate = AFTER_NO_ERROR},
    {.id = "main",
     .from = FROM_MAIN,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = ""},
};

// Waits that a runtime makes for a child's end, from a thread that is not
// the tracer, on a tracee stopped at its exec: does each take the stop, and
// does the tracer's own wait still see it? Each wait, and the tracer's wait
// after it, is a script of its own. A blocking one is given up after five
// seconds.
#define EXIT_WAIT(called, bounded, flagged, wait_text)                                                                 \
    {                                                                                                                  \
        {.id = "wait",                                                                                                 \
         .from = FROM_COPY,                                                                                            \
         .operation = WAIT,                                                                                            \
         .call = (called),                                                                                             \
         .bound = (bounded),                                                                                           \
         .flags = (flagged),                                                                                           \
         .text = (wait_text)},                                                                                         \
        {                                                                                                              \
            .id = "tracer-wait", .from = FROM_TRACER, .operation = WAIT, .flags = WNOHANG | __WALL,                    \
            .text = "after %s's %w", .gate = UNLESS_REAPED                                                             \
        }                                                                                                              \
    }
static constexpr struct step exit_waitid_wnohang[] = EXIT_WAIT(BY_WAITID, UNBOUNDED, WEXITED | WNOHANG, "");
static constexpr struct step exit_waitid_wnowait[] = EXIT_WAIT(BY_WAITID, UNBOUNDED, WEXITED | WNOHANG | WNOWAIT, "");
static constexpr struct step exit_waitid_blocking[] = EXIT_WAIT(BY_WAITID, BOUNDED, WEXITED, ", blocking");
static constexpr struct step exit_waitid_blocking_wnowait[] =
    EXIT_WAIT(BY_WAITID, BOUNDED, WEXITED | WNOWAIT, ", blocking");
static constexpr struct step exit_waitpid_wnohang[] = EXIT_WAIT(BY_WAITPID, UNBOUNDED, WNOHANG, "");
static constexpr struct step exit_wait4[] = EXIT_WAIT(BY_WAITPID, BOUNDED, 0, "(wait4), blocking");

// The reverse: the tracer thread's wait for any child takes the end of
// main's untraced child, which main's own wait then cannot find.
static constexpr struct step untraced_end_taken[] = {
    {.id = "tracer-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = ", its tracee's stop taken"},
    {.id = "main-wait",
     .from = FROM_MAIN,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WNOTHREAD,
     .text = "after the tracer thread's waitpid -1"},
};

// The thread that a tracee starts under PTRACE_O_TRACECLONE: its first stop,
// whose tracee it is, and who may drive it.
static constexpr struct step child_thread[] = {
    {.id = "first-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .on = CHILD_THREAD,
     .flags = WNOHANG | __WALL,
     .text = "of the child's thread, at its start"},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = CHILD_THREAD,
     .field = "TracerPid",
     .text = "of the child's thread"},
    {.id = "tracer-peekuser",
     .from = FROM_TRACER,
     .on = CHILD_THREAD,
     .request = PTRACE_PEEKUSER,
     .text = "of the child's thread"},
    {.id = "main-peekuser",
     .from = FROM_MAIN,
     .on = CHILD_THREAD,
     .request = PTRACE_PEEKUSER,
     .text = "of the child's thread"},
    {.id = "other-peekuser",
     .from = FROM_OTHER,
     .on = CHILD_THREAD,
     .request = PTRACE_PEEKUSER,
     .text = "of the child's thread"},
};

// That thread handed over from its first stop, a SIGSTOP's
// signal-delivery-stop: does it stay stopped for the new tracer, and whose
// is it then? (Its leader stays the tracer thread's, in its clone's stop.)
static constexpr struct step child_thread_hand_over[] = {
    {.id = "detach",
     .from = FROM_TRACER,
     .on = CHILD_THREAD,
     .request = PTRACE_DETACH,
     .signal = SIGSTOP,
     .text = "of the child's thread, from its first stop"},
    {.id = "seize",
     .from = FROM_OTHER,
     .on = CHILD_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of the child's thread after the detach",
     .gate = AFTER_NO_ERROR},
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .on = CHILD_THREAD,
     .flags = __WALL,
     .text = "of the child's thread after the detach",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = CHILD_THREAD,
     .field = "TracerPid",
     .text = "of the child's thread after the hand-over",
     .gate = AFTER_ASKED},
};

// That thread, continued, calls execve (PTRACE_O_TRACEEXEC set): under which
// id is the exec's stop reported, what does its event message name, and
// what is left to wait for? Its leader stays in its clone's stop, from
// which the exec ends it. (Under memcheck, which signals the other threads
// itself before a thread's exec, the exec then waits for the stopped leader
// for ever: nothing comes in the wait's 5 s.)
static constexpr struct step thread_exec[] = {
    {.id = "first-stop", .from = FROM_TRACER, .operation = WAIT, .on = CHILD_THREAD, .flags = WNOHANG | __WALL},
    {.id = "cont",
     .from = FROM_TRACER,
     .on = CHILD_THREAD,
     .request = PTRACE_CONT,
     .text = "of the child's thread, which calls execve",
     .gate = AFTER_NO_ERROR},
    {.id = "exec-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "after the thread's execve",
     .gate = AFTER_NO_ERROR,
     .names = CHILD_THREAD},
    {.id = "message",
     .from = FROM_TRACER,
     .operation = EVENT_MESSAGE_PID,
     .request = PTRACE_GETEVENTMSG,
     .text = "at the exec's stop",
     .gate = AFTER_NO_ERROR,
     .names = NEW_CHILD},
    {.id = "next-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .flags = WNOHANG | __WALL,
     .text = "after the exec's stop",
     .gate = AFTER_ASKED},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .field = "TracerPid",
     .text = "after the thread's execve",
     .gate = AFTER_ASKED},
    {.id = "peekuser",
     .from = FROM_TRACER,
     .request = PTRACE_PEEKUSER,
     .text = "after the thread's execve",
     .gate = AFTER_ASKED},
};

// An auto-attached grandchild handed over from its first stop: it stays
// stopped where that stop is a SIGSTOP's signal-delivery-stop (its parent
// was attached). It stops again a moment after the detach, for its parent
// (the child), which this program cannot wait for; the new tracer's wait
// blocks until it traps. Where its parent was seized the stop is an event
// stop, which may drop the detach's SIGSTOP: a grandchild that runs on
// waits there for ever, so the new tracer interrupts it, and its wait
// tells: SIGSTOP for a grandchild in the group stop, SIGTRAP for one that
// ran on. The new tracer sets PTRACE_O_EXITKILL, as the old one had: a
// grandchild has no death signal of its own until it runs, and released in
// its group stop it would be left behind.
#define GRANDCHILD_TAKEN                                                                                               \
    {.id = "detach", .from = FROM_TRACER, .request = PTRACE_DETACH, .signal = SIGSTOP, .text = "from its first stop"}, \
    {                                                                                                                  \
        .id = "seize", .from = FROM_OTHER, .request = PTRACE_SEIZE, .options = PTRACE_O_EXITKILL,                      \
        .text = "after the detach from its first stop", .gate = AFTER_NO_ERROR                                         \
    }
static constexpr struct step grandchild_hand_over[] = {
    GRANDCHILD_TAKEN,
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "after the detach from its first stop",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step seized_grandchild_hand_over[] = {
    GRANDCHILD_TAKEN,
    {.id = "interrupt", .from = FROM_OTHER, .request = PTRACE_INTERRUPT, .gate = AFTER_NO_ERROR},
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "after the detach from its first stop and PTRACE_INTERRUPT",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step grandchild_recipe[] = {
    STOPPED_BY_SIGSTOP,
    FROM_SIGNAL_DELIVERY_STOP,
    {.id = "seize",
     .from = FROM_OTHER,
     .request = PTRACE_SEIZE,
     .options = PTRACE_O_EXITKILL,
     .text = "after the recipe's detach",
     .gate = AFTER_NO_ERROR},
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "after the recipe's detach",
     .gate = AFTER_NO_ERROR},
};

// A thread of one's own process cannot be traced, from any of its threads.
// PTRACE_SEIZE, which sends no signal: were it let through, no thread of
// the program would be stopped by it.
static constexpr struct step own_thread[] = {
    {.id = "main-seize",
     .from = FROM_MAIN,
     .on = OWN_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of another thread of its own process"},
    {.id = "tracer-seize",
     .from = FROM_TRACER,
     .on = OWN_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of another thread of its own process"},
};

// Options are the tracer's, not the tracee's: the tracer thread sets
// PTRACE_O_EXITKILL and hands its tracee over to the third thread, which
// seizes it without options and sets the copy's (where it has any) and
// ends. Is the tracee killed with it, or released? A SIGCONT lets a
// released one run on from its group stop to its end, so either end comes
// at once. What a released tracee's TracerPid reads is a line of its own.
static constexpr struct step options_again[] = {
    {.id = "exitkill", .from = FROM_TRACER, .request = PTRACE_SETOPTIONS, .options = PTRACE_O_EXITKILL},
    HANDED_OVER(AFTER_NO_ERROR, nullptr, nullptr),
    the_copys_step,
    {.id = "trap", .from = FROM_OTHER, .operation = WAIT, .flags = WNOHANG | __WALL, .gate = AFTER_NO_ERROR},
    the_copys_step,
    {.id = "end", .from = FROM_MAIN, .operation = END_OTHER_THREAD, .gate = AFTER_NO_ERROR},
    the_copys_step,
    {.id = "continue", .from = FROM_MAIN, .operation = KILL, .signal = SIGCONT, .gate = AFTER_ASKED},
    {.id = "end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "after the new tracer thread's exit, %o, and a SIGCONT",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step options_not_set[] = {
    {.id = "seize",
     .from = FROM_OTHER,
     .request = PTRACE_SEIZE,
     .options = the_copys_options,
     .text = "after a hand-over by a tracer %t",
     .gate = AFTER_A_STOP},
    no_step,
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID_RELEASED,
     .field = "TracerPid",
     .text = "after the new tracer thread's exit",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step options_set[] = {
    {.id = "seize", .from = FROM_OTHER, .request = PTRACE_SEIZE, .gate = AFTER_A_STOP},
    {.id = "exitkill-again",
     .from = FROM_OTHER,
     .request = PTRACE_SETOPTIONS,
     .options = the_copys_options,
     .text = "by the new tracer",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID_RELEASED,
     .field = "TracerPid",
     .gate = AFTER_NO_ERROR},
};

// Whose is the child's new child, once an event's message has named it?
static constexpr struct step new_child_tracer_pid = {.id = "new-child-tracer-pid",
                                                     .from = FROM_MAIN,
                                                     .operation = STATUS_PID,
                                                     .on = NEW_CHILD,
                                                     .field = "TracerPid",
                                                     .text = "of its new child",
                                                     .gate = AFTER_NO_ERROR};

// The options for the child's next fork after a hand-over: the tracer
// thread had set PTRACE_O_TRACEFORK, hands the child over from its SIGSTOP's
// stop, and the third thread seizes it with the copy's options (none, or
// PTRACE_O_TRACEFORK) and lets it run: is its fork followed (an event stop,
// its new child traced by the new tracer), or does it run on to its end?
// Its new child, which the event's message names, is ended with it.
static constexpr struct step fork_options_again[] = {
    HANDED_OVER(ALWAYS, nullptr, nullptr),
    {.id = "seize",
     .from = FROM_OTHER,
     .request = PTRACE_SEIZE,
     .options = the_copys_options,
     .text = "after a hand-over by a tracer with PTRACE_O_TRACEFORK",
     .gate = AFTER_A_STOP},
    {.id = "trap", .from = FROM_OTHER, .operation = WAIT, .flags = WNOHANG | __WALL, .gate = AFTER_NO_ERROR},
    {.id = "cont", .from = FROM_OTHER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
    {.id = "fork-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "once it forks, traced by a new tracer %o",
     .gate = AFTER_NO_ERROR},
    {.id = "message",
     .from = FROM_OTHER,
     .operation = EVENT_MESSAGE_PID,
     .request = PTRACE_GETEVENTMSG,
     .text = "after that wait",
     .gate = AFTER_A_STOP,
     .names = NEW_CHILD},
    new_child_tracer_pid,
};

// A helper that shares the program's memory but is a process of its own
// (CLONE_VM without CLONE_THREAD): it is no sibling of the tracer thread,
// so its requests and waits do not reach the tracer's tracee, and it is
// another tracer to the program's own threads: not named, Yama's scope 1
// lets it attach only with CAP_SYS_PTRACE; named with PR_SET_PTRACER, its
// attach is judged as an ancestor's. Nothing is asked of a thread of the
// program once the helper traces it; the helper's end releases it.
static constexpr struct step helper_process[] = {
    {.id = "peekuser", .from = FROM_HELPER, .request = PTRACE_PEEKUSER, .text = "of the tracer thread's tracee"},
    {.id = "wait",
     .from = FROM_HELPER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "of the tracer thread's tracee"},
    {.id = "not-named-seize",
     .from = FROM_HELPER,
     .on = TRACER_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of the program's tracer thread, not named by PR_SET_PTRACER"},
    {.id = "ptracer", .from = FROM_MAIN, .operation = NAME_HELPER_TRACER},
    {.id = "seize",
     .from = FROM_HELPER,
     .on = OWN_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of the program's third thread"},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = OWN_THREAD,
     .field = "TracerPid",
     .text = "of the program's third thread",
     .gate = AFTER_NO_ERROR},
};

// PR_SET_PTRACER naming a thread of the helper's that is not its leader:
// may that thread attach, and may its leader? Each attaches to another
// thread of the program.
static constexpr struct step helper_thread_named[] = {
    {.id = "ptracer", .from = FROM_MAIN, .operation = NAME_HELPER_THREAD},
    {.id = "thread-seize",
     .from = FROM_HELPER_THREAD,
     .on = OWN_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of the program's third thread, the helper's thread named by PR_SET_PTRACER"},
    {.id = "leader-seize",
     .from = FROM_HELPER,
     .on = TRACER_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of the program's tracer thread, the helper's thread named by PR_SET_PTRACER"},
};

// The tracer thread's child, which nobody traces, attached by the helper
// and by the main thread: the helper is no ancestor of it, so Yama's scope
// 1 refuses it to an unprivileged caller unless the child names it (or any
// thread of its process) with PR_SET_PTRACER; the main thread's process is
// the child's parent. Each line has a child and a helper of its own: its
// attach leaves the child traced.
static constexpr struct step helper_child[] = {
    {.id = "not-named-seize",
     .from = FROM_HELPER,
     .request = PTRACE_SEIZE,
     .text = "of the tracer thread's released child, not named by PR_SET_PTRACER"},
    {.id = "main-seize",
     .from = FROM_MAIN,
     .request = PTRACE_SEIZE,
     .text = "of the tracer thread's released child, not named by PR_SET_PTRACER"},
};

static constexpr struct step helper_child_thread_named[] = {
    {.id = "leader-seize",
     .from = FROM_HELPER,
     .request = PTRACE_SEIZE,
     .text = "of the tracer thread's released child, which named the helper's thread by PR_SET_PTRACER"},
    {.id = "thread-seize",
     .from = FROM_HELPER_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of the tracer thread's released child, which named the helper's thread by PR_SET_PTRACER"},
};

static constexpr struct step helper_child_leader_named[] = {
    {.id = "thread-seize",
     .from = FROM_HELPER_THREAD,
     .request = PTRACE_SEIZE,
     .text = "of the tracer thread's released child, which named the helper by PR_SET_PTRACER"},
};

// A filter's SECCOMP_RET_TRACE stops the child at its call for its tracer,
// which set PTRACE_O_TRACESECCOMP: whose wait reports the stop, what do its
// message and its syscall info say, and may another thread ask at it? Let
// go, the call runs.
static constexpr struct step seccomp_stop[] = {
    {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT},
    {.id = "wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "once it makes the filtered call",
     .gate = AFTER_NO_ERROR},
    {.id = "sibling-wait",
     .from = FROM_COPY,
     .operation = WAIT,
     .flags = WNOHANG | __WALL | __WNOTHREAD,
     .text = "at the seccomp stop",
     .gate = AFTER_NO_ERROR},
    {.id = "sibling-seen",
     .from = FROM_COPY,
     .operation = WAIT,
     .call = BY_WAITID,
     .flags = WSTOPPED | WEXITED | WNOHANG | WNOWAIT | __WALL,
     .text = "at the seccomp stop, waited for",
     .gate = AFTER_ASKED},
    {.id = "message",
     .from = FROM_TRACER,
     .operation = EVENT_MESSAGE,
     .request = PTRACE_GETEVENTMSG,
     .text = "at the seccomp stop",
     .gate = AFTER_ASKED},
    {.id = "syscall-info",
     .from = FROM_TRACER,
     .operation = SYSCALL_INFO,
     .request = PTRACE_GET_SYSCALL_INFO,
     .text = "at the seccomp stop",
     .gate = AFTER_ASKED},
    {.id = "sibling-message",
     .from = FROM_COPY,
     .request = PTRACE_GETEVENTMSG,
     .text = "at the seccomp stop",
     .gate = AFTER_ASKED},
    {.id = "sibling-syscall-info",
     .from = FROM_COPY,
     .request = PTRACE_GET_SYSCALL_INFO,
     .text = "at the seccomp stop",
     .gate = AFTER_ASKED},
    {.id = "sibling-peekuser",
     .from = FROM_COPY,
     .request = PTRACE_PEEKUSER,
     .text = "at the seccomp stop",
     .gate = AFTER_ASKED},
    {.id = "sibling-cont",
     .from = FROM_COPY,
     .request = PTRACE_CONT,
     .text = "at the seccomp stop",
     .gate = AFTER_ASKED},
    {.id = "tracer-cont",
     .from = FROM_TRACER,
     .request = PTRACE_CONT,
     .text = "at the seccomp stop",
     .gate = AFTER_ASKED},
    {.id = "result",
     .from = FROM_TRACER,
     .operation = CALL_RESULT,
     .flags = __WALL,
     .text = "for its end, let go from the seccomp stop",
     .gate = AFTER_NO_ERROR},
};

// The main thread's wait, there first, takes the seccomp stop: is it still
// the tracer's to let go?
static constexpr struct step seccomp_stop_taken[] = {
    {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT},
    {.id = "main-wait",
     .from = FROM_MAIN,
     .operation = WAIT,
     .flags = __WALL,
     .text = "once it makes the filtered call",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "after main's wait took the seccomp stop",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-cont",
     .from = FROM_TRACER,
     .request = PTRACE_CONT,
     .text = "after main's wait took the seccomp stop",
     .gate = AFTER_ASKED},
};

// Options are the tracer's: a new tracer seizes the child with the copy's
// options (none, or PTRACE_O_TRACESECCOMP) and lets it run. Does the
// filtered call stop for it, or fail as with no tracer (ENOSYS)? Where it
// stops, the copy's steps let it go from there.
#define HANDED_OVER_WITH(seize_text, resumed_by)                                                                       \
    HANDED_OVER(ALWAYS, nullptr, nullptr),                                                                             \
        {.id = "seize",                                                                                                \
         .from = FROM_OTHER,                                                                                           \
         .request = PTRACE_SEIZE,                                                                                      \
         .options = the_copys_options,                                                                                 \
         .text = (seize_text),                                                                                         \
         .gate = AFTER_A_STOP},                                                                                        \
        {.id = "trap", .from = FROM_OTHER, .operation = WAIT, .flags = __WALL, .gate = AFTER_NO_ERROR},                \
    {                                                                                                                  \
        .id = "resume", .from = FROM_OTHER, .request = (resumed_by), .gate = AFTER_NO_ERROR                            \
    }
static constexpr struct step seccomp_options_again[] = {
    HANDED_OVER_WITH("after a hand-over by a tracer %t", PTRACE_CONT),
    the_copys_step,
    the_copys_step,
    {.id = "result",
     .from = FROM_OTHER,
     .operation = CALL_RESULT,
     .flags = __WALL,
     .text = "for its end, traced by a new tracer %o",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step seccomp_stopped_again[] = {
    {.id = "seccomp-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "once it makes the filtered call, traced by a new tracer %o",
     .gate = AFTER_NO_ERROR},
    {.id = "seccomp-cont", .from = FROM_OTHER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
};

// The same hand-over by PTRACE_ATTACH, once the main thread has waited for
// the detach's stop: the new tracer's PTRACE_SETOPTIONS sets no options, or
// PTRACE_O_TRACESECCOMP again. Attached while stopped, the child traps in
// that stop, and once continued stops again for the attach's own SIGSTOP.
#define SECCOMP_ATTACHED(set, options_text)                                                                            \
    HANDED_OVER(ALWAYS, nullptr, nullptr),                                                                             \
        {.id = "attach", .from = FROM_OTHER, .request = PTRACE_ATTACH, .gate = AFTER_A_STOP},                          \
        {.id = "trap", .from = FROM_OTHER, .operation = WAIT, .flags = __WALL, .gate = AFTER_NO_ERROR},                \
        {.id = "options",                                                                                              \
         .from = FROM_OTHER,                                                                                           \
         .request = PTRACE_SETOPTIONS,                                                                                 \
         .options = (set),                                                                                             \
         .text = (options_text),                                                                                       \
         .gate = AFTER_NO_ERROR},                                                                                      \
        {.id = "resume", .from = FROM_OTHER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},                          \
        {.id = "attach-stop", .from = FROM_OTHER, .operation = WAIT, .flags = __WALL, .gate = AFTER_NO_ERROR},         \
    {                                                                                                                  \
        .id = "go-on", .from = FROM_OTHER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR                              \
    }
static constexpr struct step seccomp_attach_not_set_again[] = {
    SECCOMP_ATTACHED(0, ", no options, after a hand-over by PTRACE_ATTACH from a tracer %t"),
    {.id = "result",
     .from = FROM_OTHER,
     .operation = CALL_RESULT,
     .flags = __WALL,
     .text = "for its end, attached by a new tracer %t",
     .gate = AFTER_NO_ERROR},
};
static constexpr struct step seccomp_attach_set_again[] = {
    SECCOMP_ATTACHED(PTRACE_O_TRACESECCOMP, "after a hand-over by PTRACE_ATTACH from a tracer %t"),
    {.id = "seccomp-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "once it makes the filtered call, attached by a new tracer %t",
     .gate = AFTER_NO_ERROR},
    {.id = "seccomp-cont", .from = FROM_OTHER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
    {.id = "result",
     .from = FROM_OTHER,
     .operation = CALL_RESULT,
     .flags = __WALL,
     .text = "for its end, attached by a new tracer %t",
     .gate = AFTER_NO_ERROR},
};

// The same for PTRACE_O_TRACESYSGOOD: the first tracer had set it; at the
// new tracer's first syscall-stop, is the stop said apart (SIGTRAP|0x80),
// and what does PTRACE_GET_SYSCALL_INFO report of it?
static constexpr struct step sysgood_options_again[] = {
    HANDED_OVER_WITH("after a hand-over by a tracer with PTRACE_O_TRACESYSGOOD", PTRACE_SYSCALL),
    {.id = "syscall-stop",
     .from = FROM_OTHER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "after PTRACE_SYSCALL, traced by a new tracer %o",
     .gate = AFTER_NO_ERROR},
    {.id = "syscall-info",
     .from = FROM_OTHER,
     .operation = SYSCALL_INFO,
     .request = PTRACE_GET_SYSCALL_INFO,
     .text = "at that syscall-stop",
     .gate = AFTER_NO_ERROR},
};

// PTRACE_SET_SYSCALL_INFO with the call number -1 skips the call: at the
// filtered call's syscall-entry stop (its filter then sees no call of its
// own) and at its seccomp stop. May another thread set it, and what does the
// call return? Where the kernel lacks the request, the call runs.
#define SKIP_SET(where)                                                                                                \
    {.id = "main-set",                                                                                                 \
     .from = FROM_MAIN,                                                                                                \
     .request = PTRACE_SET_SYSCALL_INFO,                                                                               \
     .text = "of the stop's own, its call number -1, " where,                                                          \
     .gate = AFTER_NO_ERROR},                                                                                          \
        {.id = "other-set",                                                                                            \
         .from = FROM_OTHER,                                                                                           \
         .request = PTRACE_SET_SYSCALL_INFO,                                                                           \
         .text = "of the stop's own, its call number -1, " where,                                                      \
         .gate = AFTER_ASKED},                                                                                         \
        {.id = "tracer-set",                                                                                           \
         .from = FROM_TRACER,                                                                                          \
         .request = PTRACE_SET_SYSCALL_INFO,                                                                           \
         .text = "of the stop's own, its call number -1, " where,                                                      \
         .gate = AFTER_ASKED},                                                                                         \
        {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT, .gate = AFTER_ASKED},                              \
    {                                                                                                                  \
        .id = "result", .from = FROM_TRACER, .operation = CALL_RESULT, .flags = __WALL,                                \
        .text = "for its end, let go after the set " where, .gate = AFTER_NO_ERROR                                     \
    }
static constexpr struct step skip_at_entry[] = {
    {.id = "entry-stop",
     .from = FROM_TRACER,
     .operation = SYSCALL_TO_CALL,
     .flags = __WALL,
     .text = "until the filtered call's syscall-entry stop"},
    SKIP_SET("at the filtered call's syscall-entry stop"),
};
static constexpr struct step skip_at_seccomp[] = {
    {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT},
    {.id = "seccomp-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "once it makes the filtered call",
     .gate = AFTER_NO_ERROR},
    SKIP_SET("at the seccomp stop"),
};

// A set of the filtered call's return value at its exit stop: does the
// call return it, and does the tracer thread's own next call still run (a
// kernel that put the set's skip on the tracer would skip it)?
static constexpr struct step set_at_exit[] = {
    {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT},
    {.id = "seccomp-stop", .from = FROM_TRACER, .operation = WAIT, .flags = __WALL, .gate = AFTER_NO_ERROR},
    {.id = "syscall", .from = FROM_TRACER, .request = PTRACE_SYSCALL, .gate = AFTER_NO_ERROR},
    {.id = "exit-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "after PTRACE_SYSCALL from the seccomp stop",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-set",
     .from = FROM_TRACER,
     .operation = SET_RETURN_THEN_CALL,
     .request = PTRACE_SET_SYSCALL_INFO,
     .text = "of the stop's own with another return value, at that exit stop, then the tracer's own getpid",
     .gate = AFTER_NO_ERROR},
    {.id = "resume", .from = FROM_TRACER, .request = PTRACE_CONT, .gate = AFTER_ASKED},
    {.id = "result",
     .from = FROM_TRACER,
     .operation = CALL_RESULT,
     .flags = __WALL,
     .text = "for its end, let go after the set at its exit stop",
     .gate = AFTER_NO_ERROR},
};

// A tracer that did not set PTRACE_O_TRACESYSGOOD: the kernel tells its
// syscall-stop from a plain SIGTRAP by that option alone, so for it the stop
// is of no call (op NONE). May it set the stop's own info there?
static constexpr struct step set_without_sysgood[] = {
    {.id = "syscall", .from = FROM_TRACER, .request = PTRACE_SYSCALL},
    {.id = "syscall-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "after PTRACE_SYSCALL from its exec's stop",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-set",
     .from = FROM_TRACER,
     .request = PTRACE_SET_SYSCALL_INFO,
     .text = "of the stop's own, its call number -1, at that syscall-stop",
     .gate = AFTER_A_STOP},
};

// The tracer thread ends while its tracee, whose filter hands it the call,
// is stopped at its exec: released, does the call fail as with no tracer?
static constexpr struct step seccomp_tracer_exit[] = {
    {.id = "end", .from = FROM_MAIN, .operation = END_TRACER_THREAD},
    {.id = "result",
     .from = FROM_MAIN,
     .operation = CALL_RESULT,
     .flags = __WALL,
     .text = "for its end, after the exit of its tracer thread, which had PTRACE_O_TRACESECCOMP",
     .gate = AFTER_NO_ERROR},
};

// The parent's pidfd of a traced child, polled and waited on by the main
// thread (WEXITED alone): at a stop its tracer has not waited for, at one it
// has, at the child's end before its tracer's wait, and after a detach with
// SIGSTOP. Is it ready, and what does its wait take?
#define PIDFD_SEEN(gated, where)                                                                                       \
    {.id = "poll",                                                                                                     \
     .from = FROM_MAIN,                                                                                                \
     .operation = PIDFD_POLL,                                                                                          \
     .opens_pidfd = true,                                                                                              \
     .kept = THE_PIDFD,                                                                                                \
     .text = (where),                                                                                                  \
     .gate = (gated)},                                                                                                 \
    {                                                                                                                  \
        .id = "wait", .from = FROM_MAIN, .operation = WAIT, .call = BY_WAITID, .target = ITS_PIDFD,                    \
        .flags = WEXITED | WNOHANG, .kept = THE_PIDFD, .text = (where), .gate = AFTER_NO_ERROR                         \
    }
static constexpr struct step pidfd_unwaited[] = {
    PIDFD_SEEN(AFTER_NO_ERROR, "at its exec's stop, not yet waited for"),
    {.id = "tracer-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "after main's waitid P_PIDFD WEXITED|WNOHANG",
     .gate = AFTER_ASKED},
};
static constexpr struct step pidfd_waited[] = {
    PIDFD_SEEN(AFTER_NO_ERROR, "at its exec's stop, waited for by its tracer"),
};
static constexpr struct step pidfd_end[] = {
    {.id = "kill", .from = FROM_MAIN, .operation = KILL, .signal = SIGKILL},
    {.id = "end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .flags = WEXITED | WNOWAIT | __WALL,
     .gate = AFTER_NO_ERROR},
    PIDFD_SEEN(AFTER_A_REPORT, "at its end, before its tracer's wait"),
    {.id = "tracer-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "after main's waitid P_PIDFD at its end",
     .gate = AFTER_ASKED},
};
static constexpr struct step pidfd_detach[] = {
    HANDED_OVER(ALWAYS, nullptr, nullptr),
    PIDFD_SEEN(AFTER_A_STOP, "after a detach with SIGSTOP"),
};

// A pidfd names a process, or with PIDFD_THREAD (from Linux 6.9) one
// thread: may the main thread open one of the child's second thread, and is
// it ready at that thread's first stop, which its making awaited?
static constexpr struct step pidfd_thread[] = {
    {.id = "plain-open",
     .from = FROM_MAIN,
     .operation = PIDFD_OPEN,
     .on = CHILD_THREAD,
     .kept = THE_PIDFD,
     .text = "of the child's thread"},
    {.id = "thread-open",
     .from = FROM_MAIN,
     .operation = PIDFD_OPEN,
     .on = CHILD_THREAD,
     .open_flags = PIDFD_THREAD,
     .kept = THE_PIDFD,
     .text = "of the child's thread"},
    {.id = "poll",
     .from = FROM_MAIN,
     .operation = PIDFD_POLL,
     .on = CHILD_THREAD,
     .kept = THE_PIDFD,
     .text = "of the child's thread, at its first stop, not yet waited for",
     .gate = AFTER_NO_ERROR},
    {.id = "wait",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .target = ITS_PIDFD,
     .on = CHILD_THREAD,
     .flags = WEXITED | WNOHANG,
     .kept = THE_PIDFD,
     .text = "of the child's thread, at its first stop, not yet waited for",
     .gate = AFTER_NO_ERROR},
};

// That thread's pidfd at the thread's end, before its tracer's wait: is it
// ready while its leader lives, and does its wait reap the thread?
static constexpr struct step pidfd_thread_exit[] = {
    {.id = "thread-open",
     .from = FROM_MAIN,
     .operation = PIDFD_OPEN,
     .on = CHILD_THREAD,
     .open_flags = PIDFD_THREAD,
     .kept = THE_PIDFD,
     .text = "of the child's thread"},
    {.id = "cont", .from = FROM_TRACER, .on = CHILD_THREAD, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
    {.id = "end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .on = CHILD_THREAD,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "of the child's thread, let go from its first stop",
     .gate = AFTER_NO_ERROR},
    {.id = "poll",
     .from = FROM_MAIN,
     .operation = PIDFD_POLL,
     .on = CHILD_THREAD,
     .kept = THE_PIDFD,
     .text = "of the child's thread, at its end, before its tracer's wait",
     .gate = AFTER_A_REPORT},
    {.id = "wait",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .target = ITS_PIDFD,
     .on = CHILD_THREAD,
     .flags = WEXITED | WNOHANG,
     .kept = THE_PIDFD,
     .text = "of the child's thread, at its end, before its tracer's wait",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .on = CHILD_THREAD,
     .flags = WNOHANG | __WALL,
     .text = "of the child's thread after main's waitid P_PIDFD at its end",
     .gate = AFTER_ASKED},
};

// The same pidfd after the tracer thread's end, the child released from its
// exec's stop, or let go from it first: it lives on, running the program
// that waits.
static constexpr struct step pidfd_tracer_exit[] = {
    {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT},
    {.id = "end", .from = FROM_MAIN, .operation = END_TRACER_THREAD, .gate = AFTER_NO_ERROR},
    PIDFD_SEEN(AFTER_NO_ERROR, "after the tracer thread's exit, let go before it"),
};
static constexpr struct step pidfd_tracer_exit_at_exec[] = {
    {.id = "end", .from = FROM_MAIN, .operation = END_TRACER_THREAD},
    PIDFD_SEEN(AFTER_NO_ERROR, "after the tracer thread's exit, at its exec's stop then"),
};

// A tracee's vfork under PTRACE_O_TRACEVFORK: its event, its message naming
// its new child, and that child's first stop, each waited for by pid, as
// which comes first is timing's.
#define VFORKED(stop_text, message_text, first_text)                                                                   \
    {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},                               \
        {.id = "vfork-stop",                                                                                           \
         .from = FROM_TRACER,                                                                                          \
         .operation = WAIT,                                                                                            \
         .bound = BOUNDED,                                                                                             \
         .flags = __WALL,                                                                                              \
         .text = (stop_text),                                                                                          \
         .gate = AFTER_NO_ERROR},                                                                                      \
        {.id = "message",                                                                                              \
         .from = FROM_TRACER,                                                                                          \
         .operation = EVENT_MESSAGE_PID,                                                                               \
         .request = PTRACE_GETEVENTMSG,                                                                                \
         .text = (message_text),                                                                                       \
         .gate = AFTER_A_STOP,                                                                                         \
         .names = NEW_CHILD},                                                                                          \
    {                                                                                                                  \
        .id = "first-stop", .from = FROM_TRACER, .operation = WAIT, .on = NEW_CHILD, .flags = __WALL,                  \
        .text = (first_text), .gate = AFTER_NO_ERROR                                                                   \
    }

// The vfork's new child at its first stop, attached while it holds its
// parent's memory; let go, it executes, and its parent's
// PTRACE_EVENT_VFORK_DONE follows.
static constexpr struct step vfork_followed[] = {
    VFORKED("once it vforks", "at its vfork's stop", "of its new child, which holds its memory"),
    new_child_tracer_pid,
    {.id = "new-child-cont", .from = FROM_TRACER, .on = NEW_CHILD, .request = PTRACE_CONT, .gate = AFTER_ASKED},
    {.id = "exec-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .on = NEW_CHILD,
     .flags = __WALL,
     .text = "of its new child, let go",
     .gate = AFTER_NO_ERROR},
    {.id = "parent-cont", .from = FROM_TRACER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
    {.id = "vfork-done",
     .from = FROM_TRACER,
     .operation = WAIT,
     .flags = __WALL,
     .text = "once its new child has executed",
     .gate = AFTER_NO_ERROR},
    {.id = "done-message",
     .from = FROM_TRACER,
     .operation = EVENT_MESSAGE_PID,
     .request = PTRACE_GETEVENTMSG,
     .text = "at that stop",
     .gate = AFTER_NO_ERROR},
};

// The new child handed over from its first stop, a SIGSTOP's
// signal-delivery-stop, while its parent waits at its PTRACE_EVENT_VFORK
// stop: the third thread seizes it and lets it execute, which frees its
// parent for its first tracer.
static constexpr struct step vfork_child_hand_over[] = {
    VFORKED(nullptr, nullptr, nullptr),
    {.id = "detach",
     .from = FROM_TRACER,
     .on = NEW_CHILD,
     .request = PTRACE_DETACH,
     .signal = SIGSTOP,
     .text = "of its new child from its first stop, which holds its memory",
     .gate = AFTER_NO_ERROR},
    {.id = "seize",
     .from = FROM_OTHER,
     .on = NEW_CHILD,
     .request = PTRACE_SEIZE,
     .options = PTRACE_O_TRACEEXEC,
     .text = "of its new child after the detach",
     .gate = AFTER_NO_ERROR},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = NEW_CHILD,
     .field = "TracerPid",
     .text = "of its new child after the hand-over",
     .gate = AFTER_NO_ERROR},
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .on = NEW_CHILD,
     .flags = __WALL,
     .text = "of its new child after the hand-over",
     .gate = AFTER_ASKED},
    {.id = "new-tracer-cont", .from = FROM_OTHER, .on = NEW_CHILD, .request = PTRACE_CONT, .gate = AFTER_A_STOP},
    {.id = "exec-stop",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .on = NEW_CHILD,
     .flags = __WALL,
     .text = "of its new child, let go by its new tracer",
     .gate = AFTER_NO_ERROR},
    {.id = "parent-cont", .from = FROM_TRACER, .request = PTRACE_CONT, .gate = AFTER_A_STOP},
    {.id = "vfork-done",
     .from = FROM_TRACER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "once its new child, handed over, has executed",
     .gate = AFTER_NO_ERROR},
};

// The parent handed over from its PTRACE_EVENT_VFORK stop while its new
// child, stopped for the first tracer, holds its memory: the parent goes on
// into its wait for the child, where it cannot stop, and the detach's
// SIGSTOP is lost on an event stop. What does its new tracer see, and when,
// and is there a stop left of its PTRACE_INTERRUPT? The parent's end, once it
// has reaped its child, is the next it can report; SIGCHLD stays blocked in
// it, as the program had it.
static constexpr struct step vfork_parent_hand_over[] = {
    VFORKED(nullptr, nullptr, nullptr),
    {.id = "detach",
     .from = FROM_TRACER,
     .request = PTRACE_DETACH,
     .signal = SIGSTOP,
     .text = "from its PTRACE_EVENT_VFORK stop, its new child holding its memory",
     .gate = AFTER_NO_ERROR},
    {.id = "seize",
     .from = FROM_OTHER,
     .request = PTRACE_SEIZE,
     .options = PTRACE_O_TRACEVFORKDONE,
     .text = "after the detach from its PTRACE_EVENT_VFORK stop",
     .gate = AFTER_NO_ERROR},
    {.id = "interrupt",
     .from = FROM_OTHER,
     .request = PTRACE_INTERRUPT,
     .text = "while its new child holds its memory",
     .gate = AFTER_NO_ERROR},
    {.id = "new-tracer-wait",
     .from = FROM_OTHER,
     .operation = WAIT,
     .flags = WNOHANG | __WALL,
     .text = "after PTRACE_INTERRUPT, while its new child holds its memory",
     .gate = AFTER_NO_ERROR},
    {.id = "new-child-cont", .from = FROM_TRACER, .on = NEW_CHILD, .request = PTRACE_CONT, .gate = AFTER_ASKED},
    {.id = "exec-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .bound = BOUNDED,
     .on = NEW_CHILD,
     .flags = __WALL,
     .text = "of its new child, let go, its parent handed over",
     .gate = AFTER_NO_ERROR},
    {.id = "first-stop",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "once its new child has executed, traced by a new tracer %t",
     .gate = AFTER_A_STOP},
    {.id = "new-child-let-go", .from = FROM_TRACER, .on = NEW_CHILD, .request = PTRACE_CONT, .gate = AFTER_A_STOP},
    {.id = "new-child-end",
     .from = FROM_TRACER,
     .operation = WAIT,
     .on = NEW_CHILD,
     .flags = __WALL,
     .gate = AFTER_NO_ERROR},
    {.id = "done-cont", .from = FROM_OTHER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
    {.id = "next-stop",
     .from = FROM_OTHER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "after PTRACE_CONT from that stop, its new child gone",
     .gate = AFTER_NO_ERROR},
};

// SIGKILL to the parent in its wait for its new child, which is stopped
// and holds its memory: the parent dies at once, and the child stays the
// tracer's, stopped, until let go.
static constexpr struct step vfork_parent_killed[] = {
    VFORKED(nullptr, nullptr, nullptr),
    {.id = "parent-cont", .from = FROM_TRACER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
    {.id = "kill",
     .from = FROM_MAIN,
     .operation = KILL,
     .signal = SIGKILL,
     .text = "in its vfork's wait, its new child stopped",
     .gate = AFTER_NO_ERROR},
    {.id = "end-seen",
     .from = FROM_TRACER,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "after main's kill SIGKILL in its vfork's wait",
     .gate = AFTER_NO_ERROR},
    {.id = "new-child-tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = NEW_CHILD,
     .field = "TracerPid",
     .text = "of its new child after its parent's end",
     .gate = AFTER_ASKED},
    {.id = "new-child-cont",
     .from = FROM_TRACER,
     .on = NEW_CHILD,
     .request = PTRACE_CONT,
     .text = "of its new child after its parent's end",
     .gate = AFTER_ASKED},
    {.id = "exec-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .bound = BOUNDED,
     .on = NEW_CHILD,
     .flags = __WALL,
     .text = "of its new child, let go after its parent's end",
     .gate = AFTER_NO_ERROR},
};

// The tracer thread ends while the vfork's parent waits at its
// PTRACE_EVENT_VFORK stop and its new child at its first stop: are both let
// go, to run on (the parent reaps the child and exits 0), or, with
// PTRACE_O_EXITKILL set before the vfork, both killed?
static constexpr struct step vfork_tracer_exit[] = {
    VFORKED(nullptr, nullptr, nullptr),
    {.id = "end", .from = FROM_MAIN, .operation = END_TRACER_THREAD, .gate = AFTER_NO_ERROR},
    {.id = "end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "after the tracer thread's exit, at its PTRACE_EVENT_VFORK stop, its new child at its first stop",
     .gate = AFTER_NO_ERROR},
};
// Its new child, orphaned, comes back to this program, the subreaper, once
// its parent has ended.
static constexpr struct step vfork_tracer_exit_with_exitkill[] = {
    {.id = "exitkill",
     .from = FROM_TRACER,
     .request = PTRACE_SETOPTIONS,
     .options = PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE | PTRACE_O_EXITKILL},
    VFORKED(nullptr, nullptr, nullptr),
    {.id = "end", .from = FROM_MAIN, .operation = END_TRACER_THREAD, .gate = AFTER_NO_ERROR},
    {.id = "end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "after the exit of a tracer thread with PTRACE_O_EXITKILL, at its PTRACE_EVENT_VFORK stop",
     .gate = AFTER_NO_ERROR},
    {.id = "new-child-end-seen",
     .from = FROM_MAIN,
     .operation = WAIT,
     .call = BY_WAITID,
     .bound = POLLED,
     .on = NEW_CHILD,
     .flags = WEXITED | WNOWAIT | __WALL,
     .text = "of its new child, at its first stop then",
     .gate = AFTER_ASKED},
};

// A tracee that is the first process of a PID namespace of its own, made
// unprivileged there by a user namespace: which ids do its tracer's waits
// and messages give, what does its TracerPid read outside and through a
// /proc of its namespace, and do the other threads still meet its tracer's
// claim? Its fork's new child is followed too.
static constexpr struct step in_pid_namespace[] = {
    {.id = "made", .from = FROM_CHILD, .operation = MAKING_ANSWER, .text = ""},
    {.id = "exec-message",
     .from = FROM_TRACER,
     .operation = EVENT_MESSAGE_PID,
     .request = PTRACE_GETEVENTMSG,
     .text = "at its exec's PTRACE_EVENT_EXEC stop",
     .names = NEW_CHILD},
    {.id = "tracer-pid", .from = FROM_MAIN, .operation = STATUS_PID, .field = "TracerPid", .text = "read outside"},
    {.id = "main-peekuser", .from = FROM_MAIN, .request = PTRACE_PEEKUSER, .text = "at its exec's stop"},
    {.id = "main-attach", .from = FROM_MAIN, .request = PTRACE_ATTACH, .text = "at its exec's stop"},
    {.id = "other-message", .from = FROM_OTHER, .request = PTRACE_GETEVENTMSG, .text = "at its exec's stop"},
    {.id = "other-seize", .from = FROM_OTHER, .request = PTRACE_SEIZE, .text = "at its exec's stop"},
    {.id = "cont", .from = FROM_TRACER, .request = PTRACE_CONT},
    {.id = "fork-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .bound = BOUNDED,
     .flags = __WALL,
     .text = "once it forks",
     .gate = AFTER_NO_ERROR},
    {.id = "fork-message",
     .from = FROM_TRACER,
     .operation = EVENT_MESSAGE_PID,
     .request = PTRACE_GETEVENTMSG,
     .text = "at its fork's stop",
     .gate = AFTER_A_STOP,
     .names = NEW_CHILD},
    {.id = "new-child-stop",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .bound = BOUNDED,
     .flags = __WALL | __WNOTHREAD,
     .text = "after its fork's stop",
     .gate = AFTER_NO_ERROR},
    {.id = "new-child-tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = NEW_CHILD,
     .field = "TracerPid",
     .text = "of its new child, read outside",
     .gate = AFTER_NO_ERROR},
    {.id = "new-child-cont", .from = FROM_TRACER, .on = NEW_CHILD, .request = PTRACE_CONT, .gate = AFTER_ASKED},
    {.id = "new-child-end",
     .from = FROM_TRACER,
     .operation = WAIT,
     .target = ANY_CHILD,
     .bound = BOUNDED,
     .flags = __WALL | __WNOTHREAD,
     .text = "once its new child, let go, exits",
     .gate = AFTER_NO_ERROR},
    {.id = "parent-cont", .from = FROM_TRACER, .request = PTRACE_CONT, .gate = AFTER_NO_ERROR},
    {.id = "end",
     .from = FROM_TRACER,
     .operation = INSIDE_TRACER_PID,
     .target = ANY_CHILD,
     .bound = BOUNDED,
     .flags = __WALL | __WNOTHREAD,
     .text = "for its end, once it has read TracerPid through a /proc of its PID namespace",
     .gate = AFTER_NO_ERROR},
};

// Every request number from the main thread, on a child that the tracer
// thread traces.
static constexpr struct step every_request[] = {
    {.id = "main", .from = FROM_MAIN, .operation = SWEEP, .text = ""},
};

// The copy's thread executes the program, whose new image asks whether the
// child is still traced, and by whom, and whether it may still drive it.
// It is that process's child either way.
static constexpr struct step executed_by[] = {
    {.id = "execve", .from = FROM_COPY, .operation = EXEC_SELF},
    {.id = "tracer-pid", .from = FROM_COPY, .operation = STATUS_PID, .field = "TracerPid", .text = ""},
    {.id = "peekuser", .from = FROM_COPY, .request = PTRACE_PEEKUSER, .text = ""},
};

#define EACH_REQUEST .use = CHILD_PER_LINE, .steps = request_steps, .count = request_step_count

static void run_scripts()
{
    fill_request_steps();
    // Whether the child can be traced at all, asked first for each kind;
    // every question on that kind depends on it.
    const struct script scripts[] = {
        {.id = "traced", .kind = TRACED, STEPS(traced_itself)},
        {.id = "traced-requests-tracer", .kind = TRACED, EACH_REQUEST, .copy = {.from = FROM_TRACER}},
        {.id = "traced-requests-main", .kind = TRACED, EACH_REQUEST, .copy = {.from = FROM_MAIN}},
        {.id = "traced-requests-other", .kind = TRACED, EACH_REQUEST, .copy = {.from = FROM_OTHER}},
        {.id = "waits-main",
         .kind = TRACED,
         .making = &traced_child_seen,
         .use = CHILD_PER_LINE,
         STEPS(waits),
         .copy = {.from = FROM_MAIN}},
        {.id = "waits-other",
         .kind = TRACED,
         .making = &traced_child_seen,
         .use = CHILD_PER_LINE,
         STEPS(waits),
         .copy = {.from = FROM_OTHER}},
        {.id = "traced-tracer-pid", .kind = TRACED, STEPS(tracer_pid)},
        {.id = "seized", .kind = SEIZED, .making = &seized_child, STEPS(seized_itself)},
        {.id = "seized-requests-tracer",
         .kind = SEIZED,
         .making = &seized_child,
         EACH_REQUEST,
         .copy = {.from = FROM_TRACER}},
        {.id = "seized-requests-main",
         .kind = SEIZED,
         .making = &seized_child,
         EACH_REQUEST,
         .copy = {.from = FROM_MAIN}},
        {.id = "seized-requests-other",
         .kind = SEIZED,
         .making = &seized_child,
         EACH_REQUEST,
         .copy = {.from = FROM_OTHER}},
        {.id = "seized-tracer-pid", .kind = SEIZED, .making = &seized_child, STEPS(tracer_pid)},
        {.id = "listening", .kind = SEIZED, .making = &seized_child, STEPS(listening)},
        {.id = "stolen-by-waitpid",
         .kind = TRACED,
         .making = &traced_child_seen,
         STEPS(stolen),
         .copy = {COPY_STEPS(stolen, by_waitpid)}},
        {.id = "stolen-by-pidfd",
         .kind = TRACED,
         .making = &traced_child_seen,
         STEPS(stolen),
         .copy = {COPY_STEPS(stolen, by_pidfd)}},
        {.id = "hand-over-by-seize",
         .kind = TRACED,
         STEPS(hand_over),
         .copy = {.from = FROM_OTHER, .request = PTRACE_SEIZE}},
        {.id = "hand-over-by-attach",
         .kind = TRACED,
         STEPS(hand_over),
         .copy = {.from = FROM_OTHER, .request = PTRACE_ATTACH}},
        {.id = "hand-over-at-once", .kind = TRACED, STEPS(hand_over_at_once)},
        {.id = "traced-grandchild", .kind = TRACED_GRANDCHILD, .making = &traced_grandchild, STEPS(grandchild)},
        {.id = "seized-grandchild", .kind = SEIZED_GRANDCHILD, .making = &seized_grandchild, STEPS(grandchild)},
        {.id = "memory-main", .kind = TRACED, STEPS(memory), .copy = {.from = FROM_MAIN}},
        {.id = "memory-other", .kind = TRACED, STEPS(memory), .copy = {.from = FROM_OTHER}},
        {.id = "kill-main",
         .kind = TRACED,
         STEPS(signal_from),
         .copy = {.from = FROM_MAIN, COPY_STEPS(signal_from, by_kill)}},
        {.id = "kill-other",
         .kind = TRACED,
         STEPS(signal_from),
         .copy = {.from = FROM_OTHER, COPY_STEPS(signal_from, by_kill)}},
        {.id = "pidfd-signal-main",
         .kind = TRACED,
         STEPS(signal_from),
         .copy = {.from = FROM_MAIN, COPY_STEPS(signal_from, by_pidfd_signal)}},
        {.id = "pidfd-signal-other",
         .kind = TRACED,
         STEPS(signal_from),
         .copy = {.from = FROM_OTHER, COPY_STEPS(signal_from, by_pidfd_signal)}},
        {.id = "sigchld-main", .kind = TRACED, STEPS(sigchld_to), .copy = {.from = FROM_MAIN}},
        {.id = "sigchld-other", .kind = TRACED, STEPS(sigchld_to), .copy = {.from = FROM_OTHER}},
        {.id = "detach-syscall-stop", .kind = TRACED, STEPS(hand_over_from_syscall_stop)},
        {.id = "recipe-syscall-stop",
         .kind = TRACED,
         STEPS(recipe_from_syscall_stop),
         .copy = {.name = "a syscall-stop"}},
        {.id = "detach-exec-event", .kind = TRACED, .making = &traced_at_exec_event, STEPS(hand_over_from_event_stop)},
        {.id = "recipe-exec-event",
         .kind = TRACED,
         .making = &traced_at_exec_event,
         STEPS(recipe_from_event_stop),
         .copy = {.name = "a PTRACE_EVENT_EXEC stop"}},
        {.id = "detach-interrupt-stop", .kind = SEIZED, .making = &seized_child, STEPS(hand_over_from_interrupt_stop)},
        {.id = "recipe-interrupt-stop",
         .kind = SEIZED,
         .making = &seized_child,
         STEPS(recipe_from_interrupt_stop),
         .copy = {.name = "an interrupt stop"}},
        {.id = "tracer-threads", .kind = TRACED, .making = &two_tracers_seen, STEPS(tracer_threads)},
        {.id = "own-waits", .kind = TRACED, .making = &two_tracers_seen, STEPS(own_waits)},
        {.id = "exit-waitid-wnohang-main",
         .making = &traced_child_seen,
         STEPS(exit_waitid_wnohang),
         .copy = {.from = FROM_MAIN}},
        {.id = "exit-waitid-wnohang-other",
         .making = &traced_child_seen,
         STEPS(exit_waitid_wnohang),
         .copy = {.from = FROM_OTHER}},
        {.id = "exit-waitid-wnowait-main",
         .making = &traced_child_seen,
         STEPS(exit_waitid_wnowait),
         .copy = {.from = FROM_MAIN}},
        {.id = "exit-waitid-wnowait-other",
         .making = &traced_child_seen,
         STEPS(exit_waitid_wnowait),
         .copy = {.from = FROM_OTHER}},
        {.id = "exit-waitid-blocking-main",
         .making = &traced_child_seen,
         STEPS(exit_waitid_blocking),
         .copy = {.from = FROM_MAIN}},
        {.id = "exit-waitid-blocking-other",
         .making = &traced_child_seen,
         STEPS(exit_waitid_blocking),
         .copy = {.from = FROM_OTHER}},
        {.id = "exit-waitid-blocking-wnowait-main",
         .making = &traced_child_seen,
         STEPS(exit_waitid_blocking_wnowait),
         .copy = {.from = FROM_MAIN}},
        {.id = "exit-waitid-blocking-wnowait-other",
         .making = &traced_child_seen,
         STEPS(exit_waitid_blocking_wnowait),
         .copy = {.from = FROM_OTHER}},
        {.id = "exit-waitpid-wnohang-main",
         .making = &traced_child_seen,
         STEPS(exit_waitpid_wnohang),
         .copy = {.from = FROM_MAIN}},
        {.id = "exit-waitpid-wnohang-other",
         .making = &traced_child_seen,
         STEPS(exit_waitpid_wnohang),
         .copy = {.from = FROM_OTHER}},
        {.id = "exit-wait4-main", .making = &traced_child_seen, STEPS(exit_wait4), .copy = {.from = FROM_MAIN}},
        {.id = "exit-wait4-other", .making = &traced_child_seen, STEPS(exit_wait4), .copy = {.from = FROM_OTHER}},
        {.id = "untraced-end-taken", .kind = TRACED, .making = &traced_with_untraced, STEPS(untraced_end_taken)},
        {.id = "child-thread", .kind = TRACED, .making = &traced_with_thread, STEPS(child_thread)},
        {.id = "child-thread-hand-over", .kind = TRACED, .making = &traced_with_thread, STEPS(child_thread_hand_over)},
        {.id = "thread-exec", .kind = TRACED, .making = &traced_with_execing_thread, STEPS(thread_exec)},
        {.id = "traced-grandchild-hand-over",
         .kind = TRACED_GRANDCHILD,
         .making = &traced_grandchild,
         STEPS(grandchild_hand_over)},
        {.id = "seized-grandchild-hand-over",
         .kind = SEIZED_GRANDCHILD,
         .making = &seized_grandchild,
         STEPS(seized_grandchild_hand_over)},
        {.id = "seized-grandchild-recipe",
         .kind = SEIZED_GRANDCHILD,
         .making = &seized_grandchild,
         STEPS(grandchild_recipe),
         .copy = {.name = "its first stop"}},
        {.id = "own-thread", .kind = TRACED, STEPS(own_thread)},
        {.id = "options-not-set-again",
         .kind = TRACED,
         STEPS(options_again),
         .copy = {COPY_STEPS(options_again, options_not_set)}},
        {.id = "options-set-again",
         .kind = TRACED,
         STEPS(options_again),
         .copy = {.options = PTRACE_O_EXITKILL, COPY_STEPS(options_again, options_set)}},
        {.id = "options-fork-not-set-again", .kind = TRACED, .making = &traced_before_fork, STEPS(fork_options_again)},
        {.id = "options-fork-set-again",
         .kind = TRACED,
         .making = &traced_before_fork,
         STEPS(fork_options_again),
         .copy = {.options = PTRACE_O_TRACEFORK}},
        {.id = "helper", .kind = TRACED, .making = &traced_with_helper, STEPS(helper_process)},
        {.id = "helper-thread-named", .kind = TRACED, .making = &traced_with_helper_thread, STEPS(helper_thread_named)},
        {.id = "helper-child", .kind = SEIZED, .making = &released_child, .use = CHILD_PER_LINE, STEPS(helper_child)},
        {.id = "helper-child-thread-named",
         .kind = SEIZED,
         .making = &released_naming_helper_thread,
         .use = CHILD_PER_LINE,
         STEPS(helper_child_thread_named)},
        {.id = "helper-child-leader-named",
         .kind = SEIZED,
         .making = &released_naming_helper,
         .use = CHILD_PER_LINE,
         STEPS(helper_child_leader_named)},
        {.id = "pidfd-unwaited", .kind = TRACED, .making = &traced_child_seen, STEPS(pidfd_unwaited)},
        {.id = "pidfd-waited", .kind = TRACED, STEPS(pidfd_waited)},
        {.id = "pidfd-end", .kind = TRACED, STEPS(pidfd_end)},
        {.id = "pidfd-detach", .kind = TRACED, STEPS(pidfd_detach)},
        {.id = "pidfd-thread", .kind = TRACED, .making = &traced_with_thread, STEPS(pidfd_thread)},
        {.id = "pidfd-thread-exit", .kind = TRACED, .making = &traced_with_exiting_thread, STEPS(pidfd_thread_exit)},
        {.id = "vfork-followed", .kind = TRACED, .making = &traced_before_vfork, STEPS(vfork_followed)},
        {.id = "vfork-child-hand-over", .kind = TRACED, .making = &traced_before_vfork, STEPS(vfork_child_hand_over)},
        {.id = "vfork-parent-hand-over", .kind = TRACED, .making = &traced_before_vfork, STEPS(vfork_parent_hand_over)},
        {.id = "vfork-parent-killed", .kind = TRACED, .making = &traced_before_vfork, STEPS(vfork_parent_killed)},
        {.id = "every-request", STEPS(every_request)},
    };
    for (const struct script &script : scripts) {
        run_script(script);
    }
}

// In a process of its own, with its tracer thread, main thread and third
// thread. Its tracer thread ends with the exec (unless it is the one that
// executes), which must not kill the child asked about.
#define EXECUTED(script_id, thread)                                                                                    \
    {                                                                                                                  \
        .id = (script_id), .kind = TRACED, .making = &traced_outliving, .use = ONE_CHILD_LINES_APART,                  \
        .asked_in = A_NEW_PROCESS, STEPS(executed_by), .copy = {                                                       \
            .from = (thread)                                                                                           \
        }                                                                                                              \
    }

static void run_exec_scripts()
{
    const struct script scripts[] = {
        EXECUTED("execve-tracer", FROM_TRACER),
        EXECUTED("execve-main", FROM_MAIN),
        EXECUTED("execve-other", FROM_OTHER),
    };
    for (const struct script &script : scripts) {
        run_script(script);
    }
}

static void run_filtered_scripts()
{
    const struct script scripts[] = {
        {.id = "seccomp-stop-main",
         .kind = TRACED,
         .making = &traced_filtered,
         STEPS(seccomp_stop),
         .copy = {.from = FROM_MAIN}},
        {.id = "seccomp-stop-other",
         .kind = TRACED,
         .making = &traced_filtered,
         STEPS(seccomp_stop),
         .copy = {.from = FROM_OTHER}},
        {.id = "seccomp-stop-taken", .kind = TRACED, .making = &traced_filtered, STEPS(seccomp_stop_taken)},
        {.id = "seccomp-not-set-again", .kind = TRACED, .making = &traced_filtered, STEPS(seccomp_options_again)},
        {.id = "seccomp-set-again",
         .kind = TRACED,
         .making = &traced_filtered,
         STEPS(seccomp_options_again),
         .copy = {.options = PTRACE_O_TRACESECCOMP, COPY_STEPS(seccomp_options_again, seccomp_stopped_again)}},
        {.id = "seccomp-attach-not-set-again",
         .kind = TRACED,
         .making = &traced_filtered,
         STEPS(seccomp_attach_not_set_again)},
        {.id = "seccomp-attach-set-again", .kind = TRACED, .making = &traced_filtered, STEPS(seccomp_attach_set_again)},
        {.id = "sysgood-not-set-again",
         .kind = TRACED,
         .making = &traced_filtered_sysgood,
         STEPS(sysgood_options_again)},
        {.id = "sysgood-set-again",
         .kind = TRACED,
         .making = &traced_filtered_sysgood,
         STEPS(sysgood_options_again),
         .copy = {.options = PTRACE_O_TRACESYSGOOD}},
        {.id = "skip-at-entry", .kind = TRACED, .making = &traced_filtered_sysgood, STEPS(skip_at_entry)},
        {.id = "skip-at-seccomp", .kind = TRACED, .making = &traced_filtered, STEPS(skip_at_seccomp)},
        {.id = "set-at-exit", .kind = TRACED, .making = &traced_filtered_sysgood, STEPS(set_at_exit)},
        {.id = "set-without-sysgood", .kind = TRACED, .making = &traced_filtered, STEPS(set_without_sysgood)},
        {.id = "pid-namespace", .kind = TRACED, .making = &traced_in_pid_namespace, STEPS(in_pid_namespace)},
    };
    for (const struct script &script : scripts) {
        run_script(script);
    }
}

static void run_tracer_end_scripts()
{
    // Its child must not die with the tracer thread that the question ends.
    const struct script scripts[] = {
        {.id = "tracer-exit", .kind = TRACED, .making = &traced_outliving, STEPS(tracer_exit)},
        {.id = "tracer-exit-exitkill", .kind = TRACED, .making = &traced_outliving, STEPS(tracer_exit_with_exitkill)},
        {.id = "seccomp-tracer-exit", .kind = TRACED, .making = &traced_filtered_outliving, STEPS(seccomp_tracer_exit)},
        {.id = "vfork-tracer-exit", .kind = TRACED, .making = &traced_before_vfork_outliving, STEPS(vfork_tracer_exit)},
        {.id = "vfork-tracer-exit-exitkill",
         .kind = TRACED,
         .making = &traced_before_vfork_outliving,
         STEPS(vfork_tracer_exit_with_exitkill)},
        {.id = "pidfd-tracer-exit", .kind = TRACED, .making = &traced_waiting_outliving, STEPS(pidfd_tracer_exit)},
        {.id = "pidfd-tracer-exit-at-exec",
         .kind = TRACED,
         .making = &traced_waiting_outliving,
         STEPS(pidfd_tracer_exit_at_exec)},
    };
    for (const struct script &script : scripts) {
        run_script(script);
    }
}

void run_every_script()
{
    run_scripts();
    run_exec_scripts();
    run_filtered_scripts();
    run_tracer_end_scripts();
}
