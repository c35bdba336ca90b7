#!/usr/bin/python3
"""pusher's push sessions against a scripted receiving RTSP server: the push
order, the announced SDP and configuration upload, media that GStreamer
decodes, the rebuilt session after a broken connection or an unanswered PLAY,
REGISTER, SLEEP and WAKE with keep-alives, and the back-up rule with the
bitrate adaptation of a remote push."""
import base64
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pushpeer  # noqa: E402
from pushpeer import Device, PushPeer, rtp  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
import sdp_strict  # noqa: E402

GST = "/usr/bin/gst-launch-1.0"


def gst_count(dump, caps, depay_decode):
    """Buffers that reach the sink of: dump -> irtspparse -> caps -> ... ."""
    args = [GST, "-q", "filesrc", "location=" + dump, "!", "irtspparse", "channel-id=0", "!", caps, "!"]
    args += depay_decode.split() + ["!", "checksumsink"]
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return r.returncode, len(r.stdout.splitlines()), r.stderr.decode(errors="replace")


def starts_key_frame(payload):
    """The first RTP packet of an H.264 key frame (SPS first)."""
    t = payload[0] & 0x1F
    if t == 7:
        return True
    if t == 24:
        return (payload[3] & 0x1F) == 7
    if t == 28:
        return (payload[1] & 0x1F) == 7 and bool(payload[1] & 0x80)
    return False


class PushSessionTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(pushpeer.PUSHER):
            self.fail("cannot run: pusher is not built")
        self.dev = Device()
        self.peer = None

    def tearDown(self):
        self.dev.close()
        if self.peer:
            self.peer.stop()

    def start(self, peer, urls, extra=None):
        """pusher with PROG_CHN0 / PROG_CHN1 pushing to urls (None: disabled)."""
        self.peer = peer
        changes = {}
        for i, url in enumerate(urls):
            if url is None:
                changes[("PROG_CHN%d" % i, "ProgEnable")] = "0"
            else:
                changes[("PROG_CHN%d" % i, "TargetURL")] = url % peer.port
        changes.update(extra or {})
        self.dev.configure(changes)
        self.dev.start()

    def video_markers(self, conn):
        return sum(1 for p in conn.channel(0) if rtp(p)[0])

    def test_two_programs_push_in_order_and_their_media_decode(self):
        self.start(PushPeer(), ["rtsp://127.0.0.1:%d/ch1-s1", "rtsp://127.0.0.1:%d/ch1-s2"])
        ok = self.peer.wait(lambda: len(self.peer.push_conns()) == 2 and all(
            self.video_markers(c) >= 40 for c in self.peer.push_conns()), 30)
        self.assertTrue(ok, self.dev.output()[-3000:])
        self.assertEqual(self.dev.stop(), 12)
        self.assertTrue(self.peer.wait(lambda: all(c.closed for c in self.peer.push_conns()), 20))
        main, sub = sorted(self.peer.push_conns(), key=lambda c: c.requests[0][1])

        # ANNOUNCE, the configuration, every track set up, PLAY; TEARDOWN at the end.
        self.assertEqual(main.methods(), ["ANNOUNCE", "PUTCAMCFG", "SETUP", "SETUP", "SETUP", "PLAY",
                                          "TEARDOWN"])
        self.assertEqual(sub.methods(), ["ANNOUNCE", "PUTCAMCFG", "SETUP", "PLAY", "TEARDOWN"])
        uri = "rtsp://127.0.0.1:%d/ch1-s1" % self.peer.port
        self.assertEqual([r[1] for r in main.requests[2:5]],
                         [uri + "/trackID=%d" % i for i in (1, 2, 3)])
        for i, r in enumerate(main.requests[2:5]):
            self.assertIn("mode=receive;interleaved=%d-%d" % (2 * i, 2 * i + 1), r[2]["transport"])
        # Each answer was taken for its own request: PLAY knows the session.
        for c in (main, sub):
            self.assertEqual([r[2].get("session") for r in c.requests if r[0] == "PLAY"], ["7766554433"])

        sdp = main.requests[0][3].decode()
        self.assertEqual(main.requests[0][2]["content-type"], "application/sdp")
        self.assertIn("s=ch1-s1\r\n", sdp)
        self.assertIn("a=DevVer:doduru2\r\na=GroupName:OrvexShow\r\na=NickName:main\r\n"
                      "a=CfgSection:PROG_CHN0\r\na=voiceout:0\r\nm=video 0 RTP/AVP 96\r\n", sdp)
        self.assertIn("a=rtpmap:97 AMR/8000/1\r\n", sdp)
        self.assertIn("a=control:trackID=3\r\na=rtpmap:98 X-PLIM/1000\r\n", sdp)
        m = re.search(r"profile-level-id=([0-9A-F]{6}); sprop-parameter-sets=([^,]+),([^;]+);", sdp)
        self.assertIsNotNone(m, sdp)
        sps = base64.b64decode(m.group(2))
        self.assertEqual(sps[0] & 0x1F, 7)
        self.assertEqual(m.group(1), sps[1:4].hex().upper())
        self.assertEqual(base64.b64decode(m.group(3))[0] & 0x1F, 8)
        sub_sdp = sub.requests[0][3].decode()
        self.assertIn("a=CfgSection:PROG_CHN1\r\n", sub_sdp)
        self.assertIn("m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\na=rtpmap:26 JPEG/90000\r\n", sub_sdp)
        self.assertNotIn("m=audio", sub_sdp)
        # Both descriptions are what an RFC 4566 parser takes (a server other
        # than Rivo may parse them so), the data track as an application.
        if sdp_strict.available():
            for text, media in ((sdp, ["video", "audio", "application"]), (sub_sdp, ["video"])):
                got = sdp_strict.parse(text)
                self.assertTrue(got["ok"], "%s\n%s" % (got.get("error"), text))
                self.assertEqual(media, [m["media"] for m in got["media"]])
            self.assertEqual(["98 X-PLIM/1000"], sdp_strict.parse(sdp)["media"][2]["rtpmap"])

        cfg = main.requests[1]
        self.assertEqual(cfg[2]["content-type"], "text/plain")
        # The text goes with its terminating zero byte, and the length counts it.
        self.assertEqual(int(cfg[2]["content-length"]), len(cfg[3]))
        self.assertEqual(cfg[3][-1:], b"\0")
        self.assertNotIn(b"\0", cfg[3][:-1])
        body = cfg[3][:-1].decode()
        self.assertTrue(body.startswith("[MAIN]"), body[:40])
        self.assertIn("[PROG_CHN0]", body)
        self.assertIn("\n[USERS]\n", body)
        self.assertNotIn("inmem:", body)
        # What the server must not get: whole sections and single keys cut.
        for cut in ("\n[UPDATE]", "\n[TRANSFER]", "\n[RMASSIST]", "\nDeviceGuid=", "\nDdnsPwd=",
                    "\nAuthType=", "\nUdpStartPort=", "\nRecordPath="):
            self.assertNotIn(cut, body)

        # Video starts with a key frame near stream time 0; numbering runs on.
        video = [rtp(p) for p in main.channel(0)]
        self.assertTrue(starts_key_frame(video[0][4]))
        # (the first key frame may take a while on a busy machine; the sleep
        # below lasts 17 s, so 5 s still tells a restarted clock from one run on)
        self.assertLess(video[0][3], 5000)
        self.assertEqual({v[1] for v in video}, {96})
        for a, b in zip(video, video[1:]):
            self.assertEqual((b[2] - a[2]) & 0xFFFF, 1)
            self.assertGreaterEqual((b[3] - a[3]) & 0xFFFFFFFF, 0)
        audio = [rtp(p) for p in main.channel(2)]
        self.assertGreater(len(audio), 10)
        self.assertEqual({a[1] for a in audio}, {97})
        # Audio and video run on one clock (ms x 8 for audio).
        self.assertLess(abs(audio[-1][3] / 8 - video[-1][3]), 1500)
        self.assertEqual(main.channel(4), [])  # nothing happened to notify

        if not os.path.exists(GST):
            return
        dump = os.path.join(self.dev.tmp, "main.dump")
        main.dump(dump, channels={0})
        rc, n, err = gst_count(dump, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                               "payload=96", "rtph264depay ! h264parse ! avdec_h264")
        self.assertEqual(rc, 0, err)
        self.assertEqual(n, self.video_markers(main))
        dump = os.path.join(self.dev.tmp, "sub.dump")
        sub.dump(dump, channels={0})
        rc, n, err = gst_count(dump, "application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,"
                               "payload=26", "rtpjpegdepay ! jpegdec")
        self.assertEqual(rc, 0, err)
        self.assertEqual(n, self.video_markers(sub))

    def test_broken_connection_rebuilds_the_session(self):
        peer = PushPeer()
        peer.close_after = {0: 40}
        peer.upload_status = "500 Not implemented"  # a refused upload changes nothing
        self.start(peer, ["rtsp://127.0.0.1:%d/ch1-s1", None])
        ok = peer.wait(lambda: len(peer.push_conns()) >= 2 and self.video_markers(peer.push_conns()[1]) >= 10, 60)
        self.assertTrue(ok, self.dev.output()[-3000:])
        first, second = peer.push_conns()[:2]
        # The 3 s pause, from our own close (pusher cannot see it earlier) to
        # the new connection's first request (read late, if at all).
        self.assertGreater(second.requests[0][4] - first.closed_at, 2.9)
        self.assertEqual(second.methods()[:6], ["ANNOUNCE", "PUTCAMCFG", "SETUP", "SETUP", "SETUP", "PLAY"])
        self.assertTrue(starts_key_frame(rtp(second.channel(0)[0])[4]))
        out = self.dev.output()
        self.assertIn("Enter broken state...\r\n", out)
        self.assertIn("PUTCAMCFG answered: RTSP/1.0 500 Not implemented", out)
        self.assertEqual(out.count("End broken state.\r\n"), 2)
        journal = self.dev.journal()
        self.assertGreaterEqual(sum(1 for l in journal if l.startswith("HI_MPI_AVENC_Stop")), 1)
        self.assertGreaterEqual(sum(1 for l in journal if l.startswith("HI_MPI_AVENC_Start")), 2)

    def test_upload_left_unanswered_or_refused_and_stray_answers_change_nothing(self):
        # rivo.exe answers a configuration it took with nothing; a refusal is
        # only logged. SETUP and PLAY get their own answers, the stream plays
        # on one connection, and an error answer of no request of ours (while
        # playing) does not rebuild it. A talk-back output whose decoder could
        # not be made is not announced.
        for status in (None, "400 Bad Request"):
            with self.subTest(upload=status):
                try:
                    self.check_upload_answer(status)
                finally:
                    self.dev.close()
                    if self.peer:
                        self.peer.stop()
                    self.dev = Device()
                    self.peer = None

    def check_upload_answer(self, status):
        peer = PushPeer()
        peer.upload_status = status
        peer.stray_answer_after = {0: 20}
        with open(os.path.join(self.dev.mpp, "faults"), "w") as f:
            f.write("HI_MPI_ADEC_CreateChn 0xA0188001\n")
        self.start(peer, ["rtsp://127.0.0.1:%d/ch1-s1", None], {("PROG_CHN0", "AoEnable"): "1"})
        ok = peer.wait(lambda: peer.push_conns() and self.video_markers(peer.push_conns()[0]) >= 60, 30)
        self.assertTrue(ok, self.dev.output()[-3000:])
        out = self.dev.output()
        self.assertEqual(len(peer.push_conns()), 1, out[-3000:])
        conn = peer.push_conns()[0]
        self.assertEqual(conn.methods()[:6], ["ANNOUNCE", "PUTCAMCFG", "SETUP", "SETUP", "SETUP", "PLAY"])
        self.assertEqual(conn.requests[5][2].get("session"), "7766554433")
        self.assertTrue(starts_key_frame(rtp(conn.channel(0)[0])[4]))
        self.assertIn("a=voiceout:0\r\n", conn.requests[0][3].decode())
        self.assertNotIn("Enter broken state", out)
        if status:
            self.assertIn("PUTCAMCFG answered: RTSP/1.0 400 Bad Request", out)

    def test_frames_the_jpeg_packer_refuses_are_skipped_not_a_back_up(self):
        # An MJPEG picture 290 rows high cannot travel as RTP/JPEG (8-row
        # units): its frames are skipped and counted, the remote push is not
        # taken for backed up (no rate cut) and its audio goes on.
        peer = PushPeer()
        started = time.monotonic()
        self.start(peer, ["rtsp://localhost:%d/ch1-s1", None],
                   {("PROG_CHN0", "VeCfg"): "1", ("PROG_CHN0", "SupportRes"): "CIF,CUSTOM",
                    ("VE_CFG1", "Resolution"): "CUSTOM",
                    ("VE_CFG1", "Width"): "352", ("VE_CFG1", "Height"): "290"})
        ok = peer.wait(lambda: peer.push_conns() and len(peer.push_conns()[0].channel(2)) >= 150, 30)
        self.assertTrue(ok, self.dev.output()[-3000:])
        out = self.dev.output()
        self.assertEqual(peer.push_conns()[0].channel(0), [])
        # Told of in the log once, then at most once every 10 s with the count.
        lines = re.findall(r"JpegPushProc\(\): frame skipped, the packer refuses it \(.+\): (\d+) so far", out)
        self.assertGreaterEqual(len(lines), 1, out[-3000:])
        self.assertEqual(lines[0], "1")
        self.assertLessEqual(len(lines), 1 + int((time.monotonic() - started) // 10))
        self.assertNotIn("AdjustProgBitrate(", out)
        self.assertNotIn("begin drop data", out)
        self.assertEqual(len(peer.push_conns()), 1)

    def test_first_frame_after_every_connect_is_a_key_frame_by_rule(self):
        # An encoder that ignores key frame requests: what it queued after the
        # parameter sets (P frames) is not sent; the stream of every
        # connection, the rebuilt one too, starts at its next key frame.
        peer = PushPeer()
        peer.close_after = {0: 30}
        with open(os.path.join(self.dev.mpp, "faults"), "w") as f:
            f.write("HI_MPI_VENC_RequestIDR 0xA0068003\n")
        self.start(peer, ["rtsp://127.0.0.1:%d/ch1-s1", None])
        ok = peer.wait(lambda: len(peer.push_conns()) >= 2 and self.video_markers(peer.push_conns()[1]) >= 5, 40)
        self.assertTrue(ok, self.dev.output()[-3000:])
        self.assertTrue(any("HI_MPI_VENC_RequestIDR" in l and "(injected)" in l for l in self.dev.journal()))
        for conn in peer.push_conns()[:2]:
            first = [ch for ch, _, _ in conn.frames][0]
            self.assertEqual(first, 0)  # no audio before the video's key frame
            self.assertTrue(starts_key_frame(rtp(conn.channel(0)[0])[4]))

    def test_play_answered_late_costs_no_sound(self):
        # A busy server answers PLAY 1.5 s late. The encoders run meanwhile;
        # what they make is let go, not left to fill their queues (the
        # sound's holds 0.6 s, and a frame lost to it is journalled): the
        # sound then runs on without a gap from its first packet.
        peer = PushPeer()
        peer.play_delay = {0: 1.5}
        self.start(peer, ["rtsp://127.0.0.1:%d/ch1-s1", None])
        ok = peer.wait(lambda: peer.push_conns() and len(peer.push_conns()[0].channel(2)) >= 50, 30)
        self.assertTrue(ok, self.dev.output()[-3000:])
        self.assertEqual([], [l for l in self.dev.journal() if "AENC" in l and "dropped" in l])
        audio = [rtp(p) for p in peer.push_conns()[0].channel(2)]
        for a, b in zip(audio, audio[1:]):
            frames = 1
            while a[4][frames] & 0x80:  # table of contents after the mode request byte
                frames += 1
            self.assertEqual(160 * frames, (b[3] - a[3]) & 0xFFFFFFFF, "a gap after sequence %d" % a[2])

    def test_unanswered_setup_and_play_rebuild_at_once(self):
        peer = PushPeer()
        peer.silent_setup = {0}
        self.start(peer, ["rtsp://127.0.0.1:%d/ch1-s1", None])
        ok = peer.wait(lambda: len(peer.push_conns()) >= 2 and len(peer.push_conns()[1].frames) > 0, 90)
        self.assertTrue(ok, self.dev.output()[-3000:])
        first, second = peer.push_conns()[:2]
        # From our ANNOUNCE answer, sent before pusher's SETUP and its 20 s
        # limit, to the new connection's first request.
        announced = [t for m, t in first.answered if m == "ANNOUNCE"][0]
        waited = second.requests[0][4] - announced
        self.assertGreater(waited, 19.9)
        self.assertLess(waited, 40)  # an upper bound: the rebuild comes at the limit, not later
        self.assertEqual(first.frames, [])  # nothing is pushed before PLAY is answered
        self.assertIn("PLAY not answered within 20 s", self.dev.output())

    def test_register_names_the_stream(self):
        peer = PushPeer()
        peer.register_refusals = 1
        self.start(peer, ["rtsp://127.0.0.1:%d/getname", None])
        ok = peer.wait(lambda: peer.push_conns() and len(peer.push_conns()[0].frames) > 0, 30)
        out = self.dev.output()
        if not ok and "KNet_GetMacAddr" not in out:
            self.fail("cannot run: no eth0 MAC address here")
        self.assertTrue(ok, out[-3000:])
        regs = [c for c in peer.conns if c.methods()[:1] == ["REGISTER"]]
        self.assertEqual(len(regs), 2)  # refused once, retried after 500 ms
        self.assertIn("guid", regs[0].requests[0][2])
        self.assertIn("userauth", regs[0].requests[0][2])
        push = peer.push_conns()[0]
        self.assertEqual(push.requests[0][1], "rtsp://127.0.0.1:%d/cam1001" % peer.port)
        self.assertIn("s=cam1001\r\n", push.requests[0][3].decode())
        self.assertIn("Register server to get name OK(uriname=cam1001).", out)
        self.assertIn("/getname", self.dev.config_text())  # the file keeps it

    def test_sleep_keeps_the_connection_alive_and_wake_restarts_the_clock(self):
        self.start(PushPeer(), ["rtsp://127.0.0.1:%d/ch1-s1", None])
        peer = self.peer
        self.assertTrue(peer.wait(lambda: peer.push_conns() and self.video_markers(peer.push_conns()[0]) >= 25, 30))
        conn = peer.push_conns()[0]
        slept = time.monotonic()  # before the request: the keep-alive's 20 s start later
        peer.send_request(conn, "SLEEP RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: 1\r\n\r\n")
        self.assertTrue(peer.wait(lambda: "Begin sleeping" in self.dev.output(), 20))
        self.assertTrue(peer.wait(lambda: re.search(r"LastVideoTS=(\d+)ms", self.dev.output()), 20))
        last = int(re.search(r"LastVideoTS=(\d+)ms", self.dev.output()).group(1))
        self.assertTrue(peer.wait(lambda: "OPTIONS" in conn.methods(), 60))
        self.assertGreater(time.monotonic() - slept, 17)
        keepalive = [r[4] for r in conn.requests if r[0] == "OPTIONS"][0]
        frozen = len(conn.frames)
        # No media while sleeping: nothing newer than the last video frame
        # before the sleep, and nothing at all once the keep-alive came.
        video = [rtp(p) for ch, p, _ in conn.frames[:frozen] if ch == 0]
        self.assertEqual([v[3] for v in video if (v[3] - last) & 0x80000000 == 0 and v[3] != last], [])
        self.assertEqual([f for f in conn.frames[:frozen] if f[2] > keepalive], [])
        peer.send_request(conn, "WAKE RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: 2\r\n\r\n")
        self.assertTrue(peer.wait(lambda: sum(1 for p in conn.channel(0)[len(video):] if rtp(p)[0]) >= 5, 30))
        after = [rtp(p) for ch, p, _ in conn.frames[frozen:] if ch == 0]
        self.assertLess(after[0][3], 5000)  # stream time starts again at 0
        self.assertTrue(starts_key_frame(after[0][4]))
        self.assertEqual(len(peer.push_conns()), 1)

    def test_backed_up_remote_push_skips_to_a_key_frame_and_lowers_the_rate(self):
        peer = PushPeer(small_rcvbuf=True)
        peer.stall_after = {0: (60, 10)}
        # "localhost" is not the local server's address: the push is remote.
        self.start(peer, ["rtsp://localhost:%d/ch1-s1", None],
                   {("TRANSFER", "MaxThreshold"): "3000", ("TRANSFER", "MinThreshold"): "1000"})
        ok = peer.wait(lambda: peer.push_conns() and peer.push_conns()[0].stalled_at is not None, 30)
        self.assertTrue(ok, self.dev.output()[-3000:])
        conn = peer.push_conns()[0]
        self.assertTrue(peer.wait(lambda: self.video_markers(conn) >= 150, 40), self.dev.output()[-3000:])
        out = self.dev.output()
        self.assertIn("begin drop data", out)
        m = re.search(r"AdjustProgBitrate\(FPS=(\d+), Bitrate=(\d+)\)", out)
        self.assertIsNotNone(m, out[-3000:])
        self.assertEqual((int(m.group(1)), int(m.group(2))), (24, 768 - 768 // 16))
        # After the gap in the numbering, video goes on with a key frame.
        video = [rtp(p) for p in conn.channel(0)]
        gaps = [i for i in range(1, len(video)) if (video[i][2] - video[i - 1][2]) & 0xFFFF != 1]
        self.assertTrue(gaps)
        self.assertTrue(starts_key_frame(video[gaps[0]][4]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
