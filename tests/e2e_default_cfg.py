#!/usr/bin/python3
"""Checks the shipped configuration (device/cfg/radazed.cfg and .ori) and the
maximal file of tests/kit/gen-max-cfg.py against pusher's schema and against
the rules of the device's INI reader (no trimming, prefix-matched sections)."""
import configparser
import os
import re
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
import cfgschema  # noqa: E402

SCHEMA = cfgschema.Schema(os.path.join(SRC, "doduru2", "src", "config"))
LIMIT = SCHEMA.const("CFG_MAX_FILE_BYTES")
KINDS = [("VI_CHN_CFG%d", "NumViChnCfgs"), ("VE_CFG%d", "NumVeCfgs"),
         ("AI_CHN_CFG%d", "NumAiChnCfgs"), ("AE_CFG%d", "NumAeCfgs"),
         ("PROG_CHN%d", "NumProgChns")]
LINKS = [("ViChnCfg", "VI_CHN_CFG%d"), ("VeCfg", "VE_CFG%d"),
         ("AiChnCfg", "AI_CHN_CFG%d"), ("AeCfg", "AE_CFG%d")]
# Resolution names per sensor type 1 (the virtual device's CMOS front end).
RES_TYPE1 = {"QCIF": (160, 112), "CIF": (320, 240), "4CIF": (640, 480), "1.0MEGA": (1280, 720)}


def read_lines(data):
    """[(section, [(key, value)])] in file order, as the device's reader sees it."""
    sections = []
    for line in data.decode("ascii").split("\n"):
        if line.startswith("["):
            sections.append((line[1:line.index("]")], []))
        elif line and sections:
            key, _, val = line.partition("=")
            sections[-1][1].append((key, val))
    return sections


def gen_max(*args):
    out = subprocess.run([sys.executable, os.path.join(SRC, "tests", "kit", "gen-max-cfg.py")] + list(args),
                         check=True, stdout=subprocess.PIPE, timeout=60)
    return out.stdout


class CfgFileChecks:
    """Checks every configuration file must pass; subclasses give the bytes."""

    data = b""

    @classmethod
    def setUpClass(cls):
        cls.sections = read_lines(cls.data)
        cls.cp = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
        cls.cp.optionxform = str
        cls.cp.read_string(cls.data.decode("ascii"))

    def test_plain_lines(self):
        self.assertTrue(self.data.endswith(b"\n"))
        for bad in (b"\r", b"\0", b"\xff", b"\t"):
            self.assertNotIn(bad, self.data)
        self.data.decode("ascii")  # raises on anything else
        for n, line in enumerate(self.data.decode("ascii").split("\n")[:-1], 1):
            self.assertTrue(line, "empty line %d" % n)
            if line.startswith("["):
                self.assertRegex(line, r"^\[[A-Z0-9_]+\]$", "line %d" % n)
                continue
            self.assertIn("=", line, "line %d" % n)
            key, _, val = line.partition("=")
            # The reader does not trim: blanks would become part of key or value.
            self.assertEqual(key, key.strip(), "blank around key, line %d" % n)
            self.assertEqual(val, val.strip(), "blank around value, line %d" % n)
            self.assertFalse(key.startswith(";"), "line %d" % n)

    def test_no_duplicates(self):
        names = [s for s, _ in self.sections]
        self.assertEqual(len(names), len(set(names)), "duplicate section")
        for sec, keys in self.sections:
            seen = [k for k, _ in keys]
            dups = {k for k in seen if seen.count(k) > 1}
            self.assertFalse(dups, "duplicate keys in [%s]: %s" % (sec, dups))
        # configparser agrees on what the file holds
        self.assertEqual(self.cp.sections(), names)
        for sec, keys in self.sections:
            self.assertEqual(dict(self.cp.items(sec)), dict(keys))

    def test_prefix_sections_come_first(self):
        # The reader matches a section name by prefix (PTZ also matches PTZNODE1)
        # and takes the first hit in file order: the shorter name must come first.
        names = [s for s, _ in self.sections]
        for i, a in enumerate(names):
            for j, b in enumerate(names):
                if a != b and b.startswith(a):
                    self.assertLess(i, j, "[%s] must come before [%s]" % (a, b))

    def test_known_to_schema_and_typed(self):
        for sec, keys in self.sections:
            self.assertIsNotNone(SCHEMA.find_section(sec), "unknown section [%s]" % sec)
            for key, val in keys:
                row = SCHEMA.find(sec, key)
                self.assertIsNotNone(row, "unknown key [%s] %s" % (sec, key))
                where = "[%s] %s=%s" % (sec, key, val)
                if SCHEMA.is_int(row):
                    self.assertRegex(val, r"^-?[0-9]+$", where)
                else:
                    self.assertLess(len(val), row["width"], "too long for its field: " + where)
                if row["type"] == SCHEMA.const("CFG_T_MULTI") and val:
                    self.assertRegex(val, r"^-?[0-9.]+(,-?[0-9.]+)*(,.*)?$", where)

    def main_int(self, key):
        return int(self.cp.get("MAIN", key, fallback="0"))

    def test_counts_match_sections(self):
        names = {s for s, _ in self.sections}
        for form, count_key in KINDS:
            count = self.main_int(count_key)
            self.assertTrue(0 <= count <= SCHEMA.const("CFG_MAX_NUMBERED"), count_key)
            present = sorted(int(s[len(form) - 2:]) for s in names
                             if SCHEMA.match(form, s, 0, 99) is not False)
            self.assertEqual(present, list(range(count)), "%s vs [%s]" % (count_key, form))

    def test_program_links_name_sections(self):
        for n in range(self.main_int("NumProgChns")):
            prog = self.cp["PROG_CHN%d" % n]
            for key, form in LINKS:
                link = int(prog.get(key, "-1"))
                if link >= 0:
                    self.assertTrue(self.cp.has_section(form % link), "PROG_CHN%d %s=%d" % (n, key, link))
                else:
                    self.assertEqual(link, -1)
            if prog.get("ProgEnable", "0") != "0":
                self.assertGreaterEqual(int(prog.get("ViChnCfg", "-1")), 0)
                self.assertGreaterEqual(int(prog.get("VeCfg", "-1")), 0)


