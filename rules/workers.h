// SPDX-License-Identifier: MIT
// The threads that run jobs for the main thread: the tracer thread, which
// forks (or seizes) every child and so traces it, a third thread that is
// neither main nor the tracer, a second tracer thread with a tracee of its
// own, and a helper that shares the process's memory as a process of its own,
// with a thread of its own.
#ifndef RULES_WORKERS_H
#define RULES_WORKERS_H

#include <pthread.h>
#include <sys/types.h>

enum worker_state { WORKER_NOT_STARTED, WORKER_RUNNING, WORKER_GONE };

struct worker {
    enum worker_state state;
    pid_t tid;  // read from the thread itself once it runs
    pthread_t thread;
    pid_t process;   // a helper's pid; 0 for a thread
    void *stack;     // a helper's, or its thread's
    bool of_helper;  // a thread of the helper's
    // A helper's thread's id, which the kernel clears once the thread has
    // ended.
    pid_t clear_tid;
    int start[2];
    int reply[2];
    void (*job)(void *);
    void *arg;
};

extern struct worker tracer;
extern struct worker other;
extern struct worker second_tracer;
extern struct worker helper;
extern struct worker helper_thread;

void start_worker(struct worker *w);
// A worker that is a process made with CLONE_VM, without CLONE_THREAD: it
// runs jobs as a thread does, but is not one of the process's threads.
void start_helper(struct worker *w);
// A thread of the running helper's own, made by the helper (CLONE_THREAD):
// another thread of that process, not of this one.
void start_helper_thread(struct worker *w);
void run_on(struct worker *w, void (*job)(void *), void *arg);
// Runs a job on the asking thread: a worker, or (nullptr) the caller itself.
void ask_from(struct worker *from, void (*job)(void *), void *arg);
void write_byte(int fd, char byte, const char *step);
void stop_worker(struct worker *w);

#endif
