"""A live device for the benchmarks: rivo.exe and pusher on one device root
with the simulated media platform, one program enabled, and a small RTSP
viewer (TCP interleaved, Basic auth) that stamps each packet's arrival with
time.monotonic_ns(), the clock the platform stamps its pictures with."""
import base64
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "doduru2", "tests"))
import pushpeer  # noqa: E402

USER, PWD = "admin", "admin"  # SuperUser of the default configuration
PROGRAMS = {"ch1-s1": "PROG_CHN0", "ch1-s2": "PROG_CHN1"}
# Encoder size: resolution name (sensor type 1) and the rate the default
# configuration's RES_SPEC gives it, in kbit/s.
SIZES = {"640x480": ("4CIF", 768), "1280x720": ("1.0MEGA", 1536)}


def encoder_changes(size):
    name, kbps = SIZES[size]
    return {("VE_CFG0", "Resolution"): name, ("VE_CFG0", "Bitrate"): str(kbps)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LiveDevice:
    """rivo.exe and pusher running `stream` only, its encoder at `size`."""

    def __init__(self, build, stream, size="640x480", frame_log=False, extra=None):
        pushpeer.PUSHER = os.path.join(build, "doduru2", "pusher")
        rivo = os.path.join(build, "rivo", "rivo.exe")
        if frame_log:
            os.environ["MPP_SIM_FRAMES"] = "1"
        else:
            os.environ.pop("MPP_SIM_FRAMES", None)
        self.dev = pushpeer.Device()
        self.port = free_port()
        udp = 20000 + (self.port % 20000) // 2 * 2
        changes = {("SERVER", "ListenPort"): str(self.port), ("SERVER", "ListenIp"): "127.0.0.1",
                   ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 200),
                   ("SERVER", "LogFile"): "0"}
        for name, section in PROGRAMS.items():
            changes[(section, "ProgEnable")] = "1" if name == stream else "0"
        if stream == "ch1-s1":
            changes.update(encoder_changes(size))
        changes.update(extra or {})  # the caller's own settings on top
        self.dev.configure(changes)
        bin_dir = os.path.join(self.dev.root, "opt", "app", "bin")
        shutil.copy2(rivo, os.path.join(bin_dir, "rivo.exe"))
        self.rivo_out = open(os.path.join(self.dev.tmp, "rivo.out"), "w")
        self.rivo = subprocess.Popen([os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                                     stdin=subprocess.PIPE, stdout=self.rivo_out, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, DEVICE_ROOT=self.dev.root), cwd=self.dev.root)
        self.stream = stream
        try:
            self._wait(self._listening, 10, "rivo.exe did not listen")
            self.dev.start()
            self._wait(lambda: "****bReady = TRUE****" in self.dev.output(), 30, "pusher did not get ready")
            m = re.search(r"push VEChnID=\d+\((\d+)X(\d+)\)", self.dev.output())
            self.size = "%sx%s" % m.groups() if m else "?"
        except Exception:
            self.close()
            raise

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def _wait(self, cond, seconds, what):
        deadline = time.monotonic() + seconds
        while not cond():
            if time.monotonic() > deadline or self.rivo.poll() is not None or \
                    (self.dev.proc and self.dev.proc.poll() is not None):
                raise RuntimeError(what)
            time.sleep(0.05)

    def url(self):
        return "rtsp://127.0.0.1:%d/%s" % (self.port, self.stream)

    def pusher_pid(self):
        return self.dev.proc.pid

    def pusher_output(self):
        return self.dev.output()

    def frame_log(self):
        with open(os.path.join(self.dev.mpp, "frames.log")) as f:
            return f.read()

    def close(self):
        self.dev.stop()
        pushpeer.quit_rivo(self.rivo)
        self.rivo_out.close()
        self.dev.close()


class Viewer:
    """DESCRIBE, SETUP of every track (interleaved 2i, 2i+1), PLAY. packets()
    then yields (arrival ns, channel, RTP packet) until the time is up."""

    def __init__(self, url, timeout=10):
        self.url = url
        self.sock = socket.create_connection(re.match(r"rtsp://([^:/]+):(\d+)", url).groups(), timeout=timeout)
        self.buf = b""
        self.cseq = 0
        self.session = None
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (USER, PWD)).encode()).decode()
        head, sdp = self.request("DESCRIBE", url, "Accept: application/sdp\r\n")
        base = self.header(head, "content-base") or url
        self.tracks = []  # (media, rtpmap, control URL)
        for media in sdp.split("\nm=")[1:]:
            rtpmap = re.search(r"a=rtpmap:\d+ ([^\r\n]+)", media)
            ctl = re.search(r"a=control:([^\r\n]+)", media).group(1)
            if not ctl.startswith("rtsp://"):
                ctl = base.rstrip("/") + "/" + ctl
            self.tracks.append((media.split()[0], rtpmap.group(1) if rtpmap else "", ctl))
        for i, (_, _, ctl) in enumerate(self.tracks):
            head, _ = self.request("SETUP", ctl, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n"
                                   % (2 * i, 2 * i + 1))
            self.session = self.session or self.header(head, "session").split(";")[0]
        self.play_ns = time.monotonic_ns()
        self.request("PLAY", url, "Range: npt=0.000-\r\n")

    @staticmethod
    def header(head, name):
        m = re.search(r"^%s:\s*(.*?)\s*$" % name, head, re.I | re.M)
        return m.group(1) if m else None

    def request(self, method, uri, extra=""):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\nAuthorization: %s\r\n%s%s\r\n" % (
            method, uri, self.cseq, self.auth, "Session: %s\r\n" % self.session if self.session else "", extra)
        self.sock.sendall(text.encode())
        while True:
            unit = self._unit()
            if unit and unit[0] == "text" and unit[1].startswith("RTSP/"):
                head, body = unit[1], unit[2]
                if " 200 " not in head.split("\r\n", 1)[0]:
                    raise RuntimeError("%s answered: %s" % (method, head.split("\r\n", 1)[0]))
                return head, body.decode("latin-1")

    def _fill(self):
        data = self.sock.recv(262144)
        self.stamp = time.monotonic_ns()
        if not data:
            raise EOFError("the server closed the connection")
        self.buf += data

    def _take(self):
        """The next complete unit of the buffer: ("frame", channel, data) or
        ("text", head, body); None when it is not complete yet."""
        b = self.buf
        if b[:1] == b"$":
            if len(b) >= 4:
                n = struct.unpack(">H", b[2:4])[0]
                if len(b) >= 4 + n:
                    self.buf = b[4 + n:]
                    return ("frame", b[1], b[4:4 + n])
        elif b:
            end = b.find(b"\r\n\r\n")
            if end >= 0:
                head = b[:end].decode("latin-1")
                n = int(self.header(head, "content-length") or 0)
                if len(b) >= end + 4 + n:
                    self.buf = b[end + 4 + n:]
                    return ("text", head, b[end + 4:end + 4 + n])
        return None

    def _unit(self):
        unit = self._take()
        if unit is None:
            self._fill()
        return unit

    def packets(self, seconds):
        """Yields (arrival ns, channel, packet) of every interleaved frame for
        `seconds`; the arrival is the time of the read that completed it."""
        end = time.monotonic() + seconds
        self.sock.settimeout(1)
        while time.monotonic() < end:
            unit = self._take()
            if unit is None:
                try:
                    self._fill()
                except socket.timeout:
                    pass
            elif unit[0] == "frame":
                yield self.stamp, unit[1], unit[2]

    def close(self):
        try:
            self.request("TEARDOWN", self.url)
        except (OSError, RuntimeError, EOFError):
            pass
        self.sock.close()

