// SPDX-License-Identifier: MIT
// How a tracer's cost grows with its work, as two curves.
//
// waits: what one tracer thread's wait costs when it finds nothing new
// (WNOHANG), for one pid, for any child, and for any child of its own
// (__WNOTHREAD), as the process's tracees multiply, all held by that thread
// or spread over several; every tracee is stopped and its stop taken.
//
// events: a parallel fork-and-exec load, W workers each running /bin/true
// RUNS times, untraced, then traced by one tracer thread and by one per
// worker, at event stops only, at the calls a seccomp filter sends to the
// tracer (the process calls, or openat), and at every system call's stops,
// each call read; by one per worker also pinned (each with its worker on a
// CPU of its own), pinned in a process of its own, or polling before it
// sleeps; and under strace -f; each time over the untraced one of the same
// round.
//
// stops: what one stop's round trip costs, as its tracee sees it, for each
// way a tracer thread can wait for it.
//
//   scale-bench waits [MAX [THREADS [CALLS]]]     (defaults 1500 15 2000)
//   scale-bench ratios [THREADS [EACH [CALLS]]]   (defaults 15 100 200)
//   scale-bench events [WORKERS [RUNS [ROUNDS]]]  (defaults: the CPUs it may use, 1000, 3)
//   scale-bench stops [WORKERS [CALLS]]           (defaults 1 20000)
//   scale-bench load WORKERS RUNS PARENT          (the load alone, as strace runs it)
//
// ratios prints only what the wait curve's growth is, from a small run: for
// a test, or for a machine under emulation, whose time is not a machine's.
//
// The tracers do as a tracer should: one tracer thread per family of
// tracees, its waits limited to its own (__WNOTHREAD), every request made
// from it. Every child dies with the thread that forked it, and a tracee
// with its tracer, on any path, a signal's to the process group included;
// what strace forks is ended by the bench, when a signal would end it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static void die(const char *what)
{
    perror(what);
    exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
}

static void die_with(const char *what, int error)
{
    errno = error;
    die(what);
}

static int64_t now_ns()
{
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static int64_t thread_cpu_ns()
{
    struct timespec ts {};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// In a new child: it dies with the thread that forked it, and ends at once
// if that thread has gone already (then the child has a new parent).
static void die_with_parent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent) {
        _exit(127);
    }
}

// A child of the calling thread, traced by it and stopped; its stop taken.
static pid_t start_tracee(pid_t self)
{
    const pid_t pid = fork();
    if (pid == -1) {
        die("fork");
    }
    if (pid == 0) {
        die_with_parent(self);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
            _exit(127);
        }
        (void)kill(getpid(), SIGSTOP);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, __WALL) == -1) {
        if (errno != EINTR) {
            die("waitpid for a new tracee");
        }
    }
    if (!WIFSTOPPED(status)) {
        (void)fprintf(stderr, "a new tracee did not stop (status 0x%x)\n", static_cast<unsigned>(status));
        exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
    }
    return pid;
}

static void end_tracee(pid_t pid)
{
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, __WALL) == -1 && errno == EINTR) {
    }
}

// The waits, each made from the thread that holds the tracees. pid -1 means
// any child; the first tracee of the thread otherwise.
struct wait_kind {
    const char *name;
    bool any;
    int options;
};
static const struct wait_kind wait_kinds[] = {
    {"pid", false, 0},
    {"any", true, 0},
    {"own", true, __WNOTHREAD},
};
enum { KINDS = sizeof wait_kinds / sizeof wait_kinds[0] };

// One layout: threads tracer threads, each holding each tracees. The first
// thread measures, the others wait at the barriers, holding theirs.
struct layout {
    int threads;
    int each;
    long calls;
    pid_t self;
    pthread_barrier_t held;
    pthread_barrier_t measured;
    double median_us[KINDS];
};

static double median_wait_us(const struct wait_kind *kind, pid_t first, long calls)
{
    const pid_t pid = kind->any ? -1 : first;
    std::vector<int64_t> times(static_cast<size_t>(calls));
    for (int64_t &slot : times) {
        int status = 0;
        const int64_t start = now_ns();
        const pid_t got = waitpid(pid, &status, WNOHANG | __WALL | kind->options);
        slot = now_ns() - start;
        // Every stop was taken: any answer but "nothing new" is a change
        // the bench did not make.
        if (got != 0) {
            if (got == -1) {
                die("waitpid");
            }
            (void)fprintf(stderr, "waitpid(%s) reported pid %d, status 0x%x\n", kind->name, static_cast<int>(got),
                          static_cast<unsigned>(status));
            exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
        }
    }
    std::sort(times.begin(), times.end());
    return static_cast<double>(times[times.size() / 2]) / 1000.0;
}

struct holder {
    struct layout *layout;
    bool measures;
};

static void *hold(void *arg)
{
    auto *h = static_cast<struct holder *>(arg);
    struct layout *l = h->layout;
    std::vector<pid_t> pids(static_cast<size_t>(l->each));
    std::generate(pids.begin(), pids.end(), [l] {
        return start_tracee(l->self);
    });
    (void)pthread_barrier_wait(&l->held);
    if (h->measures) {
        for (int k = 0; k < KINDS; k++) {
            // A first pass warms the paths and the lists up.
            (void)median_wait_us(&wait_kinds[k], pids[0], std::min(l->calls, 100L));
            l->median_us[k] = median_wait_us(&wait_kinds[k], pids[0], l->calls);
        }
    }
    (void)pthread_barrier_wait(&l->measured);
    for (const pid_t pid : pids) {
        end_tracee(pid);
    }
    return nullptr;
}

