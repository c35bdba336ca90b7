"""The npm onvif client (Cam with preserveAddress) on the LAN rig's stranger
host against Soapgate behind lighttpd on the camera (192.0.2.10:8080) with
the tree's real pusher: connect (GetSystemDateAndTime, the
GetServices fault, then GetCapabilities), device information, a host name set
and read back, and the account list with its WS-Security digest; a wrong
password is refused and changes nothing."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
import npm_peers  # noqa: E402
import sgrig  # noqa: E402
from lanrig import Lan  # noqa: E402

NODE_MODULES, NPM_WHY = npm_peers.ensure()

SCRIPT = r"""
const onvif = require('onvif');
const [host, port, user, pass, newName] = process.argv.slice(1);
const out = {};
const cam = new onvif.Cam({hostname: host, port: +port, username: user, password: pass,
                           preserveAddress: true, timeout: 60000, autoconnect: false});
cam.connect((err) => {
  if (err) { out.connect = String(err.message || err); console.log(JSON.stringify(out)); return; }
  out.connect = 'ok';
  out.device = cam.capabilities && cam.capabilities.device && cam.capabilities.device.XAddr;
  cam.getDeviceInformation((e, info) => {
    out.info = e ? 'error: ' + e.message : info;
    // Cam 0.8.3 has no setHostname of its own: its request path, with the
    // WS-Security header it builds, carries the device service's SetHostname.
    cam._request({body: cam._envelopeHeader() +
                        '<SetHostname xmlns="http://www.onvif.org/ver10/device/wsdl"><Name>' + newName +
                        '</Name></SetHostname>' + cam._envelopeFooter()}, (es) => {
      out.sethostname = es ? 'error: ' + es.message : 'ok';
      cam.getHostname((e2, h) => {
        out.hostname = e2 ? 'error: ' + e2.message : h;
        cam.getUsers((e3, users) => {
          out.users = e3 ? 'error: ' + e3.message : users;
          console.log(JSON.stringify(out));
        });
      });
    });
  });
});
"""

CFG = """
MAIN Timezone=0
MAIN Vendor=Orvex
MAIN Model=VS-1
ONVIF NeedAuth=1
USERS SuperUser=root
USERS SuperPwd=sup3r
USERS NumUsers=1
USERS UserName0=op
USERS UserPwd0=oppass
USERS UserLevel0=1
NETWORK HostName=cam1
"""


@sgrig.fail_if(NODE_MODULES is None, NPM_WHY or "")
class NpmOnvif(unittest.TestCase):
    def run_cam(self, rig, user, password, name):
        r = self.lan.run("stranger", ["node", "-e", SCRIPT, rig.host, rig.port, user, password, name],
                         timeout=180, env=dict(os.environ, NODE_PATH=NODE_MODULES))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_cam(self):
        with Lan() as lan, sgrig.Rig(CFG, lan=lan) as rig:
            self.lan = lan
            rig.start_peer()
            out = self.run_cam(rig, "root", "sup3r", "npmcam")
            self.assertEqual(out["connect"], "ok", out)
            self.assertEqual(out["device"], rig.url)
            self.assertEqual(out["info"]["manufacturer"], "Orvex")
            self.assertEqual(out["info"]["model"], "VS-1")
            self.assertEqual(out["sethostname"], "ok", out)
            self.assertEqual(out["hostname"]["name"], "npmcam")
            self.assertEqual(rig.cfg_get("NETWORK", "HostName"), "npmcam")
            self.assertIn("hostname npmcam\n", rig.tool_log())
            users = out["users"]
            self.assertIsInstance(users, list, out)
            self.assertIn("op", [u["username"] for u in users])
            before = rig.cfg_bytes()
            bad = self.run_cam(rig, "root", "wrong", "evilcam")
            self.assertEqual(bad["connect"], "ok", bad)  # reads need no account
            self.assertIn("error", bad["sethostname"])
            self.assertEqual(bad["hostname"]["name"], "npmcam")
            self.assertIn("error", json.dumps(bad["users"]))
            self.assertEqual(rig.cfg_bytes(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
