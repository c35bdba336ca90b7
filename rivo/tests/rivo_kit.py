"""Helpers of the rivo.exe script tests: a device root with the server in it,
a configuration with chosen settings, the running server and an RTSP client
that reads whole replies."""
import atexit
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("MORU_BINARY_DIR") or os.path.join(SRC, "build")
RIVO = os.path.join(BIN, "rivo", "rivo.exe")
CFG = "/opt/app/cfg/radazed.cfg"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_root():
    """A device tree under a new temporary directory, rivo.exe in opt/app/bin
    (a copy: the server finds its log directory next to its own folder)."""
    root = tempfile.mkdtemp(prefix="rivo-e2e-")
    atexit.register(shutil.rmtree, root, True)  # the test's processes are gone by then
    subprocess.run(["bash", os.path.join(SRC, "tests", "kit", "make-device-root.sh"), root],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    shutil.copy2(RIVO, os.path.join(root, "opt", "app", "bin", "rivo.exe"))
    return root


def digest_line(user, pwd, challenge, method, uri):
    """The Authorization line (RFC 2617 Digest, no qop) that answers the
    WWW-Authenticate value challenge for method and uri."""
    def md5(t):
        return hashlib.md5(t.encode()).hexdigest()
    realm = re.search(r'realm="([^"]*)"', challenge).group(1)
    nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
    response = md5("%s:%s:%s" % (md5("%s:%s:%s" % (user, realm, pwd)), nonce, md5("%s:%s" % (method, uri))))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
            % (user, realm, nonce, uri, response))


def announce(request, uri, sdp, user, pwd, headers=()):
    """ANNOUNCE as pusher makes it: request(method, uri, headers, body) gives
    (status, headers with lower-case names, ...); a 401 challenge is answered
    with the push account's Digest. The last answer."""
    hdrs = ["Content-Type: application/sdp"] + list(headers)
    answer = request("ANNOUNCE", uri, hdrs, sdp)
    if answer[0] == 401:
        answer = request("ANNOUNCE", uri, hdrs + [digest_line(user, pwd, answer[1]["www-authenticate"], "ANNOUNCE",
                                                              uri)], sdp)
    return answer


def host(root, device_path):
    return root + device_path


def set_keys(path, section, keys):
    """Sets (or adds) keys of one section of an INI file, keeping the rest."""
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\n")
    out, inside, done = [], False, set()
    for line in lines:
        if line.startswith("["):
            if inside:
                out.extend("%s=%s" % (k, v) for k, v in keys.items() if k not in done)
                done.update(keys)
            inside = line.strip() == "[%s]" % section
        elif inside and "=" in line and line.split("=", 1)[0] in keys:
            k = line.split("=", 1)[0]
            if k in done:
                continue
            line = "%s=%s" % (k, keys[k])
            done.add(k)
        out.append(line)
    if inside:
        out.extend("%s=%s" % (k, v) for k, v in keys.items() if k not in done)
        done.update(keys)
    if len(done) < len(keys):
        out.append("[%s]" % section)
        out.extend("%s=%s" % (k, v) for k, v in keys.items() if k not in done)
    with open(path, "wb") as f:
        f.write("\n".join(out).encode("latin-1"))


class Rivo:
    """rivo.exe running under a device root; console on a pipe, output in a file."""

    def __init__(self, root, args=("-c", "radazed.cfg")):
        self.root = root
        self.out_path = os.path.join(root, "rivo-out.txt")
        self.out = open(self.out_path, "wb")
        env = dict(os.environ, DEVICE_ROOT=root)
        self.proc = subprocess.Popen([os.path.join(root, "opt", "app", "bin", "rivo.exe")] + list(args),
                                     stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=env, cwd=root)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_output(self, text, timeout=10.0, start=0):
        """True once text appears in the output from offset start on."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.output()[start:]:
                return True
            if self.proc.poll() is not None:
                return text in self.output()[start:]
            time.sleep(0.05)
        return False

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def quit(self, timeout=15):
        try:
            self.command("quit")
        except BrokenPipeError:
            pass
        return self.wait(timeout)

    def _close_files(self):
        for f in (self.proc.stdin, self.out):
            try:
                f.close()
            except OSError:
                pass

    def wait(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        finally:
            self._close_files()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._close_files()


def wait_listening(port, proc, timeout=10.0):
    """True once 127.0.0.1:port takes connections; False when proc ends first
    or the time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.05)


class Server(Rivo):
    """rivo.exe alone in a new device root (bin, cfg and log folders) with the
    configuration text cfg_text, listening on port once built."""

    def __init__(self, cfg_text, port, prefix="rivo-e2e-"):
        root = tempfile.mkdtemp(prefix=prefix)
        for d in ("opt/app/bin", "opt/app/cfg", "opt/app/log", "tmp"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(RIVO, os.path.join(root, "opt/app/bin/rivo.exe"))
        with open(host(root, CFG), "w") as f:
            f.write(cfg_text)
        self.port = port
        super().__init__(root, ("-c", CFG))
        if not wait_listening(port, self.proc):
            out = self.output()
            self.stop()
            raise RuntimeError("rivo.exe did not listen on %d:\n%s" % (port, out))

    def stop(self):
        """"quit" on the console (a kill after 10 s), then the root goes."""
        if self.proc.poll() is None:
            try:
                self.quit(10)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)


def start_server(root, port, **server_keys):
    keys = {"ListenPort": str(port), "ListenIp": "127.0.0.1"}
    keys.update({k: str(v) for k, v in server_keys.items()})
    set_keys(host(root, CFG), "SERVER", keys)
    rivo = Rivo(root)
    if not rivo.wait_output("listen on TCP 127.0.0.1:%d" % port):
        rivo.kill()
        raise RuntimeError("rivo.exe did not start:\n" + rivo.output())
    return rivo


class Reply:
    def __init__(self, status, headers, body, raw):
        self.status, self.headers, self.body, self.raw = status, headers, body, raw

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class Client:
    """One RTSP connection that reads replies whole (head and body)."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def reply(self, timeout=5.0):
        end = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(max(0.01, end - time.monotonic()))
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:] if ":" in l]
        length = 0
        for k, v in headers:
            if k.lower() == "content-length":
                length = int(v)
        while len(rest) < length:
            self.buf = head + b"\r\n\r\n" + rest
            self._fill(max(0.01, end - time.monotonic()))
            head, _, rest = self.buf.partition(b"\r\n\r\n")
        body, self.buf = rest[:length], rest[length:]
        return Reply(lines[0], headers, body, head + b"\r\n\r\n" + body)

    def request(self, text, timeout=5.0):
        self.send(text)
        return self.reply(timeout)

    def nothing_within(self, seconds):
        """True when no byte arrives within the time (the connection stays open)."""
        if self.buf:
            return False
        try:
            self._fill(seconds)
        except socket.timeout:
            return True
        return False

    def closed_within(self, seconds):
        """True when the server closes (or resets) the connection in time
        without sending anything more."""
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                self.sock.settimeout(max(0.01, end - time.monotonic()))
                data = self.sock.recv(65536)
                if not data:
                    return not self.buf
                self.buf += data
        except socket.timeout:
            return False
        except ConnectionResetError:
            return not self.buf
        return False

    def close(self):
        self.sock.close()
