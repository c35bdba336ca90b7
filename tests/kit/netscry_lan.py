"""The device tool's peers on the LAN rig (lanrig.py): netscry-cli on the
owner's PC, the search records a host sends and receives, and the
stranger's fakes of a device (an RTSP server that answers as a device would
without knowing the password, a relay to the real one), each keeping every
byte it was sent so a test can say what reached the stranger.

    with Lan() as lan, LanDevice(lan) as dev:
        r = cli(lan, "search", "--json")
        port = RecordPort(lan, "stranger")          # the stranger's UDP 24679
        port.send(boot_notice(ip=lan.ip("stranger")))
        with FakeRtsp(lan, "basic") as fake:        # stranger:8554
            cli(lan, "getcfg", "--ip", lan.ip("stranger"), ...)
            fake.received()                          # what the tool sent it
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading

import unittest

import lanrig
from lanrig import BLD, HOSTS, Lan, LanDevice, wait_for
from search_peer import LAYOUT, record

CLI = os.path.join(BLD, "netscry", "cli", "netscry-cli")
MAC = "00:00:5e:00:53:01"  # NETWORK MacAddr of the default configuration
MAC_KEY = MAC.replace(":", "-")
SEARCHD_CFG = "/opt/app/cfg/searchd.cfg"
DEVICE_PORT, TOOL_PORT = 24678, 24679
USER, PASSWORD = "admin", "admin"  # SuperUser of the default configuration


def need(*paths):
    """A missing program fails the test: nothing here passes without it."""
    missing = [p for p in paths if not (os.path.exists(p) if os.path.isabs(p) else shutil.which(p))]
    if missing:
        raise AssertionError("missing: " + ", ".join(missing))


def cli(lan, *args, password=PASSWORD, timeout=180, host="pc"):
    """netscry-cli on the PC (NETSCRY_PASSWORD carries the password)."""
    env = dict(os.environ, NETSCRY_PASSWORD=password)
    return subprocess.run(lan.argv(host, [CLI] + [str(a) for a in args]), capture_output=True, text=True,
                          timeout=timeout, env=env)


def field(data, name):
    off, size = LAYOUT[name]
    raw = data[off:off + size]
    return raw.split(b"\0")[0].decode(errors="replace")


def status(data):
    return struct.unpack_from("<ii", data)  # (command, status)


def refusal(data):
    """(Refusal kind, Reason) of a device's answer to a settings command."""
    return data[420], data[421:520].split(b"\0")[0].decode(errors="replace")


def boot_notice(ip, mac=MAC, port="8554", name="ipcam"):
    """A boot notice as the device sends it, naming ip."""
    return record(command=1, status=2, Version="2.3.1.2", Name=name, Interface="eth0", MAC=mac, IP=ip,
                  NetMask="255.255.255.0", GateWay="192.0.2.1", DataPort=port, HttpPort="8080", SoftwareType=1,
                  InsideVersion=4)


def answer(ip, mac=MAC, port="8554", name="ipcam"):
    """A search answer as the device sends it."""
    rec = bytearray(boot_notice(ip, mac, port, name))
    struct.pack_into("<i", rec, 4, 1)
    return bytes(rec)


class RecordPort:
    """A UDP socket of host on the tool's port (or another): keeps (sender,
    bytes) of every datagram it gets; sends records from that port."""

    def __init__(self, lan, host, port=TOOL_PORT, source="0.0.0.0"):
        self.lan = lan
        self.sock = lan.udp(host, (source, port))
        self.records = []
        self.lock = threading.Lock()
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.closed:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if self.closed:
                return
            with self.lock:
                self.records.append((peer[0], data))

    def send(self, data, to="255.255.255.255", port=DEVICE_PORT):
        self.sock.sendto(data, (to, port))

    def got(self, command=None, stat=None):
        with self.lock:
            return [(who, d) for who, d in self.records if len(d) >= 8 and
                    (command is None or status(d)[0] == command) and (stat is None or status(d)[1] == stat)]

    def close(self):
        # The reader leaves its recvfrom first: until then the port stays taken.
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.join(30)
        self.sock.close()


