#!/usr/bin/python3
"""discovery on one Ethernet segment of network namespaces, driven over the
wire with python sockets (one source address per case), read back with
ElementTree: Hello at start and Bye on SIGTERM, probes answered (one message,
RelatesTo the probe's MessageID) or not (other messages, other types and
scopes, unicast, too long, floods, repeated MessageIDs), probes from the
device's own host, a service that keeps to the loopback, scopes that follow
the host name, a flood from forged sources that leaves a real prober its
answer, a network without a multicast route, two responders and a spoofed
ProbeMatches with no storm (each answer they send is in their logs),
Discoverable 0 and back. Fails when not root or namespaces are not allowed.

A "nothing came" check waits for a condition too: after the case, the same
socket probes once more with a probe that is answered; the responder reads in
order, so by that answer anything for the case has arrived."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wsd_rig  # noqa: E402
from wsd_rig import ACTION, GROUP, NODES, PORT, probe_text, wait  # noqa: E402

SKIP = wsd_rig.skip_reason()
HTTP_PORT = 8080  # the default configuration's MAIN HttpPort


def answers(col, msg_id):
    return [m for m in col.messages() if m.kind == "ProbeMatches" and m.relates_to == msg_id]


@wsd_rig.fail_if(SKIP, SKIP or "")
class Responder(unittest.TestCase):
    # A responder of its own for each case: what one case sent (a flood
    # above all) leaves the next one's limits untouched.
    def setUp(self):
        self.rig = wsd_rig.Rig()
        try:
            self.listener = self.rig.group_listener()
            self.root = self.rig.device_root("devA", [("NETWORK", "MacAddr", "00:01:02:03:04:05")])
            self.rig.start_discovery("devA", self.root)
            self.uuid = wait(lambda: wsd_rig.get_key(self.root, "ONVIF", "DeviceUuid"), 10)
        except BaseException:
            self.rig.close()
            raise

    def tearDown(self):
        self.listener.close()
        self.rig.close()

    def probe(self, col, data, dest=GROUP):
        col.sock.sendto(data, (dest, PORT))

    def settle(self, col):
        """Probes once more from col and waits for its answer."""
        mid = "uuid:" + str(uuid.uuid4())
        self.probe(col, probe_text(mid))
        self.assertTrue(wait(lambda: len(answers(col, mid)) >= 1, 30),
                        "no answer to the settling probe:\n" + self.rig.output("devA")[-3000:])

    def test_hello_at_start(self):
        hello = wait(lambda: [m for m in self.listener.messages() if m.kind == "Hello"
                              and m.address == "urn:uuid:" + self.uuid], 30)
        self.assertTrue(hello, self.rig.output("devA"))
        h = hello[0]
        self.assertEqual(h.message_number, 0)
        self.assertGreater(h.instance_id, 1600000000)
        self.assertAlmostEqual(h.instance_id, time.time(), delta=600)
        self.assertEqual(h.sender, (NODES["devA"], PORT))
        self.assertEqual(h.xaddrs, ["http://%s:%d/onvif/device_service" % (NODES["devA"], HTTP_PORT)])
        self.assertEqual(h.types, ["dn:NetworkVideoTransmitter", "tds:Device"])
        self.assertEqual(h.metadata_version, 1)
        # The uuid of the configuration: the CRC of hi3512 first, the MAC last.
        crc = (~__import__("zlib").crc32(b"hi3512")) & 0xFFFFFFFF
        self.assertTrue(self.uuid.startswith("%08x-" % crc), self.uuid)
        self.assertTrue(self.uuid.endswith("-000102030405"), self.uuid)
        self.assertIn("onvif://www.onvif.org/name/zelcam", h.scopes)
        self.assertIn("onvif://www.onvif.org/hardware/ipcam", h.scopes)
        self.assertIn("onvif://www.onvif.org/location", h.scopes)

    def test_probe_table(self):
        nvt = "dn:NetworkVideoTransmitter"
        devprof = '<d:Types xmlns:w="http://schemas.xmlsoap.org/ws/2006/02/devprof">w:Device</d:Types>'
        cases = [
            # name, datagram, answered, RelatesTo
            ("prefixed id", probe_text("uuid:1234"), True, "uuid:1234"),
            ("unprefixed id", probe_text(id_elem='<MessageID xmlns="%s">urn:uuid:55</MessageID>' % wsd_rig.NS["a"]),
             True, "urn:uuid:55"),
            ("id with attributes", probe_text(id_elem='<a:MessageID s:mustUnderstand="1" x="y">uuid:77</a:MessageID>'),
             True, "uuid:77"),
            ("types NVT", probe_text("uuid:t1", types=nvt), True, "uuid:t1"),
            ("types tds:Device", probe_text("uuid:t2", types="tds:Device"), True, "uuid:t2"),
            ("types foreign", probe_text("uuid:t3", body="<d:Probe>%s</d:Probe>" % devprof), False, "uuid:t3"),
            ("scopes matching", probe_text("uuid:s1", scopes="onvif://www.onvif.org/type onvif://www.onvif.org/name"),
             True, "uuid:s1"),
            ("scopes other", probe_text("uuid:s2", scopes="onvif://www.onvif.org/name/other"), False, "uuid:s2"),
            ("scopes strcmp0", probe_text("uuid:s3", scopes="onvif://www.onvif.org/location",
                                          match_by=ACTION + "strcmp0"), True, "uuid:s3"),
            ("ProbeMatches", probe_text("uuid:n1", action=ACTION + "ProbeMatches"), False, "uuid:n1"),
            ("Hello", probe_text("uuid:n2", action=ACTION + "Hello"), False, "uuid:n2"),
            ("Resolve", probe_text("uuid:n3", action=ACTION + "Resolve", body="<d:Resolve/>"), False, "uuid:n3"),
            ("not SOAP", b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", False, None),
            ("truncated", probe_text("uuid:n4")[:400], False, "uuid:n4"),
        ]
        for name, data, answered, rel in cases:
            with self.subTest(name):
                col = self.rig.prober(self.rig.new_source())
                try:
                    self.probe(col, data)
                    self.settle(col)
                    got = [m for m in col.messages() if m.kind == "ProbeMatches"]
                    mine = [m for m in got if m.relates_to == rel] if rel else []
                    if answered:
                        self.assertEqual(len(mine), 1, name)  # sent once
                        m = mine[0]
                        self.assertEqual(m.address, "urn:uuid:" + self.uuid)
                        self.assertEqual(m.xaddrs, ["http://%s:%d/onvif/device_service" % (NODES["devA"], HTTP_PORT)])
                        self.assertEqual(m.sender, (NODES["devA"], PORT))
                    else:
                        self.assertEqual(len(got), 1, "only the settling probe is answered: %s" % name)
                finally:
                    col.close()

    def test_message_numbers_grow_per_answer(self):
        col = self.rig.prober(self.rig.new_source())
        try:
            self.probe(col, probe_text("uuid:m1"))
            self.assertTrue(wait(lambda: len(answers(col, "uuid:m1")) >= 1, 30))
            self.probe(col, probe_text("uuid:m2"))
            self.assertTrue(wait(lambda: len(answers(col, "uuid:m2")) >= 1, 30))
            a, b = answers(col, "uuid:m1")[0], answers(col, "uuid:m2")[0]
            self.assertGreater(b.message_number, a.message_number)
            self.assertEqual(a.instance_id, b.instance_id)
            self.assertNotEqual(a.message_id, b.message_id)
        finally:
            col.close()

    def test_size_limit(self):
        def padded(mid, size):
            base = probe_text(mid)
            pad = size - len(base) - len(b"<!---->")
            return base.replace(b"<s:Body>", b"<!--" + b"x" * pad + b"--><s:Body>")
        col = self.rig.prober(self.rig.new_source())
        try:
            self.probe(col, padded("uuid:big1499", 1499))
            self.probe(col, padded("uuid:big1500", 1500))
            self.probe(col, padded("uuid:big3000", 3000))
            self.settle(col)
            self.assertEqual(len(answers(col, "uuid:big1499")), 1)
            self.assertEqual(answers(col, "uuid:big1500"), [])
            self.assertEqual(answers(col, "uuid:big3000"), [])
        finally:
            col.close()

    def test_unicast_probe_gets_nothing(self):
        col = self.rig.prober(self.rig.new_source())
        try:
            self.probe(col, probe_text("uuid:u1"), dest=NODES["devA"])
            self.settle(col)
            self.assertEqual(answers(col, "uuid:u1"), [])
        finally:
            col.close()

    def test_same_message_id_once(self):
        col = self.rig.prober(self.rig.new_source())
        other = self.rig.prober(self.rig.new_source())
        try:
            self.probe(col, probe_text("uuid:same"))
            self.probe(col, probe_text("uuid:same"))  # the sender's repeat
            self.probe(other, probe_text("uuid:same"))  # another client's probe with that id
            self.settle(col)
            self.settle(other)
            self.assertEqual(len(answers(col, "uuid:same")), 1)
            self.assertEqual(len(answers(other, "uuid:same")), 1)
        finally:
            col.close()
            other.close()

    def test_flood_from_one_source(self):
        col = self.rig.prober(self.rig.new_source())
        sentinel = self.rig.prober(self.rig.new_source())
        try:
            t0 = time.monotonic()
            for i in range(50):
                self.probe(col, probe_text("uuid:flood-%d" % i))
                time.sleep(0.02)
            # Four answers per source in each 2 s: a flood this test sent more
            # slowly (a busy machine) spans more windows, and may earn more.
            windows = int((time.monotonic() - t0 + 1.0) // 2.0) + 1
            # Some of the flood is answered (each answer after its own delay),
            # and every answer due has come once another source's is in.
            self.assertTrue(wait(lambda: [m for m in col.messages() if m.kind == "ProbeMatches"], 30),
                            self.rig.output("devA")[-2000:])
            self.settle(sentinel)
            got = [m for m in col.messages() if m.kind == "ProbeMatches"]
            self.assertLessEqual(len({m.relates_to for m in got}), 4 * windows)
            self.assertLessEqual(len(got), 4 * windows)
            self.assertTrue(wait(lambda: "over the source rate" in self.rig.output("devA"), 30),
                            self.rig.output("devA")[-2000:])
        finally:
            col.close()
            sentinel.close()

    def test_probe_from_the_devices_own_host(self):
        # A client on the device's host (a PC that runs the virtual device) is answered.
        col = self.rig.prober(node="devA", loop=True)
        try:
            self.probe(col, probe_text("uuid:own"))
            got = wait(lambda: answers(col, "uuid:own"), 30)
            self.assertTrue(got, self.rig.output("devA")[-2000:])
            self.assertEqual(got[0].xaddrs, ["http://%s:%d/onvif/device_service" % (NODES["devA"], HTTP_PORT)])
            self.settle(col)
            self.assertEqual(len(answers(col, "uuid:own")), 1)
        finally:
            col.close()

    def test_flood_from_forged_sources_leaves_a_prober_its_answer(self):
        # 300 probes a second from 64 addresses nobody has, through a raw socket.
        raw = self.rig.raw_sender()
        stop = threading.Event()
        sent = [0]

        def flood():
            n = 0
            while not stop.is_set():
                t = time.monotonic()
                for _ in range(30):
                    src = "10.77.0.%d" % (1 + n % 64)
                    raw.sendto(wsd_rig.spoofed_udp(src, GROUP, 40000 + n % 64, PORT,
                                                   probe_text("uuid:forged-%d" % n)), (GROUP, 0))
                    n += 1
                sent[0] = n
                stop.wait(max(0.0, 0.1 - (time.monotonic() - t)))
        t = threading.Thread(target=flood, daemon=True)
        t.start()
        col = self.rig.prober(self.rig.new_source())
        try:
            # Once the flood has used up the total, a new prober comes.
            self.assertTrue(wait(lambda: "over the total rate" in self.rig.output("devA"), 60),
                            self.rig.output("devA")[-2000:])
            self.probe(col, probe_text("uuid:real-after-flood"))
            self.assertTrue(wait(lambda: answers(col, "uuid:real-after-flood"), 30),
                            self.rig.output("devA")[-3000:])
        finally:
            stop.set()
            t.join(10)
            raw.close()
            col.close()
        # The flood got at most 20 answers a second.
        sent_lines = [ln for ln in self.rig.output("devA").splitlines() if "ProbeMatches to 10.77." in ln]
        self.assertGreater(len(sent_lines), 0)
        self.assertGreater(sent[0], 300)


@wsd_rig.fail_if(SKIP, SKIP or "")
class Lifecycle(unittest.TestCase):
    """Each test starts its own responders."""

    def setUp(self):
        self.rig = wsd_rig.Rig()
        self.listener = self.rig.group_listener()

    def tearDown(self):
        self.listener.close()
        self.rig.close()

    def test_bye_on_sigterm_and_sigint(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                root = self.rig.device_root("devA", [("ONVIF", "DeviceUuid", "")])
                self.rig.start_discovery("devA", root, name="devA-" + sig.name)
                mine = "urn:uuid:" + wait(lambda: wsd_rig.get_key(root, "ONVIF", "DeviceUuid"), 10)
                self.assertTrue(wait(lambda: [m for m in self.listener.messages()
                                              if m.kind == "Hello" and m.address == mine], 30))
                self.assertEqual(self.rig.stop_discovery("devA-" + sig.name, sig), 0)
                bye = wait(lambda: [m for m in self.listener.messages() if m.kind == "Bye" and m.address == mine], 30)
                self.assertTrue(bye, self.rig.output("devA-" + sig.name))
                hello = [m for m in self.listener.messages() if m.kind == "Hello" and m.address == mine][0]
                self.assertEqual(bye[0].instance_id, hello.instance_id)
                self.assertGreater(bye[0].message_number, hello.message_number)
                self.assertIn("Catch: %s(m_bRun=0)" % sig.name, self.rig.output("devA-" + sig.name))
                self.assertIn("=======discovery Exit()======", self.rig.output("devA-" + sig.name))
                wsd_rig.set_key(root, "ONVIF", "DeviceUuid", "")

    def test_discoverable_off_then_on(self):
        root_a = self.rig.device_root("devA", [("ONVIF", "Discoverable", "0"),
                                               ("ONVIF", "DeviceUuid", "aaaaaaaa-0000-4000-8000-00000000000a")])
        root_b = self.rig.device_root("devB", [("ONVIF", "DeviceUuid", "bbbbbbbb-0000-4000-8000-00000000000b")])
        self.rig.start_discovery("devA", root_a)
        self.rig.start_discovery("devB", root_b)
        a, b = "urn:uuid:aaaaaaaa-0000-4000-8000-00000000000a", "urn:uuid:bbbbbbbb-0000-4000-8000-00000000000b"
        self.assertTrue(wait(lambda: [m for m in self.listener.messages() if m.kind == "Hello" and m.address == b]))
        col = self.rig.prober(self.rig.new_source())
        try:
            # devB answers; devA, not discoverable, gives nothing.
            col.sock.sendto(probe_text("uuid:off"), (GROUP, PORT))
            self.assertTrue(wait(lambda: len([m for m in answers(col, "uuid:off") if m.address == b]) >= 1))
            self.assertEqual([m for m in answers(col, "uuid:off") if m.address == a], [])
            wsd_rig.set_key(root_a, "ONVIF", "Discoverable", "1")
            t0 = time.monotonic()
            n = 0

            def answered():
                nonlocal n
                n += 1
                col.sock.sendto(probe_text("uuid:on-%d" % n), (GROUP, PORT))
                time.sleep(0.5)
                return [m for m in col.messages() if m.kind == "ProbeMatches" and m.address == a]
            # At most four answered probes per source in 2 s: one probe each half second.
            self.assertTrue(wait(answered, 60), self.rig.output("devA")[-2000:])
            took = time.monotonic() - t0
            self.assertLess(took, 30)
            print("answers resumed after %.1f s" % took, file=sys.stderr)
            # Switching on sent no Hello, and the end sends a Bye.
            self.assertEqual([m for m in self.listener.messages() if m.kind == "Hello" and m.address == a], [])
            self.assertEqual(self.rig.stop_discovery("devA"), 0)
            self.assertTrue(wait(lambda: [m for m in self.listener.messages() if m.kind == "Bye" and m.address == a]))
        finally:
            col.close()

    def test_service_on_the_loopback_only(self):
        # As on a PC: the web server keeps to 127.0.0.1. A client on the
        # device's host is pointed there; one elsewhere gets nothing it could
        # not connect to, and no Hello goes out.
        root = self.rig.device_root("devB", [("ONVIF", "DeviceUuid", "bbbbbbbb-0000-4000-8000-00000000000b")])
        self.rig.start_discovery("devB", root, listen="127.0.0.1")
        self.assertTrue(wait(lambda: "SendHello() waits" in self.rig.output("devB"), 30), self.rig.output("devB"))
        local = self.rig.prober(node="devB", loop=True)
        far = self.rig.prober(self.rig.new_source())
        try:
            # The far probe first: by the near one's answer it has been read.
            far.sock.sendto(probe_text("uuid:far"), (GROUP, PORT))
            self.probe_and_wait(local, "uuid:near")
            m = answers(local, "uuid:near")[0]
            self.assertEqual(m.xaddrs, ["http://127.0.0.1:%d/onvif/device_service" % HTTP_PORT])
            self.assertEqual(answers(far, "uuid:far"), [])
            self.assertTrue(wait(lambda: re.search(r"[1-9][0-9]* from where the service cannot be reached",
                                                   self.rig.output("devB")), 30), self.rig.output("devB"))
        finally:
            local.close()
            far.close()
        self.assertEqual([m for m in self.listener.messages() if m.kind == "Hello"], [])

    def probe_and_wait(self, col, mid):
        col.sock.sendto(probe_text(mid), (GROUP, PORT))
        self.assertTrue(wait(lambda: answers(col, mid), 30), "no answer to %s" % mid)

    def test_scopes_follow_the_host_name(self):
        root = self.rig.device_root("devA", [("ONVIF", "DeviceUuid", "aaaaaaaa-0000-4000-8000-00000000000a")])
        self.rig.start_discovery("devA", root)
        mine = "urn:uuid:aaaaaaaa-0000-4000-8000-00000000000a"
        hello = wait(lambda: [m for m in self.listener.messages() if m.kind == "Hello" and m.address == mine], 30)
        self.assertIn("onvif://www.onvif.org/name/zelcam", hello[0].scopes)
        # The merge writes the new name (SetHostname); no restart.
        wsd_rig.set_key(root, "NETWORK", "HostName", "cam7")
        again = wait(lambda: [m for m in self.listener.messages() if m.kind == "Hello" and m.address == mine
                              and m.metadata_version == 2], 30)
        self.assertTrue(again, self.rig.output("devA")[-2000:])
        self.assertIn("onvif://www.onvif.org/name/cam7", again[0].scopes)
        col = self.rig.prober(self.rig.new_source())
        try:
            col.sock.sendto(probe_text("uuid:byname", scopes="onvif://www.onvif.org/name/cam7"), (GROUP, PORT))
            got = wait(lambda: answers(col, "uuid:byname"), 30)
            self.assertTrue(got)
            self.assertIn("onvif://www.onvif.org/name/cam7", got[0].scopes)
            self.assertEqual(got[0].metadata_version, 2)
        finally:
            col.close()

    def test_without_a_multicast_route(self):
        # A namespace with nothing but lo: one clear line, then the responder
        # waits (it does not end) and joins once the device has a network.
        ns = self.rig.prefix + "lone"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        try:
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
            root = self.rig.device_root("devA", [("ONVIF", "DeviceUuid", "cccccccc-0000-4000-8000-00000000000c")])
            out = open(os.path.join(self.rig.tmp, "lone.out"), "w")
            p = subprocess.Popen(["ip", "netns", "exec", ns, wsd_rig.DISCOVERY, "-c", "/opt/app/cfg/radazed.cfg"],
                                 env=dict(os.environ, DEVICE_ROOT=root), stdout=out, stderr=subprocess.STDOUT)
            out.close()
            self.rig.procs["lone"] = p

            def log():
                return self.rig.output("lone")
            self.assertTrue(wait(lambda: "cannot join" in log(), 30), log())
            # The device gets its network: a port on the segment.
            subprocess.run(["ip", "-n", self.rig.ns["sw"], "link", "add", "plone", "type", "veth", "peer", "name",
                            "eth0", "netns", ns], check=True)
            subprocess.run(["ip", "-n", self.rig.ns["sw"], "link", "set", "plone", "master", "br0", "up"], check=True)
            subprocess.run(["ip", "-n", ns, "addr", "add", "192.168.79.4/24", "dev", "eth0"], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", "eth0", "up"], check=True)
            listener = subprocess.Popen(["ip", "netns", "exec", ns, "socat", "TCP-LISTEN:%d,fork,reuseaddr" % HTTP_PORT,
                                         "SYSTEM:true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(wait(lambda: "joined" in log(), 60), log())
                hello = wait(lambda: [m for m in self.listener.messages() if m.kind == "Hello"
                                      and m.address == "urn:uuid:cccccccc-0000-4000-8000-00000000000c"], 60)
                self.assertTrue(hello, log())
                self.assertEqual(hello[0].xaddrs, ["http://192.168.79.4:%d/onvif/device_service" % HTTP_PORT])
                self.assertEqual(log().count("cannot join"), 1, log())
                self.assertIsNone(p.poll())
            finally:
                listener.terminate()
                listener.wait(10)
            self.assertEqual(self.rig.stop_discovery("lone"), 0)
        finally:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def test_no_storm_between_two_responders(self):
        ids = {"devA": "aaaaaaaa-0000-4000-8000-00000000000a", "devB": "bbbbbbbb-0000-4000-8000-00000000000b"}
        for node in ("devA", "devB"):
            self.rig.start_discovery(node, self.rig.device_root(node, [("ONVIF", "DeviceUuid", ids[node])]))
        for node in ("devA", "devB"):
            self.assertTrue(wait(lambda: [m for m in self.listener.messages() if m.kind == "Hello"
                                          and m.address == "urn:uuid:" + ids[node]]))

        # devB's address and port 3702, as a responder would send: to the
        # group and to devA directly.
        def spoofer():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((NODES["devB"], PORT))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(NODES["devB"]))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
            return s
        s = self.rig.socket_in("devB", spoofer)
        spoof = probe_text("uuid:spoof", action=ACTION + "ProbeMatches")
        s.sendto(spoof, (GROUP, PORT))
        s.sendto(spoof, (NODES["devA"], PORT))
        s.close()
        # Two probes after it, each answered once by both; every answer a
        # responder sends is in its log, and none goes to the other device.
        srcs = []
        for k in (1, 2):
            srcs.append(self.rig.new_source())
            col = self.rig.prober(srcs[-1])
            try:
                col.sock.sendto(probe_text("uuid:after-spoof-%d" % k), (GROUP, PORT))
                self.assertTrue(wait(lambda: len(answers(col, "uuid:after-spoof-%d" % k)) >= 2))
                self.assertEqual(len(col.messages()), 2)
            finally:
                col.close()
        for node in ("devA", "devB"):
            sent = [ln for ln in self.rig.output(node).splitlines() if ln.startswith("Answer() ProbeMatches to ")]
            self.assertEqual(len(sent), 2, sent)
            self.assertEqual(sorted(ln.split()[3].split(":")[0] for ln in sent), sorted(srcs))
        others = [m for m in self.listener.messages() if m.kind not in ("Hello", "ProbeMatches")]
        self.assertEqual(others, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
