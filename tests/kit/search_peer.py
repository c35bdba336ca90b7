#!/usr/bin/python3
"""A device peer of the tool's search records, written from the record's
offset table alone: it listens on UDP 24678 and answers the first search
request (command 1, status 0, 520 bytes) to port 24679 of the sender as two
devices, followed by malformed datagrams that a tool must ignore.

  search_peer.py READY_FILE [NAME_A NAME_B]

Writes READY_FILE once it listens; prints one line per request it saw
("request <command> <length>") and ends on SIGTERM.
"""
import signal
import socket
import struct
import sys

DEVICE_PORT, TOOL_PORT = 24678, 24679
# offset, size, field
FIELDS = [(0, 4, "command"), (4, 4, "status"), (8, 16, "Version"), (24, 24, "Name"), (48, 16, "Interface"),
          (64, 20, "MAC"), (84, 2, "AutoFetchIp"), (88, 20, "NewIP"), (108, 20, "NewNetMask"),
          (128, 20, "NewGateWay"), (148, 20, "IP"), (168, 20, "NetMask"), (188, 20, "GateWay"),
          (208, 8, "DataPort"), (216, 8, "HttpPort"), (224, 20, "TargetMAC"), (244, 1, "SoftwareType"),
          (245, 1, "InsideVersion"), (246, 1, "AudioInType"), (247, 1, "AudioInVol"), (248, 16, "WebVersion"),
          (264, 16, "VideoDecoder"), (280, 12, "Vender")]
LAYOUT = {name: (off, size) for off, size, name in FIELDS}


def record(**values):
    buf = bytearray(520)
    for name, value in values.items():
        off, size = LAYOUT[name]
        if isinstance(value, int):
            fmt = {1: "<B", 2: "<H", 4: "<i"}[size]
            struct.pack_into(fmt, buf, off, value)
        else:
            raw = value.encode()[:size - 1]
            buf[off:off + len(raw)] = raw
    return bytes(buf)


def device(mac, ip, name, port="8554"):
    return record(command=1, status=1, Version="1.0.0", Name=name, Interface="eth0", MAC=mac, AutoFetchIp=0,
                  IP=ip, NetMask="255.255.255.0", GateWay="192.0.2.1", DataPort=port, HttpPort="8080",
                  SoftwareType=1, InsideVersion=4, AudioInType=0, AudioInVol=40, WebVersion="1.0",
                  VideoDecoder="CMOS-QOND", Vender="zelvox")


def answers(name_a, name_b):
    good = [device("00:11:22:33:44:55", "192.0.2.21", name_a), device("00:11:22:33:44:66", "192.0.2.20", name_b)]
    bad = [
        good[0][:200],                                              # too short
        bytearray(good[0]),                                         # status -2
        device("00:11:22:33:44:zz", "192.0.2.22", "badmac"),
        device("00:11:22:33:44:77", "192.0.2.300", "badip"),
        device("00:11:22:33:44:88", "192.0.2.23", "badport", port="0"),
    ]
    struct.pack_into("<i", bad[1], 4, -2)
    return good, [bytes(b) for b in bad]


def main():
    ready = sys.argv[1]
    name_a = sys.argv[2] if len(sys.argv) > 2 else "cam-a"
    name_b = sys.argv[3] if len(sys.argv) > 3 else "cam-b"
    good, bad = answers(name_a, name_b)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", DEVICE_PORT))
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    with open(ready, "w") as f:
        f.write("ready\n")
    answered = False
    while True:
        data, (host, _port) = s.recvfrom(2048)
        command, status = struct.unpack_from("<ii", data) if len(data) >= 8 else (-1, -1)
        print("request %d %d" % (command, len(data)), flush=True)
        if command == 1 and status == 0 and len(data) == 520 and not answered:
            answered = True
            for d in good + bad:
                s.sendto(d, (host, TOOL_PORT))


if __name__ == "__main__":
    main()
