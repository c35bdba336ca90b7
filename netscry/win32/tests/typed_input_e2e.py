#!/usr/bin/python3
"""netscry.exe under wine on the LAN rig, typed to with real X input
(xdotool: the pointer clicks into a field, the keys type key by key, the
mouse presses OK): a volume of 150 or none in Setting Audio is refused with a
message and nothing is sent; in Update IP's address fields a click selects
the octet, so what is typed replaces it, a digit into a full field starts it
anew, a value over 255 is refused with a message; addresses that would lose
the device (a gateway outside the subnet, the PC's own address) are said
before anything is sent; 192.0.2.11 typed key by key arrives whole in the
command-11 record on the device's wire and in radazed.cfg, and after the
reboot that applies it the boot notice keeps the row at the device's address
(never loopback's). A log folder that cannot be made is said in the log box.
Fails (never skips) without root or the programs."""
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mainwin_e2e  # noqa: E402
from mainwin_e2e import read  # noqa: E402
from winrig import MAIN, MAC_KEY, SRC, wait  # noqa: E402

VOLUME_TEXT = "the volume must be a number from 0 to 99!"
OCTET_TEXT = "each part of an address is a number from 0 to 255!"
GATEWAY_TEXT = "the gateway is not in the subnet of the IP address and netmask"
PC_TEXT = "the IP address is this PC's own: the device would be lost!"
# The octet fields of the New IP control, as fractions of its width.
OCTET = [0.12, 0.37, 0.62, 0.87]

sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
from search_peer import LAYOUT, record  # noqa: E402


def field(data, name):
    off, size = LAYOUT[name]
    return data[off:off + size].split(b"\0")[0].decode(errors="replace")


