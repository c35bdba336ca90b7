"""The media service on the virtual device (start.sh on a live device root:
rivo.exe, pusher and Soapgate behind the web server): the npm onvif client
lists the profiles and their stream URIs, node-onvif's init() resolves, and
ffprobe plays every URI over TCP and UDP with the codec and size the profile
reports; SetSynchronizationPoint reaches the program's encoder (the media
platform's journal shows the IDR request); a SetVideoEncoderConfiguration goes
through pusher's merge and ffprobe then sees the new picture size; the frame
and bit rates a configuration reads are those the media platform's encoders
were created with; a profile made with CreateProfile and given a source and
an encoder plays at the URI GetStreamUri gives; a size the sub stream's
program cannot run is refused and the sub stream plays on.
Fails when rivo.exe, pusher, ffprobe, zeep or the WSDLs are missing."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
import media_kit  # noqa: E402
import npm_peers  # noqa: E402
import sgrig  # noqa: E402

SRC, BLD = sgrig.SRC, sgrig.BLD
NEEDED = [os.path.join(BLD, "rivo", "rivo.exe"), os.path.join(BLD, "doduru2", "pusher"),
          os.path.join(BLD, "soapgate", "soapgate"), os.path.join(BLD, "tools", "moru-ini")]
HAVE = all(os.access(p, os.X_OK) for p in NEEDED) and shutil.which("ffprobe") and shutil.which("lighttpd",
                                                                                           path="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
CFG = "/opt/app/cfg/radazed.cfg"
USER, PWD = "admin", "admin"  # SuperUser of the default configuration
READY = "****bReady = TRUE****"
STREAM = {"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}

NPM = r"""
const onvif = require('onvif');
const nodeOnvif = require('node-onvif');
const [port, user, pass] = process.argv.slice(1);
const out = {profiles: [], uris: {}, sources: null};
const cam = new onvif.Cam({hostname: '127.0.0.1', port: +port, username: user, password: pass,
                           preserveAddress: true, timeout: 60000, autoconnect: false});
