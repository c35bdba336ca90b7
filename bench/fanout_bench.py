#!/usr/bin/python3
"""Fan-out cost of rivo.exe against its floor and GStreamer's RTSP server.

One 720p25 H.264 clip of about 3 Mbit/s is served three ways:
  rivo   rivo.exe, the clip pushed to it with rtsp-push (real time, as pusher would);
  floor  fanout_floor (bench/fanout_floor.cpp): reads the clip and writes each
         frame once per viewer (TCP: one send of the interleaved frame, UDP: one
         segmented send per frame), the cheapest a fan-out can be;
  gst    a GstRtspServer (shared media, the clip remuxed into MP4).
For every transport and viewer count N, each server is started afresh and N
ffmpeg viewers (-c copy -f null) play it; the script measures the server's CPU
seconds (user + sys of the process) per viewer-second over a window that starts
once the viewers joined (every viewer shows frames in its log and no socket
of the server holds a backlog: rivo.exe replays its cache to a joining viewer,
a cost measured apart by join_bench.py), how many viewers received (at least
90 % of the window's frames), the RTP packets the viewers reported missing, the datagrams the host
dropped at full receive buffers, the server's peak RSS and the load average.
--base DIR adds the rivo.exe of another build ("base", say before a change).
The runs are repeated and the medians compared: rivo/floor and rivo/gst. On a
shared machine the figures move with the load of others: --max-load waits
(at most 10 minutes) before each window until the load average is below L.

    bench/fanout_bench.py [--build DIR] [--seconds 15] [--viewers 50,100]
                          [--transport tcp,udp,http] [--runs 3] [--only rivo,floor,gst]
                          [--rcvbuf BYTES] [--together] [--max-load L] [--base DIR]
                          [--recorders N]
    bench/fanout_bench.py --http-vs-tcp [--viewers 10,50] [--runs 3]

http viewers (-rtsp_transport http: requests Base64 on the POST, media plain on
the GET) play rivo.exe only. --http-vs-tcp measures rivo.exe alone with
interleaved TCP viewers and with RTSP-over-HTTP viewers, and prints the ratio
of their CPU per viewer-second.

--recorders N (at most 4) runs rivo.exe's part twice, without and with N
manual recordings of the program (RECORDEX from one more viewer, whose own
cost is in both runs), and prints the viewer CPU of both. The recordings go to
the recording root of rivo.exe's temporary device root.

Not a pass/fail test. Needs /usr/bin/python3 with gi (GstRtspServer), ffmpeg and
a build with rivo.exe, tools/rtsp-push and bench/fanout_floor."""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 25
SETTLE_MAX = 60     # the joins end well within this, even on a loaded machine
JOIN_BACKLOG = 65536  # bytes a server socket may hold once its viewer caught up
CACHE_LIMIT = 10
# The push account of the bench's rivo.exe: its pusher proves it as the device's does.
PUSH_USER, PUSH_PWD = "pusher", "bench-push"

