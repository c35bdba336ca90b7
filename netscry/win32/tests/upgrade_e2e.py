#!/usr/bin/python3
"""Firmware upload from netscry.exe under wine to the virtual device in its
own network namespace: a file that is no gzip'd tar is refused before
anything is sent; a wrong FTP password shows the server's reply and sends
nothing; an operator account shows "Connect IPCAM Fail!" and the log box says
its level is too low; a tar.gz image holding a marker under opt/app/ is
stored on ferryd with its MD5 beside it (which the boot checks), the device
is told by SETCFGDIRECT, reboots and installs it, and its boot notice puts
"installed" in the log box; an image without files under opt/app/ (which the
device would refuse after a reboot for nothing) is refused by the tool
before anything is sent, and the log box says so; a cancelled upload (on a
slow link) leaves no partial file on the device, and the log box says it was
removed; while pusher does not answer (stopped) the device answers 501, the
tool says the upgrade failed with that status and removes the image it
stored, and the change is not merged when pusher runs again. Fails (never
skips) without root or the programs."""
import io
import os
import re
import signal
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winrig  # noqa: E402
from winrig import MAIN, MAC_KEY, wait  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))

UPGRADE = "Firmware Upgrade"
IDM_UPGRADE = "1021"
MARKER = "opt/app/netscry-upgrade-marker.txt"
IMAGE = "/ftproot//firmware.tar.gz"


