#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The example tracers, run as users run them, under load: every request,
from every thread, succeeds, and each child is ended; under strace -f, whose
tracing refuses the child's PTRACE_TRACEME, each says so in one line. Mutated
copies, made here (the lock dropped, a request made directly from the wrong
thread, the runtime's own wait or a wait for any child taking a stop or an
exit, the Popen dropped, the options not set again at a hand-over), are
shown to fail, so that the thing each mutation removes is what makes the
example work.

    examples_test.py cpp --example BIN --source DIR --cxx CXX --work DIR
    examples_test.py go --example BIN --go GO --source DIR --work DIR
    examples_test.py python --python PYTHON --example FILE --work DIR
    examples_test.py rust --example BIN --source DIR --cargo CARGO --rustc RUSTC --crates DIR --work DIR"""
import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402  the CI rule, the skip status, the subreaper and its reaping

TRIALS = 200
PER_TRIAL = 9  # four reads, the hand-over, four reads
PR_SET_PDEATHSIG = 1
LOAD_MOST = 4
LOAD_LIMIT_S = 300

libc = ctypes.CDLL(None, use_errno=True)
failures = []


def log(line):
    print(line, flush=True)


def check(condition, what):
    log(f"{'ok' if condition else 'FAILED'}: {what}")
    if not condition:
        failures.append(what)


def die_with_parent():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def idle_processors(processors, interval_s=0.5):
    """How many of these processors' time was idle over the interval, from
    /proc/stat: 1.5 for one idle and one half busy."""
    def times():
        with open("/proc/stat") as stream:
            rows = [line.split() for line in stream if line.startswith("cpu") and line[3].isdigit()]
        return {int(row[0][3:]): [int(field) for field in row[1:]] for row in rows}
    before = times()
    time.sleep(interval_s)
    after = times()
    idle = 0.0
    for cpu in processors:
        spent = [b - a for a, b in zip(before[cpu], after[cpu])]
        # The fields' fourth and fifth: idle, and waiting for I/O.
        idle += (spent[3] + spent[4]) / max(sum(spent[:8]), 1)
    return idle


class Load:
    """Busy processes beside the examples, each ending after a bounded time
    or with this test. A test starts them once its copies are built."""

    def __init__(self):
        self.processes = []

    def start(self):
        """A busy process for each processor that the examples may use and
        that other work leaves idle, up to four: the examples always run on
        busy processors, and a machine that is busy already is not made to
        burn time that other tests could use."""
        if self.processes:
            return
        processors = os.sched_getaffinity(0)
        idle = idle_processors(processors)
        count = min(LOAD_MOST, round(idle))
        log(f"load: {count} busy process{'' if count == 1 else 'es'} of this test's beside the examples ({idle:.1f} of the"
            f" {len(processors)} processors it may use were idle)")
        self.processes = [subprocess.Popen([sys.executable, "-c", f"import time\nend = time.monotonic() + "
                                            f"{LOAD_LIMIT_S}\nwhile time.monotonic() < end: pass"],
                                           preexec_fn=die_with_parent) for _ in range(count)]

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()
        self.processes = []

    def __iter__(self):
        return iter(self.processes)


def reap_orphans(excluded, grace_s=5):
    """The example's children that outlived it come to this subreaper: each
    must be gone, or dying with the example (PR_SET_PDEATHSIG), within the
    grace. Returns how many were still alive after it; they are killed."""
    left = harness.reap_children(grace_s, excluded)
    harness.kill_children(excluded)
    return len(left)


def run(command, load, env=None, timeout=240):
    """Runs the example in its own process group; returns (status, stdout, stderr, timed_out, left)."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    timed_out = False
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
    left = reap_orphans({p.pid for p in load} | {process.pid})
    log(f"ran {' '.join(command)}: status {process.returncode}{' (killed at the time limit)' if timed_out else ''}, "
        f"{time.monotonic() - started:.1f} s, stdout {out!r}, stderr {err!r}")
    return process.returncode, out, err, timed_out, left


def counts(out):
    found = re.fullmatch(r"requests (\d+), failed (\d+), ESRCH (\d+)\n", out)
    return tuple(int(n) for n in found.groups()) if found else None


