// ONVIF device, media and PTZ binding of Soapgate. soapcpp2 turns this file
// into the serializers and the dispatcher at build time (nothing generated is
// kept in the tree). Operations are declared in dispatch order: the generated
// dispatcher takes the first one whose element name matches the Body.
//
// Only the types the device answers with are spelled out; the requests of the
// operations it refuses are empty (their content is skipped, never read).

//gsoap ns1 service name: Soapgate
//gsoap ns1 service type: Device
//gsoap ns1 service port: http://localhost/onvif/device_service
//gsoap ns1 service namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap ns1 service method-style: document
//gsoap ns1 service method-encoding: literal
//gsoap ns1 schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap ns1 schema elementForm: qualified
//gsoap ns1 schema attributeForm: unqualified

//gsoap med service namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap med service method-style: document
//gsoap med service method-encoding: literal
//gsoap med schema namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap med schema elementForm: qualified

//gsoap tptz service namespace: http://www.onvif.org/ver20/ptz/wsdl
//gsoap tptz service method-style: document
//gsoap tptz service method-encoding: literal
//gsoap tptz schema namespace: http://www.onvif.org/ver20/ptz/wsdl
//gsoap tptz schema elementForm: qualified

//gsoap ns2 schema namespace: http://www.onvif.org/ver10/schema
//gsoap ns2 schema elementForm: qualified
//gsoap ns2 schema attributeForm: unqualified
//gsoap ter schema namespace: http://www.onvif.org/ver10/error
//gsoap wsa5 schema namespace: http://www.w3.org/2005/08/addressing
//gsoap c14n schema namespace: http://www.w3.org/2001/10/xml-exc-c14n#
//gsoap wsu schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
//gsoap wsu schema elementForm: qualified
//gsoap ds schema namespace: http://www.w3.org/2000/09/xmldsig#
//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsse schema attributeForm: unqualified
//gsoap xmime schema namespace: http://tempuri.org/xmime.xsd
//gsoap xop schema namespace: http://www.w3.org/2004/08/xop/include
//gsoap ns4 schema namespace: http://docs.oasis-open.org/wsrf/bf-2
//gsoap ns3 schema namespace: http://docs.oasis-open.org/wsn/b-2
//gsoap ns5 schema namespace: http://docs.oasis-open.org/wsn/t-1

typedef char *xsd__anyURI;
// To a C++ compiler the xsd__ typedefs are one and the same type, char *, so it cannot catch a URI
// assigned to a token. The typedef name matters to soapcpp2, which takes the XML schema type from
// it: xsd__token becomes xsd:token on the wire.
typedef char *xsd__token;
// A duration travels as its ISO 8601 text, for example PT1M30S for 90 seconds. gSOAP does no
// arithmetic on it, so code that needs seconds must parse the string, and code that answers must
// format one.
typedef char *xsd__duration;

// ---- SOAP header: WS-Security UsernameToken and WS-Addressing ----

struct _wsse__Password {
    // gSOAP treats a member named __item as the text between the element's tags, not as a child
    // element. The other members of such a struct must be attributes, because simple content
    // leaves no room for children.
    char *__item;
    // The @ makes the member an XML attribute. It stays NULL when the client sends none, so test
    // it before comparing it with the URI of a password type.
    @char *Type;
};
// Same shape as the password struct: the encoded characters are the element's text, and the
// attribute names the encoding. gSOAP hands over the characters undecoded, since the member is a
// plain string.
struct wsse__EncodedString {
    char *__item;
    @char *EncodingType;
};
struct _wsse__UsernameToken {
    // Members without a prefix take the namespace of the struct's own prefix, here wsse. The two
    // members with wsu__ in their names override that, because WS-Security puts Created and Id in
    // the utility namespace.
    char *Username;
    struct _wsse__Password *Password;
    // In a WS-Security password digest the nonce goes into the hash as raw bytes, so this text has
    // to be base64-decoded first. It is a pointer, and NULL when the client sends none, as with a
    // plain text password.
    struct wsse__EncodedString *Nonce;
    // Kept as a string and not as time_t on purpose of the protocol: a password digest is computed
    // over the exact characters the client sent. Parsing and reformatting could change the
    // fraction or the zone suffix, and the digest would no longer match.
    char *wsu__Created;
    @char *wsu__Id;
};
// UsernameToken is the one kind of security token declared here. A Security header that carries
// some other kind still parses, but leaves this pointer NULL, so a non-NULL Security does not
// imply a user name.
struct _wsse__Security {
    struct _wsse__UsernameToken *UsernameToken;
};
// The child elements an endpoint reference may carry besides Address are not declared, so they
// cannot be read through this struct.
struct wsa5__EndpointReferenceType {
    char *Address;
};
// The struct name is fixed by gSOAP: soap->header points to a struct SOAP_ENV__Header. The same
// struct serves both directions, and a header still attached to the context when a message is sent
// is written into that message. Code that answers must therefore decide what soap->header holds by
// then, since after a request it holds the client's header.
struct SOAP_ENV__Header {
    // Declared, so a mustUnderstand Security header is understood.
    mustUnderstand struct _wsse__Security *wsse__Security;
    // The mustUnderstand qualifier affects output too: gSOAP adds the SOAP mustUnderstand
    // attribute when it writes this element, which obliges the receiver to process it or fault.
    // MessageID and ReplyTo are declared without the qualifier and go out unmarked.
    mustUnderstand char *wsa5__Action;
    mustUnderstand char *wsa5__To;
    // This and ReplyTo are NULL for a client that does not use WS-Addressing, so their absence is
    // a normal case and not an error.
    char *wsa5__MessageID;
    struct wsa5__EndpointReferenceType *wsa5__ReplyTo;
};

// ---- schema types ----

enum ns2__SetDateTimeType { ns2__SetDateTimeType__Manual, ns2__SetDateTimeType__NTP };
// gSOAP drops the type name prefix when it maps enumerators to XML, so
// ns2__FactoryDefaultType__Hard is the text Hard. Renaming the part after the last double
// underscore changes what clients see; the prefix must keep matching the enum's name.
enum ns2__FactoryDefaultType { ns2__FactoryDefaultType__Hard, ns2__FactoryDefaultType__Soft };
enum ns2__ScopeDefinition { ns2__ScopeDefinition__Fixed, ns2__ScopeDefinition__Configurable };
enum ns2__DiscoveryMode { ns2__DiscoveryMode__Discoverable, ns2__DiscoveryMode__NonDiscoverable };
// The numbers run from 0 for Administrator to 3 for Anonymous, so a smaller number stands for more
// rights. Extended, 4, does not belong to that ranking, so a comparison by magnitude needs to
// treat it apart.
enum ns2__UserLevel {
    ns2__UserLevel__Administrator,
    ns2__UserLevel__Operator,
    ns2__UserLevel__User,
    ns2__UserLevel__Anonymous,
    ns2__UserLevel__Extended
};
// All is a value of its own with number 0, not a mask of the others. Code that looks for one
// category has to test for both, for example Media (5) or All (0).
enum ns2__CapabilityCategory {
    ns2__CapabilityCategory__All,
    ns2__CapabilityCategory__Analytics,
    ns2__CapabilityCategory__Device,
    ns2__CapabilityCategory__Events,
    ns2__CapabilityCategory__Imaging,
    ns2__CapabilityCategory__Media,
    ns2__CapabilityCategory__PTZ
};
enum ns2__IPType { ns2__IPType__IPv4, ns2__IPType__IPv6 };
// Unlike ns2__IPType this has a DNS member, because an NTP server may be given by name. The two
// enums are separate types even though IPv4 and IPv6 have the same numbers in both.
enum ns2__NetworkHostType { ns2__NetworkHostType__IPv4, ns2__NetworkHostType__IPv6, ns2__NetworkHostType__DNS };
enum ns2__Duplex { ns2__Duplex__Full, ns2__Duplex__Half };
enum ns2__NetworkProtocolType { ns2__NetworkProtocolType__HTTP, ns2__NetworkProtocolType__HTTPS, ns2__NetworkProtocolType__RTSP };

// The number after a member is gSOAP's minimum occurrence count, not a default value: 1 means the
// element is required, 0 that it may be left out. Month counts from 1 and Year is the full year,
// unlike struct tm. March 2024 is Year 2024, Month 3 here but tm_year 124, tm_mon 2 there.
struct ns2__Date { int Year 1; int Month 1; int Day 1; };
// Hour, Minute and Second have the same ranges as in struct tm, so they need no offset when
// converted, in contrast to the date's Year and Month.
struct ns2__Time { int Hour 1; int Minute 1; int Second 1; };
// Elements are written in member order, and the schema puts Time before Date. Both are required
// pointers, so an answer needs two filled structs besides this one.
struct ns2__DateTime { struct ns2__Time *Time 1; struct ns2__Date *Date 1; };
// ONVIF uses the POSIX TZ notation, in which the offset is what must be added to local time to get
// UTC. The sign is thus the reverse of the usual one: CET-1 is one hour ahead of UTC.
struct ns2__TimeZone { xsd__token TZ 1; };
// The time zone and the two times are pointers with minimum 0, so NULL leaves the element out.
// UTCDateTime and LocalDateTime share a type, and nothing in the type tells them apart, so
// swapping them compiles without complaint.
struct ns2__SystemDateTime {
    enum ns2__SetDateTimeType DateTimeType 1;
    bool DaylightSavings 1;
    struct ns2__TimeZone *TimeZone 0;
    struct ns2__DateTime *UTCDateTime 0;
    struct ns2__DateTime *LocalDateTime 0;
};
// ScopeDef tells the client whether it may change the scope: Fixed ones belong to the device,
// Configurable ones can be replaced or removed where the device allows that.
struct ns2__Scope { enum ns2__ScopeDefinition ScopeDef 1; xsd__anyURI ScopeItem 1; };
// Used in both directions. Password is optional, so an answer can list accounts with the pointer
// left NULL, while a handler that creates or changes a user must expect NULL from the client.
struct ns2__User { char *Username 1; char *Password 0; enum ns2__UserLevel UserLevel 1; };

