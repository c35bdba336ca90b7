#!/usr/bin/python3
"""A power cut during the boot's firmware install: the start script (dash and
busybox sh) installs a staged image with every tool it runs (tar, cp, mv, rm,
md5sum, gzip, mkdir, find) behind a stand-in that counts the calls; the
stand-in of the chosen call stops before or after the call and waits on a FIFO
that nobody opens, and the test kills the whole boot with SIGKILL once it
waits there. The next boot, without stand-ins, always says what became of the
image and leaves one whole tree: the new one with the image installed (the
status "installed", the image gone, the configuration kept). An install cut
short three times is given up with a status that says so, on the old tree."""
import io
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(HERE)
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(HERE, "kit"))
from lanrig import wait_for  # noqa: E402

CFG = "/opt/app/cfg/radazed.cfg"
IMAGE = "/ftproot/firmware.tar.gz"
TOOLS = ["tar", "cp", "mv", "rm", "md5sum", "gzip", "mkdir", "find"]
SHELLS = {"sh": ["/bin/sh"], "busybox": ["/usr/bin/busybox", "sh"]}

# The stand-in of one tool: numbers its call under a lock, and stops before
# or after the call whose number the test chose.
STAND_IN = r"""#!/bin/sh
d=%(dir)s
args="$*"
n=$(flock "$d/lock" sh -c 'n=$(( $(cat "$1/count" 2>/dev/null || echo 0) + 1 )); echo $n > "$1/count"; echo $n' _ "$d")
printf '%%s %%s\n' "$n" "%(name)s $*" >> "$d/calls"
stop() { echo "$n %(name)s $args" > "$d/reached.new"; mv -f "$d/reached.new" "$d/reached"; : < "$d/never"; }
[ "$n" = "$(cat "$d/before" 2>/dev/null)" ] && stop
%(real)s "$@"
rc=$?
[ "$n" = "$(cat "$d/after" 2>/dev/null)" ] && stop
exit $rc
"""


def image_bytes():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in [("opt/app/bin/newtool", b"#!/bin/sh\necho new\n"), ("opt/app/bin/version", b"v2\n"),
                           ("opt/app/lib/libnew.so.1", b"lib v2\n")]:
            ti = tarfile.TarInfo(name)
            ti.size, ti.mode = len(data), 0o755
            t.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


class PowerCutDuringTheInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ini = os.path.join(BLD, "tools", "moru-ini")
        if not os.access(ini, os.X_OK):
            raise AssertionError("moru-ini is not built: " + ini)
        for s in SHELLS.values():
            if not os.access(s[0], os.X_OK):
                raise AssertionError(s[0] + " is missing")
        cls.base = tempfile.mkdtemp(prefix="e2e-powercut-")
        # The tree as it is before the install: the start script, moru-ini,
        # the configuration, an old version of one file and the staged image.
        cls.pristine = os.path.join(cls.base, "pristine")
        app = os.path.join(cls.pristine, "opt", "app")
        for d in ("bin", "cfg", "log", "lib"):
            os.makedirs(os.path.join(app, d))
        os.makedirs(os.path.join(cls.pristine, "ftproot"))
        shutil.copy2(os.path.join(SRC, "device", "start.sh"), os.path.join(app, "bin", "start.sh"))
        shutil.copy2(ini, os.path.join(app, "bin", "moru-ini"))
        for f in os.listdir(os.path.join(SRC, "device", "cfg")):
            shutil.copy2(os.path.join(SRC, "device", "cfg", f), os.path.join(app, "cfg", f))
        with open(os.path.join(app, "bin", "version"), "w") as f:
            f.write("v1\n")
        cls.image = image_bytes()
        with open(cls.pristine + IMAGE, "wb") as f:
            f.write(cls.image)
        env = dict(os.environ, DEVICE_ROOT=cls.pristine)
        for sec, key, val in [("UPDATE", "UpdateFile", IMAGE), ("MAIN", "Name", "kept across the update")]:
            subprocess.run([os.path.join(app, "bin", "moru-ini"), "set", CFG, sec, key, val], env=env, check=True)
        # The stand-ins.
        cls.cut = os.path.join(cls.base, "cut")
        cls.wrap = os.path.join(cls.base, "wrap")
        os.makedirs(cls.cut)
        os.makedirs(cls.wrap)
        os.mkfifo(os.path.join(cls.cut, "never"))
        for name in TOOLS:
            real = shutil.which(name)
            if not real:
                raise AssertionError(name + " is missing")
            path = os.path.join(cls.wrap, name)
            with open(path, "w") as f:
                f.write(STAND_IN % {"dir": cls.cut, "name": name, "real": real})
            os.chmod(path, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    # ---- one tree, one boot

    def fresh_tree(self, tag):
        root = os.path.join(self.base, tag)
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(self.pristine, root, symlinks=True)
        return root

    def reset_cut(self, before=None, after=None):
        for n in ("count", "calls", "reached", "before", "after"):
            try:
                os.unlink(os.path.join(self.cut, n))
            except FileNotFoundError:
                pass
        for n, v in (("before", before), ("after", after)):
            if v is not None:
                with open(os.path.join(self.cut, n), "w") as f:
                    f.write("%d\n" % v)

    def boot(self, root, shell, cut=False):
        """One --boot-only run; with cut, behind the stand-ins, killed with
        its whole process group once a stand-in waits. The stopped call, or
        None when the boot ended first."""
        env = dict(os.environ, DEVICE_ROOT=root)
        env.pop("UP_STATUS_KEEP", None)
        if cut:
            env["PATH"] = self.wrap + ":" + env["PATH"]
        p = subprocess.Popen(SHELLS[shell] + [root + "/opt/app/bin/start.sh", "--boot-only"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        reached = os.path.join(self.cut, "reached")
        try:
            if not cut:
                p.wait(120)
                return None
            wait_for(lambda: os.path.exists(reached) or p.poll() is not None, 120, "the chosen call")
            if p.poll() is not None:
                return None
            with open(reached) as f:
                what = f.read().strip()
            os.killpg(p.pid, signal.SIGKILL)  # the power cut
            p.wait(30)
            return what
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(30)

    def read(self, root, dev):
        try:
            with open(root + dev) as f:
                return f.read()
        except OSError:
            return None

    def cfg(self, root, sec, key):
        r = subprocess.run([root + "/opt/app/bin/moru-ini", "get", CFG, sec, key, ""], capture_output=True,
                           text=True, env=dict(os.environ, DEVICE_ROOT=root))
        return r.stdout.strip()

    def assert_installed(self, root, why, told=True):
        log = self.read(root, "/opt/app/log/start.log") or ""
        msg = "%s\n%s" % (why, log[-2500:])
        if told:
            self.assertEqual("update: %s installed\n" % IMAGE, self.read(root, "/opt/app/log/update.status"), msg)
        self.assertEqual("v2\n", self.read(root, "/opt/app/bin/version"), msg)
        self.assertEqual("lib v2\n", self.read(root, "/opt/app/lib/libnew.so.1"), msg)
        self.assertTrue(os.access(root + "/opt/app/bin/newtool", os.X_OK), msg)
        self.assertEqual("kept across the update", self.cfg(root, "MAIN", "Name"), msg)
        self.assertEqual("", self.cfg(root, "UPDATE", "UpdateFile"), msg)
        self.assertFalse(os.path.exists(root + IMAGE), "installed image left behind: " + msg)
        self.assertEqual(["app"], sorted(os.listdir(root + "/opt")), "a half-made tree left: " + msg)
        self.assertFalse(os.path.exists(root + "/opt/app/log/update.pending"), "journal left: " + msg)

    # ---- the tests

    def test_a_boot_cut_at_any_call_of_the_install_is_finished_by_the_next(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                # The calls of an install that is not cut.
                root = self.fresh_tree("count-" + shell)
                self.reset_cut()
                self.assertIsNone(self.boot(root, shell, cut=True))
                self.assert_installed(root, "an install without a cut")
                with open(os.path.join(self.cut, "calls")) as f:
                    calls = len(f.read().splitlines())
                self.assertGreater(calls, 10)
                cuts = 0
                for n in range(1, calls + 1):
                    for when in ("before", "after"):
                        root = self.fresh_tree("cut-%s-%d-%s" % (shell, n, when))
                        self.reset_cut(**{when: n})
                        what = self.boot(root, shell, cut=True)
                        cuts += what is not None
                        self.boot(root, shell)
                        # Not cut, or cut once the boot was over (its journal
                        # gone): the status was that boot's to tell.
                        over = what is None or when == "after" and what.split()[1:3] == ["rm", "-f"] and \
                            what.endswith("/opt/app/log/update.pending")
                        self.assert_installed(root, "cut %s call %s" % (when, what), told=not over)
                        shutil.rmtree(root)
                # A pipeline's calls may come in another order, never fewer.
                self.assertGreaterEqual(cuts, 2 * calls - 4)

    def test_an_install_cut_short_three_times_is_given_up_with_a_status(self):
        root = self.fresh_tree("thrice")
        for _ in range(3):
            what = self.cut_at_unpack(root)
            self.assertIn("tar -x", what)
        self.boot(root, "sh")
        log = self.read(root, "/opt/app/log/start.log")
        status = self.read(root, "/opt/app/log/update.status")
        self.assertEqual("update: %s refused: its install was cut short 3 times; the image was removed\n" % IMAGE,
                         status, log)
        self.assertIn("trying again (attempt 3 of 3)", log)
        self.assertEqual("v1\n", self.read(root, "/opt/app/bin/version"), "the old tree runs")
        self.assertFalse(os.path.exists(root + IMAGE))
        self.assertEqual(["app"], sorted(os.listdir(root + "/opt")))
        self.assertEqual("kept across the update", self.cfg(root, "MAIN", "Name"))
        # The next boot has nothing to say.
        self.boot(root, "sh")
        self.assertIsNone(self.read(root, "/opt/app/log/update.status"))

    def cut_at_unpack(self, root):
        """Cuts the boot at the call that unpacks the image."""
        # Count the calls of this attempt up to the unpacking on a copy.
        probe = os.path.join(self.base, "probe")
        shutil.rmtree(probe, ignore_errors=True)
        shutil.copytree(root, probe, symlinks=True)
        self.reset_cut()
        self.assertIsNone(self.boot(probe, "sh", cut=True))
        with open(os.path.join(self.cut, "calls")) as f:
            calls = f.read().splitlines()
        shutil.rmtree(probe)
        at = [int(c.split()[0]) for c in calls if c.split()[1:3] == ["tar", "-xozf"]]
        self.assertTrue(at, calls)
        self.reset_cut(before=at[0])
        return self.boot(root, "sh", cut=True)


if __name__ == "__main__":
    unittest.main()
