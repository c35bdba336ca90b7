#!/usr/bin/python3
"""libmoru's UPnP client (through tools/upnp-probe) against Debian's miniupnpd
in network namespaces made here, cross-checked with upnpc: a mapping added is
listed by upnpc with its description, both lists agree, a deletion removes
it, find tells TCP from UDP, delip removes every entry of one address, and
without a router init fails within its time. Then crafted routers (an SSDP
responder and python3 http.server): an empty URLBase, PPP only, a control URL
too long, a description in slow pieces, a LOCATION naming another host than
the sender. Fails when not root, when namespaces are not permitted or the
peers are missing."""
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
import upnp_rig  # noqa: E402
from upnp_rig import CAMERA_IP, CAMERA_TAG, ROUTER_IP  # noqa: E402
from needs import needs  # noqa: E402

BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(os.path.dirname(HERE), "build")
PROBE = os.path.join(BIN, "tools", "upnp-probe")
SKIP = upnp_rig.skip_reason() or (None if os.access(PROBE, os.X_OK) else "upnp-probe is not built")


@needs(not SKIP, SKIP or "")
class Miniupnpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = upnp_rig.Rig()
        try:
            cls.rig.start_miniupnpd()
        except BaseException:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def probe(self, *args):
        return self.rig.run("camera", [PROBE] + list(args))

    def tearDown(self):
        for proto, ext, _, _, _ in self.rig.upnpc_list():
            self.rig.run("camera", ["upnpc", "-u", upnp_rig.ROOT_DESC, "-d", str(ext), proto])

    def probe_list(self):
        r = self.probe("list")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = []
        for line in r.stdout.splitlines():
            _, proto, pair = line.split()
            ext, dest = pair.split("->")
            host, port = dest.split(":")
            out.append((proto, int(ext), host, int(port)))
        return out

    def test_init_finds_the_router(self):
        r = self.probe("init")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("location http://%s:5000/rootDesc.xml" % ROUTER_IP, r.stdout)
        self.assertIn("service urn:schemas-upnp-org:service:WANIPConnection:2", r.stdout)
        self.assertIn("path /ctl/IPConn", r.stdout)

    def test_add_list_find_del(self):
        r = self.probe("add", "TCP", "1554", "554")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.rig.miniupnpd_log()[-2000:])
        self.assertIn(("TCP", 1554, CAMERA_IP, 554, "IPCam(%s)" % CAMERA_TAG), self.rig.upnpc_list())
        self.assertEqual(self.probe("add", "UDP", "1554", "554").returncode, 0)
        self.assertEqual(self.probe("add", "UDP", "2000", "20", "192.168.77.3", "other").returncode, 0)
        theirs = sorted(m[:4] for m in self.rig.upnpc_list())
        self.assertEqual(sorted(self.probe_list()), theirs)
        self.assertEqual(len(theirs), 3)
        # find: the protocol counts
        self.assertEqual(self.probe("find", "TCP", "1554").returncode, 0)
        self.assertEqual(self.probe("find", "UDP", "2000").returncode, 0)
        self.assertEqual(self.probe("find", "TCP", "2000").returncode, 3)
        self.assertEqual(self.probe("find", "UDP", "2001").returncode, 3)
        # del removes exactly that one
        self.assertEqual(self.probe("del", "TCP", "1554").returncode, 0)
        left = self.rig.upnpc_list()
        self.assertNotIn("TCP", [m[0] for m in left if m[1] == 1554])
        self.assertIn(("UDP", 1554, CAMERA_IP, 554), [m[:4] for m in left])

    def test_delip_removes_every_entry_of_the_address(self):
        for args in (("TCP", "1554", "554"), ("UDP", "1554", "554"), ("TCP", "1080", "80"),
                     ("TCP", "3000", "30", "192.168.77.3")):
            self.assertEqual(self.probe("add", *args).returncode, 0, args)
        r = self.probe("delip", CAMERA_IP)
        self.assertEqual(r.stdout.strip(), "delip 3")
        self.assertEqual([m[:4] for m in self.rig.upnpc_list()], [("TCP", 3000, "192.168.77.3", 30)])