struct ns2__AnalyticsCapabilities { xsd__anyURI XAddr 1; bool RuleSupport 1; bool AnalyticsModuleSupport 1; };
// Pointers to bool give three states: NULL leaves the element out, and otherwise true or false is
// stated. The storage pointed to must still be valid when gSOAP serializes the answer, which
// happens after the handler returns.
struct ns2__NetworkCapabilities { bool *IPFilter; bool *ZeroConfiguration; bool *IPVersion6; bool *DynDNS; };
struct ns2__OnvifVersion { int Major 1; int Minor 1; };
// These flags are plain bool and required, so a flag that is not set is announced as false and
// cannot be left unstated as in ns2__NetworkCapabilities.
struct ns2__SystemCapabilities {
    bool DiscoveryResolve 1;
    bool DiscoveryBye 1;
    bool RemoteDiscovery 1;
    bool SystemBackup 1;
    bool SystemLogging 1;
    bool FirmwareUpgrade 1;
    // A __size member directly followed by a pointer is gSOAP's notation for a repeated element:
    // size 2 writes two SupportedVersions elements and no size element. The two members must stay
    // adjacent and in this order. The 1 asks for at least one entry.
    int __sizeSupportedVersions 1;
    struct ns2__OnvifVersion *SupportedVersions;
};
struct ns2__IOCapabilities { int *InputConnectors; int *RelayOutputs; };
// In a gSOAP name _x002e stands for a dot, which C identifiers cannot contain. TLS1_x002e1 is
// therefore the element TLS1.1, and X_x002e509Token is X.509Token. Spelling such names in a more
// readable way would change the element name.
struct ns2__SecurityCapabilities {
    bool TLS1_x002e1 1;
    bool TLS1_x002e2 1;
    bool OnboardKeyGeneration 1;
    bool AccessPolicyConfig 1;
    bool X_x002e509Token 1;
    bool SAMLToken 1;
    bool KerberosToken 1;
    bool RELToken 1;
};
// XAddr is the address at which the client should call the device service, so it has to be one the
// client can reach. The remaining blocks may be NULL and are then left out.
struct ns2__DeviceCapabilities {
    xsd__anyURI XAddr 1;
    struct ns2__NetworkCapabilities *Network;
    struct ns2__SystemCapabilities *System;
    struct ns2__IOCapabilities *IO;
    struct ns2__SecurityCapabilities *Security;
};
// The flags need values even when eventing is not offered. To announce no event service, leave the
// pointer to this struct NULL in ns2__Capabilities.
struct ns2__EventCapabilities {
    xsd__anyURI XAddr 1;
    bool WSSubscriptionPolicySupport 1;
    bool WSPullPointSupport 1;
    bool WSPausableSubscriptionManagerInterfaceSupport 1;
};
struct ns2__ImagingCapabilities { xsd__anyURI XAddr 1; };
// A single underscore in a gSOAP name stands for a hyphen, so a real underscore is written
// _USCORE. RTP_USCORETCP is the element RTP_TCP, and RTP_USCORERTSP_USCORETCP is RTP_RTSP_TCP.
struct ns2__RealTimeStreamingCapabilities { bool *RTPMulticast; bool *RTP_USCORETCP; bool *RTP_USCORERTSP_USCORETCP; };
// StreamingCapabilities is required although it is a pointer, so an answer that includes media
// must allocate it. The three flags inside it may still be NULL.
struct ns2__MediaCapabilities { xsd__anyURI XAddr 1; struct ns2__RealTimeStreamingCapabilities *StreamingCapabilities 1; };
struct ns2__PTZCapabilities { xsd__anyURI XAddr 1; };
// One pointer for each category except All. A category that was not asked for, or is not
// supported, is expressed by NULL, which leaves its element out of the answer.
struct ns2__Capabilities {
    struct ns2__AnalyticsCapabilities *Analytics;
    struct ns2__DeviceCapabilities *Device;
    struct ns2__EventCapabilities *Events;
    struct ns2__ImagingCapabilities *Imaging;
    struct ns2__MediaCapabilities *Media;
    struct ns2__PTZCapabilities *PTZ;
};

// Name is optional, so a device whose host name is not set can still answer with just FromDHCP.
struct ns2__HostnameInformation { bool FromDHCP 1; xsd__token Name 0; };
// Type says which of the two strings carries the address. The schema does not tie them together,
// so a reader must check the matching pointer for NULL even when Type is valid.
struct ns2__IPAddress { enum ns2__IPType Type 1; char *IPv4Address 0; char *IPv6Address 0; };
// Servers learned by DHCP and servers entered by hand go out under different element names, so the
// handler must fill the list that fits the origin. A list with size 0 writes nothing.
struct ns2__DNSInformation {
    bool FromDHCP 1;
    int __sizeSearchDomain;
    xsd__token *SearchDomain;
    int __sizeDNSFromDHCP;
    struct ns2__IPAddress *DNSFromDHCP;
    int __sizeDNSManual;
    struct ns2__IPAddress *DNSManual;
};
// Type selects among three strings. For DNS the name is in DNSname and both address pointers are
// expected to be NULL; for the IP types it is the other way round.
struct ns2__NetworkHost { enum ns2__NetworkHostType Type 1; char *IPv4Address 0; char *IPv6Address 0; xsd__token DNSname 0; };
// Same layout as the DNS answer, but with ns2__NetworkHost entries, so that a time server may be
// given by name and not just by address.
struct ns2__NTPInformation {
    bool FromDHCP 1;
    int __sizeNTPFromDHCP;
    struct ns2__NetworkHost *NTPFromDHCP;
    int __sizeNTPManual;
    struct ns2__NetworkHost *NTPManual;
};
// MTU is an int pointer so that an unknown value can be left out; a plain int would announce 0.
// HwAddress is required and needs a string.
struct ns2__NetworkInterfaceInfo { char *Name 0; char *HwAddress 1; int *MTU 0; };
// The schema counts Speed in megabits per second, so fast Ethernet is 100.
struct ns2__NetworkInterfaceConnectionSetting { bool AutoNegotiation 1; int Speed 1; enum ns2__Duplex Duplex 1; };
// AdminSettings is what was configured and OperSettings what the link is running with. They may
// differ, for example when autonegotiation ended below the configured speed, and both are
// required. InterfaceType uses the IANA numbers, in which 6 is Ethernet.
struct ns2__NetworkInterfaceLink {
    struct ns2__NetworkInterfaceConnectionSetting *AdminSettings 1;
    struct ns2__NetworkInterfaceConnectionSetting *OperSettings 1;
    int InterfaceType 1;
};
// PrefixLength counts leading one bits of the netmask: 24 stands for 255.255.255.0. Code that
// talks to interfaces expecting a dotted mask has to convert in both directions.
struct ns2__PrefixedIPv4Address { char *Address 1; int PrefixLength 1; };
// DHCP comes last because the schema's sequence puts it after the address elements, and gSOAP
// writes members in declaration order. An address obtained by DHCP goes into FromDHCP, a
// configured one into the Manual list.
struct ns2__IPv4Configuration {
    int __sizeManual;
    struct ns2__PrefixedIPv4Address *Manual;
    struct ns2__PrefixedIPv4Address *LinkLocal 0;
    struct ns2__PrefixedIPv4Address *FromDHCP 0;
    bool DHCP 1;
};
struct ns2__IPv4NetworkInterface { bool Enabled 1; struct ns2__IPv4Configuration *Config 1; };
// The token attribute identifies the interface in later calls: a client sends it back as
// InterfaceToken in SetNetworkInterfaces, so it has to be the same string from one answer to the
// next.
struct ns2__NetworkInterface {
    @char *token 1;
    bool Enabled 1;
    struct ns2__NetworkInterfaceInfo *Info 0;
    struct ns2__NetworkInterfaceLink *Link 0;
    struct ns2__IPv4NetworkInterface *IPv4 0;
};
// The writing counterpart of ns2__IPv4Configuration. The flags are pointers here, so the handler
// can tell a client that switches DHCP off (false) from one that does not mention it (NULL).
struct ns2__IPv4NetworkInterfaceSetConfiguration {
    bool *Enabled 0;
    int __sizeManual;
    struct ns2__PrefixedIPv4Address *Manual;
    bool *DHCP 0;
};
// Every member may be NULL, which means that the client did not send it. A handler has to test
// each pointer before use and should not read NULL as false or 0.
struct ns2__NetworkInterfaceSetConfiguration {
    bool *Enabled 0;
    struct ns2__NetworkInterfaceConnectionSetting *Link 0;
    int *MTU 0;
    struct ns2__IPv4NetworkInterfaceSetConfiguration *IPv4 0;
};
// A protocol may listen on several ports, hence the repeated Port element, an array of plain int.
// Enabled is required, so a protocol that is switched off can be listed as such together with its
// ports.
struct ns2__NetworkProtocol {
    enum ns2__NetworkProtocolType Name 1;
    bool Enabled 1;
    int __sizePort 1;
    int *Port;
};
// char ** with a size member is a repeated element of plain text: two gateways give two
// IPv4Address elements. The array holds pointers, and each string needs storage of its own.
struct ns2__NetworkGateway {
    int __sizeIPv4Address;
    char **IPv4Address;
    int __sizeIPv6Address;
    char **IPv6Address;
};

// ---- requests and responses of the operations the device serves ----

