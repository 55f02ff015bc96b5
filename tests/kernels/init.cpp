// SPDX-License-Identifier: MIT
// The first and only process of a test machine booted from an initramfs (or
// a User-Mode Linux root): runs every program under /probes as root and as an
// unprivileged user, under each Yama ptrace_scope from 0 up to 3 (3 cannot be
// lowered again), reports each run's exit status and both streams on the
// console in a form that needs no guessing to parse, and powers the machine
// off. An image with a /commands file has its lines run instead, in order,
// with /sys, securityfs, selinuxfs, cgroup2, /run and /tmp mounted where the
// kernel and the image have the folders: what a container runtime or a
// security module needs. Each line, TAB separated, is one of
//
//   NAME PROGRAM ARGS...                 PROGRAM run once, as root
//   @case LABEL USER HOW PROGRAM ARGS... PROGRAM run as USER (root or nobody)
//                                        after entering HOW: - for nothing,
//                                        landlock for a sandbox's domain, or
//                                        FILE=TEXT for TEXT written to FILE
//                                        (a process attribute in /proc/self)
//   @write FROM TO                       FROM's bytes written to TO at once
//                                        (a policy loaded whole)
//   @read PATH                           PATH's contents reported
//   @yama                                whether the kernel has Yama
//   @scope N                             Yama's ptrace_scope set to N
//
// (so that the host plans every run of a boot, and the cases that need the
// same kernel and arguments share one boot) and the console says, each line
// followed by a blank and the CRC-32 of what precedes it in eight hex digits,
//
//   @@kernel RELEASE MACHINE
//   @@yama present|absent|unknown-ERRNO (no /proc)
//   @@scope N set|failed-ERRNO        (only with Yama)
//   @@case SCOPE USER NAME STATUS STDOUT-HEX STDERR-HEX   (SCOPE - without Yama or
//          for a command; for @case, LABEL, and NAME the program's file name)
//   @@write TO ok|failed-ERRNO
//   @@read PATH HEX|failed-ERRNO
//   @@done
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int console = 2;

// CRC-32 (the reflected 0xEDB88320 form): the host's zlib.crc32 checks each
// line with it, so that a line cut short or broken into by a kernel message
// is known for one, never read as an answer.
uint32_t crc32(const std::string &text)
{
    uint32_t crc = 0xffffffffU;
    for (const char c : text) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1U) ^ (0xedb88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// On some kernels under emulation (sid's 7.2 on riscv64's 16550 and on
// arm64's PL011) the transmitter now and then sits idle with bytes queued,
// and goes on only some half a second later: a 55 KB line took 7 s instead
// of 0.08 s. Stopping and restarting output starts it again at once. A
// restart that was not needed costs nothing.
constexpr int stall_ms = 20;

void restart_output()
{
    (void)tcflow(console, TCOOFF);
    (void)tcflow(console, TCOON);
}

// The console is opened non-blocking, so that a write that finds the
// kernel's buffer full waits here, where a stall is seen.
void write_all(const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(console, text.data() + at, text.size() - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return;
        }
        pollfd room = {console, POLLOUT, 0};
        if (poll(&room, 1, stall_ms) == 0) {
            restart_output();
        }
    }
}

// A write to a serial console returns once the bytes are in the tty's
// buffer, not once the UART has sent them; a power-off or a panic after it
// loses whatever is still queued. So every line is drained before the init
// goes on: what it has said has reached the host, on every path. The wait
// for the tty's buffer is ours, so that a stall in it is restarted; the
// last bytes, in the UART itself, are the kernel's to wait for.
void say_raw(const std::string &text)
{
    write_all(text);
    const struct timespec pause = {0, stall_ms * 1000L * 1000L};
    int queued = 0;
    for (int before = -1, stalls = 0; stalls < 100 && ioctl(console, TIOCOUTQ, &queued) == 0 && queued > 0;
         before = queued) {
        if (queued == before) {
            restart_output();
            ++stalls;
        }
        (void)nanosleep(&pause, nullptr);
    }
    (void)tcdrain(console);
}

// Every report line ends in its own CRC-32, in eight hex digits.
void say(const std::string &line)
{
    char check[16];
    (void)snprintf(check, sizeof check, " %08x", static_cast<unsigned>(crc32(line)));
    say_raw(line + check + "\n");
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = bytes.empty() ? "-" : "";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4U];
        out += digits[byte & 15U];
    }
    return out;
}