static void measure_layout(struct layout *l)
{
    l->self = getpid();
    int error = pthread_barrier_init(&l->held, nullptr, static_cast<unsigned>(l->threads));
    if (error == 0) {
        error = pthread_barrier_init(&l->measured, nullptr, static_cast<unsigned>(l->threads));
    }
    if (error != 0) {
        die_with("pthread_barrier_init", error);
    }
    std::vector<pthread_t> threads(static_cast<size_t>(l->threads));
    std::vector<struct holder> holders(static_cast<size_t>(l->threads));
    for (size_t i = 0; i < threads.size(); i++) {
        holders[i] = {l, i == 0};
        error = pthread_create(&threads[i], nullptr, hold, &holders[i]);
        if (error != 0) {
            die_with("pthread_create", error);
        }
    }
    for (const pthread_t thread : threads) {
        (void)pthread_join(thread, nullptr);
    }
    (void)pthread_barrier_destroy(&l->held);
    (void)pthread_barrier_destroy(&l->measured);
}

static void print_layout(const struct layout *l)
{
    (void)printf("%d\t%d\t%d", l->threads, l->each, l->threads * l->each);
    for (const double median : l->median_us) {
        (void)printf("\t%.3f", median);
    }
    (void)printf("\n");
    (void)fflush(stdout);
}

// 1, 2, 5, 10, 20, 50 ... up to most, and most itself.
static std::vector<int> counts_up_to(int most)
{
    std::vector<int> counts;
    for (int decade = 1; decade <= most; decade *= 10) {
        for (const int step : {1, 2, 5}) {
            if (step * decade < most) {
                counts.push_back(step * decade);
            }
        }
    }
    counts.push_back(most);
    return counts;
}

static int waits(long most_arg, long threads_arg, long calls)
{
    const int most = static_cast<int>(most_arg);
    const int threads = static_cast<int>(threads_arg);
    (void)printf("# median of %ld waits that find nothing new (WNOHANG|__WALL), from the first tracer thread, in us;\n"
                 "# pid: waitpid(its first tracee), any: waitpid(-1), own: waitpid(-1) with __WNOTHREAD\n",
                 calls);
    (void)printf("threads\teach\ttracees\tpid\tany\town\n");
    for (const int spread : {1, threads}) {
        if (spread == threads && (threads == 1 || most < threads)) {
            break;
        }
        for (const int each : counts_up_to(most / spread)) {
            struct layout l {};
            l.threads = spread;
            l.each = each;
            l.calls = calls;
            measure_layout(&l);
            print_layout(&l);
        }
    }
    return 0;
}

// The growth alone, from three layouts: one tracee, each alone, and each on
// every one of threads, so that the first thread's wait for any child meets
// all of them.
static int ratios(long threads_arg, long each_arg, long calls)
{
    const int threads = static_cast<int>(threads_arg);
    const int each = static_cast<int>(each_arg);
    struct layout one {};
    struct layout alone {};
    struct layout spread {};
    const struct {
        struct layout *layout;
        int threads;
        int each;
    } layouts[] = {{&one, 1, 1}, {&alone, 1, each}, {&spread, threads, each}};
    for (const auto &row : layouts) {
        row.layout->threads = row.threads;
        row.layout->each = row.each;
        row.layout->calls = calls;
        measure_layout(row.layout);
    }
    // A slow moment of the machine's (an emulator's on a busy host, above
    // all) only makes waits slower: the one tracee's are measured again
    // last, and the faster of the two kept, so that a slow start cannot
    // hide the growth.
    struct layout again {};
    again.threads = 1;
    again.each = 1;
    again.calls = calls;
    measure_layout(&again);
    for (int k = 0; k < KINDS; k++) {
        one.median_us[k] = std::min(one.median_us[k], again.median_us[k]);
    }
    (void)printf("threads\teach\ttracees\tpid\tany\town\n");
    for (const auto &row : layouts) {
        print_layout(row.layout);
    }
    const int all = threads * each;
    (void)printf("ratio pid-growth %.3f waitpid(pid) with %d tracees over 1\n", spread.median_us[0] / one.median_us[0],
                 all);
    (void)printf("ratio any-growth %.3f waitpid(-1) with %d tracees over 1\n", spread.median_us[1] / one.median_us[1],
                 all);
    (void)printf("ratio own-over-any %.3f with %d of its own among %d, waitpid(-1) with __WNOTHREAD over without\n",
                 spread.median_us[2] / spread.median_us[1], each, all);
    (void)printf("ratio own-over-alone %.3f waitpid(-1) with __WNOTHREAD, %d of its own among %d over %d alone\n",
                 spread.median_us[2] / alone.median_us[2], each, all, each);
    return 0;
}

