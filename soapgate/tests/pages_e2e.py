"""The device's CGI pages through lighttpd with curl --digest, the tree's real
pusher on the queue: HTTP Digest against the USERS accounts as they are at
each request, with the level each page and action needs; camera-control texts
with each reply's Result line; a configuration upload that pusher merges into
radazed.cfg; a firmware image that pusher stages; line breaks in a parameter
and paths from the client refused; a refused request changes nothing."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sgrig  # noqa: E402

CFG = """
USERS SuperUser=root
USERS SuperPwd=sup3r
USERS NumUsers=3
USERS UserName0=op
USERS UserPwd0=oppass
USERS UserLevel0=1
USERS UserName1=viewer
USERS UserPwd1=viewpass
USERS UserLevel1=2
USERS UserName2=gone
USERS UserPwd2=gonepass
USERS UserLevel2=3
NETWORK HostName=cam1
"""


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = sgrig.Rig(CFG).__enter__()
        cls.peer = cls.rig.start_peer()
        cls.tmp = tempfile.mkdtemp(prefix="pages-")

    @classmethod
    def tearDownClass(cls):
        cls.rig.__exit__(None, None, None)
        subprocess.run(["rm", "-rf", cls.tmp])

    def curl(self, page, query="", user=None, data=None, form=None):
        """(HTTP status, body) of one request; data posts a file raw, form as
        a multipart form field. A change (an action, an upload) is a POST
        with the scripts' header, as the pages want it."""
        argv = ["curl", "-s", "-m", "60", "-o", "-", "-w", "\n%{http_code}"]
        if user:
            argv += ["--digest", "-u", user]
        if data is not None:
            argv += ["-H", "Content-Type: application/octet-stream", "--data-binary", "@" + data]
        if form is not None:
            argv += ["-F", form]
        if data is None and form is None and "action=" in query:
            argv += ["-d", ""]
        if data is not None or form is not None or "action=" in query:
            argv += ["-H", "X-Device-Change: 1"]
        argv.append("http://127.0.0.1:%d/cgi-bin/%s%s" % (self.rig.port, page, "?" + query if query else ""))
        r = subprocess.run(argv, capture_output=True, text=True, timeout=90)
        body, _, code = r.stdout.rpartition("\n")
        return int(code), body

    def file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def left_uploads(self):
        """Uploads still in the temporary directory, but a staged image."""
        staged = os.path.basename(self.rig.cfg_get("UPDATE", "UpdateFile"))
        return [f for f in self.rig.temp_files() if f.startswith("up") and f not in (staged, staged + ".md5")]

    def test_camctl(self):
        code, _ = self.curl("camctl", "info=getcamtime")
        self.assertEqual(code, 401)
        code, _ = self.curl("camctl", "info=getcamtime", "root:wrong")
        self.assertEqual(code, 401)
        # What pusher answered follows its Result line.
        code, body = self.curl("camctl", "info=getcamtime", "root:sup3r")
        self.assertEqual(code, 200)
        self.assertRegex(body, r"^getcamtime: Result: OK\nThe camera's time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$")
        code, body = self.curl("camctl", "info=getcamtime", "viewer:viewpass")
        self.assertEqual(code, 200)
        self.assertIn("The camera's time: ", body)
        code, body = self.curl("camctl", "&".join(["info=getcamtime"] * 3), "root:sup3r")
        self.assertEqual(body.count("Result: OK"), 3, body)
        code, _ = self.curl("camctl", "&".join(["info=getcamtime"] * 21), "root:sup3r")
        self.assertEqual(code, 400)
        code, body = self.curl("camctl", "action=reboot", "root:sup3r")
        self.assertEqual((code, body.strip()), (200, "reboot: Result: OK"))
        sgrig.wait_for(lambda: "reboot\n" in self.rig.tool_log(), 60, "pusher running the reboot tool")
        code, _ = self.curl("camctl", "action=toserial&param=a%0d%0aCAMCONTROL", "root:sup3r")
        self.assertEqual(code, 400)
        code, _ = self.curl("camctl", "action=toserial&param=a%0aCAMCONTROL", "op:oppass")
        self.assertEqual(code, 400)
        # A deleted account (level 3) never passes.
        code, _ = self.curl("camctl", "info=getcamtime", "gone:gonepass")
        self.assertEqual(code, 401)
        # Files are named by the upload pages, never by the client.
        before = self.rig.cfg_bytes()
        for q in ("action=cfgauto&param=/opt/app/cfg/radazed.ori", "action=cfgfile&param=/tmp/x.cfg",
                  "action=doupdate&param=/ftproot/fw.bin", "action=cfgfile%20&param=/tmp/x.cfg",
                  "action=%20cfgauto&param=/tmp/x.cfg", "action=doupdate%20&param=/ftproot/fw.bin"):
            code, _ = self.curl("camctl", q, "root:sup3r")
            self.assertEqual(code, 400, q)
        self.assertEqual(self.rig.cfg_bytes(), before)

    def test_levels(self):
        # (query, level needed): one account below it is refused, nothing runs.
        # Blanks around a name are no part of it: the same action at the same level.
        table = [("action=reboot", 0), ("action=reset", 0), ("action=restore", 0), ("action=checkupdate", 0),
                 ("action=restart", 0), ("action=reboot%20", 0), ("action=reset%20", 0), ("action=%20restart", 0),
                 ("action=restore%20%20", 0), ("action=doconfig&param=x", 0), ("action=toserial&param=abc", 1),
                 ("action=setiostate&param=1", 1), ("action=synctime&param=2030-01-01 00:00:00", 1),
                 ("action=snapfile", 1)]
        before = self.rig.cfg_bytes()
        acts = len(self.peer.actions)
        for query, need in table:
            for user, level in (("op:oppass", 1), ("viewer:viewpass", 2)):
                if level > need:
                    code, _ = self.curl("camctl", query.replace(" ", "%20"), user)
                    self.assertEqual(code, 403, (query, user))
        for page in ("cfgupload", "update"):
            for user in ("op:oppass", "viewer:viewpass"):
                code, _ = self.curl(page, "", user, data=self.file("x", b"[NETWORK]\nHostName=evil\n"))
                self.assertEqual(code, 403, (page, user))
            code, _ = self.curl(page, "", None, data=self.file("x", b"[NETWORK]\nHostName=evil\n"))
            self.assertEqual(code, 401, page)
        self.assertEqual(len(self.peer.actions), acts)
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertEqual(self.left_uploads(), [])
        # An operator may do what level 1 allows.
        code, body = self.curl("camctl", "action=synctime&param=2030-01-01%2000:00:00", "op:oppass")
        self.assertEqual(code, 200, body)
        self.assertIn(("synctime", "2030-01-01 00:00:00"), self.peer.actions)

    def test_accounts_as_they_are_now(self):
        self.rig.cfg_set("USERS", "UserPwd1", "fresh")
        try:
            code, _ = self.curl("camctl", "info=getcamtime", "viewer:viewpass")
            self.assertEqual(code, 401)
            code, _ = self.curl("camctl", "info=getcamtime", "viewer:fresh")
            self.assertEqual(code, 200)
        finally:
            self.rig.cfg_set("USERS", "UserPwd1", "viewpass")

    def test_configuration_upload(self):
        code, body = self.curl("cfgupload", "", "root:sup3r",
                               data=self.file("c1.cfg", b"[NETWORK]\r\nHostName=pagecam\r\n"))
        self.assertEqual((code, body.strip()), (200, "Result: OK\nCounts: merged 1, refused 0, ignored 0, kept 0, unchanged 0\n"
                                       "Merged: [NETWORK] HostName\nRestart: none"))
        self.assertEqual(self.rig.cfg_get("NETWORK", "HostName"), "pagecam")
        self.assertIn("hostname pagecam\n", self.rig.tool_log())
        self.assertEqual(self.peer.actions[-1][0], "cfgauto")
        # A form upload, merged without the restarts (cfgfile).
        code, body = self.curl("cfgupload", "restart=0", "root:sup3r",
                               form="cfg=@" + self.file("c2.cfg", b"[MAIN]\nTimezone=60\n"))
        self.assertEqual((code, body.strip()), (200, "Result: OK\nCounts: merged 1, refused 0, ignored 0, kept 0, unchanged 0\n"
                                       "Merged: [MAIN] Timezone\nRestart: none"))
        self.assertEqual(self.rig.cfg_get("MAIN", "Timezone"), "60")
        self.assertEqual(self.peer.actions[-1][0], "cfgfile")
        # The file is the page's own, in the temporary directory; pusher deleted it.
        self.assertTrue(self.peer.actions[-1][1].startswith("/mnt/ramdisk0/upcfg"), self.peer.actions[-1])
        self.assertEqual(self.left_uploads(), [])
        before = self.rig.cfg_bytes()
        for query, path, want in (("", None, 400), ("restart=0%0a", self.file("c3", b"[MAIN]\nTimezone=0\n"), 400),
                                  ("", self.file("big", b"#" * (70 * 1024)), 400)):
            if path is None:
                code, _ = self.curl("cfgupload", query, "root:sup3r", data=self.file("empty", b""))
            else:
                code, _ = self.curl("cfgupload", query, "root:sup3r", data=path)
            self.assertEqual(code, want, query)
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertEqual(self.left_uploads(), [])

    def test_firmware_update(self):
        # Larger than what the other pages take (1 MB), every byte value, in an image.
        import io
        import tarfile
        payload = bytes(range(256)) * 8192 + b"\0\r\n"
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as t:
            ti = tarfile.TarInfo("opt/app/bin/blob")
            ti.size = len(payload)
            t.addfile(ti, io.BytesIO(payload))
        image = buf.getvalue()
        code, body = self.curl("update", "", "root:sup3r", form="image=@" + self.file("fw.tar.gz", image))
        self.assertEqual(code, 200, body)
        self.assertTrue(body.startswith("Result: OK\n"), body)
        staged = self.rig.cfg_get("UPDATE", "UpdateFile")
        # On flash (MAIN FtpRoot), where it lives through the reboot into the install.
        self.assertTrue(staged.startswith("/ftproot/upfw") and staged.endswith(".tar.gz"), staged)
        with open(self.rig.host_path(staged), "rb") as f:
            self.assertEqual(f.read(), image)
        sgrig.wait_for(lambda: "reboot\n" in self.rig.tool_log(), 60, "pusher rebooting into the update")

    def test_merged_then_gone(self):
        """A merge whose answer never comes (pusher ended after it merged): the
        page says what the configuration holds now."""
        import threading
        import sysv_ipc
        self.rig.stop_peer()
        self.addCleanup(self.rig.start_peer)
        q = sysv_ipc.MessageQueue(sgrig.queue_key(self.rig.root), sysv_ipc.IPC_CREX, mode=0o600)
        self.addCleanup(q.remove)

        def merge_and_vanish():
            data, _ = q.receive(type=1)
            path = re.search(rb"ActionParam: (\S+)", data).group(1).decode()
            os.unlink(self.rig.host_path(path))
            self.rig.cfg_set("NETWORK", "HostName", "gonecam")
        t = threading.Thread(target=merge_and_vanish, daemon=True)
        t.start()
        code, body = self.curl("cfgupload", "", "root:sup3r",
                               data=self.file("g.cfg", b"[NETWORK]\nHostName=gonecam\n[MAIN]\nTimezone=61\n"))
        t.join(30)
        self.assertEqual(code, 503, body)
        self.assertIn("pusher did not answer", body)
        self.assertIn("Held: [NETWORK] HostName", body)
        self.assertIn("Not held: [MAIN] Timezone", body)

class WithoutPusher(unittest.TestCase):
    def test_pages_fail_without_pusher(self):
        with sgrig.Rig(CFG) as rig:
            def curl(page, data=None):
                argv = ["curl", "-s", "-m", "60", "-o", "-", "-w", "\n%{http_code}", "--digest", "-u", "root:sup3r"]
                if data is not None:
                    argv += ["--data-binary", data, "-H", "X-Device-Change: 1"]
                argv.append("http://127.0.0.1:%d/cgi-bin/%s" % (rig.port, page))
                r = subprocess.run(argv, capture_output=True, text=True, timeout=90)
                body, _, code = r.stdout.rpartition("\n")
                return int(code), body
            code, body = curl("camctl?info=getcamtime")
            self.assertEqual(code, 503)
            self.assertIn("Result: FAILED", body)
            before = rig.cfg_bytes()
            # A changes file: not merged; bytes that are no image: refused before pusher is asked.
            for page, want in (("cfgupload", 503), ("update", 400)):
                code, body = curl(page, "[NETWORK]\nHostName=x\n")
                self.assertEqual(code, want, body)
            self.assertEqual(rig.cfg_bytes(), before)
            self.assertEqual([f for f in rig.temp_files() if f.startswith("up")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
