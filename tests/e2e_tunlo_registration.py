#!/usr/bin/python3
"""rivo.exe registers with a Tunlo server: tunlo-test-server (our ENet peer)
decodes the 1001 device record, counts keep-alives, sends malformed packets
before its answer, stays silent, refuses, or asks for a punch towards an ENet
host of its own.

The device's timing is its own (first attempt 30 s after start, keep-alive
every 10 s, 30 s for the answer, 60 s after a refusal): every case runs at
once, each with its own rivo.exe and server, and the test waits for events.
On a PC the record's address comes from WIFI DevName=lo (127.0.0.1).
Fails when rivo.exe or the peers are missing."""
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "rivo", "tests"))
import enet_peers  # noqa: E402
import rivo_kit  # noqa: E402
from needs import needs  # noqa: E402

HAVE_TOOLS = os.access(rivo_kit.RIVO, os.X_OK) and enet_peers.have_peers()
GUID30 = "REGISTER-THIRTY-CHARACTERS-030"
GUID21 = "guid-of-21-characters"
SANITIZER_WORDS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")


def device_cfg(port, tunlo_addr, tunlo_port, guid, upnp=0, mapped=41234):
    udp = 20000 + (port % 20000) // 2 * 2
    return ("[MAIN]\nDeviceGuid=%s\n"
            "[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nUdpStartPort=%d\nUdpEndPort=%d\nLogFile=0\n"
            "[TUNLO]\nTunloEnable=1\nTunloServerAddr=%s\nTunloServerPort=%d\n"
            "[UPNP]\nUpnpEnable=%d\nMappedListenPort=%d\n"
            "[WIFI]\nUseWirelessLan=1\nDevName=lo\n") % (guid, port, udp, udp + 100, tunlo_addr, tunlo_port, upnp,
                                                         mapped)


class Case:
    """One rivo.exe and its Tunlo server."""

    def __init__(self, guid, server_addr="127.0.0.1", upnp=0, **server_args):
        self.tunlo = enet_peers.TunloServer(**server_args)
        self.port = enet_peers.free_port_pair()
        try:
            self.rivo = rivo_kit.Server(device_cfg(self.port, server_addr, self.tunlo.port, guid, upnp), self.port,
                                        prefix="rivo-tunlo-e2e-")
        except Exception:
            self.tunlo.stop()
            raise
        self.started = time.monotonic()

    def stop(self):
        self.rivo.stop()
        self.tunlo.stop()


