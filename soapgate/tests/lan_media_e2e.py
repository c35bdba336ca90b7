"""ONVIF answers that match the stream, on the LAN rig (tests/kit/lanrig.py):
the whole device at 192.0.2.10 (a 1280x720 input, two programs), python3-zeep
on the published WSDLs from the owner's PC as the administrator, npm onvif
from the stranger's host as the operator, ffprobe on the stream. A change of
picture size streams at the rate the encoder reads back (the new size's
cap, both ways, counted on the stream's own clock); what the options offer,
Set takes, and just beyond it Set refuses; a quality between two steps,
three DNS servers and a profile without a name are refused, not cut; the
MaxNVTProfiles fault has a reason."""
import json
import os
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
import npm_peers  # noqa: E402
import sgrig  # noqa: E402
from lanrig import HOSTS, Lan, LanDevice, wait_for  # noqa: E402

WSDL = sgrig.wsdl_dir()
import zeep  # noqa: E402
from zeep.wsse.username import UsernameToken  # noqa: E402

if WSDL is None:
    raise SystemExit("the ONVIF WSDLs (../shared/onvif-wsdl) are needed")

URL = "http://%s:8080/onvif/device_service" % HOSTS["camera"]
BINDINGS = {
    "dev": ("devicemgmt.wsdl", "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"),
    "med": ("media.wsdl", "{http://www.onvif.org/ver10/media/wsdl}MediaBinding"),
}

NPM_OPERATOR = """
const onvif = require('onvif');
const cam = new onvif.Cam({hostname: process.argv[1], port: 8080, username: 'operator', password: 'operator',
                           timeout: 60000, autoconnect: false});
cam.connect((err) => {
  if (err) { console.log(JSON.stringify({connect: String(err.message || err)})); return; }
  cam.getStreamUri({protocol: 'RTSP', profileToken: 'PROG_CHN0'}, (e, uri) => {
    console.log(JSON.stringify({connect: 'ok', profiles: cam.profiles.map(p => p.$.token),
                                uri: e ? 'error: ' + e.message : uri.uri}));
  });
});
"""


def subs(f):
    """The local names of a fault's subcodes."""
    return [q.localname for q in f.subcodes or []]


def fault(call):
    """The fault a call answers (None when it succeeds)."""
    try:
        call()
    except zeep.exceptions.Fault as f:
        return f
    return None


