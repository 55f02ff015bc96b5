// SPDX-License-Identifier: MIT
// Waits from a sibling, a tracee handed over to another thread, and a
// grandchild that the tracer thread is given without asking.
#include "answers.h"
#include "questions.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// One request on the child from a thread, as its answer in words.
struct request_job {
    pid_t pid;
    ptrace_request number;
    long data;
    int error;
};

static void send_request(void *arg)
{
    auto *r = static_cast<struct request_job *>(arg);
    errno = 0;
    const long result =
        ptrace(r->number, r->pid, nullptr, reinterpret_cast<void *>(r->data));  // NOLINT(performance-no-int-to-ptr)
    r->error = result == -1 ? errno : 0;
}

static int request_from(struct worker *from, pid_t pid, ptrace_request number, long data)
{
    struct request_job r = {pid, number, data, 0};
    ask_from(from, send_request, &r);
    return r.error;
}

// waitid on a pidfd, as wait_once waits on a pid.
struct pidfd_wait {
    int pidfd;
    int flags;
    siginfo_t info;
    int error;
};

static void wait_pidfd(void *arg)
{
    auto *w = static_cast<struct pidfd_wait *>(arg);
    w->info.si_pid = 0;
    // A signal to this program is no answer of the child's.
    do {
        w->error =
            waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(w->pidfd), &w->info, w->flags) == 0 ? 0 : errno;
    } while (w->error == EINTR);
}

// The main thread takes the stop with waitpid (or with waitid on a pidfd)
// before the tracer thread waits: what is left for the tracer, may it still
// drive the child, and who reaps the child's end?
static void ask_stolen_wait(int by_pidfd)
{
    const char *const how = by_pidfd ? "main's waitid P_PIDFD" : "main's waitpid";
    char questions[6][96];
    (void)snprintf(questions[0], sizeof questions[0], "%s",
                   by_pidfd ? "waitid P_PIDFD WSTOPPED|WNOHANG|__WALL" : "waitpid WNOHANG|__WALL, before the tracer");
    (void)snprintf(questions[1], sizeof questions[1], "waitpid WNOHANG|__WALL after %s", how);
    (void)snprintf(questions[2], sizeof questions[2], "PTRACE_PEEKUSER after %s", how);
    (void)snprintf(questions[3], sizeof questions[3], "PTRACE_CONT after %s", how);
    (void)snprintf(questions[4], sizeof questions[4], "%s for its end",
                   by_pidfd ? "waitid P_PIDFD WEXITED|__WALL" : "waitpid __WALL");
    (void)snprintf(questions[5], sizeof questions[5], "waitpid WNOHANG|__WALL after %s for its end", how);
    static const char *const from[] = {"main", "tracer", "tracer", "tracer", "main", "tracer"};
    const char *answers[6] = {"not asked", "not asked", "not asked", "not asked", "not asked", "not asked"};
    char texts[6][96];

    const struct child child = make_child(TRACED, 0);
    int pidfd = -1;
    int reaped = 0;
    if (child.pid != 0 && by_pidfd) {
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
        if (pidfd == -1) {
            // A kernel without pidfds answers so.
            answers[0] = answer_for(errno, texts[0], sizeof texts[0]);
        }
    }
    if (child.pid != 0 && (!by_pidfd || pidfd != -1)) {
        if (by_pidfd) {
            struct pidfd_wait w = {pidfd, WSTOPPED | WNOHANG | __WALL, {}, 0};
            wait_pidfd(&w);
            answers[0] = w.error != 0 ? answer_for(w.error, texts[0], sizeof texts[0])
                                      : describe_event(w.info, texts[0], sizeof texts[0]);
        } else {
            struct wait_question w = {child.pid, WNOHANG | __WALL, 0, 0, 0};
            wait_once(&w);
            answers[0] = wait_answer(w, texts[0], sizeof texts[0]);
        }
        struct wait_question left = {child.pid, WNOHANG | __WALL, 0, 0, 0};
        run_on(&tracer, wait_once, &left);
        answers[1] = wait_answer(left, texts[1], sizeof texts[1]);
        answers[2] = answer_for(request_from(&tracer, child.pid, PTRACE_PEEKUSER, 0), texts[2], sizeof texts[2]);
        const int cont = request_from(&tracer, child.pid, PTRACE_CONT, 0);
        answers[3] = answer_for(cont, texts[3], sizeof texts[3]);
        // Only a child that runs on comes to an end to wait for.
        if (cont == 0) {
            if (by_pidfd) {
                struct pidfd_wait w = {pidfd, WEXITED | __WALL, {}, 0};
                wait_pidfd(&w);
                answers[4] = w.error != 0 ? answer_for(w.error, texts[4], sizeof texts[4])
                                          : describe_event(w.info, texts[4], sizeof texts[4]);
                reaped = w.error == 0;
            } else {
                struct wait_question w = {child.pid, __WALL, 0, 0, 0};
                wait_once(&w);
                answers[4] = wait_answer(w, texts[4], sizeof texts[4]);
                reaped = w.returned == child.pid && !WIFSTOPPED(w.status);
            }
            struct wait_question after = {child.pid, WNOHANG | __WALL, 0, 0, 0};
            run_on(&tracer, wait_once, &after);
            answers[5] = wait_answer(after, texts[5], sizeof texts[5]);
        }
    }
    for (int i = 0; i < 6; ++i) {
        print_line(TRACED, from[i], questions[i], answers[i]);
    }
    if (pidfd != -1) {
        (void)close(pidfd);
    }
    if (reaped) {
        // Its pid may already be another's.
        forget_child(child.pid);
    } else if (child.pid != 0) {
        kill_and_reap(child.pid);
    }
}

