#!/usr/bin/python3
"""Scripted RTSP-over-HTTP server peer for the RTSP client tests.

Listens on 127.0.0.1 (and, with --server-ip, on that address at the same
port), prints "PORT <n>", then serves one tunnel and writes a line report:

  get <path> cookie=<c> accept=<a>        the GET head
  post <n> on <address> cookie=<c>        every POST head, numbered from 1
  request <i> <METHOD> <uri> cookie=<c>   every decoded request (the
                                          x-sessioncookie header inside, or -)
  frames <channel> <count>                after every '$' frame on the GET connection:
                                          the channel's count so far
  end

--get-answer: ok (200 with the tunnel type), notype (200 text/html), 404.
--server-ip A: the GET's answer names A in x-server-ip-address.
--close-post-after METHOD: the POST connection is closed when that request
has come, before it is answered (the client opens another). --sdp FILE: the DESCRIBE answer's body.
"""
import argparse
import base64
import select
import socket
import sys
import time

import rtsp_wire

TYPE = "application/x-rtsp-tunnelled"


def head_of(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None, buf
    head = buf[:end].decode("latin-1")
    lines = head.split("\r\n")
    hdrs = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    return (lines[0], hdrs), buf[end + 4:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--report", required=True)
    ap.add_argument("--get-answer", default="ok", choices=["ok", "notype", "404"])
    ap.add_argument("--server-ip")
    ap.add_argument("--close-post-after")
    ap.add_argument("--sdp")
    ap.add_argument("--max-seconds", type=float, default=20)
    args = ap.parse_args()
    listeners = [socket.socket()]
    listeners[0].setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listeners[0].bind(("127.0.0.1", 0))
    port = listeners[0].getsockname()[1]
    if args.server_ip:
        extra = socket.socket()
        extra.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        extra.bind((args.server_ip, port))
        listeners.append(extra)
    for s in listeners:
        s.listen(4)
    sdp = open(args.sdp, "rb").read() if args.sdp else b""
    out = open(args.report, "w")

    def log(line):
        out.write(line + "\n")
        out.flush()

    print("PORT %d" % port, flush=True)
    conns = {}        # socket -> {"buf", "role", "addr"}
    get_sock = None
    posts = 0
    b64text = ""      # undecoded characters of the POST stream
    decoded = b""
    nreq = 0
    frames = {}
    deadline = time.monotonic() + args.max_seconds
    while time.monotonic() < deadline:
        r, _, _ = select.select(listeners + list(conns), [], [], 0.2)
        for s in r:
            if s in listeners:
                c, _ = s.accept()
                conns[c] = {"buf": b"", "role": None, "addr": s.getsockname()[0]}
                continue
            st = conns[s]
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                del conns[s]
                s.close()
                if s is get_sock:
                    deadline = 0
                continue
            st["buf"] += data
            if st["role"] is None:
                h, rest = head_of(st["buf"])
                if h is None:
                    continue
                st["buf"] = rest
                method = h[0].split(" ")[0]
                if method == "GET":
                    st["role"] = "get"
                    get_sock = s
                    log("get %s cookie=%s accept=%s" % (h[0].split(" ")[1], h[1].get("x-sessioncookie", "-"),
                                                        h[1].get("accept", "-")))
                    if args.get_answer == "404":
                        s.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")
                    else:
                        ans = "HTTP/1.0 200 OK\r\nContent-Type: %s\r\n" % (
                            TYPE if args.get_answer == "ok" else "text/html")
                        if args.server_ip:
                            ans += "x-server-ip-address: %s\r\n" % args.server_ip
                        s.sendall((ans + "\r\n").encode())
                else:
                    st["role"] = "post"
                    posts += 1
                    log("post %d on %s cookie=%s" % (posts, st["addr"], h[1].get("x-sessioncookie", "-")))
            if st["role"] == "get":
                while True:
                    unit, st["buf"] = rtsp_wire.take_unit(st["buf"])
                    if unit is None:
                        break
                    if unit[0] == "frame":
                        frames[unit[1]] = frames.get(unit[1], 0) + 1
                        log("frames %d %d" % (unit[1], frames[unit[1]]))
            elif st["role"] == "post":
                b64text += "".join(ch for ch in st["buf"].decode("latin-1") if ch not in "\r\n \t")
                st["buf"] = b""
                while len(b64text) >= 4:
                    decoded += base64.b64decode(b64text[:4])
                    b64text = b64text[4:]
                while True:
                    unit, decoded = rtsp_wire.take_unit(decoded)
                    if unit is None:
                        break
                    if unit[0] != "text":
                        continue
                    first = unit[1].split("\r\n", 1)[0].split(" ")
                    hdrs = {k: v[-1] for k, v in unit[2].items()}
                    nreq += 1
                    log("request %d %s %s cookie=%s" % (nreq, first[0], first[1], hdrs.get("x-sessioncookie", "-")))
                    extra = ""
                    body = b""
                    if first[0] == "SETUP":
                        extra = "Session: 4242\r\nTransport: %s\r\n" % hdrs.get("transport", "")
                    elif first[0] == "PLAY":
                        extra = "Session: 4242\r\nRange: npt=0.000-\r\n"
                    elif first[0] == "DESCRIBE":
                        body = sdp
                        extra = "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
                    closing = first[0] == args.close_post_after
                    if closing:
                        # Closed before the answer goes out: the client sees
                        # the close first.
                        args.close_post_after = None
                        del conns[s]
                        s.close()
                    if get_sock:
                        get_sock.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n" % (hdrs.get("cseq", "0"), extra))
                                         .encode() + body)
                    if closing:
                        break
    log("end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
