#!/usr/bin/python3
"""Cost of file viewers: rivo.exe serving one RVF recording as a file program
(every viewer gets a reader of its own) against GStreamer's RTSP server
serving the same clip from a file with a non-shared factory (a pipeline per
viewer), in the same run.

A 720p25 H.264 clip of about 3 Mbit/s is written into a recording with
rvftool. For N = 10 and 50 ffmpeg viewers (-c copy -f null, RTSP over TCP and
over UDP) the script measures over the viewing window the server's CPU
seconds per viewer-second, how many viewers received at least 90 % of the
frames, and the server's RSS per viewer (peak RSS less the RSS before the
viewers came, divided by N).

    bench/fileview_bench.py [--build DIR] [--seconds 15] [--viewers 10,50]
                            [--transports tcp,udp] [--only rivo|gst]

Not a pass/fail test. Needs /usr/bin/python3 with gi (GstRtspServer), ffmpeg."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fanout_bench import collect, cpu_seconds, free_port, rss_kb, run_viewers, wait_listen  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDING = "/record/ch1-s1/20240101/M000000.rvf"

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
factory.set_shared(False)
server.get_mount_points().add_factory("/clip", factory)
server.attach(None)
print("ready", flush=True)
GLib.MainLoop().run()
'''


def make_clip(directory, seconds):
    """720p25 at about 3 Mbit/s, four slices a picture (a stored NAL unit
    holds at most 64 KiB)."""
    path = os.path.join(directory, "bench720.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-t", str(seconds), "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", "3000k", "-maxrate", "3000k", "-bufsize", "1500k", "-profile:v", "baseline",
                    "-g", "50", "-bf", "0", "-x264-params", "repeat-headers=1:slices=4", "-pix_fmt", "yuv420p",
                    "-f", "h264", path], check=True, timeout=300)
    return path


def measure(name, pid, url, n, seconds, transport):
    time.sleep(1)
    rss0 = rss_kb(pid)
    logs = tempfile.mkdtemp(prefix="fileview-logs-")
    procs = run_viewers(url, n, seconds, transport, 0, logs)
    time.sleep(2)  # the viewers connect
    c0, t0, peak = cpu_seconds(pid), time.monotonic(), 0
    while time.monotonic() - t0 < seconds - 3 and any(p.poll() is None for p in procs):
        peak = max(peak, rss_kb(pid))
        time.sleep(0.5)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    peak = max(peak, rss_kb(pid))
    receiving, missed = collect(procs, seconds)
    shutil.rmtree(logs, ignore_errors=True)
    per = (c1 - c0) / (n * (t1 - t0)) if t1 > t0 else 0.0
    per_rss = max(0, peak - rss0) / n
    print("%-5s %s N=%-3d cpu/viewer-s=%.5f  receiving=%d/%d  missed=%d  rss/viewer=%.0f KiB (peak %d KiB)"
          % (name, transport, n, per, receiving, n, missed, per_rss, peak), flush=True)
    return per, per_rss


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def bench_rivo(build, clip, counts, seconds, transports):
    root = tempfile.mkdtemp(prefix="rivo-fileview-bench-")
    for d in ("opt/app/bin", "opt/app/cfg", "opt/app/log", "record", "tmp"):
        os.makedirs(os.path.join(root, d))
    env = dict(os.environ, DEVICE_ROOT=root)
    shutil.copy(clip, os.path.join(root, "tmp/clip.h264"))  # rvftool takes device paths
    subprocess.run([os.path.join(build, "tools", "rvftool"), "write-h264", "/tmp/clip.h264", RECORDING], check=True,
                   env=env, stdout=subprocess.DEVNULL, timeout=300)
    os.unlink(os.path.join(root, "tmp/clip.h264"))
    shutil.copy(os.path.join(build, "rivo", "rivo.exe"), os.path.join(root, "opt/app/bin/rivo.exe"))
    port = free_port()
    udp = 30000 + (port % 10000) // 2 * 2
    with open(os.path.join(root, "opt/app/cfg/radazed.cfg"), "w") as f:
        f.write("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nConnectLimit=300\nLogFile=0\n"
                "UdpStartPort=%d\nUdpEndPort=%d\nEnableFilePrg=1\n[STORAGE]\nRecordPath=/record\n"
                % (port, udp, udp + 600))
    server = subprocess.Popen([os.path.join(root, "opt/app/bin/rivo.exe"), "-c", "/opt/app/cfg/radazed.cfg",
                               "-daemond"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    rows = {}
    try:
        if not wait_listen(port, server):
            raise RuntimeError("rivo.exe did not start")
        url = "rtsp://127.0.0.1:%d%s" % (port, RECORDING[len("/record"):])
        for t in transports:
            for n in counts:
                rows[(t, n)] = measure("rivo", server.pid, url, n, seconds, t)
    finally:
        stop(server)
        shutil.rmtree(root, ignore_errors=True)
    return rows


def bench_gst(clip, counts, seconds, transports):
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-c", GST_SERVER, str(port), clip],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    rows = {}
    try:
        if server.stdout.readline().strip() != "ready" or not wait_listen(port, server):
            raise RuntimeError("the GStreamer RTSP server did not start")
        for t in transports:
            for n in counts:
                rows[(t, n)] = measure("gst", server.pid, "rtsp://127.0.0.1:%d/clip" % port, n, seconds, t)
    finally:
        stop(server)
        server.stdout.close()
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--viewers", default="10,50")
    ap.add_argument("--transports", default="tcp,udp")
    ap.add_argument("--only", choices=("rivo", "gst"))
    a = ap.parse_args()
    counts = [int(x) for x in a.viewers.split(",")]
    transports = a.transports.split(",")
    tmp = tempfile.mkdtemp(prefix="fileview-bench-")
    try:
        clip = make_clip(tmp, a.seconds + 10)  # every viewer plays from the start
        rivo = {} if a.only == "gst" else bench_rivo(os.path.abspath(a.build), clip, counts, a.seconds, transports)
        gst = {} if a.only == "rivo" else bench_gst(clip, counts, a.seconds, transports)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if rivo and gst:
        print("\ntransport N    rivo cpu/viewer-s  gst cpu/viewer-s  rivo/gst  rivo KiB/viewer  gst KiB/viewer")
        for key in sorted(rivo):
            r, g = rivo[key], gst[key]
            print("%-9s %-4d %-18.5f %-17.5f %-9.2f %-16.0f %.0f"
                  % (key[0], key[1], r[0], g[0], r[0] / g[0] if g[0] else 0.0, r[1], g[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
