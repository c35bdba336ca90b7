#!/usr/bin/python3
"""check-skips.py JUNIT README: prints every test that ctest reported as skipped
(from its --output-junit file) with the skip lines the test printed, and exits
1 when any skip is not one the README's table "Skips that are expected" names
for that test (a row `| test | reason |`, the reason a part of the printed
line). A test that skipped without saying why is never expected."""
import re
import sys
import xml.etree.ElementTree as ET


def expected_skips(readme):
    """[(test, reason)] from the README's table of expected skips."""
    rows, inside = [], False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                inside = line.strip("# \n").lower() == "skips that are expected"
                continue
            m = re.match(r"\|\s*`([^`]+)`\s*\|\s*`([^`]+)`\s*\|", line) if inside else None
            if m:
                rows.append((m.group(1), m.group(2)))
    return rows


def main(junit, readme):
    allowed = expected_skips(readme)
    bad = 0
    for case in ET.parse(junit).getroot().iter("testcase"):
        if case.get("status") != "notrun":
            continue
        name = case.get("name")
        out = case.findtext("system-out") or ""
        lines = [l for l in out.splitlines() if l.startswith("SKIPPED: ")]
        if not lines:
            lines = ["SKIPPED: (the test said nothing: %s)" %
                     ((case.find("skipped").get("message") if case.find("skipped") is not None else "") or "?")]
        for line in lines:
            ok = any(t == name and reason in line for t, reason in allowed)
            bad |= not ok
            print("%s %s %s" % ("expected skip:" if ok else "SKIP (not expected):", name, line[len("SKIPPED: "):]))
    if bad:
        print("skips: a skip is no pass; the README's \"Skips that are expected\" names the only ones allowed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
