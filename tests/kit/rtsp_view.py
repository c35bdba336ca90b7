"""A raw RTSP viewer for the tests' waits: it plays one track of a stream over
interleaved TCP and hands back the first RTP packet it gets, so a test can wait
until a new viewer starts on a key frame (the server has one in its cache)
instead of sleeping for a GOP."""
import base64
import re
import socket
import time

import rtsp_wire


def key_frame_start(packet):
    """True when the RTP packet starts a key frame: H.264 with its SPS first
    (single NAL unit, STAP-A or the first FU-A fragment), or the first fragment
    of a JPEG picture (every JPEG picture is a key frame)."""
    if len(packet) < 13:
        return False
    payload = packet[12 + 4 * (packet[0] & 0x0F):]
    if not payload:
        return False
    if packet[1] & 0x7F == 26:
        return len(payload) >= 4 and payload[1:4] == b"\0\0\0"
    nal = payload[0] & 0x1F
    if nal == 7:
        return True
    if nal == 24:
        return len(payload) >= 4 and payload[3] & 0x1F == 7
    if nal == 28:
        return len(payload) >= 2 and payload[1] & 0x1F == 7 and bool(payload[1] & 0x80)
    return False


def first_packet(port, url, user=None, pwd=None, track="trackID=1", timeout=10.0, host="127.0.0.1"):
    """The first RTP packet that a new viewer of url gets on the track (the
    interleaved channel 0), or None when the server refuses or sends nothing in
    time. Credentials go as Basic authorization; the server is at host:port."""
    auth = []
    if user is not None:
        token = base64.b64encode(("%s:%s" % (user, pwd or "")).encode()).decode()
        auth = ["Authorization: Basic " + token]
    deadline = time.monotonic() + timeout
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except OSError:
        return None
    buf = [b""]
    cseq = [0]

    def take(want_frame):
        while True:
            unit, buf[0] = rtsp_wire.take_unit(buf[0])
            if unit is not None:
                if (unit[0] == "frame") == want_frame:
                    return unit
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            sock.settimeout(left)
            data = sock.recv(65536)
            if not data:
                return None
            buf[0] += data

    def request(method, uri, headers=()):
        cseq[0] += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri, cseq[0])
        head += "".join(h + "\r\n" for h in list(headers) + auth)
        sock.sendall((head + "\r\n").encode("latin-1"))
        unit = take(False)
        if unit is None or " 200 " not in unit[1].split("\r\n", 1)[0] + " ":
            return None
        return unit[2]

    try:
        if request("DESCRIBE", url, ["Accept: application/sdp"]) is None:
            return None
        hdrs = request("SETUP", url + "/" + track, ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        if hdrs is None:
            return None
        session = hdrs.get("session", [""])[-1].split(";")[0]
        if request("PLAY", url, ["Session: " + session, "Range: npt=0.000-"]) is None:
            return None
        while True:
            unit = take(True)
            if unit is None:
                return None
            if unit[1] == 0:
                return unit[2]
    except OSError:
        return None
    finally:
        sock.close()


def wait_key_frame(port, url, user=None, pwd=None, timeout=60.0):
    """True once a new viewer of url starts on a key frame; False when that has
    not happened within timeout (a generous bound)."""
    deadline = time.monotonic() + timeout
    while True:
        packet = first_packet(port, url, user, pwd, timeout=max(1.0, min(10.0, deadline - time.monotonic())))
        if packet is not None and key_frame_start(packet):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.2)


# ffmpeg's RTSP client tries UDP port pairs from a random start and logs each
# pair that another program holds (at error level) before it takes the next:
# on a busy machine that is the client's port search, not a stream error.
_PORT_SEARCH = re.compile(r"^\[udp @ 0x[0-9a-f]+\] bind failed: Address already in use$")


# With "-v level+warning" every line carries its level. Over UDP a viewer that
# the machine leaves unscheduled overflows its socket buffer; ffmpeg then says
# which packets it missed, and the decoder's complaints about those frames are
# the loss, not a fault of the stream. Over TCP nothing is ever missed, so every
# decoder error still counts there.
# A line is "[ctx @ 0x...] [level] text" or "[level] text".
_LEVEL = re.compile(r"^(\[[\w:]+ @ 0x[0-9a-f]+\] )?\[(panic|fatal|error|warning|info|verbose|debug|trace)\] ?(.*)$")
_MISSED = re.compile(r"RTP: missed \d+ packets|max delay reached")
_DECODER = re.compile(r"^\[(h264|mjpeg|amrnb|pcm_mulaw|pcm_alaw) @ 0x[0-9a-f]+\]")


def viewer_errors(stderr):
    """ffmpeg's error output without its UDP port-search lines (and, when the
    output carries levels, without decoder errors of packets it saw missed)."""
    lines = [l.strip() for l in (stderr or "").splitlines()]
    tagged = [_LEVEL.match(l) for l in lines]
    if lines and all(tagged):
        errors = [(m.group(1) or "") + m.group(3) for m in tagged if m.group(2) in ("panic", "fatal", "error")]
        if any(m.group(2) == "warning" and _MISSED.search(m.group(3)) for m in tagged):
            errors = [l for l in errors if not _DECODER.match(l)]
        lines = errors
    return "\n".join(l for l in lines if l and not _PORT_SEARCH.match(l))
