"""The device's interface address by every way in, on the LAN rig: the
Network page in Chromium, a configuration upload with curl, ONVIF with zeep,
a SETCFGDIRECT request and a search tool's set-IP record each get a bad
address, netmask or gateway refused with one rule (a host address of its
subnet, a netmask whose ones come first, a gateway inside the subnet), and
the stored address stays. At boot (the tree's ifconfig and route acting on
the camera's own interface) an address that is none keeps the last good one,
or the factory's when there is none, so the camera stays reachable; a
gateway outside the subnet gets no default route."""
import hashlib
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "kit"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "soapgate", "tests"))
import lanrig  # noqa: E402
from lanrig import HOSTS, READY, Lan, LanDevice, need_root, wait_for  # noqa: E402
from search_peer import record  # noqa: E402

ADDR_KEYS = ("AutoFetchIp", "IpAddr", "Netmask", "Gateway")
MAC = "00:00:5e:00:53:01"


def address(dev):
    return tuple(dev.cfg_get("NETWORK", k) for k in ADDR_KEYS)


def token(user, pwd):
    """The UserAuth token of a configuration transfer: odd hex digits of MD5("user:password")."""
    return hashlib.md5(("%s:%s" % (user, pwd)).encode()).hexdigest()[1::2]


class Faces(unittest.TestCase):
    """Every way a setting comes in refuses a bad address the same way."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def setUp(self):
        self.before = address(self.dev)
        self.assertEqual(self.before, ("0", HOSTS["camera"], "255.255.255.0", "192.0.2.1"))

    def upload(self, text):
        path = os.path.join(self.dev.tmp, "changes.cfg")
        with open(path, "wb") as f:
            f.write(text)
        return self.lan.curl("pc", self.dev.url("/cgi-bin/cfgupload"), "--digest", "-u", "admin:admin",
                             "-H", "X-Device-Change: 1", "--data-binary", "@" + path)

    def tool_log(self):
        with open(os.path.join(self.dev.root, "tool.log")) as f:
            return f.read()

    def settle_reboot(self, reboots, ready):
        """Waits for the reboot a change asked for, and the device up again."""
        wait_for(lambda: self.tool_log().count("reboot\n") > reboots, 60, "the reboot")
        wait_for(lambda: self.dev.output().count(READY) > ready, 180, "the device up again")
        wait_for(lambda: self.dev.listening(self.dev.http_port), 60, "the web server")

    def counts(self):
        return self.tool_log().count("reboot\n"), self.dev.output().count(READY)

    def test_network_page_in_the_browser(self):
        with self.lan.browser() as b:
            b.get("http://admin:admin@camera.lan:%d/cgi-bin/status" % self.dev.http_port)
            b.get(self.dev.url("/cgi-bin/settings?group=network"))
            b.type("#f-NETWORK\\.IpAddr", "192.0.2.11")
            b.type("#f-NETWORK\\.Netmask", "255.0.255.0")
            b.click("form.settings button[type=submit]")
            b.wait_script("return !!document.querySelector('#result ul.refused')", 60, "the refusal")
            refused = b.text("#result ul.refused")
            self.assertIn("Netmask (at the next boot): not a netmask: its one bits must all come first", refused)
            self.assertIn("IP address (at the next boot): not taken: the address settings go together, and the "
                          "netmask was refused", refused)
            # What was typed stays in the form, marked, with its reason beside it.
            self.assertEqual(b.script("return document.getElementById('f-NETWORK.Netmask').value"), "255.0.255.0")
            self.assertEqual(b.script("return document.getElementById('f-NETWORK.IpAddr').value"), "192.0.2.11")
            self.assertEqual(b.script("return document.getElementById('f-NETWORK.Netmask')"
                                      ".getAttribute('aria-invalid')"), "true")
            self.assertIn("one bits must all come first", b.text("#why-NETWORK\\.Netmask"))
            os.makedirs(os.path.join(lanrig.BLD, "tests", "web-screens"), exist_ok=True)
            b.shot(os.path.join(lanrig.BLD, "tests", "web-screens", "network-refused.png"))
            # A host address that is the subnet's own.
            b.get(self.dev.url("/cgi-bin/settings?group=network"))
            b.type("#f-NETWORK\\.IpAddr", "192.0.2.0")
            b.click("form.settings button[type=submit]")
            b.wait_script("return !!document.querySelector('#result ul.refused')", 60, "the refusal")
            self.assertIn("the subnet's own address (192.0.2.0/24)", b.text("#result ul.refused"))
        self.assertEqual(address(self.dev), self.before)

    def test_configuration_upload(self):
        for text, line in [
                (b"[NETWORK]\r\nIpAddr=camera\r\n", "Refused: [NETWORK] IpAddr: not an IPv4 address"),
                (b"[NETWORK]\r\nIpAddr=192.0.2.300\r\n", "Refused: [NETWORK] IpAddr: not an IPv4 address"),
                (b"[NETWORK]\r\nGateway=10.9.9.1\r\n",
                 "Refused: [NETWORK] Gateway: outside the device's subnet 192.0.2.0/24"),
                (b"[NETWORK]\r\nNetmask=255.255.255.255\r\n", "Refused: [NETWORK] Netmask: "),
                (b"[NETWORK]\r\nIpAddr=127.0.0.1\r\n", "Refused: [NETWORK] IpAddr: "),
                (b"[NETWORK]\r\nIpAddr=224.0.0.9\r\n", "Refused: [NETWORK] IpAddr: ")]:
            code, body = self.upload(text)
            self.assertIn(line, body.decode(), text)
            self.assertEqual(address(self.dev), self.before, text)
        # A new subnet whose gateway is not given: the stored one, outside it, is emptied.
        try:
            code, body = self.upload(b"[NETWORK]\r\nIpAddr=198.51.100.7\r\n")
            self.assertEqual(code, 200, body)
            self.assertIn("Merged: [NETWORK] Gateway: emptied: it lies outside the new subnet", body.decode())
            self.assertEqual(address(self.dev), ("0", "198.51.100.7", "255.255.255.0", ""))
        finally:
            for k, v in zip(ADDR_KEYS, self.before):
                self.dev.cfg_set("NETWORK", k, v)

    def test_onvif(self):
        import sgrig
        import zeep
        from zeep.wsse.username import UsernameToken
        wsdl = sgrig.wsdl_dir()
        self.assertTrue(wsdl, "the ONVIF WSDL files")
        with self.lan.on("pc"):
            c = zeep.Client(os.path.join(wsdl, "devicemgmt.wsdl"),
                            wsse=UsernameToken("admin", "admin", use_digest=True))
            s = c.create_service("{http://www.onvif.org/ver10/device/wsdl}DeviceBinding",
                                 "http://%s:%d/onvif/device_service" % (HOSTS["camera"], self.dev.http_port))
            with self.assertRaises(zeep.exceptions.Fault):
                s.SetNetworkDefaultGateway(IPv4Address=["10.9.9.1"])
            with self.assertRaises(zeep.exceptions.Fault):
                s.SetNetworkInterfaces(InterfaceToken="eth0", NetworkInterface={
                    "IPv4": {"Enabled": True, "DHCP": False, "Manual": [{"Address": "192.0.2.255",
                                                                          "PrefixLength": 24}]}})
            # A gateway of the subnet is taken.
            s.SetNetworkDefaultGateway(IPv4Address=["192.0.2.254"])
            self.assertEqual(self.dev.cfg_get("NETWORK", "Gateway"), "192.0.2.254")
            s.SetNetworkDefaultGateway(IPv4Address=["192.0.2.1"])
        self.assertEqual(address(self.dev), self.before)

    def test_setcfgdirect(self):
        reboots, ready = self.counts()
        s = self.lan.connect("pc", (HOSTS["camera"], self.dev.rtsp_port))
        self.addCleanup(s.close)
        body = b"[NETWORK]\r\nIpAddr=192.0.2.11\r\nNetmask=255.0.255.0\r\n"
        s.sendall(("SETCFGDIRECT rtsp://%s:%d/ RTSP/1.0\r\nCSeq: 5\r\nUserAuth: %s\r\nContent-Length: %d\r\n\r\n"
                   % (HOSTS["camera"], self.dev.rtsp_port, token("admin", "admin"), len(body))).encode() + body)
        s.settimeout(60)
        reply = b""
        while b"\r\n\r\n" not in reply:
            data = s.recv(4096)
            if not data:
                break
            reply += data
        self.assertTrue(reply.startswith(b"RTSP/1.0 "), reply)
        self.assertEqual(address(self.dev), self.before)
        if reply.startswith(b"RTSP/1.0 200"):
            self.settle_reboot(reboots, ready)
        self.assertEqual(address(self.dev), self.before)

    def test_search_tool_record(self):
        reboots, ready = self.counts()
        u = self.lan.udp("pc", ("0.0.0.0", 24679))
        self.addCleanup(u.close)
        u.sendto(record(command=11, status=0, IP=HOSTS["camera"], TargetMAC=MAC, NewIP="192.0.2.77",
                        NewNetMask="255.255.0.255", NewGateWay="192.0.2.1"), (HOSTS["camera"], 24678))
        # searchd says what became of every record that names the device.
        said = re.compile(r"searchd: command 11 \([^)]*\) from %s (taken|refused)(: [^\n]*)?" % re.escape(HOSTS["pc"]))
        settled = len(said.findall(self.dev.output()))
        wait_for(lambda: len(said.findall(self.dev.output())) > settled, 60, "the record taken")
        self.assertEqual(address(self.dev), self.before)
        if said.findall(self.dev.output())[-1] == ("taken", ": the device restarts to apply it"):
            self.settle_reboot(reboots, ready)
        self.assertEqual(address(self.dev), self.before)


class Boot(unittest.TestCase):
    """The address start.sh gives the interface, as the LAN sees it."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan, live_net=True).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def reboot_at(self, addr):
        """Boots again and waits for the camera to answer at addr."""
        ready = self.dev.output().count(READY)
        self.dev.stop()
        self.dev.wait_ready = False
        try:
            self.dev.boot()
        finally:
            self.dev.wait_ready = True
        wait_for(lambda: self.dev.output().count(READY) > ready or self.dev.start.poll() is not None, 180,
                 "a pushed program:\n" + self.dev.output()[-3000:])
        self.assertIsNone(self.dev.start.poll(), self.dev.output()[-3000:])
        wait_for(lambda: self.dev.listening(self.dev.http_port, addr=addr), 60, "the web server at " + addr)

    def routes(self):
        return self.lan.run("camera", ["ip", "-4", "route", "show", "default"]).stdout

    def addrs(self):
        return self.lan.run("camera", ["ip", "-4", "-o", "addr", "show", "dev", "eth0"]).stdout

    def test_boot_keeps_the_camera_reachable(self):
        net = os.path.join(self.dev.root, "opt", "app", "cfg", "network.last")
        # The stored address is applied to the interface, and kept as the last good one.
        self.assertIn("inet 192.0.2.10/24", self.addrs())
        self.assertIn("default via 192.0.2.1", self.routes())
        self.dev.cfg_set("NETWORK", "IpAddr", "192.0.2.12")
        self.reboot_at("192.0.2.12")
        self.assertIn("inet 192.0.2.12/24", self.addrs())
        self.assertNotIn("192.0.2.10/", self.addrs())
        with open(net) as f:
            self.assertEqual(f.read().split(), ["192.0.2.12", "255.255.255.0", "192.0.2.1"])
        code, _ = self.lan.curl("pc", "http://192.0.2.12:%d/cgi-bin/status" % self.dev.http_port, "--digest",
                                "-u", "viewer:viewer")
        self.assertEqual(code, 200)

        # An address that is none: the last good one stays.
        self.dev.cfg_set("NETWORK", "IpAddr", "192.0.2.255")
        self.reboot_at("192.0.2.12")
        self.assertIn("boot: NETWORK IpAddr or Netmask is not a usable address; the interface keeps the last good "
                      "address 192.0.2.12 netmask 255.255.255.0", self.dev.log())
        self.assertIn("inet 192.0.2.12/24", self.addrs())
        self.assertIn("default via 192.0.2.1", self.routes())

        # No good one was kept: the factory's.
        os.unlink(net)
        self.dev.cfg_set("NETWORK", "IpAddr", "192.0.2.12")
        self.dev.cfg_set("NETWORK", "Netmask", "255.0.255.0")
        self.reboot_at(HOSTS["camera"])
        self.assertIn("boot: NETWORK IpAddr or Netmask is not a usable address; the interface keeps the factory "
                      "address 192.0.2.10 netmask 255.255.255.0", self.dev.log())
        self.assertIn("inet 192.0.2.10/24", self.addrs())
        code, _ = self.lan.curl("pc", self.dev.url("/cgi-bin/status"), "--digest", "-u", "viewer:viewer")
        self.assertEqual(code, 200)

        # A gateway outside the subnet: no default route, the address still applied.
        self.dev.cfg_set("NETWORK", "IpAddr", "192.0.2.10")
        self.dev.cfg_set("NETWORK", "Netmask", "255.255.255.0")
        self.dev.cfg_set("NETWORK", "Gateway", "10.9.9.1")
        self.reboot_at(HOSTS["camera"])
        self.assertIn("boot: NETWORK Gateway lies outside the interface's subnet; no default route", self.dev.log())
        self.assertEqual(self.routes().strip(), "")
        self.dev.cfg_set("NETWORK", "Gateway", "192.0.2.1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