class DefaultCfg(CfgFileChecks, unittest.TestCase):
    path = os.path.join(SRC, "device", "cfg", "radazed.cfg")
    with open(path, "rb") as f:
        data = f.read()

    def val(self, sec, key):
        return self.cp.get(sec, key)

    def test_fits_the_by_path_functions(self):
        self.assertLess(len(self.data), LIMIT)

    def test_every_section_present(self):
        names = {s for s, _ in self.sections}
        for sec in SCHEMA.sections:
            if "%d" in sec["name"]:
                self.assertIn(sec["name"] % 0, names)
            else:
                self.assertIn(sec["name"], names)

    def test_values_in_merge_ranges(self):
        for sec, keys in self.sections:
            for key, val in keys:
                row = SCHEMA.find(sec, key)
                if row and row["flags"] & SCHEMA.const("CFG_F_RANGE"):
                    self.assertTrue(row["min"] <= int(val) <= row["max"], "[%s] %s=%s" % (sec, key, val))

    def test_pc_ports_and_services(self):
        self.assertEqual(self.val("SERVER", "ListenPort"), "8554")
        for sec, key in [("SERVER", "ListenPort"), ("MAIN", "HttpPort"), ("MAIN", "FtpPort"),
                         ("RMASSIST", "CLI_LocalPort"), ("SERVER", "HttpProxyListenPort"),
                         ("SERVER", "HttpProxyTargetPort"), ("SERVER", "UdpStartPort")]:
            self.assertGreaterEqual(int(self.val(sec, key)), 1024, "%s %s is privileged" % (sec, key))
        self.assertLess(int(self.val("SERVER", "UdpStartPort")), int(self.val("SERVER", "UdpEndPort")))
        self.assertIn(self.val("SERVER", "AuthType"), ("0", "1"))
        for sec, key in [("RMASSIST", "RmAssistEnable"), ("UPNP", "UpnpEnable"), ("TUNLO", "TunloEnable")]:
            self.assertEqual(self.val(sec, key), "0", "%s %s" % (sec, key))
        self.assertEqual(self.val("TUNLO", "TunloServerAddr"), "")
        # nothing that reaches out to the network from a PC demo
        for sec, key in [("MAIN", "NtpServerAddr"), ("MAIN", "NtpServerAddr2"), ("UPDATE", "UpdateServer"),
                         ("SMTP", "SmtpServer"), ("SEND2FTP", "FtpServer")]:
            self.assertEqual(self.val(sec, key), "", "%s %s" % (sec, key))

    def test_accounts(self):
        self.assertEqual(self.val("USERS", "SuperUser"), "admin")
        users = int(self.val("USERS", "NumUsers"))
        self.assertTrue(1 <= users <= SCHEMA.const("CFG_MAX_USERS"))
        for i in range(users):
            self.assertTrue(self.val("USERS", "UserName%d" % i))
            self.assertIn(self.val("USERS", "UserLevel%d" % i), ("1", "2"))
            self.assertTrue(self.cp.has_option("USERCTRL", "UserDevList%d" % i))

    def test_programs_and_stream_names(self):
        names, video, audio = [], [], []
        for n in range(int(self.val("MAIN", "NumProgChns"))):
            p = self.cp["PROG_CHN%d" % n]
            vi = self.cp["VI_CHN_CFG%s" % p["ViChnCfg"]]
            ve = self.cp["VE_CFG%s" % p["VeCfg"]]
            self.assertEqual(p["TargetURL"], "")  # pushed to the local server, default name
            names.append("ch%d-s%d" % (int(vi["ViChn"]) + 1, int(p.get("ChnStreamIndex", str(n))) + 1))
            video.append(ve["VideoEncFormat"])
            self.assertEqual(vi["SensorType"], "1")
            self.assertIn(ve["Resolution"], RES_TYPE1)
            self.assertIn(ve["Resolution"], p["SupportRes"])
            self.assertLessEqual(int(ve["GOP"]), 5 * int(ve["FPS"]))
            ae = self.cp["AE_CFG%s" % p["AeCfg"]] if p["AeCfg"] != "-1" else None
            audio.append(ae["AudioEncFormat"] if ae is not None and p["AiEnable"] == "1" else None)
        self.assertEqual(names, ["ch1-s1", "ch1-s2"])
        self.assertEqual(video, ["H264", "MJPEG"])
        self.assertEqual(audio, ["AMR", None])
        self.assertEqual(self.val("PROG_CHN0", "EnableDataTrack"), "1")
        self.assertEqual((self.val("VI_CHN_CFG0", "Width"), self.val("VI_CHN_CFG0", "Height")), ("1280", "720"))


