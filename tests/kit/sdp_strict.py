"""The strict SDP parser of the tests: pion/sdp (Debian's
golang-github-pion-sdp-dev) behind the small driver tests/kit/sdpcheck, built
into the build tree as tests/sdpcheck."""
import json
import os
import subprocess

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
SDPCHECK = os.path.join(BIN, "tests", "sdpcheck")


def available():
    return os.access(SDPCHECK, os.X_OK)


def parse(sdp):
    """The parser's verdict on an SDP (bytes or text): a dict with "ok",
    "error" and "media" (each with "media", "formats", "rtpmap", "control")."""
    data = sdp if isinstance(sdp, bytes) else sdp.encode("latin-1")
    r = subprocess.run([SDPCHECK], input=data, capture_output=True, timeout=30)
    return json.loads(r.stdout.decode())
