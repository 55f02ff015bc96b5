#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The kernels test's plan of its boots, checked without booting: every
case that the test checks is due on its kernel, each boot's /commands runs
just the cases that its boot is due, and a guest that runs one case fewer
fails its boot, whichever case it is."""
import argparse
import copy
import errno
import functools
import os
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_test  # noqa: E402
import expectations  # noqa: E402
import fetching  # noqa: E402
import machines  # noqa: E402
import rules_table  # noqa: E402
import security_modules  # noqa: E402

def cases_due(kernel):
    """The cases that a kernel is checked on, over all its boots, with every
    ABI's programs built, counted from the machines' table and the cases'
    lists alone: as many as the test checked before its boots were shared
    (a probe and a rules program per ABI, as each user; Yama's scopes, or
    one case where the kernel leaves Yama out; each security module's case
    on the kernels that boot with the policies; and the scale bench once on
    the oldest and the newest amd64 kernel). A plan that loses a case, from
    its /commands and its judging alike, falls short of this."""
    suite, meta, arch, abis, extra = kernel
    yama = len(expectations.SCOPES) if boot_test.boots_with_yama(kernel) else 1
    with_modules = (suite, meta, arch) in security_modules.KERNELS and not extra
    modules = sum(len(boot.cases) for boot in security_modules.BOOTS) if with_modules else 0
    default_amd64 = [k for k in fetching.KERNELS if k[1:3] == ("linux-image-amd64", "amd64") and not k[4]]
    scale = kernel in (default_amd64[0], default_amd64[-1])
    return len(abis) * 2 * len(expectations.USERS) * (yama + modules) + scale


CASES = {fetching.kernel_key(kernel): cases_due(kernel) for kernel in fetching.KERNELS}
# The scale bench's run as a guest gives it (its figures measured on 7.2).
SCALE_RUN = ("exited-0", "threads\teach\ttracees\tpid\tany\town\n"
             "ratio pid-growth 1.03 waitpid(pid) with 256 tracees over 1\n"
             "ratio any-growth 62.9 waitpid(-1) with 256 tracees over 1\n"
             "ratio own-over-any 0.069 with 16 of its own among 256\n"
             "ratio own-over-alone 0.897 with 16 of its own among 256 over 16 alone\n", "")
# What the guests' kernels list, for the simulated guest's answers.
LSM_WITH_LANDLOCK = "lockdown,capability,landlock,yama,apparmor,tomoyo,bpf"
LSM_WITHOUT_LANDLOCK = "lockdown,capability,yama,apparmor,tomoyo,bpf"
LSM_SELINUX = "lockdown,capability,landlock,yama,selinux,bpf"


def build():
    """A build with every ABI's programs (their paths are never opened)."""
    abis = [abi for machine in machines.MACHINES.values() for abi in machine.abis]
    return boot_test.Build({abi: f"/build/{abi}/probe" for abi in abis}, {abi: f"/build/{abi}/rules" for abi in abis},
                           {}, {}, "/build/x86_64/scale-bench")


def all_plans(want, cases="all"):
    """Every boot, with every security module's boot planned, whether this
    machine has the policies' compilers or not: the plan is under test."""
    return boot_test.plans(fetching.KERNELS, build(), want.asked_in_every_case(), cases, security_modules.BOOTS)


def cases_per_kernel(boots):
    counts = {}
    for boot_plan in boots:
        counts[boot_plan.key] = counts.get(boot_plan.key, 0) + len(boot_plan.runs)
    return counts


def line(text):
    return text.encode() + b" %08x\r\n" % zlib.crc32(text.encode())


def hex_text(text):
    return text.encode().hex() or "-"


