# SPDX-License-Identifier: MIT
"""The rules program's whole output as Linux's rules give it, from the tests'
one table of them (rules_expected.tsv), for the tests written in Python."""
import errno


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


def expected_output(table, describe, refused=None, peek_beyond=False, arch="amd64", no_pidfds=False):
    """describe gives the C library's words for an error number. With refused
    (an error's name) the tracing itself fails with it and nothing that
    depends on it is asked; with peek_beyond, a 32-bit program's child runs a
    64-bit position-independent /bin/true, loaded above 4 GiB, which no
    thread of its can name: its peeks are not asked. arch is the program's Debian architecture. With
    no_pidfds, pidfd_open is unknown (ENOSYS), as to an emulator that lacks
    it: the pidfd wait says so and nothing after it on that child is asked."""
    out = []
    for child, source, question, answer, exceptions in table:
        answer = exceptions.get(arch, answer)
        if answer == "absent":
            continue
        if refused:
            answer = refused if question in ("PTRACE_TRACEME", "PTRACE_SEIZE+PTRACE_INTERRUPT") else "not asked"
        elif peek_beyond and (child, question) == ("traced", "PTRACE_PEEKDATA"):
            answer = "not asked"
        elif no_pidfds and question.startswith("waitid P_PIDFD WSTOPPED"):
            answer = "ENOSYS"
        elif no_pidfds and "P_PIDFD" in question:
            answer = "not asked"
        if answer.startswith("E") and hasattr(errno, answer):
            answer = f"{answer} ({describe(getattr(errno, answer))})"
        out.append(f"{child}\t{source}\t{question}\t{answer}\n")
    return "".join(out)
