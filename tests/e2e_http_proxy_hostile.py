#!/usr/bin/python3
"""rivo.exe's HTTP proxy in front of the device's web server (SERVER
EnableHttpProxy=1: the proxy on port 8080, lighttpd behind it on 127.0.0.1:8088;
the whole virtual device on the LAN rig's camera) under a stranger's floods:
half-sent POSTs, slow heads from one address, clients that pipeline without
reading, silent connections opened again, idle keep-alive connections; the
owner's PC gets its page, its ONVIF answer and RTSP over HTTP through the
port (ffprobe) meanwhile (tests/kit/floodcases.py)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
from floodcases import FloodCases  # noqa: E402
from lanrig import Lan, LanDevice  # noqa: E402

PROXY = [("SERVER", "EnableHttpProxy", 1), ("SERVER", "HttpProxyListenPort", 8080),
         ("SERVER", "HttpProxyTargetIp", "127.0.0.1"), ("SERVER", "HttpProxyTargetPort", 8088)]


class BehindTheProxy(FloodCases, unittest.TestCase):
    TUNNEL = True

    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(stranger_addrs=48).__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=PROXY).__enter__()
            FloodCases.prepare(cls)
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def test_the_web_server_listens_behind_the_proxy_only(self):
        self.assertTrue(self.dev.listening(8080))
        self.assertFalse(self.dev.listening(8088))  # on 127.0.0.1 of the camera only
        self.assertIn("web: http://127.0.0.1:8088/", self.dev.log())
        self.assertIn("web: at most 32 connections per client address on port 8080", self.dev.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