class _Server:
    """A TCP listener of host:port; handle(conn, sink) serves one connection;
    every byte a client sent is kept in .data."""

    def __init__(self, lan, host, port):
        with lan.on(host):
            self.srv = socket.socket()
            self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.srv.bind(("0.0.0.0", port))
            self.srv.listen(16)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.connections = 0
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()

    def close(self):
        self.stopped = True
        try:
            self.srv.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.srv.close()

    def keep(self, b):
        with self.lock:
            self.data += b

    def received(self):
        with self.lock:
            return bytes(self.data)

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.handle(conn)
        except OSError:
            pass
        finally:
            conn.close()


def _requests(conn, keep):
    """The RTSP requests on a connection: (head lines, body)."""
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            d = conn.recv(65536)
            if not d:
                return
            keep(d)
            buf += d
        head, _, buf = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        n = 0
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                n = int(v.strip())
        while len(buf) < n:
            d = conn.recv(65536)
            if not d:
                return
            keep(d)
            buf += d
        body, buf = buf[:n], buf[n:]
        yield lines, body


class FakeRtsp(_Server):
    """The stranger's RTSP server on port 8554, answering as a device that
    does not know the password:
      open        200 to everything, a configuration text included
      basic       401 with a Basic challenge (asks for the password itself)
      digest      401 with a Digest challenge of old firmware (no qop)
      digest-qop  401 with a mutual Digest challenge, then 200 without proof
      wrong-proof the same, with an Authentication-Info that proves nothing
    """

    CONFIG = b"[MAIN]\nVersion=9.9.9\nFtpPort=2121\nFtpRoot=/ftproot/\n[USERS]\nSuperUser=admin\n"

    def __init__(self, lan, mode, host="stranger", port=8554):
        self.mode = mode
        super().__init__(lan, host, port)

    def handle(self, conn):
        for lines, _body in _requests(conn, self.keep):
            method = lines[0].split(" ")[0]
            cseq = "0"
            authorized = False
            for line in lines[1:]:
                k, _, v = line.partition(":")
                if k.strip().lower() == "cseq":
                    cseq = v.strip()
                if k.strip().lower() == "authorization":
                    authorized = True
            head = "RTSP/1.0 %s\r\nCSeq: %s\r\n"
            body = b""
            if self.mode != "open" and not authorized:
                challenge = {
                    "basic": 'Basic realm="RIVO"',
                    "digest": 'Digest realm="RIVO", nonce="0123456789abcdef"',
                }.get(self.mode, 'Digest realm="RIVO", nonce="0123456789abcdef", qop="auth", algorithm=MD5')
                text = head % ("401 Unauthorized", cseq) + "WWW-Authenticate: %s\r\n" % challenge
            else:
                text = head % ("200 OK", cseq)
                if self.mode == "wrong-proof":
                    text += 'Authentication-Info: rspauth="00000000000000000000000000000000", qop=auth, ' \
                            'nc=00000001, cnonce="x"\r\n'
                if method in ("GETCFGDIRECT", "DESCRIBE"):
                    body = self.CONFIG if method == "GETCFGDIRECT" else (
                        b"v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                        b"a=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n")
            text += "Content-Length: %d\r\n\r\n" % len(body)
            conn.sendall(text.encode() + body)


class Relay(_Server):
    """The stranger passing a port on to the real device (a man in the
    middle): every byte the tool sent is kept."""

    def __init__(self, lan, port, to=(HOSTS["camera"], None), host="stranger"):
        self.lan = lan
        self.to = (to[0], to[1] or port)
        self.host = host
        super().__init__(lan, host, port)

    def handle(self, conn):
        up = self.lan.connect(self.host, self.to, 30)

        def down():
            try:
                while True:
                    d = up.recv(65536)
                    if not d:
                        break
                    conn.sendall(d)
            except OSError:
                pass
            finally:
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=down, daemon=True)
        t.start()
        try:
            while True:
                d = conn.recv(65536)
                if not d:
                    break
                self.keep(d)
                up.sendall(d)
        finally:
            try:
                up.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            t.join(30)
            up.close()


