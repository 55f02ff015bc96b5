// SPDX-License-Identifier: MIT
// The questions beyond the requests: whose wait takes a stop, handing a
// tracee to another thread, a grandchild attached on its own, and execve by
// a thread of the tracing process. Each prints its own lines.
#ifndef RULES_QUESTIONS_H
#define RULES_QUESTIONS_H

void ask_stolen_waits();
void ask_hand_overs();
void ask_grandchildren();
void ask_execs();

// The program runs itself for the exec questions: first as a fresh tracing
// process, then as the image that one of its threads executes.
bool is_exec_question(const char *argument);
int answer_exec_question(int argc, char **argv);

#endif
