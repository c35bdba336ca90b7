#!/usr/bin/python3
"""netscry-cli on the owner's PC of the LAN rig (tests/kit/lanrig.py), the
virtual device on the camera host, a stranger beside them:

- search with the default broadcast lists the device's row; Set Audio
  merges through pusher and the device's answer carries what it took;
- values that would lose the device or that it does not take are refused
  before anything is sent (a volume over 99 or none, the PC's own address,
  a mask of non-contiguous bits, a gateway outside the subnet);
- a boot notice the stranger forges with the device's MAC does not move the
  row: the tool checks which address answers and says so;
- the super user's credentials never reach a host that cannot prove it
  knows the password: stranger's fakes of a device (no login, Basic, old
  Digest, mutual Digest without or with a wrong proof) and a relay to the
  real device get no UserAuth token, no password, and the tool says why;
  the real device proves itself and gives its configuration;
- a device moved into another subnet answers a broadcast search by
  broadcast, so the PC still finds it;
- after the settings window a record is refused, and the tool says why and
  what to do.
Fails (never skips) without root, the programs or the peers."""
import io
import json
import os
import random
import subprocess
import sys
import tarfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "kit"))
import lanrig  # noqa: E402
from lanrig import wait_for  # noqa: E402
import netscry_lan as nl  # noqa: E402
from netscry_lan import CLI, MAC_KEY, USER, cli  # noqa: E402


class OnTheLan(nl.LanCase):
    pass


