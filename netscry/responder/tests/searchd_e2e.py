#!/usr/bin/python3
"""searchd, the device side of the tool's records, under the device's
start.sh on the camera host of the LAN rig (tests/kit/lanrig.py), with the
owner's PC (netscry-cli, a bare record port) and a stranger sending records:

- the boot notice comes once pusher takes records: a record sent the moment
  it arrives is merged, and no changes file stays behind;
- refused records (command 2, another IP, a software type the device does
  not run) are answered with status 3, the kind and the reason, and logged
  in start.log with the sender; malformed datagrams are logged too, a
  stranger's flood of them in a few lines;
- a record with the device's own values changes and reboots nothing (status
  1, "nothing to change");
- the boot a record asked for opens no settings window; the next power-on
  does;
- a stranger's flood of searches leaves the owner's 8 searches answered and
  gets a few answers a second itself.
Fails (never skips) without root or the programs."""
import os
import random
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "kit"))
import json  # noqa: E402
import lanrig  # noqa: E402
from lanrig import HOSTS, wait_for  # noqa: E402
import netscry_lan as nl  # noqa: E402
from netscry_lan import MAC, MAC_KEY, cli, record, refusal  # noqa: E402

CAMERA = HOSTS["camera"]
REFUSED_WINDOW, REFUSED_STARTING, REFUSED_VALUE = 1, 2, 3


def set_audio(volume, ip=CAMERA, target=MAC):
    return record(command=12, status=0, IP=ip, TargetMAC=target, AudioInType=1, AudioInVol=volume)


def set_ip(ip, mask, gw, target=MAC):
    return record(command=11, status=0, IP=CAMERA, TargetMAC=target, NewIP=ip, NewNetMask=mask, NewGateWay=gw)


class Searchd(nl.LanCase):
    def answer_to(self, port, command):
        """The device's last answer to settings command `command` on a record port."""
        return wait_for(lambda: [d for who, d in port.got(command) if who == CAMERA], 60,
                        "the device's answer to command %d" % command)[-1]

    def pusher_pid(self):
        with open(self.dev.host_path("/var/run/pusher.pid")) as f:
            return f.read().strip()

    def changes_files(self):
        ram = self.dev.host_path("/mnt/ramdisk0")
        return [n for n in os.listdir(ram) if n.startswith("tmp")] if os.path.isdir(ram) else []

    def logged(self, text):
        return wait_for(lambda: [l for l in self.searchd_lines() if text in l], 60, "start.log: " + text)


class WithinTheWindow(Searchd):
    stranger_addrs = 1
    def test_refused_records_are_answered_and_logged(self):
        stranger = self.port("stranger")
        port, volume = self.dev.cfg_get("SERVER", "ListenPort"), self.dev.cfg_get("MAIN", "AudioInVol")
        cases = [
            (record(command=2, status=0, Name="x", MAC=MAC, Interface="eth0", NewIP=CAMERA, NewNetMask="255.255.255.0",
                    NewGateWay="192.0.2.1", IP=CAMERA, NetMask="255.255.255.0", GateWay="192.0.2.1", DataPort="8555",
                    HttpPort="8081", TargetMAC=MAC),
             2, REFUSED_VALUE, "command 2 is not taken"),
            (set_audio(11, ip="192.0.2.99"), 12, REFUSED_VALUE, "it names IP 192.0.2.99, but this device is 192.0.2.10"),
            (record(command=9, status=0, IP=CAMERA, TargetMAC=MAC, SoftwareType=2), 9, REFUSED_VALUE,
             "this device runs Client software (type 1) only"),
        ]
        for rec, command, kind, why in cases:
            stranger.send(rec)
            d = self.answer_to(stranger, command)
            self.assertEqual((command, 3), struct.unpack_from("<ii", d))
            self.assertEqual(kind, refusal(d)[0], why)
            self.assertIn(why, refusal(d)[1])
            self.assertEqual(MAC, nl.field(d, "TargetMAC"))
            self.assertEqual(1, d[244], "the device says the software type it runs")
            self.logged("from 192.0.2.66 refused: " + why)
        self.assertEqual((port, volume), (self.dev.cfg_get("SERVER", "ListenPort"), self.dev.cfg_get("MAIN", "AudioInVol")))
        # A datagram that is no record is logged too (it reaches the device, which says so).
        stranger.send(b"\x0c" + b"\xff" * 99, to=CAMERA)
        self.logged("malformed record from 192.0.2.66 (100 bytes)")

    def test_a_flood_of_malformed_datagrams_takes_a_few_lines(self):
        # From an address of its own: its budget of lines is spent for a minute.
        flooder = lanrig.Lan.forged(1)
        stranger, pc = self.port("stranger", source=flooder), self.port("pc")
        before = len([l for l in self.searchd_lines() if "malformed record from %s" % flooder in l])
        for i in range(300):
            stranger.send(struct.pack("<ii", 12, 0) + bytes([i % 256]) * 40, to=CAMERA)
        # The PC's record comes after them on the device's socket: once it is logged, they were all read.
        pc.send(set_audio(5, ip="192.0.2.98"), to=CAMERA)
        self.logged("from 192.0.2.100 refused: it names IP 192.0.2.98")
        lines = [l for l in self.searchd_lines() if "malformed record from %s" % flooder in l][before:]
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 10, "\n".join(lines))

    def test_the_devices_own_values_change_and_reboot_nothing(self):
        stranger = self.port("stranger")
        ip, mask, gw = (self.dev.cfg_get("NETWORK", k) for k in ("IpAddr", "Netmask", "Gateway"))
        boots = self.dev.log().count("start.sh: reboot")
        pusher = self.pusher_pid()
        for rec, command in [(set_ip(ip, mask, gw), 11), (record(command=9, status=0, IP=CAMERA, TargetMAC=MAC,
                                                                  SoftwareType=1), 9)]:
            stranger.send(rec)
            d = self.answer_to(stranger, command)
            self.assertEqual(((command, 1), "nothing to change"), (struct.unpack_from("<ii", d), refusal(d)[1]))
            self.logged("command %d" % command)
        self.assertTrue([l for l in self.searchd_lines() if "from 192.0.2.66 taken: nothing to change" in l])
        self.assertEqual([], self.changes_files())
        # The same programs run: nothing rebooted.
        self.assertEqual(boots, self.dev.log().count("start.sh: reboot"))
        self.assertEqual(pusher, self.pusher_pid())

    def test_a_search_flood_leaves_the_owners_searches_answered(self):
        stranger = self.port("stranger")
        lines = len(self.searchd_lines())
        flood = nl.Flood(self.lan, record(command=1, status=0))
        try:
            found = []
            for _ in range(8):
                r = cli(self.lan, "search", "--json", "--seconds", "2")
                found.append([row["IP"] for row in json.loads(r.stdout or "[]")] == [CAMERA])
        finally:
            sent = flood.stop()
        self.assertEqual([True] * 8, found)
        answers = len([1 for who, _ in stranger.got(1, 1) if who == CAMERA])
        self.assertGreater(sent, 20000, "a flood")
        self.assertGreater(answers, 0)
        self.assertLess(answers * 100, sent, "the flood is answered a few times a second, not per datagram")
        self.assertEqual(lines, len(self.searchd_lines()), "searches are not logged")


