#!/usr/bin/python3
"""Standard players and raw viewers on the virtual device (pusher pushing
ch1-s1, H.264 with AMR-NB and a data track, and ch1-s2, MJPEG, to rivo.exe):
GStreamer's playbin, which sets up every track, plays video and audio of
ch1-s1 and the video of ch1-s2 (fakesinks); a join plays its backlog at the
pushed pace, its sender reports and GStreamer's time line follow what it
plays, not the live edge; PLAY after PAUSE goes on
at a key frame; and during a join of 100 viewers one whose player stops
reading skips ahead to a key frame instead of being ended, and ffmpeg decodes
on without an error when it reads again, while the others play on with video
timestamps that never go backwards.
Fails when rivo.exe, pusher, ffmpeg or GStreamer (python3-gi) are missing."""
import base64
import json
import os
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(SRC, "doduru2", "tests"))
sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
import pushpeer  # noqa: E402
import rtsp_wire  # noqa: E402
import sdp_strict  # noqa: E402
from needs import needs  # noqa: E402

RIVO = os.path.join(BLD, "rivo", "rivo.exe")
HAVE = os.access(RIVO, os.X_OK) and os.access(pushpeer.PUSHER, os.X_OK) and shutil.which("ffmpeg")
USER, PWD = "admin", "admin"  # SuperUser of the default configuration
NTP_EPOCH = 2208988800

# playbin with a fakesink per kind, in a process of its own: JSON with the
# buffers each sink took, errors and missing elements, once both counts are
# reached or the time is up. "late_pads": pads the RTSP source added after it
# said it had no more; playbin never links those (see the test).
PLAYBIN = r"""
import json, sys, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
uri, want_video, want_audio, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
out = {"video": 0, "audio": 0, "errors": [], "missing": [], "late_pads": 0}
pb = Gst.ElementFactory.make("playbin")
pb.set_property("uri", uri)
no_more = []
def on_pad(src, pad):
    if no_more:
        out["late_pads"] += 1
def on_source(bin, src):
    src.connect("pad-added", on_pad)
    src.connect("no-more-pads", lambda src: no_more.append(1))
pb.connect("source-setup", on_source)
loop = GLib.MainLoop()
def done():
    return out["video"] >= want_video and out["audio"] >= want_audio
def handoff(kind):
    def f(*args):
        out[kind] += 1
        if done():
            GLib.idle_add(loop.quit)
    return f
for kind in ("video", "audio"):
    s = Gst.ElementFactory.make("fakesink", kind)
    s.set_property("signal-handoffs", True)
    s.set_property("sync", True)
    s.connect("handoff", handoff(kind))
    pb.set_property(kind + "-sink", s)
def on_message(bus, msg):
    if msg.type == Gst.MessageType.ERROR:
        out["errors"].append(str(msg.parse_error()[0]))
        loop.quit()
    elif msg.type == Gst.MessageType.ELEMENT and msg.get_structure().get_name() == "missing-plugin":
        out["missing"].append(msg.get_structure().get_value("detail").to_string())
bus = pb.get_bus()
bus.add_signal_watch()
bus.connect("message", on_message)
GLib.timeout_add(int(secs * 1000), loop.quit)
pb.set_state(Gst.State.PLAYING)
loop.run()
pb.set_state(Gst.State.NULL)
print(json.dumps(out))
"""


