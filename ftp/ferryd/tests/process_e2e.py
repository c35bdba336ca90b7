#!/usr/bin/python3
"""ferryd as a process: banner and usage, option errors and their exit
statuses, the account file, the privileged-port rule, the client limit over
many rounds of logged-in clients, connections that never log in (they give
way to new ones and end after LoginTimeout), a root the server cannot enter
(it is not served), the listen address taken from SERVER ListenIp of the
device's configuration, and the user change of the client processes."""
import ftplib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ferryd_kit  # noqa: E402
from ferryd_kit import FERRYD, PWD, USER, Control, Sandbox  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))
from needs import needs  # noqa: E402

NOBODY = 65534
AS_ROOT = os.geteuid() == 0


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


class Process(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_banner_usage_and_help(self):
        rc, out = self.box.run([])
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"\Aferryd\nversion 1\.2\.0\.0 built on [A-Z][a-z]{2} [ \d]\d \d{4}\n\n"
                         r"Usage:%s \[-p port\] \[-c rootdir\] \[-d\]\.\r\n"
                         r"    USAGE: ferryd \[OPTIONS\]\n    Run ferryd -h for help\.\n\Z" % FERRYD)
        for args in (["-h"], ["-p", "2345", "-x"]):
            rc, out = self.box.run(args)
            self.assertEqual(rc, 0, args)
            self.assertIn("Usage: ferryd [OPTIONS]\n -h,\n     Display ferryd help\n -d,\n     Daemonize after "
                          "startup\n", out)
            self.assertIn(" -c [directory],\n     Default directory \n", out)

    def test_option_errors_end_with_status_1(self):
        afile = os.path.join(self.box.tmp, "a-file")
        open(afile, "w").close()
        missing = os.path.join(self.box.tmp, "missing")
        cases = [
            (["-p", "40000"], "Port should be numeric, in range 1, 9999"),
            (["-p", "0"], "Port should be numeric, in range 1, 9999"),
            (["-p", "21x"], "Port should be numeric, in range 1, 9999"),
            (["-l", "0"], "Limit should be numeric, in range 1, 600"),
            (["-l", "601"], "Limit should be numeric, in range 1, 600"),
            (["-u", "100000"], "User id should be numeric, in range 0, 99999"),
            (["-c", "ftproot"], "Root directory should be an absolute path"),
            (["-c", self.box.root + "/../root"], "Root directory should be an absolute path"),
            (["-c", missing], "Error openning directory \"%s\", error was:\n  Directory does not exist, "
                              "or is an empty string." % missing),
            (["-c", afile], "\"%s\" is not a directory.\n" % afile),
            (["-c" + missing], "Directory does not exist"),  # in place: never the working folder instead
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out = self.box.run(args)
                self.assertEqual(rc, 1, out)
                self.assertIn(text, out)
                self.assertNotIn(ferryd_kit.LISTENING, out)

    def test_missing_account_file(self):
        elsewhere = os.path.join(self.box.tmp, "elsewhere", "bin")
        os.makedirs(elsewhere)
        rc, out = self.box.run(["-p", "2345", "-c", self.box.root], cwd=elsewhere)
        self.assertEqual(rc, 1)
        self.assertIn("Ferryd read cfg file(../cfg/ferryd.cfg) failure, exit!\r\n", out)

    def test_privileged_port_needs_root(self):
        for d in (self.box.tmp, self.box.bin, os.path.dirname(self.box.cfg), self.box.root):
            os.chmod(d, 0o755)
        os.chmod(self.box.cfg, 0o644)
        rc, out = self.box.run(["-p", "80", "-c", self.box.root], preexec=as_nobody if AS_ROOT else None)
        self.assertEqual(rc, 1, out)
        self.assertIn(" Access denied:\n     Only superuser can listen to ports (1-1024).\n You can use \"-p\" "
                      "option to specify port, greater than 1024.\n", out)

    def test_root_that_cannot_be_entered_is_not_served(self):
        # The root can be listed (the option check passes) but not entered.
        for d in (self.box.tmp, self.box.bin, os.path.dirname(self.box.cfg), os.path.join(self.box.tmp, "tmp")):
            os.chmod(d, 0o755)
        os.chmod(self.box.cfg, 0o644)
        os.chmod(self.box.root, 0o744 if AS_ROOT else 0o600)
        self.addCleanup(os.chmod, self.box.root, 0o755)
        rc, out = self.box.run(["-p", str(ferryd_kit.free_port()), "-c", self.box.root],
                               preexec=as_nobody if AS_ROOT else None)
        self.assertEqual(rc, 255, out)
        self.assertIn("Cannot change to root directory: %s: Permission denied\n" % self.box.root, out)
        self.assertIn("ERR, raised an error, code = 15\n", out)
        self.assertNotIn(ferryd_kit.LISTENING, out)

    def test_in_place_values(self):
        # A refused limit given in place is reported and the default stays.
        srv = self.box.start("-l0", "-d")
        out = srv.output()
        self.assertIn("Limit should be numeric, in range 1, 600", out)
        self.assertIn("at most 5 clients", out)

    def test_client_limit_over_many_rounds(self):
        srv = self.box.start(limit=2)

        def logged_in_pair():
            pair = [Control(srv.port), Control(srv.port)]
            for c in pair:
                c.login()
            return pair
        pair = logged_in_pair()
        third = Control(srv.port)
        self.assertEqual(third.reply(), "120 Try again in 2 minutes.\r\n")
        self.assertTrue(third.at_eof())
        third.close()
        for n in range(20):
            self.assertTrue(ferryd_kit.wait_until(lambda: len(srv.sessions()) == 2), srv.sessions())
            for c in pair:
                c.close()
            # Both clients leave at once; each one's process is counted off.
            self.assertTrue(ferryd_kit.wait_until(lambda: srv.sessions() == []), "round %d" % n)
            pair = logged_in_pair()
        for c in pair:
            c.close()

    def test_connections_without_login_never_hold_every_place(self):
        self.box.write_cfg({USER: PWD}, {"LoginTimeout": 3})
        srv = self.box.start()
        # Five idle connections that never log in: each new one makes the
        # oldest give way, and the last ones end after the login time.
        idle = [Control(srv.port) for _ in range(5)]
        for c in idle:
            self.assertEqual(c.reply(), "220 Service ready for new user.\r\n")
        for n in range(3):
            c = Control(srv.port)
            self.addCleanup(c.close)
            c.login()
            self.assertEqual(idle[n].reply(), "421 Service not available, closing control connection.\r\n")
            self.assertTrue(idle[n].at_eof())
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", srv.port, timeout=20)
            self.assertEqual(ftp.login(USER, PWD)[:3], "230")
            ftp.storbinary("STOR up.bin", io.BytesIO(b"data"))
        self.assertEqual(idle[3].reply(), "421 Service not available, closing control connection.\r\n")
        self.assertIn("(not logged in) gives way", srv.output())
        self.assertEqual(idle[4].reply(), "421 Timeout.\r\n")
        self.assertTrue(idle[4].at_eof())
        for c in idle:
            c.close()
        self.assertIn("no login within 3 s, closed", srv.output())

    def test_listens_where_the_rtsp_server_does(self):
        with open(os.path.join(self.box.tmp, "cfg", "radazed.cfg"), "w") as f:
            f.write("[SERVER]\nListenIp=127.0.0.2\n")
        port = ferryd_kit.free_port()
        srv = ferryd_kit.Server(self.box, port, ["-p", str(port), "-c", self.box.root])
        self.addCleanup(srv.stop)
        self.assertTrue(srv.wait_listening(), srv.output())
        self.assertIn("Ferryd listens on 127.0.0.2:%d" % port, srv.output())
        c = Control(port, host="127.0.0.2")
        self.assertEqual(c.reply(), "220 Service ready for new user.\r\n")
        c.close()
        with self.assertRaises(OSError):
            Control(port, host="127.0.0.1").close()
        # -s wins over the configuration.
        srv.stop()
        port = ferryd_kit.free_port()
        srv = ferryd_kit.Server(self.box, port, ["-p", str(port), "-s", "0.0.0.0", "-c", self.box.root])
        self.addCleanup(srv.stop)
        self.assertTrue(srv.wait_listening(), srv.output())
        self.assertIn("Ferryd listens on *:%d" % port, srv.output())

    @needs(AS_ROOT, "not root: the user change of -u cannot be tried")
    def test_client_processes_change_user(self):
        for d in (self.box.tmp, self.box.root):
            os.chmod(d, 0o755)
        os.chmod(self.box.root, 0o777)
        srv = self.box.start("-u", str(NOBODY))
        c = Control(srv.port)
        self.addCleanup(c.close)
        self.assertEqual(c.reply(), "220 Service ready for new user.\r\n")
        kids = srv.sessions()
        self.assertEqual(len(kids), 1)
        with open("/proc/%d/status" % kids[0]) as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        self.assertEqual(status["Uid"].split(), [str(NOBODY)] * 4)
        self.assertEqual(status["Gid"].split(), [str(NOBODY)] * 4)
        self.assertEqual(status["Groups"].split(), [])
        # What the client stores belongs to that user.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", srv.port, timeout=20)
        ftp.login(USER, PWD)
        ftp.storbinary("STOR owned.bin", io.BytesIO(b"x" * 100))
        ftp.quit()
        self.assertEqual(os.stat(os.path.join(self.box.root, "owned.bin")).st_uid, NOBODY)


if __name__ == "__main__":
    if not AS_ROOT:
        print("not root: the -u user change case is skipped")
    unittest.main()
