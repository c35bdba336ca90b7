#!/usr/bin/python3
"""Live view in netscry.exe under wine against the virtual device in its own
network namespace: the video panel shows a picture (mean and spread of the
panel cropped from a screenshot), the state label reads "Playing..." and the
rate label a bit rate above 0; Left pressed at the start speed writes its
Pelco-D bytes to the device's serial line (socat's pty); Relay On drives GPIO
5.7; a wrong password shows "Connect IPCAM Fail!". Skips when not root."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winrig  # noqa: E402
from winrig import MAIN, wait  # noqa: E402

LIVE = "Live View"
IDM_PLAY = "1020"


@unittest.skipUnless(winrig.HAVE, winrig.WHY)
@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class LiveView(unittest.TestCase):
    cfg = (("PROG_CHN0", "AoEnable", "1"),)  # radazed.cfg settings of the device: talk-back on

    @classmethod
    def setUpClass(cls):
        cls.rig = winrig.Rig()
        rig = cls.rig
        rig.sim_dir = os.path.join(rig.tmp, "devsim")
        os.makedirs(rig.sim_dir)
        rig.ptz_path = os.path.join(rig.tmp, "ptz.bin")
        rig.ptz_out = open(rig.ptz_path, "wb")
        rig.socat = None
        orig = rig.start_device

        def start_device():
            # The PTZ line: the tree's /dev/ttyAMA1 is one end of a pty pair.
            rig.socat = subprocess.Popen(["socat", "-u", "pty,raw,echo=0,link=%s/dev/ttyAMA1" % rig.root, "stdout"],
                                         stdout=rig.ptz_out, stderr=subprocess.DEVNULL)
            wait(lambda: os.path.exists(rig.root + "/dev/ttyAMA1"), 30)
            rig.env["DEVIO_SIM_DIR"] = rig.sim_dir
            orig()

        rig.start_device = start_device
        try:
            rig.start(cfg=cls.cfg)
            rig.start_tool()
            rig.select_device()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        rig = cls.rig
        rig.stop()
        if rig.socat and rig.socat.poll() is None:
            rig.socat.terminate()
            rig.socat.wait(timeout=30)
        rig.ptz_out.close()

    def label(self, control):
        return self.rig.ctl("gettext", LIVE, control).rstrip("\n")

    def panel_stats(self):
        shot = self.rig.shot("live-view.png")
        x, y, w, h = self.rig.ctl("rect", LIVE, "#1301").split()
        out = subprocess.run(["convert", shot, "-crop", "%sx%s+%s+%s" % (w, h, x, y), "+repage", "-colorspace", "Gray",
                              "-format", "%[fx:mean] %[fx:standard_deviation]", "info:"],
                             capture_output=True, text=True, timeout=60).stdout.split()
        return float(out[0]), float(out[1])

    def open_and_see_a_picture(self):
        self.rig.ctl("command", MAIN, IDM_PLAY)
        self.rig.ctl("wait", LIVE)
        self.assertTrue(wait(lambda: self.label("#1302") == "Playing...", 90), self.label("#1302"))
        self.assertEqual("[192.0.2.10]", self.label("#1305"))
        self.assertEqual(self.rig.cfg("MAIN", "Version"), self.label("#1306"))

        def rate():
            m = re.match(r"\( (\d+)kbps, $", self.label("#1303"))
            return m and int(m.group(1)) > 0
        self.assertTrue(wait(rate, 60), self.label("#1303"))
        self.assertTrue(re.match(r"^\d+FPS \)$", self.label("#1304")), self.label("#1304"))
        stats = wait(lambda: (lambda s: s if s[0] > 0.05 and s[1] > 0.02 else None)(self.panel_stats()), 60)
        self.assertTrue(stats, self.panel_stats())

    def test_1_plays_with_pad_and_relay(self):
        self.open_and_see_a_picture()
        # Left at the start speed (31): Pelco-D address 1, pan left, speed 1f.
        self.rig.ctl("mouse", LIVE, "#1323", "down")
        def ptz_bytes():
            with open(self.rig.ptz_path, "rb") as f:
                return f.read().hex()
        self.assertTrue(wait(lambda: "ff0100041f0024" in ptz_bytes(), 60), ptz_bytes())
        self.rig.ctl("mouse", LIVE, "#1323", "up")

        self.rig.ctl("click", LIVE, "#1310")  # Relay On
        journal = os.path.join(self.rig.sim_dir, "journal.log")

        def relay_on():
            if not os.path.exists(journal):
                return None
            with open(journal, errors="replace") as f:
                return re.search(r"HIGPIO_WRITE_BIT.*group=5 bit=7 value=1", f.read())
        got = wait(relay_on, 60)

        # Talk On: the tool's voice blocks reach pusher; then close while talking.
        self.rig.ctl("click", LIVE, "#1314")
        self.assertTrue(wait(lambda: "Begin receive voice data from client" in self.rig.device_output(), 60),
                        self.rig.device_output()[-2000:])
        self.rig.ctl("close", LIVE)
        self.rig.ctl("gone", LIVE)
        out = self.rig.device_output()
        self.assertIn("ActionParam: 5,7,1", out)  # the relay command reached pusher
        self.assertTrue(got, out[-2000:])

    def test_2_wrong_password_shows_connect_fail(self):
        self.rig.ctl("settext", MAIN, "#1016", "wrong")
        try:
            self.rig.ctl("command", MAIN, IDM_PLAY)
            out = self.rig.ctl("box", "Connect IPCAM Fail!", "OK")
            self.assertIn("Connect IPCAM Fail!", out)
            self.rig.ctl("gone", LIVE)
        finally:
            self.rig.ctl("settext", MAIN, "#1016", "admin")


if __name__ == "__main__":
    unittest.main()
