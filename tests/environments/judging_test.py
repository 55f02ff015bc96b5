#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The environments test's judging on rows of this test's own making: what a
row leaves running past the grace, or on the host, is found and named; a
helper that takes a moment to end, and what strangers do beside the rows, is
not. It runs in a mount namespace of its own whose /run is a fresh tmpfs:
that namespace stands for the host, and nothing reaches the real one."""
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import judging  # noqa: E402

INSIDE = "JUDGING_TEST_HOST"  # set once this test runs in its stand-in host
SHORT_GRACE_S = 2


def dead_or_gone(pid):
    """Waits up to a second for the process to be gone or a zombie."""
    for _ in range(100):
        try:
            with open(f"/proc/{pid}/stat") as stream:
                if stream.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False


class Grace(unittest.TestCase):
    def run_timed(self, script):
        started = time.monotonic()
        result = judging.run_row(["sh", "-c", script], 20, SHORT_GRACE_S)
        return result, time.monotonic() - started

    def test_a_helper_that_ends_within_the_grace_is_not_left(self):
        (returncode, out, err, left), took = self.run_timed("sleep 0.5 </dev/null >/dev/null 2>&1 & echo started")
        self.assertEqual((returncode, out, err, left), (0, "started\n", "", []))
        self.assertLess(took, SHORT_GRACE_S)

    def test_what_outlives_the_grace_is_left_and_killed(self):
        cases = [
            # In the row's own process group.
            ("group", "sleep", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"),
            # In a group of its own within the row's session, as a tool's
            # inferior is.
            ("session", "python3", "python3 -c 'import os, sys, time\n"
                        "pid = os.fork()\n"
                        "if pid == 0:\n"
                        "    os.setpgid(0, 0)\n"
                        "    os.closerange(0, 3)\n"
                        "    time.sleep(30)\n"
                        "print(pid)'"),
        ]
        for where, name, script in cases:
            with self.subTest(where):
                (returncode, out, err, left), took = self.run_timed(script)
                pid = int(out)
                self.assertEqual((returncode, err), (0, ""))
                self.assertEqual(left, [f"{pid} {name}"])
                self.assertGreaterEqual(took, SHORT_GRACE_S)
                self.assertLess(took, SHORT_GRACE_S + 2)
                self.assertTrue(dead_or_gone(pid), f"{pid} still runs after the row")

    def test_a_row_at_its_limit_is_killed_with_what_holds_its_pipes(self):
        started = time.monotonic()
        returncode, out, err, left = judging.run_row(["sh", "-c", "echo before; exec sleep 30"], 1, SHORT_GRACE_S)
        self.assertEqual((returncode, out, err), (None, "before\n", ""))
        self.assertEqual([entry.split()[1] for entry in left], ["sleep"])
        self.assertLess(time.monotonic() - started, 3)


def host_mount_namespace():
    return f"--mount=/proc/{os.getpid()}/ns/mnt"


class HostCheck(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(dir=harness.temporary_directory())
        self.before = judging.host_state(self.work)

    def tearDown(self):
        for point in ("/srv", "/run/firejail/mnt"):
            subprocess.run(["umount", "-q", point], check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", "/run/firejail", self.work], check=True)

    def changes_after(self, command, stranger=None):
        """Runs the row in its private mounts, a stranger beside it."""
        beside = threading.Thread(target=stranger) if stranger else None
        if beside:
            beside.start()
        returncode, out, err, left = judging.run_row(judging.in_private_mounts(self.work, command), 20,
                                                     SHORT_GRACE_S)
        if beside:
            beside.join()
        self.assertEqual((returncode, err, left), (0, "", []), out)
        return judging.host_changes(self.before, judging.host_state(self.work))

    def test_a_row_that_mounts_in_the_host_namespace_is_found(self):
        # /run is a mount already: one more over it is still a change.
        for point in ("/srv", "/run"):
            with self.subTest(point):
                changes = self.changes_after(["nsenter", host_mount_namespace(), "mount", "-t", "tmpfs", "escaped",
                                              point])
                subprocess.run(["umount", point], check=True)
                self.assertEqual(changes, [f"mount {point} added"])

    def test_a_row_that_leaves_a_state_folder_in_the_host_run_is_found(self):
        changes = self.changes_after(["nsenter", host_mount_namespace(), "mkdir", "-p", "/run/firejail/mnt"])
        self.assertEqual(changes, ["/run/firejail added", "/run/firejail/mnt added"])

    def test_a_row_that_mounts_in_a_host_state_folder_is_found(self):
        os.makedirs("/run/firejail/mnt")
        self.before = judging.host_state(self.work)
        changes = self.changes_after(["nsenter", host_mount_namespace(), "mount", "-t", "tmpfs", "escaped",
                                      "/run/firejail/mnt"])
        self.assertEqual(changes, ["mount /run/firejail/mnt added"])

    def test_the_same_inside_the_row_namespace_stays_there(self):
        script = "mkdir -p /run/firejail/mnt && mount -t tmpfs t /run/firejail/mnt && mount -t tmpfs t /srv"
        self.assertEqual(self.changes_after(["sh", "-c", script]), [])

    def test_strangers_beside_the_rows_are_not_judged(self):
        folder = tempfile.mkdtemp(dir=harness.temporary_directory())

        def stranger():
            os.mkdir("/run/stranger")
            os.makedirs("/run/user/4242")
            subprocess.run(["mount", "-t", "tmpfs", "stranger", folder], check=True)
            subprocess.run(["mount", "-t", "tmpfs", "stranger", "/run/user/4242"], check=True)

        try:
            self.assertEqual(self.changes_after(["sh", "-c", "sleep 0.2"], stranger), [])
        finally:
            for point in (folder, "/run/user/4242"):
                subprocess.run(["umount", "-q", point], check=False)
            os.rmdir(folder)


def main():
    if os.geteuid() != 0:
        in_ci = harness.in_ci()
        print("the judging test needs root" + ("" if in_ci else "; skipped"), flush=True)
        return 1 if in_ci else harness.SKIPPED
    if os.environ.get(INSIDE) != "1":
        # The stand-in host: a namespace of this test's own, /run a tmpfs.
        script = 'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"'
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                               sys.executable, *sys.argv], env={**os.environ, INSIDE: "1"}).returncode
    harness.become_subreaper()
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    # The rows' leftovers came back here; none may outlive the test.
    left = judging.leftovers(SHORT_GRACE_S)
    if left:
        print(f"left running: {', '.join(left)}", flush=True)
    return 0 if result.wasSuccessful() and not left else 1


if __name__ == "__main__":
    sys.exit(main())
