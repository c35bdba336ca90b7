#!/usr/bin/python3
"""What rivo.exe makes of pushed media, over real sockets: a scripted pusher
on 127.0.0.1 (ANNOUNCE, SETUP, PLAY, interleaved RTP as pusher sends it) and
raw viewers. H.264 pushed on the 1000 Hz clock reaches viewers at 90 kHz; a
viewer of the data track gets a first packet at once and the pushed texts
after it, a subscriber the texts raw; a connection that subscribed and then
announces the same program replaces it and lives on (ASan builds catch a
use after free); an SDP too large is refused before anything is ended; a
pusher whose frame never ends (FU-A without end bit or marker) does not make
the server grow, and the memory goes back when it leaves; junk pushed as
media stays within the cache limits and its memory goes back once it left
the cache. Fails when rivo.exe is missing."""
import base64
import hashlib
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
import rtsp_wire  # noqa: E402
from rivo_kit import RIVO, free_port  # noqa: E402
from needs import needs  # noqa: E402

SUPER, SUPER_PWD = "admin", "adminpw"
SDP_HEAD = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\nc=IN IP4 0.0.0.0\r\n"
SDP_H264 = ("m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n"
            "a=fmtp:96 packetization-mode=1\r\n")
SDP_DATA = "m=data 0 RTP/AVP 98\r\na=control:trackID=2\r\na=rtpmap:98 X-PLIM/1000\r\n"
SSRC = 0x5EED1234


def user_auth(user, pwd):
    return hashlib.md5(("%s:%s" % (user, pwd)).encode()).hexdigest()[1::2]


def basic():
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (SUPER, SUPER_PWD)).encode()).decode()


def asan_build():
    with open(RIVO, "rb") as f:
        return b"__asan_init" in f.read()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def rtp(pt, seq, ts, payload, marker=False, channel=0):
    pkt = struct.pack(">BBHII", 0x80, pt | (0x80 if marker else 0), seq & 0xFFFF, ts & 0xFFFFFFFF, SSRC) + payload
    return b"$" + bytes([channel]) + struct.pack(">H", len(pkt)) + pkt


