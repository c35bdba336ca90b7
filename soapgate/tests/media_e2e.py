"""The ONVIF media service through the real lighttpd with python3-zeep on the
published media WSDL: the model read back, profiles made, linked and deleted,
the token and bounds tables (radazed.cfg byte for byte as it was after every
refusal), video encoder changes handed to pusher's merge only when something
changes, authentication, and every kind of answer checked by xmllint --schema."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_kit  # noqa: E402
import sgrig  # noqa: E402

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


@unittest.skipIf(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@unittest.skipIf(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class MediaService(unittest.TestCase):
    def setUp(self):
        self.rig = sgrig.Rig(CFG).__enter__()
        self.peer = self.rig.start_peer()
        self.admin = media_kit.media(self.rig.url, "admin", "admin")
        self.anon = media_kit.media(self.rig.url)
        self.user = media_kit.media(self.rig.url, "viewer", "viewer")

    def tearDown(self):
        self.rig.__exit__(None, None, None)

    def fault(self, call, *args, **kw):
        """The nested subcodes of the fault that call raises."""
        with self.assertRaises(zeep.exceptions.Fault) as cm:
            call(*args, **kw)
        return [q.localname for q in (cm.exception.subcodes or [])]

    def handed(self):
        with self.peer.lock:
            return list(self.peer.files)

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
        # SensorType 1: 4CIF is 640x480; pusher's MJPEG is JPEG; AMR is reported as G711.
        ve = main.VideoEncoderConfiguration
        self.assertEqual((ve.token, ve.Encoding, ve.Resolution.Width, ve.Resolution.Height, ve.Quality),
                         ("VE_CFG0", "H264", 640, 480, 4.0))
        self.assertEqual((ve.RateControl.FrameRateLimit, ve.RateControl.BitrateLimit, ve.H264.GovLength),
                         (25, 768, 50))
        self.assertEqual((sub.VideoEncoderConfiguration.Encoding, sub.VideoEncoderConfiguration.Resolution.Width),
                         ("JPEG", 320))
        self.assertIsNone(sub.VideoEncoderConfiguration.H264)
        self.assertEqual((main.AudioEncoderConfiguration.Encoding, main.AudioEncoderConfiguration.Bitrate),
                         ("G711", 64000))
        self.assertIsNone(sub.AudioEncoderConfiguration)  # AiEnable=0
        self.assertEqual(sub.AudioSourceConfiguration.token, "AI_CHN_CFG0")
        b = main.VideoSourceConfiguration.Bounds
        self.assertEqual((b.x, b.y, b.width, b.height), (0, 0, 1280, 720))
        self.assertEqual(s.GetProfile("PROG_CHN1").Name, "sub")
        self.assertEqual([c.token for c in s.GetVideoEncoderConfigurations()], ["VE_CFG0", "VE_CFG1"])
        self.assertEqual([c.token for c in s.GetCompatibleVideoEncoderConfigurations("PROG_CHN1")],
                         ["VE_CFG0", "VE_CFG1"])
        self.assertEqual([(c.token, c.SourceToken) for c in s.GetAudioSourceConfigurations()],
                         [("AI_CHN_CFG0", "AI_CHN_CFG0")])
        self.assertEqual([c.Name for c in s.GetAudioEncoderConfigurations()], ["AMR", "G711"])
        self.assertEqual(s.GetVideoSourceConfiguration("VI_CHN_CFG0").SourceToken, "VI_CHN_CFG0")
        o = s.GetVideoEncoderConfigurationOptions(ProfileToken="PROG_CHN0")
        self.assertEqual([(r.Width, r.Height) for r in o.H264.ResolutionsAvailable],
                         [(160, 112), (320, 240), (640, 480), (1280, 720)])
        self.assertEqual((o.QualityRange.Min, o.QualityRange.Max, o.H264.FrameRateRange.Max), (1, 6, 25))
        self.assertEqual(o.H264.H264ProfilesSupported, ["Baseline"])
        vo = s.GetVideoSourceConfigurationOptions()
        self.assertEqual((vo.BoundsRange.WidthRange.Max, vo.VideoSourceTokensAvailable), (704, ["VI_CHN_CFG0"]))
        ao = s.GetAudioEncoderConfigurationOptions()
        self.assertEqual((ao.Options[0].Encoding, ao.Options[0].BitrateList.Items), ("G711", [64000]))
        g = s.GetGuaranteedNumberOfVideoEncoderInstances("VI_CHN_CFG0")
        self.assertEqual((g.TotalNumber, g.JPEG, g.H264, g.MPEG4), (2, 1, 1, 0))
        self.assertEqual(self.fault(s.GetSnapshotUri, "PROG_CHN0"), ["ActionNotSupported", "NoSuchService"])
        self.assertEqual(self.fault(s.AddPTZConfiguration, "PROG_CHN0", "PTZ"), ["ActionNotSupported",
                                                                                 "PTZNotSupported"])
        self.assertEqual(self.fault(s.GetVideoAnalyticsConfigurations), ["ActionNotSupported",
                                                                         "VideoAnalyticsNotSupported"])
        s.StartMulticastStreaming("PROG_CHN0")
        s.SetAudioEncoderConfiguration(Configuration=s.GetAudioEncoderConfiguration("AE_CFG1"), ForcePersistence=True)
        self.assertEqual(self.fault(s.SetAudioSourceConfiguration,
                                    Configuration=s.GetAudioSourceConfiguration("AI_CHN_CFG0"),
                                    ForcePersistence=True), ["InvalidArgVal", "ConfigModify"])
        uri = self.admin.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN1")
        self.assertEqual(uri.Uri, "rtsp://127.0.0.1:8554/ch1-s2")
        self.assertFalse(uri.InvalidAfterConnect)

    def test_tokens_are_exact_and_refusals_touch_nothing(self):
        a = self.admin
        a.CreateProfile(Name="third")   # PROG_CHN2, not fixed
        a.CreateProfile(Name="fourth")  # PROG_CHN3
        self.rig.cfg_del("PROG_CHN1", "Fixed")  # a missing Fixed counts as fixed
        before = self.rig.cfg_bytes()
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
        self.assertEqual(self.handed(), [])
        # The last profile goes; the numbers stay without a hole.
        a.DeleteProfile("PROG_CHN3")
        self.assertEqual(self.rig.cfg_get("MAIN", "NumProgChns"), "3")
        self.assertNotIn(b"[PROG_CHN3]", self.rig.cfg_bytes())
        self.assertIn("NoProfile", self.fault(a.GetProfile, "PROG_CHN3"))

    def test_profile_lifecycle(self):
        a = self.admin
        p = a.CreateProfile(Name="extra", Token="ignored")
        self.assertEqual((p.token, p.Name, p.fixed), ("PROG_CHN2", "extra", False))
        self.assertEqual(self.rig.cfg_get("MAIN", "NumProgChns"), "3")
        a.AddVideoEncoderConfiguration("PROG_CHN2", "VE_CFG1")
        a.AddVideoSourceConfiguration("PROG_CHN2", "VI_CHN_CFG0")
        a.AddAudioSourceConfiguration("PROG_CHN2", "AI_CHN_CFG0")
        a.AddAudioEncoderConfiguration("PROG_CHN2", "AE_CFG1")
        got = a.GetProfile("PROG_CHN2")
        self.assertEqual((got.VideoEncoderConfiguration.token, got.AudioEncoderConfiguration.token,
                          got.VideoSourceConfiguration.token, got.fixed), ("VE_CFG1", "AE_CFG1", "VI_CHN_CFG0", False))
        self.assertEqual(self.rig.cfg_get("PROG_CHN2", "AiEnable"), "1")
        a.RemoveVideoEncoderConfiguration("PROG_CHN2")
        a.RemoveAudioEncoderConfiguration("PROG_CHN2")
        got = a.GetProfile("PROG_CHN2")
        self.assertIsNone(got.VideoEncoderConfiguration)
        self.assertIsNotNone(got.AudioSourceConfiguration)  # links stand on their own
        before = self.rig.cfg_bytes()
        for bad in ("a\r\nNumProgChns=9", "x" * 64, "tab\there"):
            self.assertIn("InvalidArgVal", self.fault(a.CreateProfile, Name=bad))
            self.assertEqual(self.rig.cfg_bytes(), before)
        a.CreateProfile(Name="x" * 63)
        self.assertIn("MaxNVTProfiles", self.fault(a.CreateProfile, Name="five"))  # MaxProgChns 4
        a.DeleteProfile("PROG_CHN3")
        a.DeleteProfile("PROG_CHN2")
        self.assertEqual([x.token for x in a.GetProfiles()], ["PROG_CHN0", "PROG_CHN1"])
        # Changes need an operator; reads a user.
        self.assertIn("NotAuthorized", self.fault(self.anon.CreateProfile, Name="x"))
        self.assertIn("NotAuthorized", self.fault(self.anon.GetStreamUri, StreamSetup=STREAM,
                                                  ProfileToken="PROG_CHN0"))
        viewer = media_kit.media(self.rig.url, "viewer", "viewer")
        self.assertIn("NotAuthorized", self.fault(viewer.AddVideoEncoderConfiguration, "PROG_CHN0", "VE_CFG1"))
        self.assertTrue(viewer.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN0").Uri.endswith("/ch1-s1"))

    def test_video_source_bounds(self):
        a = self.admin
        c = a.GetVideoSourceConfiguration("VI_CHN_CFG0")
        c.Bounds.x, c.Bounds.y, c.Bounds.width, c.Bounds.height = 0, 0, 704, 576
        a.SetVideoSourceConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual(self.rig.cfg_get("VI_CHN_CFG0", "Bounds"), "0,0,704,576")
        before = self.rig.cfg_bytes()
        for x, y, w, h in [(0, 0, 700, 576), (1000, 0, 704, 576), (-8, 0, 704, 576), (0, -1, 704, 576),
                           (0, 0, 0, 576), (0, 0, 704, 0), (0, 0, 2 ** 31 - 8, 576), (8, 8, 1600, 8),
                           (0, 1, 8, 1200), (2 ** 31 - 8, 2 ** 31 - 1, 8, 8)]:
            with self.subTest(bounds=(x, y, w, h)):
                c.Bounds.x, c.Bounds.y, c.Bounds.width, c.Bounds.height = x, y, w, h
                self.assertIn("ConfigModify", self.fault(a.SetVideoSourceConfiguration, Configuration=c,
                                                         ForcePersistence=True))
                self.assertEqual(self.rig.cfg_bytes(), before)
        c.Bounds.x, c.Bounds.y, c.Bounds.width, c.Bounds.height = 896, 0, 704, 1200
        a.SetVideoSourceConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual(self.rig.cfg_get("VI_CHN_CFG0", "Bounds"), "896,0,704,1200")
        c.token = "VI_CHN_CFG1"
        self.assertIn("NoConfig", self.fault(a.SetVideoSourceConfiguration, Configuration=c, ForcePersistence=True))
        c.token, c.SourceToken = "VI_CHN_CFG0", "USERS"
        self.assertIn("ConfigModify", self.fault(a.SetVideoSourceConfiguration, Configuration=c,
                                                 ForcePersistence=True))
        self.assertEqual(self.handed(), [])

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
        refused = [("Encoding", "MPEG4"), ("Resolution", (352, 288)), ("Resolution", (322, 240)),
                   ("H264Profile", "Main"), ("Name", "a\nb")]
        for what, value in refused:
            with self.subTest(what=what, value=value):
                d = a.GetVideoEncoderConfiguration("VE_CFG0")
                d.RateControl.BitrateLimit = 1000  # would change: must not be handed over either
                if what == "Resolution":
                    d.Resolution.Width, d.Resolution.Height = value
                elif what == "H264Profile":
                    d.H264.H264Profile = value
                else:
                    setattr(d, what, value)
                self.assertIn("ConfigModify", self.fault(a.SetVideoEncoderConfiguration, Configuration=d,
                                                         ForcePersistence=True))
        self.assertEqual(self.handed(), [])
        self.assertEqual(self.rig.temp_files(), [])
        self.assertEqual(self.rig.cfg_bytes(), before)
        c.Resolution.Width, c.Resolution.Height = 320, 240
        c.RateControl.FrameRateLimit = 15
        c.RateControl.BitrateLimit = 10000  # out of range: left alone
        c.Quality = 5.5
        c.H264.GovLength = 30
        a.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual(len(self.handed()), 1)
        # pusher merged exactly the changed keys; the bit rate out of range stayed.
        self.assertEqual([self.rig.cfg_get("VE_CFG0", k) for k in ("Resolution", "FPS", "PicLevel", "GOP")],
                         ["CIF", "15", "1", "30"])
        self.assertEqual(self.rig.cfg_get("VE_CFG0", "Bitrate"), sgrig_value(before, "VE_CFG0", "Bitrate"))
        self.assertEqual(self.rig.temp_files(), [])
        self.rig.wait_pusher()
        # pusher refuses: the change is reported, and no changes file is left behind.
        self.peer = self.rig.start_refusing_peer()
        c.RateControl.FrameRateLimit = 20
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
                  "<trt:GetAudioEncoderConfiguration><trt:ConfigurationToken>AE_CFG0</trt:ConfigurationToken>"
                  "</trt:GetAudioEncoderConfiguration>",
                  "<trt:GetVideoSourceConfigurationOptions/>",
                  "<trt:GetVideoEncoderConfigurationOptions>%s</trt:GetVideoEncoderConfigurationOptions>" % p0,
                  "<trt:GetAudioSourceConfigurationOptions/>", "<trt:GetAudioEncoderConfigurationOptions/>",
                  "<trt:GetMetadataConfigurationOptions/>",
                  "<trt:GetGuaranteedNumberOfVideoEncoderInstances><trt:ConfigurationToken>VI_CHN_CFG0"
                  "</trt:ConfigurationToken></trt:GetGuaranteedNumberOfVideoEncoderInstances>",
                  "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>"
                  "RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>%s</trt:GetStreamUri>" % p0,
                  "<trt:CreateProfile><trt:Name>x</trt:Name></trt:CreateProfile>",
                  "<trt:StartMulticastStreaming>%s</trt:StartMulticastStreaming>" % p0]
        for body in bodies:
            with self.subTest(body=body[:60]):
                status, text = media_kit.post(self.rig.url, body, media_kit.security("admin", "admin"))
                self.assertEqual(status, 200, text[-500:])
                self.assertEqual(schema.check(text), "")
        # The check is not empty: a profile without its name is refused.
        status, text = media_kit.post(self.rig.url, "<trt:GetProfile>%s</trt:GetProfile>" % p0,
                                      media_kit.security("viewer", "viewer"))
        self.assertNotEqual(schema.check(text.replace("<ns2:Name>main</ns2:Name>", "")), "")


@unittest.skipIf(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@unittest.skipIf(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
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
