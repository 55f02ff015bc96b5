// SPDX-License-Identifier: MIT
// What the children that the questions are asked about run, and how their
// making's steps are seen from their tracer: their reports, and the stops
// that each set-up wait expects.
#include "children.h"

#include "answers.h"
#include "names.h"
#include "registry.h"
#include "workers.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A 32-bit tracer cannot name a 64-bit child's word above 4 GiB: strtoul
// would give its saturated value, a word that is not the child's. 0 then.
static unsigned long nameable_address(unsigned long long address)
{
    const auto most = static_cast<unsigned long long>(static_cast<unsigned long>(-1));
    return address > most ? 0 : static_cast<unsigned long>(address);
}

// The start of the first mapping in /proc/PID/maps whose permissions
// begin with PERMS ("r" for any readable one, "rw" for a writable one).
static int find_mapping(pid_t pid, const char *perms, unsigned long *address)
{
    char path[32];
    (void)snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    FILE *maps = fopen(path, "re");
    if (maps == nullptr) {
        return errno;
    }
    char line[512];
    unsigned long long start = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, maps) != nullptr) {
        char *end = nullptr;
        start = strtoull(line, &end, 16);
        // START-END PERMS: past the end address to the permissions.
        const char *field = strchr(end, ' ');
        found = field != nullptr && strncmp(field + 1, perms, strlen(perms)) == 0;
    }
    const int error = ferror(maps) != 0 ? EIO : 0;
    (void)fclose(maps);
    if (error != 0) {
        return error;
    }
    // /bin/true always has both: one that lacks them is not what was made.
    if (!found) {
        setup_failure_because(path, "the child has no such mapping");
    }
    *address = nameable_address(start);
    return 0;
}

// A word that the child can always read.
int first_mapping(pid_t pid, unsigned long *address)
{
    return find_mapping(pid, "r", address);
}

int writable_mapping(pid_t pid, unsigned long *address)
{
    return find_mapping(pid, "rw", address);
}

// The report's size, 0 once the child has gone or executed without one, or
// -1 (EAGAIN while the child may still write).
static ssize_t read_report(int fd, struct child_report *r)
{
    ssize_t n;
    while ((n = read(fd, r, sizeof *r)) == -1 && errno == EINTR) {
    }
    return n;
}

// The child's stop or end, if it has one (si_pid 0 if not), left to be
// waited for. WEXITED too: without it, a child that has ended is no child.
static siginfo_t event_of(pid_t pid, const char *step)
{
    siginfo_t info = {};
    const int error =
        waitid_through(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT | __WALL);
    if (error != 0) {
        errno = error;
        setup_failure(step);
    }
    return info;
}

ssize_t await_report(pid_t pid, int fd, struct child_report *r, const char *step)
{
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        const int n = poll(&ready, 1, 10);
        if (n == -1 && errno != EINTR) {
            setup_failure(step);
        }
        const siginfo_t event = n == 1 ? siginfo_t{} : event_of(pid, step);
        // Looked at again once the child is seen stopped or gone: its exec
        // or its end closes the pipe before that.
        if (n == 1 || (event.si_pid == pid && poll(&ready, 1, 0) == 1)) {
            const ssize_t size = read_report(fd, r);
            if (size == -1) {
                setup_failure(step);
            }
            return size;
        }
        const bool stopped = event.si_code == CLD_STOPPED || event.si_code == CLD_TRAPPED;
        // A traced child's trap is its exec's, even where the pipe is seen
        // open a moment longer (under memcheck); its waiter checks it. One
        // that has ended said nothing.
        if (event.si_pid == pid && (!stopped || (event.si_code == CLD_TRAPPED && event.si_status == SIGTRAP))) {
            return 0;
        }
        if (event.si_pid == pid) {
            setup_failure_because(step, "it stopped before it could report");
        }
    }
}

// In a child, the process that forked it.
static pid_t forking_process;

// The parent's field of /proc/self/stat, after the command's closing
// parenthesis; -1 where it cannot be read. Only calls safe after a clone.
static pid_t parent_in_proc()
{
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd);
    if (n <= 0) {
        return -1;
    }
    text[n] = '\0';
    const char *end = strrchr(text, ')');
    // ") S PPID ..."
    if (end == nullptr || strlen(end) < 5 || end[1] != ' ' || end[3] != ' ') {
        return -1;
    }
    pid_t pid = 0;
    for (const char *digit = end + 4; *digit >= '0' && *digit <= '9'; ++digit) {
        pid = pid * 10 + (*digit - '0');
    }
    return pid;
}

