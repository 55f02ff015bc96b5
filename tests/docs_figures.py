#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The figures that README.md, docs/ and the manual pages give of what the
code defines, read against where it defines them: the kernels test's
machines, the rules program's table, the probe's texts. A change to the code
that leaves a page's figure behind fails here, with the page and line."""
import argparse
import glob
import os
import re
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(TESTS, "kernels"))
import machines  # noqa: E402
import rules_table  # noqa: E402

WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
         "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"]


def number(text):
    """A count as the pages write it (a word, or digits with or without
    commas), or None where the text is no count."""
    text = text.lower()
    if text in WORDS:
        return WORDS.index(text)
    if re.fullmatch(r"\d{1,3}(,\d{3})+|\d+", text):
        return int(text.replace(",", ""))
    return None


def requests_per_child(table, arch):
    """The requests that every thread sends on a child: the main thread's
    single-request questions on a traced child, on that architecture."""
    return sum(1 for row in table
               if row.id.startswith("traced-requests-main.") and row.exceptions.get(arch, row.answer) != "absent")


def swept(table):
    """How many request numbers the sweep sends, from its question's range."""
    for row in table:
        found = re.fullmatch(r"every request from (\w+) to (\w+)", row.question)
        if row.id == rules_table.SWEEP and found:
            return int(found.group(2), 0) - int(found.group(1), 0) + 1
    raise SystemExit("the rules table has no sweep of request numbers")


def figures(table):
    """Each figure: a pattern whose groups are counts, what they must be, and
    where that comes from."""
    return [
        (r"\b(\w+)\s+architectures\b", (len(machines.MACHINES),), "the machines of tests/kernels/machines.py"),
        (r"\b([\d,]+)\s+request\s+numbers\b", (swept(table),), "the sweep's range in tests/rules_expected.tsv"),
        (r"\bESRCH\s+for\s+all\s+(\d+)\b", (swept(table),), "the sweep's range in tests/rules_expected.tsv"),
        (r"\b(\w+)\s+requests\s+\((\w+)\s+where\b", (requests_per_child(table, "amd64"),
                                                  requests_per_child(table, "arm64")),
         "the requests of tests/rules_expected.tsv, on amd64 and on arm64"),
        (r"\b(\d+)\s+lines\s+on\s+x86-64\b",
         (len(rules_table.expected_output(table, lambda _: "").splitlines()),),
         "the amd64 lines of tests/rules_expected.tsv"),
        (r"\b(\d+)\s+of\s+the\s+(\d+)\s+lines\s+\(`rules_table\.asked_in_every_case`\)",
         (len(rules_table.asked_in_every_case(table)), len(table)),
         "tests/rules_table.py's lines that each case asks, of the lines of tests/rules_expected.tsv"),
        (r"\b(\w+)\s+exec\s+questions\b",
         (len({row.source for row in table if row.id.startswith("execve-")}),),
         "the threads that call execve in tests/rules_expected.tsv"),
    ]


def read_texts(path):
    """The probe's texts, as tests/expected_texts.tsv lists them."""
    with open(path) as stream:
        return [line.rstrip("\n").split("\t", 1)[1] for line in stream if re.match(r"[a-z_]+\t", line)]


def names_text(page, text):
    """Whether a page shows the probe's text: as a whole line of an example
    run, or as the head of a diagnostic (a table row's or a tag's)."""
    return text in page.splitlines() or f"`{text}: " in page or f'"{text}: ' in page


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the source tree")
    options = parser.parse_args()
    table = rules_table.read_table(os.path.join(options.source, "tests", "rules_expected.tsv"))
    pages = [os.path.join(options.source, "README.md")] + \
        sorted(glob.glob(os.path.join(options.source, "docs", "*.md"))) + \
        sorted(glob.glob(os.path.join(options.source, "man", "*.in")))
    wrong = []
    checked = 0
    for path in pages:
        with open(path) as stream:
            page = stream.read()
        name = os.path.relpath(path, options.source)
        for pattern, want, source in figures(table):
            for found in re.finditer(pattern, page):
                got = tuple(number(group) for group in found.groups())
                if None in got:
                    continue
                checked += 1
                if got != want:
                    line = page.count("\n", 0, found.start()) + 1
                    wrong.append(f"{name}:{line}: \"{' '.join(found.group(0).split())}\" gives {got}, "
                                 f"but {source} make {want}")
    texts = read_texts(os.path.join(options.source, "tests", "expected_texts.tsv"))
    for name in ("README.md", os.path.join("man", "thread-ptrace-probe.1.in")):
        with open(os.path.join(options.source, name)) as stream:
            page = stream.read()
        for text in texts:
            checked += 1
            if not names_text(page, text):
                wrong.append(f"{name}: does not show the probe's text \"{text}\" (tests/expected_texts.tsv)")
    for line in wrong:
        print(line)
    print(f"{checked} figures and texts read against the code, {len(wrong)} wrong")
    return 1 if wrong or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
