#!/usr/bin/python3
"""Configuration changes through pusher's message queue (python3-sysv-ipc as
the web pages send them): cfgfile and cfgauto merge a changes file of the
temporary folder, python's configparser reads the result, the tree's
tool.log shows the effects (hostname, ntpclient, killall, ferryd, reboot);
reset and restore put the factory file back with the kept keys, or answer
FAILED and change nothing when it is missing; a store that fails (the
configuration folder a full tmpfs, in a mount namespace of pusher's own)
answers FAILED and leaves the file byte for byte."""
import configparser
import errno
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from msgqueue_e2e import QueueDevice, read, sysv_ipc  # noqa: E402
from pushpeer import PUSHER  # noqa: E402


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def config(path):
    cp = configparser.ConfigParser(interpolation=None, strict=False)
    cp.optionxform = str
    cp.read(path)
    return cp


class ChangesDevice(QueueDevice):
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


class ConfigChanges(ChangesDevice):
    def test_cfgfile_merges_with_effects_and_no_restart(self):
        self.start()
        dev_path, path = self.changes("tmp1-2.cfg", "[PROG_CHN0]\nNickName=x\n[NETWORK]\nHostName=cam7\n"
                                      "DnsServer=8.8.4.4\n[MAIN]\nNtpServerAddr=pool.ntp.org\nTimezone=-60\n"
                                      "[USERS]\nUserName1=bad\"name\nUserName2=amy\nUserPwd2=pw\n")
        reply = self.action("cfgfile", dev_path)
        # The answer says what the merge took and what the change needs.
        # Counted first, then the restart, then the keys.
        self.assertIn("\r\nResult: OK\r\nCounts: merged 8, refused 0, ignored 0, kept 0, unchanged 0\r\n"
                      "Restart: none\r\nNeeds: pusher\r\nMerged: [MAIN] Timezone\r\n", reply)
        for line in ("Merged: [PROG_CHN0] NickName", "Merged: [NETWORK] HostName", "Merged: [USERS] UserPwd2",
                     "Needs: pusher", "Restart: none"):
            self.assertIn(line + "\r\n", reply)
        self.assertTrue(reply.endswith("\r\n\r\n"), reply)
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
        dev_path, _ = self.changes("tmp55.cfg", "[MAIN]\nFtpPort=2123\n[USERS]\nSuperPwd=n3w\n")
        self.assertIn("Result: OK\r\nCounts: merged 2, refused 0, ignored 0, kept 0, unchanged 0\r\nRestart: none\r\n"
                      "Needs: none\r\nMerged: [MAIN] FtpPort\r\nMerged: [USERS] SuperPwd\r\n\r\n",
                      self.action("cfgauto", dev_path))
        self.assertTrue(self.wait_tool("killall -9 ferryd"))
        self.assertTrue(self.wait_tool("ferryd -p 2123 -c /ftproot/ -d"))
        with open(os.path.join(self.dev.root, "opt", "app", "cfg", "ferryd.cfg")) as f:
            self.assertEqual(f.read(), "[USER]\nadmin=n3w\n")

        # The configuration itself is no changes file.
        before = raw(self.dev.cfg)
        self.assertTrue(self.action("cfgauto", "/opt/app/cfg/radazed.cfg").endswith("Result: FAILED\r\n\r\n"))
        self.assertEqual(raw(self.dev.cfg), before)

        dev_path, _ = self.changes("tmp9-9.cfg", "[SERVER]\nListenPort=8556\n")
        self.assertTrue(self.action("cfgauto", dev_path).endswith(
            "Result: OK\r\nCounts: merged 1, refused 0, ignored 0, kept 0, unchanged 0\r\nRestart: apps\r\n"
            "Needs: apps\r\nMerged: [SERVER] ListenPort\r\n\r\n"))
        self.assertEqual(self.dev.proc.wait(timeout=30), 0)
        log = self.tool_log()
        self.assertIn("killall -9 rivo.exe\n", log)
        self.assertIn("killall -9 discovery\n", log)
        self.assertEqual(config(self.dev.cfg)["SERVER"]["ListenPort"], "8556")

    def test_only_the_ram_disks_own_changes_files(self):
        self.start()
        before = raw(self.dev.cfg)
        text = "[MAIN]\nBrand=evil\n"
        tmp = os.path.join(self.dev.root, "tmp", "tmp8-8.cfg")
        sub = os.path.join(self.dev.root, "mnt", "ramdisk0", "sub")
        os.makedirs(sub)
        others = [("/tmp/tmp8-8.cfg", tmp), ("/mnt/ramdisk0/sub/tmp8-8.cfg", os.path.join(sub, "tmp8-8.cfg"))]
        for _, path in others:
            with open(path, "w") as f:
                f.write(text)
        others.append(self.changes("notes.txt", text))
        for action in ("cfgfile", "cfgauto", " cfgfile ", "cfgauto\t"):
            for dev_path, path in others:
                self.assertTrue(self.action(action, dev_path).endswith("Result: FAILED\r\n\r\n"),
                                (action, dev_path))
                self.assertTrue(os.path.exists(path), path)  # not taken, so not deleted
        self.assertEqual(raw(self.dev.cfg), before)
        dev_path, path = self.changes("tmp8-9.cfg", text)
        self.assertIn("\r\nMerged: [MAIN] Brand\r\n", self.action(" cfgfile\t", dev_path))
        self.assertEqual(config(self.dev.cfg)["MAIN"]["Brand"], "evil")
        self.assertFalse(os.path.exists(path))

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


