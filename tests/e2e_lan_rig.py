"""The LAN rig of the tests (tests/kit/lanrig.py): the virtual device at
192.0.2.10 answers the owner's PC and the stranger by its LAN address (pages,
RTSP with ffprobe, Chromium by the name camera.lan); the stranger's extra
addresses reach the device as their own; and a test killed with SIGKILL
leaves no namespace and no program of its device behind."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import lanrig  # noqa: E402
from lanrig import Lan, LanDevice, wait_for  # noqa: E402


def netns_names():
    return set(l.split()[0] for l in subprocess.run(["ip", "netns", "list"], capture_output=True,
                                                     text=True).stdout.splitlines() if l.strip())


class Rig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(stranger_addrs=3).__enter__()
        cls.dev = LanDevice(cls.lan).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def test_pages_and_stream_at_the_lan_address(self):
        code, _, _ = self.dev.http("pc", "GET", "/cgi-bin/status")
        self.assertEqual(code, 401)  # a login is asked, from the LAN as from anywhere
        code, body = self.lan.curl("stranger", self.dev.url("/cgi-bin/status"), "--digest", "-u", "viewer:viewer")
        self.assertEqual(code, 200, body[:300])
        r = self.lan.run("stranger", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0",
                                      self.dev.rtsp_url("/ch1-s1", "viewer:viewer")], timeout=120)
        self.assertIn("h264", r.stdout, r.stderr)

    def test_the_browser_on_the_pc_reaches_camera_lan(self):
        with self.lan.browser() as b:
            b.get("http://viewer:viewer@camera.lan:%d/cgi-bin/status" % self.dev.http_port)
            b.get(self.dev.url("/cgi-bin/status"))
            self.assertEqual(b.script("return location.host"), "camera.lan:%d" % self.dev.http_port)
            wait_for(lambda: b.script("return !!document.getElementById('device-name')"), 30, "the status page")

    def test_stranger_addresses_are_clients_of_their_own(self):
        seen = []
        srv = self.lan.serve("pc", 8000, {"/": ("text/plain", b"ok")})
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        for i in (1, 2, 3):
            s = self.lan.connect("stranger", (lanrig.HOSTS["pc"], 8000), source=Lan.forged(i))
            seen.append(s.getsockname()[0])
            s.close()
        self.assertEqual(seen, [Lan.forged(i) for i in (1, 2, 3)])


class Cleanup(unittest.TestCase):
    def test_a_killed_test_leaves_nothing_behind(self):
        # A child test makes a LAN with a device, says so, and is killed.
        code = ("import sys; sys.path.insert(0, %r); import lanrig\n"
                "lan = lanrig.Lan().__enter__(); dev = lanrig.LanDevice(lan, ready=False).__enter__()\n"
                "lanrig.wait_for(lambda: dev.tree_procs(), 60, 'programs')\n"
                "print(','.join(lan.ns.values()), dev.root, flush=True)\n"
                "import time; time.sleep(600)\n" % os.path.dirname(lanrig.__file__))
        p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline().split()
        self.assertEqual(len(line), 2, "the child test did not start its device")
        names, root = line[0].split(","), line[1]
        self.assertTrue(set(names) <= netns_names())
        p.kill()
        p.wait()

        def procs():
            out = []
            for d in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % d, "rb") as f:
                        if root.encode() in f.read():
                            out.append(d)
                except OSError:
                    pass
            return out
        p.stdout.close()
        wait_for(lambda: not (set(names) & netns_names()) and not procs() and not os.path.exists(root), 120,
                 "the namespaces, programs and files of a killed test to go")


if __name__ == "__main__":
    unittest.main(verbosity=2)
