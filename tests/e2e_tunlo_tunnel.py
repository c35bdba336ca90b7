#!/usr/bin/python3
"""Remote viewers through rivo.exe's ENet tunnel. rtsp-push pushes an H.264
clip as pusher would; enet-bridge (our ENet peer) gives ffprobe, ffmpeg and
raw RTSP clients a TCP port, one ENet connection to the device each.

Tunnelled sessions are external: UDP SETUP gets 461 (ffmpeg falls back to
interleaved TCP), push-side requests need credentials. A tunnel ends when its
TCP side closes (end marker), when the viewer's ENet connection goes, or when
the server ends the session (the viewer sees a disconnect); SIGTERM with open
tunnels ends rivo.exe cleanly. rivo.exe's output must hold no sanitizer
report (the same test runs on the TSan build). Fails when a tool is missing."""
import base64
import json
import os
import re
import shutil
import signal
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
import enet_peers  # noqa: E402
import rivo_kit  # noqa: E402
from needs import needs  # noqa: E402

PUSH = os.path.join(rivo_kit.BIN, "tools", "rtsp-push")
HAVE_TOOLS = (os.access(rivo_kit.RIVO, os.X_OK) and os.access(PUSH, os.X_OK) and enet_peers.have_peers()
              and shutil.which("ffmpeg") and shutil.which("ffprobe"))
SUPER, SUPER_PWD = "admin", "adminpw"
SANITIZER_WORDS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")
SDP = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\nc=IN IP4 0.0.0.0\r\n"
       "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/90000\r\n")
# Sanitizer builds run several times slower.
SLOW = 3 if any(w in os.environ.get("MORU_BINARY_DIR", "") for w in ("tsan", "asan")) else 1


def make_clip(directory):
    path = os.path.join(directory, "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
                    "-t", "6", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1500k", "-profile:v", "baseline",
                    "-g", "25", "-bf", "0", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p",
                    "-f", "h264", path], check=True, timeout=60)
    return path


def device_cfg(port):
    udp = 20000 + (port % 20000) // 2 * 2
    return ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=1\nEnableUnet=1\nUdpStartPort=%d\n"
            "UdpEndPort=%d\nLogFile=0\nCacheLimit=5\nIdleTimeout=30\n"
            "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=0\n") % (port, udp, udp + 100, SUPER, SUPER_PWD)


class Pusher:
    """rtsp-push looping the clip into /ch1-s1; waits for "playing"."""

    def __init__(self, port, clip):
        self.proc = subprocess.Popen([PUSH, "-u", "rtsp://127.0.0.1:%d/ch1-s1" % port, "-i", clip, "-w", "640",
                                      "-h", "360", "-loop", "-user", SUPER, "-pwd", SUPER_PWD],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.playing = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if "playing" in line:
                self.playing.set()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Device:
    """rivo.exe with the ENet host on, a pusher on /ch1-s1 and a bridge."""

    def __init__(self, clip):
        self.port = enet_peers.free_port_pair()
        self.rivo = rivo_kit.Server(device_cfg(self.port), self.port, prefix="rivo-tunnel-e2e-")
        self.pusher = None
        self.bridge = None
        try:
            if not self.rivo.wait_output("UnetServerEntry(tid=", 10):
                raise RuntimeError("no ENet host:\n" + self.rivo.output())
            self.pusher = Pusher(self.port, clip)
            if not self.pusher.playing.wait(20 * SLOW):
                raise RuntimeError("rtsp-push did not reach playing:\n" + self.rivo.output())
            self.bridge = enet_peers.Bridge(self.port)
        except Exception:
            self.close()
            raise

    def url(self, user=SUPER, pwd=SUPER_PWD, bridge=None):
        cred = "%s:%s@" % (user, pwd) if user else ""
        return "rtsp://%s127.0.0.1:%d/ch1-s1" % (cred, (bridge or self.bridge).port)

    def close(self):
        """Stops everything; returns rivo.exe's output."""
        for p in (self.bridge, self.pusher):
            if p:
                p.stop()
        out = ""
        if self.rivo.proc.poll() is None:
            try:
                self.rivo.quit(20 * SLOW)
            except subprocess.TimeoutExpired:
                pass
        out = self.rivo.output()
        self.rivo.stop()
        return out


def ffprobe(url, transport=None):
    argv = ["ffprobe", "-v", "error"]
    if transport:
        argv += ["-rtsp_transport", transport]
    argv += ["-select_streams", "v", "-show_entries", "stream=codec_name,width,height", "-of", "json", url]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60 * SLOW)
    streams = json.loads(r.stdout or "{}").get("streams", [])
    return (streams[0] if streams else {}), r.stderr


