#!/usr/bin/python3
"""Glass-to-viewer latency of a live program: from the moment the simulated
platform captures a picture to the arrival of the last RTP packet of that
picture (marker bit) at an RTSP viewer over TCP on loopback, through pusher
(encoder read, packing, push connection) and rivo.exe (fan-out).

The platform stamps each picture with its capture time (CLOCK_MONOTONIC, us);
pusher sends (stamp - BeginTimeStamp) in ms as the RTP time (H.264 at 1000 Hz,
JPEG at 90 kHz) and rivo.exe forwards it unchanged, so the capture time of a
received picture is BeginTimeStamp + ms*1000, to within 1 ms. The platform's
frame log (MPP_SIM_FRAMES=1) gives the exact stamp and the time the encoder
finished; each received picture is matched to the one logged stamp in that
1 ms window, which checks the mapping. Only pictures captured after PLAY was
sent count: the ones rivo.exe replays from its cache at PLAY are old on
purpose.

    bench/latency_bench.py [--build DIR] [--seconds 20] [--size 640x480,1280x720]
                           [--mjpeg]

Not a pass/fail test. Needs /usr/bin/python3; pusher and rivo.exe built."""
import argparse
import os
import re
import struct
import sys
import time

import livekit
from livekit import pushpeer

HERE = os.path.dirname(os.path.abspath(__file__))


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))] if s else float("nan")


def frame_log(text):
    """{capture us: encoded us} of the platform's frame log."""
    return {int(m.group(1)): int(m.group(2)) for m in re.finditer(r"pts=(\d+) encoded=(\d+)", text)}


def begin_ts(out):
    """The last BeginTimeStamp pusher printed (the stream's time origin)."""
    # "BeginTimeStamp=", and "Reset1/Reset2 nBeginTimeStamp=" when it moved.
    values = re.findall(r"BeginTimeStamp=(\d+)", out)
    return int(values[-1]) if values else None


def video_arrivals(units):
    """(arrivals, lost): (arrival ns, RTP time) of the video packets with the
    marker bit among (arrival ns, channel, packet) units, and the RTP packets
    missing from the sequence."""
    arrivals, lost, last_seq = [], 0, None
    for stamp, channel, pkt in units:
        if channel != 0 or len(pkt) < 12:
            continue
        seq, ts = struct.unpack(">HI", pkt[2:8])
        if last_seq is not None:
            lost += (seq - last_seq - 1) & 0xFFFF
        last_seq = seq
        if pkt[1] & 0x80:
            arrivals.append((stamp, ts))
    return arrivals, lost


def match(arrivals, begin, frames, rate, after_us):
    """Latencies of the pictures captured from after_us on, each received
    picture matched to the one logged capture time in its 1 ms window."""
    r = dict(total=[], encoder=[], rest=[], cached=0, unmatched=0, negative=0)
    for stamp, ts in arrivals:
        estimate = begin + ts * 1000 // rate * 1000
        hits = [p for p in range(estimate, estimate + 1000) if p in frames]
        if len(hits) != 1:
            r["unmatched"] += 1
            continue
        pts = hits[0]
        if pts < after_us:
            r["cached"] += 1
            continue
        arrival_us = stamp / 1000.0
        r["negative"] += arrival_us < pts
        r["total"].append((arrival_us - pts) / 1000.0)
        r["encoder"].append((frames[pts] - pts) / 1000.0)
        r["rest"].append((arrival_us - frames[pts]) / 1000.0)
    return r


def clock_rate(sdp):
    return int(re.search(r"a=rtpmap:\d+ [^/\s]+/(\d+)", sdp).group(1))


