// SPDX-License-Identifier: MIT
// The main thread: starts the tracer thread, waits until that thread traces a
// stopped child, then asks the one question whose answer is the exit status.
#include "probe_state.h"

#include <sys/syscall.h>
#include <unistd.h>

pthread_barrier_t sync_barrier;
struct sigaction inherited_sigpipe;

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
    // Each progress line goes out when its step happens, into a pipe or a
    // file too. Neither call can fail with these arguments; if one did, the
    // lines would only come later, or a gone reader would end the probe.
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that has gone cannot take the verdict away: the failed write
    // is one more ignored puts result.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, &inherited_sigpipe);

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
