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
import subprocess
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
            self.fail("cannot run: python3-sysv-ipc missing")
        if not os.path.exists(pushpeer.PUSHER):
            self.fail("cannot run: pusher is not built")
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

    def start(self, env=None):
        self.dev.configure({("PROG_CHN0", "TargetURL"): "rtsp://127.0.0.1:%d/ch1-s1" % self.peer.port,
                            ("PROG_CHN1", "ProgEnable"): "0"})
        self.dev.start(env=env)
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
        # The push session asks for a key frame of its own until its first one
        # went out: only then are the requests counted.
        self.assertTrue(self.peer.wait(lambda: self.peer.push_conns()[0].channel(0), 40), "video is pushed")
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


# A requester of its own: sends MESSAGES messages of COUNT getcamtime requests
# each, tagged with its process id, prints "sent", then waits for its standard
# input to close (LINGER) or ends at once.
REQUESTER = r"""
import os, struct, sys, sysv_ipc
key, messages, count, linger = (int(a) for a in sys.argv[1:5])
mq = sysv_ipc.MessageQueue(key)
text = b"GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n" * count
for _ in range(messages):
    mq.send(struct.pack("=I", os.getpid()) + text + b"\0", type=1)
print("sent", flush=True)
if linger:
    sys.stdin.read()
"""


def as_user(uid, groups=()):
    """preexec_fn: the child runs as uid with these groups only."""
    def drop():
        os.setgroups(list(groups))
        os.setgid(groups[0] if groups else uid)
        os.setuid(uid)
    return drop


class Requesters(QueueDevice):
    def requester(self, messages, count, linger, **kw):
        p = subprocess.Popen(["/usr/bin/python3", "-c", REQUESTER, str(self.key), str(messages), str(count),
                              "1" if linger else "0"], stdin=subprocess.PIPE if linger else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, **kw)
        self.addCleanup(p.stdout.close)
        self.assertEqual(p.stdout.readline(), b"sent\n")
        return p

    def wait_empty(self, timeout):
        return self.peer.wait(lambda: self.mq.current_messages == 0, timeout)

    def ask(self):
        """One request of ours gets its reply: the queue had room for it."""
        self.send(["GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n"])
        self.assertEqual(len(self.replies(1)), 1, self.dev.output()[-2000:])

    def test_replies_never_fill_the_queue(self):
        self.start()
        # Four requesters that are gone before their 20 replies: nothing of
        # them stays (15 replies would fill the queue).
        for _ in range(4):
            self.requester(1, 5, False).wait(10)
        self.assertTrue(self.wait_empty(30), self.dev.output()[-2000:])
        self.ask()
        # One that lives on and never reads: its replies leave room for ours,
        # and go once nobody can be waiting for them any more.
        p = self.requester(3, 5, True)
        try:
            self.assertTrue(self.peer.wait(lambda: self.dev.output().count("GetInfoType: getcamtime") >= 15 + 20, 30))
            for _ in range(3):
                self.ask()
            self.assertTrue(self.wait_empty(60), self.dev.output()[-2000:])
            self.assertRegex(self.dev.output(), "replies to %d dropped (for newer requests|: not read in time)" % p.pid)
        finally:
            p.stdin.close()
            p.wait(10)
        self.ask()

    def test_the_queue_is_pushers_users_alone(self):
        # Whatever another user left under the key is not used.
        stale = sysv_ipc.MessageQueue(self.key, sysv_ipc.IPC_CREAT, mode=0o666)
        self.start()
        self.assertEqual(self.mq.mode & 0o777, 0o600)
        self.assertNotEqual(self.mq.id, stale.id)
        if os.geteuid() != 0:
            self.fail("cannot run: the other users' part needs root")
        p = subprocess.Popen(["/usr/bin/python3", "-c", REQUESTER, str(self.key), "1", "1", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=as_user(65534))
        _, err = p.communicate(timeout=10)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"Permission", err)
        # A request that names a running process of another user as its
        # sender is not served.
        other = subprocess.Popen(["sleep", "60"], preexec_fn=as_user(65534))
        try:
            self.send(["CAMCONTROL orvex_cif.sdp\r\nCamAction: reboot\r\n\r\n"], tag=other.pid)
            self.assertTrue(self.peer.wait(lambda: "refused: sent by a process of another user" in self.dev.output(),
                                           20), self.dev.output()[-2000:])
        finally:
            other.kill()
            other.wait()
        self.ask()
        self.assertNotIn("reboot", read(os.path.join(self.dev.root, "tool.log")))

    def test_the_web_servers_group_when_it_is_another_user(self):
        if os.geteuid() != 0:
            self.fail("cannot run: needs root")
        self.start(env={"MORU_WEB_GROUP": "daemon"})
        self.assertEqual((self.mq.mode & 0o777, self.mq.gid), (0o660, 1))
        # A process of that group is served, one of another group cannot send.
        p = subprocess.Popen(["/usr/bin/python3", "-c", REQUESTER + "\nprint(mq.receive(type=os.getpid())[0][4:40])",
                              str(self.key), "1", "1", "0"], stdout=subprocess.PIPE, preexec_fn=as_user(65534, [1]))
        out, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"GETCAMINFO\\r\\nGetInfoType: getcamtime", out)
        p = subprocess.Popen(["/usr/bin/python3", "-c", REQUESTER, str(self.key), "1", "1", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=as_user(65534, [2]))
        p.communicate(timeout=10)
        self.assertNotEqual(p.returncode, 0)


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
