#!/usr/bin/python3
"""What a viewer's join costs rivo.exe: the PLAY answer and the cached frames
(the packets from the program's last key frame on) that follow it.

rivo.exe serves the 720p25 clip of fanout_bench.py, pushed in real time by
rtsp-push. Viewers join one after another (DESCRIBE, SETUP of the video track,
PLAY) over interleaved TCP or UDP, read for a while and leave. Per join:
  join time   from sending PLAY until the viewer holds every frame that rivo.exe
              had cached when it got the PLAY (frames whose live arrival time,
              from the steady offset of arrival to RTP time, lies before PLAY);
  burst       the cached packets (and bytes) that came with it;
  calls       rivo.exe's send calls (send, sendto, sendmsg, sendmmsg, writev)
              in that time, counted by strace in a second pass of joins (the
              only viewer is the joining one, so every send call is its own).
Medians over the joins are printed, per transport.

    bench/join_bench.py [--build DIR] [--joins 20] [--transport tcp,udp]

Not a pass/fail test. Needs a build with rivo.exe and tools/rtsp-push, ffmpeg
and strace."""
import argparse
import os
import re
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import shutil
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fanout_bench  # noqa: E402

SEND_CALLS = ("sendto", "sendmsg", "sendmmsg", "writev")
READ_SECONDS = 2.5  # each viewer reads this long: the steady offset comes from its last second


