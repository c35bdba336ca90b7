// Device service: host name, DNS, NTP, interface, protocols and gateway.
// Every value from the request is checked before anything is written, so a
// refused request leaves radazed.cfg as it was; only values that differ from
// the stored ones are handed to the merge, so an unchanged request restarts
// nothing.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "handler.h"
#include "ini/inifile.h"

namespace {

// Answers the network requests of the device service from the stored configuration and turns set
// requests into changes of it. A get handler reads keys and builds its reply in memory of the soap
// context, so the reply outlives the handler's own buffers. A set handler first asks NeedLevel,
// then checks the request, then collects the differing keys in a ChangesFile and ends with Commit,
// whose status it returns on failure. The handlers share no variables, only the configuration
// file, and the small helpers convert between netmask and prefix length or fill the faults.
const int kMtuMax = 1500;
// Highest link speed that SetNetworkInterfaces accepts; it is compared in the unit the request
// uses.
const int kSpeedMax = 25867650;

// Like the three fault helpers after it, returns the status of ArgFault, so a handler can refuse a
// value with a single return.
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

// Blocks the calling handler for n seconds.
void SleepSeconds(int n)
{
    struct timespec ts = {n, 0};
    // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps only
    // the rest, not the full time again.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int PrefixOf(const char *pszMask)
{
    struct in_addr a;
    if (inet_pton(AF_INET, pszMask, &a) != 1)
        return 24;
    // In host byte order the first octet is the highest, which the shifts below rely on.
    unsigned int m = ntohl(a.s_addr);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        n++;
    return n;
}

// The netmask of a prefix length 1..32.
std::string MaskOf(int nPrefix)
{
    // For prefix 20, 0xFFFFFFFF >> 20 is 0xFFF and its complement 0xFFFFF000, so the text is
    // 255.255.240.0. 32 has its own branch because a shift by the full width is undefined.
    const unsigned int m = nPrefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> nPrefix);
    char sz[20];
    snprintf(sz, sizeof sz, "%u.%u.%u.%u", m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF);
    return sz;
}

// An interface address with its prefix: a unicast address that is neither
// the network's nor its broadcast address.
bool HostInPrefix(const char *pszAddr, int nPrefix)
{
    struct in_addr a;
    // The prefix range is tested first and keeps the shifts below defined. 30 is the limit because
    // a /31 or /32 has no address left once the network's and the broadcast address are taken
    // away.
    if (nPrefix < 1 || nPrefix > 30 || !Ipv4Ok(pszAddr, 1) || inet_pton(AF_INET, pszAddr, &a) != 1)
        return false;
    const unsigned int h = ntohl(a.s_addr) & (0xFFFFFFFFu >> nPrefix);
    return h != 0 && h != (0xFFFFFFFFu >> nPrefix);
}

// A key of the changes file, only when it differs from the stored value.
void SetIfChanged(ChangesFile &cf, const char *pszSec, const char *pszKey, const std::string &strValue)
{
    char sz[128];
    const int bFound = read_profile_string(pszSec, pszKey, sz, sizeof sz, "", SOAPGATE_CFG);
    // A key that is not found is set even when the new value is empty, since sz then holds only
    // the default and says nothing about the file.
    if (!bFound || strValue != sz)
        cf.Set(pszSec, pszKey, strValue.c_str());
}

// Allocates a new object at each call, so the admin and the operational settings of the interface
// do not share one. The values are fixed, not read from the link.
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
    // IPCAM is reported while no HostName is stored.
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
    // An unchanged name leaves the ChangesFile empty, and Commit is called all the same.
    SetIfChanged(cf, "NETWORK", "HostName", q->Name);
    return cf.Commit(soap);
}

