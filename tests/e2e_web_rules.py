"""The web server's and the pages' rules over the wire, on the LAN rig (the
whole virtual device at camera.lan, the owner's PC and a stranger's host):
a Digest header is taken once (a replay, a reused nonce count, an answer
without qop are refused; an old nonce is challenged again as stale); a body
that nobody authenticated never reaches the RAM disk and an oversized one is
refused; a connection that sends nothing is closed; the configuration
template is not served; a change is a POST with the scripts' header (curl),
and no GET changes anything; a firmware image is checked before it is
staged; a merge's answer says what it took and what it refused."""
import hashlib
import hmac
import io
import os
import sys
import tarfile
import subprocess
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import webdevice  # noqa: E402
from lanrig import Lan, LanDevice, wait_for  # noqa: E402
from webdevice import Digest  # noqa: E402

SCRIPT = "X-Device-Change: 1"  # what a script sends with a change


class On:
    """The device as seen from one LAN host, for webdevice.Digest."""

    def __init__(self, dev, host):
        self.dev, self.host = dev, host

    def raw(self, method, uri, body=b"", headers=None):
        return self.dev.http(self.host, method, uri, body, headers)


def image(members):
    """A gzip'd tar of (name, bytes) members."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in members:
            ti = tarfile.TarInfo(name)
            ti.size = len(data)
            t.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


class Device(unittest.TestCase):
    """A device of the class's own on a LAN of its own; the owner's requests
    come from the PC, the stranger's from its host."""

    @classmethod
    def setUpClass(cls):
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise
        cls.tmp = tempfile.mkdtemp(prefix="webrules-", dir=cls.lan.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def file(self, name, data):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def curl(self, path, user=None, data=None, form=None, host="pc", script=True, extra=()):
        """curl on host: (status, body text). data posts a file raw, form a
        multipart field; a change carries the scripts' header unless
        script is False."""
        args = list(extra)
        if user:
            args += ["--digest", "-u", user]
        if data is not None:
            args += ["--data-binary", "@" + data]
        if form is not None:
            for f in ([form] if isinstance(form, str) else form):
                args += ["-F", f]
        if script and (data is not None or form is not None):
            args += ["-H", SCRIPT]
        code, body = self.lan.curl(host, self.dev.url(path), *args, timeout=120)
        return code, body.decode("utf-8", "replace")

    def tool_log(self):
        try:
            with open(os.path.join(self.dev.root, "tool.log")) as f:
                return f.read()
        except OSError:
            return ""


class Rules(Device):
    def test_digest_header_taken_once(self):
        d = Digest(On(self.dev, "pc"), "admin", "admin")
        code, _, _, auth = d.request("GET", "/cgi-bin/status")
        self.assertEqual(code, 200)
        # The same header again, on a new connection.
        code, h, _, _ = d.request("GET", "/cgi-bin/status", auth=auth)
        self.assertEqual(code, 401)
        self.assertNotIn("stale=true", h["www-authenticate"])
        # A change: its header replayed with another body changes nothing.
        self.addCleanup(self.dev.cfg_set, "NETWORK", "HostName", "zelcam")
        body = b"[NETWORK]\r\nHostName=first\r\n"
        code, _, rb, auth = d.request("POST", "/cgi-bin/cfgupload", body, {"X-Device-Change": "1"})
        self.assertEqual(code, 200, rb)
        self.assertEqual(self.dev.cfg_get("NETWORK", "HostName"), "first")
        code, _, _, _ = d.request("POST", "/cgi-bin/cfgupload", b"[NETWORK]\r\nHostName=replayed\r\n",
                                  {"X-Device-Change": "1"}, auth=auth)
        self.assertEqual(code, 401)
        self.assertEqual(self.dev.cfg_get("NETWORK", "HostName"), "first")
        # A count taken before, with a new client nonce (a new right answer).
        code, _, _, _ = d.request("GET", "/cgi-bin/status", nc=1)
        self.assertEqual(code, 401)
        # Counts may come out of order, each once.
        d.nc = 10
        self.assertEqual(d.request("GET", "/cgi-bin/status", nc=12)[0], 200)
        self.assertEqual(d.request("GET", "/cgi-bin/status", nc=11)[0], 200)
        self.assertEqual(d.request("GET", "/cgi-bin/status", nc=11)[0], 401)

    def test_answers_without_qop_or_on_old_nonces(self):
        d = Digest(On(self.dev, "pc"), "admin", "admin")
        d.challenge()
        ha1 = webdevice.md5("admin:%s:admin" % d.realm)
        ha2 = webdevice.md5("GET:/cgi-bin/status")
        old = 'Digest username="admin", realm="%s", nonce="%s", uri="/cgi-bin/status", response="%s"' % (
            d.realm, d.nonce, webdevice.md5("%s:%s:%s" % (ha1, d.nonce, ha2)))
        self.assertEqual(self.dev.http("pc", "GET", "/cgi-bin/status", headers={"Authorization": old})[0], 401)
        # A nonce of this device's key, issued longer ago than its window.
        with open(self.dev.host_path("/mnt/ramdisk0/.webdigest.key")) as f:
            key = f.read().strip().encode()
        issued = int(time.clock_gettime(time.CLOCK_MONOTONIC)) - 600
        mac = hmac.new(key, b"nonce:%x.%08x" % (issued, 7), hashlib.md5).hexdigest()[:16]
        code, h, _, _ = d.request("GET", "/cgi-bin/status", nonce="%x.%08x.%s" % (issued, 7, mac))
        self.assertEqual(code, 401)
        self.assertIn("stale=true", h["www-authenticate"])
        # curl starts again on the new nonce by itself.
        self.assertEqual(self.curl("/cgi-bin/status", "admin:admin")[0], 200)
        # A wrong password is a plain challenge, not stale.
        code, h, _, _ = Digest(On(self.dev, "pc"), "admin", "wrong").request("GET", "/cgi-bin/status")
        self.assertEqual(code, 401)
        self.assertNotIn("stale", h["www-authenticate"])

    def test_a_change_is_a_post_with_the_scripts_header(self):
        before, tools = self.dev.cfg_bytes(), self.tool_log()
        changes = self.file("c.cfg", b"[NETWORK]\r\nHostName=scriptcam\r\n")
        # Without the header a script's change is refused, whatever it is;
        # a GET changes nothing at all.
        cases = [  # (path, data, what the answer says)
            ("/cgi-bin/cfgupload", changes, "X-Device-Change: 1"),
            ("/cgi-bin/update", self.file("fw", image([("opt/app/bin/x", b"x")])), "X-Device-Change: 1"),
            ("/cgi-bin/camctl?action=reboot", None, "A change is a POST"),
            ("/cgi-bin/camctl?action=reset", None, "A change is a POST"),
            ("/cgi-bin/camctl?action=synctime&param=20310101-000000", None, "A change is a POST"),
        ]
        for path, data, why in cases:
            code, body = self.curl(path, "admin:admin", data=data, script=False)
            self.assertEqual(code, 403, (path, body))
            self.assertIn(why, body, path)
        # Another site's Origin is refused with the header too.
        code, body = self.curl("/cgi-bin/cfgupload", "admin:admin", data=changes,
                               extra=["-H", "Origin: http://evil.lan:8000"])
        self.assertEqual(code, 403, body)
        self.assertIn("another site", body)
        code, body = self.curl("/cgi-bin/camctl?info=getcamtime", "admin:admin")
        self.assertEqual(code, 200, body)  # a query is a GET
        self.assertIn("getcamtime: Result: OK", body)
        # As many queries as a request takes: the login's uri is as long.
        code, body = self.curl("/cgi-bin/camctl?" + "&".join(["info=getcamtime"] * 20), "admin:admin")
        self.assertEqual(code, 200, body)
        self.assertEqual(body.count("getcamtime: Result: OK"), 20, body)
        self.assertEqual(self.dev.cfg_bytes(), before)
        self.assertEqual(self.tool_log(), tools)
        self.assertEqual([f for f in self.dev.temp_files() if f.startswith("up")], [])
        # With it: the query's items or a form's, as a POST.
        self.addCleanup(self.dev.cfg_set, "NETWORK", "HostName", "zelcam")
        code, body = self.curl("/cgi-bin/cfgupload?restart=0", "admin:admin", data=changes)
        self.assertEqual(code, 200, body)
        self.assertEqual(self.dev.cfg_get("NETWORK", "HostName"), "scriptcam")
        for query, form in (("?action=synctime&param=20310101-000000", ""),
                            ("", "action=synctime&param=20310101-000000")):
            path, extra = "/cgi-bin/camctl" + query, ["-d", form]
            code, body = self.curl(path, "operator:operator", extra=extra + ["-H", SCRIPT])
            self.assertEqual(code, 200, (extra, body))
            self.assertIn("synctime: Result: OK", body)

    def test_unauthenticated_bodies_stay_off_the_ram_disk(self):
        before = self.dev.ramdisk_bytes()
        socks = []
        for _ in range(4):
            s = self.lan.connect("stranger", (self.lan.ip("camera"), self.dev.http_port), 30)
            s.sendall(b"POST /cgi-bin/update HTTP/1.1\r\nHost: camera.lan\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Length: 16000000\r\n\r\n")
            socks.append(s)
        chunk = os.urandom(65536)
        answers = []
        for s in socks:
            s.settimeout(30)
            try:
                for _ in range(64):  # 4 MB each, as far as the server takes it
                    s.sendall(chunk)
            except OSError:
                pass  # the server answered and closed
            try:
                answers.append(s.recv(200))
            except OSError:
                answers.append(b"")
        peak = self.dev.ramdisk_bytes()
        for s in socks:
            s.close()
        for a in answers:
            self.assertTrue(a.startswith(b"HTTP/1.1 401"), a)
        self.assertLess(peak - before, 1024 * 1024)
        # A page takes no more than it needs, before any account.
        code, _, _ = self.dev.http("stranger", "POST", "/cgi-bin/cfgupload", b"x" * (512 * 1024))
        self.assertEqual(code, 413)

    def test_a_silent_connection_is_closed(self):
        # An idle time limit: at most an error answer, then the end.
        s = self.lan.connect("stranger", (self.lan.ip("camera"), self.dev.http_port), 90)
        self.addCleanup(s.close)
        s.sendall(b"GET / HTTP/1.1\r\n")
        s.settimeout(90)
        while s.recv(4096):
            pass

    def test_a_line_break_in_the_query_is_refused(self):
        pages = ("camctl", "cfgupload", "logs", "recordings", "settings", "update")
        queries = ("a=x%0Ay", "a%0D=x", "group=net&a=%00")
        # Over the wire the web server refuses them already ...
        for page in pages:
            for query in queries:
                code, body = self.curl("/cgi-bin/%s?%s" % (page, query), "admin:admin")
                self.assertEqual(code, 400, (page, query, body))
        # ... and every page that reads its query does too, before anything
        # else, run as the web server runs it.
        cgi = os.path.join(self.dev.root, "opt", "app", "web", "cgi-bin")
        for page in pages:
            for query in queries:
                env = dict(self.dev.env, GATEWAY_INTERFACE="CGI/1.1", REQUEST_METHOD="GET", QUERY_STRING=query,
                           REMOTE_ADDR="192.0.2.66")
                out = subprocess.run([os.path.join(cgi, page)], env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True).stdout.decode("utf-8", "replace")
                self.assertTrue(out.startswith("Status: 400 Bad Request\r\n"), (page, query, out))
                self.assertIn("A parameter holds a line break.", out, (page, query))

    def test_template_not_served(self):
        for path in ("/lighttpd.conf.in", "/web/lighttpd.conf.in", "/cgi-bin/../lighttpd.conf.in", "/htdocs/style.css"):
            code, _, body = self.dev.http("stranger", "GET", path)
            self.assertEqual(code, 404, path)
            self.assertNotIn(b"server.port", body)
        self.assertEqual(self.dev.http("stranger", "GET", "/style.css")[0], 200)

    def test_merge_answer_says_what_happened(self):
        before = self.dev.cfg_bytes()
        code, body = self.curl("/cgi-bin/cfgupload?restart=0", "admin:admin",
                               data=self.file("r.cfg", b"[SERVER]\nListenPort=70000\n[NOPE]\nKey=1\n"))
        self.assertEqual(code, 422, body)
        self.assertTrue(body.startswith("Result: FAILED\r\n"), body)
        self.assertIn("Refused: [SERVER] ListenPort: out of range", body)
        self.assertIn("Ignored: [NOPE] Key", body)
        self.assertEqual(self.dev.cfg_bytes(), before)
        self.addCleanup(self.dev.cfg_set, "NETWORK", "HostName", "zelcam")
        self.addCleanup(self.dev.cfg_set, "MAIN", "HttpPort", self.dev.http_port)
        code, body = self.curl("/cgi-bin/cfgupload?restart=0", "admin:admin",
                               data=self.file("p.cfg", b"[NETWORK]\nHostName=partcam\n[MAIN]\nTimezone=5000\n"
                                                        b"[MAIN]\nHttpPort=%d\n" % (self.dev.http_port + 1)))
        self.assertEqual(code, 200, body)
        self.assertIn("Result: PARTIAL", body)
        self.assertIn("Merged: [NETWORK] HostName", body)
        self.assertIn("Refused: [MAIN] Timezone: out of range", body)
        self.assertIn("Restart: none", body)
        self.assertIn("Needs: reboot", body)


class Update(Device):
    """A device of its own: the staged image reboots it."""

    def test_firmware_checked_before_staged(self):
        good = image([("opt/app/bin/hello", b"#!/bin/sh\necho hi\n")])
        cases = [  # (name, bytes, md5 given, what the answer says)
            ("random", os.urandom(20000), None, "not a tar archive"),
            ("cut", good[:len(good) // 2], None, "cut short"),
            ("outside", image([("etc/passwd", b"x")]), None, "outside opt/app"),
            ("climb", image([("opt/app/../../etc/x", b"x")]), None, "outside opt/app"),
            ("md5", good, "0" * 32, "MD5 digest"),
        ]
        for name, data, md5, why in cases:
            q = "?md5=" + md5 if md5 else ""
            code, body = self.curl("/cgi-bin/update" + q, "admin:admin", data=self.file(name, data))
            self.assertEqual(code, 400, (name, body))
            self.assertIn(why, body, name)
            self.assertIn("nothing was staged", body, name)
        self.assertEqual(self.dev.cfg_get("UPDATE", "UpdateFile"), "")
        self.assertEqual([f for f in self.dev.temp_files() if f.startswith("up")], [])
        # The right digest: staged with its digest beside it, then the reboot installs it.
        code, body = self.curl("/cgi-bin/update", "admin:admin",
                               form=["md5=" + hashlib.md5(good).hexdigest(), "image=@" + self.file("fw.tar.gz", good)])
        self.assertEqual(code, 200, body)
        self.assertIn("Result: OK", body)
        self.assertIn("staged", body)
        wait_for(lambda: "update: " in self.dev.output() and "installed" in self.dev.output(), 120,
                 "the start script installing the image\n" + self.dev.output()[-2000:])
        wait_for(lambda: os.path.exists(self.dev.host_path("/opt/app/bin/hello")), 30, "the installed file")


if __name__ == "__main__":
    unittest.main(verbosity=2)
