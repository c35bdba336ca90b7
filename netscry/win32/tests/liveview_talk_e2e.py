#!/usr/bin/python3
"""Talk-back from netscry.exe under wine carries the operator's voice: wine's
ALSA driver records from an ALSA "file" PCM whose input is a 700 Hz tone (the
tool's own ALSA configuration stands for the microphone), vistrel.dll takes it
through waveIn (8 kHz, 16-bit mono), encodes AMR-NB and sends it with
PUTVOICE; the device decodes it and its voice output (the simulator's WAV
file) plays the tone. Talk On shows on; Talk Off and closing the window end
it. The reverse of the sound test: what the device hears, not what the tool
plays. Fails (never skips) without root or the programs."""
import array
import math
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import liveview_e2e  # noqa: E402
import winrig  # noqa: E402
from liveview_e2e import LIVE, TALK_OFF, TALK_ON  # noqa: E402
from winrig import SRC, wait  # noqa: E402

sys.path.insert(0, os.path.join(SRC, "platform", "player", "tests"))
from decode_e2e import dominant_hz, rms  # noqa: E402

TONE_HZ = 700  # neither the simulator's inputs nor the player's own test tone
RATE = 8000
# Recording reads the tone file (raw 16-bit mono at 8 kHz, made here) through
# a plug that hands wine whatever format it asks for; playing goes nowhere.
# The file PCM refuses a read longer than its buffer ("requested more frames
# than pcm buffer", and wine records silence): wine reads all it has room for,
# so a copy in between reads it a buffer at a time.
ASOUND = """pcm.tonein {
    type file
    slave.pcm { type null }
    file "/dev/null"
    infile "%s"
    format "raw"
}
pcm.tonechunks {
    type copy
    slave.pcm "tonein"
}
pcm.!default {
    type asym
    playback.pcm { type null }
    capture.pcm { type plug slave { pcm "tonechunks" format S16_LE rate 8000 channels 1 } }
}
"""


class TalkCarriesTheVoice(liveview_e2e.LiveView):
    cfg = (("PROG_CHN0", "AoEnable", "1"),)
    test_1_plays_with_pad_and_relay = None
    test_2_wrong_password_shows_connect_fail = None
    test_3_connect_fail_says_why = None
    test_4_pad_stays_drawn_under_the_mouse = None
    test_5_maximized_the_video_grows = None
    test_9_view_plays_again_after_a_reboot = None

    @classmethod
    def setUpClass(cls):
        cls.rig = rig = winrig.Rig()
        tone = os.path.join(rig.tmp, "tone.raw")
        pcm = array.array("h", (int(9000 * math.sin(2 * math.pi * TONE_HZ * i / RATE)) for i in range(RATE * 240)))
        with open(tone, "wb") as f:
            f.write(pcm.tobytes())
        conf = os.path.join(rig.tmp, "asound.conf")
        with open(conf, "w") as f:
            f.write(ASOUND % tone)
        cls.alsa_before = os.environ.get("ALSA_CONFIG_PATH")
        os.environ["ALSA_CONFIG_PATH"] = conf  # the tool inherits it
        cls.mpp = os.path.join(rig.tmp, "mpp")
        os.makedirs(cls.mpp)
        orig = rig.start_device

        def start_device():
            rig.env["MPP_SIM_DIR"] = cls.mpp  # the voice output's WAV file
            orig()
        rig.start_device = start_device
        try:
            rig.start(cfg=cls.cfg)
            subprocess.run(rig.wine("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio", "/d", "alsa",
                                    "/f"), check=True, capture_output=True, timeout=300)
            rig.start_tool()
            rig.select_device()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()
        if cls.alsa_before is None:
            os.environ.pop("ALSA_CONFIG_PATH", None)
        else:
            os.environ["ALSA_CONFIG_PATH"] = cls.alsa_before

    def played(self):
        """The samples the device's voice output played so far."""
        path = os.path.join(self.mpp, "ao0-0.wav")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read()[44:]  # the header's sizes are written at the end
        a = array.array("h")
        a.frombytes(data[:len(data) // 2 * 2])
        return [v / 32768.0 for v in a]

    def test_the_device_plays_the_voice(self):
        self.open_and_see_a_picture()
        try:
            self.rig.ctl("click", LIVE, TALK_ON)
            self.assertTrue(wait(lambda: self.checked(TALK_ON) and not self.checked(TALK_OFF), 60),
                            self.rig.log_lines())
            # Two seconds of voice at the speaker, with the tone in them.
            self.assertTrue(wait(lambda: len(self.played()) >= 2 * RATE, 120),
                            "%d samples played\n%s" % (len(self.played()), self.rig.device_output()[-2000:]))
            pcm = self.played()[-RATE // 2:]
            self.assertLess(abs(dominant_hz(pcm, RATE) - TONE_HZ), 15)
            self.assertGreater(rms(pcm), 0.05)
            self.rig.ctl("click", LIVE, TALK_OFF)
            self.assertTrue(wait(lambda: self.checked(TALK_OFF), 30))
            self.assertTrue(wait(lambda: "End receiving voice data from client" in self.rig.device_output(), 60),
                            self.rig.device_output()[-2000:])
            # Talk again, then the window closes while talking: that ends it too.
            self.rig.ctl("click", LIVE, TALK_ON)
            self.assertTrue(wait(lambda: self.checked(TALK_ON), 60), self.rig.log_lines())
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)
        # Every talk the device began has ended.
        out = self.rig.device_output
        self.assertTrue(wait(lambda: out().count("Begin receive voice data") ==
                             out().count("End receiving voice data from client") == 2, 60), out()[-2000:])


if __name__ == "__main__":
    unittest.main()
