#!/usr/bin/env python3
"""Checks the include order of the tree (README.md, Layout).

Every quoted #include is resolved to the file it names. The include then has
to stay inside its own folder or go to a folder that the including folder may
see: one listed before it in FOLDERS and named in its row (what its CMake
targets link or compile in). Inside libmoru, rivo and pusher a sub-folder of
src/ includes only from itself and the sub-folders listed before it
(SUBFOLDERS); the files directly in src/ (start-up, umbrella headers) may use
them all. A folder's tests/, tools/ and include/ belong to it.

An include against the order fails the check unless its pair of folders is in
KNOWN. Prints the count of upward includes and of circles between folders.
Exit status: 0 when every include keeps the order, 1 otherwise.

Usage: check-layout.py [--list] [ROOT]   (--list: also the known includes)
"""
import os
import re
import sys

# The folders from the bottom up, each with the folders it may see. A folder
# sees only folders above it in this list; the check refuses a row that
# names a later one.
FOLDERS = [
    ("common/util", []),                      # libmoru
    ("platform/mpp", []),                     # media platform stand-in
    ("common/netwire", []),                   # portable sockets, search records
    ("platform/devices", ["common/util", "platform/mpp"]),
    ("platform/player", ["common/util", "common/netwire"]),
    ("platform/soaprt", ["common/util"]),   # SOAP runtime helpers, in soapgate
    ("rivo", ["common/util"]),
    ("doduru2", ["common/util", "platform/mpp", "platform/devices"]),
    ("ftp/ferryd", ["common/util"]),
    ("discovery", ["common/util"]),
    ("soapgate", ["common/util", "platform/soaprt"]),
    ("device", ["common/util", "doduru2"]),
    ("tools", ["common/util"]),
    ("netscry/core", ["common/util", "common/netwire", "platform/player"]),
    ("netscry/cli", ["common/netwire", "platform/player", "netscry/core"]),
    ("netscry/win32", ["common/netwire", "platform/player", "netscry/core"]),
    ("netscry/responder", ["common/util", "common/netwire"]),
    # Tests over several programs, benchmarks and fuzzers see every program.
    ("tests", "*"),
    ("bench", "*"),
    ("fuzz", "*"),
]

# Inside a program, the order of the sub-folders of src/.
SUBFOLDERS = {
    "common/util": ["containers", "sys", "ini", "auth", "net", "console", "upnp", "camera", "rtsp",
                    "recording"],
    "rivo": ["base", "rtp", "server", "media", "ext"],
    "doduru2": ["config", "base", "hw", "link", "media", "alarms", "merge", "control"],
}

# Includes against the order that are known and being removed; this list only
# shrinks. Each entry: (from folder, to folder), sub-folders as "rivo/server",
# with the reason as its value. Empty: every include keeps the order.
KNOWN = {}

# Headers generated into the build tree, by the folder whose build makes them.
GENERATED = {"soapH.h": "soapgate", "soapStub.h": "soapgate"}

SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SKIP_DIRS = {".git", "build", "node_modules", "npm"}


def FolderOf(sRel):
    """The FOLDERS entry a path below the root belongs to, or None."""
    sBest = None
    for sName, _ in FOLDERS:
        if (sRel == sName or sRel.startswith(sName + "/")) and (sBest is None or len(sName) > len(sBest)):
            sBest = sName
    return sBest


def SubFolderOf(sFolder, sRel):
    """The src/ sub-folder of a program's file; "" for files in src/ itself, None outside src/."""
    if sFolder not in SUBFOLDERS:
        return None
    sPrefix = sFolder + "/src/"
    if not sRel.startswith(sPrefix):
        return None
    parts = sRel[len(sPrefix):].split("/")
    return parts[0] if len(parts) > 1 else ""


def Sources(sRoot):
    for sDir, dirs, files in os.walk(sRoot):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for sFile in sorted(files):
            if SOURCE.search(sFile):
                yield os.path.relpath(os.path.join(sDir, sFile), sRoot)


def IncludeRoots(sRoot):
    """Per folder, the directories its headers are included from."""
    roots = {}
    for sName, _ in FOLDERS:
        sBase = os.path.join(sRoot, sName)
        lst = [sName]
        for sDir, dirs, _files in os.walk(sBase):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            if os.path.basename(sDir) in ("src", "include", "tests"):
                lst.append(os.path.relpath(sDir, sRoot))
        roots[sName] = lst
    return roots


