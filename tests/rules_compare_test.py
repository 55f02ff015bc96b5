#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The rules program's --compare and --format, as a test system runs them:
on this machine every answer agrees with the table that the program is
installed with; under a seccomp wrapper of the tests' own that refuses one
request, exactly the lines that the refusal changes differ, in each form,
with status 1. The KTAP is read by Perl's TAP::Parser and held against
KTAP's grammar; the JSON is validated against the schema kept in the tree.
What each line should be comes from tests/rules_table.py, never from the
program. Each run leaves nothing behind: the test is the subreaper of all
it starts."""
import argparse
import errno
import json
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  the CI rule, the skip status, the subreaper
import rules_table  # noqa: E402  the expected output, from the one table

try:
    import jsonschema  # Debian's python3-jsonschema
except ImportError:
    jsonschema = None

DEADLINE_S = 120
LEFTOVER_GRACE_S = 5  # a child released by the program's end may take a moment to end
# The refused request, and the change of rules_table.py that it makes.
REFUSED = ("PTRACE_LISTEN", "ListenRefused")
# Each test: number, "ok", "not ok" or "skip", description; then the plan and
# the parse errors. TAP::Parser takes the version line for an unknown line.
TAP_READER = r"""
use TAP::Parser;
my $parser = TAP::Parser->new({tap => do { local $/; <STDIN> }});
while (my $result = $parser->next) {
    next unless $result->is_test;
    my $kind = !$result->is_ok ? "not ok" : $result->has_skip ? "skip" : "ok";
    print join("\t", $result->number, $kind, $result->description), "\n";
}
print "plan\t", $parser->plan, "\n";
print "errors\t", join("; ", $parser->parse_errors), "\n";
"""
# KTAP version 1: the version line, the plan, then result lines and
# diagnostic lines ("# ..."); a result's description holds no "#".
KTAP_RESULT = re.compile(r"^(ok|not ok) ([1-9][0-9]*) ([^#]+?)(?: # (.*))?$")


def run(command):
    """(status, stdout, stderr, left behind)."""
    done = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE_S)
    status = f"killed by {signal.Signals(-done.returncode).name}" if done.returncode < 0 else f"exited {done.returncode}"
    left = harness.reap_children(LEFTOVER_GRACE_S)
    harness.kill_children()
    return status, done.stdout, done.stderr, left


class Program:
    """One rules binary, and Linux's answers as the table gives them for its
    architecture, described in its C library's words."""

    def __init__(self, options, arch, path):
        self.path, self.arch = path, arch
        self.table = rules_table.read_table(options.source_table)
        self.reasons = rules_table.read_reasons(options.source_table)
        words = {}

        def describe(number):
            if number not in words:
                words[number] = subprocess.run([options.error_text[arch], str(number)], check=True, text=True,
                                               capture_output=True).stdout.rstrip("\n")
            return words[number]
        self.describe = describe
        self.peek_beyond = arch == "i386" and is_64_bit_pie("/bin/true")
        self.sanitized = options.sanitized

    def lines(self, change=None, on_linux=False):
        """Each line's answer by id, as the program prints it here (with the
        change, or as Linux gives it, on_linux)."""
        text = rules_table.expected_output(
            self.table, self.describe, arch=self.arch, change=change, ids=True,
            peek_beyond=self.peek_beyond and not on_linux, sanitized=self.sanitized and not on_linux)
        return {fields[0]: fields[4] for fields in (line.split("\t") for line in text.splitlines())}

    def verdicts(self, change=None, only=None):
        """Each row's (verdict, answer got, Linux's answer) in the table's
        order; only those that only names (ids of lines or scripts), if given."""
        got, linux = self.lines(change), self.lines(on_linux=True)
        verdicts = []
        for row in self.table:
            if only is not None and row.id not in only and rules_table.script_of(row) not in only:
                continue
            here = rules_table.answer_on(row, self.arch)
            if here == "absent":
                verdicts.append((row, "absent here", None, None))
            elif got[row.id] == linux[row.id]:
                verdicts.append((row, "agreed", got[row.id], here))
            elif got[row.id] == "not asked":
                verdicts.append((row, "not asked", got[row.id], here))
            else:
                verdicts.append((row, "differed", got[row.id], here))
        return verdicts