class Rtsp:
    """A raw RTSP connection to the bridge."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW)
        self.buf = b""
        self.cseq = 0

    def request(self, method, uri, headers=(), body=b""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri, self.cseq)
        head += "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode() + b"\r\n" + body)
        return self.answer()

    def answer(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before an answer")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hdrs = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        n = int(hdrs.get("content-length", "0"))
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        self.buf = self.buf[n:]
        return int(lines[0].split()[1]), hdrs

    def closed_within(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False

    def close(self):
        self.sock.close()


def basic_header(user, pwd):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode()


def assert_clean(test, out):
    for word in SANITIZER_WORDS:
        test.assertNotIn(word, out, out[-6000:])


@needs(HAVE_TOOLS, "rivo.exe, rtsp-push, the ENet peers or ffmpeg missing")
class Tunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rivo-tunnel-clip-")
        cls.clip = make_clip(cls.tmp)
        cls.dev = Device(cls.clip)

    @classmethod
    def tearDownClass(cls):
        out = cls.dev.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        for word in SANITIZER_WORDS:
            if word in out:
                raise AssertionError("rivo.exe reported %s:\n%s" % (word, out[-6000:]))

    def viewer_line(self, client):
        ev = self.dev.bridge.wait_event("open", 10, client=client)
        self.assertTrue(ev, self.dev.bridge.events)
        return "127.0.0.1:%d" % ev["enet_port"]

    def next_client(self):
        return len(self.dev.bridge.matching(lambda e: e.get("event") == "open")) + 1

    def test_ffprobe_over_tcp_and_default_transports(self):
        for transport in ("tcp", None):
            stream, err = ffprobe(self.dev.url(), transport)
            self.assertEqual(("h264", 640, 360), (stream.get("codec_name"), stream.get("width"), stream.get("height")),
                             "%s: %s" % (transport, err))
        self.assertNotIn("CreateUdpPort(", self.dev.rivo.output())
        # What ffmpeg's first try met: UDP cannot go through the tunnel.
        c = Rtsp(self.dev.bridge.port)
        try:
            url = self.dev.url(user=None)
            status, _ = c.request("DESCRIBE", url, [basic_header(SUPER, SUPER_PWD), "Accept: application/sdp"])
            self.assertEqual(200, status)
            status, _ = c.request("SETUP", url + "/trackID=1", ["Transport: RTP/AVP;unicast;client_port=40000-40001"])
            self.assertEqual(461, status)
            status, hdrs = c.request("SETUP", url + "/trackID=1", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
            self.assertEqual(200, status)
            self.assertIn("interleaved=0-1", hdrs.get("transport", ""))
        finally:
            c.close()

    def test_ffmpeg_decodes_5_s_without_errors(self):
        p = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", self.dev.url(),
                            "-t", "5", "-f", "null", "-"], capture_output=True, text=True, timeout=60 * SLOW)
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertEqual("", p.stderr.strip())

    def test_push_requests_need_credentials(self):
        c = Rtsp(self.dev.bridge.port)
        try:
            status, hdrs = c.request("ANNOUNCE", self.dev.url(user=None), ["Content-Type: application/sdp"],
                                     SDP.encode())
            self.assertEqual(401, status)
            self.assertTrue(hdrs.get("www-authenticate", "").startswith("Digest "), hdrs)
            status, _ = c.request("REGISTER", "rtsp://device/getname", ["Guid: tunnel-guid"])
            self.assertEqual(401, status)
        finally:
            c.close()
        # The real program is untouched.
        stream, err = ffprobe(self.dev.url(), "tcp")
        self.assertEqual("h264", stream.get("codec_name"), err)

    def test_session_names_the_viewer_and_ends_with_the_tcp_side(self):
        n = self.next_client()
        c = Rtsp(self.dev.bridge.port)
        self.assertEqual(200, c.request("OPTIONS", self.dev.url(user=None))[0])
        viewer = self.viewer_line(n)
        # The session is named after the viewer's ENet address.
        self.assertTrue(self.dev.rivo.wait_output(") from %s\r\n" % viewer, 10), self.dev.rivo.output()[-3000:])
        self.assertRegex(self.dev.rivo.output(), r"Create session\(fd=0x[0-9a-f]+\) from %s\r\n" % re.escape(viewer))
        start = len(self.dev.rivo.output())
        c.close()
        # The bridge sends the end marker: the tunnel ends and its session goes.
        self.assertTrue(self.dev.rivo.wait_output("UnetProxy(%s): end marker received." % viewer, 15 * SLOW, start),
                        self.dev.rivo.output()[-3000:])
        self.assertTrue(self.dev.rivo.wait_output("UnetProxy(%s): tunnel closed." % viewer, 15 * SLOW, start))
        self.assertTrue(self.dev.rivo.wait_output("Exit UnetProxyEntry(", 5, start))
        self.assertTrue(self.dev.rivo.wait_output("OnFreeSession().", 15 * SLOW, start))
        self.assertTrue(self.dev.bridge.wait_event("closed", 15 * SLOW, client=n, by="tcp"))
        self.assert_no_session_from(viewer)

    def test_viewer_disconnect_without_marker_ends_the_tunnel(self):
        bridge = enet_peers.Bridge(self.dev.port, no_marker=True)
        try:
            c = Rtsp(bridge.port)
            self.assertEqual(200, c.request("OPTIONS", self.dev.url(user=None, bridge=bridge))[0])
            ev = bridge.wait_event("open", 10, client=1)
            viewer = "127.0.0.1:%d" % ev["enet_port"]
            start = len(self.dev.rivo.output())
            c.close()
            self.assertTrue(self.dev.rivo.wait_output("%s disconected." % viewer, 15 * SLOW, start))
            self.assertTrue(self.dev.rivo.wait_output("UnetProxy(%s): tunnel closed." % viewer, 15 * SLOW, start))
            self.assertNotIn("UnetProxy(%s): end marker" % viewer, self.dev.rivo.output()[start:])
            self.assert_no_session_from(viewer)
        finally:
            bridge.stop()

    def test_server_ending_the_session_disconnects_the_viewer(self):
        n = self.next_client()
        c = Rtsp(self.dev.bridge.port)
        try:
            self.assertEqual(200, c.request("OPTIONS", self.dev.url(user=None))[0])
            viewer = self.viewer_line(n)
            # A second request without CSeq: 400, and the server ends the session.
            c.sock.sendall(b"OPTIONS rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\n\r\n")
            self.assertEqual(400, c.answer()[0])
            self.assertTrue(c.closed_within(15 * SLOW), "the viewer sees the end, not a time-out")
            self.assertTrue(self.dev.bridge.wait_event("closed", 15 * SLOW, client=n, by="device"),
                            self.dev.bridge.events)
            self.assertTrue(self.dev.rivo.wait_output("UnetProxy(%s): tunnel closed." % viewer, 15 * SLOW))
        finally:
            c.close()

    def assert_no_session_from(self, viewer):
        """"stat" lists no session from the viewer's ENet address."""
        deadline = time.monotonic() + 15 * SLOW
        while True:
            start = len(self.dev.rivo.output())
            # The second head line comes after every row of the first.
            self.dev.rivo.command("stat")
            self.dev.rivo.command("stat")
            end = time.monotonic() + 10
            while self.dev.rivo.output()[start:].count("TaskNum=") < 2:
                self.assertLess(time.monotonic(), end, "no status")
                time.sleep(0.05)
            text = self.dev.rivo.output()[start:]
            first = text.index("TaskNum=")
            rows = text[first:text.index("TaskNum=", first + 1)]
            if "\t%s\t" % viewer not in rows:
                return
            self.assertLess(time.monotonic(), deadline, rows)


