// SPDX-License-Identifier: MIT
// The worker threads and the bytes that hand them their jobs.
#include "workers.h"

#include "registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

struct worker tracer;
struct worker other;

static void read_byte(int fd, char *byte, const char *step)
{
    ssize_t n;
    while ((n = read(fd, byte, 1)) == -1 && errno == EINTR) {
    }
    if (n != 1) {
        if (n == 0) {
            errno = EPIPE;
        }
        setup_failure(step);
    }
}

void write_byte(int fd, char byte, const char *step)
{
    ssize_t n;
    while ((n = write(fd, &byte, 1)) == -1 && errno == EINTR) {
    }
    if (n != 1) {
        setup_failure(step);
    }
}

extern "C" void *worker_loop(void *arg)
{
    auto *w = static_cast<struct worker *>(arg);
    for (;;) {
        char byte;
        read_byte(w->start[0], &byte, "worker: reading its job");
        if (byte == 'q') {
            return nullptr;
        }
        w->job(w->arg);
        write_byte(w->reply[1], 'd', "worker: replying");
    }
}

static void note_tid(void *arg)
{
    static_cast<struct worker *>(arg)->tid = static_cast<pid_t>(syscall(SYS_gettid));
}

void start_worker(struct worker *w, const char *name)
{
    // A second thread would read the first one's jobs.
    if (w->state == WORKER_RUNNING) {
        setup_failure_because("starting a worker", "its thread is already running");
    }
    w->name = name;
    if (pipe2(w->start, O_CLOEXEC) != 0 || pipe2(w->reply, O_CLOEXEC) != 0) {
        setup_failure("pipe2");
    }
    check_thread_call(pthread_create(&w->thread, nullptr, worker_loop, w), "pthread_create");
    w->state = WORKER_RUNNING;
    run_on(w, note_tid, w);
}

void run_on(struct worker *w, void (*job)(void *), void *arg)
{
    if (w->state != WORKER_RUNNING) {
        setup_failure_because("starting a job",
                              w->state == WORKER_GONE ? "its thread has ended" : "its thread never ran");
    }
    w->job = job;
    w->arg = arg;
    write_byte(w->start[1], 'j', "starting a job");
    char byte;
    read_byte(w->reply[0], &byte, "waiting for a job");
}

void stop_worker(struct worker *w)
{
    if (w->state != WORKER_RUNNING) {
        setup_failure_because("stopping a worker", "its thread is not running");
    }
    write_byte(w->start[1], 'q', "stopping a worker");
    check_thread_call(pthread_join(w->thread, nullptr), "pthread_join");
    w->state = WORKER_GONE;
    const int fds[] = {w->start[0], w->start[1], w->reply[0], w->reply[1]};
    for (const int fd : fds) {
        (void)close(fd);
    }
}
