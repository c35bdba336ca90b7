"""Hostile clients of the device's HTTP port from the LAN rig's stranger
(tests/kit/lanrig.py): many connections, each holding a place of the server
and owing it something, from one or many of the stranger's addresses.

    with Flood(lan, SLOW_HEAD, 9000, [lan.ip("stranger")], period=8) as f:
        answer, on_time = f.probe(page)

A flood runs in a thread of its own inside the stranger's namespace. It opens
its connections at once (non-blocking) and sends each one's opening bytes;
a connection the server closes is opened again at once; then, once a period,
a round: the next slow bytes of every connection, and a new try for each
connect that the server refused. The flood
never reads what the server sends. probe(fn) waits for a round to go out,
runs fn (another client's request) and says whether fn was done before the
flood's next round: the server answered the other client while every slow
connection still held what it held, without waiting for the flood to move
on. No clock of the test bounds the answer: the flood's own pace does.
"""
import errno
import select
import socket
import threading
import time

_REQ = b"GET /style.css HTTP/1.1\r\nHost: camera.lan\r\n\r\n"

# What each connection sends: (opening bytes, the bytes of each round). A
# round's bytes never complete a slow request.
SLOW_HEAD = (b"GET /cgi-bin/status HTTP/1.1\r\nHost: camera.lan\r\n", b"X-a: b\r\n")
HALF_POST = (b"POST /onvif/device_service HTTP/1.1\r\nHost: camera.lan\r\nContent-Type: application/soap+xml\r\n"
             b"Content-Length: 5000\r\n\r\n<?xml", b" ")
SILENT = (b"", b"")
# Requests sent ahead of their answers, which are never read: a batch at the
# opening and each round (as much as the connection takes).
PIPELINE = (_REQ * 64, _REQ * 64)
# One request whose answer is read, then nothing: an idle keep-alive
# connection (the flood reads that one answer).
KEEP_ALIVE = (_REQ, b"")

_GONE = select.POLLHUP | select.POLLERR | getattr(select, "POLLRDHUP", 0x2000)


class Flood(threading.Thread):
    def __init__(self, lan, kind, count, sources, port=8080, period=5.0, target=None):
        super().__init__(daemon=True)
        self.lan, self.count, self.sources, self.port, self.period = lan, count, list(sources), port, period
        self.kind = kind
        self.opening, self.slow = kind
        self.target = target or lan.ip("camera")
        self.lock = threading.Condition()
        self.rounds = 0     # rounds sent
        self.held = 0       # connections open when the last round went out
        self.refused = 0    # connects refused or reset before the last round
        self.closed = 0     # open connections the server closed, in all
        self.stopping = threading.Event()
        self.error = None

    def __enter__(self):
        self.start()
        try:
            self.wait_rounds(1)
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *a):
        self.stop()

    # ---- the flood's thread

    def run(self):
        try:
            with self.lan.on("stranger"):
                self._run()
        except BaseException as e:  # reported to the test
            self.error = e
            with self.lock:
                self.lock.notify_all()

    def _open(self, src):
        s = socket.socket()
        s.setblocking(False)
        # A close resets: the flood leaves no TIME_WAIT behind.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        s.bind((src, 0))
        if s.connect_ex((self.target, self.port)) not in (0, errno.EINPROGRESS):
            s.close()
            return None
        return s

    @staticmethod
    def _send(s, data):
        """Sends what the socket takes now; False when the server closed it."""
        if not data:
            return True
        try:
            s.send(data)
            return True
        except BlockingIOError:
            return True  # a pipeliner whose server stopped reading: it stays
        except OSError:
            return False

    def _run(self):
        slots = [self.sources[i % len(self.sources)] for i in range(self.count)]
        poll = select.poll()
        socks = {}       # fd -> (socket, slot, connected)
        waiting = list(range(self.count))
        resolved = set()  # slots whose first connect was taken or refused
        refused = 0
        keep_alive = self.kind is KEEP_ALIVE

        def open_waiting():
            nonlocal waiting
            failed = []
            for i in waiting:
                s = self._open(slots[i])
                if s is not None:
                    socks[s.fileno()] = (s, i, False)
                    poll.register(s, select.POLLOUT)
                else:
                    resolved.add(i)
                    failed.append(i)
            waiting = failed

        def drop(fd, again=False):
            s, i, _ = socks.pop(fd)
            poll.unregister(fd)
            s.close()
            if again:  # closed by the server: back at once
                s = self._open(slots[i])
                if s is not None:
                    fresh.add(s.fileno())  # events of this poll are the old socket's
                    socks[s.fileno()] = (s, i, False)
                    poll.register(s, select.POLLOUT)
                    return
            waiting.append(i)

        fresh = set()
        open_waiting()
        next_round = None
        while not self.stopping.is_set():
            now = time.monotonic()
            if next_round is None and len(resolved) == self.count:
                next_round = now  # every first connect resolved: the first round
            if next_round is not None and now >= next_round:
                for fd, (s, i, up) in list(socks.items()):
                    if up and not self._send(s, self.slow):
                        drop(fd, True)
                        self.closed += 1
                with self.lock:
                    self.rounds += 1
                    self.held = sum(1 for v in socks.values() if v[2])
                    self.refused = refused
                    self.lock.notify_all()
                refused = 0
                open_waiting()
                next_round = now + self.period
            timeout = 200 if next_round is None else max(0, min(200, int((next_round - now) * 1000)))
            fresh = set()
            for fd, ev in poll.poll(timeout):
                if fd not in socks or fd in fresh:
                    continue
                s, i, up = socks[fd]
                if not up:
                    resolved.add(i)
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0 or not self._send(s, self.opening):
                        drop(fd)
                        refused += 1
                        continue
                    socks[fd] = (s, i, True)
                    poll.modify(s, _GONE | (select.POLLIN if keep_alive else 0))
                    continue
                if ev & select.POLLIN and keep_alive:
                    try:
                        if s.recv(65536):
                            continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                    drop(fd, True)
                    self.closed += 1
                elif ev & _GONE:
                    drop(fd, True)
                    self.closed += 1
        for s, _, _ in socks.values():
            s.close()

    # ---- for the test

    def wait_rounds(self, n, timeout=900):
        """Until n rounds went out (the first once every connect resolved)."""
        with self.lock:
            ok = self.lock.wait_for(lambda: self.rounds >= n or self.error is not None, timeout)
            rounds = self.rounds
        if self.error is not None:
            raise self.error
        if not ok:
            raise AssertionError("the flood did not get to round %d" % n)
        return rounds

    def probe(self, fn):
        """(what fn gave, True when fn was done before the flood's next round)."""
        r = self.wait_rounds(self.rounds + 1)
        v = fn()
        with self.lock:
            return v, self.rounds == r

    def stop(self):
        self.stopping.set()
        self.join(60)
