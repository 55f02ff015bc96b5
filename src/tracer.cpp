// SPDX-License-Identifier: MIT
// The tracer thread and the child it forks. Forking from this thread makes it,
// not the main thread, the parent and hence the tracer of the child.
#include "probe_state.h"

#include <sys/wait.h>
#include <unistd.h>

pid_t child_pid = 0;

extern "C" void *tracer_thread(void * /*arg*/)
{
    child_pid = fork();
    if (child_pid == -1) {
        failure_exit("Error: could not fork child process");
    }

    if (child_pid == 0) {
        // Under tracing, a successful exec stops the child before the new
        // image runs; nothing in the probe resumes it.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
            failure_exit("Error: could not start trace");
        }
        // What /bin/true would have inherited from the probe's own caller.
        (void)sigaction(SIGPIPE, &inherited_sigpipe, nullptr);
        static char true_path[] = "/bin/true";
        char *const argv[] = {true_path, nullptr};
        (void)execv(true_path, argv);
        // Callers match the failure texts byte for byte, so this one and
        // "wating for child from thread" below stay exactly as they are.
        failure_exit("Exec returned. Whoops!");
    }

    (void)puts("waiting for child");
    int status;
    if (waitpid(child_pid, &status, __WALL) < 0) {
        failure_exit("wating for child from thread");
    }
    (void)puts("ptracing child from thread");

    peek_probe("attempting to ptrace peek from thread");

    (void)pthread_barrier_wait(&sync_barrier);
    // Nobody else arrives for this cycle: the thread stays alive, and the
    // child's tracer, for the main thread's request and until the process ends.
    (void)pthread_barrier_wait(&sync_barrier);
    return nullptr;
}
