#!/usr/bin/python3
"""Recording by hand on the virtual device: rivo.exe and pusher on one device
root with RecordEnable=1; a level-1 viewer sends CAMCONTROL beginrecord and,
6 s later, endrecord through rivo.exe; pusher leaves one finished M*.rvf in
today's folder that rvftool checks and whose video ffprobe decodes; four
recordings at most (a fifth beginrecord fails); a level-2 viewer may not
record."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "doduru2", "tests"))
sys.path.insert(0, os.path.join(SRC, "rivo", "tests"))
import pushpeer  # noqa: E402
import rivo_kit  # noqa: E402
from e2e_camcontrol import ACCOUNTS, RIVO, Viewer  # noqa: E402
from pushpeer import Device  # noqa: E402
from needs import needs  # noqa: E402

RVFTOOL = os.path.join(pushpeer.BIN, "tools", "rvftool")


def finished(root, day_dir, letter):
    host = root + day_dir
    if not os.path.isdir(host):
        return []
    return sorted(n for n in os.listdir(host) if n.startswith(letter) and n.endswith(".rvf"))


@needs(os.access(RIVO, os.X_OK) and os.access(pushpeer.PUSHER, os.X_OK) and
       os.access(RVFTOOL, os.X_OK) and shutil.which("ffprobe"), "rivo.exe, pusher, rvftool or ffprobe missing")
class RecordByHand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = Device()
        cls.port = rivo_kit.free_port()
        udp = 20000 + (cls.port % 20000) // 2 * 2
        cls.rivo = None
        try:
            cls.dev.configure({("SERVER", "ListenPort"): str(cls.port), ("SERVER", "ListenIp"): "127.0.0.1",
                               ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 200),
                               ("SERVER", "LogFile"): "0", ("SERVER", "AuthType"): "1",
                               ("PROG_CHN1", "ProgEnable"): "0", ("STORAGE", "RecordEnable"): "1",
                               ("STORAGE", "StorageType"): "0", ("STORAGE", "RecordPath"): "/record"})
            bin_dir = os.path.join(cls.dev.root, "opt", "app", "bin")
            shutil.copy2(RIVO, os.path.join(bin_dir, "rivo.exe"))
            cls.rivo_log = open(os.path.join(cls.dev.tmp, "rivo.out"), "w+")
            cls.rivo = subprocess.Popen([os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                                        stdin=subprocess.PIPE, stdout=cls.rivo_log, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, DEVICE_ROOT=cls.dev.root), cwd=cls.dev.root)
            rivo_kit.wait_listening(cls.port, cls.rivo, 20)
            cls.dev.start()
            deadline = time.monotonic() + 60
            while "****bReady = TRUE****" not in cls.dev.output():
                assert time.monotonic() < deadline, cls.dev.output()[-3000:]
                time.sleep(0.1)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        if cls.rivo:
            pushpeer.quit_rivo(cls.rivo)
            cls.rivo_log.close()
        cls.dev.close()

    def viewer(self, level):
        deadline = time.monotonic() + 30
        while True:
            v = Viewer(self.port, ACCOUNTS[level])
            if v.session_id is not None or time.monotonic() > deadline:
                return v
            v.close()
            time.sleep(0.2)

    def test_beginrecord_endrecord_leave_a_file_that_decodes(self):
        day = "/record/ch1-s1/" + time.strftime("%Y%m%d")
        v1, v2 = self.viewer(1), self.viewer(2)
        try:
            self.assertNotEqual(v2.control("beginrecord", "0")[:12], "RTSP/1.0 600")
            self.assertEqual([], finished(self.dev.root, day, "M"))
            self.assertTrue(v1.control("beginrecord", "0").startswith("RTSP/1.0 600"), self.dev.output()[-2000:])
            started = time.monotonic()
            # Three more fill the program's four places; a fifth fails.
            for _ in range(3):
                self.assertTrue(v1.control("beginrecord", "0").startswith("RTSP/1.0 600"))
            self.assertTrue(v1.control("beginrecord", "0").startswith("RTSP/1.0 601"))
            while time.monotonic() - started < 6:
                time.sleep(0.2)  # the recording's length
            for _ in range(4):
                self.assertTrue(v1.control("endrecord").startswith("RTSP/1.0 600"))
            self.assertTrue(v1.control("endrecord").startswith("RTSP/1.0 601"))
        finally:
            v1.close()
            v2.close()
        names = finished(self.dev.root, day, "M")
        self.assertEqual(4, len(names), self.dev.output()[-2000:])
        env = dict(os.environ, DEVICE_ROOT=self.dev.root)
        r = subprocess.run([RVFTOOL, "dump", day + "/" + names[0]], capture_output=True, text=True, env=env,
                           timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        os.makedirs(self.dev.root + "/tmp", exist_ok=True)
        out = tempfile.mkdtemp(dir=self.dev.root + "/tmp")
        r = subprocess.run([RVFTOOL, "export", day + "/" + names[0], out[len(self.dev.root):]], capture_output=True,
                           text=True, env=env, timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                            "stream=nb_read_frames", "-of", "json", os.path.join(out, "video.h264")],
                           capture_output=True, text=True, timeout=60)
        streams = json.loads(p.stdout or "{}").get("streams", [])
        self.assertTrue(streams, p.stderr)
        # About 6 s of the program's frames (at least 10 fps).
        self.assertGreaterEqual(int(streams[0]["nb_read_frames"]), 50, p.stderr)


if __name__ == "__main__":
    unittest.main()
