#!/usr/bin/python3
"""The RTSP face of the device on the LAN rig (the device at 192.0.2.10, the
owner's PC, a stranger's host), as deployed:

- While pusher restarts (killed, as a crash or a merge ends it), a process on
  the device that ANNOUNCEs /ch1-s1 every 20 ms without the push account
  never gets the name; neither does ffmpeg publishing there, nor the
  look-alike /./ch1-s1; pusher announces again and the PC's ffprobe plays the
  device's own picture. The announce account is empty here: pusher proves
  itself with the super user's account.
- The stranger's requests that name the PC viewer's session (TEARDOWN,
  PAUSE, GET_PARAMETER), or one it made up, are answered 454 and the PC plays
  on; session identifiers are random; a keep-alive after TEARDOWN gets 454.
- The PC viewer's UDP session ends with its connection, with an RTCP BYE.
- ffmpeg and GStreamer over UDP from the PC play with their own sessions'
  requests answered; the SDP is in RFC 4566 order and Date is RFC 1123.
"""
import base64
import email.utils
import os
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
import lanrig  # noqa: E402
import rtsp_wire  # noqa: E402
from lanrig import HOSTS, Lan, LanDevice, wait_for  # noqa: E402

SUPER, SUPER_PWD = "admin", "admin"
VIEWER = ("viewer", "viewer")
ORDER_SESSION = "vosiuepcbtrzka"
ORDER_MEDIA = "micbka"

INTRUDER = r"""
import os, socket, sys, time
stop, port = sys.argv[1], int(sys.argv[2])
sdp = (b"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
       b"m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/90000\r\n")
names = ["/ch1-s1", "/./ch1-s1", "/CH1-S1", "/ch1-s1/."]
n = 0
while not os.path.exists(stop):
    name = names[n % len(names)]
    n += 1
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"ANNOUNCE rtsp://127.0.0.1:%d%s RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (port, name.encode(), len(sdp), sdp))
        data = b""
        while b"\r\n\r\n" not in data:
            d = s.recv(4096)
            if not d:
                break
            data += d
        s.close()
        print(name, data.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)
    except OSError as e:
        print(name, "error", e, flush=True)
    time.sleep(0.02)
"""


def order_errors(sdp):
    errors, rank, media = [], -1, False
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if len(line) < 2 or line[1] != "=":
            continue
        kind = line[0]
        if kind == "m":
            media, rank = True, 0
            continue
        order = ORDER_MEDIA if media else ORDER_SESSION
        kind = "t" if (kind == "r" and not media) else kind
        r = order.find(kind)
        if r < 0 or r < rank:
            errors.append(line)
        rank = max(rank, r)
    return errors


class Rtsp:
    """One RTSP connection from a LAN host, with CSeq numbering; interleaved
    frames before an answer are skipped."""

    def __init__(self, lan, host, port):
        self.sock = lan.connect(host, (HOSTS["camera"], port), 10)
        self.buf, self.cseq = b"", 0

    def close(self):
        self.sock.close()

    def request(self, method, uri, headers=(), body=b""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri, self.cseq) + "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode() + b"\r\n" + body)
        while True:
            unit, self.buf = rtsp_wire.take_unit(self.buf)
            if unit is None:
                self.sock.settimeout(10)
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed")
                self.buf += data
            elif unit[0] == "text" and unit[1].startswith("RTSP/"):
                return int(unit[1].split()[1]), {k: v[-1] for k, v in unit[2].items()}, unit[3]


def lanrig_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def basic(user, pwd):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode()


def bye_in(compound):
    at = 0
    while at + 4 <= len(compound):
        if compound[at + 1] == 203:
            return True
        at += 4 * (struct.unpack(">H", compound[at + 2:at + 4])[0] + 1)
    return False