// One worker: RUNS forks, each child running /bin/true, each waited for.
static void run_worker(long runs)
{
    for (long run = 0; run < runs; run++) {
        const pid_t pid = fork();
        if (pid == -1) {
            _exit(2);
        }
        if (pid == 0) {
            execl("/bin/true", "/bin/true", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) == -1) {
            if (errno != EINTR) {
                _exit(2);
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            _exit(3);
        }
    }
    _exit(0);
}

static bool worker_failed(int status)
{
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// The untraced load: workers forked and waited for by the calling thread;
// how many failed.
static int run_load(int workers, long runs)
{
    const pid_t self = getpid();
    for (int i = 0; i < workers; i++) {
        const pid_t pid = fork();
        if (pid == -1) {
            die("fork");
        }
        if (pid == 0) {
            die_with_parent(self);
            run_worker(runs);
        }
    }
    int failed = 0;
    for (;;) {
        int status = 0;
        if (waitpid(-1, &status, 0) == -1) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ECHILD) {
                return failed;
            }
            die("waitpid for a worker");
        }
        failed += worker_failed(status);
    }
}

// What stops a tracee: its events alone, the calls that a seccomp filter
// sends to its tracer (SECCOMP_RET_TRACE), or every system call's entry and
// exit. The process calls are those that strace's trace=process names.
static const long process_calls[] = {
    __NR_clone,
    __NR_clone3,
    __NR_execve,
    __NR_execveat,
    __NR_exit,
    __NR_exit_group,
    __NR_wait4,
    __NR_waitid,
    __NR_kill,
    __NR_tkill,
    __NR_tgkill,
    __NR_rt_sigqueueinfo,
    __NR_rt_tgsigqueueinfo,
#ifdef __NR_fork
    __NR_fork,
#endif
#ifdef __NR_vfork
    __NR_vfork,
#endif
#ifdef __NR_waitpid
    __NR_waitpid,
#endif
};
static const long openat_calls[] = {__NR_openat};
static const long getppid_calls[] = {__NR_getppid};

struct stop_kind {
    const char *name;
    const long *calls;  // the filter's, or none
    size_t count;
    bool every_call;
    bool traced;
};
enum stops { EVENTS, PROCESS, OPENAT, SYSCALLS, GETPPID, UNTRACED };
static const struct stop_kind stop_kinds[] = {
    {"events", nullptr, 0, false, true},
    {"process", process_calls, sizeof process_calls / sizeof process_calls[0], false, true},
    {"openat", openat_calls, 1, false, true},
    {"all", nullptr, 0, true, true},
    {"getppid", getppid_calls, 1, false, true},
    {"none", nullptr, 0, false, false},
};

// The ABI whose calls the filter judges: another's pass untraced.
#if defined(__x86_64__)
static const unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
static const unsigned native_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
static const unsigned native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
static const unsigned native_arch = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
static const unsigned native_arch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static const unsigned native_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
static const unsigned native_arch = AUDIT_ARCH_S390X;
#else
#error "no seccomp architecture is known for this target"
#endif

static struct sock_filter bpf(unsigned code, size_t jump_true, size_t jump_false, unsigned k)
{
    return {static_cast<__u16>(code), static_cast<__u8>(jump_true), static_cast<__u8>(jump_false), k};
}

// The kind's calls go to the tracer, every other call runs on: built before
// the fork, as the child of a threaded process must not allocate.
static std::vector<struct sock_filter> tracing_filter(const struct stop_kind *kind)
{
    const size_t count = kind->count;
    std::vector<struct sock_filter> program = {
        bpf(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(struct seccomp_data, arch)),
        bpf(BPF_JMP | BPF_JEQ | BPF_K, 0, count + 1, native_arch),
        bpf(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(struct seccomp_data, nr)),
    };
    for (size_t i = 0; i < count; i++) {
        program.push_back(bpf(BPF_JMP | BPF_JEQ | BPF_K, count - i, 0, static_cast<unsigned>(kind->calls[i])));
    }
    program.push_back(bpf(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW));
    program.push_back(bpf(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_TRACE));
    return program;
}

// How a tracer thread waits for its tracees' stops: asleep in the wait, on
// the CPU of the family it forks, or asking again without sleeping for up
// to POLL_NS first, as long as a tracee's work between two stops may take;
// or pinned as well, in a process of its own. Every stop takes the lock of
// its tracer's signal handlers, which a process's threads share.
enum waiting { SLEEPS, PINNED, POLLS, PROCESSES };
enum { POLL_NS = 50000 };

struct family_tracer {
    pthread_t thread;
    int workers;
    long runs;
    const struct stop_kind *stops;
    struct sock_fprog filter;  // none when its length is 0
    enum waiting waiting;
    pid_t self;
    int cpu;
    int64_t *times;  // where its workers time their calls, or none for the load
    long stopped;
    int failed;
    int64_t cpu_ns;
    long sleeps;
};

static bool stop_signal(int signo)
{
    return signo == SIGSTOP || signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
}

// A worker of the stops: CALLS calls that its tracer stops, each timed by
// the worker itself into memory that the bench shares.
static void time_calls(int64_t *times, long calls)
{
    for (long i = 0; i < calls; i++) {
        const int64_t start = now_ns();
        (void)syscall(__NR_getppid);
        times[i] = now_ns() - start;
    }
    _exit(0);
}

