// SPDX-License-Identifier: MIT
// What the main thread and the worker threads share: the workers themselves,
// the children the program has made, and the one way out on a fault of its
// own set-up.
#ifndef RULES_STATE_H
#define RULES_STATE_H

// The C headers themselves: the program is built on more than one C library.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

// A thread that runs one job at a time for the main thread. The job is set
// before the byte that starts it is written and read only after that byte
// is read; the reply byte orders the result the same way back.
struct worker {
    const char *name;
    pid_t tid;  // read from the thread itself once it runs
    pthread_t thread;
    int start[2];
    int reply[2];
    void (*job)(void *);
    void *arg;
};

// The thread that forks (or seizes) every child and so traces it, and a
// third thread that is neither main nor the tracer.
extern struct worker tracer;
extern struct worker other;

void start_worker(struct worker *w, const char *name);
// Runs job(arg) on the worker's thread and returns when it has.
void run_on(struct worker *w, void (*job)(void *), void *arg);
// Makes the worker's thread return; the caller joins it.
void stop_worker(struct worker *w);

// Every child made and not yet reaped, so that every way out, faults
// included, can kill and reap them. A grandchild is remembered after its
// parent, and reaped after it: only then is it this process's, which is its
// subreaper.
void remember_child(pid_t pid);
// What a child tells its parent on its report pipe: which step failed, and
// how, or 'r' that it is ready.
struct child_report {
    char step;  // 'p' its own preparation, 't' PTRACE_TRACEME, 'x' its exec, 's' its own SIGSTOP, 'f' its fork
    int error;
};

// A fork with a close-on-exec pipe on which the child can say why its next
// step failed: 0 in the child; in the parent the child's pid, remembered,
// with the pipe's writing end closed. A failed pipe2 or fork is a set-up
// failure. The child leads a process group of its own, so that a terminal's
// signals to the caller's group reach only this program, and (with
// dies_with_parent) is killed when the thread that forked it ends.
pid_t fork_reporting(int report[2], bool dies_with_parent);
// The child's report once it has written one, or has gone or executed
// (then 0); a child that stops first, which cannot report, is a set-up
// failure rather than a wait for ever.
ssize_t await_report(pid_t pid, int fd, struct child_report *r, const char *step);
void kill_and_reap(pid_t pid);
// For a child that a question has reaped itself.
void forget_child(pid_t pid);
void kill_and_reap_all();

// A fault of the program's own set-up (not a ptrace request): one
// perror-style line, every child killed and reaped, status 1.
[[noreturn]] void setup_failure(const char *step);
// The same where no error number says why.
[[noreturn]] void setup_failure_because(const char *step, const char *why);
// The same for the thread library, which returns its error number.
void check_thread_call(int error_number, const char *step);
// The same where a process of the program's own making has already said why.
[[noreturn]] void setup_failure_said();
// waitpid through EINTR: a signal to this program is no answer of a child's.
pid_t wait_through(pid_t pid, int *status, int flags);

// The kinds of child the questions are asked about.
enum child_kind {
    TRACED,  // forked by the tracer thread, PTRACE_TRACEME, stopped at its exec
    SEIZED,  // forked by the main thread, PTRACE_SEIZE and PTRACE_INTERRUPT by the tracer thread
    // A TRACED or SEIZED child's own child, auto-attached through
    // PTRACE_O_TRACEFORK, stopped at its start; its parent, stopped at the fork.
    TRACED_GRANDCHILD,
    SEIZED_GRANDCHILD,
};

// A child ready for a question, or the tracing step's own refusal.
struct child {
    pid_t pid;
    pid_t parent;                // for a grandchild, the child that forked it
    int refused;                 // errno of PTRACE_TRACEME or PTRACE_SEIZE; 0 when traced
    unsigned long peek_address;  // a word that PTRACE_PEEKDATA may read; 0 where this ABI cannot name one
};

// How make_child makes a child. Without WAIT_FOR_STOP, a TRACED child's
// stop is only seen, not waited for, so another thread may still wait for
// it; so is a grandchild's, always. With OUTLIVES_TRACER a TRACED child is
// not killed when the tracer thread ends, for the questions about that end:
// it is released then, and runs /bin/true to its own end.
enum { WAIT_FOR_STOP = 1, OUTLIVES_TRACER = 2 };

// Made by the tracer thread (TRACED) or by the main thread and seized by the
// tracer thread (SEIZED).
struct child make_child(enum child_kind kind, int how);
// Kills and reaps a child made for a question, and its parent if it has one.
void kill_and_reap_child(const struct child &child);

#endif
