#!/usr/bin/python3
"""A recording stopped by a disk that fills suddenly, on the LAN rig: pusher
records ch1-s1 by schedule onto a 64 MiB tmpfs (STORAGE RecordPath /record,
old files not deleted) of the test's own mount namespace; once the file
holds some seconds, the test fills the file system to the last byte. The
recording ends, and its file is whole: rvftool finds no damage (every
record whole, the head counting what the file holds), and ffprobe on the
owner's PC, through rivo.exe's file program of that file, decodes every
video record of it."""
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
import lanrig  # noqa: E402
from lanrig import Lan, LanDevice, wait_for  # noqa: E402

RECORD = "/record"
RVFTOOL = os.path.join(lanrig.BLD, "tools", "rvftool")


def fill(path):
    """Fills the file system of path to the last byte; the filler's name."""
    name = os.path.join(path, "filler")
    st = os.statvfs(path)
    with open(name, "wb", buffering=0) as f:
        try:
            os.posix_fallocate(f.fileno(), 0, st.f_bavail * st.f_frsize)
        except OSError:
            pass
        f.seek(0, os.SEEK_END)
        for size in (65536, 4096, 512, 1):
            while True:
                try:
                    f.write(b"\0" * size)
                except OSError:
                    break
    return name


class RecordingOntoAFullDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lanrig.need_root()
        for tool in (RVFTOOL,):
            if not os.access(tool, os.X_OK):
                raise AssertionError(tool + " is not built")
        lanrig.private_mounts()
        cls.lan = Lan(hosts=("camera", "pc")).__enter__()

        def storage(dev):
            os.makedirs(dev.host_path(RECORD), exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs", dev.host_path(RECORD)],
                           check=True, timeout=30)

        cfg = [("STORAGE", "RecordEnable", "1"), ("STORAGE", "StorageType", "0"), ("STORAGE", "RecordPath", RECORD),
               ("STORAGE", "AutoDelOldFile", "0"), ("PROG_CHN0", "RecScheduleCount", "1"),
               ("PROG_CHN0", "RecSchedule0", "127,0,86400,1"), ("SERVER", "EnableFilePrg", "1")]
        try:
            cls.dev = LanDevice(cls.lan, cfg=cfg, prepare=storage).__enter__()
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.close()

    def files(self, suffix):
        out = []
        for d, _, names in os.walk(self.dev.host_path(RECORD + "/ch1-s1")):
            out += [os.path.join(d, n) for n in names if n.endswith(suffix)]
        return sorted(out)

    def test_the_last_file_of_a_recording_stopped_by_a_full_disk_is_whole(self):
        # Recording, with some seconds in the file.
        live = wait_for(lambda: [f for f in self.files(".rvf.tm!") if os.path.getsize(f) > 600000], 120,
                        "a schedule recording with data:\n" + self.dev.output()[-3000:])
        self.assertEqual(1, len(live), live)
        fill(self.dev.host_path(RECORD))
        self.assertEqual(0, os.statvfs(self.dev.host_path(RECORD)).f_bavail)
        # The recording ends: its file gets its final name.
        final = live[0][:-len(".tm!")]
        wait_for(lambda: os.path.exists(final) and not self.files(".rvf.tm!"), 120,
                 "the recording to end:\n" + self.dev.output()[-3000:])
        dev_path = final[len(self.dev.root):]
        env = dict(os.environ, DEVICE_ROOT=self.dev.root)
        r = subprocess.run([RVFTOOL, "dump", dev_path], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(0, r.returncode, r.stdout[-3000:] + r.stderr + self.dev.output()[-2000:])
        video = int(re.search(r"^video records: (\d+)$", r.stdout, re.M).group(1))
        self.assertGreater(video, 25, r.stdout)
        # Played back by rivo.exe as a file program, on the owner's PC.
        url = self.dev.rtsp_url(dev_path[len(RECORD):], user="admin:admin")
        p = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_frames",
                                "-select_streams", "v", "-show_entries", "stream=nb_read_frames", "-of", "json", url],
                         timeout=300)
        streams = json.loads(p.stdout or "{}").get("streams", [])
        self.assertTrue(streams, p.stderr)
        self.assertEqual(video, int(streams[0]["nb_read_frames"]), p.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
