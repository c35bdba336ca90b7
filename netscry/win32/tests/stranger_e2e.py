#!/usr/bin/python3
"""netscry.exe under wine on the LAN rig with a stranger beside the device
(records after the device's settings window are refused):

- a settings record the device refuses is said in the log box, with why and
  what to do, and the row keeps what the device has;
- a boot notice the stranger forges with the device's MAC and its own
  address does not move the row: the tool searches again and says that the
  device still answers at its address;
- Play and Upgrade of a row the stranger's record made never hand the super
  user's login to it: its fakes of a device (Basic login, mutual Digest
  without proof) get no UserAuth token, no password, no FTP login, and the
  tool says why.
Fails (never skips) without root or the programs."""
import io
import os
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mainwin_e2e  # noqa: E402
import winrig  # noqa: E402
from winrig import MAIN, MAC_KEY, wait  # noqa: E402
import netscry_lan as nl  # noqa: E402  (winrig put tests/kit on the path)

IDM_PLAY, IDM_UPGRADE = "1020", "1021"
STRANGER_MAC = "00:00:5e:00:53:66"


class Stranger(mainwin_e2e.ToolRig):
    ini = [(nl.SEARCHD_CFG, "SEARCHD", "SettingsWindow", 0)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.rig.select_device()
        except BaseException:
            cls.tearDownClass()
            raise

    def setUp(self):
        if not self.device_row():
            self.rig.ctl("click", MAIN, "Search")
        self.assertTrue(wait(self.device_row, 60), self.rig.rows())
        self.assertTrue(wait(self.search_done, 60))

    def logged(self, text, timeout=60):
        return wait(lambda: any(text in l for l in self.rig.log_lines()), timeout)

    def test_1_a_refused_record_is_said_with_what_to_do(self):
        volume = self.rig.cfg("MAIN", "AudioInVol")
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "Set Audio")
        self.rig.ctl("wait", "Setting Audio")
        self.rig.ctl("settext", "Setting Audio", "#1122", "21")
        self.rig.ctl("click", "Setting Audio", "OK")
        self.rig.ctl("gone", "Setting Audio")
        line = ("IPCAM IP[192.0.2.10], MAC[%s] setting AUDIO refused: outside the settings window (the first 0 s "
                "after the device starts). Restart the device and send it within 10 minutes of its start, or change "
                "it in the device's web pages or by ONVIF." % MAC_KEY)
        self.assertTrue(self.logged(line), self.rig.log_lines())
        self.rig.shot("log-box-refusal.png")
        self.assertEqual(volume, self.rig.cfg("MAIN", "AudioInVol"))
        # The row holds the device's volume, not the one asked for.
        self.rig.ctl("click", MAIN, "Set Audio")
        self.rig.ctl("wait", "Setting Audio")
        try:
            self.assertEqual(volume, self.rig.ctl("gettext", "Setting Audio", "#1122").strip())
        finally:
            self.rig.ctl("click", "Setting Audio", "Cancel")
            self.rig.ctl("gone", "Setting Audio")

    def test_2_a_forged_boot_notice_does_not_move_the_row(self):
        self.rig.send_from("stranger", nl.boot_notice("192.0.2.66"), "255.255.255.255")
        self.assertTrue(self.logged("IPCAM IP[192.0.2.66], MAC[%s]: a record from 192.0.2.66 puts the device of "
                                    "IP[192.0.2.10] here; checking which answers" % MAC_KEY), self.rig.log_lines())
        self.assertTrue(self.logged("IPCAM IP[192.0.2.10], MAC[%s] still answers there" % MAC_KEY),
                        self.rig.log_lines())
        self.rig.shot("forged-boot-notice.png")
        self.assertEqual("192.0.2.10", self.device_row()[2])
        self.assertFalse(any("IPCAM IP[192.0.2.66], MAC[%s] BOOT SUCCESS" % MAC_KEY in l
                             for l in self.rig.log_lines()))

    def test_3_play_and_upgrade_never_hand_the_login_to_a_stranger(self):
        image = os.path.join(self.rig.tmp, "image.tar.gz")
        with tarfile.open(image, "w:gz") as tar:
            info = tarfile.TarInfo("opt/app/marker.txt")
            info.size = 7
            tar.addfile(info, io.BytesIO(b"marker\n"))
        ftp = nl.Listener(self.rig.lan, "stranger", 2121)
        self.addCleanup(ftp.close)
        for mode, why in [("basic", "cannot prove that it knows the password"),
                          ("digest-qop", "did not prove that it knows the password")]:
            with nl.FakeRtsp(self.rig.lan, mode) as fake:
                # The stranger's record makes a row of its own.
                self.rig.send_from("stranger", nl.answer("192.0.2.66", mac=STRANGER_MAC))
                key = STRANGER_MAC.replace(":", "-")
                self.assertTrue(wait(lambda: [r for r in self.rig.rows() if r[1] == key], 60), self.rig.rows())
                index = [r[1] for r in self.rig.rows()].index(key)
                self.rig.ctl("select", MAIN, "#1001", str(index))
                self.rig.ctl("command", MAIN, IDM_PLAY)
                self.rig.ctl("box", "Connect IPCAM Fail!", "OK")
                self.rig.ctl("gone", "Live View")
                self.assertTrue(self.logged("IPCAM IP[192.0.2.66] Connect IPCAM Fail! "), self.rig.log_lines())
                self.assertTrue(self.logged(why), self.rig.log_lines())
                self.rig.ctl("command", MAIN, IDM_UPGRADE)
                self.rig.ctl("wait", "Firmware Upgrade")
                self.rig.ctl("settext", "Firmware Upgrade", "#1202", self.rig.windows_path(image))
                self.rig.ctl("click", "Firmware Upgrade", "Upload")
                self.rig.ctl("box", "bytes) to the device", "Yes")
                self.rig.ctl("box", "Connect IPCAM Fail!", "OK")
                self.rig.ctl("close", "Firmware Upgrade")
                self.rig.ctl("gone", "Firmware Upgrade")
                self.assertGreater(fake.connections, 0, mode)
                self.assertEqual([], nl.leaks(fake.received()), mode)
        self.rig.shot("stranger-refused.png")
        self.assertEqual(0, ftp.connections, ftp.received())


if __name__ == "__main__":
    unittest.main()
