// SPDX-License-Identifier: MIT
// Calls that the kernel answers differently for a launched process: a
// seccomp filter of rules, and the user-space answer to the calls it holds.
#ifndef SECCOMP_RULES_H
#define SECCOMP_RULES_H

#include <seccomp.h>

#include <functional>
#include <optional>
#include <vector>

// One system call the kernel answers differently for the launched process.
// Names are resolved for both x86 ABIs, so one filter serves either probe.
struct SyscallRule {
    const char *name;
    uint32_t action;
    std::vector<scmp_arg_cmp> conditions;
};

// A condition on a call's first argument (libseccomp's own macro for it is a
// C compound literal).
inline scmp_arg_cmp first_arg(scmp_compare op, scmp_datum_t datum, scmp_datum_t mask_match = 0)
{
    return scmp_arg_cmp{0, op, datum, mask_match};
}

// Sees each SCMP_ACT_NOTIFY call before the kernel answers it: an error
// number makes the call fail with it, nullopt lets it run as made.
using NotifyAnswer = std::function<std::optional<int>(const seccomp_notif &)>;

// Rules under which a new thread (thread true) or a new process cannot be
// made: clone3 is denied so that the C library falls back to clone, whose
// flags a filter can read; CLONE_THREAD tells a thread from a process.
std::vector<SyscallRule> clone_fails(bool thread);

bool has_notify_rule(const std::vector<SyscallRule> &rules);

// In the process to be filtered: loads the rules and, where one of them
// notifies, sends the notification fd over the socket. Returns what failed,
// with errno set, or nullptr.
const char *load_filter(const std::vector<SyscallRule> &rules, int notify_socket);

// The notification fd that load_filter sent, or -1.
int receive_notify_fd(int socket_fd);

// Answers one held call; false when the fd has nothing more to give.
bool answer_notification(int notify_fd, const NotifyAnswer &answer);

#endif
