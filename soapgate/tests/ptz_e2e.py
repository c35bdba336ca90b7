"""The ONVIF PTZ service through the real lighttpd with python3-zeep on the
published ptz.wsdl and raw SOAP posts, against a dome line that is a real
pty linked as the device's /dev/ttyAMA1: the Pelco-D frames, checksums and
line speed read at the far end; the generic spaces and their mapping; timed
stops sent by a process of their own (the pause taken from its log line),
superseded by a stop that gets through at once; presets and home in
radazed.cfg as the node describes them; the accounts moves need; PtzEnable 0
and refused input that put nothing on the line; StopRequest without an
answer; responses checked by xmllint against the ONVIF schemas."""
import datetime
import http.client
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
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

PTZ = "{http://www.onvif.org/ver20/ptz/wsdl}PTZBinding"
SPACE = "http://www.onvif.org/ver10/tptz/"
CFG = """
MAIN Timezone=0
MAIN NumProgChns=2
ONVIF NeedAuth=1
USERS SuperUser=root
USERS SuperPwd=sup3r
USERS NumUsers=2
USERS UserName0=op
USERS UserPwd0=oppass
USERS UserLevel0=1
USERS UserName1=viewer
USERS UserPwd1=viewpass
USERS UserLevel1=2
PTZ PtzEnable=1
PTZ Baud=9600
PTZ Adress=3
PTZ PTZTimeout=600000
"""

# What the process that sends a move's later frames logs (the CGI log).
TIMED = re.compile(r"PtzRun\(\): move (\d+): frame (\d+) sent (\d+) ms after the first")
SUPERSEDED = re.compile(r"PtzRun\(\): move (\d+): superseded after (\d+) ms")


def cgi_log(rig):
    try:
        with open(os.path.join(rig.root, "opt/app/log/cgi.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# ---- the dome's end of the line ----

class DomeLine:
    """A pty whose slave is the device's /dev/ttyAMA1; a thread keeps what
    arrives at the master with its arrival time."""

    def __init__(self, root):
        self.master, self.slave = os.openpty()
        self.link = os.path.join(root, "dev/ttyAMA1")
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(self.slave), self.link)
        self.lock = threading.Lock()
        self.chunks = []  # (monotonic time, bytes)
        self.idle = 0     # reads that found nothing waiting
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r:
                with self.lock:
                    self.idle += 1
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            with self.lock:
                self.chunks.append((time.monotonic(), data))

    def take(self):
        """Everything received so far, as [(time of arrival, byte)], and forget it."""
        with self.lock:
            out = [(t, b) for t, data in self.chunks for b in data]
            self.chunks = []
        return out

    def settle(self):
        """Wait until everything written so far has been read: two reads in a
        row found the line empty."""
        with self.lock:
            n = self.idle
        sgrig.wait_for(lambda: self.idle >= n + 2, 30, "the line to fall quiet")

    def speed(self):
        return termios.tcgetattr(self.slave)[5]

    def close(self):
        self.stop = True
        self.t.join(5)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)


def frames(timed_bytes):
    """Split into 7-byte Pelco-D frames: [(arrival of the first byte, hex)];
    every frame must start with 0xFF and carry the right checksum."""
    out = []
    data = [b for _, b in timed_bytes]
    assert len(data) % 7 == 0, "not whole frames: " + bytes(data).hex()
    for i in range(0, len(data), 7):
        f = data[i:i + 7]
        assert f[0] == 0xFF, bytes(f).hex()
        assert sum(f[1:6]) % 256 == f[6], "checksum of " + bytes(f).hex()
        out.append((timed_bytes[i][0], bytes(f).hex()))
    return out


def frame(addr, cmd2, d1=0, d2=0):
    return bytes([0xFF, addr, 0, cmd2, d1, d2, (addr + cmd2 + d1 + d2) % 256]).hex()


# ---- raw SOAP ----

def envelope(body, header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
            '<s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>' % (header, body))


security = sgrig.security


def post(url, xml):
    """(status, body) of a raw SOAP POST; (None, "") when the server closed
    the connection without an answer."""
    req = urllib.request.Request(url, data=xml.encode(), headers={"Content-Type": "application/soap+xml"})
    try:
        with urllib.request.urlopen(req, timeout=90) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (http.client.RemoteDisconnected, ConnectionError):
        return None, ""


def sub_names(fault):
    """The local names of a zeep fault's subcodes."""
    return [q.localname for q in fault.subcodes or []]


def subcodes(body):
    return re.findall(r"<SOAP-ENV:Value>([^<]*)</SOAP-ENV:Value>", body)


