// The namespace table of the binding: prefixes the generated code writes,
// with the patterns of the other namespaces each one accepts.
#include "soapH.h"

// Lets the gSOAP runtime match a request's elements by namespace URI rather than by the client's
// own prefix, and gives replies their declarations. A row holds the prefix, the URI, an optional
// second pattern for incoming messages where * is a wildcard, and a slot left null for the
// runtime. So a 1999 XMLSchema URI matches the xsd row, and a SOAP 1.1 envelope is accepted beside
// the 1.2 one. Prefixes must stay as the generated names spell them, as in ns2__MediaUri. SOAP-ENV
// and SOAP-ENC must stay first, in that order, and the null row ends the runtime's scan.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr},
    {"wsa5", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr},
    {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", nullptr, nullptr},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr, nullptr},
    {"ds", "http://www.w3.org/2000/09/xmldsig#", nullptr, nullptr},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
     "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd", nullptr},
    {"xmime", "http://tempuri.org/xmime.xsd", nullptr, nullptr},
    {"xop", "http://www.w3.org/2004/08/xop/include", nullptr, nullptr},
    {"ns2", "http://www.onvif.org/ver10/schema", nullptr, nullptr},
    {"ns4", "http://docs.oasis-open.org/wsrf/bf-2", nullptr, nullptr},
    {"ns3", "http://docs.oasis-open.org/wsn/b-2", nullptr, nullptr},
    {"ns5", "http://docs.oasis-open.org/wsn/t-1", nullptr, nullptr},
    {"ns1", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr},
    {"med", "http://www.onvif.org/ver10/media/wsdl", nullptr, nullptr},
    // The published PTZ service is ver20; clients of the older one are served too.
    {"tptz", "http://www.onvif.org/ver20/ptz/wsdl", "http://www.onvif.org/ver10/ptz/wsdl", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
