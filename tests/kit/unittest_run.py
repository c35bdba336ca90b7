#!/usr/bin/python3
"""Runs one unittest script as ctest does: unittest_run.py SCRIPT [ARGS...].

The script runs as __main__, unchanged; its unittest.main() ends the run with
status 0 when every test ran and passed, 77 (the tests' SKIP_RETURN_CODE) when
none failed but some were skipped, each skip printed on a line of its own
("SKIPPED: <test>: <reason>", which scripts/test.sh reads), and 1 when any
failed or none ran. Plain unittest exits 0 for a run with skips: a machine
without a peer would look green."""
import os
import runpy
import sys
import unittest

SKIPPED = 77


def verdict(result):
    for test, reason in result.skipped:
        print("SKIPPED: %s: %s" % (test.id(), reason), flush=True)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("FAILED: no test ran", flush=True)
        return 1
    return SKIPPED if result.skipped else 0


class Main(unittest.TestProgram):
    def __init__(self, *args, **kwargs):
        kwargs["exit"] = False
        super().__init__(*args, **kwargs)
        sys.exit(verdict(self.result))


def run(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: unittest_run.py SCRIPT [ARGS...]\n")
        return 2
    script = os.path.abspath(argv[1])
    sys.argv = [script] + argv[2:]
    sys.path[0] = os.path.dirname(script)  # as if the script ran itself
    unittest.main = Main
    runpy.run_path(script, run_name="__main__")
    # A script that ends without unittest.main() keeps its own verdict: it ran to its end.
    return 0


if __name__ == "__main__":
    sys.exit(run(sys.argv))
