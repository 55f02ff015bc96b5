// SPDX-License-Identifier: MIT
// Every question that is a sequence of steps, as a script, in the order of
// the lines. The questions that need a process of their own (the sweep of
// request numbers, execve, the tracer thread's end) follow them in main.
#include "script.h"

#include <sys/wait.h>

enum { most_requests = 32 };

// Every request of the table from one thread, each on a fresh child.
static struct step request_steps[FROM_OTHER + 1][most_requests];

static void fill_request_steps()
{
    if (request_count > most_requests) {
        setup_failure_because("the request table", "it is longer than its scripts");
    }
    static const enum asker askers[] = {FROM_TRACER, FROM_MAIN, FROM_OTHER};
    for (const enum asker from : askers) {
        for (size_t i = 0; i < request_count; ++i) {
            request_steps[from][i] = {from, REQUEST, &requests[i], 0, nullptr, requests[i].name, ALWAYS};
        }
    }
}

static const struct step traced_itself[] = {
    {FROM_CHILD, TRACING_ITSELF, nullptr, 0, nullptr, "PTRACE_TRACEME", ALWAYS},
};
static const struct step seized_itself[] = {
    {FROM_TRACER, TRACING_ITSELF, nullptr, 0, nullptr, "PTRACE_SEIZE+PTRACE_INTERRUPT", ALWAYS},
};

// The stop is already there when the wait is asked, so it need not block.
static const struct step waits[] = {
    {FROM_MAIN, WAITPID, nullptr, WNOHANG | __WALL, nullptr, "waitpid WNOHANG|__WALL", ALWAYS},
    {FROM_MAIN, WAITPID, nullptr, WNOHANG | __WALL | __WNOTHREAD, nullptr, "waitpid WNOHANG|__WALL|__WNOTHREAD",
     ALWAYS},
    {FROM_OTHER, WAITPID, nullptr, WNOHANG | __WALL, nullptr, "waitpid WNOHANG|__WALL", ALWAYS},
    {FROM_OTHER, WAITPID, nullptr, WNOHANG | __WALL | __WNOTHREAD, nullptr, "waitpid WNOHANG|__WALL|__WNOTHREAD",
     ALWAYS},
};

// Which thread the child's TracerPid names.
static const struct step tracer_pid[] = {
    {FROM_MAIN, STATUS_PID, nullptr, 0, "TracerPid", "TracerPid while traced", ALWAYS},
};

