"""The dome of the whole device on the LAN rig (tests/kit/lanrig.py), driven
by python3-zeep on the published ptz.wsdl from the owner's PC with the
operator account, the Pelco-D frames read at the far end of the device's
PTZ line (a pty). Every PTZ operation comes in the middle of a timed move
(ContinuousMove with and without Timeout, RelativeMove): what moves nothing
(reads, presets stored or cleared, home stored, settings, what the dome does
not offer) leaves the move and its stop alone, and GetStatus still says the
head moves; what moves or stops supersedes it, and nothing of the old move
follows. A short timed move gets its stop on the line although a preset was
stored or cleared meanwhile."""
import datetime
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
import sgrig  # noqa: E402
from lanrig import HOSTS, Lan, LanDevice, wait_for  # noqa: E402

WSDL = sgrig.wsdl_dir()
import zeep  # noqa: E402
from zeep.wsse.username import UsernameToken  # noqa: E402

if WSDL is None:
    raise SystemExit("the ONVIF WSDLs (../shared/onvif-wsdl) are needed")

PTZ = "{http://www.onvif.org/ver20/ptz/wsdl}PTZBinding"
URL = "http://%s:8080/onvif/device_service" % HOSTS["camera"]
P0 = {"ProfileToken": "PROG_CHN0"}
CFG = [("PTZ", "PtzEnable", "1"), ("PTZ", "Baud", "9600"), ("PTZ", "Address", "1"),
       ("PTZ", "PTZTimeout", "30000"), ("PTZNODE1", "HomeSupported", "1")]
SUPERSEDED = re.compile(r"PtzRun\(\): move (\d+): superseded after")


def frame(cmd2, d1=0, d2=0, addr=1):
    return bytes([0xFF, addr, 0, cmd2, d1, d2, (addr + cmd2 + d1 + d2) % 256]).hex()


STOP = frame(0)

# The timed moves: (name, call arguments, first frame).
LONG_MOVES = [
    ("ContinuousMove with Timeout", "ContinuousMove",
     dict(P0, Velocity={"PanTilt": {"x": 0.5, "y": 0}}, Timeout=datetime.timedelta(seconds=600)), frame(0x02, 31)),
    ("ContinuousMove without Timeout", "ContinuousMove",
     dict(P0, Velocity={"PanTilt": {"x": 0.5, "y": 0}}), frame(0x02, 31)),
    # At the slowest speed: its timed stop comes after 378 s, well after each case's calls.
    ("RelativeMove", "RelativeMove",
     dict(P0, Translation={"PanTilt": {"x": 1, "y": 0}}, Speed={"PanTilt": {"x": 0.02, "y": 0.02}}), frame(0x02, 1)),
]

# What moves nothing: (name, call arguments, the frames it puts on the line).
STILL = [
    ("GetStatus", P0, []),
    ("GetPresets", P0, []),
    ("GetConfigurations", {}, []),
    ("GetConfiguration", {"PTZConfigurationToken": "PTZ"}, []),
    ("GetConfigurationOptions", {"ConfigurationToken": "PTZ"}, []),
    ("GetNodes", {}, []),
    ("GetNode", {"NodeToken": "PTZNODE1"}, []),
    ("SetPreset", dict(P0, PresetToken="Preset5", PresetName="gate"), [frame(0x03, 0, 5)]),
    ("RemovePreset", dict(P0, PresetToken="Preset6"), [frame(0x05, 0, 6)]),
    ("SetHomePosition", P0, [frame(0x03, 0, 34)]),
    ("SetConfiguration", "configuration", []),
    ("AbsoluteMove", dict(P0, Position={"PanTilt": {"x": 1, "y": 1}}), []),
    ("SendAuxiliaryCommand", dict(P0, AuxiliaryData="x"), []),
]

# What moves or stops: it supersedes the move in progress.
MOVING = [
    ("Stop", P0, [STOP]),
    ("ContinuousMove", dict(P0, Velocity={"PanTilt": {"x": 0, "y": 0}}), [STOP]),
    ("GotoPreset", dict(P0, PresetToken="Preset6"), [frame(0x07, 0, 6)]),
    ("GotoHomePosition", P0, [frame(0x07, 0, 34)]),
]


