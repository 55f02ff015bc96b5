// SPDX-License-Identifier: MIT
#include "proc_readers.h"

#include <unistd.h>

#include <fstream>

// Each reader opens its /proc file anew and keeps nothing between calls, so an answer holds only
// for that moment. A process that is gone shows as a null character or -1, and an unreadable child
// list as an empty one.
char process_state(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    const size_t end_of_name = line.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '\0' : line[end_of_name + 2];
}

long status_field(pid_t pid, const std::string &field)
{
    std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status_file, line);) {
        // The colon keeps a field from matching a longer name that begins alike.
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; list >> pid;) {
        children.push_back(pid);
    }
    return children;
}
