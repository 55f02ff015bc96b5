// SPDX-License-Identifier: MIT
// The rules program's engine, on one small script of each kind that its
// scripts can have besides their child: a second tracer thread with its own
// tracee, an untraced child of the main thread, a tracee's own thread and a
// helper process that shares the program's memory. Its lines are the tests'
// alone; the rules program prints none of them.
#include "script.h"

#include <string.h>
#include <sys/wait.h>

namespace {

// Each tracer thread may drive its own tracee alone.
constexpr struct step second_tracer_steps[] = {
    {.id = "own",
     .from = FROM_SECOND_TRACER,
     .on = SECOND_TRACEE,
     .request = PTRACE_PEEKUSER,
     .text = "of its own tracee"},
    {.id = "others", .from = FROM_SECOND_TRACER, .request = PTRACE_PEEKUSER, .text = "of the tracer thread's tracee"},
    {.id = "first-on-second",
     .from = FROM_TRACER,
     .on = SECOND_TRACEE,
     .request = PTRACE_PEEKUSER,
     .text = "of the second tracer's tracee"},
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = SECOND_TRACEE,
     .field = "TracerPid",
     .text = "of the second tracer's tracee"},
};

// A tracer thread's wait takes the end of a child that it does not trace
// and did not fork; nothing is asked of that child once it is reaped.
constexpr struct step untraced_steps[] = {
    {.id = "tracer-wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .on = UNTRACED_CHILD,
     .flags = WNOHANG | __WALL,
     .text = "of main's untraced child"},
    {.id = "main-wait",
     .from = FROM_MAIN,
     .operation = WAIT,
     .on = UNTRACED_CHILD,
     .flags = WNOHANG | __WALL,
     .text = "of main's untraced child, once reaped",
     .gate = UNLESS_REAPED},
};

// The thread that a tracee starts is the tracer thread's tracee too.
constexpr struct step thread_steps[] = {
    {.id = "tracer-pid",
     .from = FROM_MAIN,
     .operation = STATUS_PID,
     .on = CHILD_THREAD,
     .field = "TracerPid",
     .text = "of the child's thread"},
    {.id = "wait",
     .from = FROM_TRACER,
     .operation = WAIT,
     .on = CHILD_THREAD,
     .flags = WNOHANG | __WALL,
     .text = "of the child's thread"},
    {.id = "tracer-peekuser",
     .from = FROM_TRACER,
     .on = CHILD_THREAD,
     .request = PTRACE_PEEKUSER,
     .text = "of the child's thread"},
    {.id = "main-peekuser",
     .from = FROM_MAIN,
     .on = CHILD_THREAD,
     .request = PTRACE_PEEKUSER,
     .text = "of the child's thread"},
};

// A helper that shares the memory but not the thread group is no tracer's
// sibling: neither its requests nor its waits reach the tracee.
constexpr struct step helper_steps[] = {
    {.id = "peekuser", .from = FROM_HELPER, .request = PTRACE_PEEKUSER, .text = ""},
    {.id = "wait", .from = FROM_HELPER, .operation = WAIT, .flags = WNOHANG | __WALL, .text = ""},
    {.id = "attach", .from = FROM_HELPER, .request = PTRACE_ATTACH, .text = ""},
};

const struct script scripts[] = {
    {.id = "second-tracer", .making = &traced_with_second_tracer, STEPS(second_tracer_steps)},
    {.id = "untraced", .making = &traced_with_untraced, STEPS(untraced_steps)},
    {.id = "thread", .making = &traced_with_thread, STEPS(thread_steps)},
    {.id = "helper", .making = &traced_with_helper, STEPS(helper_steps)},
};

}  // namespace

// Each script named on the command line, or all of them, with ids.
int main(int argc, char **argv)
{
    print_ids = true;
    start_asking();
    for (const struct script &script : scripts) {
        bool named = argc == 1;
        for (int i = 1; i < argc; ++i) {
            named = named || strcmp(argv[i], script.id) == 0;
        }
        if (named) {
            run_script(script);
        }
    }
    end_asking();
    return 0;
}
