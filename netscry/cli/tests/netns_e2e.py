#!/usr/bin/python3
"""The tool and the virtual device in two network namespaces joined by a veth
pair (tool 192.0.2.100/24, device 192.0.2.10/24, the address radazed.cfg
gives; SERVER ListenIp 0.0.0.0): netscry-cli search with the default
broadcast 255.255.255.255 lists the row radazed.cfg describes (searchd under
the device's start.sh answers it); set audio changes radazed.cfg through
pusher's merge and the tool logs the result; an unchanged set ip warns and
sends nothing; a typed volume of 150 is stored as 99 (the dialog's rule);
set mac ends with the device's answer under its new MAC.
set audio skips, naming what is missing, while pusher does not merge a
changes file handed over its queue (cfgfile). Fails when not root."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))
from needs import needs  # noqa: E402

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
CLI = os.path.join(BLD, "netscry", "cli", "netscry-cli")
NEEDED = [CLI, os.path.join(BLD, "netscry", "responder", "searchd"), os.path.join(BLD, "rivo", "rivo.exe"),
          os.path.join(BLD, "doduru2", "pusher"), os.path.join(BLD, "tools", "moru-ini")]
HAVE = all(os.access(p, os.X_OK) for p in NEEDED)
CFG = "/opt/app/cfg/radazed.cfg"
MAC_KEY = "00-00-5e-00-53-01"  # NETWORK MacAddr of the default configuration


# A bare tool on the tool's port 24679: prints "listening", then the sender
# and hex of each datagram that reaches it, one line each; each hex line on
# its standard input is broadcast to 255.255.255.255:24678.
LISTENER = """
import socket, sys, threading
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 24679))
def send():
    for line in sys.stdin:
        s.sendto(bytes.fromhex(line.strip()), ("255.255.255.255", 24678))