class LanMedia(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise
        with cls.lan.on("pc"):
            cls.svc = {k: zeep.Client(os.path.join(WSDL, w), wsse=UsernameToken("admin", "admin", use_digest=True)
                                      ).create_service(b, URL) for k, (w, b) in BINDINGS.items()}

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def call(self, svc, name, **args):
        with self.lan.on("pc"):
            return getattr(self.svc[svc], name)(**args)

    def encoder(self, token="VE_CFG0"):
        return self.call("med", "GetVideoEncoderConfiguration", ConfigurationToken=token)

    def set_encoder(self, c):
        with self.lan.on("pc"):
            return fault(lambda: self.svc["med"].SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True))

    def stream(self, size):
        """(width, height, frames per second of the stream's own clock) of
        ch1-s1 as ffprobe on the owner's PC reads it, once it has the size."""
        def probe():
            r = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                    "-show_entries", "stream=width,height:packet=pts_time", "-read_intervals",
                                    "%+#80", "-of", "json", self.dev.rtsp_url("/ch1-s1", "admin:admin")], timeout=120)
            try:
                j = json.loads(r.stdout)
            except ValueError:
                return None
            st = j.get("streams") or [{}]
            pts = sorted(float(p["pts_time"]) for p in j.get("packets", []) if "pts_time" in p)
            if (st[0].get("width"), st[0].get("height")) != size or len(pts) < 60:
                return None
            # Past the first packets (the restart's first frames).
            pts = pts[20:]
            return size[0], size[1], (len(pts) - 1) / (pts[-1] - pts[0])
        return wait_for(probe, 240, "ch1-s1 at %dx%d" % size)

    def test_a_new_size_streams_at_the_rate_read_back(self):
        c = self.encoder()
        for (w, h), fps in (((1280, 720), 20), ((640, 480), 25), ((1280, 720), 20)):
            with self.subTest(size=(w, h), fps=fps):
                c.Resolution.Width, c.Resolution.Height = w, h
                c.RateControl.FrameRateLimit = fps
                self.assertIsNone(self.set_encoder(c))
                back = self.encoder()
                self.assertEqual((back.Resolution.Width, back.Resolution.Height), (w, h))
                self.assertEqual(back.RateControl.FrameRateLimit, fps)
                _, _, got = self.stream((w, h))
                self.assertAlmostEqual(got, fps, delta=1.5)
                c = back

    def test_options_are_what_set_takes(self):
        def set_to(size, fps, gov):
            c = self.encoder()
            c.Resolution.Width, c.Resolution.Height = size
            c.RateControl.FrameRateLimit = fps
            c.H264.GovLength = gov
            return self.set_encoder(c)
        self.assertIsNone(set_to((640, 480), 10, 20))
        o = self.call("med", "GetVideoEncoderConfigurationOptions", ConfigurationToken="VE_CFG0")
        sizes = [(r.Width, r.Height) for r in o.H264.ResolutionsAvailable]
        gov, rate = o.H264.GovLengthRange, o.H264.FrameRateRange
        self.assertIn((1280, 720), sizes)
        # At 10 fps no key-frame interval of 80 is offered (the encoder takes 50 at most).
        self.assertEqual((gov.Min, gov.Max), (1, 50))
        # Nor 25 fps, which 1280x720 does not run at beside a second program.
        self.assertEqual((rate.Min, rate.Max), (1, 20))
        for size in sizes:
            with self.subTest(size=size):
                self.assertIsNone(set_to(size, 10, gov.Max))
                self.assertIsNone(set_to(size, rate.Max, 50))
        # Just beyond what is offered: refused, nothing changed.
        self.assertIsNone(set_to((640, 480), 10, 20))
        gop = self.dev.cfg_get("VE_CFG0", "GOP")
        for size, fps, g in (((640, 480), 10, gov.Max + 1), ((640, 480), 10, 80), ((1280, 720), rate.Max + 5, 50)):
            with self.subTest(beyond=(size, fps, g)):
                f = set_to(size, fps, g)
                self.assertIsNotNone(f)
                self.assertIn("ConfigModify", subs(f))
        self.assertEqual(self.dev.cfg_get("VE_CFG0", "GOP"), gop)

    def test_what_the_device_cannot_keep_is_refused(self):
        c = self.encoder("VE_CFG1")
        before = self.dev.cfg_get("VE_CFG1", "PicLevel")
        c.Quality = 1.5
        self.assertIsNotNone(self.set_encoder(c))
        self.assertEqual(self.dev.cfg_get("VE_CFG1", "PicLevel"), before)
        dns = self.call("dev", "GetDNS")
        three = [{"Type": "IPv4", "IPv4Address": a} for a in ("192.0.2.1", "192.0.2.2", "192.0.2.3")]
        with self.lan.on("pc"):
            f = fault(lambda: self.svc["dev"].SetDNS(FromDHCP=False, DNSManual=three))
        self.assertIsNotNone(f)
        self.assertIn("InvalidArgVal", subs(f))
        self.assertEqual(self.call("dev", "GetDNS"), dns)
        # A profile without a name (a raw request: the schema asks for one).
        body = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
                ' xmlns:trt="http://www.onvif.org/ver10/media/wsdl"><s:Body><trt:CreateProfile/></s:Body>'
                '</s:Envelope>')
        code, text = self.lan.curl("pc", URL, "--digest", "-u", "admin:admin", "-H",
                                   "Content-Type: application/soap+xml", "--data-binary", body)
        self.assertIn(code, (400, 500), text[:500])
        self.assertIn(b"ter:InvalidArgVal", text)
        self.assertEqual(self.dev.cfg_get("MAIN", "NumProgChns"), "2")
        # Profiles up to the device's most; then the fault says why.
        made = []
        try:
            for i in range(2):
                made.append(self.call("med", "CreateProfile", Name="extra%d" % i).token)
            with self.lan.on("pc"):
                f = fault(lambda: self.svc["med"].CreateProfile(Name="one too many"))
            self.assertIn("MaxNVTProfiles", subs(f))
            self.assertTrue(f.message.strip(), "the fault has no reason")
        finally:
            for t in reversed(made):  # only the last one can go
                self.call("med", "DeleteProfile", ProfileToken=t)

    def test_npm_onvif_as_operator_from_the_stranger(self):
        modules, why = npm_peers.ensure()
        self.assertIsNotNone(modules, why)
        r = self.lan.run("stranger", ["node", "-e", NPM_OPERATOR, HOSTS["camera"]], timeout=180,
                         env=dict(os.environ, NODE_PATH=modules))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        out = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(out["connect"], "ok", out)
        self.assertIn("PROG_CHN0", out["profiles"])
        self.assertTrue(out["uri"].startswith("rtsp://%s:8554/" % HOSTS["camera"]), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
