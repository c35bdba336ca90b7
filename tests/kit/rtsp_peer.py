#!/usr/bin/python3
"""Scripted RTSP server peer for the RTSP client tests.

Listens on 127.0.0.1 (port 0 unless --port), prints "PORT <n>" on stdout, then
serves one push session (or, with --scenario register, a number of REGISTER
exchanges) and writes a line report to --report:

  request <i> <METHOD> <uri> cseq=<n>     every request received, in order
  header <i> <Name>: <value>              its headers (Authorization values too:
                                          the report is the test's own file)
  body <i> <length> <md5>                 its body
  auth <i> ok|bad|none                    authentication verdict
  response <status line>                  answers the client wrote to our requests
  frames <channel> <count>                interleaved frames per channel
  seqgaps <n>                             RTP sequence jumps > 1 on channel 0
  frames_before_request <i> <count>       channel-0 frames seen before request i
  stall_done <frames seen>                after --stall
  client_closed                           the client closed the connection
  register <i> <uri> userauth=<t> guid=<g>

Push options: --auth basic|digest (every request without valid credentials gets
401, the client answers it once), --auth-never (401 whatever comes), --after-play
ACTION[,ACTION] with actions split-frame, big-frame, options, garbage, sleep-request, close,
error-answer, bad-length, huge-length; --lower-headers; --ignore METHOD (left unanswered);
--answer METHOD=STATUS (that status, e.g. 400) or METHOD=late (the 200 is held back and
written just before the answer to the next request); --stall SECONDS after --stall-after
frames; --capture FILE (channel-0 RTP packets, each with a 4-byte big-endian length).
"""
import argparse
import base64
import hashlib
import re
import select
import socket
import struct
import sys
import time

import rtsp_wire

REALM = "OrvexTest"
NONCE = "5f2b9a0c41d7e3aa"


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def fill(self, timeout):
        if self.closed:
            return False
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return True
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buf += data
        return True

    def take_unit(self):
        """('frame', ch, payload) | ('text', head, headers, body) | None (incomplete)."""
        unit, self.buf = rtsp_wire.take_unit(self.buf)
        return unit

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)


def md5hex(s):
    return hashlib.md5(s.encode("latin-1")).hexdigest()


def parse_digest(value):
    params = {}
    for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value):
        params[m.group(1)] = m.group(2) if m.group(2) is not None else m.group(3)
    return params


