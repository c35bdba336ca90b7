#!/usr/bin/python3
"""pusher's camera-control command set over its push connection, driven by a
scripted receiving server that relays requests as the streaming server does:
every CAMCONTROL, GETCAMINFO and PUTVOICE gets one RESPOND for its viewer
(ClientSsId), also actions that have nothing to do yet; synctime sets the
device clock and the RTC, never the host clock; insertidr asks the encoder
for a key frame; toserial writes the PTZ bytes on a socat pty pair linked at
the device's serial line (read on the far side, the line at 2400 baud per
stty); talk-back AMR blocks (sox, modes 7 and 0, NO_DATA frames between) play
into the simulated output's WAV file, one viewer at a time; a reboot is
answered before the reboot tool runs."""
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pushpeer  # noqa: E402
from pushpeer import Device, PushPeer  # noqa: E402
from needs import needs  # noqa: E402

os.environ["TZ"] = "UTC"  # pusher's local time in these tests
AMR_SIZES = [13, 14, 16, 18, 20, 21, 27, 32, 6]
NO_DATA = b"\x7c"  # frame type 15
HAVE_SOX = bool(shutil.which("sox"))
HAVE_SOCAT = bool(shutil.which("socat"))


def amr_frames(mode, seconds, hz, tmp):
    """AMR-NB frames (header byte first) of a sine tone made by sox."""
    path = os.path.join(tmp, "tone-%d.amr" % mode)
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-t", "amr-nb", "-C", str(mode), path,
                    "synth", str(seconds), "sine", str(hz)], check=True, capture_output=True, timeout=60)
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"#!AMR\n"), data[:8]
    data, frames = data[6:], []
    while data:
        n = AMR_SIZES[(data[0] >> 3) & 0x0F]
        frames.append(data[:n])
        data = data[n:]
    return frames


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def wav_info(path):
    """(seconds, dominant Hz) of a WAV file, by sox."""
    r = subprocess.run(["sox", path, "-n", "stat", "-freq"], capture_output=True, text=True, timeout=60)
    seconds = float(re.search(r"Length \(seconds\):\s+([\d.]+)", r.stderr).group(1))
    best = None
    for line in r.stderr.splitlines():
        parts = line.split()
        try:
            hz, power = float(parts[0]), float(parts[1])
        except (IndexError, ValueError):
            continue
        if len(parts) == 2 and (best is None or power > best[1]):
            best = (hz, power)
    return seconds, best[0] if best else None