def is_64_bit_pie(path):
    with open(os.path.realpath(path), "rb") as stream:
        head = stream.read(18)
    return head[4] == 2 and int.from_bytes(head[16:18], "little") == 3


def summary(verdicts, names=("agreed", "differed", "not asked", "absent here")):
    return ", ".join(f"{name} {sum(1 for v in verdicts if v[1] == name)}" for name in names)


def check_text(program, verdicts, out):
    want = "".join(f"{row.id}\t{row.question}\texpected {here}\tgot {got}\t{program.reasons[row.id]}\n"
                   for row, verdict, got, here in verdicts if verdict == "differed")
    return [] if out == want + summary(verdicts) + "\n" else [f"text: {out!r}, not {want + summary(verdicts)!r}"]


def ktap_grammar(out):
    """Where the output breaks KTAP version 1's grammar."""
    lines = out.splitlines()
    faults = []
    if lines[:1] != ["KTAP version 1"] or len(lines) < 2 or not re.fullmatch(r"1\.\.[0-9]+", lines[1]):
        return ["no version line and plan at its head"]
    number = 0
    for line in lines[2:]:
        match = KTAP_RESULT.match(line)
        if match:
            number += 1
            if int(match.group(2)) != number:
                faults.append(f"test {match.group(2)} where {number} was due")
            if match.group(4) is not None and match.group(1) == "not ok" and match.group(4).startswith("SKIP"):
                faults.append(f"a skip that failed: {line}")
        elif not line.startswith("# "):
            faults.append(f"neither a result nor a diagnostic: {line}")
    if f"1..{number}" != lines[1]:
        faults.append(f"plan {lines[1]} for {number} tests")
    return faults


def check_ktap(program, verdicts, out, compared):
    """TAP::Parser's reading of it, against each line's verdict."""
    faults = [f"KTAP grammar: {fault}" for fault in ktap_grammar(out)]
    read = subprocess.run(["perl", "-e", TAP_READER], input=out, capture_output=True, text=True, check=True).stdout
    tests = [line.split("\t") for line in read.splitlines()]
    if tests[-2] != ["plan", f"1..{len(verdicts)}"] or tests[-1] != ["errors", ""]:
        faults.append(f"TAP::Parser: {tests[-2:]}")
    kinds = {"agreed": "ok", "answered": "ok", "differed": "not ok", "not asked": "skip", "absent here": "skip"}
    want = [[str(n), kinds[verdict], f"{row.id} {row.question}"] for n, (row, verdict, _, _) in
            enumerate(verdicts, 1)]
    if tests[:-2] != want:
        faults.append("TAP::Parser's tests: " + str([t for t, w in zip(tests, want) if t != w][:3]))
    names = ("agreed", "differed", "not asked", "absent here") if compared else ("answered", "not asked")
    if out.splitlines()[-1] != "# " + summary(verdicts, names):
        faults.append(f"KTAP's last line: {out.splitlines()[-1]!r}")
    return faults


def check_json(program, verdicts, out, schema, compared):
    try:
        document = json.loads(out)
        jsonschema.validate(document, schema)
    except (ValueError, jsonschema.ValidationError) as error:
        return [f"JSON: {str(error).splitlines()[0]}"]
    faults = []
    machine = document["machine"]
    if (machine["abi"], machine["kernel_release"]) != (program.arch, os.uname().release):
        faults.append(f"JSON's machine: {machine}")
    want = [{"id": row.id, "child": row.child, "thread": row.source, "question": row.question, "answer": got,
             "expected": here if compared else None, "verdict": verdict}
            for row, verdict, got, here in verdicts]
    if compared:
        for line, row in zip(want, (v[0] for v in verdicts)):
            line["reason"] = program.reasons[row.id]
    if document["lines"] != want:
        faults.append("JSON's lines: " + str([(g, w) for g, w in zip(document["lines"], want) if g != w][:2]))
    counts = {name: sum(1 for v in verdicts if v[1] == name)
              for name in ("agreed", "differed", "not asked", "absent here", "answered")}
    if document["summary"] != counts:
        faults.append(f"JSON's summary: {document['summary']}, not {counts}")
    return faults


