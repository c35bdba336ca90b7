"""A receiving RTSP server for pusher's push sessions, scripted by the test.

Listens on 127.0.0.1 (a free port), serves every connection on a thread of its
own and records, per connection, the requests in order (method, URI, headers,
body) and the interleaved frames. Answers ANNOUNCE, PUTCAMCFG, SETUP, PLAY,
OPTIONS, TEARDOWN, RECORDEX and RESPOND with 200, REGISTER with a name.

Scripting (attributes, set before pusher connects):
  register_refusals  REGISTERs answered 401 before one gets a name
  register_name      the name handed out ("cam1001")
  upload_status      status line of the PUTCAMCFG answers ("200 OK"); None:
                     no answer (as rivo.exe when it took the upload)
  stray_answer_after {connection number: frames} then writes an error answer
                     that answers none of the client's requests
  silent_setup       connection numbers whose SETUP and PLAY get no answer
  play_delay         {connection number: seconds} PLAY is answered that late
  close_after        {connection number: frames} closes the connection then
  stall_after        {connection number: (frames, seconds)} stops reading that
                     long (a small receive buffer makes the sender back up)
Requests of the server on a live connection: send_request(conn, text).
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "kit"))
import rtsp_wire  # noqa: E402


class Conn:
    def __init__(self, peer, sock, index):
        self.peer = peer
        self.sock = sock
        self.index = index
        self.buf = b""
        self.requests = []  # (method, uri, headers, body, monotonic time)
        self.frames = []    # (channel, payload, monotonic time)
        self.closed = False
        self.stalled_at = None
        self.lock = threading.Lock()

    def send(self, data):
        with self.lock:
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def take_unit(self):
        unit, self.buf = rtsp_wire.take_unit(self.buf)
        if unit and unit[0] == "text":  # one value a header: the last one
            unit = unit[:2] + ({k: v[-1] for k, v in unit[2].items()},) + unit[3:]
        return unit

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.peer.stopping:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            self.buf += data
            while True:
                unit = self.take_unit()
                if unit is None:
                    break
                if unit[0] == "frame":
                    self.frames.append((unit[1], unit[2], time.monotonic()))
                    limit = self.peer.close_after.get(self.index)
                    if limit is not None and len(self.frames) >= limit:
                        self.sock.close()
                        self.closed = True
                        return
                    if self.peer.stray_answer_after.get(self.index) == len(self.frames):
                        self.send(b"RTSP/1.0 400 Bad Request\r\nCSeq: 9999\r\n\r\n")
                    stall = self.peer.stall_after.get(self.index)
                    if stall and len(self.frames) == stall[0]:
                        self.stalled_at = len(self.frames)
                        time.sleep(stall[1])
                else:
                    self.answer(unit[1], unit[2], unit[3])
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass

    def answer(self, head, headers, body):
        first = head.split("\r\n", 1)[0].split(" ")
        if first[0].startswith("RTSP/"):
            return  # the client's answer to a request of ours
        method, uri = first[0], first[1] if len(first) > 1 else ""
        self.requests.append((method, uri, headers, body, time.monotonic()))
        cseq = headers.get("cseq", "0")
        extra = ""
        if method == "REGISTER":
            if self.peer.register_refusals > 0:
                self.peer.register_refusals -= 1
                self.send(("RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\n\r\n" % cseq).encode())
                return
            extra = "Result: %s\r\n" % self.peer.register_name
        elif method == "PUTCAMCFG" and self.peer.upload_status is None:
            return
        elif method == "PUTCAMCFG" and not self.peer.upload_status.startswith("200"):
            self.send(("RTSP/1.0 %s\r\nCSeq: %s\r\n\r\n" % (self.peer.upload_status, cseq)).encode())
            return
        elif method in ("SETUP", "PLAY") and self.index in self.peer.silent_setup:
            return
        elif method == "SETUP":
            extra = "Session: 7766554433\r\nTransport: %s\r\n" % headers.get("transport", "")
        elif method == "PLAY":
            extra = "Session: 7766554433\r\nRange: npt=0.000-\r\n"
            time.sleep(self.peer.play_delay.get(self.index, 0))  # a busy server
        self.send(("RTSP/1.0 200 OK\r\nServer: PushPeer\r\nCSeq: %s\r\n%s\r\n" % (cseq, extra)).encode())

    def methods(self):
        return [r[0] for r in self.requests]

    def channel(self, ch):
        return [f[1] for f in self.frames if f[0] == ch]

    def dump(self, path, channels=None):
        """Writes the frames as interleaved units ('$', channel, length, data)."""
        with open(path, "wb") as f:
            for ch, payload, _ in self.frames:
                if channels is None or ch in channels:
                    f.write(b"$" + bytes([ch]) + struct.pack(">H", len(payload)) + payload)


class PushPeer:
    def __init__(self, small_rcvbuf=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if small_rcvbuf:  # inherited by accepted sockets: the sender backs up soon
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.register_refusals = 0
        self.register_name = "cam1001"
        self.upload_status = "200 OK"
        self.silent_setup = set()
        self.play_delay = {}
        self.close_after = {}
        self.stall_after = {}
        self.stray_answer_after = {}
        self.stopping = False
        self.threads = []
        self.acceptor = threading.Thread(target=self.accept_loop, daemon=True)
        self.acceptor.start()

    def accept_loop(self):
        while not self.stopping:
            try:
                s, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            c = Conn(self, s, len(self.conns))
            self.conns.append(c)
            t = threading.Thread(target=c.serve, daemon=True)
            self.threads.append(t)
            t.start()

    def stop(self):
        self.stopping = True
        self.sock.close()
        self.acceptor.join(2)
        for t in self.threads:
            t.join(2)

    def push_conns(self):
        """Connections that announced (not the REGISTER ones)."""
        return [c for c in self.conns if "ANNOUNCE" in c.methods()]

    def wait(self, cond, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.05)
        return cond()

    def send_request(self, conn, text):
        conn.send(text.encode())


# ---------------------------------------------------------------- pusher runs

import shutil
import signal
import subprocess
import tempfile

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
PUSHER = os.path.join(BIN, "doduru2", "pusher")
CFG = "/opt/app/cfg/radazed.cfg"


def set_key(text, section, key, value):
    """The INI text with key=value in section (replaced, or added first)."""
    lines = text.split("\n")
    start = None
    for i, line in enumerate(lines):
        if line.startswith("["):
            if start is not None:
                break
            if line.strip() == "[%s]" % section:
                start = i
        elif start is not None and line.split("=", 1)[0] == key:
            lines[i] = "%s=%s" % (key, value)
            return "\n".join(lines)
    if start is None:
        raise KeyError(section)
    lines.insert(start + 1, "%s=%s" % (key, value))
    return "\n".join(lines)


def quit_rivo(proc, timeout=10):
    """Ends a rivo.exe started with a console on stdin: "quit", then a kill."""
    if proc.poll() is None:
        try:
            proc.communicate(b"quit\n", timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Device:
    """A device root with the simulated platform and one pusher run."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="pushsession-e2e-")
        self.root = os.path.join(self.tmp, "root")
        self.mpp = os.path.join(self.tmp, "mpp")
        self.devio = os.path.join(self.tmp, "devio")
        os.makedirs(self.mpp)
        os.makedirs(self.devio)
        subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-device-root.sh"), self.root],
                       check=True, stdout=subprocess.DEVNULL)
        self.cfg = os.path.join(self.root, CFG.lstrip("/"))
        self.log = os.path.join(self.tmp, "pusher.log")
        self.proc = None

    def configure(self, changes):
        with open(self.cfg) as f:
            text = f.read()
        for (section, key), value in changes.items():
            text = set_key(text, section, key, value)
        with open(self.cfg, "w") as f:
            f.write(text)

    def config_text(self):
        with open(self.cfg) as f:
            return f.read()

    def start(self, *args, env=None):
        """Runs pusher with args (default: -c CFG); env adds to its environment."""
        env = dict(os.environ, DEVICE_ROOT=self.root, MPP_SIM_DIR=self.mpp, DEVIO_SIM_DIR=self.devio,
                   **(env or {}))
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([PUSHER] + list(args or ["-c", CFG]), env=env, stdout=out,
                                         stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log, errors="replace", newline="") as f:
            return f.read()

    def journal(self):
        try:
            with open(os.path.join(self.mpp, "journal.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                return self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def close(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def rtp(payload):
    """(marker, payload type, sequence, timestamp, RTP payload) of a packet."""
    b1 = payload[1]
    seq, ts = struct.unpack(">HI", payload[2:8])
    return bool(b1 & 0x80), b1 & 0x7F, seq, ts, payload[12:]
