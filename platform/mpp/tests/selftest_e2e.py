#!/usr/bin/python3
"""End-to-end test of the media platform stand-in: runs mpp-selftest and
checks its output with real decoders (ffprobe/ffmpeg, sox).

Usage: selftest_e2e.py PATH-TO-mpp-selftest
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SELFTEST = sys.argv[1]
SECONDS = 6
NALU = 6000
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
    else:
        print("ok:", what)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def ffprobe(path, extra=()):
    r = run(["ffprobe", "-v", "error", *extra, "-count_frames", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames,sample_rate,profile",
             "-of", "default=nw=1", path])
    return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)


def rough_hz(wav):
    r = run(["sox", wav, "-n", "stat"])
    m = re.search(r"Rough\s+frequency:\s+(\d+)", r.stderr)
    return int(m.group(1)) if m else -1


def nal_units(data):
    """NAL units of an Annex B stream, each with its start code."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x00\x01", data)]
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]


def access_units(nals):
    """Groups NAL units into pictures: a picture starts with SPS/PPS/SEI or
    with a slice whose first_mb_in_slice is 0 (first bit of ue(v) set)."""
    aus, cur, seen_slice = [], [], False
    for n in nals:
        t = n[4] & 0x1F
        new = (t in (6, 7, 8, 9) and seen_slice) or \
              (t in (1, 5) and seen_slice and (n[5] & 0x80))
        if new:
            aus.append(cur)
            cur, seen_slice = [], False
        cur.append(n)
        if t in (1, 5):
            seen_slice = True
    if cur:
        aus.append(cur)
    return aus


def jpeg_markers(pic):
    """Markers of the header segments up to SOS: list of (code, length, body)."""
    out, i = [], 2
    while i + 4 <= len(pic) and pic[i] == 0xFF:
        code, length = pic[i + 1], (pic[i + 2] << 8) | pic[i + 3]
        out.append((code, length, pic[i + 4:i + 2 + length]))
        if code == 0xDA:
            break
        i += 2 + length
    return out


def check_jpeg(pic, name):
    marks = jpeg_markers(pic)
    dqt = [m for m in marks if m[0] == 0xDB]
    ok = (pic[:2] == b"\xff\xd8" and pic[-2:] == b"\xff\xd9" and len(dqt) == 1 and
          dqt[0][1] == 132 and dqt[0][2][0] == 0 and dqt[0][2][65] == 1 and
          not any(m[0] == 0xDD for m in marks) and
          any(m[0] == 0xC0 for m in marks) and not any(m[0] in (0xC1, 0xC2) for m in marks))
    sof = [m for m in marks if m[0] == 0xC0]
    if sof:
        body = sof[0][2]
        ok = ok and body[5] == 3 and body[7] == 0x22 and body[10] == 0x11 and body[13] == 0x11
    scan = pic[marks[-1][1] + 2 + sum(m[1] + 2 for m in marks[:-1]) + 2:] if marks else b""
    ok = ok and not re.search(b"\xff[\xd0-\xd7]", scan)
    return ok


