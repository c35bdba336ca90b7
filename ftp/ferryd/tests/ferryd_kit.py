"""Helpers of the ferryd script tests: a sandbox laid out as the device has it
(bin/ as the working folder, cfg/ferryd.cfg, a root folder), the running
server on a free 4-digit port of 127.0.0.1, and a raw control connection that
reads whole replies."""
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
FERRYD = os.path.join(BIN, "ftp", "ferryd", "ferryd")
USER, PWD = "admin", "s3cret-pw"
LISTENING = "Ferryd listens on"


def wait_until(cond, timeout=20, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def free_port():
    """A port of 127.0.0.1 that is free now; ferryd takes at most 4 digits."""
    for _ in range(200):
        port = random.randint(3000, 9999)
        if port == 2121:  # the virtual device's
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free 4-digit port")


def children(pid):
    """Process ids whose parent is pid (zombies included: not reaped yet)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            out.append(int(d))
    return out


class Sandbox:
    """bin/ (ferryd's working folder), cfg/ferryd.cfg and root/ in a new
    temporary folder."""

    def __init__(self, accounts=None, limits=None):
        self.tmp = tempfile.mkdtemp(prefix="ferryd-e2e-")
        self.bin = os.path.join(self.tmp, "bin")
        self.cfg = os.path.join(self.tmp, "cfg", "ferryd.cfg")
        self.root = os.path.join(self.tmp, "root")
        # The sandbox is the server's device root: its /tmp holds what every
        # connection of the server shares (the login table).
        self.env = dict(os.environ, DEVICE_ROOT=self.tmp)
        for d in (self.bin, os.path.dirname(self.cfg), self.root, os.path.join(self.tmp, "tmp")):
            os.makedirs(d)
        self.write_cfg(accounts if accounts is not None else {USER: PWD}, limits or {})
        self.servers = []

    def write_cfg(self, accounts, limits=None):
        text = "[USER]\n" + "".join("%s=%s\n" % kv for kv in accounts.items())
        if limits:
            text += "[FERRYD]\n" + "".join("%s=%s\n" % kv for kv in limits.items())
        with open(self.cfg, "w") as f:
            f.write(text)

    def start(self, *extra, root=None, limit=None, preexec=None):
        """ferryd on a free port of 127.0.0.1, listening; returns the Server."""
        for _ in range(20):
            port = free_port()
            args = ["-p", str(port), "-s", "127.0.0.1", "-c", root or self.root]
            if limit:
                args += ["-l", str(limit)]
            srv = Server(self, port, args + list(extra), preexec)
            if srv.wait_listening():
                self.servers.append(srv)
                return srv
            out = srv.output()
            srv.stop()
            if "Cannot bind" not in out:
                raise RuntimeError("ferryd did not start:\n" + out)
        raise RuntimeError("no port ferryd could bind")

    def run(self, args, preexec=None, cwd=None, timeout=20):
        """ferryd run to its end: (status, output)."""
        r = subprocess.run([FERRYD] + list(args), cwd=cwd or self.bin, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout, preexec_fn=preexec, env=self.env)
        return r.returncode, r.stdout.decode("latin-1")

    def close(self):
        for srv in self.servers:
            srv.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Server:
    def __init__(self, box, port, args, preexec=None, cmd=None):
        self.box = box
        self.port = port
        self.log = os.path.join(box.tmp, "ferryd-%d.out" % port)
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen((cmd or [FERRYD]) + args, cwd=box.bin, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True,
                                         preexec_fn=preexec, env=box.env)

    def output(self):
        with open(self.log, errors="replace", newline="") as f:
            return f.read()

    def wait_listening(self, timeout=20):
        wait_until(lambda: LISTENING in self.output() or self.proc.poll() is not None, timeout)
        return LISTENING in self.output() and self.proc.poll() is None

    def sessions(self):
        return children(self.proc.pid)

    def stop(self):
        # The server and its client processes share its process group.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()

    def url(self, path=""):
        return "ftp://127.0.0.1:%d/%s" % (self.port, path)


class Control:
    """A raw control connection: send lines, read whole replies."""

    def __init__(self, port, source=None, timeout=20, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("closed; held %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1") + "\r\n"

    def reply(self):
        """One reply, multi-line replies whole ("221-..." up to "221 ...")."""
        text = self.line()
        if len(text) > 3 and text[3] == "-":
            code = text[:3]
            while True:
                nxt = self.line()
                text += nxt
                if nxt.startswith(code + " "):
                    break
        return text

    def at_eof(self):
        """True when the server closed the connection with nothing more to say."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def server_took_all(self):
        """True when the server's end of this connection holds no unread byte
        (its receive queue in /proc/net/tcp is empty)."""
        mine = self.sock.getsockname()[1]
        theirs = self.sock.getpeername()[1]
        with open("/proc/net/tcp") as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                local, remote, queues = fields[1], fields[2], fields[4]
                if local.endswith(":%04X" % theirs) and remote.endswith(":%04X" % mine):
                    return int(queues.split(":")[1], 16) == 0
        return False

    def login(self, user=USER, pwd=PWD):
        assert self.reply().startswith("220")
        assert self.cmd("USER " + user).startswith("331")
        r = self.cmd("PASS " + pwd)
        assert r.startswith("230"), r

    def pasv(self):
        r = self.cmd("PASV")
        assert r.startswith("227 Entering Passive Mode ("), r
        f = [int(x) for x in r[r.index("(") + 1:r.index(")")].split(",")]
        return "%d.%d.%d.%d" % tuple(f[:4]), f[4] * 256 + f[5]

    def close(self):
        self.sock.close()