# The same cases come in many boots.
@functools.lru_cache(maxsize=None)
def right_answer(want, label, user, name, only, landlock=True, release="7.2.13"):
    """A case's answer as its command line asks it, from the texts and the
    expected table, never from the judge's plan: the probe's verdict or the
    rules program's lines (those of only, if any) under Yama's scope or the
    security module's case that label names, as user, on that kernel."""
    if name == "scale-bench":
        return SCALE_RUN
    case = next((case for boot in security_modules.BOOTS for case in boot.cases if case.label == label), None)
    if case and case.module == "Landlock" and not landlock:
        # 5.10's, which has no such system call, as docs/kernels.md gives it.
        return ("exited-125", "", f"init: landlock_create_ruleset: {want.describe_error(errno.ENOSYS)}\n")
    refused = case.refused if case else "EPERM" if expectations.yama_refuses(label, user) else None
    if not name.startswith("rules-"):
        return want.refused if refused is None else want.traceme_refused(getattr(errno, refused))
    change = case.change if case else expectations.yama_change(label, user)
    return ("exited-0", rules_table.expected_output(want.rules, want.describe_error, refused,
                                                    arch=machines.abi_arch(name[len("rules-"):]), change=change,
                                                    only=only, release=release, spares_own_user_namespace=case is None and
                                                    expectations.yama_spares_own_user_namespace(label, user)), "")


def guest(want, boot_plan, commands, release="7.2.13", landlock=True, answered_as=None):
    """A console as a right guest gives it: each line of its /commands
    carried out and each case answered as its rule says; without landlock,
    a kernel that lacks it. answered_as, a release, makes it a wrong guest
    that answers as that kernel would."""
    module_boot = boot_plan.module_boot
    lsm = LSM_WITH_LANDLOCK if landlock else LSM_WITHOUT_LANDLOCK
    lsm = LSM_SELINUX if module_boot and module_boot.module == "selinux" else lsm
    enforce = "1" if module_boot and "enforcing=1" in module_boot.extra else "0"
    out = line(f"@@kernel {release} machine")
    for command in commands.splitlines():
        fields = command.split("\t")
        if fields[0] == "@yama":
            out += line(f"@@yama {'present' if boot_test.boots_with_yama(boot_plan.kernel) else 'absent'}")
        elif fields[0] == "@scope":
            out += line(f"@@scope {fields[1]} set")
        elif fields[0] == "@read":
            text = lsm if fields[1] == security_modules.LSM_LIST else enforce
            out += line(f"@@read {fields[1]} {hex_text(text)}")
        elif fields[0] == "@write":
            enforce = "1" if fields[2] == security_modules.SELINUX_ENFORCE else enforce
            out += line(f"@@write {fields[2]} ok")
        elif fields[0] == "@case":
            name = fields[4].rsplit("/", 1)[1]
            only = tuple(fields[6].split(",")) if fields[5:6] == ["--only"] else None
            status, stdout, stderr = right_answer(want, fields[1], fields[2], name, only, landlock,
                                                  answered_as or release)
            out += line(f"@@case {fields[1]} {fields[2]} {name} {status} {hex_text(stdout)} {hex_text(stderr)}")
    out += line("@@done")
    console = boot_test.Console()
    console.feed(out)
    console.end()
    return console.lines, console.broken


