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
// worker, at event stops only and at every system call's stops with the
// call read (by one per worker also pinned, each with its worker on a CPU
// of its own), and under strace -f; each time over the untraced one of the
// same round.
//
//   scale-bench waits [MAX [THREADS [CALLS]]]     (defaults 1500 15 2000)
//   scale-bench ratios [THREADS [EACH [CALLS]]]   (defaults 15 100 200)
//   scale-bench events [WORKERS [RUNS [ROUNDS]]]  (defaults: the CPUs it may use, 1000, 3)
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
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

enum stops { EVENTS, SYSCALLS };

struct family_tracer {
    pthread_t thread;
    int workers;
    long runs;
    enum stops stops;
    pid_t self;
    int cpu;
    long stopped;
    int failed;
    int64_t cpu_ns;
    long sleeps;
};

static bool stop_signal(int signo)
{
    return signo == SIGSTOP || signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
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
    const enum __ptrace_request resume = t->stops == SYSCALLS ? PTRACE_SYSCALL : PTRACE_CONT;
    long options =
        PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (t->stops == SYSCALLS) {
        options |= PTRACE_O_TRACESYSGOOD;
    }
    std::vector<pid_t> workers(static_cast<size_t>(t->workers));
    for (pid_t &pid : workers) {
        pid = fork();
        if (pid == -1) {
            die("fork");
        }
        if (pid == 0) {
            die_with_parent(t->self);
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
                _exit(127);
            }
            (void)kill(getpid(), SIGSTOP);
            run_worker(t->runs);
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
        const pid_t pid = waitpid(-1, &status, __WALL | __WNOTHREAD);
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
        if (signo == (SIGTRAP | 0x80)) {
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

// The load traced by tracers threads, the workers shared out between them;
// pinned, each thread with its family on a CPU of its own.
static struct traced run_traced(int workers, long runs, int tracers, enum stops stops, bool pinned)
{
    std::vector<struct family_tracer> family(static_cast<size_t>(tracers));
    for (int i = 0; i < tracers; i++) {
        struct family_tracer &t = family[static_cast<size_t>(i)];
        t.workers = workers / tracers + (i < workers % tracers);
        t.runs = runs;
        t.stops = stops;
        t.self = getpid();
        t.cpu = pinned ? nth_cpu(i) : -1;
    }
    for (struct family_tracer &t : family) {
        const int error = pthread_create(&t.thread, nullptr, trace_family, &t);
        if (error != 0) {
            die_with("pthread_create", error);
        }
    }
    struct traced sum = {0, 0, 0, 0};
    for (struct family_tracer &t : family) {
        (void)pthread_join(t.thread, nullptr);
        sum.stops += t.stopped;
        sum.failed += t.failed;
        sum.tracer_cpu_ns += t.cpu_ns;
        sum.sleeps += t.sleeps;
    }
    return sum;
}

// Kills and reaps every child of the calling thread, those that come back to
// it meanwhile included, until none is left.
static void end_children()
{
    for (;;) {
        FILE *children = fopen("/proc/thread-self/children", "r");
        if (children == nullptr) {
            die("/proc/thread-self/children");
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
            (void)kill(pid, SIGKILL);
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
// options beyond -f -qq -o /dev/null) strace's.
struct event_run {
    const char *name;
    int tracers;
    enum stops stops;
    const char *const *strace_options;
    bool pinned;
};
static const char *const strace_process[] = {"--seccomp-bpf", "-e", "trace=process", nullptr};
static const char *const strace_all[] = {nullptr};
// clang-format off
static const struct event_run event_runs[] = {
    {"untraced", 0, EVENTS, nullptr, false},
    {"events-1", 1, EVENTS, nullptr, false},
    {"events-N", -1, EVENTS, nullptr, false},
    {"strace-process", 0, EVENTS, strace_process, false},
    {"syscalls-1", 1, SYSCALLS, nullptr, false},
    {"syscalls-N", -1, SYSCALLS, nullptr, false},
    {"syscalls-N-pinned", -1, SYSCALLS, nullptr, true},
    {"strace-all", 0, SYSCALLS, strace_all, false},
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
        const struct traced t = run_traced(workers, runs, r->tracers == -1 ? workers : r->tracers, r->stops, r->pinned);
        failed = t.failed;
        out.stops = t.stops;
        out.sleeps = t.sleeps;
        out.tracer_cpu_s = static_cast<double>(t.tracer_cpu_ns) / 1e9;
    }
    out.seconds = static_cast<double>(now_ns() - start) / 1e9;
    if (failed != 0) {
        (void)fprintf(stderr, "%s: %d of %d workers failed\n", r->name, failed, workers);
        exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
    }
    return out;
}

static int events(long most_arg, long runs, long rounds_arg)
{
    const int most = static_cast<int>(most_arg);
    const int rounds = static_cast<int>(rounds_arg);
    (void)printf(
        "# %ld runs of /bin/true per worker; each time over the untraced time of its round; median of %d "
        "rounds (min-max of the ratio); the last round's stops, and its tracer threads' CPU seconds and sleeps in "
        "their waits, summed\n",
        runs, rounds);
    (void)printf("workers\trun\tseconds\tratio\tratio_min\tratio_max\tstops\ttracer_cpu_s\ttracer_sleeps\n");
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
            const size_t middle = ratio.size() / 2;
            const struct result &last = results[r].back();
            const auto [low, high] = std::minmax_element(ratio.begin(), ratio.end());
            const double lowest = *low;
            const double highest = *high;
            std::nth_element(ratio.begin(), ratio.begin() + static_cast<long>(middle), ratio.end());
            std::nth_element(seconds.begin(), seconds.begin() + static_cast<long>(middle), seconds.end());
            (void)printf("%d\t%s\t%.3f\t%.3f\t%.3f\t%.3f\t%ld\t%.3f\t%ld\n", workers, event_runs[r].name,
                         seconds[middle], ratio[middle], lowest, highest, last.stops, last.tracer_cpu_s, last.sleeps);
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

// Each mode with its arguments' defaults: 0 for the CPUs this process may
// use, -1 for none (the argument must be given).
struct mode {
    const char *name;
    long defaults[3];
    int (*run)(long, long, long);
    const char *arguments;
};
// clang-format off
static const struct mode modes[] = {
    {"waits", {1500, 15, 2000}, waits, "[MAX [THREADS [CALLS]]]"},
    {"ratios", {15, 100, 200}, ratios, "[THREADS [EACH [CALLS]]]"},
    {"events", {0, 1000, 3}, events, "[WORKERS [RUNS [ROUNDS]]]"},
    {"load", {-1, -1, -1}, load, "WORKERS RUNS PARENT"},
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

int main(int argc, char *argv[])
{
    for (const struct mode &m : modes) {
        if (argc < 2 || strcmp(argv[1], m.name) != 0 || argc > 5) {
            continue;
        }
        long values[3];
        bool good = true;
        for (int i = 0; i < 3; i++) {
            values[i] = argument(i + 2 < argc ? argv[i + 2] : nullptr, m.defaults[i]);
            good &= values[i] > 0;
        }
        if (good) {
            return m.run(values[0], values[1], values[2]);
        }
    }
    for (const struct mode &m : modes) {
        (void)fprintf(stderr, "%s %s %s %s\n", &m == modes ? "usage:" : "      ", argv[0], m.name, m.arguments);
    }
    return 2;
}
