// SPDX-License-Identifier: MIT
// How each kind of child is made, as steps: a fork whose program says what
// the child runs, the requests that trace it, and the set-up waits for the
// stops that they lead to. Shared parts are written once, as fragments.
#include "script.h"

#include <sys/wait.h>

// Forked by the tracer thread, the child asks to be traced.
#define TRACED_FORK(forked, runs, lives)                                                                               \
    {.id = "fork", .from = FROM_TRACER, .operation = FORK, .on = (forked), .program = (runs), .life = (lives)},        \
    {                                                                                                                  \
        .id = "traceme", .from = FROM_CHILD, .operation = CHILD_TRACEME, .on = (forked), .request = PTRACE_TRACEME     \
    }

// The tracer thread's wait for what its tracee's making leads to, and the
// process that it names.
#define AWAIT_NAMING(forked, flagged, expected, named)                                                                 \
    {                                                                                                                  \
        .id = "setup-wait", .from = FROM_TRACER, .operation = SETUP_WAIT, .on = (forked), .flags = (flagged),          \
        .expect = (expected), .names = (named)                                                                         \
    }
#define AWAIT(forked, expected) AWAIT_NAMING(forked, __WALL | WSTOPPED, expected, forked)

// Stopped by its own SIGSTOP, the child is given options and continued.
#define CONTINUED_WITH(forked, set)                                                                                    \
    AWAIT(forked, EXPECT_SIGSTOP),                                                                                     \
        {.id = "options", .from = FROM_TRACER, .on = (forked), .request = PTRACE_SETOPTIONS, .options = (set)},        \
    {                                                                                                                  \
        .id = "cont", .from = FROM_TRACER, .on = (forked), .request = PTRACE_CONT                                      \
    }

// A tracee's fork attaches its child stopped at its start, before it can ask
// for a death signal of its own, which would be left in a group stop once
// released: PTRACE_O_EXITKILL, which it inherits, ends it with the tracer
// thread.
static const unsigned long trace_fork = PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL;

// Its stop at its exec is waited for as a tracer does, or only seen, so that
// another thread may still wait for it.
#define SEEN (WSTOPPED | WEXITED | WNOWAIT | __WALL)

static constexpr struct step traced_child_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    AWAIT(THE_CHILD, EXPECT_EXEC_STOP),
};
MAKING(traced_child, traced_child_steps);

static constexpr struct step traced_child_seen_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    AWAIT_NAMING(THE_CHILD, SEEN, EXPECT_EXEC_STOP_SEEN, THE_CHILD),
};
MAKING(traced_child_seen, traced_child_seen_steps);

// For the questions about its tracer thread's end: released then, it runs
// /bin/true to its own end.
static constexpr struct step traced_outliving_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, OUTLIVES_ITS_THREAD),
    AWAIT(THE_CHILD, EXPECT_EXEC_STOP),
};
MAKING(traced_outliving, traced_outliving_steps);

static constexpr struct step traced_at_exec_event_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_STOPS_THEN_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    CONTINUED_WITH(THE_CHILD, PTRACE_O_TRACEEXEC),
    AWAIT(THE_CHILD, EXPECT_EXEC_EVENT),
};
MAKING(traced_at_exec_event, traced_at_exec_event_steps);

// Filtered, stopped at its exec with PTRACE_O_TRACESECCOMP set, so that its
// filter's SECCOMP_RET_TRACE stops it for its tracer. Its exec's plain
// SIGTRAP is a signal-delivery-stop, from which a detach's SIGSTOP stops it.
#define FILTERED(lives, set)                                                                                           \
    TRACED_FORK(THE_CHILD, TRACED_FILTERED_STOPS_THEN_CALLS, lives), CONTINUED_WITH(THE_CHILD, set),                   \
        AWAIT(THE_CHILD, EXPECT_EXEC_STOP)

static constexpr struct step traced_filtered_steps[] = {FILTERED(DIES_WITH_ITS_THREAD, PTRACE_O_TRACESECCOMP)};
MAKING(traced_filtered, traced_filtered_steps);