// In a child, one of its own ids by CALL; a refusal is said on its report
// pipe, and the child ends.
static pid_t own_id_or_report(long call, int report)
{
    const long id = syscall(call);
    if (id == -1) {
        const struct child_report r = {REPORT_OWN_ID, errno, static_cast<int>(call)};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
    return static_cast<pid_t>(id);
}

// getppid gives 0 to a child whose parent is outside its PID namespace;
// the /proc that it inherited is the parent's namespace's, and tells.
static pid_t parent_process(int report)
{
    const pid_t parent = own_id_or_report(SYS_getppid, report);
    return parent != 0 ? parent : parent_in_proc();
}

// A child whose forking thread ended before its PTRACE_TRACEME has a new
// parent, a subreaper or init, which the request makes its tracer: its exec
// would then stop it for a tracer that never resumes it.
static bool traced_by_its_process(int report)
{
    return parent_process(report) == forking_process;
}

// A namespaced child's user namespace maps, written by its parent for it:
// only calls safe after a clone are made there.
static struct {
    char uid[32];
    char gid[32];
} id_maps;

// What the parent keeps across the making of a child: the stop signals,
// blocked for it, and its own mask.
struct making_child {
    sigset_t stops;
    sigset_t mask;
    pid_t parent;
};

static struct making_child before_child(int report[2])
{
    // Never blocks the reader: a stopped child is looked for instead.
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        setup_failure("pipe2");
    }
    struct making_child making = {};
    (void)sigemptyset(&making.stops);
    static const int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
    for (const int signo : stop_signals) {
        (void)sigaddset(&making.stops, signo);
    }
    check_thread_call(pthread_sigmask(SIG_BLOCK, &making.stops, &making.mask), "pthread_sigmask");
    making.parent = this_process();
    about_to_make_child();
    return making;
}

