#!/usr/bin/python3
"""Camera control of the virtual device over RTSP: rivo.exe and pusher on one
device root (AuthType 1, the default accounts), python socket viewers of each
level. Unauthenticated and level-2 viewers may not control, level 1 may not
reboot or change the configuration, level 0 may; every answer carries its
request's CSeq. synctime sets the device clock (never the host's) and
getcamtime reads it; getcamcfg is filtered per level; an action value that
holds another viewer's ClientSsId is answered to its own sender; one viewer
talks back at a time."""
import base64
import os
import shutil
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

os.environ["TZ"] = "UTC"  # the device's local time in this test
RIVO = os.environ.get("RIVO_EXE") or os.path.join(pushpeer.BIN, "rivo", "rivo.exe")
SERVER = "Server: RIVO/2.3.1.2\r\n"
ACCOUNTS = {0: ("admin", "admin"), 1: ("operator", "operator"), 2: ("viewer", "viewer")}
NO_CAM = "RTSP/1.0 400 Bad Request(no CAMCONTROL yet)"
NO_VOICE = "RTSP/1.0 400 Bad Request(no PUTVOICE yet)"
NO_INFO = "RTSP/1.0 400 Bad Request(no GETCAMCFG yet)"
AMR7 = bytes([0x3C]) + bytes(31)  # one 12.2 kbit/s frame (silence)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class Viewer:
    """One viewer connection that described ch1-s1 (and set up its video, so
    that its session id is known) with the account's Basic credentials."""

    def __init__(self, port, account=None):
        self.url = "rtsp://127.0.0.1:%d/ch1-s1" % port
        self.c = rivo_kit.Client(port, timeout=20)
        self.cseq = 0
        self.session_id = None
        self.c_last = None  # the last reply of ask()
        auth = []
        if account:
            auth = ["Authorization: Basic " + base64.b64encode(("%s:%s" % account).encode()).decode()]
        self.describe = self.request("DESCRIBE", auth + ["Accept: application/sdp"])
        if self.describe.status.startswith("RTSP/1.0 200"):
            r = self.request("SETUP", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"],
                             uri=self.url + "/trackID=1")
            assert r.status.startswith("RTSP/1.0 200"), r.raw
            self.session_id = int(r.header("Session").split(";")[0], 16)

    def send(self, method, headers=(), body=b"", uri=None):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri or self.url, self.cseq)
        head += "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.c.send(head.encode("latin-1") + b"\r\n" + body)
        return self.cseq

    def request(self, method, headers=(), body=b"", uri=None, timeout=20):
        self.send(method, headers, body, uri)
        return self.c.reply(timeout)

    def ask(self, method, headers=(), body=b""):
        """(status line, CSeq sent) of one relayed request."""
        cseq = self.send(method, headers, body)
        r = self.c.reply(30)
        self.c_last = r
        assert r.header("CSeq") == str(cseq), (r.raw, cseq)
        return r.status, cseq

    def control(self, action, param=None, body=b""):
        headers = ["CamAction: " + action] + (["ActionParam: " + param] if param is not None else [])
        if body:
            headers.append("Content-Type: text/plain")
        return self.ask("CAMCONTROL", headers, body)[0]

    def info(self, kind):
        return self.ask("GETCAMINFO", ["GetInfoType: " + kind])[0]

    def close(self):
        self.c.close()


