// SPDX-License-Identifier: MIT
// One ptrace thread, and the hand-over by which any other thread has it make
// a request: only the thread that traces a tracee may drive it.
#ifndef HANDOVER_H
#define HANDOVER_H

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/types.h>

// A word that one thread posts and one thread waits on: EMPTY, POSTED, or
// EMPTY with its waiter asleep in the futex.
struct mailbox {
    std::atomic<uint32_t> word;
};

// What each side writes shares a cache line with the word it posts, and the
// two words lie on lines of their own: a request moves as few lines between
// the threads' cores as it can.
struct tracer {
    alignas(64) struct mailbox request;
    void (*job)(void *);  // nullptr asks the thread to end
    void *arg;
    alignas(64) struct mailbox reply;
    pthread_mutex_t callers;  // one request in flight at a time
    alignas(64) pthread_t thread;
};

// How long a waiter spins before it sleeps, in nanoseconds.
extern long handover_spin_ns;

void mailbox_post(struct mailbox *box);
void mailbox_wait(struct mailbox *box);

// Both return 0 or an error number.
int tracer_start(struct tracer *t);
int tracer_stop(struct tracer *t);
// Runs job(arg) on the tracer's thread and returns when it has.
void tracer_run(struct tracer *t, void (*job)(void *), void *arg);
// ptrace(2) on the tracer's thread: its result, and errno as it left it.
long tracer_ptrace(struct tracer *t, enum __ptrace_request request, pid_t pid, void *addr, void *data);

#endif
