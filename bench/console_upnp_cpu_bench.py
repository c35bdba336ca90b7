#!/usr/bin/python3
"""CPU cost of waiting, in % of one core:

- an idle debug-console session: moru_cli_host with one logged-in operator
  who types nothing, over the window (the listener, the session thread);
- upnp_init without a router: upnp-probe init in a network namespace of its
  own with nothing answering (needs root; skipped otherwise), over its whole
  run (about the 3 s of the search).

    bench/console_upnp_cpu_bench.py [--build DIR] [--seconds 10]

Not a pass/fail test. Needs /usr/bin/python3 and the build."""
import argparse
import os
import resource
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HASH = "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG."
HZ = os.sysconf("SC_CLK_TCK")


def proc_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def idle_session(build, seconds):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    host = subprocess.Popen([os.path.join(build, "common", "util", "tests", "moru_cli_host"), "127.0.0.1",
                             str(port), HASH], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if host.stdout.readline().strip() != b"READY":
            raise RuntimeError("console host did not start")
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        buf = b""
        while b"Password: " not in buf:
            buf += c.recv(4096)
        c.sendall(b"secret\r\n")
        while b"$->" not in buf:
            buf += c.recv(4096)
        t0, k0 = time.monotonic(), proc_ticks(host.pid)
        time.sleep(seconds)
        t1, k1 = time.monotonic(), proc_ticks(host.pid)
        c.close()
        return 100.0 * (k1 - k0) / HZ / (t1 - t0)
    finally:
        host.stdin.close()
        host.wait(timeout=30)


def init_without_router(build):
    if os.geteuid() != 0:
        return None
    probe = os.path.join(build, "tools", "upnp-probe")
    ns = "upbench%d" % os.getpid()
    setup = [["ip", "netns", "add", ns], ["ip", "-n", ns, "link", "set", "lo", "up"],
             ["ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"],
             ["ip", "-n", ns, "addr", "add", "10.9.0.2/24", "dev", "eth0"],
             ["ip", "-n", ns, "link", "set", "eth0", "up"], ["ip", "-n", ns, "link", "set", "eth1", "up"],
             ["ip", "-n", ns, "route", "add", "239.0.0.0/8", "dev", "eth0"]]
    try:
        for argv in setup:
            subprocess.run(argv, check=True, capture_output=True)
        def cost(*args):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            subprocess.run(["ip", "netns", "exec", ns, probe] + list(args), capture_output=True)
            t1 = time.monotonic()
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), t1 - t0
        # The run's cost less that of starting the program (a usage error ends it at once).
        start = min(cost("usage")[0] for _ in range(3))
        cpu, wall = cost("init")
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    return 100.0 * max(0.0, cpu - start) / wall, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    print("idle console session: %.2f %% of a core over %.0f s" % (idle_session(a.build, a.seconds), a.seconds))
    r = init_without_router(a.build)
    if r is None:
        print("upnp_init without a router: skipped (needs root for a network namespace)")
    else:
        print("upnp_init without a router: %.2f %% of a core over its %.1f s (program start-up left out)" % r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