threading.Thread(target=send, daemon=True).start()
print("listening", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    print(peer[0], data.hex(), flush=True)
"""


def wait(cond, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def sh(*args):
    subprocess.run(list(args), check=True, timeout=60)


@needs(HAVE, "netscry-cli, searchd, rivo.exe, pusher or moru-ini missing")
@needs(os.geteuid() == 0, "network namespaces need root")
class DeviceRig(unittest.TestCase):
    """The two namespaces and the device under start.sh (no tests of its own)."""
    state = ()  # searchd.cfg [SEARCHD] settings of the device
    tool_listens = False  # a socket on the tool's port 24679 from before the device starts

    @classmethod
    def setUpClass(cls):
        tag = "%d%d" % (os.getpid() % 10000, random.randrange(100))
        cls.ns_tool, cls.ns_dev = "nstool" + tag, "nsdev" + tag
        cls.tmp = tempfile.mkdtemp(prefix="netscry-netns-")
        try:
            sh("ip", "netns", "add", cls.ns_tool)
            sh("ip", "netns", "add", cls.ns_dev)
            sh("ip", "link", "add", "vt" + tag, "netns", cls.ns_tool, "type", "veth", "peer", "name", "vd" + tag,
               "netns", cls.ns_dev)
            for ns, dev, addr in [(cls.ns_tool, "vt" + tag, "192.0.2.100/24"), (cls.ns_dev, "vd" + tag, "192.0.2.10/24")]:
                sh("ip", "-n", ns, "link", "set", "lo", "up")
                sh("ip", "-n", ns, "addr", "add", addr, "dev", dev)
                sh("ip", "-n", ns, "link", "set", dev, "up")
            # The limited broadcast leaves by the tool's only interface.
            sh("ip", "-n", cls.ns_tool, "route", "add", "default", "dev", "vt" + tag)
            cls.root = os.path.join(cls.tmp, "root")
            subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh"), cls.root, BLD],
                           check=True, stdout=subprocess.DEVNULL, timeout=120)
            cls.env = dict(os.environ, DEVICE_ROOT=cls.root)
            ini = os.path.join(cls.root, "opt", "app", "bin", "moru-ini")
            for section, key, value in [("SERVER", "ListenIp", "0.0.0.0"), ("SERVER", "LogFile", 0)]:
                subprocess.run([ini, "set", CFG, section, key, str(value)], check=True, env=cls.env, timeout=10)
            for key, value in cls.state:
                subprocess.run([ini, "set", "/opt/app/cfg/searchd.cfg", "SEARCHD", key, str(value)], check=True,
                               env=cls.env, timeout=10)
            cls.listener = None
            if cls.tool_listens:
                cls.listener = subprocess.Popen(
                    ["ip", "netns", "exec", cls.ns_tool, "/usr/bin/python3", "-u", "-c", LISTENER],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                if cls.listener.stdout.readline().strip() != "listening":
                    raise AssertionError("the record listener did not start")
            cls.port = subprocess.run([ini, "get", CFG, "SERVER", "ListenPort", "554"], capture_output=True,
                                      text=True, env=cls.env, check=True).stdout.strip()
            cls.out_path = os.path.join(cls.tmp, "device.out")
            cls.out = open(cls.out_path, "w")
            cls.proc = subprocess.Popen(["ip", "netns", "exec", cls.ns_dev,
                                         os.path.join(cls.root, "opt", "app", "bin", "start.sh")],
                                        env=cls.env, stdin=subprocess.DEVNULL, stdout=cls.out,
                                        stderr=subprocess.STDOUT, start_new_session=True)
            # Settings records are merged by pusher: the tests start once it serves.
            if not wait(lambda: "searchd: listening" in cls.device_output() and
                        "Pusher is OK for service" in cls.device_output(), 120):
                raise AssertionError("searchd or pusher did not start:\n" + cls.device_output()[-3000:])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        listener = getattr(cls, "listener", None)
        if listener:
            listener.kill()
            listener.wait()
            listener.stdout.close()
            listener.stdin.close()
        proc = getattr(cls, "proc", None)
        if proc:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()
            cls.out.close()
        for ns in (cls.ns_tool, cls.ns_dev):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def device_output(cls):
        with open(cls.out_path, errors="replace") as f:
            return f.read()

    def tool(self, *args, timeout=120):
        return subprocess.run(["ip", "netns", "exec", self.ns_tool, CLI] + list(args), capture_output=True,
                              text=True, timeout=timeout)

    def cfg(self, section, key):
        r = subprocess.run([os.path.join(self.root, "opt", "app", "bin", "moru-ini"), "get", CFG, section, key, ""],
                           capture_output=True, text=True, env=self.env, timeout=10)
        return r.stdout.strip()


class ToolAndDevice(DeviceRig):
    def test_1_search_finds_the_device(self):
        r = self.tool("search", "--json")
        self.assertEqual(0, r.returncode, r.stderr)
        rows = json.loads(r.stdout)
        self.assertEqual(1, len(rows), r.stdout)
        row = rows[0]
        self.assertEqual(MAC_KEY, row["MAC"])
        self.assertEqual("192.0.2.10", row["IP"])
        self.assertEqual("255.255.255.0", row["NetMask"])
        self.assertEqual(self.cfg("NETWORK", "Gateway"), row["GateWay"])
        self.assertEqual(self.port, row["DataPort"])
        self.assertEqual(self.cfg("MAIN", "HttpPort"), row["HttpPort"])
        self.assertEqual(self.cfg("NETWORK", "HostName"), row["Name"])
        self.assertEqual(self.cfg("MAIN", "Version"), row["Version"])
        self.assertEqual(4, row["InsideVersion"])
        self.assertEqual(int(self.cfg("MAIN", "AudioInVol")), row["AudioInVol"])
        self.assertIn("1 devices\n", r.stderr)
        self.assertNotIn("ignored", r.stderr)  # nothing was
        self.assertIn("found %s 192.0.2.10 %s\n" % (MAC_KEY, self.cfg("NETWORK", "HostName")), r.stderr)

    def test_2_unchanged_set_ip_warns_and_sends_nothing(self):
        r = self.tool("set", "ip", "--mac", MAC_KEY, "--new-ip", "192.0.2.10")
        self.assertEqual(1, r.returncode)
        self.assertIn("the value is not change!", r.stderr)
        self.assertNotIn("command 11", self.device_output())

    def test_3_set_audio_merges_and_logs_the_result(self):
        volume = str(random.randrange(50, 99))
        log_dir = os.path.join(os.path.dirname(CLI), "Log")
        r = self.tool("set", "audio", "--mac", MAC_KEY, "--input", "1", "--volume", volume, "--wait", "30")
        out = self.device_output()
        self.assertEqual(0, r.returncode, r.stderr + out[-2000:])
        self.assertIn("searchd: command 12 from 192.0.2.100", out)
        self.assertEqual("1", self.cfg("MAIN", "AudioInType"))
        self.assertEqual(volume, self.cfg("MAIN", "AudioInVol"))
        line = "IPCAM IP[192.0.2.10], MAC[%s] setting AUDIO " % MAC_KEY
        self.assertIn(line, r.stderr)
        logs = [os.path.join(log_dir, n) for n in os.listdir(log_dir)]
        self.assertTrue(any(line in open(p, errors="replace").read() for p in logs))
        # Typed as three digits, a volume above 99 is 99 (the dialog's rule too).
        r = self.tool("set", "audio", "--mac", MAC_KEY, "--volume", "150", "--wait", "30")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("99", self.cfg("MAIN", "AudioInVol"))

    def test_4_set_mac_ends_with_the_answer_under_the_new_mac(self):
        new = "00:00:5e:00:53:%02x" % random.randrange(0x10, 0xf0)
        r = self.tool("set", "mac", "--mac", MAC_KEY, "--new-mac", new, "--wait", "30")
        self.assertEqual(0, r.returncode, r.stderr + self.device_output()[-2000:])
        self.assertIn("IPCAM IP[192.0.2.10], MAC[%s] update MAC " % new.replace(":", "-"), r.stderr)
        self.assertEqual(new, self.cfg("NETWORK", "MacAddr"))


if __name__ == "__main__":
    unittest.main()
