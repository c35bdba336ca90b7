#!/usr/bin/python3
"""Sound of the live view in netscry.exe under wine against the virtual
device: wine's ALSA driver plays into an ALSA "file" PCM (the tool's own ALSA
configuration), so the test hears what vistrel.dll sent to waveOut. Nothing
is written while Audio is Off (the start); after Audio On the capture carries
the simulator's tone of the first line input (1000 Hz) at a real level, for
the device's AMR-NB track and, with the program switched to the G.711 encoder
(ffprobe reads the track as pcm_mulaw), for mu-law; after Audio Off the
capture stops growing. Without a sound driver (waveOutOpen fails) Audio On
leaves the video playing, and the log box says why. Audio's On and Off show
which holds. With the device's voice output off, Talk On is refused with the
device's "601 No voice output", said in the log box, and Talk stays off.
Fails (never skips) without root or the programs."""
import array
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import liveview_e2e  # noqa: E402
import winrig  # noqa: E402
from liveview_e2e import LIVE  # noqa: E402
from winrig import SRC, wait  # noqa: E402

sys.path.insert(0, os.path.join(SRC, "platform", "player", "tests"))
from decode_e2e import dominant_hz, rms  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))

AUDIO_ON, AUDIO_OFF = "#1312", "#1313"
TONE_HZ = 1000  # AI device 0, channel 0 of the simulator: the main program's input
QUIET_S = 3     # how long the capture is watched for what must not come
# One capture file per sound format wine opens: out-RATE-CHANNELS-FORMAT.raw.
ASOUND = """pcm.!default {
    type file
    slave.pcm { type null }
    file "%s/out-%%r-%%c-%%f.raw"
    format "raw"
}
"""
SAMPLE = {"S16_LE": ("h", 32768.0), "S32_LE": ("i", 2147483648.0), "FLOAT_LE": ("f", 1.0)}