class PushSession:
    def __init__(self, conn, args, out):
        self.c = conn
        self.a = args
        self.out = out
        self.nreq = 0
        self.frames = {}
        self.ch0 = 0
        self.last_seq = None
        self.seqgaps = 0
        self.played = False
        self.stalled = False
        self.capture = open(args.capture, "wb") if args.capture else None
        self.actions = [x for x in (args.after_play or "").split(",") if x]
        self.answers = dict(a.split("=", 1) for a in args.answer)
        self.held = ""

    def log(self, line):
        self.out.write(line + "\n")
        self.out.flush()

    def check_auth(self, method, uri, headers):
        if not self.a.auth:
            return "none", True
        vals = headers.get("authorization")
        if not vals:
            return "none", False
        v = vals[0]
        if self.a.auth == "basic" and v.startswith("Basic "):
            want = base64.b64encode(f"{self.a.user}:{self.a.password}".encode()).decode()
            ok = v[6:].strip() == want
            return ("ok" if ok else "bad"), ok
        if self.a.auth == "digest" and v.startswith("Digest "):
            p = parse_digest(v[7:])
            ha1 = md5hex(f"{self.a.user}:{REALM}:{self.a.password}")
            ha2 = md5hex(f"{method}:{p.get('uri', '')}")
            want = md5hex(f"{ha1}:{NONCE}:{ha2}")
            ok = (p.get("username") == self.a.user and p.get("realm") == REALM and p.get("nonce") == NONCE
                  and p.get("uri") == uri and p.get("response") == want)
            return ("ok" if ok else "bad"), ok
        return "bad", False

    def challenge(self, cseq):
        if self.a.auth == "basic":
            www = f'WWW-Authenticate: Basic realm="{REALM}"\r\n'
        else:
            www = f'WWW-Authenticate: Digest realm="{REALM}", nonce="{NONCE}"\r\n'
        self.c.send(f"RTSP/1.0 401 Unauthorized\r\nCSeq: {cseq}\r\n{www}\r\n")

    def on_request(self, head, headers, body):
        i = self.nreq
        self.nreq += 1
        line0 = head.split("\r\n")[0]
        parts = line0.split(" ")
        if line0.startswith("RTSP/"):
            self.log("response " + line0)
            self.nreq -= 1
            return
        method, uri = parts[0], parts[1] if len(parts) > 1 else ""
        cseq = headers.get("cseq", ["?"])[0]
        self.log(f"request {i} {method} {uri} cseq={cseq}")
        for line in head.split("\r\n")[1:]:
            self.log(f"header {i} {line}")
        self.log(f"body {i} {len(body)} {hashlib.md5(body).hexdigest()}")
        self.log(f"frames_before_request {i} {self.ch0}")
        if method in self.a.ignore:
            self.log(f"ignored {i}")
            return
        held, self.held = self.held, ""
        if held:
            self.c.send(held)
        how = self.answers.get(method)
        if how == "late":
            self.held = f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n"
            return
        if how:
            self.c.send(f"RTSP/1.0 {how} Refused\r\nCSeq: {cseq}\r\n\r\n")
            return
        verdict, ok = self.check_auth(method, uri, headers)
        if self.a.auth_never:
            verdict, ok = "bad", False
        self.log(f"auth {i} {verdict}")
        if not ok:
            self.challenge(cseq)
            return
        extra = ""
        if method == "SETUP":
            extra = "Session: sess123;timeout=60\r\nTransport: " + headers.get("transport", [""])[0] + "\r\n"
        elif method == "PLAY":
            extra = "Session: sess123\r\nRange: npt=0.000-\r\n"
        if self.a.lower_headers:
            extra = "".join(line.split(":", 1)[0].lower() + ":" + line.split(":", 1)[1] + "\r\n"
                            for line in extra.split("\r\n") if line)
        self.c.send(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}\r\n")
        if method == "PLAY":
            self.played = True
            self.run_actions()

    def run_actions(self):
        for act in self.actions:
            if act == "split-frame":
                payload = bytes(range(256)) * 2
                frame = b"$\x00" + struct.pack(">H", len(payload)) + payload  # RTP of track 0
                self.c.send(frame[:7])
                time.sleep(0.3)
                self.c.send(frame[7:])
            elif act == "big-frame":
                # The largest frame there is, in three writes.
                payload = bytes(i % 251 for i in range(65535))
                frame = b"$\x00\xff\xff" + payload
                for part in (frame[:1000], frame[1000:40000], frame[40000:]):
                    self.c.send(part)
                    time.sleep(0.05)
            elif act == "options":
                self.c.send("OPTIONS * RTSP/1.0\r\nCSeq: 70\r\n\r\n")
            elif act == "garbage":
                time.sleep(0.3)
                self.c.send("HELLO THERE\r\n\r\n")
            elif act == "sleep-request":
                self.c.send("SLEEP rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 71\r\n\r\n")
            elif act == "bad-length":
                time.sleep(0.3)
                self.c.send("RTSP/1.0 200 OK\r\nCSeq: 73\r\nContent-Length: -5\r\n\r\n")
            elif act == "huge-length":
                time.sleep(0.3)
                self.c.send("RTSP/1.0 200 OK\r\nCSeq: 74\r\ncontent-length: 99999999\r\n\r\n")
            elif act == "error-answer":
                time.sleep(0.3)
                self.c.send("RTSP/1.0 500 Internal Trouble\r\nCSeq: 72\r\n\r\n")
            elif act == "close":
                time.sleep(0.5)
                self.c.sock.close()
                self.c.closed = True
                self.log("peer_closed")

    def on_frame(self, ch, payload):
        self.frames[ch] = self.frames.get(ch, 0) + 1
        if ch != 0:
            return
        self.ch0 += 1
        if len(payload) >= 12:
            seq = struct.unpack(">H", payload[2:4])[0]
            if self.last_seq is not None and ((seq - self.last_seq) & 0xFFFF) != 1:
                self.seqgaps += 1
            self.last_seq = seq
        if self.capture:
            self.capture.write(struct.pack(">I", len(payload)) + payload)

    def run(self):
        try:
            self.serve()
        except (ConnectionResetError, BrokenPipeError):
            # The client may go away while an answer is on its way (its
            # release does not wait for TEARDOWN's answer): still report.
            self.log("client_closed")
        self.report()

    def serve(self):
        deadline = time.time() + self.a.max_seconds
        while time.time() < deadline and not self.c.closed:
            if (self.a.stall and self.played and not self.stalled and self.ch0 >= self.a.stall_after):
                self.stalled = True
                time.sleep(self.a.stall)
                self.log(f"stall_done {self.ch0}")
            if not self.c.fill(0.05):
                self.log("client_closed")
                break
            while True:
                u = self.c.take_unit()
                if u is None:
                    break
                if u[0] == "frame":
                    self.on_frame(u[1], u[2])
                else:
                    self.on_request(u[1], u[2], u[3])
                if self.c.closed:
                    break

    def report(self):
        for ch, n in sorted(self.frames.items()):
            self.log(f"frames {ch} {n}")
        self.log(f"seqgaps {self.seqgaps}")
        if self.capture:
            self.capture.close()
        self.log("end")


