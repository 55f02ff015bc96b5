// SPDX-License-Identifier: MIT
// How a question is asked from one thread or another, and how its answer is
// put into words: one line per question, CHILD, FROM, QUESTION and ANSWER.
#ifndef RULES_ANSWERS_H
#define RULES_ANSWERS_H

#include "children.h"
#include "registry.h"
#include "workers.h"

#include <signal.h>
#include <sys/ptrace.h>

// ptrace's request argument: an enumeration in glibc, an int in musl.
using ptrace_request = decltype(PTRACE_PEEKUSER);

// A line that cannot be written is a set-up failure, named so.
void print_line(enum child_kind kind, const char *from, const char *question, const char *answer);
extern const char stdout_step[];
// "ok", or the error's name and the C library's description of it.
const char *answer_for(int error, char *text, size_t size);
// An error's name alone, or "errno N".
const char *error_name(int error, char *text, size_t size);

// Runs a question's job on the asking thread: a worker, or (nullptr) the main
// thread itself.
void ask_from(struct worker *from, void (*job)(void *), void *arg);

// What a wait reported, in words: "stopped by SIGTRAP", "exited 0",
// "nothing to report"; for a stop at a ptrace event, the event too.
const char *describe_wait(pid_t returned, int status, char *text, size_t size);
// The same for what waitid saw.
const char *describe_event(const siginfo_t &info, char *text, size_t size);

struct wait_question {
    pid_t pid;
    int flags;
    pid_t returned;
    int status;
    int error;
};
void wait_once(void *arg);

// TracerPid (or another pid field) in the child's status, or -1 where it
// cannot be read.
long status_field(pid_t pid, const char *field);
// Which thread or process a pid read there names, in words.
const char *pid_word(long pid, pid_t child);

void pause_briefly();

#endif
