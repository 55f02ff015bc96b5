// SPDX-License-Identifier: MIT
// The threads that run jobs for the main thread: the tracer thread, which
// forks (or seizes) every child and so traces it, and a third thread that is
// neither main nor the tracer.
#ifndef RULES_WORKERS_H
#define RULES_WORKERS_H

#include <pthread.h>
#include <sys/types.h>

enum worker_state { WORKER_NOT_STARTED, WORKER_RUNNING, WORKER_GONE };

// One job at a time. The job is set before the byte that starts it is
// written and read only after that byte is read; the reply byte orders the
// result the same way back.
struct worker {
    const char *name;
    enum worker_state state;
    pid_t tid;  // read from the thread itself once it runs
    pthread_t thread;
    int start[2];
    int reply[2];
    void (*job)(void *);
    void *arg;
};

extern struct worker tracer;
extern struct worker other;

void start_worker(struct worker *w, const char *name);
// Runs job(arg) on the worker's thread and returns when it has. A worker
// that has not started or has gone is a set-up failure: a job for it would
// wait for ever.
void run_on(struct worker *w, void (*job)(void *), void *arg);
// One byte on a pipe of the program's own, through EINTR; a failure is a
// set-up failure.
void write_byte(int fd, char byte, const char *step);
// Makes the worker's thread return and joins it; its pipes are closed.
void stop_worker(struct worker *w);

#endif