class PlanTest(unittest.TestCase):
    # The texts, the rules program's table and the error helper, from the command line.
    sources = None

    @classmethod
    def setUpClass(cls):
        cls.want = expectations.Expectations(*cls.sources)

    def test_a_second_load_is_the_first_one_again(self):
        again = expectations.Expectations(*self.sources)
        self.assertEqual(again.rules, self.want.rules)
        self.assertEqual(again.expected_rules("1", "nobody", False, "x86_64"),
                         self.want.expected_rules("1", "nobody", False, "x86_64"))

    def test_every_kernel_is_due_every_case_it_was(self):
        self.assertEqual(cases_per_kernel(all_plans(self.want)), CASES)

    def test_the_yama_and_the_modules_boots_alone_are_due_the_same_cases(self):
        apart = cases_per_kernel(all_plans(self.want, "yama") + all_plans(self.want, "modules"))
        self.assertEqual(apart, CASES)

    def test_a_plan_that_loses_a_case_falls_short_of_the_table(self):
        boots = all_plans(self.want)
        lost = boots[0]._replace(runs=boots[0].runs[1:])
        self.assertNotEqual(cases_per_kernel([lost] + boots[1:]), CASES)

    def test_each_boot_runs_what_it_is_due_once(self):
        for boot_plan in all_plans(self.want):
            with self.subTest(boot_plan.key, boot=boot_test.boot_name(boot_plan)):
                run = [tuple(fields[1:3]) + (fields[4].rsplit("/", 1)[1],)
                       for fields in (c.split("\t") for c in boot_test.commands(boot_plan).splitlines())
                       if fields[0] == "@case"]
                due = [key for key, _, _, _ in boot_test.due_runs(self.want, boot_plan, "7.2.13", True)]
                self.assertEqual(len(set(due)), len(due))
                self.assertEqual(sorted(run), sorted(due))

    def test_scope_3_comes_last_and_the_modules_cases_before_any_scope(self):
        for boot_plan in all_plans(self.want):
            commands = boot_test.commands(boot_plan).splitlines()
            scopes = [c for c in commands if c.startswith("@scope")]
            if boot_plan.yama and boot_test.boots_with_yama(boot_plan.kernel):
                self.assertEqual(scopes, [f"@scope\t{scope}" for scope in expectations.SCOPES])
                last = max(i for i, c in enumerate(commands) if c.startswith("@case\t3\t"))
                self.assertEqual(last, len(commands) - 1)
            if boot_plan.module_boot and scopes:
                first_scope = commands.index(scopes[0])
                labels = {case.label for case in boot_plan.module_boot.cases}
                self.assertTrue(all(commands.index(c) < first_scope for c in commands
                                    if c.startswith("@case") and c.split("\t")[1] in labels))

    def test_a_guest_that_runs_one_case_fewer_fails_its_boot(self):
        for boot_plan in all_plans(self.want):
            commands = boot_test.commands(boot_plan)
            lines, broken = guest(self.want, boot_plan, commands)
            report, ok, passed, _, _, _, _, _, _ = boot_test.judge_boot(self.want, boot_plan, lines, "done", broken, 300)
            self.assertTrue(ok, report)
            self.assertEqual(passed, len(boot_plan.runs))
            cases = [i for i, c in enumerate(commands.splitlines(keepends=True)) if c.startswith("@case")]
            for dropped in cases:
                kept = commands.splitlines(keepends=True)
                del kept[dropped]
                lines, broken = guest(self.want, boot_plan, "".join(kept))
                report, ok, passed, _, ran, _, _, _, _ = boot_test.judge_boot(self.want, boot_plan, lines, "done", broken, 300)
                self.assertFalse(ok, (boot_plan.key, dropped))
                self.assertEqual((passed, ran), (len(boot_plan.runs) - 1,) * 2)
                self.assertTrue(report[-1].startswith(f"  FAILED: 1 of {len(boot_plan.runs)} cases not reported"),
                                report)

    def test_each_kernel_asks_each_abi_every_line_once_where_the_tracing_goes_through(self):
        every_case = set(self.want.asked_in_every_case())
        table = [row.id for row in self.want.rules]
        self.assertLess(len(every_case), len(table))
        for cases in ("all", "yama", "modules"):
            kernels = {}
            for boot_plan in all_plans(self.want, cases):
                kernels.setdefault(boot_plan.key, []).extend(boot_plan.runs)
            for key, kernel_runs in kernels.items():
                for abi in {run.abi for run in kernel_runs if run.kind == "rules"}:
                    with self.subTest(key, cases=cases, abi=abi):
                        runs = [run for run in kernel_runs if run.kind == "rules" and run.abi == abi]
                        whole = [run for run in runs if run.only is None]
                        self.assertEqual(len(whole), 1)
                        self.assertTrue(boot_test.lets_tracing_through(whole[0]))
                        self.assertTrue(all(set(run.only) == every_case for run in runs if run.only is not None))

    def test_what_a_case_can_change_is_asked_in_every_case(self):
        """Each line whose answer a case changes (a refusal of the tracing,
        or a security module's change) is among those that each case asks."""
        every_case = set(self.want.asked_in_every_case())

        def answers(**how):
            return dict(line.split("\t", 1) for line in rules_table.expected_output(
                self.want.rules, str, ids=True, **how).splitlines())
        linux = answers()
        refused = answers(refused="EPERM")
        self.assertLessEqual({i for i, a in refused.items() if not a.endswith("\tnot asked")}, every_case)
        changes = {case.change for boot in security_modules.BOOTS for case in boot.cases if case.change}
        self.assertTrue(changes)
        for change in changes:
            changed = answers(change=change)
            self.assertLessEqual({i for i in linux if linux[i] != changed[i]}, every_case, change)

    def test_a_guest_that_asks_a_line_fewer_in_a_case_fails_its_boot(self):
        boot_plan = next(b for b in all_plans(self.want) if b.module_boot and b.yama)
        run = next(r for r in boot_plan.runs if r.only)
        lines, broken = guest(self.want, boot_plan, boot_test.commands(boot_plan))
        head = f"@@case {run.label} {run.user} {run.name} "
        at = next(i for i, l in enumerate(lines) if l.startswith(head))
        status, stdout, stderr = lines[at][len(head):].split(" ")
        fewer = "".join(bytes.fromhex(stdout).decode().splitlines(keepends=True)[1:])
        lines[at] = f"{head}{status} {hex_text(fewer)} {stderr}"
        report, ok, passed, _, ran, _, _, _, _ = boot_test.judge_boot(self.want, boot_plan, lines, "done", broken, 300)
        self.assertFalse(ok)
        self.assertEqual((passed, ran), (len(boot_plan.runs) - 1, len(boot_plan.runs)))

    def test_the_scale_bench_is_judged_by_its_ratios(self):
        judge = expectations.ScaleRatios()
        self.assertTrue(judge(SCALE_RUN))
        status, out, err = SCALE_RUN
        for wrong in (("exited-1", out, err), (status, out, "warning\n"),
                      (status, out.replace("own-over-any 0.069", "own-over-any 0.9"), err),
                      (status, out.replace("any-growth 62.9", "any-growth 3.1"), err),
                      (status, out.replace("ratio pid-growth 1.03 waitpid(pid) with 256 tracees over 1\n", ""), err)):
            self.assertFalse(judge(wrong), wrong)
        scaled = [b for b in all_plans(self.want) if any(run.kind == "scale" for run in b.runs)]
        self.assertEqual([b.key for b in scaled], ["linux-image-amd64:amd64 from bullseye",
                                                  "linux-image-amd64:amd64 from sid"])
        self.assertTrue(all(b.yama for b in scaled))

    def test_a_guest_that_does_not_enter_enforcing_mode_fails_its_boot(self):
        boot_plan = next(b for b in all_plans(self.want) if b.module_boot and b.module_boot.module == "selinux")
        lines, broken = guest(self.want, boot_plan, boot_test.commands(boot_plan))
        switch = f"@@write {security_modules.SELINUX_ENFORCE} "
        reads = f"@@read {security_modules.SELINUX_ENFORCE} "
        self.assertEqual([l for l in lines if l.startswith((switch, reads))],
                         [reads + hex_text("0"), switch + "ok", reads + hex_text("1")])
        for wrong, want in ((switch + "failed-22", "  FAILED: writing /sys/fs/selinux/enforce between the cases"),
                            (reads + hex_text("0"), "  FAILED: /sys/fs/selinux/enforce read ['0', '0']")):
            with self.subTest(wrong):
                kind = wrong[:wrong.rindex(" ") + 1]
                last = max(i for i, l in enumerate(lines) if l.startswith(kind))
                report, ok, _, _, _, _, _, _, _ = boot_test.judge_boot(
                    self.want, boot_plan, lines[:last] + [wrong] + lines[last + 1:], "done", broken, 300)
                self.assertFalse(ok)
                self.assertTrue(any(l.startswith(want) for l in report), report)

    def test_the_landlock_cases_are_skipped_on_a_kernel_without_it_but_one_that_asserts_its_answer(self):
        boot_plan = next(b for b in all_plans(self.want) if b.module_boot and b.yama)
        landlock = [run for run in boot_plan.runs if run.module_case and run.module_case.module == "Landlock"]
        self.assertTrue(landlock)
        lines, broken = guest(self.want, boot_plan, boot_test.commands(boot_plan), "5.10.0-46-amd64", False)
        report, ok, passed, skipped, ran, _, _, _, results = boot_test.judge_boot(self.want, boot_plan, lines, "done",
                                                                                  broken, 300)
        self.assertTrue(ok, report)
        self.assertEqual((passed, skipped, ran), (len(boot_plan.runs) - len(landlock) + 1, len(landlock) - 1,
                                                  len(boot_plan.runs)))
        self.assertIn(f"  skipped: {len(landlock) - 1} cases, for want of Landlock in this kernel", report)
        self.assertEqual(sum(verdict == "skip" for _, verdict, _ in results), len(landlock) - 1)
        self.assertEqual(len(results), len(boot_plan.runs) + 1)  # and the boot itself
        # A skipped case must still give the kernel's answer for the lack;
        # the one that asserts it, too.
        for run in (landlock[0], landlock[-1]):
            with self.subTest(run):
                head = f"@@case {run.module_case.label} {run.user} {run.name} "
                wrong = [f"{head}exited-0 - -" if l.startswith(head) else l for l in lines]
                report, ok, _, _, _, _, _, _, _ = boot_test.judge_boot(self.want, boot_plan, wrong, "done", broken, 300)
                self.assertFalse(ok)
                self.assertTrue(any(l.startswith("  DIFFERS: ") for l in report), report)

    def test_each_boot_is_judged_by_the_answers_of_the_kernel_it_booted(self):
        bounded = [row for row in self.want.rules if any(clause.bounds for clause in row.clauses)]
        self.assertTrue(bounded)
        # The same rows, each bound moved to the release's own version.
        moved = copy.copy(self.want)
        moved.rules = tuple(row._replace(clauses=tuple(
            clause._replace(bounds=tuple((op, (6, 12, 0)) for op, _ in clause.bounds)) for clause in row.clauses))
            for row in self.want.rules)
        boot_plan = next(b for b in all_plans(self.want) if b.kernel[2] == "amd64" and not b.module_boot)
        old, new = "6.12.43+deb13-amd64", "7.2.13+deb14-amd64"
        for release, answering, answered_as, right in ((old, self.want, None, True), (new, self.want, None, True),
                                                       (old, self.want, new, False), (new, self.want, old, False),
                                                       (old, moved, None, False)):
            with self.subTest(release=release, answered_as=answered_as, moved=answering is moved):
                lines, broken = guest(answering, boot_plan, boot_test.commands(boot_plan), release,
                                      answered_as=answered_as)
                report, ok, passed, _, _, got, _, _, _ = boot_test.judge_boot(self.want, boot_plan, lines, "done",
                                                                             broken, 300)
                self.assertEqual(got, release)
                self.assertEqual(ok, right, report)
                if not right:
                    self.assertTrue(any(l.startswith("  DIFFERS: ") for l in report), report)

    def test_a_kernel_without_yama_where_its_arguments_keep_it_fails(self):
        boot_plan = next(b for b in all_plans(self.want, "yama") if not b.kernel[4])
        lines, broken = guest(self.want, boot_plan, boot_test.commands(boot_plan))
        lines = ["@@yama absent" if l == "@@yama present" else l for l in lines]
        report, ok, _, _, _, _, _, _, _ = boot_test.judge_boot(self.want, boot_plan, lines, "done", broken, 300)
        self.assertFalse(ok)
        self.assertIn("  FAILED: the kernel's Yama is absent, and its arguments leave it present", report)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--texts", required=True, help="the tests' expected texts, as a Python file")
    parser.add_argument("--rules-table", required=True, help="the rules program's expected answers")
    parser.add_argument("--error-text", required=True, help="prints the C library's error descriptions")
    known, rest = parser.parse_known_args()
    PlanTest.sources = (known.texts, known.rules_table, known.error_text)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
