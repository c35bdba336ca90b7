"""Headless Chromium driven through chromedriver (W3C WebDriver over HTTP,
Python's standard library only). Each Browser has a fresh profile.

    with Browser() as b: b.get(url); b.text("#device-name"); b.shot(path)

Browser(lan=lan, host="pc") runs the browser on a host of the LAN rig
(lanrig.Lan.browser()), with the LAN's names (camera.lan, evil.lan, ...).
"""
import base64
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from webdevice import free_port, wait_for

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--window-size=1024,900"]
# Chromium will not start as root with its sandbox; users are not root.
if hasattr(os, "geteuid") and os.geteuid() == 0:
    FLAGS.append("--no-sandbox")


def have():
    return os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)


class Browser:
    def __init__(self, lan=None, host="pc", args=()):
        self.lan, self.host, self.args = lan, host, list(args)

    def _where(self):
        return self.lan.on(self.host) if self.lan else contextlib.nullcontext()

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="chromium-")
        with self._where():
            self.port = free_port()
        self.log = open(os.path.join(self.profile, "driver.log"), "w")
        argv = [DRIVER, "--port=%d" % self.port]
        flags = FLAGS + self.args
        if self.lan:
            argv = self.lan.argv(self.host, argv)
            flags = flags + ["--host-resolver-rules=" + self.lan.resolver_rules()]
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for(self._up, 30, "chromedriver")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "unhandledPromptBehavior": "accept",
            "goog:chromeOptions": {"binary": CHROMIUM,
                                   "args": flags + ["--user-data-dir=" + os.path.join(self.profile, "data")]}}}}
        self.sid = self._call("POST", "/session", caps)["sessionId"]
        return self

    def __exit__(self, *a):
        try:
            self._call("DELETE", "/session/" + self.sid)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def _up(self):
        try:
            with self._where():
                urllib.request.urlopen(self.base + "/status", timeout=2).read()
            return True
        except OSError:
            return False

    def _call(self, method, path, body=None):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with self._where(), urllib.request.urlopen(req, timeout=120) as r:
                return json.loads(r.read().decode())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, e.read().decode()[:2000]))

    def s(self, method, path, body=None):
        return self._call(method, "/session/%s%s" % (self.sid, path), body)

    # ---- what the tests use ----
    def get(self, url):
        self.s("POST", "/url", {"url": url})

    def script(self, js, *args):
        return self.s("POST", "/execute/sync", {"script": js, "args": list(args)})

    def async_script(self, js, *args):
        return self.s("POST", "/execute/async", {"script": js, "args": list(args)})

    def find(self, css):
        v = self.s("POST", "/element", {"using": "css selector", "value": css})
        return list(v.values())[0]

    def text(self, css):
        return self.s("GET", "/element/%s/text" % self.find(css))

    def source(self):
        return self.s("GET", "/source")

    def type(self, css, value):
        e = self.find(css)
        self.s("POST", "/element/%s/clear" % e)
        self.s("POST", "/element/%s/value" % e, {"text": value})

    def click(self, css):
        self.s("POST", "/element/%s/click" % self.find(css))

    def wait_script(self, js, timeout=30, what="a condition in the page"):
        def ok():
            try:
                return self.script(js)
            except AssertionError:
                return None  # the page is being replaced
        return wait_for(ok, timeout, what)

    def shot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))
