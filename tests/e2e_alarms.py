#!/usr/bin/python3
"""Input alarms on the virtual device: rivo.exe and pusher on one device root,
the alarm input 0,3 driven through $DEVIO_SIM_DIR/gpio. A raw RTSP viewer of
ch1-s1's data track sees the ALARM text; alarm output 0 goes active and back
to idle after GPOutInterval (devio journal); the snapshot reaches
python3-pyftpdlib under RemotePath through busybox's ftpput; "getalarmlist"
through the message queue lists the alarm; motion in an area raises one
alarm per interval; "setiostate" drives a configured output (600) and refuses
an input line (601); a doconfig merge switches the
input's actions to mail (0x18) at run time, and the next alarm's snapshot is
mailed to python3-aiosmtpd and not uploaded."""
import base64
import glob
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "doduru2", "tests"))
sys.path.insert(0, os.path.join(SRC, "rivo", "tests"))
sys.path.insert(0, os.path.join(SRC, "tests", "kit"))
import pushpeer  # noqa: E402
import rivo_kit  # noqa: E402
import rtsp_wire  # noqa: E402
from e2e_camcontrol import Viewer as ControlViewer  # noqa: E402
from needs import needs  # noqa: E402

try:
    import sysv_ipc
except ImportError:
    sysv_ipc = None

