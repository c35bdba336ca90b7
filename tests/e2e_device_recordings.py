#!/usr/bin/python3
"""Recordings made by the virtual device (rivo.exe recording what pusher
pushes, by RECORDEX: ch1-s1 with H.264, AMR-NB and its data track, ch1-s2
with MJPEG) played back as file programs by real players: the tracks of a
recording are on one time line; ffmpeg decodes all of its sound, mpv plays
picture and sound to the end; GStreamer's playbin plays it (its data track
starts with two empty packets) and seeks in it over UDP and TCP. Raw RTSP:
OPTIONS lists every method answered; PLAY in the Play state with a Range
seeks (RTP-Info gives the next packet's seq and rtptime, the sender reports
map the new position), one without changes nothing; a Range end stops the
media with a BYE; after PAUSE npt=0 goes to the start and no Range resumes
right after what went out. A schedule of the MJPEG program opens no file.
Fails when rivo.exe, pusher, rvftool or ffmpeg are missing (GStreamer and mpv
tests when those are)."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "kit"))
import e2e_device_viewers as viewers  # noqa: E402
import rtsp_wire  # noqa: E402
import rvf  # noqa: E402
from e2e_device_viewers import PLAYBIN, USER, PWD, have_gst, pushpeer  # noqa: E402
from needs import needs  # noqa: E402

RIVO = viewers.RIVO
HAVE = viewers.HAVE and os.access(rvf.RVFTOOL, os.X_OK) and shutil.which("ffprobe")
NTP_EPOCH = 2208988800
RECORD_SECONDS = 12

# playbin (rtspsrc inside) with fakesinks that syncs to the clock: plays
# until it took want_before video buffers, seeks to seek_to seconds (flushing,
# to a key frame) and plays until it took want_after video and audio buffers
# past the seek. JSON: buffers, the position at the first video and audio
# buffer after the seek and at the end, errors and pads added after
# no-more-pads.
SEEK = r"""
import json, sys, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
uri, want_before, seek_to, want_after, secs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
out = {"before": 0, "video": 0, "audio": 0, "first_video": None, "first_audio": None, "position": None,
       "errors": [], "late_pads": 0, "seeked": False}
pb = Gst.ElementFactory.make("playbin")
pb.set_property("uri", uri)
no_more = []
def on_source(bin, src):
    src.connect("pad-added", lambda s, p: out.__setitem__("late_pads", out["late_pads"] + (1 if no_more else 0)))
    src.connect("no-more-pads", lambda s: no_more.append(1))
pb.connect("source-setup", on_source)
loop = GLib.MainLoop()
# Counted from the flush a sink sees on its streaming thread: the bus's
# ASYNC_DONE reaches the main loop late on a busy machine, after buffers played.
state = {"seek_sent": False, "flushed_video": False, "flushed_audio": False}
def do_seek():
    state["seek_sent"] = True  # before: the flush may reach the sinks inside seek_simple
    out["seeked"] = pb.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT,
                                   int(seek_to * Gst.SECOND))
    return False
def handoff(kind):
    def f(sink, buf, pad):
        if not state["seek_sent"]:
            if kind == "video":
                out["before"] += 1
                if out["before"] == want_before:
                    GLib.idle_add(do_seek)
            return
        if not state["flushed_" + kind]:
            return
        out[kind] += 1
        if out["first_" + kind] is None:
            # The buffer's own stream time: a clock position read here runs
            # ahead of it by however late this thread was woken.
            seg = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
            at = seg.parse_segment().to_stream_time(Gst.Format.TIME, buf.pts) if seg else -1
            out["first_" + kind] = at / Gst.SECOND if at >= 0 else -1
        if out["video"] >= want_after and out["audio"] >= want_after:
            ok, pos = pb.query_position(Gst.Format.TIME)
            out["position"] = pos / Gst.SECOND if ok else None
            GLib.idle_add(loop.quit)
    return f
for kind in ("video", "audio"):
    s = Gst.ElementFactory.make("fakesink", kind)
    s.set_property("signal-handoffs", True)
    s.set_property("sync", True)
    s.connect("handoff", handoff(kind))
    def flushed(pad, info, kind=kind):
        if state["seek_sent"] and info.get_event().type == Gst.EventType.FLUSH_STOP:
            state["flushed_" + kind] = True
        return Gst.PadProbeReturn.OK
    s.get_static_pad("sink").add_probe(Gst.PadProbeType.EVENT_FLUSH, flushed)
    pb.set_property(kind + "-sink", s)