// A seized child that listens is not stopped for its tracer's requests.
static const struct step listening[] = {
    {FROM_TRACER, REQUEST, &listen_request, 0, nullptr, nullptr, ALWAYS},
    {FROM_TRACER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER while it listens", AFTER_WORKED},
};

// The main thread takes the stop with waitpid (or with waitid on a pidfd)
// before the tracer thread waits: what is left for the tracer, may it still
// drive the child, and who reaps the child's end? Only a child that runs on
// comes to an end to wait for.
static const struct step stolen_by_waitpid[] = {
    {FROM_MAIN, WAITPID, nullptr, WNOHANG | __WALL, nullptr, "waitpid WNOHANG|__WALL, before the tracer", ALWAYS},
    {FROM_TRACER, WAITPID, nullptr, WNOHANG | __WALL, nullptr, "waitpid WNOHANG|__WALL after main's waitpid",
     AFTER_ASKED},
    {FROM_TRACER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after main's waitpid", AFTER_ASKED},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after main's waitpid", AFTER_ASKED},
    {FROM_MAIN, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL for its end", AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, WNOHANG | __WALL, nullptr,
     "waitpid WNOHANG|__WALL after main's waitpid for its end", AFTER_ASKED},
};
// Nothing on the child is asked once its pidfd cannot be opened.
static const struct step stolen_by_pidfd[] = {
    {FROM_MAIN, WAITID_PIDFD, nullptr, WSTOPPED | WNOHANG | __WALL, nullptr, "waitid P_PIDFD WSTOPPED|WNOHANG|__WALL",
     ALWAYS},
    {FROM_TRACER, WAITPID, nullptr, WNOHANG | __WALL, nullptr, "waitpid WNOHANG|__WALL after main's waitid P_PIDFD",
     AFTER_WORKED},
    {FROM_TRACER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after main's waitid P_PIDFD", AFTER_ASKED},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after main's waitid P_PIDFD", AFTER_ASKED},
    {FROM_MAIN, WAITID_PIDFD, nullptr, WEXITED | __WALL, nullptr, "waitid P_PIDFD WEXITED|__WALL for its end",
     AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, WNOHANG | __WALL, nullptr,
     "waitpid WNOHANG|__WALL after main's waitid P_PIDFD for its end", AFTER_ASKED},
};

// The tracer thread lets a traced child go, stopped by SIGSTOP, and the
// third thread attaches to it: whose is it then, and what does the new
// tracer's wait report? The detached child stops, or (where it is not
// stopped by the signal) ends: either is reported, so the wait cannot hang;
// the attach itself waits for a stopped child to trap, so the stop is there
// to report.
static const struct step hand_over_by_seize[] = {
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr, "PTRACE_DETACH with SIGSTOP, before PTRACE_SEIZE",
     ALWAYS},
    {FROM_MAIN, WAITID, nullptr, WEXITED | WSTOPPED | __WALL, nullptr, "waitid WEXITED|WSTOPPED, before PTRACE_SEIZE",
     AFTER_WORKED},
    {FROM_OTHER, REQUEST, &seize_request, 0, nullptr, "PTRACE_SEIZE after the hand-over", AFTER_WORKED},
    {FROM_OTHER, WAITPID, nullptr, WNOHANG | __WALL, nullptr,
     "waitpid WNOHANG|__WALL after the hand-over by PTRACE_SEIZE", AFTER_WORKED},
    {FROM_MAIN, STATUS_PID, nullptr, 0, "TracerPid", "TracerPid after the hand-over by PTRACE_SEIZE", AFTER_ASKED},
    {FROM_OTHER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after the hand-over by PTRACE_SEIZE",
     AFTER_ASKED},
    {FROM_TRACER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after the hand-over by PTRACE_SEIZE",
     AFTER_ASKED},
    {FROM_MAIN, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after the hand-over by PTRACE_SEIZE",
     AFTER_ASKED},
};
static const struct step hand_over_by_attach[] = {
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr, "PTRACE_DETACH with SIGSTOP, before PTRACE_ATTACH",
     ALWAYS},
    {FROM_MAIN, WAITID, nullptr, WEXITED | WSTOPPED | __WALL, nullptr, "waitid WEXITED|WSTOPPED, before PTRACE_ATTACH",
     AFTER_WORKED},
    {FROM_OTHER, REQUEST, &attach_request, 0, nullptr, "PTRACE_ATTACH after the hand-over", AFTER_WORKED},
    {FROM_OTHER, WAITPID, nullptr, WNOHANG | __WALL, nullptr,
     "waitpid WNOHANG|__WALL after the hand-over by PTRACE_ATTACH", AFTER_WORKED},
    {FROM_MAIN, STATUS_PID, nullptr, 0, "TracerPid", "TracerPid after the hand-over by PTRACE_ATTACH", AFTER_ASKED},
    {FROM_OTHER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after the hand-over by PTRACE_ATTACH",
     AFTER_ASKED},
    {FROM_TRACER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after the hand-over by PTRACE_ATTACH",
     AFTER_ASKED},
    {FROM_MAIN, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER after the hand-over by PTRACE_ATTACH",
     AFTER_ASKED},
};

// A grandchild that the tracer thread traces because its parent forked under
// PTRACE_O_TRACEFORK: whose is it, who may drive it, and who may wait for it?
static const struct step grandchild[] = {
    {FROM_MAIN, STATUS_PID, nullptr, 0, "TracerPid", "TracerPid while traced", ALWAYS},
    {FROM_MAIN, STATUS_PID, nullptr, 0, "PPid", "PPid", ALWAYS},
    {FROM_TRACER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER", ALWAYS},
    {FROM_MAIN, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER", ALWAYS},
    {FROM_OTHER, REQUEST, &peekuser_request, 0, nullptr, "PTRACE_PEEKUSER", ALWAYS},
    {FROM_MAIN, WAITPID, nullptr, WNOHANG | __WALL | __WNOTHREAD, nullptr, "waitpid WNOHANG|__WALL|__WNOTHREAD",
     ALWAYS},
    {FROM_OTHER, WAITPID, nullptr, WNOHANG | __WALL, nullptr, "waitpid WNOHANG|__WALL", ALWAYS},
};

// What the main and the third thread may do instead of a request: reach
// the tracee's memory with the calls that are checked as an attach is, not
// by whose tracee it is; take a descriptor of it; read its system call.
// Each write puts back the word that is there. /proc/PID/mem writes to
// read-only memory by force only where the kernel's build lets any caller
// do so, so its write here is to a writable mapping.
static const struct step memory_from_main[] = {
    {FROM_MAIN, VM_READV, nullptr, FIRST_MAPPING, nullptr, "process_vm_readv of its first mapping", ALWAYS},
    {FROM_MAIN, VM_WRITEV, nullptr, WRITABLE_MAPPING, nullptr, "process_vm_writev to a writable mapping", ALWAYS},
    {FROM_MAIN, VM_WRITEV, nullptr, FIRST_MAPPING, nullptr, "process_vm_writev to its read-only first mapping", ALWAYS},
    {FROM_MAIN, MEM_OPEN, nullptr, 0, nullptr, "open of /proc/PID/mem O_RDWR", ALWAYS},
    {FROM_MAIN, MEM_PREAD, nullptr, FIRST_MAPPING, nullptr, "pread of /proc/PID/mem", AFTER_WORKED},
    {FROM_MAIN, MEM_PWRITE, nullptr, WRITABLE_MAPPING, nullptr, "pwrite of /proc/PID/mem to a writable mapping",
     AFTER_ASKED},
    {FROM_MAIN, PIDFD_GETFD, nullptr, 0, nullptr, "pidfd_getfd of its descriptor 0", ALWAYS},
    {FROM_MAIN, READ_SYSCALL, nullptr, 0, nullptr, "read of /proc/PID/syscall", ALWAYS},
};
static const struct step memory_from_other[] = {
    {FROM_OTHER, VM_READV, nullptr, FIRST_MAPPING, nullptr, "process_vm_readv of its first mapping", ALWAYS},
    {FROM_OTHER, VM_WRITEV, nullptr, WRITABLE_MAPPING, nullptr, "process_vm_writev to a writable mapping", ALWAYS},
    {FROM_OTHER, VM_WRITEV, nullptr, FIRST_MAPPING, nullptr, "process_vm_writev to its read-only first mapping",
     ALWAYS},
    {FROM_OTHER, MEM_OPEN, nullptr, 0, nullptr, "open of /proc/PID/mem O_RDWR", ALWAYS},
    {FROM_OTHER, MEM_PREAD, nullptr, FIRST_MAPPING, nullptr, "pread of /proc/PID/mem", AFTER_WORKED},
    {FROM_OTHER, MEM_PWRITE, nullptr, WRITABLE_MAPPING, nullptr, "pwrite of /proc/PID/mem to a writable mapping",
     AFTER_ASKED},
    {FROM_OTHER, PIDFD_GETFD, nullptr, 0, nullptr, "pidfd_getfd of its descriptor 0", ALWAYS},
    {FROM_OTHER, READ_SYSCALL, nullptr, 0, nullptr, "read of /proc/PID/syscall", ALWAYS},
};

// A signal from another thread waits while the tracee is stopped; once the
// tracer lets it run, whose wait reports the stop that the signal makes?
static const struct step kill_from_main[] = {
    {FROM_MAIN, KILL, nullptr, SIGUSR1, nullptr, "kill SIGUSR1", ALWAYS},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after main's kill SIGUSR1", AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after main's kill SIGUSR1", AFTER_WORKED},
};
static const struct step kill_from_other[] = {
    {FROM_OTHER, KILL, nullptr, SIGUSR1, nullptr, "kill SIGUSR1", ALWAYS},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after other's kill SIGUSR1", AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after other's kill SIGUSR1", AFTER_WORKED},
};
static const struct step pidfd_signal_from_main[] = {
    {FROM_MAIN, PIDFD_SIGNAL, nullptr, SIGUSR1, nullptr, "pidfd_send_signal SIGUSR1", ALWAYS},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after main's pidfd_send_signal SIGUSR1",
     AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after main's pidfd_send_signal SIGUSR1",
     AFTER_WORKED},
};
static const struct step pidfd_signal_from_other[] = {
    {FROM_OTHER, PIDFD_SIGNAL, nullptr, SIGUSR1, nullptr, "pidfd_send_signal SIGUSR1", ALWAYS},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after other's pidfd_send_signal SIGUSR1",
     AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after other's pidfd_send_signal SIGUSR1",
     AFTER_WORKED},
};

// The SIGCHLD of a tracee's stop (a syscall-stop that the tracer has
// waited for): may a signalfd of a thread that is not the tracer read it?
static const struct step sigchld_to_main[] = {
    {FROM_MAIN, DRAIN_SIGCHLD, nullptr, 0, nullptr, nullptr, ALWAYS},
    {FROM_TRACER, REQUEST, &syscall_request, 0, nullptr, nullptr, AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, nullptr, AFTER_WORKED},
    {FROM_MAIN, SIGNALFD_READ, nullptr, 0, nullptr, "signalfd read after the tracer's wait for a syscall-stop",
     AFTER_WORKED},
};
static const struct step sigchld_to_other[] = {
    {FROM_MAIN, DRAIN_SIGCHLD, nullptr, 0, nullptr, nullptr, ALWAYS},
    {FROM_TRACER, REQUEST, &syscall_request, 0, nullptr, nullptr, AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, nullptr, AFTER_WORKED},
    {FROM_OTHER, SIGNALFD_READ, nullptr, 0, nullptr, "signalfd read after the tracer's wait for a syscall-stop",
     AFTER_WORKED},
};

// The hand-over by PTRACE_DETACH with SIGSTOP from stops that are not
// signal-delivery-stops. A traced child that the signal does not stop runs
// /bin/true to its end, which the wait then reports; a seized one sleeps, so
// the new tracer interrupts it and its wait tells: SIGSTOP for a child in
// the stop, SIGTRAP for one that ran on.
static const struct step hand_over_from_syscall_stop[] = {
    {FROM_TRACER, REQUEST, &syscall_request, 0, nullptr, nullptr, ALWAYS},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after PTRACE_SYSCALL", AFTER_WORKED},
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr, "PTRACE_DETACH with SIGSTOP from a syscall-stop",
     AFTER_WORKED},
    {FROM_MAIN, WAITID, nullptr, WEXITED | WSTOPPED | __WALL, nullptr,
     "waitid WEXITED|WSTOPPED after the detach from a syscall-stop", AFTER_WORKED},
};
static const struct step hand_over_from_event_stop[] = {
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr,
     "PTRACE_DETACH with SIGSTOP from a PTRACE_EVENT_EXEC stop", ALWAYS},
    {FROM_MAIN, WAITID, nullptr, WEXITED | WSTOPPED | __WALL, nullptr,
     "waitid WEXITED|WSTOPPED after the detach from a PTRACE_EVENT_EXEC stop", AFTER_WORKED},
};
static const struct step recipe_from_event_stop[] = {
    {FROM_MAIN, KILL, nullptr, SIGSTOP, nullptr, "kill SIGSTOP at a PTRACE_EVENT_EXEC stop", ALWAYS},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after main's kill SIGSTOP", AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after main's kill SIGSTOP", AFTER_WORKED},
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr,
     "PTRACE_DETACH with SIGSTOP from the SIGSTOP's signal-delivery-stop", AFTER_WORKED},
    {FROM_MAIN, WAITID, nullptr, WEXITED | WSTOPPED | __WALL, nullptr,
     "waitid WEXITED|WSTOPPED after the recipe's detach", AFTER_WORKED},
};
static const struct step hand_over_from_interrupt_stop[] = {
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr, "PTRACE_DETACH with SIGSTOP from an interrupt stop",
     ALWAYS},
    {FROM_OTHER, REQUEST, &seize_request, 0, nullptr, "PTRACE_SEIZE after the detach from an interrupt stop",
     AFTER_WORKED},
    {FROM_OTHER, REQUEST, &interrupt_request, 0, nullptr, nullptr, AFTER_WORKED},
    {FROM_OTHER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after the detach from an interrupt stop",
     AFTER_WORKED},
};
// The recipe from any stop: a SIGSTOP of its own first, let through to its
// signal-delivery-stop, and the detach from there.
static const struct step recipe_from_interrupt_stop[] = {
    {FROM_MAIN, KILL, nullptr, SIGSTOP, nullptr, "kill SIGSTOP at an interrupt stop", ALWAYS},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after main's kill SIGSTOP", AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after main's kill SIGSTOP", AFTER_WORKED},
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr,
     "PTRACE_DETACH with SIGSTOP from the SIGSTOP's signal-delivery-stop", AFTER_WORKED},
    {FROM_OTHER, REQUEST, &seize_request, 0, nullptr, "PTRACE_SEIZE after the recipe's detach", AFTER_WORKED},
    {FROM_OTHER, REQUEST, &interrupt_request, 0, nullptr, nullptr, AFTER_WORKED},
    {FROM_OTHER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after the recipe's detach", AFTER_WORKED},
};
static const struct step recipe_from_syscall_stop[] = {
    {FROM_TRACER, REQUEST, &syscall_request, 0, nullptr, nullptr, ALWAYS},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, nullptr, AFTER_WORKED},
    {FROM_MAIN, KILL, nullptr, SIGSTOP, nullptr, "kill SIGSTOP at a syscall-stop", AFTER_WORKED},
    {FROM_TRACER, REQUEST, &cont_request, 0, nullptr, "PTRACE_CONT after main's kill SIGSTOP", AFTER_WORKED},
    {FROM_TRACER, WAITPID, nullptr, __WALL, nullptr, "waitpid __WALL after main's kill SIGSTOP", AFTER_WORKED},
    {FROM_TRACER, REQUEST, &detach_sigstop_request, 0, nullptr,
     "PTRACE_DETACH with SIGSTOP from the SIGSTOP's signal-delivery-stop", AFTER_WORKED},
    {FROM_MAIN, WAITID, nullptr, WEXITED | WSTOPPED | __WALL, nullptr,
     "waitid WEXITED|WSTOPPED after the recipe's detach", AFTER_WORKED},
};

