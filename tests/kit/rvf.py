"""RVF recordings read on their own (not through libmoru's decoder), and what
the recording tests share: rvftool runs, RTP packets built by hand, ports."""
import os
import signal
import socket
import struct
import subprocess
import time

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
RVFTOOL = os.path.join(BLD, "tools", "rvftool")

HEADER = struct.Struct(">4sHHHHHHI16sHHIIIII32s36sIHH32s")
assert HEADER.size == 168
FIELDS = ("magic", "header_size", "version", "idx_size", "sdp_size", "app_size", "r1", "r2", "start", "event",
          "r3", "duration", "video", "rcount", "text", "user", "device", "r4", "keys", "interval", "seq", "r5")


class Rvf:
    """A whole file: header fields, index, SDP text, records (channel, key,
    time, payload) and whether the records fill the file exactly."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.size = len(data)
        self.h = dict(zip(FIELDS, HEADER.unpack_from(data, 0)))
        h = self.h
        assert h["magic"] == b"rvf@", "not an RVF file"
        at = h["header_size"]
        self.index = []
        for i in range(h["idx_size"] // 8):
            off, t = struct.unpack_from(">II", data, at + 8 * i)
            if i > 0 and off == 0:
                break
            self.index.append((off, t))
        if h["keys"] == 0:
            self.index = []
        at += h["idx_size"]
        self.sdp = data[at:at + h["sdp_size"]].split(b"\0", 1)[0].decode("latin-1")
        at += h["sdp_size"] + h["app_size"]
        self.data_begin = at
        self.records = []
        while at + 8 <= len(data):
            length, chan, flags, t = struct.unpack_from(">HcBI", data, at)
            length |= (flags & 0x0F) << 16
            if length < 8 or at + length > len(data):
                break
            self.records.append((chan.decode("latin-1"), bool(flags & 0x40), t, data[at + 8:at + length]))
            at += length
        self.whole = at == len(data)


def nal_units(payload):
    """The NAL units of a stored H.264 record (16-bit lengths counting themselves)."""
    out, at = [], 0
    while at + 2 <= len(payload):
        n = struct.unpack_from(">H", payload, at)[0]
        out.append(payload[at + 2:at + n])
        at += n
    return out


def rvftool(*args, env=None, timeout=120, check=True):
    r = subprocess.run([RVFTOOL] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout, env=env)
    if check and r.returncode != 0:
        raise AssertionError("rvftool %s failed (%d):\n%s%s" % (" ".join(map(str, args)), r.returncode, r.stdout,
                                                               r.stderr))
    return r


class Recorder:
    """rvftool rtp-rec as a child: started, waited for until it records, stopped
    with SIGINT."""

    def __init__(self, sdp_path, out, env=None, seconds=None):
        args = [RVFTOOL, "rtp-rec", sdp_path, out] + (["--seconds", str(seconds)] if seconds else [])
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.p.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            if line.startswith("rtp-rec: recording into"):
                return
        self.stop()
        raise AssertionError("rtp-rec did not start:\n" + "".join(self.lines))

    def stop(self, timeout=60):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        out, _ = self.p.communicate(timeout=timeout)
        self.lines.append(out)
        return self.p.returncode

    def output(self):
        return "".join(self.lines)


def free_udp_pairs(count):
    """count even ports p with p and p + 1 free for UDP on 127.0.0.1."""
    found = []
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1] & ~1
        socks = []
        try:
            for p in (base, base + 1):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.bind(("127.0.0.1", p))
            if base not in found:
                found.append(base)
        except OSError:
            pass
        finally:
            for u in socks:
                u.close()
        if len(found) == count:
            return found
    raise RuntimeError("no free UDP ports")


def rtp(seq, ts, marker, pt, payload, ssrc=0x1234):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + payload


def split_annexb(data):
    """NAL units of an Annex B stream."""
    out, i, start = [], 0, None
    while i + 2 < len(data):
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                out.append(data[start:i].rstrip(b"\0"))
            i += 3
            start = i
        else:
            i += 1
    if start is not None:
        out.append(data[start:])
    return [n for n in out if n]


def h264_packets(nals, seq, ts, pt=96, mtu=1400):
    """One access unit as single NAL units and FU-A pieces, marker on the last."""
    out = []
    for k, nal in enumerate(nals):
        last = k == len(nals) - 1
        if len(nal) <= mtu:
            out.append(rtp(seq, ts, last, pt, nal))
            seq += 1
            continue
        body = nal[1:]
        pieces = [body[i:i + mtu] for i in range(0, len(body), mtu)]
        for j, piece in enumerate(pieces):
            fu = (0x80 if j == 0 else 0) | (0x40 if j == len(pieces) - 1 else 0) | (nal[0] & 0x1F)
            out.append(rtp(seq, ts, last and j == len(pieces) - 1, pt, bytes([(nal[0] & 0xE0) | 28, fu]) + piece))
            seq += 1
    return out, seq


def ffprobe_frames(path, *extra):
    """(frames decoded, width, height) of the first stream; decoding errors raise."""
    r = subprocess.run(["ffprobe", "-v", "error"] + list(extra) + ["-count_frames", "-select_streams", "0",
                        "-show_entries", "stream=nb_read_frames,width,height", "-of", "default=nw=1", path],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0 or r.stderr.strip():
        raise AssertionError("ffprobe %s: %s" % (path, r.stderr))
    vals = dict(line.split("=", 1) for line in r.stdout.split())
    return int(vals.get("nb_read_frames", "0")), vals.get("width"), vals.get("height")
