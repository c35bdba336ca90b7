"""Who may call what while ONVIF NeedAuth is 1: the ONVIF default access
policy as one matrix, with Soapgate behind the real lighttpd on the LAN
rig's camera (192.0.2.10:8080) and python3-zeep on the published WSDLs on
the stranger's host. Rows are the callers (none, credentials that must not
pass, and the accounts of each level, by WS-Security with a digest, as text
and as text without a Type, and by HTTP Digest through python-requests),
columns the access classes, each with operations of the device, media and
PTZ services. A refused call answers ter:NotAuthorized and reaches nothing:
no request arrives at the stand-in on pusher's queue and radazed.cfg stays
byte for byte as it was. Every three calls come from another of the
stranger's addresses, so failed logins never damp the calls after them.
What the device does not offer (GetServices,
GetServiceCapabilities, GetEndpointReference, an unknown operation, the
fixed refusals) answers ter:ActionNotSupported to every caller alike. Then
HTTP Digest as curl speaks it from the stranger, and a captured
Authorization header that comes again."""
import datetime
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
import sgrig  # noqa: E402
from lanrig import Lan  # noqa: E402

WSDL = sgrig.wsdl_dir()
try:
    import requests
    import zeep
    from requests.auth import HTTPDigestAuth
    from zeep.transports import Transport
    from zeep.wsse.username import UsernameToken
except ImportError:  # pragma: no cover
    zeep = None
if zeep is None or WSDL is None:
    raise SystemExit("python3-zeep (scripts/install-deps.sh) and the ONVIF WSDLs (../shared/onvif-wsdl) are needed")

CFG = """
MAIN Timezone=0
ONVIF NeedAuth=1
USERS SuperUser=root
USERS SuperPwd=sup3r
USERS NumUsers=4
USERS UserName0=op
USERS UserPwd0=oppass
USERS UserLevel0=1
USERS UserName1=viewer
USERS UserPwd1=viewpass
USERS UserLevel1=2
USERS UserName2=boss
USERS UserPwd2=bosspass
USERS UserLevel2=0
USERS UserName3=ghost
USERS UserPwd3=ghostpass
USERS UserLevel3=3
"""

SERVICES = {
    "dev": ("devicemgmt.wsdl", "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"),
    "med": ("media.wsdl", "{http://www.onvif.org/ver10/media/wsdl}MediaBinding"),
    "ptz": ("ptz.wsdl", "{http://www.onvif.org/ver20/ptz/wsdl}PTZBinding"),
}
P0 = {"ProfileToken": "PROG_CHN0"}
STREAM = {"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}

# class -> operations (service, name, arguments). Changes go nowhere: the
# queue's stand-in refuses every handover.
CLASSES = {
    "PRE_AUTH": [("dev", "GetSystemDateAndTime", {}), ("dev", "GetCapabilities", {"Category": ["All"]}),
                 ("dev", "GetHostname", {}), ("dev", "GetWsdlUrl", {})],
    "READ_SYSTEM": [("dev", "GetDeviceInformation", {}), ("dev", "GetNetworkInterfaces", {}),
                    ("dev", "GetDNS", {}), ("dev", "GetNTP", {}), ("dev", "GetScopes", {})],
    "READ_MEDIA": [("med", "GetProfiles", {}), ("med", "GetVideoEncoderConfigurations", {}),
                   ("med", "GetStreamUri", dict(P0, StreamSetup=STREAM)), ("ptz", "GetNodes", {}),
                   ("ptz", "GetPresets", P0)],
    "ACTUATE": [("med", "SetSynchronizationPoint", P0), ("ptz", "Stop", P0),
                ("med", "DeleteProfile", {"ProfileToken": "PROG_CHN9"})],
    "READ_SYSTEM_SECRET": [("dev", "GetUsers", {})],
    "WRITE_SYSTEM": [("dev", "SetHostname", {"Name": "other"}),
                     ("dev", "SetNTP", {"FromDHCP": False, "NTPManual": [{"Type": "DNS", "DNSname": "ntp.example"}]}),
                     ("dev", "SystemReboot", {})],
    "UNRECOVERABLE": [("dev", "SetSystemFactoryDefault", {"FactoryDefault": "Soft"})],
}

# Not offered: the same ter:ActionNotSupported for every caller.
NOT_OFFERED = [("dev", "GetServices", {"IncludeCapability": True}), ("dev", "GetServiceCapabilities", {}),
               ("dev", "GetEndpointReference", {}), ("dev", "GetSystemLog", {"LogType": "System"}),
               ("dev", "SetRelayOutputState", {"RelayOutputToken": "relay0", "LogicalState": "active"}),
               ("med", "GetSnapshotUri", P0),
               ("ptz", "AbsoluteMove", dict(P0, Position={"PanTilt": {"x": 1, "y": 1}})),
               ("ptz", "SendAuxiliaryCommand", dict(P0, AuxiliaryData="x"))]

STALE = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)