@needs(HAVE_TOOLS, "rivo.exe, rtsp-push, the ENet peers or ffmpeg missing")
class Shutdown(unittest.TestCase):
    def test_sigterm_with_open_tunnels(self):
        tmp = tempfile.mkdtemp(prefix="rivo-tunnel-clip-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev = Device(make_clip(tmp))
        viewers = []
        try:
            viewers = [subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                         dev.url(), "-f", "null", "-"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL) for _ in range(2)]
            idle = Rtsp(dev.bridge.port)
            self.assertEqual(200, idle.request("OPTIONS", dev.url(user=None))[0])
            self.assertTrue(dev.bridge.wait_for(lambda e: e.get("event") == "connected", 20 * SLOW, 3))
            # Both players get media through their tunnels.
            deadline = time.monotonic() + 30 * SLOW
            while dev.rivo.output().count("FillBufferAtFirstPlay(") < 2:
                self.assertLess(time.monotonic(), deadline, dev.rivo.output()[-3000:])
                time.sleep(0.2)
            dev.rivo.proc.send_signal(signal.SIGTERM)
            self.assertEqual(0, dev.rivo.proc.wait(30 * SLOW))
            out = dev.rivo.output()
            self.assertGreaterEqual(out.count("Exit UnetProxyEntry("), 3, out[-3000:])
            self.assertIn("Exit UnetServerEntry()", out)
            self.assertIn("main() exit OK.", out)
            assert_clean(self, out)
            self.assertTrue(idle.closed_within(15 * SLOW))
            idle.close()
            for v in viewers:
                v.wait(30 * SLOW)
        finally:
            for v in viewers:
                if v.poll() is None:
                    v.kill()
                    v.wait()
            dev.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
