#!/usr/bin/python3
"""The device with a full RAM disk, on the LAN rig: the tree's /mnt/ramdisk0
is a 1 MiB tmpfs of the test's own mount namespace (on a PC it is only a
folder of the checkout), mounted before the boot and filled to the last byte
once the device runs. From the owner's PC: a web login (curl --digest, two
accounts, several requests) still works; cfgupload (curl) answers 507 and
says that the device has no room, and merges nothing; SETCFGDIRECT (RTSP)
answers 507 Insufficient Storage and nothing reboots. Chromium on the PC logs
in, and the Network page's Save says that the device has no room and keeps
the form. Once the filler is gone the same upload is merged."""
import hashlib
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
import lanrig  # noqa: E402
from lanrig import Lan, LanDevice  # noqa: E402

RAMDISK = "/mnt/ramdisk0"


def token(user, pwd):
    """The UserAuth token: odd hex digits of MD5("user:password")."""
    return hashlib.md5(("%s:%s" % (user, pwd)).encode()).hexdigest()[1::2]


def fill(path):
    """Fills the file system of path to the last byte; the filler's name."""
    name = os.path.join(path, "filler")
    with open(name, "wb", buffering=0) as f:
        for size in (65536, 4096, 512, 1):
            while True:
                try:
                    f.write(b"\0" * size)
                except OSError:
                    break
    return name


class RamDiskFull(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lanrig.need_root()
        lanrig.private_mounts()
        cls.lan = Lan(hosts=("camera", "pc")).__enter__()

        def ramdisk(dev):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                                   dev.host_path(RAMDISK)], check=True, timeout=30)

        try:
            cls.dev = LanDevice(cls.lan, prepare=ramdisk).__enter__()
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.close()

    def setUp(self):
        self.filler = fill(self.dev.host_path(RAMDISK))
        self.addCleanup(lambda: os.path.exists(self.filler) and os.unlink(self.filler))
        st = os.statvfs(self.dev.host_path(RAMDISK))
        self.assertEqual(0, st.f_bavail, "the RAM disk is full")

    def login(self, user):
        return self.lan.curl("pc", self.dev.url("/cgi-bin/status"), "--digest", "-u", "%s:%s" % (user, user))

    def upload(self, text):
        return self.lan.curl("pc", self.dev.url("/cgi-bin/cfgupload"), "--digest", "-u", "admin:admin",
                             "-H", "X-Device-Change: 1", "-H", "Content-Type: text/plain", "--data-binary", text)

    def test_a_login_works_on_a_full_ram_disk(self):
        for user in ("admin", "viewer", "admin", "viewer"):
            code, body = self.login(user)
            self.assertEqual(200, code, "%s: %s\n%s" % (user, body[-500:], self.dev.log("cgi.log")[-2000:]))
        code, _ = self.lan.curl("pc", self.dev.url("/cgi-bin/status"), "--digest", "-u", "viewer:wrong")
        self.assertEqual(401, code)

    def test_a_browser_logs_in_and_is_told_there_is_no_room(self):
        import webdriver
        if not webdriver.have():
            raise AssertionError("Chromium or chromedriver is missing")
        with self.lan.browser() as b:
            b.get(self.dev.url("/cgi-bin/status").replace("://", "://admin:admin@"))
            b.get(self.dev.url("/cgi-bin/settings?group=network"))
            before = self.dev.cfg_get("NETWORK", "HostName", "")
            b.type("#f-NETWORK\\.HostName", "roomlesscam")
            b.click("form.settings button[type=submit]")
            b.wait_script("return !!document.querySelector('#result')", 60, "the answer to Save")
            self.assertIn("no room", b.text("#result"))
            self.assertEqual(before, self.dev.cfg_get("NETWORK", "HostName", ""))
            self.assertTrue(b.find("form.settings"), "the form stays")
            shots = os.path.join(lanrig.BLD, "tests", "web-screens")
            os.makedirs(shots, exist_ok=True)
            b.shot(os.path.join(shots, "network-no-room.png"))

    def test_cfgupload_says_the_device_has_no_room(self):
        before = self.dev.cfg_get("PROG_CHN0", "NickName", "")
        code, body = self.upload("[PROG_CHN0]\nNickName=roomless\n")
        text = body.decode(errors="replace")
        self.assertEqual(507, code, text)
        self.assertIn("Result: FAILED", text)
        self.assertIn("no room", text)
        self.assertIn(RAMDISK, text)
        self.assertNotIn("did not answer", text)
        self.assertEqual(before, self.dev.cfg_get("PROG_CHN0", "NickName", ""))
        # With room again the same upload is merged.
        os.unlink(self.filler)
        code, body = self.upload("[PROG_CHN0]\nNickName=roomless\n")
        self.assertEqual(200, code, body)
        self.assertEqual("roomless", self.dev.cfg_get("PROG_CHN0", "NickName", ""))

    def test_setcfgdirect_says_the_device_has_no_room(self):
        starts = self.dev.log().count("pusher started")
        body = b"[PROG_CHN0]\nNickName=direct\n"
        s = self.lan.connect("pc", (lanrig.HOSTS["camera"], self.dev.rtsp_port), 30)
        try:
            s.sendall(("SETCFGDIRECT rtsp://%s:%d/ RTSP/1.0\r\nCSeq: 3\r\nUserAuth: %s\r\n"
                       "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                       % (lanrig.HOSTS["camera"], self.dev.rtsp_port, token("admin", "admin"), len(body))).encode()
                      + body)
            s.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                d = s.recv(4096)
                if not d:
                    break
                data += d
        finally:
            s.close()
        head = data.decode(errors="replace")
        self.assertTrue(head.startswith("RTSP/1.0 507 Insufficient Storage\r\n"), head)
        self.assertIn("CSeq: 3\r\n", head)
        self.assertNotEqual("direct", self.dev.cfg_get("PROG_CHN0", "NickName", ""))
        self.assertEqual([], [n for n in os.listdir(self.dev.host_path(RAMDISK)) if n.startswith("tmp")])
        # No reboot follows a change that was not taken: pusher runs on.
        self.assertEqual(starts, self.dev.log().count("pusher started"))
        self.assertNotIn("start.sh: reboot", self.dev.log())

    def test_the_tool_says_the_device_has_no_room(self):
        # netscry-cli on the PC: its mutual Digest login, then the 507.
        cli = os.path.join(lanrig.BLD, "netscry", "cli", "netscry-cli")
        r = self.lan.run("pc", [cli, "setcfg", "--ip", lanrig.HOSTS["camera"], "--port", self.dev.rtsp_port,
                                "--user", "admin"], input="[PROG_CHN0]\nNickName=tool\n",
                         env=dict(os.environ, NETSCRY_PASSWORD="admin"), timeout=120)
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn("the device has no room for the changes", r.stderr)
        self.assertNotEqual("tool", self.dev.cfg_get("PROG_CHN0", "NickName", ""))


if __name__ == "__main__":
    unittest.main()