class Viewer:
    """A raw RTSP viewer of the video track; stamps every RTP packet."""

    def __init__(self, url, transport):
        port = int(url.rsplit(":", 1)[1].split("/")[0])
        self.url = url
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.cseq = 0
        self.buf = b""
        self.udp = None
        self.transport = transport
        sdp = self.request("DESCRIBE", ["Accept: application/sdp"])
        video = sdp.split("m=video", 1)[1]
        control = re.search(r"a=control:(\S+)", video).group(1)
        self.track = control if control.startswith("rtsp:") else url + "/" + control
        if transport == "tcp":
            spec = "RTP/AVP/TCP;unicast;interleaved=0-1"
        else:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            for base in range(40000, 60000, 2):
                try:
                    self.udp.bind(("127.0.0.1", base))
                    break
                except OSError:
                    continue
            self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.rtcp.bind(("127.0.0.1", base + 1))
            spec = "RTP/AVP;unicast;client_port=%d-%d" % (base, base + 1)
        head = self.request("SETUP", ["Transport: " + spec], self.track)
        self.session = re.search(r"Session: *([^;\r\n]+)", head).group(1)

    def request(self, method, headers, url=None):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url or self.url, self.cseq,
                                                        "".join(h + "\r\n" for h in headers))
        self.sock.sendall(text.encode())
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("closed during " + method)
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        n = int((re.search(rb"Content-Length: *(\d+)", head, re.I) or [0, b"0"])[1])
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:n], self.buf[n:]
        if not head.startswith(b"RTSP/1.0 200"):
            raise RuntimeError("%s: %s" % (method, head.splitlines()[0]))
        return (head + b"\r\n\r\n" + body).decode("latin-1")

    def play(self, seconds):
        """Sends PLAY; returns (time of PLAY, [(arrival, rtp time, marker, bytes)])."""
        self.cseq += 1
        text = "PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\nRange: npt=0.000-\r\n\r\n" % (
            self.url, self.cseq, self.session)
        packets = []
        t_play = time.time()
        self.sock.sendall(text.encode())
        replied = False
        deadline = t_play + seconds
        self.sock.setblocking(False)
        sockets = [self.sock] + ([self.udp] if self.udp else [])
        while time.time() < deadline:
            ready, _, _ = select.select(sockets, [], [], 0.05)
            now = time.time()
            if self.udp in ready:
                while True:
                    try:
                        d = self.udp.recv(65536, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    if len(d) >= 12:
                        packets.append((now, int.from_bytes(d[4:8], "big"), d[1] & 0x80, len(d)))
            if self.sock in ready:
                try:
                    chunk = self.sock.recv(1 << 20)
                except BlockingIOError:
                    chunk = b""
                if not chunk and not self.udp:
                    break
                self.buf += chunk
                while True:
                    if not replied and self.buf[:1] != b"$":
                        if b"\r\n\r\n" not in self.buf:
                            break
                        _, _, self.buf = self.buf.partition(b"\r\n\r\n")
                        replied = True
                        continue
                    if len(self.buf) < 4 or self.buf[:1] != b"$":
                        break
                    n = int.from_bytes(self.buf[2:4], "big")
                    if len(self.buf) < 4 + n:
                        break
                    rtp, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
                    if not 200 <= rtp[1] <= 204 and len(rtp) >= 12:  # RTCP frames are no media
                        packets.append((now, int.from_bytes(rtp[4:8], "big"), rtp[1] & 0x80, n))
        return t_play, packets

    def close(self):
        self.sock.close()
        if self.udp:
            self.udp.close()
            self.rtcp.close()


def burst_of(t_play, packets):
    """(join time s, packets, bytes) of the cached burst, or None."""
    frames = [(a, r) for a, r, m, _ in packets if m]
    if len(frames) < 30:
        return None
    # Unwrapped RTP seconds; the steady offset of arrival to media time from
    # the last second, where every frame is live.
    base = frames[0][1]
    def media(r):
        return ((r - base) & 0xFFFFFFFF) / 90000.0
    live = [a - media(r) for a, r in frames if a > frames[-1][0] - 1.0]
    offset = statistics.median(live)
    cached = [(a, r) for a, r in frames if media(r) + offset < t_play]
    if not cached:
        return None
    last = max(r for _, r in cached)
    end = max(a for a, _ in cached)
    inside = [p for p in packets if p[0] <= end and (p[1] == last or ((p[1] - last) & 0xFFFFFFFF) >= 0x80000000)]
    return end - t_play, len(inside), sum(p[3] for p in inside)


def count_calls(trace, t0, t1):
    n = 0
    with open(trace, errors="replace") as f:
        for line in f:
            m = re.match(r"(?:\d+ +)?(\d+\.\d+) (\w+)\(", line)
            if m and m.group(2) in SEND_CALLS and t0 <= float(m.group(1)) <= t1:
                n += 1
    return n


def joins(rivo, transport, count):
    rows = []
    for i in range(count):
        v = Viewer(rivo.url(), transport)
        try:
            t_play, packets = v.play(READ_SECONDS)
        finally:
            v.close()
        b = burst_of(t_play, packets)
        if b is None:
            continue
        rows.append((b[0], b[1], b[2], t_play))
        # The next join meets a new point of the GOP.
        time.sleep(0.37 * (i % 3 + 1))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--joins", type=int, default=20)
    ap.add_argument("--transport", default="tcp,udp")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="join-bench-")
    try:
        clip = fanout_bench.make_clip(tmp, 120)
        for transport in a.transport.split(","):
            rivo = fanout_bench.Rivo(build, clip)
            try:
                timed = joins(rivo, transport, a.joins)
                trace = os.path.join(tmp, "strace.out")
                tracer = subprocess.Popen(["strace", "-f", "-ttt", "-qq", "-e", "trace=" + ",".join(SEND_CALLS),
                                           "-o", trace, "-p", str(rivo.proc.pid)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                # strace says nothing when attached: wait until it has written its first line.
                deadline = time.monotonic() + 20
                while (not os.path.exists(trace) or os.path.getsize(trace) == 0) and time.monotonic() < deadline:
                    time.sleep(0.05)
                counted = joins(rivo, transport, a.joins)
                tracer.terminate()
                tracer.wait(10)
                # Counted once strace has written everything out.
                counted = [r[:3] + (count_calls(trace, r[3], r[3] + r[0]),) for r in counted]
            finally:
                rivo.close()
            if not timed or not counted:
                print("%s: no join measured" % transport)
                continue
            print("%-3s joins=%d  join time median %.2f ms (min %.2f, max %.2f)  burst median %d packets, %d KiB  "
                  "send calls per join median %d (min %d, max %d, %d joins under strace)"
                  % (transport, len(timed), statistics.median(r[0] for r in timed) * 1e3,
                     min(r[0] for r in timed) * 1e3, max(r[0] for r in timed) * 1e3,
                     statistics.median(r[1] for r in timed), statistics.median(r[2] for r in timed) / 1024,
                     statistics.median(r[3] for r in counted), min(r[3] for r in counted),
                     max(r[3] for r in counted), len(counted)), flush=True)
            print("    per join under strace (packets/calls): " +
                  " ".join("%d/%d" % (r[1], r[3]) for r in counted), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