def measure(build, stream, size, seconds):
    """Through rivo.exe to a viewer that plays the program."""
    dev = livekit.LiveDevice(build, stream, size, frame_log=True)
    try:
        viewer = livekit.Viewer(dev.url())
        rate = int(viewer.tracks[0][1].split("/")[1])
        arrivals, lost = video_arrivals(viewer.packets(seconds))
        viewer.close()
        begin = begin_ts(dev.pusher_output())
        frames = frame_log(dev.frame_log())
        real_size = dev.size
    finally:
        dev.close()
    if begin is None:
        raise RuntimeError("pusher printed no BeginTimeStamp")
    r = match(arrivals, begin, frames, rate, viewer.play_ns // 1000)
    r.update(path="viewer", stream=stream, size=real_size, lost=lost)
    return r


def measure_direct(build, size, seconds):
    """pusher alone: ch1-s1 pushed to a scripted receiving server in place of
    rivo.exe, stamped on arrival there (what pusher adds, without rivo.exe)."""
    pushpeer.PUSHER = os.path.join(build, "doduru2", "pusher")
    os.environ["MPP_SIM_FRAMES"] = "1"
    peer, dev = pushpeer.PushPeer(), pushpeer.Device()
    try:
        changes = livekit.encoder_changes(size)
        changes.update({("SERVER", "ListenPort"): str(peer.port), ("PROG_CHN1", "ProgEnable"): "0"})
        dev.configure(changes)
        dev.start()
        after_us = (time.monotonic_ns() + 3 * 10 ** 9) // 1000  # past the start-up
        time.sleep(seconds + 3)
        dev.stop()
        conn = peer.push_conns()[-1]
        sdp = [body for method, _, _, body, _ in conn.requests if method == "ANNOUNCE"][0].decode("latin-1")
        arrivals, lost = video_arrivals((int(t * 1e9), ch, pkt) for ch, pkt, t in conn.frames)
        begin = begin_ts(dev.output())
        frames = frame_log(open(os.path.join(dev.mpp, "frames.log")).read())
        m = re.search(r"push VEChnID=\d+\((\d+)X(\d+)\)", dev.output())
    finally:
        peer.stop()
        dev.close()
    r = match(arrivals, begin, frames, clock_rate(sdp), after_us)
    r.update(path="no rivo", stream="ch1-s1", size="%sx%s" % m.groups(), lost=lost)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--size", default="640x480", help="H.264 sizes of ch1-s1, comma separated: %s"
                    % ",".join(livekit.SIZES))
    ap.add_argument("--mjpeg", action="store_true", help="also ch1-s2 (MJPEG at its default size)")
    ap.add_argument("--direct", action="store_true",
                    help="also pusher alone, pushing ch1-s1 to a scripted server instead of rivo.exe")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    sizes = a.size.split(",")
    rows = [measure(build, "ch1-s1", size, a.seconds) for size in sizes]
    if a.mjpeg:
        rows.append(measure(build, "ch1-s2", "", a.seconds))
    if a.direct:
        rows += [measure_direct(build, size, a.seconds) for size in sizes]
    print("%-7s %-9s %-7s %6s %6s | %6s %6s %6s %6s | %7s %7s | %6s %6s" % (
        "stream", "size", "to", "frames", "skip", "p50", "p99", "max", "mean", "enc p50", "enc p99",
        "rest50", "rest99"))
    for r in rows:
        t = r["total"]
        print("%-7s %-9s %-7s %6d %6d | %6.2f %6.2f %6.2f %6.2f | %7.2f %7.2f | %6.2f %6.2f" % (
            r["stream"], r["size"], r["path"], len(t), r["cached"], pct(t, 50), pct(t, 99),
            max(t, default=float("nan")), sum(t) / len(t) if t else float("nan"), pct(r["encoder"], 50),
            pct(r["encoder"], 99), pct(r["rest"], 50), pct(r["rest"], 99)))
        if r["unmatched"] or r["negative"] or r["lost"]:
            print("  %d pictures not matched to a capture time, %d negative latencies, %d RTP packets lost"
                  % (r["unmatched"], r["negative"], r["lost"]))
    print("ms from capture to the last packet of the picture; enc: capture to encoded (the platform's "
          "render + encode), rest: encoded to arrival. skip: pictures captured before PLAY (cache) or "
          "before the window.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