class LiveViewSound(liveview_e2e.LiveView):
    cfg = ()
    driver = "alsa"     # wine's sound driver (HKCU\Software\Wine\Drivers Audio)
    codec = "amr_nb"    # what ffprobe calls the device's sound track

    test_1_plays_with_pad_and_relay = None
    test_2_wrong_password_shows_connect_fail = None
    test_3_connect_fail_says_why = None
    test_4_pad_stays_drawn_under_the_mouse = None
    test_5_maximized_the_video_grows = None
    test_9_view_plays_again_after_a_reboot = None

    @classmethod
    def setUpClass(cls):
        cls.rig = rig = winrig.Rig()
        cls.capture = os.path.join(rig.tmp, "sound")
        os.makedirs(cls.capture)
        conf = os.path.join(rig.tmp, "asound.conf")
        with open(conf, "w") as f:
            f.write(ASOUND % cls.capture)
        cls.alsa_before = os.environ.get("ALSA_CONFIG_PATH")
        os.environ["ALSA_CONFIG_PATH"] = conf  # the tool inherits it
        try:
            rig.start(cfg=cls.cfg)
            subprocess.run(rig.wine("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio", "/d", cls.driver,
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

    def captures(self):
        """{path: (rate, channels, format)} of the capture files."""
        out = {}
        for path in glob.glob(os.path.join(self.capture, "out-*.raw")):
            m = re.match(r"out-(\d+)-(\d+)-(\w+)\.raw$", os.path.basename(path))
            self.assertTrue(m, path)
            out[path] = (int(m.group(1)), int(m.group(2)), m.group(3))
        return out

    def captured_bytes(self):
        return sum(os.path.getsize(p) for p in self.captures())

    def quiet(self):
        """Size of the capture once it stopped growing, then watched QUIET_S
        seconds without growth."""
        def settled():
            a = self.captured_bytes()
            time.sleep(0.5)
            return (a,) if a == self.captured_bytes() else None
        size = wait(settled, 60)
        self.assertTrue(size, "the capture keeps growing")
        deadline = time.monotonic() + QUIET_S
        while time.monotonic() < deadline:
            self.assertEqual(size[0], self.captured_bytes(), "sound written while Audio is Off")
            time.sleep(0.2)
        return size[0]

    def samples(self, path, spec, seconds):
        """The last `seconds` of the capture's first channel, as floats of
        full scale 1."""
        rate, channels, fmt = spec
        self.assertIn(fmt, SAMPLE, "wine chose a sample format this test does not read")
        code, scale = SAMPLE[fmt]
        frame = array.array(code).itemsize * channels
        with open(path, "rb") as f:
            data = f.read()
        n = min(len(data) // frame, int(rate * seconds))
        a = array.array(code)
        a.frombytes(data[len(data) // frame * frame - n * frame:len(data) // frame * frame])
        return [v / scale for v in a[::channels]]

    def probe_codec(self):
        url = "rtsp://admin:admin@192.0.2.10:%s/ch1-s1" % self.rig.port
        r = subprocess.run(["ip", "netns", "exec", self.rig.ns_tool, "ffprobe", "-v", "error", "-rtsp_transport",
                            "tcp", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of", "json",
                            url], capture_output=True, text=True, timeout=120)
        return (json.loads(r.stdout or "{}").get("streams") or [{}])[0].get("codec_name")

    def test_tone_only_while_audio_on(self):
        self.assertEqual(self.codec, self.probe_codec())
        self.open_and_see_a_picture()
        try:
            # The sound starts off: the stream's audio reaches no device.
            self.assertEqual(0, self.quiet())
            self.assertEqual((False, True), (self.checked(AUDIO_ON), self.checked(AUDIO_OFF)))
            self.rig.ctl("click", LIVE, AUDIO_ON)
            self.assertTrue(wait(lambda: self.checked(AUDIO_ON) and not self.checked(AUDIO_OFF), 30))

            def heard():
                for path, spec in self.captures().items():
                    rate, channels, fmt = spec
                    size = SAMPLE.get(fmt, ("h",))[0]
                    if os.path.getsize(path) >= 3 * rate * channels * array.array(size).itemsize:
                        return path, spec
                return None
            got = wait(heard, 90)
            self.assertTrue(got, "no sound after Audio On: %r" % {p: os.path.getsize(p) for p in self.captures()})
            path, spec = got
            pcm = self.samples(path, spec, 0.5)
            self.assertLess(abs(dominant_hz(pcm, spec[0]) - TONE_HZ), 15, spec)
            # The simulator's tone is at -10 dBFS (RMS 0.22 of full scale).
            # The null sink takes sound faster than it is played, so wine
            # puts silence (exact zeros) between the buffers, more of it on a
            # busy machine: the level is measured over the samples of each
            # 10 ms block that carry sound.
            step = spec[0] // 100

            def level(block):
                sound = [v for v in block if v != 0.0]
                return rms(sound) if len(sound) >= len(block) // 4 else 0.0
            levels = [level(pcm[i:i + step]) for i in range(0, len(pcm) - step + 1, step)]
            # On a busy machine many blocks hold the edge of a buffer wine
            # played late and read low: the loudest quarter must carry the
            # tone's level.
            loud = sorted(v for v in levels if v > 0.02)
            self.assertGreater(len(loud), len(levels) // 5, levels)
            self.assertGreater(loud[len(loud) * 3 // 4], 0.12, levels)

            self.rig.ctl("click", LIVE, AUDIO_OFF)
            self.quiet()
            self.assertEqual((False, True), (self.checked(AUDIO_ON), self.checked(AUDIO_OFF)))
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)


    def test_talk_refused_by_the_device_is_said(self):
        self.open_and_see_a_picture()
        try:
            self.rig.ctl("click", LIVE, liveview_e2e.TALK_ON)
            self.assertTrue(self.logged("IPCAM IP[192.0.2.10] Talk On failed: the device answered 601 No voice output"),
                            self.rig.log_lines())
            self.assertEqual((False, True), (self.checked(liveview_e2e.TALK_ON), self.checked(liveview_e2e.TALK_OFF)))
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)


class LiveViewSoundG711(LiveViewSound):
    cfg = (("PROG_CHN0", "AeCfg", "1"),)  # the G.711 encoder settings
    codec = "pcm_mulaw"
    test_talk_refused_by_the_device_is_said = None


class LiveViewWithoutSoundDevice(LiveViewSound):
    driver = "none"  # no such driver: wine has no sound device, waveOutOpen fails
    test_tone_only_while_audio_on = None
    test_talk_refused_by_the_device_is_said = None

    def panel_hash(self):
        shot = self.rig.shot("live-view.png")
        x, y, w, h = self.rig.ctl("rect", LIVE, "#1301").split()
        out = subprocess.run(["convert", shot, "-crop", "%sx%s+%s+%s" % (w, h, x, y), "+repage", "rgb:-"],
                             capture_output=True, timeout=60).stdout
        return hashlib.sha1(out).hexdigest()

    def test_video_plays_on_after_audio_on(self):
        self.open_and_see_a_picture()
        try:
            self.rig.ctl("click", LIVE, AUDIO_ON)
            # The picture keeps moving and the stream stays up.
            first = self.panel_hash()
            self.assertTrue(wait(lambda: self.panel_hash() != first, 60), "the video stopped after Audio On")
            self.assertEqual("Playing...", self.label("#1302"))
            self.assertEqual(0, self.captured_bytes())
            # Said in the log box, and Audio shows off again.
            self.assertTrue(self.logged("IPCAM IP[192.0.2.10] Audio On: waveOutOpen failed"), self.rig.log_lines())
            self.assertTrue(wait(lambda: self.checked(AUDIO_OFF), 30))
            self.rig.ctl("click", LIVE, AUDIO_OFF)
        finally:
            self.rig.ctl("close", LIVE)
            self.rig.ctl("gone", LIVE)


if __name__ == "__main__":
    unittest.main()
