"""A configuration backup and its restore on the LAN rig: the download (curl,
as the super user) leaves every password and key out and says so; uploading
it back (curl, and the Maintenance page's form in Chromium) keeps the
device's own secrets, answers with a count of every key and no cut-off list,
and afterwards every account still logs in to the pages and to the RTSP
server with its own password."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import lanrig  # noqa: E402
from lanrig import Lan, LanDevice, need_root  # noqa: E402

# Every account and every other secret gets a password of its own.
ACCOUNTS = [("admin", "Adm1n-pw"), ("operator", "0per-pw"), ("viewer", "v1ew-pw"), ("carol", "c4rol-pw")]
CFG = [("USERS", "SuperPwd", "Adm1n-pw"), ("USERS", "UserPwd0", "0per-pw"), ("USERS", "UserPwd1", "v1ew-pw"),
       ("USERS", "NumUsers", "3"), ("USERS", "UserName2", "carol"), ("USERS", "UserPwd2", "c4rol-pw"),
       ("USERS", "UserLevel2", "1"), ("SMTP", "SmtpServer", "192.0.2.100:2525"), ("SMTP", "UserName", "cam"),
       ("SMTP", "Password", "ma1l-pw"), ("SEND2FTP", "FtpServer", "192.0.2.100"), ("SEND2FTP", "UserName", "cam"),
       ("SEND2FTP", "Password", "ftp-pw")]
SECRETS = [v for s, k, v in CFG if k.endswith(("Pwd", "Password")) or k.startswith("UserPwd")]


def keys_of(text):
    """The (section, key) pairs of a configuration text."""
    sec, out = None, []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            sec = line[1:line.index("]")]
        elif sec and "=" in line and not line.startswith(";"):
            out.append((sec, line.split("=", 1)[0]))
    return out


class Backup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_root()
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=[tuple(c) for c in CFG]).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def download(self):
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/cfgdownload"), "--digest", "-u", "admin:Adm1n-pw")
        self.assertEqual(code, 200, body[:300])
        return body

    def programs(self):
        """The pids of the capture program and the streaming server."""
        out = {}
        for pid in self.dev.tree_procs():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    name = os.path.basename(f.read().split(b"\0")[0]).decode()
            except OSError:
                continue
            if name in ("pusher", "rivo.exe"):
                out[name] = pid
        self.assertEqual(sorted(out), ["pusher", "rivo.exe"])
        return out

    def stored_secrets(self):
        return [self.dev.cfg_get(s, k) for s, k, v in CFG if v in SECRETS]

    def assert_every_account_logs_in(self):
        for user, pwd in ACCOUNTS:
            code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/status"), "--digest", "-u", "%s:%s" % (user, pwd))
            self.assertEqual(code, 200, (user, body[:200]))
            code, _ = self.lan.curl("pc", self.dev.url("/cgi-bin/status"), "--digest", "-u", "%s:wrong" % user)
            self.assertEqual(code, 401, user)
        # The streaming server reads the same accounts.
        for user, pwd in ACCOUNTS[1:3]:
            r = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0",
                                    self.dev.rtsp_url("/ch1-s1", "%s:%s" % (user, pwd))], timeout=120)
            self.assertIn("h264", r.stdout, (user, r.stderr[-500:]))

    def check_answer(self, answer, text):
        counts = re.search(r"Counts: merged (\d+), refused (\d+), ignored (\d+), kept (\d+), unchanged (\d+)", answer)
        self.assertTrue(counts, answer)
        merged, refused, ignored, kept, unchanged = map(int, counts.groups())
        self.assertEqual(refused, 0, answer)
        self.assertGreaterEqual(kept, len(SECRETS), answer)
        self.assertEqual(merged + refused + ignored + kept + unchanged, len(keys_of(text)), answer)
        self.assertNotIn("More:", answer)

    def test_1_download_leaves_the_secrets_out(self):
        body = self.download().decode()
        self.assertTrue(body.startswith("; Passwords and keys are left out (empty): uploading this file keeps the "
                                        "device's own."), body[:200])
        for secret in SECRETS:
            self.assertNotIn(secret, body)
        for key in ("SuperPwd", "UserPwd0", "UserPwd1", "UserPwd2"):
            self.assertRegex(body, r"(?m)^%s=\r?$" % key)
        self.assertIn("UserName2=carol", body)
        self.assertEqual(self.stored_secrets(), SECRETS)

    def test_2_upload_back_with_curl(self):
        text = self.download()
        path = os.path.join(self.dev.tmp, "backup.cfg")
        with open(path, "wb") as f:
            f.write(text)
        before = self.programs()
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/cfgupload"), "--digest", "-u", "admin:Adm1n-pw",
                                   "-H", "X-Device-Change: 1", "--data-binary", "@" + path)
        answer = body.decode()
        self.assertEqual(code, 200, answer)
        self.check_answer(answer, text.decode())
        for s, k, v in CFG:
            if v in SECRETS:
                self.assertIn("Kept: [%s] %s: empty or masked, the stored one stays" % (s, k), answer)
        self.assertEqual(self.stored_secrets(), SECRETS)
        # The device's own configuration back: nothing differs, nothing restarts.
        self.assertIn("Counts: merged 0,", answer)
        self.assertIn("Restart: none", answer)
        self.assertEqual(self.programs(), before)
        self.assert_every_account_logs_in()
        # A backup with one change restores just that.
        changed = text.replace(b"HostName=zelcam", b"HostName=restored-cam")
        self.assertNotEqual(changed, text)
        with open(path, "wb") as f:
            f.write(changed)
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/cfgupload"), "--digest", "-u", "admin:Adm1n-pw",
                                   "-H", "X-Device-Change: 1", "--data-binary", "@" + path)
        self.assertIn("Counts: merged 1,", body.decode())
        self.assertIn("Merged: [NETWORK] HostName", body.decode())
        self.assertEqual(self.dev.cfg_get("NETWORK", "HostName"), "restored-cam")
        self.assertEqual(self.stored_secrets(), SECRETS)
        self.assert_every_account_logs_in()

    def test_3_upload_back_on_the_maintenance_page(self):
        text = self.download()
        path = os.path.join(self.dev.tmp, "backup-browser.cfg")
        with open(path, "wb") as f:
            f.write(text)
        before = self.programs()
        with self.lan.browser() as b:
            b.get("http://admin:Adm1n-pw@camera.lan:%d/cgi-bin/status" % self.dev.http_port)
            b.get(self.dev.url("/cgi-bin/maint"))
            self.assertIn("Download the configuration", b.text("main"))
            b.s("POST", "/element/%s/value" % b.find("#cfgfile"), {"text": path})
            b.click("form.upload button[type=submit]")
            b.wait_script("return !!document.querySelector('section.report, #result')", 120, "the merge's answer")
            page = b.text("main")
            self.assertIn("Kept", page)
            # The kept secrets by their labels, in words.
            self.assertIn("Super user: New password", page)
            self.assertIn("Network: dynamic DNS password", page)
            self.assertNotRegex(page, r"\[[A-Z0-9_]+\]")
            self.assertNotIn("Refused", page)
            self.assertNotIn("More", page)
            self.assertIn("No restart is needed.", page)
            b.shot(os.path.join(lanrig.BLD, "tests", "web-screens", "restore.png"))
        self.assertEqual(self.stored_secrets(), SECRETS)
        self.assertEqual(self.programs(), before)
        self.assert_every_account_logs_in()

    def test_4_a_nul_byte_and_a_key_given_twice_are_named(self):
        path = os.path.join(self.dev.tmp, "odd.cfg")
        with open(path, "wb") as f:
            f.write(b"[NETWORK]\r\nHostName=cut\0cam\r\nDnsServer=192.0.2.7\r\nDnsServer=192.0.2.8\r\n")
        code, body = self.lan.curl("pc", self.dev.url("/cgi-bin/cfgupload"), "--digest", "-u", "admin:Adm1n-pw",
                                   "-H", "X-Device-Change: 1", "--data-binary", "@" + path)
        answer = body.decode()
        self.assertIn("Refused: [NETWORK] HostName: holds a NUL byte (the text would end there)", answer)
        self.assertIn("Refused: [NETWORK] DnsServer: given twice in the file: the first value counts", answer)
        self.assertIn("Merged: [NETWORK] DnsServer", answer)
        self.assertEqual(self.dev.cfg_get("NETWORK", "DnsServer"), "192.0.2.7")
        self.assertNotEqual(self.dev.cfg_get("NETWORK", "HostName"), "cut")

if __name__ == "__main__":
    unittest.main(verbosity=2)