def check_clean(result, what):
    status, out, err, timed_out, left = result
    check(not timed_out and status == 0 and out == f"requests {TRIALS * PER_TRIAL}, failed 0, ESRCH 0\n" and err == ""
          and left == 0, f"{what}: {TRIALS * PER_TRIAL} requests in {TRIALS} trials under load, 0 failed, "
          "stderr empty, no child left")


def mutate(source, destination, *replacements):
    """A copy of source with each (old, new), old found exactly once, replaced by new."""
    with open(source) as stream:
        text = stream.read()
    for old, new in replacements:
        check(text.count(old) == 1, f"the mutation's text {old!r} is in {os.path.basename(source)} once")
        text = text.replace(old, new)
    with open(destination, "w") as stream:
        stream.write(text)


def check_untraceable(command, load, what):
    """Under a tracer that also traces children, the child's PTRACE_TRACEME
    is refused: the example says so in one line naming the step and the
    real error, with status 2, and no child is left."""
    if not shutil.which("strace"):
        check(False, f"{what} under strace -f: strace is installed (Debian's strace)")
        return
    # A sanitized example's leak check would stop its threads with ptrace
    # at its exit, which the tracer's tracing refuses.
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    status, out, err, timed_out, left = run(["strace", "-f", "-o", "/dev/null", *command], load,
                                            dict(os.environ, ASAN_OPTIONS=options), timeout=60)
    check(not timed_out and status == 2 and out == "requests 0, failed 0, ESRCH 0\n"
          and re.fullmatch(r"starting the child: [^\n]*operation not permitted[^\n]*\n", err, re.IGNORECASE)
          and left == 0, f"{what} under strace -f: status 2, one line on stderr naming the step and "
          "Operation not permitted, no child left")


# Each example's usage line, as it names itself.
USAGE = {"cpp": "usage: {program} [TRIALS]\n", "go": "usage: {program} [TRIALS]\n",
         "rust": "usage: {program} [TRIALS]\n", "python": "usage: {program} [-h] [TRIALS]\n"}
# Command lines each example refuses, and its whole standard error: its
# usage line where {usage} is, the name it was run by where {program} is.
# None where the example takes it (Python's numbers have no bound).
REFUSED = (
    (["2", "3"], "a second argument",
     {"cpp": "{usage}", "go": "{usage}", "rust": "{usage}",
      "python": "{usage}{program}: error: unrecognized arguments: 3\n"}),
    (["3x"], "a number with more after it",
     {"cpp": "{usage}", "go": "{usage}", "rust": "{usage}",
      "python": "{usage}{program}: error: argument TRIALS: not a whole number above 0: '3x'\n"}),
    (["0"], "no trials",
     {"cpp": "{usage}", "go": "{usage}", "rust": "{usage}",
      "python": "{usage}{program}: error: argument TRIALS: not a whole number above 0: '0'\n"}),
    ([""], "an empty argument",
     {"cpp": "{usage}", "go": "{usage}", "rust": "{usage}",
      "python": "{usage}{program}: error: argument TRIALS: not a whole number above 0: ''\n"}),
    (["-x"], "an option, where none is taken",
     {"cpp": "{program}: invalid option -- 'x'\n{usage}", "go": "flag provided but not defined: -x\n{usage}",
      "rust": "{usage}", "python": "{usage}{program}: error: unrecognized arguments: -x\n"}),
    ([os.fsdecode(b"\xff")], "an argument that is not UTF-8",
     {"cpp": "{usage}", "go": "{usage}", "rust": "{usage}",
      "python": "{usage}{program}: error: argument TRIALS: not a whole number above 0: '\\udcff'\n"}),
    (["99999999999999999999"], "more trials than a 64-bit number holds",
     {"cpp": "{usage}", "go": "{usage}", "rust": "{usage}", "python": None}),
)
# Command lines each example takes, and the trials they ask for.
ACCEPTED = (([], 1), (["--", "2"], 2))


