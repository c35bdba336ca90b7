// Device service: host name, DNS, NTP, interface, protocols and gateway.
// Every value from the request is checked before anything is written, so a
// refused request leaves radazed.cfg as it was.
#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include <string>

#include "handler.h"
#include "inifile.h"

namespace {

const int kMtuMax = 1500;
const int kSpeedMax = 25867650;

int BadIpv4(struct soap *soap)
{
    return ArgFault(soap, "ter:InvalidIPv4Address", "Invalid address", "The suggested IPv4 address is invalid.");
}

int BadIpv6(struct soap *soap)
{
    return ArgFault(soap, "ter:InvalidIPv6Address", "Invalid address", "The suggested IPv6 address is invalid.");
}

int BadHostname(struct soap *soap)
{
    return ArgFault(soap, "ter:InvalidHostname", "Invalid name", "The requested hostname cannot be accepted by the NVT.");
}

int BadDnsName(struct soap *soap)
{
    return ArgFault(soap, "ter:InvalidDnsName", "Invalid name", "The suggested NTP server name is invalid.");
}

void SleepSeconds(int n)
{
    struct timespec ts = {n, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int PrefixOf(const char *pszMask)
{
    struct in_addr a;
    if (inet_pton(AF_INET, pszMask, &a) != 1)
        return 24;
    unsigned int m = ntohl(a.s_addr);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        n++;
    return n;
}

ns2__NetworkInterfaceConnectionSetting *LinkSetting(struct soap *soap)
{
    ns2__NetworkInterfaceConnectionSetting *p = soap_new_ns2__NetworkInterfaceConnectionSetting(soap);
    p->AutoNegotiation = true;
    p->Speed = 100;
    p->Duplex = ns2__Duplex__Full;
    return p;
}

} // namespace

int __ns1__GetHostname(struct soap *soap, _ns1__GetHostname *, _ns1__GetHostnameResponse *r)
{
    r->HostnameInformation = soap_new_ns2__HostnameInformation(soap);
    r->HostnameInformation->FromDHCP = GetAutoFetchIp() != 0;
    r->HostnameInformation->Name = CfgStr(soap, "NETWORK", "HostName", "IPCAM");
    return SOAP_OK;
}

int __ns1__SetHostname(struct soap *soap, _ns1__SetHostname *q, _ns1__SetHostnameResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    if (!HostNameOk(q->Name))
        return BadHostname(soap);
    ChangesFile cf;
    cf.Set("NETWORK", "HostName", q->Name);
    return cf.Commit(soap);
}

int __ns1__GetDNS(struct soap *soap, _ns1__GetDNS *, _ns1__GetDNSResponse *r)
{
    ns2__DNSInformation *d = soap_new_ns2__DNSInformation(soap);
    d->FromDHCP = CfgInt("NETWORK", "AutoFetchDns", 0) != 0;
    ns2__IPAddress *a = soap_new_ns2__IPAddress(soap, 2);
    int n = 0;
    for (const char *pszKey : {"DnsServer", "DnsServer2"}) {
        char *psz = CfgStr(soap, "NETWORK", pszKey, "");
        if (!*psz)
            continue;
        a[n].Type = ns2__IPType__IPv4;
        a[n].IPv4Address = psz;
        a[n].IPv6Address = nullptr;
        n++;
    }
    if (d->FromDHCP) {
        d->DNSFromDHCP = a;
        d->__sizeDNSFromDHCP = n;
    } else {
        d->DNSManual = a;
        d->__sizeDNSManual = n;
    }
    char *pszDomain = CfgStr(soap, "NETWORK", "DomainName", "");
    if (*pszDomain) {
        d->SearchDomain = (char **)soap_malloc(soap, sizeof(char *));
        d->SearchDomain[0] = pszDomain;
        d->__sizeSearchDomain = 1;
    }
    r->DNSInformation = d;
    return SOAP_OK;
}

int __ns1__SetDNS(struct soap *soap, _ns1__SetDNS *q, _ns1__SetDNSResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    if (q->FromDHCP) {
        if (!write_profile_int("NETWORK", "AutoFetchDns", 1, SOAPGATE_CFG))
            return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not written",
                                    "The device could not store the DNS settings.");
        return SOAP_OK;
    }
    if (q->__sizeSearchDomain > 0 && !HostNameOk(q->SearchDomain[0]))
        return BadHostname(soap);
    for (int i = 0; i < q->__sizeDNSManual && i < 2; i++) {
        const ns2__IPAddress &a = q->DNSManual[i];
        if (a.Type == ns2__IPType__IPv6)
            return BadIpv6(soap);
        if (!Ipv4Ok(a.IPv4Address, 1))
            return BadIpv4(soap);
    }
    if (!write_profile_int("NETWORK", "AutoFetchDns", 0, SOAPGATE_CFG))
        return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not written",
                                "The device could not store the DNS settings.");
    ChangesFile cf;
    cf.Set("NETWORK", "DomainName", q->__sizeSearchDomain > 0 ? q->SearchDomain[0] : "");
    if (q->__sizeDNSManual >= 1) {
        cf.Set("NETWORK", "DnsServer", q->DNSManual[0].IPv4Address);
        cf.Set("NETWORK", "DnsServer2", q->__sizeDNSManual >= 2 ? q->DNSManual[1].IPv4Address : "");
    }
    return cf.Commit(soap);
}