class FactoryCfg(CfgFileChecks, unittest.TestCase):
    with open(os.path.join(SRC, "device", "cfg", "radazed.ori"), "rb") as f:
        data = f.read()

    def test_fits_the_by_path_functions(self):
        self.assertLess(len(self.data), LIMIT)


class MaxCfg(CfgFileChecks, unittest.TestCase):
    data = gen_max()

    def test_is_maximal(self):
        self.assertGreater(len(self.data), LIMIT)
        nmax = SCHEMA.const("CFG_MAX_NUMBERED")
        for _, count_key in KINDS:
            self.assertEqual(self.main_int(count_key), nmax)
        self.assertEqual(self.cp.getint("USERS", "NumUsers"), SCHEMA.const("CFG_MAX_USERS"))
        # every row of the schema, at every number it takes, in every section of its kind
        for row in SCHEMA.keys:
            secs = [row["section"] % n for n in range(nmax)] if "%d" in row["section"] else [row["section"]]
            keys = ([row["key"] % i for i in range(row["first"], row["last"] + 1)]
                    if "%d" in row["key"] else [row["key"]])
            for sec in secs:
                for key in keys:
                    self.assertTrue(self.cp.has_option(sec, key), "[%s] %s missing" % (sec, key))
        self.assertEqual(len([k for k in self.cp["PTZ"] if re.fullmatch(r"Preset[0-9]+", k)]), 64)

    def test_written_to_a_path_and_filled(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "max.cfg")
            gen_max(path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.data)
        filled = read_lines(gen_max("--fill"))
        for sec, keys in filled:
            for key, val in keys:
                row = SCHEMA.find(sec, key)
                if row["type"] == SCHEMA.const("CFG_T_TEXT"):
                    self.assertEqual(len(val), row["width"] - 1, "[%s] %s" % (sec, key))


if __name__ == "__main__":
    unittest.main(verbosity=2)
