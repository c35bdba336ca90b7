"""The cases of the device's HTTP port under hostile clients, shared by the
web server alone (tests/e2e_web_floods.py) and behind rivo.exe's proxy
(tests/e2e_http_proxy_hostile.py): the stranger floods the port from one or
many of its addresses (floods.Flood), and the owner's PC must get its page
(curl) and its ONVIF answer (python3-zeep on the published WSDLs), and
behind the proxy its RTSP over HTTP (ffprobe), while the flood holds, before
the flood's slow clients send their next bytes.

A class using it sets up cls.lan (a lanrig.Lan with stranger addresses) and
cls.dev (a lanrig.LanDevice) in setUpClass, calls FloodCases.prepare(cls),
and sets TUNNEL when the port also carries RTSP over HTTP."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "soapgate", "tests"))
import floods  # noqa: E402
import sgrig  # noqa: E402
from floods import Flood  # noqa: E402

DEV = "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding"
PAGE = "/style.css"  # a page of the web server that needs no login


class FloodCases:
    TUNNEL = False
    lan = dev = None

    @staticmethod
    def prepare(cls):
        try:
            import zeep
        except ImportError:
            raise AssertionError("python3-zeep is missing (Debian's module, for /usr/bin/python3)")
        wsdl = sgrig.wsdl_dir()
        if wsdl is None:
            raise AssertionError("the ONVIF WSDLs are missing")
        cls.zeep = zeep.Client(os.path.join(wsdl, "devicemgmt.wsdl"))
        cls.stranger = cls.lan.ip("stranger")

    # ---- what the owner's PC asks

    def page(self):
        code, _ = self.lan.curl("pc", self.dev.url(PAGE), timeout=120)
        return code

    def onvif(self):
        self.zeep.transport.session.close()  # a new connection for each probe, on the PC
        with self.lan.on("pc"):
            service = self.zeep.create_service(DEV, self.dev.url("/onvif/device_service", self.lan.ip("camera")))
            return service.GetSystemDateAndTime().UTCDateTime.Date.Year

    def tunnel(self):
        r = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", "http", "-select_streams", "v",
                                "-analyzeduration", "200000", "-show_entries", "stream=codec_name", "-of", "json",
                                "rtsp://admin:admin@%s:%d/ch1-s1" % (self.lan.ip("camera"), self.dev.http_port)],
                         timeout=180)
        streams = json.loads(r.stdout or "{}").get("streams", [])
        return streams[0].get("codec_name") if streams else r.stderr

    def probes(self, flood, count=2):
        """Each probe of the PC during the flood: [(name, answer, before the flood's next round)]."""
        out = []
        table = [("page", self.page), ("onvif", self.onvif)] + ([("tunnel", self.tunnel)] if self.TUNNEL else [])
        for name, fn in table:
            for _ in range(count if name != "tunnel" else 1):
                v, on_time = flood.probe(fn)
                out.append((name, v, on_time))
        return out

    def assert_answered(self, results, flood):
        want = {"page": 200, "onvif": True, "tunnel": "h264"}
        for name, v, on_time in results:
            got = (v > 2000) if name == "onvif" else v
            self.assertEqual(want[name], got, (name, v))
            self.assertTrue(on_time, "%s answered only after the flood's next round" % name)
        self.assertGreater(flood.held, 0, "the flood held nothing: it tested nothing")

    def soapgates(self):
        return [p for p in self.dev.tree_procs() if self.cmdline(p).endswith(b"/soapgate")]

    @staticmethod
    def cmdline(pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return f.read().split(b"\0")[0]
        except OSError:
            return b""

    def flood(self, kind, count, sources, period=5.0):
        return Flood(self.lan, kind, count, sources, port=self.dev.http_port, period=period)

    # ---- the cases

    def test_half_sent_posts_start_no_program(self):
        # 300 POSTs to the ONVIF service with 6 bytes of their 5000, a byte
        # every 5 s, from ten addresses (30 each: under the per-address limit).
        with self.flood(floods.HALF_POST, 300, [self.lan.forged(i) for i in range(1, 11)]) as f:
            f.wait_rounds(f.rounds + 1)
            self.assertEqual([], self.soapgates(), "Soapgate runs for a request whose body has not come")
            self.assert_answered(self.probes(f), f)
            self.assertEqual([], self.soapgates())

    def test_slow_heads_from_one_address(self):
        # 9000 connections from one address, a header line every 8 s: the
        # device keeps that address to its share.
        with self.flood(floods.SLOW_HEAD, 9000, [self.stranger], period=8.0) as f:
            f.wait_rounds(f.rounds + 1)
            self.assertLessEqual(f.held, 32)
            self.assert_answered(self.probes(f), f)

    def test_pipelining_clients_that_never_read(self):
        # 256 connections from 8 addresses send requests ahead and never read
        # an answer.
        with self.flood(floods.PIPELINE, 256, [self.lan.forged(i) for i in range(11, 19)]) as f:
            f.wait_rounds(f.rounds + 1)
            self.assert_answered(self.probes(f, count=8), f)

    def test_silent_connections_opened_again(self):
        # 400 connections that send nothing, each opened again once closed,
        # from 16 addresses.
        with self.flood(floods.SILENT, 400, [self.lan.forged(i) for i in range(21, 37)]) as f:
            f.wait_rounds(f.rounds + 1)
            self.assert_answered(self.probes(f), f)

    def test_idle_keep_alive_connections(self):
        # 64 keep-alive connections from two addresses: one answer each, then nothing.
        with self.flood(floods.KEEP_ALIVE, 64, [self.lan.forged(41), self.lan.forged(42)]) as f:
            f.wait_rounds(f.rounds + 1)
            self.assert_answered(self.probes(f), f)
