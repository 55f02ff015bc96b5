// SPDX-License-Identifier: MIT
// The example's hand-over, called in every order of up to three calls that a
// user could make, each order in a process of its own with a deadline: no
// call hangs, each returns what the tracer's state says, and a stopped
// tracer's thread is gone. Then callers that race a stop. Prints each
// failure and a count; exit status 0 when none failed.
#include "handover.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { DEADLINE_S = 3, LONGEST = 3, RACERS = 4 };

static pid_t thread_id()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

static int threads_of_this_process()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    for (const struct dirent *entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
        count += entry->d_name[0] != '.';
    }
    (void)closedir(tasks);
    return count;
}

struct seen {
    pid_t thread;
};

static void note_thread(void *arg)
{
    static_cast<struct seen *>(arg)->thread = thread_id();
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
    return error == (running ? EBUSY : 0);
}

static bool stop(struct tracer *t, bool running)
{
    const int error = tracer_stop(t);
    return error == (running ? 0 : EINVAL) && threads_of_this_process() == 1;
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

// Runs one order in a child process with a deadline: whether it held.
static bool order_holds(const int *order, int length, char *text, size_t room)
{
    int used = 0;
    for (int i = 0; i < length; i++) {
        used += snprintf(text + used, room - static_cast<size_t>(used), "%s%s", i ? ", " : "", calls[order[i]].name);
    }
    const pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        return false;
    }
    if (pid == 0) {
        (void)alarm(DEADLINE_S);
        struct tracer t {};
        bool running = false;
        for (int i = 0; i < length; i++) {
            const struct call *c = &calls[order[i]];
            if (!c->make(&t, running)) {
                (void)fprintf(stderr, "%s: call %d (%s) returned the wrong outcome\n", text, i + 1, c->name);
                _exit(1);
            }
            running = c->after == UNCHANGED ? running : c->after == RUNNING;
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            perror("waitpid");
            return false;
        }
    }
    if (WIFSIGNALED(status)) {
        (void)fprintf(stderr, "%s: %s\n", text,
                      WTERMSIG(status) == SIGALRM ? "hung until the deadline" : strsignal(WTERMSIG(status)));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

static void racing_stop()
{
    (void)alarm(DEADLINE_S);
    struct tracer t {};
    if (tracer_start(&t, HANDOVER_SPIN_NS) != 0) {
        _exit(1);
    }
    struct racer racers[RACERS];
    for (struct racer &r : racers) {
        r = {&t, {}, 0};
        if (pthread_create(&r.thread, nullptr, race, &r) != 0) {
            _exit(1);
        }
    }
    const int stopped = tracer_stop(&t);
    int bad = stopped != 0;
    for (struct racer &r : racers) {
        (void)pthread_join(r.thread, nullptr);
        bad += r.bad;
    }
    _exit(bad == 0 && threads_of_this_process() == 1 ? 0 : 1);
}

int main()
{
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
            char text[256];
            made++;
            failed += !order_holds(order, length, text, sizeof text);
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        racing_stop();
    }
    int status = 0;
    made++;
    if (pid == -1 || waitpid(pid, &status, 0) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        (void)fprintf(stderr, "run from %d threads while the tracer stops: failed or hung\n", RACERS);
        failed++;
    }
    (void)printf("orders %d, failed %d\n", made, failed);
    return failed == 0 ? 0 : 1;
}
