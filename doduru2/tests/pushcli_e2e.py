#!/usr/bin/python3
"""pusher's remote console on a device root, driven with socat: it listens
only when RMASSIST RmAssistEnable is set and CLI_PwdHash holds a SHA-512
hash, on CLI_LocalIp:CLI_LocalPort; a port of the device's services is
refused with the WARN line and pusher runs on; a logged-in operator finds
the "push" set with its eight commands, the motion-detection commands answer
"NOT found" (no areas are held yet) and SetCliLogOn copies pusher's log
into the session. A PushPeer stands in for the streaming server."""
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pushpeer  # noqa: E402
from pushpeer import Device, PushPeer  # noqa: E402
from needs import needs  # noqa: E402

# openssl passwd -6 -salt abcdefgh secret
HASH = "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG."
WAIT = 60
HAVE = os.access(pushpeer.PUSHER, os.X_OK) and shutil.which("socat")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, port):
        self.proc = subprocess.Popen(["socat", "-t", "2", "-", "TCP:127.0.0.1:%d" % port], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.buf = b""

    def expect(self, text, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while text not in self.buf and time.monotonic() < deadline:
            try:
                data = self.proc.stdout.read()
            except BlockingIOError:
                data = None
            if data:
                self.buf += data
            elif data == b"":
                break
            else:
                time.sleep(0.02)
        return text in self.buf

    def send(self, line):
        self.proc.stdin.write(line + b"\r\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


@needs(HAVE, "pusher or socat missing")
class PusherConsole(unittest.TestCase):
    def run_pusher(self, changes):
        peer = PushPeer()
        self.addCleanup(peer.stop)
        dev = Device()
        self.addCleanup(dev.close)
        changes = {k: (str(peer.port) if v == "LISTEN" else v) for k, v in changes.items()}
        dev.configure({("SERVER", "ListenPort"): str(peer.port), ("MAIN", "HttpPort"): str(free_port()),
                       ("MAIN", "FtpPort"): str(free_port()), **changes})
        dev.start()
        self.assertTrue(peer.wait(lambda: "Pusher is OK for service" in dev.output() or dev.proc.poll() is not None,
                                  WAIT), dev.output()[-2000:])
        self.assertIsNone(dev.proc.poll(), dev.output()[-2000:])
        return dev, peer

    def test_service_port_is_refused_and_pusher_runs_on(self):
        dev, peer = self.run_pusher({("RMASSIST", "RmAssistEnable"): "1", ("RMASSIST", "CLI_PwdHash"): HASH,
                                     ("RMASSIST", "CLI_LocalPort"): "LISTEN"})
        self.assertIn("WARN, cli support defined, but bind to 127.0.0.1:%d failure, cli will NOT work" % peer.port,
                      dev.output())
        self.assertTrue(peer.wait(lambda: peer.push_conns(), WAIT))

    def test_no_hash_no_console(self):
        port = free_port()
        dev, _ = self.run_pusher({("RMASSIST", "RmAssistEnable"): "1", ("RMASSIST", "CLI_LocalPort"): str(port)})
        self.assertIn("WARN, cli support defined, but RMASSIST CLI_PwdHash holds no SHA-512 password hash",
                      dev.output())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_operator_session(self):
        port = free_port()
        dev, _ = self.run_pusher({("RMASSIST", "RmAssistEnable"): "1", ("RMASSIST", "CLI_PwdHash"): HASH,
                                  ("RMASSIST", "CLI_LocalPort"): str(port)})
        self.assertIn("INFO, cli started, IP = 127.0.0.1, PORT = %d" % port, dev.output())
        self.assertNotIn(HASH, dev.output())
        s = Session(port)
        self.addCleanup(s.close)
        self.assertTrue(s.expect(b"Password: "))
        s.send(b"secret")
        self.assertTrue(s.expect(b"(type 'mode char' to turn on character mode)\r\n\r\n$->"))
        s.send(b"push")
        self.assertTrue(s.expect(b"\r\npush$->"))
        s.send(b"?")
        self.assertTrue(s.expect(b"\r\nDelUpnpMapPort\t\tdel UPnP mapped port\r\npush$->"))
        for name in (b"SetCliLogOn", b"SetCliLogOff", b"HoldCli", b"UnholdCli", b"GetMdArea", b"SetMdArea",
                     b"AddUpnpMapPort"):
            self.assertIn(b"\r\n" + name + b"\t\t", s.buf)
        s.send(b"GetMdArea")
        self.assertTrue(s.expect(b"NOT found md area for all channels"))
        s.send(b"SetMdArea add 0 3 10 10 50 50 65 5")  # program 0's encoder channel
        self.assertTrue(s.expect(b"Added an area for MD detecting, area = {010, 010, 050, 050}, threshold = 65"))
        s.send(b"GetMdArea 0")
        self.assertTrue(s.expect(b"chn = 000, area id = 003, area = {010, 010, 050, 050}, threshold = 065"))
        s.send(b"SetMdArea add 9 3 10 10 50 50 65 5")
        self.assertTrue(s.expect(b"NOT found md area for channel = 9, area id = 3"))
        s.send(b"SetCliLogOn")
        self.assertTrue(s.expect(b"Log directing to cli on"))
        s.send(b"SetMdArea del 0 3")  # prints "del ..." on pusher's standard output
        self.assertTrue(s.expect(b"del SetMdArea del 0 3\n"))
        s.send(b"SetCliLogOff")
        self.assertTrue(s.expect(b"Log directing to cli off"))
        s.send(b"SetMdArea del 0 4")
        self.assertTrue(s.expect(b"NOT found md area for channel = 0, area id = 4"))
        s.send(b"quit")
        self.assertTrue(s.expect(b"good bye"))
        # While the log went to the operator it did not reach pusher's own output.
        out = dev.output()
        self.assertNotIn("del SetMdArea del 0 3", out)
        deadline = time.monotonic() + WAIT
        while "del SetMdArea del 0 4" not in dev.output() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("del SetMdArea del 0 4", dev.output())


if __name__ == "__main__":
    unittest.main()
