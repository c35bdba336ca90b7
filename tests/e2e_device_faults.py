#!/usr/bin/python3
"""The virtual device as the run command starts it (start.sh on a live device
root, its own process group) with real viewers, through faults: rivo.exe
killed, rivo.exe stopped under a playing viewer until both pushes backed up,
pusher killed. After each one the start script brings the program back,
pusher pushes again and a new viewer decodes cleanly (ffmpeg -v error prints
nothing), over TCP and UDP. SIGTERM to the script ends every program of the
tree. The boot and the stop print no line that reads as an error. Each case
boots a device of its own.
Fails when rivo.exe, pusher, moru-ini or ffmpeg are missing."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import sys
import unittest

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
from rtsp_view import viewer_errors  # noqa: E402
from needs import needs  # noqa: E402
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
NEEDED = [os.path.join(BLD, "rivo", "rivo.exe"), os.path.join(BLD, "doduru2", "pusher"),
          os.path.join(BLD, "tools", "moru-ini")]
HAVE = all(os.access(p, os.X_OK) for p in NEEDED) and shutil.which("ffmpeg") and shutil.which("ffprobe")
CFG = "/opt/app/cfg/radazed.cfg"
USER, PWD = "admin", "admin"  # SuperUser of the default configuration
READY = "****bReady = TRUE****"
# Lines that read as errors: a clean boot and a clean stop print none.
ERRORISH = re.compile(r"Usage:|no process killed|Catch: SIGCHLD|status \d+|[Ee]rror|[Ff]ail|lost|refused|!!!")
DROP_BEGIN = "RTP buffer is delay, begin drop data"
DROP_END = "RTP buffer is NOT delay, drop data end."
BACK_WITHIN = 60  # seconds from a fault until a viewer must play again (an upper bound)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_range(count):
    """An even base port with count free UDP ports after it."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1] & ~1
        if base + count > 65535:
            continue
        try:
            socks = []
            for p in range(base, base + count, 16):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for u in socks:
                u.close()
    raise RuntimeError("no free UDP range")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def decode(url, transport, seconds):
    """ffmpeg decoding seconds of the stream: (status, decoded frames per
    stream index, error text)."""
    try:
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "level+warning", "-rtsp_transport", transport, "-i", url,
                            "-t", str(seconds), "-f", "framecrc", "-"],
                           capture_output=True, text=True, timeout=seconds + 15)
    except subprocess.TimeoutExpired as e:
        return None, {}, "timed out: %s" % (e.stderr or b"")
    counts = {}
    for line in r.stdout.splitlines():
        if line and not line.startswith("#"):
            idx = line.split(",")[0].strip()
            counts[idx] = counts.get(idx, 0) + 1
    return r.returncode, counts, viewer_errors(r.stderr)


