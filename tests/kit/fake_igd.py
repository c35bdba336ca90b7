#!/usr/bin/python3
"""A crafted Internet gateway device for UPnP client tests: an SSDP responder
on port 1900 and a python3 http.server that serves a device description and
answers SOAP requests with 200, logging each request (method, path, the
SOAPACTION header, the body) as one JSON line.

    fake_igd.py --addr 192.168.77.1 --mode MODE --log FILE

Modes (what the description and the answers look like):
  urlbase-empty  location http://ADDR:5431/dyndev/uuid:0000e068, an empty
                 URLBase, controlURL /uuid:0000e068/WANIPConn:1
  ppp-only       only a WANPPPConnection:1 service
  long-control   a controlURL of 300 characters
  slow           the description in pieces, 400 ms apart, chunked
  other-host     the first SSDP answer names 192.168.77.9 as its LOCATION
                 host, the second (valid) one comes 200 ms later
  other-host-only  only that first answer
Prints "READY" when both listen."""
import argparse
import http.server
import json
import socket
import struct
import sys
import threading
import time

IGD = ("<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
       "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
       "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>")


def description(service, control, urlbase=None):
    base = "" if urlbase is None else "<URLBase>%s</URLBase>" % urlbase
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">%s<device>%s'
            "<serviceList><service><serviceType>%s</serviceType><serviceId>x</serviceId>"
            "<controlURL>%s</controlURL><eventSubURL>/evt</eventSubURL></service></serviceList>"
            "</device></deviceList></device></deviceList></device></root>" % (base, IGD, service, control))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", required=True)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    port, path = 5431, "/rootDesc.xml"
    ip = "urn:schemas-upnp-org:service:WANIPConnection:1"
    if a.mode == "urlbase-empty":
        path = "/dyndev/uuid:0000e068"
        desc = description(ip, "/uuid:0000e068/WANIPConn:1", urlbase="")
    elif a.mode == "ppp-only":
        desc = description("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp/ctl")
    elif a.mode == "long-control":
        desc = description(ip, "/" + "c" * 300)
    else:
        desc = description(ip, "/ctl/IPConn")
    location = "http://%s:%d%s" % (a.addr, port, path)
    log_lock = threading.Lock()

    def log(entry):
        with log_lock, open(a.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            log({"method": "GET", "path": self.path})
            body = desc.encode()
            if a.mode != "slow":
                self.send_response(200)
                self.send_header("Content-Type", 'text/xml; charset="utf-8"')
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_response(200)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            step = len(body) // 4 + 1
            for i in range(0, len(body), step):
                time.sleep(0.4)  # the answer arrives in slow pieces
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0").strip())
            body = self.rfile.read(n).decode(errors="replace")
            log({"method": "POST", "path": self.path, "soapaction": self.headers.get("SOAPACTION", ""),
                 "body": body})
            action = self.headers.get("SOAPACTION", "").strip('"').rsplit("#", 1)[-1]
            if action == "GetGenericPortMappingEntry":
                self.send_response(500)
                out = b""
            else:
                self.send_response(200)
                out = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
                       "<s:Body><u:%sResponse/></s:Body></s:Envelope>" % action).encode()
            self.send_header("Content-Length", str(len(out)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(out)

    httpd = http.server.ThreadingHTTPServer((a.addr, port), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("0.0.0.0", 1900))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(a.addr)))
    print("READY", flush=True)

    def answer(loc):
        return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                "EXT:\r\nSERVER: fake/1 UPnP/1.1 fake/1\r\nLOCATION: %s\r\n\r\n" % loc).encode()

    while True:
        data, peer = ssdp.recvfrom(4096)
        if not data.startswith(b"M-SEARCH"):
            continue
        log({"method": "M-SEARCH", "text": data.decode(errors="replace")})
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.bind((a.addr, 0))
        if a.mode.startswith("other-host"):
            out.sendto(answer(location.replace(a.addr, "192.168.77.9")), peer)
            time.sleep(0.2)
        if a.mode != "other-host-only":
            out.sendto(answer(location), peer)
        out.close()


if __name__ == "__main__":
    sys.exit(main())