def Resolve(sRoot, sRel, sInc, roots, sFolder, visible):
    """The path (below the root) of the file an include names, or None (system, generated)."""
    sHere = os.path.normpath(os.path.join(os.path.dirname(sRel), sInc))
    if os.path.isfile(os.path.join(sRoot, sHere)):
        return sHere
    found = []
    for sName, lstRoots in roots.items():
        for sBase in lstRoots:
            sCand = os.path.normpath(os.path.join(sBase, sInc))
            if os.path.isfile(os.path.join(sRoot, sCand)) and FolderOf(sCand) == sName:
                found.append(sCand)
    if not found:
        return None
    # A name found in several folders is the including folder's, then a visible one's.
    for sCand in found:
        if FolderOf(sCand) == sFolder:
            return sCand
    for sCand in found:
        if FolderOf(sCand) in visible:
            return sCand
    return found[0]


def Check(sRoot):
    order = [sName for sName, _ in FOLDERS]
    sees = {}
    bad = []
    for i, (sName, lstSees) in enumerate(FOLDERS):
        sees[sName] = set(order[:i]) if lstSees == "*" else set(lstSees)
        for sSeen in sees[sName]:
            if sSeen not in order[:i]:
                bad.append("check-layout.py: %s may see %s, which is not below it" % (sName, sSeen))
    roots = IncludeRoots(sRoot)
    upward = []   # (file, include, from, to)
    edges = set()
    for sRel in Sources(sRoot):
        sFolder = FolderOf(sRel)
        if sFolder is None:
            continue
        with open(os.path.join(sRoot, sRel), encoding="utf-8", errors="replace") as f:
            sText = f.read()
        for sInc in INCLUDE.findall(sText):
            sTarget = Resolve(sRoot, sRel, sInc, roots, sFolder, sees[sFolder])
            if sTarget is None and sInc in GENERATED:
                sTarget = GENERATED[sInc] + "/(generated)/" + sInc
            if sTarget is None:
                continue
            sTo = FolderOf(sTarget)
            if sTo is None:
                continue
            if sTo != sFolder:
                edges.add((sFolder, sTo))
                if sTo not in sees[sFolder]:
                    upward.append((sRel, sInc, sFolder, sTo))
                continue
            # Inside a program: files directly in src/ may use every sub-folder.
            sSubFrom = SubFolderOf(sFolder, sRel)
            sSubTo = SubFolderOf(sFolder, sTarget)
            if not sSubFrom or sSubTo is None or sSubTo == sSubFrom:
                continue
            lstSub = SUBFOLDERS[sFolder]
            sFrom, sTo = sFolder + "/" + sSubFrom, sFolder + "/" + (sSubTo or "(src)")
            edges.add((sFrom, sTo))
            if sSubTo == "" or sSubFrom not in lstSub or sSubTo not in lstSub \
               or lstSub.index(sSubTo) > lstSub.index(sSubFrom):
                upward.append((sRel, sInc, sFrom, sTo))
    circles = sorted({tuple(sorted(e)) for e in edges if (e[1], e[0]) in edges})
    return bad, upward, circles


def main(argv):
    bList = "--list" in argv
    args = [a for a in argv if a != "--list"]
    sRoot = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    bad, upward, circles = Check(sRoot)
    known = [u for u in upward if (u[2], u[3]) in KNOWN]
    new = [u for u in upward if (u[2], u[3]) not in KNOWN]
    for sLine in bad:
        print(sLine)
    for sRel, sInc, sFrom, sTo in new:
        print('%s: #include "%s": %s may not include from %s' % (sRel, sInc, sFrom, sTo))
    if bList:
        for sRel, sInc, sFrom, sTo in known:
            print('%s: #include "%s": %s -> %s (known: %s)' % (sRel, sInc, sFrom, sTo, KNOWN[(sFrom, sTo)]))
    seen = {(u[2], u[3]) for u in known}
    for pair in sorted(set(KNOWN) - seen):
        print("check-layout.py: known %s -> %s no longer happens: take it off KNOWN" % pair)
    print("check-layout: %d upward includes (%d known), %d circles between folders%s" % (
        len(upward), len(known), len(circles), "".join(" [%s <-> %s]" % c for c in circles)))
    return 1 if bad or new or set(KNOWN) - seen else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
