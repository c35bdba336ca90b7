"""Soapgate's own address when no Host reaches it, in network namespaces of
the test (unshare -n, veth pairs): eth0's address; the Wi-Fi interface's when
WIFI UseWirelessLan names one that has an address; NETWORK IpAddr when eth0
is missing or has no address. Needs root (fails otherwise)."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sgrig  # noqa: E402

BODY = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
        '<GetWsdlUrl xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>')

# Runs inside a fresh namespace: "IFACE ADDR/LEN" pairs, then the CGI.
NS = r"""
set -e
ip link set lo up
while [ "$1" != -- ]; do
  ip link add "$1" type veth peer name "p$1"
  [ "$2" = - ] || ip addr add "$2" dev "$1"
  ip link set "p$1" up
  ip link set "$1" up
  shift 2
done
shift
exec "$@"
"""


@sgrig.fail_if(os.geteuid() != 0, "needs root for network namespaces (unshare -n)")
@sgrig.fail_if(not (shutil.which("unshare") and shutil.which("ip")), "unshare or ip missing")
class DeviceAddress(unittest.TestCase):
    def wsdl_url(self, rig, ifaces):
        argv = ["unshare", "-n", "sh", "-c", NS, "ns"]
        for name, addr in ifaces:
            argv += [name, addr]
        argv += ["--", os.path.join(rig.root, "opt/app/bin/soapgate")]
        env = {k: v for k, v in os.environ.items() if k != "HTTP_HOST"}
        env.update(DEVICE_ROOT=rig.root, REQUEST_METHOD="POST", CONTENT_TYPE="application/soap+xml",
                   CONTENT_LENGTH=str(len(BODY)), SERVER_PROTOCOL="HTTP/1.1")
        r = subprocess.run(argv, input=BODY, env=env, capture_output=True, text=True, timeout=60)
        m = re.search(r"<ns1:WsdlUrl>([^<]*)</ns1:WsdlUrl>", r.stdout)
        self.assertTrue(m, r.stdout + r.stderr)
        return m.group(1)

    def test_fallbacks(self):
        with sgrig.Rig("NETWORK IpAddr=10.9.8.7") as rig:
            cases = [
                ("eth0", [("eth0", "10.77.0.5/24")], "CFG", "http://10.77.0.5/wsdl/onvif/"),
                ("no eth0", [("eth1", "10.77.1.5/24")], "CFG", "http://10.9.8.7/wsdl/onvif/"),
                ("eth0 without an address", [("eth0", "-")], "CFG", "http://10.9.8.7/wsdl/onvif/"),
                ("nothing but lo", [], "CFG", "http://10.9.8.7/wsdl/onvif/"),
                ("Wi-Fi first", [("eth0", "10.77.0.5/24"), ("wlan0", "10.78.0.9/24")], "WIFI",
                 "http://10.78.0.9/wsdl/onvif/"),
                ("Wi-Fi named but missing", [("eth0", "10.77.0.5/24")], "WIFI", "http://10.77.0.5/wsdl/onvif/"),
            ]
            for why, ifaces, mode, want in cases:
                with self.subTest(why):
                    if mode == "WIFI":
                        rig.cfg_set("WIFI", "DevName", "wlan0")
                        rig.cfg_set("WIFI", "UseWirelessLan", "1")
                    else:
                        rig.cfg_set("WIFI", "UseWirelessLan", "0")
                    self.assertEqual(self.wsdl_url(rig, ifaces), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
