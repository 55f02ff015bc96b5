// SPDX-License-Identifier: MIT
// Linux's answers, from the table installed with the program: each row's
// id, question and answer on this program's architecture, with the reason
// that the comment above its group of rows gives.
#ifndef RULES_EXPECTED_H
#define RULES_EXPECTED_H

#include <stddef.h>

struct expected_row {
    const char *id;
    const char *child;
    const char *from;
    const char *question;
    // Null where the table says that the question is not asked on this
    // architecture.
    const char *answer;
    const char *reason;
};

// The table installed with the program: RULES_TABLE under the prefix that
// the program's own bin/ directory is in, which a package or an install
// moves together.
const char *installed_table();
// Reads the table at PATH: null, or why it cannot be read, in words.
const char *read_expected(const char *path);
extern const struct expected_row *expected_rows;
extern size_t expected_count;
// The architecture whose column is read: the Debian name of the program's.
extern const char expected_architecture[];

// Whether an answer is the table's: an error is named there alone, and
// answered with its description too.
bool agrees(const char *answer, const char *expected);

#endif