@needs(not SKIP, SKIP or "")
class NoRouter(unittest.TestCase):
    def test_init_fails_within_its_time(self):
        rig = upnp_rig.Rig()
        try:
            t0 = time.monotonic()
            r = rig.run("camera", [PROBE, "init"])
            took = time.monotonic() - t0
            self.assertEqual(r.returncode, 1)
            self.assertIn("upnp_init -1", r.stderr)
            self.assertGreaterEqual(took, 2.9)
            self.assertLess(took, 20)
        finally:
            rig.close()


@needs(not SKIP, SKIP or "")
class CraftedRouters(unittest.TestCase):
    """One rig; the crafted router of each test runs in its router namespace."""

    @classmethod
    def setUpClass(cls):
        cls.rig = upnp_rig.Rig()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def start(self, mode):
        self.log = os.path.join(self.rig.tmp, "igd-%s.log" % mode)
        self.igd = self.rig.popen("router", ["/usr/bin/python3", os.path.join(HERE, "kit", "fake_igd.py"),
                                             "--addr", ROUTER_IP, "--mode", mode, "--log", self.log],
                                  stdout=__import__("subprocess").PIPE, text=True)
        self.assertEqual(self.igd.stdout.readline().strip(), "READY")

    def tearDown(self):
        if self.igd.poll() is None:
            self.igd.kill()
        self.igd.wait()
        self.igd.stdout.close()

    def requests(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def probe(self, *args):
        return self.rig.run("camera", [PROBE] + list(args))

    def test_empty_urlbase_and_the_control_path(self):
        self.start("urlbase-empty")
        r = self.probe("init")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("control http://%s:5431/dyndev/uuid:0000e068/WANIPConn:1" % ROUTER_IP, r.stdout)
        self.assertEqual(self.probe("add", "TCP", "1554", "554").returncode, 0)
        posts = [q for q in self.requests() if q["method"] == "POST"]
        self.assertEqual(posts[-1]["path"], "/uuid:0000e068/WANIPConn:1")
        self.assertIn("<NewInternalClient>%s</NewInternalClient>" % CAMERA_IP, posts[-1]["body"])
        searches = [q for q in self.requests() if q["method"] == "M-SEARCH"]
        self.assertIn("St: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n", searches[0]["text"])

    def test_ppp_only_is_used_as_found(self):
        self.start("ppp-only")
        self.assertEqual(self.probe("add", "UDP", "1554", "554").returncode, 0)
        post = [q for q in self.requests() if q["method"] == "POST"][-1]
        self.assertEqual(post["soapaction"], '"urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping"')
        self.assertIn('<u:AddPortMapping xmlns:u="urn:schemas-upnp-org:service:WANPPPConnection:1">', post["body"])

    def test_too_long_a_control_url(self):
        self.start("long-control")
        r = self.probe("init")
        self.assertEqual(r.returncode, 1)
        self.assertIn("upnp_init -3", r.stderr)

    def test_description_in_slow_pieces_is_read_whole(self):
        self.start("slow")
        r = self.probe("init")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("control http://%s:5431/ctl/IPConn" % ROUTER_IP, r.stdout)

    def test_location_of_another_host_is_ignored(self):
        self.start("other-host")
        r = self.probe("init")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("location http://%s:5431/rootDesc.xml" % ROUTER_IP, r.stdout)

    def test_only_another_hosts_location_finds_nothing(self):
        self.start("other-host-only")
        r = self.probe("init")
        self.assertEqual(r.returncode, 1)
        self.assertIn("upnp_init -1", r.stderr)
        self.assertEqual([q for q in self.requests() if q["method"] == "GET"], [])


if __name__ == "__main__":
    unittest.main()
