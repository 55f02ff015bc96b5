// SPDX-License-Identifier: MIT
// The children that the questions are asked about: what each runs, and the
// reports and stops by which its tracer sees it made.
#ifndef RULES_CHILDREN_H
#define RULES_CHILDREN_H

#include <sys/types.h>

// As the lines name the child asked about.
enum child_kind {
    TRACED,  // forked by the tracer thread, PTRACE_TRACEME, stopped at its exec
    SEIZED,  // forked by the main thread, PTRACE_SEIZE and PTRACE_INTERRUPT by the tracer thread
    // A TRACED or SEIZED child's own child, auto-attached through
    // PTRACE_O_TRACEFORK, stopped at its start; its parent, stopped at the fork.
    TRACED_GRANDCHILD,
    SEIZED_GRANDCHILD,
    CHILD_KIND_COUNT,
};

// Whether a child is killed when the thread that forked it ends, or (for
// the questions about that end) is released then and runs /bin/true to its
// own end.
enum child_life { DIES_WITH_ITS_THREAD, OUTLIVES_ITS_THREAD };

// What a child tells its parent on its report pipe: which step failed, and
// how, or that it is ready.
// As wide as the error beside it, so that no padding byte goes out unset.
enum report_step : int {
    REPORT_PREPARING = 'p',  // its own preparation
    REPORT_TRACEME = 't',
    REPORT_EXEC = 'x',
    REPORT_SIGSTOP = 's',  // its own SIGSTOP
    REPORT_FORK = 'f',
    REPORT_CLONE = 'c',
    REPORT_READY = 'r',
    REPORT_FILTER = 'F',     // its seccomp filter, whose refusal is an answer
    REPORT_EXEC_SELF = 'e',  // its exec of the program itself
    REPORT_PTRACER = 'n',    // its naming of a tracer with PR_SET_PTRACER
    REPORT_ID_MAPS = 'm',    // its user namespace's maps, whose refusal is an answer
    REPORT_OWN_ID = 'i',     // a call for one of its own ids, the report's call
};
struct child_report {
    enum report_step step;
    int error;
    int call = 0;  // the number of REPORT_OWN_ID's call
};
// The words for a step that a child reported as failed: its preparation,
// the call for an id of its own, a step of its own program, or else STEP.
const char *reported_step(const struct child_report &r, const char *step);

// What a child runs once forked. A traced one asks to be traced (a refusal
// said on its report pipe); then it runs /bin/true, or first stops itself with
// SIGSTOP so that its tracer can set options and continue it: then it runs
// /bin/true, forks a grandchild (which waits), forks a child that exits at
// once, reaps it and exits, or starts a thread (which waits, or runs
// /bin/true). One to be seized says it is ready and waits, or forks a
// grandchild once told; an untraced one exits at once. One filtered asks to
// be traced, installs a filter that hands its tracer each call of
// filtered_call, stops, and executes the program itself, which makes the
// call once. One that vforks stops first; its new child runs /bin/true, and
// it reaps that child and exits. One that waits executes the program itself,
// which waits until it is killed or its parent has gone. One that names a tracer names the helper,
// or the helper's thread, with PR_SET_PTRACER, then says it is ready and
// waits. One cloned into a user and a PID namespace of its own maps its ids
// there, asks to be traced, stops, and executes the program itself, which
// forks a child that exits, reaps it, and reads its own TracerPid through a
// /proc that it mounts in its namespace.
enum child_program {
    TRACED_RUNS_TRUE,
    TRACED_STOPS_THEN_RUNS_TRUE,
    TRACED_STOPS_THEN_FORKS,
    TRACED_STOPS_THEN_FORKS_AND_EXITS,
    TRACED_STOPS_THEN_STARTS_A_THREAD,
    TRACED_STOPS_THEN_STARTS_A_THREAD_THAT_EXECS,
    TRACED_FILTERED_STOPS_THEN_CALLS,
    TRACED_STOPS_THEN_VFORKS,
    TRACED_RUNS_WAITING,
    TRACED_IN_PID_NAMESPACE,
    READY_THEN_WAITS,
    READY_THEN_FORKS_WHEN_TOLD,
    NAMES_HELPER_THEN_WAITS,
    NAMES_HELPER_THREAD_THEN_WAITS,
    EXITS,
    CHILD_PROGRAM_COUNT,
};

