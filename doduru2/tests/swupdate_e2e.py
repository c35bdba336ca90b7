#!/usr/bin/python3
"""The update check against a real FTP server (python3-pyftpdlib) with the
kit's fget.exe (curl): a newer image is fetched into the staging folder,
checked and named by UPDATE UpdateFile, then the device reboots; an image
whose digest is wrong is deleted; a FileName that leaves the folder is never
fetched (the server's log shows the descriptor alone); a second check in the
same pusher is refused; doupdate stages a package that is already there."""
import configparser
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from msgqueue_e2e import QueueDevice, read  # noqa: E402

try:
    import pyftpdlib  # noqa: F401
except ImportError:
    pyftpdlib = None

IMAGE = bytes(range(256)) * 300  # 76800 bytes: two digest pieces


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Update(QueueDevice):
    def setUp(self):
        if pyftpdlib is None:
            self.fail("cannot run: python3-pyftpdlib missing")
        super().setUp()
        self.ftp_dir = os.path.join(self.dev.tmp, "ftp")
        os.makedirs(self.ftp_dir)
        self.ftp_port = free_port()
        self.ftp_log = open(os.path.join(self.dev.tmp, "ftp.log"), "w+")
        self.ftp = subprocess.Popen(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                                     str(self.ftp_port), "-d", self.ftp_dir],
                                    stdout=self.ftp_log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_ftp)
        self.assertTrue(self.peer.wait(lambda: self.port_open(self.ftp_port), 20))

    def stop_ftp(self):
        self.ftp.terminate()
        self.ftp.wait(timeout=10)
        self.ftp_log.close()

    @staticmethod
    def port_open(port):
        import socket
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def offer(self, version, name, md5=None, size=None):
        with open(os.path.join(self.ftp_dir, "fw.bin"), "wb") as f:
            f.write(IMAGE)
        with open(os.path.join(self.ftp_dir, "hi3512-up.ini"), "w") as f:
            f.write("[MAIN]\nVersion=%s\nFileName=%s\nFileSize=%d\nFileMd5=%s\n"
                    % (version, name, len(IMAGE) if size is None else size,
                       md5 or hashlib.md5(IMAGE).hexdigest().upper()))

    def check(self):
        self.dev.configure({("UPDATE", "UpdateServer"): "127.0.0.1:%d" % self.ftp_port,
                            ("MAIN", "Version"): "2.3.1.9"})
        self.start()
        self.send(["CAMCONTROL 0.sdp\r\nCamAction: checkupdate\r\n\r\n"])
        self.assertTrue(self.replies(1)[0][1].endswith("Result: OK\r\n\r\n"))

    def staged(self):
        return os.path.join(self.dev.root, "opt", "app", "update", "fw.bin")

    def update_file(self):
        cp = configparser.ConfigParser(interpolation=None, strict=False)
        cp.read(self.dev.cfg)
        return cp.get("UPDATE", "UpdateFile", fallback=None)

    def test_a_newer_image_is_staged_then_the_device_reboots(self):
        self.offer("2.3.1.10", "fw.bin")  # newer by number, digest in capitals
        self.check()
        log = os.path.join(self.dev.root, "tool.log")
        self.assertTrue(self.peer.wait(lambda: "reboot\n" in read(log), 60), self.dev.output()[-3000:])
        self.assertEqual(self.update_file(), "/opt/app/update/fw.bin")
        with open(self.staged(), "rb") as f:
            self.assertEqual(f.read(), IMAGE)
        self.assertFalse(os.path.exists(os.path.join(self.dev.root, "opt", "app", "update", "hi3512-up.ini")))
        # One check per pusher.
        self.send(["CAMCONTROL 0.sdp\r\nCamAction: checkupdate\r\n\r\n"])
        self.assertTrue(self.replies(1)[0][1].endswith("Result: FAILED\r\n\r\n"))

    def test_a_wrong_digest_deletes_the_image(self):
        self.offer("2.4", "fw.bin", md5="0" * 32)
        self.check()
        self.assertTrue(self.peer.wait(lambda: "The checksum of file(fw.bin) is incorrect!" in self.dev.output(), 60),
                        self.dev.output()[-3000:])
        self.assertFalse(os.path.exists(self.staged()))
        self.assertFalse(self.update_file())  # still empty
        self.assertNotIn("reboot", read(os.path.join(self.dev.root, "tool.log")))

    def test_a_name_outside_the_folder_is_never_fetched(self):
        self.offer("9.9", "../cfg/radazed.cfg")
        self.check()
        self.assertTrue(self.peer.wait(lambda: "Download file(../cfg/radazed.cfg) failed!" in self.dev.output(), 60),
                        self.dev.output()[-3000:])
        self.ftp_log.flush()
        fetched = [l for l in read(self.ftp_log.name).splitlines() if "RETR" in l]
        self.assertEqual(len(fetched), 1, fetched)
        self.assertIn("hi3512-up.ini", fetched[0])
        self.assertFalse(self.update_file())  # still empty

    def test_doupdate_stages_an_uploaded_package(self):
        self.start()
        pkg = os.path.join(self.dev.root, "ftproot", "firmware.tar.gz")
        with open(pkg, "wb") as f:
            f.write(IMAGE)
        empty = os.path.join(self.dev.root, "tmp", "empty.tgz")
        open(empty, "w").close()
        self.send(["CAMCONTROL 0.sdp\r\nCamAction: doupdate\r\nActionParam: /tmp/empty.tgz\r\n\r\n"])
        self.assertTrue(self.replies(1)[0][1].endswith("Result: FAILED\r\n\r\n"))
        self.send(["CAMCONTROL 0.sdp\r\nCamAction: doupdate\r\nActionParam: /ftproot/firmware.tar.gz\r\n\r\n"])
        self.assertTrue(self.replies(1)[0][1].endswith("Result: OK\r\n\r\n"))
        self.assertEqual(self.update_file(), "/ftproot/firmware.tar.gz")
        self.assertTrue(self.peer.wait(lambda: "reboot\n" in read(os.path.join(self.dev.root, "tool.log")), 30))


if __name__ == "__main__":
    unittest.main()