int __ns1__GetNTP(struct soap *soap, _ns1__GetNTP *, _ns1__GetNTPResponse *r)
{
    ns2__NTPInformation *p = soap_new_ns2__NTPInformation(soap);
    p->FromDHCP = GetAutoFetchIp() != 0;
    p->__sizeNTPManual = 2;
    p->NTPManual = soap_new_ns2__NetworkHost(soap, 2);
    const char *aKey[2] = {"NtpServerAddr", "NtpServerAddr2"};
    for (int i = 0; i < 2; i++) {
        p->NTPManual[i].Type = ns2__NetworkHostType__DNS;
        p->NTPManual[i].DNSname = CfgStr(soap, "MAIN", aKey[i], "");
        p->NTPManual[i].IPv4Address = p->NTPManual[i].IPv6Address = nullptr;
    }
    r->NTPInformation = p;
    return SOAP_OK;
}

int __ns1__SetNTP(struct soap *soap, _ns1__SetNTP *q, _ns1__SetNTPResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    if (q->FromDHCP || q->__sizeNTPManual <= 0)
        return SOAP_OK;
    const char *aValue[2] = {nullptr, nullptr};
    for (int i = 0; i < q->__sizeNTPManual && i < 2; i++) {
        const ns2__NetworkHost &h = q->NTPManual[i];
        if (h.Type == ns2__NetworkHostType__IPv6)
            return BadIpv6(soap);
        if (h.Type == ns2__NetworkHostType__IPv4) {
            if (!Ipv4Ok(h.IPv4Address, 1))
                return BadIpv4(soap);
            aValue[i] = h.IPv4Address;
        } else {
            if (!HostNameOk(h.DNSname))
                return BadDnsName(soap);
            aValue[i] = h.DNSname;
        }
    }
    ChangesFile cf;
    cf.Set("MAIN", "NtpServerAddr", aValue[0]);
    if (aValue[1])
        cf.Set("MAIN", "NtpServerAddr2", aValue[1]);
    return cf.Commit(soap);
}

