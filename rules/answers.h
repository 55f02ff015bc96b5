// SPDX-License-Identifier: MIT
// How a question is asked from one thread or another, and how its answer is
// put into words: one line per question, CHILD, FROM, QUESTION and ANSWER.
#ifndef RULES_ANSWERS_H
#define RULES_ANSWERS_H

#include "children.h"
#include "names.h"
#include "registry.h"
#include "workers.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>

// ptrace's request argument: an enumeration in glibc, an int in musl.
using ptrace_request = decltype(PTRACE_PEEKUSER);

// A line that cannot be written is a set-up failure, named so, but where
// its reader has gone (output.h). With print_ids, the line's id (its script's and its step's, dot separated)
// goes first, in a column of its own.
void print_line(const char *script_id, const char *step_id, enum child_kind kind, const char *from,
                const char *question, const char *answer);
extern bool print_ids;
// --only's comma-separated ids of scripts and lines (the list is kept, cut
// at its commas): false where it names none, or too many.
bool ask_only(char *list);
// Whether --only names the line or its script (always, without --only);
// each id that does is marked as having named a line.
bool is_wanted(const char *script_id, const char *step_id);
// The same for a line's whole id, without marking anything.
bool only_names_line(const char *line_id);
// --only's list as it was given, or null.
char *only_list();
// An id of --only that has named no line so far, or null.
const char *unmatched_only();
extern const char stdout_step[];
// "ok", or the error's name and the C library's description of it.
const char *answer_for(int error, char *text, size_t size);
// An error's name alone, or "errno N".
const char *error_name(int error, char *text, size_t size);

// What a wait reported, in words: "stopped by SIGTRAP", "exited 0",
// "nothing to report"; for a stop at a ptrace event, the event too.
const char *describe_wait(pid_t returned, int status, char *text, size_t size);
// The same for what waitid saw.
const char *describe_event(const siginfo_t &info, char *text, size_t size);

// Who sent a SIGCHLD that a signalfd read, and its code, in words.
const char *describe_sigchld(const struct signalfd_siginfo &signal, pid_t child, char *text, size_t size);

// TracerPid (or another pid field) in the child's status, or -1 where it
// cannot be read.
long status_field(pid_t pid, const char *field);
// Which thread or process a pid read there names, in words: one of this
// program's threads, its process, the child, or another process.
const char *thread_or_process(long pid, pid_t child);

void pause_briefly();

#endif
