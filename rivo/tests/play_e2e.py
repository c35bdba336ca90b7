#!/usr/bin/python3
"""Live programs of rivo.exe over the wire: rtsp-push announces an H.264 clip
the way pusher does, and real viewers (ffprobe, ffmpeg, tshark watching) play
it over TCP and UDP; raw RTSP clients check the push-side rules (duplicate
names, credentials of pushers from other addresses, REGISTER) and the
low-energy mode (SLEEP, WAKE, liveness of silent and sleeping pushers).

Only 127.0.0.1 counts as this host: a client bound to 127.0.0.2 is an outside
pusher. Fails when rivo.exe, rtsp-push or ffmpeg are missing."""
import hashlib
import json
import os
import queue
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivo_kit  # noqa: E402
from rivo_kit import BIN, RIVO, SRC, free_port  # noqa: E402

sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
from lo_capture import LoCapture  # noqa: E402
from rtsp_view import viewer_errors, wait_key_frame  # noqa: E402
from needs import needs  # noqa: E402

PUSH = os.path.join(BIN, "tools", "rtsp-push")
SUPER, SUPER_PWD = "admin", "adminpw"
PUSH_USER, PUSH_PWD = "pushu", "pushp"
OUTSIDE = "127.0.0.2"
HAVE_TOOLS = all(os.access(p, os.X_OK) for p in (RIVO, PUSH)) and shutil.which("ffmpeg") and shutil.which("ffprobe")
SDP = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\nc=IN IP4 0.0.0.0\r\n"
       "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def user_auth(user, pwd):
    return md5("%s:%s" % (user or "anonymous", pwd))[1::2]


def make_clip(directory):
    path = os.path.join(directory, "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
                    "-t", "6", "-vf", "noise=alls=30:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", "2000k", "-maxrate", "2000k", "-bufsize", "1000k", "-profile:v", "baseline",
                    "-g", "25", "-bf", "0",
                    "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", path],
                   check=True, timeout=60)
    return path


class Rtsp:
    """One RTSP connection with CSeq numbering; answers read whole."""

    def __init__(self, port, source=None, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        self.cseq = 0
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, method, uri, headers=(), body=b""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri, self.cseq)
        for h in headers:
            head += h + "\r\n"
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode() + b"\r\n" + body)

    def request(self, method, uri, headers=(), body=b""):
        self.send(method, uri, headers, body)
        return self.answer()

    def answer(self):
        while True:
            # Interleaved frames before the answer are skipped.
            while self.buf[:1] == b"$" and len(self.buf) >= 4:
                n = 4 + int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < n:
                    break
                self.buf = self.buf[n:]
            if self.buf[:1] != b"$" and b"\r\n\r\n" in self.buf:
                break
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before an answer")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hdrs = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            hdrs[name.strip().lower()] = value.strip()
        n = int(hdrs.get("content-length", "0"))
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:n], self.buf[n:]
        return int(lines[0].split()[1]), hdrs, body

    def closed_within(self, seconds):
        """True when the server closes (or resets) the connection within the time;
        whatever arrives meanwhile is read and dropped."""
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


def digest_header(user, pwd, challenge, method, uri):
    realm = re.search(r'realm="([^"]*)"', challenge).group(1)
    nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
    response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, realm, pwd)), nonce, md5("%s:%s" % (method, uri))))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
            % (user, realm, nonce, uri, response))


def basic_header(user, pwd):
    import base64
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode()


class Server(rivo_kit.Server):
    def __init__(self, settings):
        port = free_port()
        udp = 20000 + (port % 20000) // 2 * 2
        server = {"ListenPort": port, "ListenIp": "127.0.0.1", "AuthType": 1, "UdpStartPort": udp,
                  "UdpEndPort": udp + 200, "LogFile": 0, "CacheLimit": 5, "LiveTime": 10}
        server.update(settings)
        cfg = "[MAIN]\nAnnounceUser=%s\nAnnouncePwd=%s\n[SERVER]\n" % (PUSH_USER, PUSH_PWD)
        cfg += "".join("%s=%s\n" % kv for kv in server.items())
        cfg += "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=0\n" % (SUPER, SUPER_PWD)
        super().__init__(cfg, port, prefix="rivo-play-e2e-")

    def url(self, name="ch1-s1", user=SUPER, pwd=SUPER_PWD):
        cred = "%s:%s@" % (user, pwd) if user else ""
        return "rtsp://%s127.0.0.1:%d/%s" % (cred, self.port, name)

    def wait_key_frame(self, name="ch1-s1"):
        """True once a new viewer of the program starts on a key frame."""
        return wait_key_frame(self.port, self.url(name, user=None), SUPER, SUPER_PWD)