#define STEPS(steps) (steps), sizeof(steps) / sizeof((steps)[0])

void run_scripts()
{
    fill_request_steps();
    // Whether the child can be traced at all, asked first for each kind;
    // every question on that kind depends on it.
    const struct script scripts[] = {
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(traced_itself)},
        {TRACED, STOP_WAITED, CHILD_PER_STEP, request_steps[FROM_TRACER], request_count},
        {TRACED, STOP_WAITED, CHILD_PER_STEP, request_steps[FROM_MAIN], request_count},
        {TRACED, STOP_WAITED, CHILD_PER_STEP, request_steps[FROM_OTHER], request_count},
        {TRACED, STOP_SEEN, CHILD_PER_STEP, STEPS(waits)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(tracer_pid)},
        {SEIZED, STOP_WAITED, ONE_CHILD, STEPS(seized_itself)},
        {SEIZED, STOP_WAITED, CHILD_PER_STEP, request_steps[FROM_TRACER], request_count},
        {SEIZED, STOP_WAITED, CHILD_PER_STEP, request_steps[FROM_MAIN], request_count},
        {SEIZED, STOP_WAITED, CHILD_PER_STEP, request_steps[FROM_OTHER], request_count},
        {SEIZED, STOP_WAITED, ONE_CHILD, STEPS(tracer_pid)},
        {SEIZED, STOP_WAITED, ONE_CHILD, STEPS(listening)},
        {TRACED, STOP_SEEN, ONE_CHILD, STEPS(stolen_by_waitpid)},
        {TRACED, STOP_SEEN, ONE_CHILD, STEPS(stolen_by_pidfd)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(hand_over_by_seize)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(hand_over_by_attach)},
        {TRACED_GRANDCHILD, STOP_SEEN, ONE_CHILD, STEPS(grandchild)},
        {SEIZED_GRANDCHILD, STOP_SEEN, ONE_CHILD, STEPS(grandchild)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(memory_from_main)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(memory_from_other)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(kill_from_main)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(kill_from_other)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(pidfd_signal_from_main)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(pidfd_signal_from_other)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(sigchld_to_main)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(sigchld_to_other)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(hand_over_from_syscall_stop)},
        {TRACED, STOP_WAITED, ONE_CHILD, STEPS(recipe_from_syscall_stop)},
        {TRACED, STOP_AT_EXEC_EVENT, ONE_CHILD, STEPS(hand_over_from_event_stop)},
        {TRACED, STOP_AT_EXEC_EVENT, ONE_CHILD, STEPS(recipe_from_event_stop)},
        {SEIZED, STOP_WAITED, ONE_CHILD, STEPS(hand_over_from_interrupt_stop)},
        {SEIZED, STOP_WAITED, ONE_CHILD, STEPS(recipe_from_interrupt_stop)},
    };
    for (const struct script &script : scripts) {
        run_script(script);
    }
}
