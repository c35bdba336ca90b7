"""The settings pages on the LAN rig. Every page's form, sent back with a
change as a browser sends it (curl), is merged and shows the new values
(recording switched on, a schedule, a motion area, a new account that then
logs in); bad values are refused with the reason in words beside the field,
which keeps what was typed; labels are words. In Chromium the operator's menu
and pages are the operator's (a refused page keeps the menu and says why) and
the operator sets the device clock from the browser's; the viewer sees the
status alone. Screenshots go into the build tree (tests/web-screens/)."""
import html
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import lanrig  # noqa: E402
from lanrig import Lan, LanDevice, need_root, wait_for  # noqa: E402

SHOTS = os.path.join(lanrig.BLD, "tests", "web-screens")
GROUPS = ["network", "wireless", "video", "image", "audio", "time", "users", "record", "motion", "alarm", "accounts"]
ADMIN = "admin:admin"

# What an owner changes on each page (the users page gets its new account below).
CHANGES = {
    "network": {"NETWORK.HostName": "lancam-2", "NETWORK.DnsServer2": "192.0.2.53",
                "NETWORK.DomainName": "cams.example", "UPNP.WanPortBaseOffset": "2000",
                "TUNLO.TunloServerAddr": "relay.example"},
    "wireless": {"WIFI.Ssid": "cafe net"},
    "image": {"VI_CHN_CFG0.Saturation": "140"},
    "video": {"PROG_CHN0.NickName": "Front door", "PROG_CHN0.ProgEnable": "1"},
    "audio": {"MAIN.AudioInVol": "70"},
    "time": {"MAIN.Timezone": "60", "MAIN.NtpServerAddr": "192.0.2.123"},
    "users": {},
    "record": {"STORAGE.RecordEnable": "1", "STORAGE.MinutePerFile": "5", "PROG_CHN0.RecScheduleCount": "1",
               "PROG_CHN0.RecSchedule0": "62,28800,64800,1"},
    "motion": {"PROG_CHN0.MDCount": "2", "PROG_CHN0.MDArea1": "0,0,176,144"},
    "alarm": {"ALARM.MDAlarmInterval": "45"},
    "accounts": {"SMTP.SmtpServer": "192.0.2.100:2525", "SMTP.Sender": "cam@example.com",
                 "SMTP.Receiver": "ops@example.com", "SEND2FTP.FtpServer": "192.0.2.100",
                 "SEND2FTP.RemotePath": "/alarms"},
}


def form_fields(page):
    """The settings form's fields as a browser sends them: name -> value."""
    m = re.search(r'<form method="post" action="/cgi-bin/settings\?group=\w+" class="settings">(.*?)</form>',
                  page, re.S)
    assert m, page[:2000]
    form, out = m.group(1), {}
    for tag in re.findall(r"<input [^>]*>", form):
        a = dict((k, html.unescape(v)) for k, v in re.findall(r'(\w[\w-]*)="([^"]*)"', tag))
        if "name" not in a or "disabled" in tag:
            continue
        if a.get("type") == "checkbox":
            if " checked" in tag:
                out[a["name"]] = a.get("value", "1")
        elif a.get("type") != "password":
            out[a["name"]] = a.get("value", "")
        else:
            out[a["name"]] = ""
    for name, body in re.findall(r'<select [^>]*name="([^"]+)"[^>]*>(.*?)</select>', form, re.S):
        sel = re.search(r'<option value="([^"]*)" selected', body) or re.search(r'<option value="([^"]*)"', body)
        out[html.unescape(name)] = html.unescape(sel.group(1)) if sel else ""
    return out


def field_value(page, name):
    m = re.search(r'<input [^>]*name="%s" value="([^"]*)"' % re.escape(name), page)
    return html.unescape(m.group(1)) if m else None


