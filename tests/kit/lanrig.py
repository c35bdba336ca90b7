"""The LAN of the tests: the device, its owner's PC and a stranger's host on one
Ethernet segment, as a camera is deployed.

Each host is a network namespace with one interface eth0 on a bridge (in a
namespace of its own), a /24 address and a default route out of eth0, so that
the limited broadcast and multicast leave by it:

    camera    192.0.2.10    camera.lan            the device (LanDevice)
    camera2   192.0.2.11    camera2.lan           a second device, when asked for:
                                                  Lan(hosts=("camera", "camera2", "pc", "stranger"))
    pc        192.0.2.100   pc.lan                the owner's PC: browser, tool
    stranger  192.0.2.66    stranger.lan, evil.lan  another host on the LAN

The stranger also holds the addresses of FORGED_NET (198.51.100.1 up to
.254, routed through it by the other hosts), so it can be many clients at
once (Lan(stranger_addrs=N)).

    with Lan() as lan:
        with lan.on("pc"):            # sockets made here belong to the PC
            socket.create_connection((lan.ip("camera"), 8080))
        lan.run("stranger", ["curl", ...])
        with LanDevice(lan) as dev:   # the whole device tree on the camera
            dev.http("pc", "GET", "/cgi-bin/status")
        with lan.browser() as b:      # Chromium on the PC
            b.get("http://camera.lan:8080/")

The rig cleans up however the test ends: a watchdog in a session of its own
waits on a pipe from the test and, once the test is gone (ended, killed by
ctest's timeout), kills every process in the rig's namespaces and deletes
them. Ports inside the namespaces are the device's own defaults: no other
test shares them.
"""
import contextlib
import ctypes
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
CFG = "/opt/app/cfg/radazed.cfg"
READY = "****bReady = TRUE****"

HOSTS = {"camera": "192.0.2.10", "camera2": "192.0.2.11", "pc": "192.0.2.100", "stranger": "192.0.2.66"}
NAMES = {"camera.lan": "camera", "camera2.lan": "camera2", "pc.lan": "pc", "stranger.lan": "stranger",
         "evil.lan": "stranger"}
FORGED_NET = "198.51.100"
NETMASK = "255.255.255.0"

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def wait_for(cond, timeout=60.0, what="a condition"):
    """Polls cond() until it gives a true value (returned); fails after timeout s."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


CLONE_NEWNS = 0x00020000
_private_mounts = False


def private_mounts():
    """Gives this test process a mount namespace of its own (call it before
    any thread starts): what it mounts afterwards (a small RAM disk in a
    device tree) is seen by the programs it starts and vanishes with the
    test; the machine's own mounts still reach it."""
    global _private_mounts
    if _private_mounts:
        return
    if _libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rslave", "/"], check=True, timeout=30)
    _private_mounts = True


def need_root():
    """The rig makes namespaces: a test that uses it fails (not skips) without root."""
    if os.geteuid() != 0:
        raise AssertionError("the LAN rig needs root (network namespaces)")


# Runs in a session of its own: when the test's end of the pipe closes, it
# kills what runs in the namespaces and deletes them.
_WATCHDOG = r"""
import os, signal, subprocess, sys, time, shutil
sys.stdin.read()
names, dirs = sys.argv[1].split(","), sys.argv[2:]
for _ in range(50):
    left = False
    for n in names:
        r = subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True)
        for p in r.stdout.split():
            left = True
            try:
                os.kill(int(p), signal.SIGKILL)
            except OSError:
                pass
    if not left:
        break
    time.sleep(0.1)
for n in names:
    subprocess.run(["ip", "netns", "del", n], capture_output=True)
for d in dirs:
    shutil.rmtree(d, ignore_errors=True)
"""


