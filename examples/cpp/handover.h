// SPDX-License-Identifier: MIT
// One ptrace thread, and the hand-over by which any other thread has it make
// a request: only the thread that traces a tracee may drive it.
#ifndef HANDOVER_H
#define HANDOVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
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
// the threads' cores as it can. A tracer that was never started, or has
// been stopped, is one whose calls fail at once (zero-initialise it:
// `struct tracer t {};`).
struct tracer {
    alignas(64) struct mailbox request;
    void (*job)(void *);
    void *arg;
    bool ending;   // asks the thread to end
    long spin_ns;  // how long each side spins before it sleeps
    alignas(64) struct mailbox reply;
    std::mutex callers;  // one request in flight at a time; guards running
    bool running;
    pthread_t thread;
};

// The spin that the example uses, in nanoseconds (see handover.cpp).
enum { HANDOVER_SPIN_NS = 50000 };

void mailbox_post(struct mailbox *box);
// Spins for at most spin_ns, then sleeps until the box is posted.
void mailbox_wait(struct mailbox *box, long spin_ns);

// Each returns 0 or an error number, and none waits for anything but the
// tracer thread's current job:
// tracer_start: EBUSY when t runs already, or pthread_create's error.
int tracer_start(struct tracer *t, long spin_ns);
// tracer_stop ends the thread: EINVAL when t does not run, EDEADLK when
// called on t's own thread (from a job), or pthread_join's error.
int tracer_stop(struct tracer *t);
// Runs job(arg) on the tracer's thread and returns when it has: EINVAL for
// a null job or when t does not run. Called on t's own thread, from a job,
// it runs job(arg) there at once.
int tracer_run(struct tracer *t, void (*job)(void *), void *arg);
// ptrace(2) on the tracer's thread: its result, and errno as it left it; -1
// with errno set to tracer_run's error when it could not be run.
long tracer_ptrace(struct tracer *t, enum __ptrace_request request, pid_t pid, void *addr, void *data);

#endif