class TypedInput(mainwin_e2e.ToolRig):
    def setUp(self):
        if not self.device_row():
            self.rig.ctl("click", MAIN, "Search")
        self.assertTrue(wait(self.device_row, 60), self.rig.rows())

    def typed_into(self, caption, control, text, fx=0.5):
        """A click into the control, its text selected with the keys, then the text typed."""
        self.rig.click(caption, control, fx)
        self.rig.key("Home", "shift+End")
        self.rig.type_keys(text)

    def typed_into_octets(self, text):
        """A click into the first octet of New IP, then the address typed key by key."""
        self.rig.click("Update IP", "#1104", OCTET[0])
        self.rig.type_keys(text)

    def records_named(self):
        """How many records that name the device it has logged (taken or refused)."""
        return sum(" searchd: command " in l for l in self.rig.dev.log().splitlines())

    def test_1_a_volume_over_99_or_none_is_refused_with_a_message(self):
        self.assertTrue(wait(self.device_row, 60))
        before, volume = self.records_named(), self.rig.cfg("MAIN", "AudioInVol")
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "Set Audio")
        self.rig.ctl("wait", "Setting Audio")
        for typed in ("150", ""):
            if typed:
                self.typed_into("Setting Audio", "#1122", typed)
            else:
                self.rig.ctl("settext", "Setting Audio", "#1122", "")
            self.assertEqual(typed, self.rig.ctl("gettext", "Setting Audio", "#1122").strip())
            self.rig.click("Setting Audio", "#1")  # OK
            self.assertIn(VOLUME_TEXT, self.rig.ctl("box", VOLUME_TEXT, "OK"))
        self.rig.shot("set-audio-refused.png")
        self.rig.ctl("click", "Setting Audio", "Cancel")
        self.rig.ctl("gone", "Setting Audio")
        self.assertEqual((before, volume), (self.records_named(), self.rig.cfg("MAIN", "AudioInVol")))

    def ip_text(self):
        return self.rig.ctl("gettext", "Update IP", "#1104").strip()

    def test_1b_octets_replace_what_they_are_typed_into(self):
        self.assertTrue(wait(self.device_row, 60))
        before, ip = self.records_named(), self.rig.cfg("NETWORK", "IpAddr")
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "UpdateIP")
        self.rig.ctl("wait", "Update IP")
        try:
            self.assertEqual(self.device_row()[2], self.ip_text())
            # A click selects the octet: "55" typed into "2" is 55, never 552.
            self.rig.click("Update IP", "#1104", OCTET[2])
            self.rig.type_keys("55")
            self.assertTrue(wait(lambda: self.ip_text() == "192.0.55.10", 30), self.ip_text())
            # A digit into a full field without a selection starts it anew.
            self.rig.click("Update IP", "#1104", OCTET[0])
            self.rig.key("End")
            self.rig.type_keys("1")
            self.assertTrue(wait(lambda: self.ip_text() == "1.0.55.10", 30), self.ip_text())
            # Over 255: refused with a message, never cut to 255.
            self.rig.click("Update IP", "#1104", OCTET[3])
            self.rig.type_keys("300")
            self.assertIn(OCTET_TEXT, self.rig.ctl("box", OCTET_TEXT, "OK"))
            self.assertTrue(wait(lambda: self.ip_text() == "1.0.55.30", 30), self.ip_text())
            self.rig.shot("update-ip-octets.png")
            # An address whose gateway lies outside its subnet is said, and not sent.
            self.rig.click("Update IP", "#1")
            self.assertIn(GATEWAY_TEXT, self.rig.ctl("box", GATEWAY_TEXT, "OK"))
            # The PC's own address too.
            for i, octet in enumerate(["192", "0", "2", "100"]):
                self.rig.click("Update IP", "#1104", OCTET[i])
                self.rig.type_keys(octet)
            self.assertTrue(wait(lambda: self.ip_text() == "192.0.2.100", 30), self.ip_text())
            self.rig.click("Update IP", "#1")
            self.assertIn(PC_TEXT, self.rig.ctl("box", PC_TEXT, "OK"))
        finally:
            self.rig.ctl("click", "Update IP", "Cancel")
            self.rig.ctl("gone", "Update IP")
        self.assertEqual((before, ip), (self.records_named(), self.rig.cfg("NETWORK", "IpAddr")))

    def test_2_update_ip_typed_key_by_key_arrives_whole(self):
        self.assertTrue(wait(self.device_row, 60))
        proc, path = self.capture("data.data")
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "UpdateIP")
        self.rig.ctl("wait", "Update IP")
        boots = sum("BOOT SUCCESS" in line for line in self.rig.log_lines())
        self.typed_into_octets("192.0.2.11")  # from the first octet field on
        self.rig.shot("update-ip-typed.png")
        self.assertEqual("192.0.2.11", self.rig.ctl("gettext", "Update IP", "#1104").strip())  # as shown
        self.rig.click("Update IP", "#1")  # OK
        self.rig.ctl("gone", "Update IP")
        line = "IPCAM IP[192.0.2.10], MAC[%s] update IP " % MAC_KEY
        self.assertTrue(wait(lambda: any(line in l for l in self.rig.log_lines()), 60),
                        self.rig.device_output()[-2000:])
        self.assertEqual("192.0.2.11", self.rig.cfg("NETWORK", "IpAddr"))
        # The device took the record; tshark may print it a moment later, and
        # what it has not printed when it is stopped is lost.
        wait(lambda: any(h.replace(":", "").startswith("0b000000") for h in read(path).split()), 60)
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        records = [bytes.fromhex(h.replace(":", "")) for h in read(path).split()]
        sent = [r for r in records if r[:4] == b"\x0b\0\0\0"]
        self.assertEqual(1, len(sent), records)
        self.assertEqual(("192.0.2.11", "255.255.255.0", "192.0.2.10", MAC_KEY.replace("-", ":")),
                         (field(sent[0], "NewIP"), field(sent[0], "NewNetMask"), field(sent[0], "IP"),
                          field(sent[0], "TargetMAC")))
        # The change reboots the device: its boot notice carries the address the answers carry, so the row
        # stays usable (on a PC the address itself is not applied).
        self.assertTrue(wait(lambda: sum("BOOT SUCCESS" in l for l in self.rig.log_lines()) > boots, 180),
                        self.rig.device_output()[-3000:])
        self.assertIn("IPCAM IP[192.0.2.10], MAC[%s] BOOT SUCCESS" % MAC_KEY,
                      [l.split("->", 1)[1] for l in self.rig.log_lines() if "BOOT SUCCESS" in l])
        row = self.device_row()
        self.assertEqual(("192.0.2.10", "255.255.255.0"), (row[2], row[5]))

    def test_3_a_log_folder_that_cannot_be_made_is_said(self):
        self.rig.ctl("close", MAIN)
        self.rig.tool_proc.wait(timeout=60)
        self.rig.tool_log.close()
        log_dir = os.path.join(self.rig.tool_dir, "Log")
        shutil.rmtree(log_dir, ignore_errors=True)
        with open(log_dir, "w") as f:
            f.write("a file where the folder goes\n")
        self.rig.start_tool()
        notice = record(command=1, status=2, MAC="00:00:5e:00:53:99", IP="192.0.2.99", NetMask="255.255.255.0",
                        DataPort="8554", HttpPort="8080", InsideVersion=4, SoftwareType=1)
        self.rig.send_from_device(notice)
        self.assertTrue(wait(lambda: any(l.endswith("Log\u5931\u8d25") for l in self.rig.log_lines()), 60),
                        self.rig.log_lines())
        lines = self.rig.log_lines()
        self.assertTrue(any("IPCAM IP[192.0.2.99], MAC[00-00-5e-00-53-99] BOOT SUCCESS" in l for l in lines), lines)
        self.assertIn("\u521b\u5efa\u76ee\u5f55" + self.rig.windows_path(log_dir) + "\u5931\u8d25", lines)


if __name__ == "__main__":
    unittest.main()
