// SPDX-License-Identifier: MIT
#include "launch.h"

#include "proc_readers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// After the deadline, how long killed processes get to be reaped and their
// pipes to be drained before the harness gives up on them.
constexpr auto grace = std::chrono::seconds(2);

std::string error_text(const char *what, int error_number)
{
    return std::string(what) + ": " + strerror(error_number);
}

// The launched process reports a failed set-up through a close-on-exec pipe,
// so the harness can tell it from anything the program itself did.
[[noreturn]] void setup_failed(int report_fd, const char *what, int error_number)
{
    const std::string text = error_text(what, error_number);
    (void)!write(report_fd, text.data(), text.size());
    _exit(127);
}

bool is_sanitizer_setting(const char *entry)
{
    const char *equals = strchr(entry, '=');
    const std::string name(entry, equals != nullptr ? static_cast<size_t>(equals - entry) : strlen(entry));
    const std::string suffix = "SAN_OPTIONS";
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void become_process(const std::string &path, const Launch &launch, int out_fd, int err_fd, int report_fd,
                                 int notify_socket)
{
    // A group of its own, so that the deadline can end all it starts.
    if (setpgid(0, 0) != 0) {
        setup_failed(report_fd, "setpgid", errno);
    }
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int stdout_fd = launch.stdout_to == Launch::Stdout::Merged ? err_fd : out_fd;
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(stdout_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
        setup_failed(report_fd, "standard streams", errno);
    }
    if (launch.stdout_to == Launch::Stdout::Closed) {
        close(1);
    }
    // A child can die of a pending SIGTRAP; keep its core out of the tree.
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
        setup_failed(report_fd, "setrlimit", errno);
    }
    if (launch.prepare) {
        if (const char *error = launch.prepare()) {
            setup_failed(report_fd, error, errno);
        }
    }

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
    if (launch.sigpipe_ignored && signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        setup_failed(report_fd, "ignoring SIGPIPE", errno);
    }

    if (!launch.rules.empty()) {
        if (const char *error = load_filter(launch.rules, notify_socket)) {
            setup_failed(report_fd, error, errno);
        }
    }
    execve(path.c_str(), argv.data(), envp.data());
    setup_failed(report_fd, "execve", errno);
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Every fd that a run opens, closed on every path out of it.
struct RunFds {
    int out_read = -1;
    int out_write = -1;  // the temporary file, for Stdout::File
    int err_read = -1;
    int err_write = -1;
    int report_read = -1;
    int report_write = -1;
    int notify_socket = -1;
    int notify_child = -1;
    int notify = -1;
    int pid = -1;

    RunFds() = default;
    RunFds(const RunFds &) = delete;
    RunFds &operator=(const RunFds &) = delete;
    RunFds(RunFds &&) = delete;
    RunFds &operator=(RunFds &&) = delete;
    ~RunFds()
    {
        for (int *fd : {&out_read, &out_write, &err_read, &err_write, &report_read, &report_write, &notify_socket,
                        &notify_child, &notify, &pid}) {
            close_fd(*fd);
        }
    }
};

// The reading ends never block: every wait is a poll within the deadline.
const char *open_pipe(int &read_end, int &write_end, const char *what)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return what;
    }
    read_end = ends[0];
    write_end = ends[1];
    return fcntl(read_end, F_SETFL, O_NONBLOCK) == 0 ? nullptr : what;
}

// Reads all that is there now; closes the fd at its end.
void read_available(int &fd, std::string &to)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            to.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            close_fd(fd);
            return;
        }
    }
}

