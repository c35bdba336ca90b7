"""Shared rig of the netscry.exe tests: the tool and the virtual device in two
network namespaces joined by a veth pair (tool 192.0.2.100/24, device
192.0.2.10/24 as radazed.cfg gives it, SERVER ListenIp 0.0.0.0), the device
tree under start.sh in its namespace, and wine with Xvfb (one prefix per test
process) in the tool's namespace. The UI is driven and read by winctl.exe."""
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
TOOL = os.path.join(BLD, "windows", "tool")
WINCTL = os.path.join(BLD, "windows", "win32", "winctl.exe")
WINE_RUN = os.path.join(SRC, "tests", "kit", "wine-run.sh")
NEEDED = [os.path.join(TOOL, "netscry.exe"), os.path.join(TOOL, "vistrel.dll"), WINCTL,
          os.path.join(BLD, "netscry", "responder", "searchd"), os.path.join(BLD, "rivo", "rivo.exe"),
          os.path.join(BLD, "doduru2", "pusher"), os.path.join(BLD, "tools", "moru-ini")]
HAVE = all(os.path.exists(p) for p in NEEDED) and os.path.exists("/usr/lib/wine/wine64") and bool(
    shutil.which("Xvfb")) and bool(shutil.which("xdotool"))
WHY = "netscry.exe, winctl.exe, the device programs, wine64, Xvfb or xdotool missing"
CFG = "/opt/app/cfg/radazed.cfg"
MAC_KEY = "00-00-5e-00-53-01"  # NETWORK MacAddr of the default configuration
MAIN = "Netscry (V2.1.0.0)"


