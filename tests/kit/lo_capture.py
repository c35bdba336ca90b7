"""tshark on the loopback interface for the tests, driven by conditions: it
counts as capturing once it reports a probe datagram sent to a port of its own
(tshark gives no other sign that its capture filter is in place), and the test
reads its rows until it has what it waits for, then stops it."""
import queue
import socket
import subprocess
import threading
import time


class LoCapture:
    def __init__(self, capture_filter, fields, display_filter=None, decode=(), prefs=()):
        """capture_filter: BPF text; fields: tshark field names printed per
        packet; display_filter: tshark filter of the rows; decode: "-d" rules;
        prefs: "-o" settings."""
        self.probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.probe.bind(("127.0.0.1", 0))
        self.probe_port = self.probe.getsockname()[1]
        args = ["tshark", "-l", "-n", "-i", "lo", "-f",
                "(%s) or (udp dst port %d)" % (capture_filter, self.probe_port)]
        for rule in decode:
            args += ["-d", rule]
        for pref in prefs:
            args += ["-o", pref]
        if display_filter:
            args += ["-Y", "(%s) or udp.dstport == %d" % (display_filter, self.probe_port)]
        args += ["-T", "fields", "-e", "udp.dstport"]
        for f in fields:
            args += ["-e", f]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.rows = []  # the fields of each packet but the probes, in order
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n").split("\t"))
        self.lines.put(None)

    def _take(self, timeout):
        """One row into self.rows; True for a probe, None when tshark ended."""
        try:
            row = self.lines.get(timeout=timeout)
        except queue.Empty:
            return False
        if row is None:
            self.lines.put(None)
            return None
        if row[0] == str(self.probe_port):
            return True
        self.rows.append(row[1:])
        return False

    def wait_capturing(self, timeout=60.0):
        """True once tshark has reported a probe: packets from now on are seen."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.probe.sendto(b"probe", ("127.0.0.1", self.probe_port))
            end = time.monotonic() + 0.2
            while time.monotonic() < end:
                r = self._take(max(0.01, end - time.monotonic()))
                if r is True:
                    return True
                if r is None:
                    return False
        return False

    def wait_rows(self, cond, timeout=60.0):
        """True once cond(rows) holds; False when tshark ends or time runs out."""
        deadline = time.monotonic() + timeout
        while not cond(self.rows):
            left = deadline - time.monotonic()
            if left <= 0 or self._take(min(left, 0.5)) is None:
                return cond(self.rows)
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.probe.close()