function finish() {
  const dev = new nodeOnvif.OnvifDevice({xaddr: 'http://127.0.0.1:' + port + '/onvif/device_service',
                                         user: user, pass: pass});
  dev.init().then(() => {
    out.nodeOnvif = dev.getProfileList().map(p => p.token);
    console.log(JSON.stringify(out));
  }).catch((e) => { out.nodeOnvif = 'error: ' + e.message; console.log(JSON.stringify(out)); });
}
cam.connect((err) => {
  if (err) { out.connect = String(err.message || err); console.log(JSON.stringify(out)); return; }
  out.connect = 'ok';
  cam.getVideoSources((e0, vs) => {
    out.sources = e0 ? 'error: ' + e0.message : vs;
    cam.getProfiles((e, profiles) => {
      if (e) { out.profiles = 'error: ' + e.message; return finish(); }
      out.profiles = profiles.map(p => ({token: p.$.token, name: p.name,
        encoding: p.videoEncoderConfiguration && p.videoEncoderConfiguration.encoding,
        width: p.videoEncoderConfiguration && p.videoEncoderConfiguration.resolution.width,
        height: p.videoEncoderConfiguration && p.videoEncoderConfiguration.resolution.height}));
      let left = profiles.length;
      profiles.forEach((p) => {
        cam.getStreamUri({protocol: 'RTSP', profileToken: p.$.token}, (e2, s) => {
          out.uris[p.$.token] = e2 ? 'error: ' + e2.message : s.uri;
          if (--left === 0) {
            cam.getSnapshotUri({profileToken: profiles[0].$.token}, (e3) => {
              out.snapshot = e3 ? 'error: ' + e3.message : 'ok';
              finish();
            });
          }
        });
      });
    });
  });
});
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_range(count):
    """An even base port with count free UDP ports after it."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1] & ~1
        if base + count > 65535:
            continue
        socks = []
        try:
            for p in range(base, base + count, 16):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for u in socks:
                u.close()
    raise RuntimeError("no free UDP range")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def probe(uri, transport):
    """(codec, width, height) of the first video stream ffprobe finds, or None."""
    authed = uri.replace("rtsp://", "rtsp://%s:%s@" % (USER, PWD), 1)
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,width,height", "-of", "json", authed],
                           capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        return None
    streams = json.loads(r.stdout or "{}").get("streams") or [{}]
    s = streams[0]
    return s.get("codec_name"), s.get("width"), s.get("height")


@sgrig.fail_if(not HAVE, "rivo.exe, pusher, soapgate, lighttpd or ffprobe missing")
@sgrig.fail_if(media_kit.zeep is None or media_kit.WSDL is None, "python3-zeep or the ONVIF WSDLs are missing")
class MediaOnTheDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="media-live-")
        cls.root = os.path.join(cls.tmp, "root")
        cls.start = None
        cls.out = None
        try:
            cls.lay_out()
            cls.boot()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def lay_out(cls):
        subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh"), cls.root, BLD],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        cls.bin = os.path.join(cls.root, "opt", "app", "bin")
        cls.mpp = os.path.join(cls.tmp, "mpp")
        os.makedirs(cls.mpp)
        cls.env = dict(os.environ, DEVICE_ROOT=cls.root, MPP_SIM_DIR=cls.mpp)
        cls.port = free_port()
        cls.http = free_port()
        udp = free_udp_range(400)
        for section, key, value in [("SERVER", "ListenPort", cls.port), ("SERVER", "ListenIp", "127.0.0.1"),
                                    ("SERVER", "UdpStartPort", udp), ("SERVER", "UdpEndPort", udp + 398),
                                    ("MAIN", "HttpPort", cls.http), ("MAIN", "FtpPort", free_port()),
                                    ("MAIN", "Timezone", 0)]:
            cls.ini("set", section, key, str(value))
        cls.url = "http://127.0.0.1:%d/onvif/device_service" % cls.http

    @classmethod
    def ini(cls, *args):
        r = subprocess.run([os.path.join(cls.bin, "moru-ini"), args[0], CFG] + list(args[1:]), env=cls.env,
                           capture_output=True, text=True, timeout=10)
        return r.stdout.rstrip("\n")

    @classmethod
    def boot(cls):
        cls.out_path = os.path.join(cls.tmp, "device.out")
        cls.out = open(cls.out_path, "w")
        cls.start = subprocess.Popen([os.path.join(cls.bin, "start.sh")], env=cls.env, stdin=subprocess.DEVNULL,
                                     stdout=cls.out, stderr=subprocess.STDOUT, start_new_session=True)
        if not cls.wait(lambda: cls.output().count(READY) >= 2, 120):
            raise RuntimeError("the programs were not pushed: " + cls.output()[-3000:])
        if not cls.wait(lambda: sgrig.Rig._open_port(cls.http), 60):
            raise RuntimeError("the web server did not start: " + cls.output()[-3000:])

    @classmethod
    def tree_procs(cls):
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.startswith(cls.root.encode() + b"/") for a in args) and alive(int(d)):
                pids.append(int(d))
        return pids

    @classmethod
    def tearDownClass(cls):
        if cls.start is not None:
            if cls.start.poll() is None:
                cls.start.send_signal(signal.SIGTERM)
                try:
                    cls.start.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(cls.start.pid, signal.SIGKILL)
            except OSError:
                pass
        for _ in range(3):
            left = cls.tree_procs()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            cls.wait(lambda: not cls.tree_procs(), 5)
        if cls.start is not None:
            try:
                cls.start.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if cls.out:
            cls.out.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @staticmethod
    def wait(cond, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    @classmethod
    def output(cls):
        with open(cls.out_path, errors="replace", newline="") as f:
            return f.read()

    def journal(self):
        try:
            with open(os.path.join(self.mpp, "journal.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def admin(self):
        return media_kit.media(self.url, USER, PWD)

    def test_1_npm_clients_list_profiles_and_every_uri_plays(self):
        modules, why = npm_peers.ensure()
        self.assertIsNotNone(modules, why)
        r = subprocess.run(["node", "-e", NPM, str(self.http), USER, PWD], capture_output=True, text=True,
                           timeout=300, env=dict(os.environ, NODE_PATH=modules))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        out = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(out.get("connect"), "ok", out)
        self.assertNotIn("error", json.dumps(out["sources"]))
        profiles = out["profiles"]
        self.assertEqual([p["token"] for p in profiles], ["PROG_CHN0", "PROG_CHN1"], out)
        self.assertEqual(out["nodeOnvif"], ["PROG_CHN0", "PROG_CHN1"], out)
        self.assertTrue(out["snapshot"].startswith("error"), out)
        codec = {"H264": "h264", "JPEG": "mjpeg"}
        for p in profiles:
            uri = out["uris"][p["token"]]
            self.assertTrue(uri.startswith("rtsp://127.0.0.1:%d/ch" % self.port), uri)
            want = (codec[p["encoding"]], int(p["width"]), int(p["height"]))
            for transport in ("tcp", "udp"):
                with self.subTest(profile=p["token"], transport=transport):
                    seen = []
                    # A viewer may come in while the program is (re)connecting: try again.
                    self.wait(lambda: seen.append(probe(uri, transport)) or seen[-1] == want, 90)
                    self.assertEqual(seen[-1], want, uri)

    def test_2_synchronization_point_reaches_the_encoder(self):
        s = self.admin()
        before = [l for l in self.journal() if l.startswith("HI_MPI_VENC_RequestIDR")]
        s.SetSynchronizationPoint("PROG_CHN1")
        self.assertTrue(self.wait(lambda: len([l for l in self.journal()
                                               if l.startswith("HI_MPI_VENC_RequestIDR")]) == len(before) + 1, 30))
        idr = [l for l in self.journal() if l.startswith("HI_MPI_VENC_RequestIDR")][len(before):]
        self.assertTrue(idr[0].endswith("-> 0x0"), idr)
        # PROG_CHN1 is the MJPEG program: the request names its encoder channel.
        mjpeg = [l for l in self.journal() if l.startswith("HI_MPI_VENC_CreateChn") and "u32MCUPerECS" in l]
        self.assertTrue(mjpeg)
        chn = re.search(r"VeChn=(\d+)", mjpeg[-1]).group(1)
        self.assertIn("VeChn=%s " % chn, idr[0])
        with self.assertRaises(media_kit.zeep.exceptions.Fault):
            s.SetSynchronizationPoint("PROG_CHN2")
        # A program pusher does not run: pusher says no, and so does the service.
        self.ini("set", "MAIN", "NumProgChns", "3")
        self.ini("set", "PROG_CHN2", "NickName", "idle")
        try:
            with self.assertRaises(media_kit.zeep.exceptions.Fault):
                s.SetSynchronizationPoint("PROG_CHN2")
        finally:
            self.ini("set", "MAIN", "NumProgChns", "2")

    def test_3_encoder_change_reaches_the_stream(self):
        s = self.admin()
        uri = s.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN0").Uri
        self.assertEqual(probe(uri, "tcp"), ("h264", 640, 480))
        c = s.GetVideoEncoderConfiguration("VE_CFG0")
        c.Resolution.Width, c.Resolution.Height = 320, 240
        c.RateControl.FrameRateLimit = 15
        s.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual((self.ini("get", "VE_CFG0", "Resolution"), self.ini("get", "VE_CFG0", "FPS")), ("CIF", "15"))
        self.assertTrue(self.wait(lambda: probe(uri, "tcp") == ("h264", 320, 240), 120),
                        (probe(uri, "tcp"), self.output()[-2000:]))
        p = s.GetProfile("PROG_CHN0").VideoEncoderConfiguration
        self.assertEqual((p.Resolution.Width, p.Resolution.Height, p.RateControl.FrameRateLimit), (320, 240, 15))


    def encoder_lines(self, kind):
        """The journal's encoder creations of a kind (H264: bCBR, MJPEG: u32MCUPerECS)."""
        mark = "bCBR=" if kind == "H264" else "u32MCUPerECS"
        return [l for l in self.journal() if l.startswith("HI_MPI_VENC_CreateChn") and mark in l and "u32ViFramerate" in l]

    @staticmethod
    def field(line, name):
        return int(re.search(r"\b%s=(\d+)" % name, line).group(1))

    def test_4_readings_are_what_the_encoders_run(self):
        s = self.admin()
        # 720p on this two-program 720p input: pusher caps it at 20 frames per
        # second; the configuration says so, and so does the encoder.
        c = s.GetVideoEncoderConfiguration("VE_CFG0")
        c.Resolution.Width, c.Resolution.Height = 1280, 720
        c.RateControl.FrameRateLimit = 25
        with self.assertRaises(media_kit.zeep.exceptions.Fault):
            s.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        c.RateControl.FrameRateLimit = 20
        n = len(self.encoder_lines("H264"))
        s.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        self.assertTrue(self.wait(lambda: any(self.field(l, "u32PicWidth") == 1280 for l in self.encoder_lines("H264")[n:]),
                                  120), self.output()[-2000:])
        line = [l for l in self.encoder_lines("H264")[n:] if self.field(l, "u32PicWidth") == 1280][-1]
        main = s.GetProfile("PROG_CHN0").VideoEncoderConfiguration
        self.assertEqual((main.RateControl.FrameRateLimit, main.RateControl.BitrateLimit),
                         (self.field(line, "u32TargetFramerate"), self.field(line, "u32Bitrate")))
        # The MJPEG encoder takes 1024 kbit/s at least: the reading is that.
        sub = s.GetProfile("PROG_CHN1").VideoEncoderConfiguration
        mjpeg = self.encoder_lines("MJPEG")[-1]
        self.assertEqual((sub.RateControl.BitrateLimit, sub.RateControl.FrameRateLimit),
                         (self.field(mjpeg, "u32TargetBitrate"), self.field(mjpeg, "u32TargetFramerate")))
        uri = s.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN0").Uri
        self.assertTrue(self.wait(lambda: probe(uri, "tcp") == ("h264", 1280, 720), 120))

    def test_5_a_created_profile_streams(self):
        s = self.admin()
        p = s.CreateProfile(Name="third")
        with self.assertRaises(media_kit.zeep.exceptions.Fault):
            s.GetStreamUri(StreamSetup=STREAM, ProfileToken=p.token)
        s.AddVideoSourceConfiguration(p.token, "VI_CHN_CFG0")
        s.AddVideoEncoderConfiguration(p.token, "VE_CFG1")
        uri = s.GetStreamUri(StreamSetup=STREAM, ProfileToken=p.token).Uri
        self.assertTrue(uri.startswith("rtsp://127.0.0.1:%d/ch1-s3" % self.port), uri)
        # After the restart the merge counted, pusher pushes it there.
        seen = []
        self.assertTrue(self.wait(lambda: seen.append(probe(uri, "tcp")) or seen[-1] == ("mjpeg", 320, 240), 120),
                        (seen[-3:], self.output()[-2000:]))
        # Gone again: its program stops with it.
        s.DeleteProfile(p.token)
        self.assertEqual([x.token for x in s.GetProfiles()], ["PROG_CHN0", "PROG_CHN1"])

    def test_6_a_size_the_program_cannot_run_is_refused(self):
        s = self.admin()
        c = s.GetVideoEncoderConfiguration("VE_CFG1")
        c.Resolution.Width, c.Resolution.Height = 640, 480  # PROG_CHN1 runs QCIF and CIF only
        with self.assertRaises(media_kit.zeep.exceptions.Fault):
            s.SetVideoEncoderConfiguration(Configuration=c, ForcePersistence=True)
        self.assertEqual(self.ini("get", "VE_CFG1", "Resolution"), "CIF")
        uri = s.GetStreamUri(StreamSetup=STREAM, ProfileToken="PROG_CHN1").Uri
        self.assertTrue(self.wait(lambda: probe(uri, "tcp") == ("mjpeg", 320, 240), 120))


if __name__ == "__main__":
    unittest.main(verbosity=2)
