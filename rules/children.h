// SPDX-License-Identifier: MIT
// The kinds of child that the questions are asked about, and how each is
// made ready for them.
#ifndef RULES_CHILDREN_H
#define RULES_CHILDREN_H

#include <sys/types.h>

enum child_kind {
    TRACED,  // forked by the tracer thread, PTRACE_TRACEME, stopped at its exec
    SEIZED,  // forked by the main thread, PTRACE_SEIZE and PTRACE_INTERRUPT by the tracer thread
    // A TRACED or SEIZED child's own child, auto-attached through
    // PTRACE_O_TRACEFORK, stopped at its start; its parent, stopped at the fork.
    TRACED_GRANDCHILD,
    SEIZED_GRANDCHILD,
    CHILD_KIND_COUNT,
};

// Whether a TRACED child's stop at its exec is waited for as a tracer does,
// or only seen, so that another thread may still wait for it. A
// grandchild's is always only seen.
// STOP_AT_EXEC_EVENT: a TRACED child that stops itself before its exec, so
// that its tracer can set PTRACE_O_TRACEEXEC, waited for at
// PTRACE_EVENT_EXEC.
// STOP_BEFORE_FORK: a TRACED child that stops itself with SIGSTOP, waited
// for there, PTRACE_O_TRACEFORK and PTRACE_O_EXITKILL set; continued, it
// forks a child that exits at once, reaps it and exits.
enum child_stop { STOP_WAITED, STOP_SEEN, STOP_AT_EXEC_EVENT, STOP_BEFORE_FORK };

// Whether a child is killed when the thread that forked it ends, or (for
// the questions about that end) is released then and runs /bin/true to its
// own end.
enum child_life { DIES_WITH_ITS_THREAD, OUTLIVES_ITS_THREAD };

// What a script has besides its child.
enum script_extras {
    NO_EXTRAS = 0,
    WITH_SECOND_TRACEE = 1,   // a second tracer thread and its own traced child
    WITH_UNTRACED_CHILD = 2,  // an untraced child of the main thread's, exited and not yet reaped
    WITH_CHILD_THREAD = 4,    // the child starts a thread, which its tracer is attached to
    WITH_HELPER = 8,          // a process that shares this one's memory, not one of its threads
    // The child starts a thread, attached by PTRACE_O_TRACECLONE, that runs
    // execve of /bin/true once continued; PTRACE_O_TRACEEXEC stops the exec.
    WITH_EXECING_THREAD = 16,
    WITH_HELPER_THREAD = 32,  // with WITH_HELPER: a thread of the helper's own
};

// A child ready for a question, or the error of a request that its making
// was refused: then pid is 0, and nothing is asked of it.
struct child {
    pid_t pid;
    pid_t parent;  // for a grandchild, the child that forked it
    int refused;   // errno of PTRACE_TRACEME, PTRACE_SEIZE or a later request of its making; 0 when made
    // What a script has besides it (enum script_extras), 0 where it has not.
    pid_t second_tracee;
    pid_t untraced;
    pid_t thread;
    bool forks;  // its own children, in its process group, are ended with it
};

// Made by the tracer thread (TRACED) or by the main thread and seized by the
// tracer thread (SEIZED); life applies to a TRACED child alone; extras as
// the script's. A sanitized program makes no child that needs a helper:
// nothing is asked of it.
struct child make_child(enum child_kind kind, enum child_stop stop, enum child_life life, int extras);
// Ends the threads that the extras started, once the processes asked
// about are reaped.
void end_extras();

// The start of the process's first mapping, or of its first writable one,
// at *address (0 where this ABI cannot name it): 0, or the error of reading
// /proc/PID/maps.
int first_mapping(pid_t pid, unsigned long *address);
int writable_mapping(pid_t pid, unsigned long *address);

// What a child tells its parent on its report pipe: which step failed, and
// how, or that it is ready.
// As wide as the error beside it, so that no padding byte goes out unset.
enum report_step : int {
    REPORT_PREPARING = 'p',  // its own preparation
    REPORT_TRACEME = 't',
    REPORT_EXEC = 'x',
    REPORT_SIGSTOP = 's',  // its own SIGSTOP
    REPORT_FORK = 'f',
    REPORT_CLONE = 'c',
    REPORT_READY = 'r',
};
struct child_report {
    enum report_step step;
    int error;
};

// A fork with a close-on-exec pipe on which the child can say why its next
// step failed: 0 in the child; in the parent the child's pid, remembered,
// with the pipe's writing end closed. A failed pipe2 or fork is a set-up
// failure. The child leads a process group of its own, so that a terminal's
// signals to the caller's group reach only this program, and (unless it
// outlives it) is killed when the thread that forked it ends.
pid_t fork_reporting(int report[2], enum child_life life);
// The child's report once it has written one, or has gone or executed
// (then 0); a child that stops first, which cannot report, is a set-up
// failure rather than a wait for ever.
ssize_t await_report(pid_t pid, int fd, struct child_report *r, const char *step);

#endif
