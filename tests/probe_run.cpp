// SPDX-License-Identifier: MIT
#include "probe_run.h"

#include "probe_binaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The launched process reports a failed set-up through a close-on-exec pipe,
// so the harness can tell it from anything the probe itself did.
[[noreturn]] void setup_failed(int report_fd, const char *what, int error_number)
{
    std::string text = std::string(what) + ": " + strerror(error_number);
    (void)!write(report_fd, text.data(), text.size());
    // _exit skips the exit handlers and stdio buffers that the fork copied from the harness. The
    // harness judges by the text in the pipe, not by the 127.
    _exit(127);
}

void send_fd(int socket_fd, int fd)
{
    // A stream socket carries a descriptor only along with at least one byte of ordinary data; the
    // byte's value means nothing.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    (void)sendmsg(socket_fd, &msg, 0);
}

// Blocks until the launched process sends its descriptor or ends. In the second case recvmsg
// returns 0, which gives -1 here. The caller owns the descriptor returned.
int receive_fd(int socket_fd)
{
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC) <= 0) {
        return -1;
    }
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd;
    memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    return fd;
}

// Both sides of the fork ask this: the child sends a descriptor exactly when the harness waits for
// one.
bool has_notify_rule(const Launch &launch)
{
    return std::any_of(launch.rules.begin(), launch.rules.end(), [](const SyscallRule &rule) {
        return rule.action == SCMP_ACT_NOTIFY;
    });
}

// Allows every call that no rule names. The context is not released, because the execve that
// follows replaces the whole memory.
void load_filter(const Launch &launch, int report_fd, int notify_socket)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        setup_failed(report_fd, "seccomp_init", ENOMEM);
    }
    // The harness is 64-bit; the probe it starts may be either ABI.
    int rc = seccomp_arch_add(ctx, SCMP_ARCH_X86);
    // -EEXIST only says that the filter covers this ABI already.
    if (rc != 0 && rc != -EEXIST) {
        setup_failed(report_fd, "seccomp_arch_add", -rc);
    }
    for (const SyscallRule &rule : launch.rules) {
        // A call that only another ABI has resolves to a negative pseudo number, which is valid
        // here; only __NR_SCMP_ERROR means an unknown name.
        int nr = seccomp_syscall_resolve_name(rule.name);
        if (nr == __NR_SCMP_ERROR) {
            setup_failed(report_fd, rule.name, ENOSYS);
        }
        // All conditions of one rule must hold together; a rule without conditions matches every
        // call of that name.
        rc = seccomp_rule_add_array(ctx, rule.action, nr, static_cast<unsigned>(rule.conditions.size()),
                                    rule.conditions.data());
        if (rc != 0) {
            setup_failed(report_fd, rule.name, -rc);
        }
    }
    rc = seccomp_load(ctx);
    if (rc != 0) {
        setup_failed(report_fd, "seccomp_load", -rc);
    }
    // The notification descriptor exists only once the filter is loaded, so sending it already
    // runs under the rules.
    if (has_notify_rule(launch)) {
        send_fd(notify_socket, seccomp_notify_fd(ctx));
    }
}