def main():
    work = tempfile.mkdtemp(prefix="mpp_selftest_")
    try:
        env = dict(os.environ, MPP_SIM_DIR=work)
        # Motion in the watched area (100,100 300x200) of encoder channel 0.
        with open(os.path.join(work, "control"), "w") as f:
            f.write("motion 0 150 150 60 60 on\n")
        r = run([SELFTEST, "-o", work, "-t", str(SECONDS), "--nalu", str(NALU)], env=env)
        print(r.stdout)
        print(r.stderr, file=sys.stderr)
        check(r.returncode == 0, "self-test runs without a failed call")
        stats = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        stats = {k: int(v) for k, v in stats.items() if v.lstrip("-").isdigit()}

        # H.264: size, frame count, SPS+PPS before every IDR, IDR on request,
        # the slice-size limit.
        h264 = os.path.join(work, "out.h264")
        p = ffprobe(h264)
        check(p.get("codec_name") == "h264" and p.get("width") == "1280" and
              p.get("height") == "720", "h264 1280x720 (%s)" % p)
        frames = int(p.get("nb_read_frames", 0))
        # Never faster than the configured 25 fps, and every picture the pump
        # took is in the file. Fewer pictures per second is what a busy machine
        # gives (the simulated input skips what its encoder missed): the rate
        # itself is a benchmark, not a test.
        run_s = stats.get("run_ms", SECONDS * 1000) / 1000.0
        check(25 <= frames <= 1.1 * 25 * run_s + 1, "h264 frame count %d in %.1f s" % (frames, run_s))
        check(stats.get("h264_frames") == frames, "pictures pumped %s ~ decoded %d" % (stats.get("h264_frames"), frames))
        nals = nal_units(open(h264, "rb").read())
        aus = access_units(nals)
        check(abs(len(aus) - frames) <= 1, "pictures in the stream %d ~ decoded %d" % (len(aus), frames))
        idr = [i for i, au in enumerate(aus) if any(n[4] & 0x1F == 5 for n in au)]
        check(len(idr) >= 2 and idr[0] == 0, "IDR first and again later: %s" % idr)
        check(all([n[4] & 0x1F for n in aus[i][:2]] == [7, 8] for i in idr),
              "SPS and PPS lead every IDR")
        req = stats.get("idr_request_frame", -1)
        check(req > 0 and any(req <= i <= req + 2 for i in idr),
              "IDR right after the request at picture %d: %s" % (req, idr))
        check(max(len(n) for n in nals) <= NALU, "NAL units within %d bytes" % NALU)
        check(any(sum(1 for n in au if n[4] & 0x1F in (1, 5)) > 1 for au in aus),
              "pictures of several slices")
        check(stats.get("h264_bad_start_codes", 1) == 0 and stats.get("pts_backwards", 1) == 0,
              "4-byte start codes and rising time stamps in every pack")
        dec = run(["ffmpeg", "-v", "error", "-i", h264, "-f", "null", "-"])
        check(dec.returncode == 0 and not dec.stderr.strip(), "h264 decodes cleanly")

        # MJPEG and the snapshot.
        mjpeg = os.path.join(work, "out.mjpeg")
        p = ffprobe(mjpeg)
        check(p.get("codec_name") == "mjpeg" and p.get("width") == "704" and
              p.get("height") == "576", "mjpeg 704x576 (%s)" % p)
        data = open(mjpeg, "rb").read()
        pics = [b"\xff\xd8" + x for x in data.split(b"\xff\xd8")[1:]]
        check(10 <= len(pics) <= 1.1 * 10 * run_s + 1 and len(pics) == stats.get("mjpeg_frames"),
              "mjpeg pictures %d (pumped %s)" % (len(pics), stats.get("mjpeg_frames")))
        check(all(check_jpeg(x, "mjpeg") for x in pics),
              "every mjpeg picture: one DQT with both tables, baseline 4:2:0, no DRI/RST")
        snap = os.path.join(work, "snap.jpg")
        p = ffprobe(snap)
        check(p.get("codec_name") == "mjpeg" and p.get("width") == "1280" and
              p.get("profile") == "Baseline", "snapshot 1280x720 baseline (%s)" % p)
        check(check_jpeg(open(snap, "rb").read(), "snap"),
              "snapshot: one DQT with both tables, baseline 4:2:0, no DRI/RST")

        # Audio: AMR-NB at 8 kHz with the 1 kHz tone of input 0-0, mu-law
        # with the 800 Hz tone of input 1-1, and the talk-back WAV.
        amr = os.path.join(work, "out.amr")
        check(open(amr, "rb").read(6) == b"#!AMR\n", "AMR file magic")
        p = ffprobe(amr)
        check(p.get("codec_name") == "amr_nb" and p.get("sample_rate") == "8000", "amr_nb 8 kHz")
        wav = os.path.join(work, "amr.wav")
        run(["ffmpeg", "-v", "error", "-y", "-i", amr, wav])
        hz = rough_hz(wav)
        check(abs(hz - 1000) <= 60, "AMR tone %d Hz ~ 1000" % hz)
        ul = os.path.join(work, "out.ul")
        p = ffprobe(ul, ("-f", "mulaw", "-ar", "8000", "-ac", "1"))
        check(p.get("codec_name") == "pcm_mulaw", "raw file reads as pcm_mulaw")
        wav = os.path.join(work, "ul.wav")
        run(["ffmpeg", "-v", "error", "-y", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", ul, wav])
        hz = rough_hz(wav)
        check(abs(hz - 800) <= 60, "G.711 tone %d Hz ~ 800" % hz)
        ao = os.path.join(work, "ao0-0.wav")
        rate = run(["sox", "--i", "-r", ao]).stdout.strip()
        dur = float(run(["sox", "--i", "-D", ao]).stdout.strip() or 0)
        check(rate == "8000" and 1 <= dur <= run_s + 0.5,  # shorter when the machine is starved
              "AO WAV 8 kHz of %.2f s" % dur)
        hz = rough_hz(ao)
        check(abs(hz - 1000) <= 60, "talk-back tone %d Hz ~ 1000" % hz)

        # Journal and motion.
        journal = open(os.path.join(work, "journal.log")).read()
        check("HI_MPI_VB_SetConf u32MaxPoolCnt=128 astCommPool[0]=1382400x16 "
              "astCommPool[1]=152064x32 astCommPool[2]=41472x32 -> 0x0" in journal,
              "journal shows the buffer pools")
        check("HI_MPI_VENC_RequestIDR VeChn=0 -> 0x0" in journal, "journal shows the IDR request")
        check(stats.get("motion_reports", 0) >= 1 and "event md report venc_chn=0 area_id=0" in journal,
              "motion from the control file is reported (%d)" % stats.get("motion_reports", 0))

        # An injected failure: the call returns the code and set-up stops.
        os.unlink(os.path.join(work, "journal.log"))
        with open(os.path.join(work, "faults"), "w") as f:
            f.write("HI_MPI_VENC_CreateChn 0xA0068003\n")
        r = run([SELFTEST, "-o", work, "-t", "2"], env=env)
        journal = open(os.path.join(work, "journal.log")).read()
        check(r.returncode != 0 and "HI_MPI_VENC_CreateChn" in r.stderr and "0xa0068003" in r.stderr,
              "injected failure reaches the caller: %r" % r.stderr.strip())
        check(re.search(r"^HI_MPI_VENC_CreateChn VeChn=0 .* -> 0xa0068003 \(injected\)$", journal, re.M)
              is not None, "injected failure is journalled with its code")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
