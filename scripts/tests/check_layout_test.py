#!/usr/bin/python3
"""check-layout.py on small trees: which includes it refuses, and the real tree."""
import contextlib
import importlib.util
import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "check-layout.py")


def Run(files, known=None):
    """The check on a tree of FILES, with KNOWN as given (none by default)."""
    spec = importlib.util.spec_from_file_location("check_layout", SCRIPT)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    mod.KNOWN = dict(known or {})
    with tempfile.TemporaryDirectory() as sRoot:
        for sRel, sText in files.items():
            sPath = os.path.join(sRoot, sRel)
            os.makedirs(os.path.dirname(sPath), exist_ok=True)
            with open(sPath, "w") as f:
                f.write(sText)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            nStatus = mod.main([sRoot])
        return nStatus, out.getvalue()


class CheckLayoutTest(unittest.TestCase):
    def test_cases(self):
        lib = {"common/util/src/sys/process.h": "", "common/util/src/rtsp/librtsp.h": ""}
        cases = [
            # (what, files, status, a text of the output)
            ("a program uses libmoru", dict(lib, **{"rivo/src/base/log.cpp": '#include "sys/process.h"\n'}),
             0, "0 upward includes (0 known)"),
            ("libmoru includes a program", dict(lib, **{"rivo/src/base/log.h": "",
                                                        "common/util/src/sys/x.cpp": '#include "base/log.h"\n'}),
             1, "common/util may not include from rivo"),
            ("a program includes one it does not link", {"rivo/src/base/a.h": "",
                                                         "ftp/ferryd/src/b.cpp": '#include "base/a.h"\n'},
             1, "ftp/ferryd may not include from rivo"),
            ("a lower sub-folder includes a higher one", dict(lib, **{
                "common/util/src/sys/x.cpp": '#include "rtsp/librtsp.h"\n'}),
             1, "common/util/sys may not include from common/util/rtsp"),
            ("a higher sub-folder includes a lower one", dict(lib, **{
                "common/util/src/rtsp/x.cpp": '#include "sys/process.h"\n'}), 0, "0 upward includes (0 known)"),
            ("a sub-folder includes a file of src/ itself", {"doduru2/src/pusher.h": "",
                                                             "doduru2/src/media/m.cpp": '#include "pusher.h"\n'},
             1, "doduru2/media may not include from doduru2/(src)"),
            ("start-up uses every sub-folder", {"rivo/src/ext/e.h": "", "rivo/src/main.cpp": '#include "ext/e.h"\n'},
             0, "0 upward includes (0 known)"),
            ("a name found in two folders is the including one's", {
                "netscry/core/src/ptzproto.h": "", "soapgate/src/ptzproto.h": "",
                "soapgate/src/s.cpp": '#include "ptzproto.h"\n'}, 0, "0 upward includes (0 known)"),
            ("two folders include each other", {
                "platform/player/src/p.h": "", "netscry/core/src/c.h": '#include "p.h"\n',
                "platform/player/src/p.cpp": '#include "c.h"\n'},
             1, "circles between folders [netscry/core <-> platform/player]"),
        ]
        for sWhat, files, nStatus, sText in cases:
            with self.subTest(sWhat):
                nGot, sOut = Run(files)
                self.assertEqual(nGot, nStatus, sOut)
                self.assertIn(sText, sOut)

    def test_known_exceptions(self):
        upward = {"platform/soaprt/soaprt.cpp": '#include "soapH.h"\n'}
        known = {("platform/soaprt", "soapgate"): "moving"}
        cases = [
            ("a known include passes", upward, known, 0, "1 upward includes (1 known)"),
            ("a known include that is gone fails", {"platform/soaprt/soaprt.cpp": ""}, known, 1,
             "no longer happens: take it off KNOWN"),
            ("a generated header is its folder's", upward, None, 1, "platform/soaprt may not include from soapgate"),
        ]
        for sWhat, files, dictKnown, nStatus, sText in cases:
            with self.subTest(sWhat):
                nGot, sOut = Run(files, dictKnown)
                self.assertEqual(nGot, nStatus, sOut)
                self.assertIn(sText, sOut)

    def test_the_tree(self):
        p = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout)


if __name__ == "__main__":
    unittest.main()
