#!/usr/bin/python3
"""RTP of every recorded codec into `rvftool rtp-rec`, and `rvftool export`
decoded by ffprobe / ffmpeg: H.264 704x576 and MJPEG 4:2:0 and 4:2:2 sent by
ffmpeg (-f rtp -sdp_file), PCMU sent by ffmpeg under an SDP written here
(static type 0, no rtpmap) with its tracks on one time line, AMR-NB, AMR-WB and RTP/JPEG with Q factors and
restart markers built here (what ffmpeg cannot send). Fails when rvftool,
ffmpeg or cjpeg is missing."""
import glob
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import rvf  # noqa: E402
from needs import needs  # noqa: E402

HAVE = os.access(rvf.RVFTOOL, os.X_OK) and shutil.which("ffmpeg") and shutil.which("ffprobe")


def ffmpeg(*args, timeout=180):
    # stdout: ffmpeg prints the SDP of RTP outputs there.
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args), check=True, timeout=timeout,
                   stdout=subprocess.DEVNULL)


def frame_md5s(*input_args):
    """md5 of every decoded frame."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + list(input_args) + ["-f", "framemd5", "-"],
                       capture_output=True, text=True, timeout=120, check=True)
    return [line.split(",")[-1].strip() for line in r.stdout.splitlines() if line and not line.startswith("#")]


SESSION = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"


@needs(HAVE, "rvftool, ffmpeg or ffprobe missing")
class RtpRecording(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rvf-rtp-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def record(self, sdp_text, send, name="rec.rvf"):
        """rtp-rec on the SDP while send() runs; the finished file and its export."""
        sdp = self.path(name + ".sdp")
        with open(sdp, "w") as f:
            f.write(sdp_text)
        out = self.path(name)
        # Datagrams sent before the stop are read: rtp-rec empties its sockets
        # when it stops.
        rec = rvf.Recorder(sdp, out)
        try:
            send()
        finally:
            self.assertEqual(0, rec.stop(), rec.output())
        self.assertIn("finished", rec.output())
        self.assertIn("ok", rvf.rvftool("dump", out).stdout)
        exp = self.path(name + ".export")
        rvf.rvftool("export", out, exp)
        return rvf.Rvf(out), exp

    def ffmpeg_sdp(self, *args):
        """The SDP ffmpeg writes for these output arguments (a short run into
        ports nobody reads yet)."""
        sdp = self.path("ffmpeg.sdp")
        ffmpeg(*(list(args[:-1]) + ["-frames:v", "1", args[-1], "-sdp_file", sdp]))
        with open(sdp) as f:
            return f.read()

    def test_h264_704x576_from_ffmpeg(self):
        clip = self.path("clip.h264")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=704x576:rate=25", "-t", "3", "-c:v", "libx264", "-preset",
               "ultrafast", "-g", "25", "-x264-params", "repeat-headers=1", "-f", "h264", clip)
        sent = rvf.ffprobe_frames(clip)[0]
        (port,) = rvf.free_udp_pairs(1)
        url = "rtp://127.0.0.1:%d" % port
        sdp = self.ffmpeg_sdp("-i", clip, "-c", "copy", "-f", "rtp", url)
        self.assertIn("H264/90000", sdp)
        f, exp = self.record(sdp, lambda: ffmpeg("-re", "-i", clip, "-c", "copy", "-f", "rtp", url))
        frames, width, height = rvf.ffprobe_frames(os.path.join(exp, "video.h264"))
        self.assertGreaterEqual(frames, sent - 1)
        self.assertEqual(("704", "576"), (width, height))
        self.assertEqual(frames, len(f.records))
        keys = [r for r in f.records if r[1]]
        self.assertGreaterEqual(len(keys), 2)
        for _, key, _, payload in f.records:
            self.assertEqual(key, rvf.nal_units(payload)[0][0] & 0x1F == 7)
        self.assertEqual(0, f.records[0][2])
        # 25 frames a second on the RTP clock.
        self.assertAlmostEqual(40 * (len(f.records) - 1), f.records[-1][2], delta=2)

    def test_mjpeg_420_and_422_from_ffmpeg(self):
        # 4:2:0 from ffmpeg's encoder (one table for all components); 4:2:2 from
        # libjpeg (luma 2x1, as RTP/JPEG type 0 wants it).
        if not shutil.which("cjpeg"):
            self.fail("cannot run: cjpeg missing")
        avi = self.path("420.avi")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-frames:v", "25", "-pix_fmt", "yuvj420p",
               "-c:v", "mjpeg", "-huffman", "default", "-q:v", "4", "-f", "avi", avi)
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-frames:v", "25", "-f", "image2", "-c:v", "ppm",
               self.path("p%03d.ppm"))
        for ppm in sorted(glob.glob(self.path("p*.ppm"))):
            with open(ppm[:-4] + ".jpg", "wb") as out:
                subprocess.run(["cjpeg", "-quality", "75", "-sample", "2x1", ppm], stdout=out, check=True)
        for pix, source in (("yuvj420p", ["-i", avi]),
                            ("yuvj422p", ["-f", "image2", "-framerate", "25", "-i", self.path("p%03d.jpg")])):
            with self.subTest(pix_fmt=pix):
                (port,) = rvf.free_udp_pairs(1)
                url = "rtp://127.0.0.1:%d" % port
                sdp = self.ffmpeg_sdp(*(source + ["-c", "copy", "-f", "rtp", url]))
                f, exp = self.record(sdp, lambda: ffmpeg(*(["-re"] + source + ["-c", "copy", "-f", "rtp", url])),
                                     name=pix + ".rvf")
                jpgs = sorted(glob.glob(os.path.join(exp, "jpeg", "*.jpg")))
                self.assertGreaterEqual(len(jpgs), 24)
                self.assertTrue(all(r[1] for r in f.records))
                for jpg in jpgs:
                    self.assertEqual((1, "352", "288"), rvf.ffprobe_frames(jpg), jpg)
                got = frame_md5s("-f", "image2", "-i", os.path.join(exp, "jpeg", "%06d.jpg"))
                want = frame_md5s(*source)
                self.assertEqual(pix, subprocess.run(
                    ["ffprobe", "-v", "error", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0", jpgs[0]],
                    capture_output=True, text=True).stdout.strip())
                # The pictures are the ones sent, pixel for pixel.
                start = want.index(got[0])
                self.assertEqual(want[start:start + len(got)], got)

    def test_pcmu_under_a_written_sdp(self):
        clip = self.path("clip.h264")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "3", "-c:v", "libx264", "-preset",
               "ultrafast", "-g", "25", "-x264-params", "repeat-headers=1", "-f", "h264", clip)
        sine = "sine=frequency=440:sample_rate=8000:duration=3"
        ref = self.path("ref.ul")
        ffmpeg("-f", "lavfi", "-i", sine, "-c:a", "pcm_mulaw", "-f", "mulaw", ref)
        video, audio = rvf.free_udp_pairs(2)
        sdp = SESSION + ("m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                         "m=audio %d RTP/AVP 0\r\n" % (video, audio))
        f, exp = self.record(sdp, lambda: ffmpeg(
            "-re", "-i", clip, "-re", "-f", "lavfi", "-i", sine, "-map", "0:v", "-c:v", "copy", "-f", "rtp",
            "rtp://127.0.0.1:%d" % video, "-map", "1:a", "-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1", "-f", "rtp",
            "rtp://127.0.0.1:%d" % audio))
        with open(os.path.join(exp, "audio.ul"), "rb") as a, open(ref, "rb") as b:
            got, want = a.read(), b.read()
        self.assertGreater(len(got), 8000 * 2)
        start = want.find(got[:400])
        self.assertGreaterEqual(start, 0)
        self.assertEqual(want[start:start + len(got)], got)  # nothing lost, nothing twice
        r = subprocess.run(["ffprobe", "-v", "error", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-show_entries",
                            "format=duration", "-of", "csv=p=0", os.path.join(exp, "audio.ul")],
                           capture_output=True, text=True, check=True)
        self.assertAlmostEqual(len(got) / 8000.0, float(r.stdout), delta=0.01)
        self.assertGreater(sum(1 for r in f.records if r[0] == "a"), 10)
        # ffmpeg starts each RTP stream at a random timestamp: the records are
        # on one time line all the same. The video begins at its first frame
        # (time 0); each audio record where its first sample was sent, up to
        # one packet (1024 samples, 128 ms) later: ffmpeg's first sender report
        # stamps the audio when its first packet leaves, once it is full. A
        # busy machine holds ffmpeg's sends back (once 73 ms past the packet):
        # later is allowed more slack; streams on two time lines are seconds
        # apart.
        self.assertEqual(("v", True, 0), f.records[0][:3])
        at = start
        for chan, _, t, payload in f.records:
            if chan == "a":
                self.assertGreaterEqual(t, at / 8.0 - 40, "audio sample %d" % at)
                self.assertLessEqual(t, at / 8.0 + 128 + 400, "audio sample %d" % at)
                at += len(payload)
        self.assertLess(f.h["duration"], 3500)

    def h264_frames(self, count=2):
        clip = self.path("small.h264")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", str(count), "-c:v", "libx264",
               "-preset", "ultrafast", "-g", "25", "-x264-params", "repeat-headers=1", "-f", "h264", clip)
        with open(clip, "rb") as f:
            nals = rvf.split_annexb(f.read())
        frames, cur = [], []
        for nal in nals:
            t = nal[0] & 0x1F
            if t in (1, 5) and cur and any(n[0] & 0x1F in (1, 5) for n in cur):
                frames.append(cur)
                cur = []
            cur.append(nal)
        frames.append(cur)
        return frames

    def send_udp(self, port, packets):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for p in packets:
                s.sendto(p, ("127.0.0.1", port))

    def test_amr_nb_and_wb_built_here(self):
        rng = random.Random(7)
        frames = self.h264_frames()
        cases = (
            # name, rtpmap, ToC runs (entry bytes per packet), sizes by type, file, magic
            ("nb", "AMR/8000/1", [[0x3C], [0xBC, 0x3C], [0xFC, 0x3C], [0x7C], [0xBC, 0xB4, 0x3C], [0x04]],
             {7: 32, 6: 27, 0: 13}, "audio.amr", b"#!AMR\n"),
            ("wb", "AMR-WB/16000/1", [[0x44], [0xC4, 0x14], [0xFC, 0x44], [0x7C], [0x94, 0xC4, 0x0C]],
             {8: 61, 2: 33, 1: 24}, "audio.awb", b"#!AMR-WB\n"),
        )
        for name, rtpmap, runs, sizes, out_name, magic in cases:
            with self.subTest(codec=name):
                video, audio = rvf.free_udp_pairs(2)
                sdp = SESSION + ("m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                 "m=audio %d RTP/AVP 97\r\na=rtpmap:97 %s\r\na=fmtp:97 octet-align=1\r\n"
                                 % (video, audio, rtpmap))
                stored = []

                def send():
                    key, seq = rvf.h264_packets(frames[0], 100, 9000)
                    self.send_udp(video, key)
                    packets, ts = [], 160
                    for k, toc in enumerate(runs):
                        body = b""
                        for entry in toc:
                            ft = (entry >> 3) & 0x0F
                            if ft == 15:
                                continue
                            data = bytes(rng.randrange(256) for _ in range(sizes[ft] - 1))
                            body += data
                            stored.append(bytes([entry & 0x7C]) + data)
                        packets.append(rvf.rtp(k, ts, True, 97, bytes([0xF0] + toc) + body, ssrc=99))
                        ts += 160 * len(toc)
                    self.send_udp(audio, packets)
                    rest, _ = rvf.h264_packets(frames[1], seq, 9000 + 3600)
                    self.send_udp(video, rest)

                f, exp = self.record(sdp, send, name=name + ".rvf")
                with open(os.path.join(exp, out_name), "rb") as a:
                    self.assertEqual(magic + b"".join(stored), a.read())
                r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                    "stream=nb_read_frames,codec_name", "-of", "default=nw=1",
                                    os.path.join(exp, out_name)], capture_output=True, text=True, timeout=60)
                self.assertEqual("", r.stderr.strip())
                self.assertIn("nb_read_frames=%d" % len(stored), r.stdout)
                self.assertIn("codec_name=amr_%s" % name, r.stdout)

    def test_rtp_jpeg_with_q_factors_and_restart_markers(self):
        if not shutil.which("cjpeg"):
            self.fail("cannot run: cjpeg missing")
        ppm = self.path("pic.ppm")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", "-c:v", "ppm", ppm)
        # (cjpeg arguments, RTP/JPEG type, Q): the receiver rebuilds the tables from Q alone.
        shots = [(["-quality", "50", "-sample", "2x2"], 1, 50),
                 (["-quality", "50", "-sample", "2x2", "-restart", "1"], 65, 50),
                 (["-quality", "80", "-sample", "2x1", "-restart", "3B"], 64, 80),
                 (["-quality", "25", "-sample", "2x1"], 0, 25)]
        jpegs = []
        for k, (args, _, _) in enumerate(shots):
            path = self.path("shot%d.jpg" % k)
            with open(path, "wb") as out:
                subprocess.run(["cjpeg"] + args + [ppm], stdout=out, check=True)
            with open(path, "rb") as f:
                jpegs.append((path, f.read()))
        (port,) = rvf.free_udp_pairs(1)

        def scan_and_dri(data):
            at, dri = 2, 0
            while data[at] == 0xFF:
                marker, length = data[at + 1], int.from_bytes(data[at + 2:at + 4], "big")
                if marker == 0xDD:
                    dri = int.from_bytes(data[at + 4:at + 6], "big")
                if marker == 0xDA:
                    end = data.rindex(b"\xff\xd9")
                    return data[at + 2 + length:end], dri
                at += 2 + length
            raise AssertionError("no scan")

        def send():
            packets, seq = [], 0
            for k, ((_, data), (_, jtype, q)) in enumerate(zip(jpegs, shots)):
                scan, dri = scan_and_dri(data)
                self.assertEqual(jtype >= 64, dri > 0)
                for at in range(0, len(scan), 1000):
                    head = bytes([0, at >> 16 & 0xFF, at >> 8 & 0xFF, at & 0xFF, jtype, q, 320 // 8, 240 // 8])
                    if jtype >= 64:
                        head += bytes([dri >> 8, dri & 0xFF, 0xFF, 0xFF])
                    piece = scan[at:at + 1000]
                    packets.append(rvf.rtp(seq, 3600 * k, at + 1000 >= len(scan), 26, head + piece))
                    seq += 1
            self.send_udp(port, packets)

        f, exp = self.record(SESSION + "m=video %d RTP/AVP 26\r\n" % port, send, name="jpeg.rvf")
        got = sorted(glob.glob(os.path.join(exp, "jpeg", "*.jpg")))
        self.assertEqual(len(shots), len(got))
        for (path, _), jpg in zip(jpegs, got):
            self.assertEqual((1, "320", "240"), rvf.ffprobe_frames(jpg))
            self.assertEqual(frame_md5s("-i", path), frame_md5s("-i", jpg), path)


if __name__ == "__main__":
    unittest.main()
