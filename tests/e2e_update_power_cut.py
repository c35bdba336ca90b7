#!/usr/bin/python3
"""A power cut during the boot's firmware install: the start script (dash and
busybox sh) installs a staged image with every tool it runs (tar, cp, mv, rm,
md5sum, gzip, mkdir, find) behind a stand-in that counts the calls; the
stand-in of the chosen call stops before or after the call and waits on a FIFO
that nobody opens, and the test kills the whole boot with SIGKILL once it
waits there. The next boot, without stand-ins, always says what became of the
image and leaves one whole tree: the new one with the image installed (the
status "installed", the image gone, the configuration kept). An install cut
short three times is given up with a status that says so, on the old tree.

The whole device on the LAN rig (its RAM disk a tmpfs of the test's own, as
on a device), with the tar of the start script behind a stand-in that stops
the unpacking: an image that the owner's PC uploads by FTP (ftplib) and
stages with SETCFGDIRECT, cut during the install with every program of the
tree killed, is installed by the next boot; so is one that the update page
staged (curl: into the FTP root, not the RAM disk that the cut empties); one
that is gone when the device boots again is said to be gone."""
import hashlib
import io
import os
import re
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
import lanrig  # noqa: E402
from lanrig import Lan, LanDevice, wait_for  # noqa: E402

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


# The start script's tar on the device: stops the unpacking of an image
# while the file "armed" exists.
TAR_STAND_IN = r"""#!/bin/sh
d=%(dir)s
case " $* " in
*" -xo"*) [ -f "$d/armed" ] && { echo "$*" > "$d/reached.new"; mv -f "$d/reached.new" "$d/reached"; : < "$d/never"; } ;;
esac
exec %(real)s "$@"
"""


def device_image(tag):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        data = ("#!/bin/sh\necho %s\n" % tag).encode()
        ti = tarfile.TarInfo("opt/app/bin/marker-" + tag)
        ti.size, ti.mode = len(data), 0o755
        t.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


class PowerCutOnTheDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lanrig.need_root()
        lanrig.private_mounts()
        cls.lan = Lan(hosts=("camera", "pc")).__enter__()
        cls.cut = os.path.join(cls.lan.tmp, "cut")
        os.makedirs(os.path.join(cls.cut, "bin"))
        os.mkfifo(os.path.join(cls.cut, "never"))
        with open(os.path.join(cls.cut, "bin", "tar"), "w") as f:
            f.write(TAR_STAND_IN % {"dir": cls.cut, "real": shutil.which("tar")})
        os.chmod(os.path.join(cls.cut, "bin", "tar"), 0o755)

        def prepare(dev):
            cls.mount_ramdisk(dev)
            dev.env["PATH"] = os.path.join(cls.cut, "bin") + ":" + dev.env["PATH"]

        try:
            cls.dev = LanDevice(cls.lan, prepare=prepare).__enter__()
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        subprocess.run(["umount", "-l", cls.dev.host_path("/mnt/ramdisk0")], capture_output=True)
        cls.lan.close()

    @staticmethod
    def mount_ramdisk(dev):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m,mode=0755", "tmpfs",
                        dev.host_path("/mnt/ramdisk0")], check=True, timeout=30)

    def power_cut_at_the_unpacking(self, lose=None):
        """Waits for the install's tar, then kills every process of the tree
        and empties the RAM disk, as a power cut does (and removes the file
        lose); boots again."""
        reached = os.path.join(self.cut, "reached")
        wait_for(lambda: os.path.exists(reached), 180, "the install's unpacking:\n" + self.dev.log()[-3000:])
        os.unlink(os.path.join(self.cut, "armed"))
        start = self.dev.start
        os.killpg(start.pid, signal.SIGKILL)
        for pid in self.dev.tree_procs():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        start.wait(30)
        self.dev.stop()
        os.unlink(reached)
        if lose:
            os.unlink(self.dev.host_path(lose))
        ram = self.dev.host_path("/mnt/ramdisk0")
        subprocess.run(["umount", "-l", ram], check=True, timeout=30)
        self.mount_ramdisk(self.dev)
        self.dev.boot()

    def status(self):
        return self.read("/opt/app/log/update.status")

    def read(self, dev_path):
        try:
            with open(self.dev.host_path(dev_path)) as f:
                return f.read()
        except OSError:
            return None

    def test_an_image_uploaded_by_ftp_is_installed_after_a_cut(self):
        import ftplib
        image = device_image("ftp")
        with open(os.path.join(self.cut, "armed"), "w"):
            pass
        # pusher starts ferryd once it runs.
        wait_for(lambda: self.dev.listening(self.dev.ftp_port), 120, "ferryd:\n" + self.dev.log()[-2000:])
        with self.lan.on("pc"):
            ftp = ftplib.FTP()
            ftp.connect(lanrig.HOSTS["camera"], self.dev.ftp_port, timeout=30)
            ftp.login("admin", "admin")
            ftp.storbinary("STOR firmware.tar.gz", io.BytesIO(image))
            ftp.quit()
        body = b"[UPDATE]\nUpdateFile=/ftproot/firmware.tar.gz\n"
        with self.lan.on("pc"):
            import socket
            s = socket.create_connection((lanrig.HOSTS["camera"], self.dev.rtsp_port), 30)
        try:
            s.sendall(("SETCFGDIRECT rtsp://%s:%d/ RTSP/1.0\r\nCSeq: 2\r\nUserAuth: %s\r\nContent-Length: %d\r\n\r\n"
                       % (lanrig.HOSTS["camera"], self.dev.rtsp_port,
                          hashlib.md5(b"admin:admin").hexdigest()[1::2], len(body))).encode() + body)
            head = s.recv(4096).decode(errors="replace")
        finally:
            s.close()
        self.assertTrue(head.startswith("RTSP/1.0 200 OK"), head)
        self.power_cut_at_the_unpacking()
        self.assertEqual("update: /ftproot/firmware.tar.gz installed\n", self.status(), self.dev.log()[-3000:])
        self.assertIn("trying again (attempt 2 of 3)", self.dev.log())
        self.assertEqual("#!/bin/sh\necho ftp\n", self.read("/opt/app/bin/marker-ftp"))
        self.assertIsNone(self.read("/ftproot/firmware.tar.gz"))
        self.assertEqual("", self.dev.cfg_get("UPDATE", "UpdateFile", ""))

    def test_an_image_the_page_staged_is_installed_after_a_cut(self):
        staged = self.stage_by_page("page")
        self.power_cut_at_the_unpacking()
        self.assertEqual("update: %s installed\n" % staged, self.status(), self.dev.log()[-3000:])
        self.assertEqual("#!/bin/sh\necho page\n", self.read("/opt/app/bin/marker-page"))
        self.assertIsNone(self.read(staged))
        self.assertEqual("", self.dev.cfg_get("UPDATE", "UpdateFile", ""))

    def test_an_image_gone_after_a_cut_is_said_to_be_gone(self):
        staged = self.stage_by_page("gone")
        self.power_cut_at_the_unpacking(lose=staged)
        self.assertEqual("update: %s not installed: its install was cut short and the image is gone; stage it again\n"
                         % staged, self.status(), self.dev.log()[-3000:])
        self.assertIsNone(self.read("/opt/app/bin/marker-gone"))
        self.assertEqual("", self.dev.cfg_get("UPDATE", "UpdateFile", ""))

    def stage_by_page(self, name):
        """The update page stages an image; its device path."""
        image = device_image(name)
        path = os.path.join(self.lan.tmp, name + ".tar.gz")
        with open(path, "wb") as f:
            f.write(image)
        with open(os.path.join(self.cut, "armed"), "w"):
            pass
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/update"), "--digest", "-u", "admin:admin",
                                   "-H", "X-Device-Change: 1", "-F", "file=@%s;type=application/gzip" % path)
        text = body.decode(errors="replace")
        self.assertEqual(200, code, text)
        # Flash, not the RAM disk: the image lives through the reboot that installs it.
        staged = re.search(r"staged as (/ftproot/\S+\.tar\.gz)", text)
        self.assertTrue(staged, text)
        return staged.group(1)


if __name__ == "__main__":
    unittest.main()
