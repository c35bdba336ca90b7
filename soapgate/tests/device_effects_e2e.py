"""The device service answers what the device does, through the real
lighttpd with python3-zeep on the published WSDL and the tree's real pusher
merging the changes: account refusals with the standard subcodes (the super
user's name included); dates that do not exist refused, a POSIX zone with its
daylight-saving rule kept and followed, DateTimeType NTP refused with a
reason; DNS, gateway and interface changes handed over only when they change
something, applied without a reboot where the merge can (resolver file,
route), RebootNeeded as the merge has it; NTP servers and protocols read back
as they are; the WSDL address served."""
import datetime
import os
import re
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sgrig  # noqa: E402
from device_e2e import CFG, DEV, WSDL, envelope, post, security, subcodes, zeep  # noqa: E402

if zeep is not None:
    from zeep.wsse.username import UsernameToken

OP = "<tds:%s>%s</tds:%s>"


def user_xml(name, password, level="User"):
    pw = "" if password is None else "<tt:Password>%s</tt:Password>" % password
    return "<tds:User><tt:Username>%s</tt:Username>%s<tt:UserLevel>%s</tt:UserLevel></tds:User>" % (name, pw, level)


def date_xml(y, mo, d, h=12, mi=0, s=0, tz="UTC0", kind="Manual"):
    zone = "<tds:TimeZone><tt:TZ>%s</tt:TZ></tds:TimeZone>" % tz if tz else ""
    return ("<tds:SetSystemDateAndTime><tds:DateTimeType>%s</tds:DateTimeType>"
            "<tds:DaylightSavings>false</tds:DaylightSavings>%s<tds:UTCDateTime><tt:Date><tt:Year>%d</tt:Year>"
            "<tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d"
            "</tt:Minute><tt:Second>%d</tt:Second></tt:Time></tds:UTCDateTime></tds:SetSystemDateAndTime>"
            % (kind, zone, y, mo, d, h, mi, s))


def as_datetime(dt):
    return datetime.datetime(dt.Date.Year, dt.Date.Month, dt.Date.Day, dt.Time.Hour, dt.Time.Minute, dt.Time.Second,
                             tzinfo=datetime.timezone.utc)