def result_of(page):
    m = re.search(r'<section id="result".*?</section>', page, re.S)
    return m.group(0) if m else ""


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_root()
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    # ---- the device

    def get(self, group, cred=ADMIN):
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/settings?group=" + group), "--digest", "-u", cred)
        return code, body.decode()

    def post(self, group, data, cred=ADMIN):
        args = ["--digest", "-u", cred, "-H", "X-Device-Change: 1"]  # a script's change
        for k, v in data.items():
            args += ["--data-urlencode", "%s=%s" % (k, v)]
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/settings?group=" + group), *args)
        return code, body.decode()

    def programs(self):
        out = {}
        for pid in self.dev.tree_procs():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    name = os.path.basename(f.read().split(b"\0")[0]).decode()
            except OSError:
                continue
            if name in ("pusher", "rivo.exe"):
                out[name] = pid
        return out

    def pusher_answers(self):
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/camctl?info=getcamtime"), "--digest", "-u", ADMIN)
        return code == 200 and b"Result: OK" in body

    def settle(self, result, before):
        """After a change that restarts programs: waits until they run again."""
        if "restart" not in result or "No restart is needed." in result:
            return
        wait_for(lambda: self.programs().get("pusher") not in (None, before.get("pusher")) or
                 self.programs().get("rivo.exe") not in (None, before.get("rivo.exe")), 120, "the restart")
        wait_for(lambda: set(self.programs()) == {"pusher", "rivo.exe"} and self.pusher_answers(), 180,
                 "the programs up again")
        wait_for(lambda: self.dev.listening(self.dev.rtsp_port), 60, "the RTSP server")

    # ---- every page, every field

    def test_1_every_page_saves_and_shows_back(self):
        for group in GROUPS:
            with self.subTest(group=group):
                code, page = self.get(group)
                self.assertEqual(code, 200, page[:500])
                data = form_fields(page)
                self.assertTrue(data, group)
                changes = dict(CHANGES[group])
                if group == "users":
                    slot = next(k[len("USERS.UserName"):] for k, v in data.items()
                                if k.startswith("USERS.UserName") and v == "")
                    changes.update({"USERS.UserName" + slot: "carol", "USERS.UserPwd" + slot: "c4rol-pw",
                                    "USERS.UserLevel" + slot: "1"})
                for k in changes:
                    self.assertIn(k, data, "%s shows no field %s" % (group, k))
                data.update(changes)
                before = self.programs()
                code, page = self.post(group, data)
                result = result_of(page)
                self.assertEqual(code, 200, page[:500])
                self.assertNotIn('class="refused"', result, result)
                self.assertIn('ul class="merged"', result, result)
                # Labels in words, never the file's names.
                self.assertNotRegex(result, r"\[[A-Z][A-Z0-9_]*\]")
                self.settle(result, before)
                for k, v in changes.items():
                    sec, key = k.split(".", 1)
                    if key.startswith("UserPwd"):
                        continue
                    self.assertEqual(self.dev.cfg_get(sec, key), v, k)
                code, page = self.get(group)
                shown = form_fields(page)
                for k, v in changes.items():
                    if ".UserPwd" not in k:
                        self.assertEqual(shown.get(k), v, k)
        code, _ = self.lan.curl("pc", self.dev.url("/cgi-bin/status"), "--digest", "-u", "carol:c4rol-pw")
        self.assertEqual(code, 200)
        self.assertEqual(self.dev.cfg_get("USERS", "NumUsers"), "3")

    def test_2_refusals_say_why_and_keep_what_was_typed(self):
        cases = [
            ("network", {"NETWORK.HostName": "my_cam"}, "Host name: '_' is not allowed"),
            ("video", {"PROG_CHN0.NickName": "<b>cam</b>"}, "'<'"),
            ("record", {"PROG_CHN0.RecScheduleCount": "1", "PROG_CHN0.RecSchedule0": "every day"},
             "Schedule 1: not a schedule"),
            ("motion", {"PROG_CHN0.MDCount": "1", "PROG_CHN0.MDArea0": "left half"}, "Area 1: not an area"),
            ("motion", {"PROG_CHN0.MDCount": "1", "PROG_CHN0.MDArea0": "0,0,5000,5000"}, "reaches past the picture"),
            ("accounts", {"SMTP.Receiver": "ops@@example"}, "Receiver: "),
            ("time", {"MAIN.Timezone": "2000"}, "minutes east of UTC"),
        ]
        for group, bad, why in cases:
            with self.subTest(group=group, bad=bad):
                code, page = self.get(group)
                data = form_fields(page)
                data.update(bad)
                stored = {k: self.dev.cfg_get(*k.split(".", 1)) for k in bad}
                code, page = self.post(group, data)
                result = result_of(page)
                self.assertIn('ul class="refused"', result, result)
                self.assertIn(why, html.unescape(result))
                self.assertNotRegex(result, r"\[[A-Z][A-Z0-9_]*\]")
                refused = [k for k in bad if 'id="why-%s"' % k in page]
                self.assertTrue(refused, page[:3000])
                for k in refused:
                    self.assertEqual(field_value(page, k), bad[k], k)
                    self.assertRegex(page, r'name="%s" value="[^"]*"[^>]* class="refused" aria-invalid="true"'
                                     % re.escape(k))
                for k, v in stored.items():
                    if k in refused:
                        self.assertEqual(self.dev.cfg_get(*k.split(".", 1)), v, k)
        # A new account without a password.
        code, page = self.get("users")
        data = form_fields(page)
        slot = next(k[len("USERS.UserName"):] for k, v in data.items() if k.startswith("USERS.UserName") and v == "")
        data.update({"USERS.UserName" + slot: "dan", "USERS.UserLevel" + slot: "2"})
        code, page = self.post("users", data)
        result = html.unescape(result_of(page))
        self.assertIn("Name: a new account needs a password, and none was given", result)
        self.assertIn("Users: number of accounts: not taken: the new account was refused", result)
        self.assertNotIn('ul class="merged"', result)
        self.assertEqual(self.dev.cfg_get("USERS", "UserName" + slot), "")
        self.assertEqual(field_value(page, "USERS.UserName" + slot), "dan")

    def test_3_an_operator_changes_only_what_it_may(self):
        before = self.dev.cfg_get("NETWORK", "HostName")
        # A network key sent with the video page's form.
        code, page = self.get("video", "operator:operator")
        self.assertEqual(code, 200)
        data = form_fields(page)
        data["NETWORK.HostName"] = "opcam"
        code, page = self.post("video", data, "operator:operator")
        self.assertEqual(code, 403, page[:500])
        self.assertEqual(self.dev.cfg_get("NETWORK", "HostName"), before)
        code, page = self.get("network", "operator:operator")
        self.assertEqual(code, 403)
        self.assertIn("This account may not open this page: it is for the super user", html.unescape(page))

    # ---- in the browser

    def nav(self, b):
        return b.script("return Array.from(document.querySelectorAll('header nav a')).map(a => a.textContent)")

    def test_4_operator_menu_pages_and_clock(self):
        with self.lan.browser() as b:
            b.get("http://operator:operator@camera.lan:%d/cgi-bin/status" % self.dev.http_port)
            b.get(self.dev.url("/cgi-bin/status"))
            menu = ["Status", "Recordings", "Events", "Pan and tilt", "Video", "Picture", "Audio", "Date and time",
                    "Recording", "Motion", "Alarms"]
            self.assertEqual(self.nav(b), menu)
            for path in ("/cgi-bin/settings?group=network", "/cgi-bin/settings?group=users", "/cgi-bin/maint"):
                b.get(self.dev.url(path))
                self.assertEqual(self.nav(b), menu, path)
                self.assertIn("This account may not open this page", b.text("#result"), path)
                self.assertIn("operator is an operator", b.text("#result"), path)
            b.shot(os.path.join(SHOTS, "operator-refused.png"))

            # The time page: the zone is shown, not offered; the clock is.
            clock = os.path.join(self.dev.root, "etc", "devclock")
            with open(clock, "w") as f:
                f.write("-40000000\n")
            b.get(self.dev.url("/cgi-bin/settings?group=time"))
            self.assertTrue(b.script("return document.getElementById('f-MAIN.Timezone').disabled"))
            self.assertEqual(b.script("return document.querySelectorAll('form.settings button').length"), 0)
            b.click("form.clock button[type=submit]")
            b.wait_script("var r = document.getElementById('result'); return r && r.textContent.length > 0", 60,
                          "the clock's answer")
            self.assertEqual(b.text("#result"), "The device clock was set.")
            b.shot(os.path.join(SHOTS, "operator-time.png"))
        with open(clock) as f:
            offset = int(f.read().split()[0])
        zone = int(self.dev.cfg_get("MAIN", "Timezone", "480")) * 60
        # The browser's clock is the host's: the device clock is its UTC in the device's zone.
        self.assertLess(abs(offset - zone), 600, (offset, zone))

    def test_5_a_viewer_sees_the_status_alone(self):
        with self.lan.browser() as b:
            b.get("http://viewer:viewer@camera.lan:%d/cgi-bin/status" % self.dev.http_port)
            b.get(self.dev.url("/cgi-bin/status"))
            self.assertEqual(self.nav(b), ["Status", "Recordings", "Events"])
            wait_for(lambda: b.script("return !!document.getElementById('device-name')"), 30, "the status page")
            for path in ("/cgi-bin/settings?group=video", "/cgi-bin/settings?group=time", "/cgi-bin/maint"):
                b.get(self.dev.url(path))
                self.assertEqual(self.nav(b), ["Status", "Recordings", "Events"], path)
                self.assertIn("viewer is a viewer", b.text("#result"), path)
            b.shot(os.path.join(SHOTS, "viewer-refused.png"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
