#!/usr/bin/python3
"""netscry-cli's relay and upgrade against the virtual device (start.sh on a
live device root, on free ports of 127.0.0.1): relay on and off write GPIO
5.7 high and low (the device simulator's journal) and print the device's 600
answer; upgrade with a wrong password, or of a file that is not there, fails
with the tool's message and leaves ferryd's root and [UPDATE] as they were;
upgrade of a tar.gz holding a marker under opt/app/ stores it on ferryd, and
the device reboots and installs it (its MD5 is checked at boot); while
pusher does not answer (stopped) the upload ends with the device's 501 and
"Upgrade IPCAM Fail!", and the change is not merged when pusher runs again.
Fails (never skips) when the programs are missing."""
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_e2e  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "ftp", "ferryd", "tests"))
import ferryd_kit  # noqa: E402  (ferryd takes 4-digit ports only)
from device_e2e import USER, cli, wait  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))

HAVE = all(os.access(p, os.X_OK) for p in device_e2e.NEEDED) and bool(shutil.which("socat"))
MARKER = "opt/app/netscry-cli-upgrade-marker.txt"
RELAY = re.compile(r"HIGPIO_WRITE_BIT.*group=5 bit=7 value=([01])")


def image(marker_text):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in [(MARKER, marker_text.encode()),
                           ("opt/app/netscry-cli-upgrade-filler.bin", os.urandom(1024 * 1024))]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class ControlOnTheDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not HAVE:
            raise AssertionError("netscry-cli, rivo.exe, pusher, moru-ini or socat missing")
        cls.tmp = tempfile.mkdtemp(prefix="netscry-control-")
        cls.sim = os.path.join(cls.tmp, "devsim")
        os.makedirs(cls.sim)
        cls.marker_text = "marker %d\n" % os.getpid()
        cls.image = os.path.join(cls.tmp, "image.tar.gz")
        with open(cls.image, "wb") as f:
            data = image(cls.marker_text)
            f.write(data)
        cls.dev = device_e2e.Device(cls.tmp, 1, cfg=[("UPDATE", "FileMd5", hashlib.md5(data).hexdigest()),
                                                                ("MAIN", "FtpPort", ferryd_kit.free_port())],
                                    env={"DEVIO_SIM_DIR": cls.sim})
        ok = wait(lambda: cli("play", "--ip", "127.0.0.1", "--port", str(cls.dev.port), "--user", USER,
                              "--seconds", "10").returncode == 0, 180)
        if not ok:
            cls.dev.stop()
            raise AssertionError("the virtual device did not come up:\n" + cls.dev.log()[-3000:])

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_cli(self, *args, **kw):
        return cli(*args, "--ip", "127.0.0.1", "--port", str(self.dev.port), "--user", USER, **kw)

    def relay_values(self):
        try:
            with open(os.path.join(self.sim, "journal.log"), errors="replace") as f:
                return RELAY.findall(f.read())
        except FileNotFoundError:
            return []

    def cfg(self, section, key):
        r = subprocess.run([os.path.join(self.dev.bin, "moru-ini"), "get", device_e2e.CFG, section, key, ""],
                           capture_output=True, text=True, env=self.dev.env, timeout=10)
        return r.stdout.strip()

    def ftp_root(self):
        path = os.path.join(self.dev.root, "ftproot")
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def test_1_relay_on_and_off_drive_gpio_5_7(self):
        for word, value in [("on", "1"), ("off", "0"), ("on", "1")]:
            before = len(self.relay_values())
            r = self.run_cli("relay", word)
            out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
            self.assertEqual(0, r.returncode, out)
            self.assertRegex(out, r"CAMCONTROL setiostate: 600 ")
            self.assertTrue(wait(lambda: len(self.relay_values()) > before, 60), self.relay_values())
            self.assertEqual(value, self.relay_values()[-1], "relay %s" % word)

    def test_2_refused_uploads_change_nothing(self):
        ftp_before = self.ftp_root()
        for args, password, text in [
                ((self.image,), "not-the-password", "Connect IPCAM Fail!"),
                ((os.path.join(self.tmp, "absent.tar.gz"),), device_e2e.PWD, "Can not open file:")]:
            r = self.run_cli("upgrade", *args, password=password)
            err = r.stderr.decode(errors="replace")
            self.assertEqual(1, r.returncode, err)
            self.assertIn(text, err)
            self.assertNotIn("Camera will reboot", r.stdout.decode(errors="replace") + err)
            self.assertEqual("", self.cfg("UPDATE", "UpdateFile"))
            self.assertEqual(ftp_before, self.ftp_root())
        self.assertNotIn("reboot", self.tool_log())

    def tool_log(self):
        try:
            with open(os.path.join(self.dev.root, "tool.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_3_upgrade_installs_the_image_after_the_reboot(self):
        r = self.run_cli("upgrade", self.image, timeout=300)
        out = r.stdout.decode(errors="replace")
        err = r.stderr.decode(errors="replace")
        self.assertEqual(0, r.returncode, out + err)
        self.assertIn("File upload complete\uff0c Camera will reboot!", out)
        self.assertIn("upload 100%", err)
        self.assertTrue(wait(lambda: "update: /ftproot//firmware.tar.gz installed" in self.dev.log(), 180),
                        self.dev.log()[-3000:])
        self.assertIn("reboot", self.tool_log())
        with open(os.path.join(self.dev.root, MARKER)) as f:
            self.assertEqual(self.marker_text, f.read())
        self.assertEqual("", self.cfg("UPDATE", "UpdateFile"))

    def since_boot(self):
        """The device's output since its last boot."""
        return re.split(r"start\.sh: (?:re)?boot", self.dev.log())[-1]

    def pusher_pid(self):
        """The running pusher of the last boot, once it serves (its FTP server and queue are up)."""
        if "Pusher is OK for service" not in self.since_boot():
            return None
        try:
            with open(os.path.join(self.dev.root, "var", "run", "pusher.pid")) as f:
                pid = int(f.read().strip())
            exe = os.path.realpath("/proc/%d/exe" % pid)
        except (OSError, ValueError):
            return None
        return pid if exe == os.path.realpath(os.path.join(self.dev.bin, "pusher")) else None

    def test_4_upgrade_fails_while_pusher_does_not_answer(self):
        pid = wait(self.pusher_pid, 180) and self.pusher_pid()
        self.assertTrue(pid, self.dev.log()[-3000:])
        reboots = self.tool_log().count("reboot")
        os.kill(pid, signal.SIGSTOP)
        try:
            r = self.run_cli("upgrade", self.image, timeout=120)
        finally:
            os.kill(pid, signal.SIGCONT)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(1, r.returncode, err)
        self.assertIn("upload 100%", err)
        self.assertIn("Upgrade IPCAM Fail! (the device answered 501)", err)
        # Running again, pusher reads the request and finds no change to merge.
        self.assertTrue(wait(lambda: "changes file" in self.since_boot(), 60), self.dev.log()[-3000:])
        self.assertEqual("", self.cfg("UPDATE", "UpdateFile"))
        self.assertEqual(reboots, self.tool_log().count("reboot"))


if __name__ == "__main__":
    unittest.main()
