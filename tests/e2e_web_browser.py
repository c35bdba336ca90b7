"""The device's web pages in a real browser (headless Chromium through
chromedriver) against the virtual device: the status page shows the device's
name and a live picture that changes; a settings form changes HostName in
radazed.cfg; a refused value (port 70000) is shown with its reason and
changes nothing; a level-2 account sees the status but its change gets 403;
a POST without the session token and a form of another site change nothing.
Screenshots of the status and the network page go into the build tree
(tests/web-screens/)."""
import os
import sys
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import webdevice  # noqa: E402
import webdriver  # noqa: E402
from webdevice import wait_for  # noqa: E402
from needs import needs  # noqa: E402

SHOTS = os.path.join(webdevice.BLD, "tests", "web-screens")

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


@needs(webdevice.have() and webdriver.have(), "device programs, lighttpd or chromium missing")
class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = webdevice.WebDevice().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)

    def admin(self):
        b = webdriver.Browser().__enter__()
        self.addCleanup(b.__exit__, None, None, None)
        b.get(self.dev.url("/cgi-bin/status", "admin:admin"))
        # The browser keeps the credentials; its pages' own URLs carry none.
        b.get(self.dev.url("/cgi-bin/status"))
        return b

    def test_status_shows_name_and_a_live_picture(self):
        self.dev.cfg_set("NETWORK", "HostName", "<script>x</script>cam")
        self.addCleanup(self.dev.cfg_set, "NETWORK", "HostName", "zelcam")
        b = self.admin()
        b.get(self.dev.url("/cgi-bin/status"))
        # The name stays text: the page holds no such element.
        self.assertEqual(b.text("#device-name"), "<script>x</script>cam")
        self.assertEqual(b.script("return document.querySelectorAll('main script').length"), 0)
        self.assertIn("rtsp://127.0.0.1:%d/ch1-s1" % self.dev.rtsp, b.text("table.progs"))
        f = "var f = function(){" + PICTURE + "}; "
        b.wait_script(f + "window.firstPicture = f(); return window.firstPicture !== null;", 30, "the live picture")
        b.wait_script(f + "var p = f(); return p !== null && p !== window.firstPicture;", 60, "a new picture")
        b.shot(os.path.join(SHOTS, "status.png"))

    def test_settings_form_changes_the_host_name(self):
        b = self.admin()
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
        b = self.admin()
        b.get(self.dev.url("/cgi-bin/settings?group=network"))
        before = self.dev.cfg_bytes()
        # Past the browser's own check of the field, as a user of an old browser could.
        b.script("var f = document.getElementById('f-SERVER.ListenPort'); f.removeAttribute('max'); f.value = '70000';")
        b.click("form.settings button[type=submit]")
        b.wait_script("return !!document.querySelector('#result ul.refused')", 60, "the refusal")
        self.assertIn("RTSP port: out of range", b.text("#result ul.refused"))
        self.assertEqual(self.dev.cfg_get("SERVER", "ListenPort"), str(self.dev.rtsp))
        self.assertEqual(self.dev.cfg_bytes(), before)

    def test_a_viewer_sees_the_status_but_may_not_change(self):
        with webdriver.Browser() as b:
            b.get(self.dev.url("/cgi-bin/status", "viewer:viewer"))
            b.get(self.dev.url("/cgi-bin/status"))
            self.assertEqual(b.text("#device-name"), self.dev.cfg_get("NETWORK", "HostName"))
            before = self.dev.cfg_bytes()
            status = b.async_script(FETCH, "/cgi-bin/settings?group=network", "NETWORK.HostName=viewercam")
            self.assertEqual(status, 403)
            b.get(self.dev.url("/cgi-bin/settings?group=network"))
            self.assertIn("may not", b.source())
            self.assertEqual(self.dev.cfg_bytes(), before)

    def test_a_post_without_the_token_changes_nothing(self):
        b = self.admin()
        before = self.dev.cfg_bytes()
        status = b.async_script(FETCH, "/cgi-bin/settings?group=network", "NETWORK.HostName=notoken")
        self.assertEqual(status, 403)
        status = b.async_script(FETCH, "/cgi-bin/maint", "action=reboot")
        self.assertEqual(status, 403)
        self.assertEqual(self.dev.cfg_bytes(), before)
        self.assertNotIn("reboot", open(os.path.join(self.dev.root, "tool.log")).read())

    def test_a_form_of_another_site_changes_nothing(self):
        target = self.dev.url("/cgi-bin/settings?group=network")
        page = ("<!DOCTYPE html><html><body><form id='f' method='post' action='%s'>"
                "<input name='NETWORK.HostName' value='evilcam'><input name='token' value='0123'></form>"
                "<script>document.getElementById('f').submit();</script></body></html>" % target).encode()

        class Evil(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *a):
                pass

        srv = ThreadingHTTPServer(("127.0.0.1", 0), Evil)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        b = self.admin()
        before = self.dev.cfg_bytes()
        # "localhost" is another site than 127.0.0.1.
        b.get("http://localhost:%d/" % srv.server_address[1])
        wait_for(lambda: b.script("return location.href").startswith(target), 30, "the other site's form sent")
        b.wait_script("return document.readyState === 'complete'", 30)
        # The device's pages refused it after the account passed: the browser did send it.
        self.assertIn("another site", b.source())
        self.assertNotIn("evilcam", self.dev.cfg_bytes().decode("latin-1"))
        self.assertEqual(self.dev.cfg_bytes(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