// A new worker of the family, stopped once traced until its tracer has set
// its options; then under its filter, which all it starts inherits.
static void start_worker(const struct family_tracer *t, int index)
{
    die_with_parent(t->self);
    if (t->stops->traced) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
            _exit(127);
        }
        (void)kill(getpid(), SIGSTOP);
    }
    if (t->filter.len != 0 && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
                               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &t->filter) == -1)) {
        _exit(126);
    }
    if (t->times != nullptr) {
        time_calls(t->times + index * t->runs, t->runs);
    }
    run_worker(t->runs);
}

// A wait for any of the thread's own tracees, polled first if it polls.
static pid_t wait_own(int *status, enum waiting waiting)
{
    if (waiting == POLLS) {
        const int64_t until = now_ns() + POLL_NS;
        do {
            const pid_t pid = waitpid(-1, status, __WALL | __WNOTHREAD | WNOHANG);
            if (pid != 0) {
                return pid;
            }
        } while (now_ns() < until);
    }
    return waitpid(-1, status, __WALL | __WNOTHREAD);
}

// A tracer thread: forks its workers, traces them and all they start, and
// continues every stop until none of its tracees is left. A stop signal is
// its own job's: the tracer stops with it, which holds the tracees at their
// next stop, and injected it could stop a tracee after the SIGCONT that
// ends the job's stop has come.
static void *trace_family(void *arg)
{
    auto *t = static_cast<struct family_tracer *>(arg);
    const int64_t cpu_start = thread_cpu_ns();
    // Pinned, the thread and the family it forks share one CPU.
    if (t->cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(t->cpu, &set);
        const int error = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        if (error != 0) {
            die_with("pthread_setaffinity_np", error);
        }
    }
    const enum __ptrace_request resume = t->stops->every_call ? PTRACE_SYSCALL : PTRACE_CONT;
    long options =
        PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (t->stops->every_call) {
        options |= PTRACE_O_TRACESYSGOOD;
    }
    if (t->filter.len != 0) {
        options |= PTRACE_O_TRACESECCOMP;
    }
    std::vector<pid_t> workers(static_cast<size_t>(t->workers));
    for (size_t i = 0; i < workers.size(); i++) {
        const pid_t pid = fork();
        if (pid == -1) {
            die("fork");
        }
        if (pid == 0) {
            start_worker(t, static_cast<int>(i));
        }
        workers[i] = pid;
        if (!t->stops->traced) {
            continue;
        }
        int status = 0;
        while (waitpid(pid, &status, __WALL) == -1) {
            if (errno != EINTR) {
                die("waitpid for a new worker");
            }
        }
        if (!WIFSTOPPED(status) || ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) == -1 ||
            ptrace(resume, pid, nullptr, nullptr) == -1) {
            die("starting a traced worker");
        }
    }
    struct __ptrace_syscall_info info {};
    for (;;) {
        int status = 0;
        const pid_t pid = wait_own(&status, t->waiting);
        if (pid == -1) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ECHILD) {
                break;
            }
            die("waitpid for a tracee");
        }
        if (!WIFSTOPPED(status)) {
            if (std::find(workers.begin(), workers.end(), pid) != workers.end()) {
                t->failed += worker_failed(status);
            }
            continue;
        }
        t->stopped++;
        const int signo = WSTOPSIG(status);
        int inject = 0;
        if (signo == (SIGTRAP | 0x80) || status >> 16 == PTRACE_EVENT_SECCOMP) {
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
                die("PTRACE_GET_SYSCALL_INFO");
            }
        } else if (status >> 16 == 0 && !stop_signal(signo)) {
            inject = signo;
        }
        // A tracee killed meanwhile is gone (ESRCH); its end is still to come.
        if (ptrace(resume, pid, nullptr, inject) == -1 && errno != ESRCH) {
            die("restarting a tracee");
        }
    }
    t->cpu_ns = thread_cpu_ns() - cpu_start;
    // How often its waits slept, each a wake-up to come.
    struct rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) == -1) {
        die("getrusage");
    }
    t->sleeps = usage.ru_nvcsw;
    return nullptr;
}

struct traced {
    long stops;
    int failed;
    int64_t tracer_cpu_ns;
    long sleeps;
};

// The i-th CPU this process may use, round the set.
static int nth_cpu(int i)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == -1) {
        die("sched_getaffinity");
    }
    int n = i % CPU_COUNT(&allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed) && n-- == 0) {
            return cpu;
        }
    }
    return -1;
}

