#!/usr/bin/python3
"""Real ONVIF clients find the device over WS-Discovery, in network namespaces:
npm onvif (Discovery.probe), node-onvif (startProbe) and onvif-util -a from
Debian's onvif-tools, first against discovery alone, then against the virtual
device as the run command starts it (start.sh on a live tree laid out with
discovery) inside the device's namespace: a client on the device's host finds
it where its web server listens (127.0.0.1) and reaches the service, also
with onvif-util's logins (one nonce, a new Created per request); a client on
another host is not pointed at it. Fails when not root, when namespaces are
not allowed or a peer is missing."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "kit"))
import npm_peers  # noqa: E402
import wsd_rig  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "soapgate", "tests"))
import sgrig  # noqa: E402
from wsd_rig import NODES, wait  # noqa: E402

SKIP = wsd_rig.skip_reason()
NODE_MODULES, NPM_WHY = (None, SKIP) if SKIP else npm_peers.ensure()

NPM_ONVIF = """
const d = require('onvif').Discovery;
d.on('error', () => {});
d.probe({timeout: %d, resolve: false}, (err, cams) => {
  const out = (cams || []).map(c => {
    const m = c.probeMatches.probeMatch;
    return {urn: m.endpointReference.address, xaddrs: m.XAddrs};
  });
  process.stdout.write(JSON.stringify(out));
});
"""

# GetSystemDateAndTime (no account) and GetDeviceInformation (a user) at an XAddr.
ZEEP_INFO = """
import os, sys, zeep
from zeep.wsse.username import UsernameToken
wsdl, url, user, pw = sys.argv[1:5]
dev = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"
c = zeep.Client(os.path.join(wsdl, "devicemgmt.wsdl"), wsse=UsernameToken(user, pw, use_digest=True))
s = c.create_service(dev, url)
s.GetSystemDateAndTime()
print(s.GetDeviceInformation())
"""

NODE_ONVIF = """
const onvif = require('node-onvif');
onvif.startProbe().then(list => {
  process.stdout.write(JSON.stringify(list.map(d => ({urn: d.urn, xaddrs: d.xaddrs, name: d.name}))));
}).catch(e => { console.error(e); process.exit(1); });
"""


class Peers:
    """Runs the clients in one namespace (the peer's unless told)."""

    def __init__(self, rig, where="peer"):
        self.rig = rig
        self.where = where

    def node(self, code):
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        r = self.rig.run(self.where, ["node", "-e", code], timeout=120, env=env)
        if r.returncode != 0:
            raise AssertionError("node failed: " + r.stderr[-2000:])
        return json.loads(r.stdout or "[]")

    def npm_onvif(self, ms=3000):
        return self.node(NPM_ONVIF % ms)

    def node_onvif(self):
        return self.node(NODE_ONVIF)

    def onvif_util(self, args=("-a",), commands=None):
        r = self.rig.run(self.where, ["onvif-util"] + list(args), timeout=120, input=commands)
        return r.stdout + r.stderr


@sgrig.fail_if(SKIP or NPM_WHY, SKIP or NPM_WHY or "")
class Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = wsd_rig.Rig()
        try:
            cls.root = cls.rig.device_root("devA", [("MAIN", "HttpPort", "8090")])
            cls.rig.start_discovery("devA", cls.root)
            cls.uuid = wait(lambda: wsd_rig.get_key(cls.root, "ONVIF", "DeviceUuid"), 10)
            cls.peers = Peers(cls.rig)
        except BaseException:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def xaddr(self):
        return "http://%s:8090/onvif/device_service" % NODES["devA"]

    def test_npm_onvif_finds_exactly_one_device(self):
        found = self.peers.npm_onvif()
        self.assertEqual(len(found), 1, found)
        self.assertEqual(found[0]["urn"], "urn:uuid:" + self.uuid)
        self.assertEqual(found[0]["xaddrs"], self.xaddr())

    def test_node_onvif_lists_it(self):
        found = self.peers.node_onvif()
        self.assertEqual([d["urn"] for d in found], ["urn:uuid:" + self.uuid], found)
        self.assertEqual(found[0]["xaddrs"], [self.xaddr()])
        self.assertEqual(found[0]["name"], "zelcam")

    def test_onvif_util_lists_it_once(self):
        self.assertTrue(shutil.which("onvif-util"), "onvif-util is not installed (scripts/install-deps.sh)")
        out = self.peers.onvif_util()
        self.assertEqual(out.count(NODES["devA"]), 1, out + self.rig.output("devA")[-2000:])


@sgrig.fail_if(SKIP or NPM_WHY, SKIP or NPM_WHY or "")
class VirtualDevice(unittest.TestCase):
    """start.sh on a live tree with discovery, in the device's namespace: the
    PC's case, where the web server keeps to 127.0.0.1."""

    def test_run_command_tree_is_found_and_reached(self):
        rig = wsd_rig.Rig()
        start = None
        try:
            root = os.path.join(rig.tmp, "live")
            subprocess.run(["bash", os.path.join(wsd_rig.SRC, "tests", "kit", "make-live-root.sh"), "--discovery",
                            root, wsd_rig.BLD], check=True, stdout=subprocess.DEVNULL, timeout=120)
            self.assertTrue(os.access(os.path.join(root, "opt", "app", "bin", "discovery"), os.X_OK))
            env = dict(os.environ, DEVICE_ROOT=root)
            out = open(os.path.join(rig.tmp, "start.out"), "w")
            start = subprocess.Popen(rig.argv("devA", [os.path.join(root, "opt", "app", "bin", "start.sh")]),
                                     env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
            out.close()

            def log():
                with open(os.path.join(rig.tmp, "start.out"), errors="replace") as f:
                    return f.read()
            self.assertTrue(wait(lambda: "discovery started" in log(), 60), log())
            uuid = wait(lambda: wsd_rig.get_key(root, "ONVIF", "DeviceUuid"), 30)
            self.assertTrue(uuid, log())
            port = wsd_rig.get_key(root, "MAIN", "HttpPort") or "80"
            want = "http://127.0.0.1%s/onvif/device_service" % ("" if port == "80" else ":" + port)
            here = Peers(rig, "devA")
            found = wait(lambda: here.npm_onvif(), 60)
            self.assertEqual([(c["urn"], c["xaddrs"]) for c in found], [("urn:uuid:" + uuid, want)], log()[-3000:])
            # The service answers there: the device's information for the super user.
            r = rig.run("devA", ["/usr/bin/python3", "-c", ZEEP_INFO, sgrig.wsdl_dir(), want, "admin", "admin"],
                        timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Manufacturer", r.stdout)
            # A client on another host is not pointed at a service it cannot reach.
            self.assertEqual(Peers(rig).npm_onvif(), [])
            # The start script stops it with SIGTERM: a clean end.
            os.kill(start.pid, 15)
            start.wait(timeout=120)
            self.assertTrue(wait(lambda: "discovery stopped\n" in log(), 30), log()[-3000:])
        finally:
            if start and start.poll() is None:
                os.killpg(start.pid, 9)
                start.wait()
            rig.close()


@sgrig.fail_if(SKIP, SKIP or "")
@sgrig.fail_if(not shutil.which("onvif-util"), "onvif-util is not installed (scripts/install-deps.sh)")
@sgrig.fail_if(sgrig.wsdl_dir() is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class DeviceOnTheSegment(unittest.TestCase):
    """The device's web server (lighttpd with Soapgate) on every address of
    devA, as on the device; onvif-util on another host. onvif-util finds a
    camera by a probe even when it is given its address (it turns its own
    multicast loopback off, so it never finds one on its own host)."""

    def test_onvif_util_finds_logs_in_and_reads(self):
        rig = wsd_rig.Rig()
        try:
            with sgrig.Rig(netns=rig.ns["devA"], bind="0.0.0.0") as dev:
                dev.cfg_set("MAIN", "HttpPort", str(dev.port))
                dev.cfg_set("NETWORK", "HostName", "segcam")
                rig.start_discovery("devA", dev.root, listen=None)
                listed = Peers(rig).onvif_util()
                self.assertEqual(listed.count(NODES["devA"]), 1, listed + rig.output("devA")[-2000:])
                self.assertIn("segcam", listed)  # GetHostname at the XAddr
                # One nonce for the session, a new Created (milliseconds) per
                # request: the requests within a second all pass.
                session = Peers(rig).onvif_util(["-u", "admin", "-p", "admin", NODES["devA"]],
                                                "get capabilities\nget network\nget profiles\nget time\n"
                                                "get video\nquit\n")
                self.assertNotIn("ERROR", session, session)
                for line in ("name:   segcam", "Token 0: PROG_CHN0", "DNS:", "Time Set By:", "Resolution:"):
                    self.assertIn(line, session, session + rig.output("devA")[-3000:])
                # What Soapgate logs (the web server's CGI log): no token was refused.
                cgilog = dev.root + "/opt/app/log/cgi.log"
                if os.path.exists(cgilog):
                    with open(cgilog, errors="replace") as f:
                        self.assertNotIn("refused", f.read())
        finally:
            rig.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
