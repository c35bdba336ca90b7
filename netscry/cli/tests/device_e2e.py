#!/usr/bin/python3
"""netscry-cli and the player library against the virtual device (start.sh
on a live device root, rivo.exe and pusher, on free ports of 127.0.0.1):
play of ch1-s1 (H.264) and ch1-s2 (MJPEG) goes through 0x10002, 0x20001,
0x10004 and 0x10005 in that order, with the picture size ffprobe reads from
the same stream, a bit rate above 0 and a frame that ImageMagick's identify
reads at that size and that is not one flat colour; Basic and Digest logins;
a wrong password exits 1; getcfg gives radazed.cfg byte for byte; ptz with
socat's pty as the tree's /dev/ttyAMA1 writes the Pelco-D bytes.
Fails (never skips) when the programs, ffprobe, identify or socat are
missing."""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
CLI = os.path.join(BLD, "netscry", "cli", "netscry-cli")
NEEDED = [CLI, os.path.join(BLD, "rivo", "rivo.exe"), os.path.join(BLD, "doduru2", "pusher"),
          os.path.join(BLD, "tools", "moru-ini")]
HAVE = all(os.access(p, os.X_OK) for p in NEEDED) and all(shutil.which(t) for t in ("ffprobe", "identify", "socat"))
CFG = "/opt/app/cfg/radazed.cfg"
USER, PWD = "admin", "admin"  # SuperUser of the default configuration


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(cond, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


class Device:
    """A live device root with its start script running."""

    def __init__(self, tmp, auth_type, cfg=(), env=None):
        self.root = os.path.join(tmp, "root")
        subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh"), self.root, BLD],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        self.bin = os.path.join(self.root, "opt", "app", "bin")
        self.env = dict(os.environ, DEVICE_ROOT=self.root, **(env or {}))
        self.port = free_port()
        udp = random.randrange(20000, 40000, 2)
        for section, key, value in [("SERVER", "ListenPort", self.port), ("SERVER", "ListenIp", "127.0.0.1"),
                                    ("SERVER", "UdpStartPort", udp), ("SERVER", "UdpEndPort", udp + 8),
                                    ("SERVER", "AuthType", auth_type), ("MAIN", "FtpPort", free_port()),
                                    ("MAIN", "HttpPort", free_port())] + list(cfg):
            subprocess.run([os.path.join(self.bin, "moru-ini"), "set", CFG, section, key, str(value)],
                           check=True, env=self.env, timeout=10)
        # The PTZ line: the tree's /dev/ttyAMA1 is one end of a pty pair.
        self.ptz_out = open(os.path.join(tmp, "ptz.bin"), "wb")
        self.socat = subprocess.Popen(["socat", "-u", "pty,raw,echo=0,link=%s/dev/ttyAMA1" % self.root,
                                       "stdout"], stdout=self.ptz_out, stderr=subprocess.DEVNULL)
        wait(lambda: os.path.exists(self.root + "/dev/ttyAMA1"), 30)
        self.out = open(os.path.join(tmp, "device.out"), "w")
        self.proc = subprocess.Popen([os.path.join(self.bin, "start.sh")], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)

    def log(self):
        self.out.flush()
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def ptz_bytes(self):
        self.ptz_out.flush()
        with open(self.ptz_out.name, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()
        if self.socat.poll() is None:
            self.socat.terminate()
            self.socat.wait(timeout=30)
        self.out.close()
        self.ptz_out.close()


def cli(*args, password=PWD, timeout=120):
    env = dict(os.environ, NETSCRY_PASSWORD=password)
    return subprocess.run([CLI] + list(args), capture_output=True, env=env, timeout=timeout)


def ffprobe_size(port, stream):
    url = "rtsp://%s:%s@127.0.0.1:%d/%s" % (USER, PWD, port, stream)
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                        "-show_entries", "stream=width,height", "-of", "json", url],
                       capture_output=True, text=True, timeout=120)
    s = json.loads(r.stdout or "{}").get("streams", [{}])[0]
    return "%sx%s" % (s.get("width"), s.get("height"))