class Lan:
    def __init__(self, hosts=("camera", "pc", "stranger"), stranger_addrs=0):
        need_root()
        self.tag = "%x%02x" % (os.getpid() & 0xfffff, random.randrange(256))
        self.hosts = list(hosts)
        self.ns = {h: "lan%s%s%s" % (self.tag, h[:3], h[-1] if h[-1].isdigit() else "") for h in self.hosts}
        self.ns_switch = "lan%ssw" % self.tag
        self.stranger_addrs = stranger_addrs
        self.tmp = tempfile.mkdtemp(prefix="lan-")
        self.procs = []
        self.watchdog = None

    # ---- set-up and clean-up

    def __enter__(self):
        try:
            self._start_watchdog()
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *a):
        self.close()

    def _start_watchdog(self):
        names = ",".join([self.ns_switch] + list(self.ns.values()))
        self.watchdog = subprocess.Popen([sys.executable, "-c", _WATCHDOG, names, self.tmp],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)

    def _ip(self, *args):
        r = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("ip %s: %s" % (" ".join(args), r.stderr.strip()))

    def _build(self):
        sw = self.ns_switch
        for n in [sw] + list(self.ns.values()):
            self._ip("netns", "add", n)
            self._ip("-n", n, "link", "set", "lo", "up")
        # No snooping: multicast (WS-Discovery, SSDP) reaches every port.
        self._ip("-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        self._ip("-n", sw, "link", "set", "br0", "up")
        for h in self.hosts:
            n, port = self.ns[h], "p" + h[:7]
            self._ip("-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", n)
            self._ip("-n", sw, "link", "set", port, "master", "br0")
            self._ip("-n", sw, "link", "set", port, "up")
            self._ip("-n", n, "addr", "add", HOSTS[h] + "/24", "brd", "+", "dev", "eth0")
            self._ip("-n", n, "link", "set", "eth0", "up")
            self._ip("-n", n, "route", "add", "default", "dev", "eth0")
        if "stranger" in self.ns:
            for i in range(1, min(self.stranger_addrs, 254) + 1):
                self._ip("-n", self.ns["stranger"], "addr", "add", "%s.%d/32" % (FORGED_NET, i), "dev", "eth0")
            for h in self.hosts:
                if h != "stranger":
                    self._ip("-n", self.ns[h], "route", "add", FORGED_NET + ".0/24", "via", HOSTS["stranger"])

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.kill()
                except OSError:
                    pass
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.procs = []
        if self.watchdog is not None:
            # The watchdog kills what is left and deletes the namespaces.
            try:
                self.watchdog.stdin.close()
                self.watchdog.wait(60)
            except (OSError, subprocess.TimeoutExpired):
                pass
            self.watchdog = None
        else:
            for n in [self.ns_switch] + list(self.ns.values()):
                subprocess.run(["ip", "netns", "del", n], capture_output=True)
            shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- addresses

    @staticmethod
    def ip(host):
        return HOSTS[NAMES.get(host, host)]

    @staticmethod
    def forged(i):
        """The stranger's i-th extra address (1..254)."""
        return "%s.%d" % (FORGED_NET, i)

    def resolver_rules(self):
        """Chromium's --host-resolver-rules for the LAN's names."""
        return ",".join("MAP %s %s" % (n, HOSTS[h]) for n, h in NAMES.items()) + ",EXCLUDE localhost"

    # ---- sockets and processes on a host

    @contextlib.contextmanager
    def on(self, host):
        """Sockets that this thread makes inside the block belong to host."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/var/run/netns/" + self.ns[host], os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + host)
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(fd)
            os.close(own)

    def connect(self, host, addr, timeout=30, source=None):
        """A TCP connection from host (optionally from one of its addresses)."""
        with self.on(host):
            return socket.create_connection(addr, timeout, source_address=(source, 0) if source else None)

    def udp(self, host, bind=("0.0.0.0", 0), broadcast=True):
        with self.on(host):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if broadcast:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.bind(bind)
            return s

    def raw_sender(self, host="stranger"):
        """A raw socket of host that sends IP packets with any source address."""
        with self.on(host):
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
            return s

    def argv(self, host, argv):
        return ["ip", "netns", "exec", self.ns[host]] + [str(a) for a in argv]

    def run(self, host, argv, timeout=120, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.argv(host, argv), timeout=timeout, **kw)

    def popen(self, host, argv, **kw):
        """A process on host; the rig ends it at the latest when it closes."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(self.argv(host, argv), **kw)
        self.procs.append(p)
        return p

    def curl(self, host, url, *args, timeout=60):
        """curl on host with the LAN's names resolved: (status, body bytes)."""
        from urllib.parse import urlsplit
        u = urlsplit(url)
        res = []
        if u.hostname in NAMES:
            res = ["--resolve", "%s:%d:%s" % (u.hostname, u.port or 80, self.ip(u.hostname))]
        r = self.run(host, ["curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}"] + res +
                     list(args) + [url], timeout=timeout + 30, text=False)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code or 0), body

    def browser(self, host="pc", **kw):
        """Chromium on host (webdriver.Browser), with the LAN's names."""
        import webdriver
        return webdriver.Browser(lan=self, host=host, **kw)

    def serve(self, host, port, files):
        """A small web server on host:port serving files {path: (type, bytes)}
        (the attack pages of another site); its requests are in .requests."""
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        requests = []

        class H(BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                t = files.get(self.path.split("?")[0])
                if t is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", t[0])
                self.send_header("Content-Length", str(len(t[1])))
                self.end_headers()
                self.wfile.write(t[1])

            def log_message(self, *a):
                pass

        with self.on(host):
            srv = ThreadingHTTPServer(("0.0.0.0", port), H)
        srv.requests = requests
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        return srv


class PtzLine:
    """The dome's end of the device's PTZ serial line: a pty whose slave is
    the tree's /dev/ttyAMA1; a thread keeps what arrives with its arrival."""

    def __init__(self, root):
        import select
        self._select = select.select
        self.master, self.slave = os.openpty()
        self.link = os.path.join(root, "dev", "ttyAMA1")
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(self.slave), self.link)
        self.lock = threading.Lock()
        self.data = b""
        self.idle = 0  # reads that found nothing waiting
        self.closing = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.closing:
            r, _, _ = self._select([self.master], [], [], 0.05)
            if not r:
                with self.lock:
                    self.idle += 1
                continue
            try:
                d = os.read(self.master, 4096)
            except OSError:
                return
            with self.lock:
                self.data += d

    def frames(self):
        """The whole 7-byte frames received so far, as hex texts."""
        with self.lock:
            d = self.data
        return [d[i:i + 7].hex() for i in range(0, len(d) - len(d) % 7, 7)]

    def take(self):
        """The frames so far, forgotten (a partial frame is kept)."""
        with self.lock:
            n = len(self.data) - len(self.data) % 7
            d, self.data = self.data[:n], self.data[n:]
        return [d[i:i + 7].hex() for i in range(0, n, 7)]

    def settle(self):
        """Until what was written so far has been read: two empty reads in a row."""
        with self.lock:
            n = self.idle
        wait_for(lambda: self.idle >= n + 2, 30, "the PTZ line to fall quiet")

    def close(self):
        self.closing = True
        self.t.join(5)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)


