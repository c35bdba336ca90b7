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

import livekit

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


def measure(build, stream, size, seconds):
    dev = livekit.LiveDevice(build, stream, size, frame_log=True)
    try:
        viewer = livekit.Viewer(dev.url())
        media, rtpmap, _ = viewer.tracks[0]
        rate = int(rtpmap.split("/")[1])
        arrivals = []  # (arrival ns, RTP time) of the packets with the marker bit
        lost, last_seq = 0, None
        for stamp, channel, pkt in viewer.packets(seconds):
            if channel != 0 or len(pkt) < 12:
                continue
            seq, ts = struct.unpack(">HI", pkt[2:8])
            if last_seq is not None and seq != (last_seq + 1) & 0xFFFF:
                lost += (seq - last_seq - 1) & 0xFFFF
            last_seq = seq
            if pkt[1] & 0x80:
                arrivals.append((stamp, ts))
        viewer.close()
        begin = begin_ts(dev.pusher_output())
        frames = frame_log(dev.frame_log())
        real_size = dev.size
    finally:
        dev.close()
    if begin is None:
        raise RuntimeError("pusher printed no BeginTimeStamp")
    play_us = viewer.play_ns // 1000
    total, encoder, transport = [], [], []
    cached = unmatched = negative = 0
    for stamp, ts in arrivals:
        estimate = begin + ts * 1000 // rate * 1000
        hits = [p for p in range(estimate, estimate + 1000) if p in frames] if frames else []
        if len(hits) != 1:
            unmatched += 1
            continue
        pts = hits[0]
        if pts < play_us:
            cached += 1
            continue
        arrival_us = stamp / 1000.0
        if arrival_us < pts:
            negative += 1
        total.append((arrival_us - pts) / 1000.0)
        encoder.append((frames[pts] - pts) / 1000.0)
        transport.append((arrival_us - frames[pts]) / 1000.0)
    return dict(stream=stream, media=media, size=real_size, frames=len(total), cached=cached,
                unmatched=unmatched, negative=negative, lost=lost, total=total, encoder=encoder,
                transport=transport)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--size", default="640x480", help="H.264 sizes of ch1-s1, comma separated: %s"
                    % ",".join(livekit.SIZES))
    ap.add_argument("--mjpeg", action="store_true", help="also ch1-s2 (MJPEG at its default size)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    runs = [("ch1-s1", s) for s in a.size.split(",")] + ([("ch1-s2", "")] if a.mjpeg else [])
    rows = []
    for stream, size in runs:
        r = measure(build, stream, size, a.seconds)
        rows.append(r)
        print("%s %s: %d live frames, %d replayed from the cache skipped, %d unmatched, %d negative, "
              "%d RTP packets lost" % (r["stream"], r["size"], r["frames"], r["cached"], r["unmatched"],
                                       r["negative"], r["lost"]), flush=True)
    print("\nlatency in ms, capture to last packet at the viewer (encoder: capture to encoded; "
          "rest: encoded to viewer)")
    print("%-7s %-9s %-6s %6s %6s %6s %6s | %8s %8s | %6s %6s" % (
        "stream", "size", "frames", "p50", "p99", "max", "mean", "enc p50", "enc p99", "rest50", "rest99"))
    for r in rows:
        t = r["total"]
        print("%-7s %-9s %-6d %6.2f %6.2f %6.2f %6.2f | %8.2f %8.2f | %6.2f %6.2f" % (
            r["stream"], r["size"], r["frames"], pct(t, 50), pct(t, 99), max(t) if t else float("nan"),
            sum(t) / len(t) if t else float("nan"), pct(r["encoder"], 50), pct(r["encoder"], 99),
            pct(r["transport"], 50), pct(r["transport"], 99)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
