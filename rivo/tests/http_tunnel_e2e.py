#!/usr/bin/python3
"""RTSP over HTTP on rivo.exe's RTSP port, over raw sockets: a GET with a
cookie waits for its POST; the POST's Base64 stream (quartets across reads,
padding at the end of each request, line breaks between) carries requests
that are answered in plain text on the GET connection; the cookie rules; a
lone GET ends after 10 s; curl's plain GET gets the Mismatched 400 and a
close; unknown RTSP methods get 500 with their CSeq. With a live program
(rtsp-push): a tunnelled ANNOUNCE needs the pusher's credentials, a UDP SETUP
through the tunnel gets 461, and ffprobe and ffmpeg ("-rtsp_transport http")
play the program; rtsp-push pushes through the tunnel with its credentials."""
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import play_e2e  # noqa: E402
from play_e2e import PUSH_PWD, PUSH_USER, SUPER, SUPER_PWD, digest_header  # noqa: E402
from rivo_kit import SRC  # noqa: E402

sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
from rtsp_view import viewer_errors  # noqa: E402
from needs import needs  # noqa: E402

TYPE = "application/x-rtsp-tunnelled"
MISMATCH = "HTTP/1.1 400 Bad Request(Content Types Mismatched)"
NO_COOKIE = "HTTP/1.1 400 Bad Request(no x-sessioncookie)"
HAVE_TOOLS = play_e2e.HAVE_TOOLS


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


