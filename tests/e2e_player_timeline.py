#!/usr/bin/python3
"""Every player on one smooth time line, live and recorded: the virtual device
on the LAN rig, its live programs ch1-s1 (H.264, AMR-NB and the data track)
and ch1-s2 (MJPEG) and a recording it made of ch1-s1, each played for a
minute by six players at once: ffmpeg over TCP, UDP and RTSP over HTTP, mpv,
GStreamer's rtspsrc (UDP) and playbin (TCP). A live ch1-s1 join comes with a
full backlog (the players start just before the device caches its next key
frame). On what each player decoded, read against the device's capture clock
(the pictures' sweeping bar and the sound's silent mark at every whole
second): timestamps never go back, no step over two frame intervals, no freeze
over 100 ms, no gap in the sound over 60 ms, sound and pictures within 40 ms
of each other at 5 s and at 60 s, and the decoded length within 1 % of the
capture clock's. A missing player or root fails the test."""
import array
import bisect
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
import rtsp_view  # noqa: E402
import rvf  # noqa: E402
from lanrig import HOSTS, Lan, LanDevice, wait_for  # noqa: E402

USER, PWD = "admin", "admin"  # SuperUser of the default configuration
SECONDS = 62                  # decoded by each player: the checks at 5 s and at 60 s
RATE = 8000                   # the sound as the players hand it over
BAR_LIT = 210                 # the bar is white (Y 235), the colour bars at most 75 %
MARK_MS = 40                  # the simulator's silent mark at every whole second
TONE_RMS = 9830 / 2 ** 0.5
RECORDING = [("STORAGE", "RecordEnable", "1"), ("STORAGE", "StorageType", "0"),
             ("STORAGE", "MinutePerFile", "2"), ("PROG_CHN0", "RecScheduleCount", "1"),
             ("PROG_CHN0", "RecSchedule0", "127,0,86400,1"), ("SERVER", "EnableFilePrg", "1")]

