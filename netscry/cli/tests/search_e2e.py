#!/usr/bin/python3
"""netscry-cli search against a peer that answers as two devices plus
malformed datagrams (tests/kit/search_peer.py), on the fixed ports 24678 and
24679 inside a network namespace of its own: the list holds exactly the two
good rows, the rest is counted as ignored; the CSV export reads back with
python's csv module, hostile names included; tshark on lo sees the 31
search datagrams of 528 UDP bytes from 24679 to 24678; a second tool on the
same port says "This program is running, Exit!". Each device is said as it
answers, while the search still runs; --help and -h print the usage.
Fails (never skips) when not root (a namespace needs it) or without
netscry-cli or tshark."""
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
CLI = os.path.join(BLD, "netscry", "cli", "netscry-cli")
PEER = os.path.join(SRC, "tests", "kit", "search_peer.py")
INNER = os.environ.get("NETSCRY_IN_NETNS") == "1"
NAME_A = 'a,"b" c'
NAME_B = '=HYPERLINK("x")'


def wait(cond, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class SearchAgainstPeer(unittest.TestCase):
    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.tmp = tempfile.mkdtemp(prefix="netscry-search-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        ready = os.path.join(self.tmp, "ready")
        self.peer_out = open(os.path.join(self.tmp, "peer.out"), "w+")
        self.addCleanup(self.peer_out.close)
        self.peer = subprocess.Popen(["/usr/bin/python3", PEER, ready, NAME_A, NAME_B], stdout=self.peer_out,
                                     stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, self.peer)
        self.assertTrue(wait(lambda: os.path.exists(ready) or self.peer.poll() is not None))
        self.assertIsNone(self.peer.poll(), "the peer did not start")

    def peer_output(self):
        with open(self.peer_out.name) as f:
            return f.read()

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.terminate()
            p.wait(timeout=30)

    def test_search_lists_the_good_rows_and_counts_the_rest(self):
        import lo_capture
        cap = lo_capture.LoCapture("udp dst port 24678", ["udp.srcport", "udp.length"])
        self.addCleanup(cap.stop)
        self.assertTrue(cap.wait_capturing(), "tshark did not start capturing")
        csv_path = os.path.join(self.tmp, "list.csv")
        r = subprocess.run([CLI, "search", "--bcast", "127.255.255.255", "--csv", csv_path, "--json"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("2 devices, 5 malformed datagrams ignored", r.stderr)
        rows = json.loads(r.stdout)
        self.assertEqual(["00-11-22-33-44-55", "00-11-22-33-44-66"], sorted(x["MAC"] for x in rows))
        by_mac = {x["MAC"]: x for x in rows}
        self.assertEqual("192.0.2.21", by_mac["00-11-22-33-44-55"]["IP"])
        self.assertEqual("8554", by_mac["00-11-22-33-44-66"]["DataPort"])
        self.assertEqual("CMOS-QOND", by_mac["00-11-22-33-44-66"]["VideoDecoder"])
        self.assertEqual(4, by_mac["00-11-22-33-44-66"]["InsideVersion"])
        with open(csv_path, newline="") as f:
            table = list(csv.reader(f))
        self.assertEqual(["MAC", "IP", "NetMask", "GateWay", "IPCAM Name"], table[0])
        names = {row[0]: row[4] for row in table[1:]}
        self.assertEqual(NAME_A, names["00-11-22-33-44-55"])
        self.assertEqual("'" + NAME_B, names["00-11-22-33-44-66"], "a formula gets a leading quote")
        self.assertTrue(cap.wait_rows(lambda rows: len(rows) >= 31, timeout=30))
        self.assertEqual(31, len(cap.rows), cap.rows)
        self.assertTrue(all(row == ["24679", "528"] for row in cap.rows), cap.rows)

    def test_each_device_is_said_as_it_answers(self):
        proc = subprocess.Popen([CLI, "search", "--bcast", "127.255.255.255", "--seconds", "60"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if len([x for x in seen if x.startswith("found ")]) == 2:
                break
        self.assertIsNone(proc.poll(), "the devices were said only at the end: %r" % seen)
        self.assertEqual(["found 00-11-22-33-44-55 192.0.2.21 " + NAME_A + "\n",
                          "found 00-11-22-33-44-66 192.0.2.20 " + NAME_B + "\n"],
                         [x for x in seen if x.startswith("found ")])
        proc.terminate()
        proc.wait(timeout=30)
        proc.stderr.close()

    def test_help_prints_the_usage(self):
        for args in (["--help"], ["-h"], ["search", "--help"]):
            r = subprocess.run([CLI] + args, capture_output=True, text=True, timeout=60)
            self.assertEqual(0, r.returncode, args)
            self.assertIn("usage: netscry-cli", r.stdout, args)
            self.assertIn("netscry-cli search", r.stdout, args)
            self.assertEqual("", r.stderr, args)
        r = subprocess.run([CLI, "--frobnicate"], capture_output=True, text=True, timeout=60)
        self.assertEqual(2, r.returncode)
        self.assertIn("--frobnicate needs a value", r.stderr)

    def test_a_second_tool_on_the_port_ends(self):
        first = subprocess.Popen([CLI, "search", "--bcast", "127.255.255.255", "--seconds", "20"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, first)
        self.peer_out.flush()
        self.assertTrue(wait(lambda: "request 1 520" in self.peer_output()))
        r = subprocess.run([CLI, "search", "--bcast", "127.255.255.255", "--seconds", "1"], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(1, r.returncode)
        self.assertIn("This program is running, Exit!", r.stderr)


def outer():
    if not (os.access(CLI, os.X_OK) and shutil.which("tshark")):
        print("netscry-cli or tshark missing")
        return 1
    if os.geteuid() != 0:
        print("the fixed ports 24678/24679 need a network namespace of their own, which needs root")
        return 1
    env = dict(os.environ, NETSCRY_IN_NETNS="1")
    return subprocess.run(["unshare", "-n", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


if __name__ == "__main__":
    if INNER:
        unittest.main()
    else:
        sys.exit(outer())
