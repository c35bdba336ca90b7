#!/usr/bin/python3
"""CPU cost of one live program: pusher pushing ch1-s1 (H.264 + AMR) to
rivo.exe, with no viewer and with one RTSP viewer (TCP interleaved), at each
encoder size. The simulated platform's encoders run inside pusher's process,
so pusher's CPU is split by thread (/proc/<pid>/task/*/stat over the window):
the platform's workers (named mpp-venc<n>, mpp-aenc<n>, mpp-md), and pusher's
own threads, told apart by the tids pusher prints: "Program(tid=)" (the push
thread: encoder reads, packing), "RtspThreadProc(tid=)" (the push
connection), "main(tid=)". rivo.exe's CPU is taken over the same window.
Figures are % of one core.

    bench/pusher_cpu_bench.py [--build DIR] [--seconds 20] [--size 640x480,1280x720] [--md]

With --md every size runs twice with both default programs (ch1-s1 and ch1-s2)
pushed and motion over all pictures from the simulator's control file (drawn
into them, so both runs encode the same pictures): without motion detection,
then with alarms on and two areas on each program (the detector reports all
along); the last column compares pusher's CPU.

Not a pass/fail test. Needs /usr/bin/python3; pusher and rivo.exe built."""
import argparse
import os
import re
import sys
import threading
import time

import livekit

HERE = os.path.dirname(os.path.abspath(__file__))
HZ = os.sysconf("SC_CLK_TCK")


def ticks(path):
    """(utime + stime in clock ticks, thread name) of a /proc stat file."""
    with open(path) as f:
        text = f.read()
    fields = text.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12]), text[text.index("(") + 1:text.rindex(")")]


def threads(pid):
    """{tid: (ticks, name)} of a process's live threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            out[int(tid)] = ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile
    return out


def roles(output):
    """{tid: role} of pusher's own threads, from what it prints."""
    found = {}
    for pattern, role in ((r"main\(tid=(\d+)\)", "main"), (r"Program\(tid=(\d+)\)", "push"),
                          (r"RtspThreadProc\(tid=(\d+)\)", "rtsp client")):
        for tid in re.findall(pattern, output):
            found[int(tid)] = role
    return found


def window(dev, seconds):
    """CPU % per group over `seconds`: pusher total and by thread, rivo.exe."""
    pid, rivo = dev.pusher_pid(), dev.rivo.pid
    t0, p0, r0, th0 = time.monotonic(), ticks("/proc/%d/stat" % pid)[0], ticks("/proc/%d/stat" % rivo)[0], \
        threads(pid)
    time.sleep(seconds)
    t1, p1, r1, th1 = time.monotonic(), ticks("/proc/%d/stat" % pid)[0], ticks("/proc/%d/stat" % rivo)[0], \
        threads(pid)
    scale = 100.0 / HZ / (t1 - t0)
    role = roles(dev.pusher_output())
    groups = {}
    for tid, (n, name) in th1.items():
        used = n - th0.get(tid, (0, name))[0]
        if name.startswith("mpp-"):
            key = re.sub(r"\d+$", "", name)
        else:
            key = role.get(tid, "other")
        groups[key] = groups.get(key, 0.0) + used * scale
    # Threads that ended inside the window are only in the process total.
    return dict(total=(p1 - p0) * scale, rivo=(r1 - r0) * scale, groups=groups, threads=len(th1))


def view(url, seconds, got):
    """Plays url for `seconds`; got["bytes"] counts the video channel's."""
    viewer = livekit.Viewer(url)
    for _, channel, pkt in viewer.packets(seconds):
        if channel == 0:
            got["bytes"] = got.get("bytes", 0) + len(pkt)
    viewer.close()


def md_changes(on):
    """Both default programs; with on, alarms and two watched areas each."""
    changes = {("PROG_CHN1", "ProgEnable"): "1"}
    if on:
        changes[("ALARM", "AlarmEnable")] = "1"
        for section in ("PROG_CHN0", "PROG_CHN1"):
            changes.update({(section, "MDEnable"): "1", (section, "MDCount"): "2",
                            (section, "MDArea0"): "0,0,64,64", (section, "MDArea1"): "100,100,120,90"})
    return changes


def measure(build, size, seconds, extra=None, motion=False):
    dev = livekit.LiveDevice(build, "ch1-s1", size, extra=extra)
    if motion:
        # Motion over every encoder channel (ch1-s1's video and snapshot, ch1-s2's video).
        with open(os.path.join(dev.dev.mpp, "control"), "w") as f:
            f.write("".join("motion %d 0 0 4096 4096 on\n" % n for n in range(4)))
    try:
        time.sleep(3)  # past the start: parameter probing, the first key frames
        rows = [("0", window(dev, seconds), None)]
        rows[0][1]["md_reports"] = dev.pusher_output().count("MD report:")
        got = {}
        t = threading.Thread(target=view, args=(dev.url(), seconds + 4, got))
        t.start()
        time.sleep(2)
        rows.append(("1", window(dev, seconds), got))
        t.join(seconds + 20)
        if not got.get("bytes"):
            raise RuntimeError("the viewer received no video")
        got["kbps"] = got["bytes"] * 8 / 1000.0 / (seconds + 4)
        return dev.size, rows
    finally:
        dev.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--size", default=",".join(livekit.SIZES), help="H.264 sizes, comma separated")
    ap.add_argument("--md", action="store_true", help="compare runs without and with motion detection")
    a = ap.parse_args()
    if a.md:
        return main_md(a)
    own = ["push", "rtsp client", "main", "other"]
    print("CPU %% of one core over %d s windows (%d cores); mpp: the platform stand-in's threads "
          "(all, of them venc and aenc), own: pusher's threads" % (a.seconds, os.cpu_count()))
    print("%-9s %-7s %6s | %6s %6s %6s | %6s %6s %6s %6s %6s | %6s | %s" % (
        "size", "viewers", "pusher", "mpp", "venc", "aenc", "own", "push", "rtspc", "main", "other", "rivo",
        "kbit/s"))
    for size in a.size.split(","):
        real, rows = measure(os.path.abspath(a.build), size, a.seconds)
        for viewers, r, got in rows:
            g = r["groups"]
            mpp = sum(v for k, v in g.items() if k.startswith("mpp-"))
            print("%-9s %-7s %6.2f | %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f %6.2f %6.2f | %6.2f | %s" % (
                real, viewers, r["total"], mpp, g.get("mpp-venc", 0.0), g.get("mpp-aenc", 0.0),
                sum(g.get(k, 0.0) for k in own), *[g.get(k, 0.0) for k in own], r["rivo"],
                "%.0f" % got["kbps"] if got else "-"), flush=True)
    return 0


def main_md(a):
    print("CPU %% of one core over %d s windows (%d cores), both default programs, no viewer"
          % (a.seconds, os.cpu_count()))
    print("%-9s %-5s %7s %7s %7s %7s %7s %8s" % ("size", "md", "pusher", "venc", "mpp-md", "push", "vs off",
                                                "reports"))
    for size in a.size.split(","):
        base = None
        for on in (False, True):
            real, rows = measure(os.path.abspath(a.build), size, a.seconds, md_changes(on), motion=True)
            r = rows[0][1]
            base = r["total"] if base is None else base
            print("%-9s %-5s %7.2f %7.2f %7.2f %7.2f %+6.1f%% %8d" % (
                real, "on" if on else "off", r["total"], r["groups"].get("mpp-venc", 0.0), r["groups"].get("mpp-md", 0.0),
                r["groups"].get("push", 0.0), (r["total"] / base - 1.0) * 100.0 if base else 0.0, r["md_reports"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