# GStreamer with an appsink per kind (sync to the clock, as a player shows
# them): the row of every picture at a twelfth of its height (GRAY8), the
# sound as 8 kHz mono, each buffer with its running time. "rtspsrc" plays the
# streams through decodebin (the data track into a fakesink), "playbin" as
# it is. Set up, says "ready", PLAYs on a line of stdin; ends at EOS, an
# error, or once the pictures span secs. JSON on stdout, the sound in pcm.
GST = r"""
import json, sys, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
mode, uri, protocols, secs, pcm_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
out = {"video": [], "audio": [], "errors": [], "width": 0}
pcm = open(pcm_path, "wb")
loop = GLib.MainLoop()
def running(sample):
    buf, seg = sample.get_buffer(), sample.get_segment()
    rt = seg.to_running_time(Gst.Format.TIME, buf.pts) if buf.pts != Gst.CLOCK_TIME_NONE else Gst.CLOCK_TIME_NONE
    return buf, None if rt == Gst.CLOCK_TIME_NONE else rt / 1e9
def on_video(sink):
    sample = sink.emit("pull-sample")
    buf, rt = running(sample)
    st = sample.get_caps().get_structure(0)
    w, h = st.get_int("width")[1], st.get_int("height")[1]
    stride = (w + 3) & ~3
    ok, m = buf.map(Gst.MapFlags.READ)
    y = h // 12
    row = bytes(m.data[y * stride:y * stride + w])
    buf.unmap(m)
    out["width"] = w
    out["video"].append((rt, row.hex()))
    timed = [t for t, _ in out["video"] if t is not None]
    if timed and timed[-1] - timed[0] >= secs:
        GLib.idle_add(loop.quit)
    return Gst.FlowReturn.OK
def on_audio(sink):
    sample = sink.emit("pull-sample")
    buf, rt = running(sample)
    ok, m = buf.map(Gst.MapFlags.READ)
    pcm.write(m.data)
    out["audio"].append((rt, len(m.data) // 2))
    buf.unmap(m)
    return Gst.FlowReturn.OK
def sink_bin(desc, cb):
    b = Gst.parse_bin_from_description(desc + " ! appsink name=s sync=true emit-signals=true", True)
    b.get_by_name("s").connect("new-sample", cb)
    return b
vbin = sink_bin("videoconvert ! video/x-raw,format=GRAY8", on_video)
abin = sink_bin("audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1", on_audio)
if mode == "playbin":
    pipe = Gst.ElementFactory.make("playbin")
    pipe.set_property("uri", uri)
    pipe.set_property("video-sink", vbin)
    pipe.set_property("audio-sink", abin)
    pipe.connect("source-setup", lambda pb, src: src.set_property("protocols", protocols))
else:
    pipe = Gst.Pipeline()
    src = Gst.ElementFactory.make("rtspsrc")
    src.set_property("location", uri)
    src.set_property("protocols", protocols)
    pipe.add(src)
    def on_decoded(dec, pad):
        kind = pad.get_current_caps().get_structure(0).get_name()
        target = vbin if kind.startswith("video") else abin if kind.startswith("audio") else None
        if target and not target.get_parent():
            pipe.add(target)
            target.sync_state_with_parent()
            pad.link(target.get_static_pad("sink"))
    def on_pad(src, pad):
        media = pad.get_current_caps().get_structure(0).get_string("media")
        el = Gst.ElementFactory.make("decodebin" if media in ("video", "audio") else "fakesink")
        if media in ("video", "audio"):
            el.connect("pad-added", on_decoded)
        else:
            el.set_property("sync", True)
        pipe.add(el)
        el.sync_state_with_parent()
        pad.link(el.get_static_pad("sink"))
    src.connect("pad-added", on_pad)
def on_message(bus, msg):
    if msg.type == Gst.MessageType.ERROR:
        out["errors"].append(str(msg.parse_error()[0]))
        loop.quit()
    elif msg.type == Gst.MessageType.EOS:
        loop.quit()
bus = pipe.get_bus()
bus.add_signal_watch()
bus.connect("message", on_message)
pipe.set_state(Gst.State.PAUSED)
print("ready", file=sys.stderr, flush=True)
sys.stdin.readline()
pipe.set_state(Gst.State.PLAYING)
loop.run()
pipe.set_state(Gst.State.NULL)
pcm.close()
print(json.dumps(out))
"""

ROW = "crop=iw:2:0:trunc(ih/24)*2,format=gray"  # the row at a twelfth of the height


def missing_players():
    need = [p for p in ("ffmpeg", "ffprobe", "mpv") if not shutil.which(p)]
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gst', '1.0'); "
                        "from gi.repository import Gst; Gst.init(None); "
                        "assert all(Gst.ElementFactory.find(e) for e in ('rtspsrc', 'playbin', 'appsink', "
                        "'avdec_h264', 'jpegdec', 'avdec_amrnb'))"], capture_output=True, timeout=60)
    if r.returncode != 0:
        need.append("GStreamer for python3 (rtspsrc, playbin, appsink, the H.264, JPEG and AMR decoders)")
    return need


