#!/usr/bin/python3
"""netscry.exe under wine, typed to with real X input (xdotool: the pointer
clicks into a field, the keys select its text and type key by key, the mouse
presses OK): a volume of 150 in Setting Audio is stored as 99; 192.0.2.11 in
Update IP's address fields shows whole, arrives whole in the command-11
record on the device's wire and in radazed.cfg, and after the reboot that
applies it the boot notice keeps the row at the device's address (never
loopback's). A log folder that cannot be made is said in the log box. Skips
when not root."""
import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mainwin_e2e  # noqa: E402
from mainwin_e2e import read  # noqa: E402
from winrig import MAIN, MAC_KEY, SRC, wait  # noqa: E402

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

    def test_1_typed_volume_of_150_is_stored_as_99(self):
        self.assertTrue(wait(self.device_row, 60))
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "Set Audio")
        self.rig.ctl("wait", "Setting Audio")
        self.typed_into("Setting Audio", "#1122", "150")
        self.assertEqual("150", self.rig.ctl("gettext", "Setting Audio", "#1122").strip())
        self.rig.click("Setting Audio", "#1")  # OK
        self.rig.ctl("gone", "Setting Audio")
        self.assertTrue(wait(lambda: self.rig.cfg("MAIN", "AudioInVol") == "99", 60), self.rig.device_output()[-2000:])

    def test_2_update_ip_typed_key_by_key_arrives_whole(self):
        self.assertTrue(wait(self.device_row, 60))
        proc, path = self.capture("data.data")
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "UpdateIP")
        self.rig.ctl("wait", "Update IP")
        boots = sum("BOOT SUCCESS" in line for line in self.rig.log_lines())
        self.typed_into("Update IP", "#1104", "192.0.2.11", fx=0.12)  # from the first octet field on
        self.rig.shot("update-ip-typed.png")
        self.assertEqual("192.0.2.11", self.rig.ctl("gettext", "Update IP", "#1104").strip())  # as shown
        self.rig.click("Update IP", "#1")  # OK
        self.rig.ctl("gone", "Update IP")
        line = "IPCAM IP[192.0.2.10], MAC[%s] update IP " % MAC_KEY
        self.assertTrue(wait(lambda: any(line in l for l in self.rig.log_lines()), 60),
                        self.rig.device_output()[-2000:])
        self.assertEqual("192.0.2.11", self.rig.cfg("NETWORK", "IpAddr"))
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
