"""A small network of namespaces for UPnP tests, and Debian's miniupnpd on it.

    camera  eth0 192.168.77.2/24 (MAC 02:00:00:00:77:02), default route and
            239.0.0.0/8 (SSDP) via eth0
    router  lan0 192.168.77.1/24, wan0 11.0.0.1/24, forwarding on; nftables
            table inet filter with miniupnpd's chains hooked in
    wan     wan0 11.0.0.2/24 (a viewer outside)

The pairs are made inside the namespaces, so nothing appears on the host and
no packet leaves the machine. Namespace names carry the process id.

    rig = Rig()            # needs root: Rig.skip_reason() tells why not
    rig.run("camera", ["upnpc", "-l"])
    rig.start_miniupnpd()
    rig.close()
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

CAMERA_IP, ROUTER_IP, ROUTER_WAN_IP, WAN_IP = "192.168.77.2", "192.168.77.1", "11.0.0.1", "11.0.0.2"
CAMERA_MAC = "02:00:00:00:77:02"
CAMERA_TAG = CAMERA_MAC.replace(":", "")
HTTP_PORT = 5000
ROOT_DESC = "http://%s:%d/rootDesc.xml" % (ROUTER_IP, HTTP_PORT)

NFT_RULES = """
table inet filter {
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
"""

MINIUPNPD_CONF = """ext_ifname=wan0
listening_ip=lan0
http_port=%d
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1-65535 192.168.77.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
""" % HTTP_PORT


def skip_reason():
    """Why the rig cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    for tool in ("ip", "nft", "miniupnpd", "upnpc"):
        if not shutil.which(tool):
            return "%s is not installed (scripts/install-deps.sh)" % tool
    name = "uprobe%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        return "network namespaces are not permitted here: " + r.stderr.strip()
    r = subprocess.run(["ip", "-n", name, "link", "add", "a0", "type", "veth", "peer", "name", "a1"],
                       capture_output=True, text=True)
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    if r.returncode != 0:
        return "cannot make a veth pair in a namespace: " + r.stderr.strip()
    return None


class Rig:
    def __init__(self):
        self.prefix = "up%d-" % os.getpid()
        self.ns = {k: self.prefix + k for k in ("camera", "router", "wan")}
        self.tmp = tempfile.mkdtemp(prefix="upnp-rig-")
        self.procs = []
        self.miniupnpd = None
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True)

    def _build(self):
        cam, rtr, wan = self.ns["camera"], self.ns["router"], self.ns["wan"]
        for n in (cam, rtr, wan):
            self._ip("netns", "add", n)
            self._ip("-n", n, "link", "set", "lo", "up")
        self._ip("-n", cam, "link", "add", "eth0", "type", "veth", "peer", "name", "lan0", "netns", rtr)
        self._ip("-n", rtr, "link", "add", "wan0", "type", "veth", "peer", "name", "wan0", "netns", wan)
        self._ip("-n", cam, "link", "set", "eth0", "address", CAMERA_MAC)
        for n, dev, addr in ((cam, "eth0", CAMERA_IP), (rtr, "lan0", ROUTER_IP), (rtr, "wan0", ROUTER_WAN_IP),
                             (wan, "wan0", WAN_IP)):
            self._ip("-n", n, "addr", "add", addr + "/24", "dev", dev)
            self._ip("-n", n, "link", "set", dev, "up")
        self._ip("-n", cam, "route", "add", "default", "via", ROUTER_IP)
        self._ip("-n", cam, "route", "add", "239.0.0.0/8", "dev", "eth0")
        self._ip("-n", rtr, "route", "add", "239.0.0.0/8", "dev", "lan0")
        self.run("router", ["sysctl", "-qw", "net.ipv4.ip_forward=1"], check=True)
        rules = os.path.join(self.tmp, "rules.nft")
        with open(rules, "w") as f:
            f.write(NFT_RULES)
        self.run("router", ["nft", "-f", rules], check=True)

    def argv(self, where, argv):
        return ["ip", "netns", "exec", self.ns[where]] + list(argv)

    def run(self, where, argv, check=False, timeout=60, **kw):
        return subprocess.run(self.argv(where, argv), capture_output=True, text=True, check=check, timeout=timeout,
                              **kw)

    def popen(self, where, argv, **kw):
        p = subprocess.Popen(self.argv(where, argv), **kw)
        self.procs.append(p)
        return p

    def wait_tcp(self, where, host, port, timeout=30):
        """True once something in `where` accepts connections at host:port."""
        code = ("import socket,sys,time\nd=time.monotonic()+%f\n"
                "while time.monotonic()<d:\n"
                " try:\n  socket.create_connection((%r,%d),1).close();sys.exit(0)\n"
                " except OSError: time.sleep(0.05)\nsys.exit(1)\n") % (timeout, host, port)
        return self.run(where, ["/usr/bin/python3", "-c", code], timeout=timeout + 30).returncode == 0

    def start_miniupnpd(self):
        conf = os.path.join(self.tmp, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write(MINIUPNPD_CONF)
        log = open(os.path.join(self.tmp, "miniupnpd.log"), "w")
        self.miniupnpd = self.popen("router", ["miniupnpd", "-d", "-f", conf, "-P",
                                               os.path.join(self.tmp, "miniupnpd.pid")],
                                    stdout=log, stderr=subprocess.STDOUT)
        log.close()
        if not self.wait_tcp("camera", ROUTER_IP, HTTP_PORT):
            raise RuntimeError("miniupnpd did not listen:\n" + self.miniupnpd_log())

    def stop_miniupnpd(self):
        p, self.miniupnpd = self.miniupnpd, None
        if p and p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def miniupnpd_log(self):
        try:
            with open(os.path.join(self.tmp, "miniupnpd.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def upnpc_list(self):
        """upnpc's list of the router's mappings: [(proto, ext, client, port, description)]."""
        r = self.run("camera", ["upnpc", "-u", ROOT_DESC, "-l"])
        out = []
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 4 and parts[0].isdigit() and parts[1] in ("TCP", "UDP") and "->" in parts[2]:
                ext, dest = parts[2].split("->")
                host, port = dest.rsplit(":", 1)
                desc = line.split("'")[1] if "'" in line else ""
                out.append((parts[1], int(ext), host, int(port), desc))
        return out

    def close(self):
        self.stop_miniupnpd()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        for n in self.ns.values():
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(cond, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()
