"""The ONVIF device service through the real lighttpd with python3-zeep on the
published WSDLs and curl, with the tree's real pusher merging what Soapgate
hands over: every device operation once, the time zone both ways, account
changes that take effect, and refused input that leaves radazed.cfg byte for
byte as it was. Who may call what: access_e2e."""
import datetime
import os
import re
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
import sgrig  # noqa: E402
from lanrig import Lan  # noqa: E402

WSDL = sgrig.wsdl_dir()
try:
    import zeep
    from zeep.wsse.username import UsernameToken
except ImportError:  # pragma: no cover
    zeep = None

DEV = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"
CFG = """
MAIN Timezone=0
MAIN NumAiChnCfgs=0
MAIN Vendor=Orvex
MAIN Model=VS-1
MAIN Version=1.0.2
ONVIF NeedAuth=1
ONVIF DeviceUuid=uuid-1234
USERS SuperUser=root
USERS SuperPwd=sup3r
USERS NumUsers=2
USERS UserName0=op
USERS UserPwd0=oppass
USERS UserLevel0=1
USERS UserName1=viewer
USERS UserPwd1=viewpass
USERS UserLevel1=2
NETWORK HostName=cam1
NETWORK Interface=eth0
NETWORK MacAddr=00:11:22:33:44:55
NETWORK IpAddr=10.1.2.3
NETWORK Netmask=255.255.240.0
NETWORK Gateway=10.1.0.1
"""


def envelope(body, header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
            '<s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>' % (header, body))


security = sgrig.security


