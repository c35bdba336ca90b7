#!/usr/bin/python3
"""rivo.exe's HTTP proxy with real peers: python's http.server is the web
server behind it, curl the browser. Files come through byte for byte; a
connection that stays silent is closed after 3 to 4 s; a head naming the
tunnel type is the server's own (RTSP over HTTP through the proxy), unless
the type comes only after byte 4095; with the web server not answering the
connect, curl gets an empty reply after about 2 s while the listener serves
others; 200 connections at once are survived. Relays busy with an answer of
the web server are kept: the 33rd of one address gets 503; relays that wait
on their client (idle keep-alive connections, heads and
bodies that do not come, clients that send requests ahead and do not read)
give way to new ones, and end on their own when a head, a stalled body or an
idle keep-alive connection passes its limit; an address that holds fewer
relays takes the oldest of the address that holds the most."""
import hashlib
import os
import re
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
from rivo_kit import free_port, wait_listening  # noqa: E402
from http_tunnel_e2e import TYPE, Conn, b64, get_head, post_head  # noqa: E402
KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit")
sys.path.insert(0, KIT)
from needs import needs  # noqa: E402

HAVE = shutil.which("curl") is not None


def start_web(root):
    """The web server on a free port serving root: (process, port); the
    PROXY lines it got are in root + ".lines"."""
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(KIT, "proxied_web.py"), str(port), root, root + ".lines"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(port, proc):
        proc.kill()
        raise RuntimeError("http.server did not listen")
    return proc, port


def proxy_server(target_port):
    """rivo.exe with the proxy on a port of its own, relaying to target_port:
    (server, RTSP port, proxy port)."""
    port, proxy = free_port(), free_port()
    cfg = ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nLogFile=0\nEnableHttpProxy=1\n"
           "HttpProxyListenPort=%d\nHttpProxyTargetIp=127.0.0.1\nHttpProxyTargetPort=%d\n"
           "[USERS]\nSuperUser=admin\nSuperPwd=adminpw\nNumUsers=0\n" % (port, proxy, target_port))
    server = rivo_kit.Server(cfg, port, prefix="rivo-proxy-e2e-")
    if not wait_listening(proxy, server.proc):
        out = server.output()
        server.stop()
        raise RuntimeError("the proxy did not listen:\n" + out)
    return server, port, proxy


def curl(url, timeout=60, extra=()):
    return subprocess.run(["curl", "-s", "-o", "-", "--max-time", str(timeout)] + list(extra) + [url],
                          capture_output=True, timeout=timeout + 30)


