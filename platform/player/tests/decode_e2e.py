#!/usr/bin/python3
"""The player's decoder seam on streams that ffmpeg encodes (H.264 Annex B
and MJPEG, 352x288, 25 pictures): vistrel-decode of the Linux build gives
every picture at its size; and on sound that sox encodes (a 700 Hz tone,
2 s at 8 kHz, as G.711 mu-law, A-law and AMR-NB 12.2): every sample comes
out and the tone keeps its pitch and level. The same for vistrel-decode.exe
of the Windows build under wine. A missing program or build fails the test
(never skips it)."""
import array
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
TOOL = os.path.join(BLD, "platform", "player", "vistrel-decode")
EXE = os.path.join(BLD, "windows", "player", "vistrel-decode.exe")
DLL = os.path.join(BLD, "windows", "player", "vistrel.dll")
CALLS = ["PlayerCreate", "PlayerSetNotify", "PlayerOpen", "PlayerPlay", "PlayerStop", "PlayerSetVideoPos",
         "PlayerZoomVideo", "PlayerResizeVideo", "PlayerDiscardMedia", "PlayerGetStreamFormat",
         "PlayerGetStatistics", "PlayerExtProc"]
WINE = shutil.which("wine64") or ("/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else None)
TONE_HZ = 700
SOUND = [("clip.ul", ["-e", "u-law", "-t", "ul"]), ("clip.al", ["-e", "a-law", "-t", "al"]),
         ("clip.amr", ["-C", "7", "-t", "amr-nb"])]


def dominant_hz(samples, rate):
    """The strongest frequency (1 Hz steps) of up to half a second of
    samples, by Goertzel's recurrence: coarse steps first, then around the
    best one."""
    x = samples[-(rate // 2):]

    def power(f):
        c = 2 * math.cos(2 * math.pi * f / rate)
        s1 = s2 = 0.0
        for v in x:
            s1, s2 = v + c * s1 - s2, s1
        return s1 * s1 + s2 * s2 - c * s1 * s2
    top = min(rate // 2 - 50, 4000)
    best = max(range(50, top, 25), key=power)
    return max(range(max(1, best - 25), min(top, best + 26)), key=power)


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


class DecoderSeam(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vistrel-decode-")
        cls.files = {}
        for name, args in [("clip.h264", ["-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"]),
                           ("clip.mjpeg", ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg"])]:
            path = os.path.join(cls.tmp, name)
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25",
                            "-frames:v", "25"] + args + [path], check=True, timeout=120)
            cls.files[name] = path
        cls.sounds = {}
        for name, args in SOUND if shutil.which("sox") else ():
            path = os.path.join(cls.tmp, name)
            r = subprocess.run(["sox", "-n", "-r", "8000", "-c", "1"] + args + [path, "synth", "2", "sine",
                                str(TONE_HZ), "vol", "0.3"], capture_output=True, text=True, timeout=120)
            if r.returncode == 0:
                cls.sounds[name] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check(self, cmd, env=None):
        for path in self.files.values():
            r = subprocess.run(cmd + [path], capture_output=True, text=True, timeout=300, env=env)
            self.assertEqual(0, r.returncode, r.stdout + r.stderr)
            self.assertIn("pictures 25 size 352x288 refused 0", r.stdout)
        self.assertEqual(len(SOUND), len(self.sounds), "sox did not write every sound format")
        for name, path in self.sounds.items():
            out = os.path.join(self.tmp, name + ".s16")
            r = subprocess.run(cmd + [path, out], capture_output=True, text=True, timeout=300, env=env)
            self.assertEqual(0, r.returncode, r.stdout + r.stderr)
            self.assertIn("samples 16000 refused 0", r.stdout, name)
            pcm = array.array("h")
            with open(out, "rb") as f:
                pcm.frombytes(f.read())
            self.assertEqual(16000, len(pcm), name)
            self.assertLess(abs(dominant_hz(pcm, 8000) - TONE_HZ), 5, name)
            # sox's tone peaks at 0.3 of full scale: about 6950 RMS.
            self.assertTrue(5000 < rms(pcm[4000:]) < 9000, (name, rms(pcm[4000:])))

    def need(self, ok, what):
        if not ok:
            self.fail(what + " missing")

    def test_linux_build(self):
        self.need(os.access(TOOL, os.X_OK) and shutil.which("ffmpeg") and shutil.which("sox"),
                  "vistrel-decode, ffmpeg or sox")
        self.check([TOOL])

    def test_windows_dll_exports_the_twelve_calls(self):
        self.need(os.access(DLL, os.R_OK), "the Windows build (mingw-w64 and its static ffmpeg)")
        r = subprocess.run(["file", DLL], capture_output=True, text=True, timeout=60)
        self.assertIn("PE32+ executable (DLL)", r.stdout)
        r = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", DLL], capture_output=True, text=True, timeout=60)
        for name in CALLS:
            self.assertRegex(r.stdout, r"\b%s\b" % name)
        self.assertNotRegex(r.stdout, r"DLL Name: (libstdc\+\+|libgcc|libwinpthread|avcodec)",
                            "the DLL needs nothing beside it")

    def test_windows_build_under_wine(self):
        self.need(os.access(EXE, os.R_OK), "the Windows build (mingw-w64 and its static ffmpeg)")
        self.need(WINE and shutil.which("sox"), "wine64 or sox")
        prefix = os.path.join(self.tmp, "wine")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.check([WINE, EXE], env)


if __name__ == "__main__":
    unittest.main()
