#!/usr/bin/python3
"""Relay speed of rivo.exe's HTTP proxy against socat.

curl fetches a 200 MB file from python's http.server through rivo.exe's
proxy (SERVER EnableHttpProxy) and through a socat relay (TCP-LISTEN,fork),
in turns, in the same run. For each the script prints the throughput (MB/s)
and the relay's CPU seconds per MB (rivo.exe's own CPU; socat's with its
forked children), the medians of the runs, and the ratios proxy/socat.

    bench/proxy_relay_bench.py [--build DIR] [--size-mb 200] [--runs 3]

Goal: at least 0.8x socat's throughput, at most 2x its CPU per MB. Not a
pass/fail test. Needs curl and socat."""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listen(port, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_seconds(pid, children=False):
    """utime + stime of the process (its threads), with its reaped children's."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / os.sysconf("SC_CLK_TCK")


def fetch(url, size):
    start = time.monotonic()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url],
                       capture_output=True, text=True, timeout=600)
    took = time.monotonic() - start
    if r.returncode != 0 or int(r.stdout or 0) != size:
        raise RuntimeError("curl %s: exit %d, %s bytes" % (url, r.returncode, r.stdout))
    return took


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--size-mb", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="proxy-relay-bench-")
    procs = []
    try:
        web_root = os.path.join(tmp, "web")
        os.makedirs(web_root)
        size = a.size_mb * 1024 * 1024
        chunk = os.urandom(1024 * 1024)
        with open(os.path.join(web_root, "big.bin"), "wb") as f:
            for _ in range(a.size_mb):
                f.write(chunk)
        web_port = free_port()
        web = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(web_port), "--bind", "127.0.0.1",
                                "--directory", web_root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(web)
        if not wait_listen(web_port, web):
            raise RuntimeError("http.server did not start")

        root = os.path.join(tmp, "root")
        for d in ("opt/app/bin", "opt/app/cfg", "opt/app/log"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(os.path.join(a.build, "rivo", "rivo.exe"), os.path.join(root, "opt/app/bin/rivo.exe"))
        rtsp_port, proxy_port = free_port(), free_port()
        with open(os.path.join(root, "opt/app/cfg/radazed.cfg"), "w") as f:
            f.write("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=0\nLogFile=0\nEnableHttpProxy=1\n"
                    "HttpProxyListenPort=%d\nHttpProxyTargetIp=127.0.0.1\nHttpProxyTargetPort=%d\n"
                    % (rtsp_port, proxy_port, web_port))
        rivo = subprocess.Popen([os.path.join(root, "opt/app/bin/rivo.exe"), "-c", "/opt/app/cfg/radazed.cfg",
                                 "-daemond"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, DEVICE_ROOT=root))
        procs.append(rivo)
        if not wait_listen(proxy_port, rivo):
            raise RuntimeError("rivo.exe's proxy did not start")
        socat_port = free_port()
        socat = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % socat_port,
                                  "TCP:127.0.0.1:%d" % web_port], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(socat)
        if not wait_listen(socat_port, socat):
            raise RuntimeError("socat did not start")

        results = {"proxy": [], "socat": []}
        relays = {"proxy": (proxy_port, rivo.pid, False), "socat": (socat_port, socat.pid, True)}
        for run in range(a.runs):
            for name in ("proxy", "socat"):
                port, pid, children = relays[name]
                time.sleep(0.5)  # socat reaps its last child
                c0 = cpu_seconds(pid, children)
                took = fetch("http://127.0.0.1:%d/big.bin" % port, size)
                time.sleep(0.5)
                c1 = cpu_seconds(pid, children)
                mb = size / 1e6
                results[name].append((mb / took, (c1 - c0) / mb))
                print("run %d %-5s %7.1f MB/s  %.5f CPU s/MB" % (run + 1, name, mb / took, (c1 - c0) / mb),
                      flush=True)
        med = {k: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v))
               for k, v in results.items()}
        print("\nmedian proxy %.1f MB/s, %.5f CPU s/MB; socat %.1f MB/s, %.5f CPU s/MB"
              % (med["proxy"][0], med["proxy"][1], med["socat"][0], med["socat"][1]))
        print("throughput proxy/socat %.2f (goal >= 0.8), CPU per MB proxy/socat %.2f (goal <= 2)"
              % (med["proxy"][0] / med["socat"][0],
                 med["proxy"][1] / med["socat"][1] if med["socat"][1] else float("inf")))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