def wait(cond, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = cond()
        if r:
            return r
        time.sleep(0.1)
    return cond()


def sh(*args):
    subprocess.run(list(args), check=True, timeout=60)


class Rig:
    def __init__(self):
        tag = "%d%d" % (os.getpid() % 10000, random.randrange(100))
        self.tag = tag
        self.ns_tool, self.ns_dev = "nwtool" + tag, "nwdev" + tag
        self.veth_dev = "wd" + tag
        self.tmp = tempfile.mkdtemp(prefix="netscry-win-")
        self.proc = None
        self.tool_proc = None
        self.wine_dir = os.path.join(self.tmp, "wine")

    def start(self, cfg=()):
        try:
            self._start(cfg)
        except BaseException:
            self.stop()
            raise

    def _start(self, cfg):
        sh("ip", "netns", "add", self.ns_tool)
        sh("ip", "netns", "add", self.ns_dev)
        sh("ip", "link", "add", "wt" + self.tag, "netns", self.ns_tool, "type", "veth", "peer", "name",
           self.veth_dev, "netns", self.ns_dev)
        for ns, dev, addr in [(self.ns_tool, "wt" + self.tag, "192.0.2.100/24"),
                              (self.ns_dev, self.veth_dev, "192.0.2.10/24")]:
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
        # The limited broadcast leaves by the tool's only interface.
        sh("ip", "-n", self.ns_tool, "route", "add", "default", "dev", "wt" + self.tag)
        self.root = os.path.join(self.tmp, "root")
        subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh"), self.root, BLD],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        self.env = dict(os.environ, DEVICE_ROOT=self.root)
        for section, key, value in [("SERVER", "ListenIp", "0.0.0.0"), ("SERVER", "LogFile", 0)] + list(cfg):
            self.set_cfg(section, key, value)
        self.port = self.cfg("SERVER", "ListenPort")
        # Windows first (wineboot is the slow part), the device meanwhile.
        wine = subprocess.Popen(["ip", "netns", "exec", self.ns_tool, "bash", WINE_RUN, "start", self.wine_dir],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.start_device()
        out = wine.communicate(timeout=600)[0]
        if wine.returncode != 0:
            raise AssertionError("wine did not start: " + out)
        self.tool_dir = os.path.join(self.tmp, "tool")
        shutil.copytree(TOOL, self.tool_dir)
        shutil.copy(WINCTL, self.tmp)

    def start_device(self):
        self.out_path = os.path.join(self.tmp, "device.out")
        self.out = open(self.out_path, "a")
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns_dev,
                                      os.path.join(self.root, "opt", "app", "bin", "start.sh")],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if not wait(lambda: "searchd: listening" in self.device_output(), 120):
            raise AssertionError("searchd did not start:\n" + self.device_output()[-3000:])

    def stop_device(self):
        proc, self.proc = self.proc, None
        if not proc:
            return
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
        self.out.close()

    def stop(self):
        if self.tool_proc and self.tool_proc.poll() is None:
            self.tool_proc.kill()
        if os.path.exists(os.path.join(self.wine_dir, "env")):
            subprocess.run(["ip", "netns", "exec", self.ns_tool, "bash", WINE_RUN, "stop", self.wine_dir],
                           timeout=60)
        if self.tool_proc:
            self.tool_proc.wait(timeout=60)
            self.tool_log.close()
        self.stop_device()
        for ns in (self.ns_tool, self.ns_dev):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def device_output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def ini(self, *args):
        return subprocess.run([os.path.join(self.root, "opt", "app", "bin", "moru-ini")] + list(args),
                              capture_output=True, text=True, env=self.env, timeout=10)

    def cfg(self, section, key):
        return self.ini("get", CFG, section, key, "").stdout.strip()

    def set_cfg(self, section, key, value):
        r = self.ini("set", CFG, section, key, str(value))
        assert r.returncode == 0, r.stderr

    def wine(self, *args, **kw):
        return ["ip", "netns", "exec", self.ns_tool, "bash", WINE_RUN, "exec", self.wine_dir] + list(args)

    def start_tool(self):
        self.tool_log = open(os.path.join(self.tmp, "tool.out"), "w")
        self.tool_proc = subprocess.Popen(self.wine(os.path.join(self.tool_dir, "netscry.exe")),
                                          stdout=self.tool_log, stderr=subprocess.STDOUT)
        # The first window of a fresh prefix is slow (fonts are looked up once).
        self.ctl("wait", MAIN, wait_s=300)

    def ctl(self, *args, check=True, wait_s=90):
        """winctl with its own deadline for windows and controls (WINCTL_TIMEOUT)."""
        r = subprocess.run(self.wine(os.path.join(self.tmp, "winctl.exe"), *args), capture_output=True,
                           text=True, timeout=wait_s + 120, env=dict(os.environ, WINCTL_TIMEOUT=str(wait_s)))
        if check and r.returncode != 0:
            raise AssertionError("winctl %s: %s %s" % (" ".join(args), r.stdout, r.stderr))
        return r.stdout

    def rows(self, caption=MAIN, control="#1001"):
        return [line.split("\t") for line in self.ctl("rows", caption, control).splitlines() if line]

    def select_device(self, user="admin", password="admin"):
        """Logs in, searches and selects the virtual device's row."""
        self.ctl("settext", MAIN, "#1015", user)
        self.ctl("settext", MAIN, "#1016", password)
        self.ctl("click", MAIN, "Search")
        if not wait(lambda: any(len(r) > 1 and r[1] == MAC_KEY for r in self.rows()), 60):
            raise AssertionError("the device is not listed: %r" % self.rows())
        self.ctl("select", MAIN, "#1001", "0")

    def shot(self, name):
        """A screenshot for people (kept only when MORU_KEEP_SHOTS names a folder)."""
        folder = os.environ.get("MORU_KEEP_SHOTS")
        path = os.path.join(folder or self.tmp, name)
        subprocess.run(["ip", "netns", "exec", self.ns_tool, "bash", WINE_RUN, "shot", self.wine_dir, path],
                       timeout=60)
        return path

    def send_from_device(self, data, ip="192.0.2.100", port=24679):
        """One datagram from the device's namespace (a device, or a host beside it)."""
        subprocess.run(["ip", "netns", "exec", self.ns_dev, "/usr/bin/python3", "-c",
                        "import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                        "s.sendto(bytes.fromhex(sys.argv[1]), (sys.argv[2], int(sys.argv[3])))",
                        data.hex(), ip, str(port)], check=True, timeout=60)

    def log_lines(self):
        return self.ctl("lines", MAIN, "#1014").splitlines()

    def display(self):
        with open(os.path.join(self.wine_dir, "env")) as f:
            for line in f:
                if line.startswith("DISPLAY="):
                    return line.strip().split("=", 1)[1].strip("'")
        raise AssertionError("no DISPLAY in the wine rig")

    def xdo(self, *args):
        """Real X input (xdotool) on the rig's display, as a person gives it."""
        subprocess.run(["ip", "netns", "exec", self.ns_tool, "xdotool"] + [str(a) for a in args], check=True,
                       timeout=120, env=dict(os.environ, DISPLAY=self.display()))

    def rect(self, caption, control):
        return [int(v) for v in self.ctl("rect", caption, control).split()]

    def point(self, caption, control, fx=0.5, fy=0.5):
        """A point inside a control (fractions of its width and height), in screen pixels."""
        x, y, w, h = self.rect(caption, control)
        return x + int(w * fx), y + int(h * fy)

    def click(self, caption, control, fx=0.5, fy=0.5):
        """A mouse click inside a control: the pointer moves there and the button goes down and up."""
        x, y = self.point(caption, control, fx, fy)
        self.xdo("mousemove", "--sync", x, y)
        self.xdo("click", 1)

    def type_keys(self, text):
        """Typed key by key, with a person's pause between the keys."""
        self.xdo("type", "--delay", 120, text)

    def key(self, *names):
        self.xdo("key", "--delay", 80, *names)

    def windows_path(self, path):
        return "Z:" + path.replace("/", "\\")
