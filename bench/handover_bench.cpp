// SPDX-License-Identifier: MIT
// What handing a ptrace request to the tracer thread costs: the request made
// on the tracer thread itself, against the same request handed to it from
// another thread, and the floor, an empty round trip between the two threads,
// for each way of waking the thread. The tracer thread runs on the first CPU
// of the affinity set and the caller on the second (choose them with
// taskset). Then the tracer thread's CPU time over an idle second.
//
//   handover-bench [CALLS]      (default 100000 calls per row, at least 4)
#include "handover.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <elf.h>
#include <getopt.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static long peeked_word = 42;  // the child's copy is read

static int64_t now_ns()
{
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static void die(const char *what, int error)
{
    errno = error;
    perror(what);
    exit(1);  // NOLINT(concurrency-mt-unsafe): ends every thread at once
}

// The alternatives to the example's futex mailbox, each one waiter per box.
enum wake_kind { FUTEX, EVENTFD, CONDVAR };
static const char *const wake_names[] = {"futex", "eventfd", "condition variable"};

struct box {
    enum wake_kind kind;
    struct mailbox futex_box;
    int fd;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int posted;
};

static void box_init(struct box *b, enum wake_kind kind)
{
    b->kind = kind;
    b->futex_box.word.store(0);
    b->posted = 0;
    b->fd = eventfd(0, EFD_CLOEXEC);
    if (b->fd == -1) {
        die("eventfd", errno);
    }
    (void)pthread_mutex_init(&b->lock, nullptr);
    (void)pthread_cond_init(&b->cond, nullptr);
}

static void box_post(struct box *b)
{
    const uint64_t one = 1;
    switch (b->kind) {
    case FUTEX:
        mailbox_post(&b->futex_box);
        break;
    case EVENTFD:
        if (write(b->fd, &one, sizeof one) != sizeof one) {
            die("write to eventfd", errno);
        }
        break;
    case CONDVAR:
        (void)pthread_mutex_lock(&b->lock);
        b->posted = 1;
        (void)pthread_cond_signal(&b->cond);
        (void)pthread_mutex_unlock(&b->lock);
        break;
    }
}

static void box_wait(struct box *b)
{
    uint64_t count = 0;
    switch (b->kind) {
    case FUTEX:
        mailbox_wait(&b->futex_box, 0);
        break;
    case EVENTFD:
        while (read(b->fd, &count, sizeof count) != sizeof count) {
            if (errno != EINTR) {
                die("read from eventfd", errno);
            }
        }
        break;
    case CONDVAR:
        (void)pthread_mutex_lock(&b->lock);
        while (!b->posted) {
            (void)pthread_cond_wait(&b->cond, &b->lock);
        }
        b->posted = 0;
        (void)pthread_mutex_unlock(&b->lock);
        break;
    }
}

// A request server like the example's tracer, over any of the boxes.
struct server {
    struct box request;
    struct box reply;
    void (*job)(void *);
    void *arg;
};

static void *serve(void *arg)
{
    auto *s = static_cast<struct server *>(arg);
    for (;;) {
        box_wait(&s->request);
        void (*job)(void *) = s->job;
        if (job != nullptr) {
            job(s->arg);
        }
        box_post(&s->reply);
        if (job == nullptr) {
            return nullptr;
        }
    }
}

static void server_run(struct server *s, void (*job)(void *), void *arg)
{
    s->job = job;
    s->arg = arg;
    box_post(&s->request);
    box_wait(&s->reply);
}

static void nothing(void * /*unused*/)
{
}

static int cpus[2];

static void pin(pthread_t thread, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const int error = pthread_setaffinity_np(thread, sizeof set, &set);
    if (error != 0) {
        die("pthread_setaffinity_np", error);
    }
}

// The request measured: which one, on which child.
struct request {
    enum __ptrace_request number;
    const char *name;
    pid_t pid;
};

// PTRACE_GETREGS takes no address; PTRACE_GETREGSET, which register set.
static void *registers_addr()
{
#if defined(__x86_64__) || defined(__i386__)
    return nullptr;
#else
    return reinterpret_cast<void *>(NT_PRSTATUS);
#endif
}

// Room for what PTRACE_GETREGS or PTRACE_GETREGSET fills, and the data
// argument that points the call at it; never copied, as the iovec points
// into it.
struct register_room {
#if defined(__x86_64__) || defined(__i386__)
    struct user_regs_struct regs {};
    void *data()
    {
        return &regs;
    }
#else
    unsigned char regs[1024];
    struct iovec iov = {regs, sizeof regs};
    void *data()
    {
        return &iov;
    }
#endif
};

static long call(const struct request *r)
{
    struct register_room room;
    errno = 0;
    const long result = r->number == PTRACE_PEEKDATA ? ptrace(PTRACE_PEEKDATA, r->pid, &peeked_word, nullptr)
                                                     : ptrace(r->number, r->pid, registers_addr(), room.data());
    if (errno != 0) {
        die(r->name, errno);
    }
    return result;
}

struct stats {
    long median;
    long p25;
    long p75;
};

static struct stats summarise(std::vector<long> *times)
{
    std::sort(times->begin(), times->end());
    const size_t n = times->size();
    return {(*times)[n / 2], (*times)[n / 4], (*times)[3 * n / 4]};
}

static void print_row(const char *what, const char *how, struct stats s, long direct)
{
    (void)printf("%-9s %-20s %8.2f %8.2f %8.2f", what, how, static_cast<double>(s.median) / 1000.0,
                 static_cast<double>(s.p25) / 1000.0, static_cast<double>(s.p75) / 1000.0);
    if (direct > 0) {
        (void)printf(" %6.2f", static_cast<double>(s.median) / static_cast<double>(direct));
    }
    (void)printf("\n");
}

struct direct_job {
    const struct request *request;
    std::vector<long> *times;
};

// Each call timed alone, on the tracer thread.
static void time_direct(void *arg)
{
    auto *d = static_cast<struct direct_job *>(arg);
    for (long &slot : *d->times) {
        const int64_t start = now_ns();
        (void)call(d->request);
        slot = static_cast<long>(now_ns() - start);
    }
}

static void call_job(void *arg)
{
    (void)call(static_cast<const struct request *>(arg));
}

struct child_job {
    pid_t pid;
};

// The tracer thread forks the child, which stops itself, traced.
static void start_child(void *arg)
{
    auto *s = static_cast<struct child_job *>(arg);
    s->pid = fork();
    if (s->pid == -1) {
        die("fork", errno);
    }
    if (s->pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
            _exit(127);
        }
        (void)kill(getpid(), SIGSTOP);
        _exit(0);
    }
    int status = 0;
    if (waitpid(s->pid, &status, __WALL) == -1) {
        die("waitpid", errno);
    }
}

