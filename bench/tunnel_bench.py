#!/usr/bin/python3
"""Cost and capacity of rivo.exe's ENet tunnel against a direct TCP viewer.

Live: a ~4 Mbit/s 720p25 H.264 clip is pushed to rivo.exe with rtsp-push
(real time, as pusher would). In one run, ffmpeg viewers (RTSP over TCP,
-c copy -f framecrc: one line per frame with its size and checksum) watch it
  1. directly over TCP, alone;
  2. through enet-bridge and the ENet tunnel, alone;
  3. both at once: the tunnelled viewer must get every frame, the same
     frames (checksums) as the direct one, without a gap in the timestamps.
For each it prints the stream bytes per second received, the bytes per second
the bridge carried (RTP and interleave headers included), the frames, and
rivo.exe's CPU seconds per viewer-second (above the pusher-only rate measured
first).

Capacity: the same with a program of a much higher rate (--capacity-kbps,
default 32000 for x264, about 27 Mbit/s = 3.4 MB/s as made; GOP 0.4 s so a
new viewer's cached start stays small), each viewer alone.

    bench/tunnel_bench.py [--build DIR] [--seconds 15] [--capacity-kbps 32000]

Not a pass/fail test. Needs ffmpeg and a build with tools/rtsp-push and
tests/enet/enet-bridge."""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 25