// In the child: a terminal's stop signal sent to the caller's group before
// the child left it is taken, unacted on: the child's own group is not
// orphaned, so it would stop where the program (in an orphaned group) does
// not, and nothing would continue it. A parent already gone would never
// send the death signal: its parent after the prctl tells.
static void prepare_child(int report, enum child_life life, const struct making_child &making)
{
    forking_process = making.parent;
    if (setpgid(0, 0) != 0 || take_pending(making.stops) != 0 ||
        pthread_sigmask(SIG_SETMASK, &making.mask, nullptr) != 0 ||
        (life == DIES_WITH_ITS_THREAD &&
         (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || parent_process(report) != making.parent))) {
        const struct child_report r = {REPORT_PREPARING, errno};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
}

static pid_t after_child(pid_t pid, int report[2], const struct making_child &making)
{
    check_thread_call(pthread_sigmask(SIG_SETMASK, &making.mask, nullptr), "pthread_sigmask");
    remember_child(pid);
    (void)close(report[1]);
    // Also in the parent, as a shell does, so that the group is the child's
    // whichever runs first; one that has already executed or gone made it so
    // itself.
    if (setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH) {
        setup_failure("setpgid of a child");
    }
    return pid;
}

// A clone as a fork: with no stack of its own, the child goes on from the
// call on a copy of the caller's, which a sanitizer knows. The kernels that
// take the stack first (s390) are told so.
static long clone_as_fork(unsigned long flags)
{
#if defined(__s390__)
    return syscall(SYS_clone, 0, flags, nullptr, nullptr, 0);
#else
    return syscall(SYS_clone, flags, 0, nullptr, nullptr, 0);
#endif
}

// A fork, or a clone into NAMESPACES of its own; for the clone, -1 and its
// error at *refused where the machine refuses them (a fork's own faults are
// set-up failures still). The child's user namespace maps its root to the
// caller, so that what it executes may mount there.
static pid_t make_reporting(int report[2], enum child_life life, unsigned long namespaces, int *refused)
{
    const struct making_child making = before_child(report);
    if (namespaces != 0) {
        (void)snprintf(id_maps.uid, sizeof id_maps.uid, "0 %u 1\n", static_cast<unsigned>(geteuid()));
        (void)snprintf(id_maps.gid, sizeof id_maps.gid, "0 %u 1\n", static_cast<unsigned>(getegid()));
    }
    const auto pid = namespaces == 0 ? fork() : static_cast<pid_t>(clone_as_fork(namespaces | SIGCHLD));
    if (pid == -1 && (namespaces == 0 || errno == EAGAIN || errno == ENOMEM)) {
        setup_failure(namespaces == 0 ? "fork" : "clone");
    }
    if (pid == -1) {
        *refused = errno;
        made_no_child();
        check_thread_call(pthread_sigmask(SIG_SETMASK, &making.mask, nullptr), "pthread_sigmask");
        (void)close(report[0]);
        (void)close(report[1]);
        return -1;
    }
    if (pid == 0) {
        prepare_child(report[1], life, making);
        return 0;
    }
    return after_child(pid, report, making);
}

pid_t fork_reporting(int report[2], enum child_life life)
{
    return make_reporting(report, life, 0, nullptr);
}

// On a tracer thread: the pid of the one tracee of its own whose stop it has
// not yet waited for, seen and left waitable, or a set-up failure STEP. So
// a tracee that a fork or a clone attached is found without asking the
// event's message, which is a question of its own.
static pid_t await_new_tracee(const char *step)
{
    siginfo_t info = {};
    const int error = waitid_through(P_ALL, 0, &info, WSTOPPED | WEXITED | WNOWAIT | __WALL | __WNOTHREAD);
    if (error != 0) {
        errno = error;
        setup_failure(step);
    }
    if (info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED) {
        setup_failure_because(step, "it did not stop at its start");
    }
    return info.si_pid;
}

// What a child runs, once forked: each part either goes on or reports why
// it could not, and the child ends.

// A refusal is said on the report pipe, and read by the set-up wait that
// finds the child ended.
static void ask_to_be_traced(int report)
{
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        const struct child_report r = {REPORT_TRACEME, errno};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
    if (!traced_by_its_process(report)) {
        _exit(127);
    }
}

// So that its tracer can set options before it goes on; by the ids the
// kernel gives it, as the C library's raise would signal it.
static void stop_itself(int report)
{
    const pid_t process = own_id_or_report(SYS_getpid, report);
    if (syscall(SYS_tgkill, process, own_id_or_report(SYS_gettid, report), SIGSTOP) != 0) {
        const struct child_report r = {REPORT_SIGSTOP, errno};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
}

[[noreturn]] static void run_true(int report)
{
    static char true_path[] = "/bin/true";
    char *const argv[] = {true_path, nullptr};
    (void)execv(true_path, argv);
    const struct child_report r = {REPORT_EXEC, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

[[noreturn]] static void wait_for_ever()
{
    for (;;) {
        (void)pause();
    }
}

// Fork, and report why if that fails. The grandchild stops at its start;
// where a hand-over lets it run on, it waits, and ends with its parent, so
// that a new tracer finds it as it was left.
[[noreturn]] static void fork_grandchild(int report)
{
    const pid_t parent = own_id_or_report(SYS_getpid, report);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        wait_for_ever();
    }
    if (grandchild > 0) {
        wait_for_ever();
    }
    const struct child_report r = {REPORT_FORK, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

// One fork, and the end of the child that it made, reaped, which its
// tracer's wait tells apart from the fork's event stop. SIGCHLD stays
// blocked, as the program had it, so that its child's end makes no stop of
// its own.
[[noreturn]] static void fork_and_exit(int report)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status;
    if (pid > 0 && waitpid(pid, &status, __WALL) == pid) {
        _exit(0);
    }
    const struct child_report r = {REPORT_FORK, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

// The threads run on a stack of their own, which the address sanitizer does
// not know: they call nothing that does not return, which it would warn of.
static int idle_thread(void * /*arg*/)
{
    for (;;) {
        (void)pause();
    }
}

// The report pipe's writing end, for the thread that executes.
static int exec_report = -1;

// Once its tracer lets it run, it executes /bin/true, which ends its leader
// first.
static int exec_true(void * /*arg*/)
{
    static char true_path[] = "/bin/true";
    char *const argv[] = {true_path, nullptr};
    (void)execv(true_path, argv);
    const struct child_report r = {REPORT_EXEC, errno};
    (void)!write(exec_report, &r, sizeof r);
    _exit(127);
}

// Only this thread runs here: the raw clone needs no lock.
[[noreturn]] static void start_thread(int report, int (*thread_runs)(void *))
{
    static char stack[64 * 1024];
    exec_report = report;
    const int thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    if (clone(thread_runs, stack + sizeof stack, thread, nullptr) != -1) {
        wait_for_ever();
    }
    const struct child_report r = {REPORT_CLONE, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

// Ready once any signal sent before it left this program's group has been
// taken: none is then left to stop it once it is seized.
static void say_ready(int report)
{
    const struct child_report ready = {REPORT_READY, 0};
    if (write(report, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) {
        _exit(127);
    }
}

const long filtered_call = SYS_getppid;
const char *const filtered_call_name = name_in(id_calls, filtered_call);

// The kernel's filter ABI, which not every C library's headers carry; only
// the kernel reads its members.
struct sock_filter {
    // cppcheck-suppress unusedStructMember
    uint16_t code;
    // cppcheck-suppress unusedStructMember
    uint8_t jt;
    // cppcheck-suppress unusedStructMember
    uint8_t jf;
    // cppcheck-suppress unusedStructMember
    uint32_t k;
};
struct sock_fprog {
    // cppcheck-suppress unusedStructMember
    unsigned short len;
    // cppcheck-suppress unusedStructMember
    struct sock_filter *filter;
};
// BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K.
enum : uint16_t { BPF_LD_W_ABS = 0x20, BPF_JEQ_K = 0x15, BPF_RET_K = 0x06 };
enum : uint32_t {
    SECCOMP_RET_TRACE_ = 0x7ff00000U,
    SECCOMP_RET_ALLOW_ = 0x7fff0000U,
    SECCOMP_DATA_NR = 0,  // offsets in struct seccomp_data
    SECCOMP_DATA_ARCH = 4,
    AUDIT_64BIT = 0x80000000U,
    AUDIT_LE = 0x40000000U,
};
static const int seccomp_mode_filter = 2;

// The filter sees every ABI's calls: only this one's number is this call.
#if defined(__x86_64__) && !defined(__ILP32__)
static const uint32_t own_arch = EM_X86_64 | AUDIT_64BIT | AUDIT_LE;
#elif defined(__i386__)
static const uint32_t own_arch = EM_386 | AUDIT_LE;
#elif defined(__aarch64__)
static const uint32_t own_arch = EM_AARCH64 | AUDIT_64BIT | AUDIT_LE;
#elif defined(__arm__)
static const uint32_t own_arch = EM_ARM | AUDIT_LE;
#elif defined(__riscv) && __riscv_xlen == 64
static const uint32_t own_arch = EM_RISCV | AUDIT_64BIT | AUDIT_LE;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static const uint32_t own_arch = EM_PPC64 | AUDIT_64BIT | AUDIT_LE;
#elif defined(__s390x__)
static const uint32_t own_arch = EM_S390 | AUDIT_64BIT;
#else
#error "no audit architecture for this ABI"
#endif

// SECCOMP_RET_TRACE for the filtered call, every other call allowed. Without
// privileges a filter needs no_new_privs, which the exec keeps.
static void install_filter(int report)
{
    struct sock_filter code[] = {
        {BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_ARCH},
        {BPF_JEQ_K, 0, 3, own_arch},
        {BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_NR},
        {BPF_JEQ_K, 0, 1, static_cast<uint32_t>(filtered_call)},
        {BPF_RET_K, 0, 0, SECCOMP_RET_TRACE_ | filter_data},
        {BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW_},
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, seccomp_mode_filter, &program) != 0) {
        const struct child_report r = {REPORT_FILTER, errno};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
}

// The process that forked the child, in decimal, for the executed program
// to compare a call's result with: only calls safe after a fork.
static char *decimal(long value, char *end)
{
    *--end = '\0';
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// The program itself, with its arguments after its path.
[[noreturn]] static void exec_self(int report, char *option, char *argument)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n != -1) {
        self[n] = '\0';
        char *const argv[] = {self, option, argument, nullptr};
        (void)execv(self, argv);
    }
    const struct child_report r = {REPORT_EXEC_SELF, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

[[noreturn]] static void exec_filtered_call(int report)
{
    char digits[24];
    // execv writes nothing through its arguments.
    exec_self(report, const_cast<char *>(filtered_call_option), decimal(forking_process, digits + sizeof digits));
}

// Until the process that forked it has gone: a program killed outright
// leaves none behind. A refused getppid is no parent gone: it ends as a
// child whose making failed.
void wait_as_executed(const char *parent_text)
{
    const long parent = strtol(parent_text, nullptr, 10);
    long now;
    while ((now = getppid()) == parent) {
        const struct timespec tenth = {0, 100L * 1000 * 1000};
        (void)nanosleep(&tenth, nullptr);
    }
    _exit(now == -1 ? 127 : 0);
}

int make_filtered_call(const char *parent_text)
{
    const long parent = strtol(parent_text, nullptr, 10);
    errno = 0;
    const long result = syscall(filtered_call);
    if (result == -1) {
        return errno;
    }
    return result == parent ? 0 : filtered_other_value;
}

[[noreturn]] static void traced_runs_true(int report, int /*go*/)
{
    ask_to_be_traced(report);
    run_true(report);
}

[[noreturn]] static void traced_stops_then_runs_true(int report, int /*go*/)
{
    ask_to_be_traced(report);
    stop_itself(report);
    run_true(report);
}

[[noreturn]] static void traced_stops_then_forks(int report, int /*go*/)
{
    ask_to_be_traced(report);
    stop_itself(report);
    fork_grandchild(report);
}

[[noreturn]] static void traced_stops_then_forks_and_exits(int report, int /*go*/)
{
    ask_to_be_traced(report);
    stop_itself(report);
    fork_and_exit(report);
}

[[noreturn]] static void traced_stops_then_starts_a_thread(int report, int /*go*/)
{
    ask_to_be_traced(report);
    stop_itself(report);
    start_thread(report, idle_thread);
}

[[noreturn]] static void traced_stops_then_starts_a_thread_that_execs(int report, int /*go*/)
{
    ask_to_be_traced(report);
    stop_itself(report);
    start_thread(report, exec_true);
}

[[noreturn]] static void traced_filtered_stops_then_calls(int report, int /*go*/)
{
    ask_to_be_traced(report);
    install_filter(report);
    stop_itself(report);
    exec_filtered_call(report);
}

// A vfork as the kernel makes one: the sanitizers' and memcheck's vfork is a
// fork. Its new child shares its memory until it executes, on a stack of its
// own.
[[noreturn]] static void vfork_and_exit(int report)
{
    static char stack[64 * 1024];
    exec_report = report;
    const pid_t pid = clone(exec_true, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    int status;
    if (pid > 0 && waitpid(pid, &status, __WALL) == pid) {
        _exit(0);
    }
    const struct child_report r = {REPORT_FORK, errno};
    (void)!write(report, &r, sizeof r);
    _exit(127);
}

[[noreturn]] static void traced_stops_then_vforks(int report, int /*go*/)
{
    ask_to_be_traced(report);
    stop_itself(report);
    vfork_and_exit(report);
}

[[noreturn]] static void traced_runs_waiting(int report, int /*go*/)
{
    ask_to_be_traced(report);
    char digits[24];
    exec_self(report, const_cast<char *>(waiting_option), decimal(forking_process, digits + sizeof digits));
}

// Each line written whole, or the error.
static int write_text(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        return errno;
    }
    const auto size = static_cast<ssize_t>(strlen(text));
    const int error = write(fd, text, static_cast<size_t>(size)) == size ? 0 : errno;
    (void)close(fd);
    return error;
}

// Without CAP_SETGID outside, a gid map needs setgroups denied first.
static void map_ids(int report)
{
    int error = write_text("/proc/self/setgroups", "deny");
    error = error != 0 ? error : write_text("/proc/self/uid_map", id_maps.uid);
    error = error != 0 ? error : write_text("/proc/self/gid_map", id_maps.gid);
    if (error != 0) {
        const struct child_report r = {REPORT_ID_MAPS, error};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
}

// By its own id, as the kernel has it: after a clone the C library's record
// of the thread may still hold its parent thread's, which is no id in the
// child's namespace. Its tracer sees the stop, which the namespace's init
// would otherwise ignore.
static void stop_itself_by_its_id(int report)
{
    if (kill(own_id_or_report(SYS_getpid, report), SIGSTOP) != 0) {
        const struct child_report r = {REPORT_SIGSTOP, errno};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
}

[[noreturn]] static void traced_in_pid_namespace(int report, int /*go*/)
{
    map_ids(report);
    ask_to_be_traced(report);
    stop_itself_by_its_id(report);
    exec_self(report, const_cast<char *>(tracer_inside_option), nullptr);
}

// A fork, for its tracer to follow, and a /proc of its namespace's, in a
// mount namespace of its own so that nothing outside sees it: it goes with
// the process.
int read_tracer_inside()
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status;
    if (pid == -1 || waitpid(pid, &status, __WALL) != pid) {
        return errno;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return errno;
    }
    const pid_t self = getpid();
    if (self == -1) {
        return errno;
    }
    errno = 0;
    const long traced_by = status_field(self, "TracerPid");
    if (traced_by == -1) {
        return errno != 0 ? errno : EIO;
    }
    return traced_by == 0 ? 0 : inside_other_tracer;
}

[[noreturn]] static void ready_then_waits(int report, int /*go*/)
{
    say_ready(report);
    wait_for_ever();
}

// It forks only once told, so that its tracer can seize it first.
[[noreturn]] static void ready_then_forks_when_told(int report, int go)
{
    say_ready(report);
    char byte;
    if (read(go, &byte, 1) != 1) {
        _exit(127);
    }
    fork_grandchild(report);
}

// Yama's exception for a tracer that is not its ancestor, made by the child
// for itself. A kernel without Yama knows no such option (EINVAL): there
// nobody needs naming, and the attaches answer for it.
static void name_tracer(int report, pid_t named)
{
    if (prctl(PR_SET_PTRACER, static_cast<unsigned long>(named), 0, 0, 0) != 0 && errno != EINVAL) {
        const struct child_report r = {REPORT_PTRACER, errno};
        (void)!write(report, &r, sizeof r);
        _exit(127);
    }
}

// The helper's ids are this process's copy of the program's, made before
// the fork.
[[noreturn]] static void names_helper_then_waits(int report, int /*go*/)
{
    name_tracer(report, helper.process);
    say_ready(report);
    wait_for_ever();
}

[[noreturn]] static void names_helper_thread_then_waits(int report, int /*go*/)
{
    name_tracer(report, helper_thread.tid);
    say_ready(report);
    wait_for_ever();
}

[[noreturn]] static void exits(int /*report*/, int /*go*/)
{
    _exit(0);
}

// Each program, in the order of enum child_program: whether it waits to be
// told to go on, whether its own children (in its process group) are ended
// with it, and the namespaces of its own that it is cloned into.
static const unsigned long own_pid_namespace = CLONE_NEWUSER | CLONE_NEWPID;
struct program_row {
    enum child_program program;
    const char *name;
    void (*run)(int report, int go);
    bool told;
    bool group;
    unsigned long namespaces = 0;
};
static constexpr struct program_row programs[] = {
    {TRACED_RUNS_TRUE, "traced-runs-true", traced_runs_true, false, false},
    {TRACED_STOPS_THEN_RUNS_TRUE, "traced-stops-then-runs-true", traced_stops_then_runs_true, false, false},
    {TRACED_STOPS_THEN_FORKS, "traced-stops-then-forks", traced_stops_then_forks, false, false},
    {TRACED_STOPS_THEN_FORKS_AND_EXITS, "traced-stops-then-forks-and-exits", traced_stops_then_forks_and_exits, false,
     true},
    {TRACED_STOPS_THEN_STARTS_A_THREAD, "traced-stops-then-starts-a-thread", traced_stops_then_starts_a_thread, false,
     false},
    {TRACED_STOPS_THEN_STARTS_A_THREAD_THAT_EXECS, "traced-stops-then-starts-a-thread-that-execs",
     traced_stops_then_starts_a_thread_that_execs, false, false},
    {TRACED_FILTERED_STOPS_THEN_CALLS, "traced-filtered-stops-then-calls", traced_filtered_stops_then_calls, false,
     false},
    {TRACED_STOPS_THEN_VFORKS, "traced-stops-then-vforks", traced_stops_then_vforks, false, true},
    {TRACED_RUNS_WAITING, "traced-runs-waiting", traced_runs_waiting, false, false},
    {TRACED_IN_PID_NAMESPACE, "traced-in-pid-namespace", traced_in_pid_namespace, false, true, own_pid_namespace},
    {READY_THEN_WAITS, "ready-then-waits", ready_then_waits, false, false},
    {READY_THEN_FORKS_WHEN_TOLD, "ready-then-forks-when-told", ready_then_forks_when_told, true, false},
    {NAMES_HELPER_THEN_WAITS, "names-helper-then-waits", names_helper_then_waits, false, false},
    {NAMES_HELPER_THREAD_THEN_WAITS, "names-helper-thread-then-waits", names_helper_thread_then_waits, false, false},
    {EXITS, "exits", exits, false, false},
};
static_assert(rows_in_order(programs, &program_row::program, CHILD_PROGRAM_COUNT),
              "each program has its row, in the order of enum child_program");

const char *child_program_name(enum child_program program)
{
    return programs[program].name;
}

unsigned long child_namespaces(enum child_program program)
{
    return programs[program].namespaces;
}

bool ends_with_its_group(enum child_program program)
{
    return programs[program].group;
}

pid_t fork_child(enum child_program program, enum child_life life, int *report, int *go, int *refused)
{
    const auto &row = programs[program];
    int told[2] = {-1, -1};
    if (row.told && pipe2(told, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
    int pipe_ends[2];
    *refused = 0;
    const pid_t pid = make_reporting(pipe_ends, life, row.namespaces, refused);
    if (pid == 0) {
        row.run(pipe_ends[1], told[0]);
    }
    if (told[0] != -1) {
        (void)close(told[0]);
    }
    if (pid == -1) {
        if (told[1] != -1) {
            (void)close(told[1]);
        }
        *report = *go = -1;
        return 0;
    }
    *report = pipe_ends[0];
    *go = told[1];
    return pid;
}

// The steps whose failure a child reports, as a set-up failure names them.
static constexpr struct {
    enum report_step step;
    const char *name;
} reported_steps[] = {{REPORT_PREPARING, "preparing a child"}, {REPORT_SIGSTOP, "raise SIGSTOP"},
                      {REPORT_EXEC, "execv /bin/true"},        {REPORT_EXEC_SELF, "execv of the program itself"},
                      {REPORT_FORK, "fork of a grandchild"},   {REPORT_CLONE, "clone of the child's thread"},
                      {REPORT_PTRACER, "prctl PR_SET_PTRACER"}};

const char *reported_step(const struct child_report &r, const char *step)
{
    if (r.step == REPORT_OWN_ID && name_in(id_calls, r.call) != nullptr) {
        return name_in(id_calls, r.call);
    }
    for (const auto &known : reported_steps) {
        if (known.step == r.step) {
            return known.name;
        }
    }
    return step;
}

// A report that a child's step failed, where none is looked for: a fault
// of its making.
[[noreturn]] static void reported_failure(const struct child_report &r, const char *step)
{
    errno = r.error;
    setup_failure(reported_step(r, step));
}

int await_child_step(pid_t pid, int report, enum report_step step, const char *what)
{
    struct child_report r = {};
    const ssize_t n = await_report(pid, report, &r, what);
    if (n == static_cast<ssize_t>(sizeof r) && r.step == step) {
        return r.error;
    }
    if (n == static_cast<ssize_t>(sizeof r)) {
        reported_failure(r, what);
    }
    setup_failure_because(what, "it ended first");
}

// Each expectation, in the order of enum expectation: the set-up step that
// a failure names, and the event that the stop must be at.
struct expectation_row {
    enum expectation expectation;
    const char *words;  // in a listing of steps
    const char *step;
    int event;
};
static constexpr struct expectation_row expectations[] = {
    {EXPECT_EXEC_STOP, "its exec's stop", "waiting for the child's stop at its exec", 0},
    {EXPECT_EXEC_STOP_SEEN, "its exec's stop, left to be waited for", "waiting for the child's stop at its exec", 0},
    {EXPECT_EXEC_EVENT, "its PTRACE_EVENT_EXEC stop", "waiting for the child's stop at its exec", PTRACE_EVENT_EXEC},
    {EXPECT_SIGSTOP, "its SIGSTOP's stop", "waiting for the child's stop", 0},
    {EXPECT_INTERRUPT, "its PTRACE_EVENT_STOP", "waiting for the seized child's stop", PTRACE_EVENT_STOP},
    {EXPECT_FORK_EVENT, "its PTRACE_EVENT_FORK stop and its new child's", "waiting for the child's fork",
     PTRACE_EVENT_FORK},
    {EXPECT_CLONE_EVENT, "its PTRACE_EVENT_CLONE stop and its new thread's", "waiting for the child's clone",
     PTRACE_EVENT_CLONE},
    {EXPECT_END_SEEN, "its end, left to be reaped", "waiting for the untraced child's end", 0},
};
static_assert(rows_in_order(expectations, &expectation_row::expectation, EXPECTATION_COUNT),
              "each expectation has its row, in the order of enum expectation");

const char *expectation_words(enum expectation expectation)
{
    return expectations[expectation].words;
}

// The stop (or end) seen and left to be waited for. Only that there is an
// event: gVisor reports a trace stop here as CLD_KILLED with status 127,
// while its waitpid reports the stop itself. What the event was is the
// wait question's own answer.
static void see(pid_t pid, int flags, const char *step)
{
    siginfo_t info = {};
    const int error = waitid_through(P_PID, static_cast<id_t>(pid), &info, flags);
    if (error != 0) {
        errno = error;
        setup_failure(step);
    }
}

// A report of the child's refused PTRACE_TRACEME, or of its refused filter
// or id maps, is an answer: it was not made. Any other is a fault of its making.
static void take_report(const struct child_report &r, const char *step, struct expected *seen)
{
    if (r.step != REPORT_TRACEME && r.step != REPORT_FILTER && r.step != REPORT_ID_MAPS) {
        reported_failure(r, step);
    }
    seen->refused = r.error;
}

struct expected await_expected(pid_t pid, int report, enum expectation expectation, int flags)
{
    const auto &row = expectations[expectation];
    struct expected seen = {};
    struct child_report r = {};
    // A child that executes says only why it could not.
    if (expectation == EXPECT_EXEC_STOP || expectation == EXPECT_EXEC_STOP_SEEN || expectation == EXPECT_EXEC_EVENT) {
        if (await_report(pid, report, &r, "reading the child's report") == static_cast<ssize_t>(sizeof r)) {
            take_report(r, row.step, &seen);
            return seen;
        }
    }
    if (expectation == EXPECT_EXEC_STOP_SEEN || expectation == EXPECT_END_SEEN) {
        see(pid, flags, row.step);
        return seen;
    }
    int status;
    if (wait_through(pid, &status, flags) != pid) {
        setup_failure(row.step);
    }
    if (!WIFSTOPPED(status)) {
        forget_child(pid);
        seen.reaped = true;
        end_by_signal_that_ended_child(status);
        // Only a child that has gone has said all it will.
        if (read_report(report, &r) == static_cast<ssize_t>(sizeof r)) {
            take_report(r, row.step, &seen);
            return seen;
        }
        setup_failure_because(row.step, "it ended first");
    }
    const int signo = expectation == EXPECT_SIGSTOP ? SIGSTOP : SIGTRAP;
    if (expectation == EXPECT_INTERRUPT ? status >> 16 != PTRACE_EVENT_STOP
                                        : WSTOPSIG(status) != signo || status >> 16 != row.event) {
        end_by_signal_that_ended_child(status);
        setup_failure_because(row.step, expectation == EXPECT_INTERRUPT ? "it did not stop as interrupted"
                                                                        : "it did not stop there");
    }
    if (expectation == EXPECT_FORK_EVENT || expectation == EXPECT_CLONE_EVENT) {
        seen.attached = await_new_tracee("waiting for the new tracee's stop");
    }
    return seen;
}

// A sanitizer follows the threads that it knows of; a helper that shares the
// program's memory as a process of its own is none of them (under the
// thread sanitizer it crashes), so a sanitized program makes no helper.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool helpers_made = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool helpers_made = false;
#else
const bool helpers_made = true;
#endif
#else
const bool helpers_made = true;
#endif

void end_helpers()
{
    // Before the helper, whose end waits for it.
    if (helper_thread.state == WORKER_RUNNING) {
        stop_worker(&helper_thread);
    }
    if (helper.state == WORKER_RUNNING) {
        stop_worker(&helper);
    }
}

void end_extras()
{
    if (second_tracer.state == WORKER_RUNNING) {
        stop_worker(&second_tracer);
    }
    end_helpers();
}
