#!/usr/bin/python3
"""pusher pushing its programs to rivo.exe on one device root, and real
viewers playing them. The default programs: ffprobe lists H.264 at the
encoder's size with AMR-NB for ch1-s1 and MJPEG for ch1-s2; ffmpeg decodes
both over TCP and UDP without an error line, as many H.264 frames as the
configured rate gives; the AMR-NB audio is the tone of its input; rivo.exe
sees the push requests in their order. With the G.711 encoder on ch1-s2 (fed
by another input): MJPEG with PCMU over TCP and UDP, carrying that input's tone.
Fails when rivo.exe, pusher or ffmpeg are missing (RIVO_EXE may name
another rivo.exe)."""
import bisect
import configparser
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pushpeer  # noqa: E402
from pushpeer import Device  # noqa: E402
from rtsp_view import viewer_errors, wait_key_frame  # noqa: E402 (tests/kit, on the path through pushpeer)
from needs import needs  # noqa: E402

RIVO = os.environ.get("RIVO_EXE") or os.path.join(pushpeer.BIN, "rivo", "rivo.exe")
HAVE = (os.access(RIVO, os.X_OK) and os.access(pushpeer.PUSHER, os.X_OK) and shutil.which("ffmpeg")
        and shutil.which("ffprobe"))
USER, PWD = "admin", "admin"  # SuperUser of the default configuration
# The media platform's audio inputs play tones by (device, channel).
TONE_HZ = {(0, 0): 1000, (0, 1): 1500}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(url):
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                        "stream=codec_name,codec_type,width,height", "-of", "json", url],
                       capture_output=True, text=True, timeout=40)
    return json.loads(r.stdout or "{}").get("streams", []), r.stderr


def decode(url, transport, seconds, media=None):
    """ffmpeg decoding the stream (media: set up only "video" or "audio"): its
    process (stdout: one framecrc line per decoded frame, stderr: error lines
    only)."""
    only = ["-allowed_media_types", media] if media else []
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "level+warning", "-rtsp_transport", transport] + only +
                            ["-i", url, "-t", str(seconds), "-enc_time_base:v", "-1", "-fps_mode:v", "passthrough", "-f",
                             "framecrc", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def frames(out, stream):
    return sum(1 for l in out.splitlines() if l and not l.startswith("#") and l.split(",")[0].strip() == stream)


def video_times_ms(out):
    """Stream times (ms, from the first) of the decoded video frames of a
    framecrc output in the input's 90 kHz time base."""
    pts = [int(l.split(",")[2]) for l in out.splitlines() if l.startswith("0,")]
    # The first packet has no time in ffmpeg's RTP demuxer: a guess equal to
    # the next one's is left out.
    if len(pts) > 1 and pts[0] == pts[1]:
        pts = pts[1:]
    return [(p - pts[0]) / 90.0 for p in pts]


def encoded_ms(frame_log, chn):
    """Capture times (ms) of the pictures the platform encoded on channel chn."""
    return sorted(int(m.group(1)) / 1000.0 for m in re.finditer(r"^chn=%d pts=(\d+) " % chn, frame_log, re.M))


def produced_in_span(decoded, encoded):
    """The number of pictures the encoder made in the span a viewer decoded,
    or None when the viewer got frames the encoder never made. The viewer's
    first frame is placed on each encoded picture in turn and every next one
    on the encoded picture nearest to where its step from the one before
    lands, within half a frame period: the stream's times are in ms, and
    ffmpeg moves them a little at a join and at every RTCP sender report, so
    steps are compared, not times from the start. Of the placements that fit,
    the closest (fewest pictures between) counts."""
    half = 20.0  # ms, half a period at 25 fps
    best = None
    for j in range(len(encoded) if decoded else 0):
        pos, fits = j, True
        for prev, t in zip(decoded, decoded[1:]):
            want = encoded[pos] + (t - prev)
            i = bisect.bisect_left(encoded, want, pos + 1)
            near = min((k for k in (i - 1, i) if pos < k < len(encoded)),
                       key=lambda k: abs(encoded[k] - want), default=None)
            if near is None or abs(encoded[near] - want) >= half:
                fits = False
                break
            pos = near
        if fits:
            best = pos - j + 1 if best is None else min(best, pos - j + 1)
    return best


def tone_hz(url, seconds=4):
    """The dominant frequency of the stream's audio: decoded to a WAV file,
    the peak of sox's power spectrum (about 2 Hz a bin); the first half second
    (decoder start) left out. (Hz or None, diagnostic text)."""
    path = os.path.join(tempfile.gettempdir(), "tone-%d-%s.wav" % (os.getpid(), url.rsplit("/", 1)[1]))
    try:
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-rtsp_transport", "tcp", "-i", url,
                            "-map", "0:a", "-t", str(seconds), "-ac", "1", "-ar", "8000", path],
                           capture_output=True, text=True, timeout=seconds + 30)
        if r.returncode != 0:
            return None, r.stderr
        r = subprocess.run(["sox", path, "-n", "trim", "0.5", "stat", "-freq"], capture_output=True, text=True,
                           timeout=30)
        best = None
        for line in r.stderr.splitlines():
            parts = line.split()
            try:
                hz, power = float(parts[0]), float(parts[1])
            except (IndexError, ValueError):
                continue
            if len(parts) == 2 and (best is None or power > best[1]):
                best = (hz, power)
        return (best[0] if best else None), r.stderr[-800:]
    finally:
        if os.path.exists(path):
            os.unlink(path)