int __ns1__GetDNS(struct soap *soap, _ns1__GetDNS *, _ns1__GetDNSResponse *r)
{
    ns2__DNSInformation *d = soap_new_ns2__DNSInformation(soap);
    d->FromDHCP = CfgInt("NETWORK", "AutoFetchDns", 0) != 0;
    // Room for both servers that can be stored; n counts the entries really filled.
    ns2__IPAddress *a = soap_new_ns2__IPAddress(soap, 2);
    int n = 0;
    for (const char *pszKey : {"DnsServer", "DnsServer2"}) {
        char *psz = CfgStr(soap, "NETWORK", pszKey, "");
        // Empty keys are skipped and the entries packed: with only DnsServer2 set, it becomes a[0]
        // and n is 1.
        if (!*psz)
            continue;
        a[n].Type = ns2__IPType__IPv4;
        a[n].IPv4Address = psz;
        a[n].IPv6Address = nullptr;
        n++;
    }
    // The same array goes into one of two lists, depending on the mode, so a client sees where the
    // servers come from.
    if (d->FromDHCP) {
        d->DNSFromDHCP = a;
        d->__sizeDNSFromDHCP = n;
    } else {
        d->DNSManual = a;
        d->__sizeDNSManual = n;
    }
    char *pszDomain = CfgStr(soap, "NETWORK", "DomainName", "");
    if (*pszDomain) {
        // The field is an array of strings, so even a single domain needs a pointer array,
        // allocated from the context to last until the reply is sent.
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
    const int nFromDhcp = q->FromDHCP ? 1 : 0;
    // With DHCP on, servers and domain in the request are neither checked nor stored.
    if (!nFromDhcp) {
        // What the device cannot keep is refused, not cut.
        if (q->__sizeDNSManual > 2 || q->__sizeSearchDomain > 1)
            return ArgFault(soap, nullptr, "Too many DNS settings",
                            "The device keeps at most two DNS servers and one search domain.");
        // The count is tested before SearchDomain[0] is read, as the list may be empty.
        if (q->__sizeSearchDomain > 0 && !HostNameOk(q->SearchDomain[0]))
            return BadHostname(soap);
        for (int i = 0; i < q->__sizeDNSManual && i < 2; i++) {
            const ns2__IPAddress &a = q->DNSManual[i];
            if (a.Type == ns2__IPType__IPv6)
                return BadIpv6(soap);
            if (!Ipv4Ok(a.IPv4Address, 1))
                return BadIpv4(soap);
        }
    }
    // The mode is written directly and not through the ChangesFile, and only when it differs. All
    // checks stand above this line because it is the first write.
    if (CfgInt("NETWORK", "AutoFetchDns", 0) != nFromDhcp &&
        !write_profile_int("NETWORK", "AutoFetchDns", nFromDhcp, SOAPGATE_CFG))
        return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not written",
                                "The device could not store the DNS settings.");
    if (nFromDhcp)
        return SOAP_OK;
    // The merge writes the resolver file at once: nothing restarts.
    ChangesFile cf;
    // A request without a search domain clears the stored one.
    SetIfChanged(cf, "NETWORK", "DomainName", q->__sizeSearchDomain > 0 ? q->SearchDomain[0] : "");
    // An empty server list leaves the stored servers alone, but a list of one clears the second:
    // with a single entry DnsServer2 is set to an empty string.
    if (q->__sizeDNSManual >= 1) {
        SetIfChanged(cf, "NETWORK", "DnsServer", q->DNSManual[0].IPv4Address);
        SetIfChanged(cf, "NETWORK", "DnsServer2", q->__sizeDNSManual >= 2 ? q->DNSManual[1].IPv4Address : "");
    }
    return cf.Commit(soap);
}

int __ns1__GetNTP(struct soap *soap, _ns1__GetNTP *, _ns1__GetNTPResponse *r)
{
    // The device takes no NTP server from DHCP; each server set is one
    // entry, of the type its text has.
    ns2__NTPInformation *p = soap_new_ns2__NTPInformation(soap);
    p->FromDHCP = false;
    // One entry for each of the two keys; the count grows only for keys with a value.
    p->NTPManual = soap_new_ns2__NetworkHost(soap, 2);
    for (const char *pszKey : {"NtpServerAddr", "NtpServerAddr2"}) {
        char *psz = CfgStr(soap, "MAIN", pszKey, "");
        if (!*psz)
            continue;
        ns2__NetworkHost &h = p->NTPManual[p->__sizeNTPManual++];
        // All three are cleared first, so only the field that belongs to Type is set.
        h.IPv4Address = h.IPv6Address = h.DNSname = nullptr;
        // The stored text carries no type, so it is derived: what passes as an IPv4 address is
        // reported as one, everything else as a DNS name.
        if (Ipv4Ok(psz, 0)) {
            h.Type = ns2__NetworkHostType__IPv4;
            h.IPv4Address = psz;
        } else {
            h.Type = ns2__NetworkHostType__DNS;
            h.DNSname = psz;
        }
    }
    r->NTPInformation = p;
    return SOAP_OK;
}

