#!/usr/bin/python3
"""The player's decoder seam on streams that ffmpeg encodes (H.264 Annex B
and MJPEG, 352x288, 25 pictures): vistrel-decode of the Linux build gives
every picture at its size; so does vistrel-decode.exe of the Windows build
under wine, when both are there (skipped with a message otherwise)."""
import os
import shutil
import subprocess
import tempfile
import unittest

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

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check(self, cmd, env=None):
        for path in self.files.values():
            r = subprocess.run(cmd + [path], capture_output=True, text=True, timeout=300, env=env)
            self.assertEqual(0, r.returncode, r.stdout + r.stderr)
            self.assertIn("pictures 25 size 352x288 refused 0", r.stdout)

    @unittest.skipUnless(os.access(TOOL, os.X_OK) and shutil.which("ffmpeg"), "vistrel-decode or ffmpeg missing")
    def test_linux_build(self):
        self.check([TOOL])

    @unittest.skipUnless(os.access(DLL, os.R_OK), "the Windows build (mingw-w64 and its static ffmpeg) is not there")
    def test_windows_dll_exports_the_twelve_calls(self):
        r = subprocess.run(["file", DLL], capture_output=True, text=True, timeout=60)
        self.assertIn("PE32+ executable (DLL)", r.stdout)
        r = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", DLL], capture_output=True, text=True, timeout=60)
        for name in CALLS:
            self.assertRegex(r.stdout, r"\b%s\b" % name)
        self.assertNotRegex(r.stdout, r"DLL Name: (libstdc\+\+|libgcc|libwinpthread|avcodec)",
                            "the DLL needs nothing beside it")

    @unittest.skipUnless(os.access(EXE, os.R_OK), "the Windows build (mingw-w64 and its static ffmpeg) is not there")
    @unittest.skipUnless(WINE, "wine64 is not installed")
    def test_windows_build_under_wine(self):
        prefix = os.path.join(self.tmp, "wine")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.check([WINE, EXE], env)


if __name__ == "__main__":
    unittest.main()
