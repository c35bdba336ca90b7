"""Shared rig of the netscry.exe tests, on the LAN rig (tests/kit/lanrig.py):
the tool under wine with Xvfb (one prefix per test process) on the owner's
PC 192.0.2.100, the virtual device under start.sh on the camera 192.0.2.10
(SERVER ListenIp 0.0.0.0), and the stranger 192.0.2.66 beside them, which
forges records and fakes a device. The windows are driven and read by
winctl.exe and real X input (xdotool); screenshots go to the build tree
(test-shots/, or the folder MORU_KEEP_SHOTS names)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
import lanrig  # noqa: E402
from lanrig import BLD, Lan, LanDevice  # noqa: E402

TOOL = os.path.join(BLD, "windows", "tool")
WINCTL = os.path.join(BLD, "windows", "win32", "winctl.exe")
# winctl verbs that only read.
QUERIES = ("gettext", "lines", "rect", "checked", "enabled", "rows", "header", "colfit", "client", "wait", "gone")
WINE_RUN = os.path.join(SRC, "tests", "kit", "wine-run.sh")
NEEDED = [os.path.join(TOOL, "netscry.exe"), os.path.join(TOOL, "vistrel.dll"), WINCTL,
          os.path.join(BLD, "netscry", "responder", "searchd"), os.path.join(BLD, "rivo", "rivo.exe"),
          os.path.join(BLD, "doduru2", "pusher"), os.path.join(BLD, "tools", "moru-ini"), "/usr/lib/wine/wine64"]
TOOLS = ["Xvfb", "xdotool", "ffprobe", "socat", "tshark"]
CFG = "/opt/app/cfg/radazed.cfg"
MAC_KEY = "00-00-5e-00-53-01"  # NETWORK MacAddr of the default configuration
MAIN = "Netscry (V2.1.0.0)"
SHOTS = os.path.join(BLD, "test-shots")


def need():
    """A missing program fails the test, it never skips it."""
    lanrig.need_root()
    missing = [p for p in NEEDED if not os.path.exists(p)] + [t for t in TOOLS if not shutil.which(t)]
    if missing:
        raise AssertionError("missing: " + ", ".join(missing))


def wait(cond, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = cond()
        if r:
            return r
        time.sleep(0.1)
    return cond()


class Rig:
    def __init__(self, stranger_addrs=0):
        self.stranger_addrs = stranger_addrs
        self.lan = None
        self.dev = None
        self.tool_proc = None
        self.tmp = tempfile.mkdtemp(prefix="netscry-win-")
        self.wine_dir = os.path.join(self.tmp, "wine")

    def start(self, cfg=(), ini=()):
        need()
        try:
            self._start(cfg, ini)
        except BaseException:
            self.stop()
            raise

    def _start(self, cfg, ini):
        self.lan = Lan(stranger_addrs=self.stranger_addrs).__enter__()
        self.ns_tool, self.ns_dev, self.veth_dev = self.lan.ns["pc"], self.lan.ns["camera"], "eth0"
        self.dev = LanDevice(self.lan, cfg=[("SERVER", "LogFile", 0)] + list(cfg), ini=list(ini))
        self.dev.tmp = os.path.join(self.lan.tmp, "device")
        os.makedirs(self.dev.tmp)
        self.dev.root = os.path.join(self.dev.tmp, "root")
        self.dev._lay_out()
        self.root, self.env = self.dev.root, self.dev.env
        self.port = self.cfg("SERVER", "ListenPort")
        # Windows first (wineboot is the slow part), the device meanwhile.
        wine = subprocess.Popen(self.lan.argv("pc", ["bash", WINE_RUN, "start", self.wine_dir]),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.start_device()
        out = wine.communicate(timeout=600)[0]
        if wine.returncode != 0:
            raise AssertionError("wine did not start: " + out)
        self.tool_dir = os.path.join(self.tmp, "tool")
        shutil.copytree(TOOL, self.tool_dir)
        shutil.copy(WINCTL, self.tmp)

    @property
    def proc(self):
        """start.sh's process (SIGUSR1 is the PC's reboot)."""
        return self.dev.start

    def start_device(self):
        self.dev.boot()
        # Records are taken, and the boot notice sent, once pusher serves.
        if not wait(lambda: "searchd: boot notice sent" in self.device_output(), 120):
            raise AssertionError("searchd sent no boot notice:\n" + self.device_output()[-3000:])

    def stop_device(self):
        if self.dev:
            self.dev.stop()

    def stop(self):
        if self.tool_proc and self.tool_proc.poll() is None:
            self.tool_proc.kill()
        if self.lan and os.path.exists(os.path.join(self.wine_dir, "env")):
            subprocess.run(self.lan.argv("pc", ["bash", WINE_RUN, "stop", self.wine_dir]), timeout=60)
        if self.tool_proc:
            self.tool_proc.wait(timeout=60)
            self.tool_log.close()
            self.tool_proc = None
        if self.dev:
            self.dev.__exit__(None, None, None)
            self.dev = None
        if self.lan:
            self.lan.__exit__(None, None, None)
            self.lan = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    def device_output(self):
        return self.dev.output()

    def ini(self, *args):
        return subprocess.run([os.path.join(self.root, "opt", "app", "bin", "moru-ini")] + list(args),
                              capture_output=True, text=True, env=self.env, timeout=10)

    def cfg(self, section, key):
        return self.ini("get", CFG, section, key, "").stdout.strip()

    def set_cfg(self, section, key, value):
        r = self.ini("set", CFG, section, key, str(value))
        assert r.returncode == 0, r.stderr

    def wine(self, *args, **kw):
        return self.lan.argv("pc", ["bash", WINE_RUN, "exec", self.wine_dir] + list(args))

    def start_tool(self):
        self.tool_log = open(os.path.join(self.tmp, "tool.out"), "w")
        self.tool_proc = subprocess.Popen(self.wine(os.path.join(self.tool_dir, "netscry.exe")),
                                          stdout=self.tool_log, stderr=subprocess.STDOUT)
        # The first window of a fresh prefix is slow (fonts are looked up once).
        self.ctl("wait", MAIN, wait_s=300)

    def ctl(self, *args, check=True, wait_s=90):
        """winctl with its own deadline for windows and controls (WINCTL_TIMEOUT)."""
        def run():
            return subprocess.run(self.wine(os.path.join(self.tmp, "winctl.exe"), *args), capture_output=True,
                                  text=True, timeout=wait_s + 120, env=dict(os.environ, WINCTL_TIMEOUT=str(wait_s)))
        r = run()
        if r.returncode == 1 and not r.stdout and not r.stderr and args[0] in QUERIES:
            # winctl says why whenever it fails; a silent exit is wine's start
            # of it failing (seen a few times on a loaded machine). A query
            # (and a wait for a window to come or go) changes nothing, so it is
            # asked once more.
            r = run()
        if check and r.returncode != 0:
            raise AssertionError("winctl %s: exit %d: %s %s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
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
        """A screenshot for people, in the build tree (or MORU_KEEP_SHOTS)."""
        folder = os.environ.get("MORU_KEEP_SHOTS") or SHOTS
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        subprocess.run(self.lan.argv("pc", ["bash", WINE_RUN, "shot", self.wine_dir, path]), timeout=60)
        return path

    def send_from(self, host, data, ip="192.0.2.100", port=24679):
        """One datagram from a host of the LAN."""
        s = self.lan.udp(host)
        try:
            s.sendto(data, (ip, port))
        finally:
            s.close()

    def send_from_device(self, data, ip="192.0.2.100", port=24679):
        """One datagram from the device's host."""
        self.send_from("camera", data, ip, port)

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
        subprocess.run(self.lan.argv("pc", ["xdotool"] + [str(a) for a in args]), check=True, timeout=120,
                       env=dict(os.environ, DISPLAY=self.display()))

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
