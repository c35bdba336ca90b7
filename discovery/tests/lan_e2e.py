#!/usr/bin/python3
"""WS-Discovery as a LAN sees it (tests/kit/lanrig.py), with the whole
device and its responder on the camera host (192.0.2.10):
- real clients on the owner's PC (npm onvif, node-onvif, onvif-util -a) find
  the camera once, at its LAN address, and reach the service there (zeep);
- with a second camera (192.0.2.11) each is found once, neither answers the
  other's messages;
- the stranger floods probes from 200 forged source addresses through a raw
  socket: while the device turns probes away over its total rate, every
  probe of the PC is answered (four in a row, each with a MessageID of its
  own) and npm onvif's Discovery on the PC finds the camera.
Without root, npm onvif or onvif-util the tests fail."""
import json
import os
import re
import shutil
import socket
import sys
import threading
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "kit"))
import npm_peers  # noqa: E402
import wsd_rig  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "soapgate", "tests"))
import sgrig  # noqa: E402
from lanrig import HOSTS, Lan, LanDevice, wait_for  # noqa: E402

GROUP, PORT = wsd_rig.GROUP, wsd_rig.PORT
FORGED = 200
XADDR = "http://%s:8080/onvif/device_service" % HOSTS["camera"]
TURNED_AWAY = re.compile(r"dropped: \d+ repeated MessageID, \d+ over the source rate, ([1-9]\d*) over the total rate")

NODE_ONVIF = """
const onvif = require('node-onvif');
onvif.startProbe().then(list => {
  process.stdout.write(JSON.stringify(list.map(d => d.xaddrs).reduce((a, b) => a.concat(b), [])));
}).catch(e => { console.error(e); process.exit(1); });
"""

ZEEP_INFO = """
import os, sys, zeep
from zeep.wsse.username import UsernameToken
wsdl, url = sys.argv[1:3]
s = zeep.Client(os.path.join(wsdl, "devicemgmt.wsdl"), wsse=UsernameToken("viewer", "viewer", use_digest=True)
                ).create_service("{http://www.onvif.org/ver10/device/wsdl}DeviceBinding", url)
s.GetSystemDateAndTime()
print(s.GetDeviceInformation().Manufacturer)
"""

NPM_PROBE = """
const d = require('onvif').Discovery;
d.on('error', () => {});
d.probe({timeout: 20000, resolve: false}, (err, cams) => {
  process.stdout.write(JSON.stringify((cams || []).map(c => c.probeMatches.probeMatch.XAddrs)));
});
"""


class Flood:
    """Probes from FORGED addresses of the stranger's forged net, as fast as
    a raw socket sends them, until stopped."""

    def __init__(self, lan):
        self.raw = lan.raw_sender("stranger")
        self.stop = threading.Event()
        self.sent = 0
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        n = 0
        while not self.stop.is_set():
            for _ in range(50):
                src = Lan.forged(1 + n % FORGED)
                self.raw.sendto(wsd_rig.spoofed_udp(src, GROUP, 40000 + n % FORGED, PORT,
                                                    wsd_rig.probe_text("uuid:forged-%d" % n)), (GROUP, 0))
                n += 1
            self.sent = n
            self.stop.wait(0.05)  # about 1000 probes a second

    def close(self):
        self.stop.set()
        self.t.join(10)
        self.raw.close()


def node(lan, host, code, modules):
    r = lan.run(host, ["node", "-e", code], timeout=180, env=dict(os.environ, NODE_PATH=modules))
    if r.returncode != 0:
        raise AssertionError("node failed: " + r.stderr[-2000:])
    return json.loads(r.stdout or "[]")


NAME_OF = {a: h for h, a in HOSTS.items()}


def xaddr(host):
    return "http://%s:8080/onvif/device_service" % HOSTS[host]


