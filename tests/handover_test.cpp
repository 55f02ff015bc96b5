// SPDX-License-Identifier: MIT
// The example's hand-over, called in every order of up to three calls that a
// user could make, each order on a tracer of its own and with a deadline: no
// call hangs, each returns what the tracer's state says, and a stopped
// tracer's thread is gone. Then callers that race a stop. Prints each
// failure and a count; exit status 0 when none failed. A hang ends the run
// at its deadline, with the order that hung named.
#include "handover.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

enum { DEADLINE_S = 3, LONGEST = 3, RACERS = 4 };

static pid_t thread_id()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

struct seen {
    pid_t thread;
};

static void note_thread(void *arg)
{
    static_cast<struct seen *>(arg)->thread = thread_id();
}

// The tracer thread's id, learnt once it is started: a stopped tracer's
// thread must be gone. A joined thread's entry can outlive the join briefly.
static pid_t tracer_thread = 0;

static bool tracer_thread_gone()
{
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tracer_thread));
    for (int tries = 0; tries < 1000; tries++) {
        if (access(path, F_OK) == -1 && errno == ENOENT) {
            return true;
        }
        (void)usleep(1000);
    }
    return false;
}

// What a job that calls the hand-over from the tracer's own thread saw.
struct nested {
    struct tracer *t;
    pid_t outer;
    struct seen inner;
    int run_error;
    int stop_error;
    long peeked;
    int peek_error;
};

static void nested_calls(void *arg)
{
    auto *n = static_cast<struct nested *>(arg);
    n->outer = thread_id();
    n->run_error = tracer_run(n->t, note_thread, &n->inner);
    errno = 0;
    n->peeked = tracer_ptrace(n->t, PTRACE_PEEKUSER, getpid(), nullptr, nullptr);
    n->peek_error = errno;
    n->stop_error = tracer_stop(n->t);
}

// One call: whether its outcome is the one that the tracer's state (running
// or not) calls for, and that state after it.
enum after { UNCHANGED, RUNNING, STOPPED };
struct call {
    const char *name;
    bool (*make)(struct tracer *t, bool running);
    enum after after;
};

static bool start(struct tracer *t, bool running)
{
    const int error = tracer_start(t, HANDOVER_SPIN_NS);
    if (running) {
        return error == EBUSY;
    }
    struct seen s = {0};
    if (error != 0 || tracer_run(t, note_thread, &s) != 0) {
        return false;
    }
    tracer_thread = s.thread;
    return true;
}

static bool stop(struct tracer *t, bool running)
{
    const int error = tracer_stop(t);
    return running ? error == 0 && tracer_thread_gone() : error == EINVAL;
}

static bool run(struct tracer *t, bool running)
{
    struct seen s = {0};
    const int error = tracer_run(t, note_thread, &s);
    return running ? error == 0 && s.thread != 0 && s.thread != thread_id() : error == EINVAL && s.thread == 0;
}

static bool run_nothing(struct tracer *t, bool running)
{
    (void)running;
    return tracer_run(t, nullptr, nullptr) == EINVAL;
}

// A request that the tracer's thread makes and the kernel refuses, as this
// process is traced by nobody there: ESRCH once made, EINVAL when not.
static bool request(struct tracer *t, bool running)
{
    errno = 0;
    const long result = tracer_ptrace(t, PTRACE_PEEKUSER, getpid(), nullptr, nullptr);
    return result == -1 && errno == (running ? ESRCH : EINVAL);
}

static bool from_a_job(struct tracer *t, bool running)
{
    struct nested n = {t, 0, {0}, -1, -1, 0, -1};
    const int error = tracer_run(t, nested_calls, &n);
    if (!running) {
        return error == EINVAL && n.outer == 0;
    }
    return error == 0 && n.outer != thread_id() && n.inner.thread == n.outer && n.run_error == 0 && n.peeked == -1 &&
           n.peek_error == ESRCH && n.stop_error == EDEADLK;
}