void drain(int &fd, std::string &to)
{
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        to.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

// The user that distributions map to "nobody": no capabilities, no groups.
constexpr uid_t unprivileged = 65534;

// Drops to the unprivileged user for good, or ends the run with a status
// that no probe gives.
void become_unprivileged()
{
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged) != 0 || setuid(unprivileged) != 0) {
        perror("init: dropping to uid 65534");
        _exit(126);
    }
}

// As a sandbox makes one: every filesystem access that Landlock's first
// version knows is handled, and only reading and executing beneath / is
// allowed. Tracing needs no rule: a domain always confines it.
bool enter_landlock()
{
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
        LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
        LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
        LANDLOCK_ACCESS_FS_MAKE_SYM;
    const long ruleset_fd = syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
    if (ruleset_fd < 0) {
        perror("init: landlock_create_ruleset");
        return false;
    }
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    beneath.parent_fd = open("/", O_PATH | O_CLOEXEC);
    if (beneath.parent_fd < 0) {
        perror("init: opening /");
        return false;
    }
    if (syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
        perror("init: landlock_add_rule");
        return false;
    }
    // Without privilege a process may restrict itself only once it cannot
    // gain any.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        perror("init: prctl(PR_SET_NO_NEW_PRIVS)");
        return false;
    }
    if (syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
        perror("init: landlock_restrict_self");
        return false;
    }
    close(beneath.parent_fd);
    close(static_cast<int>(ruleset_fd));
    return true;
}

// FILE=TEXT: TEXT written to FILE in one write, as a service manager sets
// the security context that the next exec enters.
bool write_attribute(const std::string &how)
{
    const size_t at = how.find('=');
    const std::string file = how.substr(0, at);
    const std::string text = at == std::string::npos ? "" : how.substr(at + 1);
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        perror(("init: " + file).c_str());
        return false;
    }
    close(fd);
    return true;
}

bool enter(const std::string &how)
{
    if (how == "-") {
        return true;
    }
    return how == "landlock" ? enter_landlock() : write_attribute(how);
}

void run(const std::string &scope, bool as_root, const std::string &name, const std::vector<std::string> &args,
         const std::string &how = "-")
{
    const std::string label = "@@case " + scope + (as_root ? " root " : " nobody ") + name;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        say(label + " pipe-failed - -");
        return;
    }
    // NULL-terminated, as execv wants it.
    std::vector<char *> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(), [](const std::string &arg) {
        return const_cast<char *>(arg.c_str());
    });
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!as_root) {
            become_unprivileged();
        }
        // Entered as the user who runs the program, as a service manager
        // does; a failure's status, 125, is none that a program gives.
        if (!enter(how)) {
            _exit(125);
        }
        execv(argv[0], argv.data());
        perror(argv[0]);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string stdout_bytes;
    std::string stderr_bytes;
    int out_fd = out[0];
    int err_fd = err[0];
    int status = 0;
    bool running = pid > 0;
    // The host's test holds the hard limit on the whole boot.
    while (out_fd >= 0 || err_fd >= 0 || running) {
        pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        (void)poll(fds, 2, 10);
        if (fds[0].revents != 0) {
            drain(out_fd, stdout_bytes);
        }
        if (fds[1].revents != 0) {
            drain(err_fd, stderr_bytes);
        }
        // As pid 1 this process inherits every orphan, the probes' children
        // too. One wait serves all, so that reaping an orphan can never take
        // the probe's own status away.
        int reaped_status = 0;
        for (pid_t reaped; (reaped = waitpid(-1, &reaped_status, WNOHANG)) > 0;) {
            if (reaped == pid) {
                status = reaped_status;
                running = false;
            }
        }
    }
    std::string verdict = "status-" + std::to_string(status);
    if (WIFEXITED(status)) {
        verdict = "exited-" + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        verdict = "signal-" + std::to_string(WTERMSIG(status));
    }
    say(label + " " + verdict + " " + hex(stdout_bytes) + " " + hex(stderr_bytes));
}

const char *const ptrace_scope = "/proc/sys/kernel/yama/ptrace_scope";

// Without /proc, nobody can tell.
std::string yama_state()
{
    if (access("/proc/self", F_OK) != 0) {
        return "unknown-" + std::to_string(errno);
    }
    return access(ptrace_scope, F_OK) == 0 ? "present" : "absent";
}

bool set_ptrace_scope(int scope)
{
    const int fd = open(ptrace_scope, O_WRONLY | O_CLOEXEC);
    const char digit = static_cast<char>('0' + scope);
    const bool written = fd >= 0 && write(fd, &digit, 1) == 1;
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    say("@@scope " + std::to_string(scope) + (written ? " set" : " failed-" + std::to_string(error)));
    return written;
}