class SchemaCheck:
    """xmllint --schema on the Body element of saved responses: the PTZ
    schema of ptz.wsdl, written to a temporary file beside nothing of ours,
    importing the ONVIF schema where it lies."""

    def __init__(self):
        from lxml import etree
        self.etree = etree
        self.dir = tempfile.mkdtemp(prefix="ptz-xsd-")
        wsdl = etree.parse(os.path.join(WSDL, "ptz.wsdl"))
        xs = "{http://www.w3.org/2001/XMLSchema}"
        schema = wsdl.find(".//" + xs + "schema")
        for imp in schema.findall(xs + "import"):
            imp.set("schemaLocation", "file://" + os.path.join(WSDL, os.path.basename(imp.get("schemaLocation"))))
        self.xsd = os.path.join(self.dir, "ptz.xsd")
        with open(self.xsd, "wb") as f:
            f.write(etree.tostring(schema))
        self.n = 0

    def check(self, text):
        root = self.etree.fromstring(text.encode())
        body = root.find("{http://www.w3.org/2003/05/soap-envelope}Body")
        self.n += 1
        path = os.path.join(self.dir, "r%d.xml" % self.n)
        with open(path, "wb") as f:
            f.write(self.etree.tostring(body[0]))
        r = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", self.xsd, path],
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stderr

    def close(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


@sgrig.fail_if(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@sgrig.fail_if(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class PtzService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The device on the LAN rig's camera; the client on the stranger's host.
        cls.lan = Lan().__enter__()
        cls.rig = sgrig.Rig(CFG, lan=cls.lan).__enter__()
        # Address wins over Adress when both are there: this dome has only the old key.
        cls.rig.cfg_del("PTZ", "Address")
        cls.line = DomeLine(cls.rig.root)
        cls.client = zeep.Client(os.path.join(WSDL, "ptz.wsdl"))
        cls.on = cls.lan.on("stranger")
        cls.on.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.on.__exit__(None, None, None)
        cls.line.close()
        cls.rig.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def setUp(self):
        self.line.take()

    def svc(self, user="root", password="sup3r"):
        wsse = UsernameToken(user, password, use_digest=True) if user else None
        return zeep.Client(os.path.join(WSDL, "ptz.wsdl"), wsse=wsse).create_service(PTZ, self.rig.url)

    def sent(self, n, timeout=30):
        """Wait for n whole frames on the line and return them."""
        got = []
        end = time.monotonic() + timeout
        while len(got) < 7 * n and time.monotonic() < end:
            got += self.line.take()
            time.sleep(0.02)
        got += self.line.take()
        return frames(got)

    def nothing_sent(self):
        # Every request has been answered, so its bytes are in the pty already.
        self.line.settle()
        self.assertEqual(frames(self.line.take()), [])

    def fault_code(self, call):
        with self.assertRaises(zeep.exceptions.Fault) as f:
            call()
        return f.exception

    def log_mark(self):
        return len(cgi_log(self.rig))

    def pauses(self, mark, n, timeout=30):
        """The pauses (ms) of the next n timed frames logged after mark."""
        return [int(m.group(3)) for m in sgrig.wait_for(
            lambda: (lambda ms: ms if len(ms) >= n else None)(list(TIMED.finditer(cgi_log(self.rig)[mark:]))),
            timeout, "%d timed frames in the CGI log" % n)]

    def test_continuous_moves(self):
        s = self.svc()
        s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": 0.5, "y": 0}})
        self.assertEqual([h for _, h in self.sent(1)], ["ff0300021f0024"])
        self.assertEqual(self.line.speed(), termios.B9600)
        # The generic space: 1 is full speed; pan, tilt and zoom go in one frame.
        s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": 1.0, "y": 0}})
        s.ContinuousMove(ProfileToken="PROG_CHN1", Velocity={"PanTilt": {"x": 0, "y": -0.25}})
        s.ContinuousMove(ProfileToken="PROG_CHN1", Velocity={"PanTilt": {"x": -0.25, "y": 0.5}, "Zoom": {"x": -0.3}})
        s.ContinuousMove(ProfileToken="PROG_CHN1", Velocity={"Zoom": {"x": 1}})
        self.assertEqual([h for _, h in self.sent(4)], [frame(3, 0x02, 63), frame(3, 0x10, 0, 15),
                                                       frame(3, 0x0C | 0x40, 15, 31), frame(3, 0x20)])
        # Beyond the generic space (Pelco-D speeds included): refused, nothing sent.
        for v in ({"PanTilt": {"x": 70, "y": 0}}, {"PanTilt": {"x": 1.5, "y": 0}}, {"PanTilt": {"x": 0, "y": -20}},
                  {"Zoom": {"x": 2}}):
            e = self.fault_code(lambda: s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity=v))
            self.assertIn("InvalidSpeed", sub_names(e), v)
        self.nothing_sent()
        # All zero: stop; a zero pan-tilt alone stops too.
        s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": 0, "y": 0}, "Zoom": {"x": 0}})
        s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": 0, "y": 0}})
        self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0), frame(3, 0)])
        # Timed: up-left, then the stop after the timeout, sent by its own
        # process; the request does not wait for it.
        mark = self.log_mark()
        s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": -0.25, "y": 0.5}},
                         Timeout=datetime.timedelta(milliseconds=500))
        self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x0C, 15, 31), frame(3, 0)])
        self.assertGreaterEqual(self.pauses(mark, 1)[0], 500)
        # A malformed timeout, or one beyond the offered range, is refused
        # before anything moves; so is a move without any velocity.
        for tmo in ("5 seconds", "PT13M", "PT0S"):
            st, text = post(self.rig.url, envelope(
                '<tptz:ContinuousMove><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:Velocity>'
                '<tt:PanTilt x="1" y="0"/></tptz:Velocity><tptz:Timeout>%s</tptz:Timeout></tptz:ContinuousMove>' % tmo,
                security("root", "sup3r")))
            self.assertIn("ter:TimeoutNotSupported", subcodes(text), tmo)
        st, text = post(self.rig.url, envelope(
            '<tptz:ContinuousMove><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:Velocity/>'
            '</tptz:ContinuousMove>', security("root", "sup3r")))
        self.assertEqual(subcodes(text), ["SOAP-ENV:Receiver", "ter:ActionNotSupported", "ter:PTZNotSupported"])
        self.nothing_sent()

    def test_stop_gets_through_and_ends_a_timed_move(self):
        s = self.svc()
        mark = self.log_mark()
        s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": 1, "y": 0}},
                         Timeout=datetime.timedelta(seconds=60))
        s.Stop(ProfileToken="PROG_CHN0")  # answered, not refused for a busy line
        self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x02, 63), frame(3, 0)])
        st = s.GetStatus(ProfileToken="PROG_CHN0")
        self.assertEqual((st.MoveStatus.PanTilt, st.MoveStatus.Zoom), ("IDLE", "IDLE"))
        # The timed move's process gave up at once; nothing of it follows.
        sgrig.wait_for(lambda: SUPERSEDED.search(cgi_log(self.rig)[mark:]), 30, "the timed stop to be superseded")
        self.nothing_sent()
        # A joystick: every new move replaces the one before; only the stop
        # that ends the last one comes.
        mark = self.log_mark()
        for x in (0.25, 0.5, 0.75):
            s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": x, "y": 0}})
        self.assertEqual(s.GetStatus(ProfileToken="PROG_CHN0").MoveStatus.PanTilt, "MOVING")
        s.Stop(ProfileToken="PROG_CHN0")
        self.assertEqual([h for _, h in self.sent(4)], [frame(3, 0x02, 15), frame(3, 0x02, 31), frame(3, 0x02, 47),
                                                       frame(3, 0)])
        sgrig.wait_for(lambda: len(SUPERSEDED.findall(cgi_log(self.rig)[mark:])) >= 3, 30, "three superseded moves")
        self.nothing_sent()
        # Without a timeout the move stops after PTZTimeout by itself.
        self.rig.cfg_set("PTZ", "PTZTimeout", "400")
        try:
            mark = self.log_mark()
            s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": -0.5, "y": 0}})
            self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x04, 31), frame(3, 0)])
            self.assertGreaterEqual(self.pauses(mark, 1)[0], 400)
            self.assertEqual(s.GetStatus(ProfileToken="PROG_CHN0").MoveStatus.PanTilt, "IDLE")
        finally:
            self.rig.cfg_set("PTZ", "PTZTimeout", "600000")

    def test_relative_moves_and_stop(self):
        s = self.svc()
        # x of 1 is half a turn, y of 1 the tilt range; a quarter turn takes 3 s.
        mark = self.log_mark()
        s.RelativeMove(ProfileToken="PROG_CHN0", Translation={"PanTilt": {"x": -0.5, "y": 0}})
        self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x04, 63), frame(3, 0)])
        self.assertGreaterEqual(self.pauses(mark, 1)[0], 3000)
        # A long one (half a turn at a tenth of the speed: 63 s) answers at
        # once; a stop ends it.
        t0 = time.monotonic()
        s.RelativeMove(ProfileToken="PROG_CHN0", Translation={"PanTilt": {"x": 1, "y": 0}},
                       Speed={"PanTilt": {"x": 0.1, "y": 0.1}})
        self.assertLess(time.monotonic() - t0, 60)
        s.Stop(ProfileToken="PROG_CHN0")
        self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x02, 6), frame(3, 0)])
        # Half speed: twice the time; zoom and pan together, the shorter one
        # leaving the frame first.
        mark = self.log_mark()
        s.RelativeMove(ProfileToken="PROG_CHN0", Translation={"PanTilt": {"x": 0.125, "y": 0}, "Zoom": {"x": 0.75}},
                       Speed={"PanTilt": {"x": 0.5, "y": 0.5}})
        self.assertEqual([h for _, h in self.sent(3)], [frame(3, 0x22, 31), frame(3, 0x20), frame(3, 0)])
        self.assertEqual([p >= want for p, want in zip(self.pauses(mark, 2), (1524, 2250))], [True, True])
        # Nothing to move: nothing is sent.
        s.RelativeMove(ProfileToken="PROG_CHN0", Translation={"PanTilt": {"x": 0, "y": 0}, "Zoom": {"x": 0}})
        self.nothing_sent()
        # Out of range: refused before the line.
        for t, sp, code in (({"PanTilt": {"x": 2, "y": 0}}, None, "InvalidTranslation"),
                            ({"PanTilt": {"x": -90, "y": 0}}, None, "InvalidTranslation"),
                            ({"Zoom": {"x": 15}}, None, "InvalidTranslation"),
                            ({"PanTilt": {"x": 0.5, "y": 0}}, {"PanTilt": {"x": 63, "y": 1}}, "InvalidSpeed")):
            e = self.fault_code(lambda: s.RelativeMove(ProfileToken="PROG_CHN0", Translation=t, Speed=sp))
            self.assertIn(code, sub_names(e), t)
        s.Stop(ProfileToken="PROG_CHN1")
        self.assertEqual([h for _, h in self.sent(1)], [frame(3, 0)])
        # The node has no absolute space: refused, nothing sent.
        e = self.fault_code(lambda: s.AbsoluteMove(ProfileToken="PROG_CHN0", Position={"PanTilt": {"x": 1, "y": 1}}))
        self.assertIn("ActionNotSupported", str(e.subcodes[0]))
        self.nothing_sent()

    def test_profiles_are_checked(self):
        s = self.svc()
        for token in ("MAIN", "PTZ", "USERS", "PROG_CHN9", "PROG_CHN01", "PROG_CHN2", ""):
            e = self.fault_code(lambda: s.Stop(ProfileToken=token))
            self.assertIn("NoProfile", sub_names(e), token)
            e = self.fault_code(lambda: s.GetPresets(ProfileToken=token))
            self.assertIn("NoProfile", sub_names(e), token)
        self.nothing_sent()

    def test_presets(self):
        s = self.svc()
        self.rig.cfg_set("PTZ", "Preset1", "door")
        self.rig.cfg_set("PTZ", "Preset2", "gate")
        self.rig.cfg_set("PTZ", "PresetNum", "2")
        try:
            self.assertEqual([(p.token, p.Name) for p in s.GetPresets(ProfileToken="PROG_CHN0")],
                             [("Preset1", "door"), ("Preset2", "gate")])
            self.assertEqual(s.SetPreset(ProfileToken="PROG_CHN0", PresetName="yard"), "Preset3")
            self.assertEqual([h for _, h in self.sent(1)], [frame(3, 0x03, 0, 3)])
            self.assertEqual((self.rig.cfg_get("PTZ", "Preset3"), self.rig.cfg_get("PTZ", "PresetNum")), ("yard", "3"))
            # Renaming an existing preset keeps the count; a new token counts.
            self.assertEqual(s.SetPreset(ProfileToken="PROG_CHN0", PresetName="front", PresetToken="Preset1"), "Preset1")
            self.assertEqual(s.SetPreset(ProfileToken="PROG_CHN0", PresetToken="Preset200"), "Preset200")
            self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x03, 0, 1), frame(3, 0x03, 0, 200)])
            self.assertEqual((self.rig.cfg_get("PTZ", "Preset200"), self.rig.cfg_get("PTZ", "PresetNum")),
                             ("Preset200", "4"))
            # Tokens that are no preset, names that cannot be stored: refused, nothing changes.
            before = self.rig.cfg_bytes()
            for tok in ("PTZTimeout", "Baud", "Adress", "Preset0", "Preset256", "Preset01", "Preset"):
                e = self.fault_code(lambda: s.SetPreset(ProfileToken="PROG_CHN0", PresetName="x", PresetToken=tok))
                self.assertIn("NoToken", sub_names(e), tok)
            for tok in ("Preset9", "PTZTimeout"):
                e = self.fault_code(lambda: s.GotoPreset(ProfileToken="PROG_CHN0", PresetToken=tok))
                self.assertIn("NoToken", sub_names(e), tok)
                e = self.fault_code(lambda: s.RemovePreset(ProfileToken="PROG_CHN0", PresetToken=tok))
                self.assertIn("NoToken", sub_names(e), tok)
            for name in ("a" * 64, "two\nlines"):
                e = self.fault_code(lambda: s.SetPreset(ProfileToken="PROG_CHN0", PresetName=name))
            self.assertEqual(self.rig.cfg_bytes(), before)
            self.nothing_sent()
            # Go to preset 200 at address 100 (Address wins over Adress): checksum 0x33.
            self.rig.cfg_set("PTZ", "Address", "100")
            s.GotoPreset(ProfileToken="PROG_CHN0", PresetToken="Preset200")
            got = self.sent(1)
            self.assertEqual([h for _, h in got], ["ff64000700c833"])
            s.RemovePreset(ProfileToken="PROG_CHN0", PresetToken="Preset200")
            self.assertEqual([h for _, h in self.sent(1)], [frame(100, 0x05, 0, 200)])
            self.assertEqual((self.rig.cfg_get("PTZ", "Preset200", "gone"), self.rig.cfg_get("PTZ", "PresetNum")),
                             ("gone", "3"))
            self.assertEqual([p.token for p in s.GetPresets(ProfileToken="PROG_CHN0")], ["Preset1", "Preset2", "Preset3"])
        finally:
            self.rig.cfg_del("PTZ", "Address")
            for k in ("Preset1", "Preset2", "Preset3", "Preset200"):
                self.rig.cfg_del("PTZ", k)
            self.rig.cfg_set("PTZ", "PresetNum", "0")

    def test_too_many_presets(self):
        s = self.svc()
        before = self.rig.cfg_bytes()
        try:
            full = before.replace(b"[PTZ]\n", b"[PTZ]\n" + b"".join(b"Preset%d=p%d\n" % (n, n) for n in range(1, 256)))
            self.assertNotEqual(full, before)
            with open(self.rig.cfg_path(), "wb") as f:
                f.write(full)
            e = self.fault_code(lambda: s.SetPreset(ProfileToken="PROG_CHN0", PresetName="one more"))
            self.assertIn("TooManyPresets", sub_names(e))
            self.assertEqual(self.rig.cfg_bytes(), full)
            self.nothing_sent()
        finally:
            with open(self.rig.cfg_path(), "wb") as f:
                f.write(before)

    def test_home_position(self):
        s = self.svc()
        # The node says there is no home: both home operations are refused.
        self.assertFalse(s.GetNodes()[0].HomeSupported)
        for call in (s.GotoHomePosition, s.SetHomePosition):
            e = self.fault_code(lambda: call(ProfileToken="PROG_CHN0"))
            self.assertIn("ActionNotSupported", str(e.subcodes[0]))
        self.nothing_sent()
        self.rig.cfg_set("PTZNODE1", "HomeSupported", "1")
        try:
            self.assertTrue(s.GetNodes()[0].HomeSupported)
            e = self.fault_code(lambda: s.GotoHomePosition(ProfileToken="PROG_CHN0"))
            self.assertIn("NoHomePosition", sub_names(e))
            self.nothing_sent()
            # A home that is not fixed can be set again and again.
            s.SetHomePosition(ProfileToken="PROG_CHN0")
            s.SetHomePosition(ProfileToken="PROG_CHN1")
            self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x03, 0, 34)] * 2)
            self.assertEqual(self.rig.cfg_get("PTZ", "HomePosition"), "1")
            s.GotoHomePosition(ProfileToken="PROG_CHN1")
            self.assertEqual([h for _, h in self.sent(1)], [frame(3, 0x07, 0, 34)])
        finally:
            self.rig.cfg_set("PTZ", "HomePosition", "0")
            self.rig.cfg_set("PTZNODE1", "HomeSupported", "0")

    def test_configuration_node_status(self):
        s = self.svc("viewer", "viewpass")
        c = s.GetConfigurations()[0]
        self.assertEqual((c.token, c.Name, c.NodeToken, c.UseCount), ("PTZ", "DOM", "PTZNODE1", 2))
        self.assertEqual(c.DefaultContinuousPanTiltVelocitySpace, SPACE + "PanTiltSpaces/VelocityGenericSpace")
        self.assertEqual(c.DefaultRelativePanTiltTranslationSpace, SPACE + "PanTiltSpaces/TranslationGenericSpace")
        self.assertIsNone(c.DefaultAbsolutePantTiltPositionSpace)
        self.assertEqual(c.DefaultPTZTimeout, datetime.timedelta(seconds=600))
        self.assertEqual((c.DefaultPTZSpeed.PanTilt.x, c.DefaultPTZSpeed.PanTilt.space),
                         (1, SPACE + "PanTiltSpaces/GenericSpeedSpace"))
        r = c.PanTiltLimits.Range
        self.assertEqual((r.URI, r.XRange.Min, r.XRange.Max, r.YRange.Min, r.YRange.Max),
                         (SPACE + "PanTiltSpaces/PositionGenericSpace", -1, 1, -1, 1))
        self.assertIsNone(c.ZoomLimits)
        self.assertEqual(s.GetConfiguration(PTZConfigurationToken="PTZ").token, "PTZ")
        e = self.fault_code(lambda: s.GetConfiguration(PTZConfigurationToken="PTZ1"))
        self.assertIn("NoToken", sub_names(e))
        # Every space a generic one with its standard range, the same in the
        # options, the nodes and the node; no absolute space, no auxiliary command.
        want = {"RelativePanTiltTranslationSpace": ("PanTiltSpaces/TranslationGenericSpace", -1, 1),
                "RelativeZoomTranslationSpace": ("ZoomSpaces/TranslationGenericSpace", -1, 1),
                "ContinuousPanTiltVelocitySpace": ("PanTiltSpaces/VelocityGenericSpace", -1, 1),
                "ContinuousZoomVelocitySpace": ("ZoomSpaces/VelocityGenericSpace", -1, 1),
                "PanTiltSpeedSpace": ("PanTiltSpaces/GenericSpeedSpace", 0, 1),
                "ZoomSpeedSpace": ("ZoomSpaces/ZoomGenericSpeedSpace", 0, 1),
                "AbsolutePanTiltPositionSpace": None, "AbsoluteZoomPositionSpace": None}
        o = s.GetConfigurationOptions(ConfigurationToken="PTZ")
        self.assertEqual((o.PTZTimeout.Min, o.PTZTimeout.Max),
                         (datetime.timedelta(milliseconds=100), datetime.timedelta(seconds=768)))
        nodes = s.GetNodes()
        one = s.GetNode(NodeToken="PTZNODE1")
        for spaces in (o.Spaces, nodes[0].SupportedPTZSpaces, one.SupportedPTZSpaces):
            for name, w in want.items():
                got = getattr(spaces, name)
                if w is None:
                    self.assertEqual(got, [], name)
                else:
                    self.assertEqual((got[0].URI, got[0].XRange.Min, got[0].XRange.Max), (SPACE + w[0], w[1], w[2]), name)
        self.assertEqual((nodes[0].token, nodes[0].MaximumNumberOfPresets, nodes[0].HomeSupported), ("PTZNODE1", 32, False))
        self.assertEqual((nodes[0].AuxiliaryCommands, one.AuxiliaryCommands), ([], []))
        e = self.fault_code(lambda: s.GetNode(NodeToken="PTZNODE2"))
        self.assertIn("NoEntity", sub_names(e))
        # No position the dome cannot report; idle once stopped.
        self.svc().Stop(ProfileToken="PROG_CHN0")
        self.assertEqual(len(self.sent(1)), 1)
        st = s.GetStatus(ProfileToken="PROG_CHN0")
        self.assertEqual((st.Position, st.MoveStatus.PanTilt), (None, "IDLE"))
        self.assertLess(abs((st.UtcTime - datetime.datetime.now(datetime.timezone.utc)).total_seconds()), 120)
        e = self.fault_code(lambda: self.svc().SendAuxiliaryCommand(ProfileToken="PROG_CHN0", AuxiliaryData="tour1"))
        self.assertIn("ActionNotSupported", str(e.subcodes[0]))
        self.nothing_sent()

    def test_set_configuration(self):
        s = self.svc()
        before = self.rig.cfg_bytes()
        try:
            c = s.GetConfiguration(PTZConfigurationToken="PTZ")
            c.Name = "Dome2"
            c.DefaultPTZTimeout = datetime.timedelta(seconds=2.5)
            c.DefaultPTZSpeed.PanTilt.x, c.DefaultPTZSpeed.PanTilt.y = 0.5, 0.25
            c.PanTiltLimits.Range.XRange.Min, c.PanTiltLimits.Range.XRange.Max = -0.5, 0.5
            s.SetConfiguration(PTZConfiguration=c, ForcePersistence=True)
            self.assertEqual([self.rig.cfg_get("PTZ", k) for k in ("Name", "NodeToken", "PTZTimeout", "PanTiltSpeedXY",
                                                                     "PanTiltLimits")],
                             ["Dome2", "PTZNODE1", "2500", "0.500000,0.250000",
                              "90.000000,-90.000000,45.000000,-45.000000"])
            c2 = s.GetConfiguration(PTZConfigurationToken="PTZ")
            self.assertEqual((c2.Name, c2.DefaultPTZTimeout, c2.DefaultPTZSpeed.PanTilt.x, c2.PanTiltLimits.Range.XRange.Max),
                             ("Dome2", datetime.timedelta(seconds=2.5), 0.5, 0.5))
            # The default speed is what a relative move without a speed takes.
            s.RelativeMove(ProfileToken="PROG_CHN0", Translation={"PanTilt": {"x": 0, "y": 0.1}})
            self.assertEqual([h for _, h in self.sent(2)], [frame(3, 0x08, 0, 15), frame(3, 0)])
            stored = self.rig.cfg_bytes()
            c.token = "PTZ2"
            e = self.fault_code(lambda: s.SetConfiguration(PTZConfiguration=c, ForcePersistence=True))
            self.assertIn("NoConfig", sub_names(e))
            c.token = "PTZ"
            for field, value in (("Name", "bad\nname"), ("DefaultPTZTimeout", datetime.timedelta(hours=1)),
                                 ("DefaultPTZTimeout", datetime.timedelta(0)),
                                 ("DefaultContinuousPanTiltVelocitySpace", SPACE + "PanTiltSpaces/VelocitySpaceDegrees"),
                                 ("DefaultAbsolutePantTiltPositionSpace", SPACE + "PanTiltSpaces/PositionGenericSpace")):
                d = s.GetConfiguration(PTZConfigurationToken="PTZ")
                setattr(d, field, value)
                e = self.fault_code(lambda: s.SetConfiguration(PTZConfiguration=d, ForcePersistence=True))
                self.assertIn("ConfigModify", sub_names(e), field)
            for speed in (2, -0.5):
                d = s.GetConfiguration(PTZConfigurationToken="PTZ")
                d.DefaultPTZSpeed.PanTilt.x = speed
                self.assertIn("ConfigModify", sub_names(self.fault_code(
                    lambda: s.SetConfiguration(PTZConfiguration=d, ForcePersistence=True))))
            d = s.GetConfiguration(PTZConfigurationToken="PTZ")
            d.PanTiltLimits.Range.XRange.Max = 90
            self.assertIn("ConfigModify", sub_names(self.fault_code(
                lambda: s.SetConfiguration(PTZConfiguration=d, ForcePersistence=True))))
            self.assertEqual(self.rig.cfg_bytes(), stored)
        finally:
            with open(self.rig.cfg_path(), "wb") as f:
                f.write(before)

    def test_accounts(self):
        moves = [
            "<tptz:ContinuousMove><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x=\"1\" y=\"0\"/></tptz:Velocity></tptz:ContinuousMove>",
            "<tptz:RelativeMove><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:Translation><tt:PanTilt x=\"1\" y=\"0\"/></tptz:Translation></tptz:RelativeMove>",
            "<tptz:AbsoluteMove><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:Position><tt:PanTilt x=\"1\" y=\"0\"/></tptz:Position></tptz:AbsoluteMove>",
            "<tptz:Stop><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:Stop>",
            "<tptz:StopRequest/>",
            "<tptz:SetPreset><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:PresetName>x</tptz:PresetName></tptz:SetPreset>",
            "<tptz:GotoPreset><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:PresetToken>Preset1</tptz:PresetToken></tptz:GotoPreset>",
            "<tptz:RemovePreset><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:PresetToken>Preset1</tptz:PresetToken></tptz:RemovePreset>",
            "<tptz:SetHomePosition><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:SetHomePosition>",
            "<tptz:GotoHomePosition><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:GotoHomePosition>",
            "<tptz:SetConfiguration><tptz:PTZConfiguration token=\"PTZ\"><tt:Name>evil</tt:Name><tt:UseCount>1</tt:UseCount><tt:NodeToken>PTZNODE1</tt:NodeToken></tptz:PTZConfiguration><tptz:ForcePersistence>true</tptz:ForcePersistence></tptz:SetConfiguration>",
            "<tptz:SendAuxiliaryCommand><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:AuxiliaryData>x</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>",
        ]
        self.rig.cfg_set("PTZ", "Preset1", "door")
        self.rig.cfg_set("PTZ", "HomePosition", "1")
        before = self.rig.cfg_bytes()
        try:
            for body in moves:
                for why, hdr in (("none", ""), ("wrong", security("root", "nope")), ("level 2", security("viewer", "viewpass"))):
                    st, text = post(self.rig.url, envelope(body, hdr))
                    if "StopRequest" in body:
                        self.assertNotIn("Envelope", text)  # never an answer
                    elif "AbsoluteMove" in body or "SendAuxiliaryCommand" in body:
                        # Not offered: the same answer at every level.
                        self.assertIn("ter:ActionNotSupported", subcodes(text), "%s: %s" % (why, body[:40]))
                    else:
                        self.assertIn("ter:NotAuthorized", subcodes(text), "%s: %s" % (why, body[:40]))
            self.assertEqual(self.rig.cfg_bytes(), before)
            self.nothing_sent()
            # An operator may move the dome.
            st, text = post(self.rig.url, envelope(moves[0], security("op", "oppass")))
            self.assertEqual(st, 200, text)
            self.assertEqual([h for _, h in self.sent(1)], [frame(3, 0x02, 63)])
            # Reads need a user account.
            for body in ("<tptz:GetConfigurations/>", "<tptz:GetNodes/>",
                         "<tptz:GetPresets><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:GetPresets>",
                         "<tptz:GetStatus><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:GetStatus>"):
                st, text = post(self.rig.url, envelope(body, security("viewer", "viewpass")))
                self.assertEqual(st, 200, text)
        finally:
            self.rig.cfg_del("PTZ", "Preset1")
            self.rig.cfg_set("PTZ", "HomePosition", "0")

    def test_stop_request_has_no_answer(self):
        hdr = security("root", "sup3r")
        st, text = post(self.rig.url, envelope("<tptz:StopRequest/>", hdr))
        self.assertNotIn("Envelope", text)
        self.assertEqual([h for _, h in self.sent(1)], [frame(3, 0)])
        # Stand-alone on a port: the connection closes with nothing written.
        port = sgrig.free_port()
        p = subprocess.Popen([os.path.join(self.rig.root, "opt/app/bin/soapgate"), str(port)],
                             env=dict(os.environ, DEVICE_ROOT=self.rig.root),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sgrig.wait_for(lambda: self.rig._open_port(port), 30, "soapgate on its port")
            body = envelope("<tptz:StopRequest/>", security("root", "sup3r")).encode()
            with socket.create_connection(("127.0.0.1", port), 30) as c:
                c.settimeout(60)
                c.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Content-Type: application/soap+xml\r\nConnection: keep-alive\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body) + body)
                self.assertEqual(c.recv(4096), b"")
            self.assertEqual([h for _, h in self.sent(1)], [frame(3, 0)])
            # The server goes on with the next client.
            st, text = post("http://127.0.0.1:%d/onvif/device_service" % port,
                            envelope("<tptz:GetNodes/>", security("viewer", "viewpass")))
            self.assertEqual(st, 200)
        finally:
            p.terminate()
            p.wait(10)

    def test_line_missing_is_a_fault(self):
        os.unlink(self.line.link)
        try:
            e = self.fault_code(lambda: self.svc().Stop(ProfileToken="PROG_CHN0"))
            self.assertIn("Receiver", str(e.code))
        finally:
            os.symlink(os.ttyname(self.line.slave), self.line.link)
        self.svc().Stop(ProfileToken="PROG_CHN0")
        self.assertEqual([h for _, h in self.sent(1)], [frame(3, 0)])

    def test_responses_follow_the_schema(self):
        chk = SchemaCheck()
        self.rig.cfg_set("PTZ", "ZoomLimits", "30,0")
        self.rig.cfg_set("PTZ", "Preset5", "five")
        self.rig.cfg_set("PTZ", "PresetNum", "1")
        try:
            bodies = [
                "<tptz:GetConfigurations/>",
                "<tptz:GetConfiguration><tptz:PTZConfigurationToken>PTZ</tptz:PTZConfigurationToken></tptz:GetConfiguration>",
                "<tptz:GetConfigurationOptions><tptz:ConfigurationToken>PTZ</tptz:ConfigurationToken></tptz:GetConfigurationOptions>",
                "<tptz:GetNodes/>",
                "<tptz:GetNode><tptz:NodeToken>PTZNODE1</tptz:NodeToken></tptz:GetNode>",
                "<tptz:GetPresets><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:GetPresets>",
                "<tptz:GetStatus><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:GetStatus>",
                "<tptz:SetPreset><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:PresetToken>Preset5</tptz:PresetToken></tptz:SetPreset>",
                "<tptz:Stop><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken></tptz:Stop>",
                "<tptz:ContinuousMove><tptz:ProfileToken>PROG_CHN0</tptz:ProfileToken><tptz:Velocity><tt:Zoom x=\"0\"/></tptz:Velocity></tptz:ContinuousMove>",
            ]
            for body in bodies:
                st, text = post(self.rig.url, envelope(body, security("root", "sup3r")))
                self.assertEqual(st, 200, text)
                rc, err = chk.check(text)
                self.assertEqual(rc, 0, body[:50] + ": " + err + text)
            self.assertEqual(len(self.sent(3)), 3)
        finally:
            chk.close()
            self.rig.cfg_del("PTZ", "Preset5")
            self.rig.cfg_set("PTZ", "PresetNum", "0")


