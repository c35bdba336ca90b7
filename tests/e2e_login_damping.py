#!/usr/bin/python3
"""Password guessing from a stranger on the LAN, face by face, as deployed
(tests/kit/lanrig.py): the device at 192.0.2.10, the owner's PC, and the
stranger guessing with many parallel connections, each face with its real
client (ftplib, curl, raw SOAP with a UsernameToken and zeep, raw RTSP and
ffprobe).

One rule damps every face (tests/kit/logindamp.py reads its limits from the
device's header): a guessing address gets a few checks at once, then one per
turn of that address. For each face the test counts the checks the guesser
got (answers that are a refusal of its password) against what the rule
allows in the time the guessing took, while the owner at the PC logs in with
the right password; then the right password from the guesser's own address
gets in too (it waits for its turn, it is never refused unchecked once the
guessing stops). Failures on one face damp the others, and 127.0.0.1 on the
device is an address like any other. Nothing is timed: a slow machine makes
fewer checks, never more.

Each case guesses from an address of its own (the stranger's extra
addresses), so the cases share the device but not their counts."""
import base64
import datetime
import ftplib
import hashlib
import http.client
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit"))
import logindamp  # noqa: E402
from lanrig import Lan, LanDevice  # noqa: E402

import zeep  # noqa: E402  (Debian's python3-zeep: /usr/bin/python3)
from zeep.wsse.username import UsernameToken  # noqa: E402

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WSDL = next((d for d in (os.environ.get("ONVIF_WSDL_DIR", ""), os.path.join(SRC, "..", "shared", "onvif-wsdl"),
                         os.path.join(SRC, "..", "..", "shared", "onvif-wsdl"), "/work/shared/onvif-wsdl")
             if d and os.path.isfile(os.path.join(d, "devicemgmt.wsdl"))), None)
SUPER, SUPER_PWD = "admin", "admin"  # the default configuration's
MARK = "Gu3ss"                       # in every guessed password: never in a log
CAMERA = "192.0.2.10"
THREADS = 16


class Tally:
    """What the guesser got: checks (its password refused), unchecked
    refusals (no turn, gave way), and anything else."""

    def __init__(self):
        self.lock = threading.Lock()
        self.checked = self.unchecked = self.sent = 0
        self.other = []

    def add(self, kind):
        with self.lock:
            self.sent += 1
            if kind == "checked":
                self.checked += 1
            elif kind == "unchecked":
                self.unchecked += 1
            else:
                self.other.append(kind)


def flood(worker, target, most, during=None):
    """THREADS threads run worker(tally, n) (n: a number of its own) until
    the guesser got `target` checks or sent `most` attempts; `during` runs
    once it got the free checks (the damping has begun). (tally, seconds
    from before the first attempt to after the last answer)."""
    tally = Tally()
    stop = threading.Event()
    counter = iter(range(1, 1 << 30))
    lock = threading.Lock()

    def run():
        while not stop.is_set():
            with lock:
                n = next(counter)
            if n > most:
                return
            worker(tally, n)
            if tally.checked >= target:
                stop.set()

    t0 = time.monotonic()
    threads = [threading.Thread(target=run, daemon=True) for _ in range(THREADS)]
    for t in threads:
        t.start()
    if during:
        while tally.checked < logindamp.FREE and not stop.is_set() and any(t.is_alive() for t in threads):
            time.sleep(0.05)
        during()
    for t in threads:
        t.join(logindamp.HOLD_MS / 1000.0 * most)
    return tally, time.monotonic() - t0


def security(user, password):
    """A WS-Security UsernameToken (PasswordDigest) header, fresh nonce."""
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    nonce = os.urandom(16)
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return ('<wsse:Security s:mustUnderstand="1" '
            'xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
            'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
            '<wsse:UsernameToken><wsse:Username>%s</wsse:Username><wsse:Password Type="http://docs.oasis-open'
            '.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">%s</wsse:Password>'
            '<wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created></wsse:UsernameToken></wsse:Security>'
            % (user, digest, base64.b64encode(nonce).decode(), created))


def get_users(password):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Header>%s</s:Header><s:Body><tds:GetUsers/>'
            '</s:Body></s:Envelope>' % security(SUPER, password))