int __ns1__SetNTP(struct soap *soap, _ns1__SetNTP *q, _ns1__SetNTPResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    if (q->FromDHCP)
        return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "NTP from DHCP not supported",
                                "The device takes no NTP server from DHCP.");
    // An empty list changes nothing; it does not clear the stored servers.
    if (q->__sizeNTPManual <= 0)
        return SOAP_OK;
    // The empty defaults make a list of one entry clear NtpServerAddr2. The pointers refer to the
    // request's own strings, and nothing is stored until both entries have passed.
    const char *aValue[2] = {"", ""};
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
    SetIfChanged(cf, "MAIN", "NtpServerAddr", aValue[0]);
    SetIfChanged(cf, "MAIN", "NtpServerAddr2", aValue[1]);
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
    // MTU is an optional field held by pointer, so the number needs memory of its own in the
    // context.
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
    // With automatic addressing the address is asked from GetDeviceIpAddr, because the stored
    // IpAddr is the manual one. Otherwise IpAddr is reported as the single manual entry.
    if (GetAutoFetchIp()) {
        char szHost[SOAPGATE_HOST_MAX];
        GetDeviceIpAddr(nullptr, szHost, nullptr);
        // szHost is a local buffer, so the reply needs a copy that outlives this block.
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
    // The token is the interface name that GetNetworkInterfaces hands out; a missing token is
    // refused like a wrong one.
    if (!q->InterfaceToken || strcmp(q->InterfaceToken, szIf) != 0)
        return ArgFault(soap, "ter:InvalidNetworkInterface", "Invalid token",
                        "The supplied network interface token does not exist");
    const ns2__NetworkInterfaceSetConfiguration *n = q->NetworkInterface;
    // Set ahead of the early returns below, so that they too answer with a defined value.
    r->RebootNeeded = false;
    if (!n)
        return SOAP_OK;
    // MTU is optional: a null pointer skips the test, and 0 to 1500 passes.
    if (n->MTU && (*n->MTU > kMtuMax || *n->MTU < 0))
        return ArgFault(soap, "ter:InvalidMtuValue", "Invalid data", "The MTU value is invalid");
    // A speed of 0 passes untested.
    if (n->Link && n->Link->Speed != 0 && (n->Link->Speed > kSpeedMax || n->Link->Speed < 0))
        return ArgFault(soap, "ter:InvalidInterfaceSpeed", "Invalid speed", "The suggested speed is not supported.");
    if (!n->IPv4)
        return SOAP_OK;
    ChangesFile cf;
    // DHCP is an optional flag, so it must be both present and true. It takes precedence over
    // manual addresses in the same request, and the stored IpAddr and Netmask are then left as
    // they are.
    if (n->IPv4->DHCP && *n->IPv4->DHCP) {
        SetIfChanged(cf, "NETWORK", "AutoFetchIp", "1");
    } else if (n->IPv4->__sizeManual > 0) {
        const ns2__PrefixedIPv4Address &a = n->IPv4->Manual[0];
        if (!Ipv4Ok(a.Address, 1) || !HostInPrefix(a.Address, a.PrefixLength))
            return BadIpv4(soap);
        SetIfChanged(cf, "NETWORK", "AutoFetchIp", "0");
        SetIfChanged(cf, "NETWORK", "IpAddr", a.Address);
        SetIfChanged(cf, "NETWORK", "Netmask", MaskOf(a.PrefixLength));
    }
    // The addresses are the system's at the next boot: the merge reboots for them.
    r->RebootNeeded = cf.Keys() > 0;
    return cf.Commit(soap);
}

