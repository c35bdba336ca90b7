#!/usr/bin/python3
"""GStreamer RTSP server (GstRtspServer) that takes pushed JPEG streams.

  gst_rtsp_record_server.py [--auth basic|digest] [--user U --password P] [--path /ch1-s1]

Binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until killed (or
--max-seconds). The media at the path is a RECORD media whose depayloader decodes
RTP/JPEG; every decoded picture prints "picture <w>x<h>" on stdout.
"""
import argparse
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--auth", choices=["basic", "digest"])
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--path", default="/ch1-s1")
    ap.add_argument("--max-seconds", type=float, default=60)
    args = ap.parse_args()
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    port = free_port()
    server.set_service(str(port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
    factory.set_launch("( rtpjpegdepay name=depay0 ! jpegdec ! fakesink name=sink signal-handoffs=true )")
    factory.set_shared(False)

    def on_media(_factory, media):
        sink = media.get_element().get_by_name("sink")

        def handoff(_sink, buf, pad):
            caps = pad.get_current_caps().get_structure(0)
            print(f"picture {caps.get_value('width')}x{caps.get_value('height')}", flush=True)

        sink.connect("handoff", handoff)

    factory.connect("media-configure", on_media)
    if args.auth:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    server.get_mount_points().add_factory(args.path, factory)
    server.attach(None)
    print(f"PORT {port}", flush=True)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(args.max_seconds * 1000), loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