// What a set-up wait expects of a child of its making: a stop, seen (and
// left to be waited for) or waited for, or an end seen. Any other is a
// set-up failure, said in one line.
enum expectation {
    EXPECT_EXEC_STOP,       // stopped by SIGTRAP at its exec
    EXPECT_EXEC_STOP_SEEN,  // the same, left for the questions' waits
    EXPECT_EXEC_EVENT,      // at PTRACE_EVENT_EXEC
    EXPECT_SIGSTOP,         // its own SIGSTOP's stop
    EXPECT_INTERRUPT,       // at PTRACE_EVENT_STOP, seized and interrupted
    EXPECT_FORK_EVENT,      // at PTRACE_EVENT_FORK, and its new child, attached, at its start
    EXPECT_CLONE_EVENT,     // at PTRACE_EVENT_CLONE, and its new thread at its start
    EXPECT_END_SEEN,        // its end, left to be reaped
    EXPECTATION_COUNT,
};

// The call that a filtered child's filter hands its tracer (SECCOMP_RET_TRACE),
// its name, and the data that the filter gives with it.
extern const long filtered_call;
extern const char *const filtered_call_name;
inline constexpr unsigned filter_data = 0x47;

// The program executed by a filtered child, run with this option of its
// own and the process that forked the child: its status, the call's error
// number, 0 where it returned that process, or filtered_other_value.
inline constexpr char filtered_call_option[] = "--make-filtered-call";
int make_filtered_call(const char *parent_text);
inline constexpr int filtered_other_value = 255;

// The program executed by a child in its own PID namespace, run with this
// option of its own: its status, the error number of a step that failed, 0
// where TracerPid read 0 inside, or inside_other_tracer.
inline constexpr char tracer_inside_option[] = "--read-tracer-inside";
// The program executed by a child that waits, run with this option of its
// own and the process that forked it: it waits until that process has gone,
// or a signal ends it.
inline constexpr char waiting_option[] = "--wait-for-parent";
[[noreturn]] void wait_as_executed(const char *parent_text);
int read_tracer_inside();
inline constexpr int inside_other_tracer = 255;

const char *child_program_name(enum child_program program);
// The namespaces of its own that a child running PROGRAM is cloned into, or
// 0 for a fork.
unsigned long child_namespaces(enum child_program program);
const char *expectation_words(enum expectation expectation);
// Whether what the program forks, in its process group, is ended with it.
bool ends_with_its_group(enum child_program program);
// A sanitized program makes no helper: nothing is asked of one.
extern const bool helpers_made;

// Forked by the caller, the child runs PROGRAM; *report is the reading end
// of its report pipe, *go (or -1) the writing end of the pipe on which it is
// told to go on. A child cloned into namespaces that the machine refuses is
// not made: 0, and the clone's error at *refused.
pid_t fork_child(enum child_program program, enum child_life life, int *report, int *go, int *refused);
// The error that the child reported of STEP, or 0 where it reported that
// it is ready (REPORT_READY); any other report, or none, is a set-up
// failure WHAT.
int await_child_step(pid_t pid, int report, enum report_step step, const char *what);
// What a set-up wait saw: the error of the child's refused PTRACE_TRACEME,
// which it reported as it ended (0 where it was traced); whether the wait
// reaped it; the tracee that an event attached (or 0).
struct expected {
    int refused;
    bool reaped;
    pid_t attached;
};
// The set-up wait FLAGS for what is expected, on the caller's thread.
struct expected await_expected(pid_t pid, int report, enum expectation expectation, int flags);
// Ends the helper and its thread, which release what they trace.
void end_helpers();
// Ends the threads that a making started, once the processes asked about
// are reaped.
void end_extras();

// The start of the process's first mapping, or of its first writable one,
// at *address (0 where this ABI cannot name it): 0, or the error of reading
// /proc/PID/maps.
int first_mapping(pid_t pid, unsigned long *address);
int writable_mapping(pid_t pid, unsigned long *address);

// A fork with a close-on-exec pipe on which the child can say why its next
// step failed: 0 in the child; in the parent the child's pid, remembered,
// with the pipe's writing end closed. A failed pipe2 or fork is a set-up
// failure. The child leads a process group of its own, so that a terminal's
// signals to the caller's group reach only this program, and (unless it
// outlives it) is killed when the thread that forked it ends.
pid_t fork_reporting(int report[2], enum child_life life);
// The child's report once it has written one, or has gone or executed
// (then 0); a child that stops first, which cannot report, is a set-up
// failure rather than a wait for ever.
ssize_t await_report(pid_t pid, int fd, struct child_report *r, const char *step);

#endif
