// SPDX-License-Identifier: MIT
// The scripts asked in a new process of the program's own: the program runs
// itself to ask one script alone, so that a thread of that process may
// execute the program once more, whose new image asks the rest.
#ifndef RULES_QUESTIONS_H
#define RULES_QUESTIONS_H

#include "script.h"

// The program's own options for a new process, as its command line writes
// them: for the processes that it runs itself, and no one else.
inline constexpr char alone_option[] = "--new-process-for";
inline constexpr char after_exec_option[] = "--after-exec";

// From the options of a new process: the script that it asks alone; in the
// image that a step of that script executed, the child that the steps after
// it go on with, which must be a child of this process's (false if not).
void ask_alone(const char *script_id);
bool go_on_after_exec(const char *pid_text);

// Whether this process asks the script: each, in the program's first
// process; in a new one, its script alone.
bool asks_here(const struct script &script);
// The script that this new process asks, or null in the first process;
// whether a script of a new process has that id.
const char *alone_script();
bool alone_found();
// The child that an exec left to the steps after it, or 0.
pid_t child_after_exec();

// In the first process: the script asked in a new process, whose lines are
// this one's, and so is the line of a fault of its set-up.
void ask_in_new_process(const struct script &script);
// On the asking thread: the program executed again, with the script and
// the child to go on with; a failed exec is a set-up failure.
[[noreturn]] void execute_program(const struct script &script, pid_t child);

#endif
