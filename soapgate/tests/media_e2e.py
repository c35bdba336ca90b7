"""The ONVIF media service through the real lighttpd with python3-zeep on the
published media WSDL, with the tree's real pusher merging the changes: the
model read back as pusher runs it (rates, use counts, no codec the schema
cannot name), options of what the linked programs can run and changes
checked against them, profiles made, linked and deleted through the merge
(a profile streams once it has a source and an encoder; pusher pushes it
after the restart the merge counts), stream URIs only for programs pusher
runs, the token and bounds tables (radazed.cfg byte for byte as it was after
every refusal), authentication, and every kind of answer checked by xmllint
--schema."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_kit  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
import sgrig  # noqa: E402
from lanrig import Lan  # noqa: E402

zeep = media_kit.zeep
WSDL = media_kit.WSDL
CFG = """
MAIN Timezone=0
ONVIF NeedAuth=1
"""
def sgrig_value(cfg_bytes, sec, key):
    """A key's value in a radazed.cfg text, "" when absent."""
    cur = None
    for line in cfg_bytes.decode("latin-1").splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            cur = line[1:-1]
        elif cur == sec and "=" in line and line.split("=", 1)[0].strip() == key:
            return line.split("=", 1)[1].strip()
    return ""


STREAM = {"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}


@sgrig.fail_if(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@sgrig.fail_if(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class MediaService(unittest.TestCase):
    def setUp(self):
        # The device on the LAN rig's camera; the clients on the stranger's host.
        self.lan = Lan().__enter__()
        self.rig = sgrig.Rig(CFG, lan=self.lan).__enter__()
        self.peer = self.rig.start_peer()
        self.admin = media_kit.media(self.rig.url, "admin", "admin")
        self.anon = media_kit.media(self.rig.url)
        self.user = media_kit.media(self.rig.url, "viewer", "viewer")
        self.on = self.lan.on("stranger")
        self.on.__enter__()

    def tearDown(self):
        self.on.__exit__(None, None, None)
        self.rig.__exit__(None, None, None)
        self.lan.__exit__(None, None, None)

    def fault(self, call, *args, **kw):
        """The nested subcodes of the fault that call raises."""
        with self.assertRaises(zeep.exceptions.Fault) as cm:
            call(*args, **kw)
        return [q.localname for q in (cm.exception.subcodes or [])]

    def handed(self):
        with self.peer.lock:
            return list(self.peer.files)

    def pushes(self, stream):
        """How often pusher started pushing a program to that stream name."""
        return len(re.findall(r"push VEChnID=\d+\(\d+X\d+\) to: rtsp://127\.0\.0\.1:\d+/%s\r?\n" % stream,
                              self.peer.log()))

    def test_model_read_back(self):
        s = media_kit.media(self.rig.url, "operator", "operator")
        vs = s.GetVideoSources()
        self.assertEqual([(v.token, v.Framerate, v.Resolution.Width, v.Resolution.Height) for v in vs],
                         [("VI_CHN_CFG0", 25.0, 1280, 720)])
        self.assertEqual(vs[0].Imaging.Brightness, 128.0)
        self.assertEqual([(a.token, a.Channels) for a in s.GetAudioSources()], [("AI_CHN_CFG0", 1)])
        profiles = s.GetProfiles()
        self.assertEqual([(p.token, p.Name, p.fixed) for p in profiles],
                         [("PROG_CHN0", "main", True), ("PROG_CHN1", "sub", True)])
        main, sub = profiles
        # SensorType 1: 4CIF is 640x480; pusher's MJPEG is JPEG.
        ve = main.VideoEncoderConfiguration
        self.assertEqual((ve.token, ve.Encoding, ve.Resolution.Width, ve.Resolution.Height, ve.Quality, ve.UseCount),
                         ("VE_CFG0", "H264", 640, 480, 4.0, 1))
        self.assertEqual((ve.RateControl.FrameRateLimit, ve.RateControl.BitrateLimit, ve.RateControl.EncodingInterval,
                          ve.H264.GovLength), (25, 768, 1, 50))
        # The MJPEG encoder runs at 1024 kbit/s at least: that is what it says.
        sve = sub.VideoEncoderConfiguration
        self.assertEqual((sve.Encoding, sve.Resolution.Width, sve.RateControl.BitrateLimit, sve.RateControl.FrameRateLimit),
                         ("JPEG", 320, 1024, 10))
        self.assertIsNone(sve.H264)
        # pusher's AMR has no name in the schema: never reported as another codec.
        self.assertIsNone(main.AudioEncoderConfiguration)
        self.assertIsNone(sub.AudioEncoderConfiguration)  # AiEnable=0
        self.assertEqual((sub.AudioSourceConfiguration.token, sub.AudioSourceConfiguration.UseCount), ("AI_CHN_CFG0", 2))
        b = main.VideoSourceConfiguration.Bounds
        self.assertEqual((b.x, b.y, b.width, b.height, main.VideoSourceConfiguration.UseCount), (0, 0, 1280, 720, 2))
        self.assertEqual(s.GetProfile("PROG_CHN1").Name, "sub")
        self.assertEqual([c.token for c in s.GetVideoEncoderConfigurations()], ["VE_CFG0", "VE_CFG1"])
        self.assertEqual([c.token for c in s.GetCompatibleVideoEncoderConfigurations("PROG_CHN1")],
                         ["VE_CFG0", "VE_CFG1"])
        self.assertEqual([(c.token, c.SourceToken) for c in s.GetAudioSourceConfigurations()],
                         [("AI_CHN_CFG0", "AI_CHN_CFG0")])
        aes = s.GetAudioEncoderConfigurations()
        self.assertEqual([(c.token, c.Name, c.Encoding, c.Bitrate, c.SampleRate, c.UseCount) for c in aes],
                         [("AE_CFG1", "G711", "G711", 64, 8, 0)])
        self.assertIn("NoConfig", self.fault(s.GetAudioEncoderConfiguration, "AE_CFG0"))
        self.assertEqual(s.GetVideoSourceConfiguration("VI_CHN_CFG0").SourceToken, "VI_CHN_CFG0")
        o = s.GetVideoEncoderConfigurationOptions(ProfileToken="PROG_CHN0")
        self.assertEqual([(r.Width, r.Height) for r in o.H264.ResolutionsAvailable],
                         [(160, 112), (320, 240), (640, 480), (1280, 720)])
        # 25 fps runs at every size but 1280x720 (beside a second program): not offered.
        self.assertEqual((o.QualityRange.Min, o.QualityRange.Max, o.H264.FrameRateRange.Max), (1, 6, 20))
        self.assertEqual((o.H264.GovLengthRange.Min, o.H264.GovLengthRange.Max), (1, 100))
        self.assertEqual((o.H264.EncodingIntervalRange.Min, o.H264.EncodingIntervalRange.Max), (1, 1))
        self.assertEqual(o.H264.H264ProfilesSupported, ["Baseline"])
        # The sub stream's encoder: only what its program (SupportRes QCIF,CIF) runs.
        for kw in ({"ConfigurationToken": "VE_CFG1"}, {"ProfileToken": "PROG_CHN1"}):
            o = s.GetVideoEncoderConfigurationOptions(**kw)
            self.assertEqual([(r.Width, r.Height) for r in o.JPEG.ResolutionsAvailable], [(160, 112), (320, 240)], kw)
        vo = s.GetVideoSourceConfigurationOptions()
        self.assertEqual((vo.BoundsRange.WidthRange.Max, vo.BoundsRange.HeightRange.Max, vo.BoundsRange.XRange.Max,
                          vo.VideoSourceTokensAvailable), (1280, 720, 1104, ["VI_CHN_CFG0"]))
        ao = s.GetAudioEncoderConfigurationOptions()
        self.assertEqual((ao.Options[0].Encoding, ao.Options[0].BitrateList.Items, ao.Options[0].SampleRateList.Items),
                         ("G711", [64], [8]))
        g = s.GetGuaranteedNumberOfVideoEncoderInstances("VI_CHN_CFG0")
        self.assertEqual((g.TotalNumber, g.JPEG, g.H264, g.MPEG4), (2, 1, 1, 0))
        self.assertEqual(self.fault(s.GetSnapshotUri, "PROG_CHN0"), ["ActionNotSupported", "NoSuchService"])
        self.assertEqual(self.fault(s.AddPTZConfiguration, "PROG_CHN0", "PTZ"), ["ActionNotSupported",
                                                                                 "PTZNotSupported"])
        self.assertEqual(self.fault(s.GetVideoAnalyticsConfigurations), ["ActionNotSupported",
                                                                         "VideoAnalyticsNotSupported"])
        uri = self.admin.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN1")
        self.assertEqual(uri.Uri, "rtsp://%s:8554/ch1-s2" % self.rig.host)
        self.assertFalse(uri.InvalidAfterConnect)

    def test_operations_without_effect_are_refused(self):
        a = self.admin
        before = self.rig.cfg_bytes()
        multicast = {"Stream": "RTP-Multicast", "Transport": {"Protocol": "UDP"}}
        table = [
            (a.StartMulticastStreaming, ("PROG_CHN0",), ["ActionNotSupported"]),
            (a.StopMulticastStreaming, ("PROG_CHN0",), ["ActionNotSupported"]),
            (a.GetStreamUri, (multicast, "PROG_CHN0"), ["InvalidArgVal", "InvalidStreamSetup"]),
            (a.AddMetadataConfiguration, ("PROG_CHN0", "META0"), ["InvalidArgVal", "NoConfig"]),
            (a.RemoveMetadataConfiguration, ("PROG_CHN0",), ["ActionNotSupported"]),
        ]
        for call, args, codes in table:
            with self.subTest(op=call):
                self.assertEqual(self.fault(call, *args), codes)
        # G.711 is the codec of AE_CFG1; AE_CFG0 is AMR, which the schema cannot
        # name: it is no configuration of the service, and setting it is refused.
        g711 = a.GetAudioEncoderConfiguration("AE_CFG1")
        a.SetAudioEncoderConfiguration(Configuration=g711, ForcePersistence=True)  # as read: no change
        g711.token = "AE_CFG0"
        self.assertIn("NoConfig", self.fault(a.SetAudioEncoderConfiguration, Configuration=g711, ForcePersistence=True))
        g711.token, g711.Bitrate = "AE_CFG1", 32
        self.assertIn("ConfigModify", self.fault(a.SetAudioEncoderConfiguration, Configuration=g711,
                                                 ForcePersistence=True))
        self.assertIn("NoConfig", self.fault(a.AddAudioEncoderConfiguration, "PROG_CHN1", "AE_CFG0"))
        status, text = media_kit.post(self.rig.url, "<trt:SetMetadataConfiguration><trt:Configuration token=\"META0\">"
                                      "<tt:Name>m</tt:Name><tt:UseCount>0</tt:UseCount><tt:SessionTimeout>PT0S"
                                      "</tt:SessionTimeout></trt:Configuration><trt:ForcePersistence>true"
                                      "</trt:ForcePersistence></trt:SetMetadataConfiguration>",
                                      media_kit.security("admin", "admin"))
        self.assertIn("ter:NoConfig", media_kit.subcodes(text))
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertEqual(self.handed(), [])

    def test_tokens_are_exact_and_refusals_touch_nothing(self):
        a = self.admin
        a.CreateProfile(Name="third")   # PROG_CHN2, not fixed
        a.CreateProfile(Name="fourth")  # PROG_CHN3
        self.rig.cfg_del("PROG_CHN1", "Fixed")  # a missing Fixed counts as fixed
        before = self.rig.cfg_bytes()
        handed = len(self.handed())
        ve0 = a.GetVideoEncoderConfiguration("VE_CFG0")
        table = [
            (a.GetProfile, ("MAIN",), "NoProfile"),
            (a.GetProfile, ("USERS",), "NoProfile"),
            (a.GetProfile, ("PROG_CHN9",), "NoProfile"),
            (a.GetProfile, ("PROG_CHN01",), "NoProfile"),
            (a.GetStreamUri, (STREAM, "PTZ"), "NoProfile"),
            (a.SetSynchronizationPoint, ("MAIN",), "NoProfile"),
            (a.AddVideoEncoderConfiguration, ("PROG_CHN0", "PROG_CHN0"), "NoConfig"),
            (a.AddVideoEncoderConfiguration, ("PROG_CHN0", "VI_CHN_CFG0"), "NoConfig"),
            (a.AddVideoEncoderConfiguration, ("PROG_CHN0", "VE_CFG2"), "NoConfig"),
            (a.AddAudioSourceConfiguration, ("USERS", "AI_CHN_CFG0"), "NoProfile"),
            (a.RemoveVideoEncoderConfiguration, ("MAIN",), "NoProfile"),
            (a.GetVideoEncoderConfiguration, ("PROG_CHN0",), "NoConfig"),
            (a.GetVideoSourceConfiguration, ("VI_CHN_CFG00",), "NoConfig"),
            (a.GetCompatibleAudioSourceConfigurations, ("PROG_CHN4",), "NoProfile"),
            (a.GetVideoEncoderConfigurationOptions, (), "NoConfig", {"ConfigurationToken": "MAIN"}),
            (a.DeleteProfile, ("PROG_CHN2",), "OperationProhibited"),  # a middle one
            (a.DeleteProfile, ("PROG_CHN0",), "DeletionOfFixedProfile"),
            (a.DeleteProfile, ("PROG_CHN1",), "DeletionOfFixedProfile"),
            (a.DeleteProfile, ("PTZ",), "NoProfile"),
        ]
        for row in table:
            call, args, code = row[:3]
            kw = row[3] if len(row) > 3 else {}
            with self.subTest(op=call, args=args):
                self.assertIn(code, self.fault(call, *args, **kw))
                self.assertEqual(self.rig.cfg_bytes(), before)
        ve0.token = "PROG_CHN0"
        self.assertIn("NoConfig", self.fault(a.SetVideoEncoderConfiguration, Configuration=ve0,
                                             ForcePersistence=True))
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertEqual(len(self.handed()), handed)
        # The last profile goes (the merge removes its section); the numbers stay without a hole.
        a.DeleteProfile("PROG_CHN3")
        self.assertEqual(self.rig.cfg_get("MAIN", "NumProgChns"), "3")
        self.assertNotIn(b"[PROG_CHN3]", self.rig.cfg_bytes())
        self.assertIn("NoProfile", self.fault(a.GetProfile, "PROG_CHN3"))

    def test_profile_lifecycle(self):
        a = self.admin
        p = a.CreateProfile(Name="extra", Token="ignored")
        self.assertEqual((p.token, p.Name, p.fixed), ("PROG_CHN2", "extra", False))
        self.assertEqual([self.rig.cfg_get("MAIN", "NumProgChns"), self.rig.cfg_get("PROG_CHN2", "ProgEnable"),
                          self.rig.cfg_get("PROG_CHN2", "ChnStreamIndex")], ["3", "0", "2"])
        self.assertEqual(len(self.handed()), 1)  # through the merge, which restarts nothing for it
        # Without a source and an encoder there is no stream, and no address of one.
        self.assertEqual(self.fault(a.GetStreamUri, StreamSetup=STREAM, ProfileToken="PROG_CHN2"),
                         ["Action", "IncompleteConfiguration"])
        a.AddVideoEncoderConfiguration("PROG_CHN2", "VE_CFG1")
        self.assertEqual(self.rig.cfg_get("PROG_CHN2", "ProgEnable"), "0")
        a.AddVideoSourceConfiguration("PROG_CHN2", "VI_CHN_CFG0")
        # Source and encoder: the program is switched on, pusher starts again
        # and pushes it under the address GetStreamUri gives.
        self.assertEqual(self.rig.cfg_get("PROG_CHN2", "ProgEnable"), "1")
        uri = a.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN2").Uri
        self.assertEqual(uri, "rtsp://%s:8554/ch1-s3" % self.rig.host)
        sgrig.wait_for(lambda: self.pushes("ch1-s3") >= 1, 60, "pusher to push the new program\n" +
                       self.peer.log()[-2000:])
        a.AddAudioSourceConfiguration("PROG_CHN2", "AI_CHN_CFG0")
        a.AddAudioEncoderConfiguration("PROG_CHN2", "AE_CFG1")
        got = a.GetProfile("PROG_CHN2")
        self.assertEqual((got.VideoEncoderConfiguration.token, got.AudioEncoderConfiguration.token,
                          got.VideoSourceConfiguration.token, got.fixed), ("VE_CFG1", "AE_CFG1", "VI_CHN_CFG0", False))
        self.assertEqual(self.rig.cfg_get("PROG_CHN2", "AiEnable"), "1")
        self.assertEqual(a.GetVideoEncoderConfiguration("VE_CFG1").UseCount, 2)
        # A link the program could not run with is refused: PROG_CHN1 takes
        # QCIF and CIF only, VE_CFG0 is 4CIF.
        before = self.rig.cfg_bytes()
        self.assertEqual(self.fault(a.AddVideoEncoderConfiguration, "PROG_CHN1", "VE_CFG0"),
                         ["Action", "ConfigurationConflict"])
        self.assertEqual(self.rig.cfg_bytes(), before)
        # Without its encoder the program stops; it has no address again.
        a.RemoveVideoEncoderConfiguration("PROG_CHN2")
        a.RemoveAudioEncoderConfiguration("PROG_CHN2")
        self.assertEqual(self.rig.cfg_get("PROG_CHN2", "ProgEnable"), "0")
        got = a.GetProfile("PROG_CHN2")
        self.assertIsNone(got.VideoEncoderConfiguration)
        self.assertIsNotNone(got.AudioSourceConfiguration)  # links stand on their own
        self.assertIn("IncompleteConfiguration", self.fault(a.GetStreamUri, StreamSetup=STREAM, ProfileToken="PROG_CHN2"))
        before = self.rig.cfg_bytes()
        for bad in ("a\r\nNumProgChns=9", "x" * 64, "tab\there"):
            self.assertIn("InvalidArgVal", self.fault(a.CreateProfile, Name=bad))
            self.assertEqual(self.rig.cfg_bytes(), before)
        a.CreateProfile(Name="x" * 63)
        self.assertIn("MaxNVTProfiles", self.fault(a.CreateProfile, Name="five"))  # MaxProgChns 4
        a.DeleteProfile("PROG_CHN3")
        a.DeleteProfile("PROG_CHN2")
        self.assertEqual([x.token for x in a.GetProfiles()], ["PROG_CHN0", "PROG_CHN1"])
        self.assertNotIn(b"[PROG_CHN2]", self.rig.cfg_bytes())
        # Changes need an operator; reads a user.
        self.assertIn("NotAuthorized", self.fault(self.anon.CreateProfile, Name="x"))
        self.assertIn("NotAuthorized", self.fault(self.anon.GetStreamUri, StreamSetup=STREAM,
                                                  ProfileToken="PROG_CHN0"))
        viewer = media_kit.media(self.rig.url, "viewer", "viewer")
        self.assertIn("NotAuthorized", self.fault(viewer.AddVideoEncoderConfiguration, "PROG_CHN0", "VE_CFG1"))
        self.assertTrue(viewer.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN0").Uri.endswith("/ch1-s1"))

    def test_stream_uri_only_for_programs_pusher_runs(self):
        a = self.admin
        # A resolution its program does not list, a program switched off:
        # pusher pushes nothing there, so there is no address.
        for sec, key, value in (("VE_CFG1", "Resolution", "4CIF"), ("PROG_CHN1", "ProgEnable", "0"),
                                ("VE_CFG1", "VideoEncFormat", "MPEG4")):
            old = self.rig.cfg_get(sec, key)
            self.rig.cfg_set(sec, key, value)
            try:
                self.assertEqual(self.fault(a.GetStreamUri, StreamSetup=STREAM, ProfileToken="PROG_CHN1"),
                                 ["Action", "IncompleteConfiguration"], (sec, key))
            finally:
                self.rig.cfg_set(sec, key, old)
        self.assertTrue(a.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN1").Uri.endswith("/ch1-s2"))

    def test_video_source_bounds(self):
        a = self.admin
        c = a.GetVideoSourceConfiguration("VI_CHN_CFG0")
        c.Bounds.x, c.Bounds.y, c.Bounds.width, c.Bounds.height = 0, 0, 704, 576
        a.SetVideoSourceConfiguration(Configuration=c, ForcePersistence=True)
        # Through the merge, which restarts pusher for it.
        self.assertEqual(self.rig.cfg_get("VI_CHN_CFG0", "Bounds"), "0,0,704,576")
        self.assertEqual(len(self.handed()), 1)
        # Inside the 1280x720 capture, as the options say.
        before = self.rig.cfg_bytes()
        for x, y, w, h in [(0, 0, 700, 576), (1000, 0, 704, 576), (-8, 0, 704, 576), (0, -1, 704, 576),
                           (0, 0, 0, 576), (0, 0, 704, 0), (0, 0, 2 ** 31 - 8, 576), (8, 8, 1600, 8),
                           (0, 1, 8, 1200), (2 ** 31 - 8, 2 ** 31 - 1, 8, 8), (896, 0, 704, 1200), (0, 0, 168, 144),
                           (0, 0, 1288, 720), (0, 8, 1280, 720)]:
            with self.subTest(bounds=(x, y, w, h)):
                c.Bounds.x, c.Bounds.y, c.Bounds.width, c.Bounds.height = x, y, w, h
                self.assertIn("ConfigModify", self.fault(a.SetVideoSourceConfiguration, Configuration=c,
                                                         ForcePersistence=True))
                self.assertEqual(self.rig.cfg_bytes(), before)
        c.Bounds.x, c.Bounds.y, c.Bounds.width, c.Bounds.height = 576, 0, 704, 720
        a.SetVideoSourceConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual(self.rig.cfg_get("VI_CHN_CFG0", "Bounds"), "576,0,704,720")
        c.token = "VI_CHN_CFG1"
        self.assertIn("NoConfig", self.fault(a.SetVideoSourceConfiguration, Configuration=c, ForcePersistence=True))
        c.token, c.SourceToken = "VI_CHN_CFG0", "USERS"
        self.assertIn("ConfigModify", self.fault(a.SetVideoSourceConfiguration, Configuration=c,
                                                 ForcePersistence=True))
        self.assertEqual(len(self.handed()), 2)

    def test_video_encoder_changes_go_to_the_merge(self):
        a = self.admin
        c = a.GetVideoEncoderConfiguration("VE_CFG0")
        before = self.rig.cfg_bytes()
        # As read, nothing changes: no file, no handover.
        a.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual(self.handed(), [])
        c1 = a.GetVideoEncoderConfiguration("VE_CFG1")
        c1.Encoding = "JPEG"  # on pusher's MJPEG: no change
        a.SetVideoEncoderConfiguration(Configuration=c1, ForcePersistence=True)
        self.assertEqual(self.handed(), [])
        # Everything outside the options (or what the merge takes) is refused,
        # and nothing of the request is handed over.
        refused = [("VE_CFG0", "Encoding", "MPEG4"), ("VE_CFG0", "Resolution", (352, 288)),
                   ("VE_CFG0", "Resolution", (322, 240)), ("VE_CFG0", "H264Profile", "Main"),
                   ("VE_CFG0", "Name", "a\nb"), ("VE_CFG0", "FrameRateLimit", 60), ("VE_CFG0", "FrameRateLimit", 26),
                   ("VE_CFG0", "FrameRateLimit", 0), ("VE_CFG0", "Quality", 100), ("VE_CFG0", "Quality", 0.5), ("VE_CFG0", "Quality", 1.5),
                   ("VE_CFG0", "BitrateLimit", 0), ("VE_CFG0", "BitrateLimit", -5), ("VE_CFG0", "BitrateLimit", 100000),
                   ("VE_CFG0", "GovLength", 0), ("VE_CFG0", "GovLength", 101), ("VE_CFG0", "EncodingInterval", 2),
                   # the sub stream's program does not run 4CIF (the options do not list it)
                   ("VE_CFG1", "Resolution", (640, 480)),
                   # MJPEG runs at 1024 kbit/s at least
                   ("VE_CFG1", "BitrateLimit", 512),
                   # two programs on a 720p input: the 720p encoder runs at 20 at most
                   ("VE_CFG0", "Resolution+25", (1280, 720))]
        for token, what, value in refused:
            with self.subTest(token=token, what=what, value=value):
                d = a.GetVideoEncoderConfiguration(token)
                if what.startswith("Resolution"):
                    d.Resolution.Width, d.Resolution.Height = value
                    if what.endswith("+25"):
                        d.RateControl.FrameRateLimit = 25
                elif what == "H264Profile":
                    d.H264.H264Profile = value
                elif what == "GovLength":
                    d.H264.GovLength = value
                elif what in ("FrameRateLimit", "BitrateLimit", "EncodingInterval"):
                    setattr(d.RateControl, what, value)
                else:
                    setattr(d, what, value)
                if what != "BitrateLimit":
                    d.RateControl.BitrateLimit = 1100  # would change: must not be handed over either
                self.assertIn("ConfigModify", self.fault(a.SetVideoEncoderConfiguration, Configuration=d,
                                                         ForcePersistence=True))
        self.assertEqual(self.handed(), [])
        self.assertEqual(self.rig.temp_files(), [])
        self.assertEqual(self.rig.cfg_bytes(), before)
        c.Resolution.Width, c.Resolution.Height = 320, 240
        c.RateControl.FrameRateLimit = 15
        c.RateControl.BitrateLimit = 1000
        c.Quality = 5
        c.H264.GovLength = 3
        a.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual(len(self.handed()), 1)
        # pusher merged exactly the changed keys.
        self.assertEqual([self.rig.cfg_get("VE_CFG0", k) for k in ("Resolution", "FPS", "PicLevel", "GOP", "Bitrate")],
                         ["CIF", "15", "1", "3", "1000"])
        self.assertEqual(self.rig.temp_files(), [])
        # 720p on the two-program input: 20 frames per second, as it reads back.
        c.Resolution.Width, c.Resolution.Height = 1280, 720
        c.RateControl.FrameRateLimit = 20
        a.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        got = a.GetVideoEncoderConfiguration("VE_CFG0")
        self.assertEqual((got.Resolution.Width, got.RateControl.FrameRateLimit), (1280, 20))
        self.assertEqual((self.rig.cfg_get("VE_CFG0", "Resolution"), self.rig.cfg_get("VE_CFG0", "FPS")), ("1.0MEGA", "20"))
        # Answered OK by a merge that took nothing: the answer says it was not applied.
        self.peer = self.rig.start_refusing_peer()
        self.peer.answer = "OK"
        c.RateControl.FrameRateLimit = 10
        self.assertIn("Action", self.fault(a.SetVideoEncoderConfiguration, Configuration=c, ForcePersistence=True))
        # pusher refuses: the change is reported, and no changes file is left behind.
        self.peer.answer = "FAILED"
        self.assertIn("Action", self.fault(a.SetVideoEncoderConfiguration, Configuration=c, ForcePersistence=True))
        self.assertEqual(self.rig.temp_files(), [])

    def test_unreadable_configuration_is_a_critical_error(self):
        cfg = self.rig.cfg_path()
        os.rename(cfg, cfg + ".away")
        try:
            # Without the accounts nobody passes: the refusal comes first.
            for call, args in [(self.user.GetProfiles, ()), (self.admin.GetVideoEncoderConfiguration, ("VE_CFG0",)),
                               (self.admin.SetSynchronizationPoint, ("PROG_CHN0",))]:
                with self.subTest(op=call):
                    with self.assertRaises(zeep.exceptions.Fault) as cm:
                        call(*args)
                    self.assertEqual(cm.exception.message, "Sender not Authorized")
        finally:
            os.rename(cfg + ".away", cfg)
        self.assertEqual(len(self.user.GetProfiles()), 2)

    def test_answers_validate(self):
        d = tempfile.mkdtemp(prefix="media-xsd-")
        schema = media_kit.Schema(d)
        p0 = "<trt:ProfileToken>PROG_CHN0</trt:ProfileToken>"
        bodies = ["<trt:GetProfiles/>", "<trt:GetProfile>%s</trt:GetProfile>" % p0, "<trt:GetVideoSources/>",
                  "<trt:GetAudioSources/>", "<trt:GetVideoSourceConfigurations/>",
                  "<trt:GetVideoEncoderConfigurations/>", "<trt:GetAudioSourceConfigurations/>",
                  "<trt:GetAudioEncoderConfigurations/>", "<trt:GetMetadataConfigurations/>",
                  "<trt:GetCompatibleVideoEncoderConfigurations>%s</trt:GetCompatibleVideoEncoderConfigurations>" % p0,
                  "<trt:GetVideoSourceConfiguration><trt:ConfigurationToken>VI_CHN_CFG0</trt:ConfigurationToken>"
                  "</trt:GetVideoSourceConfiguration>",
                  "<trt:GetAudioEncoderConfiguration><trt:ConfigurationToken>AE_CFG1</trt:ConfigurationToken>"
                  "</trt:GetAudioEncoderConfiguration>",
                  "<trt:GetVideoSourceConfigurationOptions/>",
                  "<trt:GetVideoEncoderConfigurationOptions>%s</trt:GetVideoEncoderConfigurationOptions>" % p0,
                  "<trt:GetAudioSourceConfigurationOptions/>", "<trt:GetAudioEncoderConfigurationOptions/>",
                  "<trt:GetMetadataConfigurationOptions/>",
                  "<trt:GetGuaranteedNumberOfVideoEncoderInstances><trt:ConfigurationToken>VI_CHN_CFG0"
                  "</trt:ConfigurationToken></trt:GetGuaranteedNumberOfVideoEncoderInstances>",
                  "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>"
                  "RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>%s</trt:GetStreamUri>" % p0,
                  "<trt:CreateProfile><trt:Name>x</trt:Name></trt:CreateProfile>"]
        for body in bodies:
            with self.subTest(body=body[:60]):
                status, text = media_kit.post(self.rig.url, body, media_kit.security("admin", "admin"))
                self.assertEqual(status, 200, text[-500:])
                self.assertEqual(schema.check(text), "")
        # The check is not empty: a profile without its name is refused.
        status, text = media_kit.post(self.rig.url, "<trt:GetProfile>%s</trt:GetProfile>" % p0,
                                      media_kit.security("viewer", "viewer"))
        self.assertNotEqual(schema.check(text.replace("<ns2:Name>main</ns2:Name>", "")), "")


@sgrig.fail_if(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@sgrig.fail_if(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class ProfilesWithDome(unittest.TestCase):
    def test_profiles_carry_the_ptz_configuration(self):
        with sgrig.Rig(CFG + "PTZ PtzEnable=1\nPTZ Name=Dome\n") as rig:
            s = media_kit.media(rig.url, "viewer", "viewer")
            profiles = s.GetProfiles()
            self.assertEqual([(p.PTZConfiguration.token, p.PTZConfiguration.NodeToken, p.PTZConfiguration.Name)
                              for p in profiles], [("PTZ", "PTZNODE1", "Dome")] * 2)
            self.assertEqual(s.GetProfile("PROG_CHN1").PTZConfiguration.token, "PTZ")
            schema = media_kit.Schema(tempfile.mkdtemp(prefix="media-xsd-"))
            for body in ("<trt:GetProfiles/>",
                         "<trt:GetProfile><trt:ProfileToken>PROG_CHN0</trt:ProfileToken></trt:GetProfile>"):
                status, text = media_kit.post(rig.url, body, media_kit.security("viewer", "viewer"))
                self.assertEqual(status, 200, text[-500:])
                self.assertIn("PTZNODE1", text)
                self.assertEqual(schema.check(text), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
