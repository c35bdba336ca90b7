#!/usr/bin/python3
"""netscry.exe under wine against the virtual device in its own network
namespace: Search fills the list from searchd's answers (31 datagrams of 520
bytes on the device's wire, fewer after Stop), a second instance says it is
running and ends, Set Audio through its dialog changes radazed.cfg through
pusher's merge and the log file holds the result line, and Export writes a CSV
that python's csv module reads; the MAC part edits take hex digits only.
The columns start as wide as their titles and cells, the maximized window
lays its controls out, and the status line says ignored datagrams only when
there are some. The rows follow what the device answers: Set Audio's dialog
shows the volume the device took, and after Update MAC only the new MAC's
row is listed. Fails (never skips) without root or the programs."""
import csv
import datetime
import os
import random
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winrig  # noqa: E402
from winrig import MAIN, MAC_KEY, wait  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class Executable(unittest.TestCase):
    def test_gui_pe32_plus(self):
        out = subprocess.run(["file", os.path.join(winrig.TOOL, "netscry.exe")], capture_output=True,
                             text=True).stdout
        self.assertIn("PE32+ executable (GUI) x86-64", out)
        for name in ("vistrel.dll", os.path.join("data", "Protocol.dat"), "netscry.ini"):
            self.assertTrue(os.path.exists(os.path.join(winrig.TOOL, name)), name)


class ToolRig(unittest.TestCase):
    """The tool's main window against the device (no tests of its own)."""
    cfg = ()
    ini = ()
    stranger_addrs = 0

    @classmethod
    def setUpClass(cls):
        cls.rig = winrig.Rig(cls.stranger_addrs)
        cls.rig.start(cls.cfg, cls.ini)
        try:
            cls.rig.start_tool()
        except BaseException:
            cls.rig.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def capture(self, what="udp.length"):
        """tshark on the device's end of the veth: the search datagrams arriving there."""
        path = os.path.join(self.rig.tmp, "cap%d.txt" % random.randrange(1 << 30))
        err = path + ".err"
        with open(path, "w") as out, open(err, "w") as errf:
            proc = subprocess.Popen(["ip", "netns", "exec", self.rig.ns_dev, "tshark", "-l", "-n", "-i",
                                     self.rig.veth_dev, "-f", "udp dst port 24678", "-T", "fields", "-e",
                                     what], stdout=out, stderr=errf)
        self.assertTrue(wait(lambda: "Capturing on" in read(err), 60), read(err))
        return proc, path

    def lengths(self, proc, path, least=0):
        """The lengths tshark printed, once it printed at least `least` (at
        most 60 s): what it has not printed when it is stopped is lost."""
        wait(lambda: len(read(path).split()) >= least, 60)
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        return [int(x) for x in read(path).split()]

    def search_done(self):
        return self.rig.ctl("enabled", MAIN, "#1002").strip() == "1"

    def device_row(self):
        rows = [r for r in self.rig.rows() if len(r) > 3 and r[1] == MAC_KEY]
        return rows[0] if rows else None