class ToolAndDevice(OnTheLan):
    def test_search_lists_the_device(self):
        r = cli(self.lan, "search", "--json", "--seconds", "3")
        self.assertEqual(0, r.returncode, r.stderr)
        rows = json.loads(r.stdout)
        self.assertEqual(1, len(rows), r.stdout)
        row = rows[0]
        self.assertEqual((MAC_KEY, "192.0.2.10", "255.255.255.0"), (row["MAC"], row["IP"], row["NetMask"]))
        self.assertEqual(str(self.dev.rtsp_port), row["DataPort"])
        self.assertEqual(self.dev.cfg_get("NETWORK", "HostName"), row["Name"])
        self.assertEqual((4, 1, "Client"), (row["InsideVersion"], row["SoftwareType"], row["SoftwareName"]))
        self.assertIn("found %s 192.0.2.10 " % MAC_KEY, r.stderr)

    def test_set_audio_merges_and_the_answer_carries_what_the_device_took(self):
        volume = str(random.randrange(50, 99))
        r = cli(self.lan, "set", "audio", "--mac", MAC_KEY, "--input", "1", "--volume", volume, "--wait", "30")
        self.assertEqual(0, r.returncode, r.stderr + self.dev.log()[-2000:])
        self.assertEqual(("1", volume), (self.dev.cfg_get("MAIN", "AudioInType"),
                                         self.dev.cfg_get("MAIN", "AudioInVol")))
        self.assertIn("IPCAM IP[192.0.2.10], MAC[%s] setting AUDIO " % MAC_KEY, r.stderr)
        self.assertTrue(any("from 192.0.2.100 taken" in l and "volume %s" % volume in l
                            for l in self.searchd_lines()), self.searchd_lines())
        rows = json.loads(cli(self.lan, "search", "--json", "--seconds", "2").stdout)
        self.assertEqual((1, int(volume)), (rows[0]["AudioInType"], rows[0]["AudioInVol"]))

    def test_values_that_would_lose_the_device_are_refused_before_sending(self):
        ip, mask, gw = "192.0.2.10", "255.255.255.0", self.dev.cfg_get("NETWORK", "Gateway")
        cases = [
            (["audio", "--volume", "150"], "the volume must be a number from 0 to 99!"),
            (["audio", "--volume", ""], "the volume must be a number from 0 to 99!"),
            (["ip", "--new-ip", ip, "--netmask", mask, "--gateway", gw], "the value is not change!"),
            (["ip", "--new-ip", "192.0.2.100"], "the IP address is this PC's own"),
            (["ip", "--new-ip", "192.0.2.11", "--netmask", "255.255.0.255"], "the netmask is not a netmask"),
            (["ip", "--new-ip", "192.0.2.11", "--gateway", "192.0.3.1"], "the gateway is not in the subnet"),
            (["ip", "--new-ip", "192.0.255.10", "--gateway", "192.0.2.1"], "the gateway is not in the subnet"),
            (["ip", "--new-ip", "192.0.2.255"], "can not be a device's address"),
        ]
        before = len(self.searchd_lines())
        for args, text in cases:
            r = cli(self.lan, "set", args[0], "--mac", MAC_KEY, *args[1:])
            self.assertEqual(1, r.returncode, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        # Nothing reached the device: it logs every record that names it.
        self.assertEqual(before, len(self.searchd_lines()), self.searchd_lines()[before:])
        self.assertEqual(ip, self.dev.cfg_get("NETWORK", "IpAddr"))

    def test_a_forged_boot_notice_does_not_move_the_row(self):
        port = self.port("stranger")
        search = self.lan.popen("pc", [CLI, "search", "--json", "--seconds", "6"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        found = []

        def read_err():
            for line in search.stderr:
                found.append(line)
        t = threading.Thread(target=read_err, daemon=True)
        t.start()
        wait_for(lambda: any("found %s 192.0.2.10" % MAC_KEY in l for l in found), 60, "the device's row")
        port.send(nl.boot_notice("192.0.2.66"), to="255.255.255.255", port=nl.TOOL_PORT)
        out = search.stdout.read()
        search.wait(120)
        search.stdout.close()
        t.join(30)
        search.stderr.close()
        err = "".join(found)
        self.assertEqual(0, search.returncode, err)
        rows = json.loads(out)
        self.assertEqual([(MAC_KEY, "192.0.2.10")], [(r["MAC"], r["IP"]) for r in rows], err)
        self.assertIn("IPCAM IP[192.0.2.66], MAC[%s]: a record from 192.0.2.66 puts the device of IP[192.0.2.10] "
                      "here; checking which answers" % MAC_KEY, err)
        self.assertIn("IPCAM IP[192.0.2.10], MAC[%s] still answers there" % MAC_KEY, err)
        self.assertNotIn("IPCAM IP[192.0.2.66], MAC[%s] BOOT SUCCESS" % MAC_KEY, err)

    def test_credentials_never_reach_a_host_that_cannot_prove_it_is_the_device(self):
        stranger = lanrig.HOSTS["stranger"]
        image = os.path.join(self.lan.tmp, "image.tar.gz")
        with tarfile.open(image, "w:gz") as tar:
            data = b"marker\n"
            info = tarfile.TarInfo("opt/app/marker.txt")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        commands = [["getcfg"], ["play", "--seconds", "2"], ["relay", "on"], ["upgrade", image]]
        modes = [
            ("open", "answered without a login: it is not the device"),
            ("basic", "cannot prove that it knows the password"),
            ("digest", "cannot prove that it knows the password"),
            ("digest-qop", "did not prove that it knows the password (no proof in its answer)"),
            ("wrong-proof", "did not prove that it knows the password (a wrong proof)"),
        ]
        ftp = nl.Listener(self.lan, "stranger", self.dev.ftp_port)
        self.addCleanup(ftp.close)
        for mode, text in modes:
            with nl.FakeRtsp(self.lan, mode) as fake:
                for args in commands:
                    r = cli(self.lan, *args, "--ip", stranger, "--port", "8554", "--user", USER)
                    self.assertEqual(1, r.returncode, (mode, args, r.stderr))
                    self.assertIn(text, r.stderr, (mode, args))
                self.assertGreater(fake.connections, 0, mode)
                self.assertEqual([], nl.leaks(fake.received()), mode)
                if mode in ("open", "basic", "digest"):
                    self.assertNotIn(b"Authorization", fake.received(), mode)
        # A relay to the real device: the device sees its address is not the one asked for.
        with nl.Relay(self.lan, 8554, (lanrig.HOSTS["camera"], self.dev.rtsp_port)) as relay:
            for args in commands:
                r = cli(self.lan, *args, "--ip", stranger, "--port", "8554", "--user", USER)
                self.assertEqual(1, r.returncode, (args, r.stderr))
                self.assertIn("the device refused the request", r.stderr, args)
                self.assertIn("the device answered 403", r.stderr, args)
            self.assertGreater(relay.connections, 0)
            self.assertEqual([], nl.leaks(relay.received()))
        self.assertEqual(0, ftp.connections, ftp.received())
        # The device itself proves it knows the password, and gives its configuration.
        r = self.device("getcfg")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("[MAIN]", r.stdout)
        # To a right login of a lower account it proves it too: the tool can
        # say that the level, not the address, is why.
        r = cli(self.lan, "getcfg", "--ip", lanrig.HOSTS["camera"], "--port", self.dev.rtsp_port, "--user", "operator",
                password="operator")
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn("the account's level is too low", r.stderr)


class AnotherSubnet(OnTheLan):
    def test_a_device_in_another_subnet_answers_a_broadcast_search_by_broadcast(self):
        ns = self.lan.ns["camera"]
        self.lan._ip("-n", ns, "addr", "flush", "dev", "eth0")
        self.lan._ip("-n", ns, "addr", "add", "10.1.2.3/24", "brd", "+", "dev", "eth0")
        self.lan._ip("-n", ns, "route", "add", "default", "via", "10.1.2.1", "onlink", "dev", "eth0")
        # The answer to a search from 192.0.2.100 cannot go by unicast: it comes by broadcast.
        rows = wait_for(lambda: [r for r in json.loads(cli(self.lan, "search", "--json", "--seconds", "2").stdout)
                                 if r["IP"] == "10.1.2.3"], 60, "the device at 10.1.2.3")
        self.assertEqual((MAC_KEY, "255.255.255.0"), (rows[0]["MAC"], rows[0]["NetMask"]))
        # And a settings record reaches it there, answered the same way.
        r = cli(self.lan, "set", "audio", "--mac", MAC_KEY, "--volume", "42", "--wait", "30")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("IPCAM IP[10.1.2.3], MAC[%s] setting AUDIO " % MAC_KEY, r.stderr)
        self.assertEqual("42", self.dev.cfg_get("MAIN", "AudioInVol"))


class AfterTheWindow(OnTheLan):
    ini = [(nl.SEARCHD_CFG, "SEARCHD", "SettingsWindow", 3)]

    def test_a_refused_record_says_why_and_what_to_do(self):
        wait_for(lambda: any("the settings window is closed" in l for l in self.searchd_lines()), 60,
                 "the window's end")
        volume = self.dev.cfg_get("MAIN", "AudioInVol")
        r = cli(self.lan, "set", "audio", "--mac", MAC_KEY, "--volume", "12", "--wait", "30")
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertIn("IPCAM IP[192.0.2.10], MAC[%s] setting AUDIO refused: outside the settings window (the "
                      "first 3 s after the device starts). Restart the device and send it within 10 minutes of "
                      "its start, or change it in the device's web pages or by ONVIF." % MAC_KEY, r.stderr)
        self.assertEqual(volume, self.dev.cfg_get("MAIN", "AudioInVol"))
        self.assertTrue(any("command 12 (audio input mic volume 12) from 192.0.2.100 refused: outside the settings "
                            "window" in l for l in self.searchd_lines()), self.searchd_lines())


if __name__ == "__main__":
    unittest.main()
