#!/usr/bin/python3
"""Recording cost: one 3 Mbit/s 720p H.264 RTP stream (no B-frames, as cameras
send it), sent by ffmpeg's tee muxer to two ports, recorded for 60 s by
`rvftool rtp-rec` (RVF) and by `ffmpeg -i x.sdp -c copy -f matroska` onto one
tmpfs. Reports CPU seconds per media minute of each, their ratio, and write(2)
calls per MB written (/proc/<pid>/io syscw, read once the recorder has exited,
before it is reaped).
Targets: rtp-rec at most half of ffmpeg's CPU, at most 8 writes per MB.

    bench/rvf_record_bench.py [--build DIR] [--seconds 60] [--dir /dev/shm]

Not a pass/fail test. Needs /usr/bin/python3, ffmpeg and rvftool built."""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "kit"))
import rvf  # noqa: E402


def fs_type(path):
    best, kind = "", ""
    with open("/proc/mounts") as f:
        for line in f:
            dev, mnt, typ = line.split()[:3]
            if (path == mnt or path.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best):
                best, kind = mnt, typ
    return kind


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args), check=True, stdout=subprocess.DEVNULL)


def wait_bound(port, deadline):
    """Until something listens on the UDP port."""
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def finish(proc):
    """SIGINT, then (CPU seconds, write calls) once it has exited."""
    os.kill(proc.pid, signal.SIGINT)  # not send_signal: its poll() would reap the child
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    writes = None
    try:
        with open("/proc/%d/io" % proc.pid) as f:
            for line in f:
                if line.startswith("syscw:"):
                    writes = int(line.split()[1])
    except OSError:
        pass
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime, writes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=rvf.BLD)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--dir", default="/dev/shm")
    a = ap.parse_args()
    tool = os.path.join(a.build, "tools", "rvftool")
    if fs_type(a.dir) != "tmpfs":
        sys.exit("%s is not a tmpfs" % a.dir)
    work = tempfile.mkdtemp(prefix="rvf-bench-", dir=a.dir)
    try:
        clip = os.path.join(work, "clip.mkv")  # timestamps for the sender
        print("encoding %d s of 1280x720 at 3 Mbit/s ..." % a.seconds, flush=True)
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-t", str(a.seconds), "-c:v", "libx264",
               "-preset", "veryfast", "-bf", "0", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "3M", "-g", "50", "-x264-params",
               "repeat-headers=1", clip)
        p_rvf, p_mkv = rvf.free_udp_pairs(2)
        sdps = []
        for port in (p_rvf, p_mkv):
            sdp = os.path.join(work, "%d.sdp" % port)
            ffmpeg("-i", clip, "-c", "copy", "-frames:v", "1", "-f", "rtp", "rtp://127.0.0.1:%d" % port,
                   "-sdp_file", sdp)
            sdps.append(sdp)
        out_rvf, out_mkv = os.path.join(work, "rec.rvf"), os.path.join(work, "rec.mkv")
        rec = subprocess.Popen([tool, "rtp-rec", sdps[0], out_rvf], stdout=subprocess.DEVNULL)
        mkv = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                                "-buffer_size", "4194304", "-i", sdps[1], "-c", "copy", "-f", "matroska", out_mkv])
        deadline = time.monotonic() + 20
        wait_bound(p_rvf, deadline)
        wait_bound(p_mkv, deadline)
        print("streaming %d s to both ..." % a.seconds, flush=True)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-map", "0:v", "-c", "copy", "-f",
                        "tee", "[f=rtp]rtp://127.0.0.1:%d|[f=rtp]rtp://127.0.0.1:%d" % (p_rvf, p_mkv)],
                       check=True, stdout=subprocess.DEVNULL)
        time.sleep(1)  # the last datagrams reach both
        results = {}
        for name, proc, out in (("rvftool rtp-rec", rec, out_rvf), ("ffmpeg matroska", mkv, out_mkv)):
            cpu, writes = finish(proc)
            size = os.path.getsize(out)
            results[name] = (cpu, writes, size)
        frames_in = rvf.ffprobe_frames(clip)[0]
        f = rvf.Rvf(out_rvf)
        print("\nmedia: %d s, %d frames sent; RVF holds %d frames" % (a.seconds, frames_in, len(f.records)))
        print("%-18s %14s %10s %12s %14s" % ("recorder", "CPU s/min", "MB", "write calls", "writes per MB"))
        for name, (cpu, writes, size) in results.items():
            mb = size / 1e6
            print("%-18s %14.3f %10.1f %12s %14s" % (name, cpu * 60.0 / a.seconds, mb, writes,
                                                       "%.1f" % (writes / mb) if writes is not None else "?"))
        ratio = results["rvftool rtp-rec"][0] / max(results["ffmpeg matroska"][0], 1e-9)
        print("CPU ratio rtp-rec / ffmpeg: %.2f (target at most 0.5)" % ratio)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
