#!/usr/bin/python3
"""Connections of a running rivo.exe against hostile and careless clients, over
real sockets: the idle limits of each kind of session, the connection limit
(the oldest unauthenticated session makes room, this host's pusher is never
locked out), a flood of 150 unauthenticated clients with a viewer and a pusher
still served, the delay that password guessing meets, a woken pusher that is
slow to send, stream names with a trailing '/' or a query (ffprobe), TEARDOWN
then SETUP and a second DESCRIBE on one connection, and the bounded guid.dat.

Clients bound to 127.0.0.2 and up are outside hosts; only 127.0.0.1 is this
host. Limits are set small in the configuration so that nothing takes long."""
import base64
import hashlib
import json
import os
import queue
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivo_kit  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "kit"))
import logindamp  # noqa: E402
from rivo_kit import BIN, RIVO, free_port  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
from needs import needs  # noqa: E402

PUSH = os.path.join(BIN, "tools", "rtsp-push")
SUPER, SUPER_PWD = "admin", "adminpw"
HAVE_RIVO = os.access(RIVO, os.X_OK)
HAVE_PUSH = HAVE_RIVO and os.access(PUSH, os.X_OK) and shutil.which("ffmpeg") and shutil.which("ffprobe")
SDP = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\nc=IN IP4 0.0.0.0\r\n"
       "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n")


def basic(user, pwd):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode()


def user_auth(user, pwd):
    return hashlib.md5(("%s:%s" % (user, pwd)).encode()).hexdigest()[1::2]


def digest(user, pwd, challenge, method, uri):
    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()
    realm = challenge.split('realm="')[1].split('"')[0]
    nonce = challenge.split('nonce="')[1].split('"')[0]
    response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, realm, pwd)), nonce, md5("%s:%s" % (method, uri))))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
            % (user, realm, nonce, uri, response))


def server(settings, users=True):
    port = free_port()
    udp = 20000 + (port % 20000) // 2 * 2
    keys = {"ListenPort": port, "ListenIp": "127.0.0.1", "AuthType": 1, "UdpStartPort": udp,
            "UdpEndPort": udp + 200, "LogFile": 0, "LiveTime": 10}
    keys.update(settings)
    cfg = "[SERVER]\n" + "".join("%s=%s\n" % kv for kv in keys.items())
    if users:
        cfg += "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=0\n" % (SUPER, SUPER_PWD)
    return rivo_kit.Server(cfg, port, prefix="rivo-guard-e2e-")