def udp_datagram_sizes(port, name, seconds):
    """A raw viewer of every track of a stream over UDP (RTP port pairs of its
    own): the sizes of the RTP datagrams it got within the time, per track."""
    import base64
    auth = "Authorization: Basic " + base64.b64encode(("%s:%s" % (USER, PWD)).encode()).decode()
    url = "rtsp://127.0.0.1:%d/%s" % (port, name)
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    buf = [b"", 0]

    def request(method, uri, headers=()):
        buf[1] += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, uri, buf[1], auth)
        conn.sendall((head + "".join(h + "\r\n" for h in headers) + "\r\n").encode())
        while b"\r\n\r\n" not in buf[0]:
            chunk = conn.recv(65536)
            if not chunk:
                raise ConnectionError("closed before an answer")
            buf[0] += chunk
        head, _, buf[0] = buf[0].partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hdrs = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        n = int(hdrs.get("content-length", "0"))
        while len(buf[0]) < n:
            buf[0] += conn.recv(65536)
        body, buf[0] = buf[0][:n], buf[0][n:]
        return int(lines[0].split()[1]), hdrs, body.decode("latin-1")

    def port_pair():
        while True:
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.bind(("127.0.0.1", 0))
            base = rtp.getsockname()[1]
            if base % 2 == 0:
                rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    rtcp.bind(("127.0.0.1", base + 1))
                    return rtp, rtcp
                except OSError:
                    rtcp.close()
            rtp.close()

    socks, sizes = [], {}
    try:
        status, _, sdp = request("DESCRIBE", url, ["Accept: application/sdp"])
        if status != 200:
            raise AssertionError("DESCRIBE %s: %d" % (name, status))
        controls = re.findall(r"^a=control:(\S+)\r?$", sdp, re.M)
        session = None
        for control in controls:
            rtp, rtcp = port_pair()
            rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            socks += [rtp, rtcp]
            base = rtp.getsockname()[1]
            extra = ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (base, base + 1)]
            if session:
                extra.append("Session: " + session)
            uri = control if control.startswith("rtsp://") else url + "/" + control
            status, hdrs, _ = request("SETUP", uri, extra)
            if status != 200:
                raise AssertionError("SETUP %s: %d" % (uri, status))
            session = hdrs["session"].split(";")[0]
            sizes[control] = []
        request("PLAY", url, ["Session: " + session, "Range: npt=0.000-"])
        deadline = time.monotonic() + seconds
        import select
        while time.monotonic() < deadline:
            ready, _, _ = select.select(socks[0::2], [], [], 0.2)
            for rtp in ready:
                data = rtp.recv(65536)
                sizes[controls[socks.index(rtp) // 2]].append(len(data))
        request("TEARDOWN", url, ["Session: " + session])
    finally:
        conn.close()
        for s in socks:
            s.close()
    return sizes


def config_int(text, section, key):
    cp = configparser.ConfigParser(interpolation=None, strict=False)
    cp.optionxform = str
    cp.read_string(text)
    return int(cp[section][key])


class RivoDevice(unittest.TestCase):
    """One device root with rivo.exe and pusher; CHANGES (section, key) ->
    value and EXTRA (INI text appended) shape the configuration."""
    CHANGES = {}
    EXTRA = ""

    @classmethod
    def setUpClass(cls):
        cls.dev = Device()
        cls.port = free_port()
        udp = 20000 + (cls.port % 20000) // 2 * 2
        try:
            if cls.EXTRA:
                with open(cls.dev.cfg, "a") as f:
                    f.write(cls.EXTRA)
            cls.dev.configure({("SERVER", "ListenPort"): str(cls.port), ("SERVER", "ListenIp"): "127.0.0.1",
                               ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 200),
                               ("SERVER", "LogFile"): "0", ("SERVER", "CacheLimit"): "5", **cls.CHANGES})
        except BaseException:
            cls.dev.close()
            raise
        bin_dir = os.path.join(cls.dev.root, "opt", "app", "bin")
        shutil.copy2(RIVO, os.path.join(bin_dir, "rivo.exe"))
        cls.rivo_log = open(os.path.join(cls.dev.tmp, "rivo.out"), "w+")
        cls.rivo = subprocess.Popen([os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                                    stdin=subprocess.PIPE, stdout=cls.rivo_log, stderr=subprocess.STDOUT,
                                    env=dict(os.environ, DEVICE_ROOT=cls.dev.root), cwd=cls.dev.root)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.rivo.poll() is not None or time.monotonic() > deadline:
                    cls.tearDownClass()
                    raise RuntimeError("rivo.exe did not listen")
                time.sleep(0.05)
        # The default programs push to 127.0.0.1 at ListenPort; the platform
        # logs every picture it encoded (what viewers are held to).
        cls.dev.start(env={"MPP_SIM_FRAMES": "1"})
        # Both programs pushed, each with a key frame in the server's cache.
        deadline = time.monotonic() + 90
        while (cls.dev.output().count("****bReady = TRUE****") < 2 and time.monotonic() < deadline
               and cls.dev.proc.poll() is None):
            time.sleep(0.1)
        ready = cls.dev.output().count("****bReady = TRUE****") >= 2 and all(
            wait_key_frame(cls.port, "rtsp://127.0.0.1:%d/%s" % (cls.port, name), USER, PWD)
            for name in ("ch1-s1", "ch1-s2"))
        if not ready:
            out = cls.dev.output()
            cls.tearDownClass()
            raise RuntimeError("the programs are not served: " + out[-3000:])

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        pushpeer.quit_rivo(cls.rivo)
        cls.rivo_log.close()
        cls.dev.close()

    def url(self, name):
        return "rtsp://%s:%s@127.0.0.1:%d/%s" % (USER, PWD, self.port, name)

    def frame_log(self):
        with open(os.path.join(self.dev.mpp, "frames.log")) as f:
            return f.read()

    def rivo_output(self):
        self.rivo_log.flush()
        with open(self.rivo_log.name, errors="replace") as f:
            return f.read()


@needs(HAVE, "rivo.exe, pusher or ffmpeg missing")
class PusherToRivo(RivoDevice):
    """The default configuration."""

    def test_streams_are_listed(self):
        out = self.dev.output()
        self.assertEqual(out.count("****bReady = TRUE****"), 2, out[-3000:])
        size = re.search(r"push VEChnID=\d+\((\d+)X(\d+)\) to: rtsp://127\.0\.0\.1:%d/ch1-s1" % self.port, out)
        self.assertIsNotNone(size, out[:3000])
        streams, err = probe(self.url("ch1-s1"))
        self.assertEqual(err, "")
        video = [s for s in streams if s["codec_type"] == "video"]
        audio = [s for s in streams if s["codec_type"] == "audio"]
        self.assertEqual([(v["codec_name"], v["width"], v["height"]) for v in video],
                         [("h264", int(size.group(1)), int(size.group(2)))])
        self.assertEqual([a["codec_name"] for a in audio], ["amr_nb"])
        streams, err = probe(self.url("ch1-s2"))
        self.assertEqual([s["codec_name"] for s in streams], ["mjpeg"], err)

    def test_ffmpeg_decodes_over_tcp_and_udp(self):
        # The pictures are placed by a video-only viewer: with more than one
        # stream ffmpeg re-bases its times at every sender report, and on a
        # busy machine a report's mapping moves by the delay of the packet it
        # was taken from.
        procs = {("ch1-s1", "tcp"): decode(self.url("ch1-s1"), "tcp", 10),
                 ("ch1-s1", "udp"): decode(self.url("ch1-s1"), "udp", 10),
                 ("ch1-s1 video", "tcp"): decode(self.url("ch1-s1"), "tcp", 10, "video"),
                 ("ch1-s1 video", "udp"): decode(self.url("ch1-s1"), "udp", 10, "video"),
                 ("ch1-s2", "tcp"): decode(self.url("ch1-s2"), "tcp", 5),
                 ("ch1-s2", "udp"): decode(self.url("ch1-s2"), "udp", 5)}
        fps = config_int(self.dev.config_text(), "VE_CFG0", "FPS")
        chn = int(re.search(r"push VEChnID=(\d+)\(\d+X\d+\) to: rtsp://127\.0\.0\.1:%d/ch1-s1\b" % self.port,
                            self.dev.output()).group(1))
        for (name, transport), p in procs.items():
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, "%s %s: %s" % (name, transport, err))
            self.assertEqual(viewer_errors(err), "", "%s over %s" % (name, transport))
            if name == "ch1-s1 video":
                self.assertEqual(frames(out, "1"), 0, "video only")
                # Every picture the encoder made in the 10 s the viewer saw
                # comes through. A starved machine encodes fewer than the
                # configured rate (the simulated input skips what the encoder
                # missed), so the rate is held only as an upper bound.
                decoded = video_times_ms(out)
                made = produced_in_span(decoded, encoded_ms(self.frame_log(), chn))
                self.assertIsNotNone(made, "%s: frames the encoder did not make: steps %r" % (
                    transport, [round(b - a, 1) for a, b in zip(decoded, decoded[1:])]))
                missed = "missed" in err  # UDP: what a starved ffmpeg did not read is lost
                if transport == "tcp" or not missed:
                    self.assertLessEqual(made - len(decoded), 1, transport)
                else:
                    self.assertGreater(len(decoded), made // 2, "%s: %s" % (transport, err))
                self.assertLessEqual(len(decoded), 10 * fps + fps // 10 + 1, transport)
                self.assertGreater(decoded[-1], 9000, transport)
            elif name == "ch1-s1":
                self.assertGreater(frames(out, "0"), 0, transport)
                # AMR: 20 ms frames, 500 in 10 s; a starved machine loses some
                # input audio (the simulated input drops what pusher missed).
                # The upper bound catches sent-twice audio (1000); on a busy
                # machine ffmpeg's re-basing at sender reports moves the end
                # of its 10 s by a few frames.
                self.assertGreater(frames(out, "1"), 250, transport)
                self.assertLessEqual(frames(out, "1"), 600, transport)
            else:
                self.assertGreater(frames(out, "0"), 20, transport)   # 10 fps for 5 s

    def test_udp_datagrams_fit_an_ethernet_mtu(self):
        # 1500 bytes less the IPv4 and UDP headers: no RTP packet above 1472,
        # and the large pictures' fragments do fill the packets.
        for name in ("ch1-s1", "ch1-s2"):
            sizes = udp_datagram_sizes(self.port, name, 5)
            video = sizes.get("trackID=1", [])
            self.assertGreater(len(video), 50, "%s: %s" % (name, {k: len(v) for k, v in sizes.items()}))
            self.assertLessEqual(max(max(v) for v in sizes.values() if v), 1472, name)
            self.assertGreater(max(video), 1400, name)

    def test_amr_audio_is_the_inputs_tone(self):
        hz, text = tone_hz(self.url("ch1-s1"))
        self.assertIsNotNone(hz, text)
        self.assertAlmostEqual(hz, TONE_HZ[(0, 0)], delta=10, msg=text)

    def test_push_requests_reach_the_server_in_order(self):
        log = self.rivo_output()
        for name in ("ch1-s1", "ch1-s2"):
            self.assertIn("CreateLiveProgram(Uri=/%s)" % name, log)
        # The pusher saw its ANNOUNCE answered (state 7, the upload sent from
        # there) before its PLAY (state 4), once per program.
        states = re.findall(r"change to state: (\d+)", self.dev.output())
        self.assertEqual(states, ["7", "4", "7", "4"])
        self.assertNotIn("PUTCAMCFG not sent", self.dev.output())
        self.assertNotIn("*****error*****", self.dev.output())


@needs(HAVE, "rivo.exe, pusher or ffmpeg missing")
class PusherToRivoG711(RivoDevice):
    """ch1-s2 with its G.711 encoder on, fed by a second input (AI 0-1)."""
    EXTRA = "\n[AI_CHN_CFG1]\nName=LineIn2\nAiDev=0\nAiChn=1\nSourceToken=0\n"
    CHANGES = {("MAIN", "NumAiChnCfgs"): "2", ("PROG_CHN1", "AiEnable"): "1", ("PROG_CHN1", "AiChnCfg"): "1",
               ("PROG_CHN1", "AeCfg"): "1"}

    def test_mjpeg_with_pcmu_over_tcp_and_udp(self):
        streams, err = probe(self.url("ch1-s2"))
        self.assertEqual([(s["codec_type"], s["codec_name"]) for s in streams],
                         [("video", "mjpeg"), ("audio", "pcm_mulaw")], err)
        procs = {t: decode(self.url("ch1-s2"), t, 5) for t in ("tcp", "udp")}
        for transport, p in procs.items():
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, "%s: %s" % (transport, err))
            self.assertEqual(viewer_errors(err), "", transport)
            self.assertGreater(frames(out, "0"), 20, transport)  # 10 fps for 5 s
            self.assertGreater(frames(out, "1"), 0, transport)

    def test_each_program_carries_its_inputs_tone(self):
        for name, tone in (("ch1-s2", TONE_HZ[(0, 1)]), ("ch1-s1", TONE_HZ[(0, 0)])):
            hz, text = tone_hz(self.url(name))
            self.assertIsNotNone(hz, "%s: %s" % (name, text))
            self.assertAlmostEqual(hz, tone, delta=10, msg="%s: %s" % (name, text))


if __name__ == "__main__":
    unittest.main(verbosity=2)
