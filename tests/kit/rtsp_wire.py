"""Reading RTSP messages and interleaved frames off a byte buffer, for the
scripted peers of the tests."""
import struct


def take_unit(buf):
    """(unit, rest of buf) for the first complete unit of buf, or (None, buf)
    while it is incomplete. A unit is ('frame', channel, payload) or
    ('text', head, headers, body), headers mapping each lower-case name to
    the list of its values in order."""
    if not buf:
        return None, buf
    if buf[0:1] == b"$":
        if len(buf) < 4:
            return None, buf
        n = struct.unpack(">H", buf[2:4])[0]
        if len(buf) < 4 + n:
            return None, buf
        return ("frame", buf[1], buf[4:4 + n]), buf[4 + n:]
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None, buf
    head = buf[:end].decode("latin-1")
    headers = {}
    for line in head.split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), []).append(v.strip())
    length = int(headers.get("content-length", ["0"])[0] or 0)
    if len(buf) < end + 4 + length:
        return None, buf
    body = buf[end + 4:end + 4 + length]
    return ("text", head, headers, body), buf[end + 4 + length:]
