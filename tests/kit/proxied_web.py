#!/usr/bin/python3
"""python's http.server behind a PROXY protocol (v1) line, as the device's
web server takes it from rivo.exe's HTTP proxy: proxied_web.py PORT ROOT
LINES serves ROOT on 127.0.0.1:PORT; each connection's first line goes to
the file LINES, and a connection that does not start with one is closed."""
import http.server
import sys


def main():
    port, root, lines = int(sys.argv[1]), sys.argv[2], sys.argv[3]

    class Handler(http.server.SimpleHTTPRequestHandler):
        def setup(self):
            super().setup()
            line = self.rfile.readline(200)
            with open(lines, "ab") as f:
                f.write(line)
            if not line.startswith(b"PROXY "):
                self.close_connection = True
                self.rfile = open("/dev/null", "rb")

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer(("127.0.0.1", port),
                                    lambda *a: Handler(*a, directory=root)).serve_forever()


if __name__ == "__main__":
    main()
