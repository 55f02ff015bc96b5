#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The figures that README.md, docs/ and the manual pages give of what the
code defines, read against where it defines them: the kernels test's
machines, security modules' cases and bounds, the rules program's table, the
probe's texts. A change to the code
that leaves a page's figure behind fails here, with the page and line.
What a manual page and README.md or docs/ must both say is held equal too:
the probe's exit statuses, diagnostics and example run, the rules program's
options, output form, exit statuses and example lines, and the sections that
the pages point to. Each link between the pages leads to a page, and a
section, that is there."""
import argparse
import glob
import itertools
import os
import re
import subprocess
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(TESTS, "kernels"))
import boot_test  # noqa: E402
import machines  # noqa: E402
import scale_test  # noqa: E402
import security_modules  # noqa: E402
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
    if re.fullmatch(r"\d+\.\d+", text):
        return float(text)
    return None


def requests_per_child(table, arch):
    """The requests that every thread sends on a child: the main thread's
    single-request questions on a traced child, on that architecture."""
    return sum(1 for row in table
               if row.id.startswith("traced-requests-main.") and rules_table.answer_on(row, arch) != "absent")


def swept(table):
    """How many request numbers the sweep sends, from its question's range."""
    for row in table:
        found = re.fullmatch(r"every request from (\w+) to (\w+)", row.question)
        if row.id == rules_table.SWEEP and found:
            return int(found.group(2), 0) - int(found.group(1), 0) + 1
    raise SystemExit("the rules table has no sweep of request numbers")


def beyond(table):
    """The lines that a 32-bit program cannot ask of a 64-bit /bin/true: those
    at an address of a traced child."""
    return sum(1 for row in table if row.id in rules_table.AT_AN_ADDRESS and row.child == "traced")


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
        (r"\bagreed\s+(\d+),\s+differed\s+0,\s+not\s+asked\s+0\b",
         (len(rules_table.expected_output(table, lambda _: "").splitlines()),),
         "the amd64 lines of tests/rules_expected.tsv, each agreeing"),
        (r"\bagreed\s+(\d+),\s+differed\s+0,\s+not\s+asked\s+([1-9]\d*),",
         (len(rules_table.expected_output(table, lambda _: "", arch="i386").splitlines()) - beyond(table),
          beyond(table)),
         "the i386 lines of tests/rules_expected.tsv, those at an address of a 64-bit /bin/true not asked"),
        (r"\b(\d+)\s+of\s+the\s+(\d+)\s+lines\s+\(`rules_table\.asked_in_every_case`\)",
         (len(rules_table.asked_in_every_case(table)), len(table)),
         "tests/rules_table.py's lines that each case asks, of the lines of tests/rules_expected.tsv"),
        (r"\b(\d+)\s+lines\s+that\s+do\s+so\s+\(`rules_table\.AT_AN_ADDRESS`", (beyond(table),),
         "tests/rules_table.py's lines at an address of a traced child"),
        (r"\b(\w+)\s+exec\s+questions\b",
         (len({row.source for row in table if row.id.startswith("execve-")}),),
         "the threads that call execve in tests/rules_expected.tsv"),
    ]


