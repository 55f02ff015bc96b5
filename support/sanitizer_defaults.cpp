// SPDX-License-Identifier: MIT
// Linked into sanitized probes only, so that one run by hand, with nothing in
// its environment, prints what the plain probe prints. The runtimes read these
// before the environment's options, which still override them.
//
// Leak checking stops every thread at exit with ptrace and clone, which fails
// in a process that traces or is traced, and the probe releases nothing by
// design: left on, it reports on every failure exit and loses the progress
// lines under a tracer.

extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" __attribute__((visibility("default"), used)) const char *__ubsan_default_options()
{
    return "print_stacktrace=1";
}
