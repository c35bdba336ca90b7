#!/usr/bin/python3
"""A 10 s libx264 clip (-g 25, headers before every key frame) through
`rvftool write-h264` and `rvftool export`: ffprobe decodes every frame, key
records begin with an SPS, `dump` takes the file as clean and a cut one as
damaged. Fails when rvftool or ffmpeg is missing."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import rvf  # noqa: E402
from needs import needs  # noqa: E402

HAVE = os.access(rvf.RVFTOOL, os.X_OK) and shutil.which("ffmpeg") and shutil.which("ffprobe")


@needs(HAVE, "rvftool, ffmpeg or ffprobe missing")
class WriteH264(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rvf-h264-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_clip_through_write_and_export(self):
        clip = os.path.join(self.dir, "clip.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                        "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-x264-params",
                        "repeat-headers=1", "-f", "h264", clip], check=True, timeout=120)
        out = os.path.join(self.dir, "clip.rvf")
        r = rvf.rvftool("write-h264", clip, out)
        self.assertIn("250 frames (10 key)", r.stdout)

        f = rvf.Rvf(out)
        self.assertTrue(f.whole)
        self.assertEqual(250, len(f.records))
        self.assertEqual((250, 10, 10), (f.h["video"], f.h["keys"], len(f.index)))
        self.assertEqual(9960, f.h["duration"])
        self.assertIn("a=range:npt=0-9.960\r\nm=video", f.sdp)
        keys = [r for r in f.records if r[1]]
        self.assertEqual(10, len(keys))
        for chan, key, t, payload in f.records:
            self.assertEqual("v", chan)
            self.assertEqual(key, rvf.nal_units(payload)[0][0] & 0x1F == 7, "key flag at %d ms" % t)
        self.assertEqual([(k[2]) for k in keys], [t for _, t in f.index])
        self.assertIn("ok", rvf.rvftool("dump", out).stdout)

        exp = os.path.join(self.dir, "export")
        rvf.rvftool("export", out, exp)
        self.assertEqual((250, "320", "240"), rvf.ffprobe_frames(os.path.join(exp, "video.h264")))
        # The export is the clip as it was written.
        with open(clip, "rb") as a, open(os.path.join(exp, "video.h264"), "rb") as b:
            self.assertEqual(rvf.split_annexb(a.read()), rvf.split_annexb(b.read()))

        # A cut file is damaged; the tool says so with exit status 1.
        cut = os.path.join(self.dir, "cut.rvf")
        with open(out, "rb") as a, open(cut, "wb") as b:
            b.write(a.read()[:f.size - 100])
        r = rvf.rvftool("dump", cut, check=False)
        self.assertEqual(1, r.returncode)
        self.assertIn("cut off by the end of the file", r.stdout)
        self.assertEqual(1, rvf.rvftool("dump", os.path.join(self.dir, "none.rvf"), check=False).returncode)
        # An existing output is never replaced.
        self.assertEqual(1, rvf.rvftool("write-h264", clip, out, check=False).returncode)


if __name__ == "__main__":
    unittest.main()