class Conn:
    """One TCP connection; reads HTTP/RTSP heads (with bodies) whole."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text if isinstance(text, bytes) else text.encode("latin-1"))

    def head(self, timeout=5.0):
        """(status line, {lower name: value}, body) of the next answer; interleaved
        frames before it are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            while self.buf[:1] == b"$" and len(self.buf) >= 4 and \
                    len(self.buf) >= 4 + int.from_bytes(self.buf[2:4], "big"):
                self.buf = self.buf[4 + int.from_bytes(self.buf[2:4], "big"):]
            if self.buf[:1] != b"$" and b"\r\n\r\n" in self.buf:
                break
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed before an answer")
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hdrs = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        n = int(hdrs.get("content-length", "0")) if lines[0].startswith("RTSP/") else 0
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:n], self.buf[n:]
        return lines[0], hdrs, body

    def closed_within(self, seconds):
        """True when the peer closes (or resets) within the time; data meanwhile is dropped."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False

    def open_within(self, seconds):
        return not self.closed_within(seconds)

    def close(self):
        self.sock.close()


def get_head(cookie, accept=TYPE, path="/ch1-s1"):
    lines = ["GET %s HTTP/1.0" % path]
    if cookie is not None:
        lines.append("x-sessioncookie: %s" % cookie)
    if accept is not None:
        lines.append("Accept: %s" % accept)
    return "\r\n".join(lines + ["Pragma: no-cache", "", ""])


def post_head(cookie, ctype=TYPE):
    return ("POST /ch1-s1 HTTP/1.0\r\nx-sessioncookie: %s\r\nContent-Type: %s\r\nPragma: no-cache\r\n"
            "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n" % (cookie, ctype))


class TunnelBase(unittest.TestCase):
    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        cls.server = play_e2e.Server(cls.SETTINGS)
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()

    def conn(self):
        c = Conn(self.port)
        self.conns.append(c)
        return c

    def tunnel(self, cookie, first=""):
        """A bound tunnel: (GET connection, POST connection); `first` (Base64
        text) goes with the POST head in one write."""
        g = self.conn()
        g.send(get_head(cookie))
        status, hdrs, _ = g.head()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(hdrs.get("content-type"), TYPE)
        p = self.conn()
        p.send(post_head(cookie) + first)
        return g, p


class TunnelTable(TunnelBase):
    SETTINGS = {"AuthType": 0}

    def test_cookie_binds_without_case_and_options_answered_on_get(self):
        g, p = self.tunnel("abc")
        p.send(b64("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n"))
        status, hdrs, _ = g.head()
        self.assertEqual(status, "RTSP/1.0 200 OK")
        self.assertEqual(hdrs.get("cseq"), "7")
        self.assertIn("DESCRIBE", hdrs.get("public", ""))

    def test_base64_in_the_post_heads_packet_is_served(self):
        g, p = self.tunnel("Head+Packet/1", b64("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"))
        status, hdrs, _ = g.head()
        self.assertEqual((status, hdrs.get("cseq")), ("RTSP/1.0 200 OK", "3"))

    def test_padded_requests_in_one_write_and_quartets_across_writes(self):
        g, p = self.tunnel("pad-1")
        # One request ends in "=", the next in "==": both in one write, with a
        # line break between them as some clients send it.
        a = b64("OPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n")
        b = b64("SET_PARAMETER * RTSP/1.0\r\nCSeq: 11\r\n\r\n")
        self.assertTrue(a.endswith("=") or b.endswith("="), (a, b))
        p.send(a + "\r\n" + b)
        self.assertEqual(g.head()[1].get("cseq"), "10")
        self.assertEqual(g.head()[1].get("cseq"), "11")
        # A request cut mid-quartet arrives in three writes.
        c = b64("OPTIONS * RTSP/1.0\r\nCSeq: 12\r\n\r\n")
        for part in (c[:5], c[5:18], c[18:]):
            p.send(part)
            time.sleep(0.05)
        self.assertEqual(g.head()[1].get("cseq"), "12")

    def test_body_of_a_tunnelled_request_follows_its_content_length(self):
        g, p = self.tunnel("body1")
        body = "x" * 300
        p.send(b64("SET_PARAMETER * RTSP/1.0\r\nCSeq: 20\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)))
        p.send(b64("OPTIONS * RTSP/1.0\r\nCSeq: 21\r\n\r\n"))
        self.assertEqual(g.head()[1].get("cseq"), "20")
        self.assertEqual(g.head()[1].get("cseq"), "21")

    def test_character_outside_the_alphabet_ends_the_session(self):
        g, p = self.tunnel("bad-char")
        p.send(b64("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")[:8] + "*" + "AAA")
        self.assertTrue(g.closed_within(10))
        self.assertTrue(p.closed_within(10))

    def test_unknown_cookie_closes_the_post_and_the_get_lives(self):
        g = self.conn()
        g.send(get_head("known"))
        self.assertEqual(g.head()[0], "HTTP/1.1 200 OK")
        p = self.conn()
        p.send(post_head("unknown"))
        self.assertTrue(p.closed_within(10))
        self.assertTrue(g.open_within(1))
        p2 = self.conn()
        p2.send(post_head("known") + b64("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"))
        self.assertEqual(g.head()[1].get("cseq"), "2")

    def test_a_get_binds_once(self):
        g, p = self.tunnel("once")
        p.send(b64("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"))
        self.assertEqual(g.head()[1].get("cseq"), "1")
        intruder = self.conn()
        intruder.send(post_head("once") + b64("OPTIONS * RTSP/1.0\r\nCSeq: 99\r\n\r\n"))
        self.assertTrue(intruder.closed_within(10))
        p.send(b64("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"))
        self.assertEqual(g.head()[1].get("cseq"), "2")

    def test_cookie_rules(self):
        # (cookie, accept, expected status, session closed afterwards)
        cases = [("a" * 64, TYPE, "HTTP/1.1 200 OK", False),
                 ("a" * 65, TYPE, NO_COOKIE, False),
                 ("semi;colon", TYPE, NO_COOKIE, False),
                 (None, TYPE, NO_COOKIE, False),
                 ("any-accept", "text/html", "HTTP/1.1 200 OK", False),
                 (None, None, MISMATCH, True),
                 (None, "text/html", MISMATCH, True)]
        for cookie, accept, want, closed in cases:
            with self.subTest(cookie=cookie, accept=accept):
                c = self.conn()
                c.send(get_head(cookie, accept))
                status, hdrs, _ = c.head()
                self.assertEqual(status, want)
                if closed:
                    self.assertEqual(hdrs.get("connection"), "Close")
                    self.assertTrue(c.closed_within(10))
                else:
                    self.assertTrue(c.open_within(0.5))
                c.close()
        # A second GET with a cookie that already waits (in any case).
        first = self.conn()
        first.send(get_head("Twice"))
        self.assertEqual(first.head()[0], "HTTP/1.1 200 OK")
        second = self.conn()
        second.send(get_head("twice"))
        self.assertEqual(second.head()[0], NO_COOKIE)

    def test_post_of_another_type_is_refused_and_stays(self):
        c = self.conn()
        c.send("POST /form HTTP/1.0\r\nx-sessioncookie: x\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd")
        self.assertEqual(c.head()[0], MISMATCH)
        c.send("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n")
        self.assertEqual(c.head()[1].get("cseq"), "4")

    def test_lone_get_ends_after_ten_seconds(self):
        g = self.conn()
        start = time.monotonic()  # before the GET: the server's 10 s start later
        g.send(get_head("lonely"))
        self.assertEqual(g.head()[0], "HTTP/1.1 200 OK")
        self.assertTrue(g.closed_within(30))
        self.assertGreaterEqual(time.monotonic() - start, 9)

    @needs(shutil.which("curl"), "curl missing")
    def test_curl_get_gets_the_mismatched_400_and_a_close(self):
        r = subprocess.run(["curl", "-si", "--max-time", "20", "http://127.0.0.1:%d/x" % self.port],
                           capture_output=True, timeout=30)
        out = r.stdout.decode("latin-1")
        # curl ends without error: the server closed after its answer.
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(out.startswith(MISMATCH + "\r\n"), out)
        self.assertIn("\r\nConnection: Close\r\n", out)

    def test_unknown_methods(self):
        c = self.conn()
        c.send("FOO * RTSP/1.0\r\nCSeq: 31\r\n\r\n")
        status, hdrs, _ = c.head()
        self.assertEqual((status, hdrs.get("cseq")), ("RTSP/1.0 501 Not Implemented", "31"))
        c.send("FOO / HTTP/1.1\r\nCSeq: 32\r\n\r\n")
        self.assertEqual(c.head()[0], MISMATCH)
        c.send("OPTIONS * RTSP/1.0\r\nCSeq: 33\r\n\r\n")
        self.assertEqual(c.head()[1].get("cseq"), "33")
        # Through the tunnel too.
        g, p = self.tunnel("foo")
        p.send(b64("FOO * RTSP/1.0\r\nCSeq: 34\r\n\r\n"))
        status, hdrs, _ = g.head()
        self.assertEqual((status, hdrs.get("cseq")), ("RTSP/1.0 501 Not Implemented", "34"))


@needs(HAVE_TOOLS, "rivo.exe, rtsp-push or ffmpeg missing")
class TunnelLive(TunnelBase):
    """A program pushed by rtsp-push from 127.0.0.1; viewers authenticate (Basic)."""
    SETTINGS = {"AuthType": 1}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="rivo-tunnel-clip-")
        cls.clip = play_e2e.make_clip(cls.tmp)
        cls.pusher = play_e2e.Pusher(cls.server, cls.clip)
        if not cls.pusher.wait_for("playing", 15) or not cls.server.wait_key_frame():
            cls.tearDownClass()
            raise RuntimeError("the program is not served")

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "pusher"):
            cls.pusher.stop()
        super().tearDownClass()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_announce_through_the_tunnel_needs_the_pushers_credentials(self):
        url = "rtsp://127.0.0.1:%d/tunnelled" % self.port
        sdp = play_e2e.SDP
        g, p = self.tunnel("announce1")
        req = "ANNOUNCE %s RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n" % (
            url, len(sdp))
        p.send(b64(req + "\r\n" + sdp))
        status, hdrs, _ = g.head()
        self.assertEqual(status, "RTSP/1.0 401 Unauthorized")
        auth = digest_header(PUSH_USER, PUSH_PWD, hdrs["www-authenticate"], "ANNOUNCE", url)
        p.send(b64(req.replace("CSeq: 1", "CSeq: 2") + auth + "\r\n\r\n" + sdp))
        self.assertEqual(g.head()[0], "RTSP/1.0 200 OK")

    def test_udp_setup_through_the_tunnel_gets_461(self):
        url = self.server.url(user=None)
        auth = play_e2e.basic_header(SUPER, SUPER_PWD)
        g, p = self.tunnel("udp1")
        p.send(b64("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n%s\r\nAccept: application/sdp\r\n\r\n" % (url, auth)))
        self.assertEqual(g.head()[0], "RTSP/1.0 200 OK")
        p.send(b64("SETUP %s/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n%s\r\n"
                   "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n" % (url, auth)))
        status, hdrs, _ = g.head()
        self.assertEqual((status, hdrs.get("cseq")), ("RTSP/1.0 461 Unsupported Transport", "2"))

    def test_ffprobe_and_ffmpeg_over_http(self):
        url = self.server.url()
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "http", "-select_streams", "v",
                            "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout.strip(), "h264,640,360", r.stderr)
        self.assertEqual(viewer_errors(r.stderr), "")
        p = subprocess.run(["ffmpeg", "-nostdin", "-v", "level+warning", "-rtsp_transport", "http", "-i", url,
                            "-t", "5", "-f", "framecrc", "-"], capture_output=True, text=True, timeout=90)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(viewer_errors(p.stderr), "")
        frames = [l for l in p.stdout.splitlines() if l and not l.startswith("#")]
        self.assertGreater(len(frames), 80)  # 25 fps for 5 s, within reason on a busy machine

    def test_rtsp_push_through_the_tunnel(self):
        url = "http://127.0.0.1:%d/pushedhttp" % self.port
        pusher = subprocess.Popen([play_e2e.PUSH, "-u", url, "-i", self.clip, "-w", "640", "-h", "360", "-loop",
                                   "-user", PUSH_USER, "-pwd", PUSH_PWD],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            deadline = time.monotonic() + 30
            seen = []
            while "playing" not in seen and time.monotonic() < deadline:
                line = pusher.stdout.readline()
                if not line:
                    break
                seen.append(line.strip())
            self.assertIn("playing", seen)
            self.assertTrue(play_e2e.wait_key_frame(self.port, "rtsp://127.0.0.1:%d/pushedhttp" % self.port,
                                                    SUPER, SUPER_PWD))
            log = self.server.output()
            self.assertRegex(log, r"BindToHttpGet\(socket=0x[0-9a-f]+\): bound")
            self.assertIn("CreateLiveProgram(Uri=/pushedhttp)", log)
        finally:
            pusher.terminate()
            pusher.wait(10)
            pusher.stdout.close()


if __name__ == "__main__":
    unittest.main()
