#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The rules program's --help against its manual page as the build made it
for that binary:

  help_page.py PAGE PROGRAM

Its usage forms must be the page's SYNOPSIS, form by form; the options it
names anywhere must be the page's OPTIONS, each written there as in the
synopsis; the table it reads by default must be the one that FILES names,
under the prefix of PROGRAM's bin/; the statuses it gives must be those of
EXIT STATUS; and the page it points to must be this one, of this program.
Where they agree, the help is written to standard output, for the caller to
hold the program's other answers to; each disagreement is one line on
standard error instead, and the status is 1."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from docs_figures import man_sections, man_statuses, man_tags, roff_text  # noqa: E402


def page_forms(lines):
    """The SYNOPSIS's forms as read, each a line that .br ends, blanks
    joined."""
    forms = [[]]
    for line in lines:
        if line == ".br":
            forms.append([])
        elif not line.startswith(".\\\""):
            forms[-1].append(roff_text(line))
    return [" ".join(" ".join(form).split()) for form in forms if form]


def help_forms(text):
    """The usage's forms: "Usage: " and each "or: " begin one, and the lines
    indented under it go on with it."""
    forms = []
    for line in text.splitlines():
        if re.match(r"\s*(Usage|or): ", line):
            forms.append(line.split(": ", 1)[1])
        elif forms and line.startswith(" "):
            forms[-1] += " " + line
        else:
            break
    return [" ".join(form.split()) for form in forms]


def disagreements(page_path, program, usage):
    man = man_sections(page_path)
    name = os.path.basename(program)
    wrong = []
    page_name = roff_text(man["NAME"][0]).split()[0]
    if page_name != name:
        wrong.append(f"the page is {page_name}'s, not {name}'s")
    pointed = re.findall(r"\bSee (\S+)\(1\)", usage)
    if pointed != [page_name]:
        wrong.append(f"--help points to {pointed}, not to its page {page_name}(1)")

    synopsis, given = page_forms(man["SYNOPSIS"]), help_forms(usage)
    if given != synopsis:
        wrong.append(f"--help's usage forms {given} are not the page's SYNOPSIS {synopsis}")
    tags = [tag[0] for tag in man_tags(man["OPTIONS"])]
    named = set(re.findall(r"--[a-z][a-z-]*", usage))
    for option in sorted(named - {tag.split()[0] for tag in tags}):
        wrong.append(f"--help names {option}, which the page's OPTIONS lack")
    for tag in tags:
        if tag.split()[0] not in named:
            wrong.append(f"the page's OPTIONS give {tag}, which --help does not name")
        if not any(tag in form for form in synopsis):
            wrong.append(f"the page's OPTIONS give {tag}, as its SYNOPSIS does not")

    prefix = os.path.dirname(os.path.dirname(os.path.abspath(program)))
    files = {tag[0] for tag in man_tags(man["FILES"])}
    for table in re.findall(r"\bby default\s+(\S+?);", usage):
        if "PREFIX" + table[len(prefix):] not in files or not table.startswith(prefix + "/"):
            wrong.append(f"--help's default table {table} is none that FILES names under {prefix}: {sorted(files)}")
    sentences = re.split(r"(?<=[.;])\s", " ".join(usage.split()))
    statuses = {int(n) for sentence in sentences if "status" in sentence for n in re.findall(r"\b\d\b", sentence)}
    if statuses != man_statuses(man):
        wrong.append(f"--help gives the statuses {sorted(statuses)}, the page's EXIT STATUS "
                     f"{sorted(man_statuses(man))}")
    return wrong


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: help_page.py PAGE PROGRAM")
    page, program = sys.argv[1:]
    run = subprocess.run([program, "--help"], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        sys.exit(f"{program} --help: status {run.returncode}, standard error {run.stderr!r}")
    wrong = disagreements(page, program, run.stdout)
    for line in wrong:
        print(line, file=sys.stderr)
    if not wrong:
        sys.stdout.write(run.stdout)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