GST_SERVER = r'''
import sys, gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
port, clip = sys.argv[1], sys.argv[2]
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( filesrc location=%s ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )"
                   % clip)
factory.set_shared(True)

# ffmpeg's PLAY asks for "npt=0.000-": on a seekable file each viewer that
# joins would seek the shared media back to its start, for all the others.
# The media answers that it cannot seek, like a live source.
def not_seekable(pad, info):
    q = info.get_query()
    if q and q.type == Gst.QueryType.SEEKING:
        return Gst.PadProbeReturn.HANDLED  # a fresh seeking query says "not seekable"
    return Gst.PadProbeReturn.OK

def on_configure(factory, media):
    media.get_element().get_by_name("pay0").get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM,
                                                                         not_seekable)

factory.connect("media-configure", on_configure)
server.get_mount_points().add_factory("/ch1-s1", factory)
server.attach(None)
print("ready", flush=True)
GLib.MainLoop().run()
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_base(port):
    """An even UDP range of 600 ports derived from the (free) RTSP port."""
    return 30000 + (port % 10000) // 2 * 2


def wait_listen(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_for_load(limit, seconds=600):
    deadline = time.monotonic() + seconds
    while limit and load_average() >= limit and time.monotonic() < deadline:
        time.sleep(5)


def udp_rcvbuf_drops():
    """Datagrams the host dropped because a receiver's socket buffer was full
    (all of the host: viewers that fall behind, not the server)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    if len(rows) < 2 or "RcvbufErrors" not in rows[0]:
        return 0
    return int(rows[1][rows[0].index("RcvbufErrors")])


def make_clip(directory, seconds):
    path = os.path.join(directory, "bench720.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=%d" % FPS,
                    "-t", str(seconds), "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", "3000k", "-maxrate", "3000k", "-bufsize", "1500k", "-profile:v", "baseline",
                    "-g", "50", "-bf", "0", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p",
                    "-f", "h264", path], check=True, timeout=600)
    # The same stream in MP4 for GStreamer: a raw stream gives its parser no
    # presentation times, and its RTP times then tell a viewer nothing.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-r", str(FPS), "-i", path, "-c", "copy", path + ".mp4"],
                   check=True, timeout=600)
    return path


def stop(proc, sig=signal.SIGTERM):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class RecordingViewer:
    """A viewer over interleaved TCP that asks for n manual recordings of the
    program (RECORDEX), reading and dropping its media meanwhile."""

    def __init__(self, url, n):
        self.url = url
        self.sock = socket.create_connection(("127.0.0.1", urllib.parse.urlsplit(url).port), timeout=10)
        self.cseq = 0
        self.buf = b""
        try:
            self.request("DESCRIBE", ["Accept: application/sdp"])
            session = self.request("SETUP", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"], "/trackID=1")
            self.session = re.search(r"Session: *([^;\r\n]+)", session).group(1)
            self.request("PLAY", ["Session: " + self.session])
            for _ in range(n):
                answer = self.request("RECORDEX", ["Session: " + self.session, "ActionParam: EventType=3"])
                if not answer.startswith("RTSP/1.0 200 OK"):
                    raise RuntimeError("RECORDEX: " + answer.splitlines()[0])
        except Exception:
            self.sock.close()
            raise
        self.running = True
        self.thread = threading.Thread(target=self.drain, daemon=True)
        self.thread.start()

    def request(self, method, headers, suffix=""):
        self.cseq += 1
        text = "%s %s%s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, self.url, suffix, self.cseq,
                                                          "".join(h + "\r\n" for h in headers))
        self.sock.sendall(text.encode())
        while True:
            while self.buf[:1] == b"$" and len(self.buf) >= 4 and len(self.buf) >= 4 + int.from_bytes(
                    self.buf[2:4], "big"):
                self.buf = self.buf[4 + int.from_bytes(self.buf[2:4], "big"):]
            if self.buf[:1] != b"$" and b"\r\n\r\n" in self.buf:
                head, _, self.buf = self.buf.partition(b"\r\n\r\n")
                n = int((re.search(rb"Content-Length: *(\d+)", head, re.I) or [0, b"0"])[1])
                while len(self.buf) < n:
                    self.buf += self.sock.recv(65536)
                self.buf = self.buf[n:]
                return head.decode("latin-1")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("closed")
            self.buf += chunk

    def drain(self):
        self.sock.settimeout(1)
        while self.running:
            try:
                if not self.sock.recv(1 << 16):
                    return
            except socket.timeout:
                pass
            except OSError:
                return

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


class Rivo:
    name = "rivo"

    def __init__(self, build, clip, name="rivo", recorders=None):
        """recorders: None, no recording viewer; else a RecordingViewer
        asking for that many manual recordings (0: none)."""
        self.name = name
        self.root = tempfile.mkdtemp(prefix="rivo-bench-")
        for d in ("opt/app/bin", "opt/app/cfg", "opt/app/log", "record"):
            os.makedirs(os.path.join(self.root, d))
        exe = os.path.join(self.root, "opt/app/bin/rivo.exe")
        shutil.copy(os.path.join(build, "rivo", "rivo.exe"), exe)
        self.port = free_port()
        udp = udp_base(self.port)
        with open(os.path.join(self.root, "opt/app/cfg/radazed.cfg"), "w") as f:
            # The device's settings (RTCP on, a 10 s cache), open to the bench's viewers.
            f.write("[MAIN]\nAnnounceUser=%s\nAnnouncePwd=%s\n"
                    "[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nConnectLimit=300\nLogFile=0\n"
                    "UdpStartPort=%d\nUdpEndPort=%d\nCacheLimit=%d\nLiveTime=10\nEnableRtcp=1\n"
                    "SessionBufSize=16384\n[STORAGE]\nRecordEnable=%d\nRecordPath=/record\n"
                    % (PUSH_USER, PUSH_PWD, self.port, udp, udp + 600, CACHE_LIMIT, 0 if recorders is None else 1))
        self.pusher = self.recorder = None
        self.proc = subprocess.Popen([exe, "-c", "/opt/app/cfg/radazed.cfg", "-daemond"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, DEVICE_ROOT=self.root))
        try:
            if not wait_listen(self.port, self.proc):
                raise RuntimeError("rivo.exe did not start")
            self.pusher = subprocess.Popen([os.path.join(build, "tools", "rtsp-push"), "-u", self.url(), "-i", clip,
                                            "-user", PUSH_USER, "-pwd", PUSH_PWD, "-w", "1280", "-h", "720", "-b", "3000", "-loop"],
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            deadline = time.monotonic() + 30
            while self.pusher.stdout.readline().strip() != "playing":
                if time.monotonic() > deadline or self.pusher.poll() is not None:
                    raise RuntimeError("rtsp-push did not start playing")
            if recorders is not None:
                self.recorder = RecordingViewer(self.url(), recorders)
            # The cache has grown to its size (1.25 x CacheLimit): the window
            # measures no start-up.
            time.sleep(CACHE_LIMIT * 1.25 + 1)
        except Exception:
            self.close()
            raise

    def url(self):
        return "rtsp://127.0.0.1:%d/ch1-s1" % self.port

    def close(self):
        if self.recorder:
            self.recorder.close()
        stop(self.pusher)
        if self.pusher:
            self.pusher.stdout.close()
        stop(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


class Floor:
    name = "floor"

    def __init__(self, build, clip):
        self.port = free_port()
        self.proc = subprocess.Popen([os.path.join(build, "bench", "fanout_floor"), "-p", str(self.port), "-i", clip,
                                      "-udp", str(udp_base(self.port))],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready" or not wait_listen(self.port, self.proc):
            self.close()
            raise RuntimeError("fanout_floor did not start")

    def url(self):
        return "rtsp://127.0.0.1:%d/ch1-s1" % self.port

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()


class Gst:
    name = "gst"

    def __init__(self, build, clip):
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", GST_SERVER, str(self.port), clip + ".mp4"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "ready" or not wait_listen(self.port, self.proc):
            self.close()
            raise RuntimeError("the GStreamer RTSP server did not start")

    def url(self):
        return "rtsp://127.0.0.1:%d/ch1-s1" % self.port

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()


SERVERS = {"rivo": Rivo, "floor": Floor, "gst": Gst}
COLUMNS = ("rivo", "base", "floor", "gst")


def run_viewers(url, count, seconds, transport, rcvbuf, logs):
    """Starts the viewers, each logging into a file of its own under logs
    (a file, not a pipe: a chatty viewer never blocks on its log)."""
    procs = []
    extra = ["-buffer_size", str(rcvbuf)] if transport == "udp" and rcvbuf else []
    os.makedirs(logs, exist_ok=True)
    for i in range(count):
        path = os.path.join(logs, "v%03d.err" % i)
        with open(path, "w") as err:
            # -timeout: a viewer whose server went quiet ends after 5 s.
            p = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-v", "warning", "-stats",
                                  "-timeout", "5000000", "-rtsp_transport", transport] + extra +
                                 ["-i", url, "-c", "copy", "-t", str(seconds), "-f", "null", "-"],
                                 stdout=subprocess.DEVNULL, stderr=err)
        p.log = path
        procs.append(p)
    return procs


def collect(procs, seconds):
    receiving = missed = 0
    deadline = time.monotonic() + seconds + 60
    for p in procs:
        try:
            p.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        with open(p.log, errors="replace") as f:
            err = f.read()
        frames = [int(x) for x in re.findall(r"frame=\s*(\d+)", err)]
        if frames and frames[-1] >= 0.9 * seconds * FPS:
            receiving += 1
        missed += missed_packets(err)
    return receiving, missed


def missed_packets(log_text):
    """The RTP packets a viewer's log says it missed."""
    return sum(int(x) for x in re.findall(r"missed (\d+) packets", log_text))


def frames_shown(path):
    """The last frame count a viewer's progress lines show (-1: none yet)."""
    with open(path, errors="replace") as f:
        frames = re.findall(r"frame=\s*(\d+)", f.read())
    return int(frames[-1]) if frames else -1


def tcp_backlogs(pids):
    """The largest send queue of any TCP socket of each process."""
    out = subprocess.run(["ss", "-tnpH"], capture_output=True, text=True, timeout=30).stdout
    most = {pid: 0 for pid in pids}
    for line in out.splitlines():
        fields = line.split()
        for pid in pids:
            if len(fields) > 2 and "pid=%d," % pid in line:
                most[pid] = max(most[pid], int(fields[2]))
    return most


def wait_joined(servers, procs):
    """Until every viewer shows frames and no server socket holds a backlog,
    twice in a row; the seconds it took (None: not within SETTLE_MAX)."""
    start = time.monotonic()
    calm = 0
    while time.monotonic() - start < SETTLE_MAX:
        shown = all(frames_shown(p.log) > 0 for group in procs.values() for p in group)
        backlog = max(tcp_backlogs([s.proc.pid for s in servers]).values()) if shown else None
        calm = calm + 1 if shown and backlog < JOIN_BACKLOG else 0
        if calm == 2:
            return time.monotonic() - start
        time.sleep(0.5)
    return None


def measure(servers, n, window, transport, rcvbuf, logs):
    """One window: N viewers on each of the servers at the same time, their
    logs under logs (emptied first). A result dict per server name."""
    load0 = load_average()
    drops0 = udp_rcvbuf_drops()
    shutil.rmtree(logs, ignore_errors=True)
    procs = {s.name: run_viewers(s.url(), n, SETTLE_MAX + window + 10, transport, rcvbuf,
                                 os.path.join(logs, s.name))
             for s in servers}
    try:
        joined = wait_joined(servers, procs)
        c0 = {s.name: cpu_seconds(s.proc.pid) for s in servers}
        f0 = {name: [frames_shown(p.log) for p in group] for name, group in procs.items()}
        t0 = time.monotonic()
        peak = {s.name: 0 for s in servers}
        while True:
            for s in servers:
                peak[s.name] = max(peak[s.name], rss_kb(s.proc.pid))
            left = window - (time.monotonic() - t0)
            if left <= 0:
                break
            time.sleep(min(0.5, left))
        c1 = {s.name: cpu_seconds(s.proc.pid) for s in servers}
        t1 = time.monotonic()
        # The progress lines come every half second: the counts at the end
        # are read a moment later so that they cover the whole window.
        time.sleep(1)
        f1 = {name: [frames_shown(p.log) for p in group] for name, group in procs.items()}
        load1 = load_average()
    finally:
        for p in (p for group in procs.values() for p in group):
            if p.poll() is None:
                p.kill()
            p.wait()
    drops = udp_rcvbuf_drops() - drops0
    rows = {}
    for s in servers:
        got = sum(1 for a, b in zip(f0[s.name], f1[s.name]) if a >= 0 and b - a >= 0.9 * (t1 - t0) * FPS)
        missed = 0
        for p in procs[s.name]:
            with open(p.log, errors="replace") as f:
                missed += missed_packets(f.read())
        rows[s.name] = {"per": (c1[s.name] - c0[s.name]) / (n * (t1 - t0)), "receiving": got, "missed": missed,
                        "drops": drops, "rss": peak[s.name], "load": (load0 + load1) / 2, "joined": joined}
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=int, default=15, help="measuring window")
    ap.add_argument("--viewers", help="viewer counts (default 50,100; 10,50 with --http-vs-tcp)")
    ap.add_argument("--transport", default="tcp,udp")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="rivo,floor,gst")
    ap.add_argument("--rcvbuf", type=int, default=2097152,
                    help="UDP receive buffer of each viewer (0: ffmpeg's default); a loaded host "
                         "would otherwise drop datagrams of viewers it does not schedule in time")
    ap.add_argument("--together", action="store_true",
                    help="run the servers of a window at the same time, each with its own N viewers: "
                         "on a shared machine they then see the same load")
    ap.add_argument("--base", help="a build whose rivo.exe runs too, as \"base\"")
    ap.add_argument("--max-load", type=float, default=0, help="wait for a load average below this")
    ap.add_argument("--http-vs-tcp", action="store_true",
                    help="rivo.exe alone, interleaved TCP against RTSP-over-HTTP viewers")
    ap.add_argument("--recorders", type=int, default=0, choices=range(0, 5),
                    help="rivo.exe also with this many manual recordings of the program")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    counts = [int(x) for x in (a.viewers or ("10,50" if a.http_vs_tcp else "50,100")).split(",")]
    transports = ["tcp", "http"] if a.http_vs_tcp else a.transport.split(",")
    names = ["rivo"] if a.http_vs_tcp else a.only.split(",")
    if any(t not in ("tcp", "udp", "http") for t in transports) or any(s not in SERVERS for s in names):
        ap.error("transports are tcp, udp, http; servers rivo, floor, gst")
    servers_of = dict(SERVERS)
    if a.base:
        base = os.path.abspath(a.base)
        servers_of["base"] = lambda _build, clip: Rivo(base, clip, "base")
        names.append("base")
    recording = "rivo+%drec" % a.recorders
    if a.recorders:
        if "rivo" not in names:
            ap.error("--recorders measures rivo")
        # Both have the recording viewer; only its recordings differ.
        servers_of["rivo"] = lambda build, clip: Rivo(build, clip, "rivo", 0)
        servers_of[recording] = lambda build, clip: Rivo(build, clip, recording, a.recorders)
        names.insert(names.index("rivo") + 1, recording)
    results = {}  # (transport, n, server) -> [result]
    tmp = tempfile.mkdtemp(prefix="fanout-bench-")
    try:
        # The GStreamer server passes through the file once per start, at
        # times faster than real time while viewers join: a clip that ends
        # within a window ends its viewers early.
        clip = make_clip(tmp, SETTLE_MAX + a.seconds + 70)
        for run in range(a.runs):
            for transport in transports:
                for n in counts:
                    # The order turns from run to run: a load that drifts hits each server.
                    order = names[run % len(names):] + names[:run % len(names)]
                    if transport == "http":  # the floor and the GStreamer server here speak no tunnel
                        order = [name for name in order if name not in ("floor", "gst")]
                        if not order:
                            continue
                    for group in [order] if a.together else [[name] for name in order]:
                        wait_for_load(a.max_load)
                        servers = []
                        try:
                            for name in group:
                                servers.append(servers_of[name](build, clip))
                            rows = measure(servers, n, a.seconds, transport, a.rcvbuf, os.path.join(tmp, "viewers"))
                        finally:
                            for server in servers:
                                server.close()
                        for name in group:
                            r = rows[name]
                            results.setdefault((transport, n, name), []).append(r)
                            print("run %d %-3s %-9s N=%-3d cpu/viewer-s=%.3fe-3  receiving=%d/%d  missed=%d  "
                                  "rcvbuf-drops=%d  rss=%d KiB  load=%.1f  joined in %s"
                                  % (run + 1, transport, name, n, r["per"] * 1e3, r["receiving"], n, r["missed"],
                                     r["drops"], r["rss"], r["load"],
                                     "%.1f s" % r["joined"] if r["joined"] is not None else "-"), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    def median(transport, n, name):
        rows = results.get((transport, n, name))
        return statistics.median(r["per"] for r in rows) if rows else None

    def ratio(x, y):
        return "%.2f" % (x / y) if x and y else "-"

    shown = [c for c in COLUMNS if c in names] + [c for c in names if c not in COLUMNS]
    width = max([8] + [len(c) + 1 for c in shown])
    pairs = [(x, y) for x, y in (("rivo", "floor"), ("rivo", "gst"), ("base", "floor"), ("base", "gst"))
             if x in names and y in names]
    print("\nmedians of %d runs, CPU seconds per viewer-second (x 1e-3), %d s windows" % (a.runs, a.seconds))
    print("%-4s %-4s " % ("tr", "N") + "".join("%-*s" % (width, c) for c in shown) +
          "".join("%-11s" % ("%s/%s" % p) for p in pairs) + "receiving per run (%s), load" % " | ".join(shown))
    for transport in transports:
        for n in counts:
            m = {name: median(transport, n, name) for name in shown}
            recv = " | ".join(",".join(str(r["receiving"]) for r in results.get((transport, n, name), []))
                              for name in shown)
            loads = [r["load"] for name in names for r in results.get((transport, n, name), [])] or [0]
            print("%-4s %-4d " % (transport, n) +
                  "".join("%-*s" % (width, "%.3f" % (m[c] * 1e3) if m[c] else "-") for c in shown) +
                  "".join("%-11s" % ratio(m[x], m[y]) for x, y in pairs) +
                  "%s of %d, load %.0f-%.0f" % (recv, n, min(loads), max(loads)))
    if a.http_vs_tcp:
        print("\nN    http/tcp (rivo.exe)")
        for n in counts:
            print("%-4d %s" % (n, ratio(median("http", n, "rivo"), median("tcp", n, "rivo"))))
    if recording in names:
        print("\ntr   N    rivo cpu/viewer-s (x 1e-3)  with %d recordings   ratio" % a.recorders)
        for transport in transports:
            for n in counts:
                m = [median(transport, n, name) for name in ("rivo", recording)]
                print("%-4s %-4d %-27s %-19s %s" % (transport, n, *("%.3f" % (x * 1e3) if x else "-" for x in m),
                                                    ratio(m[1], m[0])))
    return 0


def on_term(signum, frame):
    # Unwinds like Ctrl-C: every server, viewer and temporary directory goes.
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started in the background
    sys.exit(main())
