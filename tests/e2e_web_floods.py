#!/usr/bin/python3
"""The device's web server alone on its HTTP port (lighttpd with the pages and
Soapgate, the whole virtual device on the LAN rig's camera) under a
stranger's floods: half-sent POSTs start no program, one address gets no more
than its share of connections, and clients that pipeline without reading,
stay silent or keep idle connections take no place for good; the owner's PC
gets its page and its ONVIF answer meanwhile (tests/kit/floodcases.py)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
from floodcases import FloodCases  # noqa: E402
from lanrig import Lan, LanDevice  # noqa: E402


class WebServerAlone(FloodCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(stranger_addrs=48).__enter__()
        try:
            cls.dev = LanDevice(cls.lan).__enter__()
            FloodCases.prepare(cls)
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
