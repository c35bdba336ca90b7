#!/usr/bin/python3
"""Motion detection, overlay items and snapshots of one pusher on a device
root with the simulated platform, pushing to a scripted receiving server.
Areas are fitted into the encoded picture and handed to the detector; the
detector sees frames only while ALARM AlarmEnable is set, and its reports
reach the alarm callback; configuration merges through the camera-control
path read the alarm switch, the areas and the overlay items again, and a
shown text is drawn into the snapshots at its place until it moves. snapfile
writes JPEG pictures that ffprobe and djpeg decode at the program's size,
after the oldest pictures of the folder went."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pushpeer  # noqa: E402
from pushpeer import Device, PushPeer  # noqa: E402
from needs import needs  # noqa: E402

os.environ["TZ"] = "UTC"
WAIT = 60
W, H = 640, 480  # program 0's encoded picture in the kit's configuration (4CIF of its sensor)
HAVE_TOOLS = bool(shutil.which("ffprobe")) and bool(shutil.which("djpeg"))


def decode(path):
    """(width, height, RGB bytes) of a JPEG file, decoded by djpeg."""
    r = subprocess.run(["djpeg", "-pnm", path], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", r.stdout)
    assert m, r.stdout[:20]
    return int(m.group(1)), int(m.group(2)), r.stdout[m.end():]


def bright_pixels(path, box):
    """White pixels inside box (x0, y0, x1, y1) of a snapshot, leaving out the
    columns of the test pattern's sweeping white bar (white in its top row)."""
    w, h, rgb = decode(path)
    px = lambda x, y: rgb[(y * w + x) * 3:(y * w + x) * 3 + 3]
    bar = {x for x in range(w) if min(px(x, 10)) > 215}
    bar |= {x + d for x in bar for d in (-2, -1, 1, 2)}
    x0, y0, x1, y1 = box
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if x not in bar and min(px(x, y)) > 200)