@needs(HAVE_TOOLS, "rivo.exe or the ENet test peers missing")
class Registration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cases = {}
        try:
            # A name, not an address: resolved off the service thread.
            cls.cases["upnp"] = Case(GUID30, server_addr="localhost", upnp=1)
            cls.cases["malformed"] = Case(GUID21, malformed=True)
            cls.cases["silent"] = Case(GUID21, silent=True)
            cls.cases["refused"] = Case(GUID21, result=0)
            cls.cases["punch"] = Case(GUID21, target=True)
            cls.cases["guid20"] = Case("g" * 20)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        outputs = {}
        for name, c in cls.cases.items():
            try:
                c.rivo.quit(15)  # the output is read before the root goes
            except Exception:
                c.rivo.kill()
            outputs[name] = c.rivo.output()
            c.stop()
        for name, out in outputs.items():
            for word in SANITIZER_WORDS:
                if word in out:
                    raise AssertionError("%s: rivo.exe reported %s:\n%s" % (name, word, out[-4000:]))

    def register(self, case, timeout=90, count=1):
        found = case.tunlo.wait_for(lambda e: e.get("event") == "register", timeout, count)
        self.assertTrue(found, "%d registration(s); events %s\nrivo:\n%s" % (count, case.tunlo.events,
                                                                           case.rivo.output()[-3000:]))
        return found

    def test_record_and_keepalives_with_upnp(self):
        c = self.cases["upnp"]
        reg = self.register(c)[0]
        self.assertIn("TunloRegisterCreate(Server: localhost:%d)" % c.tunlo.port, c.rivo.output())
        self.assertGreaterEqual(reg["_t"] - c.started, 25, "the first attempt comes 30 s after the start")
        self.assertEqual((256, 40, GUID30, True, "127.0.0.1", c.port, 41234),
                         (reg["version"], reg["len"], reg["guid"], reg["padded"], reg["ip"], reg["port"],
                          reg["mapped"]))
        kas = c.tunlo.wait_for(lambda e: e.get("event") == "keepalive", 60, 2)
        self.assertTrue(kas, c.tunlo.events)
        for ka in kas:
            self.assertEqual((256, 0, 16), (ka["version"], ka["len"], ka["size"]))
        # They keep coming (two within the wait); how far apart they were sent
        # the receiving side's clock cannot tell.
        self.assertEqual(1, len(c.tunlo.matching(lambda e: e.get("event") == "connect")))
        self.assertIn("GetDeviceInfo(private_ip=0x7f000001, port=%d, mappingport=41234)" % c.port, c.rivo.output())

    def test_malformed_packets_before_the_answer_change_nothing(self):
        c = self.cases["malformed"]
        reg = self.register(c)[0]
        self.assertEqual((GUID21, "127.0.0.1", c.port, 0), (reg["guid"], reg["ip"], reg["port"], reg["mapped"]),
                         "no mapped port with UpnpEnable 0")
        self.assertTrue(c.tunlo.wait_event("sent", 10, what="malformed"))
        self.assertTrue(c.tunlo.wait_event("keepalive", 40), "registered by the good answer: %s" % c.tunlo.events)
        out = c.rivo.output()
        for line in ("a packet of 15 bytes is shorter than its head, dropped.",
                     "command 1002 claims 6 bytes after its head, 0 came; dropped.",
                     "command 1002 with 5 bytes instead of 6, dropped.",
                     "command 1002 with 0 bytes instead of 6, dropped.",
                     "command 1002 with 7 bytes instead of 6, dropped.",
                     "command 1002 claims 4294967295 bytes after its head, 0 came; dropped.",
                     "command 1201 with 0 bytes instead of 6, dropped.",
                     "command 1201 with 5 bytes instead of 6, dropped."):
            self.assertIn(line, out)
        self.assertNotIn("refused the registration", out)
        self.assertNotIn("punching towards", out)
        self.assertEqual(1, len(c.tunlo.matching(lambda e: e.get("event") == "connect")))
        self.assertEqual(1, len(c.tunlo.matching(lambda e: e.get("event") == "register")))

    def test_silent_server_sees_a_second_attempt(self):
        c = self.cases["silent"]
        self.register(c, timeout=200, count=2)
        # The waits are rivo.exe's: its log says them.
        self.assertIn("no answer from the Tunlo server within 30 s; again in 30 s.", c.rivo.output())
        self.assertEqual(2, len(c.tunlo.matching(lambda e: e.get("event") == "connect")))

    def test_refusal_waits_60_s(self):
        c = self.cases["refused"]
        _, second = self.register(c, timeout=200, count=2)
        # From the server's own send of the refusal (before rivo.exe's 60 s)
        # to its own handling of the next attempt (after them).
        answer = c.tunlo.wait_event("sent", 10, what="answer")
        self.assertIsNotNone(answer, c.tunlo.events)
        self.assertGreater(second["ms"] - answer["ms"], 58900, c.tunlo.events)  # whole seconds: over 59 s
        self.assertIn("the Tunlo server refused the registration (result 0)", c.rivo.output())
        self.assertFalse(c.tunlo.matching(lambda e: e.get("event") == "keepalive"))

    def test_punch_request_connects_to_the_given_host(self):
        c = self.cases["punch"]
        self.register(c)
        self.assertTrue(c.tunlo.wait_event("sent", 10, what="answer"))
        self.assertTrue(c.tunlo.target)
        c.tunlo.command("punch " + c.tunlo.target)
        ev = c.tunlo.wait_event("target-connect", 20)
        self.assertTrue(ev, c.tunlo.events)
        self.assertEqual("127.0.0.1:%d" % c.port, ev["from"], "from the device's ENet port")
        # A second request: the first punching peer goes, a new one connects.
        c.tunlo.command("punch " + c.tunlo.target)
        self.assertTrue(c.tunlo.wait_for(lambda e: e.get("event") == "target-connect", 20, 2), c.tunlo.events)
        out = c.rivo.output()
        self.assertEqual(2, out.count("punching towards %s." % c.tunlo.target))
        self.assertIn("A punching connected from 127.0.0.1:", out)
        self.assertNotIn("A new client connected from", out, "a punching peer is no viewer")

    def test_guid_of_20_characters_never_registers(self):
        c = self.cases["guid20"]
        self.assertTrue(c.rivo.wait_output("the DeviceGuid has 20 characters, 20 or fewer: no registration.", 10),
                        c.rivo.output())
        self.assertNotIn("TunloRegisterCreate", c.rivo.output())
        # Past the time of a first attempt, nothing came.
        self.assertTrue(self.cases["upnp"].tunlo.wait_event("register", 90))
        self.assertFalse(c.tunlo.matching(lambda e: e.get("event") == "connect"), c.tunlo.events)


@needs(HAVE_TOOLS, "rivo.exe or the ENet test peers missing")
class StartUp(unittest.TestCase):
    """Start-up rules that show at once."""

    def start(self, guid, server_addr="127.0.0.1", tunlo_port=6323):
        port = enet_peers.free_port_pair()
        rivo = rivo_kit.Server(device_cfg(port, server_addr, tunlo_port, guid), port, prefix="rivo-tunlo-e2e-")
        self.addCleanup(rivo.stop)
        self.assertTrue(rivo.wait_output("UnetServerEntry(tid=", 10), rivo.output())
        return rivo, port

    def test_guid_longer_than_the_record_is_not_cut(self):
        rivo, _ = self.start("x" * 31)
        self.assertTrue(rivo.wait_output("the DeviceGuid has 31 characters, more than the 30 of the device record",
                                         10), rivo.output())
        self.assertNotIn("TunloRegisterCreate", rivo.output())

    def test_empty_server_address_means_no_registration(self):
        rivo, _ = self.start(GUID21, server_addr="")
        self.assertTrue(rivo.wait_output("TunloServerAddr is empty: no registration.", 10), rivo.output())
        self.assertNotIn("TunloRegisterCreate", rivo.output())

    def test_udp_port_taken_serves_rtsp_without_the_host(self):
        port = enet_peers.free_port_pair()
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("127.0.0.1", port))
        self.addCleanup(taken.close)
        rivo = rivo_kit.Server(device_cfg(port, "127.0.0.1", 6323, GUID21), port, prefix="rivo-tunlo-e2e-")
        self.addCleanup(rivo.stop)
        self.assertTrue(rivo.wait_output("An error occurred while trying to create an ENet server host!", 10),
                        rivo.output())
        c = rivo_kit.Client(port)
        reply = c.request("OPTIONS rtsp://127.0.0.1:%d/ch1-s1 RTSP/1.0\r\nCSeq: 1\r\n\r\n" % port)
        c.sock.close()
        self.assertEqual("RTSP/1.0 200 OK", reply.status)
        self.assertNotIn("TunloRegisterCreate", rivo.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
