// SPDX-License-Identifier: MIT
// What /proc says about a process.
#ifndef PROC_READERS_H
#define PROC_READERS_H

#include <sys/types.h>

#include <string>
#include <vector>

// A process's state letter, or 0 when it is gone.
char process_state(pid_t pid);

// A numeric field of /proc/PID/status ("TracerPid", "Tgid"), or -1.
long status_field(pid_t pid, const std::string &field);

// The calling process's children, orphans that came back to it included.
std::vector<pid_t> own_children();

#endif
