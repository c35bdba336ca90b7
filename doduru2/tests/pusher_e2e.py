#!/usr/bin/python3
"""pusher as a process on a device root with the simulated media platform and
driver nodes: banner, exit statuses, the platform set-up order and pool sizes
in the platform's journal, the encoders of every enabled program, injected
platform failures and what pusher makes of them, the orderly stop."""
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pushpeer  # noqa: E402
from pushpeer import PUSHER  # noqa: E402
from needs import needs  # noqa: E402 (tests/kit, on the path through pushpeer)

try:
    import sysv_ipc
except ImportError:  # the module is Debian's, for /usr/bin/python3
    sysv_ipc = None

READY = "Pusher is OK for service"


class Device(pushpeer.Device):
    """pushpeer's device with injected platform faults and waits on the run."""

    def faults(self, text):
        with open(os.path.join(self.mpp, "faults"), "w") as f:
            f.write(text)

    def wait_output(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        return self.wait_exit()


def find(lines, *parts, start=0):
    """Index of the first line at or after start holding every part, or -1."""
    for i in range(start, len(lines)):
        if all(p in lines[i] for p in parts):
            return i
    return -1


def in_order(lines, items):
    """True when the lines hold the items (tuples of parts) in this order."""
    pos = 0
    for parts in items:
        pos = find(lines, *parts, start=pos)
        if pos < 0:
            return False
        pos += 1
    return True


SETUP_ORDER = [("HI_MPI_SYS_GetVersion -> 0x0",), ("HI_MPI_SYS_Exit",), ("HI_MPI_VB_Exit",),
               ("HI_MPI_VB_SetConf u32MaxPoolCnt=128 ",), ("HI_MPI_VB_Init -> 0x0",),
               ("HI_MPI_SYS_SetConf u32AlignWidth=64 -> 0x0",), ("HI_MPI_SYS_Init -> 0x0",)]


def pools(block0):
    return ("HI_MPI_VB_SetConf", "astCommPool[0]=%dx16 astCommPool[1]=152064x32 "
            "astCommPool[2]=41472x32 -> 0x0" % block0)


class PusherTest(unittest.TestCase):
    def setUp(self):
        self.dev = Device()

    def tearDown(self):
        self.dev.close()

    def test_banner_alone(self):
        for arg in ("-v", "-V"):
            self.dev.start(arg)
            self.assertEqual(self.dev.wait_exit(), 0)
            self.assertRegex(self.dev.output(), r"\Adoduru2\nversion 2\.3\.1\.2 built on "
                             r"[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\n\n\Z")
        self.assertEqual(self.dev.journal(), [])

    def test_default_configuration_runs_and_stops_on_sigint(self):
        self.dev.start()
        self.assertTrue(self.dev.wait_output(READY), self.dev.output())
        out = self.dev.output()
        self.assertNotIn("Usage:", out)  # a command line it understands
        self.assertRegex(out, r"main\(tid=\d+\)\.\.\.\n")
        self.assertIn("ProductType=1[CMOS-QOND]\n", out)
        self.assertIn("url=rtsp://127.0.0.1:8554/ch1-s1;name=main\n", out)
        self.assertIn("url=rtsp://127.0.0.1:8554/ch1-s2;name=sub\n", out)
        j = self.dev.journal()
        self.assertTrue(in_order(j, SETUP_ORDER), "\n".join(j))
        self.assertGreaterEqual(find(j, *pools(1843200)), 0)  # CMOS-QOND 1280x720: 2P
        # Program 0: H.264 640x480 with AMR audio and a snapshot encoder;
        # program 1: MJPEG 320x240 without audio.
        self.assertTrue(in_order(j, [
            ("HI_MPI_VI_EnableChn ViDev=0 ViChn=0 -> 0x0",),
            ("HI_MPI_VENC_CreateChn VeChn=0 enType=96 u32PicWidth=640 u32PicHeight=480", "-> 0x0"),
            ("HI_MPI_VENC_BindInput VeGroup=0 ViDev=0 ViChn=0 -> 0x0",),
            ("HI_MPI_AENC_CreateChn AeChn=0 enType=1001", "-> 0x0"),
            ("HI_MPI_AVENC_CreateGroup AiDev=0 AiChn=0 VeChn=0 AeChn=0 AvGroup=0 -> 0x0",),
            ("HI_MPI_VENC_CreateChn VeChn=1 enType=26 u32PicWidth=640 u32PicHeight=480", "-> 0x0"),
            ("HI_MPI_VENC_CreateChn VeChn=2 enType=1002 u32PicWidth=320 u32PicHeight=240",
             "u32TargetBitrate=1024", "-> 0x0"),
            ("HI_MPI_AVENC_CreateGroup AiDev=-1 AiChn=-1 VeChn=2 AeChn=-1 AvGroup=1 -> 0x0",),
        ]), "\n".join(j))
        self.assertEqual([l for l in j if l.rsplit(" -> ", 1)[-1] not in ("0x0", "0")], [])

        n = len(j)
        self.assertEqual(self.dev.interrupt(), 12)
        out = self.dev.output()
        self.assertIn("Catch: SIGINT\r\n", out)
        self.assertRegex(out, r"main\(tid=\d+\) exit\n")
        tail = self.dev.journal()[n:]
        # The push threads let go of their encoders, then the platform goes.
        self.assertTrue(in_order(tail, [("HI_MPI_AVENC_DestroyGroup",),
                                        ("HI_MPI_VENC_UnbindInput",),
                                        ("HI_MPI_VENC_DestroyGroup",),
                                        ("HI_MPI_VI_Disable ViDev=0 -> 0x0",),
                                        ("HI_MPI_SYS_Exit -> 0x0",),
                                        ("HI_MPI_VB_Exit -> 0x0",)]), "\n".join(tail))
        self.assertIn("HI_MPI_VB_Exit", tail[-1])

    def test_daemon_flag_quiets_the_console(self):
        # Only the banner, the usage check and the configuration line come
        # before the console goes quiet; the run itself is seen by its peer.
        peer = pushpeer.PushPeer()
        self.addCleanup(peer.stop)
        self.dev.configure({("SERVER", "ListenPort"): str(peer.port)})
        self.dev.start("-c", pushpeer.CFG, "-DAEMOND")
        self.assertTrue(peer.wait(lambda: peer.push_conns() or self.dev.proc.poll() is not None, 60),
                        self.dev.output())
        self.assertIsNone(self.dev.proc.poll(), self.dev.output())
        self.assertEqual(self.dev.interrupt(), 12)
        self.assertIn("HI_MPI_VB_Exit", self.dev.journal()[-1])
        self.assertRegex(self.dev.output(), r"\Adoduru2\nversion 2\.3\.1\.2 built on [^\n]*\n\n"
                         r"main\(tid=\d+\)\.\.\.\ncfg=[^\n]*\r\n\Z")

    def test_pool_sizes_follow_the_largest_input(self):
        cases = [
            # MT9D131 1280x720: 3P/2; two programs of P >= 921,600: FPS 25 capped at 20.
            (2, 1280, 720, "1.0MEGA", 1382400, "u32PicWidth=1280 u32PicHeight=720 "
             "u32ViFramerate=30 u32TargetFramerate=20"),
            # TVP5150 D1: a small picture's pool.
            (0, 704, 576, "4CIF", 884736, "u32PicWidth=704 u32PicHeight=576 "
             "u32ViFramerate=25 u32TargetFramerate=25"),
        ]
        # The start script stops pusher with SIGTERM: as orderly as SIGINT.
        for (sensor, width, height, res, block0, create), sig in zip(cases, (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(sensor=sensor):
                self.dev.close()
                self.dev = Device()
                self.dev.configure({("VI_CHN_CFG0", "SensorType"): sensor,
                                    ("VI_CHN_CFG0", "Width"): width,
                                    ("VI_CHN_CFG0", "Height"): height,
                                    ("VI_CHN_CFG0", "Bounds"): "0,0,%d,%d" % (width, height),
                                    ("VE_CFG0", "Resolution"): res})
                self.dev.start()
                self.assertTrue(self.dev.wait_output(READY), self.dev.output())
                j = self.dev.journal()
                self.assertTrue(in_order(j, SETUP_ORDER), "\n".join(j))
                self.assertGreaterEqual(find(j, *pools(block0)), 0, "\n".join(j))
                self.assertGreaterEqual(find(j, "HI_MPI_VENC_CreateChn VeChn=0 enType=96", create,
                                             "-> 0x0"), 0, "\n".join(j))
                self.assertGreaterEqual(find(j, "HI_MPI_AVENC_CreateGroup", "AvGroup=1 -> 0x0"), 0)
                self.assertEqual(self.dev.interrupt(sig), 12)
                self.assertIn("HI_MPI_VB_Exit", self.dev.journal()[-1])

    def test_invalid_product_type_ends_the_start(self):
        self.dev.configure({("VI_CHN_CFG0", "SensorType"): 4})
        self.dev.start()
        self.assertEqual(self.dev.wait_exit(), 255)
        self.assertIn("Invalid ProductType=4!\n", self.dev.output())
        self.assertEqual(find(self.dev.journal(), "HI_MPI_SYS_Init"), -1)

    def test_failed_encoder_is_taken_back_and_the_next_program_starts(self):
        # Program 0's H.264 encoder is refused once.
        self.dev.faults("HI_MPI_VENC_CreateChn 0xA0068003 1\n")
        self.dev.start()
        self.assertTrue(self.dev.wait_output(READY), self.dev.output())
        out = self.dev.output()
        self.assertIn("HI_MPI_VENC_CreateChn err 0xa0068003\nHI_ERR_VENC_ILLEGAL_PARAM\n", out)
        j = self.dev.journal()
        self.assertTrue(in_order(j, [
            ("HI_MPI_VENC_CreateGroup VeGroup=0 -> 0x0",),
            ("HI_MPI_VENC_CreateChn VeChn=0", "-> 0xa0068003 (injected)"),
            ("HI_MPI_VENC_DestroyGroup VeGroup=0 -> 0x0",),
            ("HI_MPI_VI_DisableChn ViDev=0 ViChn=0 -> 0x0",),
            ("HI_MPI_VI_Disable ViDev=0 -> 0x0",),
            # Program 1 gets the numbers program 0 gave back.
            ("HI_MPI_VI_EnableChn ViDev=0 ViChn=0 -> 0x0",),
            ("HI_MPI_VENC_CreateGroup VeGroup=0 -> 0x0",),
            ("HI_MPI_VENC_CreateChn VeChn=0 enType=1002", "-> 0x0"),
            ("HI_MPI_AVENC_CreateGroup", "VeChn=0", "AvGroup=0 -> 0x0"),
        ]), "\n".join(j))
        self.assertEqual(find(j, "HI_MPI_AENC_CreateChn"), -1)  # program 0's audio never came
        # One push thread: it says so once it runs, which may come after READY.
        self.assertTrue(self.dev.wait_output("), push VEChnID="), self.dev.output())
        self.assertEqual(len(re.findall(r"Program\(tid=\d+\), push VEChnID=", self.dev.output())), 1)
        self.assertEqual(self.dev.interrupt(), 12)

    def test_no_program_starts_ends_with_failure(self):
        self.dev.faults("HI_MPI_AVENC_CreateGroup 0xA019800D\n")
        self.dev.start()
        self.assertEqual(self.dev.wait_exit(), 255)
        self.assertIn("HI_MPI_AVENC_CreateGroup err 0xa019800d\n", self.dev.output())
        self.assertNotIn(READY, self.dev.output())
        j = self.dev.journal()
        # Both programs' channels were taken back, then the platform shut down.
        self.assertEqual(len([l for l in j if "HI_MPI_VENC_CreateGroup" in l]),
                         len([l for l in j if "HI_MPI_VENC_DestroyGroup" in l and "-> 0x0" in l]))
        self.assertIn("HI_MPI_VB_Exit", j[-1])

    @needs(sysv_ipc is not None, "python3-sysv-ipc missing")
    def test_platform_failure_serves_only_the_queue_until_sigint(self):
        # The queue's key is the installed executable's.
        exe = os.path.join(self.dev.root, "opt", "app", "bin", "pusher")
        open(exe, "w").close()
        key = sysv_ipc.ftok(exe, ord("a"), silence_warning=True)
        self.dev.faults("HI_MPI_VB_Init 0xA001800D\n")
        self.dev.start()
        try:
            self.assertTrue(self.dev.wait_output("Error: doInitMpp() failed!\n"), self.dev.output())
            self.assertIn("HI_MPI_VB_Init ERR 0xa001800d\n", self.dev.output())
            self.assertTrue(self.dev.wait_output("MsgQueueId(key="), self.dev.output())
            # A request is answered: pusher serves its queue.
            mq = sysv_ipc.MessageQueue(key)
            mq.send(struct.pack("=I", os.getpid()) + b"GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n\0",
                    type=1)
            reply = None
            deadline = time.monotonic() + 20
            while reply is None and time.monotonic() < deadline and self.dev.proc.poll() is None:
                try:
                    reply, _ = mq.receive(block=False, type=os.getpid())
                except sysv_ipc.BusyError:
                    time.sleep(0.02)
            self.assertIsNotNone(reply, self.dev.output())
            self.assertRegex(reply[4:].split(b"\0", 1)[0].decode(),
                             r"^GETCAMINFO\r\nGetInfoType: getcamtime\r\nResult: OK\r\nThe camera's time: ")
            # ... and nothing else: no encoder was ever made, nothing was pushed.
            self.assertEqual(find(self.dev.journal(), "HI_MPI_VENC_"), -1)
            self.assertEqual(self.dev.interrupt(), 12)
            self.assertNotIn(READY, self.dev.output())
        finally:
            try:
                sysv_ipc.MessageQueue(key).remove()
            except sysv_ipc.ExistentialError:
                pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