// The workers traced by tracers threads, shared out between them; each
// worker runs the load, or times its calls into times.
static struct traced run_traced(int workers, long runs, int tracers, enum stops stops, enum waiting waiting,
                                int64_t *times)
{
    std::vector<struct sock_filter> filter;
    if (stop_kinds[stops].calls != nullptr) {
        filter = tracing_filter(&stop_kinds[stops]);
    }
    // Shared, so that a tracer in a process of its own gives back its counts.
    const size_t family_bytes = static_cast<size_t>(tracers) * sizeof(struct family_tracer);
    void *memory = mmap(nullptr, family_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        die("mmap");
    }
    struct family_tracer *family = static_cast<struct family_tracer *>(memory);
    int first = 0;
    for (int i = 0; i < tracers; i++) {
        struct family_tracer &t = family[i];
        t = {};
        t.workers = workers / tracers + (i < workers % tracers);
        t.runs = runs;
        t.stops = &stop_kinds[stops];
        t.filter = {static_cast<unsigned short>(filter.size()), filter.data()};
        t.waiting = waiting;
        t.self = getpid();
        t.cpu = waiting == PINNED || waiting == PROCESSES ? nth_cpu(i) : -1;
        t.times = times == nullptr ? nullptr : times + static_cast<ptrdiff_t>(first) * runs;
        first += t.workers;
    }
    std::vector<pid_t> processes;
    for (int i = 0; i < tracers; i++) {
        struct family_tracer &t = family[i];
        if (waiting != PROCESSES) {
            const int error = pthread_create(&t.thread, nullptr, trace_family, &t);
            if (error != 0) {
                die_with("pthread_create", error);
            }
            continue;
        }
        const pid_t pid = fork();
        if (pid == -1) {
            die("fork");
        }
        if (pid == 0) {
            die_with_parent(t.self);
            t.self = getpid();
            (void)trace_family(&t);
            _exit(0);
        }
        processes.push_back(pid);
    }
    for (const pid_t pid : processes) {
        int status = 0;
        while (waitpid(pid, &status, 0) == -1) {
            if (errno != EINTR) {
                die("waitpid for a tracer process");
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            (void)fprintf(stderr, "a tracer process ended with status 0x%x\n", static_cast<unsigned>(status));
            exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
        }
    }
    struct traced sum = {0, 0, 0, 0};
    for (int i = 0; i < tracers; i++) {
        const struct family_tracer &t = family[i];
        if (waiting != PROCESSES) {
            (void)pthread_join(t.thread, nullptr);
        }
        sum.stops += t.stopped;
        sum.failed += t.failed;
        sum.tracer_cpu_ns += t.cpu_ns;
        sum.sleeps += t.sleeps;
    }
    if (munmap(memory, family_bytes) == -1) {
        die("munmap");
    }
    return sum;
}

// Kills and reaps every child of the calling thread, those that come back to
// it meanwhile included, until none is left.
// SIGKILL to each process that a /proc children file lists.
static void kill_listed(const char *path)
{
    FILE *children = fopen(path, "r");
    if (children == nullptr) {
        die(path);
    }
    std::string text;
    char chunk[4096];
    for (size_t got = 0; (got = fread(chunk, 1, sizeof chunk, children)) > 0;) {
        text.append(chunk, got);
    }
    (void)fclose(children);
    for (const char *next = text.c_str(); *next != '\0';) {
        char *end = nullptr;
        const long child = strtol(next, &end, 10);
        if (end == next) {
            break;
        }
        (void)kill(static_cast<pid_t>(child), SIGKILL);
        next = end;
    }
}

static void end_children()
{
    for (;;) {
        kill_listed("/proc/thread-self/children");
        const pid_t got = waitpid(-1, nullptr, __WALL | WNOHANG);
        if (got == -1 && errno == ECHILD) {
            return;
        }
        if (got == -1 && errno != EINTR) {
            die("waitpid for a child left behind");
        }
        if (got == 0) {
            const struct timespec pause = {0, 1000000};
            (void)nanosleep(&pause, nullptr);
        }
    }
}

// Ends strace, whose children die first: one that strace has forked but
// not yet traced would run on without it, into a call that strace's own
// seccomp filter sends to a tracer that is gone, and say that the call
// failed. Stopped, strace forks nothing more. Whether strace was reaped
// meanwhile, with its status.
static bool end_strace(pid_t pid, int *status)
{
    (void)kill(pid, SIGSTOP);
    pid_t got = 0;
    while ((got = waitpid(pid, status, WUNTRACED)) == -1 && errno == EINTR) {
    }
    if (got == -1) {
        die("waitpid for strace");
    }
    if (!WIFSTOPPED(*status)) {
        return true;
    }
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    kill_listed(children.c_str());
    (void)kill(pid, SIGKILL);
    return false;
}

// The same load under strace, which starts it as this program's load mode;
// its exit status, 127 when strace could not be run. strace, killed, leaves
// behind the children it forks before they exec (to start the load, and to
// try the kernel out), and none of them dies with it: so the bench is their
// subreaper meanwhile, and a signal that would end it is taken here first,
// to kill strace and all that comes back (a signal ignored stays ignored).
// Only SIGKILL to the bench alone still leaves them to its own subreaper.
static int run_strace(int workers, long runs, const char *const *options)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length == -1) {
        die("readlink /proc/self/exe");
    }
    self[length] = '\0';
    sigset_t waited;
    sigset_t before;
    if (sigemptyset(&waited) == -1 || sigaddset(&waited, SIGCHLD) == -1) {
        die("sigaddset");
    }
    for (const int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        struct sigaction action {};
        if (sigaction(signo, nullptr, &action) == -1) {
            die("sigaction");
        }
        if (action.sa_handler == SIG_DFL && sigaddset(&waited, signo) == -1) {
            die("sigaddset");
        }
    }
    int error = pthread_sigmask(SIG_BLOCK, &waited, &before);
    if (error != 0) {
        die_with("pthread_sigmask", error);
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) {
        die("prctl PR_SET_CHILD_SUBREAPER");
    }
    const pid_t me = getpid();
    const pid_t pid = fork();
    if (pid == -1) {
        die("fork");
    }
    if (pid == 0) {
        die_with_parent(me);
        if (pthread_sigmask(SIG_SETMASK, &before, nullptr) != 0) {
            _exit(127);
        }
        const std::string load_workers = std::to_string(workers);
        const std::string load_runs = std::to_string(runs);
        const std::string parent = std::to_string(getpid());
        std::vector<const char *> argv = {"strace", "-f", "-qq", "-o", "/dev/null"};
        for (; *options != nullptr; options++) {
            argv.push_back(*options);
        }
        argv.insert(argv.end(), {self, "load", load_workers.c_str(), load_runs.c_str(), parent.c_str(), nullptr});
        (void)execvp("strace", const_cast<char *const *>(argv.data()));
        perror("strace");
        _exit(127);
    }
    int status = 0;
    int ended_by = 0;
    for (;;) {
        const int signo = ended_by != 0 ? 0 : sigwaitinfo(&waited, nullptr);
        if (signo == -1) {
            if (errno != EINTR) {
                die("sigwaitinfo");
            }
        } else if (signo != 0 && signo != SIGCHLD) {
            ended_by = signo;
            if (end_strace(pid, &status)) {
                break;
            }
        }
        const pid_t got = waitpid(pid, &status, ended_by != 0 ? 0 : WNOHANG);
        if (got == -1 && errno != EINTR) {
            die("waitpid for strace");
        }
        if (got == pid) {
            break;
        }
    }
    end_children();
    if (prctl(PR_SET_CHILD_SUBREAPER, 0) == -1) {
        die("prctl PR_SET_CHILD_SUBREAPER");
    }
    // Nothing is left: the signal ends the bench as it would have.
    if (ended_by != 0) {
        (void)raise(ended_by);
    }
    error = pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
        die_with("pthread_sigmask", error);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The runs of one round, the untraced one first: 0 tracers means the