def free_port_pair():
    for _ in range(200):
        t, u = socket.socket(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()
    raise RuntimeError("no free port")


def wait_listen(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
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


def make_clip(directory, name, kbps, seconds, gop, noise):
    path = os.path.join(directory, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=%d" % FPS,
                    "-t", str(seconds), "-vf", "noise=alls=%d:allf=t" % noise, "-c:v", "libx264",
                    "-preset", "ultrafast", "-b:v", "%dk" % kbps, "-maxrate", "%dk" % kbps,
                    "-bufsize", "%dk" % (kbps // 12),
                    "-profile:v", "baseline", "-g", str(gop), "-bf", "0", "-x264-params", "repeat-headers=1",
                    "-pix_fmt", "yuv420p", "-f", "h264", path], check=True, timeout=600)
    return path, os.path.getsize(path) * 8 / 1000.0 / seconds


class Viewer:
    """ffmpeg -c copy -f framecrc into a file: (pts, size, checksum) per frame.
    (A file, not a pipe: a reader that falls behind would slow ffmpeg down.)"""

    seq = 0

    def __init__(self, url, seconds, directory):
        Viewer.seq += 1
        self.path = os.path.join(directory, "view%d.crc" % Viewer.seq)
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-rtsp_transport", "tcp",
                                      "-i", url, "-c", "copy", "-t", str(seconds), "-y", "-f", "framecrc", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.started = time.monotonic()

    def finish(self, seconds):
        try:
            _, err = self.proc.communicate(timeout=seconds + 60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.errors = [l for l in err.splitlines() if l.strip()]
        self.rows = []
        tb = (1, 1000)  # "#tb 0: num/den": the stream's time base (90 kHz for H.264 over RTSP)
        if os.path.exists(self.path):
            with open(self.path) as f:
                for line in f:
                    if line.startswith("#tb 0:"):
                        num, den = line.split(":", 1)[1].strip().split("/")
                        tb = (int(num), int(den))
                    parts = [p.strip() for p in line.split(",")]
                    if not line.startswith("#") and len(parts) >= 6:
                        self.rows.append((int(parts[2]), int(parts[4]), parts[5]))
        pts = sorted(set(r[0] for r in self.rows))
        span_ticks = pts[-1] - pts[0] if pts else 0
        self.span = span_ticks * tb[0] / tb[1] + 1.0 / FPS if pts else 0.0
        self.bytes = sum(r[1] for r in self.rows)
        self.rate = self.bytes / self.span if self.span else 0.0
        # Frames missing between the first and the last timestamp (one frame
        # interval each, to the nearest step).
        step = tb[1] / (tb[0] * FPS)
        self.gaps = (int(round(span_ticks / step)) + 1 - len(pts)) if pts else 0
        return self


class Bridge:
    def __init__(self, build, port):
        self.proc = subprocess.Popen([os.path.join(build, "tests", "enet", "enet-bridge"), "-l", "127.0.0.1:0",
                                      "-d", "127.0.0.1:%d" % port], stdout=subprocess.PIPE, text=True)
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        ev = self.wait("listening")
        if not ev:
            raise RuntimeError("enet-bridge did not start")
        self.port = ev["port"]
        self.clients = 0

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.events.append(json.loads(line))
                self.cond.notify_all()

    def wait(self, name, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [e for e in self.events if e.get("event") == name]
                if len(found) >= count:
                    return found[count - 1]
                if time.monotonic() > deadline:
                    return None
                self.cond.wait(0.5)

    def closed(self):
        with self.cond:
            return len([e for e in self.events if e.get("event") == "closed"])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Device:
    def __init__(self, build):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="rivo-tunnel-bench-")
        for d in ("opt/app/bin", "opt/app/cfg", "opt/app/log"):
            os.makedirs(os.path.join(self.root, d))
        shutil.copy(os.path.join(build, "rivo", "rivo.exe"), os.path.join(self.root, "opt/app/bin/rivo.exe"))
        self.port = free_port_pair()
        udp = 30000 + (self.port % 10000) // 2 * 2
        with open(os.path.join(self.root, "opt/app/cfg/radazed.cfg"), "w") as f:
            f.write("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nLogFile=0\nEnableUnet=1\n"
                    "UdpStartPort=%d\nUdpEndPort=%d\nCacheLimit=30\n" % (self.port, udp, udp + 100))
        self.out = open(os.path.join(self.root, "rivo.out"), "w")
        self.server = subprocess.Popen([os.path.join(self.root, "opt/app/bin/rivo.exe"), "-c",
                                        "/opt/app/cfg/radazed.cfg"] + ([] if os.environ.get("BENCH_LOG") else ["-daemond"]), stdout=self.out,
                                       stderr=subprocess.STDOUT, env=dict(os.environ, DEVICE_ROOT=self.root))
        self.pushers = []
        if not wait_listen(self.port, self.server):
            self.close()
            raise RuntimeError("rivo.exe did not start")

    def push(self, name, clip):
        """Starts rtsp-push and waits for "playing"; returns the process."""
        p = subprocess.Popen([os.path.join(self.build, "tools", "rtsp-push"), "-u",
                              "rtsp://127.0.0.1:%d/%s" % (self.port, name), "-i", clip, "-w", "1280", "-h", "720",
                              "-loop"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.pushers.append(p)
        for line in p.stdout:
            if "playing" in line:
                break
        else:
            raise RuntimeError("rtsp-push did not play")
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
        return p

    def close(self):
        for p in self.pushers:
            if p.poll() is None:
                p.terminate()
            p.wait(10)
        self.server.send_signal(signal.SIGTERM)
        try:
            self.server.wait(20)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.out.close()
        shutil.rmtree(self.root, ignore_errors=True)


def window(dev, viewers, seconds):
    """rivo.exe's CPU seconds over the viewing window (after the start)."""
    time.sleep(2)  # the viewers connect and take the cached start
    c0, t0 = cpu_seconds(dev.server.pid), time.monotonic()
    while time.monotonic() - t0 < seconds - 3 and any(v.proc.poll() is None for v in viewers):
        time.sleep(0.25)
    return cpu_seconds(dev.server.pid) - c0, time.monotonic() - t0


def report(name, v, cpu_per, carried=None):
    line = "%-18s stream %5.0f KB/s  frames %3d (timestamp gaps %d)  rivo cpu/viewer-s %.4f" % (
        name, v.rate / 1000.0, len(v.rows), v.gaps, cpu_per)
    if carried is not None:
        line += "  tunnel carried %5.0f KB/s" % (carried / 1000.0)
    if v.errors:
        line += "  errors: %d (%s)" % (len(v.errors), v.errors[0][:80])
    print(line, flush=True)


def carried(bridge, v):
    """Bytes per second the bridge got from the device for its latest client,
    over the viewer's stream time (its cached start included)."""
    bridge.clients += 1
    ev = bridge.wait("closed", bridge.clients)
    return ev["from_device"] / v.span if ev and v.span else 0.0


def measure(dev, bridge, name, seconds, tmp, together):
    """Pusher-only rate, then a direct and a tunnelled viewer alone (and, when
    asked, both at once). Prints one line per viewer."""
    s = seconds
    direct_url = "rtsp://127.0.0.1:%d/%s" % (dev.port, name)
    tunnel_url = "rtsp://127.0.0.1:%d/%s" % (bridge.port, name)
    time.sleep(2)
    c0, t0 = cpu_seconds(dev.server.pid), time.monotonic()
    time.sleep(s - 3)
    base = (cpu_seconds(dev.server.pid) - c0) / (time.monotonic() - t0)
    print("  pusher only: rivo.exe cpu %.4f s/s" % base, flush=True)
    for label, url in (("direct TCP alone", direct_url), ("tunnel alone", tunnel_url)):
        v = Viewer(url, s, tmp)
        cpu, span = window(dev, [v], s)
        v.finish(s)
        report(label, v, (cpu - base * span) / span, carried(bridge, v) if url == tunnel_url else None)
    if not together:
        return
    both = [Viewer(direct_url, s, tmp), Viewer(tunnel_url, s, tmp)]
    cpu, span = window(dev, both, s)
    for v in both:
        v.finish(s)
    report("direct (together)", both[0], (cpu - base * span) / (2 * span))
    report("tunnel (together)", both[1], (cpu - base * span) / (2 * span), carried(bridge, both[1]))
    pts = set(r[0] for r in both[0].rows) & set(r[0] for r in both[1].rows)
    same = sorted((r[0], r[2]) for r in both[0].rows if r[0] in pts) == \
        sorted((r[0], r[2]) for r in both[1].rows if r[0] in pts)
    print("  together: tunnel %d frames, direct %d; the %d frames of both have %s checksums"
          % (len(both[1].rows), len(both[0].rows), len(pts), "equal" if same else "DIFFERENT"), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--capacity-kbps", type=int, default=32000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tmp = tempfile.mkdtemp(prefix="rivo-tunnel-bench-clip-")
    dev = bridge = None
    try:
        live, kbps = make_clip(tmp, "live.h264", 4000, 20, 50, 25)
        # Short GOPs: a new viewer's cached start stays small at a high rate.
        big, big_kbps = make_clip(tmp, "big.h264", args.capacity_kbps, 10, 10, 40)
        dev = Device(build)
        bridge = Bridge(build, dev.port)
        print("live: %.0f kbit/s, 1280x720p%d, GOP 2 s; window %d s" % (kbps, FPS, args.seconds), flush=True)
        pusher = dev.push("ch1-s1", live)
        measure(dev, bridge, "ch1-s1", args.seconds, tmp, True)
        pusher.terminate()
        pusher.wait(10)
        print("capacity: %.0f kbit/s (%.2f MB/s), 1280x720p%d, GOP 0.4 s" % (big_kbps, big_kbps / 8000.0, FPS),
              flush=True)
        dev.push("big-s1", big)
        measure(dev, bridge, "big-s1", args.seconds, tmp, False)
    finally:
        if bridge:
            bridge.stop()
        if dev:
            dev.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
