#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every shell command in a fenced block of README.md and docs/*.md, in
page order, in a copy of the source tree in which the README's first command
(its first block) builds what the others use. Each line of a block is a
command, run on its own as a user would type it, and must end with status
0; in a transcript (lines that begin "$ ", each followed by what it
prints) each command must also print exactly what the page shows. A block that must not run
here is marked so on the line before it, with the reason:

    <!-- not run: REASON -->

and every build/... path that it names must still be in the tree that the
blocks built. The copy lives under $TMPDIR and goes at the end; an install
goes to $DESTDIR there. Exit status 0 when every block passed, 1 when one
failed, 77 when a part was left out (a toolchain that the first command
skipped, or ptrace restricted for the suite) outside CI."""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  the CI rule, the skip status, temporary folders

NOT_RUN = re.compile(r"<!-- not run: (\S.*\S) -->")
BUILD_PATH = re.compile(r"(?<![\w./-])build/[\w./-]*[\w/]")
# A command line that names one of these programs is left out where the
# first command's configure step said that it skipped it.
SKIPPED_BY_BUILD = [("go-tracer-example", "Skipping the Go example"),
                    ("rust-tracer-example", "Skipping the Rust example")]
# Where the suite itself may not trace, the probe gives this instead of
# Linux's answer.
TRACING_REFUSED = "Error: could not start trace: "
LIMIT_S = 600


class Block:
    def __init__(self, page, line, text, not_run):
        self.page, self.line, self.text, self.not_run = page, line, text, not_run

    def where(self):
        return f"{self.page}:{self.line}"


def blocks_of(source, page):
    """The page's fenced shell blocks, each with the reason it is not run,
    if it is marked so."""
    found, lines = [], open(os.path.join(source, page), encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^(```+)\s*(\S*)", lines[i])
        if not fence:
            i += 1
            continue
        end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith(fence.group(1))), None)
        if end is None:
            raise SystemExit(f"{page}:{i + 1}: a fenced block that is never closed")
        if fence.group(2) in ("", "sh", "shell", "console"):
            marker = NOT_RUN.fullmatch(lines[i - 1].strip()) if i > 0 else None
            found.append(Block(page, i + 1, "\n".join(lines[i + 1:end]) + "\n", marker and marker.group(1)))
        i = end + 1
    return found


def run(command, cwd, env):
    """Runs one shell command in a process group of its own, which is killed
    at the limit and afterwards, so that nothing it started is left."""
    process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=LIMIT_S)
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        status = f"killed at the limit of {LIMIT_S} s"
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return status, output.decode(errors="replace")


def steps_of(text):
    """The block's commands, each with the output that the page shows: a
    transcript's, or None for each line of a block of commands alone (as a
    user types them, each on its own)."""
    if not text.startswith("$ "):
        return [[line + "\n", None] for line in text.replace("\\\n", "").splitlines() if line.strip()]
    steps = []
    for line in text.splitlines(keepends=True):
        if line.startswith("$ "):
            steps.append([line[2:], ""])
        else:
            steps[-1][1] += line
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    pages = ["README.md"] + sorted(os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "docs", "*.md")))
    blocks = [block for page in pages for block in blocks_of(source, page)]
    failed, left_out, ran, skipped_lines = [], [], 0, []

    with harness.work_directory("docs-commands-") as work:
        tree = os.path.join(work, "tree")
        shutil.copytree(source, tree, symlinks=True,
                        ignore=lambda d, names: [n for n in names if n in (".git", "__pycache__")
                                                 or (d == source and n.startswith("build"))])
        os.makedirs(os.path.join(work, "tmp"))
        env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"), DESTDIR=os.path.join(work, "destdir"))
        built_output = None
        for block in blocks:
            if block.not_run:
                continue
            for command, want in steps_of(block.text):
                skip = next((name for name, said in SKIPPED_BY_BUILD
                             if name in command and built_output is not None and said in built_output), None)
                if skip:
                    skipped_lines.append(f"{block.where()}: {command.strip()} (the first command skipped {skip})")
                    continue
                status, output = run(command, tree, env)
                ran += 1
                if built_output is None:
                    built_output = output
                if want is not None and output != want and status == 0 and TRACING_REFUSED in output:
                    left_out.append(f"{block.where()}: ptrace is restricted here: {output.strip()}")
                elif status != 0 or (want is not None and output != want):
                    failed.append(f"{block.where()}: {command.strip()}\n  status {status}"
                                  + (f", want the page's output:\n{want}" if want is not None else "")
                                  + f"\n  output:\n{output}")
        # What a block that is not run names of the built tree must be there.
        for block in blocks:
            if block.not_run:
                for path in BUILD_PATH.findall(block.text):
                    if not os.path.exists(os.path.join(tree, path)):
                        failed.append(f"{block.where()}: {path} is not in the tree that the blocks built")

    for line in skipped_lines:
        print(f"left out: {line}")
    for line in left_out:
        print(f"left out: {line}")
    for line in failed:
        print(f"FAILED {line}")
    not_run = [block for block in blocks if block.not_run]
    for block in not_run:
        print(f"not run: {block.where()}: {block.not_run}")
    print(f"{len(blocks)} blocks in {len(pages)} pages: {ran} commands run, {len(not_run)} blocks not run, "
          f"{len(failed)} failed")
    if failed:
        return 1
    if skipped_lines or left_out:
        return 1 if harness.in_ci() else harness.SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
