#!/usr/bin/python3
"""searchd under the device's start.sh in a network namespace (device
192.0.2.10/24 beside its lo; the tool 192.0.2.100/24 is a bare socket on port
24679): the boot notice carries the veth's address, never lo's; within the
settings window a set-audio record is taken (merged by pusher and answered),
while command 2 and a record naming this MAC with another IP are refused,
logged with the sender, and change nothing. After the window (SEARCHD
SettingsWindow seconds after the start) or with SEARCHD AllowSettings=0,
set-audio and set-IP records are refused and logged, nothing is answered,
written or merged. Fails when not root."""
import os
import struct
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cli", "tests"))
import netns_e2e  # noqa: E402
from netns_e2e import MAC_KEY, wait  # noqa: E402

sys.path.insert(0, os.path.join(netns_e2e.SRC, "tests", "kit"))
from search_peer import LAYOUT, record  # noqa: E402

MAC = MAC_KEY.replace("-", ":")


def text(data, field):
    off, size = LAYOUT[field]
    return data[off:off + size].split(b"\0")[0].decode(errors="replace")


class Searchd(netns_e2e.DeviceRig):
    tool_listens = True

    @classmethod
    def setUpClass(cls):
        cls.records = []  # (sender, bytes) of what reached the tool's port
        super().setUpClass()
        threading.Thread(target=cls.read_records, daemon=True).start()

    @classmethod
    def read_records(cls):
        for line in cls.listener.stdout:
            sender, _, data = line.strip().partition(" ")
            cls.records.append((sender, bytes.fromhex(data)))

    def send(self, rec):
        self.listener.stdin.write(rec.hex() + "\n")
        self.listener.stdin.flush()

    def answers(self, command):
        return [(who, d) for who, d in self.records if struct.unpack_from("<ii", d) == (command, 1)]

    def set_audio(self, volume, ip="192.0.2.10"):
        return record(command=12, status=0, IP=ip, TargetMAC=MAC, AudioInType=1, AudioInVol=volume)

    def set_ip(self):
        return record(command=11, status=0, IP="192.0.2.10", TargetMAC=MAC, NewIP="192.0.2.77",
                      NewNetMask="255.255.255.0", NewGateWay="192.0.2.1")

    def logged(self, line):
        return wait(lambda: line in self.device_output(), 60)

    def changes_files(self):
        ram = os.path.join(self.root, "mnt", "ramdisk0")
        return [n for n in os.listdir(ram) if n.startswith("tmp")] if os.path.isdir(ram) else []


class WithinTheWindow(Searchd):
    def test_1_boot_notice_carries_the_interface_address(self):
        def notice():
            return [(who, d) for who, d in self.records if struct.unpack_from("<ii", d) == (1, 2)]
        self.assertTrue(wait(notice, 60), self.device_output()[-2000:])
        who, d = notice()[0]
        self.assertEqual(("192.0.2.10", "192.0.2.10", "255.255.255.0", MAC),
                         (who, text(d, "IP"), text(d, "NetMask"), text(d, "MAC")))
        self.assertNotIn("127.0.0.1", [text(d, "IP") for _, d in notice()])

    def test_2_refused_records_are_logged_and_change_nothing(self):
        port = self.cfg("SERVER", "ListenPort")
        volume = self.cfg("MAIN", "AudioInVol")
        for rec, line in [
                (record(command=2, status=0, Name="x", MAC=MAC, Interface="eth0", NewIP="192.0.2.10",
                        NewNetMask="255.255.255.0", NewGateWay="192.0.2.1", IP="192.0.2.10",
                        NetMask="255.255.255.0", GateWay="192.0.2.1", DataPort="8555", HttpPort="8081",
                        TargetMAC=MAC),
                 "searchd: command 2 from 192.0.2.100 refused: command 2 is not taken"),
                (self.set_audio(11, ip="192.0.2.99"),
                 "searchd: command 12 from 192.0.2.100 refused: it names IP 192.0.2.99")]:
            self.send(rec)
            self.assertTrue(self.logged(line), self.device_output()[-2000:])
        self.assertEqual(port, self.cfg("SERVER", "ListenPort"))
        self.assertEqual(volume, self.cfg("MAIN", "AudioInVol"))
        self.assertEqual([], self.answers(2) + self.answers(12))

    def searchd_lines(self):
        return "\n".join(l for l in self.device_output().splitlines() if "searchd" in l)

    def test_3_a_record_within_the_window_is_taken(self):
        self.send(self.set_audio(66))
        self.assertTrue(wait(lambda: self.answers(12), 60), self.searchd_lines())
        self.assertEqual("66", self.cfg("MAIN", "AudioInVol"))
        self.assertIn("searchd: command 12 from 192.0.2.100: [MAIN] AudioInType=1 AudioInVol=66", self.device_output())


class AfterTheWindow(Searchd):
    state = (("SettingsWindow", 3),)
    closed = "searchd: the settings window is closed (3 s after the device started)"
    why = "outside the settings window (the first 3 s after the device starts)"

    def test_records_are_refused_and_nothing_changes(self):
        self.assertTrue(self.logged(self.closed), self.device_output()[-2000:])
        volume, ip = self.cfg("MAIN", "AudioInVol"), self.cfg("NETWORK", "IpAddr")
        for rec, command in [(self.set_audio(33), 12), (self.set_ip(), 11)]:
            self.send(rec)
            self.assertTrue(self.logged("searchd: command %d from 192.0.2.100 refused: %s" % (command, self.why)),
                            self.device_output()[-2000:])
        self.assertEqual((volume, ip), (self.cfg("MAIN", "AudioInVol"), self.cfg("NETWORK", "IpAddr")))
        self.assertEqual([], self.answers(11) + self.answers(12))
        self.assertEqual([], self.changes_files())
        self.assertNotIn("asking for the reboot", self.device_output())


class SettingsOff(AfterTheWindow):
    state = (("AllowSettings", 0),)
    closed = "searchd: settings records are refused (SEARCHD AllowSettings=0"
    why = "settings records are off (SEARCHD AllowSettings=0)"


if __name__ == "__main__":
    unittest.main()