int milliseconds_until(Clock::time_point when)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Kills the launched process's group, and the process itself should it have
// left the group, then reaps it within the grace period.
std::string end_group(pid_t pid)
{
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    const Clock::time_point give_up = Clock::now() + grace;
    for (;;) {
        int status;
        const pid_t reaped = waitpid(pid, &status, __WALL | WNOHANG);
        if (reaped == pid) {
            return describe_status(status);
        }
        if ((reaped < 0 && errno != EINTR) || Clock::now() >= give_up) {
            return "not reaped";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Gathers the orphans that came back to the harness as subreaper until none
// is left; at the deadline it kills the launched process's group and every
// orphan, again on each round, since a dying orphan can hand on its own.
void collect_orphans(Outcome &outcome, pid_t group, Clock::time_point deadline)
{
    bool killing = false;
    for (;;) {
        int status;
        const pid_t pid = waitpid(-1, &status, __WALL | WUNTRACED | WNOHANG);
        if (pid > 0) {
            outcome.orphans.push_back(describe_status(status));
            if (WIFSTOPPED(status)) {
                (void)kill(pid, SIGKILL);
                (void)waitpid(pid, &status, __WALL);
            }
            continue;
        }
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid < 0) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline + grace) {
            outcome.orphans.emplace_back("not reaped");
            return;
        }
        if (now >= deadline) {
            const std::vector<pid_t> left = own_children();
            if (!killing) {
                outcome.timed_out = true;
                outcome.orphans.insert(outcome.orphans.end(), left.size(), "left running");
                killing = true;
            }
            (void)kill(-group, SIGKILL);
            for (const pid_t child : left) {
                (void)kill(child, SIGKILL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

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
    env.insert(env.end(), launch.extra_env.begin(), launch.extra_env.end());
    return env;
}

std::string describe_status(int status)
{
    auto name = [](int signo) {
        const char *abbrev = sigabbrev_np(signo);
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

bool running_in_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

const std::string &temporary_directory()
{
    static const std::string directory = [] {
        const char *tmpdir = getenv("TMPDIR");
        return std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
    }();
    return directory;
}

void PrintTo(const Outcome &outcome, std::ostream *os)
{
    *os << "\n  status: " << outcome.status << (outcome.timed_out ? " (deadline passed)" : "") << "\n  stdout: \""
        << outcome.out << "\"\n  stderr: \"" << outcome.err << "\"\n  orphans:";
    for (const std::string &orphan : outcome.orphans) {
        *os << " [" << orphan << "]";
    }
    if (!outcome.setup_error.empty()) {
        *os << "\n  setup failed: " << outcome.setup_error;
    }
    *os << "\n";
}

void expect_outcome(const Outcome &outcome, const std::string &status, const std::string &out, const std::string &err,
                    const std::vector<std::string> &orphans)
{
    ASSERT_EQ(outcome.setup_error, "");
    EXPECT_FALSE(outcome.timed_out) << testing::PrintToString(outcome);
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.orphans, orphans);
}

Outcome run_process(const std::string &path, const Launch &launch)
{
    Outcome outcome;
    const Clock::time_point deadline = Clock::now() + launch.deadline;
    // The launched process's orphans come back here when it ends, so their
    // fate can be seen rather than assumed.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        outcome.setup_error = error_text("PR_SET_CHILD_SUBREAPER", errno);
        return outcome;
    }

    RunFds fds;
    const char *failed = nullptr;
    if (launch.stdout_to == Launch::Stdout::File) {
        fds.out_write = open(temporary_directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        failed = fds.out_write < 0 ? "a temporary file for standard output" : nullptr;
    } else {
        failed = open_pipe(fds.out_read, fds.out_write, "the standard output pipe");
    }
    if (failed == nullptr) {
        failed = open_pipe(fds.err_read, fds.err_write, "the standard error pipe");
    }
    if (failed == nullptr) {
        failed = open_pipe(fds.report_read, fds.report_write, "the report pipe");
    }
    int pair[2];
    if (failed == nullptr) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
            fds.notify_socket = pair[0];
            fds.notify_child = pair[1];
        } else {
            failed = "the notification socket";
        }
    }
    if (failed != nullptr) {
        outcome.setup_error = error_text(failed, errno);
        return outcome;
    }
    if (launch.stdout_to == Launch::Stdout::ReaderGone) {
        close_fd(fds.out_read);
    }

    const pid_t pid = fork();
    if (pid < 0) {
        outcome.setup_error = error_text("fork", errno);
        return outcome;
    }
    if (pid == 0) {
        become_process(path, launch, fds.out_write, fds.err_write, fds.report_write, fds.notify_child);
    }
    // The child does the same; whichever comes first, the group exists
    // before anything could be killed.
    (void)setpgid(pid, pid);
    if (launch.stdout_to != Launch::Stdout::File) {
        close_fd(fds.out_write);
    }
    close_fd(fds.err_write);
    close_fd(fds.report_write);
    close_fd(fds.notify_child);

    fds.pid = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fds.pid < 0) {
        outcome.setup_error = error_text("pidfd_open", errno);
        outcome.status = end_group(pid);
        return outcome;
    }

    // Empty once the exec has closed the report pipe; a failed set-up says why.
    std::string report;
    bool running = true;
    int status = 0;
    while (running || fds.out_read >= 0 || fds.err_read >= 0 || fds.report_read >= 0) {
        const int left = milliseconds_until(deadline);
        if (left == 0) {
            outcome.timed_out = true;
            break;
        }
        pollfd polled[] = {{fds.report_read, POLLIN, 0}, {fds.notify_socket, POLLIN, 0},      {fds.out_read, POLLIN, 0},
                           {fds.err_read, POLLIN, 0},    {running ? fds.pid : -1, POLLIN, 0}, {fds.notify, POLLIN, 0}};
        if (poll(polled, std::size(polled), left) < 0) {
            if (errno == EINTR) {
                continue;
            }
            outcome.setup_error = error_text("poll", errno);
            break;
        }
        if (polled[0].revents != 0) {
            read_available(fds.report_read, report);
            if (!report.empty()) {
                outcome.setup_error = report;
                break;
            }
        }
        if (polled[1].revents != 0) {
            // The filter's fd, or the end of the socket at the exec.
            fds.notify = receive_notify_fd(fds.notify_socket);
            close_fd(fds.notify_socket);
        }
        if (polled[2].revents != 0) {
            read_available(fds.out_read, outcome.out);
        }
        if (polled[3].revents != 0) {
            read_available(fds.err_read, outcome.err);
        }
        if (polled[4].revents != 0 && waitpid(pid, &status, WNOHANG) == pid) {
            running = false;
            outcome.status = describe_status(status);
        }
        if ((polled[5].revents & POLLIN) != 0) {
            if (!answer_notification(fds.notify, launch.on_notify)) {
                close_fd(fds.notify);
            }
        } else if (polled[5].revents != 0) {
            close_fd(fds.notify);
        }
    }
    if (fds.report_read >= 0 && outcome.setup_error.empty()) {
        outcome.setup_error = "no exec before the deadline";
    }
    if (running) {
        outcome.status = end_group(pid);
    }
    collect_orphans(outcome, pid, outcome.timed_out || !outcome.setup_error.empty() ? Clock::now() : deadline);
    // Whatever was printed before a hang can still be shown; a writer that
    // escaped the kill cannot hold the harness beyond the grace period.
    const Clock::time_point give_up = Clock::now() + grace;
    while ((fds.out_read >= 0 || fds.err_read >= 0) && Clock::now() < give_up) {
        pollfd polled[] = {{fds.out_read, POLLIN, 0}, {fds.err_read, POLLIN, 0}};
        if (poll(polled, 2, milliseconds_until(give_up)) < 0 && errno != EINTR) {
            break;
        }
        if (polled[0].revents != 0) {
            read_available(fds.out_read, outcome.out);
        }
        if (polled[1].revents != 0) {
            read_available(fds.err_read, outcome.err);
        }
    }

    if (launch.stdout_to == Launch::Stdout::File) {
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fds.out_write, buffer, sizeof buffer, at);
            if (n <= 0) {
                break;
            }
            outcome.out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
    }
    return outcome;
}