def post(url, xml):
    """(status, body) of a raw SOAP POST."""
    req = urllib.request.Request(url, data=xml.encode(), headers={"Content-Type": "application/soap+xml"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def subcodes(body):
    return re.findall(r"<SOAP-ENV:Value>([^<]*)</SOAP-ENV:Value>", body)


@sgrig.fail_if(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@sgrig.fail_if(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class DeviceService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The device on the LAN rig's camera; the client on the stranger's host.
        cls.lan = Lan().__enter__()
        cls.rig = sgrig.Rig(CFG, lan=cls.lan).__enter__()
        cls.peer = cls.rig.start_peer()
        cls.client = zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl"))
        cls.on = cls.lan.on("stranger")
        cls.on.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.on.__exit__(None, None, None)
        cls.rig.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def svc(self, user=None, password=None, digest=True):
        wsse = UsernameToken(user, password, use_digest=digest) if user else None
        c = zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl"), wsse=wsse)
        return c.create_service(DEV, self.rig.url)

    def admin(self):
        return self.svc("root", "sup3r")

    def handed(self):
        return len(self.peer.files)

    def test_reads(self):
        s = self.svc("viewer", "viewpass")
        info = s.GetDeviceInformation()
        self.assertEqual((info.Manufacturer, info.Model, info.FirmwareVersion, info.SerialNumber, info.HardwareId),
                         ("Orvex", "VS-1", "1.0.2", "uuid-1234", "QM517"))
        scopes = [x.ScopeItem for x in s.GetScopes()]
        self.assertEqual(scopes, ["onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/hardware/VS-1",
                                  "onvif://www.onvif.org/name/" + self.rig.cfg_get("NETWORK", "HostName"),
                                  "onvif://www.onvif.org/location"])
        caps = s.GetCapabilities(Category=["All"])
        self.assertEqual(caps.Device.XAddr, self.rig.url)
        self.assertEqual(caps.Media.XAddr, self.rig.url)
        self.assertIsNone(caps.Analytics)
        self.assertIsNone(caps.Events)
        self.assertIsNone(caps.PTZ)
        with self.assertRaises(zeep.exceptions.Fault):
            s.GetCapabilities(Category=["PTZ"])
        with self.assertRaises(zeep.exceptions.Fault):
            s.GetCapabilities(Category=["Events"])
        self.assertEqual(s.GetWsdlUrl(), "http://%s:%d/wsdl/onvif/" % (self.rig.host, self.rig.port))
        self.assertEqual(s.GetHostname().Name, self.rig.cfg_get("NETWORK", "HostName"))
        self.assertEqual(s.GetDiscoveryMode(), "Discoverable")
        ni = s.GetNetworkInterfaces()[0]
        self.assertEqual((ni.token, ni.Info.HwAddress), ("eth0", "00:11:22:33:44:55"))
        self.assertEqual(ni.IPv4.Config.Manual[0].Address, self.rig.cfg_get("NETWORK", "IpAddr"))
        self.assertEqual(ni.IPv4.Config.Manual[0].PrefixLength, 20)
        protos = {p.Name: (p.Enabled, p.Port) for p in s.GetNetworkProtocols()}
        self.assertEqual(protos["RTSP"][1], [int(self.rig.cfg_get("SERVER", "ListenPort", "554"))])
        self.assertEqual(s.GetNetworkDefaultGateway().IPv4Address, [self.rig.cfg_get("NETWORK", "Gateway")])
        self.assertEqual(len(s.GetNTP().NTPManual), 2)
        s.GetDNS()
        # Operations the device does not offer answer ActionNotSupported.
        with self.assertRaises(zeep.exceptions.Fault):
            s.GetSystemLog(LogType="System")
        st, text = post(self.rig.url, envelope("<tds:GetSystemLog><tds:LogType>System</tds:LogType></tds:GetSystemLog>",
                                               security("root", "sup3r")))
        self.assertEqual(subcodes(text), ["SOAP-ENV:Receiver", "ter:ActionNotSupported", "ter:NoSuchService"])

    def test_time_zone(self):
        s = self.admin()
        t = s.GetSystemDateAndTime()
        self.assertEqual(t.TimeZone.TZ, "UTC0")
        now = datetime.datetime.now(datetime.timezone.utc)
        utc = {"Date": {"Year": now.year, "Month": now.month, "Day": now.day},
               "Time": {"Hour": now.hour, "Minute": now.minute, "Second": now.second}}
        def back_to_utc():
            # Through the service: the clock follows the zone it stores.
            s.SetSystemDateAndTime(DateTimeType="Manual", DaylightSavings=False, TimeZone={"TZ": "UTC0"},
                                   UTCDateTime=utc)
            self.assertEqual(self.rig.cfg_get("MAIN", "Timezone"), "0")

        for tz in ("UTC+5", "GTM-5"):
            n = self.handed()
            s.SetSystemDateAndTime(DateTimeType="Manual", DaylightSavings=False, TimeZone={"TZ": tz},
                                   UTCDateTime=utc)
            self.assertEqual(self.handed(), n + 1)
            self.assertEqual(self.rig.cfg_get("MAIN", "Timezone"), "-300")
            t = s.GetSystemDateAndTime()
            self.assertEqual(t.TimeZone.TZ, "UTC+5")
            # The clock was set to the local time of that zone; UTC reads back.
            got = datetime.datetime(t.UTCDateTime.Date.Year, t.UTCDateTime.Date.Month, t.UTCDateTime.Date.Day,
                                    t.UTCDateTime.Time.Hour, t.UTCDateTime.Time.Minute, t.UTCDateTime.Time.Second,
                                    tzinfo=datetime.timezone.utc)
            self.assertLess(abs((got - now).total_seconds()), 120)
            self.assertEqual((t.LocalDateTime.Time.Hour - t.UTCDateTime.Time.Hour) % 24, 19)
            back_to_utc()
        n = self.handed()
        before = self.rig.cfg_bytes()
        for bad in ("UTC+13", "GTM+15", "nonsense"):
            with self.assertRaises(zeep.exceptions.Fault):
                s.SetSystemDateAndTime(DateTimeType="Manual", DaylightSavings=False, TimeZone={"TZ": bad},
                                       UTCDateTime=utc)
        self.assertEqual(self.handed(), n)
        self.assertEqual(self.rig.cfg_bytes(), before)

    def test_changes_reach_the_merge(self):
        s = self.admin()
        s.SetHostname(Name="newcam")
        self.assertEqual(self.rig.cfg_get("NETWORK", "HostName"), "newcam")
        # pusher's merge sets the system's name through the hostname tool.
        self.assertIn("hostname newcam\n", self.rig.tool_log())
        s.SetDNS(FromDHCP=False, SearchDomain=["lan.example"],
                 DNSManual=[{"Type": "IPv4", "IPv4Address": "10.1.0.53"}])
        self.assertEqual((self.rig.cfg_get("NETWORK", "DnsServer"), self.rig.cfg_get("NETWORK", "DomainName")),
                         ("10.1.0.53", "lan.example"))
        s.SetNTP(FromDHCP=False, NTPManual=[{"Type": "DNS", "DNSname": "pool.ntp.org"},
                                           {"Type": "IPv4", "IPv4Address": "10.1.0.7"}])
        self.assertEqual(self.rig.cfg_get("MAIN", "NtpServerAddr2"), "10.1.0.7")
        s.SetNetworkDefaultGateway(IPv4Address=["10.1.0.254"])
        self.assertEqual(self.rig.cfg_get("NETWORK", "Gateway"), "10.1.0.254")
        r = s.SetNetworkInterfaces(InterfaceToken="eth0",
                                   NetworkInterface={"IPv4": {"Enabled": True, "DHCP": False,
                                                              "Manual": [{"Address": "10.1.2.9", "PrefixLength": 20}]}})
        self.assertTrue(r)
        self.assertEqual(self.rig.cfg_get("NETWORK", "IpAddr"), "10.1.2.9")
        s.SetDiscoveryMode(DiscoveryMode="NonDiscoverable")
        self.assertEqual(self.rig.cfg_get("ONVIF", "Discoverable"), "0")
        self.assertIn("killall discovery", self.rig.tool_log())
        s.SetDiscoveryMode(DiscoveryMode="Discoverable")
        # pusher merged and deleted every changes file.
        self.assertEqual([f for f in self.rig.temp_files() if f.endswith(".cfg")], [])

    def test_accounts(self):
        s = self.admin()
        names = {u.Username: u.UserLevel for u in s.GetUsers()}
        self.assertEqual(names, {"op": "Operator", "viewer": "User"})
        self.assertFalse(any(u.Password for u in s.GetUsers()))
        s.CreateUsers(User=[{"Username": "newop", "Password": "n3wpass", "UserLevel": "Administrator"}])
        self.assertEqual(self.rig.cfg_get("USERS", "NumUsers"), "3")
        # The new account authenticates at once, digest and text.
        self.svc("newop", "n3wpass").SetHostname(Name="bynewop")
        self.svc("newop", "n3wpass", digest=False).SetHostname(Name="bynewop2")
        self.assertEqual(self.rig.cfg_get("NETWORK", "HostName"), "bynewop2")
        with self.assertRaises(zeep.exceptions.Fault):
            s.CreateUsers(User=[{"Username": "newop", "Password": "x", "UserLevel": "User"}])
        s.SetUser(User=[{"Username": "newop", "Password": "changed", "UserLevel": "User"}])
        with self.assertRaises(zeep.exceptions.Fault):
            self.svc("newop", "changed").SetHostname(Name="nope")
        self.svc("newop", "changed").GetDNS()
        s.DeleteUsers(Username=["newop"])
        self.assertEqual(self.rig.cfg_get("USERS", "NumUsers"), "2")
        self.assertNotIn("newop", {u.Username for u in s.GetUsers()})
        with self.assertRaises(zeep.exceptions.Fault):
            self.svc("newop", "changed").GetUsers()
        with self.assertRaises(zeep.exceptions.Fault):
            s.DeleteUsers(Username=["ghost"])
        # pusher's merge removed the account: its slot is free and takes the next one.
        self.assertEqual(self.rig.cfg_get("USERS", "UserName2", "<none>"), "<none>")
        s.CreateUsers(User=[{"Username": "again", "Password": "pw", "UserLevel": "User"}])
        self.assertEqual(self.rig.cfg_get("USERS", "UserName2"), "again")
        s.DeleteUsers(Username=["again"])

    def test_a_replayed_digest_is_refused(self):
        body = "<tds:SetHostname><tds:Name>once</tds:Name></tds:SetHostname>"
        hdr = security("root", "sup3r")
        st, text = post(self.rig.url, envelope(body, hdr))
        self.assertEqual(st, 200, text)
        self.rig.cfg_set("NETWORK", "HostName", "before-replay")
        before = self.rig.cfg_bytes()
        n = self.handed()
        # The same token again, also for another operation: refused.
        for again in (body, "<tds:GetUsers/>"):
            st, text = post(self.rig.url, envelope(again, hdr))
            self.assertIn("ter:NotAuthorized", subcodes(text))
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertEqual(self.handed(), n)
        # The same nonce at another Created second is another token.
        later = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=30)
        st, text = post(self.rig.url, envelope(body, security("root", "sup3r", created=later, nonce=b"n" * 16)))
        self.assertEqual(st, 200, text)

    def test_refused_input_changes_nothing(self):
        cases = [
            ("<tds:SetHostname><tds:Name>a&#13;b</tds:Name></tds:SetHostname>", "ter:InvalidHostname"),
            ("<tds:SetHostname><tds:Name>a&#10;b</tds:Name></tds:SetHostname>", "ter:InvalidHostname"),
            ("<tds:SetHostname><tds:Name>-x</tds:Name></tds:SetHostname>", "ter:InvalidHostname"),
            ("<tds:CreateUsers><tds:User><tt:Username>a&#10;b</tt:Username><tt:Password>p</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>", "ter:InvalidArgVal"),
            ("<tds:CreateUsers><tds:User><tt:Username>ab</tt:Username><tt:Password>p&#13;[USERS]</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>", "ter:InvalidArgVal"),
            ("<tds:CreateUsers><tds:User><tt:Username>ab</tt:Username><tt:Password>p</tt:Password><tt:UserLevel>Anonymous</tt:UserLevel></tds:User></tds:CreateUsers>", "ter:AnonymousNotAllowed"),
            ("<tds:SetUser><tds:User><tt:Username>viewer</tt:Username><tt:Password>p&#10;x</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User></tds:SetUser>", "ter:InvalidArgVal"),
            ("<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:SearchDomain>x&#10;y</tds:SearchDomain></tds:SetDNS>", "ter:InvalidHostname"),
            ("<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>300.1.1.1</tt:IPv4Address></tds:DNSManual></tds:SetDNS>", "ter:InvalidIPv4Address"),
            ("<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv6</tt:Type><tt:IPv6Address>::1</tt:IPv6Address></tds:DNSManual></tds:SetDNS>", "ter:InvalidIPv6Address"),
            ("<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>-x</tt:DNSname></tds:NTPManual></tds:SetNTP>", "ter:InvalidDnsName"),
            ("<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>300.1.1.1</tt:IPv4Address></tds:NTPManual></tds:SetNTP>", "ter:InvalidIPv4Address"),
            ("<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>0</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", "ter:InvalidArgVal"),
            ("<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>70000</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", "ter:InvalidArgVal"),
            ("<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>HTTPS</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>443</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>", "ter:ServiceNotSupported"),
            ("<tds:SetNetworkDefaultGateway><tds:IPv4Address>300.1.1.1</tds:IPv4Address></tds:SetNetworkDefaultGateway>", "ter:InvalidIPv4Address"),
            ("<tds:SetNetworkDefaultGateway/>", "ter:InvalidHostname"),
            ("<tds:SetNetworkInterfaces><tds:InterfaceToken>eth9</tds:InterfaceToken><tds:NetworkInterface/></tds:SetNetworkInterfaces>", "ter:InvalidNetworkInterface"),
            ("<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken><tds:NetworkInterface><tt:MTU>1501</tt:MTU></tds:NetworkInterface></tds:SetNetworkInterfaces>", "ter:InvalidMtuValue"),
            ("<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken><tds:NetworkInterface><tt:IPv4><tt:DHCP>false</tt:DHCP><tt:Manual><tt:Address>224.0.0.1</tt:Address><tt:PrefixLength>4</tt:PrefixLength></tt:Manual></tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>", "ter:InvalidIPv4Address"),
        ]
        before = self.rig.cfg_bytes()
        n = self.handed()
        for body, code in cases:
            st, text = post(self.rig.url, envelope(body, security("root", "sup3r")))
            self.assertIn(code, subcodes(text), body)
            self.assertNotIn(" ", "".join(subcodes(text)))
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertEqual(self.handed(), n)

    def test_dispatch_and_endpoint(self):
        # Any prefix bound to the device namespace; an unknown element faults.
        st, text = post(self.rig.url, '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Header>%s'
                        '</e:Header><e:Body><x:GetScopes xmlns:x="http://www.onvif.org/ver10/device/wsdl"/></e:Body>'
                        '</e:Envelope>' % security("viewer", "viewpass").replace("s:mustUnderstand", "e:mustUnderstand"))
        self.assertEqual(st, 200)
        self.assertIn("name/", text)
        st, text = post(self.rig.url, envelope("<tds:NoSuchThing/>"))
        self.assertNotEqual(st, 200)
        # A Host that is no host name does not reach the service URLs.
        for host, want in (("cam.example:8081", "http://cam.example:8081/"), ("evil\"<x>", None), ("a" * 70, None)):
            r = subprocess.run(["curl", "-s", "-H", "Host: " + host, "-H", "Content-Type: application/soap+xml",
                                "--data-binary", envelope("<tds:GetWsdlUrl/>"), self.rig.url],
                               capture_output=True, text=True, timeout=60)
            m = re.search(r"<ns1:WsdlUrl>([^<]*)</ns1:WsdlUrl>", r.stdout)
            if host.startswith("cam"):
                self.assertEqual(m.group(1), want + "wsdl/onvif/")
            else:
                # lighttpd may refuse the Host itself; when it passes, the
                # service names the device by its address.
                self.assertTrue(m is None or m.group(1).startswith("http://") and "<" not in m.group(1), r.stdout)


@sgrig.fail_if(WSDL is None or zeep is None, "zeep or the ONVIF WSDLs are absent")
class Restarts(unittest.TestCase):
    def test_reboot_and_factory_default_reach_pusher(self):
        with sgrig.Rig(CFG) as rig:
            peer = rig.start_peer()
            s = zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl"),
                            wsse=UsernameToken("root", "sup3r", use_digest=True)).create_service(DEV, rig.url)
            self.assertEqual(s.SystemReboot(), "Rebooting in 0 seconds.")
            sgrig.wait_for(lambda: "reboot\n" in rig.tool_log(), 60, "pusher running the reboot tool")
            s.SetSystemFactoryDefault(FactoryDefault="Soft")
            self.assertEqual([a for a, _ in peer.actions if a in ("reboot", "restore")], ["reboot", "restore"])
            # The factory configuration is back (its super user is not ours).
            sgrig.wait_for(lambda: rig.cfg_get("USERS", "SuperUser") != "root", 60, "the factory configuration")
            sgrig.wait_for(lambda: rig.tool_log().count("reboot\n") >= 2, 60, "the second reboot")


@sgrig.fail_if(WSDL is None or zeep is None, "zeep or the ONVIF WSDLs are absent")
class WithoutPusher(unittest.TestCase):
    def test_handover_failure_is_a_fault(self):
        with sgrig.Rig(CFG) as rig:
            s = zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl"),
                            wsse=UsernameToken("root", "sup3r", use_digest=True)).create_service(DEV, rig.url)
            before = rig.cfg_bytes()
            for call in (lambda: s.SetHostname(Name="x1"), lambda: s.SystemReboot(),
                         lambda: s.CreateUsers(User=[{"Username": "u", "Password": "p", "UserLevel": "User"}])):
                with self.assertRaises(zeep.exceptions.Fault) as f:
                    call()
                self.assertIn("Receiver", str(f.exception.code))
            self.assertEqual(rig.cfg_bytes(), before)
            self.assertEqual([x for x in rig.temp_files() if x.endswith(".cfg")], [])
            # pusher refusing the merge is a failure too.
            rig.start_refusing_peer()
            with self.assertRaises(zeep.exceptions.Fault):
                s.SetHostname(Name="x2")
            self.assertEqual(rig.cfg_bytes(), before)


@sgrig.fail_if(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@sgrig.fail_if(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class FreshTreeClock(unittest.TestCase):
    def test_a_fresh_tree_accepts_a_digest_login_in_any_zone(self):
        # The clock was never set: the device's UTC is the real one whatever
        # the zone, so the token's Created time is inside its window.
        for zone in ("480", "-300", None):
            with self.subTest(zone=zone), sgrig.Rig() as rig:
                if zone is None:
                    rig.cfg_del("MAIN", "Timezone")  # the factory zone, 480
                else:
                    rig.cfg_set("MAIN", "Timezone", zone)
                wsse = UsernameToken(rig.cfg_get("USERS", "SuperUser"), rig.cfg_get("USERS", "SuperPwd"),
                                     use_digest=True)
                s = zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl"), wsse=wsse).create_service(DEV, rig.url)
                self.assertTrue(s.GetUsers() is not None)
                t = s.GetSystemDateAndTime()
                now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
                def at(d):
                    return datetime.datetime(d.Date.Year, d.Date.Month, d.Date.Day,
                                             d.Time.Hour, d.Time.Minute, d.Time.Second)
                self.assertLess(abs((at(t.UTCDateTime) - now).total_seconds()), 120)
                self.assertEqual((at(t.LocalDateTime) - at(t.UTCDateTime)).total_seconds(),
                                 int(zone or "480") * 60)


if __name__ == "__main__":
    unittest.main(verbosity=2)
