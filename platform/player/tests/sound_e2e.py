#!/usr/bin/python3
"""libvistrel.so (through ctypes) on the virtual device's ch1-s1, whose sound
track is AMR-NB and, with the program switched to the G.711 encoder, PCMU:
the track's format names the codec at 8000 Hz; the sound starts off (no unit
decoded while 25 pictures come); after PlayerDiscardMedia(audio, 0) the units
are decoded (a second of them, none refused); after PlayerDiscardMedia(audio,
1) no more are, while the pictures go on. With the device's voice output on,
talk-back (extension 121) reaches pusher. Fails (never skips) when the
programs are missing."""
import ctypes
import os
import shutil
import sys
import tempfile
import unittest

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SRC, "netscry", "cli", "tests"))
import device_e2e  # noqa: E402
from device_e2e import BLD, PWD, USER, Device, wait  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))

LIB = os.path.join(BLD, "platform", "player", "libvistrel.so")
MEDIA_AUDIO = 1
EXT_GET_CONFIG = 12
EXT_LOGIN = 101
EXT_SET_DIRECT_URL = 107
EXT_TALK = 121


class Statistics(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "packets", "lost", "frames", "bytes_low", "bytes_high", "dropped", "bitrate", "audio_frames",
        "framerate100", "width", "height", "seconds", "reserved")]


class StreamFormat(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in (
        "size", "media", "codec", "clock_rate", "channels", "reserved", "width", "height")] + [
        ("name", ctypes.c_char * 32)]


class SoundOnTheDevice(unittest.TestCase):
    cfg = ()
    codec = b"AMR"

    @classmethod
    def setUpClass(cls):
        if not (device_e2e.HAVE and os.access(LIB, os.R_OK)):
            raise AssertionError("libvistrel.so or the device programs missing")
        cls.tmp = tempfile.mkdtemp(prefix="vistrel-sound-")
        cls.dev = Device(cls.tmp, 1, cls.cfg)
        lib = cls.lib = ctypes.CDLL(LIB)
        lib.PlayerCreate.restype = ctypes.c_void_p
        lib.PlayerCreate.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int, ctypes.c_int]
        for name in ("PlayerOpen", "PlayerPlay", "PlayerStop", "PlayerDiscardMedia", "PlayerGetStatistics",
                     "PlayerGetStreamFormat"):
            getattr(lib, name).restype = ctypes.c_int
        lib.PlayerOpen.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.PlayerPlay.argtypes = lib.PlayerStop.argtypes = [ctypes.c_void_p]
        lib.PlayerDiscardMedia.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.PlayerGetStatistics.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.PlayerGetStreamFormat.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        lib.PlayerExtProc.restype = ctypes.c_ssize_t
        lib.PlayerExtProc.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def stats(self):
        st = Statistics()
        self.assertEqual(1, self.lib.PlayerGetStatistics(self.h, ctypes.byref(st)))
        return st

    def until_frames(self, n):
        """Waits until n more pictures were decoded (the stream's own clock)."""
        target = self.stats().frames + n
        self.assertTrue(wait(lambda: self.stats().frames >= target, 120), "the pictures stopped")

    def prove(self):
        """The device asks for a Basic login: the player sends the password
        itself only to a host that proved it is the device, which a
        configuration read (a mutual Digest login) does."""
        lib = self.lib
        lib.PlayerExtProc(self.h, EXT_LOGIN, USER.encode(), PWD.encode())
        lib.PlayerExtProc(self.h, EXT_SET_DIRECT_URL, ("rtsp://127.0.0.1:%d/" % self.dev.port).encode(), None)
        ext = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_ssize_t)(
            ("PlayerExtProc", lib))
        buf = ctypes.create_string_buffer(1 << 20)
        self.assertTrue(wait(lambda: ext(self.h, EXT_GET_CONFIG, ctypes.cast(buf, ctypes.c_void_p), len(buf)) == 1,
                             120), self.dev.log()[-3000:])

    def play(self):
        lib, url = self.lib, ("rtsp://127.0.0.1:%d/ch1-s1" % self.dev.port).encode()
        self.prove()

        def playing():
            # The device may still be starting: a stream that shows no
            # picture is opened again.
            if lib.PlayerOpen(self.h, url) != 1 or lib.PlayerPlay(self.h) != 1:
                return False
            if wait(lambda: self.stats().frames > 0, 20):
                return True
            lib.PlayerStop(self.h)
            return False
        self.assertTrue(wait(playing, 180), self.dev.log()[-3000:])

    def test_sound_decoded_only_while_on(self):
        lib = self.lib
        self.h = lib.PlayerCreate(0, 0, 0, 0)
        self.assertTrue(self.h)
        lib.PlayerExtProc(self.h, EXT_LOGIN, USER.encode(), PWD.encode())
        self.play()
        try:
            fmt = StreamFormat()
            self.assertEqual(1, lib.PlayerGetStreamFormat(self.h, MEDIA_AUDIO, ctypes.byref(fmt), ctypes.sizeof(fmt)))
            self.assertEqual((self.codec, 8000), (fmt.name, fmt.clock_rate))

            self.until_frames(25)
            self.assertEqual(0, self.stats().audio_frames, "sound decoded before it was turned on")

            dropped = self.stats().dropped
            self.assertEqual(1, lib.PlayerDiscardMedia(self.h, MEDIA_AUDIO, 0))
            self.assertTrue(wait(lambda: self.stats().audio_frames >= 50, 60), "no sound decoded")
            self.assertEqual(dropped, self.stats().dropped, "a decoder refused units")

            self.assertEqual(1, lib.PlayerDiscardMedia(self.h, MEDIA_AUDIO, 1))
            self.until_frames(5)  # a packet on its way when the sound went off
            before = self.stats().audio_frames
            self.until_frames(25)
            self.assertEqual(before, self.stats().audio_frames, "sound decoded after it was turned off")
        finally:
            lib.PlayerStop(self.h)


class TalkBackOnTheDevice(SoundOnTheDevice):
    """Talk-back (extension 121): the device's voice output on, the player's
    voice blocks reach pusher, which starts playing them."""
    cfg = (("PROG_CHN0", "AoEnable", "1"),)
    test_sound_decoded_only_while_on = None

    def test_talk_back_reaches_pusher(self):
        lib = self.lib
        self.h = lib.PlayerCreate(0, 0, 0, 0)
        self.assertTrue(self.h)
        lib.PlayerExtProc(self.h, EXT_LOGIN, USER.encode(), PWD.encode())
        self.play()
        ext = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_int, ctypes.c_ssize_t, ctypes.c_ssize_t)(
            ("PlayerExtProc", lib))
        try:
            self.assertEqual(1, ext(self.h, EXT_TALK, 1, 0), self.dev.log()[-2000:])
            self.assertTrue(wait(lambda: "Begin receive voice data from client" in self.dev.log(), 60),
                            self.dev.log()[-2000:])
            self.assertEqual(1, ext(self.h, EXT_TALK, 0, 0))
        finally:
            lib.PlayerStop(self.h)


class G711SoundOnTheDevice(SoundOnTheDevice):
    cfg = (("PROG_CHN0", "AeCfg", "1"),)  # the G.711 encoder settings
    codec = b"PCMU"


if __name__ == "__main__":
    unittest.main()