void run_all(const std::string &scope, const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        run(scope, true, name, {"/probes/" + name});
        run(scope, false, name, {"/probes/" + name});
    }
}

void mount_if_there(const char *source, const char *target, const char *type)
{
    if (access(target, F_OK) == 0 && mount(source, target, type, 0, nullptr) != 0 && errno != EBUSY) {
        say(std::string("@@mount ") + target + " failed-" + std::to_string(errno));
    }
}

std::vector<std::string> split(const std::string &text, char at)
{
    std::vector<std::string> fields;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find(at, start), text.size());
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::string read_file(const std::string &path, int &error)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    char buffer[4096];
    ssize_t n = 0;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    if (n < 0) {
        error = errno;
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

// A policy goes to the kernel in one write: a file system such as selinuxfs
// takes nothing in pieces.
void write_whole(const std::string &from, const std::string &to)
{
    int error = 0;
    const std::string bytes = read_file(from, error);
    if (error == 0) {
        const int fd = open(to.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            error = errno;
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    say("@@write " + to + (error == 0 ? " ok" : " failed-" + std::to_string(error)));
}

void report_file(const std::string &path)
{
    int error = 0;
    const std::string text = read_file(path, error);
    say("@@read " + path + " " + (error == 0 ? hex(text) : "failed-" + std::to_string(error)));
}

void run_command(const std::vector<std::string> &fields)
{
    const std::string &what = fields[0];
    if (what == "@case" && fields.size() >= 5 && (fields[2] == "root" || fields[2] == "nobody")) {
        const std::string &program = fields[4];
        run(fields[1], fields[2] == "root", program.substr(program.rfind('/') + 1), {fields.begin() + 4, fields.end()},
            fields[3]);
    } else if (what == "@write" && fields.size() == 3) {
        write_whole(fields[1], fields[2]);
    } else if (what == "@read" && fields.size() == 2) {
        report_file(fields[1]);
    } else if (what == "@yama" && fields.size() == 1) {
        say("@@yama " + yama_state());
    } else if (what == "@scope" && fields.size() == 2 && fields[1].size() == 1 && fields[1][0] >= '0' &&
               fields[1][0] <= '3') {
        (void)set_ptrace_scope(fields[1][0] - '0');
    } else if (what[0] == '@') {
        say("@@unknown " + hex(what));
    } else if (fields.size() >= 2) {
        run("-", true, what, {fields.begin() + 1, fields.end()});
    }
}

// Each line of /commands: one of the forms above, TAB separated.
void run_commands(int commands)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(commands, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(commands);
    mount_if_there("sysfs", "/sys", "sysfs");
    mount_if_there("securityfs", "/sys/kernel/security", "securityfs");
    mount_if_there("selinuxfs", "/sys/fs/selinux", "selinuxfs");
    mount_if_there("cgroup2", "/sys/fs/cgroup", "cgroup2");
    mount_if_there("tmpfs", "/run", "tmpfs");
    mount_if_there("tmpfs", "/tmp", "tmpfs");
    for (const std::string &line : split(text, '\n')) {
        const std::vector<std::string> fields = split(line, '\t');
        if (!fields.empty() && !fields[0].empty()) {
            run_command(fields);
        }
    }
}

}  // namespace

int main()
{
    // Without /dev/console in the image the kernel hands init no streams.
    mkdir("/dev", 0755);
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) == 0 || errno == EBUSY) {
        const int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            console = fd;
        }
    }
    mkdir("/proc", 0755);
    (void)mount("proc", "/proc", "proc", 0, nullptr);
    utsname host{};
    uname(&host);
    // A firmware's or boot wrapper's banner may leave the console mid-line.
    say_raw("\n");
    say(std::string("@@kernel ") + host.release + " " + host.machine);

    const int commands = open("/commands", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> names;
    if (DIR *probes = opendir("/probes")) {
        while (const dirent *entry = readdir(probes)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(probes);
    }
    std::sort(names.begin(), names.end());
    const std::string yama = commands >= 0 ? "" : yama_state();
    if (commands >= 0) {
        run_commands(commands);
    } else if (yama == "present") {
        say("@@yama present");
        for (int scope = 0; scope <= 3; ++scope) {
            if (set_ptrace_scope(scope)) {
                run_all(std::to_string(scope), names);
            }
        }
    } else {
        say("@@yama " + yama);
        if (yama == "absent") {
            run_all("-", names);
        }
    }
    say("@@done");
    sync();
    reboot(RB_POWER_OFF);
    for (;;) {
        pause();
    }
}
