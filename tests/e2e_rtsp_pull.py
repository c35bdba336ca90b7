#!/usr/bin/python3
"""libmoru's RTSP client pulling from GStreamer's RTSP server (rtsp-pull):
over rtsp:// and over http:// (RTSP over HTTP) it gets JPEG/90000 and
PCMA/8000 with packets on both tracks; tshark on lo sees each tunnel's GET
and POST carry one cookie, and four clients started together four cookies;
through tinyproxy (CONNECT for both connections); a 5 s file reports
"media transfer is finished" at about 5 s. Fails without GStreamer's RTSP
server (python3-gi) or rtsp-pull."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
from lo_capture import LoCapture  # noqa: E402
from needs import needs  # noqa: E402

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(HERE)
BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
PULL = os.path.join(BIN, "tools", "rtsp-pull")
SERVER = os.path.join(HERE, "kit", "gst_rtsp_play_server.py")


def have_gst_server():
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('GstRtspServer', '1.0');"
                        "from gi.repository import GstRtspServer"], capture_output=True, timeout=60)
    return r.returncode == 0


HAVE = os.access(PULL, os.X_OK) and shutil.which("ffmpeg") and have_gst_server()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pull(url, seconds, proxy=None):
    """rtsp-pull's report lines (its process already ended)."""
    args = [PULL] + (["-p", proxy] if proxy else []) + [url, str(seconds)]
    r = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60)
    return r.returncode, [l[len("rtsp-pull: "):] for l in r.stdout.splitlines() if l.startswith("rtsp-pull: ")]


def packets(report, track):
    for line in report:
        m = re.match(r"track %d: (\d+) packets$" % track, line)
        if m:
            return int(m.group(1))
    return 0


@needs(HAVE, "rtsp-pull, ffmpeg or GStreamer's RTSP server (python3-gi) missing")
class PullFromGStreamer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rtsp-pull-e2e-")
        cls.file = os.path.join(cls.tmp, "five.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=8000", "-t", "5", "-c:v", "mjpeg",
                        "-pix_fmt", "yuvj420p", "-c:a", "pcm_alaw", "-ac", "1", cls.file], check=True, timeout=120)
        cls.out = open(os.path.join(cls.tmp, "server.out"), "w+")
        cls.server = subprocess.Popen(["/usr/bin/python3", SERVER, "--file", cls.file, "--max-seconds", "600"],
                                      stdout=subprocess.PIPE, stderr=cls.out, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("PORT "):
            cls.tearDownClass()
            raise RuntimeError("the GStreamer server did not start")
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        if cls.server.poll() is None:
            cls.server.terminate()
            try:
                cls.server.wait(10)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
        cls.server.stdout.close()
        cls.out.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def url(self, scheme, path="live"):
        return "%s://127.0.0.1:%d/%s" % (scheme, self.port, path)

    def test_tracks_and_packets_over_rtsp_and_http(self):
        for scheme in ("rtsp", "http"):
            with self.subTest(scheme=scheme):
                rc, report = pull(self.url(scheme), 3)
                self.assertEqual(rc, 0, report)
                self.assertIn("track 0: video JPEG/90000 0x0", report)
                self.assertIn("track 1: audio PCMA/8000 channels=2", report)
                self.assertIn("playing", report)
                self.assertGreater(packets(report, 0), 25, report)
                self.assertGreater(packets(report, 1), 5, report)
                self.assertFalse([l for l in report if l.startswith("error")], report)

    @needs(shutil.which("tshark"), "tshark missing")
    def test_each_tunnel_has_one_cookie_and_four_clients_four(self):
        cap = LoCapture("tcp port %d" % self.port, ["http.request.method", "http.request.line"],
                        display_filter="http.request", decode=["tcp.port==%d,http" % self.port],
                        prefs=["http.desegment_body:FALSE"])  # a POST's head is a row of its own
        try:
            self.assertTrue(cap.wait_capturing(), "tshark did not start capturing")
            procs = [subprocess.Popen([PULL, self.url("http"), "1"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL) for _ in range(4)]
            for p in procs:
                self.assertEqual(p.wait(timeout=60), 0)

            def heads(rows):
                found = []
                for method, lines in ((r[0], r[1] if len(r) > 1 else "") for r in rows):
                    m = re.search(r"x-sessioncookie: ([^\r\n,]+?)(?:\\r\\n|\r\n|,|$)", lines)
                    if method in ("GET", "POST") and m:
                        found.append((method, m.group(1)))
                return found

            self.assertTrue(cap.wait_rows(lambda rows: len(heads(rows)) >= 8, timeout=60), cap.rows)
        finally:
            cap.stop()
        found = heads(cap.rows)
        gets = sorted(c for m, c in found if m == "GET")
        posts = sorted(c for m, c in found if m == "POST")
        self.assertEqual(len(gets), 4, found)
        self.assertEqual(len(set(gets)), 4, found)  # made in the same second, all different
        self.assertEqual(gets, posts)               # each POST carries its GET's cookie
        for c in gets:
            self.assertRegex(c, r"^[A-Za-z0-9+/]{20}$")

    @needs(os.access("/usr/bin/tinyproxy", os.X_OK), "tinyproxy missing")
    def test_through_tinyproxy(self):
        proxy_port = free_port()
        conf = os.path.join(self.tmp, "tinyproxy.conf")
        log = os.path.join(self.tmp, "tinyproxy.log")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\nConnectPort %d\n"
                    "LogFile \"%s\"\nLogLevel Info\nPidFile \"%s\"\n"
                    % (proxy_port, self.port, log, os.path.join(self.tmp, "tinyproxy.pid")))
        proxy = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", proxy_port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "tinyproxy did not listen")
                    time.sleep(0.05)
            rc, report = pull(self.url("http"), 2, proxy="127.0.0.1:%d" % proxy_port)
            self.assertEqual(rc, 0, report)
            self.assertGreater(packets(report, 0), 10, report)
        finally:
            proxy.terminate()
            proxy.wait(10)
        with open(log) as f:
            text = f.read()
        # The GET and the POST connection both went through the proxy.
        self.assertEqual(text.count("CONNECT 127.0.0.1:%d HTTP/1.1" % self.port), 2, text)

    def test_file_reports_finished_at_its_end(self):
        rc, report = pull(self.url("rtsp", "file"), 20)
        self.assertEqual(rc, 0, report)
        self.assertIn("duration 5000 ms", report)
        finished = [l for l in report if l.startswith("finished after ")]
        self.assertEqual(len(finished), 1, report)
        seconds = float(finished[0].split()[2])
        self.assertGreater(seconds, 4.0, report)   # paced by the server in real time


if __name__ == "__main__":
    unittest.main()
