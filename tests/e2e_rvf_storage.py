#!/usr/bin/python3
"""Recording storage on a real file system that fills up: a 20 MiB tmpfs in a
private mount namespace (unshare -rm). `rvftool reserve` frees the oldest date
folders first (df agrees) and keeps a folder where a writer in another process
is recording; `rvftool fixtemp` repairs a 70000-byte leftover (dump clean),
deletes a 100-byte one and leaves the live writer's file alone, which that
writer then finishes. Skips with a message when namespaces are not permitted."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import rvf  # noqa: E402
from needs import needs  # noqa: E402

INSIDE = os.environ.get("RVF_STORAGE_INSIDE") == "1"
MIB = 1 << 20


def df_available(path):
    out = subprocess.run(["df", "-B1", "--output=avail", path], capture_output=True, text=True, check=True).stdout
    return int(out.split()[-1])


def leftover_of(finished, size):
    """The first size bytes of a finished file as a power loss leaves them: the
    head as written at the start (no counts, empty index, no range line)."""
    with open(finished, "rb") as f:
        data = bytearray(f.read()[:size])
    h = dict(zip(rvf.FIELDS, rvf.HEADER.unpack_from(data, 0)))
    h.update(duration=0, video=0, keys=0, interval=1, text=0, user=0)
    rvf.HEADER.pack_into(data, 0, *[h[k] for k in rvf.FIELDS])
    at = h["header_size"]
    data[at:at + h["idx_size"]] = bytes(h["idx_size"])
    at += h["idx_size"]
    sdp = bytes(data[at:at + h["sdp_size"]]).split(b"\0", 1)[0]
    sdp = b"".join(line for line in sdp.splitlines(True) if not line.startswith(b"a=range:"))
    data[at:at + h["sdp_size"]] = sdp.ljust(h["sdp_size"], b"\0")
    return bytes(data)


@needs(INSIDE, "runs inside its own mount namespace")
class Storage(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="rvf-storage-")
        self.sd = os.path.join(self.root, "mnt", "sd")
        os.makedirs(self.sd)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", self.sd], check=True)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(subprocess.run, ["umount", self.sd])
        self.env = dict(os.environ, DEVICE_ROOT=self.root)
        self.recorders = []
        self.addCleanup(lambda: [r.stop() for r in self.recorders])

    def host(self, dev):
        return self.root + dev

    def put(self, dev, size):
        os.makedirs(os.path.dirname(self.host(dev)), exist_ok=True)
        with open(self.host(dev), "wb") as f:
            f.write(b"\x55" * size)

    def live_writer(self, dev_out, port):
        """rvftool rtp-rec recording into dev_out: a writer in another process."""
        sdp = "/sdp/%d.sdp" % port
        os.makedirs(self.host("/sdp"), exist_ok=True)
        with open(self.host(sdp), "w") as f:
            f.write("v=0\r\ns=live\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" % port)
        os.makedirs(os.path.dirname(self.host(dev_out)), exist_ok=True)
        rec = rvf.Recorder(sdp, dev_out, env=self.env)
        self.recorders.append(rec)
        return rec

    def test_reserve_frees_oldest_folders_and_keeps_the_live_one(self):
        prog = "/mnt/sd/ch1-s1"
        (port,) = rvf.free_udp_pairs(1)
        rec = self.live_writer(prog + "/20240101/M000000.rvf", port)
        self.put(prog + "/20240101/S000000.rvf", 2 * MIB)
        for day in ("20240102", "20240103", "20240104"):
            for i in range(3):
                self.put("%s/%s/S00000%d.rvf" % (prog, day, i), MIB)
        self.put("/mnt/sd/other/fill.bin", 5 * MIB)
        self.assertLess(df_available(self.sd), 5 * MIB)

        rvf.rvftool("reserve", "/mnt/sd", "ch1-s1", 10, env=self.env)
        self.assertGreaterEqual(df_available(self.sd), 10 * MIB)
        left = sorted(os.listdir(self.host(prog)))
        self.assertEqual(["20240101", "20240104"], left)
        self.assertEqual(3, len(os.listdir(self.host(prog + "/20240104"))))
        self.assertEqual(["M000000.rvf.tm!", "S000000.rvf"], sorted(os.listdir(self.host(prog + "/20240101"))))

        # More than the other folders hold: the live folder is still not emptied.
        r = rvf.rvftool("reserve", "/mnt/sd", "ch1-s1", 15, env=self.env, check=False)
        self.assertEqual(1, r.returncode, r.stdout + r.stderr)
        self.assertEqual(["20240101"], sorted(os.listdir(self.host(prog))))
        self.assertEqual(["M000000.rvf.tm!", "S000000.rvf"], sorted(os.listdir(self.host(prog + "/20240101"))))
        self.assertEqual(0, rec.stop(), rec.output())
        self.assertTrue(os.path.exists(self.host(prog + "/20240101/M000000.rvf")))

    def test_fixtemp_repairs_deletes_and_leaves_live_files(self):
        clip = os.path.join(self.root, "clip.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                        "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-x264-params",
                        "repeat-headers=1", "-f", "h264", clip], check=True, timeout=120)
        rvf.rvftool("write-h264", clip, "/full.rvf", env=self.env)
        day = "/mnt/sd/ch2-s1/20240105"
        os.makedirs(self.host(day))
        with open(self.host(day + "/x.rvf.tm!"), "wb") as f:
            f.write(leftover_of(self.host("/full.rvf"), 70000))
        self.put(day + "/y.rvf.tm!", 100)
        (port,) = rvf.free_udp_pairs(1)
        rec = self.live_writer(day + "/live.rvf", port)
        self.assertLess(os.path.getsize(self.host(day + "/live.rvf.tm!")), 65536)

        rvf.rvftool("fixtemp", "/mnt/sd", env=self.env)
        self.assertEqual(["live.rvf.tm!", "x.rvf"], sorted(os.listdir(self.host(day))))
        r = rvf.rvftool("dump", day + "/x.rvf", env=self.env)
        self.assertIn("\nok\n", r.stdout)
        full, fixed = rvf.Rvf(self.host("/full.rvf")), rvf.Rvf(self.host(day + "/x.rvf"))
        self.assertTrue(fixed.whole)
        self.assertLess(fixed.size, 70000)  # the record the power loss cut is gone
        self.assertEqual(full.records[:len(fixed.records)], fixed.records)
        self.assertEqual(sum(1 for r in fixed.records if r[1]), fixed.h["keys"])
        self.assertEqual(fixed.records[-1][2], fixed.h["duration"])
        self.assertIn("a=range:npt=0-%d.%03d\r\nm=video" % divmod(fixed.h["duration"], 1000), fixed.sdp)

        # The live writer goes on and finishes its own file.
        with open(clip, "rb") as f:
            nals = rvf.split_annexb(f.read())
        idr = next(i for i, n in enumerate(nals) if n[0] & 0x1F == 5)
        packets, _ = rvf.h264_packets(nals[:idr + 1], 1, 90000)  # the first frame
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for p in packets:
                s.sendto(p, ("127.0.0.1", port))
        self.assertEqual(0, rec.stop(), rec.output())
        self.assertEqual(["live.rvf", "x.rvf"], sorted(os.listdir(self.host(day))))
        live = rvf.Rvf(self.host(day + "/live.rvf"))
        self.assertEqual(1, len(live.records))
        self.assertIn("\nok\n", rvf.rvftool("dump", day + "/live.rvf", env=self.env).stdout)


def main():
    if INSIDE:
        unittest.main()
        return
    if not (os.access(rvf.RVFTOOL, os.X_OK) and shutil.which("unshare") and shutil.which("ffmpeg")):
        print("FAILED: cannot run: rvftool, unshare or ffmpeg missing")
        sys.exit(1)
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print("FAILED: cannot run: a private mount namespace with tmpfs is not permitted here (%s)" % probe.stderr.strip())
        sys.exit(1)
    env = dict(os.environ, RVF_STORAGE_INSIDE="1")
    r = subprocess.run(["unshare", "-rm", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