// For the question about its tracer thread's end.
static constexpr struct step traced_filtered_outliving_steps[] = {FILTERED(OUTLIVES_ITS_THREAD, PTRACE_O_TRACESECCOMP)};
MAKING(traced_filtered_outliving, traced_filtered_outliving_steps);

// Its syscall-stops said apart (SIGTRAP|0x80) by its first tracer.
static constexpr struct step traced_filtered_sysgood_steps[] = {
    FILTERED(DIES_WITH_ITS_THREAD, PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD)};
MAKING(traced_filtered_sysgood, traced_filtered_sysgood_steps);

// Waited for at its SIGSTOP, with what it goes on to do followed by the
// options set, and left stopped there.
#define STOPPED_BEFORE(runs, lives, set)                                                                               \
    TRACED_FORK(THE_CHILD, runs, lives), AWAIT(THE_CHILD, EXPECT_SIGSTOP),                                             \
    {                                                                                                                  \
        .id = "options", .from = FROM_TRACER, .request = PTRACE_SETOPTIONS, .options = (set)                           \
    }

// With its fork to come followed.
static constexpr struct step traced_before_fork_steps[] = {
    STOPPED_BEFORE(TRACED_STOPS_THEN_FORKS_AND_EXITS, DIES_WITH_ITS_THREAD, trace_fork)};
MAKING(traced_before_fork, traced_before_fork_steps);

// With its vfork and the vfork's end to come followed.
static const unsigned long trace_vfork = PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE;

static constexpr struct step traced_before_vfork_steps[] = {
    STOPPED_BEFORE(TRACED_STOPS_THEN_VFORKS, DIES_WITH_ITS_THREAD, trace_vfork | PTRACE_O_EXITKILL)};
MAKING(traced_before_vfork, traced_before_vfork_steps);

// For the questions about its tracer thread's end: released then, with its
// new child, unless a script sets PTRACE_O_EXITKILL.
static constexpr struct step traced_before_vfork_outliving_steps[] = {
    STOPPED_BEFORE(TRACED_STOPS_THEN_VFORKS, OUTLIVES_ITS_THREAD, trace_vfork)};
MAKING(traced_before_vfork_outliving, traced_before_vfork_outliving_steps);

// Stopped at its exec of a program that waits, which its tracer thread's end
// lets run on.
static constexpr struct step traced_waiting_outliving_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_RUNS_WAITING, OUTLIVES_ITS_THREAD),
    AWAIT(THE_CHILD, EXPECT_EXEC_STOP),
};
MAKING(traced_waiting_outliving, traced_waiting_outliving_steps);
// Cloned into a user and a PID namespace of its own, stopped at its exec's
// event, its fork to come followed.
static constexpr struct step traced_in_pid_namespace_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_IN_PID_NAMESPACE, DIES_WITH_ITS_THREAD),
    CONTINUED_WITH(THE_CHILD, PTRACE_O_TRACEEXEC | trace_fork),
    AWAIT(THE_CHILD, EXPECT_EXEC_EVENT),
};
MAKING(traced_in_pid_namespace, traced_in_pid_namespace_steps);

// The grandchild that its parent's fork attaches is the child asked about;
// its parent stays stopped at the fork.
static constexpr struct step traced_grandchild_steps[] = {
    TRACED_FORK(PARENT, TRACED_STOPS_THEN_FORKS, DIES_WITH_ITS_THREAD),
    CONTINUED_WITH(PARENT, trace_fork),
    AWAIT_NAMING(PARENT, __WALL | WSTOPPED, EXPECT_FORK_EVENT, THE_CHILD),
};
MAKING(traced_grandchild, traced_grandchild_steps);

