// SPDX-License-Identifier: MIT
// Values and their names, each written once: NAMED(WNOHANG) is the value
// and the text "WNOHANG". Every table of names is checked when the program
// is compiled: an enumeration's for a row per value in order, a table of
// values for no value twice, a table of flags for one bit a row.
#ifndef RULES_NAMES_H
#define RULES_NAMES_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

struct name {
    long value;
    const char *name;
};

#define NAMED(value)                                                                                                   \
    {                                                                                                                  \
        static_cast<long>(value), #value                                                                               \
    }

// A system call by its number and its own name: CALLED(getpid) is
// SYS_getpid and the text "getpid".
#define CALLED(call)                                                                                                   \
    {                                                                                                                  \
        static_cast<long>(SYS_##call), #call                                                                           \
    }

// A table with a row for each value of an enumeration, KEY naming the
// member that holds it: a row per value, in order.
template <typename Row, typename Key, size_t N>
constexpr bool rows_in_order(const Row (&table)[N], Key Row::*key, size_t count)
{
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<long>(table[i].*key) != static_cast<long>(i)) {
            return false;
        }
    }
    return N == count;
}

template <size_t N> constexpr bool in_enum_order(const struct name (&table)[N], size_t count)
{
    return rows_in_order(table, &name::value, count);
}

template <size_t N> constexpr bool distinct(const struct name (&table)[N])
{
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = i + 1; j < N; ++j) {
            if (table[i].value == table[j].value) {
                return false;
            }
        }
    }
    return true;
}

template <size_t N> constexpr bool one_bit_each(const struct name (&table)[N])
{
    for (const struct name &row : table) {
        const auto bits = static_cast<unsigned long>(row.value);
        if (bits == 0 || (bits & (bits - 1)) != 0) {
            return false;
        }
    }
    return distinct(table);
}

// Every bit that the table names.
template <size_t N> constexpr unsigned long all_bits(const struct name (&table)[N])
{
    unsigned long bits = 0;
    for (const struct name &row : table) {
        bits |= static_cast<unsigned long>(row.value);
    }
    return bits;
}

// The value's name, or nullptr where the table has none.
template <size_t N> constexpr const char *name_in(const struct name (&table)[N], long value)
{
    for (const struct name &row : table) {
        if (row.value == value) {
            return row.name;
        }
    }
    return nullptr;
}

// The value's name, or WHAT and its number ("signal 31").
template <size_t N>
const char *name_or_number(const struct name (&table)[N], long value, const char *what, char *text, size_t size)
{
    const char *name = name_in(table, value);
    if (name != nullptr) {
        return name;
    }
    (void)snprintf(text, size, "%s %d", what, static_cast<int>(value));
    return text;
}

// Each bit's name in the table's order, '|' between them; "0" for none.
template <size_t N> const char *flag_names(const struct name (&table)[N], unsigned long bits, char *text, size_t size)
{
    if (bits == 0) {
        return "0";
    }
    size_t used = 0;
    text[0] = '\0';
    for (const struct name &row : table) {
        if ((bits & static_cast<unsigned long>(row.value)) != 0 && used < size) {
            const int n = snprintf(text + used, size - used, "%s%s", used == 0 ? "" : "|", row.name);
            used += n < 0 ? 0 : static_cast<size_t>(n);
        }
    }
    return text;
}

// The flags of the waits that the questions make, in the order they are
// printed.
inline constexpr struct name wait_flags[] = {
    NAMED(WEXITED), NAMED(WSTOPPED), NAMED(WNOHANG), NAMED(WNOWAIT), NAMED(__WALL), NAMED(__WNOTHREAD),
};
static_assert(one_bit_each(wait_flags), "one bit a flag");

inline constexpr struct name trace_options[] = {
    NAMED(PTRACE_O_TRACESYSGOOD), NAMED(PTRACE_O_TRACEFORK),      NAMED(PTRACE_O_TRACECLONE),
    NAMED(PTRACE_O_TRACEEXEC),    NAMED(PTRACE_O_EXITKILL),       NAMED(PTRACE_O_TRACESECCOMP),
    NAMED(PTRACE_O_TRACEVFORK),   NAMED(PTRACE_O_TRACEVFORKDONE),
};
static_assert(one_bit_each(trace_options), "one bit an option");

// Linux 6.9's flag, which the C libraries' headers do not name yet.
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

inline constexpr struct name pidfd_open_flags[] = {NAMED(PIDFD_THREAD)};
static_assert(one_bit_each(pidfd_open_flags), "one bit a flag");

// The access mode that an open of a process's file asks for.
inline constexpr struct name access_modes[] = {NAMED(O_RDWR)};
static_assert(distinct(access_modes), "a value once");

// The namespaces of its own that a child may be cloned into.
inline constexpr struct name clone_flags[] = {NAMED(CLONE_NEWUSER), NAMED(CLONE_NEWPID)};
static_assert(one_bit_each(clone_flags), "one bit a flag");

// The calls by which a process learns its own ids, which a filter may
// refuse as it refuses any other.
inline constexpr struct name id_calls[] = {CALLED(getpid), CALLED(getppid), CALLED(gettid)};
static_assert(distinct(id_calls), "one row a call");

// The signals a child of this program can stop or end by: the ones that its
// set-up and its questions send (SIGUSR1 is the questions'); any other is
// no answer of the kernel's rules.
inline constexpr struct name signals[] = {
    NAMED(SIGTRAP), NAMED(SIGKILL), NAMED(SIGSTOP), NAMED(SIGSYS), NAMED(SIGUSR1), NAMED(SIGCONT),
};
static_assert(distinct(signals), "one row a signal");

#endif
