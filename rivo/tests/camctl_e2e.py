#!/usr/bin/python3
"""Camera control through rivo.exe: viewers' CAMCONTROL, GETCAMINFO and PUTVOICE
reach a scripted pusher as the relay texts, its RESPOND comes back as the
viewer's answer with the viewer's CSeq; the uploaded configuration answers
getcamcfg per level and gives the program's accounts for DESCRIBE; answers
also come for requests the pusher never answers (504) and for a push session
that ends (503). Python socket viewers, AuthType 1 (Basic)."""
import base64
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "kit"))
import rivo_kit  # noqa: E402
import rtsp_wire  # noqa: E402
from rivo_kit import RIVO, free_port  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "kit"))
from needs import needs  # noqa: E402

SERVER = "Server: RIVO/2.3.1.2\r\n"
SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n")
FILE_PWD = "filepw"  # the super user's password in the server's own file
UPLOAD = ("[MAIN]\r\nAnnounceUser=admin\r\nAnnouncePwd=annpw\r\nTimezone=480\r\n"
          "[USERS]\r\nSuperUser=admin\r\nSuperPwd=s3cret\r\nNumUsers=2\r\n"
          "UserName0=op\r\nUserPwd0=oppw\r\nUserLevel0=1\r\n"
          "UserName1=guest\r\nUserPwd1=gpw\r\nUserLevel1=2\r\n"
          "[NETWORK]\r\nIpAddr=192.0.2.10\r\nDdnsPwd=ddnspw\r\n"
          "[SMTP]\r\nSmtpServer=mail.example\r\nPassword=smtppw\r\n"
          "[SEND2FTP]\r\nPassword=ftppw\r\n"
          "[PPPOE]\r\nPppPwd=ppppw\r\n"
          "[WIFI]\r\nWpaKey=wpakey\r\nWepKey0=wep0\r\nDevName=wlan0\r\n"
          "[PROG_CHN0]\r\nNickName=main\r\n")
SECRETS = ("s3cret", "annpw", "ddnspw", "smtppw", "ftppw", "ppppw", "wpakey", "wep0", "[SMTP]", "[PPPOE]",
           "[SEND2FTP]", "SuperUser")


class Pusher:
    """A pusher stand-in: announces a program, uploads a configuration text,
    then records what the server sends it and answers with RESPOND."""

    def __init__(self, port, name, upload=None):
        self.port, self.name = port, name
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.cseq = 0
        self.requests, self.replies = [], []
        self.closed = False
        self.cond = threading.Condition()
        status, _ = rivo_kit.announce(self._request, self.url, SDP.encode(), "admin", FILE_PWD)
        assert status == 200, status
        if upload is not None:
            self.upload(upload)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _request(self, method, uri, headers, body):
        """(status, headers) of the answer to one request, before the reader runs."""
        self.send(method, headers, body)
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hdrs = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        return int(lines[0].split()[1]), hdrs

    def send(self, method, headers=(), body=b""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, self.url, self.cseq)
        head += "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode("latin-1") + b"\r\n" + body)

    def upload(self, text):
        # pusher sends the text with its terminating NUL; nothing answers it.
        self.send("PUTCAMCFG", ["Content-Type: text/plain"], text.encode("latin-1") + b"\0")

    def _read(self):
        self.sock.settimeout(None)
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.buf += data
                while True:
                    unit, self.buf = rtsp_wire.take_unit(self.buf)
                    if unit is None:
                        break
                    if unit[0] != "text":
                        continue
                    raw = unit[1].encode("latin-1") + b"\r\n\r\n" + unit[3]
                    (self.replies if unit[1].startswith("RTSP/") else self.requests).append(
                        (unit[1], unit[2], unit[3], raw))
                self.cond.notify_all()

    def wait_requests(self, count, timeout=10):
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.requests) < count and time.monotonic() < end:
                self.cond.wait(max(0.01, end - time.monotonic()))
            return len(self.requests) >= count

    def sync(self):
        """Everything the server wrote before now has arrived: a request of
        our own is answered after it."""
        n = len(self.replies)
        self.send("OPTIONS")
        end = time.monotonic() + 10
        with self.cond:
            while len(self.replies) <= n and time.monotonic() < end:
                self.cond.wait(0.1)
            assert len(self.replies) > n, "no OPTIONS answer"

    def respond(self, client_ss_id, forward):
        self.send("RESPOND", ["ClientSsId: %s" % client_ss_id, "Forward: %s" % forward])

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Viewer:
    """One viewer connection; with credentials it describes and sets up the
    program (the SETUP answer tells its session id, which ClientSsId carries)."""

    def __init__(self, port, name, user=None, pwd=None):
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        self.c = rivo_kit.Client(port, timeout=10)
        self.cseq = 0
        self.session_id = None
        if user is None:
            return
        r = self.request("DESCRIBE", ["Authorization: Basic " +
                                      base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode()])
        self.describe_status = r.status
        if not r.status.startswith("RTSP/1.0 200"):
            return
        r = self.request("SETUP", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"], uri=self.url + "/trackID=1")
        assert r.status.startswith("RTSP/1.0 200"), r.raw
        self.session_id = int(r.header("Session").split(";")[0], 16)

    def send(self, method, headers=(), body=b"", uri=None, cseq=None):
        self.cseq = cseq if cseq is not None else self.cseq + 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, uri or self.url, self.cseq)
        head += "".join(h + "\r\n" for h in headers)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.c.send(head.encode("latin-1") + b"\r\n" + body)
        return self.cseq

    def request(self, method, headers=(), body=b"", uri=None):
        self.send(method, headers, body, uri)
        return self.reply()

    def reply(self, timeout=10):
        return self.c.reply(timeout)

    def close(self):
        self.c.close()


