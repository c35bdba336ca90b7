#!/usr/bin/python3
"""ferryd with the command-line clients a device meets: curl (upload and
download in passive and active mode, the folder listing, a cut download and
a cut upload each resumed with -C -) and busybox ftpput and ftpget, the
client that the device's own alarm uploads run."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ferryd_kit import PWD, USER, Sandbox  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))
from needs import needs  # noqa: E402

SIZE = 3 << 20


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--max-time", "60", "--user", "%s:%s" % (USER, PWD)] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
    return r.returncode, r.stdout, r.stderr.decode("latin-1")


@needs(shutil.which("curl"), "curl is not installed")
class Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.srv = cls.box.start()
        cls.local = os.path.join(cls.box.tmp, "local")
        os.makedirs(cls.local)
        cls.data = os.urandom(SIZE)
        cls.src = os.path.join(cls.local, "firmware.bin")
        with open(cls.src, "wb") as f:
            f.write(cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def served(self, name):
        with open(os.path.join(self.box.root, name), "rb") as f:
            return f.read()

    def local_file(self, name):
        with open(os.path.join(self.local, name), "rb") as f:
            return f.read()

    def test_curl_upload_download_listing(self):
        for mode, extra in (("passive", []), ("active", ["--ftp-port", "127.0.0.1"])):
            with self.subTest(mode=mode):
                name = "fw-%s.bin" % mode
                rc, _, err = curl(*extra, "-T", self.src, self.srv.url(name))
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.served(name), self.data)
                out = os.path.join(self.local, "back-" + name)
                rc, _, err = curl(*extra, "-o", out, self.srv.url(name))
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.local_file("back-" + name), self.data)
                rc, listing, err = curl(*extra, self.srv.url())
                self.assertEqual(rc, 0, err)
                lines = listing.decode().splitlines()
                self.assertTrue(any(l.endswith(" " + name) and (" %d " % SIZE) in l for l in lines), lines)

    def test_curl_resumes_cut_transfers(self):
        with open(os.path.join(self.box.root, "image.bin"), "wb") as f:
            f.write(self.data)
        # A download cut after 1 MB (a range), then resumed where the file ends.
        part = os.path.join(self.local, "image.part")
        rc, _, err = curl("-r", "0-1048575", "-o", part, self.srv.url("image.bin"))
        self.assertEqual(os.path.getsize(part), 1 << 20, err)
        rc, _, err = curl("-C", "-", "-o", part, self.srv.url("image.bin"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.local_file("image.part"), self.data)
        # An upload cut at an odd size, then resumed (SIZE, then APPE of the rest).
        with open(os.path.join(self.box.root, "upload.bin"), "wb") as f:
            f.write(self.data[:1234567])
        rc, _, err = curl("-C", "-", "-T", self.src, self.srv.url("upload.bin"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.served("upload.bin"), self.data)

    @needs(shutil.which("busybox"), "busybox is not installed")
    def test_busybox_ftpput_and_ftpget(self):
        common = ["-u", USER, "-p", PWD, "-P", str(self.srv.port), "127.0.0.1"]
        r = subprocess.run(["busybox", "ftpput"] + common + ["alarm-snap.bin", self.src],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.served("alarm-snap.bin"), self.data)
        back = os.path.join(self.local, "bb-back.bin")
        r = subprocess.run(["busybox", "ftpget"] + common + [back, "alarm-snap.bin"], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.local_file("bb-back.bin"), self.data)


if __name__ == "__main__":
    unittest.main()