class PlayerOnTheDevice(unittest.TestCase):
    auth_type = 1

    @classmethod
    def setUpClass(cls):
        if not HAVE:
            raise AssertionError("netscry-cli, rivo.exe, pusher, moru-ini, ffprobe, identify or socat missing")
        cls.tmp = tempfile.mkdtemp(prefix="netscry-device-")
        cls.dev = Device(cls.tmp, cls.auth_type)
        # The stream is there once a player gets its first picture.
        ok = wait(lambda: cli("play", "--ip", "127.0.0.1", "--port", str(cls.dev.port), "--user", USER,
                              "--seconds", "10").returncode == 0, 180)
        if not ok:
            cls.dev.stop()
            raise AssertionError("the virtual device did not come up")

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def play(self, stream):
        frame = os.path.join(self.tmp, stream + ".ppm")
        r = cli("play", "--ip", "127.0.0.1", "--port", str(self.dev.port), "--user", USER, "--stream", stream,
                "--frame", frame)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(0, r.returncode, out + r.stderr.decode(errors="replace"))
        # The player's own steps in order; the device's camera info may come
        # in between (it answers on its own time).
        steps = ["0x10002", "0x20001", "0x10004", "0x10005"]
        codes = [line.split()[0] for line in out.splitlines() if line.startswith("0x")]
        self.assertEqual(steps, [c for c in codes if c in steps][:4], out)
        info = dict(line.split(" ", 1) for line in out.splitlines() if not line.startswith("0x"))
        self.assertEqual(ffprobe_size(self.dev.port, stream), info["size"], out)
        self.assertEqual(info["size"], info["picture"], out)
        self.assertGreater(int(info["bitrate"]), 0, out)
        ident = subprocess.run(["identify", "-format", "%wx%h %[fx:standard_deviation]", frame],
                               capture_output=True, text=True, timeout=60)
        size, dev = ident.stdout.split()
        self.assertEqual(info["size"], size)
        self.assertGreater(float(dev), 0.02, "the picture is one flat colour")
        return info

    def test_h264_stream(self):
        info = self.play("ch1-s1")
        self.assertEqual("PROG_CHN0", info["section"])

    def test_mjpeg_stream(self):
        self.play("ch1-s2")

    def test_wrong_password_exits_1(self):
        r = cli("play", "--ip", "127.0.0.1", "--port", str(self.dev.port), "--user", USER, "--seconds", "20",
                password="not-the-password")
        self.assertEqual(1, r.returncode)
        self.assertNotIn(b"0x10005", r.stdout)
        # The device is asked to prove itself first: the wrong password fails there, before any stream.
        self.assertIn(b"Connect IPCAM Fail! (wrong user name or password (the device answered 401))", r.stderr)
        r = cli("getcfg", "--ip", "127.0.0.1", "--port", str(self.dev.port), "--user", USER,
                password="not-the-password")
        self.assertEqual(1, r.returncode)
        self.assertIn(b"Connect IPCAM Fail!", r.stderr)

    def test_getcfg_is_the_configuration_file(self):
        r = cli("getcfg", "--ip", "127.0.0.1", "--port", str(self.dev.port), "--user", USER)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(0, r.returncode, err)
        with open(os.path.join(self.dev.root, "opt/app/cfg/radazed.cfg"), "rb") as f:
            self.assertEqual(f.read(), r.stdout)

    def test_ptz_writes_pelco_d_to_the_serial_line(self):
        before = len(self.dev.ptz_bytes())
        r = cli("ptz", "--ip", "127.0.0.1", "--port", str(self.dev.port), "--user", USER, "--code", "3",
                "--speed", "32", timeout=180)
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        self.assertEqual(0, r.returncode, out)
        self.assertTrue(wait(lambda: len(self.dev.ptz_bytes()) >= before + 7, 30))
        got = self.dev.ptz_bytes()[before:before + 7]
        self.assertEqual("ff 01 00 04 20 00 25", " ".join("%02x" % b for b in got))


class DigestOnTheDevice(PlayerOnTheDevice):
    auth_type = 2

    # One stream and the login refusal are enough for the second scheme.
    test_mjpeg_stream = None
    test_getcfg_is_the_configuration_file = None
    test_ptz_writes_pelco_d_to_the_serial_line = None


if __name__ == "__main__":
    unittest.main()
