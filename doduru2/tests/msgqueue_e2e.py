#!/usr/bin/python3
"""pusher's message queue with python3-sysv-ipc as the client, as the web
pages use it: the key of the tree's pusher executable; replies typed with the
sender's process id, in the order of the requests, at most 20 per message;
messages of other types stay; requests an earlier pusher left are dropped;
insertidr for a program the request names; a reboot answered before the
reboot tool runs; a restart answered, then pusher ends with status 0 and the
queue is gone."""
import os
import stat
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pushpeer  # noqa: E402
from pushpeer import Device, PushPeer  # noqa: E402

try:
    import sysv_ipc
except ImportError:  # the module is Debian's, for /usr/bin/python3
    sysv_ipc = None

MSG_TEXT = 1028


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class QueueDevice(unittest.TestCase):
    """A device root whose pusher serves the queue; PROG_CHN0 pushes to a
    scripted server so that it has a live encoder."""

    def setUp(self):
        if sysv_ipc is None:
            self.skipTest("python3-sysv-ipc missing")
        if not os.path.exists(pushpeer.PUSHER):
            self.skipTest("pusher is not built")
        self.dev = Device()
        self.peer = PushPeer()
        # The key is the installed executable's: the tree needs one.
        exe = os.path.join(self.dev.root, "opt", "app", "bin", "pusher")
        open(exe, "w").close()
        self.key = sysv_ipc.ftok(exe, ord("a"), silence_warning=True)
        self.mq = None

    def tearDown(self):
        self.dev.close()
        self.peer.stop()
        try:
            sysv_ipc.MessageQueue(self.key).remove()
        except sysv_ipc.ExistentialError:
            pass

    def start(self):
        self.dev.configure({("PROG_CHN0", "TargetURL"): "rtsp://127.0.0.1:%d/ch1-s1" % self.peer.port,
                            ("PROG_CHN1", "ProgEnable"): "0"})
        self.dev.start()
        self.assertTrue(self.peer.wait(lambda: "MsgQueueId(key=" in self.dev.output(), 30), self.dev.output())
        self.mq = sysv_ipc.MessageQueue(self.key)

    def send(self, texts, mtype=1, tag=None):
        text = "".join(texts).encode()
        self.mq.send(struct.pack("=I", os.getpid() if tag is None else tag) + text + b"\0", type=mtype)

    def replies(self, count, timeout=20):
        """count replies typed with our process id: [(tag, text)]."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            try:
                msg, mtype = self.mq.receive(block=False, type=os.getpid())
            except sysv_ipc.BusyError:
                self.peer.wait(lambda: False, 0.02)
                continue
            self.assertEqual(mtype, os.getpid())
            self.assertEqual(len(msg), 4 + MSG_TEXT)  # sent with the layout's whole size
            got.append((struct.unpack("=I", msg[:4])[0], msg[4:].split(b"\0", 1)[0].decode()))
        return got


class Queue(QueueDevice):
    def test_requests_are_answered_in_order_and_typed_for_their_sender(self):
        self.start()
        self.send(["GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n",
                   "CAMCONTROL orvex_cif.sdp\r\nCamAction: insertidr\r\nActionParam: none\r\n\r\n",
                   "CAMCONTROL orvex_cif.sdp\r\nCamAction: nosuchaction\r\n\r\n"])
        got = self.replies(3)
        self.assertEqual([t for t, _ in got], [self.dev.proc.pid] * 3)
        texts = [t for _, t in got]
        self.assertRegex(texts[0], r"^GETCAMINFO\r\nGetInfoType: getcamtime\r\nResult: OK\r\n"
                                   r"The camera's time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        # No program named: insertidr fails.
        self.assertEqual(texts[1], "CAMCONTROL\r\nCamAction: insertidr\r\nActionParam: none\r\nResult: FAILED\r\n\r\n")
        self.assertEqual(texts[2], "CAMCONTROL\r\nCamAction: nosuchaction\r\nActionParam: (null)\r\n"
                                   "Result: FAILED\r\n\r\n")

        # 25 requests in one message: 20 replies.
        self.send(["CAMCONTROL 0.sdp\r\nCamAction: a%d\r\n\r\n" % i for i in range(25)])
        got = self.replies(21, timeout=3)
        self.assertEqual([t.split("\r\n")[1] for _, t in got], ["CamAction: a%d" % i for i in range(20)])

        # A message of another type stays for whoever it is meant for.
        self.send(["CAMCONTROL 0.sdp\r\nCamAction: reboot\r\n\r\n"], mtype=2)
        self.send(["GETCAMINFO 0.sdp\r\nGetInfoType: getalarmlist\r\n\r\n"])
        self.assertEqual(self.replies(1), [(self.dev.proc.pid, "GETCAMINFO\r\nGetInfoType: getalarmlist\r\n"
                                                               "Result: OK\r\n")])
        msg, mtype = self.mq.receive(block=False, type=2)
        self.assertEqual((mtype, msg[4:].split(b"\0")[0]), (2, b"CAMCONTROL 0.sdp\r\nCamAction: reboot\r\n\r\n"))
        self.assertNotIn("reboot", read(os.path.join(self.dev.root, "tool.log")))

        # Texts without an action and texts of other methods are not answered;
        # a tag of 1 (the requests' own type) gets no reply.
        self.send(["CAMCONTROL x\r\nActionParam: y\r\n\r\n", "PUTVOICE x\r\n\r\n",
                   "GETCAMINFO 0.sdp\r\nGetInfoType: nosuchinfo\r\n\r\n"])
        self.assertEqual(self.replies(2, timeout=3), [(self.dev.proc.pid, "GETCAMINFO\r\nGetInfoType: nosuchinfo\r\n"
                                                                          "Result: FAILED\r\n")])
        self.send(["GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n"], tag=1)
        self.send(["GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n"])
        self.assertEqual(len(self.replies(1)), 1)
        self.assertEqual(self.mq.current_messages, 0)

    def test_insertidr_for_the_program_a_request_names(self):
        self.start()
        self.assertTrue(self.peer.wait(lambda: self.peer.push_conns() and "PLAY" in
                                       self.peer.push_conns()[0].methods(), 40))
        before = sum(1 for l in self.dev.journal() if l.startswith("HI_MPI_VENC_RequestIDR"))
        for uri in ("PROG_CHN0", "ch1-s1"):
            self.send(["CAMCONTROL %s\r\nCamAction: insertidr\r\nActionParam: none\r\n\r\n" % uri])
            self.assertEqual(self.replies(1)[0][1], "CAMCONTROL\r\nCamAction: insertidr\r\nActionParam: none\r\n"
                                                    "Result: OK\r\n\r\n")
        idr = [l for l in self.dev.journal() if l.startswith("HI_MPI_VENC_RequestIDR")]
        self.assertEqual(len(idr), before + 2)
        self.assertTrue(all(l.endswith("-> 0x0") for l in idr), idr)
        for uri in ("PROG_CHN1", "ch1-s2", "orvex_cif.sdp"):  # PROG_CHN1 is off
            self.send(["CAMCONTROL %s\r\nCamAction: insertidr\r\n\r\n" % uri])
            self.assertTrue(self.replies(1)[0][1].endswith("Result: FAILED\r\n\r\n"), uri)
        # Queue requests get no RESPOND on the push connection.
        self.assertNotIn("RESPOND", self.peer.push_conns()[0].methods())

    def test_requests_left_by_an_earlier_pusher_are_dropped(self):
        self.mq = sysv_ipc.MessageQueue(self.key, sysv_ipc.IPC_CREAT, mode=0o666)
        self.send(["CAMCONTROL 0.sdp\r\nCamAction: reboot\r\n\r\n"])
        self.start()
        self.send(["GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n"])
        got = self.replies(2, timeout=5)
        self.assertEqual(len(got), 1)
        self.assertTrue(got[0][1].startswith("GETCAMINFO\r\n"))
        self.assertNotIn("reboot", read(os.path.join(self.dev.root, "tool.log")))


class Restarts(QueueDevice):
    def test_reboot_is_answered_before_the_reboot_tool_runs(self):
        # The stand-in waits (bounded) until the test has its reply, and records
        # whether it had: a reboot run before the reply holds pusher's main
        # loop, so the reply would come only after the stand-in gave up.
        reboot = os.path.join(self.dev.root, "sbin", "reboot")
        with open(reboot, "w") as f:
            f.write('#!/bin/sh\nroot=$DEVICE_ROOT\ni=0\n'
                    'while [ ! -e "$root/replied" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n'
                    '[ -e "$root/replied" ] && r=1 || r=0\necho "reboot replied=$r" >> "$root/tool.log"\n')
        os.chmod(reboot, stat.S_IRWXU)
        self.start()
        self.send(["CAMCONTROL orvex_cif.sdp\r\nCamAction: reboot\r\n\r\n"])
        got = self.replies(1)
        open(os.path.join(self.dev.root, "replied"), "w").close()
        self.assertEqual(got, [(self.dev.proc.pid, "CAMCONTROL\r\nCamAction: reboot\r\nActionParam: (null)\r\n"
                                                   "Result: OK\r\n\r\n")])
        log = os.path.join(self.dev.root, "tool.log")
        self.assertTrue(self.peer.wait(lambda: "reboot" in read(log), 30), self.dev.output()[-2000:])
        self.assertEqual([l for l in read(log).splitlines() if l.startswith("reboot")], ["reboot replied=1"])
        # pusher goes on (the system would stop it) and still serves the queue.
        self.send(["GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n"])
        self.assertEqual(len(self.replies(1)), 1)
        self.assertIsNone(self.dev.proc.poll())

    def test_restart_is_answered_then_pusher_ends_and_the_queue_is_gone(self):
        self.start()
        self.send(["CAMCONTROL orvex_cif.sdp\r\nCamAction: restart\r\nActionParam: none\r\n\r\n"])
        self.assertEqual(self.replies(1), [(self.dev.proc.pid, "CAMCONTROL\r\nCamAction: restart\r\n"
                                                               "ActionParam: none\r\nResult: OK\r\n\r\n")])
        self.assertEqual(self.dev.proc.wait(30), 0, self.dev.output()[-2000:])
        with self.assertRaises(sysv_ipc.ExistentialError):
            sysv_ipc.MessageQueue(self.key)
        log = read(os.path.join(self.dev.root, "tool.log")).splitlines()
        self.assertIn("killall -9 rivo.exe", log)
        self.assertIn("killall -9 discovery", log)
        self.assertLess(log.index("killall -9 rivo.exe"), log.index("killall -9 discovery"))
        self.assertIn("main(tid=", self.dev.output())  # the orderly end, not an exit on a worker


if __name__ == "__main__":
    unittest.main(verbosity=2)
