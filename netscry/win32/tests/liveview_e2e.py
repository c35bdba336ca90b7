#!/usr/bin/python3
"""Live view in netscry.exe under wine against the virtual device in its own
network namespace: the video panel shows a picture (mean and spread of the
panel cropped from a screenshot), the state label reads "Playing..." and the
rate label a bit rate above 0; Left pressed at the start speed writes its
Pelco-D bytes to the device's serial line (socat's pty); Relay On drives GPIO
5.7; Talk On without a sound input says so in the main window's log box and
stays off. "Connect IPCAM Fail!" is shown for a wrong password, an operator
account and a device that does not answer, and the log box says which. The
PTZ pad stays drawn while the real mouse moves over it (each button with its
hovered look, every label whole); maximized, the video grows and the panel
keeps to the right edge; after the device reboots the view connects again
and plays. Relay On shows its state once the device took it. The view's
messages show in the view itself: a device unplugged from the LAN (its link
down) is said there after a few seconds without data, the picture is cleared,
the view connects again, PTZ and relay clicks say that nothing was sent, and
once the link is back the view plays again. Fails (never skips) without root
or the programs."""
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winrig  # noqa: E402
from winrig import MAIN, wait  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))

LIVE = "Live View"
LIVE_LOG = "#1338"
RELAY_ON, RELAY_OFF = "#1310", "#1311"
IDM_PLAY = "1020"
TALK_ON, TALK_OFF = "#1314", "#1315"
# The pad's buttons: direction ones (with a hovered look), the zoom ones.
PAD = ["#1327", "#1321", "#1329", "#1323", "#1324", "#1328", "#1322", "#1330", "#1325", "#1326"]
HOVERED = ["#1321", "#1323", "#1330", "#1327"]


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

    def setUp(self):
        self.addCleanup(self.no_view_left)

    def no_view_left(self):
        """A test that failed half-way leaves no view or box to the next one."""
        self.rig.ctl("box", "Connect IPCAM Fail!", "OK", check=False, wait_s=1)
        self.rig.ctl("close", LIVE, check=False, wait_s=1)
        self.rig.ctl("gone", LIVE, wait_s=60)

    def label(self, control):
        return self.rig.ctl("gettext", LIVE, control).rstrip("\n")

    def checked(self, control):
        return self.rig.ctl("checked", LIVE, control).strip() == "1"

    def logged(self, text, timeout=60):
        return wait(lambda: any(text in line for line in self.rig.log_lines()), timeout)

    def live_lines(self):
        return self.rig.ctl("lines", LIVE, LIVE_LOG).splitlines()

    def said(self, text, timeout=60):
        """The view's own message list holds text."""
        return wait(lambda: any(text in line for line in self.live_lines()), timeout)

    def screen(self, name):
        """A screenshot as rows of RGB bytes."""
        shot = self.rig.shot(name)
        out = subprocess.run(["convert", shot, "-depth", "8", "ppm:-"], capture_output=True, timeout=60).stdout
        magic, width, height, _, data = out.split(maxsplit=4)  # P6 W H 255, then the pixels
        width = int(width)
        return [data[i * width * 3:(i + 1) * width * 3] for i in range(int(height))]

    @staticmethod
    def pixels(screen, rect):
        """The rectangle's pixels: rows of (r, g, b)."""
        x, y, w, h = rect
        return [[tuple(row[3 * i:3 * i + 3]) for i in range(x, x + w)] for row in screen[y:y + h]]

    def panel_stats(self):
        shot = self.rig.shot("live-view.png")
        x, y, w, h = self.rig.ctl("rect", LIVE, "#1301").split()
        out = subprocess.run(["convert", shot, "-crop", "%sx%s+%s+%s" % (w, h, x, y), "+repage", "-colorspace", "Gray",
                              "-format", "%[fx:mean] %[fx:standard_deviation]", "info:"],
                             capture_output=True, text=True, timeout=60).stdout.split()
        return float(out[0]), float(out[1])

    def panel_colours(self):
        """The number of distinct colours in the video panel."""
        shot = self.rig.shot("live-view.png")
        x, y, w, h = self.rig.ctl("rect", LIVE, "#1301").split()
        out = subprocess.run(["convert", shot, "-crop", "%sx%s+%s+%s" % (w, h, x, y), "+repage", "-format", "%k",
                              "info:"], capture_output=True, text=True, timeout=60).stdout
        return int(out.strip())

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

        self.assertEqual((False, False), (self.checked(RELAY_ON), self.checked(RELAY_OFF)))  # not known yet
        self.rig.ctl("click", LIVE, RELAY_ON)
        self.assertTrue(self.said("Relay On: done"), self.live_lines())
        self.assertEqual((True, False), (self.checked(RELAY_ON), self.checked(RELAY_OFF)))
        journal = os.path.join(self.rig.sim_dir, "journal.log")

        def relay_on():
            if not os.path.exists(journal):
                return None
            with open(journal, errors="replace") as f:
                return re.search(r"HIGPIO_WRITE_BIT.*group=5 bit=7 value=1", f.read())
        got = wait(relay_on, 60)

        # Talk On without a sound input: said in the log box, and Talk stays off.
        self.rig.ctl("click", LIVE, TALK_ON)
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10] Talk On failed: no sound input"),
                        self.rig.log_lines())
        self.assertEqual((False, True), (self.checked(TALK_ON), self.checked(TALK_OFF)))
        self.assertNotIn("Begin receive voice data", self.rig.device_output())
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
            self.assertTrue(self.logged("IPCAM IP[192.0.2.10] Connect IPCAM Fail! wrong user name or password"),
                            self.rig.log_lines())
        finally:
            self.rig.ctl("settext", MAIN, "#1016", "admin")

    def test_3_connect_fail_says_why(self):
        rivo = int(open(os.path.join(self.rig.root, "var", "run", "rivo.exe.pid")).read())
        for user, password, stop, why in [("operator", "operator", False, "the account's level is too low"),
                                          ("admin", "admin", True, "no answer from the device")]:
            self.rig.ctl("settext", MAIN, "#1015", user)
            self.rig.ctl("settext", MAIN, "#1016", password)
            if stop:
                os.kill(rivo, signal.SIGSTOP)  # takes the connection, never answers
            try:
                self.rig.ctl("command", MAIN, IDM_PLAY)
                self.assertIn("Connect IPCAM Fail!", self.rig.ctl("box", "Connect IPCAM Fail!", "OK", wait_s=120))
                self.rig.ctl("gone", LIVE)
            finally:
                if stop:
                    os.kill(rivo, signal.SIGCONT)
                self.rig.ctl("settext", MAIN, "#1015", "admin")
                self.rig.ctl("settext", MAIN, "#1016", "admin")
            self.assertTrue(self.logged("IPCAM IP[192.0.2.10] Connect IPCAM Fail! " + why), self.rig.log_lines())

    def test_4_pad_stays_drawn_under_the_mouse(self):
        self.open_and_see_a_picture()
        try:
            rects = {c: self.rig.rect(LIVE, c) for c in PAD}

            def drawn(screen):
                """Each button shows its frame and its whole label: not blank, and nothing dark against
                its sides (a cut label runs to them)."""
                for c in PAD:
                    px = self.pixels(screen, rects[c])
                    w = len(px[0])
                    dark = [x for row in px[3:-3] for x in range(2, w - 2) if sum(row[x]) < 3 * 90]
                    self.assertTrue(dark, "button %s is blank" % c)
                    self.assertTrue(all(5 <= x < w - 5 for x in dark), "the label of %s is cut" % c)

            def tint(screen, c):
                """Blue over red of the button's face: its hovered look is blue."""
                px = [p for row in self.pixels(screen, rects[c])[3:-3] for p in row[3:-3]]
                return sum(p[2] - p[0] for p in px) / len(px)
            normal = self.screen("pad-normal.png")
            drawn(normal)
            base = {c: tint(normal, c) for c in HOVERED}
            for c in HOVERED:
                x, y, w, h = rects[c]
                self.rig.xdo("mousemove", "--sync", x + w // 2, y + h // 2)
                # The hovered look is drawn, and every other button still is.
                got = wait(lambda: (lambda sc: sc if tint(sc, c) > base[c] + 15 else None)(self.screen("pad.png")), 30)
                self.assertTrue(got, "no hovered look on %s" % c)
                drawn(got)
            x, y = self.rig.point(LIVE, "#1301")
            self.rig.xdo("mousemove", "--sync", x, y)
            got = wait(lambda: (lambda sc: sc if tint(sc, HOVERED[-1]) < base[HOVERED[-1]] + 5 else None)(
                self.screen("pad.png")), 30)
            self.assertTrue(got, "the last hovered look stays")
            drawn(got)
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)

    def test_5_maximized_the_video_grows(self):
        self.open_and_see_a_picture()
        try:
            video, pad = self.rig.rect(LIVE, "#1301"), self.rig.rect(LIVE, "#1330")
            _, _, w0, _ = [int(v) for v in self.rig.ctl("client", LIVE).split()]
            self.rig.ctl("maximize", LIVE)
            self.assertTrue(wait(lambda: int(self.rig.ctl("client", LIVE).split()[2]) > w0 + 100, 60))
            cx, cy, w1, h1 = [int(v) for v in self.rig.ctl("client", LIVE).split()]
            video1, pad1 = self.rig.rect(LIVE, "#1301"), self.rig.rect(LIVE, "#1330")
            self.assertGreater(video1[2], video[2] + 100)
            self.assertGreater(video1[3], video[3] + 100)
            self.assertEqual(pad[2:], pad1[2:])  # the pad keeps its size, at the right edge
            self.assertLess(cx + w1 - (pad1[0] + pad1[2]), 40)
            self.assertEqual("Playing...", self.label("#1302"))
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)

    def test_6_an_unplugged_device_is_said_in_the_view(self):
        self.open_and_see_a_picture()
        ns = self.rig.lan.ns["camera"]
        try:
            self.rig.lan._ip("-n", ns, "link", "set", "eth0", "down")  # the cable pulled
            self.assertTrue(self.said("live view: the stream broke (no data from the device for 5 s); connecting "
                                      "again", 120), self.live_lines())
            self.assertTrue(wait(lambda: self.label("#1302") != "Playing...", 60), self.label("#1302"))
            self.assertTrue(wait(lambda: self.label("#1303") == "( 0kbps, ", 30), self.label("#1303"))
            # No frozen picture: the panel holds its plain colours only (the
            # cleared video and the bars beside it), no picture's many.
            self.assertTrue(wait(lambda: self.panel_colours() <= 3, 30), self.panel_colours())
            self.rig.click(LIVE, "#1323")  # Left, with the real mouse
            self.assertTrue(self.said("PTZ: not connected to the device; nothing sent"), self.live_lines())
            self.rig.ctl("click", LIVE, RELAY_OFF)
            self.assertTrue(self.said("Relay Off: not connected to the device; nothing sent"), self.live_lines())
            self.rig.shot("live-view-unplugged.png")
            # The main window's log box has it too.
            self.assertTrue(self.logged("IPCAM IP[192.0.2.10] live view: the stream broke (no data from the device"),
                            self.rig.log_lines())
        finally:
            self.rig.lan._ip("-n", ns, "link", "set", "eth0", "up")
        try:
            self.assertTrue(self.said("live view: playing again", 240), self.live_lines())
            self.assertTrue(wait(lambda: self.label("#1302") == "Playing...", 60), self.label("#1302"))
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)

    def test_9_view_plays_again_after_a_reboot(self):
        self.open_and_see_a_picture()
        try:
            os.kill(self.rig.proc.pid, signal.SIGUSR1)  # the PC's reboot of start.sh
            self.assertTrue(wait(lambda: self.label("#1302") != "Playing...", 120), self.label("#1302"))
            self.assertTrue(self.logged("IPCAM IP[192.0.2.10] live view: the stream broke"), self.rig.log_lines())
            self.assertTrue(wait(lambda: self.label("#1303") == "( 0kbps, ", 30), self.label("#1303"))
            self.assertTrue(wait(lambda: self.label("#1302") == "Playing...", 240),
                            self.label("#1302") + self.rig.device_output()[-3000:])
            self.assertTrue(self.logged("IPCAM IP[192.0.2.10] live view: playing again"), self.rig.log_lines())

            def rate():
                m = re.match(r"\( (\d+)kbps, $", self.label("#1303"))
                return m and int(m.group(1)) > 0
            self.assertTrue(wait(rate, 60), self.label("#1303"))
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)


if __name__ == "__main__":
    unittest.main()