class BootNotice(Searchd):
    def test_the_boot_notice_comes_when_records_are_taken(self):
        pc = self.port("pc")
        self.dev.stop()
        self.dev.boot()
        notice = wait_for(lambda: pc.got(1, 2), 120, "the boot notice")[0]
        self.assertEqual((CAMERA, CAMERA, MAC), (notice[0], nl.field(notice[1], "IP"), nl.field(notice[1], "MAC")))
        volume = random.randrange(20, 40)
        pc.send(set_audio(volume), to=CAMERA)
        d = self.answer_to(pc, 12)
        self.assertEqual(((12, 1), 0), (struct.unpack_from("<ii", d), refusal(d)[0]), refusal(d))
        self.assertEqual(str(volume), self.dev.cfg_get("MAIN", "AudioInVol"))
        self.assertEqual(volume, d[247], "the answer carries what the device took")
        self.assertEqual([], self.changes_files())


class RecordReboot(Searchd):
    def windows_opened(self):
        # start.log moves to start.log.1 when it grows past its size: count both.
        return (self.dev.log("start.log.1") + self.dev.log()).count("settings records are taken until")

    def test_the_boot_a_record_asked_for_opens_no_window(self):
        stranger = self.port("stranger")
        new = "00:00:5e:00:53:%02x" % random.randrange(0x10, 0xf0)
        windows = self.windows_opened()
        stranger.send(record(command=10, status=0, IP=CAMERA, TargetMAC=MAC, MAC=new))
        d = self.answer_to(stranger, 10)
        self.assertEqual(((10, 1), new, MAC), (struct.unpack_from("<ii", d), nl.field(d, "MAC"),
                                               nl.field(d, "TargetMAC")))
        self.assertEqual("the device restarts to apply it", refusal(d)[1])
        self.logged("no settings window: this boot was asked for by a settings record (command 10 from 192.0.2.66)")
        self.assertEqual(new, self.dev.cfg_get("NETWORK", "MacAddr"))
        wait_for(lambda: pusher_answers(self), 120, "pusher after the reboot")
        # Not even the device's owner gets a record in now, and none keeps the window open.
        stranger.send(set_audio(17, target=new))
        d = self.answer_to(stranger, 12)
        self.assertEqual(((12, 3), REFUSED_WINDOW), (struct.unpack_from("<ii", d), refusal(d)[0]))
        self.assertIn("this boot was asked for by a settings record", refusal(d)[1])
        self.assertEqual(windows, self.windows_opened())
        # Powered off and on, the device opens its window again.
        self.dev.stop()
        self.dev.boot()
        # The first boot's line is in the log already: wait for the new one.
        wait_for(lambda: self.windows_opened() > windows, 60, "start.log: a settings window after the power-on")
        self.assertEqual(windows + 1, self.windows_opened())


def pusher_answers(case):
    return "searchd: boot notice sent" in case.dev.output().rpartition("start.sh: reboot")[2]


if __name__ == "__main__":
    unittest.main()