int __ns1__GetNetworkInterfaces(struct soap *soap, _ns1__GetNetworkInterfaces *, _ns1__GetNetworkInterfacesResponse *r)
{
    ns2__NetworkInterface *n = soap_new_ns2__NetworkInterface(soap, 1);
    char *pszIf = CfgStr(soap, "NETWORK", "Interface", "");
    n->token = pszIf;
    n->Enabled = true;
    n->Info = soap_new_ns2__NetworkInterfaceInfo(soap);
    n->Info->Name = pszIf;
    n->Info->HwAddress = CfgStr(soap, "NETWORK", "MacAddr", "");
    n->Info->MTU = (int *)soap_malloc(soap, sizeof(int));
    *n->Info->MTU = kMtuMax;
    n->Link = soap_new_ns2__NetworkInterfaceLink(soap);
    n->Link->AdminSettings = LinkSetting(soap);
    n->Link->OperSettings = LinkSetting(soap);
    n->Link->InterfaceType = 6;
    n->IPv4 = soap_new_ns2__IPv4NetworkInterface(soap);
    n->IPv4->Enabled = true;
    ns2__IPv4Configuration *c = soap_new_ns2__IPv4Configuration(soap);
    char szMask[64];
    read_profile_string("NETWORK", "Netmask", szMask, sizeof szMask, "255.255.255.0", SOAPGATE_CFG);
    ns2__PrefixedIPv4Address *a = soap_new_ns2__PrefixedIPv4Address(soap);
    a->PrefixLength = PrefixOf(szMask);
    if (GetAutoFetchIp()) {
        char szHost[SOAPGATE_HOST_MAX];
        GetDeviceIpAddr(nullptr, szHost, nullptr);
        a->Address = soap_strdup(soap, szHost);
        c->DHCP = true;
        c->FromDHCP = a;
    } else {
        a->Address = CfgStr(soap, "NETWORK", "IpAddr", "");
        c->DHCP = false;
        c->__sizeManual = 1;
        c->Manual = a;
    }
    n->IPv4->Config = c;
    r->__sizeNetworkInterfaces = 1;
    r->NetworkInterfaces = n;
    return SOAP_OK;
}

int __ns1__SetNetworkInterfaces(struct soap *soap, _ns1__SetNetworkInterfaces *q,
                                _ns1__SetNetworkInterfacesResponse *r)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    char szIf[32];
    read_profile_string("NETWORK", "Interface", szIf, sizeof szIf, "", SOAPGATE_CFG);
    if (!q->InterfaceToken || strcmp(q->InterfaceToken, szIf) != 0)
        return ArgFault(soap, "ter:InvalidNetworkInterface", "Invalid token",
                        "The supplied network interface token does not exist");
    const ns2__NetworkInterfaceSetConfiguration *n = q->NetworkInterface;
    r->RebootNeeded = false;
    if (!n)
        return SOAP_OK;
    if (n->MTU && (*n->MTU > kMtuMax || *n->MTU < 0))
        return ArgFault(soap, "ter:InvalidMtuValue", "Invalid data", "The MTU value is invalid");
    if (n->Link && n->Link->Speed != 0 && (n->Link->Speed > kSpeedMax || n->Link->Speed < 0))
        return ArgFault(soap, "ter:InvalidInterfaceSpeed", "Invalid speed", "The suggested speed is not supported.");
    if (!n->IPv4)
        return SOAP_OK;
    ChangesFile cf;
    if (n->IPv4->DHCP && *n->IPv4->DHCP) {
        cf.SetInt("NETWORK", "AutoFetchIp", 1);
    } else if (n->IPv4->__sizeManual > 0) {
        if (!Ipv4Ok(n->IPv4->Manual[0].Address, 1))
            return BadIpv4(soap);
        cf.SetInt("NETWORK", "AutoFetchIp", 0);
        cf.Set("NETWORK", "IpAddr", n->IPv4->Manual[0].Address);
        r->RebootNeeded = true;
    }
    return cf.Commit(soap);
}

int __ns1__GetNetworkProtocols(struct soap *soap, _ns1__GetNetworkProtocols *, _ns1__GetNetworkProtocolsResponse *r)
{
    ns2__NetworkProtocol *p = soap_new_ns2__NetworkProtocol(soap, 2);
    int *pPorts = (int *)soap_malloc(soap, 2 * sizeof(int));
    p[0].Name = ns2__NetworkProtocolType__HTTP;
    p[0].Enabled = CfgInt("SERVER", "EnableHttpProxy", 0) != 0;
    pPorts[0] = CfgInt("MAIN", "HttpPort", 80);
    p[0].__sizePort = 1;
    p[0].Port = &pPorts[0];
    p[1].Name = ns2__NetworkProtocolType__RTSP;
    p[1].Enabled = CfgInt("SERVER", "EnableRtsp", 1) != 0;
    pPorts[1] = CfgInt("SERVER", "ListenPort", 554);
    p[1].__sizePort = 1;
    p[1].Port = &pPorts[1];
    r->__sizeNetworkProtocols = 2;
    r->NetworkProtocols = p;
    return SOAP_OK;
}

