"""Soapgate stand-alone on a port: the banner, answers to curl one connection
after another, a client that sends nothing does not hold the server for
ever, and a bad port is refused."""
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sgrig  # noqa: E402

BODY = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
        '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>')


class PortMode(unittest.TestCase):
    def test_port_mode(self):
        with sgrig.Rig("MAIN Vendor=Orvex") as rig:
            port = sgrig.free_port()
            exe = os.path.join(rig.root, "opt/app/bin/soapgate")
            env = dict(os.environ, DEVICE_ROOT=rig.root)
            p = subprocess.Popen([exe, str(port)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                lines = []
                while not lines or lines[-1] != "Soapgate":
                    line = p.stdout.readline()
                    self.assertTrue(line, "no banner: %r" % lines)
                    lines.append(line.strip())
                self.assertTrue(p.stdout.readline().startswith("version 1.0.2.2 built on "))
                sgrig.wait_for(lambda: rig._open_port(port), 20, "soapgate on its port")
                # A silent client first: the next ones are still served.
                idle = socket.create_connection(("127.0.0.1", port))
                for _ in range(3):
                    body = BODY.replace("<s:Body>", "<s:Header>%s</s:Header><s:Body>" % sgrig.security("admin", "admin"))
                    r = subprocess.run(["curl", "-s", "-m", "60", "-H", "Content-Type: application/soap+xml",
                                        "--data-binary", body, "http://127.0.0.1:%d/onvif/device_service" % port],
                                       capture_output=True, text=True, timeout=90)
                    self.assertIn("<ns1:Manufacturer>Orvex</ns1:Manufacturer>", r.stdout)
                idle.close()
                # A digest that passed once is refused when it comes again.
                sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
                import device_e2e
                rig.cfg_set("USERS", "SuperUser", "root")
                rig.cfg_set("USERS", "SuperPwd", "sup3r")
                url = "http://127.0.0.1:%d/onvif/device_service" % port
                hdr = device_e2e.security("root", "sup3r")
                st, text = device_e2e.post(url, device_e2e.envelope("<tds:GetUsers/>", hdr))
                self.assertEqual(st, 200, text)
                st, text = device_e2e.post(url, device_e2e.envelope("<tds:GetUsers/>", hdr))
                self.assertIn("ter:NotAuthorized", device_e2e.subcodes(text))
                st, text = device_e2e.post(url, device_e2e.envelope("<tds:GetUsers/>",
                                                                    device_e2e.security("root", "sup3r")))
                self.assertEqual(st, 200, text)
            finally:
                p.terminate()
                p.wait(10)
                p.stdout.close()
                p.stderr.close()
            r = subprocess.run([exe, "0"], env=env, capture_output=True, text=True, timeout=30)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("bad port", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
