"""The virtual device for the web pages' tests: a fresh tree (make-live-root.sh)
run by its start script (rivo.exe, pusher, lighttpd with the pages and
Soapgate) on ports chosen for the test, and HTTP Digest clients of our own
that can replay a header, reuse a nonce count or keep an old nonce.

    with WebDevice() as dev: dev.url("/cgi-bin/status"), dev.cfg_get(...)
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
CFG = "/opt/app/cfg/radazed.cfg"
READY = "****bReady = TRUE****"


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    p = s.getsockname()[1]
    s.close()
    return p


def free_ftp_port(host="127.0.0.1"):
    """A free port that the FTP server takes (its option has four digits)."""
    import random
    for p in random.sample(range(3000, 10000), 7000):
        s = socket.socket()
        try:
            s.bind((host, p))
            return p
        except OSError:
            continue
        finally:
            s.close()
    raise AssertionError("no free port below 10000")


def wait_for(cond, timeout=30.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def have():
    need = [os.path.join(BLD, p) for p in ("rivo/rivo.exe", "doduru2/pusher", "device/status")]
    lt = shutil.which("lighttpd") or shutil.which("lighttpd", path="/usr/sbin:/sbin")
    return all(os.access(p, os.X_OK) for p in need) and lt is not None


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


class Digest:
    """An HTTP Digest client (RFC 7616, MD5, qop auth) over plain sockets: it
    keeps its nonce and count, so a test can send a header twice, reuse a
    count or answer on an old nonce."""

    def __init__(self, dev, user, password):
        self.dev, self.user, self.password = dev, user, password
        self.nonce, self.realm, self.nc = None, None, 0

    def header(self, method, uri, nc=None, nonce=None, cnonce="0a4f113b"):
        if nc is None:
            self.nc += 1
            nc = self.nc
        nonce = nonce or self.nonce
        ha1 = md5("%s:%s:%s" % (self.user, self.realm, self.password))
        ha2 = md5("%s:%s" % (method, uri))
        ncs = "%08x" % nc
        resp = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, ncs, cnonce, ha2))
        return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, cnonce="%s", '
                'response="%s", algorithm=MD5' % (self.user, self.realm, nonce, uri, ncs, cnonce, resp))

    def challenge(self, uri="/cgi-bin/status"):
        code, headers, _ = self.dev.raw("GET", uri)
        assert code == 401, code
        self.take(headers)

    def take(self, headers):
        h = headers.get("www-authenticate", "")
        self.nonce = re.search(r'nonce="([^"]+)"', h).group(1)
        self.realm = re.search(r'realm="([^"]+)"', h).group(1)
        self.nc = 0
        return h

    def request(self, method, uri, body=b"", headers=None, nc=None, nonce=None, auth=None):
        """(status, headers, body, the Authorization sent)."""
        if self.nonce is None:
            self.challenge()
        auth = auth or self.header(method, uri, nc=nc, nonce=nonce)
        h = {"Authorization": auth}
        h.update(headers or {})
        code, rh, rb = self.dev.raw(method, uri, body, h)
        return code, rh, rb, auth


class WebDevice:
    def __init__(self, cfg=()):
        self.cfg = list(cfg)

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="webdev-")
        self.root = os.path.join(self.tmp, "root")
        self.start = None
        self.out = None
        try:
            self._lay_out()
            self._boot()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _lay_out(self):
        subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh"), self.root, BLD],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.bin = os.path.join(self.root, "opt", "app", "bin")
        self.env = dict(os.environ, DEVICE_ROOT=self.root, MPP_SIM_DIR=os.path.join(self.root, "sim", "mpp"),
                        DEVIO_SIM_DIR=os.path.join(self.root, "sim", "devio"))
        os.makedirs(self.env["MPP_SIM_DIR"], exist_ok=True)
        os.makedirs(self.env["DEVIO_SIM_DIR"], exist_ok=True)
        self.port = free_port()
        self.rtsp = free_port()
        for sec, key, value in [("MAIN", "HttpPort", self.port), ("SERVER", "ListenPort", self.rtsp),
                                ("MAIN", "FtpPort", free_ftp_port())] + self.cfg:
            self.cfg_set(sec, key, value)

    def _boot(self):
        self.out_path = os.path.join(self.tmp, "device.out")
        self.out = open(self.out_path, "w")
        self.start = subprocess.Popen([os.path.join(self.bin, "start.sh")], env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
        wait_for(lambda: self.output().count(READY) >= 1, 120, "a program pushed:\n" + self.output()[-3000:])
        wait_for(self.web_open, 60, "the web server")

    def output(self):
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def web_open(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.5).close()
            return True
        except OSError:
            return False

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

    def __exit__(self, *a):
        if self.start is not None:
            if self.start.poll() is None:
                self.start.send_signal(signal.SIGTERM)
                try:
                    self.start.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(self.start.pid, signal.SIGKILL)
            except OSError:
                pass
        for _ in range(3):
            left = self.tree_procs()
            if not left:
                break
            for pid in left:
                try:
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

    # ---- the tree ----
    def host_path(self, dev):
        return self.root + dev

    def cfg_bytes(self):
        with open(self.host_path(CFG), "rb") as f:
            return f.read()

    def cfg_get(self, sec, key, default=""):
        r = subprocess.run([os.path.join(self.bin, "moru-ini"), "get", CFG, sec, key, default], env=self.env,
                           capture_output=True, text=True)
        return r.stdout.rstrip("\n")

    def cfg_set(self, sec, key, value):
        subprocess.run([os.path.join(self.bin, "moru-ini"), "set", CFG, sec, key, str(value)], env=self.env,
                       check=True, capture_output=True)

    def temp_files(self):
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

    def wait_pusher(self, timeout=90):
        """Until pusher serves its queue again (after a restart it asked for)."""
        import sysv_ipc
        key = sysv_ipc.ftok(self.host_path("/opt/app/bin/pusher"), ord("a"), silence_warning=True)

        def up():
            try:
                sysv_ipc.MessageQueue(key)
                return True
            except sysv_ipc.ExistentialError:
                return False
        wait_for(up, timeout, "pusher's queue")

    # ---- HTTP ----
    def url(self, path, user=None):
        cred = "%s@" % user if user else ""
        return "http://%s127.0.0.1:%d%s" % (cred, self.port, path)

    def raw(self, method, uri, body=b"", headers=None, timeout=60):
        """One request on a new connection: (status, headers lower-cased, body)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout)
        try:
            h = {"Host": "127.0.0.1:%d" % self.port, "Connection": "close"}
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
        for l in lines[1:]:
            k, _, v = l.partition(":")
            rh[k.strip().lower()] = v.strip()
        return code, rh, rest

    def curl(self, path, user=None, data=None, form=None, extra=()):
        """curl --digest: (status, body)."""
        argv = ["curl", "-s", "-m", "60", "-o", "-", "-w", "\n%{http_code}"] + list(extra)
        if user:
            argv += ["--digest", "-u", user]
        if data is not None:
            argv += ["-H", "Content-Type: application/octet-stream", "--data-binary", "@" + data]
        for f in form or ():
            argv += ["-F", f]
        argv.append(self.url(path))
        r = subprocess.run(argv, capture_output=True, timeout=90)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body.decode("utf-8", "replace")
