// SPDX-License-Identifier: MIT
#include "mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <climits>
#include <cstdlib>

// Changes what /bin/true is for the calling process and its later children alone: each change
// first enters a private mount namespace, then mounts over the resolved file or its directory,
// leaving the disk untouched.
const char *enter_private_mounts()
{
    // Copied mounts can still share propagation with the old namespace; without the recursive
    // MS_PRIVATE, later mounts could show up outside.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "private mount namespace";
    }
    return nullptr;
}

const std::string &true_target()
{
    static const std::string target = [] {
        char resolved[PATH_MAX];
        return std::string(realpath("/bin/true", resolved) != nullptr ? resolved : "/usr/bin/true");
    }();
    return target;
}

const char *bind_over_true(const char *file)
{
    if (const char *error = enter_private_mounts()) {
        return error;
    }
    if (mount(file, true_target().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "bind mount over /bin/true";
    }
    return nullptr;
}

const char *remove_true()
{
    // /usr/bin/true gives /usr/bin, so the tmpfs hides everything else in that directory too.
    const std::string directory = true_target().substr(0, true_target().rfind('/'));
    if (const char *error = enter_private_mounts()) {
        return error;
    }
    if (mount("probe-empty", directory.c_str(), "tmpfs", 0, nullptr) != 0) {
        return "tmpfs over the directory of /bin/true";
    }
    return nullptr;
}
