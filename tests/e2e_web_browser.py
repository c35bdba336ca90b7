"""The device's web pages in a real browser (headless Chromium through
chromedriver) on the LAN rig: the owner's browser on the PC at
http://camera.lan:8080/, logged in (it keeps the Digest login for the
camera's origin). The status page shows the device's name and a live picture
that changes; a settings form changes HostName in radazed.cfg; a refused
value (port 70000) is shown with its reason and changes nothing; a level-2
account sees the status but its change gets 403; a POST of the page's own
script without the session token changes nothing.

A page of another site (evil.lan, served by the stranger) that the owner's
browser opens changes nothing, whatever it does with the camera's URLs: a
link, location.href, a GET form, a POST form, an <img>, fetch() with the
credentials, fetch() with the scripts' header (its preflight is refused);
for reset, reboot and restart through camctl, the maintenance and settings
pages and the configuration upload. Screenshots of the status and the network
page go into the build tree (tests/web-screens/)."""
import html
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import webdriver  # noqa: E402
from lanrig import BLD, Lan, LanDevice, wait_for  # noqa: E402

SHOTS = os.path.join(BLD, "tests", "web-screens")
OWNER, OWNER_PWD = "admin", "0wner-pw"  # not the factory's admin:admin
EVIL = "http://evil.lan:8000"

# The live picture as the page shows it (a canvas copy of the img).
PICTURE = """var i = document.getElementById('live');
if (!i || !i.complete || !i.naturalWidth) return null;
var c = document.createElement('canvas'); c.width = i.naturalWidth; c.height = i.naturalHeight;
c.getContext('2d').drawImage(i, 0, 0); return c.toDataURL('image/png');"""

# A POST from the page's own script; its HTTP status.
FETCH = """var done = arguments[arguments.length - 1];
fetch(arguments[0], {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},
                     body: arguments[1], credentials: 'same-origin'})
  .then(function (r) { done(r.status); }, function (e) { done('error ' + e); });"""

# What another site's page does with a URL of the camera. {url} is the
# whole URL (query included), {action}/{fields} the form's target and fields;
# a page that cannot see the answer sets document.title to "done" once the
# browser has it. "nav" pages end up showing the camera's answer.
ATTACKS = {
    "link": ("nav", '<a id="go" href="{url}">a nice picture</a>'),
    "location": ("nav", "<script>location.href = {url_js};</script>"),
    "get form": ("nav", '<form id="f" method="get" action="{action}">{fields}</form>'
                        "<script>document.getElementById('f').submit();</script>"),
    "post form": ("nav", '<form id="f" method="post" action="{url}">{fields}</form>'
                         "<script>document.getElementById('f').submit();</script>"),
    "text form": ("nav", '<form id="f" method="post" enctype="text/plain" action="{url}">{fields}</form>'
                         "<script>document.getElementById('f').submit();</script>"),
    "img": ("title", "<img src=\"{url}\" onload=\"document.title='done'\" onerror=\"document.title='done'\">"),
    "fetch": ("title", "<script>fetch({url_js}, {{method: 'POST', mode: 'no-cors', credentials: 'include', "
                       "headers: {{'Content-Type': 'application/x-www-form-urlencoded'}}, body: {body_js}}})"
                       ".then(function () {{ document.title = 'done'; }}, "
                       "function () {{ document.title = 'done'; }});</script>"),
    "fetch with the scripts' header": (
        "title", "<script>fetch({url_js}, {{method: 'POST', credentials: 'include', "
                 "headers: {{'X-Device-Change': '1'}}, body: {body_js}}})"
                 ".then(function () {{ document.title = 'answered'; }}, "
                 "function () {{ document.title = 'done'; }});</script>"),
}

# (page, query, form fields): what another site would have the camera do.
TARGETS = [
    ("/cgi-bin/camctl", "action=reset", [("action", "reset")]),
    ("/cgi-bin/camctl", "action=reboot", [("action", "reboot")]),
    ("/cgi-bin/camctl", "action=restart", [("action", "restart")]),
    ("/cgi-bin/maint", "action=reboot", [("action", "reboot")]),
    ("/cgi-bin/settings", "group=network", [("NETWORK.HostName", "evilcam")]),
    ("/cgi-bin/cfgupload", "", [("[NETWORK]\r\nHostName", "evilcam")]),
]


