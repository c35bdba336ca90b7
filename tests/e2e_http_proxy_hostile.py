#!/usr/bin/python3
"""rivo.exe's HTTP port under hostile clients, in front of the device's real
web server (lighttpd running Soapgate and the pages, soapgate's test rig) with
a live program pushed by rtsp-push: pages (curl), ONVIF (python3-zeep on the
published WSDLs) and RTSP over HTTP through the port (ffprobe) keep working
while 64 keep-alive connections sit idle, while 400 silent connections come
back as soon as they are closed (from another address), and while 100 POSTs
to the ONVIF service stall half-sent. Fails when a tool is missing."""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "rivo", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "soapgate", "tests"))
import rivo_kit  # noqa: E402
import sgrig  # noqa: E402
from needs import needs  # noqa: E402

try:
    import zeep
except ImportError:  # Debian's module, for /usr/bin/python3
    zeep = None

PUSH = os.path.join(rivo_kit.BIN, "tools", "rtsp-push")
WSDL = sgrig.wsdl_dir()
DEV = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"
HAVE = (os.access(rivo_kit.RIVO, os.X_OK) and os.access(PUSH, os.X_OK) and shutil.which("lighttpd", path="/usr/sbin:/usr/bin:/sbin")
        and shutil.which("curl") and shutil.which("ffmpeg") and shutil.which("ffprobe") and zeep is not None
        and WSDL is not None and os.access(os.path.join(rivo_kit.BIN, "soapgate", "soapgate"), os.X_OK))
SUPER, SUPER_PWD = "admin", "adminpw"
PROBES = 9
PAGE = "/style.css"  # a page of the web server that needs no login