RIVO = os.environ.get("RIVO_EXE") or os.path.join(pushpeer.BIN, "rivo", "rivo.exe")
ADMIN = ("admin", "admin")
ACTIONS = 0x1 | 0x10 | 0x10000  # data track, snapshot upload, output 0
MSG_TEXT = 2048


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait(cond, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = cond()
        if r:
            return r
        time.sleep(0.05)
    return cond()


def set_gpio(dev, line):
    """Input levels of the simulated GPIO driver: "GROUP,BIT LEVEL"."""
    path = os.path.join(dev.devio, "gpio")
    with open(path + ".new", "w") as f:
        f.write(line + "\n")
    os.replace(path + ".new", path)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class DataViewer:
    """Plays the video and data tracks of a stream over interleaved TCP;
    texts() gives the data-track texts received so far."""

    def __init__(self, port, name):
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, name)
        self.auth = "Authorization: Basic " + base64.b64encode(("%s:%s" % ADMIN).encode()).decode()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buf, self.cseq, self.session, self.payloads, self.channel = b"", 0, None, [], 2
        try:
            self.play()
        except BaseException:
            self.sock.close()
            raise

    def play(self):
        status, sdp = self.request("DESCRIBE", self.url, "Accept: application/sdp")
        assert status == 200, (status, sdp)
        control, media = None, None
        for line in sdp.decode("latin-1").splitlines():
            if line.startswith("m="):
                media = line[2:].split()[0]
            elif line.startswith("a=control:") and media in ("data", "application"):
                control = line[len("a=control:"):].strip()
        assert control, sdp
        # The server starts a viewer at a key frame: the video track goes too.
        status, hdrs = self.request("SETUP", self.url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1")
        assert status == 200, status
        self.session = hdrs["session"][0].split(";")[0]
        uri = control if control.startswith("rtsp:") else "%s/%s" % (self.url, control)
        status, hdrs = self.request("SETUP", uri, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3")
        assert status == 200, status
        # The channel the server answers with is the one it sends on.
        m = re.search(r"interleaved=(\d+)", hdrs.get("transport", [""])[0])
        self.channel = int(m.group(1)) if m else 2
        status, _ = self.request("PLAY", self.url)
        assert status == 200, status

    def request(self, method, uri, extra=""):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, uri, self.cseq, self.auth)
        if self.session:
            text += "Session: %s\r\n" % self.session
        if extra:
            text += extra + "\r\n"
        self.sock.sendall((text + "\r\n").encode())
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for unit in self.pump(1.0):
                if unit[0] != "frame" and unit[1].startswith("RTSP/"):
                    body = unit[3] if len(unit) > 3 else b""
                    return int(unit[1].split()[1]), (unit[2] if method != "DESCRIBE" else body)
        raise TimeoutError(method)

    def pump(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return []
        if not data:
            raise EOFError("closed")
        units, self.buf = rtsp_wire.take_units(self.buf + data)
        for u in units:
            if u[0] == "frame" and u[1] == self.channel:
                p = u[2]
                self.payloads.append(p[12 + 4 * (p[0] & 0x0F):])
        return units

    def texts(self):
        for _ in range(50):  # what has arrived, video included
            if not self.pump(0.02):
                break
        return [p.split(b"\0", 1)[0].decode("latin-1") for p in self.payloads]

    def close(self):
        self.sock.close()


@needs(os.access(RIVO, os.X_OK) and os.access(pushpeer.PUSHER, os.X_OK), "rivo.exe or pusher missing")
@needs(os.access("/usr/bin/busybox", os.X_OK), "busybox missing")
class InputAlarms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = pushpeer.Device()
        cls.procs, cls.rivo, cls.viewer = [], None, None
        try:
            cls.start_peers()
            cls.port = rivo_kit.free_port()
            udp = 20000 + (cls.port % 20000) // 2 * 2
            cls.dev.configure({
                ("SERVER", "ListenPort"): str(cls.port), ("SERVER", "ListenIp"): "127.0.0.1",
                ("SERVER", "UdpStartPort"): str(udp), ("SERVER", "UdpEndPort"): str(udp + 200),
                ("SERVER", "LogFile"): "0", ("SERVER", "AuthType"): "1", ("PROG_CHN1", "ProgEnable"): "0",
                ("ALARM", "AlarmEnable"): "1", ("ALARM", "NumGPIns"): "1", ("ALARM", "GPIn0"): "0,3,1",
                ("ALARM", "GPIn0_Actions"): str(ACTIONS), ("ALARM", "NumGPOuts"): "1",
                ("ALARM", "GPOut0"): "2,1,1", ("ALARM", "GPOutInterval"): "2",
                ("ALARM", "MDActions"): "1", ("ALARM", "MDAlarmInterval"): "600",
                ("PROG_CHN0", "MDEnable"): "1", ("PROG_CHN0", "MDCount"): "1",
                ("PROG_CHN0", "MDArea0"): "320,240,160,120",
                ("SEND2FTP", "FtpServer"): "127.0.0.1", ("SEND2FTP", "FtpPort"): str(cls.ftp_port),
                ("SEND2FTP", "UserName"): "cam", ("SEND2FTP", "Password"): "s3cret",
                ("SEND2FTP", "RemotePath"): "upload/",
                ("SMTP", "SmtpServer"): "127.0.0.1:%d" % cls.smtp_port, ("SMTP", "Sender"): "cam@device.test",
                ("SMTP", "Receiver"): "ops@site.test", ("SMTP", "UserName"): "cam",
                ("SMTP", "Password"): "mailpw"})
            bin_dir = os.path.join(cls.dev.root, "opt", "app", "bin")
            shutil.copy2(RIVO, os.path.join(bin_dir, "rivo.exe"))
            exe = os.path.join(bin_dir, "pusher")  # the queue's key file
            if not os.path.exists(exe):
                open(exe, "w").close()
            cls.rivo_log = open(os.path.join(cls.dev.tmp, "rivo.out"), "w+")
            cls.rivo = subprocess.Popen([os.path.join(bin_dir, "rivo.exe"), "-c", pushpeer.CFG],
                                        stdin=subprocess.PIPE, stdout=cls.rivo_log, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, DEVICE_ROOT=cls.dev.root), cwd=cls.dev.root)
            rivo_kit.wait_listening(cls.port, cls.rivo, 20)
            cls.gpio("0,3 0")
            cls.dev.start()
            if not wait(lambda: "****bReady = TRUE****" in cls.dev.output(), 60):
                raise RuntimeError(cls.dev.output()[-3000:])
            cls.viewer = cls.data_viewer()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_peers(cls):
        cls.ftp_dir = os.path.join(cls.dev.tmp, "ftp")
        cls.mail_dir = os.path.join(cls.dev.tmp, "mail")
        os.makedirs(os.path.join(cls.ftp_dir, "upload"))
        cls.ftp_port, cls.smtp_port = rivo_kit.free_port(), rivo_kit.free_port()
        cls.procs.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(cls.ftp_port), "-w",
             "-d", cls.ftp_dir, "-u", "cam", "-P", "s3cret"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cls.procs.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:%d" % cls.smtp_port, "-c",
             "aiosmtpd.handlers.Mailbox", cls.mail_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait(lambda: listening(cls.ftp_port) and listening(cls.smtp_port), 60):
            raise RuntimeError("python3-pyftpdlib or python3-aiosmtpd did not listen")

    @classmethod
    def data_viewer(cls):
        # DESCRIBE may race the program's first key frame: tried until it answers.
        deadline = time.monotonic() + 30
        while True:
            try:
                return DataViewer(cls.port, "ch1-s1")
            except (AssertionError, OSError, TimeoutError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        if cls.viewer:
            cls.viewer.close()
        cls.dev.stop()
        if cls.rivo:
            pushpeer.quit_rivo(cls.rivo)
            cls.rivo_log.close()
        for p in cls.procs:
            p.terminate()
            p.wait(10)
        cls.dev.close()

    @classmethod
    def gpio(cls, line):
        set_gpio(cls.dev, line)

    def motion(self, text):
        path = os.path.join(self.dev.mpp, "control")
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)  # a new file: the simulator reads it again

    def test_motion_in_an_area_reaches_the_viewer_once_per_interval(self):
        v = self.viewer
        self.motion("motion 0 330 250 40 40 on\n")
        md = wait(lambda: [t for t in v.texts() if "\r\nType: md\r\n" in t], 60)
        self.assertTrue(md, (v.texts(), self.dev.output()[-3000:]))
        self.assertRegex(md[0], r"^ALARM: \d+\r\nType: md\r\nTime: \d+\r\n"
                                r"Describe: Channel=0,Stream=0,AreaId=0,Area=\{320,240,160,120\}\r\n")
        # The detector goes on reporting while the motion lasts: within
        # MDAlarmInterval no second alarm.
        reports = self.dev.output().count("MD report:")
        self.assertTrue(wait(lambda: self.dev.output().count("MD report:") >= reports + 2, 60))
        self.motion("motion 0 330 250 40 40 off\n")
        self.assertEqual(len([t for t in v.texts() if "\r\nType: md\r\n" in t]), 1)

    def devio_journal(self):
        return read(os.path.join(self.dev.devio, "journal.log"))

    def input_reads(self, value):
        return self.devio_journal().count("HIGPIO_READ_BIT group=0 bit=3 value=%d" % value)

    def queue_ask(self, text):
        exe = os.path.join(self.dev.root, "opt", "app", "bin", "pusher")
        mq = sysv_ipc.MessageQueue(sysv_ipc.ftok(exe, ord("a"), silence_warning=True))
        mq.send(struct.pack("=I", os.getpid()) + text.encode() + b"\0", type=1)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                msg, _ = mq.receive(block=False, type=os.getpid())
                return msg[4:].split(b"\0", 1)[0].decode()
            except sysv_ipc.BusyError:
                time.sleep(0.05)
        self.fail("no queue reply")

    def test_input_alarm_reaches_viewer_ftp_output_and_mail(self):
        v = self.viewer
        self.gpio("0,3 1")
        alarm = wait(lambda: [t for t in v.texts() if t.startswith("ALARM: 1\r\n")], 60)
        self.assertTrue(alarm, (v.texts(), self.dev.output()[-3000:]))
        text = alarm[0]
        self.assertRegex(text, r"^ALARM: 1\r\nType: gpio\r\nTime: \d+\r\n"
                               r"Describe: InputId=0,Group=0,Bit=3,Signal=1\r\n"
                               r"SnapFile: /snapshot/[^/\r\n]+-\d{8}-\d{6}\.jpg\r\n\r\n$")
        snap = text.split("SnapFile: ")[1].split("\r\n")[0]

        # Output 0 active, then idle again after GPOutInterval.
        self.assertTrue(wait(lambda: "HIGPIO_WRITE_BIT group=2 bit=1 value=1" in self.devio_journal(), 30),
                        self.devio_journal()[-2000:])
        active = self.devio_journal().rindex("HIGPIO_WRITE_BIT group=2 bit=1 value=1")
        self.assertTrue(wait(lambda: "HIGPIO_WRITE_BIT group=2 bit=1 value=0" in self.devio_journal()[active:],
                             30))

        # "getalarmlist" through the queue.
        if sysv_ipc is not None:
            reply = self.queue_ask("GETCAMINFO 0.sdp\r\nGetInfoType: getalarmlist\r\n\r\n")
            self.assertIn("Result: OK", reply)
            self.assertIn("ALARM: 1\r\nType: gpio\r\n", reply)

        up = os.path.join(self.ftp_dir, "upload", os.path.basename(snap))
        self.assertTrue(wait(lambda: os.path.exists(up) and os.path.getsize(up) > 0, 60), up)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                "csv=p=0", up], capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.stdout.strip(), "mjpeg", probe.stderr)

        # setiostate over RTSP: a configured output yes, an input line no.
        c = ControlViewer(self.port, ADMIN)
        self.addCleanup(c.close)
        self.assertEqual(c.control("setiostate", "2,1,1"), "RTSP/1.0 600 Set GPIO State OK ")
        self.assertEqual(c.control("setiostate", "0,3,1"), "RTSP/1.0 601 Set GPIO State Failed ")

        # Mail instead of upload from now on, without a restart.
        self.assertEqual(c.control("doconfig", body=b"[ALARM]\r\nGPIn0_Actions=24\r\n"),
                         "RTSP/1.0 600 Camera config OK ")
        reads = self.input_reads(0)
        self.gpio("0,3 0")
        self.assertTrue(wait(lambda: self.input_reads(0) > reads, 30))
        uploads = glob.glob(os.path.join(self.ftp_dir, "upload", "*"))
        self.gpio("0,3 1")
        # The executor logs the list it prunes before it appends the second alarm.
        self.assertTrue(wait(lambda: "AlarmItem Count:1" in self.dev.output(), 60), self.dev.output()[-3000:])
        self.assertTrue(wait(lambda: glob.glob(os.path.join(self.mail_dir, "new", "*")), 60))
        mails = glob.glob(os.path.join(self.mail_dir, "new", "*"))
        self.assertEqual(len(mails), 1)
        body = read(mails[0])
        self.assertIn("Subject: This is a alarm message from ipcam", body)
        self.assertIn("ALARM: 2", body)
        self.assertIn("image/jpeg", body)
        self.assertEqual(sorted(glob.glob(os.path.join(self.ftp_dir, "upload", "*"))), sorted(uploads))
        # The second alarm sent no text: its actions have no data-track bit.
        self.assertFalse([t for t in v.texts() if t.startswith("ALARM: 2\r\n")])