# rtspsrc with a fakesink (sync) per stream, in a process of its own: JSON with
# (PTS, RTP time in s, unwrapped) of every RTP packet each stream delivered
# after its jitter buffer and the lip-sync of its session, and errors.
RTSP_SYNC = r"""
import json, sys, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
uri, secs, protocols = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
out = {"errors": [], "media": {}}
pipe = Gst.Pipeline()
src = Gst.ElementFactory.make("rtspsrc")
src.set_property("location", uri)
src.set_property("protocols", protocols)
pipe.add(src)
started = []
def probe(rows, clock):
    last = []
    def f(pad, info):
        buf = info.get_buffer()
        if buf.pts == Gst.CLOCK_TIME_NONE:
            return Gst.PadProbeReturn.OK
        ts = int.from_bytes(buf.extract_dup(4, 4), "big")
        ext = ts if not last else last[0] + ((ts - last[0] + 2 ** 31) % 2 ** 32 - 2 ** 31)
        last[:] = [ext]
        rows.append((buf.pts / 1e9, ext / clock))
        return Gst.PadProbeReturn.OK
    return f
def on_pad(src, pad):
    st = pad.get_current_caps().get_structure(0)
    sink = Gst.ElementFactory.make("fakesink")
    sink.set_property("sync", True)
    pipe.add(sink)
    sink.sync_state_with_parent()
    pad.link(sink.get_static_pad("sink"))
    pad.add_probe(Gst.PadProbeType.BUFFER, probe(out["media"].setdefault(st.get_string("media"), []),
                                                 st.get_int("clock-rate")[1]))
src.connect("pad-added", on_pad)
def on_ssrc(session, ssrc, *a):  # the first packet arrived (ahead of the jitter buffer)
    if not started:
        started.append(1)
        print("playing", file=sys.stderr, flush=True)
src.connect("new-manager", lambda src, manager: manager.connect("on-new-ssrc", on_ssrc))
loop = GLib.MainLoop()
def on_message(bus, msg):
    if msg.type == Gst.MessageType.ERROR:
        out["errors"].append(str(msg.parse_error()[0]))
        loop.quit()
bus = pipe.get_bus()
bus.add_signal_watch()
bus.connect("message", on_message)
if len(sys.argv) > 4:  # set up, then PLAY on a line of stdin
    pipe.set_state(Gst.State.PAUSED)
    print("ready", file=sys.stderr, flush=True)
    sys.stdin.readline()
GLib.timeout_add(int(secs * 1000), loop.quit)
pipe.set_state(Gst.State.PLAYING)
loop.run()
pipe.set_state(Gst.State.NULL)
print(json.dumps(out))
"""

def have_gst():
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gst', '1.0')"],
                       capture_output=True, timeout=30)
    return r.returncode == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rtp_fields(p):
    """(marker, payload type, seq, timestamp, payload) of an RTP packet."""
    seq, ts = struct.unpack(">HI", p[2:8])
    return bool(p[1] & 0x80), p[1] & 0x7F, seq, ts, p[12:]


def starts_key_frame(payload):
    """The packet starts an H.264 key frame (pusher begins each with its SPS)."""
    t = payload[0] & 0x1F
    return t == 7 or (t == 24 and len(payload) > 3 and payload[3] & 0x1F == 7) or \
        (t == 28 and len(payload) > 1 and payload[1] & 0x1F == 7 and payload[1] & 0x80)


