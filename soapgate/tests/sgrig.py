"""A device tree with Soapgate behind the real lighttpd, and a stand-in for
pusher's side of the message queue (python3-sysv-ipc) that answers cfgauto,
reboot and reset, records each changes file and merges it into radazed.cfg
the way pusher's merge does (a deleted account, level 3, frees its slot).

    with Rig() as rig: rig.url, rig.cfg_get(...), rig.handovers, ...
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")


def wsdl_dir():
    for d in (os.environ.get("ONVIF_WSDL_DIR", ""), os.path.join(SRC, "..", "shared", "onvif-wsdl"),
              os.path.join(SRC, "..", "..", "shared", "onvif-wsdl"), "/work/shared/onvif-wsdl"):
        if d and os.path.isfile(os.path.join(d, "devicemgmt.wsdl")):
            return os.path.abspath(d)
    return None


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


class QueuePeer:
    """pusher's end of the queue: answers the CAMCONTROL actions of Soapgate."""

    def __init__(self, rig):
        import sysv_ipc
        self.rig = rig
        self.key = sysv_ipc.ftok(os.path.join(rig.root, "opt/app/bin/pusher"), ord("a"), silence_warning=True)
        self.q = sysv_ipc.MessageQueue(self.key, sysv_ipc.IPC_CREX, mode=0o666)
        self.stop = False
        self.lock = threading.Lock()
        self.actions = []   # (action, param)
        self.files = []     # texts of the changes files handed over
        self.answer = "OK"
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
            g = re.match(r"GETCAMINFO (\S+)\r\nGetInfoType: (\S+)\r\n\r\n", text)
            m = re.match(r"CAMCONTROL (\S+)\r\nCamAction: (\S+)\r\nActionParam: (.*)\r\n\r\n", text)
            if g:
                with self.lock:
                    self.actions.append(("info", g.group(2)))
                reply = "GETCAMINFO\r\nGetInfoType: %s\r\nResult: OK\r\nCamTime: 2030-01-01 00:00:00\r\n\r\n" % g.group(2)
                msg = struct.pack("I", tag) + reply.encode() + b"\0"
                self.q.send(msg + b"\0" * (1032 - len(msg)), block=False, type=tag)
                continue
            if not m:
                continue
            action, param = m.group(2), m.group(3)
            ok = self.answer == "OK"
            if action == "cfgauto":
                path = self.rig.host_path(param)
                try:
                    with open(path) as f:
                        body = f.read()
                except OSError:
                    body, ok = None, False
                if body is not None:
                    with self.lock:
                        self.files.append(body)
                    if ok:
                        self.rig.merge(body)
                        os.unlink(path)
            with self.lock:
                self.actions.append((action, param))
            reply = "CAMCONTROL\r\nCamAction: %s\r\nActionParam: %s\r\nResult: %s\r\n\r\n" % (
                action, param, "OK" if ok else "FAILED")
            msg = struct.pack("I", tag) + reply.encode() + b"\0"
            msg += b"\0" * (1032 - len(msg))
            try:
                self.q.send(msg, block=False, type=tag)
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
    def __init__(self, cfg_extra=""):
        self.cfg_extra = cfg_extra

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="soapgate-")
        subprocess.run(["bash", os.path.join(SRC, "tests/kit/make-device-root.sh"), self.root, BLD],
                       check=True, stdout=subprocess.DEVNULL)
        self.ini = os.path.join(self.root, "opt/app/bin/moru-ini")
        assert os.path.exists(os.path.join(self.root, "opt/app/bin/soapgate")), "soapgate not installed"
        for line in self.cfg_extra.strip().splitlines():
            sec, kv = line.split(" ", 1)
            k, v = kv.split("=", 1)
            self.cfg_set(sec, k, v)
        self.port = free_port()
        with open(os.path.join(SRC, "device/web/lighttpd.conf.in")) as f:
            tmpl = f.read()
        app = os.path.join(self.root, "opt/app")
        conf = (tmpl.replace("@PORT@", str(self.port)).replace("@BIND@", "127.0.0.1")
                .replace("@WWW@", app + "/web").replace("@LOG@", app + "/log")
                .replace("@TMP@", self.root + "/mnt/ramdisk0").replace("@ROOT@", self.root)
                .replace("@BIN@", app + "/bin"))
        self.conf = os.path.join(self.root, "lighttpd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        lt = shutil.which("lighttpd") or shutil.which("lighttpd", path="/usr/sbin:/sbin")
        assert lt, "lighttpd is not installed (scripts/install-deps.sh)"
        self.web = subprocess.Popen([lt, "-D", "-f", self.conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        wait_for(self._open, 20, "lighttpd on port %d" % self.port)
        self.url = "http://127.0.0.1:%d/onvif/device_service" % self.port
        self.peer = None
        return self

    def _open(self):
        return self._open_port(self.port)

    @staticmethod
    def _open_port(port):
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            return False

    def start_peer(self):
        self.peer = QueuePeer(self)
        return self.peer

    def stop_peer(self):
        if self.peer:
            self.peer.close()
            self.peer = None

    def __exit__(self, *a):
        self.stop_peer()
        self.web.terminate()
        try:
            self.web.wait(10)
        except subprocess.TimeoutExpired:
            self.web.kill()
            self.web.wait()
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
        sec = None
        pairs = []
        for line in body.splitlines():
            if line.startswith("["):
                sec = line[1:line.index("]")]
            elif "=" in line and sec:
                k, v = line.split("=", 1)
                pairs.append((sec, k, v))
        for sec, k, v in pairs:
            self.cfg_set(sec, k, v)
        # A deleted account leaves its slot free.
        for sec, k, v in pairs:
            m = re.match(r"UserLevel(\d)$", k)
            if sec == "USERS" and m and v == "3":
                for base in ("UserName", "UserPwd", "UserLevel"):
                    self.cfg_del("USERS", base + m.group(1))

    def tool_log(self):
        try:
            with open(os.path.join(self.root, "tool.log")) as f:
                return f.read()
        except OSError:
            return ""

    def temp_files(self):
        return sorted(os.listdir(self.host_path("/mnt/ramdisk0")))
