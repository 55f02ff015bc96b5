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
};

// Whether a TRACED child's stop at its exec is waited for as a tracer does,
// or only seen, so that another thread may still wait for it. A
// grandchild's is always only seen.
// STOP_AT_EXEC_EVENT: a TRACED child that stops itself before its exec, so
// that its tracer can set PTRACE_O_TRACEEXEC, waited for at
// PTRACE_EVENT_EXEC.
enum child_stop { STOP_WAITED, STOP_SEEN, STOP_AT_EXEC_EVENT };

// Whether a child is killed when the thread that forked it ends, or (for
// the questions about that end) is released then and runs /bin/true to its
// own end.
enum child_life { DIES_WITH_ITS_THREAD, OUTLIVES_ITS_THREAD };

// A child ready for a question, or the tracing step's own refusal.
struct child {
    pid_t pid;
    pid_t parent;                // for a grandchild, the child that forked it
    int refused;                 // errno of PTRACE_TRACEME or PTRACE_SEIZE; 0 when traced
    unsigned long peek_address;  // a word that PTRACE_PEEKDATA may read; 0 where this ABI cannot name one
};

// Made by the tracer thread (TRACED) or by the main thread and seized by the
// tracer thread (SEIZED); life applies to a TRACED child alone.
struct child make_child(enum child_kind kind, enum child_stop stop, enum child_life life);

// The start of the child's first writable mapping, for the questions that
// write to it; 0 where this ABI cannot name it.
unsigned long writable_mapping(pid_t pid);

// What a child tells its parent on its report pipe: which step failed, and
// how, or that it is ready.
// As wide as the error beside it, so that no padding byte goes out unset.
enum report_step : int {
    REPORT_PREPARING = 'p',  // its own preparation
    REPORT_TRACEME = 't',
    REPORT_EXEC = 'x',
    REPORT_SIGSTOP = 's',  // its own SIGSTOP
    REPORT_FORK = 'f',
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