class MainWindow(ToolRig):
    def test_1_search_lists_the_device_and_sends_31_records(self):
        proc, path = self.capture()
        self.rig.ctl("click", MAIN, "Search")
        row = wait(self.device_row, 60)
        self.assertTrue(row, self.rig.rows())
        self.assertEqual("192.0.2.10", row[2])
        self.assertEqual(self.rig.port, row[3])
        self.assertEqual(self.rig.cfg("NETWORK", "HostName"), row[0])
        self.assertEqual("0", self.rig.ctl("enabled", MAIN, "#1002").strip())  # Search off while searching
        self.assertTrue(wait(self.search_done, 60))
        self.rig.shot("main-after-search.png")
        lengths = self.lengths(proc, path, 30)
        self.assertTrue(30 <= len(lengths) <= 32, lengths)
        self.assertEqual({520 + 8}, set(lengths))  # UDP length: the 520-byte record and the header
        self.assertEqual(["1"], self.rig.ctl("gettext", MAIN, "#1012").split())
        self.assertEqual(1, len(self.rig.rows()))  # 31 answers of one device are one row

        proc, path = self.capture()
        self.rig.ctl("click", MAIN, "Search")
        self.assertTrue(wait(self.device_row, 60))
        self.rig.ctl("click", MAIN, "Stop")
        self.assertTrue(wait(self.search_done, 60))
        self.assertLess(len(self.lengths(proc, path)), 30)

    def test_2_sort_markers_cycle(self):
        self.assertTrue(wait(self.device_row, 60))

        def marker(title):
            for line in self.rig.ctl("header", MAIN, "#1001").splitlines():
                name, mark = line.split("\t")
                if name == title:
                    return mark

        self.assertEqual("none", marker("IP Address"))
        for expected in ("down", "up", "none"):
            self.column_click(2)
            self.assertTrue(wait(lambda: marker("IP Address") == expected, 30), expected)
            self.assertEqual("none", marker("Name"))

    def column_click(self, column):
        # A title click reaches the window as LVN_COLUMNCLICK.
        self.rig.ctl("colclick", MAIN, "#1001", str(column))

    def test_3_second_instance_says_running_and_ends(self):
        second = subprocess.Popen(self.rig.wine(os.path.join(self.rig.tool_dir, "netscry.exe")),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            out = self.rig.ctl("box", "This program is running", "OK")
            self.assertIn("This program is running, Exit!", out)
            self.assertEqual(1, second.wait(timeout=60))
        finally:
            if second.poll() is None:
                second.kill()
                second.wait()
        self.rig.ctl("wait", MAIN)  # the first instance still runs

    def test_4_set_audio_through_the_dialog(self):
        self.assertTrue(wait(self.device_row, 60))
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "Set Audio")
        self.rig.ctl("wait", "Setting Audio")
        volume = str(random.randrange(50, 99))
        self.rig.ctl("select", "Setting Audio", "#1121", "1")
        self.rig.ctl("settext", "Setting Audio", "#1122", volume)
        self.rig.shot("set-audio.png")
        self.rig.ctl("click", "Setting Audio", "OK")
        self.rig.ctl("gone", "Setting Audio")
        line = "IPCAM IP[192.0.2.10], MAC[%s] setting AUDIO " % MAC_KEY
        got = wait(lambda: any(line in l for l in self.rig.ctl("lines", MAIN, "#1014").splitlines()), 60)
        out = self.rig.device_output()
        self.assertTrue(got, "log box: %r\nstatus: %r\ndevice: %s" % (
            self.rig.ctl("lines", MAIN, "#1014"), self.rig.ctl("gettext", MAIN, "#1017"), out[-2000:]))
        self.assertRegex(out, r"searchd: command 12 \([^)]*\) from 192\.0\.2\.100 taken")
        self.assertEqual("1", self.rig.cfg("MAIN", "AudioInType"))
        self.assertEqual(volume, self.rig.cfg("MAIN", "AudioInVol"))
        log = os.path.join(self.rig.tool_dir, "Log", datetime.date.today().strftime("%Y%m%d") + ".log")
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.assertIn(line, text)
        self.assertNotIn("quorv", text)  # no password in the log
        # The row holds what the device answered: the dialog opens with it.
        self.rig.ctl("click", MAIN, "Set Audio")
        self.rig.ctl("wait", "Setting Audio")
        try:
            self.assertEqual(volume, self.rig.ctl("gettext", "Setting Audio", "#1122").strip())
        finally:
            self.rig.ctl("click", "Setting Audio", "Cancel")
            self.rig.ctl("gone", "Setting Audio")

    def test_5_export_writes_csv(self):
        self.assertTrue(wait(self.device_row, 60))
        self.rig.ctl("click", MAIN, "Export")
        self.rig.ctl("wait", "Save As")
        target = os.path.join(self.rig.tmp, "devices")
        self.rig.ctl("settext", "Save As", "#1148", self.rig.windows_path(target))
        self.rig.ctl("click", "Save As", "#1")
        self.assertTrue(wait(lambda: os.path.exists(target + ".csv") and os.path.getsize(target + ".csv") > 0, 60))
        with open(target + ".csv", newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(["MAC", "IP", "NetMask", "GateWay", "IPCAM Name"], rows[0])
        self.assertEqual([MAC_KEY, "192.0.2.10", "255.255.255.0", self.rig.cfg("NETWORK", "Gateway"),
                          self.rig.cfg("NETWORK", "HostName")], rows[1])

    def test_6_mac_parts_take_hex_digits_and_backspace_only(self):
        self.assertTrue(wait(self.device_row, 60))
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "UpdateMAC")
        self.rig.ctl("wait", "Update MAC")
        self.assertEqual(MAC_KEY.split("-")[0].upper(), self.rig.ctl("gettext", "Update MAC", "#1111").strip())
        self.rig.ctl("settext", "Update MAC", "#1111", "")
        for code in (ord("g"), ord(":"), ord(" "), ord("b"), ord("Z"), ord("7")):
            self.rig.ctl("char", "Update MAC", "#1111", str(code))
        self.assertEqual("B7", self.rig.ctl("gettext", "Update MAC", "#1111").strip())
        self.rig.ctl("char", "Update MAC", "#1111", "8")  # backspace
        self.assertEqual("B", self.rig.ctl("gettext", "Update MAC", "#1111").strip())
        self.rig.ctl("click", "Update MAC", "Cancel")
        self.rig.ctl("gone", "Update MAC")

    def test_7_status_line_only_when_something_was_ignored(self):
        self.assertTrue(wait(self.device_row, 60))
        self.assertEqual("", self.rig.ctl("gettext", MAIN, "#1017").strip())
        self.rig.send_from_device(b"\x01" * 100)  # too short to be a record
        self.assertTrue(wait(lambda: self.rig.ctl("gettext", MAIN, "#1017").strip() ==
                             "1 malformed datagrams ignored", 60), self.rig.ctl("gettext", MAIN, "#1017"))

    def test_8_columns_fit_titles_and_cells(self):
        self.assertTrue(wait(self.device_row, 60))
        for line in self.rig.ctl("colfit", MAIN, "#1001").splitlines():
            title, width, title_w, cell_w = line.split("\t")
            self.assertGreaterEqual(int(width), int(title_w) + 12, "title of %r cut" % title)
            self.assertGreaterEqual(int(width), int(cell_w) + 12, "a cell of %r cut" % title)

    def test_9_maximized_window_lays_out_its_controls(self):
        def layout():
            """Client size and the controls' rectangles within the client area."""
            cx, cy, w, h = [int(v) for v in self.rig.ctl("client", MAIN).split()]
            rects = {}
            for c in ("#1001", "#1014", "#1002", "#1011", "#1017"):
                x, y, rw, rh = self.rig.rect(MAIN, c)
                rects[c] = (x - cx, y - cy, rw, rh)
            return w, h, rects
        w0, h0, before = layout()
        self.rig.ctl("maximize", MAIN)
        try:
            self.assertTrue(wait(lambda: layout()[0] > w0 + 100, 60))
            w1, h1, after = layout()
            dx, dy = w1 - w0, h1 - h0
            self.assertGreater(dy, 100)
            # The list and the log box grow; the buttons go down with the list's bottom; ClearLog and
            # the status line keep to the right edge, the status line to the bottom.
            self.assertEqual(before["#1001"][2] + dx, after["#1001"][2])
            self.assertGreater(after["#1001"][3], before["#1001"][3] + dy // 2)
            self.assertGreater(after["#1014"][3], before["#1014"][3])
            list_grew = after["#1001"][3] - before["#1001"][3]
            self.assertEqual(before["#1002"][1] + list_grew, after["#1002"][1])
            self.assertEqual(before["#1011"][0] + dx, after["#1011"][0])
            self.assertEqual(w0 - before["#1017"][0] - before["#1017"][2], w1 - after["#1017"][0] - after["#1017"][2])
            self.assertEqual(h0 - before["#1017"][1] - before["#1017"][3], h1 - after["#1017"][1] - after["#1017"][3])
            self.rig.shot("main-maximized.png")
        finally:
            self.rig.ctl("restore", MAIN)
            wait(lambda: layout()[0] == w0, 60)

    def test_91_after_update_mac_the_row_is_the_new_macs(self):
        self.assertTrue(wait(self.device_row, 60))
        new = "00-00-5e-00-53-%02x" % random.randrange(0x10, 0xf0)
        self.addCleanup(self.power_cycle_with_mac, MAC_KEY)
        self.rig.ctl("select", MAIN, "#1001", "0")
        self.rig.ctl("click", MAIN, "UpdateMAC")
        self.rig.ctl("wait", "Update MAC")
        for i, part in enumerate(new.split("-")):
            self.rig.ctl("settext", "Update MAC", "#%d" % (1111 + i), part)
        self.rig.ctl("click", "Update MAC", "OK")
        self.rig.ctl("gone", "Update MAC")
        line = "IPCAM IP[192.0.2.10], MAC[%s] update MAC the device restarts to apply it" % new
        # The log shows the MAC as typed (the parts show upper-case hex).
        self.assertTrue(wait(lambda: any(line.lower() in l.lower() for l in self.rig.log_lines()), 60),
                        self.rig.log_lines() + [self.rig.device_output()[-2000:]])
        # The row shows the MAC as the device answers it (as it was typed).
        self.assertTrue(wait(lambda: [r[1].lower() for r in self.rig.rows()] == [new], 30), self.rig.rows())
        self.rig.shot("main-after-update-mac.png")

    def power_cycle_with_mac(self, mac_key):
        """The device as it was: its MAC back, powered off and on."""
        self.rig.stop_device()
        self.rig.set_cfg("NETWORK", "MacAddr", mac_key.replace("-", ":"))
        self.rig.start_device()
        self.rig.ctl("click", MAIN, "Search")
        wait(self.device_row, 60)


if __name__ == "__main__":
    unittest.main()