def tar_gz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class Upgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = winrig.Rig()
        # The image, and its digest where the boot checks it.
        cls.marker_text = "marker %d\n" % os.getpid()
        # A few hundred blocks of progress.
        cls.image = tar_gz([(MARKER, cls.marker_text.encode()),
                            ("opt/app/netscry-upgrade-filler.bin", os.urandom(3 * 1024 * 1024))])
        cls.rig.start()  # no digest in the configuration: the tool's, beside the image, is checked
        try:
            cls.image_path = os.path.join(cls.rig.tmp, "image.tar.gz")
            with open(cls.image_path, "wb") as f:
                f.write(cls.image)
            cls.rig.start_tool()
            cls.rig.select_device()
        except BaseException:
            cls.rig.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def open_dialog(self, path=None, size=None):
        self.rig.ctl("command", MAIN, IDM_UPGRADE)
        self.rig.ctl("wait", UPGRADE)
        self.rig.ctl("settext", UPGRADE, "#1202", self.rig.windows_path(path or self.image_path))
        self.rig.ctl("click", UPGRADE, "Upload")
        out = self.rig.ctl("box", "bytes) to the device", "Yes")
        self.assertIn("%d bytes" % (size or len(self.image)), out)
        self.assertIn("192.0.2.10", out)

    def ftp_root(self):
        path = os.path.join(self.rig.root, "ftproot")
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def logged(self, text, timeout=60):
        return wait(lambda: any(text in line for line in self.rig.log_lines()), timeout)

    def test_0_a_file_that_is_no_image_is_refused_before_the_upload(self):
        before = self.ftp_root()
        path = os.path.join(self.rig.tmp, "random.tar.gz")
        with open(path, "wb") as f:
            f.write(os.urandom(64 * 1024))
        self.rig.ctl("command", MAIN, IDM_UPGRADE)
        self.rig.ctl("wait", UPGRADE)
        self.rig.ctl("settext", UPGRADE, "#1202", self.rig.windows_path(path))
        self.rig.ctl("click", UPGRADE, "Upload")
        out = self.rig.ctl("box", "is not a firmware image", "OK")
        self.assertIn("The file is not a firmware image (a gzip'd tar archive): it is not gzip data", out)
        self.rig.ctl("wait", UPGRADE)  # the dialog stays for another file
        self.rig.ctl("close", UPGRADE)
        self.rig.ctl("gone", UPGRADE)
        self.assertEqual(before, self.ftp_root())
        self.assertEqual("", self.rig.cfg("UPDATE", "UpdateFile"))

    def test_1b_an_operator_account_is_told_apart(self):
        self.rig.ctl("settext", MAIN, "#1015", "operator")
        self.rig.ctl("settext", MAIN, "#1016", "operator")
        try:
            self.open_dialog()
            self.rig.ctl("box", "Connect IPCAM Fail!", "OK")
            self.rig.ctl("close", UPGRADE)
            self.rig.ctl("gone", UPGRADE)
        finally:
            self.rig.ctl("settext", MAIN, "#1015", "admin")
            self.rig.ctl("settext", MAIN, "#1016", "admin")
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10] Connect IPCAM Fail! the account's level is too low"),
                        self.rig.log_lines())
        self.assertEqual([], [n for n in self.ftp_root() if n.startswith("firmware")])

    def test_1_wrong_ftp_password_shows_the_reply_and_sends_nothing(self):
        # An FTP server on the device's side that knows another password; the
        # configuration text the tool reads names its port.
        script = os.path.join(self.rig.tmp, "ftpd.py")
        with open(script, "w") as f:
            f.write("import sys\n"
                    "from pyftpdlib.authorizers import DummyAuthorizer\n"
                    "from pyftpdlib.handlers import FTPHandler\n"
                    "from pyftpdlib.servers import FTPServer\n"
                    "a = DummyAuthorizer()\n"
                    "a.add_user('admin', 'another', sys.argv[1], perm='elradfmw')\n"
                    "FTPHandler.authorizer = a\n"
                    "s = FTPServer(('192.0.2.10', 0), FTPHandler)\n"
                    "print(s.address[1], flush=True)\n"
                    "s.serve_forever()\n")
        home = os.path.join(self.rig.tmp, "ftphome")
        os.mkdir(home)
        ftpd = subprocess.Popen(["ip", "netns", "exec", self.rig.ns_dev, "/usr/bin/python3", script, home],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        old_port = self.rig.cfg("MAIN", "FtpPort")
        try:
            port = ftpd.stdout.readline().strip()
            self.assertTrue(port.isdigit(), port)
            self.rig.set_cfg("MAIN", "FtpPort", port)  # read live by GETCFGDIRECT; ferryd stays
            self.open_dialog()
            out = self.rig.ctl("box", "Upload file error: ", "OK")
            self.assertIn("Upload file error: 530", out)
            self.assertNotIn("admin", out.split("Upload file error: ")[1])  # the password is not shown
            self.rig.ctl("wait", UPGRADE)  # the dialog stays
            self.rig.ctl("close", UPGRADE)
            self.rig.ctl("gone", UPGRADE)
            self.assertEqual("", self.rig.cfg("UPDATE", "UpdateFile"))
            self.assertEqual([], os.listdir(home))
        finally:
            self.rig.set_cfg("MAIN", "FtpPort", old_port)
            ftpd.kill()
            ftpd.wait()
            ftpd.stdout.close()

    def test_2_upgrade_installs_the_image_after_the_reboot(self):
        self.open_dialog()
        out = self.rig.ctl("box", "Camera will reboot!", "OK")
        self.assertIn("File upload complete\uff0c Camera will reboot!", out)
        self.rig.ctl("gone", UPGRADE)
        # The reboot stand-in fired and the boot installed the image (whose MD5 it checked).
        self.assertTrue(wait(lambda: "update: /ftproot//firmware.tar.gz installed" in self.rig.device_output(), 180),
                        self.rig.device_output()[-3000:])
        out = self.rig.device_output()
        self.assertIn("update: installing /ftproot//firmware.tar.gz", out)
        self.assertNotIn("no MD5 digest is known", out)  # the digest the tool stored beside it was checked
        with open(os.path.join(self.rig.root, "tool.log")) as f:
            self.assertIn("reboot", f.read())
        with open(os.path.join(self.rig.root, MARKER)) as f:
            self.assertEqual(self.marker_text, f.read())
        self.assertEqual("", self.rig.cfg("UPDATE", "UpdateFile"))
        self.assertEqual([], [n for n in self.ftp_root() if n.startswith("firmware")])
        # The boot notice says what became of the image.
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10], MAC[%s] update: %s installed" % (MAC_KEY, IMAGE), 120),
                        self.rig.log_lines())

    def test_2b_an_image_without_opt_app_is_refused_before_the_upload(self):
        image = tar_gz([("etc/netscry-upgrade-outside.txt", b"not for the device\n")])
        path = os.path.join(self.rig.tmp, "outside.tar.gz")
        with open(path, "wb") as f:
            f.write(image)
        self.rig.ctl("command", MAIN, IDM_UPGRADE)
        self.rig.ctl("wait", UPGRADE)
        self.rig.ctl("settext", UPGRADE, "#1202", self.rig.windows_path(path))
        self.rig.ctl("click", UPGRADE, "Upload")
        why = "The file is not a firmware image (a gzip'd tar archive): entry outside opt/app/: " \
              "etc/netscry-upgrade-outside.txt"
        self.assertIn(why, self.rig.ctl("box", "is not a firmware image", "OK"))
        self.rig.ctl("close", UPGRADE)
        self.rig.ctl("gone", UPGRADE)
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10] %s not sent: %s" % (self.rig.windows_path(path), why)),
                        self.rig.log_lines())
        self.assertEqual([], [n for n in self.ftp_root() if n.startswith("firmware")])
        self.assertEqual("", self.rig.cfg("UPDATE", "UpdateFile"))

    def test_2c_a_cancelled_upload_leaves_no_partial_file(self):
        wait(self.pusher_pid, 180)
        firmware = os.path.join(self.rig.root, "ftproot", "firmware.tar.gz")
        # A slow link from the PC: the upload takes long enough to be cancelled in the middle.
        ns = self.rig.lan.ns["pc"]
        subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "2mbit", "burst",
                        "16kb", "latency", "400ms"], check=True, timeout=30)
        try:
            self.open_dialog()
            self.assertTrue(wait(lambda: os.path.exists(firmware) and os.path.getsize(firmware) > 0, 60),
                            self.ftp_root())
            self.rig.ctl("close", UPGRADE)  # the close box cancels the upload
            self.rig.ctl("gone", UPGRADE, wait_s=120)
        finally:
            subprocess.run(["tc", "-n", ns, "qdisc", "del", "dev", "eth0", "root"], timeout=30)
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10] Upgrade cancelled"), self.rig.log_lines())
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10] the partial upload firmware.tar.gz was removed from the "
                                    "device"), self.rig.log_lines())
        self.assertEqual([], [n for n in self.ftp_root() if n.startswith("firmware")])
        self.assertEqual("", self.rig.cfg("UPDATE", "UpdateFile"))

    def since_boot(self):
        """The device's output since its last boot."""
        return re.split(r"start\.sh: (?:re)?boot", self.rig.device_output())[-1]

    def pusher_pid(self):
        """The running pusher of the last boot, once it serves: it starts ferryd
        and its queue first, and a pusher stopped before that leaves the
        device without an FTP server."""
        if "Pusher is OK for service" not in self.since_boot():
            return None
        try:
            with open(os.path.join(self.rig.root, "var", "run", "pusher.pid")) as f:
                pid = int(f.read().strip())
            exe = os.path.realpath("/proc/%d/exe" % pid)
        except (OSError, ValueError):
            return None
        return pid if exe == os.path.realpath(os.path.join(self.rig.root, "opt", "app", "bin", "pusher")) else None

    def test_3_device_whose_pusher_does_not_answer_fails_the_upgrade(self):
        pid = wait(self.pusher_pid, 180)
        self.assertTrue(pid, self.rig.device_output()[-3000:])
        with open(os.path.join(self.rig.root, "tool.log")) as f:
            reboots = f.read().count("reboot")
        os.kill(pid, signal.SIGSTOP)
        try:
            self.open_dialog()
            out = self.rig.ctl("box", "Upgrade IPCAM Fail!", "OK", wait_s=120)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertIn("Upgrade IPCAM Fail! (the device answered 501)", out)
        self.rig.ctl("gone", UPGRADE)
        # Never to be installed, the stored image is gone again.
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10] the uploaded firmware.tar.gz was removed from the device"),
                        self.rig.log_lines())
        self.assertEqual([], [n for n in self.ftp_root() if n.startswith("firmware")])
        # Running again, pusher reads the request and finds no change to merge.
        self.assertTrue(wait(lambda: "changes file" in self.since_boot(), 60), self.rig.device_output()[-3000:])
        self.assertEqual("", self.rig.cfg("UPDATE", "UpdateFile"))
        with open(os.path.join(self.rig.root, "tool.log")) as f:
            self.assertEqual(reboots, f.read().count("reboot"))


if __name__ == "__main__":
    unittest.main()
