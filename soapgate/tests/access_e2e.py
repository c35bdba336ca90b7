"""Who may call what while ONVIF NeedAuth is 1: the ONVIF default access
policy as one matrix, through the real lighttpd with python3-zeep on the
published WSDLs. Rows are the callers (none, tokens that must not pass, and
the accounts of each level), columns the access classes, each with
operations of the device, media and PTZ services. A refused call answers
ter:NotAuthorized and reaches nothing: no request arrives at the stand-in on
pusher's queue and radazed.cfg stays byte for byte as it was."""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sgrig  # noqa: E402

WSDL = sgrig.wsdl_dir()
try:
    import zeep
    from zeep.wsse.username import UsernameToken
except ImportError:  # pragma: no cover
    zeep = None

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
                ("dev", "SetRelayOutputState", {"RelayOutputToken": "relay0", "LogicalState": "active"})],
    "READ_SYSTEM_SECRET": [("dev", "GetUsers", {}), ("dev", "GetSystemLog", {"LogType": "System"})],
    "WRITE_SYSTEM": [("dev", "SetHostname", {"Name": "other"}),
                     ("dev", "SetNTP", {"FromDHCP": False, "NTPManual": [{"Type": "DNS", "DNSname": "ntp.example"}]}),
                     ("dev", "SystemReboot", {})],
    "UNRECOVERABLE": [("dev", "SetSystemFactoryDefault", {"FactoryDefault": "Soft"})],
}

STALE = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)
# caller -> its token (None: no header)
CALLERS = {
    "none": None,
    "bad password": UsernameToken("root", "wrong", use_digest=True) if zeep else None,
    "bad password as text": UsernameToken("root", "wrong", use_digest=False) if zeep else None,
    "stale token": UsernameToken("root", "sup3r", use_digest=True, created=STALE) if zeep else None,
    "deleted account": UsernameToken("ghost", "ghostpass", use_digest=True) if zeep else None,
    "User": UsernameToken("viewer", "viewpass", use_digest=True) if zeep else None,
    "Operator": UsernameToken("op", "oppass", use_digest=True) if zeep else None,
    "Administrator": UsernameToken("boss", "bosspass", use_digest=True) if zeep else None,
    "super user": UsernameToken("root", "sup3r", use_digest=True) if zeep else None,
    "super user as text": UsernameToken("root", "sup3r", use_digest=False) if zeep else None,
}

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
}
ORDER = list(CLASSES)


def refused(call):
    """True when the call answers ter:NotAuthorized (any other answer: let through)."""
    try:
        call()
        return False
    except zeep.exceptions.Fault as f:
        return any(getattr(q, "localname", str(q)) == "NotAuthorized" for q in (f.subcodes or []))


@unittest.skipIf(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@unittest.skipIf(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class AccessPolicy(unittest.TestCase):
    def test_matrix(self):
        with sgrig.Rig(CFG) as rig:
            peer = rig.start_refusing_peer()
            clients = {k: zeep.Client(os.path.join(WSDL, w)) for k, (w, _) in SERVICES.items()}
            svcs = {k: clients[k].create_service(b, rig.url) for k, (_, b) in SERVICES.items()}
            before = rig.cfg_bytes()
            got = {}
            for caller, token in CALLERS.items():
                for c in clients.values():
                    c.wsse = token
                for cls, ops in CLASSES.items():
                    for svc, name, args in ops:
                        with peer.lock:
                            n = len(peer.actions)
                        passed = not refused(lambda: getattr(svcs[svc], name)(**args))
                        got[(caller, cls, name)] = passed
                        if not passed:
                            with peer.lock:
                                self.assertEqual(len(peer.actions), n, "%s reached pusher for %s" % (name, caller))
                            self.assertEqual(rig.cfg_bytes(), before, "%s changed radazed.cfg for %s" % (name, caller))
            wrong = ["%s %s %s: %s" % (caller, cls, name, "passed" if v else "refused")
                     for (caller, cls, name), v in got.items() if v != POLICY[caller][ORDER.index(cls)]]
            self.assertEqual(wrong, [])
            # The changes that passed did reach the merge (and were refused there).
            with peer.lock:
                acted = [a for a, _ in peer.actions]
            self.assertIn("insertidr", acted)
            self.assertIn("cfgauto", acted)
            self.assertIn("reboot", acted)


if __name__ == "__main__":
    unittest.main(verbosity=2)