def can_unshare():
    if os.geteuid() != 0:
        return "needs root (root ignores a read-only folder; a full tmpfs must be mounted)"
    if not shutil.which("unshare"):
        return "unshare missing"
    r = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    return None if r.returncode == 0 else "unshare -m refused: %s" % r.stderr.decode(errors="replace").strip()


class FullStore(ChangesDevice):
    """pusher in a mount namespace of its own whose configuration folder is a
    small tmpfs; the test fills it through /proc/PID/root once pusher runs."""

    def setUp(self):
        why = can_unshare()
        if why:
            self.fail("cannot run: " + why)
        super().setUp()

    def start(self):
        cfg_dir = os.path.dirname(self.dev.cfg)
        self.dev.configure({("PROG_CHN0", "TargetURL"): "rtsp://127.0.0.1:%d/ch1-s1" % self.peer.port,
                            ("PROG_CHN1", "ProgEnable"): "0"})
        saved = cfg_dir + ".files"
        shutil.copytree(cfg_dir, saved)
        # The namespace's propagation is private: the mount stays pusher's.
        script = ('set -e; mount -t tmpfs -o size=1m,mode=0755 moru-full "$1"; cp -a "$2"/. "$1"/; '
                  'shift 2; exec "$@"')
        env = dict(os.environ, DEVICE_ROOT=self.dev.root, MPP_SIM_DIR=self.dev.mpp, DEVIO_SIM_DIR=self.dev.devio)
        with open(self.dev.log, "w") as out:
            self.dev.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                              "sh", cfg_dir, saved, PUSHER, "-c", "/opt/app/cfg/radazed.cfg"],
                                             env=env, stdout=out, stderr=subprocess.STDOUT)
        self.assertTrue(self.peer.wait(lambda: "MsgQueueId(key=" in self.dev.output(), 30), self.dev.output())
        self.mq = sysv_ipc.MessageQueue(self.key)
        # pusher's view of the folder: fill it to the last block.
        self.ns_cfg = "/proc/%d/root%s" % (self.dev.proc.pid, self.dev.cfg)
        filler = os.path.join(os.path.dirname(self.ns_cfg), "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:  # a short write takes the last pages; the next one fails
                os.write(fd, b"\0" * 65536)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def test_a_failed_store_answers_failed_and_leaves_the_file(self):
        self.start()
        before = raw(self.ns_cfg)
        for action, name, text in [("cfgfile", "tmp3-4.cfg", "[PROG_CHN0]\nNickName=full\n[MAIN]\nTimezone=60\n"),
                                   ("cfgauto", "tmp77.cfg", "[MAIN]\nFtpPort=2222\n[SERVER]\nListenPort=8555\n")]:
            dev_path, path = self.changes(name, text)
            self.assertTrue(self.action(action, dev_path).endswith("Result: FAILED\r\n\r\n"),
                            self.dev.output()[-3000:])
            self.assertEqual(raw(self.ns_cfg), before, action)
            self.assertFalse(os.path.exists(path))
        cfg_dir = os.path.dirname(self.ns_cfg)
        # No backup and no temporary file left behind (the lock file is the writers' own).
        self.assertEqual(sorted(n for n in os.listdir(cfg_dir) if n.startswith("radazed.cfg")),
                         ["radazed.cfg", "radazed.cfg.lock"])
        log = self.tool_log()  # ferryd's start-up run may be there; the merge's effects are not
        self.assertNotIn("-p 2222", log)
        self.assertNotIn("rivo.exe", log)
        self.assertNotIn("reboot", log)
        self.assertIsNone(self.dev.proc.poll())  # nothing to restart
        self.assertIn("not stored", self.dev.output())


if __name__ == "__main__":
    unittest.main()
