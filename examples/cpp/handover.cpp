// SPDX-License-Identifier: MIT
#include "handover.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

enum : uint32_t { EMPTY, POSTED, SLEEPING };

// Waking a thread asleep in a futex took a round trip of 24-65 us where this
// was measured, 23-52 times a ptrace request, and an eventfd or a condition
// variable took as long (bench/handover-bench, docs/cost.md): sleeping alone
// would make a handed request cost tens of direct ones. A waiter therefore
// spins first, for about as long as a wake-up costs, so that a caller that
// makes its requests in a row finds the thread awake (a round trip then takes
// 0.13 us, or 0.4-0.5 us where cache lines move slowly between the CPUs), and
// then sleeps, so that an idle tracer thread burns no CPU.
// HANDOVER_SPIN_NS is that bound; each tracer has its own.

static int64_t now_ns()
{
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void mailbox_post(struct mailbox *box)
{
    if (box->word.exchange(POSTED, std::memory_order_release) == SLEEPING) {
        (void)syscall(SYS_futex, &box->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

void mailbox_wait(struct mailbox *box, long spin_ns)
{
    if (spin_ns > 0) {
        const int64_t until = now_ns() + spin_ns;
        for (unsigned spins = 0; box->word.load(std::memory_order_acquire) != POSTED; spins++) {
            cpu_relax();
            // The clock is read now and then: it costs more than the pause.
            if ((spins & 63U) == 63U && now_ns() > until) {
                break;
            }
        }
    }
    for (;;) {
        uint32_t seen = EMPTY;
        if (box->word.compare_exchange_strong(seen, SLEEPING, std::memory_order_acquire) || seen == SLEEPING) {
            // EINTR and EAGAIN (the word changed first) both mean: look again.
            (void)syscall(SYS_futex, &box->word, FUTEX_WAIT_PRIVATE, SLEEPING, nullptr, nullptr, 0);
            continue;
        }
        if (seen == POSTED && box->word.compare_exchange_strong(seen, EMPTY, std::memory_order_acquire)) {
            return;
        }
    }
}

// The tracer whose thread this is, if any: a call from a job on that
// thread must neither wait for the thread nor take the callers' lock that
// its own caller holds.
static thread_local const struct tracer *served = nullptr;

static void *serve(void *arg)
{
    auto *t = static_cast<struct tracer *>(arg);
    served = t;
    for (;;) {
        mailbox_wait(&t->request, t->spin_ns);
        if (t->ending) {
            mailbox_post(&t->reply);
            return nullptr;
        }
        t->job(t->arg);
        mailbox_post(&t->reply);
    }
}

int tracer_start(struct tracer *t, long spin_ns)
{
    const std::lock_guard<std::mutex> lock(t->callers);
    if (t->running) {
        return EBUSY;
    }
    t->request.word.store(EMPTY);
    t->reply.word.store(EMPTY);
    t->ending = false;
    t->spin_ns = spin_ns;
    const int error = pthread_create(&t->thread, nullptr, serve, t);
    t->running = error == 0;
    return error;
}

int tracer_run(struct tracer *t, void (*job)(void *), void *arg)
{
    if (job == nullptr) {
        return EINVAL;
    }
    if (served == t) {
        job(arg);
        return 0;
    }
    const std::lock_guard<std::mutex> lock(t->callers);
    if (!t->running) {
        return EINVAL;
    }
    t->job = job;
    t->arg = arg;
    mailbox_post(&t->request);
    mailbox_wait(&t->reply, t->spin_ns);
    return 0;
}

// The thread ends, and with it its tracing: a child it forked with
// PR_SET_PDEATHSIG gets that signal.
int tracer_stop(struct tracer *t)
{
    if (served == t) {
        return EDEADLK;
    }
    const std::lock_guard<std::mutex> lock(t->callers);
    if (!t->running) {
        return EINVAL;
    }
    t->ending = true;
    mailbox_post(&t->request);
    mailbox_wait(&t->reply, t->spin_ns);
    t->running = false;
    return pthread_join(t->thread, nullptr);
}

struct ptrace_job {
    enum __ptrace_request request;
    pid_t pid;
    void *addr;
    void *data;
    long result;
    int error;
};

static void run_ptrace(void *arg)
{
    auto *p = static_cast<struct ptrace_job *>(arg);
    errno = 0;
    p->result = ptrace(p->request, p->pid, p->addr, p->data);
    p->error = errno;
}

long tracer_ptrace(struct tracer *t, enum __ptrace_request request, pid_t pid, void *addr, void *data)
{
    struct ptrace_job p = {request, pid, addr, data, 0, 0};
    const int error = tracer_run(t, run_ptrace, &p);
    if (error != 0) {
        errno = error;
        return -1;
    }
    errno = p.error;
    return p.result;
}