void ask_stolen_waits()
{
    ask_stolen_wait(0);
    ask_stolen_wait(1);
}

// The tracer thread lets a traced child go, stopped by SIGSTOP, and the
// third thread attaches to it with PTRACE_SEIZE or PTRACE_ATTACH: whose is it
// then, and what does the new tracer's wait report?
static void ask_hand_over(ptrace_request attach, const char *attach_name)
{
    enum { lines = 8 };
    char questions[lines][96];
    (void)snprintf(questions[0], sizeof questions[0], "PTRACE_DETACH with SIGSTOP, before %s", attach_name);
    (void)snprintf(questions[1], sizeof questions[1], "waitid WEXITED|WSTOPPED, before %s", attach_name);
    (void)snprintf(questions[2], sizeof questions[2], "%s after the hand-over", attach_name);
    (void)snprintf(questions[3], sizeof questions[3], "waitpid WNOHANG|__WALL after the hand-over by %s", attach_name);
    (void)snprintf(questions[4], sizeof questions[4], "TracerPid after the hand-over by %s", attach_name);
    (void)snprintf(questions[5], sizeof questions[5], "PTRACE_PEEKUSER after the hand-over by %s", attach_name);
    (void)snprintf(questions[6], sizeof questions[6], "PTRACE_PEEKUSER after the hand-over by %s", attach_name);
    (void)snprintf(questions[7], sizeof questions[7], "PTRACE_PEEKUSER after the hand-over by %s", attach_name);
    static const char *const from[] = {"tracer", "main", "other", "other", "main", "other", "tracer", "main"};
    const char *answers[lines];
    for (auto &answer : answers) {
        answer = "not asked";
    }
    // The answers point into these until they are printed.
    // cppcheck-suppress variableScope
    char texts[lines][96];

    const struct child child = make_child(TRACED, WAIT_FOR_STOP);
    if (child.pid != 0) {
        const int detach = request_from(&tracer, child.pid, PTRACE_DETACH, SIGSTOP);
        answers[0] = answer_for(detach, texts[0], sizeof texts[0]);
        if (detach == 0) {
            // It stops, or (where it is not stopped by the signal) ends:
            // either is reported, so the wait cannot hang.
            siginfo_t info = {};
            int error;
            do {
                error = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WSTOPPED | __WALL) == 0 ? 0 : errno;
            } while (error == EINTR);
            answers[1] = error != 0 ? answer_for(error, texts[1], sizeof texts[1])
                                    : describe_event(info, texts[1], sizeof texts[1]);
            if (error == 0 && info.si_code == CLD_STOPPED) {
                const int attached = request_from(&other, child.pid, attach, 0);
                answers[2] = answer_for(attached, texts[2], sizeof texts[2]);
                if (attached == 0) {
                    // The attach itself waits for a stopped child to trap, so
                    // the stop is there to report.
                    struct wait_question w = {child.pid, WNOHANG | __WALL, 0, 0, 0};
                    run_on(&other, wait_once, &w);
                    answers[3] = wait_answer(w, texts[3], sizeof texts[3]);
                    answers[4] = pid_word(status_field(child.pid, "TracerPid"), child.pid);
                    answers[5] =
                        answer_for(request_from(&other, child.pid, PTRACE_PEEKUSER, 0), texts[5], sizeof texts[5]);
                    answers[6] =
                        answer_for(request_from(&tracer, child.pid, PTRACE_PEEKUSER, 0), texts[6], sizeof texts[6]);
                    answers[7] =
                        answer_for(request_from(nullptr, child.pid, PTRACE_PEEKUSER, 0), texts[7], sizeof texts[7]);
                }
            }
        }
    }
    for (int i = 0; i < lines; ++i) {
        print_line(TRACED, from[i], questions[i], answers[i]);
    }
    if (child.pid != 0) {
        kill_and_reap(child.pid);
    }
}

