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
#if defined(__aarch64__) || defined(__riscv)
#include <elf.h>
#include <sys/procfs.h>
#include <sys/uio.h>
#endif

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

// The read request itself. arm64 and riscv64 have no user area, so there
// PTRACE_PEEKUSER fails with EIO for any tracer and could not tell the threads
// apart; they read the general registers instead. Everywhere else: request 3
// at offset 0.
inline long read_child()
{
#if defined(__aarch64__) || defined(__riscv)
    elf_gregset_t regs;
    struct iovec regset = {regs, sizeof regs};
    void *const which = reinterpret_cast<void *>(NT_PRSTATUS);  // NOLINT(performance-no-int-to-ptr)
    return ptrace(PTRACE_GETREGSET, child_pid, which, &regset);
#else
    return ptrace(PTRACE_PEEKUSER, child_pid, nullptr, nullptr);
#endif
}

// The result is ignored: a peeked word may be any value, -1 included, so only
// errno can tell that the request failed (the register read sets it too).
inline void peek_probe(const char *step)
{
    errno = 0;
    (void)read_child();
    if (errno != 0) {
        failure_exit(step);
    }
}

#endif