class LanRtsp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=[("MAIN", "AnnounceUser", ""), ("MAIN", "AnnouncePwd", ""),
                                                  ("SERVER", "LogFile", "1")]).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise
        cls.url = cls.dev.rtsp_url("/ch1-s1")

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def ffprobe_width(self, transport="tcp"):
        r = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name,width", "-of", "csv=p=0",
                                self.dev.rtsp_url("/ch1-s1", "%s:%s" % VIEWER)], timeout=120)
        return r.stdout.strip(), r.stderr

    def udp_viewer(self):
        """A viewer on the PC with the video over UDP to a port pair of the PC."""
        c = Rtsp(self.lan, "pc", self.dev.rtsp_port)
        self.addCleanup(c.close)
        while True:
            rtp = self.lan.udp("pc", broadcast=False)
            base = rtp.getsockname()[1]
            if base % 2:
                rtp.close()
                continue
            try:
                rtcp = self.lan.udp("pc", ("0.0.0.0", base + 1), broadcast=False)
                break
            except OSError:
                rtp.close()
        self.addCleanup(rtp.close)
        self.addCleanup(rtcp.close)
        auth = basic(*VIEWER)
        status, _, sdp = c.request("DESCRIBE", self.url, [auth])
        self.assertEqual(200, status)
        status, hdrs, _ = c.request("SETUP", self.url + "/trackID=1",
                                    ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (base, base + 1)])
        self.assertEqual(200, status)
        sid = hdrs["session"].split(";")[0]
        status, hdrs, _ = c.request("PLAY", self.url, ["Session: " + sid])
        self.assertEqual(200, status)
        rtp.settimeout(20)
        self.assertTrue(rtp.recv(4096))
        return c, sid, rtp, rtcp, sdp.decode("latin-1"), hdrs

    def test_the_live_name_stays_the_pushers_across_its_restart(self):
        port = self.dev.rtsp_port
        before, err = self.ffprobe_width()
        self.assertRegex(before, r"^h264,[1-9]\d+$", err)
        out = self.dev.output()
        ready, created = out.count(lanrig.READY), self.dev.log("rivo.log").count("CreateLiveProgram(Uri=/ch1-s1)")
        stop = os.path.join(self.dev.tmp, "intruder.stop")
        log = open(os.path.join(self.dev.tmp, "intruder.out"), "w+")
        self.addCleanup(log.close)
        intruder = self.lan.popen("camera", [sys.executable, "-c", INTRUDER, stop, port], stdout=log,
                                  stderr=log, text=True)
        try:
            wait_for(lambda: os.path.getsize(log.name) > 0, 30, "the intruder's first answer")
            pushers = [p for p in self.dev.tree_procs() if b"/pusher" in lanrig_cmdline(p)]
            self.assertTrue(pushers, "pusher runs")
            for pid in pushers:
                os.kill(pid, 9)
            # The start script starts pusher again; it announces both programs.
            wait_for(lambda: self.dev.output().count(lanrig.READY) >= ready + 2, 120,
                     "pusher to announce again:\n" + self.dev.output()[-3000:])
            # A real client of this host that publishes: ffmpeg, without the
            # account and, with it, on the look-alike name.
            for target in (self.url.replace(HOSTS["camera"], "127.0.0.1"),
                           "rtsp://%s:%s@127.0.0.1:%d/./ch1-s1" % (SUPER, SUPER_PWD, port)):
                r = self.lan.run("camera", ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                            "testsrc=size=160x120:rate=10", "-t", "3", "-c:v", "mpeg4", "-f", "rtsp",
                                            "-rtsp_transport", "tcp", target], timeout=120)
                self.assertNotEqual(0, r.returncode, target)
        finally:
            open(stop, "w").close()
            intruder.wait(timeout=60)
        log.seek(0)
        answers = [line.split(" ", 1) for line in log.read().splitlines() if line.strip()]
        self.assertGreater(len(answers), 10, answers)
        statuses = {a[1] for a in answers}
        self.assertFalse([a for a in answers if "200" in a[1]][:8], "an intruder got a name")
        self.assertTrue(statuses <= {"RTSP/1.0 401 Unauthorized"} | {a[1] for a in answers if "error" in a[1]},
                        statuses)
        rivo_log = self.dev.log("rivo.log")
        self.assertGreater(created, 0, rivo_log[-3000:])
        self.assertEqual(rivo_log.count("CreateLiveProgram(Uri=/ch1-s1)"), created + 1, rivo_log[-3000:])
        self.assertNotRegex(rivo_log, r"CreateLiveProgram\(Uri=/(\.|CH1|ch1-s1/)")
        # The PC sees the device's picture, not another one.
        stream, err = self.ffprobe_width()
        self.assertEqual(before, stream, err)

    def test_a_stranger_names_no_session_of_another(self):
        pc, sid, rtp, rtcp, sdp, play = self.udp_viewer()
        self.assertEqual([], order_errors(sdp), sdp)
        self.assertIn("b=AS:", sdp)
        self.assertLess(abs(email.utils.parsedate_to_datetime(play["date"]).timestamp() - time.time()), 3600)
        self.assertRegex(play["date"], r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        made_up = "%#x" % ((int(sid, 16) + 1) & 0xFFFFFFFF or 1)
        # A stranger without an account, and one with a session of its own.
        bare = Rtsp(self.lan, "stranger", self.dev.rtsp_port)
        self.addCleanup(bare.close)
        own = Rtsp(self.lan, "stranger", self.dev.rtsp_port)
        self.addCleanup(own.close)
        self.assertEqual(200, own.request("DESCRIBE", self.url, [basic(*VIEWER)])[0])
        ids = []
        status, hdrs, _ = own.request("SETUP", self.url + "/trackID=1", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        self.assertEqual(200, status)
        mine = hdrs["session"].split(";")[0]
        ids.append(int(mine, 16))
        for c in (bare, own):
            for method in ("TEARDOWN", "PAUSE", "GET_PARAMETER"):
                for name in (sid, made_up):
                    with self.subTest(stranger="own" if c is own else "bare", method=method, session=name):
                        self.assertEqual(454, c.request(method, self.url, ["Session: " + name])[0])
        self.assertEqual(200, own.request("GET_PARAMETER", self.url, ["Session: " + mine])[0])
        self.assertEqual(200, own.request("TEARDOWN", self.url, ["Session: " + mine])[0])
        self.assertEqual(454, own.request("GET_PARAMETER", self.url, ["Session: " + mine])[0], "after TEARDOWN")
        # More sessions of the stranger's: not a count from the PC's.
        for _ in range(4):
            c = Rtsp(self.lan, "stranger", self.dev.rtsp_port)
            try:
                c.request("DESCRIBE", self.url, [basic(*VIEWER)])
                status, hdrs, _ = c.request("SETUP", self.url + "/trackID=1",
                                            ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
                self.assertEqual(200, status)
                ids.append(int(hdrs["session"].split(";")[0], 16))
            finally:
                c.close()
        near = [i for i in ids if abs(i - int(sid, 16)) < (1 << 16)]
        self.assertEqual([], near, [hex(i) for i in ids] + [sid])
        # The PC plays on, its own keep-alive is answered.
        self.assertEqual(200, pc.request("GET_PARAMETER", self.url, ["Session: " + sid])[0])
        for _ in range(5):
            self.assertTrue(rtp.recv(4096))
        # Its connection goes: the session ends, with a BYE to its RTCP port.
        pc.close()
        rtcp.settimeout(20)
        wait_for(lambda: bye_in(rtcp.recv(2048)), 30, "an RTCP BYE")

    def test_ffmpeg_and_gstreamer_over_udp(self):
        r = self.lan.run("pc", ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i",
                                self.dev.rtsp_url("/ch1-s1", "%s:%s" % VIEWER), "-map", "0:v", "-frames:v", "50",
                                "-f", "null", "-"], timeout=180)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("", r.stderr.strip())
        r = self.lan.run("pc", ["gst-launch-1.0", "-q", "rtspsrc", "location=" + self.dev.rtsp_url("/ch1-s1"),
                                "user-id=" + VIEWER[0], "user-pw=" + VIEWER[1], "protocols=udp",
                                "!", "rtph264depay", "!", "fakesink", "num-buffers=50"], timeout=180)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout + r.stderr, r"(?i)error|454")


if __name__ == "__main__":
    unittest.main(verbosity=2)
