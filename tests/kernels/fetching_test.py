#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fetch step's look at the cache: a cache that holds everything from
fresh lists is left alone under the lock shared, so another run's boots,
which hold it shared, are not waited for; anything missing or stale is
fetched, under the lock exclusive."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetching  # noqa: E402
import harness  # noqa: E402


def make_cache(folder):
    """A cache as a whole fetch leaves it: each suite's lists stamped, then
    the manifest, naming a file for each kernel and tool."""
    for suite in fetching.SUITES:
        root = os.path.join(folder, "apt", suite)
        os.makedirs(root)
        with open(os.path.join(root, "updated"), "w") as stream:
            stream.write(" ".join(fetching.suite_architectures(suite)) + "\n")
    entries = {}
    for key in [fetching.kernel_key(k) for k in fetching.KERNELS] + [fetching.tool_key(t) for t in fetching.TOOLS]:
        image = os.path.join(folder, "images", key.replace(" ", "_").replace(":", "_"), "vmlinuz")
        os.makedirs(os.path.dirname(image))
        open(image, "w").close()
        entries[key] = ("linux-image-x", "1", image, [])
    time.sleep(0.01)
    fetching.write_manifest(folder, entries)
    return entries


class UpToDateTest(unittest.TestCase):
    def setUp(self):
        self.work = harness.work_directory()
        self.cache = self.work.name
        self.entries = make_cache(self.cache)

    def tearDown(self):
        self.work.cleanup()

    def test_a_whole_fresh_cache_is_up_to_date(self):
        self.assertTrue(fetching.up_to_date(self.cache))

    def test_anything_missing_or_stale_is_fetched(self):
        def stamp(cache):
            return os.path.join(cache, "apt", "sid", "updated")

        def manifest(cache):
            return os.path.join(cache, "manifest")

        def touch(path, when):
            os.utime(path, (when, when))

        def other_architectures(cache, _):
            with open(stamp(cache), "w") as stream:
                stream.write("amd64\n")
            touch(manifest(cache), os.path.getmtime(stamp(cache)) + 60)

        cases = {
            "a kernel not in the manifest": lambda cache, entries: fetching.write_manifest(
                cache, dict(list(entries.items())[1:])),
            "its image gone": lambda cache, entries: os.remove(next(iter(entries.values()))[2]),
            "no manifest": lambda cache, _: os.remove(manifest(cache)),
            "a suite's lists never fetched": lambda cache, _: os.remove(stamp(cache)),
            "a suite's lists a day old": lambda cache, _: touch(
                stamp(cache), time.time() - fetching.LISTS_MAX_AGE_S - 60),
            "lists fetched after the manifest was written": lambda cache, _: touch(
                stamp(cache), os.path.getmtime(manifest(cache)) + 60),
            "lists of other architectures": other_architectures,
        }
        for name, spoil in cases.items():
            with self.subTest(name), harness.work_directory() as cache:
                spoil(cache, make_cache(cache))
                self.assertFalse(fetching.up_to_date(cache))

    def fetch(self):
        """The fetch step over this cache, in a process of its own."""
        return subprocess.Popen([sys.executable, "-c", "import argparse, sys; sys.path.insert(0, sys.argv[1]);"
                                 "sys.exit(__import__('fetching').fetch(argparse.Namespace(cache=sys.argv[2])))",
                                 os.path.dirname(os.path.abspath(__file__)), self.cache],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def test_an_up_to_date_fetch_does_not_wait_for_boots(self):
        # Another run's boots hold the lock shared for as long as they boot.
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time\n"
                                   "lock = open(sys.argv[1], 'w'); fcntl.flock(lock, fcntl.LOCK_SH)\n"
                                   "print(flush=True); time.sleep(60)", os.path.join(self.cache, "lock")],
                                  stdout=subprocess.PIPE)
        try:
            holder.stdout.readline()
            fetch = self.fetch()
            try:
                out, _ = fetch.communicate(timeout=20)
            finally:
                fetch.kill()
            self.assertEqual((fetch.returncode, out.decode()),
                             (0, f"kernel cache: {self.cache}: up to date, nothing to fetch\n"))
            # One with work to do waits for the lock alone, before it says anything.
            os.remove(self.entries[next(iter(self.entries))][2])
            fetch = self.fetch()
            try:
                with self.assertRaises(subprocess.TimeoutExpired):
                    fetch.wait(timeout=2)
            finally:
                fetch.kill()
            self.assertEqual(fetch.communicate()[0], b"")
        finally:
            holder.kill()
            holder.wait()


if __name__ == "__main__":
    unittest.main()