class Clients(unittest.TestCase):
    def setUp(self):
        self.modules, why = npm_peers.ensure()
        self.assertIsNotNone(self.modules, why)
        self.assertTrue(shutil.which("onvif-util"), "onvif-util is not installed (scripts/install-deps.sh)")

    def found_once(self, lan, want):
        """Each client on the PC lists each of want exactly once."""
        seen = {
            "npm onvif": lambda: " ".join(node(lan, "pc", NPM_PROBE, self.modules)).split(),
            "node-onvif": lambda: node(lan, "pc", NODE_ONVIF, self.modules),
            # onvif-util lists the cameras' addresses, one a line.
            "onvif-util": lambda: [xaddr(NAME_OF[a]) for a in re.findall(
                r"^(\d+\.\d+\.\d+\.\d+) ", lan.run("pc", ["onvif-util", "-a"], timeout=120).stdout, re.M)
                if a in NAME_OF],
        }
        for name, probe in seen.items():
            with self.subTest(client=name):
                got = wait_for(lambda: (lambda x: x if set(want) <= set(x) else None)(probe()), 120,
                               "%s to find %s" % (name, want))
                self.assertEqual(sorted(got), sorted(want), name)

    def test_clients_on_the_pc_find_the_camera_and_reach_it(self):
        with Lan() as lan, LanDevice(lan, discovery=True) as dev:
            self.found_once(lan, [XADDR])
            r = lan.run("pc", ["/usr/bin/python3", "-c", ZEEP_INFO, sgrig.wsdl_dir(), XADDR], timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue(r.stdout.strip())
            self.assertNotIn("ProbeMatches to 192.0.2.66", dev.output())

    def test_two_cameras_each_found_once(self):
        with Lan(hosts=("camera", "camera2", "pc", "stranger")) as lan, \
                LanDevice(lan, discovery=True, cfg=[("NETWORK", "MacAddr", "00:1a:2b:00:00:10")]) as one, \
                LanDevice(lan, discovery=True, host="camera2", cfg=[("NETWORK", "MacAddr", "00:1a:2b:00:00:11")]) as two:
            # Two devices: two MAC addresses, so two endpoint UUIDs.
            self.found_once(lan, [xaddr("camera"), xaddr("camera2")])
            # Every answer went to the PC: none to the other camera's Hello.
            for dev, other in ((one, "camera2"), (two, "camera")):
                sent = re.findall(r"ProbeMatches to ([0-9.]+):", dev.output())
                self.assertTrue(sent)
                self.assertEqual(set(sent), {HOSTS["pc"]}, dev.output()[-2000:])


class FloodedLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modules, why = npm_peers.ensure()
        if cls.modules is None:
            raise AssertionError(why)
        cls.lan = Lan(stranger_addrs=FORGED).__enter__()
        try:
            cls.dev = LanDevice(cls.lan, discovery=True).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def probe_from_pc(self, sock):
        """One probe of the PC's own; the XAddrs of the ProbeMatches that
        relates to it (waits for it)."""
        mid = "uuid:" + str(uuid.uuid4())
        sock.sendto(wsd_rig.probe_text(mid), (GROUP, PORT))
        found = []

        def answered():
            try:
                data, sender = sock.recvfrom(65536)
            except (BlockingIOError, socket.timeout):
                return False
            m = wsd_rig.Message(data, sender)
            if m.kind == "ProbeMatches" and m.relates_to == mid:
                found.append(m)
                return True
            return False
        wait_for(answered, 60, "the ProbeMatches of %s:\n%s" % (mid, self.dev.output()[-2000:]))
        return found[0]

    def test_a_genuine_prober_is_answered_while_forged_sources_flood(self):
        flood = Flood(self.lan)
        try:
            wait_for(lambda: TURNED_AWAY.search(self.dev.output()), 120,
                     "the flood to use up the total:\n" + self.dev.output()[-2000:])
            sock = self.lan.udp("pc")
            sock.settimeout(0.2)
            try:
                for i in range(4):
                    before = flood.sent
                    m = self.probe_from_pc(sock)
                    self.assertEqual(m.sender[0], HOSTS["camera"])
                    self.assertIn(XADDR, m.xaddrs)
                    # The flood went on across the probe (its thread may be
                    # slow to get the processor on a busy machine).
                    wait_for(lambda: flood.sent > before, 60, "the flood to go on after probe %d" % i)
            finally:
                sock.close()
            # A real client on the PC finds the camera in the flood. Its first
            # search may come while the PC's own probes above still count
            # against its address (four answers in 2 s): it searches again, as
            # its user would.
            def npm_finds():
                r = self.lan.run("pc", ["node", "-e", NPM_PROBE], timeout=120,
                                 env=dict(os.environ, NODE_PATH=self.modules))
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                return XADDR in " ".join(json.loads(r.stdout or "[]"))
            wait_for(npm_finds, 120, "npm onvif to find the camera in the flood")
        finally:
            flood.close()
        # The flood was answered too, within the device's bounds: it got
        # answers, and probes were turned away.
        out = self.dev.output()
        self.assertIn("ProbeMatches to " + Lan.forged(1)[:-1], out)
        self.assertTrue(TURNED_AWAY.search(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