def check_arguments(command, language, program):
    """Each example refuses an extra or malformed argument with its usage
    line and status 2, and makes no child; it takes none or one whole number
    of trials, after "--" too."""
    usage = USAGE[language].format(program=program)
    for arguments, what, refusals in REFUSED:
        if refusals[language] is None:
            continue
        status, out, err, timed_out, left = run(command + arguments, [], timeout=30)
        expected = refusals[language].format(usage=usage, program=program)
        check(not timed_out and status == 2 and out == "" and err == expected and left == 0,
              f"{language} example given {what}: its usage, status 2, nothing on stdout, no child left")
    for arguments, trials in ACCEPTED:
        status, out, err, timed_out, left = run(command + arguments, [], timeout=30)
        check(not timed_out and status == 0 and out == f"requests {trials * PER_TRIAL}, failed 0, ESRCH 0\n"
              and err == "" and left == 0,
              f"{language} example given {arguments}: {trials * PER_TRIAL} requests, status 0, no child left")


def check_any_child(result, error, what):
    """A copy whose tracer waits for any child, beside /bin/sleep 0.01 that
    it started untraced and waits for at its end (the sleep ends early in the
    run, on a fast machine too): a tracer's wait takes the sleep's exit as
    its child's, failing that hand-over (status 1) or that start (status 2),
    and the sleep's own wait then finds no child."""
    status, out, err, timed_out, left = result
    lines = err.splitlines()
    found = counts(out)
    check(not timed_out and found is not None and left == 0 and lines[-1:] == [f"the sleeper's wait: {error}"]
          and ((status == 1 and found[1] == 1 and lines[:-1] == [])
               or (status == 2 and found[1] == 0 and lines[:-1] == ["starting the child: child not stopped: status 0x0"])),
          f"{what} whose tracer waits for any child: it takes the exit of /bin/sleep started beside it as its "
          "child's stop, and the sleep's own wait then finds no child; no child left")


def check_options_dropped(result, trials, what):
    """A copy whose new tracer seizes the child without setting the options
    again: its syscall stop reads as no call, so every hand-over fails and
    the reads after it are not made."""
    status, out, err, timed_out, left = result
    check(not timed_out and status == 1 and counts(out) == (trials * (PER_TRIAL - 4), trials, 0) and err == ""
          and left == 0, f"{what} whose new tracer does not set the options again: PTRACE_GET_SYSCALL_INFO "
          "reports no call at its syscall stop, every hand-over fails, status 1, no child left")


def test_cpp(options, load):
    # The mutated copies, built before the load starts, as the other
    # examples' copies are.
    work = os.path.join(options.work, "cpp-mutated")
    copies = {
        # The register reads made by the requesting threads themselves.
        "direct": [("tracer_ptrace(r->trial->tracer, PTRACE_GETREGSET,", "ptrace(PTRACE_GETREGSET,")],
        # The new tracer's options not set again at the hand-over.
        "no-options": [("PTRACE_SEIZE, a->pid, nullptr, TRACER_OPTIONS",
                        "PTRACE_SEIZE, a->pid, nullptr, nullptr")],
    }
    binaries = {}
    for name, replacements in copies.items():
        os.makedirs(os.path.join(work, name), exist_ok=True)
        mutated = os.path.join(work, name, "tracer_example.cpp")
        mutate(os.path.join(options.source, "tracer_example.cpp"), mutated, *replacements)
        binaries[name] = os.path.join(work, name, "tracer-example")
        built = subprocess.run([options.cxx, "-std=c++17", "-O2", "-pthread", "-I", options.source, mutated,
                                os.path.join(options.source, "handover.cpp"), "-o", binaries[name]],
                               capture_output=True, text=True)
        check(built.returncode == 0,
              f"mutated C++ example {name} built{': ' + built.stderr if built.returncode else ''}")
        if built.returncode != 0:
            del binaries[name]
    binary = binaries.get("direct")
    check_arguments([options.example], "cpp", options.example)
    load.start()
    check_clean(run([options.example, str(TRIALS)], load), "C++ example")
    check_untraceable([options.example, "3"], load, "C++ example")
    trials = 20
    if binary:
        status, out, _, timed_out, left = run([binary, str(trials)], load)
        check(not timed_out and status == 1 and counts(out) == (trials * PER_TRIAL, trials * 8, trials * 8)
              and left == 0, "C++ example with the reads made directly from the requesting threads: "
              "every read fails with ESRCH, status 1, no child left")
    if "no-options" in binaries:
        check_options_dropped(run([binaries["no-options"], str(trials)], load), trials, "C++ example")


