"""Configuration transfer over RTSP with a python socket client: rivo.exe on a
device root, pusher started only where a test needs it. GETCFGDIRECT answers
the file byte for byte to the super user's token and refuses any other
(401, closed); SETCFGDIRECT answers 200 only once pusher merged the change,
then pusher reboots; without pusher it answers 501 and nothing reboots;
with a pusher that is stopped, or killed and started again, it answers 501
and the change is not merged when pusher reads the request later;
GETWIFIROUTERS lists the cells of the kit's iwlist to the super user alone."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "doduru2", "tests"))
sys.path.insert(0, os.path.join(SRC, "rivo", "tests"))
import pushpeer  # noqa: E402
import rivo_kit  # noqa: E402
from pushpeer import Device  # noqa: E402
from needs import needs  # noqa: E402

RIVO = os.environ.get("RIVO_EXE") or os.path.join(pushpeer.BIN, "rivo", "rivo.exe")


def token(user, pwd):
    """The UserAuth token: odd hex digits of MD5("user:password")."""
    return hashlib.md5(("%s:%s" % (user, pwd)).encode()).hexdigest()[1::2]


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def wait(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


@needs(os.access(RIVO, os.X_OK) and os.access(pushpeer.PUSHER, os.X_OK), "rivo.exe or pusher missing")
class CfgTransfer(unittest.TestCase):
    def setUp(self):
        self.dev = Device()
        self.addCleanup(self.dev.close)
        self.port = rivo_kit.free_port()
        udp = 20000 + (self.port % 20000) // 2 * 2
        self.dev.configure({("SERVER", "ListenPort"): str(self.port), ("SERVER", "ListenIp"): "127.0.0.1",
                            ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 200),
                            ("SERVER", "LogFile"): "0", ("PROG_CHN1", "ProgEnable"): "0",
                            ("WIFI", "DevName"): "wlan0"})
        bin_dir = os.path.join(self.dev.root, "opt", "app", "bin")
        shutil.copy2(RIVO, os.path.join(bin_dir, "rivo.exe"))
        self.rivo_log = open(os.path.join(self.dev.tmp, "rivo.out"), "w+")
        self.addCleanup(self.rivo_log.close)
        self.rivo = subprocess.Popen([os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                                     stdin=subprocess.PIPE, stdout=self.rivo_log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, DEVICE_ROOT=self.dev.root), cwd=self.dev.root)
        self.addCleanup(pushpeer.quit_rivo, self.rivo)
        rivo_kit.wait_listening(self.port, self.rivo, 20)

    def ask(self, method, headers=(), body=b"", timeout=20):
        c = rivo_kit.Client(self.port, timeout=timeout)
        self.addCleanup(c.close)
        head = "%s rtsp://127.0.0.1:%d/ RTSP/1.0\r\nCSeq: 5\r\n" % (method, self.port)
        head += "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        c.send(head.encode() + b"\r\n" + body)
        return c, c.reply(timeout)

    def tool_log(self):
        return read(os.path.join(self.dev.root, "tool.log"))

    def test_getcfgdirect_gives_the_file_to_the_super_user_only(self):
        c, r = self.ask("GETCFGDIRECT", ["UserAuth: " + token("admin", "admin")])
        self.assertEqual(r.status, "RTSP/1.0 200 OK", r.raw)
        self.assertEqual(r.header("CSeq"), "5")
        self.assertEqual(r.header("Content-Type"), "text/plain")
        self.assertEqual(r.body, read(self.dev.cfg, "rb"))
        for headers in (["UserAuth: " + token("admin", "wrong")], ["UserAuth: " + token("operator", "operator")], []):
            c, r = self.ask("GETCFGDIRECT", headers)
            self.assertEqual(r.status, "RTSP/1.0 401 Unauthorized", headers)
            self.assertTrue(c.closed_within(10), headers)
        # An empty super password opens nothing.
        self.dev.configure({("USERS", "SuperPwd"): ""})
        c, r = self.ask("GETCFGDIRECT", ["UserAuth: " + token("admin", "")])
        self.assertEqual(r.status, "RTSP/1.0 401 Unauthorized")

    def test_setcfgdirect_without_pusher_answers_501_and_nothing_reboots(self):
        before = read(self.dev.cfg, "rb")
        c, r = self.ask("SETCFGDIRECT", ["UserAuth: " + token("admin", "admin")], b"[MAIN]\nBrand=x\n")
        self.assertEqual(r.status, "RTSP/1.0 501 Internal error", r.raw)
        self.assertTrue(c.closed_within(10))
        self.assertEqual(read(self.dev.cfg, "rb"), before)
        self.assertNotIn("reboot", self.tool_log())
        c, r = self.ask("SETCFGDIRECT", ["UserAuth: " + token("admin", "admin")])
        self.assertEqual(r.status, "RTSP/1.0 400 Bad Request")

    def test_setcfgdirect_answers_after_the_merge_then_reboots(self):
        # The queue's key is the installed pusher's.
        open(os.path.join(self.dev.root, "opt", "app", "bin", "pusher"), "w").close()
        self.dev.start()
        self.assertTrue(wait(lambda: "MsgQueueId(key=" in self.dev.output(), 60), self.dev.output()[-2000:])
        c, r = self.ask("SETCFGDIRECT", ["UserAuth: " + token("admin", "admin")],
                        b"[PROG_CHN0]\r\nNickName=zz\r\n[UPDATE]\r\nUpdateFile=/ftproot//firmware.tar.gz\r\n", 30)
        self.assertEqual(r.status, "RTSP/1.0 200 OK", self.dev.output()[-3000:])
        text = read(self.dev.cfg)
        self.assertIn("NickName=zz", text)  # merged before the answer
        self.assertIn("UpdateFile=/ftproot//firmware.tar.gz", text)
        self.assertTrue(wait(lambda: "reboot\n" in self.tool_log(), 30), self.dev.output()[-2000:])
        self.assertEqual([n for n in os.listdir(os.path.join(self.dev.root, "mnt", "ramdisk0"))
                          if n.startswith("tmp")], [])

    def changes_files(self):
        return [n for n in os.listdir(os.path.join(self.dev.root, "mnt", "ramdisk0")) if n.startswith("tmp")]

    def test_setcfgdirect_to_a_pusher_that_does_not_answer_is_501_and_never_merged_later(self):
        # Stopped: the queue is there and nobody reads it. Killed: the queue is
        # left behind, and the next pusher finds the request on it.
        open(os.path.join(self.dev.root, "opt", "app", "bin", "pusher"), "w").close()
        change = b"[PROG_CHN0]\r\nNickName=late\r\n[UPDATE]\r\nUpdateFile=/ftproot//firmware.tar.gz\r\n"
        for how in (signal.SIGSTOP, signal.SIGKILL):
            with self.subTest(signal=how.name):
                self.dev.start()
                try:
                    self.assertTrue(wait(lambda: "MsgQueueId(key=" in self.dev.output(), 60),
                                    self.dev.output()[-2000:])
                    os.kill(self.dev.proc.pid, how)
                    try:
                        c, r = self.ask("SETCFGDIRECT", ["UserAuth: " + token("admin", "admin")], change, 60)
                        self.assertEqual(r.status, "RTSP/1.0 501 Internal error", r.raw)
                        self.assertTrue(c.closed_within(10))
                        self.assertEqual([], self.changes_files())
                    finally:
                        if how == signal.SIGSTOP:
                            os.kill(self.dev.proc.pid, signal.SIGCONT)
                        else:
                            self.dev.proc.wait()
                            self.dev.start()
                    if how == signal.SIGSTOP:
                        # It reads the request now, and finds no changes file.
                        self.assertTrue(wait(lambda: "changes file" in self.dev.output(), 60),
                                        self.dev.output()[-2000:])
                    else:
                        self.assertTrue(wait(lambda: "MsgQueueId(key=" in self.dev.output(), 60),
                                        self.dev.output()[-2000:])
                finally:
                    self.dev.stop()
                text = read(self.dev.cfg)
                self.assertNotIn("NickName=late", text)
                self.assertNotIn("UpdateFile=/ftproot", text)
                self.assertNotIn("reboot", self.tool_log())

    def test_getplaylist_lists_the_live_programs_a_user_may_watch(self):
        self.dev.start()
        self.assertTrue(wait(lambda: "****bReady = TRUE****" in self.dev.output(), 60), self.dev.output()[-2000:])
        c, r = self.ask("GETPLAYLIST", ["UserName: admin", "UserAuth: " + token("admin", "admin")])
        text = r.raw.decode("latin-1")
        self.assertRegex(text, r"^PlayList:\d{8}-\d{4}\r\n")
        m = re.search(r"\r\n(\d+)x(\d+)\|[^|\r\n]*\|/ch1-s1\r\n", text)
        self.assertTrue(m, text)
        w, h = int(m.group(1)), int(m.group(2))
        if w * h > 1:
            c, r = self.ask("GETPLAYLIST", ["UserName: admin", "UserAuth: " + token("admin", "admin"),
                                            "Screen-Size: 1x1"])
            self.assertNotIn("/ch1-s1", r.raw.decode("latin-1"))
        c, r = self.ask("GETPLAYLIST", ["UserName: admin", "UserAuth: " + token("admin", "x")])
        self.assertEqual(r.raw, b"RTSP/1.0 401 Unauthorized\r\nServer: RIVO/2.3.1.2\r\nCSeq: 1\r\n\r\n")

    def test_getwifirouters_lists_the_scan(self):
        # The super user's, as the other configuration reads.
        unauthorized = b"RTSP/1.0 401 Unauthorized\r\nServer: RIVO/2.3.1.2\r\nCSeq: 5\r\n\r\n"
        for headers in ([], ["UserAuth: " + token("admin", "x")], ["UserAuth: " + token("op", "op")]):
            c, r = self.ask("GETWIFIROUTERS", headers)
            self.assertEqual(r.raw, unauthorized, headers)
        self.assertNotIn("iwlist", self.tool_log())
        auth = ["UserAuth: " + token("admin", "admin")]
        c, r = self.ask("GETWIFIROUTERS", auth)
        raw = r.raw if isinstance(r.raw, bytes) else r.raw.encode()
        self.assertIn(b'"MyNet [00:11:22:33:44:55] 70/100 WPA/WPA2\n', raw)
        self.assertIn(b'"Cafe [66:77:88:99:AA:BB] 5/100 OPEN\n', raw)
        self.assertEqual(self.tool_log().count("iwlist wlan0 scan"), 1)
        c, r = self.ask("GETWIFIROUTERS", auth)  # kept: no second scan
        self.assertEqual(self.tool_log().count("iwlist wlan0 scan"), 1)


if __name__ == "__main__":
    unittest.main()
