#!/usr/bin/python3
"""Live view in netscry.exe under wine of a device whose main program (the
one the view plays) encodes MJPEG with the sub program's settings: ffprobe
reads the stream as mjpeg, and the video panel shows a picture with
"Playing..." and a bit rate above 0. Fails (never skips) without root or the programs."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import liveview_e2e  # noqa: E402
from liveview_e2e import LIVE  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))


class MjpegLiveView(liveview_e2e.LiveView):
    cfg = (("VE_CFG0", "VideoEncFormat", "MJPEG"), ("VE_CFG0", "Resolution", "CIF"), ("VE_CFG0", "FPS", "10"),
           ("VE_CFG0", "Bitrate", "512"))

    # The pad, the relay and the login do not depend on the codec.
    test_1_plays_with_pad_and_relay = None
    test_2_wrong_password_shows_connect_fail = None
    test_3_connect_fail_says_why = None
    test_4_pad_stays_drawn_under_the_mouse = None
    test_5_maximized_the_video_grows = None
    test_9_view_plays_again_after_a_reboot = None

    def probe(self):
        url = "rtsp://admin:admin@192.0.2.10:%s/ch1-s1" % self.rig.port
        r = subprocess.run(["ip", "netns", "exec", self.rig.ns_tool, "ffprobe", "-v", "error", "-rtsp_transport",
                            "tcp", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                            "-of", "json", url], capture_output=True, text=True, timeout=120)
        return json.loads(r.stdout or "{}").get("streams", [{}])[0]

    def test_plays_the_mjpeg_program(self):
        s = self.probe()
        self.assertEqual("mjpeg", s.get("codec_name"), s)
        self.assertGreater(s.get("width", 0), 0, s)
        self.open_and_see_a_picture()
        self.rig.ctl("close", LIVE)
        self.rig.ctl("gone", LIVE)


if __name__ == "__main__":
    unittest.main()