GO_LOST_STOP = """
func lostStop(cmd *exec.Cmd) error {
	pid := cmd.Process.Pid
	stat := fmt.Sprintf("/proc/%d/stat", pid)
	for i := 0; i < 5000; i++ {
		text, _ := os.ReadFile(stat)
		fields := strings.Fields(string(text[strings.LastIndexByte(string(text), ')')+1:]))
		if len(fields) > 0 && fields[0] == "t" {
			break
		}
		time.Sleep(time.Millisecond)
	}
	done := make(chan error)
	go func() { done <- cmd.Wait() }()
	elsewhere := <-done
	var status syscall.WaitStatus
	if taken, _ := syscall.Wait4(pid, &status, syscall.WALL|syscall.WNOHANG, nil); taken != 0 {
		return nil
	}
	return fmt.Errorf("the tracer's wait found nothing; cmd.Wait on another goroutine: %v; cmd.Process.Signal(0): %v",
		elsewhere, cmd.Process.Signal(syscall.Signal(0)))
}

"""


def test_go(options, load):
    if not options.go or not shutil.which(options.go):
        return harness.not_run("no go command, for want of Debian's golang-go")
    env = dict(os.environ, GOCACHE=os.path.join(options.work, "go", "cache"),
               GOPATH=os.path.join(options.work, "go", "path"), GOPROXY="off", GOFLAGS="", GOTOOLCHAIN="local",
               CGO_ENABLED="0")
    # The mutated copies, each a command of one module, built at once.
    work = os.path.join(options.work, "go-mutated")
    copies = {
        # The tracer goroutine's lock dropped.
        "unlocked": [("runtime.LockOSThread()", "runtime.Gosched()")],
        # The Cmd waited for while its child is traced.
        "lost-stop": [("if err := waitStopped(cmd.Process.Pid); err != nil {", "if err := lostStop(cmd); err != nil {"),
                      ("func end(cmd *exec.Cmd) {", GO_LOST_STOP.lstrip() + "func end(cmd *exec.Cmd) {"),
                      ('"strconv"', '"strconv"\n\t"strings"\n\t"time"')],
        # The tracer waits for any child, beside a child started untraced.
        "any-child": [("syscall.Wait4(pid, &status, syscall.WALL|syscall.WNOTHREAD, nil)",
                       "syscall.Wait4(-1, &status, syscall.WALL, nil)"),
                      ("first, second := newTracer(), newTracer()",
                       'sleeper := exec.Command("/bin/sleep", "0.01")\n\tif err := sleeper.Start(); err != nil {\n'
                       "\t\tpanic(err)\n\t}\n\tfirst, second := newTracer(), newTracer()"),
                      ("second.stop()", 'fmt.Fprintf(os.Stderr, "the sleeper\'s wait: %v\\n", sleeper.Wait())\n'
                       "\tsecond.stop()")],
        # The new tracer's options not set again at the hand-over.
        "no-options": [("ptraceSeize, uintptr(pid), 0, tracerOptions, 0, 0)",
                        "ptraceSeize, uintptr(pid), 0, 0, 0, 0)")],
    }
    for name, replacements in copies.items():
        os.makedirs(os.path.join(work, name), exist_ok=True)
        mutate(os.path.join(options.source, "main.go"), os.path.join(work, name, "main.go"), *replacements)
    shutil.copy(os.path.join(options.source, "go.mod"), work)
    binary = os.path.join(work, "bin")
    result = subprocess.run([options.go, "build", "-o", binary + "/", *(f"./{name}" for name in copies)], cwd=work,
                            env=env, capture_output=True, text=True)
    check(result.returncode == 0, f"mutated Go examples built{': ' + result.stderr if result.returncode else ''}")
    unlocked = os.path.join(binary, "unlocked")
    check_arguments([options.example], "go", options.example)
    load.start()
    # More processors than cores, so that the runtime has threads to move
    # an unlocked goroutine between, on any machine.
    env["GOMAXPROCS"] = "8"
    check_clean(run([options.example, str(TRIALS)], load, env), "Go example")
    check_untraceable([options.example, "3"], load, "Go example")
    if result.returncode == 0:
        # Rounds until some request fails, bounded by time: on a loaded
        # 2-core machine the goroutine may stay put for a while.
        made = failed = esrch = 0
        deadline = time.monotonic() + 90
        clean = True
        while esrch == 0 and time.monotonic() < deadline:
            status, out, _, timed_out, left = run([unlocked, str(TRIALS)], load, env)
            found = counts(out)
            clean &= not timed_out and left == 0 and found is not None and status == (1 if found[1] else 0)
            if found:
                made, failed, esrch = made + found[0], failed + found[1], esrch + found[2]
        log(f"Go example without runtime.LockOSThread: {failed} of {made} requests failed, {esrch} with ESRCH"
            f" ({100 * esrch / max(made, 1):.1f}%)")
        check(clean and esrch > 0 and esrch == failed, "Go example without runtime.LockOSThread: some requests "
              "fail, all with ESRCH, its status says so, no child left")
        status, out, err, timed_out, left = run([os.path.join(binary, "lost-stop"), "3"], load, env, timeout=30)
        check(not timed_out and status == 2 and out == "requests 0, failed 0, ESRCH 0\n"
              and err == "starting the child: the tracer's wait found nothing; cmd.Wait on another goroutine: stop "
              "signal: trace/breakpoint trap; cmd.Process.Signal(0): os: process already finished\n" and left == 0,
              "Go example whose Cmd is waited for on another goroutine while its child is stopped: the Cmd takes "
              "the stop and holds the stopped child as finished, the tracer's wait finds nothing, status 2, "
              "no child left")
        check_any_child(run([os.path.join(binary, "any-child"), str(TRIALS)], load, env, timeout=60),
                        "waitid: no child processes", "Go example")
        check_options_dropped(run([os.path.join(binary, "no-options"), "20"], load, env), 20, "Go example")
    return 0


