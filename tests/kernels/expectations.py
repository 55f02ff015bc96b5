# SPDX-License-Identifier: MIT
"""What each of the kernels test's cases must give, built from the tests'
one file of texts, the rules program's table and the C library's words for
each error (from a helper built on the programs' own C library), never from
a run: Yama's rules under each ptrace_scope, and a security module's
refusal."""
import errno
import functools
import runpy
import subprocess

import machines
import rules_table
import scale_test

SCOPES = ["0", "1", "2", "3"]  # in this order: 3 cannot be lowered again
USERS = ["root", "nobody"]


def yama_refuses(scope, user):
    """Yama's rules for tracing one's own child: scope 3 denies it to
    everyone, scope 2 to a parent without CAP_SYS_PTRACE. "-" is a kernel
    without Yama."""
    return scope == "3" or (scope == "2" and user != "root")


def yama_spares_own_user_namespace(scope, user):
    """Scope 2 asks for CAP_SYS_PTRACE in the tracee's user namespace, which
    an unprivileged parent holds over a child in a user namespace of its own."""
    return scope == "2" and user != "root"


def yama_change(scope, user):
    """How Yama changes the rules program's answers where it lets the
    tracing through: under scope 1 an unprivileged caller may attach only to
    its descendants and to those that named it."""
    return "YamaRelational" if scope == "1" and user != "root" else None


class Expectations:
    """Every answer of one build's programs, from the texts (a Python file),
    the rules program's table and error_text, which prints the C library's
    description of an error number. Each load is its own: nothing is kept
    between two of them."""

    def __init__(self, texts, rules_path, error_text):
        self.error_text = error_text
        self.words = {}
        self.rules = tuple(rules_table.read_table(rules_path))
        self.texts = runpy.run_path(texts)
        self.refused = ("exited-1", self.progress(), self.perror_line(self.texts["MAIN_REFUSED"], errno.ESRCH))
        self.traceme_denied = self.traceme_refused(errno.EPERM)
        # The same answers are asked for in many cases and boots.
        self.expected_rules = functools.lru_cache(maxsize=None)(self.expected_rules)
        self.expected_under_module = functools.lru_cache(maxsize=None)(self.expected_under_module)

    def perror_line(self, step, number):
        return f"{step}: {self.describe_error(number)}\n"

    def progress(self):
        return f"{self.texts['WAITING']}\n{self.texts['TRACING']}\n"

    def traceme_refused(self, number):
        """The probe's run where its child's PTRACE_TRACEME is refused with
        that error: the child says so and exits, and the tracer thread finds
        no tracee to read."""
        return ("exited-1", self.progress(), self.perror_line(self.texts["TRACEME_FAILED"], number) +
                self.perror_line(self.texts["TRACER_REFUSED"], errno.ESRCH))

    def expected_verdict(self, scope, user):
        """The probe's run: where Yama refuses its child's PTRACE_TRACEME,
        that refusal; otherwise Linux refuses the main thread."""
        return self.traceme_denied if yama_refuses(scope, user) else self.refused

    def asked_in_every_case(self):
        """The ids of the rules program's lines that a boot asks in each
        case; the rest it asks once for each ABI."""
        return tuple(rules_table.asked_in_every_case(self.rules))

    def expected_rules(self, scope, user, peek_beyond, abi, only=None, release=None):
        """The rules program's run: every question answered (or those of
        only), or, where Yama refuses the tracing, that refusal alone; the
        answers that depend on the architecture are the program's own
        ABI's, those that depend on the kernel its release's (uname -r)."""
        refused = "EPERM" if yama_refuses(scope, user) else None
        return ("exited-0", rules_table.expected_output(self.rules, self.describe_error, refused, peek_beyond,
                                                        machines.abi_arch(abi), change=yama_change(scope, user),
                                                        only=only, release=release,
                                                        spares_own_user_namespace=yama_spares_own_user_namespace(
                                                            scope, user)), "")

    def expected_comparison(self, abi, release):
        """The rules program's --compare where the tracing goes through: the
        table gives each kernel's answers, so every line agrees but those
        that it has absent on the program's architecture and that kernel."""
        arch = machines.abi_arch(abi)
        absent = sum(1 for row in self.rules if rules_table.answer_on(row, arch, release) == "absent")
        return ("exited-0", f"agreed {len(self.rules) - absent}, differed 0, not asked 0, absent here {absent}\n", "")

    def expected_under_module(self, program_kind, refused, abi, change=None, only=None, release=None):
        """A case under a security module: Linux's answer where the module
        lets the child be traced, otherwise its refusal (an error's name) of
        the child's PTRACE_TRACEME and, for the rules program, of
        PTRACE_SEIZE; change names how the module changes the rules
        program's other answers, only the lines it asks, if not all."""
        if program_kind == "probe":
            return self.refused if refused is None else self.traceme_refused(getattr(errno, refused))
        return ("exited-0", rules_table.expected_output(self.rules, self.describe_error, refused, False,
                                                        machines.abi_arch(abi), change=change, only=only,
                                                        release=release), "")

    def no_landlock(self, release):
        """The init's own failure where the kernel has no Landlock: before
        5.13 it has no such system call, later it may leave the module out."""
        version = tuple(int(part) for part in (release or "0.0").split("-")[0].split(".")[:2])
        number = errno.ENOSYS if version < (5, 13) else errno.EOPNOTSUPP
        return ("exited-125", "", self.perror_line("init: landlock_create_ruleset", number))

    def describe_error(self, number):
        """The programs' C library's words for an error number, from a
        helper built on that library (glibc's or musl's)."""
        if number not in self.words:
            self.words[number] = subprocess.run([self.error_text, str(number)], check=True, text=True,
                                                capture_output=True).stdout.rstrip("\n")
        return self.words[number]