class LanDevice:
    """The virtual device (every program under its start script, the web
    server with the pages and Soapgate) on the LAN's camera host, with SERVER
    ListenIp 0.0.0.0 and its default ports: RTSP 8554, HTTP 8080, FTP 2121;
    with the device's packet filter (its per-address limit on the HTTP port).
    cfg: (section, key, value) of radazed.cfg; ini: (device path, section,
    key, value) of other INI files (searchd.cfg, say), both set before the
    first boot. ptz=True puts a dome on its PTZ line: .ptz (PtzLine);
    host="camera2" runs it on the second camera.

    live_net=True: the tree's ifconfig and route act on the camera's own
    interface (tests/kit/netns-net.sh), so the address that start.sh applies
    at boot is the one the LAN reaches."""

    def __init__(self, lan, cfg=(), discovery=False, ready=True, ptz=False, host="camera", live_net=False,
                 prepare=None, ini=()):
        self.lan = lan
        self.host = host
        self.addr = HOSTS[host]
        self.cfg = list(cfg)
        self.ini = list(ini)
        self.prepare = prepare  # prepare(dev): after the tree is laid out, before the boot
        self.discovery = discovery
        self.live_net = live_net
        self.wait_ready = ready
        self.want_ptz = ptz
        self.ptz = None
        self.start = None
        self.out = None

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="landev-", dir=self.lan.tmp)
        self.root = os.path.join(self.tmp, "root")
        try:
            self._lay_out()
            if self.prepare:
                self.prepare(self)
            self.boot()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *a):
        self.stop()
        if self.ptz:
            self.ptz.close()
            self.ptz = None
        if self.out:
            self.out.close()
            self.out = None

    def _lay_out(self):
        args = ["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh")]
        if self.discovery:
            args.append("--discovery")
        subprocess.run(args + [self.root, BLD], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        self.bin = os.path.join(self.root, "opt", "app", "bin")
        # The device's packet filter: start.sh puts its per-address limit on
        # the HTTP port with the tree's own nft (only inside the camera's
        # namespace, never the PC's filter).
        nft = shutil.which("nft", path="/usr/sbin:/sbin:/usr/bin")
        if not nft:
            raise AssertionError("nft (nftables) is missing: the device's packet filter")
        os.symlink(nft, os.path.join(self.root, "usr", "sbin", "nft"))
        self.env = dict(os.environ, DEVICE_ROOT=self.root, MPP_SIM_DIR=os.path.join(self.root, "sim", "mpp"),
                        DEVIO_SIM_DIR=os.path.join(self.root, "sim", "devio"))
        os.makedirs(self.env["MPP_SIM_DIR"], exist_ok=True)
        os.makedirs(self.env["DEVIO_SIM_DIR"], exist_ok=True)
        for sec, key, value in [("SERVER", "ListenIp", "0.0.0.0")] + self.cfg:
            self.cfg_set(sec, key, value)
        for path, sec, key, value in self.ini:
            self.ini_set(path, sec, key, value)
        if self.live_net:
            for tool in ("ifconfig", "route"):
                dst = os.path.join(self.root, "sbin", tool)
                if os.path.exists(dst):
                    os.unlink(dst)
                shutil.copy(os.path.join(HERE, "netns-net.sh"), dst)
                os.chmod(dst, 0o755)
        if self.want_ptz:
            self.ptz = PtzLine(self.root)
        self.http_port = int(self.cfg_get("MAIN", "HttpPort", "80"))
        self.rtsp_port = int(self.cfg_get("SERVER", "ListenPort", "554"))
        self.ftp_port = int(self.cfg_get("MAIN", "FtpPort", "21"))

    def boot(self):
        """Starts the start script on the camera; waits for a pushed program
        (ready=True) and the web server."""
        self.out_path = os.path.join(self.tmp, "device.out")
        if self.out:
            self.out.close()
        self.out = open(self.out_path, "a")
        self.start = subprocess.Popen(self.lan.argv(self.host, [os.path.join(self.bin, "start.sh")]), env=self.env,
                                      stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        if self.wait_ready:
            wait_for(lambda: READY in self.output() or self.start.poll() is not None, 180,
                     "a pushed program:\n" + self.output()[-3000:])
            if self.start.poll() is not None:
                raise AssertionError("start.sh ended:\n" + self.output()[-3000:])
            wait_for(lambda: self.listening(self.http_port), 60, "the web server")

    def stop(self):
        """Stops the start script and every program of the tree."""
        start, self.start = self.start, None
        if start is None:
            return
        if start.poll() is None:
            start.send_signal(signal.SIGTERM)
            try:
                start.wait(timeout=40)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(start.pid, signal.SIGKILL)
        except OSError:
            pass
        for _ in range(50):
            left = self.tree_procs()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        try:
            start.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def reboot(self):
        """The PC's reboot: the start script stops every program and boots again."""
        self.stop()
        self.boot()

    def tree_procs(self):
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.startswith(self.root.encode() + b"/") for a in args):
                pids.append(int(d))
        return pids

    def listening(self, port, host="pc", addr=None):
        try:
            self.lan.connect(host, (addr or self.addr, port), 0.5).close()
            return True
        except OSError:
            return False

    # ---- the tree

    def output(self):
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()
        except (OSError, AttributeError):
            return ""

    def log(self, name="start.log"):
        try:
            with open(os.path.join(self.root, "opt", "app", "log", name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def host_path(self, dev):
        return self.root + dev

    def cfg_get(self, sec, key, default=""):
        r = subprocess.run([os.path.join(self.bin, "moru-ini"), "get", CFG, sec, key, default], env=self.env,
                           capture_output=True, text=True)
        return r.stdout.rstrip("\n")

    def cfg_bytes(self):
        with open(self.host_path(CFG), "rb") as f:
            return f.read()

    def temp_files(self):
        """The files of the temporary directory (/mnt/ramdisk0), hidden ones aside."""
        return sorted(f for f in os.listdir(self.host_path("/mnt/ramdisk0")) if not f.startswith("."))

    def ramdisk_bytes(self):
        total = 0
        for dirpath, _, files in os.walk(self.host_path("/mnt/ramdisk0")):
            for f in files:
                try:
                    total += os.lstat(os.path.join(dirpath, f)).st_size
                except OSError:
                    pass
        return total

    def cfg_set(self, sec, key, value):
        self.ini_set(CFG, sec, key, value)

    def ini_get(self, path, sec, key, default=""):
        r = subprocess.run([os.path.join(self.bin, "moru-ini"), "get", path, sec, key, default], env=self.env,
                           capture_output=True, text=True)
        return r.stdout.rstrip("\n")

    def ini_set(self, path, sec, key, value):
        subprocess.run([os.path.join(self.bin, "moru-ini"), "set", path, sec, key, str(value)], env=self.env,
                       check=True, capture_output=True)

    # ---- what the hosts see

    def url(self, path="/", name=None):
        return "http://%s:%d%s" % (name or self.host + ".lan", self.http_port, path)

    def rtsp_url(self, path="/ch1-s1", user=None, name=None):
        cred = "%s@" % user if user else ""
        return "rtsp://%s%s:%d%s" % (cred, name or self.addr, self.rtsp_port, path)

    def http(self, host, method, uri, body=b"", headers=None, timeout=60, source=None):
        """One HTTP/1.1 request from host on a new connection: (status,
        headers lower-cased, body)."""
        s = self.lan.connect(host, (self.addr, self.http_port), timeout, source)
        try:
            h = {"Host": "%s.lan:%d" % (self.host, self.http_port), "Connection": "close"}
            h.update(headers or {})
            if body or method == "POST":
                h["Content-Length"] = str(len(body))
            head = "%s %s HTTP/1.1\r\n" % (method, uri) + "".join("%s: %s\r\n" % kv for kv in h.items()) + "\r\n"
            s.sendall(head.encode() + body)
            data = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                data += d
        finally:
            s.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        code = int(lines[0].split()[1])
        rh = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            rh[k.strip().lower()] = v.strip()
        return code, rh, rest
