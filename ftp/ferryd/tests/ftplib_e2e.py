#!/usr/bin/python3
"""ferryd with Python's ftplib as the client, in passive and in active mode:
login, uploads and downloads byte-identical (also after TYPE A, resumed with
REST, over a longer file), folders, rename, delete, the login refusals, HELP
as a multi-line reply, LIST and NLST of the folder or file they name, and
every way out of the root through ".." or symbolic links refused."""
import ftplib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ferryd_kit import PWD, USER, Sandbox  # noqa: E402

REFUSED = (ftplib.error_perm, ftplib.error_temp)


class FtplibTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(accounts={USER: PWD, "nopass": "", "other": "pw2"})
        # Outside the root: what no client may reach.
        cls.outside = os.path.join(cls.box.tmp, "outside")
        os.makedirs(cls.outside)
        with open(os.path.join(cls.outside, "secret.txt"), "w") as f:
            f.write("secret\n")
        cls.srv = cls.box.start(limit=20)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def connect(self, passive, user=USER, pwd=PWD):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.srv.port, timeout=30)
        ftp.set_pasv(passive)
        self.addCleanup(ftp.close)
        if user is not None:
            ftp.login(user, pwd)
        return ftp

    def modes(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                # Each mode works in a folder of its own.
                folder = "pasv" if passive else "port"
                os.makedirs(os.path.join(self.box.root, folder), exist_ok=True)
                ftp = self.connect(passive)
                ftp.cwd(folder)
                yield ftp, folder

    @staticmethod
    def fetch(ftp, name, rest=None):
        out = io.BytesIO()
        ftp.retrbinary("RETR " + name, out.write, rest=rest)
        return out.getvalue()

    def test_transfers(self):
        data = os.urandom(1 << 20)
        for ftp, folder in self.modes():
            self.assertEqual(ftp.storbinary("STOR rand.bin", io.BytesIO(data)), "226 Closing data connection.")
            with open(os.path.join(self.box.root, folder, "rand.bin"), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(self.fetch(ftp, "rand.bin"), data)
            self.assertEqual(ftp.size("rand.bin"), len(data))
            # TYPE A changes nothing: bytes move unchanged.
            ftp.voidcmd("TYPE A")
            conn = ftp.transfercmd("RETR rand.bin")
            got = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            conn.close()
            ftp.voidresp()
            self.assertEqual(got, data)
            # REST: a download and an upload resumed in the middle.
            self.assertEqual(self.fetch(ftp, "rand.bin", rest=700001), data[700001:])
            ftp.storbinary("STOR half.bin", io.BytesIO(data[:400000]))
            ftp.storbinary("STOR half.bin", io.BytesIO(data[400000:]), rest=400000)
            self.assertEqual(self.fetch(ftp, "half.bin"), data)
            # STOR over a longer file leaves only the new bytes.
            ftp.storbinary("STOR rand.bin", io.BytesIO(data[:100]))
            self.assertEqual(self.fetch(ftp, "rand.bin"), data[:100])
            # Append.
            ftp.storbinary("APPE rand.bin", io.BytesIO(data[100:300]))
            self.assertEqual(self.fetch(ftp, "rand.bin"), data[:300])
            listing = []
            ftp.retrlines("LIST", listing.append)
            self.assertTrue(any(l.startswith("-rw-r--r--") and l.endswith(" half.bin") and " 1048576 " in l
                                for l in listing), listing)
            self.assertTrue(any(l.startswith("d") and l.endswith(" ..") for l in listing), listing)

    def test_help_and_listings_of_a_name(self):
        os.makedirs(os.path.join(self.box.root, "listed", "inner"), exist_ok=True)
        for name in ("a.txt", "b.bin"):
            with open(os.path.join(self.box.root, "listed", name), "w") as f:
                f.write(name)
        for ftp, _ in self.modes():
            # ftplib reads the whole reply and stays in step.
            help_text = ftp.sendcmd("HELP")
            self.assertTrue(help_text.startswith("214-Help message."), help_text)
            self.assertTrue(help_text.endswith("214 End Help message."), help_text)
            self.assertEqual(ftp.sendcmd("NOOP"), "200 Command okay.")
            ftp.cwd("..")
            lines = []
            ftp.retrlines("LIST listed", lines.append)
            self.assertEqual(sorted(l.split()[-1] for l in lines), [".", "..", "a.txt", "b.bin", "inner"])
            lines = []
            ftp.retrlines("LIST listed/a.txt", lines.append)
            self.assertEqual([l.split()[-1] for l in lines], ["a.txt"])
            self.assertTrue(lines[0].startswith("-rw"), lines)
            # NLST gives the names alone (RFC 959), as ftplib.nlst() takes them.
            self.assertEqual(sorted(ftp.nlst("listed")), ["a.txt", "b.bin", "inner"])
            self.assertEqual(ftp.nlst("listed/a.txt"), ["a.txt"])
            ftp.cwd("listed")
            self.assertEqual(sorted(ftp.nlst()), ["a.txt", "b.bin", "inner"])
            ftp.cwd("..")
            lines = []
            ftp.retrlines("LIST -la", lines.append)  # options alone: the current folder
            self.assertIn("listed", [l.split()[-1] for l in lines])
            with self.assertRaises(ftplib.error_temp):
                ftp.retrlines("LIST listed/missing", lines.append)
            with self.assertRaises(ftplib.error_perm):
                ftp.retrlines("LIST ../..", lines.append)

    def test_folders_rename_delete(self):
        for ftp, folder in self.modes():
            base = ftp.pwd()
            self.assertEqual(ftp.sendcmd("MKD a/b/c"), "257 %s/a/b/c created." % base)
            self.assertTrue(os.path.isdir(os.path.join(self.box.root, folder, "a", "b", "c")))
            self.assertRaises(ftplib.error_perm, ftp.mkd, "a/b/c")  # exists
            ftp.cwd("a/b")
            self.assertEqual(ftp.pwd(), base + "/a/b")
            ftp.cwd("..")
            self.assertEqual(ftp.pwd(), base + "/a")
            ftp.sendcmd("CDUP")
            self.assertEqual(ftp.pwd(), base)
            ftp.storbinary("STOR old.txt", io.BytesIO(b"renamed\n"))
            # RNFR, NOOP, RNTO renames; a command other than NOOP between them drops the source.
            self.assertTrue(ftp.sendcmd("RNFR old.txt").startswith("350"))
            self.assertEqual(ftp.sendcmd("NOOP"), "200 Command okay.")
            self.assertEqual(ftp.sendcmd("RNTO new.txt"), "250 Requested file action okay, completed.")
            ftp.sendcmd("RNFR new.txt")
            ftp.pwd()
            self.assertRaises(ftplib.error_perm, ftp.sendcmd, "RNTO newer.txt")
            self.assertEqual(self.fetch(ftp, "new.txt"), b"renamed\n")
            ftp.rename("a", "z")
            self.assertTrue(os.path.isdir(os.path.join(self.box.root, folder, "z", "b", "c")))
            self.assertEqual(ftp.delete("new.txt"), "250 Requested file action okay, completed.")
            self.assertRaises(ftplib.error_perm, ftp.delete, "new.txt")
            self.assertRaises(ftplib.error_perm, ftp.rmd, "z/b")  # not empty
            self.assertRaises(ftplib.error_perm, ftp.delete, "z/b")  # a folder
            ftp.rmd("z/b/c")
            ftp.rmd("z/b")
            ftp.rmd("z")
            self.assertEqual(os.listdir(os.path.join(self.box.root, folder)), [])

    def test_logins_refused(self):
        ftp = self.connect(True, user=None)
        self.assertRaises(ftplib.error_perm, ftp.login, USER, "wrong")
        self.assertEqual(ftp.login(USER, PWD), "230 User logged in, proceed.")
        ftp.close()
        # An empty password, an account without one, an unknown user, another
        # account's password, a name that is no plain key.
        cases = [(USER, ""), ("nopass", ""), ("nobody", PWD), ("other", PWD), (USER + "=" + PWD, PWD),
                 ("[USER]", PWD), (USER + " ", PWD)]
        for user, pwd in cases:
            with self.subTest(user=user, pwd=pwd):
                ftp = self.connect(True, user=None)
                self.assertRaises(ftplib.error_perm, ftp.login, user, pwd)
                self.assertRaises(ftplib.error_perm, ftp.pwd)
                ftp.close()

    def test_no_way_out_of_the_root(self):
        root = self.box.root
        os.makedirs(os.path.join(root, "sub"), exist_ok=True)
        with open(os.path.join(root, "sub", "inside.txt"), "w") as f:
            f.write("inside\n")
        links = {"out-dir": self.outside, "out-file": os.path.join(self.outside, "secret.txt"),
                 "out-new": os.path.join(self.outside, "new.txt"), "out-up": "..", "in-dir": "sub"}
        for name, target in links.items():
            if not os.path.lexists(os.path.join(root, name)):
                os.symlink(target, os.path.join(root, name))
        for passive in (True, False):
            ftp = self.connect(passive)
            top = ftp.pwd()
            self.assertEqual(top, "/")  # the root, as clients see it
            # A link that stays inside the root works.
            self.assertEqual(self.fetch(ftp, "in-dir/inside.txt"), b"inside\n")
            ftp.cwd("in-dir")
            self.assertEqual(ftp.pwd(), "/sub")
            # What PWD said names the folder again, from anywhere.
            ftp.cwd("/sub")
            self.assertEqual(ftp.pwd(), "/sub")
            self.assertEqual(self.fetch(ftp, "/sub/inside.txt"), b"inside\n")
            ftp.cwd(top)
            refused = [
                ("RETR", "../outside/secret.txt"), ("RETR", "sub/../../outside/secret.txt"),
                ("RETR", "out-dir/secret.txt"), ("RETR", "out-file"), ("RETR", "out-up/outside/secret.txt"),
                ("RETR", "/etc/passwd"), ("SIZE", "out-file"), ("STAT", "out-dir"), ("CWD", "out-dir"),
                ("CWD", "out-up"), ("CWD", ".."), ("CDUP", ""), ("STOR", "out-dir/planted.txt"),
                ("STOR", "out-new"), ("APPE", "out-file"), ("MKD", "out-dir/planted"), ("MKD", "out-up/planted"),
                ("DELE", "out-dir/secret.txt"), ("DELE", "out-file"), ("RMD", "out-dir"), ("RMD", "."),
                ("RNFR", "out-dir/secret.txt"), ("RNFR", "out-file"), ("RNFR", "sub/inside.txt", "out-dir/moved"),
            ]
            for case in refused:
                with self.subTest(passive=passive, case=case):
                    verb, arg = case[0], case[1]
                    line = (verb + " " + arg).strip()
                    if verb in ("RETR", "STOR", "APPE"):
                        with self.assertRaises(REFUSED):
                            if verb == "RETR":
                                self.fetch(ftp, arg)
                            else:
                                ftp.storbinary(line, io.BytesIO(b"planted\n"))
                    elif verb == "RNFR":
                        ftp.sendcmd(line)
                        with self.assertRaises(REFUSED):
                            ftp.sendcmd("RNTO " + (case[2] if len(case) > 2 else "stolen.txt"))
                    else:
                        with self.assertRaises(REFUSED):
                            ftp.sendcmd(line)
                    self.assertEqual(ftp.pwd(), top)
            # The listing shows no link at all.
            names = []
            ftp.retrlines("LIST", names.append)
            self.assertFalse([n for n in names if n.split()[-1] in links], names)
        self.assertEqual(sorted(os.listdir(self.outside)), ["secret.txt"])
        with open(os.path.join(self.outside, "secret.txt")) as f:
            self.assertEqual(f.read(), "secret\n")
        self.assertTrue(os.path.exists(os.path.join(root, "sub", "inside.txt")))


if __name__ == "__main__":
    unittest.main()
