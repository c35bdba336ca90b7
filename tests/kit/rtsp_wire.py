"""Reading RTSP messages and interleaved frames off a byte buffer, for the
scripted peers of the tests."""
import struct


def take_unit(buf):
    """(unit, rest of buf) for the first complete unit of buf, or (None, buf)
    while it is incomplete. A unit is ('frame', channel, payload) or
    ('text', head, headers, body), headers mapping each lower-case name to
    the list of its values in order."""
    unit, end = take_unit_at(buf, 0)
    return (unit, buf[end:]) if unit is not None else (None, buf)


def take_units(buf):
    """([units], rest of buf): every complete unit of buf. A reader of a
    fast stream uses this: taking units one by one copies the rest each time,
    which on a busy machine leaves it too slow to keep up."""
    units, pos = [], 0
    while True:
        unit, end = take_unit_at(buf, pos)
        if unit is None:
            return units, buf[pos:]
        units.append(unit)
        pos = end


def take_unit_at(buf, pos):
    """(unit, offset after it) for the unit starting at buf[pos], or (None, pos)."""
    if len(buf) <= pos:
        return None, pos
    if buf[pos:pos + 1] == b"$":
        if len(buf) < pos + 4:
            return None, pos
        n = struct.unpack(">H", buf[pos + 2:pos + 4])[0]
        if len(buf) < pos + 4 + n:
            return None, pos
        return ("frame", buf[pos + 1], buf[pos + 4:pos + 4 + n]), pos + 4 + n
    end = buf.find(b"\r\n\r\n", pos)
    if end < 0:
        return None, pos
    head = buf[pos:end].decode("latin-1")
    headers = {}
    for line in head.split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), []).append(v.strip())
    length = int(headers.get("content-length", ["0"])[0] or 0)
    if len(buf) < end + 4 + length:
        return None, pos
    body = buf[end + 4:end + 4 + length]
    return ("text", head, headers, body), end + 4 + length