int __ns1__GetNetworkProtocols(struct soap *soap, _ns1__GetNetworkProtocols *, _ns1__GetNetworkProtocolsResponse *r)
{
    // Both are always served: the web server (this service too) on HttpPort,
    // the streaming server on ListenPort.
    ns2__NetworkProtocol *p = soap_new_ns2__NetworkProtocol(soap, 2);
    // One block holds both numbers; each Port field points to its own element as a list of one.
    int *pPorts = (int *)soap_malloc(soap, 2 * sizeof(int));
    p[0].Name = ns2__NetworkProtocolType__HTTP;
    p[0].Enabled = true;
    pPorts[0] = CfgInt("MAIN", "HttpPort", 80);
    p[0].__sizePort = 1;
    p[0].Port = &pPorts[0];
    p[1].Name = ns2__NetworkProtocolType__RTSP;
    p[1].Enabled = true;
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
    // Starts from the stored ports, so a protocol the request does not name keeps its port and
    // still takes part in the collision test.
    int nHttp = CfgInt("MAIN", "HttpPort", 80), nRtsp = CfgInt("SERVER", "ListenPort", 554);
    for (int i = 0; i < q->__sizeNetworkProtocols; i++) {
        const ns2__NetworkProtocol &p = q->NetworkProtocols[i];
        if (p.Name == ns2__NetworkProtocolType__HTTPS)
            return ArgFault(soap, "ter:ServiceNotSupported", "The service is not supported",
                            "The supplied network service is not supported.");
        // Other protocol names are passed over without a fault.
        if (p.Name != ns2__NetworkProtocolType__HTTP && p.Name != ns2__NetworkProtocolType__RTSP)
            continue;
        if (!p.Enabled)
            return ArgFault(soap, "ter:ServiceNotSupported", "The service cannot be switched off",
                            "The device always serves HTTP and RTSP.");
        if (p.__sizePort > 1)
            return ArgFault(soap, "ter:InvalidArgVal", "One port only", "The device serves each protocol on one port.");
        // With an empty port list neither this loop nor the assignment runs, and the port stays as
        // it was.
        for (int k = 0; k < p.__sizePort; k++)
            if (p.Port[k] < 1 || p.Port[k] > 65535)
                return ArgFault(soap, "ter:InvalidArgVal", "Invalid port", "The suggested port is invalid.");
        if (p.__sizePort == 1)
            (p.Name == ns2__NetworkProtocolType__HTTP ? nHttp : nRtsp) = p.Port[0];
    }
    // Compares the final pair, not each entry as it comes. With 80 and 554 stored, HTTP on 554
    // alone is refused, while a request that swaps the two passes.
    if (nHttp == nRtsp || nHttp == CfgInt("MAIN", "FtpPort", 21) || nRtsp == CfgInt("MAIN", "FtpPort", 21))
        return ArgFault(soap, "ter:PortAlreadyInUse", "Port already in use",
                        "The suggested port is in use by another service of the device.");
    ChangesFile cf;
    // Determined before Commit, since afterwards the stored port may already equal the new one;
    // the wait at the end depends on it.
    const bool bRtspPort = nRtsp != CfgInt("SERVER", "ListenPort", 554);
    if (nHttp != CfgInt("MAIN", "HttpPort", 80))
        cf.SetInt("MAIN", "HttpPort", nHttp);
    if (bRtspPort)
        cf.SetInt("SERVER", "ListenPort", nRtsp);
    // Remembers whether there was anything to commit, so an unchanged request is answered without
    // a wait.
    const bool bHanded = cf.Keys() > 0;
    if (int e = cf.Commit(soap))
        return e;
    // The answer is held back for 9 seconds when the RTSP port changed, with or without the HTTP
    // port, and for 3 when only HTTP did. A failed Commit has returned before this.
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
    // Without a stored gateway no address list is attached to the reply.
    if (sz[0]) {
        r->NetworkGateway->__sizeIPv4Address = 1;
        r->NetworkGateway->IPv4Address = (char **)soap_malloc(soap, sizeof(char *));
        r->NetworkGateway->IPv4Address[0] = soap_strdup(soap, sz);
    }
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
    // Only the first address is used, as there is a single Gateway key; the test above makes sure
    // that it exists.
    if (!Ipv4Ok(q->IPv4Address[0], 1))
        return BadIpv4(soap);
    // The merge sets the route at once: nothing restarts.
    ChangesFile cf;
    SetIfChanged(cf, "NETWORK", "Gateway", q->IPv4Address[0]);
    return cf.Commit(soap);
}
