"""The npm onvif client's PTZ calls from the LAN rig's stranger host against
Soapgate behind lighttpd on the camera (192.0.2.10:8080), with
the dome line a real pty: connect (the capabilities name the PTZ service),
setPreset, getPresets, gotoPreset, continuousMove with and without a
timeout, and stop, the way a joystick drives them: a stop gets through at
once and ends a timed move; a move without a timeout stops after PTZTimeout.
The Pelco-D frames are read at the far end; the pause of a timed stop is
taken from the log line of the process that sends it. The node client runs
one call per line on its standard input, so the test waits for conditions
between the calls."""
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
from lanrig import Lan  # noqa: E402
from ptz_e2e import CFG, SUPERSEDED, TIMED, DomeLine, cgi_log, frame, frames  # noqa: E402

NODE_MODULES, NPM_WHY = npm_peers.ensure()

SCRIPT = r"""
const onvif = require('onvif');
const readline = require('readline');
const [host, port, user, pass] = process.argv.slice(1);
const say = (o) => console.log(JSON.stringify(o));
const cam = new onvif.Cam({hostname: host, port: +port, username: user, password: pass,
                           preserveAddress: true, timeout: 60000, autoconnect: false});
cam.connect((err) => {
  say({connect: err ? String(err.message || err) : 'ok', ptzUri: cam.uri && cam.uri.ptz ? cam.uri.ptz.href : null});
  readline.createInterface({input: process.stdin}).on('line', (line) => {
    const [op, arg] = JSON.parse(line);
    cam[op](Object.assign({profileToken: 'PROG_CHN0'}, arg), (e, r) =>
      say({op: op, err: e ? String(e.message || e) : null, keys: r && typeof r === 'object' ? Object.keys(r) : null}));
  });
});
"""


class Node:
    """The npm client, one call per line."""

    def __init__(self, lan, rig, host="stranger"):
        self.p = subprocess.Popen(lan.argv(host, ["node", "-e", SCRIPT, rig.host, rig.port, "root", "sup3r"]),
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=dict(os.environ, NODE_PATH=NODE_MODULES))

    def read(self):
        line = self.p.stdout.readline()
        if not line:
            raise AssertionError("the node client ended: " + self.p.stderr.read()[-2000:])
        return json.loads(line)

    def call(self, op, **arg):
        self.p.stdin.write(json.dumps([op, arg]) + "\n")
        self.p.stdin.flush()
        return self.read()

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


@sgrig.fail_if(NODE_MODULES is None, NPM_WHY or "")
class NpmOnvifPtz(unittest.TestCase):
    def test_ptz_calls(self):
        with Lan() as lan, sgrig.Rig(CFG, lan=lan) as rig:
            rig.cfg_del("PTZ", "Address")
            line = DomeLine(rig.root)
            node = Node(lan, rig)

            def sent(n):
                got = []
                sgrig.wait_for(lambda: got.extend(line.take()) or len(got) >= 7 * n, 30, "%d frames" % n)
                line.settle()
                return [h for _, h in frames(got + line.take())]

            try:
                first = node.read()
                self.assertEqual(first, {"connect": "ok", "ptzUri": rig.url})
                r = node.call("setPreset", presetName="door")
                self.assertIsNone(r["err"], r)
                self.assertEqual(node.call("getPresets")["keys"], ["door"])
                self.assertIsNone(node.call("gotoPreset", preset="Preset1")["err"])
                self.assertEqual(rig.cfg_get("PTZ", "Preset1"), "door")
                self.assertEqual(sent(2), [frame(3, 0x03, 0, 1), frame(3, 0x07, 0, 1)])
                self.assertEqual(line.speed(), termios.B9600)
                # A timed move: down at full speed (the generic -1); npm's zero
                # zoom adds nothing; its stop comes after the pause.
                mark = len(cgi_log(rig))
                self.assertIsNone(node.call("continuousMove", x=0, y=-1, zoom=0, timeout=300)["err"])
                self.assertEqual(sent(2), [frame(3, 0x10, 0, 63), frame(3, 0)])
                m = sgrig.wait_for(lambda: TIMED.search(cgi_log(rig)[mark:]), 30, "the timed stop's log line")
                self.assertGreaterEqual(int(m.group(3)), 300)
                # A stop right after a long timed move gets through and ends it.
                mark = len(cgi_log(rig))
                self.assertIsNone(node.call("continuousMove", x=0.5, y=0, timeout=60000)["err"])
                self.assertIsNone(node.call("stop")["err"])
                self.assertEqual(sent(2), [frame(3, 0x02, 31), frame(3, 0)])
                sgrig.wait_for(lambda: SUPERSEDED.search(cgi_log(rig)[mark:]), 30, "the timed stop to give up")
                line.settle()
                self.assertEqual(line.take(), [])
                # Without a timeout the dome stops after PTZTimeout by itself.
                rig.cfg_set("PTZ", "PTZTimeout", "300")
                self.assertIsNone(node.call("continuousMove", x=-1, y=0)["err"])
                self.assertEqual(sent(2), [frame(3, 0x04, 63), frame(3, 0)])
            finally:
                node.close()
                line.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
