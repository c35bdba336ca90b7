"""The ENet test peers as Python objects: tunlo-test-server (a Tunlo
registration server), enet-bridge (TCP clients to a device's ENet tunnel)
and enet-hostile (peers that misbehave). Each prints one JSON line per event;
the lines are collected on a thread and waited for by condition, with a time
limit."""
import json
import os
import socket
import subprocess
import threading
import time

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
TUNLO_SERVER = os.path.join(BIN, "tests", "enet", "tunlo-test-server")
ENET_BRIDGE = os.path.join(BIN, "tests", "enet", "enet-bridge")
ENET_HOSTILE = os.path.join(BIN, "tests", "enet", "enet-hostile")


def have_peers(hostile=False):
    return all(os.access(p, os.X_OK) for p in (TUNLO_SERVER, ENET_BRIDGE) + ((ENET_HOSTILE,) if hostile else ()))


def free_port_pair():
    """A port number free on 127.0.0.1 for TCP and UDP at once (rivo.exe's
    RTSP listener and its ENet host share the number)."""
    for _ in range(200):
        t = socket.socket()
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()
    raise RuntimeError("no free port pair")


def free_udp_port():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    u.close()
    return port


class JsonPeer:
    """A peer process whose standard output is JSON lines."""

    def __init__(self, argv):
        self.events = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                ev = {"event": "text", "text": line.rstrip("\n")}
            ev["_t"] = time.monotonic()  # when it was read
            with self.cond:
                self.events.append(ev)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def matching(self, pred):
        with self.cond:
            return [e for e in self.events if pred(e)]

    def wait_for(self, pred, timeout, count=1):
        """The first `count` events for which pred holds, once there are that
        many; None when the time runs out or the peer ends first."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [e for e in self.events if pred(e)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return None
                self.cond.wait(min(left, 0.5))

    def wait_event(self, name, timeout, count=1, **fields):
        def pred(e):
            return e.get("event") == name and all(e.get(k) == v for k, v in fields.items())
        found = self.wait_for(pred, timeout, count)
        return found[-1] if found else None

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.reader.join(10)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


class TunloServer(JsonPeer):
    """tunlo-test-server on 127.0.0.1 (a free UDP port unless given)."""

    def __init__(self, port=None, result=1, silent=False, malformed=False, punch=None, target=False):
        self.port = port or free_udp_port()
        argv = [TUNLO_SERVER, "-l", "127.0.0.1:%d" % self.port, "-r", str(result)]
        if silent:
            argv.append("-s")
        if malformed:
            argv.append("-m")
        if punch:
            argv += ["-p", punch]
        if target:
            argv += ["-t", "127.0.0.1:0"]
        super().__init__(argv)
        if not self.wait_event("listening", 10):
            self.stop()
            raise RuntimeError("tunlo-test-server did not start: %s" % self.events)
        self.target = None
        if target:
            ev = self.wait_event("target", 10)
            self.target = ev["addr"] if ev else None


class Bridge(JsonPeer):
    """enet-bridge from a free TCP port on 127.0.0.1 to the device's ENet port."""

    def __init__(self, device_port, no_marker=False):
        argv = [ENET_BRIDGE, "-l", "127.0.0.1:0", "-d", "127.0.0.1:%d" % device_port]
        if no_marker:
            argv.append("-n")
        super().__init__(argv)
        ev = self.wait_event("listening", 10)
        if not ev:
            self.stop()
            raise RuntimeError("enet-bridge did not start: %s" % self.events)
        self.port = ev["port"]


class Hostile(JsonPeer):
    """enet-hostile: peers peers towards the device's ENet port in mode
    silent, big or random (size bytes each, in packets of packet bytes),
    connecting again at once when dropped with reopen."""

    def __init__(self, device_port, peers, mode, size=None, reopen=False, packet=None):
        argv = [ENET_HOSTILE, "-d", "127.0.0.1:%d" % device_port, "-n", str(peers), "-m", mode]
        if size is not None:
            argv += ["-s", str(size)]
        if packet is not None:
            argv += ["-p", str(packet)]
        if reopen:
            argv.append("-r")
        super().__init__(argv)
        if not self.wait_event("started", 10):
            self.stop()
            raise RuntimeError("enet-hostile did not start: %s" % self.events)

    def count(self, name):
        return len(self.matching(lambda e: e.get("event") == name))
