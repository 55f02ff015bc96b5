// SPDX-License-Identifier: MIT
// The main thread: starts the tracer thread, waits until that thread traces a
// stopped child, then asks the one question whose answer is the exit status.
#include "probe_state.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

pthread_barrier_t sync_barrier;

// The raw thread-directed kill: the child's process ID is also the ID of its
// only thread.
static long send_thread_signal(pid_t tid, int signo)
{
    return syscall(SYS_tkill, tid, signo);
}

// The thread library returns its error number instead of setting errno.
static void check_thread_call(int error_number, const char *step)
{
    if (error_number != 0) {
        errno = error_number;
        failure_exit(step);
    }
}

int main(int /*argc*/, char ** /*argv*/)
{
    check_thread_call(pthread_barrier_init(&sync_barrier, nullptr, 2), "pthread_barrier_init");

    pthread_t handle;
    check_thread_call(pthread_create(&handle, nullptr, tracer_thread, nullptr), "pthread_create");
    check_thread_call(pthread_detach(handle), "pthread_detach");

    // Once only: a second wait would release the tracer thread from the cycle
    // that keeps it alive, and with it the child's tracer.
    (void)pthread_barrier_wait(&sync_barrier);

    peek_probe("attempting to ptrace from main after fork from thread");

    (void)send_thread_signal(child_pid, SIGKILL);
    // Returning ends the process, the tracer thread held at the barrier too.
    return 0;
}
