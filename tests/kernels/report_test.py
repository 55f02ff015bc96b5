#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How the kernels test reads a guest's console: a report line that arrives
cut short, broken into by a kernel message or too long is named so, and its
boot is a set-up failure ("did not report"), never a wrong answer."""
import os
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_test  # noqa: E402
import harness  # noqa: E402


def line(text):
    """A report line as the init writes it, with the tty's carriage return."""
    return text.encode() + b" %08x\r\n" % zlib.crc32(text.encode())


CASE = "@@case 0 root x86_64 exited-1 " + "61" * 5000 + " 62"


def fed(*chunks):
    console = boot_test.Console()
    for chunk in chunks:
        console.feed(chunk)
    console.end()
    return console


class ConsoleTest(unittest.TestCase):
    def test_whole_lines_are_read_in_any_pieces(self):
        report = line("@@kernel 7.2.13 aarch64") + line(CASE) + line("@@done")
        for size in (1, 7, 4096, len(report)):
            console = fed(*[report[at:at + size] for at in range(0, len(report), size)])
            self.assertEqual(console.broken, [])
            self.assertEqual(console.lines, ["@@kernel 7.2.13 aarch64", CASE, "@@done"])

    def test_broken_lines_are_named_and_not_read(self):
        whole = line(CASE)
        cases = {
            # The machine powered off while the UART still sent the line.
            "cut, then the power-off message": whole[:6000] + b"[    8.3] reboot: Power down\r\n",
            "cut at the end of the console": whole[:6000],
            "a kernel message inside it": whole[:3000] + b"[ 2.1] rcu: stall\r\n" + whole[3000:],
            "one digit lost": whole[:3000] + whole[3001:],
            "its CRC cut": whole[:-4] + b"\r\n",
            "after a banner with no newline": b"OpenSBI v1.1" + whole,
        }
        for name, console_bytes in cases.items():
            with self.subTest(name):
                console = fed(line("@@kernel 7.2.13 riscv64"), console_bytes)
                self.assertEqual(len(console.broken), 1, console.broken)
                self.assertIn("cut short or broken into", console.broken[0])
                _, _, _, cases_read = boot_test.parse(console.lines)
                self.assertEqual(cases_read, {})
                self.assertEqual(console.lines[0], "@@kernel 7.2.13 riscv64")

    def test_a_line_past_the_limit_is_named_too_long(self):
        endless = b"@@case 0 root x86_64 exited-0 " + b"6" * (boot_test.LINE_LIMIT + 10)
        console = fed(endless[:1000], endless[1000:], b" 00000000\r\n", line("@@done"))
        self.assertEqual(len(console.broken), 1)
        self.assertIn("longer than", console.broken[0])
        self.assertEqual(console.lines, ["@@done"])

    def test_other_console_lines_are_kept_as_they_are(self):
        console = fed(b"[    0.0] Linux version 7.2\r\n", line("@@done"))
        self.assertEqual(console.broken, [])
        self.assertEqual(console.lines, ["[    0.0] Linux version 7.2", "@@done"])


class JudgingTest(unittest.TestCase):
    def test_an_unreported_case_is_a_set_up_failure_not_a_wrong_answer(self):
        want = ("exited-1", "out\n", "err\n")
        due = [(("0", "root", "a"), "a as root", want, None), (("0", "root", "b"), "b as root", want, None),
               (("0", "root", "c"), "c as root", want, "why")]
        report, passed, _, ran, results = boot_test.judge(due, {("0", "root", "a"): want,
                                                    ("0", "root", "c"): ("exited-0", "out\n", "")})
        self.assertEqual((passed, ran), (1, 2))
        self.assertEqual(results, [("a as root", "ok", None), ("b as root", "not ok", "not reported"),
                                   ("c as root", "not ok", "differs")])
        self.assertEqual([l for l in report if "DIFFERS" in l], ["  DIFFERS: c as root"])
        self.assertEqual(report[-1], "  FAILED: 1 of 3 cases not reported: b as root")

    def test_each_case_is_one_ktap_result(self):
        with harness.work_directory() as work:
            path = os.path.join(work, "cases.ktap")
            harness.write_ktap(path, [("a as root", "ok", None), ("b # as root", "not ok", "not reported"),
                                      ("c as root", "skip", "for want of Landlock in this kernel")])
            with open(path) as stream:
                self.assertEqual(stream.read(), "KTAP version 1\n1..3\nok 1 a as root\nnot ok 2 b  as root\n"
                                 "# not reported\nok 3 c as root # SKIP for want of Landlock in this kernel\n")

    def test_a_report_that_did_not_arrive_whole_fails_its_boot(self):
        console = fed(line("@@kernel 7.2.13 riscv64"), line(CASE)[:6000] + b"\r\n")
        report = boot_test.unreported("exited", console.broken, console.lines, 172)
        self.assertEqual(report[0], "  FAILED: the machine did not report (QEMU ended); last console lines:")
        self.assertIn("  FAILED: the machine did not report whole: 1 of its report lines arrived cut short or"
                      " broken into, and are not read", report)
        self.assertEqual(boot_test.unreported("done", [], ["@@done"], 172), [])


if __name__ == "__main__":
    unittest.main()