// untraced load, -1 one tracer thread per worker, and strace_options (its
// options beyond -f -qq -o /dev/null) strace's, which stops as stops says.
// Pinned, a worker and its children run faster untraced too: a row says by
// how much.
struct event_run {
    const char *name;
    int tracers;
    enum stops stops;
    const char *const *strace_options;
    enum waiting waiting;
};
static const char *const strace_process[] = {"--seccomp-bpf", "-e", "trace=process", nullptr};
static const char *const strace_openat[] = {"--seccomp-bpf", "-e", "trace=openat", nullptr};
static const char *const strace_all[] = {nullptr};
// clang-format off
static const struct event_run event_runs[] = {
    {"untraced", 0, EVENTS, nullptr, SLEEPS},
    {"untraced-pinned", -1, UNTRACED, nullptr, PINNED},
    {"events-1", 1, EVENTS, nullptr, SLEEPS},
    {"events-N", -1, EVENTS, nullptr, SLEEPS},
    {"events-N-pinned", -1, EVENTS, nullptr, PINNED},
    {"events-N-poll", -1, EVENTS, nullptr, POLLS},
    {"events-N-processes", -1, EVENTS, nullptr, PROCESSES},
    {"seccomp-1", 1, PROCESS, nullptr, SLEEPS},
    {"seccomp-N", -1, PROCESS, nullptr, SLEEPS},
    {"seccomp-N-pinned", -1, PROCESS, nullptr, PINNED},
    {"seccomp-N-processes", -1, PROCESS, nullptr, PROCESSES},
    {"strace-process", 0, PROCESS, strace_process, SLEEPS},
    {"openat-1", 1, OPENAT, nullptr, SLEEPS},
    {"openat-N", -1, OPENAT, nullptr, SLEEPS},
    {"openat-N-pinned", -1, OPENAT, nullptr, PINNED},
    {"openat-N-processes", -1, OPENAT, nullptr, PROCESSES},
    {"strace-openat", 0, OPENAT, strace_openat, SLEEPS},
    {"syscalls-1", 1, SYSCALLS, nullptr, SLEEPS},
    {"syscalls-N", -1, SYSCALLS, nullptr, SLEEPS},
    {"syscalls-N-pinned", -1, SYSCALLS, nullptr, PINNED},
    {"syscalls-N-poll", -1, SYSCALLS, nullptr, POLLS},
    {"syscalls-N-processes", -1, SYSCALLS, nullptr, PROCESSES},
    {"strace-all", 0, SYSCALLS, strace_all, SLEEPS},
};
// clang-format on
enum { EVENT_RUNS = sizeof event_runs / sizeof event_runs[0] };

struct result {
    double seconds;
    long stops;
    double tracer_cpu_s;
    long sleeps;
    bool ran;
};

static void fail_workers(const char *name, int failed, int workers)
{
    if (failed != 0) {
        (void)fprintf(stderr, "%s: %d of %d workers failed\n", name, failed, workers);
        exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
    }
}

static struct result run_once(const struct event_run *r, int workers, long runs)
{
    struct result out = {0, 0, 0, 0, true};
    int failed = 0;
    const int64_t start = now_ns();
    if (r->strace_options != nullptr) {
        const int status = run_strace(workers, runs, r->strace_options);
        out.ran = status != 127;
        if (status != 0 && out.ran) {
            (void)fprintf(stderr, "%s: strace ended with status %d\n", r->name, status);
            exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
        }
    } else if (r->tracers == 0) {
        failed = run_load(workers, runs);
    } else {
        const struct traced t =
            run_traced(workers, runs, r->tracers == -1 ? workers : r->tracers, r->stops, r->waiting, nullptr);
        failed = t.failed;
        out.stops = t.stops;
        out.sleeps = t.sleeps;
        out.tracer_cpu_s = static_cast<double>(t.tracer_cpu_ns) / 1e9;
    }
    out.seconds = static_cast<double>(now_ns() - start) / 1e9;
    fail_workers(r->name, failed, workers);
    return out;
}