# The Child's try_wait, on another thread, once the tracee has stopped at
# its exec and before the tracer's wait, which then only looks (WNOHANG).
RUST_LOST_STOP = r"""
fn lost_stop(child: &mut Child) -> io::Result<()> {
    let pid = child.id() as libc::pid_t;
    let stat = format!("/proc/{}/stat", pid);
    for _ in 0..5000 {
        let text = std::fs::read_to_string(&stat).unwrap_or_default();
        if text.rsplit(')').next().unwrap_or("").trim_start().starts_with('t') {
            break;
        }
        thread::sleep(std::time::Duration::from_millis(1));
    }
    let elsewhere = thread::scope(|scope| scope.spawn(|| child.try_wait()).join().unwrap());
    let mut status = 0;
    let taken = unsafe { libc::waitpid(pid, &mut status, libc::WNOHANG | libc::__WALL) };
    if taken != 0 {
        return Ok(());
    }
    let elsewhere = match elsewhere {
        Ok(Some(status)) => status.to_string(),
        other => format!("{:?}", other),
    };
    let killed = match child.kill() {
        Ok(()) => "killed".to_string(),
        Err(error) => error.to_string(),
    };
    Err(io::Error::new(io::ErrorKind::Other, format!(
        "the tracer's wait found nothing; Child::try_wait on another thread: {}; Child::kill: {}", elsewhere, killed)))
}

"""


def cargo_build(options, crate, target):
    env = dict(os.environ, CARGO_HOME=os.path.join(options.work, "rust", "home"), RUSTC=options.rustc)
    return subprocess.run([options.cargo, "build", "--offline", "--quiet", "--target-dir", target,
                           "--config", 'source.crates-io.replace-with="packaged"',
                           "--config", f'source.packaged.directory="{options.crates}"'],
                          cwd=crate, env=env, capture_output=True, text=True)


