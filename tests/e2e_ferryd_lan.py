#!/usr/bin/python3
"""The device's FTP server as the owner's PC sees it on the LAN
(tests/kit/lanrig.py), with ftplib in both data modes: PWD names the folder
inside the FTP root ("/" for the root, never a path of the device), what PWD
said names the folder again from anywhere, NLST gives the names alone (RFC
959: what ftplib.nlst() returns) of a folder or a file, LIST the long lines,
and MKD answers with the path inside the root."""
import ftplib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
from lanrig import Lan, LanDevice  # noqa: E402

SUPER, SUPER_PWD = "admin", "admin"  # the default configuration's
CAMERA = "192.0.2.10"


class FtpOnTheLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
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

    def connect(self, passive):
        with self.lan.on("pc"):
            ftp = ftplib.FTP()
            ftp.connect(CAMERA, self.dev.ftp_port, timeout=60)
            ftp.set_pasv(passive)
            ftp.login(SUPER, SUPER_PWD)
        self.addCleanup(ftp.close)
        return ftp

    def test_paths_and_names(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                # The data connections are made in the PC's namespace too.
                with self.lan.on("pc"):
                    ftp = self.connect(passive)
                    top = "pasv" if passive else "port"
                    self.assertEqual(ftp.pwd(), "/")
                    self.assertEqual(ftp.sendcmd("MKD %s/sub" % top), "257 /%s/sub created." % top)
                    ftp.cwd(top)
                    self.assertEqual(ftp.pwd(), "/" + top)
                    ftp.storbinary("STOR a.txt", io.BytesIO(b"a\n"))
                    ftp.storbinary("STOR b c.bin", io.BytesIO(b"bc\n"))
                    self.assertEqual(sorted(ftp.nlst()), ["a.txt", "b c.bin", "sub"])
                    self.assertEqual(ftp.nlst("a.txt"), ["a.txt"])
                    self.assertEqual(sorted(ftp.nlst("/" + top)), ["a.txt", "b c.bin", "sub"])
                    lines = []
                    ftp.retrlines("LIST", lines.append)
                    self.assertEqual(sorted(l.split(None, 8)[-1] for l in lines),
                                     [".", "..", "a.txt", "b c.bin", "sub"])
                    self.assertTrue(all(l[0] in "d-" and len(l.split()) >= 9 for l in lines), lines)
                    # What PWD said names the folder again, from anywhere.
                    ftp.cwd("sub")
                    here = ftp.pwd()
                    self.assertEqual(here, "/%s/sub" % top)
                    ftp.cwd("/")
                    self.assertEqual(ftp.pwd(), "/")
                    ftp.cwd(here)
                    self.assertEqual(ftp.pwd(), here)
                    got = io.BytesIO()
                    ftp.retrbinary("RETR /%s/a.txt" % top, got.write)
                    self.assertEqual(got.getvalue(), b"a\n")
                    # ".." stops at the root PWD shows.
                    ftp.cwd("/../..")
                    self.assertEqual(ftp.pwd(), "/")
                    ftp.quit()
        self.assertTrue(os.path.isfile(self.dev.host_path("/ftproot/pasv/a.txt")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
