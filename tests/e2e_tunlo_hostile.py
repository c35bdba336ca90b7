#!/usr/bin/python3
"""Hostile peers of rivo.exe's ENet tunnel (enet-hostile, our ENet peer on
Debian's libenet) while a real remote viewer (ffprobe through enet-bridge)
wants in: packets far larger than the tunnel ever carries are refused by ENet
before it takes memory for them, peers that do not authenticate in time are
dropped, silent peers that connect again at once never hold every slot, and
the memory a burst of tunnel data took comes back once it is over.
Fails when a tool is missing; the memory checks are left out on sanitizer builds."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "rivo", "tests"))
import enet_peers  # noqa: E402
import rivo_kit  # noqa: E402
from needs import needs  # noqa: E402

PUSH = os.path.join(rivo_kit.BIN, "tools", "rtsp-push")
HAVE_TOOLS = (os.access(rivo_kit.RIVO, os.X_OK) and os.access(PUSH, os.X_OK) and enet_peers.have_peers(hostile=True)
              and shutil.which("ffmpeg") and shutil.which("ffprobe"))
SUPER, SUPER_PWD = "admin", "adminpw"
SLOW = 3 if any(w in os.environ.get("MORU_BINARY_DIR", "") for w in ("tsan", "asan")) else 1
# What rivo.exe may keep of a burst once it is over (allocator slack).
RSS_SLACK_KB = 12 * 1024


def sanitizer_build():
    with open(rivo_kit.RIVO, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def make_clip(directory):
    path = os.path.join(directory, "clip.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline",
                    "-g", "25", "-bf", "0", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p",
                    "-f", "h264", path], check=True, timeout=60)
    return path


def device_cfg(port):
    udp = 20000 + (port % 20000) // 2 * 2
    return ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=1\nEnableUnet=1\nUdpStartPort=%d\n"
            "UdpEndPort=%d\nLogFile=0\nCacheLimit=5\nIdleTimeout=60\n"
            "[USERS]\nSuperUser=%s\nSuperPwd=%s\nNumUsers=0\n") % (port, udp, udp + 100, SUPER, SUPER_PWD)


@needs(HAVE_TOOLS, "rivo.exe, rtsp-push, the ENet peers or ffmpeg missing")
class HostilePeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rivo-hostile-")
        cls.clip = make_clip(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.port = enet_peers.free_port_pair()
        self.rivo = rivo_kit.Server(device_cfg(self.port), self.port, prefix="rivo-hostile-e2e-")
        self.addCleanup(self.rivo.stop)
        self.assertTrue(self.rivo.wait_output("UnetServerEntry(tid=", 10), self.rivo.output())
        self.pusher = subprocess.Popen([PUSH, "-u", "rtsp://127.0.0.1:%d/ch1-s1" % self.port, "-i", self.clip,
                                        "-w", "320", "-h", "240", "-loop", "-user", SUPER, "-pwd", SUPER_PWD],
                                       stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop_pusher)
        playing = threading.Event()

        def read():
            for line in self.pusher.stdout:
                if "playing" in line:
                    playing.set()
        threading.Thread(target=read, daemon=True).start()
        self.assertTrue(playing.wait(20 * SLOW), self.rivo.output()[-3000:])

    def stop_pusher(self):
        if self.pusher.poll() is None:
            self.pusher.terminate()
            self.pusher.wait(10)
        self.pusher.stdout.close()

    def hostile(self, *args, **kw):
        h = enet_peers.Hostile(self.port, *args, **kw)
        self.addCleanup(h.stop)
        return h

    def remote_viewer_plays(self):
        """ffprobe through a fresh enet-bridge finds the stream."""
        bridge = enet_peers.Bridge(self.port)
        try:
            url = "rtsp://%s:%s@127.0.0.1:%d/ch1-s1" % (SUPER, SUPER_PWD, bridge.port)
            r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                "-show_entries", "stream=codec_name", "-of", "json", url],
                               capture_output=True, text=True, timeout=90 * SLOW)
            streams = json.loads(r.stdout or "{}").get("streams", [])
            return (streams[0].get("codec_name") if streams else None), r.stderr + json.dumps(bridge.events)
        finally:
            bridge.stop()

    def wait_no_tunnels(self, timeout):
        """Until every tunnel the device opened is closed again."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.rivo.output()
            if out.count("One UnetProxy object created.") == out.count("Exit UnetProxyEntry("):
                return True
            time.sleep(0.2)
        return False

    def test_oversized_packets_take_no_memory(self):
        check = not sanitizer_build()
        base = rss_kb(self.rivo.proc.pid)
        # 24 peers (a full host lets one go), one reliable packet of 4 MB
        # each: 250 times the largest packet the tunnel carries.
        h = self.hostile(24, "big", 4 * 1024 * 1024)
        self.assertTrue(h.wait_event("sent", 30 * SLOW, count=24), h.events[-5:])
        peak = base
        # The peers are dropped: none of them logs in.
        deadline = time.monotonic() + 60 * SLOW
        while h.count("dropped") < 24 and time.monotonic() < deadline:
            peak = max(peak, rss_kb(self.rivo.proc.pid))
            time.sleep(0.1)
        self.assertGreaterEqual(h.count("dropped"), 24, self.rivo.output()[-3000:])
        self.assertTrue(self.wait_no_tunnels(30 * SLOW), self.rivo.output()[-3000:])
        if check:
            self.assertLess(peak - base, RSS_SLACK_KB, "RSS %d kB -> peak %d kB" % (base, peak))
        self.assertEqual("h264", self.remote_viewer_plays()[0])

    def test_silent_peers_never_hold_every_slot(self):
        # 40 silent peers for 32 slots, each connecting again at once when
        # dropped: a full host lets its oldest peer without a login go.
        h = self.hostile(40, "silent", reopen=True)
        self.assertTrue(h.wait_event("connected", 30 * SLOW, count=32), h.events[-5:])
        codec, why = self.remote_viewer_plays()
        self.assertEqual("h264", codec, why[-3000:])
        self.assertIn("(not authenticated) gives way: every ENet slot is taken", self.rivo.output())

    def test_peers_without_login_are_dropped(self):
        h = self.hostile(4, "silent")
        self.assertTrue(h.wait_event("connected", 30 * SLOW, count=4), h.events[-5:])
        self.assertTrue(h.wait_for(lambda e: e.get("event") == "dropped" and e.get("was_connected"), 60 * SLOW,
                                   count=4), self.rivo.output()[-3000:])
        self.assertIn("not authenticated within 10 s, dropped", self.rivo.output())
        # A viewer that logs in keeps its tunnel past that time.
        bridge = enet_peers.Bridge(self.port)
        self.addCleanup(bridge.stop)
        url = "rtsp://%s:%s@127.0.0.1:%d/ch1-s1" % (SUPER, SUPER_PWD, bridge.port)
        viewer = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                                   "-t", "15", "-f", "null", "-"], stderr=subprocess.PIPE, text=True)
        _, err = viewer.communicate(timeout=120 * SLOW)
        self.assertEqual(0, viewer.returncode, err)
        self.assertEqual("", err.strip())
        self.assertFalse(bridge.matching(lambda e: e.get("event") == "closed" and e.get("by") == "device"),
                         bridge.events)

    def test_random_data_memory_comes_back(self):
        check = not sanitizer_build()
        base = rss_kb(self.rivo.proc.pid)
        # 32 peers pour random bytes (in packets of 1 MB) into their tunnels,
        # each connecting again at once when the device drops it.
        h = self.hostile(32, "random", 4 * 1024 * 1024, reopen=True, packet=1024 * 1024)
        h.wait_for(lambda e: e.get("event") == "dropped", 30 * SLOW, count=64)
        h.stop()
        self.assertTrue(self.wait_no_tunnels(30 * SLOW), self.rivo.output()[-3000:])
        if check:
            deadline = time.monotonic() + 20
            while rss_kb(self.rivo.proc.pid) - base >= RSS_SLACK_KB and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertLess(rss_kb(self.rivo.proc.pid) - base, RSS_SLACK_KB,
                            "RSS %d kB -> %d kB" % (base, rss_kb(self.rivo.proc.pid)))
        self.assertEqual("h264", self.remote_viewer_plays()[0])

if __name__ == "__main__":
    unittest.main(verbosity=2)