struct _ns1__GetDeviceInformation { };
// gSOAP serializes an answer after the handler has returned. Strings put here must therefore live
// longer than the handler's stack frame: literals, static data, or memory from soap_malloc, which
// is released with the context at soap_end.
struct _ns1__GetDeviceInformationResponse {
    char *Manufacturer 1;
    char *Model 1;
    char *FirmwareVersion 1;
    char *SerialNumber 1;
    char *HardwareId 1;
};
// Time zone and time are optional, since a client that selects NTP has no need to send a time.
// With Manual, the handler still has to check UTCDateTime, and the Time and Date pointers inside
// it, before following them.
struct _ns1__SetSystemDateAndTime {
    enum ns2__SetDateTimeType DateTimeType 1;
    bool DaylightSavings 1;
    struct ns2__TimeZone *TimeZone 0;
    struct ns2__DateTime *UTCDateTime 0;
};
struct _ns1__SetSystemDateAndTimeResponse { };
struct _ns1__GetSystemDateAndTime { };
// The answer holds a pointer to a nested struct, so the handler has to allocate three levels for a
// full time: ns2__SystemDateTime, ns2__DateTime, then its Time and Date.
struct _ns1__GetSystemDateAndTimeResponse { struct ns2__SystemDateTime *SystemDateAndTime 1; };
struct _ns1__SetSystemFactoryDefault { enum ns2__FactoryDefaultType FactoryDefault 1; };
struct _ns1__SetSystemFactoryDefaultResponse { };
struct _ns1__SystemReboot { };
struct _ns1__SystemRebootResponse { char *Message 1; };
struct _ns1__GetScopes { };
// Scopes is one contiguous array of ns2__Scope structs, not an array of pointers, so it is
// allocated as count times the struct size. The count must match the entries really filled.
struct _ns1__GetScopesResponse { int __sizeScopes 1; struct ns2__Scope *Scopes; };
struct _ns1__GetDiscoveryMode { };
struct _ns1__GetDiscoveryModeResponse { enum ns2__DiscoveryMode DiscoveryMode 1; };
struct _ns1__SetDiscoveryMode { enum ns2__DiscoveryMode DiscoveryMode 1; };
struct _ns1__SetDiscoveryModeResponse { };
struct _ns1__GetUsers { };
struct _ns1__GetUsersResponse { int __sizeUser; struct ns2__User *User; };
// One request may carry several users, so a handler that rejects one of them has to decide what
// happens to those before it in the array. Checking the whole list before changing anything avoids
// a half-applied request.
struct _ns1__CreateUsers { int __sizeUser 1; struct ns2__User *User; };
struct _ns1__CreateUsersResponse { };
// Accounts are named by bare strings, not by ns2__User structs. The elements arrive in the order
// the client wrote them, and nothing here removes duplicates.
struct _ns1__DeleteUsers { int __sizeUsername 1; char **Username; };
struct _ns1__DeleteUsersResponse { };
// Despite the singular name the request takes a list. Password may be NULL in an entry, which is
// different from an empty string that the client did send.
struct _ns1__SetUser { int __sizeUser 1; struct ns2__User *User; };
struct _ns1__SetUserResponse { };
struct _ns1__GetWsdlUrl { };
struct _ns1__GetWsdlUrlResponse { xsd__anyURI WsdlUrl 1; };
// Category has no minimum, so an empty request is valid and arrives as __sizeCategory 0, not as an
// entry with the value All. ONVIF treats both alike, so the handler has to cover the two cases.
struct _ns1__GetCapabilities { int __sizeCategory; enum ns2__CapabilityCategory *Category; };
struct _ns1__GetCapabilitiesResponse { struct ns2__Capabilities *Capabilities 1; };
struct _ns1__GetHostname { };
struct _ns1__GetHostnameResponse { struct ns2__HostnameInformation *HostnameInformation 1; };
struct _ns1__SetHostname { xsd__token Name 1; };
struct _ns1__SetHostnameResponse { };
struct _ns1__GetDNS { };
struct _ns1__GetDNSResponse { struct ns2__DNSInformation *DNSInformation 1; };
// The search domains and the servers are separate lists and either may be empty. There is no list
// for servers obtained by DHCP, because those are not for the client to set.
struct _ns1__SetDNS {
    bool FromDHCP 1;
    int __sizeSearchDomain;
    xsd__token *SearchDomain;
    int __sizeDNSManual;
    struct ns2__IPAddress *DNSManual;
};
struct _ns1__SetDNSResponse { };
struct _ns1__GetNTP { };
struct _ns1__GetNTPResponse { struct ns2__NTPInformation *NTPInformation 1; };
// FromDHCP is required but the list is not, so true with no servers is a complete request. False
// with size 0 is also accepted by the parser and reaches the handler.
struct _ns1__SetNTP { bool FromDHCP 1; int __sizeNTPManual; struct ns2__NetworkHost *NTPManual; };
struct _ns1__SetNTPResponse { };
struct _ns1__GetNetworkInterfaces { };
struct _ns1__GetNetworkInterfacesResponse { int __sizeNetworkInterfaces 1; struct ns2__NetworkInterface *NetworkInterfaces; };
// InterfaceToken picks the interface by the token that GetNetworkInterfaces gave out. It is text
// from the client, so it may match no interface at all.
struct _ns1__SetNetworkInterfaces {
    char *InterfaceToken 1;
    struct ns2__NetworkInterfaceSetConfiguration *NetworkInterface 1;
};
// The flag tells the client whether the new settings are already in force (false) or wait for a
// restart (true), so it must reflect what the handler did.
struct _ns1__SetNetworkInterfacesResponse { bool RebootNeeded 1; };
struct _ns1__GetNetworkProtocols { };
struct _ns1__GetNetworkProtocolsResponse { int __sizeNetworkProtocols; struct ns2__NetworkProtocol *NetworkProtocols; };
// Clients may send a subset of the protocols. What is missing from the list was not mentioned,
// which is not the same as an entry with Enabled false.
struct _ns1__SetNetworkProtocols { int __sizeNetworkProtocols 1; struct ns2__NetworkProtocol *NetworkProtocols; };
struct _ns1__SetNetworkProtocolsResponse { };
struct _ns1__GetNetworkDefaultGateway { };
struct _ns1__GetNetworkDefaultGatewayResponse { struct ns2__NetworkGateway *NetworkGateway 1; };
// Repeats the members of ns2__NetworkGateway directly, because the schema puts the address
// elements straight into the request with no element around them.
struct _ns1__SetNetworkDefaultGateway {
    int __sizeIPv4Address;
    char **IPv4Address;
    int __sizeIPv6Address;
    char **IPv6Address;
};
struct _ns1__SetNetworkDefaultGatewayResponse { };

// ---- requests and responses of the operations the device refuses ----

struct _ns1__UpgradeSystemFirmware { };
// Each prototype below names a request and a response type, so a refused operation needs both
// structs even though they are empty. To serve one of these operations, declare its members here
// first: until then its handler has nothing to read and no field to answer with.
struct _ns1__UpgradeSystemFirmwareResponse { };
struct _ns1__RestoreSystem { };
struct _ns1__RestoreSystemResponse { };
struct _ns1__GetSystemBackup { };
struct _ns1__GetSystemBackupResponse { };
struct _ns1__GetSystemLog { };
struct _ns1__GetSystemLogResponse { };
struct _ns1__GetSystemSupportInformation { };
struct _ns1__GetSystemSupportInformationResponse { };
struct _ns1__SetScopes { };
struct _ns1__SetScopesResponse { };
struct _ns1__AddScopes { };
struct _ns1__AddScopesResponse { };
struct _ns1__RemoveScopes { };
struct _ns1__RemoveScopesResponse { };
struct _ns1__GetRemoteDiscoveryMode { };
struct _ns1__GetRemoteDiscoveryModeResponse { };
struct _ns1__SetRemoteDiscoveryMode { };
struct _ns1__SetRemoteDiscoveryModeResponse { };
struct _ns1__GetDPAddresses { };
// The answer has no members, so returning success from such an operation would send an empty
// response element, which a client could take for a valid result. A refusal has to be reported
// through the handler's return code.
struct _ns1__GetDPAddressesResponse { };
struct _ns1__SetDPAddresses { };
struct _ns1__SetDPAddressesResponse { };
struct _ns1__GetDynamicDNS { };
struct _ns1__GetDynamicDNSResponse { };
struct _ns1__SetDynamicDNS { };
struct _ns1__SetDynamicDNSResponse { };
struct _ns1__GetZeroConfiguration { };
struct _ns1__GetZeroConfigurationResponse { };
struct _ns1__SetZeroConfiguration { };
struct _ns1__SetZeroConfigurationResponse { };
struct _ns1__GetIPAddressFilter { };
struct _ns1__GetIPAddressFilterResponse { };
struct _ns1__SetIPAddressFilter { };
struct _ns1__SetIPAddressFilterResponse { };
struct _ns1__AddIPAddressFilter { };
struct _ns1__AddIPAddressFilterResponse { };
struct _ns1__RemoveIPAddressFilter { };
struct _ns1__RemoveIPAddressFilterResponse { };
struct _ns1__GetAccessPolicy { };
struct _ns1__GetAccessPolicyResponse { };
struct _ns1__SetAccessPolicy { };
struct _ns1__SetAccessPolicyResponse { };
struct _ns1__CreateCertificate { };
struct _ns1__CreateCertificateResponse { };
struct _ns1__GetCertificates { };
struct _ns1__GetCertificatesResponse { };
struct _ns1__GetCertificatesStatus { };
struct _ns1__GetCertificatesStatusResponse { };
struct _ns1__SetCertificatesStatus { };
struct _ns1__SetCertificatesStatusResponse { };
struct _ns1__DeleteCertificates { };
struct _ns1__DeleteCertificatesResponse { };
struct _ns1__GetPkcs10Request { };
struct _ns1__GetPkcs10RequestResponse { };
struct _ns1__LoadCertificates { };
struct _ns1__LoadCertificatesResponse { };
struct _ns1__GetClientCertificateMode { };
struct _ns1__GetClientCertificateModeResponse { };
struct _ns1__SetClientCertificateMode { };
struct _ns1__SetClientCertificateModeResponse { };
struct _ns1__GetRelayOutputs { };
struct _ns1__GetRelayOutputsResponse { };
struct _ns1__SetRelayOutputSettings { };
struct _ns1__SetRelayOutputSettingsResponse { };
struct _ns1__SetRelayOutputState { };
struct _ns1__SetRelayOutputStateResponse { };
// ---- media: schema types ----

enum ns2__VideoEncoding { ns2__VideoEncoding__JPEG, ns2__VideoEncoding__MPEG4, ns2__VideoEncoding__H264 };
// G711, G726 and AAC are the schema's names for the codecs. The RTP payload type is not part of
// this enum and has to be chosen elsewhere.
enum ns2__AudioEncoding { ns2__AudioEncoding__G711, ns2__AudioEncoding__G726, ns2__AudioEncoding__AAC };
enum ns2__H264Profile {
    ns2__H264Profile__Baseline,
    ns2__H264Profile__Main,
    ns2__H264Profile__Extended,
    ns2__H264Profile__High
};