# The scale bench in a guest, where time is no machine's time: how a tracer
# thread's wait grows with the tracees, as ratios, each within bounds that
# noise cannot reach (lower, upper; None for none), the host's own
# (scale_test.LIMITS). How a wait for one pid grows is the kernel's own
# answer, reported and not bounded.
SCALE_ARGS = ("ratios", "16", "16", "100")
SCALE_BOUNDS = {name: (limit if sign == ">" else None, limit if sign == "<" else None)
                for name, sign, limit, _ in scale_test.LIMITS} | {"pid-growth": (None, None)}


class ScaleRatios:
    """The bench's run as it must be: status 0, no standard error, and one
    line "ratio NAME VALUE ..." for each of SCALE_BOUNDS, each within them."""

    @staticmethod
    def ratios(out):
        found = {}
        for line in out.splitlines():
            fields = line.split(" ")
            if len(fields) >= 3 and fields[0] == "ratio":
                try:
                    found[fields[1]] = float(fields[2])
                except ValueError:
                    pass
        return found

    def __call__(self, verdict):
        status, out, err = verdict
        found = self.ratios(out)
        return status == "exited-0" and err == "" and set(found) == set(SCALE_BOUNDS) and all(
            (low is None or found[name] > low) and (high is None or found[name] < high)
            for name, (low, high) in SCALE_BOUNDS.items())

    def summary(self, verdict):
        return ", ".join(f"{name} {value:g}" for name, value in self.ratios(verdict[1]).items())

    def __str__(self):
        bounds = [f"{name} {'> ' + str(low) if low is not None else ''}{' and ' if low and high else ''}"
                  f"{'< ' + str(high) if high is not None else ''}".strip() for name, (low, high) in SCALE_BOUNDS.items()]
        return f"exited-0, no standard error, ratios {', '.join(bounds)}"


class NotHere:
    """A case whose need this kernel lacks: skipped with its reason, never
    passed. Its run must still give the kernel's answer for that lack;
    anything else differs, as a wrong answer does."""

    def __init__(self, reason, answer):
        self.reason, self.answer = reason, answer

    def __call__(self, verdict):
        return verdict == self.answer

    def __str__(self):
        return describe(self.answer)


def describe(verdict):
    if verdict is None:
        return "no result"
    if callable(verdict):
        return str(verdict)
    status, out, err = verdict
    return f"{status}, stdout {out!r}, stderr {err!r}"
