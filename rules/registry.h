// SPDX-License-Identifier: MIT
// Every child the program has made and not yet reaped, and the one way out
// on a fault of its own set-up, which kills and reaps them all.
#ifndef RULES_REGISTRY_H
#define RULES_REGISTRY_H

// The C headers themselves: the program is built on more than one C library.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

// A grandchild is remembered after its parent, and reaped after it: only
// then is it this process's, which is its subreaper.
void remember_child(pid_t pid);
// Just before a fork or clone whose child is remembered: a signal that ends
// the program waits for that child until then. Once such a signal has come,
// it makes none and waits for the end.
void about_to_make_child();
// A clone that made no child, refused: nothing to wait for.
void made_no_child();
// A thread of a process LATER, remembered before it: a traced thread's end
// is reported before its leader's can be.
void remember_child_before(pid_t pid, pid_t later);
void kill_and_reap(pid_t pid);
// A child and what it forked, all in its process group: its own children
// come back to this process (the subreaper) with its end, and are reaped too.
void kill_and_reap_group(pid_t leader);
// For a child that ends on its own: reaped, not signalled.
void reap_child(pid_t pid);
// For a child that a question has reaped itself: its pid may already be
// another's, so it must be forgotten before anything signals it.
void forget_child(pid_t pid);
void kill_and_reap_all();
// From here on, a signal that ends the program (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) kills and reaps every child first; one ignored stays ignored.
void kill_children_when_ended();
// A child still in the caller's group when a terminal's or a supervisor's
// signal came to the group stops with it (it is traced) or ends by it, where
// its tracer waits for another stop: the program was sent the same signal,
// and ends by it, not as a failed step. Returns where STATUS says otherwise.
void end_by_signal_that_ended_child(int status);

// A fault of the program's own set-up (not a ptrace request): one
// perror-style line, every child killed and reaped, status 1.
[[noreturn]] void setup_failure(const char *step);
// The same where no error number says why.
[[noreturn]] void setup_failure_because(const char *step, const char *why);
// The same for the thread library, which returns its error number.
void check_thread_call(int error_number, const char *step);
// The same where a process of the program's own making has already said why.
[[noreturn]] void setup_failure_said();
// The caller's own process and thread, asked of the kernel each time and
// checked: a refusal is a set-up failure named by its call.
pid_t this_process();
pid_t this_thread();
// SIGNO to the calling thread by those ids (a C library's raise may take
// the thread's id from a record of its own, which a CLONE_VM helper shares
// with the thread that cloned it): 0, or -1 with errno from the signal;
// a refused id is a set-up failure.
int signal_own_thread(int signo);
// waitpid through EINTR: a signal to this program is no answer of a child's.
pid_t wait_through(pid_t pid, int *status, int flags);
// waitid, again on EINTR (a signal to this program is no answer of the
// child's): 0, or the error; si_pid 0 where nothing was reported.
int waitid_through(idtype_t type, id_t id, siginfo_t *info, int flags);
// Takes every signal of SET pending for the caller, unacted on: 0, or -1
// with errno. Safe in a forked child.
int take_pending(const sigset_t &set);
// SIGCHLD alone, which waits in every thread to be read by a question.
const sigset_t &sigchld_set();
// Takes any SIGCHLD pending, so that the next is the one a question makes.
void drain_sigchld();

#endif