// Each way a tracer thread per worker can wait, for the stops mode.
struct stop_design {
    const char *name;
    enum waiting waiting;
};
static const struct stop_design stop_designs[] = {
    {"sleeps", SLEEPS}, {"pinned", PINNED}, {"polls", POLLS}, {"processes", PROCESSES}};
static const enum stops stop_modes[] = {GETPPID, SYSCALLS};

struct stop_cost {
    double median_us;
    double p99_us;
    double tracer_cpu_us;  // a stop's share of its tracer thread's CPU
    double sleeps;         // its tracer thread's sleeps per stop
};

// Shared memory for every worker's timed calls: the bench reads what its
// children write.
static int64_t *shared_times(int workers, long calls)
{
    void *memory = mmap(nullptr, static_cast<size_t>(workers) * static_cast<size_t>(calls) * sizeof(int64_t),
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        die("mmap");
    }
    return static_cast<int64_t *>(memory);
}

static double quantile(std::vector<double> *values, size_t per_hundred)
{
    const size_t at = std::min(values->size() - 1, values->size() * per_hundred / 100);
    std::nth_element(values->begin(), values->begin() + static_cast<ptrdiff_t>(at), values->end());
    return (*values)[at];
}

// The calls' times of one run: each worker with a tracer thread of its own,
// or untraced; each call's time over its stops, less the untraced median.
static struct stop_cost time_stops(int workers, long calls, enum stops stops, enum waiting waiting, double untraced_us)
{
    int64_t *times = shared_times(workers, calls);
    const struct traced t = run_traced(workers, calls, workers, stops, waiting, times);
    fail_workers(stop_kinds[stops].name, t.failed, workers);
    const double per_call = stop_kinds[stops].every_call ? 2 : stop_kinds[stops].traced ? 1 : 0;
    std::vector<double> costs(static_cast<size_t>(workers) * static_cast<size_t>(calls));
    for (size_t i = 0; i < costs.size(); i++) {
        const double us = static_cast<double>(times[i]) / 1000.0;
        costs[i] = per_call == 0 ? us : (us - untraced_us) / per_call;
    }
    if (munmap(times, costs.size() * sizeof(int64_t)) == -1) {
        die("munmap");
    }
    const double stopped = t.stops == 0 ? 1 : static_cast<double>(t.stops);
    return {quantile(&costs, 50), quantile(&costs, 99), static_cast<double>(t.tracer_cpu_ns) / 1000.0 / stopped,
            static_cast<double>(t.sleeps) / stopped};
}

// The cheapest round trip of one stop that a design gives one worker: what
// each stop of a load must cost at least.
static double cheapest_stop_us(long calls)
{
    const double untraced_us = time_stops(1, calls, UNTRACED, SLEEPS, 0).median_us;
    double cheapest = 0;
    for (const struct stop_design &d : stop_designs) {
        const double us = time_stops(1, calls, GETPPID, d.waiting, untraced_us).median_us;
        cheapest = &d == stop_designs ? us : std::min(cheapest, us);
    }
    return cheapest;
}

static int stops(long workers_arg, long calls, long /*unused*/)
{
    const int workers = static_cast<int>(workers_arg);
    const double untraced_us = time_stops(workers, calls, UNTRACED, SLEEPS, 0).median_us;
    (void)printf("# a stop's round trip as its tracee sees it, in us: the time of a stopped getppid less the "
                 "untraced median (%.3f us), over the call's stops; %ld calls on each of %d workers, each with a "
                 "tracer thread of its own (in a process of its own for processes); and that thread's CPU time and "
                 "sleeps per stop\n",
                 untraced_us, calls, workers);
    (void)printf("workers\tdesign\tstopped\tstops_per_call\tmedian_us\tp99_us\ttracer_cpu_us\ttracer_sleeps\n");
    for (const enum stops mode : stop_modes) {
        for (const struct stop_design &d : stop_designs) {
            const struct stop_cost c = time_stops(workers, calls, mode, d.waiting, untraced_us);
            (void)printf("%d\t%s\t%s\t%d\t%.3f\t%.3f\t%.3f\t%.3f\n", workers, d.name, stop_kinds[mode].name,
                         stop_kinds[mode].every_call ? 2 : 1, c.median_us, c.p99_us, c.tracer_cpu_us, c.sleeps);
            (void)fflush(stdout);
        }
    }
    return 0;
}

static double median_of(std::vector<double> values)
{
    return quantile(&values, 50);
}

