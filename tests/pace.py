# SPDX-License-Identifier: MIT
"""How fast this machine is now, for the deadlines of the tests that boot
machines and run sandboxes. A deadline that would fail only because the
machine is slow or busy is a multiple of a calibration measured at the start
of the test, under the same load and with as many at once as the test then
runs, and never shorter than its floor: a limit stops a hang, and a hang
takes any multiple of the calibration.

The multiples are ratios of work (how many calibrations the heaviest run
holds, with room), which stay the same from one machine to another; the
floors are what a fast idle machine gets."""
import concurrent.futures
import subprocess
import sys
import time

# A fixed amount of work for the processor alone, about 0.3 s on an idle
# x86-64 machine of 2026.
REFERENCE = [sys.executable, "-c", "sum(i * i for i in range(2_000_000))"]


def slowest(run, at_once):
    """Seconds of the slowest of at_once calls of run() made side by side,
    and the results of them all."""
    def timed(_):
        started = time.monotonic()
        result = run()
        return time.monotonic() - started, result

    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        timings = list(pool.map(timed, range(at_once)))
    return max(seconds for seconds, _ in timings), [result for _, result in timings]


def time_program(argv, at_once, limit_s):
    """Seconds of the slowest of at_once runs of a program side by side (its
    output thrown away), or None where one failed or passed limit_s."""
    def run():
        try:
            return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=limit_s).returncode
        except subprocess.TimeoutExpired:
            return None

    seconds, codes = slowest(run, at_once)
    return None if any(code != 0 for code in codes) else seconds


def reference_seconds(at_once, limit_s=600):
    """Seconds of the slowest of at_once runs of the reference work side by
    side, or None where one failed."""
    return time_program(REFERENCE, at_once, limit_s)


def limit(floor_s, calibrations, calibration_s):
    """A deadline of so many calibrations, at least floor_s."""
    return max(floor_s, calibrations * calibration_s)