// The four values are attributes with lower-case names, unlike the elements Width and Height of
// ns2__VideoResolution. XML names are case-sensitive, so the two styles must not be unified.
struct ns2__IntRectangle { @int x 1; @int y 1; @int width 1; @int height 1; };
struct ns2__IntRange { int Min 1; int Max 1; };
// Written as a parent element with one Items child per number, not as one space-separated text.
// Size 3 gives three Items elements.
struct ns2__IntList { int __sizeItems; int *Items; };
struct ns2__VideoResolution { int Width 1; int Height 1; };
// Pointers to float, so that a setting the device cannot report is left out and not shown as 0,
// which would be a real level.
struct ns2__ImagingSettings { float *Brightness 0; float *ColorSaturation 0; float *Contrast 0; };
struct ns2__VideoSource {
    @char *token 1;
    float Framerate 1;
    struct ns2__VideoResolution *Resolution 1;
    struct ns2__ImagingSettings *Imaging 0;
};
struct ns2__AudioSource { @char *token 1; int Channels 1; };
// Two different tokens: the attribute names this configuration, while SourceToken refers to an
// ns2__VideoSource by that struct's token. Mixing them up compiles, since both are char *.
struct ns2__VideoSourceConfiguration {
    @char *token 1;
    char *Name 1;
    int UseCount 1;
    char *SourceToken 1;
    struct ns2__IntRectangle *Bounds 1;
};
// EncodingInterval thins out the frames: with FrameRateLimit 30 and EncodingInterval 2, each
// second frame is coded and 15 per second result. The schema gives BitrateLimit in kilobits per
// second.
struct ns2__VideoRateControl { int FrameRateLimit 1; int EncodingInterval 1; int BitrateLimit 1; };
// GovLength is the distance between I-frames counted in frames, not in time: 50 at 25 frames per
// second gives one I-frame every 2 seconds.
struct ns2__H264Configuration { int GovLength 1; enum ns2__H264Profile H264Profile 1; };
// The block is required in both encoder configurations, so it has to be filled even where
// multicast is not used; Port and TTL are plain ints and go out with whatever value they hold.
struct ns2__MulticastConfiguration {
    struct ns2__IPAddress *Address 1;
    int Port 1;
    int TTL 1;
    bool AutoStart 1;
};
// RateControl and H264 may be NULL, the latter typically when Encoding is JPEG or MPEG4. The same
// struct comes back from the client in SetVideoEncoderConfiguration, so a handler must check them,
// and Resolution too, before following them.
struct ns2__VideoEncoderConfiguration {
    @char *token 1;
    char *Name 1;
    int UseCount 1;
    enum ns2__VideoEncoding Encoding 1;
    struct ns2__VideoResolution *Resolution 1;
    float Quality 1;
    struct ns2__VideoRateControl *RateControl 0;
    struct ns2__H264Configuration *H264 0;
    struct ns2__MulticastConfiguration *Multicast 1;
    xsd__duration SessionTimeout 1;
};
struct ns2__AudioSourceConfiguration { @char *token 1; char *Name 1; int UseCount 1; char *SourceToken 1; };
// The schema gives Bitrate in kilobits per second and SampleRate in kilohertz. G.711 with 8000
// samples of 8 bits a second is thus SampleRate 8 and Bitrate 64, not 8000 and 64000.
struct ns2__AudioEncoderConfiguration {
    @char *token 1;
    char *Name 1;
    int UseCount 1;
    enum ns2__AudioEncoding Encoding 1;
    int Bitrate 1;
    int SampleRate 1;
    struct ns2__MulticastConfiguration *Multicast 1;
    xsd__duration SessionTimeout 1;
};
// A profile ties configurations together, and any of them may be missing: a NULL pointer means
// that the profile has no such part. The Add and Remove operations of the media service change
// which ones are present, so code walking a profile cannot assume, say, audio.
struct ns2__Profile {
    @char *token 1;
    // A value and not a pointer, so on input a missing attribute cannot be told from false.
    @bool fixed 0;
    char *Name 1;
    struct ns2__VideoSourceConfiguration *VideoSourceConfiguration 0;
    struct ns2__AudioSourceConfiguration *AudioSourceConfiguration 0;
    struct ns2__VideoEncoderConfiguration *VideoEncoderConfiguration 0;
    struct ns2__AudioEncoderConfiguration *AudioEncoderConfiguration 0;
    // The struct is defined further down, among the PTZ types. A pointer to a type not yet
    // complete is allowed; a member by value would require moving the definition up.
    struct ns2__PTZConfiguration *PTZConfiguration 0;
};
// Holds the limits for an ns2__IntRectangle, but as nested elements where the rectangle uses
// attributes. Four separate ns2__IntRange structs are needed, one behind each pointer.
struct ns2__IntRectangleRange {
    struct ns2__IntRange *XRange 1;
    struct ns2__IntRange *YRange 1;
    struct ns2__IntRange *WidthRange 1;
    struct ns2__IntRange *HeightRange 1;
};
struct ns2__VideoSourceConfigurationOptions {
    struct ns2__IntRectangleRange *BoundsRange 1;
    int __sizeVideoSourceTokensAvailable 1;
    char **VideoSourceTokensAvailable;
};
// Lists what a client may choose for JPEG. The resolutions are discrete choices, whereas frame
// rate and interval are ranges in which both ends are allowed.
struct ns2__JpegOptions {
    int __sizeResolutionsAvailable 1;
    struct ns2__VideoResolution *ResolutionsAvailable;
    struct ns2__IntRange *FrameRateRange 1;
    struct ns2__IntRange *EncodingIntervalRange 1;
};
// Matches ns2__JpegOptions except for GovLengthRange, placed between the resolutions and the frame
// rate because the schema orders them so, and the list of profiles at the end. The similar layout
// does not make the two structs interchangeable.
struct ns2__H264Options {
    int __sizeResolutionsAvailable 1;
    struct ns2__VideoResolution *ResolutionsAvailable;
    struct ns2__IntRange *GovLengthRange 1;
    struct ns2__IntRange *FrameRateRange 1;
    struct ns2__IntRange *EncodingIntervalRange 1;
    int __sizeH264ProfilesSupported 1;
    enum ns2__H264Profile *H264ProfilesSupported;
};
// A NULL codec block tells the client that the codec is not offered. QualityRange is outside the
// blocks because it applies to each of them.
struct ns2__VideoEncoderConfigurationOptions {
    struct ns2__IntRange *QualityRange 1;
    struct ns2__JpegOptions *JPEG 0;
    struct ns2__H264Options *H264 0;
};
struct ns2__AudioSourceConfigurationOptions { int __sizeInputTokensAvailable 1; char **InputTokensAvailable; };
// One entry describes one codec with the bit rates and sample rates it allows. The lists are in
// the same units as ns2__AudioEncoderConfiguration, so G.711 lists 64 and 8.
struct ns2__AudioEncoderConfigurationOption {
    enum ns2__AudioEncoding Encoding 1;
    struct ns2__IntList *BitrateList 1;
    struct ns2__IntList *SampleRateList 1;
};
struct ns2__AudioEncoderConfigurationOptions { int __sizeOptions; struct ns2__AudioEncoderConfigurationOption *Options; };
struct ns2__PTZStatusFilterOptions { bool PanTiltStatusSupported 1; bool ZoomStatusSupported 1; };
struct ns2__MetadataConfigurationOptions { struct ns2__PTZStatusFilterOptions *PTZStatusFilterOptions 1; };
// Timeout is a duration string, not a number of seconds, and the two flags tell the client when it
// has to ask for a new URI.
struct ns2__MediaUri {
    xsd__anyURI Uri 1;
    bool InvalidAfterConnect 1;
    bool InvalidAfterReboot 1;
    xsd__duration Timeout 1;
};

// ---- media: requests and responses (what a request carries beyond these is skipped) ----

struct _med__GetVideoSources { };
struct _med__GetVideoSourcesResponse { int __sizeVideoSources; struct ns2__VideoSource *VideoSources; };
struct _med__GetAudioSources { };
struct _med__GetAudioSourcesResponse { int __sizeAudioSources; struct ns2__AudioSource *AudioSources; };
// The client may propose a token. When Token is NULL the device has to make one up, and a proposed
// one may collide with an existing profile, so it needs a check.
struct _med__CreateProfile { char *Name 1; char *Token 0; };
struct _med__CreateProfileResponse { struct ns2__Profile *Profile 1; };
struct _med__GetProfile { char *ProfileToken 1; };
struct _med__GetProfileResponse { struct ns2__Profile *Profile 1; };
struct _med__GetProfiles { };
// Profiles is one block of structs. soap_malloc does not clear memory, so zero the block before
// filling it: gSOAP follows any pointer that is not NULL, and an unset optional configuration
// would otherwise be garbage.
struct _med__GetProfilesResponse { int __sizeProfiles; struct ns2__Profile *Profiles; };
// Both strings are references to things that must already exist: a profile and a configuration.
// Either may be unknown, so the handler can fail for two different reasons.
struct _med__AddVideoEncoderConfiguration { char *ProfileToken 1; char *ConfigurationToken 1; };
struct _med__AddVideoEncoderConfigurationResponse { };
struct _med__AddVideoSourceConfiguration { char *ProfileToken 1; char *ConfigurationToken 1; };
struct _med__AddVideoSourceConfigurationResponse { };
struct _med__AddAudioEncoderConfiguration { char *ProfileToken 1; char *ConfigurationToken 1; };
struct _med__AddAudioEncoderConfigurationResponse { };
struct _med__AddAudioSourceConfiguration { char *ProfileToken 1; char *ConfigurationToken 1; };
struct _med__AddAudioSourceConfigurationResponse { };
struct _med__AddPTZConfiguration { };
struct _med__AddPTZConfigurationResponse { };
struct _med__AddVideoAnalyticsConfiguration { };
struct _med__AddVideoAnalyticsConfigurationResponse { };
struct _med__AddMetadataConfiguration { };
struct _med__AddMetadataConfigurationResponse { };
// No configuration token is needed, because a profile has at most one configuration of this kind,
// a single pointer in ns2__Profile.
struct _med__RemoveVideoEncoderConfiguration { char *ProfileToken 1; };
struct _med__RemoveVideoEncoderConfigurationResponse { };
struct _med__RemoveVideoSourceConfiguration { char *ProfileToken 1; };
struct _med__RemoveVideoSourceConfigurationResponse { };
struct _med__RemoveAudioEncoderConfiguration { char *ProfileToken 1; };
struct _med__RemoveAudioEncoderConfigurationResponse { };
struct _med__RemoveAudioSourceConfiguration { char *ProfileToken 1; };
struct _med__RemoveAudioSourceConfigurationResponse { };
struct _med__RemovePTZConfiguration { };
struct _med__RemovePTZConfigurationResponse { };
struct _med__RemoveVideoAnalyticsConfiguration { };
struct _med__RemoveVideoAnalyticsConfigurationResponse { };
struct _med__RemoveMetadataConfiguration { };
struct _med__RemoveMetadataConfigurationResponse { };
struct _med__DeleteProfile { char *ProfileToken 1; };
struct _med__DeleteProfileResponse { };
struct _med__GetVideoSourceConfigurations { };
// Returns full configuration structs, the same type that a single GetVideoSourceConfiguration
// answers with, so both handlers can share the code that fills one entry.
struct _med__GetVideoSourceConfigurationsResponse { int __sizeConfigurations; struct ns2__VideoSourceConfiguration *Configurations; };
struct _med__GetVideoEncoderConfigurations { };
struct _med__GetVideoEncoderConfigurationsResponse { int __sizeConfigurations; struct ns2__VideoEncoderConfiguration *Configurations; };
struct _med__GetAudioSourceConfigurations { };
struct _med__GetAudioSourceConfigurationsResponse { int __sizeConfigurations; struct ns2__AudioSourceConfiguration *Configurations; };
struct _med__GetAudioEncoderConfigurations { };
struct _med__GetAudioEncoderConfigurationsResponse { int __sizeConfigurations; struct ns2__AudioEncoderConfiguration *Configurations; };
struct _med__GetVideoAnalyticsConfigurations { };
struct _med__GetVideoAnalyticsConfigurationsResponse { };
struct _med__GetMetadataConfigurations { };
struct _med__GetMetadataConfigurationsResponse { };
struct _med__GetVideoSourceConfiguration { char *ConfigurationToken 1; };
struct _med__GetVideoSourceConfigurationResponse { struct ns2__VideoSourceConfiguration *Configuration 1; };
struct _med__GetVideoEncoderConfiguration { char *ConfigurationToken 1; };
struct _med__GetVideoEncoderConfigurationResponse { struct ns2__VideoEncoderConfiguration *Configuration 1; };
struct _med__GetAudioSourceConfiguration { char *ConfigurationToken 1; };
struct _med__GetAudioSourceConfigurationResponse { struct ns2__AudioSourceConfiguration *Configuration 1; };
struct _med__GetAudioEncoderConfiguration { char *ConfigurationToken 1; };
struct _med__GetAudioEncoderConfigurationResponse { struct ns2__AudioEncoderConfiguration *Configuration 1; };
struct _med__GetVideoAnalyticsConfiguration { };
struct _med__GetVideoAnalyticsConfigurationResponse { };
struct _med__GetMetadataConfiguration { char *ConfigurationToken 1; };
// Empty although the request carries a token: the token can be examined, but no configuration can
// be returned through this type.
struct _med__GetMetadataConfigurationResponse { };
struct _med__GetCompatibleVideoEncoderConfigurations { char *ProfileToken 1; };
// Takes a profile token and answers with the same list type as GetVideoEncoderConfigurations. Size
// 0 is a valid answer and says that nothing fits the profile.
struct _med__GetCompatibleVideoEncoderConfigurationsResponse { int __sizeConfigurations; struct ns2__VideoEncoderConfiguration *Configurations; };
struct _med__GetCompatibleVideoSourceConfigurations { char *ProfileToken 1; };
struct _med__GetCompatibleVideoSourceConfigurationsResponse { int __sizeConfigurations; struct ns2__VideoSourceConfiguration *Configurations; };
struct _med__GetCompatibleAudioEncoderConfigurations { char *ProfileToken 1; };
struct _med__GetCompatibleAudioEncoderConfigurationsResponse { int __sizeConfigurations; struct ns2__AudioEncoderConfiguration *Configurations; };
struct _med__GetCompatibleAudioSourceConfigurations { char *ProfileToken 1; };
struct _med__GetCompatibleAudioSourceConfigurationsResponse { int __sizeConfigurations; struct ns2__AudioSourceConfiguration *Configurations; };
struct _med__GetCompatibleVideoAnalyticsConfigurations { };
struct _med__GetCompatibleVideoAnalyticsConfigurationsResponse { };
struct _med__GetCompatibleMetadataConfigurations { char *ProfileToken 1; };
struct _med__GetCompatibleMetadataConfigurationsResponse { };
struct _med__SetVideoSourceConfiguration { struct ns2__VideoSourceConfiguration *Configuration 1; };
struct _med__SetVideoSourceConfigurationResponse { };
// The client sends a whole configuration, and the token attribute inside it says which one to
// change; there is no separate token element. What else the request carries, such as
// ForcePersistence, is skipped.
struct _med__SetVideoEncoderConfiguration { struct ns2__VideoEncoderConfiguration *Configuration 1; };
struct _med__SetVideoEncoderConfigurationResponse { };
struct _med__SetAudioSourceConfiguration { };
struct _med__SetAudioSourceConfigurationResponse { };
struct _med__SetAudioEncoderConfiguration { struct ns2__AudioEncoderConfiguration *Configuration 1; };
struct _med__SetAudioEncoderConfigurationResponse { };
struct _med__SetVideoAnalyticsConfiguration { };
struct _med__SetVideoAnalyticsConfigurationResponse { };
struct _med__SetMetadataConfiguration { };
struct _med__SetMetadataConfigurationResponse { };
// Both tokens are optional, so four combinations reach the handler. With neither, the question is
// about the device in general; with one or both, a token that is unknown is a different case from
// one that is NULL.
struct _med__GetVideoSourceConfigurationOptions { char *ConfigurationToken 0; char *ProfileToken 0; };
struct _med__GetVideoSourceConfigurationOptionsResponse { struct ns2__VideoSourceConfigurationOptions *Options 1; };
struct _med__GetVideoEncoderConfigurationOptions { char *ConfigurationToken 0; char *ProfileToken 0; };
struct _med__GetVideoEncoderConfigurationOptionsResponse { struct ns2__VideoEncoderConfigurationOptions *Options 1; };
struct _med__GetAudioSourceConfigurationOptions { char *ConfigurationToken 0; char *ProfileToken 0; };
struct _med__GetAudioSourceConfigurationOptionsResponse { struct ns2__AudioSourceConfigurationOptions *Options 1; };
struct _med__GetAudioEncoderConfigurationOptions { char *ConfigurationToken 0; char *ProfileToken 0; };
struct _med__GetAudioEncoderConfigurationOptionsResponse { struct ns2__AudioEncoderConfigurationOptions *Options 1; };
struct _med__GetMetadataConfigurationOptions { char *ConfigurationToken 0; char *ProfileToken 0; };
struct _med__GetMetadataConfigurationOptionsResponse { struct ns2__MetadataConfigurationOptions *Options 1; };
struct _med__GetGuaranteedNumberOfVideoEncoderInstances { char *ConfigurationToken 1; };
// The per-codec counts are pointers, so NULL leaves a codec unmentioned while a pointer to 0
// states that no instance is guaranteed. TotalNumber is required.
struct _med__GetGuaranteedNumberOfVideoEncoderInstancesResponse { int TotalNumber 1; int *JPEG 0; int *H264 0; int *MPEG4 0; };
// "RTP-Unicast" / "RTP-Multicast" (a single '_' stands for '-').
enum ns2__StreamType { ns2__StreamType__RTP_Unicast, ns2__StreamType__RTP_Multicast };
// Here the enumerators have no underscore in the value part, so they appear as written: UDP, TCP,
// RTSP, HTTP.
enum ns2__TransportProtocol {
    ns2__TransportProtocol__UDP,
    ns2__TransportProtocol__TCP,
    ns2__TransportProtocol__RTSP,
    ns2__TransportProtocol__HTTP
};
// Refers to itself, which works only through a pointer. Tunnel is NULL for an ordinary transport,
// and code that follows the chain should stop at NULL and not assume a depth.
struct ns2__Transport { enum ns2__TransportProtocol Protocol 1; struct ns2__Transport *Tunnel 0; };
struct ns2__StreamSetup { enum ns2__StreamType Stream 1; struct ns2__Transport *Transport 1; };
// StreamSetup may be missing altogether, in which case stream type and protocol are unknown and
// the handler needs a default. Test it first, then Transport inside it.
struct _med__GetStreamUri { struct ns2__StreamSetup *StreamSetup 0; char *ProfileToken 1; };
struct _med__GetStreamUriResponse { struct ns2__MediaUri *MediaUri 1; };
struct _med__StartMulticastStreaming { };
struct _med__StartMulticastStreamingResponse { };
struct _med__StopMulticastStreaming { };
struct _med__StopMulticastStreamingResponse { };
// Asks for a point at which a decoder can start, for video an I-frame. It names a profile and not
// an encoder, so the handler has to get from the one to the other.
struct _med__SetSynchronizationPoint { char *ProfileToken 1; };
struct _med__SetSynchronizationPointResponse { };
struct _med__GetSnapshotUri { };
struct _med__GetSnapshotUriResponse { };
struct _tptz__GetConfigurations { };
// ---- PTZ schema types ----