// One way of handing a job to the tracer thread, and what it takes.
struct handing {
    const char *name;
    void (*run)(void *context, void (*job)(void *), void *arg);
    void *context;
    pthread_t thread;
};

static void run_on_tracer(void *context, void (*job)(void *), void *arg)
{
    const int error = tracer_run(static_cast<struct tracer *>(context), job, arg);
    if (error != 0) {
        die("tracer_run", error);
    }
}

static void run_on_server(void *context, void (*job)(void *), void *arg)
{
    server_run(static_cast<struct server *>(context), job, arg);
}

// The example's own call, as a requesting thread makes it.
static void example_call(struct tracer *t, const struct request *r)
{
    struct register_room room;
    errno = 0;
    if (r->number == PTRACE_PEEKDATA) {
        (void)tracer_ptrace(t, PTRACE_PEEKDATA, r->pid, &peeked_word, nullptr);
    } else {
        (void)tracer_ptrace(t, r->number, r->pid, registers_addr(), room.data());
    }
    if (errno != 0) {
        die(r->name, errno);
    }
}

// The floor, each request on the tracer and handed to it, then an idle
// second of the tracer thread's CPU time. With example set, the requests are
// the example's tracer_ptrace calls.
static void measure(struct handing *h, struct tracer *example, long calls)
{
    pin(h->thread, cpus[0]);
    struct child_job child = {0};
    h->run(h->context, start_child, &child);

    clockid_t clock = 0;
    const int error = pthread_getcpuclockid(h->thread, &clock);
    if (error != 0) {
        die("pthread_getcpuclockid", error);
    }
    struct timespec before {};
    struct timespec after {};
    std::vector<long> times(static_cast<size_t>(calls));
    for (long &slot : times) {
        const int64_t start = now_ns();
        h->run(h->context, nothing, nullptr);
        slot = static_cast<long>(now_ns() - start);
    }
    print_row("none", h->name, summarise(&times), 0);
    const struct request requests[] = {
        {PTRACE_PEEKDATA, "PEEKDATA", child.pid},
#if defined(__x86_64__) || defined(__i386__)
        {PTRACE_GETREGS, "GETREGS", child.pid}
    };
#else
        {PTRACE_GETREGSET, "GETREGSET", child.pid}
    };
