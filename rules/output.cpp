// SPDX-License-Identifier: MIT
// The lines as the program prints them.
#include "output.h"

#include "answers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

void put_line(const char *id, const char *child, const char *from, const char *question, const char *answer)
{
    if (print_ids && printf("%s\t", id) < 0) {
        output_failed();
    }
    if (printf("%s\t%s\t%s\t%s\n", child, from, question, answer) < 0 || ferror(stdout) != 0) {
        output_failed();
    }
}

void output_failed()
{
    if (errno != EPIPE) {
        setup_failure(stdout_step);
    }
    end_for_a_reader_gone();
}

void end_for_a_reader_gone()
{
    kill_and_reap_all();
    // Ignored until now, so that the children could be ended first.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigset_t pipe_set;
    (void)sigemptyset(&pipe_set);
    (void)sigaddset(&pipe_set, SIGPIPE);
    if (sigaction(SIGPIPE, &action, nullptr) == 0 && pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr) == 0) {
        (void)raise(SIGPIPE);
    }
    _exit(1);
}