static int events(long most_arg, long runs, long rounds_arg)
{
    const int most = static_cast<int>(most_arg);
    const int rounds = static_cast<int>(rounds_arg);
    const long stop_calls = 2000;
    const double stop_us = cheapest_stop_us(stop_calls);
    (void)printf(
        "# %ld runs of /bin/true per worker; each time over the untraced time of its round; median of %d "
        "rounds (min-max of the ratio); the last round's stops, and its tracer threads' CPU seconds and sleeps in "
        "their waits, summed\n",
        runs, rounds);
    (void)printf("# limit: the ratio that the stops would give at %.3f us each, spread over the workers (the "
                 "cheapest median of %ld stops of one worker, scale-bench stops 1 %ld)\n",
                 stop_us, stop_calls, stop_calls);
    (void)printf(
        "workers\trun\tseconds\tratio\tratio_min\tratio_max\tstops\ttracer_cpu_s\ttracer_sleeps\tstopped\tlimit\n");
    std::vector<int> counts;
    for (int w = 1; w < most; w *= 2) {
        counts.push_back(w);
    }
    counts.push_back(most);
    bool strace_missing = false;
    for (const int workers : counts) {
        std::vector<struct result> results[EVENT_RUNS];
        for (int round = 0; round < rounds; round++) {
            for (int r = 0; r < EVENT_RUNS; r++) {
                if (event_runs[r].strace_options == nullptr || !strace_missing) {
                    results[r].push_back(run_once(&event_runs[r], workers, runs));
                    strace_missing |= !results[r].back().ran;
                }
            }
        }
        std::vector<double> untraced(results[0].size());
        std::transform(results[0].begin(), results[0].end(), untraced.begin(), [](const struct result &result) {
            return result.seconds;
        });
        const double untraced_s = median_of(untraced);
        for (int r = 0; r < EVENT_RUNS; r++) {
            std::vector<double> ratio;
            std::vector<double> seconds;
            for (size_t i = 0; i < results[r].size(); i++) {
                if (results[r][i].ran) {
                    ratio.push_back(results[r][i].seconds / results[0][i].seconds);
                    seconds.push_back(results[r][i].seconds);
                }
            }
            if (ratio.empty()) {
                continue;
            }
            const struct result &last = results[r].back();
            const auto [low, high] = std::minmax_element(ratio.begin(), ratio.end());
            const double lowest = *low;
            const double highest = *high;
            const double middle_seconds = median_of(seconds);
            const double middle_ratio = median_of(ratio);
            (void)printf("%d\t%s\t%.3f\t%.3f\t%.3f\t%.3f\t%ld\t%.3f\t%ld\t%s\t", workers, event_runs[r].name,
                         middle_seconds, middle_ratio, lowest, highest, last.stops, last.tracer_cpu_s, last.sleeps,
                         r == 0 ? stop_kinds[UNTRACED].name : stop_kinds[event_runs[r].stops].name);
            if (last.stops == 0) {
                (void)printf("-\n");
            } else {
                (void)printf("%.3f\n", 1 + static_cast<double>(last.stops) / workers * stop_us / 1e6 / untraced_s);
            }
        }
        (void)fflush(stdout);
    }
    if (strace_missing) {
        (void)fprintf(stderr, "strace could not be run: its rows are left out\n");
    }
    return 0;
}

// The load alone, as strace starts it: it dies with strace.
static int load(long workers, long runs, long parent)
{
    die_with_parent(static_cast<pid_t>(parent));
    return run_load(static_cast<int>(workers), runs) == 0 ? 0 : 1;
}

// Each mode with how many arguments it takes and their defaults: 0 for the
// CPUs this process may use, -1 for none (the argument must be given).
struct mode {
    const char *name;
    int most;
    long defaults[3];
    int (*run)(long, long, long);
    const char *arguments;
};
// clang-format off
static const struct mode modes[] = {
    {"waits", 3, {1500, 15, 2000}, waits, "[MAX [THREADS [CALLS]]]"},
    {"ratios", 3, {15, 100, 200}, ratios, "[THREADS [EACH [CALLS]]]"},
    {"events", 3, {0, 1000, 3}, events, "[WORKERS [RUNS [ROUNDS]]]"},
    {"stops", 2, {1, 20000, 1}, stops, "[WORKERS [CALLS]]"},
    {"load", 3, {-1, -1, -1}, load, "WORKERS RUNS PARENT"},
};
// clang-format on

static int usable_cpus()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == -1) {
        die("sched_getaffinity");
    }
    return CPU_COUNT(&allowed);
}

// A count from 1 up, or the default; -1 when it is wrong or missing.
static long argument(const char *text, long fallback)
{
    if (text == nullptr) {
        return fallback == 0 ? usable_cpus() : fallback;
    }
    char *end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > 100000000) {
        return -1;
    }
    return value;
}

static int print_usage(const char *program)
{
    for (const struct mode &m : modes) {
        (void)fprintf(stderr, "%s %s %s %s\n", &m == modes ? "usage:" : "      ", program, m.name, m.arguments);
    }
    return 2;
}

int main(int argc, char *argv[])
{
    // It takes no options: getopt_long names any that is given.
    const struct option none[] = {{nullptr, 0, nullptr, 0}};
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread starts
    if (getopt_long(argc, argv, "", none, nullptr) != -1 || optind == argc) {
        return print_usage(argv[0]);
    }
    const int given = argc - optind - 1;
    for (const struct mode &m : modes) {
        if (strcmp(argv[optind], m.name) != 0 || given > m.most) {
            continue;
        }
        long values[3];
        bool good = true;
        for (int i = 0; i < 3; i++) {
            values[i] = argument(i < given ? argv[optind + 1 + i] : nullptr, m.defaults[i]);
            good &= values[i] > 0;
        }
        if (good) {
            return m.run(values[0], values[1], values[2]);
        }
    }
    return print_usage(argv[0]);
}