class Player:
    """One player's run: started by start() (GStreamer set up before, by
    prepare()), its decoded output read by result()."""

    def __init__(self, lan, tmp, name, url):
        self.lan, self.name, self.url = lan, name, url
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=tmp)
        self.err_path = os.path.join(self.dir, "stderr")
        self.proc = None

    def prepare(self):
        pass

    def start(self):
        raise NotImplementedError

    def wait(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False
        return True

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()


class NutPlayer(Player):
    """ffmpeg or mpv, writing the picture rows and the sound to a NUT file."""

    def start(self):
        self.started = time.monotonic()
        self.nut = os.path.join(self.dir, "out.nut")
        with open(self.err_path, "w") as err:
            self.proc = self.lan.popen("pc", self.argv(), stdout=subprocess.DEVNULL, stderr=err)

    def result(self):
        info = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                          "stream=index,codec_type,width,height", "-of", "json", self.nut],
                                         capture_output=True, text=True, timeout=120).stdout or "{}")
        streams = {s["index"]: s for s in info.get("streams", [])}
        video = [i for i, s in streams.items() if s["codec_type"] == "video"]
        audio = [i for i, s in streams.items() if s["codec_type"] == "audio"]
        if not video:
            return None
        packets = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,size",
                                  "-of", "csv=p=0", self.nut], capture_output=True, text=True, timeout=120).stdout
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", self.nut, "-map", "0:%d" % video[0], "-c", "copy",
                              "-f", "rawvideo", "-"], capture_output=True, timeout=120).stdout
        w = streams[video[0]]["width"]
        size = w * streams[video[0]]["height"]
        out = {"width": w, "video": [], "audio": [], "pcm": array.array("h")}
        for line in packets.split():
            index, pts, n = line.split(",")
            if int(index) == video[0]:
                i = len(out["video"])
                out["video"].append((float(pts), raw[i * size:i * size + w]))
            elif audio and int(index) == audio[0]:
                out["audio"].append((float(pts), int(n) // 2))
        if audio:
            pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", self.nut, "-map", "0:%d" % audio[0], "-c", "copy",
                                  "-f", "s16le", "-"], capture_output=True, timeout=120).stdout
            out["pcm"].frombytes(pcm[:len(pcm) // 2 * 2])
        return out


class Ffmpeg(NutPlayer):
    def __init__(self, lan, tmp, url, transport):
        super().__init__(lan, tmp, "ffmpeg-" + transport, url)
        self.transport = transport

    def argv(self):
        return ["ffmpeg", "-nostdin", "-v", "level+warning", "-rtsp_transport", self.transport, "-i", self.url,
                "-t", str(SECONDS), "-map", "0:v:0", "-map", "0:a:0?", "-vf", ROW, "-c:v", "rawvideo",
                "-fps_mode", "passthrough", "-c:a", "pcm_s16le", "-ar", str(RATE), "-ac", "1",
                "-f", "nut", "-y", self.nut]

    def faults(self):
        # Streams re-based backwards show as the muxer's complaints.
        lines = self.stderr().splitlines()
        bad = [l for l in lines if "monoton" in l]
        # Turning full-range JPEG pictures to grey is a warning of every scaler.
        errors = rtsp_view.viewer_errors("\n".join(l for l in lines if "deprecated pixel format" not in l))
        return bad[:3] + ([errors[:600]] if errors else [])


class Mpv(NutPlayer):
    def __init__(self, lan, tmp, url):
        super().__init__(lan, tmp, "mpv", url)

    def argv(self):
        return ["mpv", "--no-config", "--really-quiet", "--rtsp-transport=tcp", "--length=%d" % SECONDS,
                "--o=" + self.nut, "--of=nut", "--ovc=rawvideo", "--oac=pcm_s16le", "--vf=lavfi=[%s]" % ROW,
                "--af=lavfi=[aresample=%d,aformat=channel_layouts=mono:sample_fmts=s16]" % RATE, self.url]

    def faults(self):
        return [] if self.proc.returncode == 0 else ["exit %d: %s" % (self.proc.returncode, self.stderr()[-600:])]


class Gst(Player):
    def __init__(self, lan, tmp, url, mode, protocols):
        super().__init__(lan, tmp, "gst-" + mode, url)
        self.mode, self.protocols = mode, protocols

    def prepare(self):
        self.pcm = os.path.join(self.dir, "out.pcm")
        self.out = os.path.join(self.dir, "out.json")
        self.err = open(self.err_path, "w")
        with open(self.out, "w") as out:
            self.proc = self.lan.popen("pc", ["/usr/bin/python3", "-c", GST, self.mode, self.url, self.protocols,
                                              SECONDS, self.pcm], stdin=subprocess.PIPE, stdout=out,
                                       stderr=subprocess.PIPE, text=True)
        self.ready = self.proc.stderr.readline().strip() == "ready"

    def start(self):
        self.started = time.monotonic()
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        self.proc.stdin.close()
        err, src = self.err, self.proc.stderr

        def copy():
            for line in src:
                err.write(line)
            err.close()
        threading.Thread(target=copy, daemon=True).start()

    def result(self):
        with open(self.out) as f:
            text = f.read().strip()
        if not text:
            return None
        got = json.loads(text.splitlines()[-1])
        self.errors = got["errors"]
        out = {"width": got["width"], "video": [(t, bytes.fromhex(row)) for t, row in got["video"]],
               "audio": [tuple(a) for a in got["audio"]], "pcm": array.array("h")}
        with open(self.pcm, "rb") as f:
            pcm = f.read()
        out["pcm"].frombytes(pcm[:len(pcm) // 2 * 2])
        return out

    def faults(self):
        return ["errors: %s" % self.errors] if getattr(self, "errors", None) else []


# ---- reading what a player decoded against the capture clock

def bar_ms(row, w):
    """Capture time (ms modulo 4000) of a picture from its sweeping bar (the
    simulator's: left edge at (t % 4000) * (w + barW) / 4000 - barW, even);
    None when the bar is not wholly inside the picture."""
    bw = max(8, w // 32) & ~1
    lit = [i for i, v in enumerate(row) if v >= BAR_LIT]
    if not lit or lit[0] == 0 or lit[-1] == w - 1 or abs(lit[-1] - lit[0] + 1 - bw) > 4:
        return None
    x = (lit[0] + lit[-1] + 1) / 2 - bw / 2
    return (x + bw + 1) * 4000 / (w + bw)


def capture_line(video, w):
    """[(pts s, capture ms or None)] for the pictures, the capture time
    unwrapped along the pictures' own times."""
    out, last = [], None
    for pts, row in video:
        m = bar_ms(row, w)
        if m is not None and last is not None:
            guess = last[1] + (pts - last[0]) * 1000
            m += 4000 * round((guess - m) / 4000)
        if m is not None:
            last = (pts, m)
        out.append((pts, m))
    return out


def marks(audio, pcm):
    """Decoded times (s) of the sound's silent marks (their middles)."""
    step = RATE // 1000
    quiet = [sum(v * v for v in pcm[i:i + step]) < (0.1 * TONE_RMS) ** 2 * step
             for i in range(0, len(pcm) - step + 1, step)]
    starts, total = [], 0
    for _, n in audio:
        starts.append(total)
        total += n
    found, i = [], 0
    while i < len(quiet):
        if not quiet[i]:
            i += 1
            continue
        j = i
        while j < len(quiet) and quiet[j]:
            j += 1
        if i > 0 and j < len(quiet) and MARK_MS * 0.6 <= j - i <= MARK_MS * 1.5:
            at = (i + j) / 2 * step
            k = bisect.bisect_right(starts, at) - 1
            found.append(audio[k][0] + (at - starts[k]) / RATE)
        i = j
    return found


def check(name, got, interval, sound, figures):
    """What is wrong with one player's decoded output (a list of texts);
    what was measured goes into figures."""
    bad = []
    if got:
        for kind in ("video", "audio"):
            untimed = sum(1 for t, _ in got[kind] if t is None)
            if untimed:
                bad.append("%s: %d %s buffers without a time" % (name, untimed, kind))
                got[kind] = [x for x in got[kind] if x[0] is not None]
                sound = sound and kind == "video"  # the samples no longer line up with their times
    if not got or len(got["video"]) < 2:
        return bad + ["%s: no pictures decoded" % name]
    line = capture_line(got["video"], got["width"])
    pts = [t for t, _ in line]
    span = pts[-1] - pts[0]
    if span < SECONDS - 2:
        bad.append("%s: %.1f s of pictures decoded" % (name, span))
    # mpv makes up the time of the first picture it gets over RTSP (it says
    # "No video PTS! Making something up"): the first two may be equal.
    for i in range(1, len(line)):
        step = pts[i] - pts[i - 1]
        if step < 0 or (step == 0 and i > 1):
            bad.append("%s: picture %d at %.3f s after one at %.3f s" % (name, i, pts[i], pts[i - 1]))
        (_, c0), (_, c1) = line[i - 1], line[i]
        skipped = c0 is not None and c1 is not None and (c1 - c0) / 1000 >= step - interval / 2
        if step > 2 * interval + 0.002 and not skipped:
            bad.append("%s: a step of %.0f ms (a freeze of %.0f ms) at %.3f s"
                       % (name, step * 1000, (step - interval) * 1000, pts[i] - pts[0]))
    known = [(t, c) for t, c in line if c is not None]
    if len(known) < len(line) * 0.8:
        return bad + ["%s: the bar is in %d of %d pictures" % (name, len(known), len(line))]
    wall = (known[-1][1] - known[0][1]) / 1000
    figures.append("%d pictures over %.3f s for %.3f s of the capture clock" % (len(pts), known[-1][0] - known[0][0],
                                                                               wall))
    if abs((known[-1][0] - known[0][0]) - wall) > 0.01 * wall:
        bad.append("%s: %.3f s of pictures for %.3f s of the capture clock"
                   % (name, known[-1][0] - known[0][0], wall))
    if not sound:
        return bad
    audio = got["audio"]
    if not audio:
        return bad + ["%s: no sound decoded" % name]
    for (t0, n0), (t1, _) in zip(audio, audio[1:]):
        if t1 <= t0:
            bad.append("%s: sound at %.3f s after sound at %.3f s" % (name, t1, t0))
        elif t1 - (t0 + n0 / RATE) > 0.060:
            bad.append("%s: a gap of %.0f ms in the sound at %.3f s" % (name, (t1 - t0 - n0 / RATE) * 1000,
                                                                        t1 - pts[0]))
    heard = marks(audio, got["pcm"])
    if len(heard) < SECONDS - 5:
        return bad + ["%s: %d sync marks in the sound" % (name, len(heard))]

    def picture_offset(t):
        near = sorted(p * 1000 - c for p, c in known if abs(p - t) <= 1.0)
        return near[len(near) // 2] if near else None

    def second_of(t):
        off = picture_offset(t)
        return None if off is None else round((t * 1000 - off - MARK_MS / 2) / 1000)
    for at in (5, 60):
        t = min(heard, key=lambda m: abs(m - pts[0] - at))
        off = picture_offset(t)
        if off is None:
            bad.append("%s: no pictures around %d s" % (name, at))
            continue
        av = t * 1000 - (second_of(t) * 1000 + MARK_MS / 2) - off
        figures.append("sound %+.0f ms at %d s" % (av, at))
        if abs(av) > 40:
            bad.append("%s: the sound %.0f ms behind the pictures at %.1f s" % (name, av, t - pts[0]))
    first, last = second_of(heard[0]), second_of(heard[-1])
    if first is not None and last is not None and last > first:
        if abs((heard[-1] - heard[0]) - (last - first)) > 0.01 * (last - first):
            bad.append("%s: %.3f s of sound for %d s of the capture clock" % (name, heard[-1] - heard[0],
                                                                              last - first))
    decoded = sum(n for _, n in audio) / RATE
    told = audio[-1][0] + audio[-1][1] / RATE - audio[0][0]
    if abs(decoded - told) > 0.01 * told:
        bad.append("%s: %.3f s of sound decoded over %.3f s of its time line" % (name, decoded, told))
    return bad


def duration_ms(path):
    """The duration a recording's header gives."""
    with open(path, "rb") as f:
        head = f.read(rvf.HEADER.size)
    return dict(zip(rvf.FIELDS, rvf.HEADER.unpack(head)))["duration"] if len(head) == rvf.HEADER.size else 0


class PlayerTimeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=RECORDING).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def setUp(self):
        missing = missing_players()
        self.assertEqual([], missing, "players missing")

    def url(self, path):
        return self.dev.rtsp_url(path, "%s:%s" % (USER, PWD))

    def players(self, path):
        tmp = tempfile.mkdtemp(dir=self.lan.tmp)
        url = self.url(path)
        return [Ffmpeg(self.lan, tmp, url, "tcp"), Ffmpeg(self.lan, tmp, url, "udp"),
                Ffmpeg(self.lan, tmp, url, "http"), Mpv(self.lan, tmp, url),
                Gst(self.lan, tmp, url, "rtspsrc", 1), Gst(self.lan, tmp, url, "playbin", 4)]

    def key_frame_cached(self, path):
        """The monotonic time just after the device cached a new key frame of
        path: new viewers start on another one from then on."""
        last = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(0.01)  # between polls
            with self.lan.on("pc"):
                packet = rtsp_view.first_packet(self.dev.rtsp_port, self.dev.rtsp_url(path), USER, PWD,
                                                host=HOSTS["camera"])
            now = time.monotonic()
            self.assertIsNotNone(packet, "no picture of " + path)
            ts = struct.unpack(">I", packet[4:8])[0]
            if last is not None and ts != last:
                return now
            last = ts
        self.fail("no new key frame of %s in 30 s" % path)

    def play(self, path, interval, sound, backlog=False):
        """Every player plays path at once (live ch1-s1 just before the next
        key frame is cached: it joins with the backlog of most of a group of
        pictures); returns what each one decoded."""
        for attempt in range(2):
            players = self.players(path)
            late = {}
            for p in players:
                p.prepare()
            self.assertTrue(all(getattr(p, "ready", True) for p in players), "GStreamer did not set up")
            if backlog:
                # ffmpeg and mpv start from scratch (a second on a busy
                # machine), GStreamer was set up: both PLAY before the next
                # key frame is cached, two seconds on.
                cached = self.key_frame_cached(path)
                wait_for(lambda: time.monotonic() >= cached + 1.0, 5, "the join")
                for p in players:
                    if not isinstance(p, Gst):
                        p.start()
                wait_for(lambda: time.monotonic() >= cached + 1.5, 5, "the join")
                for p in players:
                    if isinstance(p, Gst):
                        p.start()
            else:
                for p in players:
                    p.start()
            ended = [p.wait(SECONDS + 180) for p in players]
            results = {p.name: p.result() for p in players}
            if not backlog:
                break
            # Each player's first picture is that many ms older than the join
            # (the capture clock is this host's CLOCK_MONOTONIC).
            for p in players:
                got = results[p.name]
                first = next((bar_ms(row, got["width"]) for _, row in got["video"]
                              if bar_ms(row, got["width"]) is not None), None) if got else None
                if first is not None:
                    late[p.name] = (p.started * 1000 - first) % 4000
            if all(900 <= late.get(p.name, 0) < 2500 for p in players):
                break
        faults = []
        for p, done in zip(players, ended):
            if not done:
                faults.append("%s: still running after %d s" % (p.name, SECONDS + 180))
            faults += ["%s: %s" % (p.name, f) for f in p.faults()]
            figures = ["joined %.0f ms behind" % late[p.name]] if p.name in late else []
            faults += check(p.name, results[p.name], interval, sound, figures)
            print("%s %s: %s" % (path, p.name, ", ".join(figures)), flush=True)
        if backlog:
            for p in players:
                if not 900 <= late.get(p.name, 0) < 2500:
                    faults.append("%s: joined %s ms behind the live edge" % (p.name, late.get(p.name)))
        self.assertEqual([], faults, "\n".join(faults))

    def test_live_h264_with_sound_from_a_full_backlog(self):
        self.play("/ch1-s1", 0.040, True, backlog=True)

    def test_live_mjpeg(self):
        self.play("/ch1-s2", 0.100, False)

    def test_recording_of_h264_with_sound(self):
        # The recording runs since the device started, in files of two
        # minutes: one is done once the next one is begun.
        def done():
            root = self.dev.root + "/record/ch1-s1"
            names = sorted(os.path.join(d, n) for d in (os.listdir(root) if os.path.isdir(root) else [])
                           for n in os.listdir(os.path.join(root, d)) if n.startswith("S") and n.endswith(".rvf"))
            return [n for n in names[:-1] if duration_ms(os.path.join(root, n)) >= (SECONDS + 2) * 1000]
        name = wait_for(done, 400, "a finished recording of %d s" % (SECONDS + 2))[0]
        self.play("/ch1-s1/" + name, 0.040, True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
