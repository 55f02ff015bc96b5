# SPDX-License-Identifier: MIT
"""The rules program's whole output as Linux's rules give it, from the tests'
one table of them (rules_expected.tsv): the one computation of it that every
test reads, the Python tests by importing it, the C++ tests by running it:

  rules_table.py TABLE ERROR_TEXT [--arch A] [--refused E] [--peek-beyond]
                 [--no-pidfds] [--change NAME] [--stop-before LINE]

ERROR_TEXT prints the C library's words for each error number it is given."""
import argparse
import errno
import subprocess
import sys


def read_table(path):
    """Rows of CHILD, FROM, QUESTION, ANSWER and the exceptions: a dict of
    Debian architecture to its own answer ("absent": no such line there)."""
    rows = []
    with open(path) as stream:
        for line in stream:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            exceptions = {}
            if len(fields) == 5:
                architectures, answer = fields.pop().split(": ")
                exceptions = dict.fromkeys(architectures.split(), answer)
            rows.append(fields + [exceptions])
    return rows


SWEEP = "every request from 1 to 0x42ff"

# The questions about a word of the child's memory, which a 32-bit program
# cannot name in a child loaded above 4 GiB.
AT_AN_ADDRESS = ("PTRACE_PEEKDATA", "process_vm_readv of its first mapping", "process_vm_writev to a writable mapping",
                 "process_vm_writev to its read-only first mapping", "pread of /proc/PID/mem",
                 "pwrite of /proc/PID/mem to a writable mapping")


# The questions that open a pidfd of their child, once each.
OPENS_A_PIDFD = ("waitid P_PIDFD WSTOPPED", "pidfd_getfd", "pidfd_send_signal")


def pidfd_openings(table, arch="amd64"):
    """How many times a run opens a pidfd."""
    return sum(1 for _, _, question, answer, exceptions in table
               if question.startswith(OPENS_A_PIDFD) and exceptions.get(arch, answer) != "absent")


def no_pidfds(child, source, question, answer):
    """pidfd_open unknown (ENOSYS): each question that opens a pidfd says
    so, and nothing after it on that child is asked."""
    if question.startswith(OPENS_A_PIDFD):
        return "ENOSYS"
    if "P_PIDFD" in question or "pidfd_send_signal" in question:
        return "not asked"
    return answer


# Answers as a filter changes them, which the tests make real with a
# seccomp filter: each gives a row's answer from its CHILD, FROM, QUESTION
# and the answer the rules give.
CHANGES = {
    # One request fails for every thread alike, and the counting line names it.
    "GetsiginfoFails": lambda child, source, question, answer: (
        answer + "; PTRACE_GETSIGINFO: EIO" if question == SWEEP
        else "EIO" if question == "PTRACE_GETSIGINFO" else answer),
    # A kernel without pidfds.
    "NoPidfds": no_pidfds,
    # A request number that returns 0 instead of failing is named in the
    # counting line.
    "UnknownRequestSucceeds": lambda child, source, question, answer: (
        answer + "; request 0x4242: ok" if question == SWEEP else answer),
    # The memory route refused, as a security module could refuse it: each
    # process_vm_readv says so.
    "VmReadvRefused": lambda child, source, question, answer: (
        "EPERM" if question.startswith("process_vm_readv") and answer != "not asked" else answer),
    # /proc/PID/mem cannot be opened: its reads and writes are not asked.
    "MemOpenRefused": lambda child, source, question, answer: (
        "EACCES" if question == "open of /proc/PID/mem O_RDWR" and answer != "not asked"
        else "not asked" if question.startswith(("pread of /proc/PID/mem", "pwrite of /proc/PID/mem")) else answer),
    # pidfd_getfd refused: its line says so, nothing else changes.
    # (So systemd-nspawn answers.)
    "PidfdGetfdRefused": lambda child, source, question, answer: (
        "EPERM" if question.startswith("pidfd_getfd") and answer != "not asked" else answer),
    # process_vm_writev and pidfd_getfd refused (so firejail answers under
    # --allow-debuggers).
    "WritevAndGetfdRefused": lambda child, source, question, answer: (
        "EPERM" if question.startswith(("process_vm_writev", "pidfd_getfd")) and answer != "not asked"
        else answer),
    # kill refused for SIGUSR1: what was to follow the signal is not asked.
    "SigusrRefused": lambda child, source, question, answer: (
        "EPERM" if question == "kill SIGUSR1" and answer != "not asked"
        else "not asked" if question.endswith("'s kill SIGUSR1") else answer),
    # Every thread's PTRACE_PEEKUSER fails as a non-tracer's would: the
    # tracer's own, after a stolen wait, a hand-over or its execve too.
    "PeekuserFails": lambda child, source, question, answer: (
        "ESRCH" if "PTRACE_PEEKUSER" in question and answer != "not asked" else answer),
}


def expected_output(table, describe, refused=None, peek_beyond=False, arch="amd64", no_pidfds=False, change=None,
                    stop_before=None):
    """describe gives the C library's words for an error number. With refused
    (an error's name) the tracing itself fails with it and nothing that
    depends on it is asked; with peek_beyond, a 32-bit program's child runs a
    64-bit position-independent /bin/true, loaded above 4 GiB, which no
    thread of its can name: the questions at an address there are not asked. arch is the program's Debian architecture. With
    no_pidfds, pidfd_open is unknown (ENOSYS), as to an emulator that lacks
    it. change names one of CHANGES; stop_before (CHILD, FROM and QUESTION,
    TAB separated) ends the output before that line."""
    out = []
    for child, source, question, answer, exceptions in table:
        if stop_before == f"{child}\t{source}\t{question}":
            break
        answer = exceptions.get(arch, answer)
        if answer == "absent":
            continue
        if refused:
            answer = refused if question in ("PTRACE_TRACEME", "PTRACE_SEIZE+PTRACE_INTERRUPT") else "not asked"
        elif peek_beyond and child == "traced" and question in AT_AN_ADDRESS:
            answer = "not asked"
        elif no_pidfds:
            answer = CHANGES["NoPidfds"](child, source, question, answer)
        if change:
            answer = CHANGES[change](child, source, question, answer)
        if answer.startswith("E") and hasattr(errno, answer):
            answer = f"{answer} ({describe(getattr(errno, answer))})"
        out.append(f"{child}\t{source}\t{question}\t{answer}\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description="Prints the rules program's expected output.")
    parser.add_argument("table")
    parser.add_argument("error_text")
    parser.add_argument("--arch", default="amd64")
    parser.add_argument("--refused")
    parser.add_argument("--peek-beyond", action="store_true")
    parser.add_argument("--no-pidfds", action="store_true")
    parser.add_argument("--change", choices=sorted(CHANGES))
    parser.add_argument("--stop-before")
    options = parser.parse_args()
    words = {}

    def describe(number):
        if number not in words:
            words[number] = subprocess.run([options.error_text, str(number)], check=True, text=True,
                                           capture_output=True).stdout.rstrip("\n")
        return words[number]

    sys.stdout.write(expected_output(read_table(options.table), describe, options.refused, options.peek_beyond,
                                     options.arch, options.no_pidfds, options.change, options.stop_before))


if __name__ == "__main__":
    main()