class Guessing(unittest.TestCase):
    cfg = ()

    @classmethod
    def setUpClass(cls):
        if WSDL is None:
            raise AssertionError("the ONVIF WSDLs (../shared/onvif-wsdl) are missing")
        cls.lan = Lan(stranger_addrs=8).__enter__()
        try:
            cls.dev = LanDevice(cls.lan, cfg=cls.cfg).__enter__()
        except BaseException:
            cls.lan.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.dev.__exit__(None, None, None)
        cls.lan.__exit__(None, None, None)

    def tearDown(self):
        # SECURITY: no guessed password in any log of the device.
        for name in ("start.log", "rivo.log", "cgi.log", "lighttpd.log"):
            self.assertNotIn(MARK, self.dev.log(name), name)
        self.assertNotIn(MARK, self.dev.output())

    def within_rule(self, tally, span, what):
        sys.stderr.write("\n%s: %d attempts, %d checked, %d refused unchecked in %.1f s (the rule allows %d)\n"
                         % (what, tally.sent, tally.checked, tally.unchecked, span, logindamp.allowed(span)))
        self.assertEqual(tally.other, [], what)
        self.assertGreater(tally.checked, 0, what)
        self.assertLessEqual(tally.checked, logindamp.allowed(span),
                             "%s: %d checks in %.1f s (%d unchecked refusals)" % (what, tally.checked, span,
                                                                                   tally.unchecked))

    # ---- the faces' clients

    def ftp_from(self, host, source=None):
        with self.lan.on(host):
            ftp = ftplib.FTP()
            ftp.connect(CAMERA, self.dev.ftp_port, timeout=logindamp.HOLD_MS / 1000.0 + 60,
                        source_address=(source, 0) if source else None)
        return ftp

    def ftp_guesser(self, source):
        def worker(tally, n):
            try:
                ftp = self.ftp_from("stranger", source)
            except ftplib.error_temp:
                tally.add("unchecked")  # gave way to a newer connection at once
                return
            except (EOFError, OSError):
                return  # ended for a newer connection before its greeting
            try:
                ftp.sendcmd("USER " + SUPER)
                for i in range(5):
                    try:
                        ftp.sendcmd("PASS %s%d.%d" % (MARK, n, i))
                        tally.add("logged in!")
                    except ftplib.error_perm as e:
                        tally.add("checked" if str(e).startswith("503") else "perm: %s" % e)
                    except ftplib.error_temp:
                        tally.add("unchecked")  # no turn, or the place given to a newer connection
                        return
            except ftplib.error_temp:
                tally.add("unchecked")
            except (EOFError, OSError):
                pass  # the server ended it for a newer connection of the same address
            finally:
                ftp.close()
        return worker

    def web(self, host, user, pwd, source=None):
        args = ["--digest", "-u", "%s:%s" % (user, pwd)] + (["--interface", source] if source else [])
        code, _ = self.lan.curl(host, self.dev.url("/cgi-bin/status"), *args,
                                timeout=logindamp.HOLD_MS // 1000 + 60)
        return code

    def soap(self, body, source):
        with self.lan.on("stranger"):
            c = http.client.HTTPConnection(CAMERA, self.dev.http_port, timeout=logindamp.HOLD_MS / 1000.0 + 60,
                                           source_address=(source, 0))
            c.connect()
        try:
            c.request("POST", "/onvif/device_service", body.encode(), {"Content-Type": "application/soap+xml"})
            r = c.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            c.close()

    def rtsp_describe(self, host, user, pwd, source=None, target=CAMERA):
        with self.lan.on(host):
            s = socket.create_connection((target, self.dev.rtsp_port), logindamp.HOLD_MS / 1000.0 + 60,
                                         source_address=(source, 0) if source else None)
        try:
            auth = base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode()
            s.sendall(("DESCRIBE rtsp://%s:%d/ch1-s1 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
                       "Authorization: Basic %s\r\n\r\n" % (target, self.dev.rtsp_port, auth)).encode())
            data = b""
            while b"\r\n" not in data:
                d = s.recv(4096)
                if not d:
                    return "closed after %r" % data
                data += d
            return int(data.split(b"\r\n", 1)[0].split()[1])
        except OSError as e:
            return "%r after %r" % (e, data)
        finally:
            s.close()

    # ---- the cases

    def test_ftp(self):
        source = Lan.forged(1)
        owner = []

        def owner_logs_in():
            ftp = self.ftp_from("pc")
            try:
                owner.append(ftp.login(SUPER, SUPER_PWD))
            finally:
                ftp.close()

        tally, span = flood(self.ftp_guesser(source), logindamp.FREE + 4, 400, owner_logs_in)
        self.assertEqual(owner, ["230 User logged in, proceed."], "the owner at the PC logs in meanwhile")
        self.within_rule(tally, span, "FTP")
        # The right password from the guesser's address gets in, in its turn.
        ftp = self.ftp_from("stranger", source)
        try:
            self.assertEqual(ftp.login(SUPER, SUPER_PWD), "230 User logged in, proceed.")
        finally:
            ftp.close()

    def test_pages(self):
        source = Lan.forged(2)

        def worker(tally, n):
            code = self.web("stranger", SUPER, "%s%d" % (MARK, n), source)
            tally.add("checked" if code == 401 else "unchecked" if code == 503 else "HTTP %d" % code)

        owner = []
        tally, span = flood(worker, logindamp.FREE + 3, 60,
                            lambda: owner.append(self.web("pc", SUPER, SUPER_PWD)))
        self.assertEqual(owner, [200], "the owner at the PC logs in meanwhile")
        self.within_rule(tally, span, "pages")
        self.assertEqual(self.web("stranger", SUPER, SUPER_PWD, source), 200)

    def test_onvif(self):
        source = Lan.forged(3)

        def worker(tally, n):
            status, text = self.soap(get_users("%s%d" % (MARK, n)), source)
            if "Too many failed logins" in text:
                tally.add("unchecked")
            elif status == 401 and "NotAuthorized" in text:
                tally.add("checked")
            else:
                tally.add("HTTP %d" % status)

        owner = []

        def owner_logs_in():
            with self.lan.on("pc"):
                client = zeep.Client(os.path.join(WSDL, "devicemgmt.wsdl"),
                                     wsse=UsernameToken(SUPER, SUPER_PWD, use_digest=True))
                svc = client.create_service("{http://www.onvif.org/ver10/device/wsdl}DeviceBinding",
                                            self.dev.url("/onvif/device_service", name=CAMERA))
                owner.extend(u.Username for u in svc.GetUsers())

        tally, span = flood(worker, logindamp.FREE + 3, 60, owner_logs_in)
        self.assertIn("viewer", owner, "the owner at the PC logs in meanwhile (zeep): GetUsers answered")
        self.within_rule(tally, span, "ONVIF")
        status, text = self.soap(get_users(SUPER_PWD), source)
        self.assertEqual(status, 200, text[:500])
        self.assertIn("GetUsersResponse", text)

    def test_rtsp(self):
        source = Lan.forged(4)

        def worker(tally, n):
            code = self.rtsp_describe("stranger", SUPER, "%s%d" % (MARK, n), source)
            tally.add("checked" if code == 403 else "unchecked" if code == 503 else "RTSP %s" % code)

        owner = []

        def owner_plays():
            r = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0",
                                    self.dev.rtsp_url("/ch1-s1", "%s:%s" % (SUPER, SUPER_PWD))], timeout=120)
            owner.append(r.stdout.split())

        tally, span = flood(worker, logindamp.FREE + 3, 60, owner_plays)
        self.assertTrue(owner and "h264" in owner[0], "the owner at the PC plays meanwhile: %r" % owner)
        self.within_rule(tally, span, "RTSP")
        self.assertEqual(self.rtsp_describe("stranger", SUPER, SUPER_PWD, source), 200)

    def test_one_rule_for_every_face(self):
        # FTP failures, then web guesses from the same address: the web's
        # checks wait for the turns the FTP failures earned.
        source = Lan.forged(5)
        t0 = time.monotonic()
        checks = 0
        ftp = self.ftp_from("stranger", source)
        try:
            ftp.sendcmd("USER " + SUPER)
            for i in range(logindamp.FREE):
                if i == 4:  # five per connection
                    ftp.close()
                    ftp = self.ftp_from("stranger", source)
                    ftp.sendcmd("USER " + SUPER)
                with self.assertRaises(ftplib.error_perm):
                    ftp.sendcmd("PASS %s%d" % (MARK, i))
                checks += 1
        finally:
            ftp.close()
        for i in range(3):
            self.assertEqual(self.web("stranger", SUPER, "%s.w%d" % (MARK, i), source), 401)
            checks += 1
        span = time.monotonic() - t0
        self.assertLessEqual(checks, logindamp.allowed(span), "%d checks in %.1f s" % (checks, span))
        # And another address meanwhile: at once, on any face.
        self.assertEqual(self.web("pc", SUPER, SUPER_PWD), 200)

    def test_loopback_is_an_address_like_any_other(self):
        # On the device itself: a local guesser gets what a stranger gets;
        # the device's own pusher goes on pushing (the owner still plays).
        tally = Tally()
        t0 = time.monotonic()
        threads = []
        for n in range(logindamp.FREE + 3):
            def one(n=n):
                code = self.rtsp_describe("camera", SUPER, "%s.lo%d" % (MARK, n), target="127.0.0.1")
                tally.add("checked" if code == 403 else "unchecked" if code == 503 else "RTSP %s" % code)
            threads.append(threading.Thread(target=one, daemon=True))
            threads[-1].start()
        for t in threads:
            t.join(logindamp.HOLD_MS / 1000.0 + 60)
        span = time.monotonic() - t0
        self.assertEqual(tally.checked, logindamp.FREE + 3, tally.other)
        self.assertLessEqual(tally.checked, logindamp.allowed(span))
        r = self.lan.run("pc", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0",
                                self.dev.rtsp_url("/ch1-s1", "%s:%s" % (SUPER, SUPER_PWD))], timeout=120)
        self.assertIn("h264", r.stdout, r.stderr)


class GuessingThroughTheProxy(Guessing):
    """With rivo.exe's HTTP proxy in front of the web server, the pages and
    ONVIF still damp the guesser's own address: the owner, whose requests
    reach the web server from the same proxy, still logs in meanwhile."""
    cfg = (("SERVER", "EnableHttpProxy", 1), ("SERVER", "HttpProxyListenPort", 8080),
           ("SERVER", "HttpProxyTargetIp", "127.0.0.1"), ("SERVER", "HttpProxyTargetPort", 8088))
    test_ftp = test_rtsp = test_one_rule_for_every_face = None
    test_loopback_is_an_address_like_any_other = None

    def test_pages(self):
        super().test_pages()
        # The web server names the guesser, not the proxy.
        self.assertIn(Lan.forged(2), self.dev.log("cgi.log") + self.dev.log("lighttpd.log"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
