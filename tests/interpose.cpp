// SPDX-License-Identifier: MIT
// Preloaded into a dynamic probe to make fail the two thread-library calls that
// no kernel condition can: both work in user space alone. PROBE_INTERPOSE_FAIL
// names the call; every other call goes to the C library untouched.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char *call)
{
    const char *which = getenv("PROBE_INTERPOSE_FAIL");
    return which != nullptr && strcmp(which, call) == 0;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// A failed detach ends the process while the new thread would race that exit
// to fork and print; holding the thread keeps the outcome exact.
void *hold(void * /*arg*/)
{
    for (;;) {
        pause();
    }
}

}  // namespace

extern "C" int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr, unsigned count)
{
    if (failing("pthread_barrier_init")) {
        return EAGAIN;
    }
    using Init = int (*)(pthread_barrier_t *, const pthread_barrierattr_t *, unsigned);
    return next<Init>("pthread_barrier_init")(barrier, attr, count);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (failing("pthread_detach")) {
        return next<Create>("pthread_create")(thread, attr, hold, nullptr);
    }
    return next<Create>("pthread_create")(thread, attr, start, arg);
}

extern "C" int pthread_detach(pthread_t thread)
{
    if (failing("pthread_detach")) {
        return ESRCH;
    }
    using Detach = int (*)(pthread_t);
    return next<Detach>("pthread_detach")(thread);
}