class Conn:
    """One RTSP connection: requests with CSeq, answers and interleaved
    frames read in order."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.cseq = 0
        self.frames = []  # (monotonic time, channel, RTP packet)

    def close(self):
        self.sock.close()

    def send(self, method, uri, headers=(), body=b""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri, self.cseq)
        head += "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode() + b"\r\n" + body)

    def unit(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            unit, self.buf = rtsp_wire.take_unit(self.buf)
            if unit is not None:
                return unit
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            data = self.sock.recv(262144)
            if not data:
                raise ConnectionError("closed")
            self.buf += data

    def answer(self, timeout=10):
        while True:
            unit = self.unit(timeout)
            if unit[0] == "frame":
                self.frames.append((time.monotonic(), unit[1], unit[2]))
            elif unit[1].startswith("RTSP/"):
                return int(unit[1].split()[1]), {k: v[-1] for k, v in unit[2].items()}, unit[3]

    def request(self, method, uri, headers=(), body=b""):
        self.send(method, uri, headers, body)
        return self.answer()

    def frames_on(self, channel, count, timeout=10):
        """Reads until count frames arrived on the channel; those frames."""
        deadline = time.monotonic() + timeout
        while len([f for f in self.frames if f[1] == channel]) < count and time.monotonic() < deadline:
            try:
                unit = self.unit(max(0.05, deadline - time.monotonic()))
            except socket.timeout:
                break
            if unit[0] == "frame":
                self.frames.append((time.monotonic(), unit[1], unit[2]))
        return [f[2] for f in self.frames if f[1] == channel]

    def closed_within(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except OSError:
                return True
        return False


class Pusher(Conn):
    """A pusher on 127.0.0.1 that announced name with the tracks of sdp and
    plays: every track set up on channels 2i, 2i+1."""

    def __init__(self, port, name, sdp, tracks):
        super().__init__(port)
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        status, _, _ = rivo_kit.announce(self.request, self.url, (SDP_HEAD + sdp).encode(), SUPER, SUPER_PWD)
        if status != 200:
            raise RuntimeError("ANNOUNCE answered %d" % status)
        session = None
        for i in range(tracks):
            status, hdrs, _ = self.request("SETUP", "%s/trackID=%d" % (self.url, i + 1),
                                           ["Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;mode=receive"
                                            % (2 * i, 2 * i + 1)] + (["Session: " + session] if session else []))
            if status != 200:
                raise RuntimeError("SETUP answered %d" % status)
            session = hdrs.get("session", "").split(";")[0]
        if self.request("PLAY", self.url, ["Session: " + session])[0] != 200:
            raise RuntimeError("PLAY refused")
        self.seq = [0, 0, 0, 0]

    def push(self, track, pt, ts, payload, marker):
        self.sock.sendall(rtp(pt, self.seq[track], ts, payload, marker, 2 * track))
        self.seq[track] += 1

    def h264_frames(self, first_ms, count, key_every=25):
        """count frames 40 ms apart from first_ms: an SPS, a PPS and a slice
        (IDR every key_every), all packets of one frame in one write."""
        for f in range(count):
            ts = first_ms + 40 * f
            key = f % key_every == 0
            data = b""
            if key:
                data += rtp(96, self.seq[0], ts, b"\x67\x42\xc0\x1e\x8c\x8d\x40\x50\x1e\xd0", False, 0)
                data += rtp(96, self.seq[0] + 1, ts, b"\x68\xce\x3c\x80", False, 0)
                self.seq[0] += 2
            data += rtp(96, self.seq[0], ts, (b"\x65" if key else b"\x41") + b"\x88" * 600, True, 0)
            self.seq[0] += 1
            self.sock.sendall(data)


class Viewer(Conn):
    """DESCRIBE (Basic auth), SETUP of the listed track ids over TCP (channels
    2i, 2i+1 of the pusher's tracks), PLAY."""

    def __init__(self, port, name, track_ids):
        super().__init__(port)
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        status, _, self.sdp = self.request("DESCRIBE", self.url, [basic()])
        if status != 200:
            raise RuntimeError("DESCRIBE answered %d" % status)
        self.ssrc = {}
        session = None
        for tid in track_ids:
            headers = ["Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * tid - 2, 2 * tid - 1)]
            if session:
                headers.append("Session: " + session)
            status, hdrs, _ = self.request("SETUP", "%s/trackID=%d" % (self.url, tid), headers)
            if status != 200:
                raise RuntimeError("SETUP answered %d" % status)
            session = hdrs["session"].split(";")[0]
            m = re.search(r"ssrc=([0-9A-Fa-f]+)", hdrs.get("transport", ""))
            self.ssrc[tid] = int(m.group(1), 16) if m else None
        status, self.play_headers, _ = self.request("PLAY", self.url, ["Session: " + session])
        if status != 200:
            raise RuntimeError("PLAY answered %d" % status)


def fields(packet):
    """(marker, payload type, seq, timestamp, ssrc, payload)."""
    b1 = packet[1]
    seq, ts, ssrc = struct.unpack(">HII", packet[2:12])
    return bool(b1 & 0x80), b1 & 0x7F, seq, ts, ssrc, packet[12:]


def udp_pair():
    """Two UDP sockets on 127.0.0.1 ports p (even) and p + 1: (RTP, RTCP, p)."""
    while True:
        rtp_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp_sock.bind(("127.0.0.1", 0))
        base = rtp_sock.getsockname()[1]
        rtcp_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            if base % 2 == 0:
                rtcp_sock.bind(("127.0.0.1", base + 1))
                return rtp_sock, rtcp_sock, base
        except OSError:
            pass
        rtp_sock.close()
        rtcp_sock.close()


def bye_type(compound):
    """203 when the compound RTCP packet holds a BYE, else its last packet type."""
    at, kind = 0, None
    while at + 4 <= len(compound):
        kind = compound[at + 1]
        if kind == 203:
            return 203
        at += 4 * (struct.unpack(">H", compound[at + 2:at + 4])[0] + 1)
    return kind


@needs(os.access(RIVO, os.X_OK), "rivo.exe missing")
class PushedMedia(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        port = free_port()
        cfg = ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=1\nLogFile=0\nCacheLimit=5\nLiveTime=30\n"
               "EnableRtcp=1\n[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=0\n" % (port, SUPER, SUPER_PWD))
        cls.server = rivo_kit.Server(cfg, port, prefix="rivo-media-e2e-")
        cls.port = port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def alive(self):
        """The server still answers a new connection."""
        c = Conn(self.port)
        try:
            return c.request("OPTIONS", "rtsp://127.0.0.1/")[0] == 200
        finally:
            c.close()

    def tearDown(self):
        self.assertNotIn("AddressSanitizer", self.server.output())

    def test_h264_reaches_viewers_at_90khz(self):
        p = Pusher(self.port, "clk-s1", SDP_H264, 1)
        try:
            start = 0xFFFFFFFF - 2000  # the pushed 1000 Hz clock wraps two seconds in
            p.h264_frames(start, 25)
            v = Viewer(self.port, "clk-s1", [1])
            self.assertIn(b"a=rtpmap:96 H264/90000\r\n", v.sdp)
            self.assertNotIn(b"H264/1000", v.sdp)
            p.h264_frames(start + 1000, 75)
            got = [fields(x) for x in v.frames_on(0, 100)]
            self.assertEqual(SSRC, v.ssrc[1])
            first_ts = got[0][3]
            # The replay starts at the cached key frame (ms 0): from there on
            # every timestamp is the pushed one times 90, across both wraps.
            self.assertEqual((start * 90) & 0xFFFFFFFF, first_ts)
            times = [(g[3] - first_ts) & 0xFFFFFFFF for g in got]
            self.assertEqual(sorted(times), times, "never backwards")
            self.assertEqual({0}, {t % 3600 for t in times}, "40 ms steps of 3600 ticks")
            self.assertGreater(times[-1], (2000 + 500) * 90, "past the pushed wrap")
            info = v.play_headers.get("rtp-info", "")
            m = re.search(r"trackID=1;seq=(\d+);rtptime=(\d+)", info)
            self.assertIsNotNone(m, info)
            self.assertEqual((got[0][2], first_ts), (int(m.group(1)), int(m.group(2))))
            v.close()
        finally:
            p.close()

    def test_data_track_for_its_users(self):
        p = Pusher(self.port, "dat-s1", SDP_H264 + SDP_DATA, 2)
        try:
            p.push(1, 98, 100, b"NOTIFY: 1\r\nType: first\r\n\r\n", True)  # before anyone watches
            p.h264_frames(1000, 10)
            sub = Conn(self.port)
            status, _, _ = sub.request("SUBSCRIBE", "rtsp://127.0.0.1:%d/dat-s1" % self.port,
                                       ["UserName: " + SUPER, "UserAuth: " + user_auth(SUPER, SUPER_PWD)])
            self.assertEqual(200, status)
            v = Viewer(self.port, "dat-s1", [1, 2])
            # The data track is silent, yet its viewer gets two packets at once
            # (players take a new source after two in sequence).
            start = v.frames_on(2, 2, 10)
            self.assertEqual(2, len(start), "the data track's first packets")
            first, second = fields(start[0]), fields(start[1])
            for _, pt, _, _, ssrc, payload in (first, second):
                self.assertEqual((98, b"", v.ssrc[2]), (pt, payload, ssrc))
            seq, ts = second[2], second[3]
            self.assertEqual((first[2] + 1) & 0xFFFF, seq)
            info = v.play_headers.get("rtp-info", "")
            self.assertIn("trackID=2;seq=%d;rtptime=%d" % (first[2], first[3]), info)
            # What the pusher sends then follows on them, and reaches the subscriber raw.
            text = b"NOTIFY: 2\r\nType: ConfigChanged\r\n\r\n"
            p.push(1, 98, 1500, text, True)
            data = v.frames_on(2, 3, 10)
            self.assertEqual(3, len(data))
            marker, pt, seq2, ts2, _, payload = fields(data[2])
            self.assertEqual((text, (seq + 1) & 0xFFFF), (payload, seq2))
            self.assertGreater((ts2 - ts) & 0xFFFFFFFF, 0)
            self.assertLess((ts2 - ts) & 0xFFFFFFFF, 0x80000000)
            got = b""
            sub.sock.settimeout(10)
            while len(got) < len(text):
                got += sub.sock.recv(4096)
            self.assertEqual(text, got)
            v.close()
            sub.close()
        finally:
            p.close()

    def test_announce_over_a_subscribing_connection(self):
        first = Pusher(self.port, "sub-s1", SDP_H264 + SDP_DATA, 2)
        first.h264_frames(0, 5)
        c = Conn(self.port)
        status, _, _ = c.request("SUBSCRIBE", "rtsp://127.0.0.1:%d/sub-s1" % self.port,
                                 ["UserName: " + SUPER, "UserAuth: " + user_auth(SUPER, SUPER_PWD)])
        self.assertEqual(200, status)
        # This host announces the program on that connection while its
        # pusher is connected: refused, and the pusher's program goes on.
        status, _, _ = rivo_kit.announce(c.request, "rtsp://127.0.0.1:%d/sub-s1" % self.port,
                                         (SDP_HEAD + SDP_H264).encode(), SUPER, SUPER_PWD)
        self.assertEqual(502, status)
        self.assertTrue(c.closed_within(10))
        v = Viewer(self.port, "sub-s1", [1])
        n = len(v.frames_on(0, 1))
        first.h264_frames(1000, 25)
        self.assertGreaterEqual(len(v.frames_on(0, n + 25)), n + 25, "the program plays on")
        v.close()
        self.assertTrue(self.alive())
        first.close()
        c.close()

    def test_viewers_get_a_bye_when_the_pusher_leaves(self):
        p = Pusher(self.port, "bye-s1", SDP_H264 + SDP_DATA, 2)
        udp = None
        try:
            p.h264_frames(1000, 25)
            tcp = Viewer(self.port, "bye-s1", [1, 2])
            # A UDP viewer of the video.
            rtp_sock, rtcp_sock, base = udp_pair()
            udp = (rtp_sock, rtcp_sock)
            u = Conn(self.port)
            url = "rtsp://127.0.0.1:%d/bye-s1" % self.port
            self.assertEqual(200, u.request("DESCRIBE", url, [basic()])[0])
            status, hdrs, _ = u.request("SETUP", url + "/trackID=1",
                                        ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (base, base + 1)])
            self.assertEqual(200, status)
            self.assertEqual(200, u.request("PLAY", url, ["Session: " + hdrs["session"].split(";")[0]])[0])
            p.h264_frames(2000, 25)
            self.assertGreaterEqual(len(tcp.frames_on(0, 30)), 30)
            rtp_sock.settimeout(10)
            self.assertTrue(rtp_sock.recv(2048))
            p.close()  # the pusher goes (a restart of pusher looks so)
            # Interleaved: a BYE (behind a sender report) on the RTCP channel
            # of each track that got media, then a plain close, not a reset.
            while True:
                try:
                    unit = tcp.unit(10)
                except ConnectionResetError:
                    self.fail("reset: what was sent last may be lost")
                except ConnectionError:
                    break
                if unit[0] == "frame":
                    tcp.frames.append((time.monotonic(), unit[1], unit[2]))
            for channel in (1, 3):
                last = [f[2] for f in tcp.frames if f[1] == channel][-1]
                self.assertEqual((200, 203), (last[1], bye_type(last)), "channel %d" % channel)
                self.assertIn(b"stream ended", last)
            # UDP: the same on the RTCP port.
            rtcp_sock.settimeout(10)
            while True:
                packet = rtcp_sock.recv(2048)
                if bye_type(packet) == 203:
                    break
            self.assertEqual(200, packet[1])
            tcp.close()
            u.close()
        finally:
            p.close()
            for s_ in udp or ():
                s_.close()

    def test_paced_backlogs_play_out_while_the_pusher_is_quiet(self):
        # One key frame and 29 frames after it, then the pusher sends nothing:
        # viewers that join play the backlog behind the edge, and only the
        # program's pace timer writes it now. It ends with the pacing and starts
        # again for the next join; a program that ends under it ends nothing else.
        frames, packets = 30, 32
        p = Pusher(self.port, "quiet-s1", SDP_H264, 1)
        try:
            p.h264_frames(1000, frames, key_every=100)
            for group in (3, 1):
                viewers = [Viewer(self.port, "quiet-s1", [1]) for _ in range(group)]
                for i, v in enumerate(viewers):
                    got = [fields(x) for x in v.frames_on(0, packets, 30)]
                    self.assertEqual(packets, len(got), "viewer %d of %d" % (i + 1, group))
                    self.assertEqual([1] * (packets - 1), [(b[2] - a[2]) & 0xFFFF for a, b in zip(got, got[1:])])
                    self.assertEqual((frames - 1) * 40 * 90, (got[-1][3] - got[0][3]) & 0xFFFFFFFF)
                    self.assertTrue(got[-1][0], "the last frame ends")
                for v in viewers:
                    v.close()
            late = Viewer(self.port, "quiet-s1", [1])
            p.close()
            self.assertTrue(late.closed_within(20), "the pusher left: its viewers end")
            late.close()
            self.assertTrue(self.alive())
        finally:
            p.close()

    def test_oversized_sdp_ends_nothing(self):
        p = Pusher(self.port, "big-s1", SDP_H264, 1)
        try:
            p.h264_frames(0, 25)
            v = Viewer(self.port, "big-s1", [1])
            sdp = SDP_HEAD + SDP_H264 + "a=x-pad:" + "p" * 4000 + "\r\n"
            # Over the live program (refused as another pusher's), and as a
            # program of its own (refused for its size).
            for url, want in ((p.url, 502), (p.url.replace("big-s1", "big-s2"), 501)):
                other = Conn(self.port)
                status, _, _ = rivo_kit.announce(other.request, url, sdp.encode(), SUPER, SUPER_PWD)
                self.assertEqual(want, status, url)
                self.assertTrue(other.closed_within(10))
                other.close()
            n = len(v.frames_on(0, 1))
            p.h264_frames(1000, 25)
            self.assertGreaterEqual(len(v.frames_on(0, n + 25)), n + 25, "the viewer plays on")
            v.close()
        finally:
            p.close()

    def test_unending_fragments_keep_memory_bounded(self):
        pid = self.server.proc.pid
        check_rss = not asan_build()  # ASan's quarantine holds freed memory
        base = rss_kb(pid)
        p = Pusher(self.port, "fu-s1", SDP_H264, 1)
        # FU-A: a start fragment, then middle ones without end bit or marker,
        # all of one timestamp; then the same with a new timestamp per packet.
        middle = b"\x7c\x05" + b"\xAA" * 1398
        chunk = b"".join(rtp(96, i, 7000, middle, False) for i in range(700))
        p.sock.sendall(rtp(96, 0, 7000, b"\x7c\x85" + b"\xAA" * 1398, False))
        peak = base
        for i in range(200):  # some 200 MB
            p.sock.sendall(chunk)
            if i % 10 == 0:
                peak = max(peak, rss_kb(pid))
        drifting = b"".join(rtp(96, i, 8000 + i, middle, False) for i in range(700))
        for i in range(50):
            p.sock.sendall(drifting)
            if i % 10 == 0:
                peak = max(peak, rss_kb(pid))
        self.assertTrue(self.server.wait_output("a video frame above"), "the unending frame is dropped")
        peak = max(peak, rss_kb(pid))
        mark = len(self.server.output())
        p.close()
        self.assertTrue(self.server.wait_output("OnFreeProgram(Uri=/fu-s1)", 10, mark))
        self.assertTrue(self.alive())
        if check_rss:
            # The cache limit (32 MB) and the kept buffers (a few MB) are all it may hold.
            self.assertLess(peak - base, 64 * 1024, "RSS %d KB -> peak %d KB" % (base, peak))
            deadline = time.monotonic() + 10
            while rss_kb(pid) - base > 16 * 1024 and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertLess(rss_kb(pid) - base, 16 * 1024, "the memory goes back when the program ends")

    def test_junk_media_is_bounded_and_given_back(self):
        pid = self.server.proc.pid
        check_rss = not asan_build()
        base = rss_kb(pid)
        p = Pusher(self.port, "junk-s1", SDP_H264 + SDP_DATA, 2)
        try:
            # Random payloads of random sizes on both tracks, on a clock that
            # keeps them all inside the cache window: the cache limits hold.
            junk = os.urandom(1 << 20)
            peak, sent = base, 0
            for burst in range(120):
                data = []
                for i in range(800):
                    n = 100 + (burst * 7919 + i * 104729) % 1300
                    at = (burst * 131 + i * 977) % (len(junk) - n)
                    track = i % 2
                    data.append(rtp(96 if track == 0 else 98, sent + i, 1000 + burst * 10 + i // 100,
                                    junk[at:at + n], i % 5 == 0, 2 * track))
                p.sock.sendall(b"".join(data))
                sent += 800
                if burst % 10 == 0:
                    peak = max(peak, rss_kb(pid))
            self.assertTrue(self.alive())
            peak = max(peak, rss_kb(pid))
            # Then proper frames (media time running on): the junk leaves the
            # cache window, and its memory goes back to the system.
            p.h264_frames(5000, 250)
            self.assertTrue(self.alive())
            if check_rss:
                self.assertLess(peak - base, 80 * 1024, "RSS %d KB -> peak %d KB" % (base, peak))
                deadline = time.monotonic() + 60
                while rss_kb(pid) - base > 16 * 1024 and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertLess(rss_kb(pid) - base, 16 * 1024, "RSS %d KB, peak %d KB, now %d KB"
                                % (base, peak, rss_kb(pid)))
                self.assertIn("idle media buffers given back", self.server.output())
            self.assertLess(self.server.output().count("Could NOT find the next KeyFrame"), 200,
                            "no line per junk packet")
        finally:
            p.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