int __ns1__SetNetworkProtocols(struct soap *soap, _ns1__SetNetworkProtocols *q, _ns1__SetNetworkProtocolsResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    for (int i = 0; i < q->__sizeNetworkProtocols; i++) {
        const ns2__NetworkProtocol &p = q->NetworkProtocols[i];
        if (p.Name == ns2__NetworkProtocolType__HTTPS)
            return ArgFault(soap, "ter:ServiceNotSupported", "The service is not supported",
                            "The supplied network service is not supported.");
        for (int k = 0; k < p.__sizePort; k++)
            if (p.Port[k] < 1 || p.Port[k] > 65535)
                return ArgFault(soap, "ter:InvalidArgVal", "Invalid port", "The suggested port is invalid.");
    }
    ChangesFile cf;
    bool bRtspPort = false;
    for (int i = 0; i < q->__sizeNetworkProtocols; i++) {
        const ns2__NetworkProtocol &p = q->NetworkProtocols[i];
        if (p.Name == ns2__NetworkProtocolType__HTTP) {
            int nOn = CfgInt("SERVER", "EnableHttpProxy", 0);
            if (p.Enabled && nOn == 0)
                cf.SetInt("SERVER", "EnableHttpProxy", 1);
            else if (!p.Enabled && nOn == 1)
                cf.SetInt("SERVER", "EnableHttpProxy", 0);
            if (p.__sizePort == 1 && p.Port[0] != CfgInt("MAIN", "HttpPort", 80))
                cf.SetInt("MAIN", "HttpPort", p.Port[0]);
        } else if (p.Name == ns2__NetworkProtocolType__RTSP) {
            int nOn = CfgInt("SERVER", "EnableRtsp", 1);
            if (p.Enabled && nOn == 0)
                cf.SetInt("SERVER", "EnableRtsp", 1);
            else if (!p.Enabled && nOn == 1)
                cf.SetInt("SERVER", "EnableRtsp", 0);
            if (p.__sizePort == 1 && p.Port[0] != CfgInt("SERVER", "ListenPort", 554)) {
                cf.SetInt("SERVER", "ListenPort", p.Port[0]);
                bRtspPort = true;
            }
        }
    }
    const bool bHanded = cf.Keys() > 0;
    if (int e = cf.Commit(soap))
        return e;
    if (bHanded)
        SleepSeconds(bRtspPort ? 9 : 3); // the restarted servers come up again
    return SOAP_OK;
}

int __ns1__GetNetworkDefaultGateway(struct soap *soap, _ns1__GetNetworkDefaultGateway *,
                                    _ns1__GetNetworkDefaultGatewayResponse *r)
{
    r->NetworkGateway = soap_new_ns2__NetworkGateway(soap);
    char sz[32];
    read_profile_string("NETWORK", "Gateway", sz, sizeof sz, "", SOAPGATE_CFG);
    r->NetworkGateway->__sizeIPv4Address = 1;
    r->NetworkGateway->IPv4Address = (char **)soap_malloc(soap, sizeof(char *));
    r->NetworkGateway->IPv4Address[0] = soap_strdup(soap, sz);
    return SOAP_OK;
}

int __ns1__SetNetworkDefaultGateway(struct soap *soap, _ns1__SetNetworkDefaultGateway *q,
                                    _ns1__SetNetworkDefaultGatewayResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    if (q->__sizeIPv6Address > 0)
        return BadIpv6(soap);
    if (q->__sizeIPv4Address <= 0)
        return BadHostname(soap);
    if (!Ipv4Ok(q->IPv4Address[0], 1))
        return BadIpv4(soap);
    ChangesFile cf;
    cf.Set("NETWORK", "Gateway", q->IPv4Address[0]);
    return cf.Commit(soap);
}