class Viewer:
    """DESCRIBE, SETUP of the first n tracks over TCP (channels 2i, 2i+1),
    PLAY; units are read with read_units() and kept with their arrival."""

    def __init__(self, port, name, tracks=1, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(15)
        self.sock.connect(("127.0.0.1", port))
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        self.auth = "Authorization: Basic " + base64.b64encode(("%s:%s" % (USER, PWD)).encode()).decode()
        self.buf = b""
        self.cseq = 0
        self.frames = []   # (wall time, channel, RTP or RTCP packet)
        self.answers = []
        self.session = None
        status, _ = self.request("DESCRIBE", self.url)
        assert status == 200, status
        for i in range(tracks):
            status, hdrs = self.request("SETUP", "%s/trackID=%d" % (self.url, i + 1),
                                        "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1))
            assert status == 200, status
            self.session = hdrs["session"][0].split(";")[0]
        status, _ = self.request("PLAY", self.url)
        assert status == 200, status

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
        deadline = time.monotonic() + 15
        while len(self.answers) == n:
            if time.monotonic() > deadline:
                raise TimeoutError(method)
            self.read_units(1.0)
        return self.answers[-1]

    def feed(self, data):
        now = time.time()
        self.buf += data
        units, self.buf = rtsp_wire.take_units(self.buf)
        for unit in units:
            if unit[0] == "frame":
                self.frames.append((now, unit[1], unit[2]))
            elif unit[1].startswith("RTSP/"):
                self.answers.append((int(unit[1].split()[1]), unit[2]))
                self.mark = len(self.frames)

    def read_units(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(262144)
        except socket.timeout:
            return
        if not data:
            raise EOFError("closed")
        self.feed(data)

    def video(self):
        return [(t, rtp_fields(p)) for t, ch, p in self.frames if ch == 0]

    def reports(self, channel=1):
        """(wall time of arrival, NTP time in s, RTP time) of the sender reports."""
        out = []
        for t, ch, p in self.frames:
            if ch == channel and len(p) >= 28 and p[1] == 200:
                sec, frac, ts = struct.unpack(">III", p[8:20])
                out.append((t, sec - NTP_EPOCH + frac / 2 ** 32, ts))
        return out


class StallingProxy:
    """Forwards one TCP connection to the server and back; while paused it
    reads nothing from the server (its socket there has a small receive
    buffer, so the server's sends back up soon)."""

    def __init__(self, server_port):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.upstream = socket.socket()
        self.upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.upstream.bind(("127.0.0.1", 0))
        self.local_port = self.upstream.getsockname()[1]
        self.server_port = server_port
        self.paused = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.listener.settimeout(30)
        try:
            down, _ = self.listener.accept()
            self.upstream.connect(("127.0.0.1", self.server_port))
        except OSError:
            return
        sel = selectors.DefaultSelector()
        sel.register(down, selectors.EVENT_READ, self.upstream)
        sel.register(self.upstream, selectors.EVENT_READ, down)
        while not self.stop.is_set():
            for key, _ in sel.select(0.05):
                if key.fileobj is self.upstream and self.paused.is_set():
                    continue
                try:
                    data = key.fileobj.recv(65536)
                    if not data:
                        self.stop.set()
                        break
                    key.data.sendall(data)
                except OSError:
                    self.stop.set()
                    break
            if self.paused.is_set():
                time.sleep(0.02)  # the upstream stays readable: do not spin on it
        for s in (down, self.upstream, self.listener):
            s.close()

    def close(self):
        self.stop.set()
        self.thread.join(5)


@needs(HAVE, "rivo.exe, pusher or ffmpeg missing")
class DeviceViewers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = pushpeer.Device()
        cls.port = free_port()
        udp = 20000 + (cls.port % 20000) // 2 * 2
        try:
            cls.dev.configure({("SERVER", "ListenPort"): str(cls.port), ("SERVER", "ListenIp"): "127.0.0.1",
                               ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 400),
                               ("SERVER", "LogFile"): "0", ("SERVER", "EnableRtcp"): "1",
                               ("SERVER", "ConnectLimit"): "300"})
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
            # A key frame of each program in the cache.
            if not cls.wait(lambda: cls.rivo_output().count("->ssrc=") >= 2, 20):
                raise RuntimeError("no media pushed")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        if getattr(cls, "rivo", None):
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

    def url(self, name, cred=True):
        return "rtsp://%s127.0.0.1:%d/%s" % ("%s:%s@" % (USER, PWD) if cred else "", self.port, name)

    def viewer(self, name="ch1-s1", tracks=1, **kw):
        v = Viewer(self.port, name, tracks, **kw)
        self.addCleanup(v.close)
        return v

    # ------------------------------------------------------------------ tests

    @needs(have_gst(), "GStreamer for python3 missing")
    def test_playbin_plays_every_program(self):
        # rtsp:// tries UDP first, rtspt:// is interleaved TCP.
        for scheme, name, want_video, want_audio in (("rtsp", "ch1-s1", 50, 50), ("rtspt", "ch1-s1", 50, 50),
                                                     ("rtsp", "ch1-s2", 20, 0)):
            uri = scheme + self.url(name)[4:]
            name = scheme + " " + name
            # GStreamer's rtspsrc (1.22) can say "no more pads" before the
            # last stream's pad is added when two streams' first packets leave
            # their jitter buffers at once (over TCP it stamps every stream's
            # first packet with one time; a join's replay sends them together):
            # playbin then never links that stream. That player's race, and
            # only that one, gets another try.
            for _ in range(3):
                r = subprocess.run(["/usr/bin/python3", "-c", PLAYBIN, uri, str(want_video), str(want_audio), "60"],
                                   capture_output=True, text=True, timeout=120)
                out = json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else {}
                played = out.get("video", 0) >= want_video and out.get("audio", 0) >= want_audio
                if played or not out.get("late_pads"):
                    break
                print("%s: rtspsrc added %d pad(s) after no-more-pads: %r" % (name, out["late_pads"], out),
                      file=sys.stderr)
            self.assertEqual([], out.get("errors"), "%s: %s" % (name, r.stderr[-2000:]))
            self.assertGreaterEqual(out.get("video", 0), want_video, "%s: %r" % (name, out))
            self.assertGreaterEqual(out.get("audio", 0), want_audio, "%s: %r" % (name, out))
            # Only the data track (X-PLIM) has no element: everything else plays.
            for caps in out.get("missing", []):
                self.assertIn("X-PLIM", caps, name)

    def describe(self, name, away_ok=False):
        """The SDP a viewer of the program gets; with away_ok, b"" while the
        program is away (404 as it restarts on new encoders)."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=15)
        try:
            auth = base64.b64encode(("%s:%s" % (USER, PWD)).encode()).decode()
            sock.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic %s\r\n\r\n"
                          % (self.url(name, cred=False), auth)).encode())
            buf, unit = b"", None
            while unit is None:
                data = sock.recv(65536)
                if not data:
                    raise EOFError("closed")
                buf += data
                unit, _ = rtsp_wire.take_unit(buf)
            if away_ok and unit[1].startswith("RTSP/1.0 404 "):
                return b""
            self.assertTrue(unit[1].startswith("RTSP/1.0 200 "), unit[1])
            return unit[3]
        finally:
            sock.close()

    @needs(sdp_strict.available(), "the strict SDP parser (golang-github-pion-sdp-dev) is not built")
    def test_strict_sdp_parser_takes_both_programs(self):
        got = {}
        for name, media in (("ch1-s1", ["video", "audio", "application"]), ("ch1-s2", ["video"])):
            sdp = self.describe(name)
            got[name] = sdp_strict.parse(sdp)
            self.assertTrue(got[name]["ok"], "%s: %s\n%s" % (name, got[name].get("error"), sdp.decode("latin-1")))
            self.assertEqual(media, [m["media"] for m in got[name]["media"]], name)
        # The data track keeps its payload type, name and control; it is served on
        # the 90 kHz clock players time data streams with.
        data = got["ch1-s1"]["media"][2]
        self.assertEqual((["98"], ["98 X-PLIM/90000"], "trackID=3"), (data["formats"], data["rtpmap"], data["control"]))

    def join_behind(self, lead, second):
        """A raw viewer joins; once it played lead seconds of video, second()
        joins another player, and a raw viewer joins after it: when that one
        starts on the first one's key frame, no newer one was cached in the
        meantime and the player started there too, lead seconds or more behind
        the live edge. (first viewer, the player, last viewer), else None (the
        player is ended)."""
        first = Viewer(self.port, "ch1-s1")
        self.assertTrue(self.wait(lambda: first.read_units(0.1) or first.video(), 20), "no video")
        key = first.video()[0][1][3]
        self.assertTrue(self.wait(lambda: first.read_units(0.1) or
                                  ((first.video()[-1][1][3] - key) & 0xFFFFFFFF) >= lead * 90000, 20))
        player = second()
        last = Viewer(self.port, "ch1-s1")
        self.assertTrue(self.wait(lambda: last.read_units(0.1) or last.video(), 20), "no video")
        if last.video()[0][1][3] == key:
            return first, player, last
        for v in (first, last):
            v.close()
        return None

    @needs(have_gst(), "GStreamer for python3 missing")
    def test_streams_of_a_join_keep_their_place_on_gstreamers_time_line(self):
        # A join plays from the cached key frame at the pushed pace: GStreamer
        # times media by its arrival, and a burst of the backlog would be
        # squeezed at the start of its time line and moved back later (a
        # freeze and a gap in the sound). Every stream, the data track's two
        # start packets too, is where the viewer is: nothing moves on
        # GStreamer's time line from the first buffer on.
        for attempt in range(6):
            p = subprocess.Popen(["/usr/bin/python3", "-c", RTSP_SYNC, self.url("ch1-s1"), "20", "1", "wait"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda p=p: p.poll() is None and p.kill())
            self.assertEqual("ready", p.stderr.readline().strip(), "GStreamer did not set up")

            def play(p=p):
                p.stdin.write("\n")
                p.stdin.flush()
                self.assertEqual("playing", p.stderr.readline().strip(), "GStreamer did not play")
                return p
            joined = self.join_behind(1.0, play)
            if joined:
                break
            p.kill()
            p.communicate()
        else:
            self.fail("no join that started on a cached key frame a second old")
        first, p, last = joined
        for v in (first, last):
            v.close()
        stdout, stderr = p.communicate(timeout=120)
        out = json.loads(stdout.strip().splitlines()[-1]) if stdout.strip() else {}
        self.assertEqual([], out.get("errors"), stderr[-2000:])
        media = out.get("media", {})
        self.assertEqual({"video", "audio", "application"}, set(media), stderr[-2000:])
        start = min(rows[0][0] for rows in media.values() if rows)
        for name in ("video", "audio"):
            rows = [(pts - start, pts - rtp) for pts, rtp in media[name]]
            self.assertGreater(rows[-1][0], 15, "%s for the time of two reports" % name)
            base = rows[0][1]
            worst = max(rows, key=lambda x: abs(x[1] - base))
            self.assertLess(abs(worst[1] - base), 0.1, "%s moved %.3f s on the time line at %.1f s"
                            % (name, worst[1] - base, worst[0]))

    def test_a_join_plays_its_backlog_at_the_pushed_pace_and_reports_map_it(self):
        # Two viewers that started on the same cached key frame a second
        # apart: the second one gets every frame a second after the first one
        # (no burst of the backlog), and its sender reports map what it plays
        # to when it arrives (a report of the live edge would be that second
        # off).
        for attempt in range(6):
            joined = self.join_behind(1.0, lambda: None)
            if joined:
                break
        else:
            self.fail("no join that started on a cached key frame a second old")
        first, _, last = joined
        self.addCleanup(first.close)
        self.addCleanup(last.close)
        self.assertTrue(self.wait(lambda: (first.read_units(0.05), last.read_units(0.05)) and
                                  len(last.reports()) >= 1 and
                                  ((last.video()[-1][1][3] - last.video()[0][1][3]) & 0xFFFFFFFF) > 2.5 * 90000, 30),
                        "no sender report")
        arrived = {}
        for t, f in first.video():
            arrived.setdefault(f[3], t)
        later = [(t - arrived[f[3]], f[3]) for t, f in last.video() if f[3] in arrived]
        self.assertGreater(len(later), 50)
        behind = later[0][0]
        self.assertGreater(behind, 0.8, "the second viewer got the key frame %.2f s after the first one" % behind)
        worst = max(later, key=lambda x: abs(x[0] - behind))
        self.assertLess(abs(worst[0] - behind), 0.25, "a frame came %.2f s, the key frame %.2f s after the first "
                        "viewer's" % (worst[0], behind))
        _, ntp, rtp_ts = last.reports()[0]
        for t, f in last.video():
            taken = ntp + (((f[3] - rtp_ts + 2 ** 31) & 0xFFFFFFFF) - 2 ** 31) / 90000
            self.assertLess(abs(t - taken), 0.3, "packet off by %.2f s" % (t - taken))

    def test_play_after_pause_goes_on_at_a_key_frame(self):
        watcher = self.viewer()
        for attempt in range(3):
            v = Viewer(self.port, "ch1-s1")
            self.assertTrue(self.wait(lambda: v.read_units(0.2) or len(v.video()) > 60, 20))
            before = v.video()[-1][1][3]
            v.send("PAUSE", v.url)
            self.assertTrue(self.wait(lambda: v.read_units(0.2) or v.answers[-1][0] == 200 and
                                      len(v.answers) == 4, 10))
            # Paused while the stream goes on into its group of pictures.
            seen = len(watcher.video())
            self.assertTrue(self.wait(lambda: watcher.read_units(0.2) or len(watcher.video()) > seen + 15, 20))
            status, hdrs = v.request("PLAY", v.url)
            self.assertEqual(200, status)
            self.assertTrue(self.wait(lambda: v.read_units(0.2) or
                                      any(ch == 0 for _, ch, _ in v.frames[v.mark:]), 20))
            after = [rtp_fields(p) for _, ch, p in v.frames[v.mark:] if ch == 0]
            self.assertTrue(starts_key_frame(after[0][4]), "attempt %d: resumed on NAL type %d"
                            % (attempt, after[0][4][0] & 0x1F))
            # RTP-Info tells where it goes on: the first packet's seq and
            # rtptime when it goes on at the cached key frame; waiting for the
            # next one, the rtptime of now (the answer's npt), which that key
            # frame follows within a group of pictures.
            info = dict(kv.split("=", 1) for kv in hdrs["rtp-info"][0].split(";")[1:])
            self.assertIn("rtptime", info, hdrs["rtp-info"][0])
            if "seq" in info:
                self.assertEqual((after[0][2], after[0][3]), (int(info["seq"]), int(info["rtptime"])),
                                 hdrs["rtp-info"][0])
            else:
                self.assertLess((after[0][3] - int(info["rtptime"])) & 0xFFFFFFFF, 2.5 * 90000, hdrs["rtp-info"][0])
            self.assertGreater((after[0][3] - before) & 0xFFFFFFFF, 0)
            self.assertLess((after[0][3] - before) & 0xFFFFFFFF, 2 ** 31, "no step back")
            v.close()

    def camcontrol(self, action, body):
        """The status line of a CAMCONTROL of the super user (a viewer of
        ch1-s1) relayed to pusher."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        try:
            auth = "Authorization: Basic " + base64.b64encode(("%s:%s" % (USER, PWD)).encode()).decode()
            url = self.url("ch1-s1", cred=False)
            sock.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n%s\r\n\r\n" % (url, auth)).encode())
            sock.sendall(("CAMCONTROL %s RTSP/1.0\r\nCSeq: 2\r\nCamAction: %s\r\nActionParam: none\r\n"
                          "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (url, action, len(body))).encode()
                         + body)
            buf, answers = b"", []
            while len(answers) < 2:
                data = sock.recv(65536)
                if not data:
                    raise EOFError("closed")
                units, buf = rtsp_wire.take_units(buf + data)
                answers += [u[1].split("\r\n")[0] for u in units if u[0] == "text"]
            return answers[1]
        finally:
            sock.close()

    def test_new_picture_size_restarts_only_its_program_after_a_bye(self):
        # ch1-s2 (VE_CFG1) gets another size through pusher's merge: its
        # program restarts on encoders made anew and its viewer (ffmpeg) is
        # told so with an RTCP BYE before its connection ends; the viewer of
        # ch1-s1, which the change does not touch, plays on.
        main = self.viewer("ch1-s1")
        self.assertTrue(self.wait(lambda: main.read_units(0.2) or len(main.video()) > 25, 20))
        log = os.path.join(self.dev.tmp, "ffmpeg-sub.log")
        with open(log, "w") as out:
            ff = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "debug", "-rtsp_transport", "tcp", "-i",
                                   self.url("ch1-s2"), "-f", "null", "-"], stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: ff.poll() is None and ff.kill())

        def ffmpeg_log():
            with open(log, errors="replace") as f:
                return f.read()
        self.assertTrue(self.wait(lambda: main.read_units(0.2) or "frame=" in ffmpeg_log(), 30), ffmpeg_log()[-2000:])
        mark = len(self.dev.output())
        self.addCleanup(self.restore_sub_size)
        self.assertEqual("RTSP/1.0 600 Camera config OK",
                         self.camcontrol("doconfig", b"[VE_CFG1]\r\nResolution=QCIF\r\n").strip())
        self.assertTrue(self.wait(lambda: main.read_units(0.2) or ff.poll() is not None, 30), "ffmpeg goes on")
        self.assertIn("Received BYE", ffmpeg_log())
        self.assertTrue(self.wait(lambda: main.read_units(0.2) or
                                  "encoders made anew" in self.dev.output()[mark:], 30), self.dev.output()[mark:])
        self.assertTrue(self.wait(lambda: main.read_units(0.2) or
                                  b"a=framesize:26 160-112" in self.describe("ch1-s2", True), 30))
        # pusher went on (no restart of its own) and so did ch1-s1's viewer.
        self.assertIsNone(self.dev.proc.poll())
        seen = len(main.video())
        self.assertTrue(self.wait(lambda: main.read_units(0.2) or len(main.video()) > seen + 25, 20))

    def restore_sub_size(self):
        mark = len(self.dev.output())
        self.camcontrol("doconfig", b"[VE_CFG1]\r\nResolution=CIF\r\n")
        self.wait(lambda: "encoders made anew" in self.dev.output()[mark:] and
                  b"a=framesize:26 320-240" in self.describe("ch1-s2", True), 30)

    def test_stalled_viewer_in_a_join_of_100_skips_ahead(self):
        out_mark = len(self.rivo_output())
        proxy = StallingProxy(self.port)
        self.addCleanup(proxy.close)
        ffmpeg = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                   "rtsp://%s:%s@127.0.0.1:%d/ch1-s1" % (USER, PWD, proxy.port),
                                   "-t", "300", "-f", "framecrc", "-"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: ffmpeg.poll() is None and ffmpeg.kill())
        lines = []  # (monotonic time, framecrc line) as ffmpeg writes them
        threading.Thread(target=lambda: lines.extend((time.monotonic(), l) for l in ffmpeg.stdout),
                         daemon=True).start()

        sel = selectors.DefaultSelector()
        viewers = []

        def pump(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                for key, _ in sel.select(0.05):
                    try:
                        data = key.fileobj.recv(262144)
                    except BlockingIOError:
                        continue
                    self.assertTrue(data, "a viewer was ended")
                    key.data.feed(data)

        # ffmpeg plays once its first frame line comes; then it stops reading,
        # while 99 more viewers join.
        self.assertTrue(self.wait(lambda: lines or ffmpeg.poll() is not None, 30) and lines,
                        "ffmpeg decodes: %s" % (ffmpeg.stderr.read() if ffmpeg.poll() is not None else ""))
        proxy.paused.set()
        found = re.findall(r"Create session\(fd=(0x[0-9a-f]+)\) from 127\.0\.0\.1:%d\s" % proxy.local_port,
                           self.rivo_output()[out_mark:])
        self.assertTrue(found, "ffmpeg's session")
        fd = found[0]
        for _ in range(99):
            v = Viewer(self.port, "ch1-s1", 2)
            self.addCleanup(v.close)
            v.sock.setblocking(False)
            sel.register(v.sock, selectors.EVENT_READ, v)
            viewers.append(v)
            pump(0.01)
        skip = "PushPacket2SessionQueue(socket=%s): session->Outq.nItems=" % fd
        self.assertTrue(self.wait(lambda: pump(0.2) or skip in self.rivo_output()[out_mark:], 90),
                        "the stalled viewer skips ahead")
        proxy.paused.clear()
        # The server goes on at the next key frame (50 pictures apart; an
        # encoder starved by a busy machine makes less than a picture a
        # second), and ffmpeg decodes on from it: 25 more frames, no error
        # line. Frames that were already in the socket buffers play first,
        # so the frame count alone does not show the resume.
        resume = "session(socket=%s) resumes at a key frame." % fd
        self.assertTrue(self.wait(lambda: pump(0.2) or resume in self.rivo_output()[out_mark:], 180),
                        "the stalled viewer resumes")
        resumed = time.monotonic()
        self.assertTrue(self.wait(lambda: pump(0.2) or
                                  sum(1 for t, l in lines if t > resumed and l.startswith("0,")) >= 25, 180),
                        "ffmpeg plays on")
        pumped = time.time()  # the viewers are read no more after this
        self.assertIsNone(ffmpeg.poll(), "ffmpeg ended")
        ffmpeg.send_signal(signal.SIGINT)
        _, err = ffmpeg.communicate(timeout=30)
        self.assertEqual("", err.strip())
        log = self.rivo_output()[out_mark:]
        self.assertNotIn("DestroySession", log, "nobody was ended")
        # Every other viewer played to the end, video timestamps never
        # going back (across the replay and the live join).
        for i, v in enumerate(viewers):
            video = v.video()
            self.assertGreater(len(video), 100, "viewer %d" % i)
            self.assertGreater(video[-1][0], pumped - 5, "viewer %d plays on" % i)
            for (_, a), (_, b) in zip(video, video[1:]):
                step = (b[3] - a[3]) & 0xFFFFFFFF
                self.assertLess(step, 2 ** 31, "viewer %d: timestamp back" % i)
                if a[0]:  # a frame ended: the next one is later
                    self.assertGreater(step, 0, "viewer %d" % i)

if __name__ == "__main__":
    unittest.main(verbosity=2)
