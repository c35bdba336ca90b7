"""Helpers of the media service tests: a zeep MediaBinding on the published
WSDL, raw SOAP posts with a WS-Security digest, and xmllint --schema over the
Body of a saved response against the media WSDL's own schema (written to a
temporary folder with absolute links to the published files)."""
import os
import re
import subprocess
import urllib.error
import urllib.request

import sgrig

WSDL = sgrig.wsdl_dir()
MEDIA = "{http://www.onvif.org/ver10/media/wsdl}MediaBinding"
try:
    import zeep
    from zeep.wsse.username import UsernameToken
except ImportError:  # pragma: no cover
    zeep = None


def media(url, user=None, password=None):
    wsse = UsernameToken(user, password, use_digest=True) if user else None
    c = zeep.Client(os.path.join(WSDL, "media.wsdl"), wsse=wsse)
    return c.create_service(MEDIA, url)


security = sgrig.security


def post(url, body, header=""):
    """(status, text) of a SOAP 1.2 POST of one Body element (prefixes trt and tt)."""
    xml = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
           'xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
           '<s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>' % (header, body))
    req = urllib.request.Request(url, data=xml.encode(), headers={"Content-Type": "application/soap+xml"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def subcodes(text):
    return re.findall(r"<SOAP-ENV:Value>([^<]*)</SOAP-ENV:Value>", text)


def fault_codes(fault):
    """The subcode values of a zeep Fault (its detail holds the XML of the fault)."""
    return subcodes_of_element(fault.subcodes) if getattr(fault, "subcodes", None) else []


def subcodes_of_element(subs):
    return [getattr(s, "localname", None) or str(s) for s in subs]


class Schema:
    """The media WSDL's types as a schema file in folder d."""

    def __init__(self, d):
        with open(os.path.join(WSDL, "media.wsdl"), encoding="utf-8") as f:
            wsdl = f.read()
        root = re.search(r"<wsdl:definitions([^>]*)>", wsdl).group(1)
        decls = " ".join(re.findall(r'xmlns:\w+="[^"]*"', root))
        body = re.search(r"<xs:schema(.*?)>(.*?)</xs:schema>", wsdl, re.S)
        attrs, inner = body.group(1), body.group(2)
        inner = inner.replace('schemaLocation="./onvif.xsd"',
                              'schemaLocation="file://%s"' % os.path.join(WSDL, "onvif.xsd"))
        for d_ in re.findall(r'xmlns:\w+="[^"]*"', attrs):
            decls = decls.replace(d_, "")
        self.path = os.path.join(d, "media-types.xsd")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?><xs:schema %s %s>%s</xs:schema>' % (attrs, decls, inner))
        self.dir = d
        self.n = 0

    def check(self, text):
        """'' when the Body's element validates, else xmllint's complaint."""
        from lxml import etree
        env = etree.fromstring(text.encode())
        body = env.find("{http://www.w3.org/2003/05/soap-envelope}Body")
        self.n += 1
        p = os.path.join(self.dir, "resp%d.xml" % self.n)
        with open(p, "wb") as f:
            f.write(etree.tostring(body[0]))
        r = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", self.path, p], capture_output=True,
                           text=True, timeout=120)
        return "" if r.returncode == 0 else r.stderr[-1500:]
