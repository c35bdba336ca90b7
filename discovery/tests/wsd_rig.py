"""One Ethernet segment of network namespaces for WS-Discovery tests.

    sw      bridge br0 (multicast snooping off), one port per node
    devA    eth0 192.168.79.2/24      (a device: the responder runs here)
    devB    eth0 192.168.79.3/24      (a second device on the segment)
    peer    eth0 192.168.79.10/24 and 192.168.79.100-199 (one source per case)

Every node has lo up and 224.0.0.0/4 routed through eth0; devA routes the
forged sources 10.77.0.0/16 to the peer. Nothing appears on the host's
network; namespace names carry the process id.

start_discovery() also opens what stands for the device's web server: a TCP
listener on the root's MAIN HttpPort (on every address unless told where),
since the responder answers only where its service can be reached.

Sockets of any node are made from this process: socket_in("peer", ...) opens
the socket on a thread that has entered that namespace (a socket stays in the
namespace it was made in).
"""
import ctypes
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
import uuid
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
DISCOVERY = os.path.join(BLD, "discovery", "discovery")

GROUP, PORT = "239.255.255.250", 3702
NODES = {"devA": "192.168.79.2", "devB": "192.168.79.3", "peer": "192.168.79.10"}
PEER_EXTRA = ["192.168.79.%d" % i for i in range(100, 200)]
FORGED_NET = "10.77.0.0/16"  # sources no node has: sent from the peer with raw sockets

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "d": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
    "dn": "http://www.onvif.org/ver10/network/wsdl",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
}
ACTION = "http://schemas.xmlsoap.org/ws/2005/04/discovery/"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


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


def skip_reason():
    """Why the rig cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if not os.access(DISCOVERY, os.X_OK):
        return "discovery is not built"
    if not shutil.which("ip"):
        return "ip is not installed (scripts/install-deps.sh)"
    name = "wsdprobe%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        return "network namespaces are not permitted here: " + r.stderr.strip()
    r = subprocess.run(["ip", "-n", name, "link", "add", "a0", "type", "veth", "peer", "name", "a1"],
                       capture_output=True, text=True)
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    if r.returncode != 0:
        return "cannot make a veth pair in a namespace: " + r.stderr.strip()
    return None


def wait(cond, timeout=30, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def probe_text(msg_id=None, types=None, scopes=None, match_by=None, id_elem=None, action=ACTION + "Probe",
               body=None):
    """A SOAP 1.2 probe; id_elem replaces the MessageID element when given."""
    msg_id = msg_id or "uuid:" + str(uuid.uuid4())
    if id_elem is None:
        id_elem = "<a:MessageID>%s</a:MessageID>" % msg_id
    if body is None:
        inner = ""
        if types is not None:
            inner += "<d:Types>%s</d:Types>" % types
        if scopes is not None:
            inner += "<d:Scopes%s>%s</d:Scopes>" % (' MatchBy="%s"' % match_by if match_by else "", scopes)
        body = "<d:Probe>%s</d:Probe>" % inner
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="%(s)s" xmlns:a="%(a)s" xmlns:d="%(d)s" xmlns:dn="%(dn)s" xmlns:tds="%(tds)s">'
            '<s:Header><a:Action s:mustUnderstand="1">%(action)s</a:Action>%(id)s'
            '<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>'
            '</a:ReplyTo><a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
            '</s:Header><s:Body>%(body)s</s:Body></s:Envelope>'
            % dict(NS, action=action, id=id_elem, body=body)).encode()


class Message:
    """A received WS-Discovery message, read with ElementTree."""

    def __init__(self, data, sender):
        self.data, self.sender = data, sender
        self.root = ET.fromstring(data)
        h = self.root.find("s:Header", NS)
        self.action = (h.findtext("a:Action", "", NS) or "").strip()
        self.message_id = h.findtext("a:MessageID", "", NS)
        self.relates_to = h.findtext("a:RelatesTo", None, NS)
        seq = h.find("d:AppSequence", NS)
        self.instance_id = int(seq.get("InstanceId")) if seq is not None else None
        self.message_number = int(seq.get("MessageNumber")) if seq is not None else None
        body = self.root.find("s:Body", NS)
        m = body.find("d:ProbeMatches/d:ProbeMatch", NS)
        if m is None:
            m = body.find("d:Hello", NS)
        if m is None:
            m = body.find("d:Bye", NS)
        self.address = m.findtext("a:EndpointReference/a:Address", None, NS) if m is not None else None
        self.xaddrs = (m.findtext("d:XAddrs", "", NS) or "").split() if m is not None else []
        mv = m.findtext("d:MetadataVersion", None, NS) if m is not None else None
        self.metadata_version = int(mv) if mv else None
        self.scopes = (m.findtext("d:Scopes", "", NS) or "").split() if m is not None else []
        self.types = (m.findtext("d:Types", "", NS) or "").split() if m is not None else []

    @property
    def kind(self):
        return self.action[len(ACTION):] if self.action.startswith(ACTION) else self.action


class Collector(threading.Thread):
    """Reads a socket until closed, keeping every datagram."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.items = []
        self.lock = threading.Lock()
        self.sock.settimeout(0.2)
        self.stop = False
        self.start()

    def run(self):
        while not self.stop:
            try:
                data, sender = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.items.append((data, sender))

    def messages(self):
        out = []
        with self.lock:
            items = list(self.items)
        for data, sender in items:
            try:
                out.append(Message(data, sender))
            except Exception:  # noqa: BLE001 - anything that is not a message of ours
                pass
        return out

    def close(self):
        self.stop = True
        self.join(5)
        self.sock.close()


