// SPDX-License-Identifier: MIT
// Where every answered line goes: standard output, as it is answered.
#ifndef RULES_OUTPUT_H
#define RULES_OUTPUT_H

// One answered line; id is its script's and its step's, dot separated.
void put_line(const char *id, const char *child, const char *from, const char *question, const char *answer);

// A line that could not be written: for a reader that has gone, the
// program ends as a pipeline expects, by SIGPIPE, with every child killed
// and reaped first and nothing said; for any other error, a set-up failure.
[[noreturn]] void output_failed();
// The same ending, where a process of the program's own ended by SIGPIPE.
[[noreturn]] void end_for_a_reader_gone();

#endif