def kernels_figures(source):
    """The kernels test's bounds: each boot's limit and its floor, the
    longest report line, the console's stall, the fetch's time limit, the
    scale bench's bounds in the guests."""
    init = read(os.path.join(source, "tests", "kernels", "init.cpp"))
    cmake = read(os.path.join(source, "tests", "CMakeLists.txt"))
    stall = re.search(r"constexpr int stall_ms = (\d+);", init)
    fetch = re.search(r"kernels_fetch PROPERTIES .*\bTIMEOUT (\d+)", cmake)
    if stall is None or fetch is None:
        raise SystemExit("no console stall in tests/kernels/init.cpp, or no kernels_fetch limit in tests/CMakeLists.txt")
    found = [
        (r"\b(\d+)\s+times\s+the\s+slowest\s+of\s+those\s+calibration\s+boots,\s+and\s+never\s+less\s+than\s+(\d+)\s+s",
         (boot_test.BOOT_LIMIT_CALIBRATIONS, boot_test.BOOT_LIMIT_S), "tests/kernels/boot_test.py's BOOT_LIMIT_*"),
        (r"\blonger\s+than\s+(\d+)\s+MiB\b", (boot_test.LINE_LIMIT >> 20,), "tests/kernels/boot_test.py's LINE_LIMIT"),
        (r"\bwhere\s+(\d+)\s+ms\s+pass\s+without\s+progress", (int(stall.group(1)),),
         "tests/kernels/init.cpp's stall_ms"),
        (r"\bover\s+without\s+below\s+([\d.]+),\s+the\s+same\s+wait\s+over\s+its\s+tracees\s+alone\s+below\s+([\d.]+),"
         r"\s+the\s+wait\s+for\s+any\s+child's\s+growth\s+above\s+([\d.]+)",
         tuple(limit for _, _, limit, _ in scale_test.LIMITS), "tests/scale_test.py's LIMITS"),
        (r"\bwith\s+its\s+own\s+time\s+limit\s+\((\d+)\s+minutes", (int(fetch.group(1)) // 60,),
         "kernels_fetch's TIMEOUT in tests/CMakeLists.txt"),
    ]
    return found


def calibration_quotes(pages, wrong):
    """Each calibration line that a page quotes: the limit it gives must be
    what the kernels test makes of the time it gives."""
    checked = 0
    for name, page in pages:
        for quoted in re.finditer(r"took at most (\d+\.\d) s; each boot's limit is (\d+) s", " ".join(page.split())):
            checked += 1
            limit = max(boot_test.BOOT_LIMIT_S, boot_test.BOOT_LIMIT_CALIBRATIONS * float(quoted.group(1)))
            if int(quoted.group(2)) != round(limit):
                wrong.append(f"{name}: a calibration of {quoted.group(1)} s gives each boot {round(limit)} s, "
                             f"not {quoted.group(2)} s (tests/kernels/boot_test.py)")
    return checked


def read_texts(path):
    """The probe's texts, as tests/expected_texts.tsv lists them."""
    with open(path) as stream:
        return [line.rstrip("\n").split("\t", 1)[1] for line in stream if re.match(r"[a-z_]+\t", line)]


def names_text(page, text):
    """Whether a page shows the probe's text: as a whole line of an example
    run, or as the head of a diagnostic (a table row's or a tag's)."""
    return text in page.splitlines() or f"`{text}: " in page or f'"{text}: ' in page


def read(path):
    with open(path) as stream:
        return stream.read()


def roff_text(line):
    """A line of a manual page as it reads: a macro's arguments joined (the
    alternating fonts' with no blank between), escapes resolved."""
    if line.startswith(".") and not line.startswith(".\\\""):
        macro, _, rest = line.partition(" ")
        words = [quoted if quoted else bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
        line = ("" if macro in (".BR", ".RB", ".IR", ".RI", ".BI", ".IB") else " ").join(words)
    for escape, text in (("\\-", "-"), ("\\(lq", "\u201c"), ("\\(rq", "\u201d"), ("\\&", ""), ("\\%", ""),
                         ("\\fB", ""), ("\\fI", ""), ("\\fP", ""), ("\\fR", "")):
        line = line.replace(escape, text)
    return line


def man_sections(path):
    """A manual page's sections: name -> its lines, as they are in the source."""
    sections, current = {}, None
    for line in read(path).splitlines():
        if line.startswith(".SH "):
            current = sections.setdefault(line[4:].strip('"'), [])
        elif current is not None:
            current.append(line)
    return sections


def man_tags(lines):
    """The tags of a section's .TP entries, in order: each a tuple of the tags
    that .PD 0 joins into one entry, as read."""
    entries, joined = [], False
    for k, line in enumerate(lines):
        if line == ".TP" and k + 1 < len(lines):
            tag = roff_text(lines[k + 1])
            if joined:
                entries[-1] += (tag,)
            else:
                entries.append((tag,))
        elif line.startswith(".PD"):
            joined = line == ".PD 0"
    return entries


def man_statuses(man):
    """The exit statuses that a page's EXIT STATUS lists."""
    return {int(n) for tag in man_tags(man["EXIT STATUS"]) for n in re.findall(r"\d+", tag[0])}


def man_example(lines):
    """The lines of a section's first .EX block, as read."""
    start = lines.index(".EX")
    return [roff_text(line) for line in lines[start + 1:lines.index(".EE", start)]]


def markdown_section(page, heading):
    """The lines of a page's section of that heading, to the next heading
    of its level or above; None where there is none."""
    lines = page.splitlines()
    for k, line in enumerate(lines):
        found = re.fullmatch(r"(#+) (.*)", line)
        if found and found.group(2) == heading:
            level = len(found.group(1))
            end = next((j for j in range(k + 1, len(lines))
                        if re.match(r"#{1,%d} " % level, lines[j])), len(lines))
            return lines[k + 1:end]
    return None


def table_rows(lines):
    """A Markdown table's body rows, each a list of its cells."""
    rows = [[cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            for line in lines if line.startswith("|")]
    return rows[2:]


def held_equal(wrong, what, first, second):
    """One fact that two pages both give, each as (where, what it gives);
    a difference is named with both places (for sets, what one lacks)."""
    (one, got), (other, want) = first, second
    if got != want and isinstance(got, set):
        for item, has, lacks in [(item, one, other) for item in sorted(got - want)] + \
                [(item, other, one) for item in sorted(want - got)]:
            wrong.append(f"{what}: {has} gives {item}, but {lacks} does not")
    elif got != want:
        wrong.append(f"{what}: {one} gives {got}, but {other} gives {want}")
    return 1


def probe_against_readme(source, texts, wrong):
    """The probe's exit statuses, diagnostics and example run: its page
    against README.md's table and example."""
    page = os.path.join("man", "thread-ptrace-probe.1.in")
    man = man_sections(os.path.join(source, page))
    readme = read(os.path.join(source, "README.md"))
    heading = "Exit status and diagnostics"
    table = markdown_section(readme, heading)
    if table is None:
        wrong.append(f"README.md: no section \"{heading}\", whose table the probe's page gives")
        return 1
    rows = [row for row in table_rows(table) if re.fullmatch(r"\d+", row[0])]
    statuses = {int(row[0]) for row in rows}
    cases = {tuple(re.findall(r"`([^`]*)`", row[1])) for row in rows} - {()}
    checked = held_equal(wrong, "the probe's exit statuses", (f"README.md's \"{heading}\"", statuses),
                         (f"{page}'s EXIT STATUS", man_statuses(man)))
    checked += held_equal(wrong, "the probe's diagnostics", (f"README.md's \"{heading}\"", cases),
                          (f"{page}'s DIAGNOSTICS", set(man_tags(man["DIAGNOSTICS"]))))
    for line in {line for case in cases | set(man_tags(man["DIAGNOSTICS"])) for line in case}:
        checked += 1
        if not any(line.startswith(f"{text}: ") for text in texts):
            wrong.append(f"the probe's diagnostic \"{line}\" begins with none of its texts (tests/expected_texts.tsv)")
    run = re.search(r"^```\n\$ build/probe/thread-ptrace-probe; .*\n((?:.*\n)*?)```$", readme, re.M)
    if run is None:
        wrong.append("README.md: no run of build/probe/thread-ptrace-probe, which the probe's page shows")
        return checked
    checked += held_equal(wrong, "the probe's example run", ("README.md", run.group(1).splitlines()),
                          (f"{page}'s EXAMPLES", man_example(man["EXAMPLES"])[1:]))
    return checked


def rules_against_docs(source, rules, table, wrong):
    """The rules program's options and output form, as its --help gives
    them, on its page and in docs/rules.md; its exit statuses on both; its
    page's example lines against the table's."""
    page = os.path.join("man", "thread-ptrace-rules.1.in")
    man = man_sections(os.path.join(source, page))
    docs = read(os.path.join(source, "docs", "rules.md"))
    usage = subprocess.run([rules, "--help"], capture_output=True, text=True, check=True).stdout
    # The usage line, and the lines that go on with it, indented.
    lines = usage.splitlines()
    synopsis = [lines[0]] + list(itertools.takewhile(lambda line: line.startswith(" "), lines[1:]))
    options = set(re.findall(r"--[a-z-]+", " ".join(synopsis)))
    checked = held_equal(wrong, "the rules program's options", ("its --help", options),
                         (f"{page}'s SYNOPSIS",
                          set(re.findall(r"--[a-z-]+", " ".join(map(roff_text, man["SYNOPSIS"]))))))
    checked += held_equal(wrong, "the rules program's options", ("its --help", options),
                          (f"{page}'s OPTIONS", {tag[0].split()[0] for tag in man_tags(man["OPTIONS"])}))
    for option in sorted(options):
        checked += 1
        if f"`{option}`" not in docs:
            wrong.append(f"docs/rules.md: does not name the rules program's option `{option}` (its --help)")
    form = re.search(r"[A-Z]+(?:<TAB>[A-Z]+)+", usage).group(0)
    checked += held_equal(wrong, "the rules program's output form", ("its --help", form),
                          (f"{page}'s OUTPUT", man_example(man["OUTPUT"])[0].replace("\t", "<TAB>")))
    checked += held_equal(wrong, "the rules program's output fields", ("its --help", form.split("<TAB>")),
                          (f"{page}'s OUTPUT", [tag[0] for tag in man_tags(man["OUTPUT"])]))
    checked += 1
    if f"`{form}`" not in docs:
        wrong.append(f"docs/rules.md: does not give the rules program's output form `{form}` (its --help)")
    checked += held_equal(wrong, "the rules program's exit statuses",
                          ("docs/rules.md", {int(n) for n in re.findall(r"\b[Ss]tatus (\d)\b", docs)}),
                          (f"{page}'s EXIT STATUS", man_statuses(man)))
    expected = rules_table.expected_output(table, os.strerror).splitlines()
    at = 0
    for line in man_example(man["EXAMPLES"])[1:]:
        if line == "...":
            continue
        checked += 1
        if line not in expected[at:]:
            wrong.append(f"{page}'s EXAMPLES: \"{line}\" is no line of tests/rules_expected.tsv's output "
                         f"(on amd64), or not in its order")
            continue
        at = expected.index(line, at) + 1
    return checked


def pointers(source, wrong):
    """Each page and section that a manual page points to is there."""
    checked = 0
    for path in sorted(glob.glob(os.path.join(source, "man", "*.in"))):
        name = os.path.relpath(path, source)
        text = " ".join(roff_text(line) for line in read(path).splitlines() if not line.startswith(".\\\""))
        text = " ".join(text.split())
        for target in sorted(set(re.findall(r"\b((?:README|(?:docs|tests)/[\w-]+)\.(?:md|tsv))\b", text))):
            checked += 1
            if not os.path.exists(os.path.join(source, target)):
                wrong.append(f"{name}: points to {target}, which is not there")
        for target, heading in re.findall(r"\b((?:README|docs/[\w-]+)\.md), section \u201c([^\u201d]+)\u201d", text):
            checked += 1
            if os.path.exists(os.path.join(source, target)) and \
                    markdown_section(read(os.path.join(source, target)), heading) is None:
                wrong.append(f"{name}: points to {target}'s section \"{heading}\", which is not there")
    return checked


def line_answers(source, table, wrong):
    """Each answer that README.md or docs/ gives of a line by its id
    ("`ID` answers `ANSWER`", or "... on Linux 6.12" for a kernel's),
    against the table's on amd64 (on that kernel)."""
    rows, checked = {row.id: row for row in table}, 0
    for path in [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md"))):
        name = os.path.relpath(path, source)
        for line_id, answer, release in re.findall(r"`([a-z0-9-]+\.[\w-]+)` answers `([^`]+)`(?: on Linux ([0-9]+(?:\.[0-9]+)*))?",
                                                   " ".join(read(path).split())):
            checked += 1
            if line_id not in rows:
                wrong.append(f"{name}: gives the answer of {line_id}, which is no line of tests/rules_expected.tsv")
                continue
            want = rules_table.answer_on(rows[line_id], "amd64", release) if release else rows[line_id].answer
            if want != answer:
                wrong.append(f"{name}: {line_id} answers \"{answer}\"{' on Linux ' + release if release else ''}, "
                             f"but tests/rules_expected.tsv gives \"{want}\"")
    return checked


# The hand-over's cost, as docs/cost.md measured it, and each place that
# quotes it: the file, and a pattern whose groups name the figures it gives.
COST = {"wake": r"A wake-up costs (\S+) µs on this machine",
        "times": r"A wake-up costs \S+ µs on this machine, (\S+) times a request",
        "awake": r"in one an empty round trip takes (\S+) µs",
        "slow": r"in the other the round trip takes (\S+) µs"}
COST_QUOTES = [
    ("examples/cpp/handover.cpp", r"a round trip of (?P<wake>\S+) us where this was measured, (?P<times>\S+) times"),
    ("examples/cpp/handover.cpp", r"a round trip then takes (?P<awake>\S+) us, or (?P<slow>\S+) us"),
    ("docs/scale.md", r"A wake-up across CPUs costs (?P<wake>\S+) µs"),
    ("docs/scale.md", r"\[(?P<wake>\S+) µs on an idle one\]"),
]


def flat(text):
    """A page's or a source's text as one line: comment marks gone, blanks
    joined."""
    return " ".join(re.sub(r"^\s*//", " ", text, flags=re.M).split())


def quoted_costs(source, wrong):
    """Each figure of the hand-over's cost that another file quotes, against
    docs/cost.md's; and the Python example's cost per child, against the
    times it is worked out from."""
    cost, checked = flat(read(os.path.join(source, "docs", "cost.md"))), 0
    figures = {}
    for name, pattern in COST.items():
        found = re.search(pattern, cost)
        if found is None:
            wrong.append(f"docs/cost.md: no longer gives the hand-over's figure \"{pattern}\"")
            return 1
        figures[name] = found.group(1)
    for path, pattern in COST_QUOTES:
        found = re.search(pattern, flat(read(os.path.join(source, path))))
        checked += 1
        if found is None:
            wrong.append(f"{path}: does not quote the hand-over's cost as \"{pattern}\"")
            continue
        for name, got in found.groupdict().items():
            if got != figures[name]:
                wrong.append(f"{path}: gives {got} for what docs/cost.md measured as {figures[name]}")
    examples = flat(read(os.path.join(source, "docs", "examples.md")))
    for each, trials, slow, fast in re.findall(
            r"about ([\d.]+) ms a child \((\d+) trials: ([\d.]+) s instead of ([\d.]+) s", examples):
        checked += 1
        if abs(float(each) - (float(slow) - float(fast)) * 1000 / int(trials)) > 0.05:
            wrong.append(f"docs/examples.md: about {each} ms a child, but {slow} s instead of {fast} s in "
                         f"{trials} trials is {(float(slow) - float(fast)) * 1000 / int(trials):.1f} ms")
    return checked


# The files that README.md's "License" says carry the licence in their first
# lines: sources, scripts, CMake and other build files, by how their names end.
LICENSED = (".cpp", ".h", ".py", ".go", ".rs", ".sh", ".cmake", "CMakeLists.txt", "go.mod", "Cargo.toml")
LICENCE_LINES = 3


def project_files(source):
    """The project's own files: git's list where the tree is a checkout, else
    every file outside the build trees."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True, text=True)
    if listed.returncode == 0 and listed.stdout:
        return [name for name in listed.stdout.split("\0") if name]
    files = []
    for folder, folders, names in os.walk(source):
        folders[:] = [f for f in folders if not f.startswith((".", "build")) and f != "__pycache__"]
        files += [os.path.relpath(os.path.join(folder, name), source) for name in names]
    return files


def licences(source, wrong):
    """Each source, script and build file names its licence in its first
    lines, as README.md says; an executable file counts as a script."""
    checked = 0
    for name in sorted(project_files(source)):
        path = os.path.join(source, name)
        if not os.path.isfile(path) or not (name.endswith(LICENSED) or os.access(path, os.X_OK)):
            continue
        checked += 1
        with open(path, errors="replace") as stream:
            head = [stream.readline() for _ in range(LICENCE_LINES)]
        if not any("SPDX-License-Identifier: MIT" in line for line in head):
            wrong.append(f"{name}: no \"SPDX-License-Identifier: MIT\" in its first {LICENCE_LINES} lines, "
                         f"which README.md says it has")
    return checked


def differences_table(source, table):
    """docs/rules.md's table of where the rules program answers otherwise, as
    tests/environments/differences.tsv gives it (an environment's rows for
    both ABIs as one), and whether its User-Mode Linux row is the table's own
    "um" column."""
    rows, wrong = [], []
    with open(os.path.join(source, "tests", "environments", "differences.tsv")) as stream:
        for line in stream:
            if line.startswith("#") or not line.strip():
                continue
            environment, abi, _, lines, why = line.rstrip("\n").split("\t")
            rows.append((environment, "both" if abi == "any" else abi, lines.split(), why))
            if environment == "User-Mode Linux" and lines.split() != [r.id for r in table if rules_table.named_for(r, "um")]:
                wrong.append("tests/environments/differences.tsv: User-Mode Linux's lines are not the \"um\" "
                             "column of tests/rules_expected.tsv")
    text = "| Environment | ABI | The lines that differ | Why |\n|---|---|---|---|\n" + "".join(
        f"| {environment} | {abi} | {', '.join(f'`{line}`' for line in lines)} | {why} |\n"
        for environment, abi, lines, why in rows)
    return text, wrong


def suites_named(text):
    """The suites that a page names as "A to B", "A, B" or "A"."""
    first, to, last = text.partition(" to ")
    if to:
        order = machines.SUITE_ORDER
        return set(order[order.index(first):order.index(last) + 1])
    return set(text.split(", "))


def machines_table(source, wrong):
    """docs/kernels.md's table of the machines, against
    tests/kernels/machines.py: each architecture's emulator, its arguments
    (a page's ".../" being the firmware's folder), its console, the ABIs it
    runs and the meta packages of each suite."""
    heading = "The machines"
    section = markdown_section(read(os.path.join(source, "docs", "kernels.md")), heading)
    if section is None:
        wrong.append(f"docs/kernels.md: no section \"{heading}\", whose table tests/kernels/machines.py gives")
        return 1
    rows = {row[0]: row for row in table_rows(section)}
    checked = held_equal(wrong, "the kernels test's machines", ("docs/kernels.md", set(rows)),
                         ("tests/kernels/machines.py", set(machines.MACHINES)))
    for arch, machine in machines.MACHINES.items():
        if arch not in rows:
            continue
        _, qemu, args, console, abis, metas = rows[arch]
        page = f"docs/kernels.md's {arch} machine"
        words = [word.replace(".../", machines.FIRMWARE + "/")
                 for chunk in re.findall(r"`([^`]+)`", args) for word in chunk.split()]
        checked += 4
        if qemu != f"`{machine.qemu}`" or console != f"`{machine.console}`":
            wrong.append(f"{page}: {qemu} on {console}, where machines.py has {machine.qemu} on {machine.console}")
        if len(words) != len(machine.args) or not all(
                arg == word or arg.startswith(word + ",") for word, arg in zip(words, machine.args)):
            wrong.append(f"{page}: the arguments {words}, where machines.py has {machine.args}")
        if [abi.split()[0] for abi in abis.split(", ")] != machine.abis:
            wrong.append(f"{page}: runs {abis}, where machines.py has {machine.abis}")
        named = {}
        for packages, suites in re.findall(r"((?:`[^`]+`(?:, )?)+) \(([^)]+)\)", metas):
            for meta in re.findall(r"`([^`]+)`", packages):
                named.setdefault(meta, set()).update(suites_named(suites))
        kept = {}
        for suite, entries in machine.kernels.items():
            for entry in entries:
                kept.setdefault(entry.split()[0], set()).add(suite)
        if named != kept:
            wrong.append(f"{page}: the meta packages {named}, where machines.py has {kept}")
    return checked


def modules_table(source, wrong):
    """docs/kernels.md's table of the security modules' cases, against
    tests/kernels/security_modules.py: each case, and its rule."""
    heading = "Under AppArmor, SELinux and Landlock"
    section = markdown_section(read(os.path.join(source, "docs", "kernels.md")), heading)
    if section is None:
        wrong.append(f"docs/kernels.md: no section \"{heading}\", whose table tests/kernels/security_modules.py gives")
        return 1
    page = {row[0].strip("`"): row[2].replace("*", "").replace("`", "") for row in table_rows(section)}
    code = {case.label: security_modules.rule(case) for boot in security_modules.BOOTS for case in boot.cases}
    return held_equal(wrong, "the security modules' cases and their rules", ("docs/kernels.md", set(page.items())),
                      ("tests/kernels/security_modules.py", set(code.items())))


def slug(heading):
    """A heading's anchor, as the pages' host makes it: lower case, marks
    but hyphens and underscores dropped, blanks made hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def links(source, wrong):
    """Each link of README.md and docs/ to a page of the tree, and to a
    section of one, is to something there."""
    checked = 0
    pages = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    for path in pages:
        name = os.path.relpath(path, source)
        text = re.sub(r"^```.*?^```", "", read(path), flags=re.M | re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            checked += 1
            file, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(linked):
                wrong.append(f"{name}: links to {target}, which is not there")
            elif anchor and not (linked.endswith(".md") and anchor in
                                 {slug(found) for found in re.findall(r"^#+ (.*)$", read(linked), re.M)}):
                wrong.append(f"{name}: links to {target}, a section that is not there")
    return checked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--rules", required=True, help="the rules program, whose --help its page and docs give")
    options = parser.parse_args()
    table = rules_table.read_table(os.path.join(options.source, "tests", "rules_expected.tsv"))
    pages = [os.path.join(options.source, "README.md")] + \
        sorted(glob.glob(os.path.join(options.source, "docs", "*.md"))) + \
        sorted(glob.glob(os.path.join(options.source, "man", "*.in")))
    wrong = []
    checked = 0
    for path in pages:
        page = read(path)
        name = os.path.relpath(path, options.source)
        for pattern, want, source in figures(table) + kernels_figures(options.source):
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
        page = read(os.path.join(options.source, name))
        for text in texts:
            checked += 1
            if not names_text(page, text):
                wrong.append(f"{name}: does not show the probe's text \"{text}\" (tests/expected_texts.tsv)")
    checked += probe_against_readme(options.source, texts, wrong)
    checked += rules_against_docs(options.source, options.rules, table, wrong)
    checked += pointers(options.source, wrong)
    checked += links(options.source, wrong)
    checked += line_answers(options.source, table, wrong)
    checked += quoted_costs(options.source, wrong)
    checked += licences(options.source, wrong)
    checked += machines_table(options.source, wrong)
    checked += modules_table(options.source, wrong)
    checked += calibration_quotes([(os.path.relpath(path, options.source), read(path)) for path in pages], wrong)
    differences, faults = differences_table(options.source, table)
    wrong += faults
    checked += 1
    if differences not in read(os.path.join(options.source, "docs", "rules.md")):
        wrong.append("docs/rules.md: its table of where the rules program answers otherwise is not the one that "
                     "tests/environments/differences.tsv makes:\n" + differences)
    for line in wrong:
        print(line)
    print(f"{checked} figures, texts and facts of two pages read against the code and each other, "
          f"{len(wrong)} wrong")
    return 1 if wrong or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