def relay_text(method, cseq, lines, body=b""):
    return (("%s RTSP/1.0\r\n%sCSeq: %d\r\n" % (method, SERVER, cseq)) + "".join(l + "\r\n" for l in lines)
            + "\r\n").encode("latin-1") + body


@needs(os.access(RIVO, os.X_OK), "rivo.exe is not built (%s)" % RIVO)
class CamControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        udp = 20000 + (cls.port % 20000)
        cfg = ("[SERVER]\nListenPort=%d\nListenIp=127.0.0.1\nAuthType=1\nEnableAnonymousViewer=0\n"
               "ControlUsers=0\nUdpStartPort=%d\nUdpEndPort=%d\nLogFile=0\nLiveTime=120\nIdleTimeout=300\n"
               "SessionBufSize=65536\nConnectLimit=100\n"
               "[USERS]\nSuperUser=admin\nSuperPwd=%s\nNumUsers=0\n" % (cls.port, udp, udp + 100, FILE_PWD))
        cls.server = rivo_kit.Server(cfg, cls.port, prefix="rivo-camctl-e2e-")
        cls.pusher = Pusher(cls.port, "ch1-s1", UPLOAD)
        cls.plain = Pusher(cls.port, "ch1-s2")  # uploads nothing
        cls.others = []

    @classmethod
    def tearDownClass(cls):
        for p in [cls.pusher, cls.plain] + cls.others:
            p.close()
        out = cls.server.output()
        cls.server.stop()
        for secret in ("s3cret", "oppw", "gpw", FILE_PWD):
            assert secret not in out, "%s logged" % secret

    def viewer(self, user, pwd, name="ch1-s1"):
        v = Viewer(self.port, name, user, pwd)
        self.addCleanup(v.close)
        self.assertIsNotNone(v.session_id, "%s could not describe %s" % (user, name))
        return v

    def relay_and_answer(self, pusher, viewer, method, headers, body, lines, relay_body, forward):
        """The request is relayed as the exact text, and the pusher's answer is
        the viewer's, with the viewer's CSeq."""
        n = len(pusher.requests)
        cseq = viewer.send(method, headers, body)
        self.assertTrue(pusher.wait_requests(n + 1), "%s not relayed" % method)
        head, hdrs, _, raw = pusher.requests[n]
        relayed_cseq = int(hdrs["cseq"][0])
        self.assertEqual(raw, relay_text(method, relayed_cseq, lines + ["ClientSsId: %d" % viewer.session_id],
                                         relay_body))
        pusher.respond(hdrs["clientssid"][-1], forward)
        r = viewer.reply()
        self.assertEqual(r.raw, ("RTSP/1.0 %s \r\n%sCSeq: %d\r\n\r\n" % (forward, SERVER, cseq)).encode())
        return relayed_cseq

    def test_relayed_texts_answers_and_levels(self):
        admin = self.viewer("admin", "s3cret")
        op = self.viewer("op", "oppw")
        guest = self.viewer("guest", "gpw")
        stranger = Viewer(self.port, "ch1-s1")  # never authenticated
        self.addCleanup(stranger.close)
        self.assertIn("401", stranger.request("DESCRIBE").status)
        self.assertEqual(len({admin.session_id, op.session_id, guest.session_id}), 3)

        amr = bytes(range(256)) * 2
        cfg_body = (b"[MAIN]\r\nNickName=x\r\n" * 400)[:6000]
        relays = [
            (op, "CAMCONTROL", ["CamAction: setiostate", "ActionParam: 1,2,1"], b"",
             ["CamAction: setiostate", "ActionParam: 1,2,1"], b"", "600 Set GPIO State OK"),
            (op, "CAMCONTROL", ["CamAction: toserial"], b"", ["CamAction: toserial", "ActionParam: none"], b"",
             "601 Send data to serial Failed"),
            (op, "PUTVOICE", ["Content-Type: audio/amr"], amr,
             ["Content-Type: audio/amr", "Content-length: %d" % len(amr)], amr, "602 Start talking OK"),
            (guest, "GETCAMINFO", ["GetInfoType: getcamtime"], b"", ["GetInfoType: getcamtime"], b"",
             "652 The camera's time: 2024-02-01 08:00:01"),
            (admin, "CAMCONTROL", ["CamAction: reboot"], b"", ["CamAction: reboot", "ActionParam: none"], b"",
             "600 Remote reboot OK"),
            # The name as the action table spells it; another case is no action.
            (admin, "CAMCONTROL", ["CamAction: \treboot \t"], b"", ["CamAction: reboot", "ActionParam: none"], b"",
             "600 Remote reboot OK"),
            (op, "CAMCONTROL", ["CamAction: Restart"], b"", ["CamAction: Restart", "ActionParam: none"], b"",
             "601 Unknown CamControl Cmd"),
            # Bodies are relayed whole, longer than any fixed buffer.
            (admin, "CAMCONTROL", ["CamAction: doconfig", "Content-Type: text/plain"], cfg_body,
             ["CamAction: doconfig", "ActionParam: none", "Content-Type: text/plain",
              "Content-length: %d" % len(cfg_body)], cfg_body, "600 Camera config OK"),
        ]
        for v, method, headers, body, lines, relay_body, forward in relays:
            with self.subTest(method=method, lines=lines):
                self.relay_and_answer(self.pusher, v, method, headers, body, lines, relay_body, forward)
        relayed = len(self.pusher.requests)

        no_cam = "RTSP/1.0 400 Bad Request(no CAMCONTROL yet)"
        no_voice = "RTSP/1.0 400 Bad Request(no PUTVOICE yet)"
        no_cfg = "RTSP/1.0 400 Bad Request(no GETCAMCFG yet)"
        refusals = [
            (guest, "CAMCONTROL", ["CamAction: setiostate", "ActionParam: 1,2,1"], b"", no_cam),
            (guest, "CAMCONTROL", ["CamAction: snapfile"], b"", no_cam),
            (op, "CAMCONTROL", ["CamAction: reboot"], b"", no_cam),
            (op, "CAMCONTROL", ["CamAction: restart"], b"", no_cam),
            (op, "CAMCONTROL", ["CamAction: reboot "], b"", no_cam),
            (op, "CAMCONTROL", ["CamAction: reset\t"], b"", no_cam),
            (op, "CAMCONTROL", ["CamAction: cfgauto ", "ActionParam: /tmp/x.cfg"], b"", no_cam),
            (op, "CAMCONTROL", ["CamAction: doconfig"], b"[MAIN]\r\n", no_cam),
            (op, "CAMCONTROL", ["CamAction: cfgfile", "ActionParam: /mnt/ramdisk0/x.cfg"], b"", no_cam),
            (op, "CAMCONTROL", ["ActionParam: 1,2,1"], b"", no_cam),
            (stranger, "CAMCONTROL", ["CamAction: setiostate"], b"", no_cam),
            (guest, "PUTVOICE", ["Content-Type: audio/amr"], amr, no_voice),
            (op, "PUTVOICE", ["Content-Type: audio/wav"], amr, "RTSP/1.0 400 Bad Request"),
            (op, "PUTVOICE", ["Content-Type: audio/amr"], b"", "RTSP/1.0 400 Bad Request"),
            (stranger, "GETCAMINFO", ["GetInfoType: getcamtime"], b"", no_cfg),
            (stranger, "GETCAMINFO", ["GetInfoType: getcamcfg"], b"", no_cfg),
            (guest, "GETCAMINFO", [], b"", "RTSP/1.0 400 Bad Request(GetInfoType field not found)"),
            (admin, "PUTCAMCFG", ["Content-Type: text/plain"], b"[USERS]\r\nSuperPwd=x\r\n[MAIN]\r\n",
             "RTSP/1.0 400 Bad Request(no PUTCAMCFG yet)"),
            (admin, "RESPOND", ["ClientSsId: %d" % op.session_id, "Forward: 600 forged"], b"",
             "RTSP/1.0 400 Bad Request(no RESPOND yet)"),
        ]
        for v, method, headers, body, status in refusals:
            with self.subTest(method=method, headers=headers):
                cseq = v.send(method, headers, body)
                r = v.reply()
                self.assertEqual(r.raw, ("%s\r\n%sCSeq: %d\r\n\r\n" % (status, SERVER, cseq)).encode())
        # Nothing of the refused went to the pusher, and the viewer's PUTCAMCFG
        # changed no account.
        self.pusher.sync()
        self.assertEqual(len(self.pusher.requests), relayed)
        self.viewer("admin", "s3cret")

    def test_getcamcfg_per_level(self):
        admin_plain = self.viewer("admin", FILE_PWD, "ch1-s2")
        cseq = admin_plain.send("GETCAMINFO", ["GetInfoType: getcamcfg"])
        r = admin_plain.reply()
        self.assertEqual(r.status, "RTSP/1.0 651 Get camera config failed")
        self.assertEqual((r.header("CSeq"), r.header("Content-Length"), r.body), (str(cseq), "0", b""))

        views = {}
        for user, pwd in (("admin", "s3cret"), ("op", "oppw"), ("guest", "gpw")):
            v = self.viewer(user, pwd)
            cseq = v.send("GETCAMINFO", ["GetInfoType: getcamcfg"])
            r = v.reply()
            self.assertEqual(r.status, "RTSP/1.0 650 Get camera config OK")
            self.assertEqual(r.header("CSeq"), str(cseq))
            self.assertEqual(r.header("Content-Type"), "text/plain")
            self.assertEqual(r.header("Pragma"), "no-cache")
            self.assertEqual(r.header("Cache-Control"), "no-cache")
            self.assertTrue(r.header("Date"))
            self.assertEqual(r.header("Content-Length"), str(len(r.body)))
            views[user] = r.body.decode("latin-1")
        self.assertEqual(views["admin"], UPLOAD)
        for user, own, other in (("op", "UserName0=op\r\nUserPwd0=oppw\r\nUserLevel0=1\r\n", "guest"),
                                 ("guest", "UserName1=guest\r\nUserPwd1=gpw\r\nUserLevel1=2\r\n", "op")):
            with self.subTest(user=user):
                text = views[user]
                self.assertIn("[USERS]\r\nNumUsers=2\r\n" + own, text)
                self.assertNotIn("UserName%d=%s" % (1 if user == "op" else 0, other), text)
                for secret in SECRETS:
                    self.assertNotIn(secret, text)
                self.assertIn("[WIFI]\r\nDevName=wlan0\r\n", text)
                self.assertIn("AnnounceUser=admin\r\nTimezone=480\r\n", text)

    def test_uploaded_accounts_are_the_programs(self):
        cases = [("ch1-s1", "admin", "s3cret", True), ("ch1-s1", "admin", FILE_PWD, False),
                 ("ch1-s1", "op", "oppw", True), ("ch1-s2", "admin", FILE_PWD, True),
                 ("ch1-s2", "op", "oppw", False)]
        # Each upload replaces the accounts; one without [USERS] keeps them;
        # the accounts section may be the last one.
        p = Pusher(self.port, "ch1-s4", "[MAIN]\r\nA=1\r\n[USERS]\r\nSuperUser=admin\r\nSuperPwd=first\r\n")
        self.others.append(p)
        p.upload("[MAIN]\r\nA=2\r\n")
        p.sync()
        cases += [("ch1-s4", "admin", "first", True)]
        for name, user, pwd, ok in cases:
            with self.subTest(name=name, user=user, pwd=pwd):
                v = Viewer(self.port, name, user, pwd)
                self.addCleanup(v.close)
                self.assertEqual(v.describe_status.split()[1], "200" if ok else "403")
        p.upload("[MAIN]\r\nA=3\r\n[USERS]\r\nSuperUser=admin\r\nSuperPwd=second\r\n[SERVER]\r\nX=1\r\n")
        p.sync()
        for pwd, status in (("first", "403"), ("second", "200")):
            v = Viewer(self.port, "ch1-s4", "admin", pwd)
            self.addCleanup(v.close)
            self.assertEqual(v.describe_status.split()[1], status)
        # The pusher got no answer to any upload: only its two OPTIONS were answered.
        self.assertEqual(len(p.replies), 2)

    def test_one_request_in_flight_eight_wait(self):
        op = self.viewer("op", "oppw")
        n = len(self.pusher.requests)
        first = op.cseq + 1
        data = b""
        for i in range(10):
            data += ("CAMCONTROL %s RTSP/1.0\r\nCSeq: %d\r\nCamAction: setiostate\r\nActionParam: %d\r\n\r\n"
                     % (op.url, first + i, i)).encode()
        op.c.send(data)
        r = op.reply()
        self.assertEqual(r.raw, ("RTSP/1.0 503 Service Unavailable\r\n%sCSeq: %d\r\n\r\n"
                                 % (SERVER, first + 9)).encode())
        self.pusher.sync()
        self.assertEqual(len(self.pusher.requests), n + 1)
        for i in range(9):
            self.assertTrue(self.pusher.wait_requests(n + i + 1))
            hdrs = self.pusher.requests[n + i][1]
            self.assertEqual(hdrs["actionparam"], [str(i)])
            if i == 4:
                # Other requests are answered at once meanwhile.
                self.assertEqual(op.request("OPTIONS").status, "RTSP/1.0 200 OK")
            self.pusher.respond(op.session_id, "600 answer %d" % i)
            r = op.reply()
            self.assertEqual((r.status, r.header("CSeq")), ("RTSP/1.0 600 answer %d " % i, str(first + i)))
        self.pusher.sync()
        self.assertEqual(len(self.pusher.requests), n + 9)

    def test_respond_only_from_the_programs_pusher(self):
        op = self.viewer("op", "oppw")
        n = len(self.pusher.requests)
        cseq = op.send("CAMCONTROL", ["CamAction: setiostate", "ActionParam: 0,1,0"])
        self.assertTrue(self.pusher.wait_requests(n + 1))
        self.plain.respond(op.session_id, "600 from another program")
        self.pusher.respond(op.session_id + 1000, "600 to nobody")
        self.pusher.respond(0, "600 to nobody")
        for forward in ("60 short", "6000 long", "abc"):
            self.pusher.respond(op.session_id, forward)
        self.plain.sync()
        self.pusher.sync()
        self.assertTrue(op.c.nothing_within(0.5))
        self.pusher.respond(op.session_id, "600 Set GPIO State OK")
        r = op.reply()
        self.assertEqual((r.status, r.header("CSeq")), ("RTSP/1.0 600 Set GPIO State OK ", str(cseq)))

    def test_values_that_break_lines_are_refused(self):
        op = self.viewer("op", "oppw")
        # A header value that looks like ClientSsId stays a value.
        self.relay_and_answer(self.pusher, op, "CAMCONTROL", ["CamAction: toserial", "ActionParam: ClientSsId: 7"],
                              b"", ["CamAction: toserial", "ActionParam: ClientSsId: 7"], b"",
                              "600 Send data to serial OK")
        # Longer than the push connection takes: refused, the session stays.
        cseq = op.send("CAMCONTROL", ["CamAction: setiostate"], b"x" * 20000)
        self.assertEqual(op.reply().raw, ("RTSP/1.0 413 Request Entity Too Large\r\n%sCSeq: %d\r\n\r\n"
                                          % (SERVER, cseq)).encode())
        self.assertEqual(op.request("OPTIONS").status, "RTSP/1.0 200 OK")
        n = len(self.pusher.requests)
        for raw in (b"ActionParam: 1\nClientSsId: 7", b"ActionParam: 1\rClientSsId: 7", b"ActionParam: 1\0x"):
            with self.subTest(raw=raw):
                v = self.viewer("op", "oppw")
                v.c.send(b"CAMCONTROL " + v.url.encode() + b" RTSP/1.0\r\nCSeq: 77\r\nCamAction: setiostate\r\n"
                         + raw + b"\r\n\r\n")
                r = v.reply()
                self.assertEqual((r.status, r.header("CSeq")), ("RTSP/1.0 400 Bad Request", "77"))
        self.pusher.sync()
        self.assertEqual(len(self.pusher.requests), n)

    def test_unanswered_request_times_out(self):
        op = self.viewer("op", "oppw")
        n = len(self.pusher.requests)
        start = time.monotonic()  # before the request: the server's 15 s start later
        first = op.send("CAMCONTROL", ["CamAction: toserial", "ActionParam: slow"])
        second = op.send("CAMCONTROL", ["CamAction: setiostate", "ActionParam: 1,1,1"])
        self.assertTrue(self.pusher.wait_requests(n + 1))
        r = op.reply(timeout=60)
        self.assertGreaterEqual(time.monotonic() - start, 13.5)
        self.assertEqual(r.raw, ("RTSP/1.0 504 Gateway Time-out\r\n%sCSeq: %d\r\n\r\n" % (SERVER, first)).encode())
        # The late answer is not taken for the next request, which goes only now.
        self.pusher.sync()
        self.assertEqual(len(self.pusher.requests), n + 1)
        self.pusher.respond(op.session_id, "600 late")
        self.assertTrue(self.pusher.wait_requests(n + 2))
        self.assertEqual(self.pusher.requests[n + 1][1]["actionparam"], ["1,1,1"])
        self.pusher.respond(op.session_id, "600 Set GPIO State OK")
        r = op.reply()
        self.assertEqual((r.status, r.header("CSeq")), ("RTSP/1.0 600 Set GPIO State OK ", str(second)))

    def test_push_session_end_answers_503(self):
        p = Pusher(self.port, "ch1-s3", UPLOAD)
        self.others.append(p)
        op = self.viewer("op", "oppw", "ch1-s3")
        cseqs = [op.cseq + 1 + i for i in range(3)]
        # One write: the server has read all three when the pusher goes.
        op.c.send(b"".join(("CAMCONTROL %s RTSP/1.0\r\nCSeq: %d\r\nCamAction: setiostate\r\n\r\n"
                            % (op.url, c)).encode() for c in cseqs))
        self.assertTrue(p.wait_requests(1))
        p.close()
        for cseq in cseqs:
            r = op.reply()
            self.assertEqual(r.raw, ("RTSP/1.0 503 Service Unavailable\r\n%sCSeq: %d\r\n\r\n"
                                     % (SERVER, cseq)).encode())
        self.assertTrue(op.c.closed_within(10))


if __name__ == "__main__":
    unittest.main()
