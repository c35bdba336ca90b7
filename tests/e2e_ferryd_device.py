#!/usr/bin/python3
"""The virtual device's FTP server: start.sh on a live device root starts
pusher, and pusher's start leaves ferryd listening on MAIN FtpPort (at
SERVER ListenIp, as rivo.exe) with the super account of the configuration as
its login (ftplib and busybox ftpput, files byte-identical under the device's
/ftproot). pusher killed and started again by the script ends the old ferryd
and starts a new one; ferryd killed alone is started again by the script; a
new start script after one killed outright ends the ferryd it left; SIGTERM to
the script ends ferryd with the other programs. A merge through pusher's queue
(python3-sysv-ipc, as the web pages send it) that changes the port and the
super password restarts ferryd on the new port with the new login.
Fails when pusher, ferryd or moru-ini are missing."""
import ftplib
import io
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
from needs import needs  # noqa: E402

try:
    import sysv_ipc
except ImportError:  # the module is Debian's, for /usr/bin/python3
    sysv_ipc = None

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
NEEDED = [os.path.join(BLD, "doduru2", "pusher"), os.path.join(BLD, "ftp", "ferryd", "ferryd"),
          os.path.join(BLD, "tools", "moru-ini")]
HAVE = all(os.access(p, os.X_OK) for p in NEEDED)
CFG = "/opt/app/cfg/radazed.cfg"
SUPER, SUPER_PWD = "chief", "ferry-pw"


def free_port(four_digits=False):
    for _ in range(200):
        port = random.randint(3000, 9999) if four_digits else 0
        if port == 2121:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return s.getsockname()[1]
            except OSError:
                continue
    raise RuntimeError("no free port")