def token(user, password, **kw):
    return ("wsse", UsernameToken(user, password, **kw))


def http(user, password):
    return ("http", HTTPDigestAuth(user, password))


# caller -> how it signs its requests (None: not at all)
CALLERS = {
    "none": None,
    "bad password": token("root", "wrong", use_digest=True),
    "bad password as text": token("root", "wrong", use_digest=False),
    "stale token": token("root", "sup3r", use_digest=True, created=STALE),
    "deleted account": token("ghost", "ghostpass", use_digest=True),
    "User": token("viewer", "viewpass", use_digest=True),
    "Operator": token("op", "oppass", use_digest=True),
    "Administrator": token("boss", "bosspass", use_digest=True),
    "super user": token("root", "sup3r", use_digest=True),
    "super user as text": token("root", "sup3r", use_digest=False),
    "Operator as text without a Type": ("wsse", "untyped", "op", "oppass"),
    "bad password by HTTP Digest": http("root", "wrong"),
    "deleted account by HTTP Digest": http("ghost", "ghostpass"),
    "User by HTTP Digest": http("viewer", "viewpass"),
    "Operator by HTTP Digest": http("op", "oppass"),
    "super user by HTTP Digest": http("root", "sup3r"),
} if zeep else {}

# The ONVIF default policy: which callers each class lets through.
Y, N = True, False
#        PRE_AUTH READ_SYSTEM READ_MEDIA ACTUATE READ_SYSTEM_SECRET WRITE_SYSTEM UNRECOVERABLE
POLICY = {
    "none":                 (Y, N, N, N, N, N, N),
    "bad password":         (Y, N, N, N, N, N, N),
    "bad password as text": (Y, N, N, N, N, N, N),
    "stale token":          (Y, N, N, N, N, N, N),
    "deleted account":      (Y, N, N, N, N, N, N),
    "User":                 (Y, Y, Y, N, N, N, N),
    "Operator":             (Y, Y, Y, Y, N, N, N),
    "Administrator":        (Y, Y, Y, Y, Y, Y, Y),
    "super user":           (Y, Y, Y, Y, Y, Y, Y),
    "super user as text":   (Y, Y, Y, Y, Y, Y, Y),
    "Operator as text without a Type": (Y, Y, Y, Y, N, N, N),
    "bad password by HTTP Digest":    (Y, N, N, N, N, N, N),
    "deleted account by HTTP Digest": (Y, N, N, N, N, N, N),
    "User by HTTP Digest":            (Y, Y, Y, N, N, N, N),
    "Operator by HTTP Digest":        (Y, Y, Y, Y, N, N, N),
    "super user by HTTP Digest":      (Y, Y, Y, Y, Y, Y, Y),
}
ORDER = list(CLASSES)


class SourceAdapter(requests.adapters.HTTPAdapter):
    """Connections from one address of the stranger's."""

    def __init__(self, source):
        self.source = source
        super().__init__()

    def init_poolmanager(self, *args, **kw):
        kw["source_address"] = (self.source, 0)
        super().init_poolmanager(*args, **kw)


