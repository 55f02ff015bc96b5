// SPDX-License-Identifier: MIT
// A question as data: a script of steps, each asked from one thread on the
// script's child, one line each; and the one engine that runs any script.
#ifndef RULES_SCRIPT_H
#define RULES_SCRIPT_H

#include "answers.h"

#include <stddef.h>

// What a request is given besides the child: ptrace takes the child's
// address, the register set's type and the options as pointers.
enum request_argument {
    ARGUMENT_NONE,
    ARGUMENT_PEEK_ADDRESS,    // a word of the child's that the asking ABI can name
    ARGUMENT_REGISTERS,       // room for PTRACE_GETREGS to write the whole set
    ARGUMENT_SAME_REGISTERS,  // the set as the tracer thread read it, for PTRACE_SETREGS
    ARGUMENT_REGISTER_SET,    // NT_PRSTATUS and an iovec of room
    ARGUMENT_OPTIONS,         // PTRACE_O_TRACESYSGOOD
    ARGUMENT_EVENT_MESSAGE,   // room for the message
    ARGUMENT_SIGNAL_INFO,     // room for a siginfo_t
    ARGUMENT_SYSCALL_INFO,    // its size and room for it
    ARGUMENT_SIGSTOP,         // the signal that a detach leaves pending
};

struct request {
    ptrace_request number;
    const char *name;
    enum request_argument argument;
};

// The requests that every thread asks, in the order of their lines.
extern const struct request requests[];
extern const size_t request_count;
// The other requests that scripts send.
extern const struct request peekuser_request;
extern const struct request cont_request;
extern const struct request listen_request;
extern const struct request detach_sigstop_request;
extern const struct request seize_request;
extern const struct request attach_request;
extern const struct request syscall_request;
extern const struct request interrupt_request;

// The thread that asks a step, by the name that its line gives it. The
// child's own step is its PTRACE_TRACEME, made with the child.
enum asker { FROM_CHILD, FROM_TRACER, FROM_MAIN, FROM_OTHER };

enum operation {
    TRACING_ITSELF,  // the child's PTRACE_TRACEME, or the tracer thread's PTRACE_SEIZE
    REQUEST,         // a ptrace request, with its argument
    WAITPID,         // waitpid with the step's flags
    WAITID_PIDFD,    // waitid on a pidfd of the child, opened once for the script
    WAITID,          // waitid P_PID with the step's flags, blocking
    STATUS_PID,      // a pid field of the child's status, in words
    VM_READV,        // process_vm_readv of a word at the step's place
    VM_WRITEV,       // process_vm_writev of the word that is there back to it
    MEM_OPEN,        // open of /proc/PID/mem for reading and writing, kept for the script
    MEM_PREAD,       // pread of a word at the step's place
    MEM_PWRITE,      // pwrite of the word that is there back to it
    PIDFD_GETFD,     // pidfd_getfd of the child's descriptor 0
    READ_SYSCALL,    // a read of /proc/PID/syscall
    KILL,            // kill with the step's signal
    PIDFD_SIGNAL,    // pidfd_send_signal with the step's signal
    DRAIN_SIGCHLD,   // takes any SIGCHLD pending for the process, so that the next is the child's
    SIGNALFD_READ,   // a SIGCHLD pending, read through a signalfd made on the asking thread
};

// Where in the child's memory a memory operation reads or writes.
enum place { FIRST_MAPPING, WRITABLE_MAPPING };

// Whether a step is asked: always (once the child is traced), only after
// the step before it was asked, or only after it worked. What worked means
// is the operation's: a request that did not fail; a waitpid that did not
// fail; a pidfd wait whose pidfd could be opened; a waitid that reported a
// stop (not a trap); a status field always; a memory, pidfd or signal
// operation that did not fail.
enum gate { ALWAYS, AFTER_ASKED, AFTER_WORKED };

struct step {
    enum asker from;
    enum operation operation;
    const struct request *request;  // REQUEST
    int argument;                   // the waits' flags, the signal sent, or a memory operation's place
    const char *field;              // STATUS_PID's
    const char *text;               // the line's question; nullptr for a step that only prepares the next
    enum gate gate;
};

// Whether a script's steps share one child or each step has its own.
enum child_use { ONE_CHILD, CHILD_PER_STEP };

struct script {
    enum child_kind kind;
    enum child_stop stop;
    enum child_use use;
    const struct step *steps;
    size_t count;
};

// Makes the script's child (or one for each step), asks each step on its
// thread and prints its line, "not asked" where its gate is shut; once every
// step is done, kills and reaps the child unless a step reaped it.
void run_script(const struct script &script);

// The scripts in the order of their lines.
void run_scripts();

#endif
