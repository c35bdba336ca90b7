"""The npm onvif client's PTZ calls against Soapgate behind lighttpd, with
the dome line a real pty: connect (the capabilities name the PTZ service),
setPreset, getPresets, gotoPreset, continuousMove with and without a
timeout, and stop; the Pelco-D frames are read at the far end."""
import json
import os
import subprocess
import sys
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
import npm_peers  # noqa: E402
import sgrig  # noqa: E402
from ptz_e2e import CFG, DomeLine, frame, frames  # noqa: E402

NODE_MODULES, NPM_WHY = npm_peers.ensure()

SCRIPT = r"""
const onvif = require('onvif');
const [port, user, pass] = process.argv.slice(1);
const out = {};
const p = {profileToken: 'PROG_CHN0'};
const cam = new onvif.Cam({hostname: '127.0.0.1', port: +port, username: user, password: pass,
                           preserveAddress: true, timeout: 60000, autoconnect: false});
const steps = [
  ['setPreset', (cb) => cam.setPreset(Object.assign({presetName: 'door'}, p), (e, r) => cb(e, 'ok'))],
  ['presets', (cb) => cam.getPresets(p, (e, r) => cb(e, r ? Object.keys(r) : r))],
  ['gotoPreset', (cb) => cam.gotoPreset(Object.assign({preset: 'Preset1'}, p), (e) => cb(e, 'ok'))],
  ['move', (cb) => cam.continuousMove(Object.assign({x: 0.5, y: 0}, p), (e) => cb(e, 'ok'))],
  ['timedMove', (cb) => cam.continuousMove(Object.assign({x: 0, y: -1, zoom: 0, timeout: 300}, p), (e) => cb(e, 'ok'))],
  ['stop', (cb) => cam.stop(p, (e) => cb(e, 'ok'))],
];
const run = (i) => {
  if (i === steps.length) { console.log(JSON.stringify(out)); return; }
  steps[i][1]((err, res) => { out[steps[i][0]] = err ? 'error: ' + err.message : res; run(i + 1); });
};
cam.connect((err) => {
  out.connect = err ? String(err.message || err) : 'ok';
  out.ptzUri = cam.uri && cam.uri.ptz ? cam.uri.ptz.href : null;
  run(0);
});
"""


@unittest.skipIf(NODE_MODULES is None, NPM_WHY or "")
class NpmOnvifPtz(unittest.TestCase):
    def test_ptz_calls(self):
        with sgrig.Rig(CFG) as rig:
            rig.cfg_del("PTZ", "Address")
            line = DomeLine(rig.root)
            try:
                r = subprocess.run(["node", "-e", SCRIPT, str(rig.port), "root", "sup3r"], capture_output=True,
                                   text=True, timeout=300, env=dict(os.environ, NODE_PATH=NODE_MODULES))
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                out = json.loads(r.stdout.strip().splitlines()[-1])
                self.assertEqual(out["connect"], "ok", out)
                self.assertEqual(out["ptzUri"], rig.url)
                for k in ("setPreset", "gotoPreset", "move", "timedMove", "stop"):
                    self.assertEqual(out[k], "ok", out)
                self.assertEqual(out["presets"], ["door"])
                self.assertEqual(rig.cfg_get("PTZ", "Preset1"), "door")
                line.settle()
                got = frames(line.take())
                # The timed move: down at full speed (the generic -1), the
                # stop after its pause; npm's zero zoom adds nothing.
                self.assertEqual([h for _, h in got],
                                 [frame(3, 0x03, 0, 1), frame(3, 0x07, 0, 1), frame(3, 0x02, 31),
                                  frame(3, 0x10, 0, 63), frame(3, 0), frame(3, 0)])
                self.assertGreaterEqual(got[4][0] - got[3][0], 0.28)
                self.assertEqual(line.speed(), termios.B9600)
            finally:
                line.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