def case(options, program, name, command, verdicts, form, compared, schema):
    status, out, err, left = run(command)
    differed = any(v[1] == "differed" for v in verdicts)
    faults = []
    want_status = "exited 1" if compared and differed else "exited 0"
    if (status, err, left) != (want_status, "", []):
        faults.append(f"{status}, stderr {err!r}, left behind {left}; not {want_status} with nothing")
    elif form == "text":
        faults += check_text(program, verdicts, out)
    elif form == "ktap":
        faults += check_ktap(program, verdicts, out, compared)
    else:
        faults += check_json(program, verdicts, out, schema, compared)
    print(f"{os.path.basename(program.path)}: {name}, {form}: {'; '.join(faults) or 'as it should be'}")
    return len(faults)


# The row whose answer a kernel bound moves in the bound cases: EIO on
# every architecture and kernel, and "ok" in the copy of the table, so that
# only a clause that holds here makes the line agree.
BOUND_ROW = "traced-requests-tracer.PTRACE_INTERRUPT"


def bound_cases(release, arch):
    """(sixth field, whether it gives EIO here) for this kernel's release
    and the program's architecture: each bound on either side of the
    running version, with an architecture, and the first clause that holds
    against a later one."""
    major, minor, patch = rules_table.version_of(release)
    here, above = f"{major}.{minor}", f"{major}.{minor + 1}"
    return [(f"kernel>={here}: EIO", True), (f"kernel<{here}: EIO", False),
            (f"kernel<{above}: EIO", True), (f"kernel>={above}: EIO", False),
            (f"kernel>={here}.{patch + 1}: EIO", False), (f"kernel<{here}.{patch + 1}: EIO", True),
            (f"{arch} kernel>={here}: EIO", True), (f"arm64 kernel>={here}: EIO", False),
            (f"kernel<{here}: ESRCH; {arch} kernel<{above}: EIO", True),
            (f"kernel>={here}: EIO; kernel>=1: ESRCH", True)]


def bound_case(options, program, folder, field, holds):
    """The table with BOUND_ROW's answer "ok" and FIELD as its sixth field,
    compared on that line alone."""
    path = os.path.join(folder, "bound.tsv")
    with open(options.table) as source, open(path, "w") as copy:
        for line in source:
            if line.startswith(BOUND_ROW + "\t"):
                line = line.rstrip("\n").rsplit("\t", 1)[0] + f"\tok\t{field}\n"
            copy.write(line)
    status, out, err, left = run([program.path, "--compare", path, "--only", BOUND_ROW])
    summary_line = f"agreed {int(holds)}, differed {int(not holds)}, not asked 0, absent here 0\n"
    differing = "" if holds else (f"{BOUND_ROW}\tPTRACE_INTERRUPT\texpected ok\tgot EIO "
                                  f"({program.describe(errno.EIO)})\t{program.reasons[BOUND_ROW]}\n")
    want = ("exited 0" if holds else "exited 1", differing + summary_line, "", [])
    return [] if (status, out, err, left) == want else [f"{field!r}: {(status, out, err, left)}, not {want}"]