class MdOsd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(pushpeer.PUSHER):
            raise AssertionError("cannot run: pusher is not built")
        cls.dev = Device()
        cls.peer = PushPeer()
        try:
            root = cls.dev.root
            # An SD card the kit's mount stand-in "mounts": the storage works.
            os.makedirs(os.path.join(root, "dev", "mmc", "blk0"))
            open(os.path.join(root, "dev", "mmc", "blk0", "part1"), "w").close()
            cls.old = []
            now = time.time()
            for i in range(6):
                path = os.path.join(root, "snapshot", "old%d.jpg" % i)
                with open(path, "wb") as f:
                    f.write(b"\xff\xd8\xff\xd9")
                os.utime(path, (now - 6000 + i * 1000, now - 6000 + i * 1000))
                cls.old.append(path)
            cls.dev.configure({
                ("PROG_CHN0", "TargetURL"): "rtsp://127.0.0.1:%d/ch1-s1" % cls.peer.port,
                ("PROG_CHN1", "ProgEnable"): "0",
                ("PROG_CHN0", "MDEnable"): "1",
                ("PROG_CHN0", "MDSensitivity"): "80",
                ("PROG_CHN0", "MDTestFrame"): "2",
                ("PROG_CHN0", "MDCount"): "3",
                ("PROG_CHN0", "MDArea0"): "600,0,200,100",  # past the right edge
                ("PROG_CHN0", "MDArea1"): "10,10,100,100",
                ("PROG_CHN0", "MDArea2"): "10,10,0,100",    # empty
                ("PROG_CHN0", "OSDCount"): "3",
                ("PROG_CHN0", "OSDItem0"): "1,1,2,255,1,Gate, north",
                ("PROG_CHN0", "OSDItem1"): "3,1,0,0,0,bad",
                ("PROG_CHN0", "OSDItem2"): "1,1,1,0,0",
                ("ALARM", "AlarmEnable"): "0",
                ("STORAGE", "StorageType"): "1",
                ("STORAGE", "RecordPath"): "/mnt/sd/record",
            })
            cls.dev.start(env={"MPP_SIM_JOURNAL": "all"})
            ok = cls.peer.wait(lambda: cls.peer.push_conns() and "PLAY" in cls.peer.push_conns()[0].methods(), WAIT)
            assert ok, cls.dev.output()[-3000:]
        except BaseException:
            cls.tearDownClass()
            raise
        cls.conn = cls.peer.push_conns()[0]
        cls.ssid = 5000
        cls.cseq = 0

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()
        cls.peer.stop()

    # ------------------------------------------------------------ helpers

    def control(self, action, param="none", body=b""):
        cls = type(self)
        cls.cseq += 1
        cls.ssid += 1
        head = "CAMCONTROL RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: %d\r\n" % cls.cseq
        head += "CamAction: %s\r\nActionParam: %s\r\n" % (action, param)
        if body:
            head += "Content-Type: text/plain\r\nContent-length: %d\r\n" % len(body)
        head += "ClientSsId: %u\r\n\r\n" % cls.ssid
        self.conn.send(head.encode() + body)
        ssid = str(cls.ssid)
        found = lambda: [r for r in self.conn.requests if r[0] == "RESPOND" and r[2].get("clientssid") == ssid]
        self.assertTrue(self.peer.wait(found, WAIT), self.dev.output()[-2000:])
        return found()[0][2]["forward"]

    def motion(self, text):
        path = os.path.join(self.dev.mpp, "control")
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)  # a new file: the simulator reads it again

    def pictures(self):
        """Video pictures received: RTP packets with the marker bit on channel 0."""
        return sum(1 for ch, payload, _ in list(self.conn.frames) if ch == 0 and payload[1] & 0x80)

    def frames_pass(self, n):
        """Waits until n more video pictures reached the server."""
        start = self.pictures()
        self.assertTrue(self.peer.wait(lambda: self.pictures() >= start + n, WAIT))

    def lines(self, prefix):
        return [l for l in self.dev.journal() if l.startswith(prefix)]

    def reports(self, area):
        return self.dev.output().count("MD report: venc_chn=0, area_id=%d\n" % area)

    def wait_for(self, cond, what):
        self.assertTrue(self.peer.wait(cond, WAIT), "%s\n%s" % (what, "\n".join(self.dev.journal()[-30:])))

    # ------------------------------------------------------------ the run

    def test_1_areas_fitted_and_fed_only_while_alarms_are_on(self):
        adds = self.lines("md_add_area_to_chn")
        self.assertEqual(len(adds), 2, adds)
        self.assertIn("venc_chn=0 area_id=0 threshold=20 x=%d y=0 width=200 height=100 -> 0" % (W - 200), adds[0])
        self.assertIn("venc_chn=0 area_id=1 threshold=20 x=10 y=10 width=100 height=100 -> 0", adds[1])
        out = self.dev.output()
        self.assertIn("WARN, invalid md area{x=600, width=200}, cut it to fit encode width", out)
        self.assertIn("WARN, empty md area MDArea2=10,10,0,100", out)
        self.wait_for(lambda: self.lines("md_chn_enable venc_chn=0 areas=2 -> 0"), "no enable on connect")

        # Alarms off: motion never reaches the detector.
        self.motion("motion 0 0 0 %d %d on\n" % (W, H))
        self.frames_pass(25)
        self.assertEqual(self.lines("md_chn_detecting"), [])
        self.assertNotIn("MD report:", self.dev.output())

        # Alarms on through a merge: every frame is handed over and both
        # areas report to the alarm callback.
        self.assertEqual(self.control("doconfig", body=b"[ALARM]\r\nAlarmEnable=1\r\n"), "600 Camera config OK")
        self.wait_for(lambda: self.reports(0) and self.reports(1), "no reports")
        self.assertTrue(self.lines("md_chn_detecting venc_chn=0 -> 0"))
        self.assertTrue([l for l in self.dev.journal()
                         if l.startswith("event md report venc_chn=0 area_id=1 level=100 threshold=20")])

    def test_2_merged_areas_replace_the_old_ones(self):
        self.control("doconfig", body=b"[ALARM]\r\nAlarmEnable=1\r\n")
        before = len(self.lines("md_add_area_to_chn"))
        body = b"[PROG_CHN0]\r\nMDCount=1\r\nMDSensitivity=50\r\nMDArea0=0,400,64,64\r\n"
        self.assertEqual(self.control("doconfig", body=body), "600 Camera config OK")
        self.wait_for(lambda: len(self.lines("md_add_area_to_chn")) > before, "areas not read again")
        self.assertTrue(self.lines("md_chn_uninit venc_chn=0 -> 0"))
        new = self.lines("md_add_area_to_chn")[before:]
        self.assertEqual(len(new), 1, new)
        self.assertIn("venc_chn=0 area_id=0 threshold=50 x=0 y=400 width=64 height=64 -> 0", new[0])
        self.assertIn("Update MD Chn for PROG_CHN0", self.dev.output())
        self.assertIn("TRACE, add md area={0, 400, 64, 64}, areaid=0, threshold=50, frame=2", self.dev.output())

        # Motion where the old areas were: nothing; in the new one: a report.
        self.motion("motion 0 300 0 340 100 on\n")
        self.frames_pass(10)
        settled = self.reports(0), self.reports(1)
        self.frames_pass(25)
        self.assertEqual((self.reports(0), self.reports(1)), settled)
        self.motion("motion 0 10 410 20 20 on\n")
        self.wait_for(lambda: self.reports(0) > settled[0], "no report from the new area")
        self.assertEqual(self.reports(1), settled[1])

        # Alarms off again: the detector is left alone.
        self.assertEqual(self.control("doconfig", body=b"[ALARM]\r\nAlarmEnable=0\r\n"), "600 Camera config OK")
        self.frames_pass(10)
        fed = len(self.lines("md_chn_detecting"))
        self.frames_pass(20)
        self.assertEqual(len(self.lines("md_chn_detecting")), fed)

    def test_3_overlay_items_on_stream_and_snapshot_channels(self):
        items = self.lines("osd_add_item")
        # The shown text on the encoder (0) and its snapshot channel (1).
        self.assertIn("venc_chn=0 pic=%dx%d type=1 show=1 pos_id=2 alpha=255 font_type=1 content=Gate,_north "
                      "apply=0 -> 0" % (W, H), items[0])
        self.assertIn("venc_chn=1 pic=%dx%d type=1 show=1 pos_id=2 alpha=255 font_type=1 content=Gate,_north "
                      "apply=0 -> 0" % (W, H), items[1])
        self.assertEqual(len(items), 2, items)
        out = self.dev.output()
        self.assertIn("Invalid OSD Type=3!", out)
        self.assertIn("Invalid OSD Item=1,1,1,0,0!", out)
        self.assertIn("Read osdItem, Type=text, Show=1, Pos=2, Alpha=255, FontType=1, Content=Gate, north", out)
        self.assertTrue(self.lines("osd_init -> 0"))

        os.makedirs(os.path.join(self.dev.root, "snapshot", "osd"), exist_ok=True)
        if HAVE_TOOLS:
            self.assertEqual(self.control("snapfile", "/snapshot/osd/before.jpg"), "600 Snap file OK")
        body = b"[PROG_CHN0]\r\nOSDCount=2\r\nOSDItem0=1,1,3,0,0,Lobby\r\nOSDItem1=0,0,0,0,0\r\n"
        self.assertEqual(self.control("doconfig", body=body), "600 Camera config OK")
        self.wait_for(lambda: len(self.lines("osd_add_item")) >= 4, "items not read again")
        self.assertTrue(self.lines("osd_remove_chn_items venc_chn=0 -> 0"))
        self.assertTrue(self.lines("osd_remove_chn_items venc_chn=1 -> 0"))
        new = self.lines("osd_add_item")[2:]
        self.assertEqual(len(new), 2, new)  # the hidden time item is not added
        self.assertIn("venc_chn=0 pic=%dx%d type=1 show=1 pos_id=3 alpha=0 font_type=0 content=Lobby apply=1" % (W, H), new[0])
        self.assertIn("venc_chn=1 pic=%dx%d type=1 show=1 pos_id=3 alpha=0 font_type=0 content=Lobby apply=0" % (W, H), new[1])
        if HAVE_TOOLS:
            self.assertEqual(self.control("snapfile", "/snapshot/osd/after.jpg"), "600 Snap file OK")
            # The text at the bottom left was drawn into the snapshot, and is
            # gone once the item moved: white glyph pixels in its place.
            box = (8, 452, 200, 470)
            before = bright_pixels(os.path.join(self.dev.root, "snapshot", "osd", "before.jpg"), box)
            after = bright_pixels(os.path.join(self.dev.root, "snapshot", "osd", "after.jpg"), box)
            self.assertGreater(before, 300, (before, after))
            self.assertLess(after, 30, (before, after))

    @needs(HAVE_TOOLS, "ffprobe or djpeg missing")
    def test_4_snapfile_writes_decodable_pictures_and_keeps_the_folder_small(self):
        snap = os.path.join(self.dev.root, "snapshot")
        self.assertEqual(self.control("snapfile"), "600 Snap file OK")
        names = sorted(os.listdir(snap))
        # Four older pictures kept: the two oldest went before the new one came.
        for path in self.old[:2]:
            self.assertFalse(os.path.exists(path), names)
        for path in self.old[2:]:
            self.assertTrue(os.path.exists(path), names)
        made = [n for n in names if re.fullmatch(r"main-\d{8}-\d{6}\.jpg", n)]
        self.assertEqual(len(made), 1, names)
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height", "-of", "csv=p=0",
                                os.path.join(snap, made[0])], capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.stdout.strip(), "mjpeg,%d,%d" % (W, H), probe.stderr)

        # Two more at once: new names, never one picture over another.
        self.assertEqual(self.control("snapfile"), "600 Snap file OK")
        self.assertEqual(self.control("snapfile"), "600 Snap file OK")
        names = sorted(os.listdir(snap))
        made = [n for n in names if re.fullmatch(r"main-\d{8}-\d{6}(-\d+)?\.jpg", n)]
        self.assertEqual(len(made), 3, names)
        self.assertEqual(len([n for n in names if n.endswith(".jpg")]), 5, names)

        # A given path inside the folder.
        os.makedirs(os.path.join(snap, "door"), exist_ok=True)
        self.assertEqual(self.control("snapfile", "/snapshot/door/now.jpg"), "600 Snap file OK")
        ppm = subprocess.run(["djpeg", "-pnm", os.path.join(snap, "door", "now.jpg")], capture_output=True,
                             timeout=60)
        self.assertEqual(ppm.returncode, 0, ppm.stderr)
        self.assertTrue(re.match(rb"P6\s+%d\s+%d\s+255\s" % (W, H), ppm.stdout), ppm.stdout[:20])
        self.assertEqual(self.control("snapfile", "/snapshot/../opt/app/cfg/x.jpg"), "601 Invalid path")


if __name__ == "__main__":
    unittest.main()