#endif
    for (const struct request &r : requests) {
        // The first pass warms the tracee's pages and the request's paths up.
        struct direct_job d = {&r, &times};
        h->run(h->context, time_direct, &d);
        h->run(h->context, time_direct, &d);
        const struct stats direct = summarise(&times);
        print_row(r.name, "on the tracer", direct, 0);
        for (long &slot : times) {
            const int64_t start = now_ns();
            if (example != nullptr) {
                example_call(example, &r);
            } else {
                h->run(h->context, call_job, const_cast<struct request *>(&r));
            }
            slot = static_cast<long>(now_ns() - start);
        }
        // The tracer thread's CPU time from its last request on, with its
        // bounded spin.
        (void)clock_gettime(clock, &before);
        print_row(r.name, h->name, summarise(&times), direct.median);
    }
    // A caller that pauses between its requests: shorter than the spin, the
    // thread is still awake; longer, it has gone to sleep and must be woken.
    if (example != nullptr) {
        const long gaps_us[] = {10, 40, 60, 200};
        std::vector<long> spaced(static_cast<size_t>(std::max(calls / 20, 4L)));
        for (const long gap : gaps_us) {
            for (long &slot : spaced) {
                const int64_t until = now_ns() + gap * 1000;
                while (now_ns() < until) {
                }
                const int64_t start = now_ns();
                example_call(example, &requests[0]);
                slot = static_cast<long>(now_ns() - start);
            }
            (void)clock_gettime(clock, &before);
            char how[32];
            (void)snprintf(how, sizeof how, "%ld us apart", gap);
            print_row(requests[0].name, how, summarise(&spaced), 0);
        }
    }
    const struct timespec second = {1, 0};
    (void)nanosleep(&second, nullptr);
    (void)clock_gettime(clock, &after);
    (void)printf(
        "idle tracer thread, %s: %ld us of CPU in the 1 s from its last request\n", h->name,
        static_cast<long>(
            (static_cast<int64_t>(after.tv_sec - before.tv_sec) * 1000000000 + after.tv_nsec - before.tv_nsec) / 1000));
    (void)kill(child.pid, SIGKILL);
    (void)waitpid(child.pid, nullptr, __WALL);
}

int main(int argc, char *argv[])
{
    // It takes no options: getopt_long names any that is given.
    const struct option none[] = {{nullptr, 0, nullptr, 0}};
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread starts
    bool good = getopt_long(argc, argv, "", none, nullptr) == -1 && argc - optind <= 1;
    long calls = 100000;
    if (good && optind < argc) {
        char *end = nullptr;
        errno = 0;
        calls = strtol(argv[optind], &end, 10);
        good = errno == 0 && end != argv[optind] && *end == '\0';
    }
    if (!good || calls < 4) {
        (void)fprintf(stderr, "usage: %s [CALLS]\n", argv[0]);
        return 2;
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == -1) {
        die("sched_getaffinity", errno);
    }
    if (CPU_COUNT(&allowed) < 2) {
        (void)fprintf(stderr, "needs two CPUs, one per thread\n");
        return 1;
    }
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus[found++] = cpu;
        }
    }
    pin(pthread_self(), cpus[1]);
    (void)printf("tracer thread on CPU %d, caller on CPU %d, %ld calls per row, spin bound %ld ns\n", cpus[0], cpus[1],
                 calls, static_cast<long>(HANDOVER_SPIN_NS));
    (void)printf("%-9s %-20s %8s %8s %8s %6s\n", "request", "how (us)", "median", "p25", "p75", "ratio");

    // The example's hand-over, as a tracer uses it.
    struct tracer example {};
    int error = tracer_start(&example, HANDOVER_SPIN_NS);
    if (error != 0) {
        die("tracer_start", error);
    }
    struct handing h = {"example (spin, futex)", run_on_tracer, &example, example.thread};
    measure(&h, &example, calls);
    error = tracer_stop(&example);
    if (error != 0) {
        die("tracer_stop", error);
    }

    // The other ways of waking the thread, without a spin.
    for (int kind = FUTEX; kind <= CONDVAR; kind++) {
        struct server s {};
        box_init(&s.request, static_cast<enum wake_kind>(kind));
        box_init(&s.reply, static_cast<enum wake_kind>(kind));
        pthread_t thread;
        error = pthread_create(&thread, nullptr, serve, &s);
        if (error != 0) {
            die("pthread_create", error);
        }
        struct handing other = {wake_names[kind], run_on_server, &s, thread};
        measure(&other, nullptr, calls);
        server_run(&s, nullptr, nullptr);
        (void)pthread_join(thread, nullptr);
        (void)close(s.request.fd);
        (void)close(s.reply.fd);
    }
    return 0;
}
