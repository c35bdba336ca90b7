#!/usr/bin/python3
"""GStreamer RTSP server (GstRtspServer) that plays streams, for the pulling
RTSP client's tests. Its streams name their tracks "trackID=1", "trackID=2".

  gst_rtsp_play_server.py [--file PATH] [--max-seconds N]

Binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until killed (or
--max-seconds):
  /live   MJPEG 320x240 (JPEG/90000) with A-law audio (PCMA/8000, no channel count)
  /file   the Matroska file PATH (MJPEG and A-law), from its start to its end:
          its description carries the range, so a client knows when it ends
RTSP over HTTP works on the same port (GStreamer's tunnel).
"""
import argparse
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


LIVE = ("( videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! jpegenc "
        "! rtpjpegpay name=pay0 pt=26 audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 "
        "! alawenc ! rtppcmapay name=pay1 pt=8 )")
FILE = ("( filesrc location=%s ! matroskademux name=d d.video_0 ! queue ! rtpjpegpay name=pay0 pt=26 "
        "d.audio_0 ! queue ! rtppcmapay name=pay1 pt=8 )")


def factory(launch):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(launch)
    f.set_shared(False)

    def on_media(_factory, media):
        for i in range(media.n_streams()):
            media.get_stream(i).set_control("trackID=%d" % (i + 1))

    f.connect("media-configure", on_media)
    return f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--file")
    ap.add_argument("--max-seconds", type=float, default=120)
    args = ap.parse_args()
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    port = free_port()
    server.set_service(str(port))
    mounts = server.get_mount_points()
    mounts.add_factory("/live", factory(LIVE))
    if args.file:
        mounts.add_factory("/file", factory(FILE % args.file))
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        return 1
    print(f"PORT {port}", flush=True)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(args.max_seconds * 1000), loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