def test_rust(options, load):
    if not os.path.exists(options.example):
        return harness.not_run("no Rust example built, for want of Debian's cargo, rustc and librust-libc-dev")
    # The mutated copies, each a binary of one crate, built at once,
    # unoptimised: what each shows does not depend on speed.
    work = os.path.join(options.work, "rust-mutated")
    source = os.path.join(options.source, "src", "main.rs")
    os.makedirs(os.path.join(work, "src", "bin"), exist_ok=True)
    shutil.copy(os.path.join(options.source, "Cargo.toml"), work)
    copies = {
        # The reads made by the requesting threads themselves.
        "direct": [("tracer.run(move || read_registers(pid))", "read_registers(pid)")],
        # The Child waited for while its child is traced.
        "try-wait": [("if let Err(error) = wait_stopped(child.id() as libc::pid_t) {",
                      "if let Err(error) = lost_stop(&mut child) {"),
                     ("fn end(child: &mut Child) {", RUST_LOST_STOP + "fn end(child: &mut Child) {")],
        # The tracer waits for any child, beside a child started untraced.
        "any-child": [("libc::waitpid(pid, &mut status, libc::__WALL | libc::__WNOTHREAD)",
                       "libc::waitpid(-1, &mut status, libc::__WALL)"),
                      ("let counts = Mutex::new(Counts::default());",
                       'let mut sleeper = Command::new("/bin/sleep").arg("0.01").spawn().unwrap();\n'
                       "    let counts = Mutex::new(Counts::default());"),
                      ("drop(second);", 'match sleeper.wait() {\n'
                       '        Ok(status) => eprintln!("the sleeper\'s wait: {}", status),\n'
                       '        Err(error) => eprintln!("the sleeper\'s wait: {}", error),\n'
                       "    }\n    drop(second);")],
        # The new tracer's options not set again at the hand-over.
        "no-options": [("ptrace(libc::PTRACE_SEIZE, pid, 0, TRACER_OPTIONS as usize)?;",
                        "ptrace(libc::PTRACE_SEIZE, pid, 0, 0)?;")],
    }
    for name, replacements in copies.items():
        mutate(source, os.path.join(work, "src", "bin", name.replace("-", "_") + ".rs"), *replacements)
    started = time.monotonic()
    built = cargo_build(options, work, os.path.join(work, "target"))
    log(f"mutated Rust copies built in {time.monotonic() - started:.1f} s")
    check(built.returncode == 0, f"mutated Rust examples built{': ' + built.stderr if built.returncode else ''}")
    check_arguments([options.example], "rust", options.example)
    load.start()
    check_clean(run([options.example, str(TRIALS)], load), "Rust example")
    check_untraceable([options.example, "3"], load, "Rust example")
    if built.returncode != 0:
        return 0
    binary = os.path.join(work, "target", "debug")
    trials = 20
    status, out, _, timed_out, left = run([os.path.join(binary, "direct"), str(trials)], load)
    check(not timed_out and status == 1 and counts(out) == (trials * PER_TRIAL, trials * 8, trials * 8)
          and left == 0, "Rust example with the reads made directly from the requesting threads: "
          "every read fails with ESRCH, status 1, no child left")
    status, out, err, timed_out, left = run([os.path.join(binary, "try_wait"), "3"], load, timeout=30)
    check(not timed_out and status == 2 and out == "requests 0, failed 0, ESRCH 0\n"
          and err == "starting the child: the tracer's wait found nothing; Child::try_wait on another thread: "
          "stopped (not terminated) by signal: 5 (SIGTRAP); Child::kill: invalid argument: can't kill an exited "
          "process\n" and left == 0, "Rust example whose Child is waited for on another thread while its child "
          "is stopped: the Child takes the stop and holds the stopped child as ended, the tracer's wait finds "
          "nothing, status 2, no child left")
    check_any_child(run([os.path.join(binary, "any_child"), str(TRIALS)], load, timeout=60),
                    "No child processes (os error 10)", "Rust example")
    check_options_dropped(run([os.path.join(binary, "no_options"), str(trials)], load), trials, "Rust example")
    return 0


