// SPDX-License-Identifier: MIT
// Where every answered line goes: standard output as it is answered, or,
// to be compared with Linux's answers or given in a test system's form,
// kept until every question has been asked.
#ifndef RULES_OUTPUT_H
#define RULES_OUTPUT_H

enum output_format { FORMAT_TEXT, FORMAT_KTAP, FORMAT_JSON, FORMAT_END };

// The form named so ("ktap", "json"), or FORMAT_END for none.
enum output_format format_named(const char *name);
// Before anything is asked: the form, and the table to compare with (null
// for none). Null, or why the table cannot be read.
const char *set_output(enum output_format chosen, const char *table);
// Whether the lines are kept for the end.
bool output_is_kept();

// One answered line; id is its script's and its step's, dot separated.
void put_line(const char *id, const char *child, const char *from, const char *question, const char *answer);

// For a process of the program's own that asks questions: what it is to
// write its lines to (with their ids) where they are kept, or -1 for
// standard output itself; once it has ended, its lines are taken from there.
int own_process_output();
void take_own_process_lines();

// Once every question has been asked: the kept lines, compared or in their
// form; 0, or 1 where an answer differs from the table's.
int finish_output();

// A line that could not be written: for a reader that has gone, the
// program ends as a pipeline expects, by SIGPIPE, with every child killed
// and reaped first and nothing said; for any other error, a set-up failure.
[[noreturn]] void output_failed();
// The same ending, where a process of the program's own ended by SIGPIPE.
[[noreturn]] void end_for_a_reader_gone();

#endif