static constexpr struct step traced_with_thread_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_STOPS_THEN_STARTS_A_THREAD, DIES_WITH_ITS_THREAD),
    CONTINUED_WITH(THE_CHILD, PTRACE_O_TRACECLONE),
    AWAIT_NAMING(THE_CHILD, __WALL | WSTOPPED, EXPECT_CLONE_EVENT, CHILD_THREAD),
};
MAKING(traced_with_thread, traced_with_thread_steps);

// Its thread, once continued, executes: PTRACE_O_TRACEEXEC stops the exec.
static constexpr struct step traced_with_execing_thread_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_STOPS_THEN_STARTS_A_THREAD_THAT_EXECS, DIES_WITH_ITS_THREAD),
    CONTINUED_WITH(THE_CHILD, PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC),
    AWAIT_NAMING(THE_CHILD, __WALL | WSTOPPED, EXPECT_CLONE_EVENT, CHILD_THREAD),
};
MAKING(traced_with_execing_thread, traced_with_execing_thread_steps);

// Its thread, once continued, exits alone.
static constexpr struct step traced_with_exiting_thread_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_STOPS_THEN_STARTS_A_THREAD_THAT_EXITS, DIES_WITH_ITS_THREAD),
    CONTINUED_WITH(THE_CHILD, PTRACE_O_TRACECLONE),
    AWAIT_NAMING(THE_CHILD, __WALL | WSTOPPED, EXPECT_CLONE_EVENT, CHILD_THREAD),
};
MAKING(traced_with_exiting_thread, traced_with_exiting_thread_steps);

// Forked by the main thread, it says it is ready: the tracer thread seizes
// it and interrupts it.
#define READY(forked, runs)                                                                                            \
    {.id = "fork", .from = FROM_MAIN, .operation = FORK, .on = (forked), .program = (runs)},                           \
    {                                                                                                                  \
        .id = "ready", .from = FROM_CHILD, .operation = CHILD_READY, .on = (forked)                                    \
    }

static constexpr struct step seized_child_steps[] = {
    READY(THE_CHILD, READY_THEN_WAITS),
    {.id = "seize", .from = FROM_TRACER, .request = PTRACE_SEIZE},
    {.id = "interrupt", .from = FROM_TRACER, .request = PTRACE_INTERRUPT},
    AWAIT(THE_CHILD, EXPECT_INTERRUPT),
};
MAKING(seized_child, seized_child_steps);

// It forks only once told, so that it is seized first.
static constexpr struct step seized_grandchild_steps[] = {
    READY(PARENT, READY_THEN_FORKS_WHEN_TOLD),
    {.id = "seize", .from = FROM_TRACER, .on = PARENT, .request = PTRACE_SEIZE, .options = trace_fork},
    {.id = "go", .from = FROM_MAIN, .operation = LET_IT_FORK, .on = PARENT},
    AWAIT_NAMING(PARENT, __WALL | WSTOPPED, EXPECT_FORK_EVENT, THE_CHILD),
};
MAKING(seized_grandchild, seized_grandchild_steps);

// A second tracer thread and its own traced child, its stop at its exec
// left as the child's is.
#define SECOND_TRACEE(flagged)                                                                                         \
    {.id = "second-tracer", .from = FROM_MAIN, .operation = START_SECOND_TRACER},                                      \
        {.id = "second-fork", .from = FROM_SECOND_TRACER, .operation = FORK, .on = SECOND_TRACEE},                     \
        {.id = "second-traceme",                                                                                       \
         .from = FROM_CHILD,                                                                                           \
         .operation = CHILD_TRACEME,                                                                                   \
         .on = SECOND_TRACEE,                                                                                          \
         .request = PTRACE_TRACEME},                                                                                   \
    {                                                                                                                  \
        .id = "second-setup-wait", .from = FROM_SECOND_TRACER, .operation = SETUP_WAIT, .on = SECOND_TRACEE,           \
        .flags = (flagged), .expect = (flagged) == SEEN ? EXPECT_EXEC_STOP_SEEN : EXPECT_EXEC_STOP                     \
    }

