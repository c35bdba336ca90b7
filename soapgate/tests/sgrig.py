"""A device tree with Soapgate behind the real lighttpd and, once a test asks
for it, the tree's real pusher serving the message queue: it merges the
changes files Soapgate hands over into radazed.cfg, runs the tree's recording
tools (hostname, reboot, killall) and, like the start script, is started again
whenever it ends (a merge may ask it to restart).

    with Rig() as rig: rig.url, rig.cfg_get(...), rig.start_peer(), ...

peer.actions and peer.files are read from pusher's log: the (action, param)
of every queue request it executed, and the changes files it merged.
start_refusing_peer() puts a stand-in on the queue instead, which answers
every request "Result: FAILED" (or its .answer) and changes nothing.
"""
import base64
import datetime
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
MSG_TEXT = 1028


def wsdl_dir():
    for d in (os.environ.get("ONVIF_WSDL_DIR", ""), os.path.join(SRC, "..", "shared", "onvif-wsdl"),
              os.path.join(SRC, "..", "..", "shared", "onvif-wsdl"), "/work/shared/onvif-wsdl"):
        if d and os.path.isfile(os.path.join(d, "devicemgmt.wsdl")):
            return os.path.abspath(d)
    return None


def fail_if(cond, why):
    """Class decorator: a missing peer or root fails the class's tests (a
    skip is no pass)."""
    def deco(cls):
        if cond:
            def setUpClass(c):
                raise AssertionError(why or "a peer of the test is missing")
            cls.setUpClass = classmethod(setUpClass)
        return cls
    return deco


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_for(cond, timeout=30.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def queue_key(root):
    import sysv_ipc
    return sysv_ipc.ftok(os.path.join(root, "opt/app/bin/pusher"), ord("a"), silence_warning=True)


def queue_request(root, text, timeout=20.0):
    """Sends one queue request as a web page does; pusher's reply text."""
    import sysv_ipc
    q = sysv_ipc.MessageQueue(queue_key(root))
    tag = os.getpid()
    q.send(struct.pack("=I", tag) + text.encode() + b"\0", type=1)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            msg, _ = q.receive(block=False, type=tag)
            return msg[4:].split(b"\0", 1)[0].decode("latin-1")
        except sysv_ipc.BusyError:
            time.sleep(0.02)
    raise AssertionError("pusher did not answer " + text.split("\r\n")[0])



def security(user, password, digest=True, created=None, nonce=None):
    """A UsernameToken header; a fresh nonce each time unless one is given
    (a digest passes only once)."""
    created = created or datetime.datetime.now(datetime.timezone.utc)
    nonce = nonce or os.urandom(16)
    c = created.strftime("%Y-%m-%dT%H:%M:%SZ")
    if digest:
        pw = base64.b64encode(hashlib.sha1(nonce + c.encode() + password.encode()).digest()).decode()
        typ = "PasswordDigest"
    else:
        pw, typ = password, "PasswordText"
    return ('<wsse:Security s:mustUnderstand="1" '
            'xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
            'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
            '<wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
            '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#%s">%s</wsse:Password>'
            '<wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created></wsse:UsernameToken></wsse:Security>'
            % (user, typ, pw, base64.b64encode(nonce).decode(), c))


class PusherPeer:
    """The tree's pusher, supervised: started again whenever it ends."""

    READY = "MsgQueueId(key="

    def __init__(self, rig):
        self.rig = rig
        self.lock = threading.Lock()
        self.answer = "OK"  # pusher's own; kept for callers of the stand-in
        self.log_path = os.path.join(rig.root, "pusher.out")
        self.exe = os.path.join(rig.root, "opt/app/bin/pusher")
        assert os.access(self.exe, os.X_OK), "pusher not installed in the tree"
        self.sim = tempfile.mkdtemp(prefix="sim-", dir=rig.root)
        self.env = dict(os.environ, DEVICE_ROOT=rig.root, MPP_SIM_DIR=self.sim, DEVIO_SIM_DIR=self.sim)
        self.stopping = False
        self.starts = 0
        self.proc = None
        self._spawn()
        self.t = threading.Thread(target=self._watch, daemon=True)
        self.t.start()
        self.wait_ready()

    def _spawn(self):
        with open(self.log_path, "a") as out:
            self.proc = subprocess.Popen([self.exe], cwd=os.path.dirname(self.exe), env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.starts += 1

    def _watch(self):
        while True:
            with self.lock:
                if self.stopping:
                    return
                if self.proc.poll() is not None:
                    self._spawn()
            time.sleep(0.05)

    def log(self):
        try:
            with open(self.log_path, errors="replace", newline="") as f:
                return f.read()
        except OSError:
            return ""

    def wait_ready(self, timeout=60):
        """Until the latest pusher serves the queue."""
        def ready():
            with self.lock:
                n = self.starts
            return self.log().count(self.READY) >= n and self.rig.queue_exists()
        wait_for(ready, timeout, "pusher's message queue\n" + self.log()[-3000:])

    @property
    def actions(self):
        out = []
        for m in re.finditer(r"\*\*\*doCamControl\(([^,)]+)(?:, ([^)]*))?\)\*\*\*|\*\*\*doGetCamInfo\(([^)]*)\)\*\*\*",
                             self.log()):
            out.append(("info", m.group(3)) if m.group(3) is not None else (m.group(1), m.group(2)))
        return out

    @property
    def files(self):
        """The changes files pusher merged, in order (pusher deletes them)."""
        return [p for a, p in self.actions if a in ("cfgauto", "cfgfile")]

    def close(self):
        with self.lock:
            self.stopping = True
        self.t.join(10)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.sim, ignore_errors=True)


class QueuePeer:
    """A stand-in on pusher's queue that refuses every request (FAILED), or
    answers .answer and does nothing."""

    def __init__(self, rig):
        import sysv_ipc
        self.rig = rig
        self.q = sysv_ipc.MessageQueue(queue_key(rig.root), sysv_ipc.IPC_CREX, mode=0o666)
        self.stop = False
        self.lock = threading.Lock()
        self.actions = []   # (action, param)
        self.files = []
        self.answer = "FAILED"
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        import sysv_ipc
        while not self.stop:
            try:
                data, _ = self.q.receive(block=False, type=1)
            except sysv_ipc.BusyError:
                time.sleep(0.01)
                continue
            except sysv_ipc.ExistentialError:
                return
            tag = struct.unpack("I", data[:4])[0]
            text = data[4:].split(b"\0", 1)[0].decode("latin-1")
            m = re.match(r"(CAMCONTROL|GETCAMINFO) \S+\r\n(?:CamAction|GetInfoType): (\S+)\r\n"
                         r"(?:ActionParam: (.*)\r\n)?", text)
            if not m:
                continue
            with self.lock:
                self.actions.append((m.group(2), m.group(3)))
            if m.group(1) == "GETCAMINFO":
                reply = "GETCAMINFO\r\nGetInfoType: %s\r\nResult: %s\r\n" % (m.group(2), self.answer)
            else:
                reply = "CAMCONTROL\r\nCamAction: %s\r\nActionParam: %s\r\nResult: %s\r\n\r\n" % (
                    m.group(2), m.group(3), self.answer)
            msg = struct.pack("I", tag) + reply.encode() + b"\0"
            try:
                self.q.send(msg + b"\0" * (4 + MSG_TEXT - len(msg)), block=False, type=tag)
            except Exception:
                pass

    def close(self):
        self.stop = True
        self.t.join(5)
        try:
            self.q.remove()
        except Exception:
            pass


class Rig:
    """netns: the network namespace (ip netns) lighttpd runs in, bound to bind.
    lan: a lanrig.Lan whose camera host runs lighttpd on every address at
    port 8080, as the device does; rig.url is then the camera's LAN address,
    and clients reach it from the LAN's other hosts (lan.on("stranger"))."""

    def __init__(self, cfg_extra="", netns=None, bind="127.0.0.1", lan=None):
        self.cfg_extra = cfg_extra
        self.lan = lan
        self.netns = lan.ns["camera"] if lan else netns
        self.bind = "0.0.0.0" if lan else bind

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="soapgate-")
        self.peer = None
        self.web = None
        try:
            self._lay_out()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _lay_out(self):
        subprocess.run(["bash", os.path.join(SRC, "tests/kit/make-device-root.sh"), self.root, BLD],
                       check=True, stdout=subprocess.DEVNULL)
        self.ini = os.path.join(self.root, "opt/app/bin/moru-ini")
        assert os.path.exists(os.path.join(self.root, "opt/app/bin/soapgate")), "soapgate not installed"
        # pusher's Ferryd listens on a port of this test's own.
        self.cfg_set("MAIN", "FtpPort", str(free_port()))
        for line in self.cfg_extra.strip().splitlines():
            sec, kv = line.split(" ", 1)
            k, v = kv.split("=", 1)
            self.cfg_set(sec, k, v)
        self.port = 8080 if self.lan else free_port()
        with open(os.path.join(SRC, "device/web/lighttpd.conf.in")) as f:
            tmpl = f.read()
        app = os.path.join(self.root, "opt/app")
        conf = (tmpl.replace("@PORT@", str(self.port)).replace("@BIND@", self.bind)
                .replace("@WWW@", app + "/web").replace("@LOG@", app + "/log")
                .replace("@TMP@", self.root + "/mnt/ramdisk0").replace("@ROOT@", self.root)
                .replace("@BIN@", app + "/bin"))
        self.conf = os.path.join(self.root, "lighttpd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        lt = shutil.which("lighttpd") or shutil.which("lighttpd", path="/usr/sbin:/sbin")
        assert lt, "lighttpd is not installed (scripts/install-deps.sh)"
        pre = ["ip", "netns", "exec", self.netns] if self.netns else []
        self.web = subprocess.Popen(pre + [lt, "-D", "-f", self.conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        wait_for(self._open, 20, "lighttpd on port %d" % self.port)
        self.host = self.lan.ip("camera") if self.lan else "127.0.0.1"
        self.url = "http://%s:%d/onvif/device_service" % (self.host, self.port)

    def _open(self):
        if self.netns:
            host = "127.0.0.1" if self.bind == "0.0.0.0" else self.bind
            return subprocess.run(["ip", "netns", "exec", self.netns, "bash", "-c",
                                   "exec 3<>/dev/tcp/%s/%d" % (host, self.port)], capture_output=True).returncode == 0
        return self._open_port(self.port)

    @staticmethod
    def _open_port(port):
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            return False

    def queue_exists(self):
        import sysv_ipc
        try:
            sysv_ipc.MessageQueue(queue_key(self.root))
            return True
        except sysv_ipc.ExistentialError:
            return False

    def start_peer(self):
        """The tree's pusher on the queue (started again whenever it ends)."""
        self.stop_peer()
        self.peer = PusherPeer(self)
        return self.peer

    def start_refusing_peer(self):
        self.stop_peer()
        self.peer = QueuePeer(self)
        return self.peer

    def wait_pusher(self, timeout=60):
        """After a change that restarts pusher: until it serves the queue again."""
        if isinstance(self.peer, PusherPeer):
            self.peer.wait_ready(timeout)

    def stop_peer(self):
        if self.peer:
            self.peer.close()
            self.peer = None
        self._end_tree_programs()

    def _end_tree_programs(self):
        # What pusher left running (Ferryd, tools) lives in this tree.
        mine = os.path.realpath(self.root) + os.sep
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                continue
            if exe.startswith(mine):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass

    def __exit__(self, *a):
        self.stop_peer()
        if self.web:
            self.web.terminate()
            try:
                self.web.wait(10)
            except subprocess.TimeoutExpired:
                self.web.kill()
                self.web.wait()
        try:
            import sysv_ipc
            sysv_ipc.MessageQueue(queue_key(self.root)).remove()
        except Exception:
            pass
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- the tree ----
    def host_path(self, dev):
        return self.root + dev

    def cfg_path(self):
        return self.host_path("/opt/app/cfg/radazed.cfg")

    def cfg_bytes(self):
        with open(self.cfg_path(), "rb") as f:
            return f.read()

    def cfg_get(self, sec, key, default=""):
        r = subprocess.run([self.ini, "get", "/opt/app/cfg/radazed.cfg", sec, key, default],
                           env=dict(os.environ, DEVICE_ROOT=self.root), capture_output=True, text=True)
        return r.stdout.rstrip("\n")

    def cfg_set(self, sec, key, value):
        subprocess.run([self.ini, "set", "/opt/app/cfg/radazed.cfg", sec, key, value],
                       env=dict(os.environ, DEVICE_ROOT=self.root), check=True, capture_output=True)

    def cfg_del(self, sec, key):
        subprocess.run([self.ini, "rmkey", "/opt/app/cfg/radazed.cfg", sec, key],
                       env=dict(os.environ, DEVICE_ROOT=self.root), capture_output=True)

    def merge(self, body):
        """Hands body to pusher as a changes file (cfgauto), as Soapgate does;
        pusher's reply text. Starts pusher when it is not running."""
        if not isinstance(self.peer, PusherPeer):
            self.start_peer()
        fd, path = tempfile.mkstemp(prefix="tmp", suffix=".cfg", dir=self.host_path("/mnt/ramdisk0"))
        with os.fdopen(fd, "w") as f:
            f.write(body)
        dev = path[len(self.root):]
        return queue_request(self.root, "CAMCONTROL 0.sdp\r\nCamAction: cfgauto\r\nActionParam: %s\r\n\r\n" % dev)

    def tool_log(self):
        try:
            with open(os.path.join(self.root, "tool.log")) as f:
                return f.read()
        except OSError:
            return ""

    def temp_files(self):
        """What is left in the temporary directory, beside soapgate's replay table
        and the login table of every face."""
        return sorted(f for f in os.listdir(self.host_path("/mnt/ramdisk0"))
                      if f not in (".soapgate.tokens", ".logindamp"))