enum ns2__MoveStatus { ns2__MoveStatus__IDLE, ns2__MoveStatus__MOVING, ns2__MoveStatus__UNKNOWN };

struct ns2__FloatRange { float Min 1; float Max 1; };
// The limits are duration strings. Comparing them as text gives wrong results, for instance PT10S
// sorts before PT5S, so convert both to numbers first.
struct ns2__DurationRange { xsd__duration Min 1; xsd__duration Max 1; };
// The coordinates are attributes and required; space is a URI naming the coordinate system. When
// it is NULL, the default space of the PTZ configuration applies.
struct ns2__Vector2D { @float x 1; @float y 1; @xsd__anyURI space 0; };
struct ns2__Vector1D { @float x 1; @xsd__anyURI space 0; };
// A NULL axis group means that it is not addressed: a move with just Zoom set must leave pan and
// tilt alone, which differs from sending them as 0.
struct ns2__PTZVector { struct ns2__Vector2D *PanTilt 0; struct ns2__Vector1D *Zoom 0; };
// Same members as ns2__PTZVector but a type of its own, since the schema distinguishes positions
// from speeds. In ContinuousMove the sign gives the direction, so negative values are normal.
struct ns2__PTZSpeed { struct ns2__Vector2D *PanTilt 0; struct ns2__Vector1D *Zoom 0; };
struct ns2__Space2DDescription { xsd__anyURI URI 1; struct ns2__FloatRange *XRange 1; struct ns2__FloatRange *YRange 1; };
struct ns2__Space1DDescription { xsd__anyURI URI 1; struct ns2__FloatRange *XRange 1; };
struct ns2__PanTiltLimits { struct ns2__Space2DDescription *Range 1; };
struct ns2__ZoomLimits { struct ns2__Space1DDescription *Range 1; };
// Pan/tilt spaces are two-dimensional and zoom spaces one-dimensional, with one exception:
// PanTiltSpeedSpace has a single range, because a speed there is one magnitude for both axes.
// ContinuousPanTiltVelocitySpace does have two.
struct ns2__PTZSpaces {
    int __sizeAbsolutePanTiltPositionSpace;
    struct ns2__Space2DDescription *AbsolutePanTiltPositionSpace;
    int __sizeAbsoluteZoomPositionSpace;
    struct ns2__Space1DDescription *AbsoluteZoomPositionSpace;
    int __sizeRelativePanTiltTranslationSpace;
    struct ns2__Space2DDescription *RelativePanTiltTranslationSpace;
    int __sizeRelativeZoomTranslationSpace;
    struct ns2__Space1DDescription *RelativeZoomTranslationSpace;
    int __sizeContinuousPanTiltVelocitySpace;
    struct ns2__Space2DDescription *ContinuousPanTiltVelocitySpace;
    int __sizeContinuousZoomVelocitySpace;
    struct ns2__Space1DDescription *ContinuousZoomVelocitySpace;
    int __sizePanTiltSpeedSpace;
    struct ns2__Space1DDescription *PanTiltSpeedSpace;
    int __sizeZoomSpeedSpace;
    struct ns2__Space1DDescription *ZoomSpeedSpace;
};
struct ns2__PTZConfiguration {
    char *Name 1;
    int UseCount 1;
    char *NodeToken 1;
    // The spelling Pant is that of the ONVIF schema, and the member name becomes the element name.
    // Correcting it would make clients miss the element.
    xsd__anyURI DefaultAbsolutePantTiltPositionSpace 0;
    xsd__anyURI DefaultAbsoluteZoomPositionSpace 0;
    xsd__anyURI DefaultRelativePanTiltTranslationSpace 0;
    xsd__anyURI DefaultRelativeZoomTranslationSpace 0;
    xsd__anyURI DefaultContinuousPanTiltVelocitySpace 0;
    xsd__anyURI DefaultContinuousZoomVelocitySpace 0;
    struct ns2__PTZSpeed *DefaultPTZSpeed 0;
    // The time after which a continuous move ends when the request has no Timeout, again as a
    // duration string.
    xsd__duration DefaultPTZTimeout 0;
    struct ns2__PanTiltLimits *PanTiltLimits 0;
    struct ns2__ZoomLimits *ZoomLimits 0;
    // Attributes are written in the opening tag, so their place among the members does not affect
    // the order of the child elements.
    @char *token 1;
};
struct ns2__PTZConfigurationOptions {
    struct ns2__PTZSpaces *Spaces 1;
    struct ns2__DurationRange *PTZTimeout 1;
};
// NodeToken of a PTZ configuration refers to the token here. MaximumNumberOfPresets and
// HomeSupported announce limits that the preset and home operations should agree with.
struct ns2__PTZNode {
    char *Name 0;
    struct ns2__PTZSpaces *SupportedPTZSpaces 1;
    int MaximumNumberOfPresets 1;
    bool HomeSupported 1;
    int __sizeAuxiliaryCommands;
    char **AuxiliaryCommands;
    @char *token 1;
};
// The position is optional, so a device that stores presets without knowing their coordinates can
// list them by name and token.
struct ns2__PTZPreset { char *Name 0; struct ns2__PTZVector *PTZPosition 0; @char *token 0; };
// Pointers to an enum: NULL leaves an axis out, while UNKNOWN states that the device has the axis
// but cannot tell whether it moves.
struct ns2__PTZMoveStatus { enum ns2__MoveStatus *PanTilt 0; enum ns2__MoveStatus *Zoom 0; };
struct ns2__PTZStatus {
    struct ns2__PTZVector *Position 0;
    struct ns2__PTZMoveStatus *MoveStatus 0;
    char *Error 0;
    // gSOAP maps time_t to xsd:dateTime and writes it in UTC, so it takes the value of time()
    // unchanged. Left at 0 it would read as the start of 1970.
    time_t UtcTime 1;
};

// ---- PTZ requests and responses ----

