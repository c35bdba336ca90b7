#!/usr/bin/python3
"""Configuration changes through pusher's message queue (python3-sysv-ipc as
the web pages send them): cfgfile and cfgauto merge a changes file of the
temporary folder, python's configparser reads the result, the tree's
tool.log shows the effects (hostname, ntpclient, killall, ferryd, reboot);
reset and restore put the factory file back with the kept keys, or answer
FAILED and change nothing when it is missing."""
import configparser
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from msgqueue_e2e import QueueDevice, read  # noqa: E402


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def config(path):
    cp = configparser.ConfigParser(interpolation=None, strict=False)
    cp.optionxform = str
    cp.read(path)
    return cp


class ConfigChanges(QueueDevice):
    def changes(self, name, text):
        path = os.path.join(self.dev.root, "mnt", "ramdisk0", name)
        with open(path, "w") as f:
            f.write(text)
        return "/mnt/ramdisk0/" + name, path

    def action(self, action, param=None):
        text = "CAMCONTROL 0.sdp\r\nCamAction: %s\r\n" % action
        if param:
            text += "ActionParam: %s\r\n" % param
        self.send([text + "\r\n"])
        got = self.replies(1, timeout=30)
        self.assertEqual(len(got), 1, self.dev.output()[-3000:])
        return got[0][1]

    def tool_log(self):
        return read(os.path.join(self.dev.root, "tool.log"))

    def wait_tool(self, line, timeout=20):
        return self.peer.wait(lambda: line + "\n" in self.tool_log(), timeout)

    def test_cfgfile_merges_with_effects_and_no_restart(self):
        self.start()
        dev_path, path = self.changes("tmp1-2.cfg", "[PROG_CHN0]\nNickName=x\n[NETWORK]\nHostName=cam7\n"
                                      "DnsServer=8.8.4.4\n[MAIN]\nNtpServerAddr=pool.ntp.org\nTimezone=-60\n"
                                      "[USERS]\nUserName1=bad\"name\nUserName2=amy\nUserPwd2=pw\n")
        self.assertTrue(self.action("cfgfile", dev_path).endswith("Result: OK\r\n\r\n"))
        cp = config(self.dev.cfg)
        self.assertEqual(cp["PROG_CHN0"]["NickName"], "x")
        self.assertEqual(cp["MAIN"]["Timezone"], "-60")
        self.assertEqual(cp["USERS"]["UserName2"], "amy")
        self.assertEqual(cp["USERS"]["UserName1"], "bad\"name")  # quotes are no danger in a user name
        self.assertFalse(os.path.exists(path))
        self.assertTrue(self.wait_tool("hostname cam7"))
        self.assertTrue(self.wait_tool("killall -9 ntpclient"))
        self.assertTrue(self.wait_tool("ntpclient pool.ntp.org -t -60"))
        with open(os.path.join(self.dev.root, "etc", "resolv.conf")) as f:
            self.assertIn("nameserver  8.8.4.4\n", f.read())
        self.assertNotIn("reboot", self.tool_log())
        self.assertIsNone(self.dev.proc.poll())  # cfgfile leaves the restart to its sender

    def test_cfgauto_restarts_ferryd_or_the_programs(self):
        self.start()
        dev_path, _ = self.changes("tmp55.cfg", "[MAIN]\nFtpPort=2121\n[USERS]\nSuperPwd=n3w\n")
        self.assertTrue(self.action("cfgauto", dev_path).endswith("Result: OK\r\n\r\n"))
        self.assertTrue(self.wait_tool("killall -9 ferryd"))
        self.assertTrue(self.wait_tool("ferryd -p 2121 -c /ftproot/ -d"))
        with open(os.path.join(self.dev.root, "opt", "app", "cfg", "ferryd.cfg")) as f:
            self.assertEqual(f.read(), "[USER]\nadmin=n3w\n")

        # The configuration itself is no changes file.
        before = raw(self.dev.cfg)
        self.assertTrue(self.action("cfgauto", "/opt/app/cfg/radazed.cfg").endswith("Result: FAILED\r\n\r\n"))
        self.assertEqual(raw(self.dev.cfg), before)

        dev_path, _ = self.changes("tmp9-9.cfg", "[SERVER]\nListenPort=8554\n")
        self.assertTrue(self.action("cfgauto", dev_path).endswith("Result: OK\r\n\r\n"))
        self.assertEqual(self.dev.proc.wait(timeout=30), 0)
        log = self.tool_log()
        self.assertIn("killall -9 rivo.exe\n", log)
        self.assertIn("killall -9 discovery\n", log)
        self.assertEqual(config(self.dev.cfg)["SERVER"]["ListenPort"], "8554")

    def test_reset_and_restore(self):
        ori = os.path.join(self.dev.root, "opt", "app", "cfg", "radazed.ori")
        with open(ori) as f:
            factory = f.read()
        os.rename(ori, ori + ".away")
        self.dev.configure({("NETWORK", "MacAddr"): "00:11:22:33:44:55", ("NETWORK", "IpAddr"): "10.9.8.7",
                            ("MAIN", "LocalMark"): "mine"})
        self.start()
        before = raw(self.dev.cfg)
        self.assertTrue(self.action("reset").endswith("Result: FAILED\r\n\r\n"))
        self.assertTrue(self.action("restore").endswith("Result: FAILED\r\n\r\n"))
        self.assertEqual(raw(self.dev.cfg), before)
        self.assertNotIn("reboot", self.tool_log())

        os.rename(ori + ".away", ori)
        self.assertTrue(self.action("restore").endswith("Result: OK\r\n\r\n"))
        self.assertTrue(self.wait_tool("reboot"))
        cp = config(self.dev.cfg)
        self.assertEqual(cp["NETWORK"]["MacAddr"], "00:11:22:33:44:55")
        self.assertEqual(cp["NETWORK"]["IpAddr"], "10.9.8.7")
        self.assertNotIn("LocalMark", cp["MAIN"])
        fcp = configparser.ConfigParser(interpolation=None, strict=False)
        fcp.optionxform = str
        fcp.read_string(factory)
        self.assertEqual(set(cp.sections()), set(fcp.sections()))


if __name__ == "__main__":
    unittest.main()
