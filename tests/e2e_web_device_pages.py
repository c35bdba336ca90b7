"""The pages that reach what the device has, on the LAN rig in Chromium at
camera.lan: each page as the admin, an operator and a viewer (the menu and
the refusal by level); a motion area dragged on the live picture with
pointer events lands in the configuration with the picture's coordinates;
the PTZ pad and presets send their Pelco-D frames down the serial line; a
manual recording started and stopped on the recordings page plays with
ffprobe at the URL the page gives, downloads whole and is deleted; alarm
actions are tick boxes; the picture page's colour and overlay reach the
configuration; the wireless scan's Join fills the form; an input alarm shows
on the events page; the logs page shows start.log. Screenshots of each page
at desktop and phone width go into the build tree (tests/web-screens/)."""
import glob
import html
import math
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import lanrig  # noqa: E402
from lanrig import Lan, LanDevice, need_root, wait_for  # noqa: E402

SHOTS = os.path.join(lanrig.BLD, "tests", "web-screens")
ACCOUNTS = {"admin": 0, "operator": 1, "viewer": 2}
# page -> (path, the level that may open it)
PAGES = {
    "recordings": ("/cgi-bin/recordings", 2),
    "events": ("/cgi-bin/events", 2),
    "ptz": ("/cgi-bin/ptz", 1),
    "image": ("/cgi-bin/settings?group=image", 1),
    "motion": ("/cgi-bin/settings?group=motion", 1),
    "alarm": ("/cgi-bin/settings?group=alarm", 1),
    "network": ("/cgi-bin/settings?group=network", 0),
    "wireless": ("/cgi-bin/settings?group=wireless", 0),
    "logs": ("/cgi-bin/logs", 0),
    "maint": ("/cgi-bin/maint", 0),
}
IWLIST = """#!/bin/sh
cat <<'EOF'
wlan0     Scan completed :
          Cell 01 - Address: 02:11:22:33:44:55
                    ESSID:"cafe net"
                    Quality=70/100  Signal level=-50 dBm
                    IE: IEEE 802.11i/WPA2 Version 1
          Cell 02 - Address: 02:11:22:33:44:66
                    ESSID:"<b>guest</b>"
                    Quality=40/100  Signal level=-70 dBm
                    Encryption key:off
EOF
"""


def frame(addr, cmd, d1, d2):
    return "ff%02x00%02x%02x%02x%02x" % (addr, cmd, d1, d2, (addr + cmd + d1 + d2) & 0xFF)


class DevicePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_root()
        cls.lan = Lan().__enter__()
        try:
            cfg = [("STORAGE", "RecordEnable", "1"), ("SERVER", "EnableFilePrg", "1"),
                   ("ALARM", "AlarmEnable", "1"), ("ALARM", "NumGPIns", "1"), ("ALARM", "GPIn0", "0,3,1"),
                   ("ALARM", "GPIn0_Actions", "1"), ("ALARM", "NumGPOuts", "1"), ("ALARM", "GPOut0", "2,1,1"),
                   ("ALARM", "MDActions", "1"), ("PTZ", "PtzEnable", "1"), ("PTZ", "HomePosition", "1"),
                   ("PTZNODE1", "HomeSupported", "1"), ("WIFI", "DevName", "wlan0")]
            cls.dev = LanDevice(cls.lan, cfg=cfg, ptz=True).__enter__()
            iw = os.path.join(cls.dev.root, "bin", "iwlist")
            os.makedirs(os.path.dirname(iw), exist_ok=True)
            with open(iw, "w") as f:
                f.write(IWLIST)
            os.chmod(iw, 0o755)
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    # ---- helpers

    def browser(self, account):
        b = self.lan.browser().__enter__()
        self.addCleanup(b.__exit__, None, None, None)
        b.get("http://%s:%s@camera.lan:%d/cgi-bin/status" % (account, account, self.dev.http_port))
        return b

    def open(self, b, path):
        b.get(self.dev.url(path))
        b.wait_script("return document.readyState === 'complete' && !!document.querySelector('main h1')", 60,
                      "the page " + path)

    def submit(self, b, css):
        """Clicks a submit button and waits for the answer page's result."""
        b.script("var r = document.getElementById('result'); if (r) r.id = 'old-result';")
        b.click(css)
        b.wait_script("return document.readyState === 'complete' && !!document.getElementById('result')", 90,
                      "the answer to " + css)
        return b.text("#result")

    def size(self, b, width, height):
        b.s("POST", "/window/rect", {"width": width, "height": height})

    def shots(self, b, name):
        self.size(b, 1024, 900)
        b.shot(os.path.join(SHOTS, name + "-desktop.png"))
        self.size(b, 390, 844)
        b.shot(os.path.join(SHOTS, name + "-phone.png"))
        self.size(b, 1024, 900)

    def nav(self, b):
        return b.script("return Array.from(document.querySelectorAll('header nav a')).map(a => a.textContent)")

    def curl(self, path, cred="admin:admin", *args):
        code, body = self.lan.curl("pc", self.dev.url(path), "--digest", "-u", cred, *args)
        return code, body.decode(errors="replace")

    # ---- every page by level

    def test_each_page_by_level(self):
        for account, level in ACCOUNTS.items():
            with self.subTest(account=account):
                b = self.browser(account)
                menu = self.nav(b)
                for page, (path, need) in PAGES.items():
                    self.open(b, path)
                    body = b.text("main")
                    if level <= need:
                        self.assertNotIn("may not open this page", body, (account, page))
                        self.assertEqual(self.nav(b), menu, (account, page))
                        if account == "admin" or page in ("recordings", "events", "ptz", "motion"):
                            self.shots(b, "%s-%s" % (page, account))
                    else:
                        self.assertIn("This account may not open this page", body, (account, page))
                self.assertEqual("Pan and tilt" in menu, level <= 1, menu)
                self.assertEqual("Logs" in menu, level == 0, menu)
                self.assertEqual("Recordings" in menu, True, menu)

    # ---- motion areas

    def test_motion_area_drawn_on_the_picture(self):
        b = self.browser("operator")
        self.open(b, "/cgi-bin/settings?group=motion")
        b.wait_script("var i = document.getElementById('live'); return i.complete && i.naturalWidth > 0", 60,
                      "the live picture")
        field = "f-PROG_CHN0.MDArea0"
        b.script("document.getElementById(arguments[0]).focus({preventScroll: true}); window.scrollTo(0, 0);", field)
        r = b.script("var r = document.getElementById('live').getBoundingClientRect();"
                     "return [r.left, r.top, r.width, r.height]")
        w, h = (int(v) for v in b.script("var f = document.getElementById(arguments[0]);"
                                         "return [f.dataset.width, f.dataset.height]", field))
        p0 = (int(r[0] + r[2] * 0.25), int(r[1] + r[3] * 0.20))
        p1 = (int(r[0] + r[2] * 0.70), int(r[1] + r[3] * 0.65))
        b.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                              "actions": [
                                                  {"type": "pointerMove", "x": p0[0], "y": p0[1], "origin": "viewport"},
                                                  {"type": "pointerDown", "button": 0},
                                                  {"type": "pointerMove", "x": (p0[0] + p1[0]) // 2,
                                                   "y": (p0[1] + p1[1]) // 2, "origin": "viewport", "duration": 100},
                                                  {"type": "pointerMove", "x": p1[0], "y": p1[1], "origin": "viewport",
                                                   "duration": 100},
                                                  {"type": "pointerUp", "button": 0}]}]})
        b.s("DELETE", "/actions")

        def px(v, origin, extent, full):
            return math.floor((v - origin) * full / extent + 0.5)
        x, y = px(p0[0], r[0], r[2], w), px(p0[1], r[1], r[3], h)
        want = "%d,%d,%d,%d" % (x, y, px(p1[0], r[0], r[2], w) - x, px(p1[1], r[1], r[3], h) - y)
        # What the picture shows is what the field holds, before and after saving.
        self.assertEqual(b.script("return document.getElementById(arguments[0]).value", field), want)
        self.assertEqual(b.script("return document.querySelectorAll('#area-layer .area.here').length"), 1)
        b.shot(os.path.join(SHOTS, "motion-drawn-desktop.png"))
        text = self.submit(b, "form.settings button[type=submit]")
        self.assertIn("Saved", text, text)
        self.assertEqual(self.dev.cfg_get("PROG_CHN0", "MDArea0"), want)
        self.assertGreaterEqual(int(self.dev.cfg_get("PROG_CHN0", "MDCount", "0")), 1)
        self.assertEqual(b.script("return document.getElementById(arguments[0]).value", field), want)

    # ---- pan and tilt

    def test_ptz_pad_and_presets_send_pelco_d(self):
        b = self.browser("operator")
        self.open(b, "/cgi-bin/ptz")
        addr = int(self.dev.cfg_get("PTZ", "Address", "1"))
        stop = frame(addr, 0, 0, 0)
        cases = [
            ("#ptz-up", None, [frame(addr, 0x08, 0, 32), stop], "Moved up."),
            ("#ptz-left", "12", [frame(addr, 0x04, 12, 0), stop], "Moved left."),
            ("#ptz-zoomin", None, [frame(addr, 0x20, 0, 0), stop], "Moved zoomin."),
            ("#ptz-home", None, [frame(addr, 0x07, 0, 34)], "Went home."),
        ]
        for css, speed, frames, said in cases:
            with self.subTest(button=css):
                self.dev.ptz.settle()
                self.dev.ptz.take()
                if speed:
                    b.type("#speed", speed)
                self.assertEqual(self.submit(b, css), said)
                wait_for(lambda: len(self.dev.ptz.frames()) >= len(frames), 60, "the frames on the line")
                self.dev.ptz.settle()
                self.assertEqual(self.dev.ptz.take(), frames)
        # Presets: set with a name (merged), go, remove.
        self.dev.ptz.take()
        b.type("#preset", "5")
        b.type("#name", "Gate")
        self.assertEqual(self.submit(b, "#preset-set"), "Preset 5 set.")
        self.assertEqual(self.dev.cfg_get("PTZ", "Preset5"), "Gate")
        self.assertIn("Gate", b.text("#presets"))
        self.assertEqual(self.submit(b, "#preset-goto-5"), "Went to preset 5.")
        self.assertEqual(self.submit(b, "#preset-remove-5"), "Removed preset 5.")
        self.dev.ptz.settle()
        self.assertEqual(self.dev.ptz.take(), [frame(addr, 0x03, 0, 5), frame(addr, 0x07, 0, 5), frame(addr, 0x05, 0, 5)])
        self.assertEqual(self.dev.cfg_get("PTZ", "Preset5"), "")
        self.assertNotIn("Gate", b.text("#presets"))

    # ---- recordings

    def test_manual_recording_plays_downloads_and_is_deleted(self):
        b = self.browser("admin")
        self.open(b, "/cgi-bin/recordings")
        folder = os.path.join(self.dev.root, "record", "ch1-s1")
        before = set(glob.glob(folder + "/*/M*"))
        self.assertEqual(self.submit(b, "#rec-start-ch1-s1"), "Recording ch1-s1 now.")
        # The writer works on a name of its own until the file is closed;
        # it has written a few times over when its modification time moved.
        busy = wait_for(lambda: [p for p in glob.glob(folder + "/*/M*.rvf.tm!") if p not in before], 120,
                        "the manual recording being written")[0]
        times = set()

        def written():
            try:
                times.add(os.stat(busy).st_mtime_ns)
            except OSError:
                pass
            return len(times) >= 4
        wait_for(written, 120, "the recording to be written")
        self.assertEqual(self.submit(b, "#rec-stop-ch1-s1"), "The manual recording of ch1-s1 stopped.")
        path = busy[:-len(".tm!")]
        wait_for(lambda: os.path.exists(path), 60, "the finished recording " + path)
        name, day = os.path.basename(path), os.path.basename(os.path.dirname(path))

        def row():
            self.open(b, "/cgi-bin/recordings?stream=ch1-s1&day=" + day)
            rows = b.script("return Array.from(document.querySelectorAll('#prog-ch1-s1 tr.rec')).map("
                            "r => Array.from(r.cells).map(c => c.textContent))")
            mine = [r for r in rows if r[0] == name]
            return mine[0] if mine and mine[0][2] != "being written" else None
        cells = wait_for(row, 60, "the finished recording in the list")
        self.assertEqual(cells[4], "M (manual)")
        self.assertEqual(cells[1], "%s-%s-%s %s:%s:%s" % (day[:4], day[4:6], day[6:], name[1:3], name[3:5], name[5:7]))
        self.assertRegex(cells[2], r"^\d+:\d\d$")
        url = cells[5]
        self.assertEqual(url, "rtsp://camera.lan:%d/ch1-s1/%s/%s" % (self.dev.rtsp_port, day, name))
        self.shots(b, "recordings-list")
        # The URL plays (ffprobe on the owner's PC, with the account's credentials).
        play = url.replace("rtsp://camera.lan", "rtsp://admin:admin@" + lanrig.HOSTS["camera"])
        r = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", play], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("h264", r.stdout.split())
        # The download is the file itself.
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/recordings?get=ch1-s1/%s/%s" % (day, name)),
                                   "--digest", "-u", "viewer:viewer")
        self.assertEqual(code, 200)
        with open(path, "rb") as f:
            self.assertEqual(body, f.read())
        # A path out of the root is no recording.
        for bad in ("ch1-s1/%s/../../../opt/app/cfg/radazed.cfg" % day, "../cfg/%s/x.rvf" % day, "ch1-s1/x/y.rvf"):
            code, _ = self.curl("/cgi-bin/recordings?get=" + bad, "viewer:viewer")
            self.assertEqual(code, 404, bad)
        # Delete: the admin's; the operator gets no button.
        self.open(b, "/cgi-bin/recordings?stream=ch1-s1&day=" + day)
        b.script("Array.from(document.querySelectorAll('#prog-ch1-s1 tr.rec')).filter(r => r.cells[0].textContent"
                 " === arguments[0])[0].querySelector('button[value=delete]').id = 'del-me'", name)
        self.assertEqual(self.submit(b, "#del-me"), "%s of %s was deleted." % (name, day))
        self.assertFalse(os.path.exists(path))
        code, page = self.curl("/cgi-bin/recordings", "operator:operator")
        self.assertEqual(code, 200)
        self.assertNotIn('value="delete"', page)

    # ---- alarms, picture, wireless

    def test_alarm_actions_are_tick_boxes(self):
        b = self.browser("operator")
        self.open(b, "/cgi-bin/settings?group=alarm")
        boxes = b.script("return Array.from(document.querySelectorAll('#f-ALARM\\\\.MDActions label')).map("
                         "l => l.textContent.trim())")
        self.assertIn("take a snapshot", boxes)
        self.assertIn("switch output 1 on for %s s" % self.dev.cfg_get("ALARM", "GPOutInterval", "15"), boxes)
        self.assertTrue(b.script("return document.getElementById('f-ALARM.MDActions-1').checked"))
        b.click("#f-ALARM\\.MDActions-1")
        b.click("#f-ALARM\\.MDActions-2")
        b.click("#f-ALARM\\.MDActions-65536")
        text = self.submit(b, "form.settings button[type=submit]")
        self.assertIn("Motion alarm", text)
        self.assertEqual(self.dev.cfg_get("ALARM", "MDActions"), str(0x2 | 0x10000))
        self.assertTrue(b.script("return document.getElementById('f-ALARM.MDActions-65536').checked"))
        self.assertFalse(b.script("return document.getElementById('f-ALARM.MDActions-1').checked"))

    def test_picture_colour_and_overlay(self):
        b = self.browser("operator")
        self.open(b, "/cgi-bin/settings?group=image")
        b.type("#f-VI_CHN_CFG0\\.Brightness", "150")
        b.script("var d = document.getElementById('f-PROG_CHN0.OSDItem0');"
                 "d.querySelector('select[name$=kind]').value = 'text';"
                 "d.querySelector('input[name$=text]').value = 'Gate 1';"
                 "d.querySelector('select[name$=pos]').value = '3';"
                 "document.getElementById('f-PROG_CHN0.OSDItem1').querySelector('select[name$=kind]').value = 'time';")
        text = self.submit(b, "form.settings button[type=submit]")
        self.assertIn("Brightness", text)
        self.assertIn("Overlay 1", text)
        self.assertEqual(self.dev.cfg_get("VI_CHN_CFG0", "Brightness"), "150")
        self.assertEqual(self.dev.cfg_get("PROG_CHN0", "OSDItem0"), "1,1,3,0,0,Gate 1")
        self.assertEqual(self.dev.cfg_get("PROG_CHN0", "OSDItem1").split(",")[:3], ["0", "1", "0"])
        self.assertEqual(self.dev.cfg_get("PROG_CHN0", "OSDCount"), "2")
        # A refused value keeps what was typed, with the reason.
        b.type("#f-VI_CHN_CFG0\\.Contrast", "300")
        b.script("document.getElementById('f-VI_CHN_CFG0.Contrast').removeAttribute('max')")
        text = self.submit(b, "form.settings button[type=submit]")
        self.assertIn("Contrast", text)
        self.assertIn("0 to 255", text)
        self.assertEqual(b.script("return document.getElementById('f-VI_CHN_CFG0.Contrast').value"), "300")
        self.assertNotEqual(self.dev.cfg_get("VI_CHN_CFG0", "Contrast"), "300")

    def test_wireless_scan_join(self):
        b = self.browser("admin")
        self.open(b, "/cgi-bin/settings?group=wireless")
        b.click("#wifi-scan-link")
        b.wait_script("return !!document.getElementById('wifi-list') || !!document.getElementById('wifi-none')", 60,
                      "the scan")
        rows = b.text("#wifi-list")
        self.assertIn("cafe net", rows)
        self.assertIn("<b>guest</b>", rows)  # shown as text, never as markup
        self.assertEqual(b.script("return document.querySelectorAll('#wifi-list b').length"), 0)
        b.click("button.wifi-pick[data-ssid='cafe net']")
        self.assertEqual(b.script("return document.getElementById('f-WIFI.Ssid').value"), "cafe net")
        self.shots(b, "wireless-scan")
        text = self.submit(b, "form.settings button[type=submit]")
        self.assertIn("Saved", text)
        self.assertEqual(self.dev.cfg_get("WIFI", "Ssid"), "cafe net")

    # ---- events, logs, reboot

    def test_input_alarm_on_the_events_page(self):
        gpio = os.path.join(self.dev.env["DEVIO_SIM_DIR"], "gpio")
        with open(gpio, "w") as f:
            f.write("0,3 0\n")

        def shown():
            code, page = self.curl("/cgi-bin/events", "viewer:viewer")
            return page if code == 200 and "low (0)" in page else None
        wait_for(shown, 60, "input 1 low")
        with open(gpio, "w") as f:
            f.write("0,3 1\n")

        def alarm():
            code, page = self.curl("/cgi-bin/events", "viewer:viewer")
            return page if code == 200 and "InputId=0,Group=0,Bit=3,Signal=1" in page else None
        page = html.unescape(wait_for(alarm, 60, "the input alarm on the events page"))
        self.assertRegex(page, r"<td>input</td><td>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d</td>")
        self.assertIn("high (1)", page)
        self.assertNotIn('id="out-on-0"', page)  # a viewer switches nothing
        b = self.browser("operator")
        self.open(b, "/cgi-bin/events")
        self.assertEqual(self.submit(b, "#out-on-0"), "Output 1 set to 1.")
        self.shots(b, "events-operator")

    def test_logs_for_the_admin(self):
        line = wait_for(lambda: [ln for ln in self.dev.log().splitlines() if ln.strip()], 30, "start.log")[0]
        code, page = self.curl("/cgi-bin/logs")
        self.assertEqual(code, 200)
        self.assertIn('id="log-start.log"', page)
        self.assertIn(html.escape(line.strip(), quote=True)[:40], page)
        code, text = self.curl("/cgi-bin/logs?file=start.log")
        self.assertEqual(code, 200)
        self.assertIn(line.strip(), text)
        for bad in ("../cfg/radazed.cfg", "radazed.cfg", "nope.log"):
            code, _ = self.curl("/cgi-bin/logs?file=" + bad)
            self.assertEqual(code, 404, bad)
        code, _ = self.curl("/cgi-bin/logs", "operator:operator")
        self.assertEqual(code, 403)

    def test_reboot_asks_for_confirmation(self):
        before = self.dev.log()
        code, page = self.curl("/cgi-bin/maint", "admin:admin", "-H", "X-Device-Change: 1", "--data", "action=reboot")
        self.assertEqual(code, 400, page[:500])
        self.assertIn("Rebooting needs the confirmation.", page)
        self.assertEqual(self.dev.log().count("reboot"), before.count("reboot"))
        b = self.browser("admin")
        self.open(b, "/cgi-bin/maint")
        self.assertTrue(b.script("return document.querySelector('input[name=action][value=reboot]')"
                                 ".form.classList.contains('confirm')"))
        self.assertTrue(b.script("return document.querySelector('input[name=action][value=reboot]')"
                                 ".form.querySelector('input[name=confirm]').required"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