def serve_register(srv, args, out):
    for i in range(args.connections):
        srv.settimeout(args.max_seconds)
        try:
            s, _ = srv.accept()
        except socket.timeout:
            break
        c = Conn(s)
        t0 = time.time()
        while b"\r\n\r\n" not in c.buf and time.time() - t0 < 3:
            if not c.fill(0.1):
                break
        u = c.take_unit()
        if not u or u[0] != "text":
            out.write(f"register {i} none\n")
            out.flush()
            s.close()
            continue
        head, headers = u[1], u[2]
        line0 = head.split("\r\n")[0]
        ua = headers.get("userauth", [""])[0]
        guid = headers.get("guid", [""])[0]
        out.write(f"register {i} {line0} userauth={ua} guid={guid}\n")
        for line in head.split("\r\n")[1:]:
            out.write(f"header {i} {line}\n")
        out.flush()
        reply = args.register_reply
        if reply.startswith("name:"):
            c.send(f"RTSP/1.0 200 OK\r\nCSeq: 1\r\nResult: {reply[5:]}\r\n\r\n")
        elif reply.isdigit():
            c.send(f"RTSP/1.0 {reply} Unauthorized\r\nCSeq: 1\r\n\r\n")
        # Keep the connection open: the client must stop by itself.
        t1 = time.time()
        while time.time() - t1 < 4:
            if not c.fill(0.05):
                out.write(f"client_closed_after_ms {i} {int((time.time() - t1) * 1000)}\n")
                break
        out.flush()
        s.close()
    out.write("end\n")
    out.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", default="push", choices=["push", "register"])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--report", required=True)
    ap.add_argument("--auth", choices=["basic", "digest"])
    ap.add_argument("--auth-never", action="store_true")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--after-play")
    ap.add_argument("--stall", type=float, default=0)
    ap.add_argument("--stall-after", type=int, default=10)
    ap.add_argument("--capture")
    ap.add_argument("--max-seconds", type=float, default=30)
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--register-reply", default="name:cam1001")
    ap.add_argument("--rcvbuf", type=int, default=0)
    ap.add_argument("--ignore", action="append", default=[], help="method left unanswered")
    ap.add_argument("--answer", action="append", default=[], help="METHOD=STATUS or METHOD=late")
    ap.add_argument("--lower-headers", action="store_true", help="answer header names in lower case")
    args = ap.parse_args()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.rcvbuf:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(4)
    print(f"PORT {srv.getsockname()[1]}", flush=True)
    with open(args.report, "w") as out:
        if args.scenario == "register":
            serve_register(srv, args, out)
            return 0
        srv.settimeout(args.max_seconds)
        try:
            s, _ = srv.accept()
        except socket.timeout:
            out.write("no_client\nend\n")
            return 0
        PushSession(Conn(s), args, out).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