def on_message(bus, msg):
    if msg.type == Gst.MessageType.ERROR:
        out["errors"].append(str(msg.parse_error()[0]))
        loop.quit()
bus = pb.get_bus()
bus.add_signal_watch()
bus.connect("message", on_message)
GLib.timeout_add(int(secs * 1000), loop.quit)
pb.set_state(Gst.State.PLAYING)
loop.run()
pb.set_state(Gst.State.NULL)
print(json.dumps(out))
"""


def gst_run(script, args, timeout):
    """The JSON a GStreamer script prints, retried when rtspsrc (1.22) said
    "no more pads" before the last stream's pad came: that player's race
    (see e2e_device_viewers), and only that one, gets another try."""
    for _ in range(3):
        r = subprocess.run(["/usr/bin/python3", "-c", script] + [str(a) for a in args], capture_output=True,
                           text=True, timeout=timeout)
        out = json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else {}
        # Both kinds played: the late pad was linked after all.
        if not out.get("late_pads") or out.get("video", 0) > 0 and out.get("audio", 0) > 0:
            return out, r.stderr
        print("rtspsrc added %d pad(s) after no-more-pads: %r" % (out["late_pads"], out), file=sys.stderr)
    return out, r.stderr


class FileViewer:
    """DESCRIBE of a file program, SETUP of every track interleaved (channels
    2i, 2i+1); PLAY and the rest by hand. Units are kept with their arrival;
    an answer's place among the frames is noted."""

    def __init__(self, port, name):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        self.auth = "Authorization: Basic " + __import__("base64").b64encode(
            ("%s:%s" % (USER, PWD)).encode()).decode()
        self.buf = b""
        self.cseq = 0
        self.frames = []   # (arrival, channel, packet)
        self.answers = []  # (status, headers, arrival, frames before it)
        self.session = None
        status, headers = self.request("DESCRIBE", self.url)
        assert status == 200, status
        self.tracks = self.sdp.count("\nm=")
        for i in range(self.tracks):
            status, headers = self.request("SETUP", "%s/trackID=%d" % (self.url, i + 1),
                                           "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1))
            assert status == 200, status
            self.session = headers["session"][0].split(";")[0]

    def close(self):
        self.sock.close()

    def send(self, method, uri, extra=""):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, uri, self.cseq, self.auth)
        if self.session:
            text += "Session: %s\r\n" % self.session
        if extra:
            text += extra + "\r\n"
        self.sock.sendall((text + "\r\n").encode())

    def request(self, method, uri, extra=""):
        self.send(method, uri, extra)
        n = len(self.answers)
        self.read_until(lambda: len(self.answers) > n, 15, method)
        return self.answers[-1][:2]

    def read(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(262144)
        except socket.timeout:
            return
        if not data:
            raise EOFError("closed")
        now = time.monotonic()
        self.buf += data
        units, self.buf = rtsp_wire.take_units(self.buf)
        for unit in units:
            if unit[0] == "frame":
                self.frames.append((now, unit[1], unit[2]))
            elif unit[1].startswith("RTSP/"):
                self.answers.append((int(unit[1].split()[1]), unit[2], now, len(self.frames)))
                if unit[3]:
                    self.sdp = unit[3].decode("latin-1")

    def read_until(self, cond, timeout, what="a condition"):
        deadline = time.monotonic() + timeout
        while not cond():
            if time.monotonic() > deadline:
                raise TimeoutError(what)
            self.read(0.2)

    def rtp(self, channel, since=0):
        """(arrival, marker, seq, ts, payload) of the RTP packets on a channel."""
        out = []
        for t, ch, p in self.frames[since:]:
            if ch == channel and len(p) >= 12:
                seq, ts = struct.unpack(">HI", p[2:8])
                out.append((t, bool(p[1] & 0x80), seq, ts, p[12:]))
        return out

    def rtcp(self, channel, since=0):
        """(arrival, packet type, packet) of each RTCP packet on a channel."""
        out = []
        for t, ch, p in self.frames[since:]:
            at = 0
            while ch == channel and at + 4 <= len(p):
                n = (struct.unpack(">H", p[at + 2:at + 4])[0] + 1) * 4
                out.append((t, p[at + 1], p[at:at + n]))
                at += n
        return out


def rtp_info(headers):
    """RTP-Info of an answer: {track id: (seq, rtptime)}."""
    out = {}
    for item in headers["rtp-info"][0].split(","):
        fields = dict(f.split("=", 1) for f in item.strip().split(";"))
        out[int(fields["url"].rsplit("=", 1)[1])] = (int(fields["seq"]), int(fields["rtptime"]))
    return out


def npt_range(headers):
    """(start, end) in seconds of an answer's Range."""
    start, _, end = headers["range"][0].split("=", 1)[1].partition("-")
    return float(start), float(end) if end else None


@needs(HAVE, "rivo.exe, pusher, rvftool, ffmpeg or ffprobe missing")
class DeviceRecordings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = pushpeer.Device()
        cls.port = viewers.free_port()
        udp = 20000 + (cls.port % 20000) // 2 * 2
        cls.rivo = None
        try:
            cls.dev.configure({("SERVER", "ListenPort"): str(cls.port), ("SERVER", "ListenIp"): "127.0.0.1",
                               ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 400),
                               ("SERVER", "LogFile"): "0", ("SERVER", "EnableRtcp"): "1",
                               ("SERVER", "EnableFilePrg"): "1", ("STORAGE", "RecordEnable"): "1",
                               ("STORAGE", "StorageType"): "0", ("STORAGE", "RecordPath"): "/record",
                               # All day, every day: on the MJPEG program.
                               ("PROG_CHN1", "RecScheduleCount"): "1", ("PROG_CHN1", "RecSchedule0"): "127,0,86400,1"})
            bin_dir = os.path.join(cls.dev.root, "opt", "app", "bin")
            shutil.copy2(RIVO, os.path.join(bin_dir, "rivo.exe"))
            cls.rivo_path = os.path.join(cls.dev.tmp, "rivo.out")
            cls.rivo_out = open(cls.rivo_path, "w")
            cls.rivo = subprocess.Popen([os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                                        stdin=subprocess.PIPE, stdout=cls.rivo_out, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, DEVICE_ROOT=cls.dev.root), cwd=cls.dev.root)
            if not cls.wait(cls.listening, 15):
                raise RuntimeError("rivo.exe did not listen: " + cls.rivo_output()[-2000:])
            cls.dev.start()
            if not cls.wait(lambda: cls.dev.output().count("****bReady = TRUE****") >= 2, 40):
                raise RuntimeError("pusher did not push both programs: " + cls.dev.output()[-2000:])
            if not cls.wait(lambda: cls.rivo_output().count("->ssrc=") >= 2, 20):
                raise RuntimeError("no media pushed")
            cls.record()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def record(cls):
        """RECORDEX of both programs for RECORD_SECONDS: cls.h264 and cls.mjpeg
        (device paths of the finished files)."""
        day = time.strftime("%Y%m%d")
        live = [viewers.Viewer(cls.port, name) for name in ("ch1-s1", "ch1-s2")]
        try:
            for v in live:
                status, _ = v.request("RECORDEX", v.url, "ActionParam: EventType=3")
                assert status == 200, status
            started = time.monotonic()
            while time.monotonic() - started < RECORD_SECONDS:  # the recording's length
                for v in live:
                    v.read_units(0.05)
                    v.frames.clear()
            for v in live:
                status, _ = v.request("RECORDEX", v.url, "ActionParam: Cmd=stop")
                assert status == 200, status
        finally:
            for v in live:
                v.close()
        files = {}
        for name in ("ch1-s1", "ch1-s2"):
            folder = "/record/%s/%s" % (name, day)

            def made():
                host = cls.dev.root + folder
                names = os.listdir(host) if os.path.isdir(host) else []
                return sorted(n for n in names if n.startswith("M") and n.endswith(".rvf"))
            if not cls.wait(made, 30):
                raise RuntimeError("no recording of %s: %s" % (name, cls.rivo_output()[-2000:]))
            files[name] = folder + "/" + made()[0]
        cls.h264, cls.mjpeg = files["ch1-s1"], files["ch1-s2"]
        cls.h264_rvf = rvf.Rvf(cls.dev.root + cls.h264)
        cls.duration = cls.h264_rvf.h["duration"] / 1000.0

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        if cls.rivo:
            pushpeer.quit_rivo(cls.rivo)
            cls.rivo_out.close()
        cls.dev.close()

    @staticmethod
    def wait(cond, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.05)
        return cond()

    @classmethod
    def listening(cls):
        try:
            socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
            return True
        except OSError:
            return False

    @classmethod
    def rivo_output(cls):
        with open(cls.rivo_path, errors="replace") as f:
            return f.read()

    def name(self, device_path=None):
        """A recording's file-program name."""
        return (device_path or self.h264)[len("/record/"):]

    def url(self, device_path=None, scheme="rtsp"):
        return "%s://%s:%s@127.0.0.1:%d/%s" % (scheme, USER, PWD, self.port, self.name(device_path))

    def viewer(self, device_path=None):
        v = FileViewer(self.port, self.name(device_path))
        self.addCleanup(v.close)
        return v

    def key_at_or_before(self, ms):
        """Time of the recording's last key frame at or before ms."""
        return max(t for c, key, t, _ in self.h264_rvf.records if c == "v" and key and t <= ms)

    def next_video_after(self, ms):
        return min(t for c, _, t, _ in self.h264_rvf.records if c == "v" and t > ms)

    def audio_seconds(self):
        """Sound the H.264 recording holds: its AMR-NB frames, 20 ms each."""
        sizes = (13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1)
        frames = 0
        for chan, _, _, payload in self.h264_rvf.records:
            at = 0
            while chan == "a" and at < len(payload):
                size = sizes[(payload[at] >> 3) & 0x0F]
                frames += 1
                at += max(size, 1)
        return frames * 0.02

    # ------------------------------------------------------------------ files

    def test_tracks_of_a_recording_share_one_time_line(self):
        records = self.h264_rvf.records
        video = [r[2] for r in records if r[0] == "v"]
        self.assertGreaterEqual(len(video), (RECORD_SECONDS - 1) * 20)
        self.assertEqual(sorted(video), video)
        last_video = None
        for chan, _, t, _ in records:
            if chan == "v":
                last_video = t
            elif chan == "a":
                # Sound is gathered between two frames, from the first after one.
                # A busy machine holds a frame back for a while; tracks on two
                # time lines would be seconds apart.
                self.assertIsNotNone(last_video)
                self.assertLess(abs(t - last_video), 1000, "audio at %d ms" % t)
        self.assertAlmostEqual(max(r[2] for r in records), self.h264_rvf.h["duration"], delta=100)
        self.assertGreaterEqual(self.duration, RECORD_SECONDS - 1)
        self.assertLess(self.duration, RECORD_SECONDS + 15)  # the pre-record from the cache at most
        # RECORDEX records the MJPEG program: one key picture a record.
        m = rvf.Rvf(self.dev.root + self.mjpeg)
        pictures = [r for r in m.records if r[0] == "v"]
        self.assertGreaterEqual(len(pictures), (RECORD_SECONDS - 1) * 5)
        self.assertTrue(all(r[1] for r in pictures))
        self.assertEqual(b"\xff\xd8", pictures[0][3][:2])

    def test_schedule_of_the_mjpeg_program_opens_no_file(self):
        line = "CheckRecordSchedule(ch1-s2): JPEG frames are not recorded"
        self.assertTrue(self.wait(lambda: line in self.dev.output(), 30), self.dev.output()[-2000:])
        self.assertEqual(1, self.dev.output().count(line))
        folder = self.dev.root + "/record/ch1-s2"
        made = [n for _, _, names in os.walk(folder) for n in names if n.startswith("S")]
        self.assertEqual([], made)

    # ---------------------------------------------------------------- players

    def test_ffmpeg_hears_all_of_the_sound(self):
        # One AMR frame a packet: ffmpeg decodes the first frame of each.
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", self.url(),
                            "-map", "0:a", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"],
                           capture_output=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        heard = len(r.stdout) / 16000.0
        self.assertAlmostEqual(self.audio_seconds(), heard, delta=0.3)
        self.assertGreater(heard, RECORD_SECONDS - 2)

    @needs(shutil.which("mpv"), "mpv missing")
    def test_mpv_plays_picture_and_sound_to_the_end(self):
        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, "sound.wav")
            r = subprocess.run(["mpv", "--no-config", "--msg-level=all=warn", "--vo=null", "--ao=pcm",
                                "--ao-pcm-file=" + wav, "--rtsp-transport=tcp", "--term-playing-msg=",
                                "--end=%f" % self.duration, self.url()],
                               capture_output=True, text=True, timeout=180)
            self.assertEqual(0, r.returncode, r.stdout[-2000:] + r.stderr[-2000:])
            p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", wav],
                               capture_output=True, text=True, timeout=60)
            self.assertAlmostEqual(self.audio_seconds(), float(p.stdout), delta=0.3)

    @needs(have_gst(), "GStreamer for python3 missing")
    def test_playbin_plays_a_recording(self):
        for scheme in ("rtsp", "rtspt"):
            out, err = gst_run(PLAYBIN, [self.url(scheme=scheme), 50, 50, 60], 120)
            self.assertEqual([], out.get("errors"), "%s: %s" % (scheme, err[-2000:]))
            self.assertGreaterEqual(out.get("video", 0), 50, "%s: %r" % (scheme, out))
            self.assertGreaterEqual(out.get("audio", 0), 50, "%s: %r" % (scheme, out))

    @needs(have_gst(), "GStreamer for python3 missing")
    def test_playbin_seeks(self):
        # To the key frame at or before 7 s.
        key = self.key_at_or_before(7000) / 1000.0
        for scheme in ("rtsp", "rtspt"):
            out, err = gst_run(SEEK, [self.url(scheme=scheme), 25, 7.0, 25, 60], 120)
            self.assertEqual([], out.get("errors"), "%s: %s" % (scheme, err[-2000:]))
            self.assertTrue(out.get("seeked"), "%s: %r" % (scheme, out))
            self.assertGreaterEqual(out.get("video", 0), 25, "%s: %r" % (scheme, out))
            self.assertGreaterEqual(out.get("audio", 0), 25, "%s: %r" % (scheme, out))
            for kind in ("first_video", "first_audio"):
                self.assertGreaterEqual(out[kind], key - 0.1, "%s: %r" % (scheme, out))
                self.assertLess(out[kind], key + 1.0, "%s: %r" % (scheme, out))
            self.assertGreater(out["position"], out["first_video"], "%s: %r" % (scheme, out))

    # -------------------------------------------------------------- raw RTSP

    def test_options_lists_every_method_answered(self):
        v = self.viewer()
        status, headers = v.request("OPTIONS", v.url)
        self.assertEqual(200, status)
        public = [m.strip() for m in headers["public"][0].split(",")]
        for method in ("OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER",
                       "SET_PARAMETER", "GETCAMINFO", "CAMCONTROL"):
            self.assertIn(method, public)
        self.assertNotIn("RECORD", public)

    def first_packets(self, v, info, since):
        """Per track id, the first RTP packet after frame index since."""
        out = {}
        for tid in info:
            packets = v.rtp(2 * (tid - 1), since)
            if packets:
                out[tid] = packets[0]
        return out

    def test_seek_in_the_play_state(self):
        v = self.viewer()
        status, headers = v.request("PLAY", v.url, "Range: npt=0.000-")
        self.assertEqual(200, status)
        self.assertEqual(0.0, npt_range(headers)[0])
        info = rtp_info(headers)
        self.assertEqual(set(range(1, v.tracks + 1)), set(info))
        # Each track begins with the packet RTP-Info named; the data track
        # (3) with two packets without payload.
        v.read_until(lambda: len(self.first_packets(v, info, 0)) == v.tracks, 15, "a packet of every track")
        for tid, (_, _, seq, ts, _) in self.first_packets(v, info, 0).items():
            self.assertEqual(info[tid][0], seq, tid)
        self.assertEqual(info[1][1], v.rtp(0)[0][3])
        data = v.rtp(4)
        self.assertEqual((b"", b""), (data[0][4], data[1][4]))
        self.assertEqual((data[0][2] + 1) & 0xFFFF, data[1][2])
        v.read_until(lambda: v.rtp(0) and v.rtp(0)[-1][3] >= 90000, 15, "a second played")

        # A seek while playing: the connection stays.
        status, headers = v.request("PLAY", v.url, "Range: npt=9.000-")
        self.assertEqual(200, status)
        answered_at, mark = v.answers[-1][2], v.answers[-1][3]
        start, end = npt_range(headers)
        self.assertEqual(self.key_at_or_before(9000) / 1000.0, start)
        self.assertAlmostEqual(self.duration, end, delta=0.01)
        info = rtp_info(headers)
        v.read_until(lambda: len(self.first_packets(v, {1: 0, 2: 0}, mark)) == 2, 15, "packets after the seek")
        video = v.rtp(0, mark)
        self.assertEqual(info[1], (video[0][2], video[0][3]))
        self.assertEqual(round(start * 90000), video[0][3])
        self.assertEqual(info[2][0], v.rtp(2, mark)[0][2])
        self.assertAlmostEqual(start * 8000, info[2][1], delta=1)
        # Sender reports after the seek map the new position (in real time
        # from the answer on), every track alike.
        v.read_until(lambda: {ch for _, ch, p in v.frames[mark:] if p[1:2] == b"\xc8"} >= {1, 3}, 15,
                     "sender reports after the seek")
        for channel, rate in ((1, 90000), (3, 8000)):
            t, _, sr = [x for x in v.rtcp(channel, mark) if x[1] == 200][0]
            sec, frac, ts = struct.unpack(">III", sr[8:20])
            media = ts / rate
            # The report's RTP time is its media time at its NTP time.
            sr_wall = sec - NTP_EPOCH + frac / 2 ** 32
            self.assertAlmostEqual(start + (t - answered_at), media, delta=0.5, msg="channel %d" % channel)
            self.assertLess(abs(sr_wall - time.time()), 30)

        # PLAY without Range while playing: 200, nothing changes.
        before = len(v.frames)
        status, headers = v.request("PLAY", v.url)
        self.assertEqual(200, status)
        v.read_until(lambda: len(v.rtp(0, before)) > 30, 15, "video after the PLAY")
        seqs = [p[2] for p in v.rtp(0, mark)]
        self.assertEqual(list(range(seqs[0], seqs[0] + len(seqs))), [s if s >= seqs[0] else s + 65536 for s in seqs])
        self.assertTrue(all(b[3] >= a[3] for a, b in zip(v.rtp(0, mark), v.rtp(0, mark)[1:])))

    def test_a_seek_over_udp_sends_nothing_of_the_old_position_after_its_answer(self):
        # ffmpeg seeks with PAUSE and PLAY with a Range, and takes the first
        # packet it reads afterwards as the new start whatever RTP-Info says:
        # no packet of the old position may leave after the answer. The
        # kernel's arrival stamps of the datagrams tell (a packet sent before
        # the answer arrived before it was read). Both ways: PAUSE first, and
        # PLAY in the Play state.
        SO_TIMESTAMPNS = 35
        for pause in (True, False):
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.bind(("127.0.0.1", 0))
            rtp.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            port = rtp.getsockname()[1]
            self.addCleanup(rtp.close)
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=15)
            self.addCleanup(sock.close)
            url = "rtsp://127.0.0.1:%d/%s" % (self.port, self.name())
            auth = "Authorization: Basic " + __import__("base64").b64encode(("%s:%s" % (USER, PWD)).encode()).decode()
            state = {"buf": b"", "cseq": 0, "session": ""}

            def request(method, uri, extra=""):
                state["cseq"] += 1
                text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n%s%s" % (method, uri, state["cseq"], auth,
                                                                     state["session"], extra)
                sock.sendall((text + "\r\n").encode())
                while True:
                    unit, state["buf"] = rtsp_wire.take_unit(state["buf"])
                    if unit is not None and unit[0] == "text":
                        return int(unit[1].split()[1]), unit[2], time.clock_gettime(time.CLOCK_REALTIME)
                    if unit is None:
                        data = sock.recv(65536)
                        self.assertTrue(data, "closed")
                        state["buf"] += data
            status, _, _ = request("DESCRIBE", url, "Accept: application/sdp\r\n")
            self.assertEqual(200, status)
            status, headers, _ = request("SETUP", url + "/trackID=1",
                                         "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (port, port + 1))
            self.assertEqual(200, status)
            state["session"] = "Session: %s\r\n" % headers["session"][0].split(";")[0]
            got = []  # (kernel arrival, seq)

            def read_rtp(until):
                while not until():
                    rtp.settimeout(15)
                    data, anc, _, _ = rtp.recvmsg(65536, 256)
                    stamp = [struct.unpack("qq", d[:16]) for lvl, typ, d in anc if typ == SO_TIMESTAMPNS]
                    self.assertTrue(stamp)
                    got.append((stamp[0][0] + stamp[0][1] / 1e9, struct.unpack(">H", data[2:4])[0]))
            self.assertEqual(200, request("PLAY", url, "Range: npt=0.000-\r\n")[0])
            read_rtp(lambda: len(got) > 60)
            if pause:
                self.assertEqual(200, request("PAUSE", url)[0])
            status, headers, answered = request("PLAY", url, "Range: npt=9.000-\r\n")
            self.assertEqual(200, status)
            first = rtp_info(headers)[1][0]
            read_rtp(lambda: any(seq == first for _, seq in got))
            # Sequence numbers go on from the old position: before the first
            # one RTP-Info gives, modulo 2^16.
            late = [(t - answered, seq) for t, seq in got if t > answered and (seq - first) & 0x8000]
            self.assertEqual([], late, "PAUSE first" if pause else "PLAY while playing")

    def test_range_end_stops_with_a_bye(self):
        v = self.viewer()
        status, headers = v.request("PLAY", v.url, "Range: npt=2.000-4.000")
        self.assertEqual(200, status)
        start, end = npt_range(headers)
        key = self.key_at_or_before(2000)
        self.assertEqual((key / 1000.0, 4.0), (start, end))
        v.read_until(lambda: any(x[1] == 203 for x in v.rtcp(1)), 20, "a BYE")
        video = v.rtp(0)
        self.assertEqual(key * 90, video[0][3])
        # The last frame is the last one at or before 4 s.
        last = max(t for c, _, t, _ in self.h264_rvf.records if c == "v" and t <= 4000)
        self.assertEqual(last * 90, video[-1][3])
        bye_at = [t for t, ty, _ in v.rtcp(1) if ty == 203][0]
        count = len(v.frames)
        # Nothing follows the BYE (but the other tracks' BYEs).
        v.sock.settimeout(1.5)
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            v.read(0.3)
        self.assertEqual([], [f for f in v.frames[count:] if f[1] % 2 == 0])
        self.assertGreater(bye_at, 0)

    def test_pause_then_play_from_the_start_or_resume(self):
        v = self.viewer()
        status, _ = v.request("PLAY", v.url)
        self.assertEqual(200, status)
        v.read_until(lambda: v.rtp(0) and v.rtp(0)[-1][3] >= 3 * 90000, 15, "three seconds played")
        status, _ = v.request("PAUSE", v.url)
        self.assertEqual(200, status)
        # What is on the wire arrives; then the next frame of a resumed PLAY
        # is the one after the last that came.
        v.read_until(lambda: v.rtp(0)[-1][1], 5, "the end of the frame on the wire")
        last_seq, last_ts = v.rtp(0)[-1][2], v.rtp(0)[-1][3]
        mark = len(v.frames)
        status, headers = v.request("PLAY", v.url)
        self.assertEqual(200, status)
        v.read_until(lambda: len(v.rtp(0, mark)) >= 5, 15, "video after resuming")
        after = v.rtp(0, mark)
        self.assertEqual((last_seq + 1) & 0xFFFF, after[0][2])
        self.assertEqual(self.next_video_after(last_ts // 90) * 90, after[0][3])
        self.assertEqual(rtp_info(headers)[1][0], after[0][2])

        # npt=0 after PAUSE goes to the start.
        status, _ = v.request("PAUSE", v.url)
        self.assertEqual(200, status)
        mark = len(v.frames)
        status, headers = v.request("PLAY", v.url, "Range: npt=0.000-")
        self.assertEqual(200, status)
        self.assertEqual(0.0, npt_range(headers)[0])
        v.read_until(lambda: len(v.rtp(0, mark)) >= 5, 15, "video from the start")
        first = [p for p in v.rtp(0, mark) if p[2] == rtp_info(headers)[1][0]][0]
        self.assertEqual(0, first[3])


if __name__ == "__main__":
    unittest.main()
