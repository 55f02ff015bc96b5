// SPDX-License-Identifier: MIT
// For Launch::prepare, in the launched process: a private mount namespace
// (needs root), and a file bound over /bin/true's real path in one. Each
// returns what failed, with errno set, or nullptr.
#ifndef MOUNTS_H
#define MOUNTS_H

#include <string>

const char *enter_private_mounts();
const std::string &true_target();
const char *bind_over_true(const char *file);
// The directory holding /bin/true is empty.
const char *remove_true();

#endif
