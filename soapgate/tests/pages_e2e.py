"""The camera-control page through lighttpd with curl: HTTP Digest against the
USERS accounts with the level each action needs, texts through the queue with
each reply's Result line, and line breaks in a parameter refused."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sgrig  # noqa: E402

CFG = """
USERS SuperUser=root
USERS SuperPwd=sup3r
USERS UserName0=op
USERS UserPwd0=oppass
USERS UserLevel0=1
USERS UserName1=viewer
USERS UserPwd1=viewpass
USERS UserLevel1=2
"""


class Pages(unittest.TestCase):
    def curl(self, rig, query, user=None):
        argv = ["curl", "-s", "-m", "60", "-o", "-", "-w", "\n%{http_code}"]
        if user:
            argv += ["--digest", "-u", user]
        argv.append("http://127.0.0.1:%d/cgi-bin/camctl?%s" % (rig.port, query))
        r = subprocess.run(argv, capture_output=True, text=True, timeout=90)
        body, _, code = r.stdout.rpartition("\n")
        return int(code), body

    def test_camctl(self):
        with sgrig.Rig(CFG) as rig:
            peer = rig.start_peer()
            code, _ = self.curl(rig, "info=getcamtime")
            self.assertEqual(code, 401)
            code, _ = self.curl(rig, "info=getcamtime", "root:wrong")
            self.assertEqual(code, 401)
            code, body = self.curl(rig, "info=getcamtime", "root:sup3r")
            self.assertEqual(code, 200, body)
            self.assertIn("getcamtime: Result: OK", body)
            code, body = self.curl(rig, "info=getcamtime", "viewer:viewpass")
            self.assertEqual(code, 200, body)
            # Level 2 may read, not reboot; level 1 may not reboot either.
            for user in ("viewer:viewpass", "op:oppass"):
                code, _ = self.curl(rig, "action=reboot", user)
                self.assertEqual(code, 403)
            with peer.lock:
                self.assertNotIn("reboot", [a for a, _ in peer.actions])
            code, body = self.curl(rig, "action=reboot", "root:sup3r")
            self.assertEqual((code, body.strip()), (200, "reboot: Result: OK"))
            code, _ = self.curl(rig, "action=toserial&param=a%0d%0aCAMCONTROL", "root:sup3r")
            self.assertEqual(code, 400)
            code, body = self.curl(rig, "&".join(["info=getcamtime"] * 3), "root:sup3r")
            self.assertEqual(body.count("Result: OK"), 3, body)
            code, _ = self.curl(rig, "&".join(["info=getcamtime"] * 21), "root:sup3r")
            self.assertEqual(code, 400)
            rig.stop_peer()
            code, body = self.curl(rig, "info=getcamtime", "root:sup3r")
            self.assertEqual(code, 503)
            self.assertIn("Result: FAILED", body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