@needs(os.access(pushpeer.PUSHER, os.X_OK), "pusher missing")
class ResetButton(unittest.TestCase):
    """The reset line held for 3 s restores the factory configuration, keeps
    the MAC address and reboots (the tree's reboot stand-in)."""

    def test_held_reset_line_restores_factory_settings(self):
        dev = pushpeer.Device()
        self.addCleanup(dev.close)
        dev.configure({("ALARM", "HWResetIO"): "1,1", ("NETWORK", "MacAddr"): "02:11:22:33:44:55",
                       ("NETWORK", "HostName"): "changedcam", ("PROG_CHN1", "ProgEnable"): "0",
                       # No server: the program keeps retrying meanwhile.
                       ("SERVER", "ListenPort"): str(rivo_kit.free_port())})
        set_gpio(dev, "1,1 0")
        dev.start()
        self.assertTrue(wait(lambda: "Use GPIO 1,1 for Reset Input" in dev.output(), 60), dev.output()[-2000:])
        log = os.path.join(dev.root, "tool.log")
        self.assertNotIn("reboot", read(log))
        set_gpio(dev, "1,1 1")
        self.assertTrue(wait(lambda: "reboot" in read(log), 60), dev.output()[-2000:])
        cfg = dev.config_text()
        self.assertIn("MacAddr=02:11:22:33:44:55", cfg)
        self.assertNotIn("changedcam", cfg)
        self.assertIn("Hardware reset, Load default value.", dev.output())
        self.assertEqual(dev.output().count("Hardware reset, Load default value."), 1)


if __name__ == "__main__":
    unittest.main()