@needs(os.access(RIVO, os.X_OK) and os.access(pushpeer.PUSHER, os.X_OK), "rivo.exe or pusher missing")
class CamControlOverRivo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = Device()
        cls.port = rivo_kit.free_port()
        udp = 20000 + (cls.port % 20000) // 2 * 2
        cls.rivo = None
        try:
            cls.dev.configure({("SERVER", "ListenPort"): str(cls.port), ("SERVER", "ListenIp"): "127.0.0.1",
                               ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 200),
                               ("SERVER", "LogFile"): "0", ("SERVER", "AuthType"): "1",
                               ("MAIN", "Timezone"): "480", ("PROG_CHN1", "ProgEnable"): "0",
                               ("PROG_CHN0", "AoEnable"): "1"})
            bin_dir = os.path.join(cls.dev.root, "opt", "app", "bin")
            shutil.copy2(RIVO, os.path.join(bin_dir, "rivo.exe"))
            cls.rivo_log = open(os.path.join(cls.dev.tmp, "rivo.out"), "w+")
            cls.rivo = subprocess.Popen([os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                                        stdin=subprocess.PIPE, stdout=cls.rivo_log, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, DEVICE_ROOT=cls.dev.root), cwd=cls.dev.root)
            rivo_kit.wait_listening(cls.port, cls.rivo, 20)
            cls.dev.start()
            deadline = time.monotonic() + 60
            while "****bReady = TRUE****" not in cls.dev.output():
                assert time.monotonic() < deadline, cls.dev.output()[-3000:]
                time.sleep(0.1)
            cls.viewers = {level: cls.connect(account) for level, account in ACCOUNTS.items()}
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def connect(cls, account):
        # The program is live once PLAY was answered; DESCRIBE may still race
        # the program's first key frame, so it is tried until it answers 200.
        deadline = time.monotonic() + 30
        while True:
            v = Viewer(cls.port, account)
            if v.session_id is not None or time.monotonic() > deadline:
                return v
            v.close()
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        for v in getattr(cls, "viewers", {}).values():
            v.close()
        cls.dev.stop()
        if cls.rivo:
            pushpeer.quit_rivo(cls.rivo)
            cls.rivo_log.close()
        cls.dev.close()

    def test_levels_decide_who_controls(self):
        v0, v1, v2 = (self.viewers[n] for n in (0, 1, 2))
        for v in (v0, v1, v2):
            self.assertIsNotNone(v.session_id, v.describe.raw)
        stranger = Viewer(self.port)
        self.addCleanup(stranger.close)
        self.assertTrue(stranger.describe.status.startswith("RTSP/1.0 401"), stranger.describe.raw)
        self.assertEqual(stranger.control("insertidr"), NO_CAM)
        self.assertEqual(stranger.info("getcamtime"), NO_INFO)
        self.assertEqual(v2.control("insertidr"), NO_CAM)
        self.assertEqual(v2.ask("PUTVOICE", ["Content-Type: audio/amr"], AMR7)[0], NO_VOICE)
        self.assertEqual(v1.control("reboot"), NO_CAM)
        self.assertEqual(v1.control("doconfig", body=b"[MAIN]\r\nTimezone=0\r\n"), NO_CAM)
        # Answered by pusher, each with the request's own CSeq.
        self.assertEqual(v1.control("insertidr"), "RTSP/1.0 600 Insert IDR OK ")
        self.assertEqual(v1.control("formatdisk", "all"), "RTSP/1.0 601 Unknown CamControl Cmd ")
        self.assertEqual(v2.info("getalarmlist"), "RTSP/1.0 601 Alarm list only through the queue ")
        self.assertEqual(v0.control("doconfig", body=b"[MAIN]\r\nTimezone=480\r\n"),
                         "RTSP/1.0 600 Camera config OK ")
        self.assertEqual(v0.control("reboot"), "RTSP/1.0 600 Remote reboot OK ")
        log = os.path.join(self.dev.root, "tool.log")
        deadline = time.monotonic() + 30
        while "reboot" not in read(log) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("reboot\n", read(log))

    def test_synctime_and_camera_time(self):
        v1, v2 = self.viewers[1], self.viewers[2]
        host = time.time()
        status, cseq = v1.ask("CAMCONTROL", ["CamAction: synctime", "ActionParam: 20240131-235959"])
        self.assertEqual(status, "RTSP/1.0 600 Syntime OK ")
        # The camera's time is answered as 652, with the asker's CSeq.
        status, cseq = v2.ask("GETCAMINFO", ["GetInfoType: getcamtime"])
        self.assertRegex(status, r"^RTSP/1\.0 652 The camera's time: 2024-02-01 08:00:0\d $")
        self.assertEqual(v2.c_last.raw, ("%s\r\n%sCSeq: %d\r\n\r\n" % (status, SERVER, cseq)).encode())
        self.assertLess(abs(time.time() - host), 60)  # the host clock did not move
        self.assertEqual(v1.control("synctime", "20241301-000000"), "RTSP/1.0 601 Syntime failed ")
        self.assertRegex(v2.info("getcamtime"), r"^RTSP/1\.0 652 The camera's time: 2024-02-01 08:0\d:\d\d $")

    def test_getcamcfg_per_level(self):
        texts = {}
        for level, v in self.viewers.items():
            cseq = v.send("GETCAMINFO", ["GetInfoType: getcamcfg"])
            r = v.c.reply(20)
            self.assertEqual((r.status, r.header("CSeq")), ("RTSP/1.0 650 Get camera config OK", str(cseq)))
            texts[level] = r.body.decode("latin-1")
        self.assertIn("SuperPwd=admin", texts[0])
        self.assertIn("UserName1=viewer", texts[0])
        for level, name, slot in ((1, "operator", 0), (2, "viewer", 1)):
            t = texts[level]
            self.assertIn("UserName%d=%s\n" % (slot, name), t)  # its own account stays
            self.assertIn("UserPwd%d=%s\n" % (slot, name), t)
            self.assertNotIn("UserName%d=" % (1 - slot), t)
            for gone in ("SuperUser", "SuperPwd", "[SMTP]", "[SEND2FTP]", "[PPPOE]", "WpaKey", "WepKey0",
                         "AnnouncePwd", "DdnsPwd"):
                self.assertNotIn(gone, t, (level, gone))
            self.assertIn("[PROG_CHN0]", t)

    def test_an_id_in_a_value_is_answered_to_its_sender(self):
        v0, v1 = self.viewers[0], self.viewers[1]
        status, _ = v1.ask("CAMCONTROL", ["CamAction: insertidr", "ActionParam: ClientSsId: %d" % v0.session_id])
        self.assertEqual(status, "RTSP/1.0 600 Insert IDR OK ")
        self.assertTrue(v0.c.nothing_within(1.0))
        # A line break in a value is refused by the server (on a connection of
        # its own: the server ends a session whose head breaks lines).
        v = self.connect(ACCOUNTS[1])
        self.addCleanup(v.close)
        status, _ = v.ask("CAMCONTROL", ["CamAction: insertidr", "ActionParam: x\rClientSsId: %d" % v0.session_id])
        self.assertTrue(status.startswith("RTSP/1.0 400"), status)
        self.assertTrue(v0.c.nothing_within(1.0))
        self.assertEqual(v1.control("insertidr"), "RTSP/1.0 600 Insert IDR OK ")

    def test_one_viewer_talks_at_a_time(self):
        v0, v1 = self.viewers[0], self.viewers[1]
        block = AMR7 * 10
        for _ in range(3):
            last = time.monotonic()  # before the block: the device's 3 s start later
            self.assertEqual(v1.ask("PUTVOICE", ["Content-Type: audio/amr"], block)[0],
                             "RTSP/1.0 602 Start voice OK ")
        self.assertEqual(v0.ask("PUTVOICE", ["Content-Type: audio/amr"], block)[0],
                         "RTSP/1.0 603 Already use another client voice ")
        status = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status = v0.ask("PUTVOICE", ["Content-Type: audio/amr"], b"\x7c")[0]
            if status.startswith("RTSP/1.0 602"):
                break
            time.sleep(0.3)
        self.assertEqual(status, "RTSP/1.0 602 Start voice OK ")
        self.assertGreater(time.monotonic() - last, 3)
        # The first viewer's 30 frames were played: 160 samples of 2 bytes each.
        wav = os.path.join(self.dev.mpp, "ao0-0.wav")
        self.assertGreaterEqual(os.path.getsize(wav), 44 + 30 * 320)


if __name__ == "__main__":
    unittest.main(verbosity=2)