void ask_hand_overs()
{
    ask_hand_over(PTRACE_SEIZE, "PTRACE_SEIZE");
    ask_hand_over(PTRACE_ATTACH, "PTRACE_ATTACH");
}

// A grandchild that the tracer thread traces because its parent forked under
// PTRACE_O_TRACEFORK: whose is it, who may drive it, and who may wait for it?
static void ask_grandchild(enum child_kind kind)
{
    const struct child child = make_child(kind, 0);
    enum { lines = 7 };
    static const char *const questions[lines] = {"TracerPid while traced", "PPid",
                                                 "PTRACE_PEEKUSER",        "PTRACE_PEEKUSER",
                                                 "PTRACE_PEEKUSER",        "waitpid WNOHANG|__WALL|__WNOTHREAD",
                                                 "waitpid WNOHANG|__WALL"};
    static const char *const from[lines] = {"main", "main", "tracer", "main", "other", "main", "other"};
    const char *answers[lines];
    for (auto &answer : answers) {
        answer = "not asked";
    }
    // The answers point into these until they are printed.
    // cppcheck-suppress variableScope
    char texts[lines][96];
    if (child.pid != 0) {
        answers[0] = pid_word(status_field(child.pid, "TracerPid"), child.parent);
        answers[1] = pid_word(status_field(child.pid, "PPid"), child.parent);
        answers[2] = answer_for(request_from(&tracer, child.pid, PTRACE_PEEKUSER, 0), texts[2], sizeof texts[2]);
        answers[3] = answer_for(request_from(nullptr, child.pid, PTRACE_PEEKUSER, 0), texts[3], sizeof texts[3]);
        answers[4] = answer_for(request_from(&other, child.pid, PTRACE_PEEKUSER, 0), texts[4], sizeof texts[4]);
        struct wait_question own = {child.pid, WNOHANG | __WALL | __WNOTHREAD, 0, 0, 0};
        wait_once(&own);
        answers[5] = wait_answer(own, texts[5], sizeof texts[5]);
        struct wait_question any = {child.pid, WNOHANG | __WALL, 0, 0, 0};
        run_on(&other, wait_once, &any);
        answers[6] = wait_answer(any, texts[6], sizeof texts[6]);
    }
    for (int i = 0; i < lines; ++i) {
        print_line(kind, from[i], questions[i], answers[i]);
    }
    if (child.pid != 0) {
        kill_and_reap_child(child);
    }
}

void ask_grandchildren()
{
    ask_grandchild(TRACED_GRANDCHILD);
    ask_grandchild(SEIZED_GRANDCHILD);
}