def malformed_case(options, program, folder, field):
    """A sixth field that is no clause: the table is refused, as any
    unreadable one, with the line that holds it."""
    path = os.path.join(folder, "malformed.tsv")
    number = 0
    with open(options.table) as source, open(path, "w") as copy:
        for at, line in enumerate(source, 1):
            if line.startswith(BOUND_ROW + "\t"):
                line, number = line.rstrip("\n").rsplit("\t", 1)[0] + f"\tEIO\t{field}\n", at
            copy.write(line)
    status, out, err, left = run([program.path, "--compare", path])
    name = os.path.basename(program.path)
    want = ("exited 2", "", f"{name}: the table '{path}': line {number} has a clause that is no \"WHERE: ANSWER\";"
            f" try '{name} --help'\n", [])
    return [] if (status, out, err, left) == want else [f"{field!r}: {(status, out, err, left)}, not {want}"]


def kernel_bounds(options, program):
    """Each bound case and malformed field, as the program reads it."""
    faults = []
    with harness.work_directory("rules-compare-") as folder:
        for field, holds in bound_cases(os.uname().release, program.arch):
            faults += bound_case(options, program, folder, field, holds)
        for field in ("kernel<=6: EIO", "kernel<6.x: EIO", "kernel<: EIO", "EIO", f"{program.arch}: EIO; kernel<7"):
            faults += malformed_case(options, program, folder, field)
    print(f"{os.path.basename(program.path)}: kernel bounds: {'; '.join(faults) or 'as they should be'}")
    return len(faults)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rules", action="append", required=True, help="ARCH=PATH of a rules program")
    parser.add_argument("--error-text", action="append", required=True, help="ARCH=PATH of its C library's words")
    parser.add_argument("--table", required=True, help="the table as the build makes it, to compare with")
    parser.add_argument("--source-table", required=True, help="tests/rules_expected.tsv, for what to expect")
    parser.add_argument("--refuse-request", required=True, help="the tests' seccomp wrapper")
    parser.add_argument("--schema", required=True)
    parser.add_argument("--sanitized", action="store_true")
    options = parser.parse_args()
    options.error_text = dict(entry.split("=", 1) for entry in options.error_text)
    if jsonschema is None:
        return harness.not_run("no python3-jsonschema to validate the JSON with")
    restriction = harness.ptrace_restriction()
    if restriction:
        return harness.not_run(restriction)
    harness.become_subreaper()
    with open(options.schema) as stream:
        schema = json.load(stream)
    request, change = REFUSED
    refuse = [options.refuse_request, hex(rules_table.NUMBERS[request])]
    # Each row's reason is its own group's, never the table's head.
    without = [row_id for row_id, reason in rules_table.read_reasons(options.source_table).items()
               if not reason or reason.startswith(("Linux's rules", "Why the kernel"))]
    failed = len(without)
    if without:
        print(f"rows without a reason of their own: {without[:5]}")
    for entry in options.rules:
        arch, path = entry.split("=", 1)
        program = Program(options, arch, path)
        plain = program.verdicts()
        asked = [(row, "not asked" if got == "not asked" else "answered", got, None)
                 for row, verdict, got, _ in plain if verdict != "absent here"]
        refused = program.verdicts(change)
        compare = ["--compare", options.table]
        for form, args in (("text", []), ("ktap", ["--format", "ktap"]), ("json", ["--format=json"])):
            failed += case(options, program, "as Linux answers", [path, *compare, *args], plain, form, True, schema)
            failed += case(options, program, f"{request} refused", [*refuse, path, *compare, *args], refused, form,
                           True, schema)
            if form != "text":
                failed += case(options, program, "not compared", [path, *args], asked, form, False, schema)
        # With --only, only the lines it names are compared.
        only = ("listening", "seized-requests-main.PTRACE_LISTEN", "traced-requests-tracer.PTRACE_PEEKUSER")
        failed += case(options, program, f"{request} refused, --only", [*refuse, path, f"--only={','.join(only)}",
                                                                       *compare], program.verdicts(change, only),
                       "text", True, schema)
        failed += kernel_bounds(options, program)
    print(f"{failed} faults")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
