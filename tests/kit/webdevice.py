"""HTTP Digest clients of our own for the web pages' tests (the device itself
runs on the LAN rig, tests/kit/lanrig.py): they can replay a header, reuse a
nonce count or keep an old nonce. dev is anything with
raw(method, uri, body, headers) -> (status, headers lower-cased, body).

    d = Digest(dev, "admin", "admin"); d.request("GET", "/cgi-bin/status")
"""
import hashlib
import re
import socket
import time


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_for(cond, timeout=30.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


class Digest:
    """An HTTP Digest client (RFC 7616, MD5, qop auth) over plain sockets: it
    keeps its nonce and count, so a test can send a header twice, reuse a
    count or answer on an old nonce."""

    def __init__(self, dev, user, password):
        self.dev, self.user, self.password = dev, user, password
        self.nonce, self.realm, self.nc = None, None, 0

    def header(self, method, uri, nc=None, nonce=None, cnonce="0a4f113b"):
        if nc is None:
            self.nc += 1
            nc = self.nc
        nonce = nonce or self.nonce
        ha1 = md5("%s:%s:%s" % (self.user, self.realm, self.password))
        ha2 = md5("%s:%s" % (method, uri))
        ncs = "%08x" % nc
        resp = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, ncs, cnonce, ha2))
        return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, cnonce="%s", '
                'response="%s", algorithm=MD5' % (self.user, self.realm, nonce, uri, ncs, cnonce, resp))

    def challenge(self, uri="/cgi-bin/status"):
        code, headers, _ = self.dev.raw("GET", uri)
        assert code == 401, code
        self.take(headers)

    def take(self, headers):
        h = headers.get("www-authenticate", "")
        self.nonce = re.search(r'nonce="([^"]+)"', h).group(1)
        self.realm = re.search(r'realm="([^"]+)"', h).group(1)
        self.nc = 0
        return h

    def request(self, method, uri, body=b"", headers=None, nc=None, nonce=None, auth=None):
        """(status, headers, body, the Authorization sent)."""
        if self.nonce is None:
            self.challenge()
        auth = auth or self.header(method, uri, nc=nc, nonce=nonce)
        h = {"Authorization": auth}
        h.update(headers or {})
        code, rh, rb = self.dev.raw(method, uri, body, h)
        return code, rh, rb, auth
