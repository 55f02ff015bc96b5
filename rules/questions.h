// SPDX-License-Identifier: MIT
// The questions that need a process of their own: execve by a thread of the
// tracing process. They print their own lines.
#ifndef RULES_QUESTIONS_H
#define RULES_QUESTIONS_H

void ask_execs();

// The program runs itself for the exec questions: first as a fresh tracing
// process, then as the image that one of its threads executes.
bool is_exec_question(const char *argument);
int answer_exec_question(int argc, char **argv);

#endif