TRAP = """
import ctypes, os, signal, subprocess, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
def trace_me():
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)
    libc.ptrace(0, 0, None, None)
def state(pid):
    with open(f"/proc/{pid}/stat") as stream:
        return stream.read().rsplit(")", 1)[1].split()[0]
outcomes = []
def tracer():
    for _ in range(int(sys.argv[1])):
        child = subprocess.Popen(["/bin/true"], preexec_fn=trace_me)
        pid = child.pid
        deadline = time.monotonic() + 5
        while state(pid) != "t" and time.monotonic() < deadline:
            time.sleep(0.001)
        before = state(pid)
        del child
        taken, _ = os.waitpid(pid, os.WNOHANG | 0x40000000)
        outcomes.append(f"{before}{state(pid)} {'left' if taken else 'taken'}")
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0x40000000)
thread = threading.Thread(target=tracer)
thread.start()
thread.join()
print("\\n".join(outcomes))
"""


def test_python(options, load):
    check_arguments([options.python, options.example], "python", os.path.basename(options.example))
    load.start()
    check_clean(run([options.python, options.example, str(TRIALS)], load), "Python example")
    check_untraceable([options.python, options.example, "3"], load, "Python example")
    # The trap itself, on a tracer thread: the child stopped, traced, its
    # Popen dropped, and nothing left for the tracer to wait for.
    trials = 200
    trap = subprocess.run([options.python, "-c", TRAP, str(trials)], capture_output=True, text=True, timeout=120)
    outcomes = trap.stdout.splitlines()
    taken = outcomes.count("tt taken")
    log(f"a Popen dropped while its traced child was stopped took the stop in {taken} of {len(outcomes)} trials")
    check(trap.returncode == 0 and trap.stderr == "" and taken == trials,
          f"a dropped Popen's __del__ takes every stop from the tracer's wait, the child still stopped "
          f"(status {trap.returncode}, {trap.stderr.strip()[-200:]!r}, {sorted(set(outcomes))})")
    work = os.path.join(options.work, "python-mutated")
    os.makedirs(work, exist_ok=True)
    # The new tracer's options not set again at the hand-over.
    mutated = os.path.join(work, "no_options.py")
    mutate(options.example, mutated, ("ptrace(PTRACE_SEIZE, pid, None, TRACER_OPTIONS)", "ptrace(PTRACE_SEIZE, pid)"))
    check_options_dropped(run([options.python, mutated, "20"], load), 20, "Python example")
    # The example with its Popen dropped: its tracer's wait has nothing left
    # to report, and hangs, until the time limit kills it; a hang needs no
    # load, which would only burn the processors while it waits.
    load.stop()
    mutated = os.path.join(work, "tracer.py")
    # The Popen dropped once the child has executed /bin/true, as a
    # Popen(...).pid is whose child executes it at once.
    mutate(options.example, mutated, ("pid = self.keep(subprocess.Popen(", "child = (subprocess.Popen("),
           ("            failed = stream.read()\n",
            "            failed = stream.read()\n        pid = child.pid\n        del child\n"))
    status, _, err, timed_out, left = run([options.python, mutated, "20"], load, timeout=10)
    last = err.strip().splitlines()[-1] if err.strip() else ""
    log(f"Python example with its Popen dropped: {'hung in its wait' if timed_out else f'status {status}, {last}'}")
    check((timed_out or status != 0) and left == 0, "Python example with its Popen dropped fails, or hangs in its "
          "wait until killed, and its child ends with it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("language", choices=["cpp", "go", "python", "rust"])
    parser.add_argument("--example")
    parser.add_argument("--source")
    parser.add_argument("--cxx")
    parser.add_argument("--go", default="")
    parser.add_argument("--python")
    parser.add_argument("--cargo")
    parser.add_argument("--rustc")
    parser.add_argument("--crates")
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    # A command line's argument that is not UTF-8 is logged escaped.
    sys.stdout.reconfigure(errors="backslashreplace")
    os.makedirs(options.work, exist_ok=True)
    harness.become_subreaper()
    load = Load()
    try:
        status = {"cpp": test_cpp, "go": test_go, "python": test_python, "rust": test_rust}[options.language](options, load) or 0
    finally:
        load.stop()
    if status == harness.SKIPPED:
        return status
    if failures:
        log(f"{len(failures)} failed")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