def attack_page(kind, base, page, query, fields):
    url = base + page + ("?" + query if query else "")
    body = "&".join("%s=%s" % kv for kv in fields)
    inputs = "".join('<input type="hidden" name="%s" value="%s">' % (html.escape(k), html.escape(v))
                     for k, v in fields)
    js = lambda s: "'" + s.replace("\\", "\\\\").replace("'", "\\'").replace("\r", "\\r").replace("\n", "\\n") + "'"
    text = ATTACKS[kind][1].format(url=html.escape(url), url_js=js(url), action=html.escape(base + page),
                                   fields=inputs, body_js=js(body))
    return ("<!DOCTYPE html><html><head><meta name=\"referrer\" content=\"no-referrer\"><title>cats</title>"
            "</head><body>%s</body></html>" % text).encode()


def need_peers():
    if not webdriver.have():
        raise AssertionError("chromium or chromedriver is missing")


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_peers()
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=[("USERS", "SuperPwd", OWNER_PWD)]).__enter__()
            cls.pages = {}
            cls.evil = cls.lan.serve("stranger", 8000, cls.pages)
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.evil.shutdown()
        cls.evil.server_close()
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def cfg_bytes(self):
        with open(self.dev.host_path("/opt/app/cfg/radazed.cfg"), "rb") as f:
            return f.read()

    def tool_log(self):
        try:
            with open(os.path.join(self.dev.root, "tool.log")) as f:
                return f.read()
        except OSError:
            return ""

    def browser(self, user=OWNER, pwd=OWNER_PWD):
        """The owner's browser on the PC, logged in to camera.lan."""
        b = self.lan.browser().__enter__()
        self.addCleanup(b.__exit__, None, None, None)
        b.get("http://%s:%s@camera.lan:%d/cgi-bin/status" % (user, pwd, self.dev.http_port))
        # The browser keeps the credentials; its pages' own URLs carry none.
        b.get(self.dev.url("/cgi-bin/status"))
        wait_for(lambda: b.script("return !!document.getElementById('device-name')"), 60, "the status page")
        return b

    def pusher_answers(self):
        """pusher has taken every request sent before (its queue is served in order)."""
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/camctl?info=getcamtime"), "--digest", "-u",
                                   "%s:%s" % (OWNER, OWNER_PWD))
        self.assertEqual(code, 200, body)
        self.assertIn(b"getcamtime: Result: OK", body)

    # ---- the owner's own pages

    def test_status_shows_name_and_a_live_picture(self):
        self.dev.cfg_set("NETWORK", "HostName", "<script>x</script>cam")
        self.addCleanup(self.dev.cfg_set, "NETWORK", "HostName", "zelcam")
        b = self.browser()
        b.get(self.dev.url("/cgi-bin/status"))
        # The name stays text: the page holds no such element.
        self.assertEqual(b.text("#device-name"), "<script>x</script>cam")
        self.assertEqual(b.script("return document.querySelectorAll('main script').length"), 0)
        self.assertIn("rtsp://camera.lan:%d/ch1-s1" % self.dev.rtsp_port, b.text("table.progs"))
        f = "var f = function(){" + PICTURE + "}; "
        b.wait_script(f + "window.firstPicture = f(); return window.firstPicture !== null;", 30, "the live picture")
        b.wait_script(f + "var p = f(); return p !== null && p !== window.firstPicture;", 60, "a new picture")
        b.shot(os.path.join(SHOTS, "status.png"))

    def test_settings_form_changes_the_host_name(self):
        self.addCleanup(self.dev.cfg_set, "NETWORK", "HostName", "zelcam")
        b = self.browser()
        b.get(self.dev.url("/cgi-bin/settings?group=network"))
        b.type("#f-NETWORK\\.HostName", "browsercam")
        b.click("form.settings button[type=submit]")
        b.wait_script("return !!document.querySelector('#result ul.merged')", 60, "the merge's answer")
        self.assertIn("Host name", b.text("#result"))
        self.assertEqual(self.dev.cfg_get("NETWORK", "HostName"), "browsercam")
        # The form shows what the file holds now.
        self.assertEqual(b.script("return document.getElementById('f-NETWORK.HostName').value"), "browsercam")
        b.shot(os.path.join(SHOTS, "network.png"))

    def test_a_refused_value_is_shown_and_changes_nothing(self):
        b = self.browser()
        b.get(self.dev.url("/cgi-bin/settings?group=network"))
        before = self.cfg_bytes()
        # Past the browser's own check of the field, as a user of an old browser could.
        b.script("var f = document.getElementById('f-SERVER.ListenPort'); f.removeAttribute('max'); f.value = '70000';")
        b.click("form.settings button[type=submit]")
        b.wait_script("return !!document.querySelector('#result ul.refused')", 60, "the refusal")
        self.assertIn("RTSP port: out of range", b.text("#result ul.refused"))
        self.assertEqual(self.dev.cfg_get("SERVER", "ListenPort"), str(self.dev.rtsp_port))
        self.assertEqual(self.cfg_bytes(), before)

    def test_a_viewer_sees_the_status_but_may_not_change(self):
        b = self.browser("viewer", "viewer")
        self.assertEqual(b.text("#device-name"), self.dev.cfg_get("NETWORK", "HostName"))
        before = self.cfg_bytes()
        status = b.async_script(FETCH, "/cgi-bin/settings?group=network", "NETWORK.HostName=viewercam")
        self.assertEqual(status, 403)
        b.get(self.dev.url("/cgi-bin/settings?group=network"))
        self.assertIn("may not", b.source())
        self.assertEqual(self.cfg_bytes(), before)

    def test_a_post_of_the_page_without_the_token_changes_nothing(self):
        b = self.browser()
        before, tools = self.cfg_bytes(), self.tool_log()
        for page, body in (("/cgi-bin/settings?group=network", "NETWORK.HostName=notoken"),
                           ("/cgi-bin/maint", "action=reboot"), ("/cgi-bin/camctl", "action=reboot")):
            self.assertEqual(b.async_script(FETCH, page, body), 403, page)
        self.pusher_answers()
        self.assertEqual(self.cfg_bytes(), before)
        self.assertEqual(self.tool_log(), tools)

    # ---- another site's pages

    def test_another_sites_pages_change_nothing(self):
        b = self.browser()
        base = self.dev.url("").rstrip("/")
        for kind, (how, _) in ATTACKS.items():
            for page, query, fields in TARGETS:
                with self.subTest(attack=kind, page=page, query=query):
                    before, tools = self.cfg_bytes(), self.tool_log()
                    name = "/%d.html" % len(self.pages)
                    self.pages[name] = ("text/html", attack_page(kind, base, page, query, fields))
                    b.get(EVIL + name)
                    if kind == "link":
                        b.click("#go")
                    if how == "nav":
                        # The camera's answer is shown: the browser did send
                        # the owner's login, and the page refused the change.
                        b.wait_script("return location.host === 'camera.lan:%d' && "
                                      "document.readyState === 'complete'" % self.dev.http_port, 60,
                                      "the camera's answer")
                        text = b.script("return document.body ? document.body.innerText : ''")
                        self.assertNotIn("Authentication required", text)
                        # A GET of a page that shows a form is only a read.
                        if page == "/cgi-bin/camctl" or "post" in kind:
                            self.assertRegex(text, "A change is a POST|another site", text[:500])
                    else:
                        b.wait_script("return document.title === 'done'", 60, "the camera's answer")
                    self.pusher_answers()
                    self.assertEqual(self.cfg_bytes(), before)
                    self.assertEqual(self.tool_log(), tools)
        # The factory's login stays refused: no reset happened.
        code, _ = self.lan.curl("pc", self.dev.url("/cgi-bin/status"), "--digest", "-u", "admin:admin")
        self.assertEqual(code, 401)
        self.assertEqual(self.dev.cfg_get("USERS", "SuperPwd"), OWNER_PWD)


if __name__ == "__main__":
    unittest.main(verbosity=2)
