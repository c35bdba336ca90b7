#!/usr/bin/python3
"""Decodes captured RTP/JPEG packets with GStreamer and compares them with the
original JPEG files.

  rtpjpeg_decode.py CAPTURE [ORIGINAL.jpg ...]

CAPTURE holds RTP packets, each behind a 4-byte big-endian length (as
rtsp_peer.py --capture writes them). The packets go through rtpjpegdepay and
jpegdec; each original goes through jpegdec alone. Prints:

  frames <n>              pictures decoded from the RTP stream
  size <i> <w>x<h>        size of picture i
  same <i> 0|1            1 when picture i equals the decoded original i
"""
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

Gst.init(None)


def run(desc, buffers):
    pipe = Gst.parse_launch(desc)
    src = pipe.get_by_name("src")
    sink = pipe.get_by_name("sink")
    pipe.set_state(Gst.State.PLAYING)
    for b in buffers:
        src.emit("push-buffer", Gst.Buffer.new_wrapped(b))
    src.emit("end-of-stream")
    out = []
    while True:
        sample = sink.emit("try-pull-sample", 5 * Gst.SECOND)
        if sample is None:
            break
        caps = sample.get_caps().get_structure(0)
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        data = bytes(info.data) if ok else b""
        if ok:
            buf.unmap(info)
        out.append((caps.get_value("width"), caps.get_value("height"), data))
    bus = pipe.get_bus()
    msg = bus.timed_pop_filtered(0, Gst.MessageType.ERROR)
    if msg:
        err, dbg = msg.parse_error()
        print(f"error {err.message}", flush=True)
    pipe.set_state(Gst.State.NULL)
    return out


def main():
    packets = []
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    i = 0
    while i + 4 <= len(data):
        n = struct.unpack(">I", data[i:i + 4])[0]
        packets.append(data[i + 4:i + 4 + n])
        i += 4 + n
    caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26"
    pics = run(f'appsrc name=src format=time caps="{caps}" ! rtpjpegdepay ! jpegdec ! '
               "appsink name=sink sync=false", packets)
    print(f"frames {len(pics)}")
    for k, (w, h, _) in enumerate(pics):
        print(f"size {k} {w}x{h}")
    for k, path in enumerate(sys.argv[2:]):
        with open(path, "rb") as f:
            orig = run('appsrc name=src caps="image/jpeg" ! jpegdec ! appsink name=sink sync=false', [f.read()])
        same = k < len(pics) and len(orig) == 1 and orig[0][2] == pics[k][2]
        print(f"same {k} {1 if same else 0}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