// Compares only the part before '='. "ASAN_OPTIONS=x" gives a name of 12 characters, whose last 11
// match the suffix; a bare "SAN_OPTIONS" is not longer than the suffix and does not count.
bool is_sanitizer_setting(const char *entry)
{
    const char *equals = strchr(entry, '=');
    const std::string name(entry, equals != nullptr ? static_cast<size_t>(equals - entry) : strlen(entry));
    const std::string suffix = "SAN_OPTIONS";
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs in the forked child and never returns: it ends in execve or in setup_failed. The filter
// comes last, so that the rules do not hit the earlier steps.
[[noreturn]] void become_probe(const std::string &path, const Launch &launch, int out_fd, int err_fd, int report_fd,
                               int notify_socket)
{
    int null_fd = open("/dev/null", O_RDONLY);
    const int stdout_fd = launch.stdout_to == Launch::Stdout::Merged ? err_fd : out_fd;
    // The copies that dup2 makes lack close-on-exec, so 0, 1 and 2 survive the execve while the
    // original pipe ends close.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(stdout_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
        setup_failed(report_fd, "dup2", errno);
    }
    if (launch.stdout_to == Launch::Stdout::Closed) {
        close(1);
    }
    // A child can die of a pending SIGTRAP; keep its core out of the tree.
    rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
        setup_failed(report_fd, "setrlimit", errno);
    }
    if (launch.prepare) {
        // The text is joined with errno, so prepare must return with errno still as its failing
        // call left it.
        if (const char *error = launch.prepare()) {
            setup_failed(report_fd, error, errno);
        }
    }

    // argv points into these strings, so args must stay unchanged until execve. The path itself
    // becomes argv[0].
    std::vector<std::string> args{path};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv(args.size());
    std::transform(args.begin(), args.end(), argv.begin(), [](std::string &arg) {
        return arg.data();
    });
    argv.push_back(nullptr);
    std::vector<std::string> env = launch_environment(launch);
    std::vector<char *> envp(env.size());
    std::transform(env.begin(), env.end(), envp.begin(), [](std::string &entry) {
        return entry.data();
    });
    envp.push_back(nullptr);
    // An ignored signal stays ignored across execve, whereas a handler would be reset.
    if (launch.sigpipe_ignored && signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        setup_failed(report_fd, "ignoring SIGPIPE", errno);
    }

    if (!launch.rules.empty()) {
        load_filter(launch, report_fd, notify_socket);
    }
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; success closes report_fd, which the harness reads as an
    // empty report.
    setup_failed(report_fd, "execve", errno);
}

// Does one read of at most 4096 bytes, and blocks if nothing is there yet. End of file or an error
// closes the descriptor and sets the caller's variable to -1, which ends the callers' loops and
// makes poll pass over it; EINTR leaves it open for another try.
void append_available(int &fd, std::string &to)
{
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        to.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

// Needs on_notify to be set whenever a rule has SCMP_ACT_NOTIFY, since calling an empty
// std::function throws.
void answer_notification(int notify_fd, const Launch &launch)
{
    seccomp_notif *request = nullptr;
    seccomp_notif_resp *response = nullptr;
    if (seccomp_notify_alloc(&request, &response) != 0) {
        return;
    }
    if (seccomp_notify_receive(notify_fd, request) == 0) {
        const std::optional<int> error = launch.on_notify(*request);
        response->id = request->id;
        response->val = 0;
        // The kernel takes the continue flag only with val and error both 0. An answer of EACCES
        // becomes flags 0 and error -EACCES.
        response->flags = error ? 0 : SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        response->error = error ? -*error : 0;
        (void)seccomp_notify_respond(notify_fd, response);
    }
    seccomp_notify_free(request, response);
}

// The main thread's id equals the process id, so this lists that thread's children. A file that
// cannot be read gives an empty list.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; list >> pid;) {
        children.push_back(pid);
    }
    return children;
}