class LanDome(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan().__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=CFG, ptz=True).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise
        with cls.lan.on("pc"):
            cls.svc = zeep.Client(os.path.join(WSDL, "ptz.wsdl"), wsse=UsernameToken("operator", "operator",
                                                                                     use_digest=True)
                                  ).create_service(PTZ, URL)

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def setUp(self):
        # Each case starts with the presets it needs and a still dome.
        self.dev.cfg_set("PTZ", "Preset6", "door")
        self.dev.cfg_set("PTZ", "HomePosition", "1")
        self.call("Stop", P0)
        self.dev.ptz.settle()
        self.dev.ptz.take()

    def call(self, name, args):
        with self.lan.on("pc"):
            if args == "configuration":
                args = {"PTZConfiguration": self.svc.GetConfiguration(PTZConfigurationToken="PTZ"),
                        "ForcePersistence": True}
            try:
                return getattr(self.svc, name)(**args)
            except zeep.exceptions.Fault as f:
                return f

    def status(self):
        st = self.call("GetStatus", P0).MoveStatus
        return st.PanTilt, st.Zoom

    def superseded(self, mark):
        return SUPERSEDED.findall(self.dev.log("cgi.log")[mark:])

    def frames(self, n):
        return wait_for(lambda: (lambda f: f if len(f) >= n else None)(self.dev.ptz.frames()), 60,
                        "%d frames on the PTZ line: %s" % (n, self.dev.ptz.frames()))

    def test_what_moves_nothing_leaves_a_timed_move_alone(self):
        for move, op, margs, first in LONG_MOVES:
            for name, args, sent in STILL:
                with self.subTest(move=move, command=name):
                    self.setUp()
                    mark = len(self.dev.log("cgi.log"))
                    self.assertNotIsInstance(self.call(op, margs), zeep.exceptions.Fault)
                    self.call(name, args)
                    self.assertEqual(self.status(), ("MOVING", "IDLE"))
                    self.assertEqual(self.frames(1 + len(sent)), [first] + sent)
                    self.assertEqual(self.superseded(mark), [])
                    # The move was still the dome's: the Stop supersedes it, once.
                    self.call("Stop", P0)
                    wait_for(lambda: self.superseded(mark), 60, "the move to be superseded by Stop")
                    self.assertEqual(len(self.superseded(mark)), 1)
                    self.assertEqual(self.frames(2 + len(sent)), [first] + sent + [STOP])
                    self.assertEqual(self.status(), ("IDLE", "IDLE"))

    def test_what_moves_supersedes_a_timed_move(self):
        for move, op, margs, first in LONG_MOVES:
            for name, args, sent in MOVING:
                with self.subTest(move=move, command=name):
                    self.setUp()
                    mark = len(self.dev.log("cgi.log"))
                    self.call(op, margs)
                    self.assertNotIsInstance(self.call(name, args), zeep.exceptions.Fault)
                    wait_for(lambda: self.superseded(mark), 60, "the move to be superseded by " + name)
                    self.dev.ptz.settle()
                    self.assertEqual(self.dev.ptz.frames(), [first] + sent)

    def test_a_short_timed_move_gets_its_stop_despite_presets(self):
        short = [
            ("ContinuousMove", dict(P0, Velocity={"PanTilt": {"x": 0.5, "y": 0}},
                                    Timeout=datetime.timedelta(milliseconds=1500)), frame(0x02, 31)),
            ("RelativeMove", dict(P0, Translation={"PanTilt": {"x": 0.25, "y": 0}}), frame(0x02, 63)),
        ]
        for op, margs, first in short:
            for name, args, sent in [s for s in STILL if s[2]]:
                with self.subTest(move=op, command=name):
                    self.setUp()
                    mark = len(self.dev.log("cgi.log"))
                    self.call(op, margs)
                    self.call(name, args)
                    # The move's own stop comes (on a busy machine it may come
                    # before the preset's frame).
                    got = self.frames(2 + len(sent))
                    self.assertEqual((got[0], sorted(got[1:])), (first, sorted(sent + [STOP])))
                    self.assertEqual(self.superseded(mark), [])
                    wait_for(lambda: self.status() == ("IDLE", "IDLE"), 60, "GetStatus to say the dome stopped")


if __name__ == "__main__":
    unittest.main(verbosity=2)