// An untraced child of the main thread's, exited at once, its end seen and
// left to be reaped.
#define UNTRACED                                                                                                       \
    {.id = "untraced-fork", .from = FROM_MAIN, .operation = FORK, .on = UNTRACED_CHILD, .program = EXITS},             \
    {                                                                                                                  \
        .id = "untraced-end", .from = FROM_MAIN, .operation = SETUP_WAIT, .on = UNTRACED_CHILD,                        \
        .flags = WEXITED | WNOWAIT, .expect = EXPECT_END_SEEN                                                          \
    }

static constexpr struct step traced_with_second_tracer_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    AWAIT(THE_CHILD, EXPECT_EXEC_STOP),
    SECOND_TRACEE(__WALL | WSTOPPED),
};
MAKING(traced_with_second_tracer, traced_with_second_tracer_steps);

static constexpr struct step traced_with_untraced_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    AWAIT(THE_CHILD, EXPECT_EXEC_STOP),
    UNTRACED,
};
MAKING(traced_with_untraced, traced_with_untraced_steps);

static constexpr struct step two_tracers_seen_steps[] = {
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    AWAIT_NAMING(THE_CHILD, SEEN, EXPECT_EXEC_STOP_SEEN, THE_CHILD),
    SECOND_TRACEE(SEEN),
    UNTRACED,
};
MAKING(two_tracers_seen, two_tracers_seen_steps);

// A process that shares this one's memory, not one of its threads; a
// sanitized program makes none, and asks nothing of a child that needs it.
static constexpr struct step traced_with_helper_steps[] = {
    {.id = "helper", .from = FROM_MAIN, .operation = START_HELPER},
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    AWAIT(THE_CHILD, EXPECT_EXEC_STOP),
};
MAKING(traced_with_helper, traced_with_helper_steps);

static constexpr struct step traced_with_helper_thread_steps[] = {
    {.id = "helper", .from = FROM_MAIN, .operation = START_HELPER},
    {.id = "helper-thread", .from = FROM_MAIN, .operation = START_HELPER_THREAD},
    TRACED_FORK(THE_CHILD, TRACED_RUNS_TRUE, DIES_WITH_ITS_THREAD),
    AWAIT(THE_CHILD, EXPECT_EXEC_STOP),
};
MAKING(traced_with_helper_thread, traced_with_helper_thread_steps);

// The tracer thread's child, seized, interrupted and let go again, so that
// where tracing is refused it is unmade, as every child is; then nobody
// traces it, beside a helper of two threads. It may first name one of them
// with PR_SET_PTRACER.
#define RELEASED(runs)                                                                                                 \
    {.id = "helper", .from = FROM_MAIN, .operation = START_HELPER},                                                    \
        {.id = "helper-thread", .from = FROM_MAIN, .operation = START_HELPER_THREAD},                                  \
        {.id = "fork", .from = FROM_TRACER, .operation = FORK, .program = (runs)},                                     \
        {.id = "ready", .from = FROM_CHILD, .operation = CHILD_READY},                                                 \
        {.id = "seize", .from = FROM_TRACER, .request = PTRACE_SEIZE},                                                 \
        {.id = "interrupt", .from = FROM_TRACER, .request = PTRACE_INTERRUPT}, AWAIT(THE_CHILD, EXPECT_INTERRUPT),     \
    {                                                                                                                  \
        .id = "detach", .from = FROM_TRACER, .request = PTRACE_DETACH                                                  \
    }

static constexpr struct step released_child_steps[] = {RELEASED(READY_THEN_WAITS)};
MAKING(released_child, released_child_steps);

static constexpr struct step released_naming_helper_steps[] = {RELEASED(NAMES_HELPER_THEN_WAITS)};
MAKING(released_naming_helper, released_naming_helper_steps);

static constexpr struct step released_naming_helper_thread_steps[] = {RELEASED(NAMES_HELPER_THREAD_THEN_WAITS)};
MAKING(released_naming_helper_thread, released_naming_helper_thread_steps);
