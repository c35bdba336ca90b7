"""The npm packages the tests use as peers (tests/npm/package.json with its
lock file), installed once into <build>/npm-peers with `npm ci`.

    path, why = npm_peers.ensure()   # node_modules path, or None and the reason
"""
import fcntl
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BLD = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
SPEC = os.path.join(SRC, "tests", "npm")


def ensure():
    if not shutil.which("node") or not shutil.which("npm"):
        return None, "node and npm are not installed (scripts/install-deps.sh)"
    dest = os.path.join(BLD, "npm-peers")
    os.makedirs(dest, exist_ok=True)
    with open(os.path.join(dest, ".lock"), "w") as lk:
        fcntl.flock(lk, fcntl.LOCK_EX)  # tests running side by side install once
        stamp = os.path.join(dest, ".installed")
        with open(os.path.join(SPEC, "package-lock.json"), "rb") as f:
            want = f.read()
        try:
            with open(stamp, "rb") as f:
                if f.read() == want:
                    return os.path.join(dest, "node_modules"), None
        except FileNotFoundError:
            pass
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(SPEC, name), os.path.join(dest, name))
        r = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=dest,
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            return None, "npm ci failed: " + (r.stderr or r.stdout)[-500:]
        with open(stamp, "wb") as f:
            f.write(want)
    return os.path.join(dest, "node_modules"), None


if __name__ == "__main__":
    import sys
    path, why = ensure()
    print(path or "npm peers: " + why)
    sys.exit(0 if path else 1)
