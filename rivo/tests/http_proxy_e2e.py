#!/usr/bin/python3
"""rivo.exe's HTTP proxy with real peers: python's http.server is the web
server behind it, curl the browser. Files come through byte for byte; a
connection that stays silent is closed after 3 to 4 s; a head naming the
tunnel type is the server's own (RTSP over HTTP through the proxy), unless
the type comes only after byte 4095; with the web server not answering the
connect, curl gets an empty reply after about 2 s while the listener serves
others; 200 connections at once are survived; a 65th relay gets 503."""
import hashlib
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivo_kit  # noqa: E402
from rivo_kit import free_port, wait_listening  # noqa: E402
from http_tunnel_e2e import TYPE, Conn, b64, get_head, post_head  # noqa: E402

HAVE = shutil.which("curl") is not None


def start_web(root):
    """python3 -m http.server on a free port serving root: (process, port)."""
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.1",
                             "--directory", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


@unittest.skipUnless(HAVE, "curl missing")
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

    def test_silent_client_is_closed_after_three_to_four_seconds(self):
        start = time.monotonic()  # before the connection: the relay's time starts later
        c = socket.create_connection(("127.0.0.1", self.proxy), timeout=10)
        try:
            self.assertEqual(c.recv(100), b"")
            self.assertGreaterEqual(time.monotonic() - start, 2.9)
            self.assertLess(time.monotonic() - start, 10)  # 3 to 4 s; a busy machine adds to it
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
            # The pending table holds 128: the others are closed at once.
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


class RelayLimit(unittest.TestCase):
    """A proxy of its own whose target is a socket of the test: every relay
    the server runs shows as a connection the test accepted and holds, so
    the 65th is asked for only once 64 surely run, and no other case sees
    these relays."""

    def setUp(self):
        self.target = socket.socket()
        self.target.bind(("127.0.0.1", 0))
        self.target.listen(128)
        self.target.settimeout(1)
        self.server, self.port, self.proxy = proxy_server(self.target.getsockname()[1])
        self.held = []

    def tearDown(self):
        for s in self.held:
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

    def test_sixty_fifth_relay_gets_503(self):
        # A head of more than 4095 bytes is relayed at once (no tunnel type in it).
        part = ("GET /hello.txt HTTP/1.1\r\nHost: x\r\nX-Pad: %s" % ("q" * 4100)).encode()
        socks = []
        try:
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", self.proxy), timeout=10)
                s.sendall(part)
                socks.append(s)
            self.assertTrue(self.accept_relays(64), self.server.output())
            extra = Conn(self.proxy, timeout=30)
            try:
                extra.send(part)
                self.assertEqual(extra.head(timeout=30)[0], "HTTP/1.1 503 Service Unavailable")
            finally:
                extra.close()
        finally:
            for s in socks:
                s.close()
        # Once both sides of the relays have gone, their places are free again
        # (the server notices within a poll round).
        for s in self.held:
            s.close()
        self.held = []
        deadline = time.monotonic() + 30
        relayed = False
        while not relayed and time.monotonic() < deadline:
            c = Conn(self.proxy, timeout=30)
            try:
                c.send(part)
                relayed = self.accept_relays(1, timeout=2)
            finally:
                c.close()
        self.assertTrue(relayed, self.server.output())


@unittest.skipUnless(HAVE, "curl missing")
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
            self.assertLess(time.monotonic() - start, 10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