class Conn:
    """One RTSP connection (from a chosen source address) with CSeq numbering;
    interleaved frames before an answer are counted and skipped."""

    def __init__(self, port, source=None, timeout=5.0):
        self.sock = socket.socket()
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.cseq = 0
        self.buf = b""
        self.frames = 0

    def close(self):
        self.sock.close()

    def send(self, method, uri, headers=(), body=b""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri, self.cseq)
        head += "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode() + b"\r\n" + body)

    def _skip_frames(self):
        while self.buf[:1] == b"$" and len(self.buf) >= 4:
            n = 4 + int.from_bytes(self.buf[2:4], "big")
            if len(self.buf) < n:
                return
            self.buf = self.buf[n:]
            self.frames += 1

    def _recv(self, timeout):
        self.sock.settimeout(max(0.01, timeout))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk

    def answer(self, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            self._skip_frames()
            if self.buf[:1] != b"$" and b"\r\n\r\n" in self.buf:
                break
            self._recv(end - time.monotonic())
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hdrs = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            hdrs[name.strip().lower()] = value.strip()
        n = int(hdrs.get("content-length", "0"))
        while len(self.buf) < n:
            self._recv(end - time.monotonic())
        body, self.buf = self.buf[:n], self.buf[n:]
        return int(lines[0].split()[1]), hdrs, body

    def request(self, method, uri, headers=(), body=b"", timeout=10.0):
        self.send(method, uri, headers, body)
        return self.answer(timeout)

    def closed_within(self, seconds):
        """True when the server closes (or resets) the connection in time;
        whatever arrives meanwhile is dropped."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self._recv(end - time.monotonic())
                self.buf = b""
            except socket.timeout:
                return False
            except (ConnectionError, OSError):
                return True
        return False

    def frames_for(self, seconds):
        """Reads for the time given: the interleaved frames that came, or -1
        when the connection ended."""
        before = self.frames
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self._recv(end - time.monotonic())
            except socket.timeout:
                break
            except (ConnectionError, OSError):
                return -1
            self._skip_frames()
        return self.frames - before


def rtp_frame(seq, ts, key):
    # One H.264 NAL unit per packet, marker set: an IDR (5) or a P slice (1).
    nal = bytes([0x65 if key else 0x41]) + b"\x88" * 40
    rtp = bytes([0x80, 0xE0]) + seq.to_bytes(2, "big") + ts.to_bytes(4, "big") + b"\x11\x22\x33\x44" + nal
    return b"$\x00" + len(rtp).to_bytes(2, "big") + rtp


class ScriptedPusher:
    """A pusher that speaks the push protocol from this host: ANNOUNCE, SETUP,
    PLAY, then a packet every 100 ms. On SLEEP it sends OPTIONS every
    keepalive seconds instead; on WAKE it goes on with them for wake_delay
    seconds (its encoders start) before media come again. Its events go to a
    queue."""

    def __init__(self, port, name, keepalive=0.8, wake_delay=0.0):
        self.port, self.name, self.keepalive, self.wake_delay = port, name, keepalive, wake_delay
        self.events = queue.Queue()
        self.stop_all = threading.Event()
        self.conn = Conn(port)
        url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        status, _, _ = rivo_kit.announce(self.conn.request, url, SDP.encode(), SUPER, SUPER_PWD)
        if status != 200:
            raise RuntimeError("ANNOUNCE answered %d" % status)
        self.conn.request("SETUP", url + "/trackID=1", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        self.conn.request("PLAY", url)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _requests_from_server(self):
        """Requests the server sent (SLEEP, WAKE) and answers, by first word."""
        words = []
        while b"\r\n\r\n" in self.conn.buf:
            head, _, self.conn.buf = self.conn.buf.partition(b"\r\n\r\n")
            words.append(head.split(b" ", 1)[0].decode("latin-1"))
        return words

    def _run(self):
        seq, ts, sleeping, resume_at, next_keepalive = 0, 0, False, 0.0, 0.0
        sock = self.conn.sock
        try:
            while not self.stop_all.is_set():
                now = time.monotonic()
                if (sleeping or now < resume_at) and now >= next_keepalive:
                    self.conn.send("OPTIONS", "*")
                    next_keepalive = now + self.keepalive
                elif not sleeping and now >= resume_at:
                    sock.sendall(rtp_frame(seq & 0xFFFF, ts & 0xFFFFFFFF, seq % 10 == 0))
                    seq, ts = seq + 1, ts + 100
                ready, _, _ = select.select([sock], [], [], 0.1)
                if ready:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise ConnectionError("closed")
                    self.conn.buf += chunk
                    for word in self._requests_from_server():
                        if word == "SLEEP":
                            sleeping, next_keepalive = True, 0.0
                            self.events.put("sleep")
                        elif word == "WAKE":
                            sleeping, resume_at = False, time.monotonic() + self.wake_delay
                            seq = seq - seq % 10 + 10  # a key frame first
                            self.events.put("wake")
        except OSError:
            self.events.put("broken")
            return
        self.events.put("stopped")

    def wait_for(self, event, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                if self.events.get(timeout=max(0.01, end - time.monotonic())) == event:
                    return True
            except queue.Empty:
                break
        return False

    def silence(self):
        """Stops sending anything at all; the connection stays open."""
        self.stop_all.set()
        self.thread.join(10)

    def close(self):
        self.silence()
        self.conn.close()


def make_clip(directory):
    path = os.path.join(directory, "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4",
                    "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline", "-g", "25", "-bf", "0",
                    "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", path],
                   check=True, timeout=60)
    return path


class Pusher:
    """rtsp-push (pusher's own RTSP client) in the background."""

    def __init__(self, port, clip, name="ch1-s1"):
        self.lines = queue.Queue()
        self.proc = subprocess.Popen([PUSH, "-u", "rtsp://127.0.0.1:%d/%s" % (port, name), "-i", clip, "-w", "320",
                                      "-h", "240", "-loop", "-user", SUPER, "-pwd", SUPER_PWD], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def wait_for(self, word, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                if self.lines.get(timeout=max(0.01, end - time.monotonic())) == word:
                    return True
            except queue.Empty:
                break
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def ffprobe_video(url, transport="tcp", timeout=30):
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                            "-show_entries", "stream=codec_name,width", "-of", "json", url],
                           capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {}, "ffprobe timed out"
    streams = json.loads(r.stdout or "{}").get("streams", [])
    return (streams[0] if streams else {}), r.stderr


class Flood:
    """count unauthenticated clients from outside addresses: half send OPTIONS
    every 10 s, half a request head at one byte a second. A client that is
    dropped connects again after a pause. One thread drives them all."""

    def __init__(self, port, count=150, sources=("127.0.0.2", "127.0.0.3", "127.0.0.4")):
        self.port, self.count, self.sources = port, count, sources
        self.stop = threading.Event()
        self.connects = 0
        self.drops = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self, i):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self.sources[i % len(self.sources)], 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.connects += 1
        return {"sock": s, "slow": i % 2 == 1, "next": time.monotonic(), "sent": 0, "cseq": 0}

    def _run(self):
        clients = [self._connect(i) for i in range(self.count)]
        retry = {}
        head = b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: " + b"x" * 3000
        while not self.stop.is_set():
            now = time.monotonic()
            for i, c in enumerate(clients):
                if c is None:
                    if now >= retry[i]:
                        clients[i] = self._connect(i)
                    continue
                try:
                    if now >= c["next"]:
                        if c["slow"]:
                            c["sock"].send(head[c["sent"] % len(head):][:1])
                            c["sent"] += 1
                            c["next"] = now + 1.0
                        else:
                            c["cseq"] += 1
                            c["sock"].send(b"OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % c["cseq"])
                            c["next"] = now + 10.0
                    data = c["sock"].recv(65536)
                    if data == b"":
                        raise ConnectionResetError()
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    c["sock"].close()
                    clients[i] = None
                    retry[i] = now + 0.5
                    self.drops += 1
            time.sleep(0.02)
        for c in clients:
            if c:
                c["sock"].close()

    def finish(self):
        self.stop.set()
        self.thread.join(10)


@needs(HAVE_RIVO, "rivo.exe is not built")
class IdleAndLimits(unittest.TestCase):
    """IdleTimeout 3 s, ConnectLimit 5, no authentication; a scripted pusher
    from this host feeds /live-s1."""
    IDLE = 3
    LIMIT = 5

    @classmethod
    def setUpClass(cls):
        cls.server = server({"AuthType": 0, "IdleTimeout": cls.IDLE, "ConnectLimit": cls.LIMIT})
        cls.port = cls.server.port
        cls.url = "rtsp://127.0.0.1:%d/live-s1" % cls.port
        cls.pusher = ScriptedPusher(cls.port, "live-s1")

    @classmethod
    def tearDownClass(cls):
        cls.pusher.close()
        cls.server.stop()

    def setUp(self):
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()
        # The server notices the closed connections before the next test.
        deadline = time.monotonic() + 10
        while self.server_sessions() > 1 and time.monotonic() < deadline:
            time.sleep(0.1)

    def server_sessions(self):
        before = len(self.server.output())
        self.server.command("stat")
        self.server.wait_output("Monitors=", start=before)
        text = self.server.output()[before:]
        return sum(1 for line in text.split("\r\n") if line[:1].isdigit() and "\t" in line)

    def conn(self, source=None):
        c = Conn(self.port, source)
        self.conns.append(c)
        return c

    def viewer(self, transport="RTP/AVP/TCP;unicast;interleaved=0-1", play=True):
        c = self.conn()
        self.assertEqual(200, c.request("DESCRIBE", self.url)[0])
        status, hdrs, _ = c.request("SETUP", self.url + "/trackID=1", ["Transport: " + transport])
        self.assertEqual(200, status)
        if play:
            self.assertEqual(200, c.request("PLAY", self.url, ["Session: " + hdrs["session"].split(";")[0]])[0])
        return c, hdrs

    def test_sessions_not_playing_end_after_the_idle_time(self):
        # Each idle time is taken from before its connection: it starts later.
        t_described = time.monotonic()
        described = self.conn()
        self.assertEqual(200, described.request("DESCRIBE", self.url)[0])
        t_paused = time.monotonic()
        paused, hdrs = self.viewer()
        self.assertEqual(200, paused.request("PAUSE", self.url, ["Session: " + hdrs["session"]])[0])
        for c, start in ((described, t_described), (paused, t_paused)):
            self.assertTrue(c.closed_within(self.IDLE + 5))
            self.assertGreater(time.monotonic() - start, self.IDLE - 1)

    def test_playing_viewers_stay_while_they_read_or_report(self):
        tcp, hdrs = self.viewer()
        self.assertIn(";timeout=%d" % self.IDLE, hdrs["session"], "the timeout a viewer must keep alive within")
        # Two UDP viewers: one sends receiver reports only, one nothing at all.
        udp = []
        for _ in range(2):
            rtp, rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET,
                                                                                        socket.SOCK_DGRAM)
            rtp.bind(("127.0.0.1", 0))
            rtcp.bind(("127.0.0.1", 0))
            c, h = self.viewer("RTP/AVP;unicast;client_port=%d-%d" % (rtp.getsockname()[1],
                                                                       rtp.getsockname()[1] + 1))
            server_rtcp = int(h["transport"].split("server_port=")[1].split("-")[1].split(";")[0])
            udp.append((c, rtp, rtcp, server_rtcp))
        reporter, silent = udp
        rr = bytes([0x80, 201, 0, 1]) + b"\x00\x00\x00\x07"  # RR without report blocks
        start = time.monotonic()
        silent_closed_at = None
        while time.monotonic() - start < self.IDLE + 3:
            reporter[2].sendto(rr, ("127.0.0.1", reporter[3]))
            self.assertGreater(tcp.frames_for(0.5), 0, "the TCP viewer is fed and stays")
            if silent_closed_at is None and silent[0].closed_within(0.3):
                silent_closed_at = time.monotonic() - start
        self.assertIsNotNone(silent_closed_at, "a UDP viewer that never reports is ended")
        self.assertGreater(silent_closed_at, self.IDLE - 1)
        self.assertFalse(reporter[0].closed_within(0.3), "receiver reports keep a UDP viewer")
        self.assertEqual(200, reporter[0].request("OPTIONS", "*")[0])
        for c, rtp, rtcp, _ in udp:
            rtp.close()
            rtcp.close()

    def test_udp_viewer_lives_with_its_keepalives_and_its_connection(self):
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rtp.close)
        rtp.bind(("127.0.0.1", 0))
        c, hdrs = self.viewer("RTP/AVP;unicast;client_port=%d-%d" % (rtp.getsockname()[1], rtp.getsockname()[1] + 1))
        session = hdrs["session"].split(";")[0]
        server_rtp = int(hdrs["transport"].split("server_port=")[1].split("-")[0])
        rtp.settimeout(5)
        self.assertTrue(rtp.recv(2048), "RTP over UDP")
        # Only keep-alives on the connection (no receiver report) for longer
        # than the idle limit: each refreshes the session and is answered.
        start = time.monotonic()
        methods = ("GET_PARAMETER", "SET_PARAMETER")
        n = 0
        while time.monotonic() - start < self.IDLE + 2:
            status, h, _ = c.request(methods[n % 2], self.url, ["Session: " + session])
            self.assertEqual((200, session), (status, h.get("session", "").split(";")[0]), methods[n % 2])
            n += 1
            self.assertFalse(c.closed_within(self.IDLE / 3.0), "a viewer that keeps alive stays")
        self.assertTrue(rtp.recv(2048), "still fed")
        # The session belongs to its connection: when that closes, the stream
        # stops and the port pair goes back.
        before = len(self.server.output())
        c.close()
        self.assertTrue(self.server.wait_output("FreePairPort(%d-%d)" % (server_rtp, server_rtp + 1), 10, before))
        rtp.settimeout(0.2)
        try:
            while rtp.recv(2048):
                pass  # what was on its way
        except socket.timeout:
            pass
        rtp.settimeout(1.0)
        self.assertRaises(socket.timeout, rtp.recv, 2048)

    def test_pusher_teardown_ends_its_viewers(self):
        pusher = ScriptedPusher(self.port, "td-s1")
        try:
            url = "rtsp://127.0.0.1:%d/td-s1" % self.port
            c = self.conn()
            self.assertEqual(200, c.request("DESCRIBE", url)[0])
            _, hdrs, _ = c.request("SETUP", url + "/trackID=1", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
            self.assertEqual(200, c.request("PLAY", url, ["Session: " + hdrs["session"].split(";")[0]])[0])
            self.assertGreater(c.frames_for(0.5), 0)
            pusher.silence()
            self.assertEqual(200, pusher.conn.request("TEARDOWN", url)[0])
            self.assertTrue(c.closed_within(5), "a viewer of a program torn down by its pusher is ended")
        finally:
            pusher.close()

    def test_limit_counts_neither_this_hosts_pushers_nor_spares_them_a_slot(self):
        viewers = [self.viewer()[0] for _ in range(self.LIMIT)]
        # LIMIT viewers and the pusher: there is room still (the pusher is not counted).
        guest = self.conn("127.0.0.2")
        self.assertEqual(200, guest.request("OPTIONS", "*")[0])
        viewers.append(self.viewer()[0])  # takes the guest's place: it never authenticated
        self.assertTrue(guest.closed_within(5))
        # Full of authenticated sessions: an outside client is turned away ...
        try:
            late = Conn(self.port, "127.0.0.2")
            self.conns.append(late)
            self.assertTrue(late.closed_within(5))
        except ConnectionResetError:
            pass  # reset before the connect call returned: turned away as well
        # ... this host's pusher is not.
        second = ScriptedPusher(self.port, "more-s1")
        try:
            c = self.conn()
            self.assertEqual(200, c.request("OPTIONS", "*")[0])
        finally:
            second.close()
        for v in viewers:
            self.assertGreater(v.frames_for(0.3), 0)


@needs(HAVE_RIVO, "rivo.exe is not built")
class WokenPusher(unittest.TestCase):
    """LiveTime 1 s; while asleep a keep-alive every 2 s (6 s of silence
    allowed); sleep after 1 s without viewers."""

    def test_keeps_the_sleeping_limit_until_media_come(self):
        srv = server({"AuthType": 0, "EnableLowEnergy": 1, "LowEnergyIdleTime": 1, "LiveTime": 1,
                      "PusherKeepAlive": 2})
        pusher = None
        try:
            pusher = ScriptedPusher(srv.port, "wake-s1", keepalive=1.9, wake_delay=8.0)
            self.assertTrue(pusher.wait_for("sleep", 15))
            c = Conn(srv.port)
            self.assertEqual(200, c.request("DESCRIBE", "rtsp://127.0.0.1:%d/wake-s1" % srv.port)[0])
            self.assertTrue(pusher.wait_for("wake", 5))
            # 8 s after WAKE with keep-alives only (longer than LiveTime
            # apart), then media: kept.
            self.assertFalse(pusher.wait_for("broken", 10), "a woken pusher is given time for its first media")
            self.assertIn("Prog(/wake-s1) end sleeping state.", srv.output())
            self.assertNotIn("Live Program Client", srv.output())
            # Once media came, the short limit is back.
            pusher.silence()
            self.assertTrue(pusher.conn.closed_within(6))
            c.close()
        finally:
            if pusher:
                pusher.close()
            srv.stop()


def wait_until(cond, timeout):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting")
        time.sleep(0.02)


def server_took_all(sock):
    """True when the server's end of this connection holds no unread byte
    (its receive queue in /proc/net/tcp is empty)."""
    mine, theirs = sock.getsockname(), sock.getpeername()
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if fields[1].endswith(":%04X" % theirs[1]) and fields[2].endswith(":%04X" % mine[1]):
                return int(fields[4].split(":")[1], 16) == 0
    return False


@needs(HAVE_RIVO, "rivo.exe is not built")
class Guessing(unittest.TestCase):
    """Wrong passwords from one address meet the rule every face of the device
    shares (tests/kit/logindamp.py): a few are checked at once, then one per
    turn of that address, however many connections ask. Counts what the
    guesser got against what the rule allows in the time it took."""

    def test_guesses_wait_for_the_turns_of_their_address(self):
        srv = server({"AuthType": 1})
        url = "rtsp://127.0.0.1:%d/ch1-s1" % srv.port
        bad = basic(SUPER, "guess")
        try:
            def attempt(auth, source):
                c = Conn(srv.port, source, timeout=60)
                c.send("DESCRIBE", url, [auth])
                return c

            def burst(source, n):
                """n guesses at once: (their answers, the seconds from the
                first send to the last answer)."""
                t0 = time.monotonic()
                conns = [attempt(bad, source) for _ in range(n)]
                codes = [c.answer(logindamp.HOLD_MS / 1000.0 + 30)[0] for c in conns]
                for c in conns:
                    c.close()
                return codes, time.monotonic() - t0

            # A pusher of this host (it needs no credentials), and a viewer of
            # the guessing address that logs in before the guessing starts.
            pusher = ScriptedPusher(srv.port, "ch1-s1")
            self.addCleanup(pusher.close)
            viewer = Conn(srv.port, "127.0.0.5", timeout=60)
            self.assertEqual(200, viewer.request("DESCRIBE", url, [basic(SUPER, SUPER_PWD)])[0])
            # A 403 ends the connection: the second guess sent with it is never looked at.
            c = Conn(srv.port, "127.0.0.5")
            c.send("DESCRIBE", url, [bad])
            c.send("DESCRIBE", url, [basic(SUPER, "guess2")])
            self.assertEqual(403, c.answer()[0])
            self.assertTrue(c.closed_within(5))
            c.close()
            # Parallel guesses; meanwhile another address logs in with the
            # right password.
            t0 = time.monotonic()
            conns = [attempt(bad, "127.0.0.5") for _ in range(logindamp.FREE + 2)]
            good = attempt(basic(SUPER, SUPER_PWD), "127.0.0.6")
            self.assertEqual(200, good.answer(60)[0], "another address logs in")
            good.close()
            codes = [c.answer(60)[0] for c in conns]
            span = time.monotonic() - t0
            for c in conns:
                c.close()
            self.assertEqual(codes, [403] * len(conns), "each guess was checked in its turn")
            self.assertLessEqual(1 + len(codes), logindamp.allowed(span))
            # The right password from the guessing address waits for its turn
            # like any other attempt there, and gets in.
            right = attempt(basic(SUPER, SUPER_PWD), "127.0.0.5")
            self.assertEqual(200, right.answer(60)[0])
            right.close()
            # A full queue of guesses: the viewer's later requests carry its
            # header along unchecked, and are answered at once (a held one
            # would find no place and be refused at the end of its hold).
            queued = [attempt(bad, "127.0.0.5") for _ in range(logindamp.LIMITS["WAITERS"] + 2)]
            for q in queued:
                wait_until(lambda: server_took_all(q.sock), 30)
            self.assertEqual(200, viewer.request("OPTIONS", url, [basic(SUPER, SUPER_PWD)])[0])
            codes = [q.answer(logindamp.HOLD_MS / 1000.0 + 30)[0] for q in queued]
            self.assertEqual(set(codes) - {403, 503}, set(), codes)
            self.assertIn(503, codes, "the guesses beyond the hold are refused unchecked")
            for q in queued:
                q.close()
            viewer.close()
            # This host is an address like any other: on a PC it is every
            # local program.
            codes, span = burst("127.0.0.1", logindamp.FREE + 3)
            self.assertEqual(codes, [403] * (logindamp.FREE + 3))
            self.assertLessEqual(len(codes), logindamp.allowed(span))
            out = srv.output()
            self.assertEqual(1, out.count("Login refused from 127.0.0.5:"), "logged once a minute")
            self.assertEqual(1, out.count("Login refused from 127.0.0.1:"))
            self.assertNotIn("guess", out)
            self.assertNotIn(SUPER_PWD, out)
        finally:
            srv.stop()


@needs(HAVE_RIVO, "rivo.exe is not built")
class OutsidePusher(unittest.TestCase):

    def test_challenge_lives_with_its_session(self):
        srv = server({})
        url = "rtsp://127.0.0.1:%d/ext-s1" % srv.port
        try:
            first = Conn(srv.port, "127.0.0.2")
            status, hdrs, _ = first.request("ANNOUNCE", url, ["Content-Type: application/sdp"], SDP.encode())
            self.assertEqual(401, status)
            # Many other pushers are challenged meanwhile.
            for i in range(80):
                c = Conn(srv.port, "127.0.0.3")
                self.assertEqual(401, c.request("ANNOUNCE", url + str(i), ["Content-Type: application/sdp"],
                                                SDP.encode())[0])
                c.close()
            status, _, _ = first.request("ANNOUNCE", url, ["Content-Type: application/sdp",
                                                           digest(SUPER, SUPER_PWD, hdrs["www-authenticate"],
                                                                  "ANNOUNCE", url)], SDP.encode())
            self.assertEqual(200, status, "the answer to its own challenge is taken")
            first.close()
        finally:
            srv.stop()


@needs(HAVE_PUSH, "rivo.exe, rtsp-push or ffmpeg missing")
class LivePushed(unittest.TestCase):
    """rtsp-push feeds /ch1-s1 of a server with Basic authentication and the
    default limits (ConnectLimit 100, IdleTimeout 30 s)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rivo-guard-clip-")
        cls.clip = make_clip(cls.tmp)
        cls.server = server({"CacheLimit": 5})
        cls.port = cls.server.port
        cls.pusher = Pusher(cls.port, cls.clip)
        if not cls.pusher.wait_for("playing", 15):
            cls.tearDownClass()
            raise RuntimeError("rtsp-push did not reach playing")

    @classmethod
    def tearDownClass(cls):
        cls.pusher.stop()
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def url(self, tail="", cred=True):
        return "rtsp://%s127.0.0.1:%d/ch1-s1%s" % ("%s:%s@" % (SUPER, SUPER_PWD) if cred else "", self.port, tail)

    def wait_key_frame(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            stream, _ = ffprobe_video(self.url())
            if stream.get("codec_name") == "h264":
                return
        self.fail("no playable stream")

    def test_stream_name_with_trailing_slash_or_query(self):
        self.wait_key_frame()
        for tail in ("/", "?token=abc&x=1", "/?token=abc"):
            for transport in ("tcp", "udp"):
                with self.subTest(tail=tail, transport=transport):
                    stream, err = ffprobe_video(self.url(tail), transport)
                    self.assertEqual(("h264", 320), (stream.get("codec_name"), stream.get("width")), err)

    def play(self, c, base):
        status, hdrs, _ = c.request("SETUP", base + "/trackID=1", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1",
                                                                   basic(SUPER, SUPER_PWD)])
        self.assertEqual(200, status)
        self.assertEqual(200, c.request("PLAY", base, ["Session: " + hdrs["session"].split(";")[0]])[0])
        self.assertGreater(c.frames_for(1.0), 0, "media after PLAY")

    def test_teardown_then_setup_and_describe_again_on_one_connection(self):
        base = self.url(cred=False)
        c = Conn(self.port)
        try:
            status, _, sdp = c.request("DESCRIBE", base, [basic(SUPER, SUPER_PWD)])
            self.assertEqual(200, status)
            self.assertEqual((200, sdp), c.request("DESCRIBE", base, [basic(SUPER, SUPER_PWD)])[::2])
            self.play(c, base)
            # A second DESCRIBE while playing is answered; the media go on.
            status, _, again = c.request("DESCRIBE", base, [basic(SUPER, SUPER_PWD)])
            self.assertEqual((200, sdp), (status, again))
            self.assertGreater(c.frames_for(0.5), 0)
            # Another program meanwhile: refused, the session stays.
            self.assertEqual(455, c.request("DESCRIBE", self.url("x", cred=False), [basic(SUPER, SUPER_PWD)])[0])
            self.assertEqual(200, c.request("TEARDOWN", base)[0])
            c.frames_for(0.3)  # frames that were on the way
            self.assertEqual(0, c.frames_for(0.5), "no media after TEARDOWN")
            # The connection stays; SETUP (authenticated) plays again.
            self.play(c, base)
        finally:
            c.close()
        # SETUP without DESCRIBE needs credentials like DESCRIBE.
        c = Conn(self.port)
        status, hdrs, _ = c.request("SETUP", base + "/trackID=1", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        self.assertEqual(401, status)
        c.close()

    def test_flood_of_unauthenticated_clients(self):
        self.wait_key_frame()
        flood = Flood(self.port)
        try:
            # The flood holds every slot and keeps coming back.
            deadline = time.monotonic() + 30
            while "Drop the oldest unauthenticated" not in self.server.output():
                self.assertLess(time.monotonic(), deadline, "the flood fills the server")
                time.sleep(0.2)
            served = 0
            for _ in range(5):
                stream, err = ffprobe_video(self.url())
                served += stream.get("codec_name") == "h264"
            self.assertEqual(5, served, "viewers are served during the flood")
            # This host's pusher starts again and publishes at once.
            cls = type(self)
            cls.pusher.stop()
            cls.pusher = Pusher(self.port, self.clip)
            t = time.monotonic()
            self.assertTrue(cls.pusher.wait_for("playing", 15), "the pusher publishes during the flood")
            self.assertLess(time.monotonic() - t, 15)
            self.wait_key_frame()
            self.assertGreater(flood.drops, 50, "the flood was pushed out and came back")
        finally:
            flood.finish()

    def test_slow_request_head_ends_its_connection(self):
        slow, quiet = Conn(self.port, "127.0.0.7"), Conn(self.port, "127.0.0.7")
        try:
            self.assertEqual(200, quiet.request("OPTIONS", "*")[0])
            head = b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: " + b"y" * 100
            start, closed = time.monotonic(), False
            for i in range(len(head)):
                try:
                    slow.sock.send(head[i:i + 1])
                except OSError:
                    closed = True
                    break
                if slow.closed_within(0.5):
                    closed = True
                    break
            took = time.monotonic() - start
            self.assertTrue(closed, "a head that never completes ends its connection")
            self.assertGreater(took, 4)
            self.assertLess(took, 9)
            self.assertEqual(200, quiet.request("OPTIONS", "*")[0], "an idle client has longer")
        finally:
            slow.close()
            quiet.close()

    def test_guid_file_stays_bounded(self):
        path = os.path.join(self.server.root, "opt/app/cfg/guid.dat")

        def register(guid):
            c = Conn(self.port)
            try:
                status, hdrs, _ = c.request("REGISTER", "rtsp://device/getname",
                                            ["Guid: " + guid, "UserAuth: " + user_auth(SUPER, SUPER_PWD)])
            finally:
                c.close()
            return status, hdrs.get("result")

        status, first = register("first-guid")
        self.assertEqual(200, status)
        names, refused = set(), 0
        for i in range(600):
            status, name = register("guid-%04d-%s" % (i, "x" * 20))
            if status == 200:
                names.add(name)
            else:
                self.assertEqual(501, status)
                refused += 1
                if refused > 3:
                    break
        self.assertGreater(refused, 0, "a full guid.dat hands out no new name")
        self.assertGreater(len(names), 50)
        self.assertLessEqual(os.path.getsize(path), 8191)
        size = os.path.getsize(path)
        for _ in range(3):
            self.assertEqual((200, first), register("first-guid"), "a known Guid keeps its name")
        self.assertEqual(size, os.path.getsize(path), "asking again does not grow the file")


if __name__ == "__main__":
    unittest.main(verbosity=2)