def read_answer(sock):
    """One whole HTTP answer (head and Content-Length body) from sock."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise EOFError(buf)
        buf += data
    head, _, body = buf.partition(b"\r\n\r\n")
    length = [int(l.split(b":", 1)[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    while len(body) < (length[0] if length else 0):
        data = sock.recv(65536)
        if not data:
            raise EOFError(buf)
        body += data
    return head.split(b"\r\n", 1)[0].decode("latin-1")


def make_clip(directory):
    path = os.path.join(directory, "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline",
                    "-g", "25", "-bf", "0", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p",
                    "-f", "h264", path], check=True, timeout=60)
    return path


class Flood(threading.Thread):
    """count connections to port from source that send nothing; each one the
    server closes is opened again at once, and so is one whose connect does
    not complete within 0.2 s (the listener's queue is full: the kernel would
    retry it only a second later)."""

    def __init__(self, port, count, source="127.0.0.1"):
        super().__init__(daemon=True)
        self.port, self.count, self.source = port, count, source
        self.stopping = False
        self.reopened = 0

    def connect(self):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self.source, 0))
        s.connect_ex(("127.0.0.1", self.port))
        return s

    def run(self):
        started = {}  # connecting socket -> when
        up = set()
        for _ in range(self.count):
            started[self.connect()] = time.monotonic()
        while not self.stopping:
            readable, writable, _ = select.select(list(up), list(started), [], 0.05)
            now = time.monotonic()
            gone = []
            for s in writable:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    del started[s]
                    up.add(s)
                else:
                    gone.append(s)
            for s in readable:
                try:
                    if s.recv(4096):
                        continue
                except OSError:
                    pass
                gone.append(s)
            gone += [s for s, t in started.items() if now - t > 0.2 and s not in gone]
            for s in gone:
                started.pop(s, None)
                up.discard(s)
                s.close()
                started[self.connect()] = time.monotonic()
                self.reopened += 1
        for s in list(up) + list(started):
            s.close()

    def stop(self):
        self.stopping = True
        self.join(10)


@needs(HAVE, "rivo.exe, rtsp-push, lighttpd, soapgate, zeep, curl or ffmpeg missing")
class HostileHttpClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="proxy-hostile-")
        cls.rig = sgrig.Rig().__enter__()
        try:
            cls.port, cls.http = rivo_kit.free_port(), rivo_kit.free_port()
            cfg = ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=1\nLogFile=0\nEnableHttpProxy=1\n"
                   "HttpProxyListenPort=%d\nHttpProxyTargetIp=127.0.0.1\nHttpProxyTargetPort=%d\n"
                   "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=0\n") % (cls.port, cls.http, cls.rig.port,
                                                                     SUPER, SUPER_PWD)
            cls.rivo = rivo_kit.Server(cfg, cls.port, prefix="proxy-hostile-rivo-")
            cls.pusher = subprocess.Popen([PUSH, "-u", "rtsp://127.0.0.1:%d/ch1-s1" % cls.port, "-i",
                                           make_clip(cls.tmp), "-w", "320", "-h", "240", "-loop"],
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            playing = threading.Event()

            def read():
                for line in cls.pusher.stdout:
                    if "playing" in line:
                        playing.set()
            threading.Thread(target=read, daemon=True).start()
            if not playing.wait(30) or not rivo_kit.wait_listening(cls.http, cls.rivo.proc):
                raise RuntimeError("no program or no HTTP port:\n" + cls.rivo.output()[-3000:])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        p = getattr(cls, "pusher", None)
        if p:
            p.terminate()
            p.wait(10)
            p.stdout.close()
        if getattr(cls, "rivo", None):
            cls.rivo.stop()
        cls.rig.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def page(self):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                            "http://127.0.0.1:%d%s" % (self.http, PAGE)], capture_output=True, text=True, timeout=60)
        return r.stdout

    def onvif(self):
        service = zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl")).create_service(
            DEV, "http://127.0.0.1:%d/onvif/device_service" % self.http)
        return service.GetSystemDateAndTime().UTCDateTime.Date.Year

    def tunnel(self):
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "http", "-select_streams", "v",
                            "-show_entries", "stream=codec_name", "-of", "json",
                            "rtsp://%s:%s@127.0.0.1:%d/ch1-s1" % (SUPER, SUPER_PWD, self.http)],
                           capture_output=True, text=True, timeout=90)
        streams = json.loads(r.stdout or "{}").get("streams", [])
        return streams[0].get("codec_name") if streams else r.stderr

    def test_idle_keep_alive_connections_take_no_place_for_good(self):
        idle = []
        try:
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", self.http), timeout=30)
                idle.append(s)
                s.sendall(("GET %s HTTP/1.1\r\nHost: cam\r\n\r\n" % PAGE).encode())
                # One address has 32 relays: the rest of the 64 may be refused.
                self.assertIn(read_answer(s), ("HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable"))
            for _ in range(PROBES):
                self.assertEqual("200", self.page())
            self.assertGreater(self.onvif(), 2000)
            self.assertEqual("h264", self.tunnel())
        finally:
            for s in idle:
                s.close()

    def test_silent_connections_opened_again_at_once(self):
        # From another address of this host: one address has a share of the
        # places for connections that have not sent their first request.
        flood = Flood(self.http, 400, "127.0.0.2")
        flood.start()
        try:
            # The flood fills every place before the probes come.
            deadline = time.monotonic() + 30
            while flood.reopened < 400 and time.monotonic() < deadline:
                time.sleep(0.1)
            pages = [self.page() for _ in range(PROBES)]
            tunnels = [self.tunnel() for _ in range(PROBES)]
        finally:
            flood.stop()
        self.assertEqual(["200"] * PROBES, pages)
        self.assertEqual(["h264"] * PROBES, tunnels)

    def test_onvif_under_half_sent_posts(self):
        body = b"<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
        half = []
        try:
            for _ in range(100):
                s = socket.create_connection(("127.0.0.1", self.http), timeout=30)
                s.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: cam\r\nContent-Type: application/soap+xml"
                          b"\r\nContent-Length: 4000\r\n\r\n" + body)
                half.append(s)
            for _ in range(3):
                self.assertGreater(self.onvif(), 2000)
            self.assertEqual("200", self.page())
        finally:
            for s in half:
                s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
