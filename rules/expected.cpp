// SPDX-License-Identifier: MIT
// The table of Linux's answers: TAB-separated rows of ID, CHILD, FROM,
// QUESTION and ANSWER, and a sixth field of clauses where another
// architecture or kernel answers otherwise ("arm64 riscv64: EIO",
// "kernel<6.16: EIO; um: absent"); the comment lines above a group of rows,
// up to a "#" alone, are why, for each of them.
#include "expected.h"

#include "registry.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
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

// The running kernel's version, as far as its release names it: "6.12.43+deb13-amd64" is 6, 12, 43.
static int kernel_version[3];

static void read_kernel_version()
{
    struct utsname machine = {};
    if (uname(&machine) != 0) {
        setup_failure("uname");
    }
    const char *at = machine.release;
    for (int &part : kernel_version) {
        char *end = nullptr;
        part = static_cast<int>(strtol(at, &end, 10));
        at = *end == '.' ? end + 1 : end;
    }
}

static bool a_bound(const char *word)
{
    return strncmp(word, "kernel<", 7) == 0 || strncmp(word, "kernel>=", 8) == 0;
}

// Whether a word of a clause holds here: an architecture's name, or a
// bound on the kernel's version ("kernel<6.16", "kernel>=6.9"). False with
// *bad set for a bound that is no version.
static bool holds(const char *word, bool *bad)
{
    if (!a_bound(word)) {
        return strcmp(word, expected_architecture) == 0;
    }
    const bool below = word[6] == '<';
    const char *at = word + (below ? 7 : 8);
    long bound[3] = {};
    for (long &part : bound) {
        char *end = nullptr;
        part = *at == '\0' ? 0 : strtol(at, &end, 10);
        if (*at != '\0') {
            *bad = *bad || end == at || (*end != '.' && *end != '\0');
            at = *end == '.' ? end + 1 : end;
        }
    }
    *bad = *bad || *at != '\0' || word[below ? 7 : 8] == '\0';
    int order = 0;
    for (size_t i = 0; i < 3 && order == 0; ++i) {
        order = kernel_version[i] == bound[i] ? 0 : kernel_version[i] < bound[i] ? -1 : 1;
    }
    return below ? order < 0 : order >= 0;
}

// The answer here, from ANSWER and ELSEWHERE's clauses ("WHERE: ANSWER",
// "; " between them), the first whose WHERE holds: any of its
// architectures, if it names one, and each of its kernel bounds. Null for
// "absent"; *bad set where a clause is malformed.
static const char *answer_here(char *answer, char *elsewhere, bool *bad)
{
    char *clauses = nullptr;
    bool found = false;
    // Every clause is read, so that a malformed one fails on every architecture.
    for (char *clause = elsewhere == nullptr ? nullptr : strtok_r(elsewhere, ";", &clauses); clause != nullptr;
         clause = strtok_r(nullptr, ";", &clauses)) {
        clause += strspn(clause, " ");
        char *colon = strstr(clause, ": ");
        if (colon == nullptr) {
            *bad = true;
            break;
        }
        *colon = '\0';
        bool named = false;
        bool here = false;
        bool bounds = true;
        char *words = nullptr;
        for (char *word = strtok_r(clause, " ", &words); word != nullptr; word = strtok_r(nullptr, " ", &words)) {
            const bool bound = a_bound(word);
            const bool held = holds(word, bad);
            named = named || !bound;
            here = here || (!bound && held);
            bounds = bounds && (!bound || held);
        }
        if (!found && (here || !named) && bounds) {
            answer = colon + 2;
            found = true;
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
    read_kernel_version();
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
        bool bad = false;
        const char *answer = answer_here(fields[4], fields[5], &bad);
        if (bad) {
            (void)snprintf(why, sizeof why, "line %d has a clause that is no \"WHERE: ANSWER\"", number);
            failed = why;
            free(kept);
            continue;
        }
        rows[expected_count++] = {fields[0], fields[1], fields[2], fields[3], answer, reason == nullptr ? "" : reason};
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
