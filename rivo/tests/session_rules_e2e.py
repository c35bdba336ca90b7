#!/usr/bin/python3
"""Whose session and whose program, over real sockets on 127.0.0.1: session
identifiers are random, and a request that names a session other than its
connection's own (another client's, one that TEARDOWN ended, an unknown one)
is answered 454 and changes nothing; a UDP viewer whose connection closes
gets an RTCP BYE; replies carry an RFC 1123 Date, the SDP its lines in RFC
4566 order and PLAY the Scale it plays at; an announcer of this host proves
the push account like any other, and a name with a "." element is refused."""
import email.utils
import os
import re
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
import rivo_kit  # noqa: E402
from media_e2e import (SDP_DATA, SDP_H264, SDP_HEAD, SUPER, SUPER_PWD, Conn, Pusher, basic, bye_type,  # noqa: E402
                       udp_pair)
from rivo_kit import RIVO, free_port  # noqa: E402

ORDER_SESSION = "vosiuepcbtrzka"  # RFC 4566 5 (r= lines belong to their t=)
ORDER_MEDIA = "micbka"


def rfc4566_order_errors(sdp):
    """Lines that stand out of RFC 4566's order, as (part, line) pairs."""
    errors, rank, media = [], -1, False
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if len(line) < 2 or line[1] != "=":
            continue
        kind = line[0]
        if kind == "m":
            media, rank = True, 0
            continue
        order = ORDER_MEDIA if media else ORDER_SESSION
        if not media and kind == "r":
            kind = "t"
        r = order.find(kind)
        if r < 0 or r < rank:
            errors.append(("media" if media else "session", line))
        rank = max(rank, r)
    return errors


def session_id(hdrs):
    return hdrs["session"].split(";")[0].strip()


class UdpViewer(Conn):
    """DESCRIBE, SETUP of the video track over UDP to a pair of our own, PLAY."""

    def __init__(self, port, name):
        super().__init__(port)
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        self.rtp, self.rtcp, base = udp_pair()
        status, _, _ = self.request("DESCRIBE", self.url, [basic()])
        if status != 200:
            raise RuntimeError("DESCRIBE answered %d" % status)
        status, hdrs, _ = self.request("SETUP", self.url + "/trackID=1",
                                       ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (base, base + 1)])
        if status != 200:
            raise RuntimeError("SETUP answered %d" % status)
        self.session = session_id(hdrs)
        if self.request("PLAY", self.url, ["Session: " + self.session])[0] != 200:
            raise RuntimeError("PLAY refused")

    def close(self):
        super().close()
        self.rtp.close()
        self.rtcp.close()


class SessionRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(RIVO, os.X_OK):
            raise AssertionError("rivo.exe is not built: " + RIVO)
        port = free_port()
        udp = 20000 + (port % 20000) // 2 * 2
        cfg = ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=1\nLogFile=0\nCacheLimit=5\nLiveTime=30\n"
               "EnableRtcp=1\nUdpStartPort=%d\nUdpEndPort=%d\nIdleTimeout=60\n"
               "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=0\n" % (port, udp, udp + 200, SUPER, SUPER_PWD))
        cls.server = rivo_kit.Server(cfg, port, prefix="rivo-session-rules-")
        cls.port = port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def tearDown(self):
        self.assertNotIn("AddressSanitizer", self.server.output())

    def pusher(self, name):
        # As pusher writes them: each track's b= line after its a= lines.
        p = Pusher(self.port, name, SDP_H264 + "b=AS:3000\r\na=framerate:25\r\n" + SDP_DATA + "b=AS:2\r\n", 2)
        self.addCleanup(p.close)
        p.h264_frames(0, 25)
        return p

    def test_session_ids_are_random_and_each_connections_own(self):
        p = self.pusher("ids-s1")
        viewers = []
        for _ in range(12):
            v = UdpViewer(self.port, "ids-s1")
            self.addCleanup(v.close)
            viewers.append(v)
        ids = [int(v.session, 16) for v in viewers]
        self.assertEqual(len(set(ids)), len(ids), ids)
        steps = sorted(abs(b - a) for a, b in zip(ids, ids[1:]))
        # Sequential identifiers step by one; random ones spread over 32 bits
        # (a step below 2^16 comes once in 65536).
        self.assertGreater(steps[len(steps) // 2], 1 << 16, [hex(i) for i in ids])
        victim, other = viewers[0], viewers[1]
        unknown = "%#x" % ((ids[0] ^ 0x5A5A5A5A) or 1)
        # Requests naming a session that is not the connection's own: 454, the
        # session is kept, and nothing happens to either.
        for method in ("TEARDOWN", "PAUSE", "PLAY", "GET_PARAMETER", "SET_PARAMETER"):
            for name in (victim.session, unknown, victim.session + ";timeout=60", "x" + other.session):
                with self.subTest(method=method, session=name):
                    status, hdrs, _ = other.request(method, other.url, ["Session: " + name])
                    self.assertEqual(454, status)
                    self.assertEqual(str(other.cseq), hdrs["cseq"])
                    self.assertNotIn("session", hdrs)
        # Its own, as the server wrote it or in other case, with parameters.
        for name in (other.session, other.session.upper().replace("0X", "0x"), other.session + ";timeout=60"):
            self.assertEqual(200, other.request("GET_PARAMETER", other.url, ["Session: " + name])[0], name)
        # Both still play: the victim's packets keep coming, and so do the other's.
        for v in (victim, other):
            v.rtp.settimeout(10)
            got = 0
            p.h264_frames(2000, 5)
            while got < 3:
                got += 1 if v.rtp.recv(4096) else 0
        # A connection without SETUP has given out no session.
        fresh = Conn(self.port)
        self.addCleanup(fresh.close)
        self.assertEqual(454, fresh.request("TEARDOWN", victim.url, ["Session: " + victim.session])[0])
        self.assertEqual(200, fresh.request("OPTIONS", "*")[0])

    def test_teardown_ends_the_identifier(self):
        self.pusher("td-s1")
        v = UdpViewer(self.port, "td-s1")
        self.addCleanup(v.close)
        old = v.session
        self.assertEqual(200, v.request("GET_PARAMETER", v.url, ["Session: " + old])[0])
        status, _, _ = v.request("TEARDOWN", v.url, ["Session: " + old])
        self.assertEqual(200, status)
        # A keep-alive client learns that its session is gone.
        for method in ("GET_PARAMETER", "TEARDOWN", "PLAY"):
            self.assertEqual(454, v.request(method, v.url, ["Session: " + old])[0], method)
        self.assertEqual(200, v.request("GET_PARAMETER", v.url)[0], "a keep-alive without a session")
        # The same connection sets up again: a new identifier, the old one still 454.
        rtp2, rtcp2, base = udp_pair()
        self.addCleanup(rtp2.close)
        self.addCleanup(rtcp2.close)
        status, hdrs, _ = v.request("SETUP", v.url + "/trackID=1",
                                    ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (base, base + 1), basic()])
        self.assertEqual(200, status)
        new = session_id(hdrs)
        self.assertNotEqual(old, new)
        self.assertEqual(454, v.request("PLAY", v.url, ["Session: " + old])[0])
        self.assertEqual(200, v.request("PLAY", v.url, ["Session: " + new])[0])

    def test_a_udp_viewer_whose_connection_closes_gets_a_bye(self):
        p = self.pusher("bye-udp-s1")
        v = UdpViewer(self.port, "bye-udp-s1")
        try:
            p.h264_frames(1000, 25)
            v.rtp.settimeout(10)
            self.assertTrue(v.rtp.recv(4096))
            mark = len(self.server.output())
            v.sock.close()  # the player's RTSP connection goes; its ports stay
            v.rtcp.settimeout(10)
            while True:
                packet = v.rtcp.recv(2048)
                if bye_type(packet) == 203:
                    break
            self.assertEqual(200, packet[1], "a sender report leads the compound")
            self.assertIn(b"session ended", packet)
            self.assertTrue(self.server.wait_output("FreePairPort(", 10, mark), "the session ends")
            # No media after the BYE.
            p.h264_frames(3000, 25)
            v.rtp.settimeout(1.0)
            late = 0
            while True:
                try:
                    data = v.rtp.recv(4096)
                except socket.timeout:
                    break
                ts = struct.unpack(">I", data[4:8])[0]
                late += ts >= 3000 * 90
            self.assertEqual(0, late)
        finally:
            v.rtp.close()
            v.rtcp.close()

    def test_replies_date_sdp_order_and_scale(self):
        self.pusher("small-s1")
        c = Conn(self.port)
        self.addCleanup(c.close)
        url = "rtsp://127.0.0.1:%d/small-s1" % self.port
        status, hdrs, sdp = c.request("DESCRIBE", url, [basic()])
        self.assertEqual(200, status)
        text = sdp.decode("latin-1")
        self.assertIn("b=AS:", text)
        self.assertEqual([], rfc4566_order_errors(text), text)
        status, hdrs, _ = c.request("SETUP", url + "/trackID=1", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        self.assertEqual(200, status)
        sid = session_id(hdrs)
        status, hdrs, _ = c.request("PLAY", url, ["Session: " + sid, "Scale: 2.0"])
        self.assertEqual(200, status)
        self.assertEqual("1.000", hdrs.get("scale"), "the scale it plays at")
        status, hdrs, _ = c.request("PAUSE", url, ["Session: " + sid])
        self.assertEqual(200, status)
        status, hdrs, _ = c.request("PLAY", url, ["Session: " + sid])
        self.assertNotIn("scale", hdrs, "no Scale asked, none told")
        for reply in (hdrs,):
            date = reply["date"]
            self.assertRegex(date, r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                                   r"Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
            self.assertLess(abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()), 3600, date)

    def test_this_hosts_announcers_prove_the_push_account(self):
        p = self.pusher("own-s1")
        url = p.url
        sdp = (SDP_HEAD + SDP_H264).encode()
        cases = [
            # (name, credentials, answers in order)
            ("no credentials", url, None, [401]),
            ("a wrong password", url, (SUPER, "guess"), [401, 403]),
            ("a look-alike of the live name", url.replace("/own-s1", "/./own-s1"), (SUPER, SUPER_PWD), [401, 400]),
            ("a look-alike deeper in", url.replace("/own-s1", "/x/./own-s1"), (SUPER, SUPER_PWD), [401, 400]),
            ("its name in other case while it is pushed", url.replace("own-s1", "OWN-S1"), (SUPER, SUPER_PWD),
             [401, 502]),
        ]
        for what, uri, cred, want in cases:
            with self.subTest(what):
                c = Conn(self.port)
                try:
                    status, hdrs, _ = c.request("ANNOUNCE", uri, ["Content-Type: application/sdp"], sdp)
                    got = [status]
                    if status == 401 and cred:
                        got.append(c.request("ANNOUNCE", uri, ["Content-Type: application/sdp", rivo_kit.digest_line(
                            cred[0], cred[1], hdrs["www-authenticate"], "ANNOUNCE", uri)], sdp)[0])
                    self.assertEqual(want, got)
                    self.assertTrue(hdrs.get("www-authenticate", "").startswith("Digest "), hdrs)
                finally:
                    c.close()
        # The pusher's program plays on, under its own name only.
        v = Conn(self.port)
        self.addCleanup(v.close)
        self.assertEqual(200, v.request("DESCRIBE", url, [basic()])[0])
        w = Conn(self.port)
        self.addCleanup(w.close)
        self.assertEqual(404, w.request("DESCRIBE", url.replace("/own-s1", "/./own-s1"), [basic()])[0])
        self.assertNotRegex(self.server.output(), r"CreateLiveProgram\(Uri=/(x/)?\./")


if __name__ == "__main__":
    unittest.main(verbosity=2)
