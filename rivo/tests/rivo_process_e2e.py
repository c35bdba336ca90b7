#!/usr/bin/python3
"""rivo.exe as a process: start-up failures exit non-zero and say why, the
daemon mode keeps rivo.log and rivostate.cur in their forms, SIGINT does not
stop the server, SIGTERM and "quit" end it cleanly."""
import os
import re
import shutil
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rivo_kit  # noqa: E402
from rivo_kit import Client, Rivo  # noqa: E402


class ProcessTests(unittest.TestCase):

    def setUp(self):
        self.root = rivo_kit.make_root()
        self.cfg = rivo_kit.host(self.root, rivo_kit.CFG)
        self.port = rivo_kit.free_port()
        rivo_kit.set_keys(self.cfg, "SERVER", {"ListenPort": str(self.port), "ListenIp": "127.0.0.1"})

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_failing(self, args, expect):
        rivo = Rivo(self.root, args)
        try:
            rc = rivo.wait(20)
        except Exception:
            rivo.kill()
            raise
        out = rivo.output()
        self.assertNotEqual(rc, 0, out)
        self.assertIn(expect, out)
        return out

    def test_taken_port_fails(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", self.port))
        holder.listen(1)
        try:
            for args in (["-c", "radazed.cfg"], ["-c", "radazed.cfg", "-daemond"]):
                with self.subTest(args=args):
                    self.run_failing(args, "Cannot listen on 127.0.0.1:%d" % self.port)
        finally:
            holder.close()

    def test_invalid_configuration_fails(self):
        cases = [
            ({"UdpStartPort": "999"}, "Invalid UdpStartPort: 999!"),
            ({"UdpEndPort": "65535"}, "Invalid UdpEndPort: 65535!"),
            ({"UdpStartPort": "52000", "UdpEndPort": "52000"}, "Invalid UdpPort Range: from 52000 to 52000!"),
            ({"ListenIp": "not-an-address"}, "Invalid ListenIp: not-an-address!"),
            ({"ListenPort": "70000"}, "Invalid ListenPort: 70000!"),
        ]
        with open(self.cfg, "rb") as f:
            original = f.read()
        for keys, expect in cases:
            with self.subTest(keys=keys):
                with open(self.cfg, "wb") as f:
                    f.write(original)
                rivo_kit.set_keys(self.cfg, "SERVER", keys)
                self.run_failing(["-c", "radazed.cfg"], expect)
        self.run_failing(["-c", "/opt/app/cfg/missing.cfg", "-daemond"],
                         "Cannot use the configuration /opt/app/cfg/missing.cfg: it cannot be read")

    def test_unusable_configuration_fails_and_says_why(self):
        """Files that would leave only built-in defaults (every address, port
        554, no account): the server says why and exits non-zero, in both
        modes, and listens nowhere."""
        with open(self.cfg, "rb") as f:
            good = f.read()
        other = os.path.join(self.root, "elsewhere")
        os.makedirs(other)
        cases = [
            ("empty", lambda p: open(p, "wb").close(), "it is empty"),
            ("blank", lambda p: open(p, "wb").write(b"\n \r\n\t\n"), "it holds no text"),
            ("garbage", lambda p: open(p, "wb").write(bytes(range(1, 255)) * 40), "it holds no [SERVER] section"),
            ("nul first", lambda p: open(p, "wb").write(b"\0" + good), "it holds no text"),
            ("cut off", lambda p: open(p, "wb").write(good[:good.index(b"[SERVER]") + 4]),
             "it holds no [SERVER] section"),
            ("over 1 MB", lambda p: open(p, "wb").write(good + b"\n;" + b"x" * (1 << 20)),
             "it is larger than 1048576 bytes"),
            ("directory", lambda p: os.mkdir(p), "it is a directory"),
            ("link to a directory", lambda p: os.symlink(other, p), "it is a directory"),
            ("dangling link", lambda p: os.symlink(os.path.join(other, "none.cfg"), p),
             "it cannot be read: No such file or directory"),
            ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p), "it is not a regular file"),
        ]
        for name, make, why in cases:
            with self.subTest(case=name):
                self.remove_cfg()
                make(self.cfg)
                for args in (["-c", "radazed.cfg"], ["-c", "radazed.cfg", "-daemond"]):
                    out = self.run_failing(args, "Cannot use the configuration /opt/app/cfg/radazed.cfg: " + why)
                    self.assertNotIn("listen on", out)
        # A link to a usable file is followed, and keys missing from a usable
        # file take their defaults.
        target = os.path.join(other, "radazed.cfg")
        with open(target, "wb") as f:
            f.write(good)
        self.remove_cfg()
        os.symlink(target, self.cfg)
        self.assert_starts()
        self.remove_cfg()
        with open(self.cfg, "w") as f:
            f.write("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\n" % self.port)
        self.assert_starts()

    def remove_cfg(self):
        if os.path.isdir(self.cfg) and not os.path.islink(self.cfg):
            os.rmdir(self.cfg)
        elif os.path.lexists(self.cfg):
            os.unlink(self.cfg)

    def assert_starts(self):
        rivo = Rivo(self.root, ["-c", "radazed.cfg"])
        try:
            self.assertTrue(rivo_kit.wait_listening(self.port, rivo.proc, 30), rivo.output())
            self.assertEqual(rivo.quit(30), 0)
        finally:
            rivo.kill()

    @staticmethod
    def wait_log(path, cond, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            with open(path, "rb") as f:
                if cond(f.read().decode("latin-1")):
                    return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)

    def test_daemon_log_and_status_file(self):
        log = rivo_kit.host(self.root, "/opt/app/log/rivo.log")
        state = rivo_kit.host(self.root, "/opt/app/log/rivostate.cur")
        # Files of an older run, readable by all: the server makes them its own.
        for path, text in ((log, ""), (state, "[MAIN]\r\nCurTime=0\r\n")):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o644)
        rivo = Rivo(self.root, ["-c", "radazed.cfg", "-daemond"])
        try:
            deadline = time.monotonic() + 30
            c = None
            while c is None and time.monotonic() < deadline:
                try:
                    c = Client(self.port)
                except OSError:
                    time.sleep(0.1)
            self.assertIsNotNone(c, "the daemon does not listen")
            r = c.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertEqual(r.status, "RTSP/1.0 200 OK")
            local = c.sock.getsockname()[1]
            # The status file comes about 5 s after the start, with the client counted.
            deadline = time.monotonic() + 60
            text = ""
            while "CurTime=0\r\n" in text or not text:
                with open(state, "rb") as f:
                    text = f.read().decode()
                if time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(os.stat(state).st_mode & 0o777, 0o600)
            self.assertRegex(text, r"\[MAIN\]")
            now = int(re.search(r"CurTime=(\d+)", text).group(1))
            self.assertLess(abs(now - time.time()), 30)
            self.assertIn("CurLives=0", text)
            self.assertIn("CurClients=1", text)
            c.close()
            self.assertTrue(self.wait_log(log, lambda t: t.count("Close  session") == 1), "first close logged")
            rivo.proc.send_signal(signal.SIGINT)   # logged only: the server goes on
            c = Client(self.port)
            self.assertEqual(c.request("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n").status, "RTSP/1.0 200 OK")
            c.close()
            self.assertTrue(self.wait_log(log, lambda t: t.count("Close  session") == 2), "second close logged")
            rivo.proc.send_signal(signal.SIGTERM)
            self.assertEqual(rivo.wait(15), 0)
        finally:
            rivo.kill()
        # Daemon mode is silent after the command line.
        self.assertNotIn("Server started", rivo.output())
        self.assertNotIn("Create session", rivo.output())
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        with open(log, "rb") as f:
            entries = f.read().decode()
        self.assertRegex(entries, r"^\r\n\d{4}-\d\d-\d\d\r\n\d\d:\d\d:\d\d: Begin\r\n")
        self.assertRegex(entries, r"\d\d:\d\d:\d\d: Create session\(fd=0x[0-9a-f]+\) from 127\.0\.0\.1:%d\r\n"
                         % local)
        self.assertRegex(entries, r"\d\d:\d\d:\d\d: Close  session\(fd=0x[0-9a-f]+\) from 127\.0\.0\.1:%d\r\n"
                         % local)
        self.assertTrue(entries.endswith(": End\r\n"), entries)


if __name__ == "__main__":
    unittest.main(verbosity=2)
