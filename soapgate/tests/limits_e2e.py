"""Heavy requests, without an account, through the real lighttpd and to
Soapgate stand-alone on a port: a body far above what an ONVIF request needs
(670 KB with 70000 attributes) is refused before Soapgate parses it, one
under the size cap with more attributes on an element than the pre-scan
takes is refused with ter:InvalidArgs, and the service answers the next
request at once."""
import os
import socket
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sgrig  # noqa: E402

HEAD = '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
TAIL = '</s:Body></s:Envelope>'
OP = '<GetHostname xmlns="http://www.onvif.org/ver10/device/wsdl"%s/>'
CAP_BYTES = 32 * 1024   # Soapgate's and the web server's request cap
CAP_ATTRS = 128         # attributes of one element


def attrs(n):
    return "".join(' a%d=""' % i for i in range(n))


def request(n_attrs):
    return (HEAD + OP % attrs(n_attrs) + TAIL).encode()


def post(url, data):
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/soap+xml"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except (ConnectionError, urllib.error.URLError) as e:
        return None, str(e)


class Limits(unittest.TestCase):
    def check(self, url, huge_status):
        huge = request(70000)
        self.assertGreater(len(huge), 640 * 1024)
        st, text = post(url, huge)
        self.assertIn(st, huge_status, text[-300:])
        self.assertNotIn("HostnameInformation", text)
        over = request(3000)
        self.assertLess(len(over), CAP_BYTES)
        st, text = post(url, over)
        self.assertEqual(st, 400, text[-500:])
        self.assertIn("ter:InvalidArgs", text)
        st, text = post(url, request(CAP_ATTRS - 1))
        self.assertEqual(st, 200, text[-500:])
        self.assertIn("HostnameInformation", text)

    def test_through_the_web_server(self):
        with sgrig.Rig() as rig:
            # lighttpd's own answer: the body never reaches Soapgate.
            self.check(rig.url, (413,))

    def test_stand_alone(self):
        with sgrig.Rig() as rig:
            port = sgrig.free_port()
            p = subprocess.Popen([os.path.join(rig.root, "opt/app/bin/soapgate"), str(port)],
                                 env=dict(os.environ, DEVICE_ROOT=rig.root), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                sgrig.wait_for(lambda: rig._open_port(port), 30, "soapgate on its port")
                # Refused on its Content-Length: the connection may close
                # before the client has sent all of it.
                self.check("http://127.0.0.1:%d/onvif/device_service" % port, (400, 413, None))
                # A declared length over the cap is refused without its body.
                with socket.create_connection(("127.0.0.1", port), 30) as c:
                    c.settimeout(60)
                    c.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n"
                              b"Content-Type: application/soap+xml\r\nContent-Length: 741000\r\n\r\n")
                    answer = b""
                    while True:
                        b = c.recv(4096)
                        if not b:
                            break
                        answer += b
                    self.assertRegex(answer.split(b"\r\n", 1)[0], rb"^HTTP/1\.[01] (400|413)")
            finally:
                p.terminate()
                p.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
