#!/usr/bin/python3
"""Sessions of a running rivo.exe over real sockets: request framing across
reads, interleaved frames between requests, the CSeq rules, the answers of a
server without programs, refusals that are answered before the close, the
idle limits, the connection limit, ffprobe as a real viewer, and the console."""
import email.utils
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivo_kit  # noqa: E402
from rivo_kit import Client  # noqa: E402

IDLE = 3          # SERVER IdleTimeout for this server
BUF = 16384       # SERVER SessionBufSize
LIMIT = 5         # SERVER ConnectLimit
# Every method answered: the standard ones, then the device's own.
PUBLIC = ("OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER, QUICKPLAY, ANNOUNCE, "
          "GETPLAYLIST, CAMCONTROL, PUTVOICE, PUTCAMCFG, GETCAMINFO, RECORDEX, RESPOND, GETCFGDIRECT, SETCFGDIRECT, "
          "REGISTER, SUBSCRIBE, GETWIFIROUTERS")


def rtp_frame(channel, payload_len):
    rtp = bytes([0x80, 0x60, 0, 1, 0, 0, 0x10, 0, 0, 0, 0, 1]) + b"\x55" * max(0, payload_len - 12)
    rtp = rtp[:payload_len]
    return b"$" + bytes([channel]) + len(rtp).to_bytes(2, "big") + rtp


