#!/usr/bin/python3
"""Viewer authentication of rivo.exe over the wire, AuthType Basic and Digest.

A pusher stand-in (a python socket) announces /ch1-s1 (a build without the
program registry refuses that, and viewers then get 404 once authenticated),
then viewers describe it:
a raw RTSP client checks the exact answers (401 with the challenge, 200, 403 and
the delayed close), and ffprobe and GStreamer's rtspsrc, as real clients, must get past
authentication with the right credentials and be refused with wrong ones.
Fails when rivo.exe is not built."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivo_kit  # noqa: E402
from rivo_kit import RIVO, free_port  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
from needs import needs  # noqa: E402

SUPER, SUPER_PWD = "admin", "s3cret"
OP, OP_PWD = "op", "oppw"
BAD_PWD = "Wr0ngPw9"
SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=ch1-s1\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n")


class Rtsp:
    """A minimal RTSP client: one connection, requests with CSeq, answers read whole."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.cseq = 0
        self.buf = b""

    def close(self):
        self.sock.close()

    def request(self, method, uri, headers=(), body=b""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri, self.cseq)
        for h in headers:
            head += h + "\r\n"
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode() + b"\r\n" + body)
        return self.answer()

    def answer(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed before an answer")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        hdrs = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            hdrs[name.strip().lower()] = value.strip()
        n = int(hdrs.get("content-length", "0"))
        while len(self.buf) < n:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        body, self.buf = self.buf[:n], self.buf[n:]
        return status, hdrs, body, lines[0]

    def closed_within(self, seconds):
        self.sock.settimeout(seconds)
        try:
            while True:
                if not self.sock.recv(4096):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest(user, pwd, realm, nonce, method, uri):
    resp = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, realm, pwd)), nonce, md5("%s:%s" % (method, uri))))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
            % (user, realm, nonce, uri, resp))


def basic(user, pwd):
    import base64
    return "Basic " + base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode()