def wait(cond, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


@needs(HAVE, "pusher, ferryd or moru-ini missing")
class FerrydOnTheDevice(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="e2e-ferryd-")
        self.root = os.path.join(self.tmp, "root")
        self.scripts = []
        self.addCleanup(self.cleanup)
        subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-live-root.sh"), self.root, BLD],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        self.bin = os.path.join(self.root, "opt", "app", "bin")
        self.ferryd = os.path.join(os.path.realpath(self.bin), "ferryd")
        self.env = dict(os.environ, DEVICE_ROOT=self.root)
        self.ftp_port = free_port(four_digits=True)
        udp = free_port() & ~1
        for section, key, value in [("SERVER", "ListenPort", free_port()), ("SERVER", "ListenIp", "127.0.0.1"),
                                    ("SERVER", "UdpStartPort", udp), ("SERVER", "UdpEndPort", udp + 8),
                                    ("SERVER", "LogFile", 0), ("MAIN", "FtpPort", self.ftp_port),
                                    ("USERS", "SuperUser", SUPER), ("USERS", "SuperPwd", SUPER_PWD)]:
            subprocess.run([os.path.join(self.bin, "moru-ini"), "set", CFG, section, key, str(value)],
                           check=True, env=self.env, timeout=10)
        shutil.rmtree(os.path.join(self.root, "ftproot"))  # pusher makes the root when it is missing

    def cleanup(self):
        for proc in self.scripts:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=25)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()
        for pid in self.tree_procs():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for out in getattr(self, "outs", []):
            out.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_script(self):
        self.out_path = os.path.join(self.tmp, "device-%d.out" % len(self.scripts))
        out = open(self.out_path, "w")
        self.outs = getattr(self, "outs", []) + [out]
        proc = subprocess.Popen([os.path.join(self.bin, "start.sh")], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.scripts.append(proc)
        return proc

    def output(self):
        with open(self.out_path, errors="replace", newline="") as f:
            return f.read()

    @staticmethod
    def alive(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    def ferryds(self):
        """The listening ferryd of this tree (not its client processes)."""
        pids = []
        for d in os.listdir("/proc"):
            if d.isdigit() and self.alive(int(d)):
                try:
                    if os.readlink("/proc/%s/exe" % d) != self.ferryd:
                        continue
                    with open("/proc/%s/stat" % d) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError):
                    continue
                if not os.path.exists("/proc/%d/exe" % ppid) or os.readlink("/proc/%d/exe" % ppid) != self.ferryd:
                    pids.append(int(d))
        return pids

    def tree_procs(self):
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == os.getpid() or not self.alive(int(d)):
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % d)
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if exe == self.ferryd or any(a.startswith(self.root.encode() + b"/") for a in args):
                pids.append(int(d))
        return pids

    def pusher_pid(self):
        try:
            with open(os.path.join(self.root, "var", "run", "pusher.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def serving(self, password=SUPER_PWD):
        """ftplib logs in with the super account and moves a file both ways."""
        data = os.urandom(1 << 20)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=20)
        try:
            ftp.login(SUPER, password)
            self.assertEqual(ftp.pwd(), "/")  # the FTP root as clients see it, never a path of the PC
            ftp.storbinary("STOR firmware.bin", io.BytesIO(data))
            got = io.BytesIO()
            ftp.retrbinary("RETR firmware.bin", got.write)
            ftp.quit()
        finally:
            ftp.close()
        self.assertEqual(got.getvalue(), data)
        with open(os.path.join(self.root, "ftproot", "firmware.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.ftp_port), timeout=5).close()
            return True
        except OSError:
            return False

    def one_ferryd(self, other_than=None):
        """Waits for one ferryd of the tree, other than the given one, listening."""
        def one_new():
            pids = self.ferryds()  # read once: processes come and go between reads
            return len(pids) == 1 and pids[0] != other_than
        ok = wait(one_new)
        self.assertTrue(ok, "ferryd processes %s (was %s):\n%s" % (self.ferryds(), other_than, self.output()[-3000:]))
        self.assertTrue(wait(self.listening), self.output()[-3000:])
        return self.ferryds()[0]

    def test_pusher_starts_ferryd_and_the_script_ends_it(self):
        script = self.start_script()
        first = self.one_ferryd()
        out = self.output()
        self.assertIn("FerrydRestart(): /opt/app/bin/ferryd -p %d -c /ftproot/ -d" % self.ftp_port, out)
        self.assertIn("Ferryd listens on 127.0.0.1:%d, root /ftproot/" % self.ftp_port, out)
        self.assertNotIn(SUPER_PWD, out)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "ftproot")))
        # The account file holds the super account alone.
        with open(os.path.join(self.root, "opt", "app", "cfg", "ferryd.cfg")) as f:
            self.assertEqual(f.read().splitlines(), ["[USER]", "%s=%s" % (SUPER, SUPER_PWD)])
        self.serving()
        r = subprocess.run(["busybox", "ftpput", "-u", SUPER, "-p", SUPER_PWD, "-P", str(self.ftp_port),
                            "127.0.0.1", "alarm.jpg", os.path.join(self.root, "ftproot", "firmware.bin")],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, "ftproot", "alarm.jpg")))

        # pusher killed: the script starts it again, and it replaces ferryd.
        old_pusher = self.pusher_pid()
        os.kill(old_pusher, signal.SIGKILL)
        self.assertTrue(wait(lambda: self.pusher_pid() not in (None, old_pusher)), self.output()[-3000:])
        second = self.one_ferryd(other_than=first)
        self.assertFalse(self.alive(first))
        self.serving()

        # The script killed outright leaves its programs; the next one ends them.
        os.kill(script.pid, signal.SIGKILL)
        script.wait()
        self.assertTrue(self.alive(second))
        self.start_script()
        self.one_ferryd(other_than=second)
        self.assertFalse(self.alive(second))
        self.serving()

        # SIGTERM: ferryd ends with the other programs.
        self.scripts[-1].send_signal(signal.SIGTERM)
        self.scripts[-1].wait(timeout=40)
        self.assertTrue(wait(lambda: self.ferryds() == []), self.ferryds())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.ftp_port), timeout=5).close()

    def test_ferryd_killed_alone_is_started_again(self):
        self.start_script()
        first = self.one_ferryd()
        self.serving()
        for n in range(2):
            os.kill(first, signal.SIGKILL)
            # Nothing restarts it but the script (pusher keeps running).
            second = self.one_ferryd(other_than=first)
            self.assertIn("ferryd: nothing listened on port %d; started" % self.ftp_port, self.output())
            self.serving()
            first = second
        # The ferryd the script started ends with it.
        self.scripts[-1].send_signal(signal.SIGTERM)
        self.scripts[-1].wait(timeout=40)
        self.assertTrue(wait(lambda: self.ferryds() == []), self.ferryds())

    def test_a_merge_through_the_queue_moves_ferryd_and_its_login(self):
        if sysv_ipc is None:
            self.fail("cannot run: python3-sysv-ipc missing")
        self.start_script()
        first = self.one_ferryd()
        pusher = self.pusher_pid()
        key = sysv_ipc.ftok(os.path.join(self.bin, "pusher"), ord("a"), silence_warning=True)
        self.assertTrue(wait(lambda: "MsgQueueId(key=%d)" % key in self.output()), self.output()[-3000:])
        mq = sysv_ipc.MessageQueue(key)

        old_port, new_pwd = self.ftp_port, "merged-pw2"
        self.ftp_port = free_port(four_digits=True)
        with open(os.path.join(self.root, "mnt", "ramdisk0", "tmp31-7.cfg"), "w") as f:
            f.write("[MAIN]\nFtpPort=%d\n[USERS]\nSuperPwd=%s\n" % (self.ftp_port, new_pwd))
        text = b"CAMCONTROL 0.sdp\r\nCamAction: cfgfile\r\nActionParam: /mnt/ramdisk0/tmp31-7.cfg\r\n\r\n"
        mq.send(struct.pack("=I", os.getpid()) + text + b"\0", type=1)
        reply = []

        def answered():
            try:
                reply.append(mq.receive(block=False, type=os.getpid())[0])
            except sysv_ipc.BusyError:
                pass
            return reply
        self.assertTrue(wait(answered, 30), self.output()[-3000:])
        # The merge's counts and lines follow the Result line.
        text = reply[0][4:].split(b"\0")[0]
        self.assertIn(b"\r\nResult: OK\r\nCounts: merged 2, refused 0, ignored 0, kept 0, unchanged 0\r\n"
                      b"Restart: none\r\n", text, reply[0][:300])
        self.assertIn(b"\r\nMerged: [MAIN] FtpPort\r\n", text, reply[0][:300])
        self.assertTrue(text.endswith(b"\r\n\r\n"), reply[0][:300])

        # The merge itself replaced ferryd: pusher still runs.
        self.one_ferryd(other_than=first)
        self.assertEqual(self.pusher_pid(), pusher)
        self.assertIn("FerrydRestart(): /opt/app/bin/ferryd -p %d -c /ftproot/ -d" % self.ftp_port, self.output())
        self.assertNotIn(new_pwd, self.output())
        with open(os.path.join(self.root, "opt", "app", "cfg", "ferryd.cfg")) as f:
            self.assertEqual(f.read().splitlines(), ["[USER]", "%s=%s" % (SUPER, new_pwd)])
        self.serving(new_pwd)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp_port, timeout=20)
        try:
            with self.assertRaises(ftplib.error_perm):
                ftp.login(SUPER, SUPER_PWD)
        finally:
            ftp.close()
        self.assertNotEqual(self.ftp_port, old_port)


if __name__ == "__main__":
    unittest.main()