class Pusher:
    """rtsp-push in the background; its event lines are collected."""

    def __init__(self, server, clip, name="ch1-s1", args=()):
        self.lines = queue.Queue()
        self.seen = []
        self.proc = subprocess.Popen([PUSH, "-u", "rtsp://127.0.0.1:%d/%s" % (server.port, name), "-i", clip,
                                      "-w", "640", "-h", "360", "-loop", "-user", PUSH_USER, "-pwd", PUSH_PWD] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def wait_for(self, word, seconds):
        deadline = time.monotonic() + seconds
        while True:
            if word in self.seen:
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                self.seen.append(self.lines.get(timeout=left))
            except queue.Empty:
                return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def ffprobe_stream(url, transport):
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                        "-show_entries", "stream=codec_name,width,height", "-of", "json", url],
                       capture_output=True, text=True, timeout=30)
    streams = json.loads(r.stdout or "{}").get("streams", [])
    return streams[0] if streams else {}, r.stderr


def ffmpeg_decode(url, transport, seconds=5):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-v", "level+warning", "-rtsp_transport", transport, "-i", url,
                             "-t", str(seconds), "-f", "null", "-"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


@needs(HAVE_TOOLS, "rivo.exe, rtsp-push or ffmpeg missing")
class Playback(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rivo-play-clip-")
        cls.clip = make_clip(cls.tmp)
        cls.server = Server({"EnableRtcp": 1})
        cls.pusher = Pusher(cls.server, cls.clip)
        if not cls.pusher.wait_for("playing", 15):
            cls.tearDownClass()
            raise RuntimeError("rtsp-push did not reach playing")
        if not cls.server.wait_key_frame():
            cls.tearDownClass()
            raise RuntimeError("no key frame in the server's cache")

    @classmethod
    def tearDownClass(cls):
        cls.pusher.stop()
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_ffprobe_over_tcp_and_udp(self):
        for transport in ("tcp", "udp"):
            stream, err = ffprobe_stream(self.server.url(), transport)
            self.assertEqual(("h264", 640, 360), (stream.get("codec_name"), stream.get("width"),
                                                  stream.get("height")), transport + ": " + err)

    def test_decode_without_errors_from_a_key_frame(self):
        for transport in ("tcp", "udp"):
            p = ffmpeg_decode(self.server.url(), transport)
            _, err = p.communicate(timeout=40)
            self.assertEqual(0, p.returncode, err)
            self.assertEqual("", viewer_errors(err).strip(), transport)
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                            "-show_frames", "-read_intervals", "%+#1", "-show_entries", "frame=key_frame,pict_type",
                            "-of", "json", self.server.url()], capture_output=True, text=True, timeout=30)
        frames = json.loads(r.stdout).get("frames", [])
        self.assertTrue(frames, r.stderr)
        self.assertEqual((1, "I"), (frames[0]["key_frame"], frames[0]["pict_type"]))

    def test_ten_viewers_and_one_that_stops_reading(self):
        stalled = Rtsp(self.server.port, rcvbuf=4096)
        url = self.server.url(user=None)
        status, hdrs, _ = stalled.request("DESCRIBE", url, [basic_header(SUPER, SUPER_PWD)])
        self.assertEqual(200, status)
        status, hdrs, _ = stalled.request("SETUP", url + "/trackID=1",
                                          ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        self.assertEqual(200, status)
        status, _, _ = stalled.request("PLAY", url, ["Session: " + hdrs["session"]])
        self.assertEqual(200, status)
        viewers = [ffmpeg_decode(self.server.url(), ("tcp", "udp")[i % 2], 6) for i in range(10)]
        errors = [viewer_errors(v.communicate(timeout=60)[1]) for v in viewers]
        for i, v in enumerate(viewers):
            self.assertEqual(0, v.returncode, "viewer %d: %s" % (i, errors[i]))
            self.assertEqual("", errors[i].strip(), "viewer %d" % i)
        # Nothing is read from it until the server gave up (reading would let it catch up).
        deadline = time.monotonic() + 30
        while "PushPacket2SessionQueue()->DestroySession()!" not in self.server.output():
            self.assertLess(time.monotonic(), deadline, "a viewer that stops reading is ended")
            time.sleep(0.5)
        self.assertTrue(stalled.closed_within(10))
        stalled.close()

    @needs(shutil.which("tshark") and os.geteuid() == 0, "needs tshark and root to capture on lo")
    def test_sender_reports_on_rtcp_port_and_odd_channel(self):
        rtp, rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for base in range(40000, 41000, 2):
            try:
                rtp.bind(("127.0.0.1", base))
                rtcp.bind(("127.0.0.1", base + 1))
                break
            except OSError:
                rtp.close()
                rtcp.close()
                rtp, rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET,
                                                                                            socket.SOCK_DGRAM)
        # One capture for both: sender reports to the viewer's RTCP port, and
        # interleaved ones on the RTSP connection (the dissector takes the RTCP
        # channel from SETUP's answer, so only the odd channel decodes as RTCP).
        cap = LoCapture("udp dst port %d or tcp port %d" % (base + 1, self.server.port),
                        ["tcp.srcport", "rtcp.senderssrc"], display_filter="rtcp.pt == 200",
                        decode=["udp.port==%d,rtcp" % (base + 1), "tcp.port==%d,rtsp" % self.server.port])
        viewer = c = None
        try:
            self.assertTrue(cap.wait_capturing(), "tshark does not capture on lo")
            c = Rtsp(self.server.port)
            url = self.server.url(user=None)
            c.request("DESCRIBE", url, [basic_header(SUPER, SUPER_PWD)])
            status, hdrs, _ = c.request("SETUP", url + "/trackID=1",
                                        ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (base, base + 1)])
            self.assertEqual(200, status)
            self.assertIn("client_port=%d-%d" % (base, base + 1), hdrs["transport"])
            c.request("PLAY", url, ["Session: " + hdrs["session"]])
            viewer = ffmpeg_decode(self.server.url(), "tcp", 5)

            def udp_sr(rows):
                return [r for r in rows if len(r) == 2 and not r[0] and r[1]]

            def tcp_sr(rows):
                return [r for r in rows if len(r) == 2 and r[0] == str(self.server.port) and r[1]]
            cap.wait_rows(lambda rows: udp_sr(rows) and tcp_sr(rows))
            self.assertTrue(udp_sr(cap.rows), "sender report on the viewer's RTCP port: %r" % cap.rows)
            self.assertTrue(tcp_sr(cap.rows), "sender report on the odd interleaved channel: %r" % cap.rows)
        finally:
            cap.stop()
            if viewer:
                viewer.communicate(timeout=60)
            if c:
                c.close()
            rtp.close()
            rtcp.close()

    def test_announce_rules(self):
        name = self.server.url("ch1-s1", user=None)
        # An outside pusher without credentials is challenged.
        out = Rtsp(self.server.port, source=OUTSIDE)
        status, hdrs, _ = out.request("ANNOUNCE", name, ["Content-Type: application/sdp"], SDP.encode())
        self.assertEqual(401, status)
        challenge = hdrs.get("www-authenticate", "")
        self.assertTrue(challenge.startswith("Digest "), challenge)
        # With the announce account it gets as far as the name: taken from another address.
        status, _, _ = out.request("ANNOUNCE", name, ["Content-Type: application/sdp",
                                                      digest_header(PUSH_USER, PUSH_PWD, challenge, "ANNOUNCE", name)],
                                   SDP.encode())
        self.assertEqual(502, status)
        self.assertTrue(out.closed_within(5))
        out.close()
        # A new name with the super user's credentials is accepted; a wrong password is not.
        other = self.server.url("ext-s1", user=None)
        out = Rtsp(self.server.port, source=OUTSIDE)
        _, hdrs, _ = out.request("ANNOUNCE", other, ["Content-Type: application/sdp"], SDP.encode())
        status, _, _ = out.request("ANNOUNCE", other, ["Content-Type: application/sdp",
                                                       digest_header(SUPER, SUPER_PWD, hdrs["www-authenticate"],
                                                                     "ANNOUNCE", other)], SDP.encode())
        self.assertEqual(200, status)
        bad = Rtsp(self.server.port, source=OUTSIDE)
        _, hdrs, _ = bad.request("ANNOUNCE", other + "2", ["Content-Type: application/sdp"], SDP.encode())
        status, _, _ = bad.request("ANNOUNCE", other + "2", ["Content-Type: application/sdp",
                                                             digest_header(PUSH_USER, "nope", hdrs["www-authenticate"],
                                                                           "ANNOUNCE", other + "2")], SDP.encode())
        self.assertEqual(403, status)
        bad.close()
        out.close()

    def test_a_live_program_is_this_hosts_pushers_alone_while_connected(self):
        first = Pusher(self.server, self.clip, "rep-s1")
        try:
            self.assertTrue(first.wait_for("playing", 30))
            self.assertTrue(self.server.wait_key_frame("rep-s1"))
            url = self.server.url("rep-s1", user=None)
            # Another process of this host: without credentials it is
            # challenged like any other; with them it is refused while the
            # pusher is connected, and the program plays on.
            other = Rtsp(self.server.port)
            status, hdrs, _ = other.request("ANNOUNCE", url, ["Content-Type: application/sdp"], SDP.encode())
            self.assertEqual(401, status)
            status, _, _ = other.request("ANNOUNCE", url, ["Content-Type: application/sdp",
                                                           digest_header(PUSH_USER, PUSH_PWD, hdrs["www-authenticate"],
                                                                         "ANNOUNCE", url)], SDP.encode())
            self.assertEqual(502, status)
            self.assertTrue(other.closed_within(10))
            other.close()
            self.assertIn("HandleAnnounce(): /rep-s1 is pushed from 127.0.0.1:", self.server.output())
            stream, err = ffprobe_stream(self.server.url("rep-s1"), "tcp")
            self.assertEqual("h264", stream.get("codec_name"), err)
            self.assertNotIn("broken", first.seen)
        finally:
            first.stop()
        # Once it has gone, this host pushes the name again.
        second = Pusher(self.server, self.clip, "rep-s1")
        try:
            self.assertTrue(second.wait_for("playing", 30))
            self.assertTrue(self.server.wait_key_frame("rep-s1"))
            stream, err = ffprobe_stream(self.server.url("rep-s1"), "tcp")
            self.assertEqual("h264", stream.get("codec_name"), err)
        finally:
            second.stop()

    def test_a_pusher_that_connects_again_at_once_takes_its_name_back(self):
        # A pusher closes its connection and announces on a new one at once,
        # often before the server has read the close: its name is its own.
        url = self.server.url("again-s1", user=None)
        for _ in range(20):
            old = Rtsp(self.server.port)
            self.assertEqual(200, rivo_kit.announce(old.request, url, SDP.encode(), PUSH_USER, PUSH_PWD)[0])
            old.close()
            new = Rtsp(self.server.port)
            self.assertEqual(200, rivo_kit.announce(new.request, url, SDP.encode(), PUSH_USER, PUSH_PWD)[0])
            new.close()

    def test_register_hands_out_names_in_order(self):
        def register(guid, source=None, token=None):
            c = Rtsp(self.server.port, source=source)
            headers = ["UserAuth: " + token] if token else []
            if guid is not None:
                headers.append("Guid: " + guid)
            status, hdrs, _ = c.request("REGISTER", "rtsp://device/getname", headers)
            c.close()
            return status, hdrs.get("result")

        token = user_auth(PUSH_USER, PUSH_PWD)
        self.assertEqual((200, "cam1001"), register("00:11:22:33:44:55", token=token))
        self.assertEqual((200, "cam1002"), register("guid-two", token=user_auth(SUPER, SUPER_PWD)))
        self.assertEqual((200, "cam1001"), register("00:11:22:33:44:55", token=token))
        self.assertEqual(400, register(None, token=token)[0])
        self.assertEqual(400, register("../etc", token=token)[0])
        self.assertEqual(400, register("a b", token=token)[0])
        # Without the token: from this host as from any other.
        self.assertEqual(401, register("local-1")[0])
        self.assertEqual(401, register("outside-1", source=OUTSIDE)[0])
        self.assertEqual((200, "cam1003"), register("outside-1", source=OUTSIDE, token=user_auth(PUSH_USER, PUSH_PWD)))
        with open(os.path.join(self.server.root, "opt/app/cfg/guid.dat")) as f:
            text = f.read()
        self.assertIn("[GUID]", text)
        for line in ("00:11:22:33:44:55=cam1001", "guid-two=cam1002", "outside-1=cam1003", "MaxRegisterId=1004"):
            self.assertIn(line, text)
        # The push tool registers through /getname and pushes under the name.
        p = Pusher(self.server, self.clip, "getname", ["-guid", "tool-guid", "-t", "3"])
        try:
            self.assertTrue(p.wait_for("registered cam1004", 10), p.seen)
            self.assertTrue(p.wait_for("playing", 10))
        finally:
            p.stop()


