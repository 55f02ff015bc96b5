// SPDX-License-Identifier: MIT
#include "seccomp_rules.h"

#include <linux/sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// One byte of payload and room for one fd: the message both ends share.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    FdMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
    FdMessage(FdMessage &&) = delete;
    FdMessage &operator=(FdMessage &&) = delete;
    ~FdMessage() = default;
};

}  // namespace

bool has_notify_rule(const std::vector<SyscallRule> &rules)
{
    return std::any_of(rules.begin(), rules.end(), [](const SyscallRule &rule) {
        return rule.action == SCMP_ACT_NOTIFY;
    });
}

const char *load_filter(const std::vector<SyscallRule> &rules, int notify_socket)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        errno = ENOMEM;
        return "seccomp_init";
    }
    // The harness is 64-bit; the probe it starts may be either ABI.
    int rc = seccomp_arch_add(ctx, SCMP_ARCH_X86);
    if (rc != 0 && rc != -EEXIST) {
        errno = -rc;
        return "seccomp_arch_add";
    }
    for (const SyscallRule &rule : rules) {
        const int nr = seccomp_syscall_resolve_name(rule.name);
        if (nr == __NR_SCMP_ERROR) {
            errno = ENOSYS;
            return rule.name;
        }
        rc = seccomp_rule_add_array(ctx, rule.action, nr, static_cast<unsigned>(rule.conditions.size()),
                                    rule.conditions.data());
        if (rc != 0) {
            errno = -rc;
            return rule.name;
        }
    }
    rc = seccomp_load(ctx);
    if (rc != 0) {
        errno = -rc;
        return "seccomp_load";
    }
    if (has_notify_rule(rules)) {
        const int fd = seccomp_notify_fd(ctx);
        FdMessage message;
        cmsghdr *cmsg = CMSG_FIRSTHDR(&message.msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
        if (sendmsg(notify_socket, &message.msg, 0) != 1) {
            return "sending the notification fd";
        }
    }
    return nullptr;
}

int receive_notify_fd(int socket_fd)
{
    FdMessage message;
    if (recvmsg(socket_fd, &message.msg, MSG_CMSG_CLOEXEC) <= 0) {
        return -1;
    }
    cmsghdr *cmsg = CMSG_FIRSTHDR(&message.msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd;
    memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    return fd;
}

bool answer_notification(int notify_fd, const NotifyAnswer &answer)
{
    seccomp_notif *request = nullptr;
    seccomp_notif_resp *response = nullptr;
    if (seccomp_notify_alloc(&request, &response) != 0) {
        return false;
    }
    const bool received = seccomp_notify_receive(notify_fd, request) == 0;
    // A call whose caller was interrupted by a signal, or died, between the
    // poll and the receipt is gone (ENOENT); the rest are still to answer,
    // and closing the filter's fd would answer them all with ENOSYS.
    const bool gone = !received && (errno == ENOENT || errno == EINTR);
    if (received) {
        const std::optional<int> error = answer(*request);
        response->id = request->id;
        response->val = 0;
        response->flags = error ? 0 : SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        response->error = error ? -*error : 0;
        // A call whose caller has died meanwhile cannot be answered; that
        // is not the harness's fault.
        (void)seccomp_notify_respond(notify_fd, response);
    }
    seccomp_notify_free(request, response);
    return received || gone;
}

std::vector<SyscallRule> clone_fails(bool thread)
{
    const scmp_datum_t wanted = thread ? CLONE_THREAD : 0;
    std::vector<SyscallRule> rules{
        {"clone3", SCMP_ACT_ERRNO(ENOSYS), {}},
        {"clone", SCMP_ACT_ERRNO(EAGAIN), {first_arg(SCMP_CMP_MASKED_EQ, CLONE_THREAD, wanted)}}};
    if (!thread) {
        rules.push_back({"fork", SCMP_ACT_ERRNO(EAGAIN), {}});
        rules.push_back({"vfork", SCMP_ACT_ERRNO(EAGAIN), {}});
    }
    return rules;
}
