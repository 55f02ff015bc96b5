// SPDX-License-Identifier: MIT
// The table of Linux's answers: TAB-separated rows of ID, CHILD, FROM,
// QUESTION and ANSWER, and a sixth field where another architecture answers
// otherwise ("arm64 riscv64: EIO", or "absent"); the comment lines above a
// group of rows, up to a "#" alone, are why, for each of them.
#include "expected.h"

#include "registry.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

const char expected_architecture[] = RULES_ARCH;

static struct expected_row rows[1024];
const struct expected_row *expected_rows = rows;
size_t expected_count;

// The reason of the rows that follow, grown line by line; a paragraph is
// kept for as long as its rows need it, which is the whole run.
static char *reason_of(char *reason, const char *line)
{
    const size_t had = reason == nullptr ? 0 : strlen(reason);
    auto *grown = static_cast<char *>(realloc(reason, had + strlen(line) + 2));
    if (grown == nullptr) {
        setup_failure("realloc");
    }
    (void)snprintf(grown + had, strlen(line) + 2, "%s%s", had == 0 ? "" : " ", line);
    return grown;
}

// The answer in ELSEWHERE for this architecture, or ANSWER; null for "absent".
static const char *answer_here(char *answer, char *elsewhere)
{
    char *colon = elsewhere == nullptr ? nullptr : strstr(elsewhere, ": ");
    if (colon != nullptr) {
        *colon = '\0';
        char *rest = nullptr;
        for (char *name = strtok_r(elsewhere, " ", &rest); name != nullptr; name = strtok_r(nullptr, " ", &rest)) {
            if (strcmp(name, expected_architecture) == 0) {
                answer = colon + 2;
            }
        }
    }
    return strcmp(answer, "absent") == 0 ? nullptr : answer;
}

const char *installed_table()
{
    static char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n < 0 ? 0 : n] = '\0';
    for (int up = 0; up < 2; ++up) {
        char *slash = strrchr(path, '/');
        *(slash == nullptr ? path : slash) = '\0';
    }
    const size_t used = strlen(path);
    (void)snprintf(path + used, sizeof path - used, "/%s", RULES_TABLE);
    return path;
}

const char *read_expected(const char *path)
{
    static char why[256];
    FILE *table = fopen(path, "re");
    if (table == nullptr) {
        return strerror(errno);  // NOLINT(concurrency-mt-unsafe): before any thread
    }
    char *reason = nullptr;
    bool fresh = true;
    char *line = nullptr;
    size_t size = 0;
    int number = 0;
    const char *failed = nullptr;
    while (failed == nullptr && getline(&line, &size, table) != -1) {
        ++number;
        line[strcspn(line, "\n")] = '\0';
        if (line[0] == '#') {
            const char *text = line + strspn(line, "# ");
            // A paragraph ends at a "#" alone, and at a row.
            if (fresh && text[0] != '\0') {
                reason = nullptr;
            }
            if (text[0] != '\0') {
                reason = reason_of(reason, text);
            }
            fresh = text[0] == '\0';
            continue;
        }
        fresh = true;
        if (line[0] == '\0') {
            continue;
        }
        // Kept for the whole run, cut at its TABs.
        char *kept = strdup(line);
        if (kept == nullptr) {
            setup_failure("strdup");
        }
        char *fields[7] = {};
        int count = 0;
        for (char *rest = kept; count < 7 && rest != nullptr;) {
            fields[count++] = strsep(&rest, "\t");
        }
        if (count < 5 || count > 6 || expected_count == sizeof rows / sizeof rows[0]) {
            (void)snprintf(why, sizeof why, "line %d is no row of five or six fields", number);
            failed = why;
            free(kept);
            continue;
        }
        rows[expected_count++] = {fields[0],
                                  fields[1],
                                  fields[2],
                                  fields[3],
                                  answer_here(fields[4], fields[5]),
                                  reason == nullptr ? "" : reason};
    }
    if (failed == nullptr && ferror(table) != 0) {
        failed = strerror(errno);  // NOLINT(concurrency-mt-unsafe): before any thread
    }
    free(line);
    (void)fclose(table);
    return failed;
}

bool agrees(const char *answer, const char *expected)
{
    const size_t length = strlen(expected);
    const bool an_error = expected[0] == 'E' && strspn(expected, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == length;
    return strcmp(answer, expected) == 0 ||
           (an_error && strncmp(answer, expected, length) == 0 && strncmp(answer + length, " (", 2) == 0);
}
