#!/usr/bin/python3
"""The device with SERVER EnableRtsp=0 and EnableHttpProxy=1: pusher pushes
its programs through the HTTP port (RTSP over HTTP into the proxy, the
ANNOUNCE challenged for the pusher's credentials and answered), and viewers
play them with ffprobe and ffmpeg "-rtsp_transport http" on the RTSP port and
on the HTTP port: H.264 at the encoder's size and the MJPEG program, decoded
without error lines. curl reaches the web server (python's http.server,
taking the proxy's PROXY line) through the same port. Fails when rivo.exe, pusher, ffmpeg or curl are missing."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "doduru2", "tests"))
sys.path.insert(0, os.path.join(HERE, "kit"))
import pushrivo_e2e  # noqa: E402
from pushrivo_e2e import PWD, USER, RivoDevice, free_port  # noqa: E402
from rtsp_view import viewer_errors  # noqa: E402
from needs import needs  # noqa: E402

HAVE = pushrivo_e2e.HAVE and shutil.which("curl")


def probe_http(url):
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "http", "-show_entries",
                        "stream=codec_name,codec_type,width,height", "-of", "json", url],
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout or "{}").get("streams", []), r.stderr


def decode_http(url, seconds):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "level+warning", "-rtsp_transport", "http", "-i", url,
                             "-t", str(seconds), "-f", "framecrc", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@needs(HAVE, "rivo.exe, pusher, ffmpeg or curl missing")
class PushThroughHttpPort(RivoDevice):
    @classmethod
    def setUpClass(cls):
        cls.web_root = tempfile.mkdtemp(prefix="http-device-web-")
        with open(os.path.join(cls.web_root, "index.html"), "w") as f:
            f.write("<html>device pages</html>\n")
        cls.web_port = free_port()
        # The web server takes the PROXY line the proxy starts each relay with.
        cls.web = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "kit", "proxied_web.py"),
                                    str(cls.web_port), cls.web_root, cls.web_root + ".lines"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.http_port = free_port()
        cls.CHANGES = {("SERVER", "EnableRtsp"): "0", ("SERVER", "EnableHttpProxy"): "1",
                       ("SERVER", "HttpProxyListenPort"): str(cls.http_port),
                       ("SERVER", "HttpProxyTargetIp"): "127.0.0.1",
                       ("SERVER", "HttpProxyTargetPort"): str(cls.web_port),
                       ("MAIN", "HttpPort"): str(cls.http_port)}
        try:
            super().setUpClass()
        except BaseException:
            cls.web.kill()
            cls.web.wait()
            shutil.rmtree(cls.web_root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.web.kill()
        cls.web.wait()
        shutil.rmtree(cls.web_root, ignore_errors=True)

    def url(self, name, port=None):
        return "rtsp://%s:%s@127.0.0.1:%d/%s" % (USER, PWD, port or self.port, name)

    def test_pusher_pushes_through_the_http_port(self):
        out = self.dev.output()
        for name in ("ch1-s1", "ch1-s2"):
            self.assertRegex(out, r"push VEChnID=\d+\(\d+X\d+\) to: http://127\.0\.0\.1:%d/%s" %
                             (self.http_port, name))
        log = self.rivo_output()
        # Both pushers came through the proxy as tunnels, each ANNOUNCE was
        # challenged (as every pusher's is) and then answered.
        self.assertEqual(len(re.findall(r"BindToHttpGet\(socket=0x[0-9a-f]+\): bound", log)), 2, log[-3000:])
        self.assertEqual(len(re.findall(r"ANNOUNCE\(socket=0x[0-9a-f]+\) from 127\.0\.0\.1:\d+: pusher credentials asked; "
                                        r"challenged", log)), 2, log[-3000:])
        self.assertEqual(len(re.findall(r"ANNOUNCE\(socket=0x[0-9a-f]+\) from 127\.0\.0\.1:\d+: pusher credentials "
                                        r"accepted", log)), 2, log[-3000:])
        for name in ("ch1-s1", "ch1-s2"):
            self.assertIn("CreateLiveProgram(Uri=/%s)" % name, log)
        states = re.findall(r"change to state: (\d+)", out)
        self.assertEqual(states.count("4"), 2, out[-3000:])

    def test_viewers_over_http_on_the_rtsp_and_the_http_port(self):
        size = re.search(r"push VEChnID=\d+\((\d+)X(\d+)\) to: http://[^\s]*/ch1-s1", self.dev.output())
        self.assertIsNotNone(size)
        for port in (self.port, self.http_port):
            with self.subTest(port=port):
                streams, err = probe_http(self.url("ch1-s1", port))
                video = [(s["codec_name"], s["width"], s["height"]) for s in streams if s["codec_type"] == "video"]
                self.assertEqual(video, [("h264", int(size.group(1)), int(size.group(2)))], err)
                streams, err = probe_http(self.url("ch1-s2", port))
                self.assertEqual([s["codec_name"] for s in streams], ["mjpeg"], err)
        procs = {(name, port): decode_http(self.url(name, port), 5)
                 for name in ("ch1-s1", "ch1-s2") for port in (self.port, self.http_port)}
        for (name, port), p in procs.items():
            out, err = p.communicate(timeout=90)
            self.assertEqual(p.returncode, 0, "%s on %d: %s" % (name, port, err))
            self.assertEqual(viewer_errors(err), "", "%s on %d" % (name, port))
            frames = sum(1 for l in out.splitlines() if l and not l.startswith("#") and l.split(",")[0] == "0")
            self.assertGreater(frames, 20, "%s on %d" % (name, port))

    def test_web_pages_through_the_http_port(self):
        r = subprocess.run(["curl", "-s", "--max-time", "20", "http://127.0.0.1:%d/index.html" % self.http_port],
                           capture_output=True, timeout=40)
        self.assertEqual((r.returncode, r.stdout), (0, b"<html>device pages</html>\n"))


@needs(os.access(pushrivo_e2e.pushpeer.PUSHER, os.X_OK), "pusher missing")
class NothingToPushTo(unittest.TestCase):
    def test_pusher_says_so_at_start_up(self):
        dev = pushrivo_e2e.pushpeer.Device()
        try:
            dev.configure({("SERVER", "EnableRtsp"): "0", ("SERVER", "EnableHttpProxy"): "0",
                           ("MAIN", "HttpPort"): str(free_port())})
            dev.start()
            want = "SERVER EnableRtsp=0 with EnableHttpProxy=0: the programs push to the HTTP port"
            deadline = time.monotonic() + 30
            while want not in dev.output() and time.monotonic() < deadline and dev.proc.poll() is None:
                time.sleep(0.05)
            self.assertIn(want, dev.output())
        finally:
            dev.close()


if __name__ == "__main__":
    unittest.main()