@needs(HAVE, "rivo.exe, pusher, moru-ini or ffmpeg missing")
class DeviceFaults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="e2e-faults-")
        self.root = os.path.join(self.tmp, "root")
        self.start = None
        self.out = None
        try:
            self.lay_out()
            self.boot()
        except BaseException:
            self.tearDown()
            raise

    def lay_out(self):
        subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh"), self.root, BLD],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        self.bin = os.path.join(self.root, "opt", "app", "bin")
        self.env = dict(os.environ, DEVICE_ROOT=self.root)
        self.port = free_port()
        udp = free_udp_range(400)
        # The stall lasts until both pushes have backed up, although the two
        # sockets between pusher and rivo.exe hold some 500 KB: the smallest
        # high mark, and more H.264 bits (the encoder gives some 1.3 Mbit/s).
        # A stopped server keeps its pushers past the stall: the longest
        # LiveTime. The web server gets a port of its own: the default 8080
        # may be another test's.
        for section, key, value in [("SERVER", "ListenPort", self.port), ("SERVER", "ListenIp", "127.0.0.1"),
                                    ("MAIN", "HttpPort", free_port()),
                                    ("SERVER", "UdpStartPort", udp), ("SERVER", "UdpEndPort", udp + 398),
                                    ("SERVER", "LogFile", 1), ("SERVER", "LiveTime", 120), ("TRANSFER", "MaxThreshold", 3000),
                                    ("TRANSFER", "MinThreshold", 1000), ("VE_CFG0", "Bitrate", 2048)]:
            subprocess.run([os.path.join(self.bin, "moru-ini"), "set", CFG, section, key, str(value)],
                           check=True, env=self.env, timeout=10)

    def boot(self):
        # As scripts/run-device.sh does: DEVICE_ROOT exported, start.sh run
        # with no argument; here in a session of its own.
        self.out_path = os.path.join(self.tmp, "device.out")
        self.out = open(self.out_path, "w")
        self.start = subprocess.Popen([os.path.join(self.bin, "start.sh")], env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
        if not self.wait(lambda: self.output().count(READY) >= 2, 90):
            raise RuntimeError("the programs were not pushed: " + self.output()[-3000:])
        self.boot_text = self.output()

    def tree_procs(self):
        """Processes that run a program of this tree (zombies aside)."""
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.startswith(self.root.encode() + b"/") for a in args) and alive(int(d)):
                pids.append(int(d))
        return pids

    def tearDown(self):
        if self.start is not None:
            if self.start.poll() is None:
                self.start.send_signal(signal.SIGTERM)
                try:
                    self.start.wait(timeout=25)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(self.start.pid, signal.SIGKILL)
            except OSError:
                pass
            self.start.poll()
        # The programs run in sessions of their own: end whatever is left.
        for _ in range(3):
            left = self.tree_procs()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGCONT)
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.2)
        if self.start is not None:
            try:
                self.start.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.out:
            self.out.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---------------------------------------------------------------- helpers

    @staticmethod
    def wait(cond, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    def output(self):
        with open(self.out_path, errors="replace", newline="") as f:
            return f.read()

    def pid(self, name):
        try:
            with open(os.path.join(self.root, "var", "run", name + ".pid")) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def url(self, name):
        return "rtsp://%s:%s@127.0.0.1:%d/%s" % (USER, PWD, self.port, name)

    def plays(self, name, transport):
        """A viewer decodes 3 s of video without an error line."""
        rc, counts, err = decode(self.url(name), transport, 3)
        self.last_try = (rc, counts, err)
        return rc == 0 and err == "" and counts.get("0", 0) > 0

    def assert_plays_again(self, name, transport, since):
        left = since + BACK_WITHIN - time.monotonic()
        ok = self.wait(lambda: self.plays(name, transport), max(left, 1))
        self.assertTrue(ok, "%s over %s: %r\n%s" % (name, transport, self.last_try, self.output()[-3000:]))

    def restarted(self, name, old):
        new = self.pid(name)
        return new != 0 and new != old and alive(new)

    def kill_and_wait_restart(self, name):
        old = self.pid(name)
        self.assertTrue(alive(old), "%s is not running (pid %d)" % (name, old))
        mark = len(self.output())
        os.kill(old, signal.SIGKILL)
        t_kill = time.monotonic()
        self.assertTrue(self.wait(lambda: self.restarted(name, old), BACK_WITHIN),
                        "%s was not started again" % name)
        return t_kill, mark

    # ---------------------------------------------------------------- tests
    # Each fault starts from a device of its own, booted and playing.

    def test_boot_lists_both_tracks(self):
        self.assertEqual([l for l in self.boot_text.splitlines() if ERRORISH.search(l)], [], self.boot_text[-3000:])
        out = self.output()
        size = re.search(r"push VEChnID=\d+\((\d+)X(\d+)\) to: rtsp://127\.0\.0\.1:%d/ch1-s1" % self.port, out)
        self.assertIsNotNone(size, out[-3000:])
        self.assertTrue(self.wait(lambda: self.plays("ch1-s1", "tcp"), BACK_WITHIN), repr(self.last_try))
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                            "stream=codec_name,codec_type,width,height", "-of", "json", self.url("ch1-s1")],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stderr, "")
        streams = json.loads(r.stdout or "{}").get("streams", [])
        # The data track (m=application, X-PLIM) is listed as a data stream without a codec.
        self.assertEqual([(s["codec_type"], s.get("codec_name"), s.get("width"), s.get("height")) for s in streams],
                         [("video", "h264", int(size.group(1)), int(size.group(2))), ("audio", "amr_nb", None, None),
                          ("data", None, None, None)])

    def test_rivo_killed_comes_back(self):
        t_kill, mark = self.kill_and_wait_restart("rivo.exe")
        # pusher finds the connection broken and pushes both programs again.
        self.assertTrue(self.wait(lambda: self.output()[mark:].count(READY) >= 2, BACK_WITHIN),
                        self.output()[mark:][-3000:])
        self.assertIn("Enter broken state...", self.output()[mark:])
        self.assert_plays_again("ch1-s1", "udp", t_kill)

    def test_rivo_stalled_push_drops_then_key_frame(self):
        self.assertTrue(self.wait(lambda: self.plays("ch1-s1", "tcp"), BACK_WITHIN), repr(self.last_try))
        rivo = self.pid("rivo.exe")
        # The viewer reports its progress: the stall begins once it decodes.
        viewer = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-rtsp_transport",
                                   "tcp", "-i", self.url("ch1-s1"), "-t", "20", "-f", "null", "-"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        decoded = threading.Event()

        def progress():
            for line in viewer.stdout:
                if line.startswith("frame=") and line.strip() != "frame=0":
                    decoded.set()
        reader = threading.Thread(target=progress, daemon=True)
        reader.start()
        try:
            self.assertTrue(decoded.wait(BACK_WITHIN), "the viewer does not decode")
            mark = len(self.output())
            # Stopped until both pushes have backed up and begun to drop.
            os.kill(rivo, signal.SIGSTOP)
            try:
                backed_up = self.wait(lambda: self.output()[mark:].count(DROP_BEGIN) >= 2, 100)
            finally:
                os.kill(rivo, signal.SIGCONT)
            self.assertTrue(backed_up, self.output()[mark:][-3000:])
            t_cont = time.monotonic()
            # Both pushes backed up, dropped, and recovered once the server
            # read again.
            self.assertTrue(self.wait(lambda: self.output()[mark:].count(DROP_END) >= 2, 120),
                            self.output()[mark:][-3000:])
            tail = self.output()[mark:]
            self.assertGreaterEqual(tail.count(DROP_BEGIN), 2, tail[-3000:])
            self.assertLess(tail.index(DROP_BEGIN), tail.rindex(DROP_END))
            self.assertEqual(self.pid("rivo.exe"), rivo, "a stall is not a crash")
            # A new viewer starts on a key frame: no "non-existing PPS", no
            # "no frame", and its first picture is an I picture.
            self.assert_plays_again("ch1-s1", "tcp", t_cont)
            r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                "-read_intervals", "%+#3", "-show_entries", "frame=pict_type", "-of", "csv=p=0",
                                self.url("ch1-s1")], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.stderr, "")
            self.assertEqual(r.stdout.split()[:1], ["I"], r.stdout)
        finally:
            try:
                viewer.wait(timeout=120)
            except subprocess.TimeoutExpired:
                viewer.kill()
                viewer.wait()
                self.fail("the viewer of the stalled server did not end")
            finally:
                reader.join(10)
                viewer.stdout.close()

    def test_pusher_killed_comes_back(self):
        t_kill, mark = self.kill_and_wait_restart("pusher")
        self.assertTrue(self.wait(lambda: self.output()[mark:].count(READY) >= 2, BACK_WITHIN),
                        self.output()[mark:][-3000:])
        self.assert_plays_again("ch1-s1", "tcp", t_kill)
        self.assert_plays_again("ch1-s2", "udp", t_kill)

    def test_stop_ends_every_program(self):
        self.assertTrue(self.tree_procs())
        mark = len(self.output())
        self.start.send_signal(signal.SIGTERM)
        # Each program has its grace time; the script bounds them together.
        self.assertEqual(self.start.wait(timeout=90), 0)
        self.assertTrue(self.wait(lambda: not self.tree_procs(), 30), self.tree_procs())
        with open(os.path.join(self.root, "opt", "app", "log", "start.log")) as f:
            log = f.read()
        for name in ("rivo.exe", "pusher"):
            self.assertRegex(log, r"%s stopped\n" % re.escape(name))
        self.assertTrue(log.rstrip().endswith("start.sh: stopped"), log[-1000:])
        stop = self.output()[mark:]
        self.assertEqual([l for l in stop.splitlines() if ERRORISH.search(l)], [], stop[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