class SessionTests(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = rivo_kit.make_root()
        cls.port = rivo_kit.free_port()
        cls.rivo = rivo_kit.start_server(cls.root, cls.port, IdleTimeout=IDLE, SessionBufSize=BUF,
                                         ConnectLimit=LIMIT, AuthType=0, EnableRtcp=0)

    @classmethod
    def tearDownClass(cls):
        cls.rivo.kill()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        # The next test starts once the server has seen the connections close.
        self.assertTrue(self.wait_clients(lambda n: n == 0), "sessions left after the test")

    def wait_clients(self, cond, timeout=60):
        """True once the console's "stat" counts clients that satisfy cond."""
        deadline = time.monotonic() + timeout
        while True:
            before = len(self.rivo.output())
            self.rivo.command("stat")
            if self.rivo.wait_output("Monitors=", timeout=max(1, deadline - time.monotonic()), start=before):
                m = re.search(r"Clients=(\d+)", self.rivo.output()[before:])
                if m and cond(int(m.group(1))):
                    return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)

    def client(self):
        c = Client(self.port)
        self.clients.append(c)
        return c

    def assert_ok(self, reply, cseq):
        self.assertEqual(reply.status, "RTSP/1.0 200 OK")
        self.assertEqual(reply.header("CSeq"), str(cseq))
        self.assertEqual(reply.header("Server"), "RIVO/2.3.1.2")

    def test_options(self):
        r = self.client().request("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\nUser-Agent: test\r\n\r\n")
        self.assert_ok(r, 5)
        self.assertEqual(r.header("Public"), PUBLIC)
        # RFC 1123, as an HTTP date parser reads it: the server's clock, in UTC.
        self.assertRegex(r.header("Date"), r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d [A-Z][a-z]{2} \d{4} "
                                           r"\d\d:\d\d:\d\d GMT$")
        sent = email.utils.parsedate_to_datetime(r.header("Date"))
        self.assertLess(abs(sent.timestamp() - time.time()), 3600, r.header("Date"))
        self.assertEqual([k for k, _ in r.headers],
                         ["Server", "CSeq", "Public", "Pragma", "Cache-Control", "Date"])

    def test_request_split_across_reads(self):
        c = self.client()
        for piece in ("OPT", "IONS * RTSP/1.0\r\nCS", "eq: 9\r\n\r", ):
            c.send(piece)
            self.assertTrue(c.nothing_within(0.15), "answered before the head was complete")
        c.send("\n")
        self.assert_ok(c.reply(), 9)

    def test_two_requests_in_one_read_answered_in_order(self):
        c = self.client()
        c.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nSET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n")
        first, second = c.reply(), c.reply()
        self.assert_ok(first, 1)
        self.assertEqual(first.header("Public"), PUBLIC)
        self.assert_ok(second, 2)
        self.assertIsNone(second.header("Public"))

    def test_interleaved_frames_between_requests(self):
        c = self.client()
        data = (b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + rtp_frame(0, 200) + rtp_frame(0, 4) +
                rtp_frame(1, 28) + rtp_frame(9, 50) + b"$\x02\x00\x00" +
                b"SET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n")
        c.send(data)
        self.assert_ok(c.reply(), 1)
        self.assert_ok(c.reply(), 2)

    def test_frame_split_across_reads(self):
        c = self.client()
        frame = rtp_frame(0, 1000)
        for piece in (frame[:1], frame[1:3], frame[3:4], frame[4:500], frame[500:]):
            c.send(piece)
            time.sleep(0.05)
        # A frame of nearly the whole buffer, in pieces, is taken too.
        big = rtp_frame(2, BUF - 1 - 4)
        c.send(big[:5000])
        time.sleep(0.05)
        c.send(big[5000:])
        self.assertTrue(c.nothing_within(0.2))
        self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"), 3)

    def test_body_arriving_later(self):
        c = self.client()
        body = b"x=1\r\ny=2\r\n"
        c.send(b"SET_PARAMETER * RTSP/1.0\r\nCSeq: 4\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:3])
        self.assertTrue(c.nothing_within(0.5), "answered before the body was complete")
        c.send(body[3:] + b"OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n")
        self.assert_ok(c.reply(), 4)
        self.assert_ok(c.reply(), 5)

    def test_cseq_rules(self):
        c = self.client()
        self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n"), 7)
        # A lower CSeq than before is answered too, with its own number.
        self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n"), 5)
        self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n"), 8)
        # Without CSeq after the first exchange: refused and closed.
        r = c.request("OPTIONS * RTSP/1.0\r\n\r\n")
        self.assertEqual(r.status, "RTSP/1.0 400 Bad Request(no CSeq)")
        self.assertIsNone(r.header("CSeq"))
        self.assertTrue(c.closed_within(3))

    def test_first_request_without_cseq_is_served(self):
        c = self.client()
        r = c.request("OPTIONS * RTSP/1.0\r\n\r\n")
        self.assertEqual(r.status, "RTSP/1.0 200 OK")
        self.assertIsNotNone(r.header("CSeq"))
        r = c.request("OPTIONS * RTSP/1.0\r\n\r\n")
        self.assertEqual(r.status, "RTSP/1.0 400 Bad Request(no CSeq)")
        self.assertTrue(c.closed_within(3))

    def test_keepalives_options_required_and_unknown_methods(self):
        # (request, status, header expected in the answer or None); all on one
        # connection, which none of them ends.
        cases = [
            ("GET_PARAMETER * RTSP/1.0\r\nCSeq: 21\r\n\r\n", "RTSP/1.0 200 OK", None),
            ("GET_PARAMETER rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 22\r\nContent-Type: text/parameters\r\n"
             "Content-Length: 10\r\n\r\nposition\r\n", "RTSP/1.0 200 OK", None),
            ("SET_PARAMETER * RTSP/1.0\r\nCSeq: 23\r\n\r\n", "RTSP/1.0 200 OK", None),
            ("FOO * RTSP/1.0\r\nCSeq: 24\r\n\r\n", "RTSP/1.0 501 Not Implemented", None),
            ("OPTIONS * RTSP/1.0\r\nCSeq: 25\r\nRequire: onvif-replay\r\n\r\n",
             "RTSP/1.0 551 Option not supported", ("Unsupported", "onvif-replay")),
            # Refused before the request runs: DESCRIBE of an unknown program
            # would have ended the connection.
            ("DESCRIBE rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 26\r\nRequire: play.basic, x-foo\r\n\r\n",
             "RTSP/1.0 551 Option not supported", ("Unsupported", "play.basic, x-foo")),
            ("GET_PARAMETER * RTSP/1.0\r\nCSeq: 27\r\nRequire: x-foo\r\n\r\n",
             "RTSP/1.0 551 Option not supported", ("Unsupported", "x-foo")),
        ]
        c = self.client()
        for text, status, header in cases:
            with self.subTest(text.split("\r\n")[0]):
                r = c.request(text)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("CSeq"), re.search(r"CSeq: (\d+)", text).group(1))
                self.assertEqual(r.header("Server"), "RIVO/2.3.1.2")
                self.assertIsNone(r.header("Session"), "no session was set up")
                if header:
                    self.assertEqual(r.header(header[0]), header[1])
        r = c.request("FOO / HTTP/1.1\r\nCSeq: 28\r\n\r\n")
        self.assertEqual(r.status, "HTTP/1.1 400 Bad Request(Content Types Mismatched)")
        self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 29\r\n\r\n"), 29)

    def test_answers_without_programs(self):
        cases = [
            ("DESCRIBE rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n",
             "RTSP/1.0 404 Not Found"),
            # SETUP without DESCRIBE names its program by the URL.
            ("SETUP rtsp://127.0.0.1/ch1-s1/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n", "RTSP/1.0 404 Not Found"),
            ("PLAY rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 455 Method Not Valid in This State"),
            ("SUBSCRIBE rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 401 Unauthorized"),
        ]
        for text, status in cases:
            with self.subTest(text.split(" ")[0]):
                c = self.client()
                r = c.request(text)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("CSeq"), "2")
                self.assertTrue(c.closed_within(3))
        # ANNOUNCE asks for the push account first, from this host too; with
        # it, an ANNOUNCE without SDP is refused and the connection ends.
        c = self.client()
        r = c.request("ANNOUNCE rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 2\r\n\r\n")
        self.assertEqual(r.status, "RTSP/1.0 401 Unauthorized")
        auth = rivo_kit.digest_line("admin", "admin", r.header("WWW-Authenticate"), "ANNOUNCE",
                                    "rtsp://127.0.0.1/ch1-s1")
        r = c.request("ANNOUNCE rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 3\r\n%s\r\n\r\n" % auth)
        self.assertEqual(r.status, "RTSP/1.0 400 Bad Request(no SDP)")
        self.assertEqual(r.header("CSeq"), "3")
        self.assertTrue(c.closed_within(3))
        # TEARDOWN is answered and the connection stays for further requests
        # (until the idle limit ends it).
        c = self.client()
        r = c.request("TEARDOWN rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 3\r\n\r\n")
        self.assert_ok(r, 3)
        self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n"), 4)
        self.assertTrue(c.closed_within(IDLE + 4))

    def test_bad_input_answered_then_closed(self):
        uri_max = "rtsp://127.0.0.1/" + "a" * (255 - len("rtsp://127.0.0.1/"))
        cases = [
            # (case, bytes sent, status answered or None for none, its CSeq)
            ("line without colon", b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nBogus\r\n\r\n", "400 Bad Request", "1"),
            ("bad line before CSeq", b"OPTIONS * RTSP/1.0\r\nBogus\r\nCSeq: 9\r\n\r\n", "400 Bad Request", "9"),
            ("empty header value", b"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nSession:\r\n\r\n", "400 Bad Request", "2"),
            ("status line", b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", "400 Bad Request", "1"),
            ("two tokens", b"OPTIONS RTSP/1.0\r\nCSeq: 3\r\n\r\n", "400 Bad Request", "3"),
            ("%00 in the URI", b"DESCRIBE rtsp://127.0.0.1/ch1%00.rvf RTSP/1.0\r\nCSeq: 1\r\n\r\n",
             "400 Bad Request", "1"),
            ("URI of 256", b"DESCRIBE " + uri_max.encode() + b"b RTSP/1.0\r\nCSeq: 4\r\n\r\n",
             "414 Request-URI Too Large", "4"),
            ("URI of 300", b"DESCRIBE rtsp://127.0.0.1/" + b"a" * 280 + b" RTSP/1.0\r\nCSeq: 1\r\n\r\n",
             "414 Request-URI Too Large", "1"),
            ("head of 4096 or more", b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + b"p" * 4100,
             "400 Bad Request", None),
            ("Content-Length not digits", b"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 12a\r\n\r\n",
             "400 Bad Request", "1"),
            ("Content-Length negative", b"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n",
             "400 Bad Request", "1"),
            ("Content-Length beyond the buffer",
             b"SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: %d\r\n\r\n" % BUF, "400 Bad Request", "1"),
            ("frame beyond the buffer", b"$\x00\xff\xff" + b"\x80" * 100, None, None),
        ]
        for name, data, status, cseq in cases:
            with self.subTest(name):
                c = self.client()
                c.send(data)
                if status:
                    r = c.reply()
                    self.assertEqual(r.status, "RTSP/1.0 " + status)
                    self.assertEqual(r.header("CSeq"), cseq)
                self.assertTrue(c.closed_within(3), name)
        # The longest URI that is taken gets its ordinary answer.
        c = self.client()
        r = c.request("DESCRIBE %s RTSP/1.0\r\nCSeq: 5\r\n\r\n" % uri_max)
        self.assertEqual((r.status, r.header("CSeq")), ("RTSP/1.0 404 Not Found", "5"))

    def test_idle_limits(self):
        quiet = self.client()        # sends nothing at all
        start = time.monotonic()     # before the connection: its idle time starts later
        talker = self.client()       # keeps talking, but never authenticates nor names a program
        answered = 0
        while time.monotonic() - start < IDLE + 4:
            try:
                r = talker.request("OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (answered + 1), timeout=1.0)
            except (EOFError, ConnectionResetError):
                break
            self.assertEqual(r.status, "RTSP/1.0 200 OK")
            answered += 1
            if talker.closed_within(0.5):
                break
        took = time.monotonic() - start
        self.assertGreaterEqual(answered, 2, "the talker was served meanwhile")
        self.assertLess(took, IDLE + 4, "keep-alives do not keep an unauthenticated session")
        self.assertGreater(took, IDLE - 1)
        self.assertTrue(quiet.closed_within(4))

    def test_connection_limit_pushes_out_the_oldest_unauthenticated(self):
        # At most ConnectLimit + 1 sessions: the next connection takes the
        # place of the oldest one that has not authenticated.
        held = []
        for i in range(LIMIT + 1):
            c = self.client()
            self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (i + 1)), i + 1)
            held.append(c)
        newcomer = self.client()
        self.assert_ok(newcomer.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 1)
        self.assertTrue(held[0].closed_within(3), "the oldest one made room")
        for c in held[1:]:
            self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 20\r\n\r\n"), 20)

    def test_ffprobe_gets_not_found(self):
        ffprobe = shutil.which("ffprobe")
        if not ffprobe:
            self.fail("cannot run: ffprobe is not installed")
        url = "rtsp://127.0.0.1:%d/ch1-s1" % self.port
        p = subprocess.run([ffprobe, "-v", "error", "-rtsp_transport", "tcp", url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"404", p.stderr)

    def test_stat_lists_sessions(self):
        c = self.client()
        self.assert_ok(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 1)
        local = "127.0.0.1:%d" % c.sock.getsockname()[1]
        before = len(self.rivo.output())
        self.rivo.command("stat")
        self.assertTrue(self.rivo.wait_output(local + "\t", start=before))
        text = self.rivo.output()[before:]
        self.assertRegex(text, r"TaskNum=\d+, Lives=0, Clients=\d+, Monitors=\d+\.\r\n")
        # A client without a program has an empty program name.
        self.assertRegex(text, r"\d+: \t" + re.escape(local) + r"\t\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\t0\r\n")


class AuthOnTest(unittest.TestCase):
    """With AuthType 1 nobody learns about programs without credentials: a
    challenge, and real clients give up without them."""

    def test_describe_needs_credentials(self):
        root = rivo_kit.make_root()
        rivo = None
        try:
            port = rivo_kit.free_port()
            rivo = rivo_kit.start_server(root, port, AuthType=1)
            c = Client(port)
            r = c.request("DESCRIBE rtsp://127.0.0.1/ch1-s1 RTSP/1.0\r\nCSeq: 4\r\n\r\n")
            self.assertEqual(r.header("CSeq"), "4")
            self.assertEqual(r.status, "RTSP/1.0 401 Unauthorized")
            self.assertEqual(r.header("WWW-Authenticate"), 'Basic realm="RIVO"')
            c.close()
            ffprobe = shutil.which("ffprobe")
            if ffprobe:
                p = subprocess.run([ffprobe, "-v", "error", "-rtsp_transport", "tcp",
                                    "rtsp://127.0.0.1:%d/ch1-s1" % port],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(b"401", p.stderr)
            self.assertEqual(rivo.quit(), 0)
        finally:
            if rivo:
                rivo.kill()
            shutil.rmtree(root, ignore_errors=True)


class ConsoleQuitTest(unittest.TestCase):

    def test_quit_ends_cleanly(self):
        root = rivo_kit.make_root()
        try:
            port = rivo_kit.free_port()
            rivo = rivo_kit.start_server(root, port)
            c = Client(port)
            c.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            rivo.command("QUIT")
            self.assertEqual(rivo.wait(15), 0)
            self.assertIn("main() exit OK.", rivo.output())
            self.assertTrue(c.closed_within(3))
            c.close()
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