# Calls that share one of the stranger's addresses: their failed logins (at
# most two a call, HTTP Digest's retry with a fresh nonce included) stay
# within the ones an address has before its logins are damped.
CALLS_PER_ADDRESS = 3
ADDRESSES = -(-len(CALLERS) * (sum(len(ops) for ops in CLASSES.values()) + len(NOT_OFFERED)) // CALLS_PER_ADDRESS)


def subcodes(call):
    """The local names of the fault's subcodes the call answers ([] for none)."""
    try:
        call()
        return []
    except zeep.exceptions.Fault as f:
        return [getattr(q, "localname", str(q)) for q in (f.subcodes or [])]


class Untyped:
    """A UsernameToken whose Password has no Type attribute: the plain text,
    as the token profile defaults it."""

    def __init__(self, user, password):
        self.token = UsernameToken(user, password, use_digest=False)

    def apply(self, envelope, headers):
        envelope, headers = self.token.apply(envelope, headers)
        for el in envelope.iter("{http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd}"
                                "Password"):
            el.attrib.pop("Type", None)
        return envelope, headers

    def verify(self, envelope):
        return envelope


class AccessPolicy(unittest.TestCase):
    def test_matrix(self):
        with Lan(stranger_addrs=ADDRESSES) as lan, sgrig.Rig(CFG, lan=lan) as rig, lan.on("stranger"):
            peer = rig.start_refusing_peer()
            session = requests.Session()
            clients = {k: zeep.Client(os.path.join(WSDL, w), transport=Transport(session=session))
                       for k, (w, _) in SERVICES.items()}
            svcs = {k: clients[k].create_service(b, rig.url) for k, (_, b) in SERVICES.items()}
            before = rig.cfg_bytes()
            got, offered = {}, []
            calls = 0
            for caller, how in CALLERS.items():
                kind, cred = (how or (None, None))[:2]
                if cred == "untyped":
                    cred = Untyped(*how[2:])
                for c in clients.values():
                    c.wsse = cred if kind == "wsse" else None
                session.auth = cred if kind == "http" else None
                for cls, ops in list(CLASSES.items()) + [("NOT_OFFERED", NOT_OFFERED)]:
                    for svc, name, args in ops:
                        if calls % CALLS_PER_ADDRESS == 0:
                            session.mount("http://", SourceAdapter(Lan.forged(calls // CALLS_PER_ADDRESS + 1)))
                        calls += 1
                        with peer.lock:
                            n = len(peer.actions)
                        subs = subcodes(lambda: getattr(svcs[svc], name)(**args))
                        if cls == "NOT_OFFERED":
                            if "ActionNotSupported" not in subs:
                                offered.append("%s %s: %s" % (caller, name, subs))
                        else:
                            got[(caller, cls, name)] = "NotAuthorized" not in subs
                        if cls == "NOT_OFFERED" or not got[(caller, cls, name)]:
                            with peer.lock:
                                self.assertEqual(len(peer.actions), n, "%s reached pusher for %s" % (name, caller))
                            self.assertEqual(rig.cfg_bytes(), before, "%s changed radazed.cfg for %s" % (name, caller))
            wrong = ["%s %s %s: %s" % (caller, cls, name, "passed" if v else "refused")
                     for (caller, cls, name), v in got.items() if v != POLICY[caller][ORDER.index(cls)]]
            self.assertEqual(wrong, [])
            self.assertEqual(offered, [])
            # An operation of no service at all: the same, for anyone.
            st, text, _ = post(rig.url, envelope('<tds:NoSuchOperation/>'))
            self.assertEqual(st, 500)
            self.assertIn("ter:ActionNotSupported", text)
            # The changes that passed did reach the merge (and were refused there).
            with peer.lock:
                acted = [a for a, _ in peer.actions]
            self.assertIn("insertidr", acted)
            self.assertIn("cfgauto", acted)
            self.assertIn("reboot", acted)

    def test_http_digest_as_curl_speaks_it(self):
        with Lan() as lan, sgrig.Rig(CFG, lan=lan) as rig:
            rig.start_refusing_peer()
            body = envelope("<tds:GetDeviceInformation/>")
            for user, st in (("viewer:viewpass", 200), ("root:wrong", 401), ("ghost:ghostpass", 401)):
                code, _ = lan.curl("stranger", rig.url, "--digest", "-u", user, "-H",
                                   "Content-Type: application/soap+xml", "--data-binary", body)
                self.assertEqual(code, st, user)
            with lan.on("stranger"):
                # Without credentials: the fault, with the challenge a Digest client needs.
                st, text, headers = post(rig.url, body)
                self.assertEqual(st, 401)
                self.assertIn("ter:NotAuthorized", text)
                self.assertRegex(headers.get("WWW-Authenticate", ""), r'^Digest realm="device", qop="auth", nonce="')
                self.assertNotIn("Basic", " ".join(headers.get_all("WWW-Authenticate") or []))
                # A captured answer is taken once: the same header again is refused.
                s = requests.Session()
                s.auth = HTTPDigestAuth("root", "sup3r")
                first = s.post(rig.url, data=envelope("<tds:GetUsers/>"), headers={"Content-Type": "application/soap+xml"})
                self.assertEqual(first.status_code, 200)
                captured = first.request.headers["Authorization"]
                st, text, _ = post(rig.url, envelope("<tds:GetUsers/>"), {"Authorization": captured})
                self.assertEqual(st, 401)
                self.assertIn("ter:NotAuthorized", text)


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body>%s</s:Body></s:Envelope>' % body)


def post(url, xml, headers=None):
    """(status, text, headers) of a raw SOAP POST."""
    req = urllib.request.Request(url, data=xml.encode(), headers=dict({"Content-Type": "application/soap+xml"},
                                                                       **(headers or {})))
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), e.headers


if __name__ == "__main__":
    unittest.main(verbosity=2)