struct _tptz__GetConfigurationsResponse { int __sizePTZConfiguration; struct ns2__PTZConfiguration *PTZConfiguration; };
struct _tptz__GetPresets { char *ProfileToken 1; };
struct _tptz__GetPresetsResponse { int __sizePreset; struct ns2__PTZPreset *Preset; };
// Without PresetToken the request asks for a new preset; with it, the existing preset is to be
// overwritten. The answer needs the token in both cases, so that the client can use a newly made
// one.
struct _tptz__SetPreset { char *ProfileToken 1; char *PresetName 0; char *PresetToken 0; };
struct _tptz__SetPresetResponse { char *PresetToken 1; };
struct _tptz__RemovePreset { char *ProfileToken 1; char *PresetToken 1; };
struct _tptz__RemovePresetResponse { };
// Speed is optional, and so are the parts inside it, so two levels of NULL have to be handled
// before a speed is read.
struct _tptz__GotoPreset { char *ProfileToken 1; char *PresetToken 1; struct ns2__PTZSpeed *Speed 0; };
struct _tptz__GotoPresetResponse { };
struct _tptz__GetStatus { char *ProfileToken 1; };
struct _tptz__GetStatusResponse { struct ns2__PTZStatus *PTZStatus 1; };
struct _tptz__GetConfiguration { char *PTZConfigurationToken 1; };
struct _tptz__GetConfigurationResponse { struct ns2__PTZConfiguration *PTZConfiguration 1; };
struct _tptz__GetNodes { };
struct _tptz__GetNodesResponse { int __sizePTZNode; struct ns2__PTZNode *PTZNode; };
struct _tptz__GetNode { char *NodeToken 1; };
struct _tptz__GetNodeResponse { struct ns2__PTZNode *PTZNode 1; };
// ForcePersistence is declared here, unlike in the media requests, so the handler can see whether
// the client wants the change to survive a restart.
struct _tptz__SetConfiguration { struct ns2__PTZConfiguration *PTZConfiguration 1; bool ForcePersistence 1; };
struct _tptz__SetConfigurationResponse { };
struct _tptz__GetConfigurationOptions { char *ConfigurationToken 1; };
struct _tptz__GetConfigurationOptionsResponse { struct ns2__PTZConfigurationOptions *PTZConfigurationOptions 1; };
struct _tptz__GotoHomePosition { char *ProfileToken 1; struct ns2__PTZSpeed *Speed 0; };
struct _tptz__GotoHomePositionResponse { };
struct _tptz__SetHomePosition { char *ProfileToken 1; };
struct _tptz__SetHomePositionResponse { };
// The request returns while the dome is still moving, and the move lasts until Stop, another move
// or the timeout. Timeout may be NULL, which is where DefaultPTZTimeout comes in.
struct _tptz__ContinuousMove { char *ProfileToken 1; struct ns2__PTZSpeed *Velocity 1; xsd__duration Timeout 0; };
struct _tptz__ContinuousMoveResponse { };
// Translation is a distance from the current position and uses the vector type, while the optional
// Speed uses the speed type.
struct _tptz__RelativeMove { char *ProfileToken 1; struct ns2__PTZVector *Translation 1; struct ns2__PTZSpeed *Speed 0; };
struct _tptz__RelativeMoveResponse { };
// The command is free text, matched against the AuxiliaryCommands a node announces. The answer
// requires a string as well.
struct _tptz__SendAuxiliaryCommand { char *ProfileToken 1; char *AuxiliaryData 1; };
struct _tptz__SendAuxiliaryCommandResponse { char *AuxiliaryResponse 1; };
// Differs from RelativeMove in the element name Position: the same vector type here means a target
// and not a distance.
struct _tptz__AbsoluteMove { char *ProfileToken 1; struct ns2__PTZVector *Position 1; struct ns2__PTZSpeed *Speed 0; };
struct _tptz__AbsoluteMoveResponse { };
// The flags are pointers because absence has a meaning: ONVIF says that a Stop naming neither axis
// group stops both. Reading NULL as false would turn that request into one that stops nothing.
struct _tptz__Stop { char *ProfileToken 1; bool *PanTilt 0; bool *Zoom 0; };
struct _tptz__StopResponse { };
// Sent by some clients in place of Stop: the dome stops and the connection
// closes without an answer (the response is never written).
struct _tptz__StopRequest { };
// Declared because the prototype needs a response type. gSOAP writes the response when a handler
// returns SOAP_OK, so the handler has to return another code for the answer to stay unsent.
struct _tptz__StopRequestResponse { };

// ---- operations, in dispatch order ----

