#!/usr/bin/python3
"""pusher and rivo.exe on a camera behind Debian's miniupnpd, in network
namespaces made here (tests/kit/upnp_rig.py), with upnpc as the witness:

- UpnpEnable: at start TCP+UDP ListenPort+1000, TCP HttpPort+1000 and
  FtpPort+1000 are mapped to the camera with the MAC as description and
  UPNP Mapped*Port written; a viewer on the WAN side plays ch1-s1 through
  the mapping; the console's AddUpnpMapPort / DelUpnpMapPort are seen by
  upnpc and a bad protocol leaves the usage text; at shutdown the camera's
  mappings are gone.
- A WAN port held by another client is stepped over (RTSP at 1555, TCP and UDP).
- Only TunloEnable: mapped, and still mapped after shutdown.
- The refresh keeps what the router still holds and adds what is missing,
  deleting nothing (pusher_pushupnp_rig, run in the camera's namespace).
Fails when not root, when namespaces are not permitted, or the programs or
peers are missing."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "kit"))
import pushpeer  # noqa: E402
import upnp_rig  # noqa: E402
from upnp_rig import CAMERA_IP, CAMERA_TAG, ROUTER_WAN_IP  # noqa: E402
from needs import needs  # noqa: E402

RIVO = os.path.join(pushpeer.BIN, "rivo", "rivo.exe")
REFRESH_TEST = os.path.join(pushpeer.BIN, "doduru2", "pusher_pushupnp_rig")
# openssl passwd -6 -salt abcdefgh secret
HASH = "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG."
CLI_PORT = 2323
WAIT = 60

SKIP = upnp_rig.skip_reason()
if not SKIP:
    for path in (pushpeer.PUSHER, RIVO):
        if not os.access(path, os.X_OK):
            SKIP = "%s is not built" % path
    for tool in ("socat", "ffprobe"):
        if not shutil.which(tool):
            SKIP = "%s is missing" % tool


class Camera:
    """A device root in the camera namespace running rivo.exe and pusher."""

    def __init__(self, rig, changes):
        self.rig = rig
        self.dev = pushpeer.Device()
        self.dev.configure({("SERVER", "ListenPort"): "554", ("SERVER", "ListenIp"): "0.0.0.0",
                            ("SERVER", "LogFile"): "0", ("MAIN", "HttpPort"): "80", ("MAIN", "FtpPort"): "21",
                            ("SERVER", "HttpProxyListenPort"): "8080", **changes})
        bin_dir = os.path.join(self.dev.root, "opt", "app", "bin")
        shutil.copy2(RIVO, os.path.join(bin_dir, "rivo.exe"))
        env = ["env", "DEVICE_ROOT=" + self.dev.root, "MPP_SIM_DIR=" + self.dev.mpp,
               "DEVIO_SIM_DIR=" + self.dev.devio]
        self.rivo_log = open(os.path.join(self.dev.tmp, "rivo.out"), "w")
        self.rivo = rig.popen("camera", env + [os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                              stdin=subprocess.PIPE, stdout=self.rivo_log, stderr=subprocess.STDOUT,
                              cwd=self.dev.root)
        if not rig.wait_tcp("camera", "127.0.0.1", 554):
            self.close()
            raise RuntimeError("rivo.exe did not listen")
        out = open(self.dev.log, "w")
        self.pusher = rig.popen("camera", env + [pushpeer.PUSHER, "-c", pushpeer.CFG], stdout=out,
                                stderr=subprocess.STDOUT)
        out.close()

    def output(self):
        return self.dev.output()

    def wait_output(self, text, timeout=WAIT):
        return upnp_rig.wait(lambda: text in self.output() or self.pusher.poll() is not None, timeout) and \
            text in self.output()

    def cfg(self, section, key):
        m = re.search(r"^\[%s\]$(.*?)(^\[|\Z)" % re.escape(section), self.dev.config_text(), re.M | re.S)
        k = re.search(r"^%s=(.*)$" % re.escape(key), m.group(1), re.M) if m else None
        return k.group(1).strip() if k else None

    def stop_pusher(self):
        if self.pusher.poll() is None:
            self.pusher.send_signal(signal.SIGINT)
            try:
                self.pusher.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.pusher.kill()
                self.pusher.wait()
        return self.pusher.returncode

    def close(self):
        if hasattr(self, "pusher"):
            self.stop_pusher()
        pushpeer.quit_rivo(self.rivo)
        self.rivo_log.close()
        self.dev.close()


@needs(not SKIP, SKIP or "")
class PusherUpnp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = upnp_rig.Rig()
        try:
            cls.rig.start_miniupnpd()
        except BaseException:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def tearDown(self):
        for proto, ext, _, _, _ in self.rig.upnpc_list():
            self.rig.run("camera", ["upnpc", "-u", upnp_rig.ROOT_DESC, "-d", str(ext), proto])

    def camera(self, changes):
        cam = Camera(self.rig, changes)
        self.addCleanup(cam.close)
        self.assertTrue(cam.wait_output("Pusher is OK for service"), cam.output()[-3000:])
        return cam

    def ours(self):
        return sorted((m[0], m[1], m[3]) for m in self.rig.upnpc_list() if m[2] == CAMERA_IP)

    def test_mapped_played_through_and_removed(self):
        cam = self.camera({("UPNP", "UpnpEnable"): "1", ("RMASSIST", "RmAssistEnable"): "1",
                           ("RMASSIST", "CLI_LocalPort"): str(CLI_PORT), ("RMASSIST", "CLI_PwdHash"): HASH})
        mapped = self.rig.upnpc_list()
        for proto, ext, port in (("TCP", 1554, 554), ("UDP", 1554, 554), ("TCP", 1080, 80), ("TCP", 1021, 21)):
            self.assertIn((proto, ext, CAMERA_IP, port, "IPCam(%s)" % CAMERA_TAG), mapped)
        self.assertEqual(len(mapped), 4)
        self.assertEqual([cam.cfg("UPNP", k) for k in ("MappedListenPort", "MappedHttpPort", "MappedFtpPort")],
                         ["1554", "1080", "1021"])

        # A viewer outside plays the stream through the router's mapping.
        self.assertTrue(cam.wait_output("****bReady = TRUE****"))
        url = "rtsp://admin:admin@%s:1554/ch1-s1" % ROUTER_WAN_IP
        streams = ""
        for _ in range(10):  # until the server holds a key frame of the program
            r = self.rig.run("wan", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                     "stream=codec_name", "-of", "csv=p=0", url], timeout=60)
            streams = r.stdout
            if "h264" in streams:
                break
            time.sleep(1)
        self.assertIn("h264", streams, r.stderr)

        # The console, on 127.0.0.1 of the camera.
        cli = subprocess.Popen(self.rig.argv("camera", ["socat", "-t", "2", "-", "TCP:127.0.0.1:%d" % CLI_PORT]),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        buf = [b""]

        def expect(text):
            deadline = time.monotonic() + WAIT
            while text not in buf[0] and time.monotonic() < deadline:
                os.set_blocking(cli.stdout.fileno(), False)
                try:
                    data = cli.stdout.read()
                except BlockingIOError:
                    data = None
                if data:
                    buf[0] += data
                elif data == b"":
                    break
                else:
                    time.sleep(0.05)
            return text in buf[0]

        def send(line):
            cli.stdin.write(line + b"\r\n")
            cli.stdin.flush()

        try:
            self.assertTrue(expect(b"Password: "))
            send(b"secret")
            self.assertTrue(expect(b"$->"))
            send(b"push")
            self.assertTrue(expect(b"push$->"))
            send(b"AddUpnpMapPort tcp 4000 %s 4001" % CAMERA_IP.encode())
            self.assertTrue(expect(b"UPnP add port OK, protocol = TCP, wport = 4000, ip = %s, lport = 4001"
                                   % CAMERA_IP.encode()))
            self.assertIn(("TCP", 4000, CAMERA_IP, 4001, "IPCam(%s)" % CAMERA_TAG), self.rig.upnpc_list())
            send(b"DelUpnpMapPort TCP 4000")
            self.assertTrue(expect(b"UPnP del port OK, protocol = TCP, wport = 4000"))
            self.assertNotIn(4000, [m[1] for m in self.rig.upnpc_list()])
            before = len(buf[0])
            send(b"AddUpnpMapPort SCTP 4000 %s 4001" % CAMERA_IP.encode())
            self.assertTrue(expect(b"\r\nAddUpnpMapPort {TCP|UDP} WanPort LocalIp LocalPort\n\r\n"))
            self.assertNotIn(b"UPnP add port", buf[0][before:])
            send(b"GetMdArea")
            self.assertTrue(expect(b"NOT found md area for all channels"))
            send(b"quit")
            self.assertTrue(expect(b"good bye"))
        finally:
            cli.kill()
            cli.wait()
            cli.stdin.close()
            cli.stdout.close()

        t0 = time.monotonic()
        self.assertEqual(cam.stop_pusher(), 12)  # SIGINT
        self.assertLess(time.monotonic() - t0, 30)
        self.assertEqual(self.ours(), [])

    def test_wan_port_of_another_client_is_stepped_over(self):
        r = self.rig.run("camera", ["upnpc", "-u", upnp_rig.ROOT_DESC, "-a", "192.168.77.3", "554", "1554", "TCP"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cam = self.camera({("UPNP", "UpnpEnable"): "1"})
        self.assertEqual(self.ours(), [("TCP", 1021, 21), ("TCP", 1080, 80), ("TCP", 1555, 554), ("UDP", 1555, 554)])
        self.assertEqual(cam.cfg("UPNP", "MappedListenPort"), "1555")
        cam.stop_pusher()
        self.assertEqual(self.ours(), [])
        self.assertIn(("TCP", 1554, "192.168.77.3", 554), [m[:4] for m in self.rig.upnpc_list()])

    def test_tunlo_only_maps_and_leaves_them(self):
        cam = self.camera({("TUNLO", "TunloEnable"): "1"})
        self.assertEqual(self.ours(), [("TCP", 1021, 21), ("TCP", 1080, 80), ("TCP", 1554, 554), ("UDP", 1554, 554)])
        cam.stop_pusher()
        self.assertEqual(len(self.ours()), 4)

    @needs(os.access(REFRESH_TEST, os.X_OK), "pusher_pushupnp_rig is not built")
    def test_refresh_keeps_and_adds_only_the_missing(self):
        mark = len(self.rig.miniupnpd_log())
        r = self.rig.run("camera", ["env", "PUSHUPNP_RIG=1", REFRESH_TEST], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout[-4000:])
        self.assertNotIn("[  SKIPPED ]", r.stdout)
        log = self.rig.miniupnpd_log()[mark:]
        # Only the test's own deletion: the refresh removed nothing.
        self.assertEqual(log.count("DeletePortMapping: external port"), 1, log[-3000:])


if __name__ == "__main__":
    unittest.main()