class Listener(_Server):
    """A port of host that takes connections and keeps what they send (a
    stranger's FTP port, say), answering nothing but an FTP greeting."""

    def __init__(self, lan, host, port, greeting=b"220 ready\r\n"):
        self.greeting = greeting
        super().__init__(lan, host, port)

    def handle(self, conn):
        conn.sendall(self.greeting)
        while True:
            d = conn.recv(65536)
            if not d:
                return
            self.keep(d)
            if d.startswith(b"USER"):
                conn.sendall(b"331 password\r\n")
            elif d.startswith(b"PASS"):
                conn.sendall(b"230 ok\r\n")
            else:
                conn.sendall(b"200 ok\r\n")


def leaks(data, user=USER, password=PASSWORD):
    """What of the super user's credentials lies in bytes a stranger got:
    the UserAuth token header, a Basic password, the password in clear."""
    import base64
    found = []
    text = data.decode("latin-1")
    if "userauth" in text.lower():
        found.append("a UserAuth header")
    if "authorization: basic" in text.lower():
        found.append("a Basic password")
    if base64.b64encode(("%s:%s" % (user, password)).encode()).decode() in text:
        found.append("the password in Base64")
    if ("PASS " + password) in text:
        found.append("the FTP password")
    return found


FLOOD = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = bytes.fromhex(sys.argv[2])
to = (sys.argv[1], 24678)
s.setblocking(False)
n = 0
print("flooding", flush=True)
# Until the test closes stdin: it looks between bursts.
import select
while True:
    for _ in range(2000):
        try:
            s.sendto(data, to)
            n += 1
        except BlockingIOError:
            pass
    r, _, _ = select.select([sys.stdin], [], [], 0)
    if r:
        break
print(n, flush=True)
"""


class Flood:
    """The stranger sending one datagram to the device as fast as it can,
    until stopped; .stop() gives how many it sent."""

    def __init__(self, lan, data, to=HOSTS["camera"], host="stranger"):
        self.proc = lan.popen(host, [sys.executable, "-u", "-c", FLOOD, to, data.hex()], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "flooding":
            raise AssertionError("the flood did not start")

    def stop(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.close()
        n = int(self.proc.stdout.readline().strip() or 0)
        self.proc.wait(60)
        return n


NEEDED = [CLI, os.path.join(BLD, "netscry", "responder", "searchd"), os.path.join(BLD, "rivo", "rivo.exe"),
          os.path.join(BLD, "doduru2", "pusher"), os.path.join(BLD, "tools", "moru-ini")]


class LanCase(unittest.TestCase):
    """A LAN with the device booted for the tests of a class (their own
    device: a class changes nothing that another one sees)."""
    cfg = ()
    ini = ()
    stranger_addrs = 0  # the stranger's extra addresses (Lan.forged)

    @classmethod
    def setUpClass(cls):
        need(*NEEDED)
        cls.lan = Lan(stranger_addrs=cls.stranger_addrs).__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=list(cls.cfg), ini=list(cls.ini)).__enter__()
            # Records are taken once pusher serves its queue: the boot notice says so.
            wait_for(lambda: "searchd: boot notice sent" in cls.dev.output(), 120, "the boot notice")
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def device(self, *args, **kw):
        """A netscry-cli command for the device at its LAN address."""
        return cli(self.lan, *args, "--ip", HOSTS["camera"], "--port", self.dev.rtsp_port, "--user", USER, **kw)

    def searchd_lines(self):
        """searchd's lines in the device's start.log."""
        return [l for l in self.dev.log().splitlines() if " searchd: " in l]

    def port(self, host, port=TOOL_PORT, source="0.0.0.0"):
        """A record port of host (from one of its addresses), closed after the test."""
        p = RecordPort(self.lan, host, port, source)
        self.addCleanup(p.close)
        return p
