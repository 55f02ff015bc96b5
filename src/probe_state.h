// SPDX-License-Identifier: MIT
// State shared by the main thread and the tracer thread, and the two steps
// both of them take: the peek probe and the failure exit.
#ifndef PROBE_STATE_H
#define PROBE_STATE_H

// The C headers themselves: the probe is built on more than one C library.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/types.h>

// Written once by the tracer thread before its first barrier wait and read by
// the main thread only after its own wait: the barrier orders the two, so no
// lock or atomic is needed.
extern pid_t child_pid;

// Two parties. The main thread waits once, the tracer thread twice, so the
// second cycle never completes and holds the tracer thread alive.
extern pthread_barrier_t sync_barrier;

// SIGPIPE as the probe found it, which the child restores before its exec.
extern struct sigaction inherited_sigpipe;

extern "C" void *tracer_thread(void *arg);

// Ends the whole process from either thread; in the child, only the child.
[[noreturn]] inline void failure_exit(const char *step)
{
    perror(step);
    exit(1);  // NOLINT(concurrency-mt-unsafe): ending every thread at once is the point
}

// The word read is ignored: any value, -1 included, is valid data, so only
// errno can tell that the request failed.
inline void peek_probe(const char *step)
{
    errno = 0;
    (void)ptrace(PTRACE_PEEKUSER, child_pid, nullptr, nullptr);
    if (errno != 0) {
        failure_exit(step);
    }
}

#endif