@needs(HAVE_TOOLS, "rivo.exe, rtsp-push or ffmpeg missing")
class LowEnergy(unittest.TestCase):
    """Short configured times: idle 2 s before SLEEP, LiveTime 1 s, keep-alive 1 s."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rivo-le-clip-")
        cls.clip = make_clip(cls.tmp)
        cls.server = Server({"EnableLowEnergy": 1, "LowEnergyIdleTime": 2, "LiveTime": 1, "PusherKeepAlive": 1})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def seen(self, p):
        return "pusher saw %s; server:\n%s" % (p.seen, self.server.output()[-3000:])

    def test_sleep_when_idle_and_wake_for_an_authenticated_viewer(self):
        p = Pusher(self.server, self.clip, "le-s1", ["-keepalive", "1"])
        try:
            self.assertTrue(p.wait_for("playing", 60), self.seen(p))
            self.assertTrue(p.wait_for("sleep", 60), "SLEEP after the idle time; " + self.seen(p))
            # Asking without credentials wakes nothing.
            c = Rtsp(self.server.port)
            self.assertEqual(401, c.request("DESCRIBE", self.server.url("le-s1", user=None))[0])
            c.close()
            self.assertFalse(p.wait_for("wake", 2))
            stream, err = ffprobe_stream(self.server.url("le-s1"), "tcp")
            self.assertTrue(p.wait_for("wake", 60), "WAKE for the viewer; " + self.seen(p))
            self.assertEqual("h264", stream.get("codec_name"), err)
            self.assertIn("Prog(/le-s1) end sleeping state.", self.server.output())
        finally:
            p.stop()

    def test_silent_pusher_dropped_sleeping_pusher_kept(self):
        keeps = Pusher(self.server, self.clip, "keep-s1", ["-keepalive", "1"])
        silent = Pusher(self.server, self.clip, "mute-s1", ["-silent-after", "0.5"])
        # It falls silent once it has slept a while: counted from its start,
        # a slow start on a busy machine had it silent before it ever slept.
        late = Pusher(self.server, self.clip, "late-s1", ["-keepalive", "1", "-silent-in-sleep", "3"])
        try:
            self.assertTrue(silent.wait_for("silent", 60), self.seen(silent))
            self.assertTrue(silent.wait_for("broken", 60), "a silent pusher is dropped; " + self.seen(silent))
            self.assertTrue(keeps.wait_for("sleep", 60), self.seen(keeps))
            self.assertTrue(late.wait_for("sleep", 60), self.seen(late))
            # Well past LiveTime, sleeping with keep-alives only: still there.
            self.assertFalse(keeps.wait_for("broken", 6))
            self.assertTrue(late.wait_for("broken", 60), "a sleeping pusher that falls silent is dropped too; " + self.seen(late))
        finally:
            for p in (keeps, silent, late):
                p.stop()

    def test_pusher_kept_when_the_server_was_held_up(self):
        # The server stopped past LiveTime while the pusher sent on: what
        # waits in the socket is read, the pusher is not taken as silent.
        p = Pusher(self.server, self.clip, "held-s1", ["-keepalive", "1"])
        try:
            self.assertTrue(p.wait_for("playing", 60), self.seen(p))
            os.kill(self.server.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(4)  # the stall itself: longer than LiveTime and the sleeping limit
            finally:
                os.kill(self.server.proc.pid, signal.SIGCONT)
            self.assertFalse(p.wait_for("broken", 5), self.server.output()[-2000:])
            stream, err = ffprobe_stream(self.server.url("held-s1"), "tcp")
            self.assertEqual("h264", stream.get("codec_name"), err)
        finally:
            p.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