// Gathers what came back to the harness as subreaper, and ends by id whatever
// is still there at the deadline.
void collect_orphans(Outcome &outcome, Clock::time_point deadline)
{
    for (;;) {
        int status;
        // __WALL takes children of every clone kind, WUNTRACED also reports stopped ones, and
        // WNOHANG lets the loop look at the deadline.
        pid_t pid = waitpid(-1, &status, __WALL | WUNTRACED | WNOHANG);
        if (pid > 0) {
            outcome.orphans.push_back(describe_status(status));
            // A stopped child would never end by itself. Only its stop is recorded, not the
            // SIGKILL that follows.
            if (WIFSTOPPED(status)) {
                kill(pid, SIGKILL);
                (void)waitpid(pid, &status, __WALL);
            }
        } else if (pid < 0 && errno != EINTR) {
            // With ECHILD there is no child left to wait for.
            return;
        } else if (Clock::now() >= deadline) {
            outcome.timed_out = true;
            for (pid_t child : own_children()) {
                outcome.orphans.push_back("left running");
                kill(child, SIGKILL);
                (void)waitpid(child, &status, __WALL);
            }
            return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace

const std::vector<ProbeBinary> &probe_binaries()
{
    static const std::vector<ProbeBinary> table = {PROBE_BINARY_TABLE};
    return table;
}

// Runs the binary's own helper once for each pair of helper and error number and keeps its text.
// For the step "fork" and a helper that prints "Try again" and a newline, the result is "fork: Try
// again" and a newline.
std::string diagnostic(const ProbeBinary &binary, const char *step, int error_number)
{
    static std::map<std::pair<std::string, int>, std::string> known;
    const auto key = std::make_pair(binary.error_text, error_number);
    auto found = known.find(key);
    if (found == known.end()) {
        Launch launch;
        launch.args = {std::to_string(error_number)};
        const Outcome described = run_probe(binary.error_text, launch);
        EXPECT_EQ(described.status, "exited 0") << testing::PrintToString(described);
        std::string text = described.out;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        found = known.emplace(key, text).first;
    }
    return std::string(step) + ": " + found->second + "\n";
}

// Decodes a wait status: 256 gives "exited 1", 9 gives "killed by SIGKILL".
std::string describe_status(int status)
{
    auto name = [](int signo) {
        const char *abbrev = sigabbrev_np(signo);
        // Signals without an abbreviation, such as the real-time ones, are shown by number.
        return abbrev != nullptr ? "SIG" + std::string(abbrev) : std::to_string(signo);
    };
    if (WIFEXITED(status)) {
        return "exited " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by " + name(WTERMSIG(status));
    }
    if (WIFSTOPPED(status)) {
        return "stopped by " + name(WSTOPSIG(status));
    }
    return "status " + std::to_string(status);
}

char process_state(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // The name in parentheses may itself hold ')' or blanks, so the last ')' is the one that
    // counts. In "42 (a) b) S 1" the state stands two characters after it.
    size_t end_of_name = line.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '\0' : line[end_of_name + 2];
}

long status_field(pid_t pid, const std::string &field)
{
    std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status_file, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            // For "Tgid:" the number is parsed from offset 5, and stol skips the tab before it. A
            // field that does not start with a number makes stol throw.
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

std::vector<std::string> launch_environment(const Launch &launch)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // A sanitized probe must behave by its own defaults, whatever the
        // caller's shell has set.
        if (!is_sanitizer_setting(*entry)) {
            env.emplace_back(*entry);
        }
    }
    // These entries are not filtered, so a sanitizer setting given here does reach the probe. An
    // inherited entry of the same name stays, ahead of it.
    env.insert(env.end(), launch.extra_env.begin(), launch.extra_env.end());
    return env;
}

bool running_in_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

const char *enter_private_mounts()
{
    // A new namespace keeps the propagation of the mounts it copies; without MS_PRIVATE on the
    // whole tree, a later bind could spread to the host's shared mounts.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "private mount namespace";
    }
    return nullptr;
}

const std::string &true_target()
{
    static const std::string target = [] {
        char resolved[PATH_MAX];
        return std::string(realpath("/bin/true", resolved) != nullptr ? resolved : "/usr/bin/true");
    }();
    return target;
}

// The bind is seen only inside the new namespace and goes with it when its last process ends.
const char *bind_over_true(const char *file)
{
    if (const char *error = enter_private_mounts()) {
        return error;
    }
    if (mount(file, true_target().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "bind mount over /bin/true";
    }
    return nullptr;
}

void PrintTo(const Outcome &outcome, std::ostream *os)
{
    *os << "\n  status: " << outcome.status << (outcome.timed_out ? " (deadline passed)" : "") << "\n  stdout: \""
        << outcome.out << "\"\n  stderr: \"" << outcome.err << "\"\n  came back:";
    for (const std::string &orphan : outcome.orphans) {
        *os << " [" << orphan << "]";
    }
    if (!outcome.setup_error.empty()) {
        *os << "\n  setup failed: " << outcome.setup_error;
    }
    *os << "\n";
}

// Forks the probe, waits until its exec or a set-up error, then serves both streams, its end and
// its held calls from one poll loop. Afterwards it gathers the orphans and drains what is left in
// the pipes.
Outcome run_probe(const std::string &path, const Launch &launch)
{
    Outcome outcome;
    const Clock::time_point deadline = Clock::now() + launch.deadline;
    // The probe's child comes back here when the probe ends, so its fate can
    // be seen rather than assumed.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        outcome.setup_error = "PR_SET_CHILD_SUBREAPER: " + std::string(strerror(errno));
        return outcome;
    }

    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    int report_pipe[2];
    int notify_pair[2];
    if (launch.stdout_to == Launch::Stdout::File) {
        out_pipe[1] = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Marks a failed pipe2 the way a failed open does, so that one check below covers both.
        out_pipe[1] = -1;
    }
    if (out_pipe[1] < 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(report_pipe, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notify_pair) != 0) {
        outcome.setup_error = "pipes: " + std::string(strerror(errno));
        return outcome;
    }

    if (launch.stdout_to == Launch::Stdout::ReaderGone) {
        // Closed before the fork, so that neither process holds a reading end and the probe's
        // writes meet a broken pipe.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }

    const pid_t pid = fork();
    if (pid == 0) {
        become_probe(path, launch, out_pipe[1], err_pipe[1], report_pipe[1], notify_pair[1]);
    }
    // While the harness held a writing end, its reads would never come to the end of the file.
    close(err_pipe[1]);
    close(report_pipe[1]);
    close(notify_pair[1]);
    int out_fd = out_pipe[0];
    if (launch.stdout_to == Launch::Stdout::File) {
        out_fd = -1;
    } else {
        close(out_pipe[1]);
    }
    int err_fd = err_pipe[0];
    // Taken before the report is read. If the child ends without sending, its socket end closes
    // and this gives -1.
    int notify_fd = has_notify_rule(launch) ? receive_fd(notify_pair[0]) : -1;
    close(notify_pair[0]);

    // Empty once the exec has closed the report pipe; a failed set-up says why.
    std::string report;
    for (int fd = report_pipe[0]; fd >= 0;) {
        append_available(fd, report);
    }
    int status = 0;
    if (pid < 0 || !report.empty()) {
        outcome.setup_error = pid < 0 ? "fork: " + std::string(strerror(errno)) : report;
        if (pid > 0) {
            (void)waitpid(pid, &status, 0);
        }
        return outcome;
    }

    // A pidfd becomes readable when its process ends, so poll can wait for that and for output
    // together.
    int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool probe_running = true;
    // Goes on after the probe's end until both streams close, because a child of the probe may
    // still hold their writing ends.
    while (probe_running || out_fd >= 0 || err_fd >= 0) {
        // Rounded down to whole milliseconds, so less than one millisecond left counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            break;
        }
        // poll ignores negative descriptors and sets their revents to 0, so a closed stream needs
        // no case of its own.
        pollfd fds[] = {
            {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {probe_running ? pid_fd : -1, POLLIN, 0}, {notify_fd, POLLIN, 0}};
        if (poll(fds, 4, static_cast<int>(left.count())) < 0) {
            continue;
        }
        // Tests for any event, as a closed pipe may report POLLHUP without POLLIN; the read then
        // finds the end and closes it.
        if (fds[0].revents != 0) {
            append_available(out_fd, outcome.out);
        }
        if (fds[1].revents != 0) {
            append_available(err_fd, outcome.err);
        }
        if (fds[2].revents != 0 && waitpid(pid, &status, 0) == pid) {
            probe_running = false;
            outcome.status = describe_status(status);
        }
        if (fds[3].revents & POLLIN) {
            answer_notification(notify_fd, launch);
        } else if (fds[3].revents != 0) {
            // Once no process uses the filter, this descriptor reports a hang-up for good and
            // would make every poll return at once.
            close(notify_fd);
            notify_fd = -1;
        }
    }
    if (probe_running) {
        kill(pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
        outcome.status = describe_status(status);
    }
    // After a timeout no more time is given, but children that have already ended are still
    // recorded by their own status before the rest are killed.
    collect_orphans(outcome, outcome.timed_out ? Clock::now() : deadline);
    // Every writer has ended by now, so whatever was printed before a hang
    // can still be shown.
    while (out_fd >= 0) {
        append_available(out_fd, outcome.out);
    }
    while (err_fd >= 0) {
        append_available(err_fd, outcome.err);
    }

    if (launch.stdout_to == Launch::Stdout::File) {
        char buffer[4096];
        for (off_t at = 0;;) {
            // The probe's writes moved the file offset that it shares with this descriptor, so
            // reading goes by explicit position from 0.
            ssize_t n = pread(out_pipe[1], buffer, sizeof buffer, at);
            if (n <= 0) {
                break;
            }
            outcome.out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        close(out_pipe[1]);
    }
    for (int fd : {out_fd, err_fd, pid_fd, notify_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return outcome;
}