int __ns1__GetDeviceInformation(struct _ns1__GetDeviceInformation *ns1__GetDeviceInformation, struct _ns1__GetDeviceInformationResponse *ns1__GetDeviceInformationResponse);
// The leading double underscore tells soapcpp2 that the operation adds no element of its own: the
// parameter is the Body's child, and its name, here ns1__SetSystemDateAndTime, is the element
// name. Renaming a parameter thus changes the protocol. The generated prototype also gets a struct
// soap * as first argument, which is not written here.
int __ns1__SetSystemDateAndTime(struct _ns1__SetSystemDateAndTime *ns1__SetSystemDateAndTime, struct _ns1__SetSystemDateAndTimeResponse *ns1__SetSystemDateAndTimeResponse);
// The last parameter is the answer. The generated code provides the struct and the handler fills
// it in; a return value other than SOAP_OK makes gSOAP drop it and report an error instead.
int __ns1__GetSystemDateAndTime(struct _ns1__GetSystemDateAndTime *ns1__GetSystemDateAndTime, struct _ns1__GetSystemDateAndTimeResponse *ns1__GetSystemDateAndTimeResponse);
int __ns1__SetSystemFactoryDefault(struct _ns1__SetSystemFactoryDefault *ns1__SetSystemFactoryDefault, struct _ns1__SetSystemFactoryDefaultResponse *ns1__SetSystemFactoryDefaultResponse);
// Declared although the device refuses it, so that its own handler chooses the fault. Without a
// declaration gSOAP would answer with its general fault for an unknown method.
int __ns1__UpgradeSystemFirmware(struct _ns1__UpgradeSystemFirmware *ns1__UpgradeSystemFirmware, struct _ns1__UpgradeSystemFirmwareResponse *ns1__UpgradeSystemFirmwareResponse);
int __ns1__SystemReboot(struct _ns1__SystemReboot *ns1__SystemReboot, struct _ns1__SystemRebootResponse *ns1__SystemRebootResponse);
int __ns1__RestoreSystem(struct _ns1__RestoreSystem *ns1__RestoreSystem, struct _ns1__RestoreSystemResponse *ns1__RestoreSystemResponse);
int __ns1__GetSystemBackup(struct _ns1__GetSystemBackup *ns1__GetSystemBackup, struct _ns1__GetSystemBackupResponse *ns1__GetSystemBackupResponse);
int __ns1__GetSystemLog(struct _ns1__GetSystemLog *ns1__GetSystemLog, struct _ns1__GetSystemLogResponse *ns1__GetSystemLogResponse);
int __ns1__GetSystemSupportInformation(struct _ns1__GetSystemSupportInformation *ns1__GetSystemSupportInformation, struct _ns1__GetSystemSupportInformationResponse *ns1__GetSystemSupportInformationResponse);
int __ns1__GetScopes(struct _ns1__GetScopes *ns1__GetScopes, struct _ns1__GetScopesResponse *ns1__GetScopesResponse);
int __ns1__SetScopes(struct _ns1__SetScopes *ns1__SetScopes, struct _ns1__SetScopesResponse *ns1__SetScopesResponse);
int __ns1__AddScopes(struct _ns1__AddScopes *ns1__AddScopes, struct _ns1__AddScopesResponse *ns1__AddScopesResponse);
int __ns1__RemoveScopes(struct _ns1__RemoveScopes *ns1__RemoveScopes, struct _ns1__RemoveScopesResponse *ns1__RemoveScopesResponse);
int __ns1__GetDiscoveryMode(struct _ns1__GetDiscoveryMode *ns1__GetDiscoveryMode, struct _ns1__GetDiscoveryModeResponse *ns1__GetDiscoveryModeResponse);
int __ns1__SetDiscoveryMode(struct _ns1__SetDiscoveryMode *ns1__SetDiscoveryMode, struct _ns1__SetDiscoveryModeResponse *ns1__SetDiscoveryModeResponse);
int __ns1__GetRemoteDiscoveryMode(struct _ns1__GetRemoteDiscoveryMode *ns1__GetRemoteDiscoveryMode, struct _ns1__GetRemoteDiscoveryModeResponse *ns1__GetRemoteDiscoveryModeResponse);
int __ns1__SetRemoteDiscoveryMode(struct _ns1__SetRemoteDiscoveryMode *ns1__SetRemoteDiscoveryMode, struct _ns1__SetRemoteDiscoveryModeResponse *ns1__SetRemoteDiscoveryModeResponse);
int __ns1__GetDPAddresses(struct _ns1__GetDPAddresses *ns1__GetDPAddresses, struct _ns1__GetDPAddressesResponse *ns1__GetDPAddressesResponse);
int __ns1__GetUsers(struct _ns1__GetUsers *ns1__GetUsers, struct _ns1__GetUsersResponse *ns1__GetUsersResponse);
int __ns1__CreateUsers(struct _ns1__CreateUsers *ns1__CreateUsers, struct _ns1__CreateUsersResponse *ns1__CreateUsersResponse);
int __ns1__DeleteUsers(struct _ns1__DeleteUsers *ns1__DeleteUsers, struct _ns1__DeleteUsersResponse *ns1__DeleteUsersResponse);
int __ns1__SetUser(struct _ns1__SetUser *ns1__SetUser, struct _ns1__SetUserResponse *ns1__SetUserResponse);
int __ns1__GetWsdlUrl(struct _ns1__GetWsdlUrl *ns1__GetWsdlUrl, struct _ns1__GetWsdlUrlResponse *ns1__GetWsdlUrlResponse);
int __ns1__GetCapabilities(struct _ns1__GetCapabilities *ns1__GetCapabilities, struct _ns1__GetCapabilitiesResponse *ns1__GetCapabilitiesResponse);
int __ns1__SetDPAddresses(struct _ns1__SetDPAddresses *ns1__SetDPAddresses, struct _ns1__SetDPAddressesResponse *ns1__SetDPAddressesResponse);
int __ns1__GetHostname(struct _ns1__GetHostname *ns1__GetHostname, struct _ns1__GetHostnameResponse *ns1__GetHostnameResponse);
int __ns1__SetHostname(struct _ns1__SetHostname *ns1__SetHostname, struct _ns1__SetHostnameResponse *ns1__SetHostnameResponse);
int __ns1__GetDNS(struct _ns1__GetDNS *ns1__GetDNS, struct _ns1__GetDNSResponse *ns1__GetDNSResponse);
int __ns1__SetDNS(struct _ns1__SetDNS *ns1__SetDNS, struct _ns1__SetDNSResponse *ns1__SetDNSResponse);
int __ns1__GetNTP(struct _ns1__GetNTP *ns1__GetNTP, struct _ns1__GetNTPResponse *ns1__GetNTPResponse);
int __ns1__SetNTP(struct _ns1__SetNTP *ns1__SetNTP, struct _ns1__SetNTPResponse *ns1__SetNTPResponse);
int __ns1__GetDynamicDNS(struct _ns1__GetDynamicDNS *ns1__GetDynamicDNS, struct _ns1__GetDynamicDNSResponse *ns1__GetDynamicDNSResponse);
int __ns1__SetDynamicDNS(struct _ns1__SetDynamicDNS *ns1__SetDynamicDNS, struct _ns1__SetDynamicDNSResponse *ns1__SetDynamicDNSResponse);
int __ns1__GetNetworkInterfaces(struct _ns1__GetNetworkInterfaces *ns1__GetNetworkInterfaces, struct _ns1__GetNetworkInterfacesResponse *ns1__GetNetworkInterfacesResponse);
int __ns1__SetNetworkInterfaces(struct _ns1__SetNetworkInterfaces *ns1__SetNetworkInterfaces, struct _ns1__SetNetworkInterfacesResponse *ns1__SetNetworkInterfacesResponse);
int __ns1__GetNetworkProtocols(struct _ns1__GetNetworkProtocols *ns1__GetNetworkProtocols, struct _ns1__GetNetworkProtocolsResponse *ns1__GetNetworkProtocolsResponse);
int __ns1__SetNetworkProtocols(struct _ns1__SetNetworkProtocols *ns1__SetNetworkProtocols, struct _ns1__SetNetworkProtocolsResponse *ns1__SetNetworkProtocolsResponse);
int __ns1__GetNetworkDefaultGateway(struct _ns1__GetNetworkDefaultGateway *ns1__GetNetworkDefaultGateway, struct _ns1__GetNetworkDefaultGatewayResponse *ns1__GetNetworkDefaultGatewayResponse);
int __ns1__SetNetworkDefaultGateway(struct _ns1__SetNetworkDefaultGateway *ns1__SetNetworkDefaultGateway, struct _ns1__SetNetworkDefaultGatewayResponse *ns1__SetNetworkDefaultGatewayResponse);
int __ns1__GetZeroConfiguration(struct _ns1__GetZeroConfiguration *ns1__GetZeroConfiguration, struct _ns1__GetZeroConfigurationResponse *ns1__GetZeroConfigurationResponse);
int __ns1__SetZeroConfiguration(struct _ns1__SetZeroConfiguration *ns1__SetZeroConfiguration, struct _ns1__SetZeroConfigurationResponse *ns1__SetZeroConfigurationResponse);
int __ns1__GetIPAddressFilter(struct _ns1__GetIPAddressFilter *ns1__GetIPAddressFilter, struct _ns1__GetIPAddressFilterResponse *ns1__GetIPAddressFilterResponse);
int __ns1__SetIPAddressFilter(struct _ns1__SetIPAddressFilter *ns1__SetIPAddressFilter, struct _ns1__SetIPAddressFilterResponse *ns1__SetIPAddressFilterResponse);
int __ns1__AddIPAddressFilter(struct _ns1__AddIPAddressFilter *ns1__AddIPAddressFilter, struct _ns1__AddIPAddressFilterResponse *ns1__AddIPAddressFilterResponse);
int __ns1__RemoveIPAddressFilter(struct _ns1__RemoveIPAddressFilter *ns1__RemoveIPAddressFilter, struct _ns1__RemoveIPAddressFilterResponse *ns1__RemoveIPAddressFilterResponse);
int __ns1__GetAccessPolicy(struct _ns1__GetAccessPolicy *ns1__GetAccessPolicy, struct _ns1__GetAccessPolicyResponse *ns1__GetAccessPolicyResponse);
int __ns1__SetAccessPolicy(struct _ns1__SetAccessPolicy *ns1__SetAccessPolicy, struct _ns1__SetAccessPolicyResponse *ns1__SetAccessPolicyResponse);
int __ns1__CreateCertificate(struct _ns1__CreateCertificate *ns1__CreateCertificate, struct _ns1__CreateCertificateResponse *ns1__CreateCertificateResponse);
int __ns1__GetCertificates(struct _ns1__GetCertificates *ns1__GetCertificates, struct _ns1__GetCertificatesResponse *ns1__GetCertificatesResponse);
int __ns1__GetCertificatesStatus(struct _ns1__GetCertificatesStatus *ns1__GetCertificatesStatus, struct _ns1__GetCertificatesStatusResponse *ns1__GetCertificatesStatusResponse);
int __ns1__SetCertificatesStatus(struct _ns1__SetCertificatesStatus *ns1__SetCertificatesStatus, struct _ns1__SetCertificatesStatusResponse *ns1__SetCertificatesStatusResponse);
int __ns1__DeleteCertificates(struct _ns1__DeleteCertificates *ns1__DeleteCertificates, struct _ns1__DeleteCertificatesResponse *ns1__DeleteCertificatesResponse);
int __ns1__GetPkcs10Request(struct _ns1__GetPkcs10Request *ns1__GetPkcs10Request, struct _ns1__GetPkcs10RequestResponse *ns1__GetPkcs10RequestResponse);
int __ns1__LoadCertificates(struct _ns1__LoadCertificates *ns1__LoadCertificates, struct _ns1__LoadCertificatesResponse *ns1__LoadCertificatesResponse);
int __ns1__GetClientCertificateMode(struct _ns1__GetClientCertificateMode *ns1__GetClientCertificateMode, struct _ns1__GetClientCertificateModeResponse *ns1__GetClientCertificateModeResponse);
int __ns1__SetClientCertificateMode(struct _ns1__SetClientCertificateMode *ns1__SetClientCertificateMode, struct _ns1__SetClientCertificateModeResponse *ns1__SetClientCertificateModeResponse);
int __ns1__GetRelayOutputs(struct _ns1__GetRelayOutputs *ns1__GetRelayOutputs, struct _ns1__GetRelayOutputsResponse *ns1__GetRelayOutputsResponse);
int __ns1__SetRelayOutputSettings(struct _ns1__SetRelayOutputSettings *ns1__SetRelayOutputSettings, struct _ns1__SetRelayOutputSettingsResponse *ns1__SetRelayOutputSettingsResponse);
int __ns1__SetRelayOutputState(struct _ns1__SetRelayOutputState *ns1__SetRelayOutputState, struct _ns1__SetRelayOutputStateResponse *ns1__SetRelayOutputStateResponse);
// The media operations share one dispatcher with the device and PTZ operations. The element's
// namespace and name lead to the handler, so the med prefix here has to agree with the namespace
// directives at the top.
int __med__GetVideoSources(struct _med__GetVideoSources *med__GetVideoSources, struct _med__GetVideoSourcesResponse *med__GetVideoSourcesResponse);
int __med__GetAudioSources(struct _med__GetAudioSources *med__GetAudioSources, struct _med__GetAudioSourcesResponse *med__GetAudioSourcesResponse);
int __med__CreateProfile(struct _med__CreateProfile *med__CreateProfile, struct _med__CreateProfileResponse *med__CreateProfileResponse);
int __med__GetProfile(struct _med__GetProfile *med__GetProfile, struct _med__GetProfileResponse *med__GetProfileResponse);
int __med__GetProfiles(struct _med__GetProfiles *med__GetProfiles, struct _med__GetProfilesResponse *med__GetProfilesResponse);
int __med__AddVideoEncoderConfiguration(struct _med__AddVideoEncoderConfiguration *med__AddVideoEncoderConfiguration, struct _med__AddVideoEncoderConfigurationResponse *med__AddVideoEncoderConfigurationResponse);
int __med__AddVideoSourceConfiguration(struct _med__AddVideoSourceConfiguration *med__AddVideoSourceConfiguration, struct _med__AddVideoSourceConfigurationResponse *med__AddVideoSourceConfigurationResponse);
int __med__AddAudioEncoderConfiguration(struct _med__AddAudioEncoderConfiguration *med__AddAudioEncoderConfiguration, struct _med__AddAudioEncoderConfigurationResponse *med__AddAudioEncoderConfigurationResponse);
int __med__AddAudioSourceConfiguration(struct _med__AddAudioSourceConfiguration *med__AddAudioSourceConfiguration, struct _med__AddAudioSourceConfigurationResponse *med__AddAudioSourceConfigurationResponse);
int __med__AddPTZConfiguration(struct _med__AddPTZConfiguration *med__AddPTZConfiguration, struct _med__AddPTZConfigurationResponse *med__AddPTZConfigurationResponse);
int __med__AddVideoAnalyticsConfiguration(struct _med__AddVideoAnalyticsConfiguration *med__AddVideoAnalyticsConfiguration, struct _med__AddVideoAnalyticsConfigurationResponse *med__AddVideoAnalyticsConfigurationResponse);
int __med__AddMetadataConfiguration(struct _med__AddMetadataConfiguration *med__AddMetadataConfiguration, struct _med__AddMetadataConfigurationResponse *med__AddMetadataConfigurationResponse);
int __med__RemoveVideoEncoderConfiguration(struct _med__RemoveVideoEncoderConfiguration *med__RemoveVideoEncoderConfiguration, struct _med__RemoveVideoEncoderConfigurationResponse *med__RemoveVideoEncoderConfigurationResponse);
int __med__RemoveVideoSourceConfiguration(struct _med__RemoveVideoSourceConfiguration *med__RemoveVideoSourceConfiguration, struct _med__RemoveVideoSourceConfigurationResponse *med__RemoveVideoSourceConfigurationResponse);
int __med__RemoveAudioEncoderConfiguration(struct _med__RemoveAudioEncoderConfiguration *med__RemoveAudioEncoderConfiguration, struct _med__RemoveAudioEncoderConfigurationResponse *med__RemoveAudioEncoderConfigurationResponse);
int __med__RemoveAudioSourceConfiguration(struct _med__RemoveAudioSourceConfiguration *med__RemoveAudioSourceConfiguration, struct _med__RemoveAudioSourceConfigurationResponse *med__RemoveAudioSourceConfigurationResponse);
int __med__RemovePTZConfiguration(struct _med__RemovePTZConfiguration *med__RemovePTZConfiguration, struct _med__RemovePTZConfigurationResponse *med__RemovePTZConfigurationResponse);
int __med__RemoveVideoAnalyticsConfiguration(struct _med__RemoveVideoAnalyticsConfiguration *med__RemoveVideoAnalyticsConfiguration, struct _med__RemoveVideoAnalyticsConfigurationResponse *med__RemoveVideoAnalyticsConfigurationResponse);
int __med__RemoveMetadataConfiguration(struct _med__RemoveMetadataConfiguration *med__RemoveMetadataConfiguration, struct _med__RemoveMetadataConfigurationResponse *med__RemoveMetadataConfigurationResponse);
int __med__DeleteProfile(struct _med__DeleteProfile *med__DeleteProfile, struct _med__DeleteProfileResponse *med__DeleteProfileResponse);
int __med__GetVideoSourceConfigurations(struct _med__GetVideoSourceConfigurations *med__GetVideoSourceConfigurations, struct _med__GetVideoSourceConfigurationsResponse *med__GetVideoSourceConfigurationsResponse);
int __med__GetVideoEncoderConfigurations(struct _med__GetVideoEncoderConfigurations *med__GetVideoEncoderConfigurations, struct _med__GetVideoEncoderConfigurationsResponse *med__GetVideoEncoderConfigurationsResponse);
int __med__GetAudioSourceConfigurations(struct _med__GetAudioSourceConfigurations *med__GetAudioSourceConfigurations, struct _med__GetAudioSourceConfigurationsResponse *med__GetAudioSourceConfigurationsResponse);
int __med__GetAudioEncoderConfigurations(struct _med__GetAudioEncoderConfigurations *med__GetAudioEncoderConfigurations, struct _med__GetAudioEncoderConfigurationsResponse *med__GetAudioEncoderConfigurationsResponse);
int __med__GetVideoAnalyticsConfigurations(struct _med__GetVideoAnalyticsConfigurations *med__GetVideoAnalyticsConfigurations, struct _med__GetVideoAnalyticsConfigurationsResponse *med__GetVideoAnalyticsConfigurationsResponse);
int __med__GetMetadataConfigurations(struct _med__GetMetadataConfigurations *med__GetMetadataConfigurations, struct _med__GetMetadataConfigurationsResponse *med__GetMetadataConfigurationsResponse);
int __med__GetVideoSourceConfiguration(struct _med__GetVideoSourceConfiguration *med__GetVideoSourceConfiguration, struct _med__GetVideoSourceConfigurationResponse *med__GetVideoSourceConfigurationResponse);
int __med__GetVideoEncoderConfiguration(struct _med__GetVideoEncoderConfiguration *med__GetVideoEncoderConfiguration, struct _med__GetVideoEncoderConfigurationResponse *med__GetVideoEncoderConfigurationResponse);
int __med__GetAudioSourceConfiguration(struct _med__GetAudioSourceConfiguration *med__GetAudioSourceConfiguration, struct _med__GetAudioSourceConfigurationResponse *med__GetAudioSourceConfigurationResponse);
int __med__GetAudioEncoderConfiguration(struct _med__GetAudioEncoderConfiguration *med__GetAudioEncoderConfiguration, struct _med__GetAudioEncoderConfigurationResponse *med__GetAudioEncoderConfigurationResponse);
int __med__GetVideoAnalyticsConfiguration(struct _med__GetVideoAnalyticsConfiguration *med__GetVideoAnalyticsConfiguration, struct _med__GetVideoAnalyticsConfigurationResponse *med__GetVideoAnalyticsConfigurationResponse);
int __med__GetMetadataConfiguration(struct _med__GetMetadataConfiguration *med__GetMetadataConfiguration, struct _med__GetMetadataConfigurationResponse *med__GetMetadataConfigurationResponse);
int __med__GetCompatibleVideoEncoderConfigurations(struct _med__GetCompatibleVideoEncoderConfigurations *med__GetCompatibleVideoEncoderConfigurations, struct _med__GetCompatibleVideoEncoderConfigurationsResponse *med__GetCompatibleVideoEncoderConfigurationsResponse);
int __med__GetCompatibleVideoSourceConfigurations(struct _med__GetCompatibleVideoSourceConfigurations *med__GetCompatibleVideoSourceConfigurations, struct _med__GetCompatibleVideoSourceConfigurationsResponse *med__GetCompatibleVideoSourceConfigurationsResponse);
int __med__GetCompatibleAudioEncoderConfigurations(struct _med__GetCompatibleAudioEncoderConfigurations *med__GetCompatibleAudioEncoderConfigurations, struct _med__GetCompatibleAudioEncoderConfigurationsResponse *med__GetCompatibleAudioEncoderConfigurationsResponse);
int __med__GetCompatibleAudioSourceConfigurations(struct _med__GetCompatibleAudioSourceConfigurations *med__GetCompatibleAudioSourceConfigurations, struct _med__GetCompatibleAudioSourceConfigurationsResponse *med__GetCompatibleAudioSourceConfigurationsResponse);
int __med__GetCompatibleVideoAnalyticsConfigurations(struct _med__GetCompatibleVideoAnalyticsConfigurations *med__GetCompatibleVideoAnalyticsConfigurations, struct _med__GetCompatibleVideoAnalyticsConfigurationsResponse *med__GetCompatibleVideoAnalyticsConfigurationsResponse);
int __med__GetCompatibleMetadataConfigurations(struct _med__GetCompatibleMetadataConfigurations *med__GetCompatibleMetadataConfigurations, struct _med__GetCompatibleMetadataConfigurationsResponse *med__GetCompatibleMetadataConfigurationsResponse);
int __med__SetVideoSourceConfiguration(struct _med__SetVideoSourceConfiguration *med__SetVideoSourceConfiguration, struct _med__SetVideoSourceConfigurationResponse *med__SetVideoSourceConfigurationResponse);
int __med__SetVideoEncoderConfiguration(struct _med__SetVideoEncoderConfiguration *med__SetVideoEncoderConfiguration, struct _med__SetVideoEncoderConfigurationResponse *med__SetVideoEncoderConfigurationResponse);
int __med__SetAudioSourceConfiguration(struct _med__SetAudioSourceConfiguration *med__SetAudioSourceConfiguration, struct _med__SetAudioSourceConfigurationResponse *med__SetAudioSourceConfigurationResponse);
int __med__SetAudioEncoderConfiguration(struct _med__SetAudioEncoderConfiguration *med__SetAudioEncoderConfiguration, struct _med__SetAudioEncoderConfigurationResponse *med__SetAudioEncoderConfigurationResponse);
int __med__SetVideoAnalyticsConfiguration(struct _med__SetVideoAnalyticsConfiguration *med__SetVideoAnalyticsConfiguration, struct _med__SetVideoAnalyticsConfigurationResponse *med__SetVideoAnalyticsConfigurationResponse);
int __med__SetMetadataConfiguration(struct _med__SetMetadataConfiguration *med__SetMetadataConfiguration, struct _med__SetMetadataConfigurationResponse *med__SetMetadataConfigurationResponse);
int __med__GetVideoSourceConfigurationOptions(struct _med__GetVideoSourceConfigurationOptions *med__GetVideoSourceConfigurationOptions, struct _med__GetVideoSourceConfigurationOptionsResponse *med__GetVideoSourceConfigurationOptionsResponse);
int __med__GetVideoEncoderConfigurationOptions(struct _med__GetVideoEncoderConfigurationOptions *med__GetVideoEncoderConfigurationOptions, struct _med__GetVideoEncoderConfigurationOptionsResponse *med__GetVideoEncoderConfigurationOptionsResponse);
int __med__GetAudioSourceConfigurationOptions(struct _med__GetAudioSourceConfigurationOptions *med__GetAudioSourceConfigurationOptions, struct _med__GetAudioSourceConfigurationOptionsResponse *med__GetAudioSourceConfigurationOptionsResponse);
int __med__GetAudioEncoderConfigurationOptions(struct _med__GetAudioEncoderConfigurationOptions *med__GetAudioEncoderConfigurationOptions, struct _med__GetAudioEncoderConfigurationOptionsResponse *med__GetAudioEncoderConfigurationOptionsResponse);
int __med__GetMetadataConfigurationOptions(struct _med__GetMetadataConfigurationOptions *med__GetMetadataConfigurationOptions, struct _med__GetMetadataConfigurationOptionsResponse *med__GetMetadataConfigurationOptionsResponse);
int __med__GetGuaranteedNumberOfVideoEncoderInstances(struct _med__GetGuaranteedNumberOfVideoEncoderInstances *med__GetGuaranteedNumberOfVideoEncoderInstances, struct _med__GetGuaranteedNumberOfVideoEncoderInstancesResponse *med__GetGuaranteedNumberOfVideoEncoderInstancesResponse);
int __med__GetStreamUri(struct _med__GetStreamUri *med__GetStreamUri, struct _med__GetStreamUriResponse *med__GetStreamUriResponse);
int __med__StartMulticastStreaming(struct _med__StartMulticastStreaming *med__StartMulticastStreaming, struct _med__StartMulticastStreamingResponse *med__StartMulticastStreamingResponse);
int __med__StopMulticastStreaming(struct _med__StopMulticastStreaming *med__StopMulticastStreaming, struct _med__StopMulticastStreamingResponse *med__StopMulticastStreamingResponse);
int __med__SetSynchronizationPoint(struct _med__SetSynchronizationPoint *med__SetSynchronizationPoint, struct _med__SetSynchronizationPointResponse *med__SetSynchronizationPointResponse);
int __med__GetSnapshotUri(struct _med__GetSnapshotUri *med__GetSnapshotUri, struct _med__GetSnapshotUriResponse *med__GetSnapshotUriResponse);
// Singular and plural names such as GetConfiguration and GetConfigurations are told apart because
// the dispatcher compares complete names, so neither order can make one hide the other.
int __tptz__GetConfigurations(struct _tptz__GetConfigurations *tptz__GetConfigurations, struct _tptz__GetConfigurationsResponse *tptz__GetConfigurationsResponse);
int __tptz__GetPresets(struct _tptz__GetPresets *tptz__GetPresets, struct _tptz__GetPresetsResponse *tptz__GetPresetsResponse);
int __tptz__SetPreset(struct _tptz__SetPreset *tptz__SetPreset, struct _tptz__SetPresetResponse *tptz__SetPresetResponse);
int __tptz__RemovePreset(struct _tptz__RemovePreset *tptz__RemovePreset, struct _tptz__RemovePresetResponse *tptz__RemovePresetResponse);
int __tptz__GotoPreset(struct _tptz__GotoPreset *tptz__GotoPreset, struct _tptz__GotoPresetResponse *tptz__GotoPresetResponse);
int __tptz__GetStatus(struct _tptz__GetStatus *tptz__GetStatus, struct _tptz__GetStatusResponse *tptz__GetStatusResponse);
int __tptz__GetConfiguration(struct _tptz__GetConfiguration *tptz__GetConfiguration, struct _tptz__GetConfigurationResponse *tptz__GetConfigurationResponse);
int __tptz__GetNodes(struct _tptz__GetNodes *tptz__GetNodes, struct _tptz__GetNodesResponse *tptz__GetNodesResponse);
int __tptz__GetNode(struct _tptz__GetNode *tptz__GetNode, struct _tptz__GetNodeResponse *tptz__GetNodeResponse);
int __tptz__SetConfiguration(struct _tptz__SetConfiguration *tptz__SetConfiguration, struct _tptz__SetConfigurationResponse *tptz__SetConfigurationResponse);
int __tptz__GetConfigurationOptions(struct _tptz__GetConfigurationOptions *tptz__GetConfigurationOptions, struct _tptz__GetConfigurationOptionsResponse *tptz__GetConfigurationOptionsResponse);
int __tptz__GotoHomePosition(struct _tptz__GotoHomePosition *tptz__GotoHomePosition, struct _tptz__GotoHomePositionResponse *tptz__GotoHomePositionResponse);
int __tptz__SetHomePosition(struct _tptz__SetHomePosition *tptz__SetHomePosition, struct _tptz__SetHomePositionResponse *tptz__SetHomePositionResponse);
int __tptz__ContinuousMove(struct _tptz__ContinuousMove *tptz__ContinuousMove, struct _tptz__ContinuousMoveResponse *tptz__ContinuousMoveResponse);
int __tptz__RelativeMove(struct _tptz__RelativeMove *tptz__RelativeMove, struct _tptz__RelativeMoveResponse *tptz__RelativeMoveResponse);
int __tptz__SendAuxiliaryCommand(struct _tptz__SendAuxiliaryCommand *tptz__SendAuxiliaryCommand, struct _tptz__SendAuxiliaryCommandResponse *tptz__SendAuxiliaryCommandResponse);
int __tptz__AbsoluteMove(struct _tptz__AbsoluteMove *tptz__AbsoluteMove, struct _tptz__AbsoluteMoveResponse *tptz__AbsoluteMoveResponse);
// Stop and StopRequest are separate elements with separate handlers. A change in how the dome is
// stopped has to reach both.
int __tptz__Stop(struct _tptz__Stop *tptz__Stop, struct _tptz__StopResponse *tptz__StopResponse);
int __tptz__StopRequest(struct _tptz__StopRequest *tptz__StopRequest, struct _tptz__StopRequestResponse *tptz__StopRequestResponse);
