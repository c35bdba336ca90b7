#!/usr/bin/python3
"""Recording on request over the wire: rtsp-push pushes an H.264 clip to
rivo.exe, and RECORDEX comes from a viewer bound to the program. A manual
recording stopped 6 s later leaves one M*.rvf in today's folder that decodes
(rvftool export, ffprobe) and plays as a file program; an alarm recording
starts with the pre-record and is not stopped by "Cmd=stop"; a fifth start is
a 200 that starts nothing; an outside pusher whose tracks start at random
RTP timestamps (the video's wrapping) is recorded on one time line; a level-2 viewer is refused (403) and the session
stays; FileName values outside the root or of an existing file make no file;
RecordEnable=0 gives 405; a file program 400; a full storage the 500 line.
Fails when rivo.exe, rtsp-push or ffmpeg are missing."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivo_kit  # noqa: E402
from rivo_kit import BIN, free_port  # noqa: E402
from play_e2e import HAVE_TOOLS, PUSH_PWD, PUSH_USER, Pusher, Rtsp, basic_header, make_clip  # noqa: E402

from rtsp_view import wait_key_frame  # noqa: E402 (tests/kit, on the path through play_e2e)
import media_e2e  # noqa: E402
import rvf  # noqa: E402 (tests/kit)
import sdp_strict  # noqa: E402 (tests/kit)
from needs import needs  # noqa: E402

RVFTOOL = os.path.join(BIN, "tools", "rvftool")
SUPER, SUPER_PWD = "admin", "adminpw"
USER2, USER2_PWD = "watcher", "watchpw"  # level 2: may watch, may not record


class Server(rivo_kit.Server):
    def __init__(self, storage):
        port = free_port()
        udp = 20000 + (port % 20000) // 2 * 2
        # rtsp-push (play_e2e.Pusher) proves itself with the announce account.
        cfg = ("[MAIN]\nAnnounceUser=%s\nAnnouncePwd=%s\n" % (PUSH_USER, PUSH_PWD) +
               "[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=1\nUdpStartPort=%d\nUdpEndPort=%d\n"
               "LogFile=0\nCacheLimit=5\nEnableFilePrg=1\n"
               "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=1\nUserName0=%s\nUserPwd0=%s\nUserLevel0=2\n"
               "[STORAGE]\n%s\n" % (port, udp, udp + 200, SUPER, SUPER_PWD, USER2, USER2_PWD, storage))
        super().__init__(cfg, port, prefix="rivo-recordex-e2e-")

    def url(self, name="ch1-s1", user=SUPER, pwd=SUPER_PWD):
        cred = "%s:%s@" % (user, pwd) if user else ""
        return "rtsp://%s127.0.0.1:%d/%s" % (cred, self.port, name)


class Viewer(Rtsp):
    """A raw viewer of a program over interleaved TCP, logged in as user."""

    def __init__(self, server, user=SUPER, pwd=SUPER_PWD, name="ch1-s1"):
        super().__init__(server.port)
        self.url = server.url(name, user=None)
        self.auth = basic_header(user, pwd)
        status, _, _ = self.request("DESCRIBE", self.url, [self.auth])
        assert status == 200, "DESCRIBE %s: %d" % (name, status)
        status, hdrs, _ = self.request("SETUP", self.url + "/trackID=1",
                                       [self.auth, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        assert status == 200, "SETUP: %d" % status
        self.session = hdrs["session"].split(";")[0]
        status, _, _ = self.request("PLAY", self.url, [self.auth, "Session: " + self.session])
        assert status == 200, "PLAY: %d" % status

    def recordex(self, param, timeout=30):
        """The status line of the answer to RECORDEX with this ActionParam."""
        self.send("RECORDEX", self.url, [self.auth, "Session: " + self.session, "ActionParam: " + param])
        self.sock.settimeout(timeout)
        while True:
            while self.buf[:1] == b"$" and len(self.buf) >= 4:
                n = 4 + int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < n:
                    break
                self.buf = self.buf[n:]
            if self.buf[:1] != b"$" and b"\r\n\r\n" in self.buf:
                break
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before an answer")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        assert "CSeq: %d" % self.cseq in lines, lines
        return lines[0]


def today():
    return time.strftime("%Y%m%d")


def rvf_files(root, day_dir, letter):
    """Finished recordings of the folder (host paths), by name."""
    host = root + day_dir
    if not os.path.isdir(host):
        return []
    return sorted(os.path.join(host, n) for n in os.listdir(host) if n.startswith(letter) and n.endswith(".rvf"))


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def dump(root, device_path):
    """rvftool dump of a recording: (exit status, text)."""
    r = subprocess.run([RVFTOOL, "dump", device_path], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, DEVICE_ROOT=root))
    return r.returncode, r.stdout + r.stderr


def decoded_frames(root, device_path):
    """Frames ffprobe decodes from the video rvftool exports (None: no export)."""
    os.makedirs(root + "/tmp", exist_ok=True)
    out = tempfile.mkdtemp(dir=root + "/tmp")
    r = subprocess.run([RVFTOOL, "export", device_path, out[len(root):]], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, DEVICE_ROOT=root))
    if r.returncode != 0 or not os.path.exists(os.path.join(out, "video.h264")):
        return None
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                        "-show_entries", "stream=nb_read_frames", "-of", "json", os.path.join(out, "video.h264")],
                       capture_output=True, text=True, timeout=60)
    streams = json.loads(p.stdout or "{}").get("streams", [])
    return int(streams[0]["nb_read_frames"]) if streams else 0


@needs(HAVE_TOOLS and os.access(RVFTOOL, os.X_OK), "rivo.exe, rtsp-push, rvftool or ffmpeg missing")
class RecordOnRequest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rivo-recordex-clip-")
        cls.clip = make_clip(cls.tmp)
        cls.server = Server("RecordEnable=1\nRecordPath=/record\nPreRecordLen=2\nMinutePerFile=5\n")
        os.makedirs(cls.server.root + "/record", exist_ok=True)
        cls.pusher = Pusher(cls.server, cls.clip)
        if not cls.pusher.wait_for("playing", 15) or not wait_key_frame(
                cls.server.port, cls.server.url(user=None), SUPER, SUPER_PWD):
            cls.tearDownClass()
            raise RuntimeError("the program is not served")
        cls.day = "/record/ch1-s1/" + today()

    @classmethod
    def tearDownClass(cls):
        cls.pusher.stop()
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def files(self, letter):
        return rvf_files(self.server.root, self.day, letter)

    def test_manual_recording_decodes_and_plays_as_a_file_program(self):
        v = Viewer(self.server)
        try:
            before = self.files("M")
            self.assertEqual("RTSP/1.0 200 OK", v.recordex("EventType=3"))
            started = time.monotonic()
            self.assertTrue(wait_until(lambda: time.monotonic() - started >= 6, 10))
            self.assertEqual("RTSP/1.0 200 OK", v.recordex("Cmd=stop"))
        finally:
            v.close()
        # The writer thread finishes the file after the answer.
        self.assertTrue(wait_until(lambda: [f for f in self.files("M") if f not in before], 30))
        made = [f for f in self.files("M") if f not in before]
        self.assertEqual(1, len(made), self.server.output()[-2000:])
        device = made[0][len(self.server.root):]
        status, text = dump(self.server.root, device)
        self.assertEqual(0, status, text)
        frames = decoded_frames(self.server.root, device)
        # 6 s at 25 fps at least (a manual recording starts at the oldest
        # cached key frame).
        self.assertIsNotNone(frames)
        self.assertGreaterEqual(frames, 6 * 25, text)
        # The recording as a file program: its duration and its frames.
        url = self.server.url(device[len("/record/"):])
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "format=duration",
                            "-of", "json", url], capture_output=True, text=True, timeout=60)
        duration = float(json.loads(r.stdout or "{}").get("format", {}).get("duration", 0))
        self.assertGreaterEqual(duration, 6.0, r.stderr)
        self.assertLessEqual(duration, 6.0 + 5 + 2, r.stderr)  # the 5 s cache (CacheLimit) and a slow stop
        # Its SDP (the recorded one with the file's range) is what an RFC 4566
        # parser takes.
        if sdp_strict.available():
            c = Rtsp(self.server.port)
            try:
                status, _, sdp = c.request("DESCRIBE", self.server.url(device[len("/record/"):], user=None),
                                           [basic_header(SUPER, SUPER_PWD)])
            finally:
                c.close()
            self.assertEqual(200, status)
            got = sdp_strict.parse(sdp)
            self.assertTrue(got["ok"], "%s\n%s" % (got.get("error"), sdp.decode("latin-1")))
            self.assertEqual(["video"], [m["media"] for m in got["media"]])

    def test_alarm_recording_with_pre_record_outlives_a_stop(self):
        v = Viewer(self.server)
        try:
            before = self.files("A")
            self.assertEqual("RTSP/1.0 200 OK", v.recordex("EventType=2&LimitLen=4"))
            self.assertIn("PreRecord=2seconds", self.server.output())
            # Cmd=stop ends manual recordings only.
            self.assertEqual("RTSP/1.0 200 OK", v.recordex("Cmd=stop"))
            self.assertTrue(wait_until(lambda: [f for f in self.files("A") if f not in before], 40),
                            self.server.output()[-2000:])
        finally:
            v.close()
        made = [f for f in self.files("A") if f not in before]
        self.assertEqual(1, len(made))
        device = made[0][len(self.server.root):]
        status, text = dump(self.server.root, device)
        self.assertEqual(0, status, text)
        self.assertGreaterEqual(decoded_frames(self.server.root, device) or 0, 3 * 25, text)

    def test_tracks_of_an_outside_pusher_share_one_time_line(self):
        # H.264 at 90 kHz from just before the wrap, G.711 from a random
        # origin: what RFC 3550 senders (ffmpeg, GStreamer) do.
        name = "ch7-s1"
        origin_v, origin_a = 0xFFFFFFFF - 2 * 90000, 0x4B1D0000
        sdp = ("m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/90000\r\n"
               "a=fmtp:96 packetization-mode=1\r\n"
               "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\na=rtpmap:0 PCMU/8000\r\n")
        pusher = media_e2e.Pusher(self.server.port, name, sdp, 2)
        sps, pps = b"\x67\x42\xc0\x1e\x8c\x8d\x40\x50\x1e\xd0", b"\x68\xce\x3c\x80"

        def push(first_ms, last_ms):
            for ms in range(first_ms, last_ms, 20):
                if ms % 40 == 0:
                    ts, key = origin_v + 90 * ms, ms % 1000 == 0
                    nals = [sps, pps, b"\x65" + b"\x88" * 600] if key else [b"\x41" + b"\x88" * 600]
                    for i, nal in enumerate(nals):
                        pusher.push(0, 96, ts, nal, i == len(nals) - 1)
                # Each 20 ms of sound names its time in its first bytes.
                pusher.push(1, 0, origin_a + 8 * ms, struct.pack(">H", ms // 20) + b"\xff" * 158, True)

        day = "/record/%s/%s" % (name, today())
        before = rvf_files(self.server.root, day, "M")
        try:
            push(0, 1000)
            v = Viewer(self.server, name=name)
            try:
                self.assertEqual("RTSP/1.0 200 OK", v.recordex("EventType=3"))
                push(1000, 4000)
                # The server took it all (its viewer got the last frame).
                last_ts = (origin_v + 90 * 3960) & 0xFFFFFFFF
                seen, deadline = False, time.monotonic() + 20
                while not seen and time.monotonic() < deadline:
                    while len(v.buf) >= 4 and v.buf[:1] == b"$" and len(v.buf) >= 4 + int.from_bytes(v.buf[2:4], "big"):
                        n = 4 + int.from_bytes(v.buf[2:4], "big")
                        seen = seen or (v.buf[1] == 0 and struct.unpack(">I", v.buf[8:12])[0] == last_ts)
                        v.buf = v.buf[n:]
                    if not seen:
                        v.buf += v.sock.recv(65536)
                self.assertTrue(seen)
                self.assertEqual("RTSP/1.0 200 OK", v.recordex("Cmd=stop"))
            finally:
                v.close()
            self.assertTrue(wait_until(lambda: [f for f in rvf_files(self.server.root, day, "M") if f not in before],
                                       30))
        finally:
            pusher.close()
        made = [f for f in rvf_files(self.server.root, day, "M") if f not in before]
        f = rvf.Rvf(made[0])
        video = [r for r in f.records if r[0] == "v"]
        audio = [r for r in f.records if r[0] == "a"]
        self.assertEqual(100, len(video), self.server.output()[-2000:])
        self.assertGreater(len(audio), 50)
        for k, r in enumerate(video):
            self.assertEqual(40 * k, r[2])
        for r in audio:
            sent_ms = 20 * struct.unpack(">H", r[3][:2])[0]
            self.assertAlmostEqual(sent_ms, r[2], delta=40)
        self.assertGreaterEqual(f.h["duration"], 3960)
        self.assertLess(f.h["duration"], 4100)

    def test_four_recordings_at_most(self):
        v = Viewer(self.server)
        try:
            before = set(self.files("M"))
            # Two manual ones and two long alarms fill the program's four places.
            for param in ("EventType=3", "EventType=3", "EventType=2&LimitLen=600", "EventType=2&LimitLen=600"):
                self.assertEqual("RTSP/1.0 200 OK", v.recordex(param), param)
            names = set(os.listdir(self.server.root + self.day))
            self.assertEqual("RTSP/1.0 200 OK", v.recordex("EventType=1"))
            self.assertEqual(names, set(os.listdir(self.server.root + self.day)))
            self.assertEqual("RTSP/1.0 200 OK", v.recordex("Cmd=stop"))
            self.assertEqual("RTSP/1.0 200 OK", v.recordex("Cmd=stop"))
        finally:
            v.close()  # the alarms end with the server
        self.assertTrue(wait_until(lambda: len(set(self.files("M")) - before) >= 2, 30))
        self.assertEqual(2, len(set(self.files("M")) - before))

    def test_refusals(self):
        root = self.server.root
        # A level-2 viewer: 403, and its session goes on.
        v2 = Viewer(self.server, USER2, USER2_PWD)
        try:
            self.assertEqual("RTSP/1.0 403 Forbidden", v2.recordex("EventType=3"))
            self.assertEqual("RTSP/1.0 403 Forbidden", v2.recordex("Cmd=stop"))
            status, _, _ = v2.request("OPTIONS", v2.url, [v2.auth, "Session: " + v2.session])
            self.assertEqual(200, status)
        finally:
            v2.close()
        os.makedirs(root + "/outside", exist_ok=True)
        os.makedirs(root + "/record/ch1-s1", exist_ok=True)
        link = root + "/record/ch1-s1/out"
        if not os.path.islink(link):
            os.symlink(root + "/outside", link)
        existing = "/record/ch1-s1/Mexisting.rvf"
        with open(root + existing, "wb") as f:
            f.write(b"old")
        v = Viewer(self.server)
        try:
            for param in ("EventType=7", "LimitLen=86401", "LimitLen=-1", "EventType=3&LimitLen=1x"):
                self.assertTrue(v.recordex(param).startswith("RTSP/1.0 400 "), param)
            for name in ("/outside/A1.rvf", "/record/../outside/A2.rvf", "/record/ch1-s1/out/A3.rvf",
                         "/record/ch1-s1/A4.txt", "record/ch1-s1/A5.rvf", existing):
                answer = v.recordex("EventType=2&LimitLen=5&FileName=" + name)
                self.assertFalse(answer.startswith("RTSP/1.0 2"), "%s: %s" % (name, answer))
            self.assertEqual([], os.listdir(root + "/outside"))
            with open(root + existing, "rb") as f:
                self.assertEqual(b"old", f.read())
            self.assertFalse(os.path.exists(root + "/record/ch1-s1/A4.txt"))
        finally:
            v.close()
        # A file program records nothing.
        rec = [f for f in self.files("M") + self.files("A")]
        if rec:
            fv = Viewer(self.server, name=rec[0][len(root) + len("/record/"):])
            try:
                self.assertEqual("RTSP/1.0 400 Bad Request(no RECORDEX yet)", fv.recordex("EventType=3"))
            finally:
                fv.close()


@needs(HAVE_TOOLS, "rivo.exe, rtsp-push or ffmpeg missing")
class RecordingDisabled(unittest.TestCase):
    def test_405_whatever_the_request(self):
        server = Server("RecordEnable=0\nRecordPath=/record\n")
        try:
            c = Rtsp(server.port)
            for param in ("EventType=3", "Cmd=stop", "garbage"):
                c.send("RECORDEX", server.url(user=None), ["ActionParam: " + param])
                status, _, _ = c.answer()
                self.assertEqual(405, status)
            c.close()
        finally:
            server.stop()


@needs(HAVE_TOOLS and os.geteuid() == 0, "rivo.exe, rtsp-push, ffmpeg or root (tmpfs) missing")
class FullStorage(unittest.TestCase):
    def test_no_room_is_the_500_line_and_no_file(self):
        tmp = tempfile.mkdtemp(prefix="rivo-recordex-clip-")
        server = Server("RecordEnable=1\nRecordPath=/record\nAutoDelOldFile=1\n")
        mounted = False
        pusher = None
        try:
            os.makedirs(server.root + "/record", exist_ok=True)
            # 8 MB of storage never holds the 30 MB kept free.
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", server.root + "/record"],
                               capture_output=True, text=True)
            if r.returncode != 0:
                self.fail("cannot run: no tmpfs mount here: " + r.stderr.strip())
            mounted = True
            pusher = Pusher(server, make_clip(tmp))
            self.assertTrue(pusher.wait_for("playing", 15))
            v = Viewer(server)
            try:
                for param in ("EventType=3", "EventType=2&LimitLen=5&FileName=/record/ch1-s1/20240101/A1.rvf"):
                    self.assertEqual("RTSP/1.0 500 NOT enough space to RECORD.", v.recordex(param), param)
            finally:
                v.close()
            found = [os.path.join(d, f) for d, _, fs in os.walk(server.root + "/record") for f in fs]
            self.assertEqual([], found)
        finally:
            if pusher:
                pusher.stop()
            if mounted:
                subprocess.run(["umount", server.root + "/record"])
            server.stop()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