@needs(os.access(RIVO, os.X_OK), "rivo.exe is not built (%s)" % RIVO)
class AuthOverTheWire:
    auth_type = 1

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        udp = 20000 + (cls.port % 20000)
        cfg = ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=%d\nEnableAnonymousViewer=0\n"
               "ControlUsers=0\nUdpStartPort=%d\nUdpEndPort=%d\nLogFile=0\nLiveTime=120\n"
               "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=1\nUserName0=%s\nUserPwd0=%s\n"
               "UserLevel0=2\n" % (cls.port, cls.auth_type, udp, udp + 100, SUPER, SUPER_PWD, OP, OP_PWD))
        cls.server = rivo_kit.Server(cfg, cls.port, prefix="rivo-auth-e2e-")
        cls.url = "rtsp://127.0.0.1:%d/ch1-s1" % cls.port
        cls.pusher = Rtsp(cls.port)
        status, _, _, line = cls.pusher.request("ANNOUNCE", cls.url, ["Content-Type: application/sdp"],
                                                SDP.encode())
        # A build without the program registry refuses ANNOUNCE: then every program
        # is unknown, and passing authentication leads to 404.
        cls.live = status == 200
        cls.stopping = threading.Event()
        cls.keeper = None
        if cls.live:
            # The announcer sends no media: a request now and then keeps it
            # within LiveTime however long the tests take.
            cls.keeper = threading.Thread(target=cls.keep_alive, daemon=True)
            cls.keeper.start()
        if not cls.live:
            cls.pusher.close()
            cls.pusher = None
            sys.stderr.write("no program registry (%s): expecting 404 after authentication\n" % line)

    @classmethod
    def keep_alive(cls):
        while not cls.stopping.wait(2):
            try:
                cls.pusher.request("OPTIONS", cls.url)
            except (OSError, ValueError):
                return

    @classmethod
    def tearDownClass(cls):
        cls.stopping.set()
        if cls.keeper:
            cls.keeper.join(30)
        if getattr(cls, "pusher", None):
            cls.pusher.close()
        cls.server.stop()

    def server_output(self):
        return self.server.output()

    def credentials(self, c, user, pwd, challenge):
        if self.auth_type == 1:
            return basic(user, pwd)
        realm = re.search(r'realm="([^"]*)"', challenge).group(1)
        nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
        return digest(user, pwd, realm, nonce, "DESCRIBE", self.url)

    def expected_challenge(self):
        if self.auth_type == 1:
            return r'^Basic realm="RIVO"$'
        return r'^Digest realm="RIVO", nonce="[0-9a-f]{32}"$'

    def test_raw_client(self):
        ok = 200 if self.live else 404
        for user, pwd, want in ((SUPER, SUPER_PWD, ok), (OP, OP_PWD, ok), (SUPER, BAD_PWD, 403),
                                ("nobody", "x", 403)):
            with self.subTest(user=user, pwd=pwd):
                c = Rtsp(self.port)
                try:
                    status, hdrs, _, _ = c.request("DESCRIBE", self.url)
                    self.assertEqual(status, 401)
                    self.assertRegex(hdrs.get("www-authenticate", ""), self.expected_challenge())
                    auth = self.credentials(c, user, pwd, hdrs["www-authenticate"])
                    status, hdrs, body, _ = c.request("DESCRIBE", self.url, ["Authorization: " + auth])
                    self.assertEqual(status, want)
                    if want == 200:
                        self.assertEqual(hdrs.get("content-type"), "application/sdp")
                        self.assertIn(b"m=video", body)
                    elif want == 403:
                        self.assertTrue(c.closed_within(5), "refused session not closed")
                finally:
                    c.close()
        out = self.server_output()
        for secret in (SUPER_PWD, OP_PWD, BAD_PWD):
            self.assertNotIn(secret, out)

    def test_ffprobe(self):
        if not shutil.which("ffprobe"):
            self.fail("cannot run: ffprobe missing")
        for user, pwd, ok in ((SUPER, SUPER_PWD, True), (SUPER, BAD_PWD, False), (None, None, False)):
            with self.subTest(user=user, pwd=pwd):
                url = self.url if user is None else self.url.replace("rtsp://", "rtsp://%s:%s@" % (user, pwd))
                try:
                    p = subprocess.run(["ffprobe", "-v", "trace", "-rtsp_transport", "tcp",
                                        "-timeout", "2000000", url],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                    err = p.stderr.decode("latin-1")
                except subprocess.TimeoutExpired as e:
                    err = (e.stderr or b"").decode("latin-1")
                # ffmpeg prints the description it was given; without programs the
                # server's 404 shows that authentication was passed.
                described = "SDP:" in err if self.live else bool(re.search(r"404 Not Found", err))
                if ok:
                    self.assertTrue(described, err[-3000:])
                else:
                    self.assertFalse(described, err[-3000:])
                    self.assertRegex(err, r"40[13]")

    def test_gstreamer(self):
        if not shutil.which("gst-launch-1.0"):
            self.fail("cannot run: gst-launch-1.0 missing")
        for pwd, ok in ((SUPER_PWD, True), (BAD_PWD, False)):
            with self.subTest(pwd=pwd):
                cmd = ["gst-launch-1.0", "rtspsrc", "location=" + self.url, "user-id=" + SUPER,
                       "user-pw=" + pwd, "protocols=tcp", "!", "fakesink"]
                try:
                    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=8)
                    out = p.stdout.decode("latin-1")
                except subprocess.TimeoutExpired as e:
                    out = (e.stdout or b"").decode("latin-1")  # still playing: past authentication
                refused = re.search(r"Unauthorized|Forbidden|\b40[13]\b", out)
                if ok:
                    self.assertIsNone(refused, out[-3000:])
                else:
                    self.assertIsNotNone(refused, out[-3000:])


class AuthBasic(AuthOverTheWire, unittest.TestCase):
    auth_type = 1


class AuthDigest(AuthOverTheWire, unittest.TestCase):
    auth_type = 2


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
