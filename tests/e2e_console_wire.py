#!/usr/bin/python3
"""libmoru's debug console over the wire, driven by real telnet clients
(socat, busybox telnet) against a small host program with stub "push"
commands: the password prompt, wrong passwords (answered after a pause, the
third one closes), the banner, a kick-out naming the newcomer's address and
port, HoldCli's "still alive" refusal, a newcomer that has not logged in
kicking nobody and locking nobody out (the oldest waiting login gives way),
the login's own time limit, a 200 KB line, Control-C, the log copied into the session,
and a taken port refused at start. Fails when socat or busybox is missing."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
from needs import needs  # noqa: E402

BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build")
HOST = os.path.join(BIN, "common", "util", "tests", "moru_cli_host")
# openssl passwd -6 -salt abcdefgh secret
HASH = "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG."
PWD = b"secret"
BANNER_END = b"(type 'mode char' to turn on character mode)\r\n\r\n$->"
WAIT = 30  # upper bound of every wait; the waits end as soon as the text is there


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peer:
    """A client process talking to the console: what it printed, collected by a thread."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.buf = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            data = self.proc.stdout.read1(65536)
            if not data:
                return
            with self.lock:
                self.buf += data

    def text(self):
        with self.lock:
            return self.buf

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait_for(self, data, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if data in self.text():
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return data in self.text()
            time.sleep(0.02)
        return data in self.text()

    def wait_closed(self, timeout=WAIT):
        try:
            self.proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def login(self, pwd=PWD):
        if not self.wait_for(b"Password: "):
            return False
        self.send(pwd + b"\r\n")
        return self.wait_for(BANNER_END)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


def socat(port, source_port=None):
    target = "TCP:127.0.0.1:%d" % port
    if source_port:
        target += ",bind=127.0.0.1:%d" % source_port
    return Peer(["socat", "-t", "2", "-", target])


@needs(shutil.which("socat") and os.access(HOST, os.X_OK), "socat or the console host missing")
class ConsoleWire(unittest.TestCase):
    def setUp(self):
        self.peers = []
        self.log = tempfile.TemporaryFile()
        for _ in range(20):  # another test may take the probed port first
            self.port = free_port()
            self.host = subprocess.Popen([HOST, "127.0.0.1", str(self.port), HASH], stdin=subprocess.PIPE,
                                         stdout=self.log, stderr=subprocess.STDOUT)
            if self.wait_log(b"READY", b"START FAILED"):
                return
            self.host.wait()
        self.fail("the console host did not start")

    def tearDown(self):
        for p in self.peers:
            p.close()
        if self.host.poll() is None:
            self.host.stdin.close()
            try:
                self.host.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
                self.fail("cli_stop did not return")
        self.assertIn(b"STOPPED", self.host_log())
        self.log.close()

    def host_log(self):
        self.log.seek(0)
        return self.log.read()

    def wait_log(self, good, bad=None, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.host_log()
            if good in out:
                return True
            if (bad and bad in out) or self.host.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def client(self, source_port=None):
        p = socat(self.port, source_port)
        self.peers.append(p)
        return p

    def test_password_prompt_pause_and_banner(self):
        a = self.client()
        self.assertTrue(a.wait_for(b"Password: "))
        self.assertFalse(a.text().startswith(b"\r\nWelcome"))
        t0 = time.monotonic()
        a.send(b"nope\r\n")
        self.assertTrue(a.wait_for(b"\r\nWrong password.\r\nPassword: "))
        self.assertGreaterEqual(time.monotonic() - t0, 0.9)
        a.send(PWD + b"\r\n")
        self.assertTrue(a.wait_for(BANNER_END))
        self.assertIn(b"Welcome to cli system, type HELP or ? for help", a.text())
        self.assertNotIn(b"nope", a.text())
        self.assertNotIn(PWD, a.text())
        self.assertNotIn(PWD, self.host_log())
        a.send(b"push\r\n")
        self.assertTrue(a.wait_for(b"\r\npush$->"))
        a.send(b"Words a 'b c' d\r\n")
        self.assertTrue(a.wait_for(b"[a]\r\n[b c]\r\n[d]\r\n"))

    def test_three_wrong_passwords_close(self):
        a = self.client()
        self.assertTrue(a.wait_for(b"Password: "))
        a.send(b"one\r\ntwo\nthree\r\n")
        self.assertTrue(a.wait_for(b"good bye"))
        self.assertTrue(a.wait_closed())
        self.assertEqual(a.text().count(b"Wrong password."), 3)
        self.assertNotIn(b"Welcome", a.text())

    def test_kick_out_names_the_newcomer(self):
        a = self.client()
        self.assertTrue(a.login())
        src = free_port()
        b = self.client(source_port=src)
        self.assertTrue(b.login())
        self.assertTrue(a.wait_for(b"\r\nAnother connection from 127.0.0.1:%d kicked you out.\r\ngood bye\r\n" % src))
        self.assertTrue(a.wait_closed())
        b.send(b"push\r\n")
        self.assertTrue(b.wait_for(b"push$->"))

    def test_held_session_turns_the_newcomer_away(self):
        src = free_port()
        a = self.client(source_port=src)
        self.assertTrue(a.login())
        a.send(b"push\r\n")
        self.assertTrue(a.wait_for(b"push$->"))
        a.send(b"HoldCli\r\n")
        self.assertTrue(a.wait_for(b"Cli locked, pls release it after job done."))
        c = self.client()
        self.assertTrue(c.login() is False)  # no banner: turned away after the password
        self.assertIn(b"Connection from 127.0.0.1:%d is still alive, retry later.\r\ngood bye" % src, c.text())
        self.assertTrue(c.wait_closed())
        a.send(b"exit\r\n")
        self.assertTrue(a.wait_for(b"\r\n$->"))
        self.assertNotIn(b"kicked you out", a.text())

    def test_newcomer_without_password_kicks_nobody(self):
        a = self.client()
        self.assertTrue(a.login())
        n = self.client()
        self.assertTrue(n.wait_for(b"Password: "))
        a.send(b"push\r\n")
        self.assertTrue(a.wait_for(b"push$->"))
        # A waiting login locks nobody out: the next connection has a prompt
        # of its own, and with every slot taken the oldest waiting one gives way.
        x = self.client()
        self.assertTrue(x.wait_for(b"Password: "))
        more = [self.client() for _ in range(3)]
        for p in more:
            self.assertTrue(p.wait_for(b"Password: "))
        self.assertTrue(n.wait_for(b"\r\nAnother login took this one's place.\r\ngood bye\r\n"))
        self.assertTrue(n.wait_closed())
        x.send(b"wrong\r\n")
        self.assertTrue(x.wait_for(b"Wrong password."))
        a.send(b"Words still here\r\n")
        self.assertTrue(a.wait_for(b"[still]\r\n[here]"))
        self.assertNotIn(b"kicked you out", a.text())

    def test_a_waiting_login_has_a_time_limit(self):
        t = self.client()
        self.assertTrue(t.wait_for(b"Password: "))
        self.assertTrue(t.wait_for(b"\r\nLogin timed out.\r\ngood bye\r\n"))
        self.assertTrue(t.wait_closed())
        self.assertTrue(self.client().login())

    def test_200kb_then_cr(self):
        a = self.client()
        self.assertTrue(a.login())
        a.send(b"x" * 200 * 1024 + b"\r")
        self.assertTrue(a.wait_for(b"'" + b"x" * 2047 + b"' is NOT recognized as an internal or external command."))
        a.send(b"push\r\n")
        self.assertTrue(a.wait_for(b"\r\npush$->"))

    def test_control_c_ends_the_session(self):
        a = self.client()
        self.assertTrue(a.login())
        a.send(b"\x03")
        self.assertTrue(a.wait_for(b"\n\n\r$->good bye\n\r\n"))
        self.assertTrue(a.wait_closed())

    def test_log_copied_into_the_session(self):
        a = self.client()
        self.assertTrue(a.login())
        a.send(b"push\r\n")
        self.assertTrue(a.wait_for(b"push$->"))
        a.send(b"SetCliLogOn\r\n")
        self.assertTrue(a.wait_for(b"Log directing to cli on"))
        a.send(b"Say first-line\r\n")
        self.assertTrue(a.wait_for(b"first-line\n"))
        a.send(b"SetCliLogOff\r\n")
        self.assertTrue(a.wait_for(b"Log directing to cli off"))
        a.send(b"Say second-line\r\n")
        self.assertTrue(self.wait_log(b"second-line"))
        self.assertNotIn(b"second-line\n", a.text())
        self.assertNotIn(b"first-line", self.host_log())

    @needs(shutil.which("busybox"), "busybox missing")
    def test_busybox_telnet(self):
        t = Peer(["busybox", "telnet", "127.0.0.1", str(self.port)])
        self.peers.append(t)
        self.assertTrue(t.wait_for(b"Password: "))
        t.send(PWD + b"\n")
        self.assertTrue(t.wait_for(BANNER_END))
        t.send(b"?\n")
        self.assertTrue(t.wait_for(b"\r\npush\t\tsystem configure & statistics info\r\n$->"))
        t.send(b"push\n")
        self.assertTrue(t.wait_for(b"push$->"))
        t.send(b"SetMdArea 'a b' c\n")
        self.assertTrue(t.wait_for(b"'SetMdArea 'a b' c' is NOT recognized"))
        t.send(b"Words 'a b' c\n")
        self.assertTrue(t.wait_for(b"words=3\r\n[Words]\r\n[a b]\r\n[c]\r\n"))
        t.send(b"quit\n")
        self.assertTrue(t.wait_for(b"good bye"))
        self.assertTrue(t.wait_closed())

    def test_taken_port_is_refused(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            r = subprocess.run([HOST, "127.0.0.1", str(s.getsockname()[1]), HASH], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"START FAILED", r.stdout)


if __name__ == "__main__":
    unittest.main()
