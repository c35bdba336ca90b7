#!/usr/bin/python3
"""ferryd over raw sockets: exact replies for the login rules, the command-line
reader (split, joined and over-long lines), data connections refused to
anyone but the client (PORT elsewhere, a passive connection from another
address), and the time limits (idle control connection, stalled data
connection) shortened through ferryd.cfg."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ferryd_kit  # noqa: E402
from ferryd_kit import PWD, USER, Control, Sandbox  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "kit"))
from needs import needs  # noqa: E402

R503 = "503 Bad sequence of commands.\r\n"
R500 = "500 Syntax error, command unrecognized.\r\n"
R200 = "200 Command okay.\r\n"


def has_127_0_0_2():
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.2", 0))
        return True
    except OSError:
        return False


class Wire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(limits={"IdleTimeout": 3, "DataTimeout": 2})
        cls.srv = cls.box.start()
        with open(os.path.join(cls.box.root, "big.bin"), "wb") as f:
            f.truncate(64 << 20)  # sparse: more than any socket buffer holds

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def control(self, login=True, **kw):
        c = Control(self.srv.port, **kw)
        self.addCleanup(c.close)
        if login:
            c.login()
        return c

    def test_login_rules(self):
        c = self.control(login=False)
        self.assertEqual(c.reply(), "220 Service ready for new user.\r\n")
        # PASS before USER, then a wrong one, then the right one.
        self.assertEqual(c.cmd("PASS " + PWD), R503)
        self.assertEqual(c.cmd("USER " + USER), "331 Need password.\r\n")
        self.assertEqual(c.cmd("PASS wrong"), R503)
        self.assertEqual(c.cmd("PWD"), "530 Not logged in.\r\n")
        self.assertEqual(c.cmd("PASS " + PWD), "230 User logged in, proceed.\r\n")
        self.assertEqual(c.cmd("PWD"), '257 "/" is current working dir.\r\n')
        self.assertEqual(c.cmd("USER"), "332 Need account for login.\r\n")
        self.assertEqual(c.cmd("SYST"), "215 UNIX system type.\r\n")
        # A multi-line reply from "214-" to "214 ".
        self.assertEqual(c.cmd("HELP"), "214-Help message.\r\n    Some help message.\r\n"
                         "    Probably nobody needs help from telnet.\r\n    See rfc959.\r\n214 End Help message.\r\n")
        self.assertEqual(c.cmd("QUIT"), "221 Service closing control connection.\r\n")
        self.assertTrue(c.at_eof())

    def test_five_failed_logins_close_the_connection(self):
        c = self.control(login=False)
        c.reply()
        c.cmd("USER " + USER)
        # An empty password and a prefix of the right one are as wrong as any.
        for pwd in ("", PWD[:-1], PWD + "x", "x", PWD.upper()):
            self.assertEqual(c.cmd("PASS " + pwd if pwd else "PASS"), R503)
        self.assertEqual(c.reply(), "421 Service not available, closing control connection.\r\n")
        self.assertTrue(c.at_eof())

    def test_command_lines(self):
        c = self.control()
        # 600 bytes: one 500, and the next command is answered.
        c.send("NOOP " + "x" * 595 + "\r\nNOOP\r\n")
        self.assertEqual(c.reply(), R500)
        self.assertEqual(c.reply(), R200)
        # A command in two writes, and two commands in one.
        c.send("NO")
        self.assertTrue(ferryd_kit.wait_until(c.server_took_all))  # read alone
        c.send("OP\r\n")
        self.assertEqual(c.reply(), R200)
        c.send("NOOP\r\nSYST\r\n")
        self.assertEqual(c.reply(), R200)
        self.assertEqual(c.reply(), "215 UNIX system type.\r\n")
        # The longest line taken is 511 bytes with its line end, the longest
        # argument 497 characters (the blanks before it do not count).
        c.send("NOOP" + " " * 8 + "y" * 497 + "\r\n")
        self.assertEqual(c.reply(), R200)
        c.send("NOOP" + " " * 9 + "y" * 497 + "\r\n")
        self.assertEqual(c.reply(), R500)
        c.send("NOOP " + "y" * 498 + "\r\n")
        self.assertEqual(c.reply(), R500)
        self.assertEqual(c.cmd("noop"), R500)  # verbs are upper case
        self.assertEqual(c.cmd("NOOP"), R200)

    def test_names_with_nul_or_cr_are_refused(self):
        c = self.control()
        R501 = "501 Syntax error in parameters or arguments.\r\n"
        for line in (b"STOR nul\x00tail", b"MKD cr\rtail", b"RNFR big.bin\x00", b"NOOP\x00", b"USER a\x00b",
                     b"DELE big.bin\r\r"):
            c.send(line + b"\r\n")
            self.assertEqual(c.reply(), R501, line)
        self.assertEqual(c.cmd("NOOP"), R200)
        for name in ("nul", "cr", "tail"):
            self.assertFalse(os.path.exists(os.path.join(self.box.root, name)), name)
        self.assertTrue(os.path.exists(os.path.join(self.box.root, "big.bin")))

    def test_small_commands(self):
        c = self.control(login=False)
        c.reply()
        # Before login only these are served.
        for line, want in [("TYPE I", R200), ("NOOP", R200), ("ALLO 10", "502 Command not implemented.\r\n"),
                           ("CWD /", "530 Not logged in.\r\n"), ("PASV", "530 Not logged in.\r\n")]:
            self.assertEqual(c.cmd(line), want, line)
        c.cmd("USER " + USER)
        c.cmd("PASS " + PWD)
        R501 = "501 Syntax error in parameters or arguments.\r\n"
        R504 = "504 Command not implemented for that parameter.\r\n"
        R550 = "550 Requested action not taken.\r\n"
        for line, want in [
                ("TYPE A", R200), ("TYPE L 8", R200), ("TYPE L 7", R200), ("TYPE X", R500), ("TYPE", R500),
                ("STRU F", R200), ("STRU P", R504), ("STRU R", R504), ("STRU X", R501),
                ("MODE S", R200), ("MODE B", R504), ("MODE C", R504), ("MODE Z", R501),
                ("SITE", R501), ("SITE CHMOD 777 x", "202 Command not implemented, superfluous at this site.\r\n"),
                ("ABOR", "226 Closing data connection.\r\n"), ("ACCT x", "502 Command not implemented.\r\n"),
                ("SMNT x", "502 Command not implemented.\r\n"), ("REIN", "502 Command not implemented.\r\n"),
                ("REST x", R501), ("REST 99999999999999999999", R501),
                ("REST 5", "350 Requested file action pending further information.\r\n"),
                ("SIZE", R501), ("SIZE missing.bin", R550), ("SIZE big.bin", "213 %d\r\n" % (64 << 20)),
                ("CWD", R501), ("CWD missing", R550), ("CWD big.bin", R550), ("CDUP", R550),
                ("RNTO x", R501), ("RNFR", R501), ("DELE", R501), ("MKD", R501), ("RMD", R501),
                ("RETR", R501), ("STOR", R501), ("STAT", R501), ("STAT missing", "450 Requested file action not taken.\r\n"),
                ("STAT ../..", R550)]:
            self.assertEqual(c.cmd(line), want, line)
        status = c.cmd("STAT big.bin")
        self.assertRegex(status, r"^221-status of big\.bin\.\r\n-rw-r--r-- +1 \S+ +\S+ +67108864 "
                                 r"[A-Z][a-z]{2} \d\d \d\d:\d\d big\.bin\r\n221 End of status\.\r\n$")
        # STOU: a new file of its own name, received without the 150 reply.
        before = set(os.listdir(self.box.root))
        host, port = c.pasv()
        data = socket.create_connection((host, port), timeout=20)
        c.send("STOU\r\n")
        data.sendall(b"unique\n")
        data.close()
        self.assertEqual(c.reply(), "226 Closing data connection.\r\n")
        new = set(os.listdir(self.box.root)) - before
        self.assertEqual(len(new), 1)
        with open(os.path.join(self.box.root, new.pop()), "rb") as f:
            self.assertEqual(f.read(), b"unique\n")

    def test_data_connections_only_for_the_client(self):
        c = self.control()
        # LIST before PORT or PASV: 425 and nothing else.
        self.assertEqual(c.cmd("LIST"), "425 Can't open data connection.\r\n")
        self.assertEqual(c.cmd("NOOP"), R200)
        # No FTP bounce: PORT to any other address.
        for arg in ("127,0,0,2,31,64", "10,0,0,1,31,64", "192,168,1,1,0,21"):
            self.assertEqual(c.cmd("PORT " + arg), "504 Command not implemented for that parameter.\r\n")
        self.assertEqual(c.cmd("PORT 127,0,0"), "501 Syntax error in parameters or arguments.\r\n")
        self.assertEqual(c.cmd("RETR big.bin"), "425 Can't open data connection.\r\n")
        # Nor to the client's own services: no data port below 1024.
        for arg in ("127,0,0,1,0,25", "127,0,0,1,0,0", "127,0,0,1,3,255"):
            self.assertEqual(c.cmd("PORT " + arg), "504 Command not implemented for that parameter.\r\n")
            self.assertEqual(c.cmd("LIST"), "425 Can't open data connection.\r\n")
        self.assertEqual(c.cmd("PORT 127,0,0,1,4,0"), R200)
        self.assertEqual(c.cmd("EPSV"), R500)  # clients fall back to PASV

    @needs(has_127_0_0_2(), "127.0.0.2 cannot be bound here")
    def test_passive_connection_from_another_address_gets_nothing(self):
        with open(os.path.join(self.box.root, "small.txt"), "wb") as f:
            f.write(b"for the client only\n")
        c = self.control()
        host, port = c.pasv()
        self.assertEqual(host, "127.0.0.1")
        thief = socket.create_connection((host, port), timeout=20, source_address=("127.0.0.2", 0))
        self.addCleanup(thief.close)
        c.send("RETR small.txt\r\n")
        self.assertEqual(thief.recv(100), b"")  # closed at once, no byte sent
        data = socket.create_connection((host, port), timeout=20)
        self.assertEqual(c.reply(), "150 File status okay; about to open data connection.\r\n")
        got = b""
        while True:
            chunk = data.recv(4096)
            if not chunk:
                break
            got += chunk
        data.close()
        self.assertEqual(got, b"for the client only\n")
        self.assertEqual(c.reply(), "226 Closing data connection.\r\n")

    def test_idle_control_connection_times_out(self):
        c = self.control()
        c.sock.settimeout(30)
        self.assertEqual(c.reply(), "421 Timeout.\r\n")  # IdleTimeout=3 in ferryd.cfg
        self.assertTrue(c.at_eof())

    def test_stalled_data_connection_ends_the_transfer(self):
        c = self.control()
        c.sock.settimeout(30)
        # A download nobody reads (a small receive window), an upload that sends nothing.
        for cmd in ("RETR big.bin", "STOR stalled.bin"):
            with self.subTest(cmd=cmd):
                host, port = c.pasv()
                data = socket.socket()
                data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                data.connect((host, port))
                c.send(cmd + "\r\n")
                self.assertTrue(c.reply().startswith("150"))
                # DataTimeout=2: the failure reply, not a hang.
                self.assertEqual(c.reply(), "451 Requested action aborted. Local error in processing.\r\n")
                data.close()
        self.assertEqual(c.cmd("NOOP"), R200)


if __name__ == "__main__":
    unittest.main()