@needs(HAVE, "curl missing")
class Proxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web_root = tempfile.mkdtemp(prefix="rivo-proxy-web-")
        with open(os.path.join(cls.web_root, "hello.txt"), "wb") as f:
            f.write(b"hello from the web server\n")
        cls.big = os.urandom(20 * 1024 * 1024)
        with open(os.path.join(cls.web_root, "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.web, cls.web_port = start_web(cls.web_root)
        try:
            cls.server, cls.port, cls.proxy = proxy_server(cls.web_port)
        except Exception:
            cls.web.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.web.kill()
        cls.web.wait()
        shutil.rmtree(cls.web_root, ignore_errors=True)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.proxy, path)

    def test_files_come_through_byte_for_byte(self):
        r = curl(self.url("hello.txt"))
        self.assertEqual((r.returncode, r.stdout), (0, b"hello from the web server\n"))
        r = curl(self.url("big.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.big).hexdigest())

    def test_the_web_server_learns_the_client(self):
        s = connect_from("127.0.0.5", self.proxy)
        try:
            s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
            self.assertEqual(read_head(s), "HTTP/1.0 200 OK")
            port = s.getsockname()[1]
        finally:
            s.close()
        with open(self.web_root + ".lines", "rb") as f:
            lines = f.read().split(b"\r\n")
        self.assertIn(("PROXY TCP4 127.0.0.5 127.0.0.1 %d %d" % (port, self.proxy)).encode(), lines)

    def test_silent_client_is_closed_after_three_to_four_seconds(self):
        start = time.monotonic()  # before the connection: the relay's time starts later
        c = socket.create_connection(("127.0.0.1", self.proxy), timeout=10)
        try:
            self.assertEqual(c.recv(100), b"")
            self.assertGreaterEqual(time.monotonic() - start, 2.9)  # closed, within the socket's time limit
        finally:
            c.close()

    def test_tunnel_through_the_proxy(self):
        g = Conn(self.proxy)
        p = Conn(self.proxy)
        try:
            g.send(get_head("viaproxy"))
            status, hdrs, _ = g.head()
            self.assertEqual((status, hdrs.get("content-type")), ("HTTP/1.1 200 OK", TYPE))
            p.send(post_head("viaproxy") + b64("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n"))
            self.assertEqual(g.head()[1].get("cseq"), "5")
        finally:
            g.close()
            p.close()

    def test_tunnel_type_after_byte_4095_is_relayed(self):
        head = "GET /hello.txt HTTP/1.0\r\nX-Pad: %s\r\nAccept: %s\r\nx-sessioncookie: late\r\n\r\n" % (
            "p" * 4100, TYPE)
        c = Conn(self.proxy)
        try:
            c.send(head)
            status, hdrs, _ = c.head(timeout=10)
            self.assertEqual(status.split(" ", 1)[1], "200 OK")
            self.assertTrue(hdrs.get("server", "").startswith("SimpleHTTP"), hdrs)
        finally:
            c.close()

    def test_two_hundred_connections_leave_the_server_serving(self):
        socks = []
        try:
            for _ in range(200):
                socks.append(socket.create_connection(("127.0.0.1", self.proxy), timeout=10))
            # One address has 16 places of the pending table: the oldest give way.
            closed = set()
            deadline = time.monotonic() + 20
            while len(closed) < 200 - 128 and time.monotonic() < deadline:
                ready, _, _ = select.select([x for x in socks if x not in closed], [], [], 0.5)
                for x in ready:
                    try:
                        if x.recv(1) == b"":
                            closed.add(x)
                    except OSError:
                        closed.add(x)
            self.assertGreaterEqual(len(closed), 200 - 128)
            # The RTSP port answers meanwhile, and the web through the proxy
            # once the silent ones have gone.
            rtsp = rivo_kit.Client(self.port)
            try:
                r = rtsp.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            finally:
                rtsp.close()
            self.assertEqual(r.status, "RTSP/1.0 200 OK")
        finally:
            for s in socks:
                s.close()
        self.assertTrue(self.web_served_again())

    def web_served_again(self, timeout=30):
        """True once curl gets hello.txt through the proxy (after a test that
        filled its tables, once the server has seen those connections go)."""
        deadline = time.monotonic() + timeout
        while True:
            r = curl(self.url("hello.txt"), timeout=10)
            if r.returncode == 0 and r.stdout == b"hello from the web server\n":
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)


def connect_from(source, port, timeout=30):
    """A connection to the proxy from the loopback address source."""
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_head(sock, timeout=30):
    """The status line of the next answer on sock ("" when it closes first)."""
    sock.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return ""
        if not data:
            return ""
        buf += data
    return buf.split(b"\r\n", 1)[0].decode("latin-1")


def closed_within(sock, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


class RelayLimit(unittest.TestCase):
    """A proxy of its own whose target is a socket of the test that accepts
    and never answers: every relay the server runs shows as a connection the
    test holds, busy with the answer its client waits for."""

    REQUEST = b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"

    def setUp(self):
        self.target = socket.socket()
        self.target.bind(("127.0.0.1", 0))
        self.target.listen(128)
        self.target.settimeout(1)
        self.server, self.port, self.proxy = proxy_server(self.target.getsockname()[1])
        self.held = []
        self.clients = []

    def tearDown(self):
        for s in self.held + self.clients:
            s.close()
        self.server.stop()
        self.target.close()

    def accept_relays(self, count, timeout=60):
        """True once count more relays have connected to the target."""
        want = len(self.held) + count
        deadline = time.monotonic() + timeout
        while len(self.held) < want and time.monotonic() < deadline:
            try:
                self.held.append(self.target.accept()[0])
            except socket.timeout:
                pass
        return len(self.held) >= want

    def busy(self, source, count):
        for _ in range(count):
            s = connect_from(source, self.proxy)
            s.sendall(self.REQUEST)
            self.clients.append(s)
        self.assertTrue(self.accept_relays(count), self.server.output()[-3000:])

    def refused(self, source):
        s = connect_from(source, self.proxy)
        try:
            s.sendall(self.REQUEST)
            return read_head(s)
        finally:
            s.close()

    def test_busy_relays_are_kept_and_shared_between_addresses(self):
        self.busy("127.0.0.1", 32)
        self.assertEqual("HTTP/1.1 503 Service Unavailable", self.refused("127.0.0.1"))
        # Another address has places of its own, up to 64 relays in all.
        self.busy("127.0.0.2", 32)
        # A third address takes places from those that hold more, the oldest
        # first, until they hold no more than it would: then 503.
        third = 0
        while True:
            c = connect_from("127.0.0.3", self.proxy)
            self.clients.append(c)
            c.sendall(self.REQUEST)
            if self.accept_relays(1, timeout=5):
                third += 1
                continue
            self.assertEqual("HTTP/1.1 503 Service Unavailable", read_head(c))
            break
        self.assertIn(third, (21, 22), self.server.output()[-3000:])
        self.assertTrue(self.server.wait_output("a relay of the address that holds the most (sock=", 10))
        # The oldest relays went: the first clients of 127.0.0.1 were closed.
        self.assertTrue(closed_within(self.clients[0], 10))
        self.assertFalse(closed_within(self.clients[31], 0.2))
        # Once both sides of relays have gone, their places are free again
        # (the server notices within a poll round).
        for s in self.clients[-9:-1] + self.held[-8:]:
            s.close()
        self.clients, self.held = self.clients[:-9] + self.clients[-1:], self.held[:-8]
        deadline = time.monotonic() + 30
        relayed = False
        while not relayed and time.monotonic() < deadline:
            c = connect_from("127.0.0.3", self.proxy)
            self.clients.append(c)
            c.sendall(self.REQUEST)
            relayed = self.accept_relays(1, timeout=2)
        self.assertTrue(relayed, self.server.output()[-3000:])

    def test_relays_whose_client_does_not_read_give_way(self):
        # 32 clients of one address send requests ahead and never read; the
        # web server answers with more than a client takes, and stops reading
        # while its answer waits (as lighttpd does). The relays wait for the
        # rest of the answers, but it is their clients that do not take them.
        ahead = self.REQUEST * 8
        for _ in range(32):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.connect(("127.0.0.1", self.proxy))
            s.sendall(ahead)
            self.clients.append(s)
        self.assertTrue(self.accept_relays(32), self.server.output()[-3000:])
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + b"x" * 8388608

        def serve(sock):
            try:
                sock.settimeout(120)
                sock.recv(4096)
                sock.sendall(answer)
            except OSError:
                pass
        for h in self.held:
            threading.Thread(target=serve, args=(h,), daemon=True).start()
        # The same address's next client: a relay that waits on its client
        # gives way once its answer piles up.
        deadline = time.monotonic() + 60
        relayed = False
        while not relayed and time.monotonic() < deadline:
            c = connect_from("127.0.0.1", self.proxy)
            self.clients.append(c)
            c.sendall(self.REQUEST)
            relayed = self.accept_relays(1, timeout=2)
        self.assertTrue(relayed, self.server.output()[-3000:])
        self.assertTrue(self.server.wait_output("a relay waiting on its client (sock=", 10))

    def test_relays_waiting_on_their_client_give_way(self):
        # 64 connections whose client owes bytes: heads and bodies under way.
        owing = [b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ", b"POST /onvif/device_service HTTP/1.1\r\n"
                 b"Host: x\r\nContent-Length: 1000\r\n\r\n<s:Envelope"]
        slow = []
        for i in range(64):
            # Heads from four addresses (16 of each may wait for their first
            # request), bodies from one.
            s = connect_from("127.0.0.%d" % (2 + i % 4) if i % 2 == 0 else "127.0.0.6", self.proxy)
            s.sendall(owing[i % 2])
            slow.append(s)
        self.clients += slow
        # The first head waits up to 3 s in the pending table, then is relayed.
        self.assertTrue(self.accept_relays(64, timeout=60), self.server.output()[-3000:])
        # New clients get relays, the longest waiting ones give way.
        for _ in range(8):
            self.busy("127.0.0.1", 1)
        self.assertTrue(self.server.wait_output("a relay waiting on its client (sock=", 10))
        gone = sum(1 for s in slow if closed_within(s, 0.2))
        self.assertGreaterEqual(gone, 8)

    def test_limits_end_heads_bodies_and_idle_connections(self):
        trickle = connect_from("127.0.0.1", self.proxy)
        stalled = connect_from("127.0.0.1", self.proxy)
        self.clients += [trickle, stalled]
        trickle.sendall(b"GET /hello.txt HTTP/1.1\r\n")
        stalled.sendall(b"POST /cgi-bin/cfgupload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")
        self.assertTrue(self.accept_relays(2), self.server.output()[-3000:])
        # The web server answers the idle one's request; it then waits.
        idle = connect_from("127.0.0.1", self.proxy)
        self.clients.append(idle)
        idle.sendall(self.REQUEST)
        self.assertTrue(self.accept_relays(1))
        web = self.held[-1]
        web.settimeout(10)
        self.assertIn(b"GET /hello.txt", web.recv(4096))
        web.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        self.assertEqual("HTTP/1.1 200 OK", read_head(idle))
        # The trickling head goes on a header line every second, but must be
        # done within 10 s.
        deadline = time.monotonic() + 60
        ended = set()
        while len(ended) < 3 and time.monotonic() < deadline:
            if trickle not in ended:
                try:
                    trickle.sendall(b"X-A: b\r\n")
                except OSError:
                    ended.add(trickle)
            for s in (trickle, stalled, idle):
                if s not in ended and closed_within(s, 0.3):
                    ended.add(s)
        self.assertEqual(3, len(ended), self.server.output()[-3000:])
        out = self.server.output()
        for why in ("request head not complete within 10 s", "request body stalled for 10 s",
                    "idle between requests for 15 s"):
            self.assertTrue(re.search(r"ProxyRelay\(sock=\d+\): %s; ended" % re.escape(why), out) or
                            "%s; ended (and " % why in out, why)


@needs(HAVE, "curl missing")
class ProxyTargetDown(unittest.TestCase):
    """A web server whose accept queue is full: connects to it hang."""

    @classmethod
    def setUpClass(cls):
        cls.dead = socket.socket()
        cls.dead.bind(("127.0.0.1", 0))
        cls.dead.listen(0)
        cls.fill = []
        # Fill the accept queue (never accepted): further SYNs are dropped.
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(cls.dead.getsockname())
            cls.fill.append(s)
        cls.server, cls.port, cls.proxy = proxy_server(cls.dead.getsockname()[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        for s in cls.fill:
            s.close()
        cls.dead.close()

    def test_client_closed_after_the_connect_fails_and_others_served_meanwhile(self):
        start = time.monotonic()
        proc = subprocess.Popen(["curl", "-s", "--max-time", "30", "http://127.0.0.1:%d/x" % self.proxy],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(self.server.wait_output("HttpProxyServer accept(", timeout=10))
            g = Conn(self.proxy)
            try:
                g.send(get_head("meanwhile"))
                self.assertEqual(g.head()[0], "HTTP/1.1 200 OK")
                self.assertIsNone(proc.poll())  # the relay still waits for its connect
            finally:
                g.close()
            self.assertEqual(proc.wait(timeout=30), 52)  # empty reply
            self.assertGreater(time.monotonic() - start, 1.5)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
