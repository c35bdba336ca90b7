#!/usr/bin/python3
"""FTP throughput of ferryd over loopback: a file (256 MiB by default) fetched
with curl (RETR) and stored with curl (STOR), and the same bytes copied
through a plain TCP pipe of two socat processes in the same run (file to
socket, socket to /dev/null for the download; file to socket, socket to a
file in the same folder for the upload). Prints MB/s (10^6 bytes) for each,
the ratio of ferryd to the pipe, and the CPU seconds of ferryd's client
process (taken from the listener's children times once it is reaped). Each
figure is the best of --runs.

    bench/ftp_bench.py [--build DIR] [--mib 256] [--runs 3] [--dir DIR]

Not a pass/fail test. Needs ferryd built, curl and socat."""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ftp", "ferryd", "tests"))
import ferryd_kit  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, children=True):
    """utime + stime (and the reaped children's) of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    t = int(fields[11]) + int(fields[12])
    if children:
        t += int(fields[13]) + int(fields[14])
    return t / HZ


def timed(args):
    t0 = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=600)
    return time.monotonic() - t0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pipe(src, dst, block):
    """Seconds for socat to carry src to dst over a loopback TCP connection."""
    port = free_port()
    opts = ["-b", str(block)] if block else []
    sink = subprocess.Popen(["socat", "-u"] + opts + ["TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                                                      "OPEN:%s,creat,trunc" % dst if dst != "/dev/null"
                                                      else "OPEN:/dev/null"])
    ferryd_kit.wait_until(lambda: listening(port), 10)
    t0 = time.monotonic()
    subprocess.run(["socat", "-u"] + opts + ["OPEN:%s" % src, "TCP:127.0.0.1:%d" % port], check=True,
                   timeout=600)
    sink.wait(timeout=600)
    return time.monotonic() - t0


def listening(port):
    with open("/proc/net/tcp") as f:
        return any(row.split()[1] == "0100007F:%04X" % port and row.split()[3] == "0A"
                   for row in f.read().splitlines()[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=None, help="folder for the files (default: a temporary one)")
    a = ap.parse_args()
    ferryd_kit.FERRYD = os.path.join(os.path.abspath(a.build), "ftp", "ferryd", "ferryd")
    for tool in ("curl", "socat"):
        if not shutil.which(tool):
            sys.exit("%s is not installed" % tool)
    if a.dir:
        tempfile.tempdir = a.dir
    box = ferryd_kit.Sandbox()
    try:
        size = a.mib << 20
        src = os.path.join(box.root, "source.bin")
        with open(src, "wb") as f:
            for _ in range(a.mib):
                f.write(os.urandom(1 << 20))
        srv = box.start()
        user = "%s:%s" % (ferryd_kit.USER, ferryd_kit.PWD)
        best = {}

        def keep(key, secs, cpu=None):
            if key not in best or secs < best[key][0]:
                best[key] = (secs, cpu)

        for _ in range(a.runs):
            for direction in ("RETR", "STOR"):
                os.sync()
                before = cpu_seconds(srv.proc.pid)
                if direction == "RETR":
                    secs = timed(["curl", "-sS", "--user", user, "-o", "/dev/null", srv.url("source.bin")])
                else:
                    secs = timed(["curl", "-sS", "--user", user, "-T", src, srv.url("stored.bin")])
                # The client process is counted in once the listener has reaped it.
                ferryd_kit.wait_until(lambda: srv.sessions() == [], 20)
                keep(direction, secs, cpu_seconds(srv.proc.pid) - before)
                if direction == "STOR" and os.path.getsize(os.path.join(box.root, "stored.bin")) != size:
                    sys.exit("the stored file is incomplete")
                os.sync()
                dst = "/dev/null" if direction == "RETR" else os.path.join(box.root, "piped.bin")
                keep(direction + "-pipe", pipe(src, dst, 0))
                keep(direction + "-pipe256k", pipe(src, dst, 262144))
        mb = size / 1e6
        print("%d MiB over loopback, best of %d runs (%d cores, load %.1f)" % (a.mib, a.runs, os.cpu_count(),
                                                                             os.getloadavg()[0]))
        print("%-5s %12s %14s %10s %14s %12s" % ("", "ferryd MB/s", "socat MB/s", "ratio", "socat -b256K", "ferryd CPU s"))
        for direction in ("RETR", "STOR"):
            f_s, cpu = best[direction]
            p_s = best[direction + "-pipe"][0]
            p2_s = best[direction + "-pipe256k"][0]
            print("%-5s %12.0f %14.0f %9.2fx %14.0f %12.2f" % (direction, mb / f_s, mb / p_s, p_s / f_s,
                                                                 mb / p2_s, cpu))
        return 0
    finally:
        box.close()


if __name__ == "__main__":
    sys.exit(main())