@sgrig.fail_if(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@sgrig.fail_if(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class DeviceEffects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = sgrig.Rig(CFG).__enter__()
        cls.peer = cls.rig.start_peer()

    @classmethod
    def tearDownClass(cls):
        cls.rig.__exit__(None, None, None)

    def admin(self):
        return zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl"),
                           wsse=UsernameToken("root", "sup3r", use_digest=True)).create_service(DEV, self.rig.url)

    def raw(self, body):
        return post(self.rig.url, envelope(body, security("root", "sup3r")))

    def handed(self):
        return len(self.peer.files)

    def test_user_refusals_carry_the_standard_subcodes(self):
        ops = "SOAP-ENV:Sender", "ter:OperationProhibited"
        cases = [
            # The super user has no slot, but its name is taken.
            (OP % ("CreateUsers", user_xml("root", "pw"), "CreateUsers"), ops + ("ter:UsernameClash",)),
            (OP % ("CreateUsers", user_xml("twin", "pw") + user_xml("twin", "pw2"), "CreateUsers"),
             ops + ("ter:UsernameClash",)),
            (OP % ("CreateUsers", user_xml("n" * 32, "pw"), "CreateUsers"), ops + ("ter:UsernameTooLong",)),
            (OP % ("CreateUsers", user_xml("", "pw"), "CreateUsers"), ops + ("ter:UsernameTooShort",)),
            (OP % ("CreateUsers", user_xml("longpw", "p" * 32), "CreateUsers"), ops + ("ter:PasswordTooLong",)),
            (OP % ("CreateUsers", user_xml("nopw", None), "CreateUsers"), ops + ("ter:Password",)),
            (OP % ("CreateUsers", user_xml("anon", "pw", "Anonymous"), "CreateUsers"),
             ops + ("ter:AnonymousNotAllowed",)),
            (OP % ("CreateUsers", "".join(user_xml("u%d" % i, "pw") for i in range(9)), "CreateUsers"),
             ("SOAP-ENV:Receiver", "ter:Action", "ter:TooManyUsers")),
            (OP % ("SetUser", user_xml("root", "other", "Administrator"), "SetUser"), ops + ("ter:FixedUser",)),
            (OP % ("DeleteUsers", "<tds:Username>root</tds:Username>", "DeleteUsers"), ops + ("ter:FixedUser",)),
            (OP % ("SetUser", user_xml("op", "p" * 40, "Operator"), "SetUser"), ops + ("ter:PasswordTooLong",)),
            (OP % ("SetUser", user_xml("ghost", "pw"), "SetUser"),
             ("SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:UsernameMissing")),
        ]
        before = self.rig.cfg_bytes()
        n = self.handed()
        for body, want in cases:
            st, text = self.raw(body)
            self.assertEqual(tuple(subcodes(text)), want, body)
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertEqual(self.handed(), n)
        self.assertNotIn("root", [u.Username for u in self.admin().GetUsers()])
        # Without a password SetUser keeps the old one and changes the level.
        self.admin().SetUser(User=[{"Username": "op", "UserLevel": "User"}])
        self.assertEqual((self.rig.cfg_get("USERS", "UserPwd0"), self.rig.cfg_get("USERS", "UserLevel0")), ("oppass", "2"))
        self.admin().SetUser(User=[{"Username": "op", "UserLevel": "Operator"}])

    def test_dates_and_zones(self):
        s = self.admin()
        for bad in (date_xml(2030, 2, 30), date_xml(2031, 2, 29), date_xml(2030, 4, 31), date_xml(2030, 13, 1),
                    date_xml(2030, 1, 1, 24), date_xml(2030, 1, 1, 12, 0, 60)):
            self.assertEqual(subcodes(self.raw(bad)[1]), ["SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:InvalidDateTime"])
        for bad in ("CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/3x", "CET-1CEST-"):
            self.assertEqual(subcodes(self.raw(date_xml(2030, 1, 1, tz=bad))[1]),
                             ["SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:InvalidTimeZone"], bad)
        # NTP: refused with a reason, whether servers are set or not.
        st, text = self.raw(date_xml(2030, 1, 1, kind="NTP"))
        self.assertEqual(subcodes(text), ["SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NtpServerUndefined"])
        self.assertIn("no NTP server", text)
        self.rig.cfg_set("MAIN", "NtpServerAddr", "pool.ntp.org")
        st, text = self.raw(date_xml(2030, 1, 1, kind="NTP"))
        self.assertEqual(subcodes(text), ["SOAP-ENV:Receiver", "ter:ActionNotSupported"])
        self.rig.cfg_set("MAIN", "NtpServerAddr", "")
        self.assertEqual(self.rig.cfg_get("MAIN", "Timezone"), "0")
        now = datetime.datetime.now(datetime.timezone.utc)
        utc = {"Date": {"Year": now.year, "Month": now.month, "Day": now.day},
               "Time": {"Hour": now.hour, "Minute": now.minute, "Second": now.second}}
        # A rule whose daylight time spans the whole year is in effect now;
        # the rule of central Europe is not in December, it is in July.
        july = now.month in (4, 5, 6, 7, 8, 9)
        for tz, east, dst in (("AAA-3BBB-4,J1/0,J365/24", 240, True),
                              ("CET-1CEST,M3.5.0,M10.5.0/3", 120 if july else 60, july),
                              ("<+0530>-5:30", 330, False)):
            s.SetSystemDateAndTime(DateTimeType="Manual", DaylightSavings=dst, TimeZone={"TZ": tz}, UTCDateTime=utc)
            self.assertEqual(self.rig.cfg_get("MAIN", "Timezone"), str(east), tz)
            t = s.GetSystemDateAndTime()
            self.assertEqual((t.TimeZone.TZ, t.DaylightSavings), (tz, dst))
            self.assertLess(abs((as_datetime(t.UTCDateTime) - now).total_seconds()), 120)
            self.assertEqual(as_datetime(t.LocalDateTime) - as_datetime(t.UTCDateTime), datetime.timedelta(minutes=east))
        # The legacy form stores no text.
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(self.raw(date_xml(now.year, now.month, now.day, now.hour, now.minute, now.second,
                                           tz="GTM+8"))[0], 200)
        self.assertEqual(s.GetSystemDateAndTime().TimeZone.TZ, "UTC-8")
        self.assertEqual(self.rig.cfg_get("ONVIF", "TZ", "<none>"), "<none>")
        s.SetSystemDateAndTime(DateTimeType="Manual", DaylightSavings=False, TimeZone={"TZ": "UTC0"}, UTCDateTime=utc)
        self.assertEqual(self.rig.cfg_get("MAIN", "Timezone"), "0")

    def test_network_changes_apply_without_a_reboot(self):
        s = self.admin()
        starts = self.peer.starts

        def reboots():
            return self.rig.tool_log().count("reboot\n")

        def resolv():
            with open(self.rig.host_path("/etc/resolv.conf")) as f:
                return f.read()

        r0 = reboots()
        cur = s.GetDNS()
        n = self.handed()
        # As read back: nothing is handed over.
        s.SetDNS(FromDHCP=False, SearchDomain=cur.SearchDomain, DNSManual=cur.DNSManual)
        s.SetNetworkDefaultGateway(IPv4Address=s.GetNetworkDefaultGateway().IPv4Address)
        s.SetHostname(Name=s.GetHostname().Name)
        ni = s.GetNetworkInterfaces()[0]
        a = ni.IPv4.Config.Manual[0]
        self.assertFalse(s.SetNetworkInterfaces(InterfaceToken="eth0", NetworkInterface={
            "IPv4": {"Enabled": True, "DHCP": False, "Manual": [{"Address": a.Address, "PrefixLength": a.PrefixLength}]}}))
        self.assertEqual(self.handed(), n)
        # A new server and search domain: the resolver file now, no reboot.
        s.SetDNS(FromDHCP=False, SearchDomain=["lan2.example"], DNSManual=[{"Type": "IPv4", "IPv4Address": "10.1.0.54"}])
        self.assertEqual(self.handed(), n + 1)
        self.assertIn("nameserver  10.1.0.54\n", resolv())
        self.assertIn("search lan2.example\n", resolv())
        # A new gateway: the route now, no reboot.
        s.SetNetworkDefaultGateway(IPv4Address=["10.1.0.250"])
        self.assertIn("route add default gw 10.1.0.250 dev eth0\n", self.rig.tool_log())
        self.assertEqual((reboots(), self.peer.starts), (r0, starts))
        # The prefix is applied (and an impossible one refused); the address
        # takes effect at the reboot the answer announces.
        before = self.rig.cfg_bytes()
        for addr, prefix in (("10.1.2.3", 33), ("10.1.2.3", 0), ("10.1.0.0", 16), ("10.1.255.255", 16)):
            st, text = self.raw("<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken>"
                                "<tds:NetworkInterface><tt:IPv4><tt:DHCP>false</tt:DHCP><tt:Manual><tt:Address>%s"
                                "</tt:Address><tt:PrefixLength>%d</tt:PrefixLength></tt:Manual></tt:IPv4>"
                                "</tds:NetworkInterface></tds:SetNetworkInterfaces>" % (addr, prefix))
            self.assertIn("ter:InvalidIPv4Address", subcodes(text), (addr, prefix))
        self.assertEqual(self.rig.cfg_bytes(), before)
        self.assertTrue(s.SetNetworkInterfaces(InterfaceToken="eth0", NetworkInterface={
            "IPv4": {"Enabled": True, "DHCP": False, "Manual": [{"Address": a.Address, "PrefixLength": 16}]}}))
        self.assertEqual(self.rig.cfg_get("NETWORK", "Netmask"), "255.255.0.0")
        self.assertEqual(s.GetNetworkInterfaces()[0].IPv4.Config.Manual[0].PrefixLength, 16)
        sgrig.wait_for(lambda: reboots() == r0 + 1, 30, "the reboot")
        self.assertTrue(s.SetNetworkInterfaces(InterfaceToken="eth0", NetworkInterface={"IPv4": {"DHCP": True}}))
        self.assertEqual(self.rig.cfg_get("NETWORK", "AutoFetchIp"), "1")
        self.assertFalse(s.SetNetworkInterfaces(InterfaceToken="eth0", NetworkInterface={"IPv4": {"DHCP": True}}))
        self.rig.cfg_set("NETWORK", "AutoFetchIp", "0")

    def test_readings(self):
        s = self.admin()
        # NTP servers by their kind; an empty slot is no server.
        self.rig.cfg_set("MAIN", "NtpServerAddr", "10.1.0.7")
        self.rig.cfg_set("MAIN", "NtpServerAddr2", "")
        ntp = s.GetNTP()
        self.assertEqual([(h.Type, h.IPv4Address, h.DNSname) for h in ntp.NTPManual], [("IPv4", "10.1.0.7", None)])
        self.assertFalse(ntp.FromDHCP)
        self.rig.cfg_set("MAIN", "NtpServerAddr2", "time.example")
        self.assertEqual([(h.Type, h.DNSname) for h in s.GetNTP().NTPManual], [("IPv4", None), ("DNS", "time.example")])
        with self.assertRaises(zeep.exceptions.Fault):
            s.SetNTP(FromDHCP=True)
        # HTTP and RTSP are served whatever the proxy setting; neither can be switched off.
        self.rig.cfg_set("SERVER", "EnableHttpProxy", "0")
        self.assertEqual({p.Name: p.Enabled for p in s.GetNetworkProtocols()}, {"HTTP": True, "RTSP": True})
        before = self.rig.cfg_bytes()
        http = int(self.rig.cfg_get("MAIN", "HttpPort"))
        for proto, enabled, port, code in (("HTTP", "false", http, "ter:ServiceNotSupported"),
                                           ("RTSP", "false", 8554, "ter:ServiceNotSupported"),
                                           ("RTSP", "true", http, "ter:PortAlreadyInUse")):
            st, text = self.raw("<tds:SetNetworkProtocols><tds:NetworkProtocols><tt:Name>%s</tt:Name><tt:Enabled>%s"
                                "</tt:Enabled><tt:Port>%d</tt:Port></tds:NetworkProtocols></tds:SetNetworkProtocols>"
                                % (proto, enabled, port))
            self.assertIn(code, subcodes(text), proto)
        self.assertEqual(self.rig.cfg_bytes(), before)
        # The WSDL address is a page of the device.
        url = s.GetWsdlUrl()
        with urllib.request.urlopen(url, timeout=60) as r:
            self.assertEqual(r.status, 200)
            self.assertIn("devicemgmt.wsdl", r.read().decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