class CamControl(unittest.TestCase):
    """One pusher pushing PROG_CHN0 (with talk-back) to a scripted server."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(pushpeer.PUSHER):
            raise AssertionError("cannot run: pusher is not built")
        cls.dev = Device()
        cls.peer = PushPeer()
        cls.socat = None
        try:
            if HAVE_SOCAT:
                cls.socat = subprocess.Popen(
                    ["socat", "pty,raw,echo=0,link=%s/dev/ttyAMA1" % cls.dev.root,
                     "pty,raw,echo=0,link=%s/ptz" % cls.dev.root], stderr=subprocess.DEVNULL)
                ok = cls.peer.wait(lambda: os.path.exists(cls.dev.root + "/ptz") and
                                   os.path.exists(cls.dev.root + "/dev/ttyAMA1"), 20)
                assert ok, "socat made no pty pair"
            cls.dev.configure({("PROG_CHN0", "TargetURL"): "rtsp://127.0.0.1:%d/ch1-s1" % cls.peer.port,
                               ("PROG_CHN1", "ProgEnable"): "0", ("PROG_CHN0", "AoEnable"): "1",
                               ("MAIN", "Timezone"): "480"})
            cls.dev.start()
            ok = cls.peer.wait(lambda: cls.peer.push_conns() and "PLAY" in cls.peer.push_conns()[0].methods(), 40)
            assert ok, cls.dev.output()[-3000:]
        except BaseException:
            cls.tearDownClass()
            raise
        cls.conn = cls.peer.push_conns()[0]
        cls.ssid = 1000
        cls.cseq = 0

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()
        cls.peer.stop()
        if cls.socat:
            cls.socat.terminate()
            cls.socat.wait(10)

    def responds(self, ssid):
        return [r for r in self.conn.requests if r[0] == "RESPOND" and r[2].get("clientssid") == str(ssid)]

    def send(self, method, headers, body=b"", ssid=None):
        """Relays a request with a new ClientSsId (or the given one); the id."""
        cls = type(self)
        cls.cseq += 1
        if ssid is None:
            cls.ssid += 1
            ssid = cls.ssid
        head = "%s RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: %d\r\n" % (method, cls.cseq)
        head += "".join("%s: %s\r\n" % h for h in headers)
        if body:
            head += "Content-length: %d\r\n" % len(body)
        head += "ClientSsId: %u\r\n\r\n" % ssid
        self.conn.send(head.encode() + body)
        return ssid

    def answer(self, ssid, timeout=20):
        """The Forward text of the one RESPOND to ssid."""
        ok = self.peer.wait(lambda: self.responds(ssid), timeout)
        self.assertTrue(ok, "no RESPOND to %d:\n%s" % (ssid, self.dev.output()[-2000:]))
        return self.responds(ssid)[0][2]["forward"]

    def control(self, action, param="none", body=b""):
        ctype = [("Content-Type", "text/plain")] if body else []
        return self.answer(self.send("CAMCONTROL", [("CamAction", action), ("ActionParam", param)] + ctype, body))

    def test_every_request_gets_one_answer(self):
        # Without a factory file reset and restore change nothing.
        ori = os.path.join(self.dev.root, "opt", "app", "cfg", "radazed.ori")
        if os.path.exists(ori):
            os.remove(ori)
        cases = [
            (("setiostate", "1,2,1"), "601 Set GPIO State Failed"),
            (("setiostate", "none"), "601 Set GPIO State Failed"),
            (("doconfig", "none", b"[MAIN]\r\nBrand=x\r\n"), "600 Camera config OK"),
            (("doconfig", "none"), "601 Camera config failed"),
            (("cfgfile", "/opt/app/cfg/radazed.cfg"), "601 Camera config failed"),
            (("cfgauto", "/mnt/ramdisk0/../opt/app/cfg/radazed.cfg"), "601 Camera config failed"),
            (("doupdate", "/etc/passwd"), "601 Invalid path"),
            (("snapfile", "/opt/app/cfg/x.jpg"), "601 Invalid path"),
            (("snapfile", "none"), "600 Snap file OK"),
            (("snapfile", "/snapshot/missing/x.jpg"), "601 Invalid path"),
            (("beginrecord", "30"), "601 Begin record failed"),
            (("endrecord", "none"), "601 End record failed"),
            (("checkupdate", "none"), "600 Check update started"),
            (("checkupdate", "none"), "601 Check update failed"),  # one check per pusher
            (("reset", "none"), "601 Reset config failed"),
            (("restore", "none"), "601 Restore config failed"),
            (("toserial", "none"), "601 Send data to serial Failed"),
            (("formatdisk", "none"), "601 Unknown CamControl Cmd"),
        ]
        for args, forward in cases:
            self.assertEqual(self.control(*args), forward, args)
        for info, forward in (("getalarmlist", "601 Alarm list only through the queue"),
                              ("getcamcfg2", "601 Unknown CamInfoType")):
            self.assertEqual(self.answer(self.send("GETCAMINFO", [("GetInfoType", info)])), forward)
        # No two answers for one request.
        ids = [r[2]["clientssid"] for r in self.conn.requests if r[0] == "RESPOND"]
        self.assertEqual(len(ids), len(set(ids)))

    def test_an_id_in_a_value_or_the_body_never_redirects_the_answer(self):
        ssid = self.send("CAMCONTROL", [("CamAction", "insertidr"), ("ActionParam", "ClientSsId: 7")])
        self.assertEqual(self.answer(ssid), "600 Insert IDR OK")
        ssid = self.send("CAMCONTROL", [("CamAction", "doconfig"), ("ActionParam", "none")],
                         b"ClientSsId: 8\r\n\r\nCamAction: reboot\r\n")
        self.assertEqual(self.answer(ssid), "600 Camera config OK")  # a text without sections changes nothing
        self.assertEqual(self.responds(7) + self.responds(8), [])
        self.assertNotIn("reboot", read(os.path.join(self.dev.root, "tool.log")))

    def test_insertidr_asks_the_encoder_for_a_key_frame(self):
        before = sum(1 for l in self.dev.journal() if l.startswith("HI_MPI_VENC_RequestIDR"))
        self.assertEqual(self.control("insertidr"), "600 Insert IDR OK")
        self.assertTrue(self.peer.wait(lambda: sum(1 for l in self.dev.journal() if l.startswith(
            "HI_MPI_VENC_RequestIDR") and l.endswith("-> 0x0")) > before, 10), self.dev.journal()[-20:])

    def test_synctime_sets_the_device_clock_and_the_rtc(self):
        host = time.time()
        self.assertEqual(self.control("synctime", "20231301-000000"), "601 Syntime failed")
        self.assertEqual(self.control("synctime", "20240131-235959"), "600 Syntime OK")
        forward = self.answer(self.send("GETCAMINFO", [("GetInfoType", "getcamtime")]))
        self.assertRegex(forward, r"^652 The camera's time: 2024-02-01 08:00:0\d$")
        self.assertLess(abs(time.time() - host), 30)  # the host clock did not move
        self.assertRegex(read(os.path.join(self.dev.devio, "journal.log")),
                         r"/dev/misc/hi_rtc HIRTC_SET_TIME time=2024-02-01T08:00:0\d")
        # A bad time sets nothing.
        self.assertEqual(self.control("synctime", "20240230-120000"), "601 Syntime failed")
        forward = self.answer(self.send("GETCAMINFO", [("GetInfoType", "getcamtime")]))
        self.assertRegex(forward, r"^652 The camera's time: 2024-02-01 08:0\d:\d\d$")

    @needs(HAVE_SOCAT, "socat missing")
    def test_toserial_writes_the_ptz_bytes_on_the_line(self):
        fd = os.open(self.dev.root + "/ptz", os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            chunks = []

            def arrived(count):
                try:
                    chunks.append(os.read(fd, 4096))
                except BlockingIOError:
                    pass
                return len(b"".join(chunks)) >= count

            def collect(count):
                """What reaches the far side of the line, as xxd -p shows it."""
                ok = self.peer.wait(lambda: arrived(count), 15)
                self.peer.wait(lambda: arrived(count + 1), 0.3)  # nothing more follows
                data = b"".join(chunks)
                del chunks[:]
                self.assertTrue(ok, data)
                return subprocess.run(["xxd", "-p"], input=data, capture_output=True,
                                      check=True).stdout.decode().replace("\n", "")

            self.assertEqual(self.control("toserial", "ptzcmd&baud=2400n81&cmd=0xff010008003f48"),
                             "600 Send data to serial OK")
            self.assertEqual(collect(7), "ff010008003f48")
            stty = subprocess.run(["stty", "-F", self.dev.root + "/dev/ttyAMA1"], capture_output=True, text=True)
            self.assertIn("speed 2400 baud", stty.stdout, stty.stderr)
            # Up, a pause, stop; a rate the line lacks leaves its speed.
            t0 = time.monotonic()
            self.assertEqual(self.control("toserial", "baud=1800n81&cmd=ff010008000009&pause=500&cmd=ff010000000001"),
                             "600 Send data to serial OK")
            self.assertGreaterEqual(time.monotonic() - t0, 0.5)
            self.assertEqual(collect(14), "ff010008000009ff010000000001")
            stty = subprocess.run(["stty", "-F", self.dev.root + "/dev/ttyAMA1"], capture_output=True, text=True)
            self.assertIn("speed 2400 baud", stty.stdout)
            # Hex rules: an odd count, a bad digit; an unknown step is passed over.
            self.assertEqual(self.control("toserial", "baud=9600n81&cmd=abc&cmd=fz&speed=2&cmd=01"),
                             "600 Send data to serial OK")
            self.assertEqual(collect(3), "0abc01")
            self.assertEqual(self.control("toserial", "cmd=ff01"), "601 Send data to serial Failed")
        finally:
            os.close(fd)

    @needs(HAVE_SOX, "sox missing")
    def test_talk_back_plays_mixed_blocks_for_one_viewer_at_a_time(self):
        wav = os.path.join(self.dev.mpp, "ao0-0.wav")
        self.assertIn("a=voiceout:1\r\n", self.conn.requests[0][3].decode())
        frames = amr_frames(7, 2, 440, self.dev.tmp) + amr_frames(0, 2, 440, self.dev.tmp)
        talker, other = 5001, 5002
        start = os.path.getsize(wav) if os.path.exists(wav) else 44
        blocks = []
        for i in range(0, len(frames), 10):
            # NO_DATA frames between the speech frames, as a DTX sender makes them.
            blocks.append(NO_DATA + NO_DATA.join(frames[i:i + 10]) + NO_DATA)
        for b in blocks:
            last = time.monotonic()  # before the block: pusher's 3 s start later
            self.send("PUTVOICE", [("Content-Type", "audio/amr")], b, ssid=talker)
        self.assertTrue(self.peer.wait(lambda: len(self.responds(talker)) == len(blocks), 20))
        self.assertEqual({r[2]["forward"] for r in self.responds(talker)}, {"602 Start voice OK"})
        # Another viewer is refused while the first talks...
        self.send("PUTVOICE", [("Content-Type", "audio/amr")], blocks[0], ssid=other)
        self.assertEqual(self.answer(other), "603 Already use another client voice")
        # ... and may talk 3 s after the first one's last block.
        got = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            n = len(self.responds(other))
            self.send("PUTVOICE", [("Content-Type", "audio/amr")], NO_DATA, ssid=other)
            self.peer.wait(lambda: len(self.responds(other)) > n, 10)
            got = self.responds(other)[-1][2]["forward"]
            if got.startswith("602"):
                break
            self.peer.wait(lambda: False, 0.3)
        self.assertEqual(got, "602 Start voice OK")
        self.assertGreater(time.monotonic() - last, 3)

        # Every speech frame was played: 160 samples (20 ms) each.
        want = start + len(frames) * 320
        self.assertTrue(self.peer.wait(lambda: os.path.getsize(wav) >= want, 20), (os.path.getsize(wav), want))
        self.assertEqual(os.path.getsize(wav), want)
        seconds, hz = wav_info(wav)
        self.assertAlmostEqual(seconds, (start - 44) / 16000 + len(frames) * 0.02, delta=0.01)
        self.assertAlmostEqual(hz, 440, delta=15)

    def test_sleep_stops_the_encoders_and_wake_brings_the_pictures_back(self):
        def calls(name, since):
            return [l for l in self.dev.journal()[since:] if l.startswith(name + " ")]
        mark = len(self.dev.journal())
        self.conn.send(b"SLEEP RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: 900\r\n\r\n")
        # Asleep: the platform stopped the program's encoders.
        self.assertTrue(self.peer.wait(lambda: calls("HI_MPI_AVENC_Stop", mark), 20), self.dev.journal()[mark:])
        self.assertEqual([l.rsplit(" -> ", 1)[1] for l in calls("HI_MPI_AVENC_Stop", mark)], ["0x0"])
        self.assertEqual(calls("HI_MPI_AVENC_Start", mark), [])
        mark = len(self.dev.journal())
        self.conn.send(b"WAKE RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: 901\r\n\r\n")
        # Awake: the encoders started again, and a second of pictures (the
        # configured 25 frames) came after that.
        self.assertTrue(self.peer.wait(lambda: calls("HI_MPI_AVENC_Start", mark), 20), self.dev.journal()[mark:])
        self.assertEqual([l.rsplit(" -> ", 1)[1] for l in calls("HI_MPI_AVENC_Start", mark)], ["0x0"])
        woken = sum(1 for p in self.conn.channel(0) if pushpeer.rtp(p)[0])
        self.assertTrue(self.peer.wait(
            lambda: sum(1 for p in self.conn.channel(0) if pushpeer.rtp(p)[0]) >= woken + 25, 30),
            self.dev.output()[-2000:])


class Reboot(unittest.TestCase):
    """A reboot asked for over the push connection."""

    def test_reboot_is_answered_before_the_reboot_tool_runs(self):
        if not os.path.exists(pushpeer.PUSHER):
            self.fail("cannot run: pusher is not built")
        dev, peer = Device(), PushPeer()
        try:
            # The stand-in waits (bounded) for the test to have the answer, and
            # records whether it had: a reboot run before the answer blocks
            # pusher's main loop, and the answer comes too late.
            reboot = os.path.join(dev.root, "sbin", "reboot")
            with open(reboot, "w") as f:
                f.write('#!/bin/sh\nroot=$DEVICE_ROOT\ni=0\n'
                        'while [ ! -e "$root/replied" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n'
                        '[ -e "$root/replied" ] && r=1 || r=0\necho "reboot replied=$r" >> "$root/tool.log"\n')
            os.chmod(reboot, stat.S_IRWXU)
            dev.configure({("PROG_CHN0", "TargetURL"): "rtsp://127.0.0.1:%d/ch1-s1" % peer.port,
                           ("PROG_CHN1", "ProgEnable"): "0"})
            dev.start()
            self.assertTrue(peer.wait(lambda: peer.push_conns() and "PLAY" in peer.push_conns()[0].methods(), 40))
            conn = peer.push_conns()[0]
            conn.send(b"CAMCONTROL RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: 3\r\nCamAction: reboot\r\n"
                      b"ActionParam: none\r\nClientSsId: 77\r\n\r\n")
            self.assertTrue(peer.wait(lambda: "RESPOND" in conn.methods(), 20), dev.output()[-2000:])
            open(os.path.join(dev.root, "replied"), "w").close()
            respond = [r for r in conn.requests if r[0] == "RESPOND"]
            self.assertEqual([(r[2]["clientssid"], r[2]["forward"]) for r in respond], [("77", "600 Remote reboot OK")])
            log = os.path.join(dev.root, "tool.log")
            self.assertTrue(peer.wait(lambda: "reboot" in read(log), 30), dev.output()[-2000:])
            self.assertEqual([l for l in read(log).splitlines() if l.startswith("reboot")], ["reboot replied=1"])
            # The viewers were told on the data track first (NOTIFY type 1).
            texts = [p[12:] for p in conn.channel(4)]
            self.assertTrue(any(t.startswith(b"NOTIFY: 1\r\nType: system reboot\r\n") for t in texts), texts)
            self.assertIsNone(dev.proc.poll())  # pusher goes on until the system stops it
        finally:
            dev.close()
            peer.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