class Rig:
    def __init__(self, with_tshark=False):
        self.prefix = "wsd%d-" % os.getpid()
        self.ns = {k: self.prefix + k for k in ("sw", "devA", "devB", "peer")}
        self.tmp = tempfile.mkdtemp(prefix="wsd-rig-")
        self.procs = {}
        self.outs = {}
        self.listeners = {}
        self.next_src = 0
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True)

    def _build(self):
        for n in self.ns.values():
            self._ip("netns", "add", n)
            self._ip("-n", n, "link", "set", "lo", "up")
        sw = self.ns["sw"]
        self._ip("-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        self._ip("-n", sw, "link", "set", "br0", "up")
        for node, addr in NODES.items():
            n = self.ns[node]
            port = "p" + node
            self._ip("-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", n)
            self._ip("-n", sw, "link", "set", port, "master", "br0")
            self._ip("-n", sw, "link", "set", port, "up")
            self._ip("-n", n, "addr", "add", addr + "/24", "dev", "eth0")
            self._ip("-n", n, "link", "set", "eth0", "up")
            self._ip("-n", n, "route", "add", "224.0.0.0/4", "dev", "eth0")
        for a in PEER_EXTRA:
            self._ip("-n", self.ns["peer"], "addr", "add", a + "/24", "dev", "eth0")
        self._ip("-n", self.ns["devA"], "route", "add", FORGED_NET, "via", NODES["peer"])

    # ---- sockets in a namespace

    def socket_in(self, node, make):
        """make() runs on a thread inside the node's namespace; its result is returned."""
        box = {}

        def body():
            try:
                fd = os.open("/var/run/netns/" + self.ns[node], os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                box["v"] = make()
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                box["e"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "e" in box:
            raise box["e"]
        return box["v"]

    def new_source(self):
        a = PEER_EXTRA[self.next_src]
        self.next_src += 1
        return a

    def prober(self, src=None, node="peer", loop=False):
        """A UDP socket of node bound to src, set to send to the group out of eth0."""
        src = src or NODES[node]

        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((src, 0))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1 if loop else 0)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            return s
        return Collector(self.socket_in(node, make))

    def group_listener(self, node="peer"):
        """A socket of node on port 3702 that receives what is sent to the group."""
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((GROUP, PORT))
            mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(NODES[node]))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            return s
        return Collector(self.socket_in(node, make))

    # ---- processes

    def argv(self, node, argv):
        return ["ip", "netns", "exec", self.ns[node]] + list(argv)

    def run(self, node, argv, timeout=60, **kw):
        return subprocess.run(self.argv(node, argv), capture_output=True, text=True, timeout=timeout, **kw)

    def device_root(self, node, settings=()):
        """A device root for node with the default configuration and settings applied."""
        root = os.path.join(self.tmp, node + "-root")
        cfg_dir = os.path.join(root, "opt", "app", "cfg")
        os.makedirs(cfg_dir, exist_ok=True)
        shutil.copy(os.path.join(SRC, "device", "cfg", "radazed.cfg"), os.path.join(cfg_dir, "radazed.cfg"))
        for section, key, value in settings:
            set_key(root, section, key, value)
        return root

    def listen(self, node, port, addr="0.0.0.0"):
        """A TCP listener of node (the device's web server, as far as discovery can tell)."""
        key = (node, port, addr)
        if key in self.listeners:
            return self.listeners[key]

        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((addr, port))
            s.listen(8)
            return s
        s = self.socket_in(node, make)
        self.listeners[key] = s

        # A client that connects gets the connection closed at once.
        def serve():
            while True:
                try:
                    c, _ = s.accept()
                except OSError:
                    return
                c.close()
        threading.Thread(target=serve, daemon=True).start()
        return s

    def raw_sender(self, node="peer"):
        """A raw socket of node that sends UDP datagrams with any source address."""
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
            return s
        return self.socket_in(node, make)

    def start_discovery(self, node, root, name=None, listen="0.0.0.0"):
        """discovery for root in node; listen: where the service port is listened
        on (None: nowhere)."""
        name = name or node
        if listen:
            port = int(get_key(root, "MAIN", "HttpPort") or 80)
            self.listen(node, port, listen)
        out = open(os.path.join(self.tmp, name + ".out"), "w")
        env = dict(os.environ, DEVICE_ROOT=root)
        p = subprocess.Popen(self.argv(node, [DISCOVERY, "-c", "/opt/app/cfg/radazed.cfg"]), env=env,
                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.procs[name] = p
        if not wait(lambda: "Enter while(1)" in self.output(name) or p.poll() is not None, 30):
            raise RuntimeError("discovery did not start:\n" + self.output(name))
        if p.poll() is not None:
            raise RuntimeError("discovery ended at start:\n" + self.output(name))
        return p

    def stop_discovery(self, name, sig=signal.SIGTERM):
        p = self.procs.pop(name)
        # ip netns exec runs the program in its own process (exec, same pid).
        p.send_signal(sig)
        try:
            return p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return None

    def output(self, name):
        try:
            with open(os.path.join(self.tmp, name + ".out"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for s in self.listeners.values():
            try:
                s.shutdown(socket.SHUT_RDWR)  # ends the accept of its thread
            except OSError:
                pass
            s.close()
        self.listeners = {}
        for p in self.procs.values():
            if p.poll() is None:
                p.kill()
            p.wait()
        self.procs = {}
        for n in self.ns.values():
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


def set_key(root, section, key, value):
    """Sets key=value in [section] of root's radazed.cfg (added when missing)."""
    path = os.path.join(root, "opt", "app", "cfg", "radazed.cfg")
    with open(path) as f:
        lines = f.read().split("\n")
    out, in_sec, done = [], False, False
    for line in lines:
        if line.startswith("["):
            if in_sec and not done:
                out.append("%s=%s" % (key, value))
                done = True
            in_sec = line.strip() == "[%s]" % section
        elif in_sec and not done and re.match(re.escape(key) + "=", line):
            line = "%s=%s" % (key, value)
            done = True
        out.append(line)
    if not done:
        if not in_sec:
            out.append("[%s]" % section)
        out.append("%s=%s" % (key, value))
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out))
    os.rename(tmp, path)


def get_key(root, section, key):
    path = os.path.join(root, "opt", "app", "cfg", "radazed.cfg")
    in_sec = False
    with open(path) as f:
        for line in f.read().split("\n"):
            if line.startswith("["):
                in_sec = line.strip() == "[%s]" % section
            elif in_sec and line.startswith(key + "="):
                return line[len(key) + 1:]
    return None


def spoofed_udp(src, dst, sport, dport, payload):
    """An IPv4 datagram (TTL 1, no UDP checksum) as a raw socket with IP_HDRINCL sends it."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 1, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + udp
