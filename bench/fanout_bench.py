#!/usr/bin/python3
"""Fan-out cost of rivo.exe against GStreamer's RTSP server.

A 720p25 H.264 clip of about 3 Mbit/s is pushed to rivo.exe with rtsp-push
(real time, as pusher would) and served by a GstRtspServer (shared media, the
same clip from a file). For N = 1, 10, 50, 100 ffmpeg viewers (-c copy -f null,
RTSP over TCP by default) the script measures over the viewing window the
server's CPU seconds per viewer-second, how many viewers received at least 90 %
of the frames, the RTP packets the viewers reported missing, the datagrams the
host dropped at full receive buffers (UDP: viewers that fell behind), and the
server's peak RSS.

    bench/fanout_bench.py [--build DIR] [--seconds 15] [--viewers 1,10,50,100]
                          [--transport tcp|udp|http] [--only rivo|gst]
    bench/fanout_bench.py --http-vs-tcp [--viewers 10,50]

--http-vs-tcp measures rivo.exe alone with interleaved TCP viewers, then with
RTSP-over-HTTP viewers (-rtsp_transport http: requests Base64 on the POST,
media plain on the GET), and prints the ratio of their CPU per viewer-second.

Not a pass/fail test. Needs /usr/bin/python3 with gi (GstRtspServer), ffmpeg."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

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
factory.set_launch("( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )" % clip)
factory.set_shared(True)
server.get_mount_points().add_factory("/ch1-s1", factory)
server.attach(None)
print("ready", flush=True)
GLib.MainLoop().run()
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-t", str(seconds), "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", "3000k", "-maxrate", "3000k", "-bufsize", "1500k", "-profile:v", "baseline",
                    "-g", "50", "-bf", "0", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p",
                    "-f", "h264", path], check=True, timeout=300)
    return path


def run_viewers(url, count, seconds, transport):
    procs = []
    for _ in range(count):
        procs.append(subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-v", "warning", "-stats",
                                       "-rtsp_transport", transport, "-i", url, "-c", "copy", "-t", str(seconds),
                                       "-f", "null", "-"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    return procs


def collect(procs, seconds, fps):
    receiving = missed = 0
    for p in procs:
        try:
            _, err = p.communicate(timeout=seconds + 60)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
        frames = [int(x) for x in re.findall(r"frame=\s*(\d+)", err)]
        if frames and frames[-1] >= 0.9 * seconds * fps:
            receiving += 1
        missed += sum(int(x) for x in re.findall(r"missed (\d+) packets", err))
    return receiving, missed


def measure(name, pid, url, counts, seconds, transport, fps=25):
    rows = []
    for n in counts:
        time.sleep(2)
        drops0 = udp_rcvbuf_drops()
        procs = run_viewers(url, n, seconds, transport)
        # The window starts once the viewers had time to connect.
        time.sleep(2)
        c0, t0, peak = cpu_seconds(pid), time.monotonic(), 0
        while time.monotonic() - t0 < seconds - 3 and any(p.poll() is None for p in procs):
            peak = max(peak, rss_kb(pid))
            time.sleep(0.5)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        peak = max(peak, rss_kb(pid))
        receiving, missed = collect(procs, seconds, fps)
        drops = udp_rcvbuf_drops() - drops0
        per = (c1 - c0) / (n * (t1 - t0)) if t1 > t0 else 0.0
        rows.append((name, n, per, receiving, missed, peak))
        print("%-6s N=%-3d cpu/viewer-s=%.5f  receiving=%d/%d  missed=%d  rcvbuf-drops=%d  rss=%d KiB"
              % (name, n, per, receiving, n, missed, drops, peak), flush=True)
    return rows


def bench_rivo(build, clip, counts, seconds, transport):
    root = tempfile.mkdtemp(prefix="rivo-bench-")
    for d in ("opt/app/bin", "opt/app/cfg", "opt/app/log"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(build, "rivo", "rivo.exe"), os.path.join(root, "opt/app/bin/rivo.exe"))
    port = free_port()
    udp = 30000 + (port % 10000) // 2 * 2
    with open(os.path.join(root, "opt/app/cfg/radazed.cfg"), "w") as f:
        f.write("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nConnectLimit=300\nLogFile=0\n"
                "UdpStartPort=%d\nUdpEndPort=%d\nCacheLimit=10\nLiveTime=10\n" % (port, udp, udp + 600))
    server = subprocess.Popen([os.path.join(root, "opt/app/bin/rivo.exe"), "-c", "/opt/app/cfg/radazed.cfg",
                               "-daemond"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, DEVICE_ROOT=root))
    pusher = None
    try:
        if not wait_listen(port, server):
            raise RuntimeError("rivo.exe did not start")
        pusher = subprocess.Popen([os.path.join(build, "tools", "rtsp-push"), "-u",
                                   "rtsp://127.0.0.1:%d/ch1-s1" % port, "-i", clip, "-w", "1280", "-h", "720",
                                   "-b", "3000", "-loop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        return measure("rivo", server.pid, "rtsp://127.0.0.1:%d/ch1-s1" % port, counts, seconds, transport)
    finally:
        if pusher:
            pusher.terminate()
            pusher.wait(timeout=10)
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


def bench_gst(clip, counts, seconds, transport):
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-c", GST_SERVER, str(port), clip],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if server.stdout.readline().strip() != "ready" or not wait_listen(port, server):
            raise RuntimeError("the GStreamer RTSP server did not start")
        return measure("gst", server.pid, "rtsp://127.0.0.1:%d/ch1-s1" % port, counts, seconds, transport)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdout.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--viewers", default="1,10,50,100")
    ap.add_argument("--transport", default="tcp", choices=("tcp", "udp", "http"))
    ap.add_argument("--http-vs-tcp", action="store_true")
    ap.add_argument("--only", choices=("rivo", "gst"))
    a = ap.parse_args()
    counts = [int(x) for x in a.viewers.split(",")]
    tmp = tempfile.mkdtemp(prefix="fanout-bench-")
    if a.http_vs_tcp:
        try:
            clip = make_clip(tmp, (a.seconds + 8) * len(counts) + 10)
            tcp = bench_rivo(os.path.abspath(a.build), clip, counts, a.seconds, "tcp")
            http = bench_rivo(os.path.abspath(a.build), clip, counts, a.seconds, "http")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        print("\nN    tcp cpu/viewer-s    http cpu/viewer-s   ratio http/tcp")
        for t, h in zip(tcp, http):
            print("%-4d %-19.5f %-19.5f %.2f" % (t[1], t[2], h[2], h[2] / t[2] if t[2] else 0.0))
        return 0
    try:
        # Long enough for the GStreamer server's single pass through the file.
        clip = make_clip(tmp, (a.seconds + 8) * len(counts) + 10)
        rivo = [] if a.only == "gst" else bench_rivo(os.path.abspath(a.build), clip, counts, a.seconds, a.transport)
        gst = [] if a.only == "rivo" else bench_gst(clip, counts, a.seconds, a.transport)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if rivo and gst:
        print("\nN    rivo cpu/viewer-s   gst cpu/viewer-s   ratio gst/rivo")
        for r, g in zip(rivo, gst):
            print("%-4d %-19.5f %-18.5f %.2f" % (r[1], r[2], g[2], g[2] / r[2] if r[2] else 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
