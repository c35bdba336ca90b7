#!/usr/bin/python3
"""discovery on one Ethernet segment of network namespaces, driven over the
wire with python sockets (one source address per case), read back with
ElementTree: Hello at start and Bye on SIGTERM, probes answered (three copies
of one message, RelatesTo the probe's MessageID) or not (other messages, other
types and scopes, unicast, too long, floods, repeated MessageIDs), two
responders and a spoofed ProbeMatches with no storm (each answer they send
is in their logs), Discoverable 0 and back. Skips when not root or namespaces are not allowed.

A "nothing came" check waits for a condition too: after the case, the same
socket probes once more with a probe that is answered; the responder reads in
order, so by that answer's third copy anything for the case has arrived."""
import os
import signal
import socket
import sys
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


@unittest.skipIf(SKIP, SKIP or "")
class Responder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = wsd_rig.Rig()
        try:
            cls.listener = cls.rig.group_listener()
            cls.root = cls.rig.device_root("devA", [("NETWORK", "MacAddr", "00:01:02:03:04:05")])
            cls.rig.start_discovery("devA", cls.root)
            cls.uuid = wait(lambda: wsd_rig.get_key(cls.root, "ONVIF", "DeviceUuid"), 10)
        except BaseException:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        cls.rig.close()

    def probe(self, col, data, dest=GROUP):
        col.sock.sendto(data, (dest, PORT))

    def settle(self, col):
        """Probes once more from col and waits for the three copies of its answer."""
        mid = "uuid:" + str(uuid.uuid4())
        self.probe(col, probe_text(mid))
        self.assertTrue(wait(lambda: len(answers(col, mid)) >= 3, 30),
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
                        self.assertEqual(len(mine), 3, name)
                        self.assertEqual(len({m.message_id for m in mine}), 1, "repeats are one message")
                        self.assertEqual(len({m.message_number for m in mine}), 1)
                        m = mine[0]
                        self.assertEqual(m.address, "urn:uuid:" + self.uuid)
                        self.assertEqual(m.xaddrs, ["http://%s:%d/onvif/device_service" % (NODES["devA"], HTTP_PORT)])
                        self.assertEqual(m.sender, (NODES["devA"], PORT))
                    else:
                        self.assertEqual(len(got), 3, "only the settling probe is answered: %s" % name)
                finally:
                    col.close()

    def test_message_numbers_grow_per_answer(self):
        col = self.rig.prober(self.rig.new_source())
        try:
            self.probe(col, probe_text("uuid:m1"))
            self.assertTrue(wait(lambda: len(answers(col, "uuid:m1")) >= 3, 30))
            self.probe(col, probe_text("uuid:m2"))
            self.assertTrue(wait(lambda: len(answers(col, "uuid:m2")) >= 3, 30))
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
            self.assertEqual(len(answers(col, "uuid:big1499")), 3)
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
            self.probe(col, probe_text("uuid:same"))
            self.probe(other, probe_text("uuid:same"))  # from another source too
            self.settle(col)
            self.settle(other)
            self.assertEqual(len(answers(col, "uuid:same")), 3)
            self.assertEqual(answers(other, "uuid:same"), [])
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
            self.assertLess(time.monotonic() - t0, 2.0, "the flood took too long to prove the limit")
            self.settle(sentinel)
            got = [m for m in col.messages() if m.kind == "ProbeMatches"]
            self.assertLessEqual(len({m.relates_to for m in got}), 4)
            self.assertGreaterEqual(len({m.relates_to for m in got}), 1)
            self.assertLessEqual(len(got), 12)
            self.assertTrue(wait(lambda: "over the source rate" in self.rig.output("devA"), 30),
                            self.rig.output("devA")[-2000:])
        finally:
            col.close()
            sentinel.close()

    def test_own_address_ignored(self):
        col = self.rig.prober(node="devA", loop=True)
        try:
            self.probe(col, probe_text("uuid:own"))
            self.assertTrue(wait(lambda: "Local Broadcast: Ignore" in self.rig.output("devA"), 30))
        finally:
            col.close()


@unittest.skipIf(SKIP, SKIP or "")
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
            # devB answers; by its third copy devA has read the probe too.
            col.sock.sendto(probe_text("uuid:off"), (GROUP, PORT))
            self.assertTrue(wait(lambda: len([m for m in answers(col, "uuid:off") if m.address == b]) >= 3))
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
        # Two probes after it, each answered three times by both; every answer
        # a responder sends is in its log, and none goes to the other device.
        srcs = []
        for k in (1, 2):
            srcs.append(self.rig.new_source())
            col = self.rig.prober(srcs[-1])
            try:
                col.sock.sendto(probe_text("uuid:after-spoof-%d" % k), (GROUP, PORT))
                self.assertTrue(wait(lambda: len(answers(col, "uuid:after-spoof-%d" % k)) >= 6))
                self.assertEqual(len(col.messages()), 6)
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