@sgrig.fail_if(zeep is None, "python3-zeep is missing (scripts/install-deps.sh)")
@sgrig.fail_if(WSDL is None, "the ONVIF WSDLs (../shared/onvif-wsdl) are absent")
class PtzDisabled(unittest.TestCase):
    def test_every_operation_refused_and_the_line_left_alone(self):
        with Lan() as lan, sgrig.Rig(CFG.replace("PtzEnable=1", "PtzEnable=0"), lan=lan) as rig, lan.on("stranger"):
            line = DomeLine(rig.root)
            attrs = termios.tcgetattr(line.slave)
            attrs[4] = attrs[5] = termios.B1200
            termios.tcsetattr(line.slave, termios.TCSANOW, attrs)
            try:
                s = zeep.Client(os.path.join(WSDL, "ptz.wsdl"), wsse=UsernameToken("root", "sup3r", use_digest=True)
                                ).create_service(PTZ, rig.url)
                calls = [
                    lambda: s.GetConfigurations(), lambda: s.GetConfiguration(PTZConfigurationToken="PTZ"),
                    lambda: s.GetConfigurationOptions(ConfigurationToken="PTZ"), lambda: s.GetNodes(),
                    lambda: s.GetNode(NodeToken="PTZNODE1"), lambda: s.GetPresets(ProfileToken="PROG_CHN0"),
                    lambda: s.GetStatus(ProfileToken="PROG_CHN0"),
                    lambda: s.SetPreset(ProfileToken="PROG_CHN0", PresetName="x"),
                    lambda: s.GotoPreset(ProfileToken="PROG_CHN0", PresetToken="Preset1"),
                    lambda: s.SetHomePosition(ProfileToken="PROG_CHN0"),
                    lambda: s.ContinuousMove(ProfileToken="PROG_CHN0", Velocity={"PanTilt": {"x": 1, "y": 0}}),
                    lambda: s.RelativeMove(ProfileToken="PROG_CHN0", Translation={"PanTilt": {"x": 10, "y": 0}}),
                    lambda: s.AbsoluteMove(ProfileToken="PROG_CHN0", Position={"PanTilt": {"x": 1, "y": 1}}),
                    lambda: s.Stop(ProfileToken="PROG_CHN0"),
                    lambda: s.SendAuxiliaryCommand(ProfileToken="PROG_CHN0", AuxiliaryData="x"),
                ]
                before = rig.cfg_bytes()
                for call in calls:
                    with self.assertRaises(zeep.exceptions.Fault) as f:
                        call()
                    self.assertIn("PTZNotSupported", sub_names(f.exception))
                st, text = post(rig.url, envelope("<tptz:StopRequest/>", security("root", "sup3r")))
                self.assertEqual(rig.cfg_bytes(), before)
                line.settle()
                self.assertEqual(line.take(), [])
                self.assertEqual(line.speed(), termios.B1200)  # the line was never set up
            finally:
                line.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