// clang-format off
static const struct call calls[] = {
    {"start", start, RUNNING},
    {"stop", stop, STOPPED},
    {"run", run, UNCHANGED},
    {"run(nullptr)", run_nothing, UNCHANGED},
    {"ptrace", request, UNCHANGED},
    {"run, stop and ptrace from a job", from_a_job, UNCHANGED},
};
// clang-format on
enum { CALLS = sizeof calls / sizeof calls[0] };

// What the deadline's handler writes: the order under way.
static char under_way[256];
static size_t under_way_length = 0;

static void hung(int /*signo*/)
{
    (void)!write(STDERR_FILENO, under_way, under_way_length);
    _exit(1);
}

static void begin(const char *what)
{
    under_way_length =
        static_cast<size_t>(snprintf(under_way, sizeof under_way, "%s: hung until the deadline\n", what));
    under_way_length = under_way_length < sizeof under_way ? under_way_length : sizeof under_way - 1;
    (void)alarm(DEADLINE_S);
}

// Runs one order on a tracer of its own, which ends stopped: whether it held.
static bool order_holds(const int *order, int length)
{
    char text[160];
    int used = 0;
    for (int i = 0; i < length; i++) {
        used +=
            snprintf(text + used, sizeof text - static_cast<size_t>(used), "%s%s", i ? ", " : "", calls[order[i]].name);
    }
    begin(text);
    struct tracer t {};
    bool running = false;
    bool held = true;
    for (int i = 0; i < length && held; i++) {
        const struct call *c = &calls[order[i]];
        held = c->make(&t, running);
        if (!held) {
            (void)fprintf(stderr, "%s: call %d (%s) returned the wrong outcome\n", text, i + 1, c->name);
        }
        running = c->after == UNCHANGED ? running : c->after == RUNNING;
    }
    if (running) {
        (void)tracer_stop(&t);
    }
    (void)alarm(0);
    return held;
}

// Racers call run while the main thread stops the tracer: each gets 0 or
// EINVAL, and none hangs.
struct racer {
    struct tracer *t;
    pthread_t thread;
    int bad;
};

static void *race(void *arg)
{
    auto *r = static_cast<struct racer *>(arg);
    for (int i = 0; i < 1000; i++) {
        struct seen s = {0};
        const int error = tracer_run(r->t, note_thread, &s);
        r->bad += !(error == 0 || error == EINVAL);
    }
    return nullptr;
}

static bool racing_stop()
{
    begin("run from racing threads while the tracer stops");
    struct tracer t {};
    if (!start(&t, false)) {
        return false;
    }
    struct racer racers[RACERS];
    int started = 0;
    for (; started < RACERS; started++) {
        racers[started] = {&t, {}, 0};
        if (pthread_create(&racers[started].thread, nullptr, race, &racers[started]) != 0) {
            break;
        }
    }
    int bad = tracer_stop(&t) != 0 || started < RACERS;
    for (int i = 0; i < started; i++) {
        (void)pthread_join(racers[i].thread, nullptr);
        bad += racers[i].bad;
    }
    (void)alarm(0);
    return bad == 0 && tracer_thread_gone();
}

int main()
{
    if (signal(SIGALRM, hung) == SIG_ERR) {
        perror("signal");
        return 1;
    }
    int made = 0;
    int failed = 0;
    int order[LONGEST] = {0};
    for (int length = 1; length <= LONGEST; length++) {
        int total = 1;
        for (int i = 0; i < length; i++) {
            total *= CALLS;
        }
        for (int number = 0; number < total; number++) {
            for (int i = 0, rest = number; i < length; i++, rest /= CALLS) {
                order[i] = rest % CALLS;
            }
            made++;
            failed += !order_holds(order, length);
        }
    }
    made++;
    if (!racing_stop()) {
        (void)fprintf(stderr, "run from %d threads while the tracer stops: a wrong outcome\n", RACERS);
        failed++;
    }
    (void)printf("orders %d, failed %d\n", made, failed);
    return failed == 0 ? 0 : 1;
}
