// The responder's pure parts: identity (CRC, uuids, scopes), the XML reader,
// probe recognition and matching, the answer limits and the message texts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "wsd_limit.h"
#include "wsd_msg.h"
#include "wsd_net.h"
#include "wsd_probe.h"
#include "wsd_xml.h"

namespace {

// The two blanks after the first scope are intended: ScopeTextAndEscaping expects the same text
// form from BuildScopes, so matching is tested against a list with an uneven separator.
const std::string kScopes =
    "onvif://www.onvif.org/type/video_encoder  onvif://www.onvif.org/type/audio_encoder "
    "onvif://www.onvif.org/hardware/ipcam onvif://www.onvif.org/name/zelcam onvif://www.onvif.org/location";

// Wraps the given pieces in a complete envelope. With the defaults the result is a probe that gets
// answered, so a case changes just the piece it is about. strId is the whole element, which lets a
// case drop it, rename it or give it attributes. The pieces are inserted as they are: they may use
// the prefixes s, a, d, dn and tds, and must bring their own escaping.
std::string Probe(const std::string &strHeaderExtra, const std::string &strProbeBody,
                  const std::string &strId = "<a:MessageID>uuid:1234</a:MessageID>",
                  const std::string &strAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
           "<s:Header><a:Action s:mustUnderstand=\"1\">" +
           strAction + "</a:Action>" + strId + strHeaderExtra +
           "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>"
           "<s:Body><d:Probe>" +
           strProbeBody + "</d:Probe></s:Body></s:Envelope>";
}

// Runs WsdProbeRead against kScopes. p is not initialised, and its id is copied whatever the
// result, so a case that expects "" after a refusal also checks that WsdProbeRead leaves an empty
// string there. The document is static because of its size, and each call reuses what the previous
// one left in it.
int Read(const std::string &s, std::string *pId = nullptr)
{
    static WsdXmlDoc doc;
    WsdProbe p;
    const int r = WsdProbeRead(&doc, s.data(), s.size(), kScopes.c_str(), &p);
    if (pId)
        *pId = p.szMessageId;
    return r;
}

} // namespace

TEST(Identity, Crc32IsZlibsWithoutTheFinalXor)
{
    for (const char *psz : {"", "hi3512", "zelvox", "ipcam", "123456789"}) {
        // zlib inverts the register at the end; the ~ in the comparison takes that back. For the
        // empty string zlib gives 0, so 0xFFFFFFFF is expected.
        const uint32_t z = (uint32_t)crc32(0, (const Bytef *)psz, (uInt)strlen(psz));
        EXPECT_EQ(DiscoveryCrc32(psz, strlen(psz)), ~z) << psz;
    }
    // 0xCBF43926 is the well-known CRC-32 check value of these nine digits, so this line holds the
    // result to a constant and not only to zlib. The expected number is 0x340BC6D9.
    EXPECT_EQ(DiscoveryCrc32("123456789", 9), 0xCBF43926u ^ 0xFFFFFFFFu);
}

TEST(Identity, DeviceUuidFromTheConfiguration)
{
    char sz[WSD_UUID_LEN + 1];
    char szWant[64];
    BuildDeviceUuid("hi3512", "zelvox", "ipcam", 0x6543210fu, "00:01:02:03:04:05", nullptr, sz);
    // The first group is the CRC of the first argument in eight digits. The dash is part of the
    // format, so the nine characters compared also fix where the group ends.
    snprintf(szWant, sizeof szWant, "%08x-", DiscoveryCrc32("hi3512", 6));
    EXPECT_EQ(strlen(sz), 36u);
    EXPECT_EQ(std::string(sz).substr(0, 9), szWant);
    // Offset 19 is where the fourth group starts: 8 + 1 + 4 + 1 + 4 + 1. Of 0x6543210f only the
    // leading digits 6543 are used, and the last group is the MAC address without its colons.
    EXPECT_EQ(std::string(sz).substr(19), "6543-000102030405");
    // Groups: vendor and model CRCs as their first four hex digits.
    char szV[16];
    snprintf(szV, sizeof szV, "%x", DiscoveryCrc32("zelvox", 6));
    EXPECT_EQ(std::string(sz).substr(9, 4), std::string(szV).substr(0, 4));
    // A short value is padded with zeros; an upper-case MAC is lowered.
    BuildDeviceUuid("hi3512", "zelvox", "ipcam", 0xabu, "00:0A:0B:0C:0D:0E", nullptr, sz);
    // 0xab has just two hex digits and is filled up on the left to 00ab, whereas the eight-digit
    // value above was cut to its first four.
    EXPECT_EQ(std::string(sz).substr(19), "00ab-000a0b0c0d0e");
    // A MacAddr that is not six hex pairs takes the interface's, else the default digits.
    for (const char *pszMac : {"", "00:01:02:03:04", "00:01:02:03:04:0g", "000102030405", "00:01:02:03:04:05:06"}) {
        BuildDeviceUuid("b", "v", "m", 1, pszMac, "02AABBCCDDEE", sz);
        // The substitute address is passed without colons and in upper case, and appears in lower
        // case in the last group, which starts at offset 24. The entry "000102030405" shows that
        // even twelve correct digits are not accepted without colons: its own digits would differ
        // from the 02aabbccddee expected here.
        EXPECT_EQ(std::string(sz).substr(24), "02aabbccddee") << pszMac;
        BuildDeviceUuid("b", "v", "m", 1, pszMac, nullptr, sz);
        EXPECT_EQ(std::string(sz).substr(24), "000102030405") << pszMac;
    }
}

TEST(Identity, RandomUuidsAreVersion4AndDiffer)
{
    char a[WSD_UUID_LEN + 1], b[WSD_UUID_LEN + 1];
    // Two calls in a row must give different texts. The form is then checked on the first one
    // only.
    MakeRandomUuid(a);
    MakeRandomUuid(b);
    EXPECT_STRNE(a, b);
    ASSERT_EQ(strlen(a), 36u);
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            // strchr also finds the terminating NUL of its string, so the extra a[i] is needed to
            // refuse a NUL as a digit.
            EXPECT_TRUE(strchr("0123456789abcdef", a[i]) && a[i]) << a;
        }
    }
    // Position 14 starts the third group and holds the version. Position 19 starts the fourth and
    // holds the variant, for which the uuid standard allows 8, 9, a or b; the test pins it to 8.
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a[19], '8');
}

TEST(Identity, ScopeTextAndEscaping)
{
    char sz[WSD_SCOPES_SIZE];
    // A first argument of 1 adds the audio scope, and the second argument becomes the hardware
    // scope. The calls below, with 0 and a null or empty hardware name, show both being left out
    // with no gap in the list.
    ASSERT_TRUE(BuildScopes(1, "X", "zelcam", sz, sizeof sz));
    EXPECT_STREQ(sz, "onvif://www.onvif.org/type/video_encoder  onvif://www.onvif.org/type/audio_encoder "
                     "onvif://www.onvif.org/hardware/X onvif://www.onvif.org/name/zelcam "
                     "onvif://www.onvif.org/location");
    ASSERT_TRUE(BuildScopes(0, nullptr, "zelcam", sz, sizeof sz));
    EXPECT_STREQ(sz, "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/zelcam "
                     "onvif://www.onvif.org/location");
    // The slash in the name has to become %2F. Scopes are matched by path segment, and a bare
    // slash would split the name into two segments.
    ASSERT_TRUE(BuildScopes(0, "", "my cam/<1>&\"", sz, sizeof sz));
    EXPECT_STREQ(sz, "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/my%20cam%2F%3C1%3E%26%22 "
                     "onvif://www.onvif.org/location");
    // The first scope alone has 40 characters, so with its NUL it already exceeds the buffer. The
    // call must report failure instead of returning a shortened list.
    EXPECT_FALSE(BuildScopes(0, nullptr, "zelcam", sz, 40));

    char szX[WSD_XADDR_SIZE];
    // Port 80 is the default for http and is left out of the address; any other port, such as 8080
    // below, is written after the host.
    ASSERT_TRUE(WsdBuildXAddrs("192.168.1.128", 80, szX, sizeof szX));
    EXPECT_STREQ(szX, "http://192.168.1.128/onvif/device_service");
    ASSERT_TRUE(WsdBuildXAddrs("10.0.0.2", 8080, szX, sizeof szX));
    EXPECT_STREQ(szX, "http://10.0.0.2:8080/onvif/device_service");
}

TEST(XmlReader, WellFormedOrNothing)
{
    // Most refused documents break a single rule, so a failing entry points at the check
    // concerned. The length comes from strlen, which means that no entry can contain a NUL byte;
    // \x01 stands in for the control characters.
    struct Case {
        const char *pszXml;
        int bOk;
    } aCases[] = {
        {"<a/>", 1},
        {"<?xml version='1.0'?><!-- c --><a x='1' y=\"2\">t<![CDATA[<x>]]></a>", 1},
        {"\xEF\xBB\xBF<a/>", 1},
        {"<a xmlns='u'><b:c xmlns:b='v'/></a>", 1},
        {"", 0},
        {"<a>", 0},                             // truncated
        {"<a></b>", 0},                         // mismatched
        {"<a/><b/>", 0},                        // two roots
        {"x<a/>", 0},                           // text outside
        {"<!DOCTYPE a [<!ENTITY e 'x'>]><a/>", 0},
        {"<a>&e;</a>", 0},                      // unknown entity
        {"<a>&#0;</a>", 0},
        {"<a>&#x110000;</a>", 0},
        {"<a>\x01</a>", 0},
        {"<p:a/>", 0},                          // unbound prefix
        {"<a x='1' x='2'/>", 0},
        {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", 0},
        {"<a xmlns:p=''/>", 0},
        {"<a x=1/>", 0},
        {"<a x='<'/>", 0},
        {"<a:b:c xmlns:a='u'/>", 0},
        {"<a x='1'y='2'/>", 0},
    };
    static WsdXmlDoc doc;
    for (const Case &c : aCases)
        EXPECT_EQ(WsdXmlParse(&doc, c.pszXml, strlen(c.pszXml)), c.bOk) << c.pszXml;

    // Depth and element limits hold.
    std::string strDeep;
    // One level more than allowed: the last start tag finds the stack full. The tags are balanced,
    // and the text is far below the input limit, so depth is the only reason for a refusal.
    for (int i = 0; i < WSD_XML_MAX_DEPTH + 1; i++)
        strDeep += "<a>";
    for (int i = 0; i < WSD_XML_MAX_DEPTH + 1; i++)
        strDeep += "</a>";
    EXPECT_EQ(WsdXmlParse(&doc, strDeep.data(), strDeep.size()), 0);
    std::string strWide = "<a>";
    // The root takes one entry of the table, so as many children as the table has entries make one
    // element too many. At four bytes each, the children stay well within WSD_XML_MAX_INPUT.
    for (int i = 0; i < WSD_XML_MAX_ELEMS; i++)
        strWide += "<b/>";
    strWide += "</a>";
    EXPECT_EQ(WsdXmlParse(&doc, strWide.data(), strWide.size()), 0);

    // Names, namespaces, decoded text and attributes.
    const char kDoc[] = "<r xmlns='u0' xmlns:p='u1'><p:e a='x&amp;y' p:b='z'> 1&lt;2&#x41;&#66; </p:e><f xmlns=''/></r>";
    // sizeof counts the NUL of the literal, and the reader refuses a NUL anywhere in its input,
    // hence the - 1.
    ASSERT_EQ(WsdXmlParse(&doc, kDoc, sizeof kDoc - 1), 1);
    // Elements are numbered in the order of their start tags: r is 0, p:e is 1 and f is 2. The
    // checks below use these numbers.
    ASSERT_EQ(doc.nElems, 3);
    EXPECT_TRUE(WsdStrIs(doc.aElems[0].ns, "u0"));
    EXPECT_TRUE(WsdStrIs(doc.aElems[1].ns, "u1"));
    EXPECT_TRUE(WsdStrIs(doc.aElems[1].local, "e"));
    // Checks decoding and blanks at once: &lt; gives '<', &#x41; is 65 or 'A', and &#66; is 'B'.
    // The blanks at both ends stay, because the reader does not trim.
    EXPECT_TRUE(WsdStrIs(doc.aElems[1].text, " 1<2AB "));
    // xmlns='' takes the element out of the u0 it would otherwise inherit from the root.
    EXPECT_TRUE(WsdStrIs(doc.aElems[2].ns, ""));
    const WsdXmlAttr *pA = WsdXmlAttrGet(&doc, 1, "a");
    ASSERT_TRUE(pA);
    EXPECT_TRUE(WsdStrIs(pA->value, "x&y"));
    EXPECT_EQ(WsdXmlAttrGet(&doc, 1, "b"), nullptr); // namespaced
    EXPECT_EQ(WsdXmlChild(&doc, 0, "u1", "e", nullptr), 1);
}

TEST(ProbeRead, OnlyProbesForThisDeviceAreAnswered)
{
    // Each entry varies one part of a probe that would be answered. The two length cases sit on
    // either side of the limit: "uuid:" has 5 characters, so 58 more make the 63 that still fit
    // and 59 make 64. dn:Device shows that a known local name does not count in the wrong
    // namespace.
    struct Case {
        const char *pszName;
        std::string strMsg;
        int nWant;
        // The MessageID expected afterwards, "" for a refused message. Null leaves it unchecked,
        // as for the id of 63 characters.
        const char *pszId;
    } aCases[] = {
        {"plain", Probe("", ""), WSD_PROBE_OK, "uuid:1234"},
        {"id with attributes", Probe("", "", "<a:MessageID s:mustUnderstand=\"1\" x='y'>uuid:1234</a:MessageID>"),
         WSD_PROBE_OK, "uuid:1234"},
        {"id unprefixed",
         Probe("", "", "<MessageID xmlns=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"> urn:uuid:5 </MessageID>"),
         WSD_PROBE_OK, "urn:uuid:5"},
        {"id in another namespace", Probe("", "", "<d:MessageID>uuid:1</d:MessageID>"), WSD_PROBE_BAD_ID, ""},
        {"no id", Probe("", "", ""), WSD_PROBE_BAD_ID, ""},
        {"two ids", Probe("<a:MessageID>uuid:2</a:MessageID>", ""), WSD_PROBE_BAD_ID, ""},
        {"id too long", Probe("", "", "<a:MessageID>uuid:" + std::string(59, 'a') + "</a:MessageID>"),
         WSD_PROBE_BAD_ID, ""},
        {"id of 63", Probe("", "", "<a:MessageID>uuid:" + std::string(58, 'a') + "</a:MessageID>"), WSD_PROBE_OK,
         nullptr},
        {"id with quote", Probe("", "", "<a:MessageID>uuid:a&quot;b</a:MessageID>"), WSD_PROBE_BAD_ID, ""},
        {"id with amp", Probe("", "", "<a:MessageID>uuid:a&amp;b</a:MessageID>"), WSD_PROBE_BAD_ID, ""},
        {"id with lt", Probe("", "", "<a:MessageID>uuid:a&lt;b</a:MessageID>"), WSD_PROBE_BAD_ID, ""},
        {"id with blank", Probe("", "", "<a:MessageID>uuid:a b</a:MessageID>"), WSD_PROBE_BAD_ID, ""},
        {"id not a uri", Probe("", "", "<a:MessageID>1234</a:MessageID>"), WSD_PROBE_BAD_ID, ""},
        {"ProbeMatches action", Probe("", "", "<a:MessageID>uuid:1</a:MessageID>",
                                      "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"),
         WSD_PROBE_NOT_PROBE, ""},
        {"Hello action", Probe("", "", "<a:MessageID>uuid:1</a:MessageID>",
                               "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello"),
         WSD_PROBE_NOT_PROBE, ""},
        {"action with a tail", Probe("", "", "<a:MessageID>uuid:1</a:MessageID>",
                                     "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probex"),
         WSD_PROBE_NOT_PROBE, ""},
        {"types NVT", Probe("", "<d:Types>dn:NetworkVideoTransmitter</d:Types>"), WSD_PROBE_OK, "uuid:1234"},
        {"types tds:Device", Probe("", "<d:Types>tds:Device</d:Types>"), WSD_PROBE_OK, "uuid:1234"},
        {"types both, own prefix",
         Probe("", "<d:Types xmlns:x=\"http://www.onvif.org/ver10/network/wsdl\">x:NetworkVideoTransmitter "
                   "tds:Device</d:Types>"),
         WSD_PROBE_OK, "uuid:1234"},
        {"types foreign", Probe("", "<d:Types xmlns:w=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\">w:Device</d:Types>"),
         WSD_PROBE_NO_MATCH, ""},
        {"types one foreign of two", Probe("", "<d:Types>dn:NetworkVideoTransmitter dn:Device</d:Types>"),
         WSD_PROBE_NO_MATCH, ""},
        {"types unbound prefix", Probe("", "<d:Types>zz:NetworkVideoTransmitter</d:Types>"), WSD_PROBE_NO_MATCH, ""},
        {"types unprefixed, no default", Probe("", "<d:Types>NetworkVideoTransmitter</d:Types>"), WSD_PROBE_NO_MATCH,
         ""},
        {"scopes empty", Probe("", "<d:Scopes/>"), WSD_PROBE_OK, "uuid:1234"},
        {"scopes matching", Probe("", "<d:Scopes>onvif://www.onvif.org/type ONVIF://WWW.onvif.org/name/zelcam/</d:Scopes>"),
         WSD_PROBE_OK, "uuid:1234"},
        {"scopes not segment-wise", Probe("", "<d:Scopes>onvif://www.onvif.org/type/video</d:Scopes>"),
         WSD_PROBE_NO_MATCH, ""},
        {"scopes other", Probe("", "<d:Scopes>onvif://www.onvif.org/name/other</d:Scopes>"), WSD_PROBE_NO_MATCH, ""},
        {"scopes strcmp0",
         Probe("", "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
                   "onvif://www.onvif.org/location</d:Scopes>"),
         WSD_PROBE_OK, "uuid:1234"},
        {"scopes strcmp0 prefix",
         Probe("", "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
                   "onvif://www.onvif.org/type</d:Scopes>"),
         WSD_PROBE_NO_MATCH, ""},
        {"scopes other rule",
         Probe("", "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/uuid\">"
                   "onvif://www.onvif.org/location</d:Scopes>"),
         WSD_PROBE_NO_MATCH, ""},
        {"resolve body",
         std::string("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                     "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                     "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header>"
                     "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
                     "<a:MessageID>uuid:1</a:MessageID></s:Header><s:Body><d:Resolve/></s:Body></s:Envelope>"),
         WSD_PROBE_NOT_PROBE, ""},
        {"SOAP 1.1 envelope",
         std::string("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                     "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header>"
                     "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
                     "<a:MessageID>uuid:1</a:MessageID></s:Header><s:Body><d:Probe/></s:Body></s:Envelope>"),
         WSD_PROBE_NOT_PROBE, ""},
        {"not xml", "GET / HTTP/1.1\r\n\r\n", WSD_PROBE_NOT_XML, ""},
        {"truncated", Probe("", "").substr(0, 300), WSD_PROBE_NOT_XML, ""},
        {"substring trick", "<x>/discovery/Probe :MessageID>uuid:1<</x>", WSD_PROBE_NOT_XML, ""},
    };
    for (const Case &c : aCases) {
        std::string strId;
        EXPECT_EQ(Read(c.strMsg, &strId), c.nWant) << c.pszName;
        if (c.pszId) {
            EXPECT_EQ(strId, c.pszId) << c.pszName;
        }
    }
}

TEST(ProbeRead, Rfc3986ScopeRule)
{
    // The entries separate the parts of the rule. Scheme and host match in any case, but Type does
    // not match type. "type" and "type/" both match as a whole segment while "ty" does not, and a
    // probe with more segments than the device's scope fails because it must be a prefix of it.
    struct Case {
        const char *pszProbe, *pszDev;
        int bMatch;
    } aCases[] = {
        {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/video_encoder", 1},
        {"onvif://www.onvif.org/type", "onvif://www.onvif.org/type/video_encoder", 1},
        {"onvif://www.onvif.org/type/", "onvif://www.onvif.org/type/video_encoder", 1},
        {"onvif://www.onvif.org", "onvif://www.onvif.org/type/video_encoder", 1},
        {"ONVIF://WWW.ONVIF.ORG/type", "onvif://www.onvif.org/type/video_encoder", 1},
        {"onvif://www.onvif.org/Type", "onvif://www.onvif.org/type/video_encoder", 0},
        {"onvif://www.onvif.org/ty", "onvif://www.onvif.org/type/video_encoder", 0},
        {"onvif://www.onvif.org/type/video_encoder/x", "onvif://www.onvif.org/type/video_encoder", 0},
        {"onvif://other.org/type", "onvif://www.onvif.org/type/video_encoder", 0},
        {"http://www.onvif.org/type", "onvif://www.onvif.org/type/video_encoder", 0},
        {"nonsense", "onvif://www.onvif.org/type/video_encoder", 0},
    };
    for (const Case &c : aCases)
        EXPECT_EQ(WsdScopeMatchRfc3986(c.pszProbe, strlen(c.pszProbe), c.pszDev, strlen(c.pszDev)), c.bMatch)
            << c.pszProbe;
}

namespace {

// Makes a probe as the limiter sees it. The structure is cleared first, so any field not set here
// is zero, and snprintf cuts an id that is longer than the field.
WsdLimitProbe ProbeFrom(const std::string &strId, uint32_t nAddr, uint32_t nTick, uint16_t nPort = 3702)
{
    WsdLimitProbe p;
    memset(&p, 0, sizeof p);
    snprintf(p.szId, sizeof p.szId, "%s", strId.c_str());
    p.nAddr = nAddr;
    p.nPort = nPort;
    p.nTick = nTick;
    return p;
}

// Uses t twice, as the arrival time of the probe and as the current time, so a probe is offered at
// the moment it arrives.
int Offer(WsdLimit *pLim, const std::string &strId, uint32_t nAddr, uint32_t t, uint16_t nPort = 3702)
{
    const WsdLimitProbe p = ProbeFrom(strId, nAddr, t, nPort);
    return WsdLimitOffer(pLim, &p, t);
}

} // namespace

TEST(Limits, RepeatsSourcesAndTotal)
{
    static WsdLimit lim;
    WsdLimitInit(&lim);
    // The counter wraps 4096 ms after this value: t0 + 9999 is 5903. Ages therefore have to come
    // out right across zero, which a plain comparison of two times would not achieve.
    const uint32_t t0 = 0xFFFFF000u; // the tick wraps during the test
    EXPECT_EQ(Offer(&lim, "uuid:a", 1, t0), WSD_LIMIT_PASS);
    EXPECT_EQ(Offer(&lim, "uuid:a", 1, t0 + 10), WSD_LIMIT_REPEATED);   // the sender's repeat
    EXPECT_EQ(Offer(&lim, "uuid:a", 1, t0 + 9999), WSD_LIMIT_REPEATED);
    EXPECT_EQ(Offer(&lim, "uuid:a", 2, t0 + 20), WSD_LIMIT_PASS);       // another client, the same id
    EXPECT_EQ(Offer(&lim, "uuid:a", 2, t0 + 30, 4000), WSD_LIMIT_PASS); // ... or another socket
    // Starts afresh, so that the answers counted below are only those of this part.
    WsdLimitInit(&lim);
    EXPECT_EQ(Offer(&lim, "uuid:a", 1, t0), WSD_LIMIT_PASS);
    // Four answers per source in any 2 s.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Offer(&lim, "uuid:s" + std::to_string(i), 1, t0 + 100 + i), WSD_LIMIT_PASS);
    // uuid:a at 0 ms and the three ids at 100 to 102 ms are the four answers allowed. At 1999 ms
    // the first is still inside the 2 s, so a fifth is refused.
    EXPECT_EQ(Offer(&lim, "uuid:s3", 1, t0 + 1999), WSD_LIMIT_SOURCE);
    EXPECT_EQ(Offer(&lim, "uuid:s4", 9, t0 + 1999), WSD_LIMIT_PASS); // another source
    EXPECT_EQ(Offer(&lim, "uuid:s5", 1, t0 + 2000), WSD_LIMIT_PASS); // the first has aged
    // The window now holds the answers from 100, 101, 102 and 2000 ms, which makes four again.
    EXPECT_EQ(Offer(&lim, "uuid:s6", 1, t0 + 2001), WSD_LIMIT_SOURCE);
    // Exactly 10000 ms after its answer the same MessageID passes again; 9999 ms was still a
    // repeat above.
    EXPECT_EQ(Offer(&lim, "uuid:a", 1, t0 + 10000), WSD_LIMIT_PASS); // 10 s later: again

    // Twenty in all per second, whatever the sources; then probes wait their turn.
    WsdLimitInit(&lim);
    const uint32_t t1 = 5000;
    WsdLimitProbe out;
    // -1 means that no probe is waiting, so there is no time to wait for.
    EXPECT_EQ(WsdLimitWaitMs(&lim, t1), -1);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(Offer(&lim, "uuid:t" + std::to_string(i), 100 + i, t1 + i), WSD_LIMIT_PASS);
    // The twenty answers went to different sources, so only the total limit can hold this probe
    // back. The oldest of them was given at t1 and counts until t1 + 1000.
    EXPECT_EQ(Offer(&lim, "uuid:t20", 200, t1 + 999), WSD_LIMIT_WAIT);
    EXPECT_EQ(Offer(&lim, "uuid:t20", 200, t1 + 999), WSD_LIMIT_REPEATED); // waiting already
    EXPECT_EQ(Offer(&lim, "uuid:t21", 200, t1 + 999), WSD_LIMIT_SOURCE);   // one waits per source
    // One millisecond is left until the answer given at t1 leaves the window. The next two lines
    // check both sides of that moment: nothing at 999 ms, the waiting probe at 1000 ms.
    EXPECT_EQ(WsdLimitWaitMs(&lim, t1 + 999), 1);
    EXPECT_EQ(WsdLimitNext(&lim, t1 + 999, &out), 0);
    ASSERT_EQ(WsdLimitNext(&lim, t1 + 1000, &out), 1);
    EXPECT_STREQ(out.szId, "uuid:t20");
    EXPECT_EQ(WsdLimitNext(&lim, t1 + 1000, &out), 0);
    // While the total is used up, a probe held longer than its time is given up.
    EXPECT_EQ(Offer(&lim, "uuid:t22", 202, t1 + 1000), WSD_LIMIT_WAIT);
    EXPECT_EQ(WsdLimitNext(&lim, t1 + 1000 + WSD_LIMIT_HOLD_MS, &out), 0);
    // Giving up a held probe is counted, and the queue is empty afterwards, as the -1 below shows.
    EXPECT_EQ(lim.nDropped, 1u);
    EXPECT_EQ(WsdLimitWaitMs(&lim, t1 + 1000 + WSD_LIMIT_HOLD_MS), -1);

    // A long run at the total rate never forgets a recent MessageID.
    WsdLimitInit(&lim);
    int nPassed = 0;
    for (int i = 0; i < 600; i++) {
        // One probe every 50 ms is exactly 20 a second, so each falls 1000 ms after the one twenty
        // places before it and all 600 must pass. The run covers 30 s, three times the span for
        // which a MessageID is remembered.
        const uint32_t t = (uint32_t)i * 50;
        nPassed += Offer(&lim, "uuid:r" + std::to_string(i), (uint32_t)i, t) == WSD_LIMIT_PASS;
        if (i >= 150) {
            // 150 places back is 7501 ms ago, within the 10 s, so the id must still be known.
            // Since the count of 600 has to come out below, these repeats must not use up any of
            // the total either.
            EXPECT_EQ(Offer(&lim, "uuid:r" + std::to_string(i - 150), (uint32_t)(i - 150), t + 1),
                      WSD_LIMIT_REPEATED);
        }
    }
    EXPECT_EQ(nPassed, 600);
}

// 300 probes a second from many forged sources for 20 s, four probes of a
// genuine prober among them (each with a MessageID of its own, some while
// the line is full): the answers stay within the bounds, the prober is
// answered every time, and the flood still got its share.
TEST(Limits, ForgedFloodDoesNotStarveAProber)
{
    // The combinations press on different limits. 200 sources at 300 probes a second send 3 each
    // in 2 s, under the limit per source, so only the total holds them. 64 sources at that rate,
    // or 200 and 1000 at 3000 a second, exceed both.
    struct Case {
        int nForged;  // forged source addresses, taken in turn
        int nPerTick; // forged probes every 10 ms
    };
    const Case aCases[] = {{64, 3}, {200, 3}, {200, 30}, {1000, 30}};
    for (const Case &c : aCases) {
        SCOPED_TRACE("forged sources " + std::to_string(c.nForged) + ", per 10 ms " + std::to_string(c.nPerTick));
        static WsdLimit lim;
        WsdLimitInit(&lim);
        // Fixed sketch keys: with drawn ones the prober shares all its slots
        // with 1000 flooding addresses about once in 5000 runs, and then it
        // counts as one of them.
        const uint32_t aKeys[WSD_LIMIT_SENT_ROWS] = {0x9E3779B9u, 0x7F4A7C15u, 0x85EBCA6Bu};
        memcpy(lim.aSentKeys, aKeys, sizeof aKeys);
        const uint32_t t0 = 0xFFFF0000u;
        const uint32_t kReal = 0x0A00000A, kForged = 0x0B000000;
        // Milliseconds into the run. 6000 and 9000 coincide with a batch of forged probes, which
        // is offered first; 12005 and 15003 fall between two batches.
        const uint32_t aRealAt[] = {6000, 9000, 12005, 15003};
        std::vector<uint32_t> answers; // times of all answers
        std::map<uint32_t, std::vector<uint32_t>> perSource;
        std::map<std::string, uint32_t> realAnswered; // MessageID -> ms after it was sent
        int nSeq = 0;
        // Records an answer, whether it was given at once or after waiting. nTick is the arrival
        // time of the probe, so t - p.nTick is how long the prober waited.
        auto answered = [&](const WsdLimitProbe &p, uint32_t t) {
            answers.push_back(t);
            perSource[p.nAddr].push_back(t);
            if (p.nAddr == kReal)
                realAnswered[p.szId] = t - p.nTick;
        };
        // Time is simulated in steps of one millisecond, so the 20 s pass without any real waiting
        // and the run is the same each time.
        for (uint32_t ms = 0; ms < 20000; ms++) {
            const uint32_t t = t0 + ms;
            if (ms % 10 == 0) {
                // nSeq runs on across the batches. Every forged probe thus has a new MessageID and
                // is never a repeat, and the remainder takes the source addresses in turn.
                for (int k = 0; k < c.nPerTick; k++, nSeq++) {
                    const WsdLimitProbe p =
                        ProbeFrom("uuid:f" + std::to_string(nSeq), kForged + (uint32_t)(nSeq % c.nForged), t);
                    if (WsdLimitOffer(&lim, &p, t) == WSD_LIMIT_PASS)
                        answered(p, t);
                }
            }
            for (uint32_t at : aRealAt) {
                if (ms != at)
                    continue;
                const WsdLimitProbe p = ProbeFrom("uuid:real" + std::to_string(at), kReal, t);
                const int nResult = WsdLimitOffer(&lim, &p, t);
                // Waiting is acceptable, being turned away is not: any other result would mean
                // that the flood had cost the prober its answer.
                ASSERT_TRUE(nResult == WSD_LIMIT_PASS || nResult == WSD_LIMIT_WAIT) << nResult;
                if (nResult == WSD_LIMIT_PASS)
                    answered(p, t);
            }
            WsdLimitProbe out;
            // Empties the queue as far as the limits allow, after the offers of this millisecond,
            // so a released probe is recorded with the time at which it could first go.
            while (WsdLimitNext(&lim, t, &out))
                answered(out, t);
        }
        // Each genuine probe has its own MessageID as a key, so the size of the map is the number
        // of them that were answered.
        ASSERT_EQ(realAnswered.size(), sizeof aRealAt / sizeof aRealAt[0]) << "a genuine probe went unanswered";
        for (const auto &r : realAnswered)
            EXPECT_LE(r.second, (uint32_t)WSD_LIMIT_ALL_MS) << r.first;
        // The reflection bound holds: 20 in any second, 4 per source in any 2 s.
        for (size_t i = WSD_LIMIT_ALL_COUNT; i < answers.size(); i++)
            EXPECT_GE(answers[i] - answers[i - WSD_LIMIT_ALL_COUNT], (uint32_t)WSD_LIMIT_ALL_MS) << i;
        // The same sliding check as for the total: if an answer and the one WSD_LIMIT_SRC_COUNT
        // places earlier are at least the window apart, no window of that length can hold more
        // than the allowed number.
        for (const auto &s : perSource)
            for (size_t i = WSD_LIMIT_SRC_COUNT; i < s.second.size(); i++)
                EXPECT_GE(s.second[i] - s.second[i - WSD_LIMIT_SRC_COUNT], (uint32_t)WSD_LIMIT_SRC_MS);
        // And the flood got its share of them: the total was used.
        EXPECT_GE(answers.size(), 19u * WSD_LIMIT_ALL_COUNT);
    }
}

// Where the service listens, from the kernel's socket tables, and the host a
// prober is pointed at.
TEST(Service, ListenersAndTheHostAProberGets)
{
    const char kTcp[] =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0A01A8C0:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0100007F:1F90 0200007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
        "   3: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4 1\n"
        "   4: garbage\n";
    // Row 0 listens on :: at port 8081, which is expected to count as every address for IPv4 too.
    // Row 1 is the IPv4-mapped form at port 80: FFFF0000 marks the mapping and 0B01A8C0 is
    // 192.168.1.11.
    const char kTcp6[] =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000000000000:1F91 00000000000000000000000000000000:0000 0A 0\n"
        "   1: 0000000000000000FFFF00000B01A8C0:0050 00000000000000000000000000000000:0000 0A 0\n";
    struct Case {
        const char *pszWhat;
        int nPort;
        int bAny;
        std::vector<std::string> addrs;
    };
    const Case aCases[] = {
        {"loopback only (a connected socket does not count)", 8080, 0, {"127.0.0.1"}},
        {"one address, and :: for both families", 8081, 1, {"192.168.1.10"}},
        {"every address, and an IPv4-mapped one", 80, 1, {"192.168.1.11"}},
        {"nothing", 8554, 0, {}},
    };
    for (const Case &c : aCases) {
        WsdListen l;
        memset(&l, 0, sizeof l);
        // Both tables are read into the same WsdListen, and the second call adds to what the first
        // one found. That is why it is cleared once before the pair and not in between.
        WsdListenParse(kTcp, 0, c.nPort, &l);
        WsdListenParse(kTcp6, 1, c.nPort, &l);
        EXPECT_EQ(l.bAny, c.bAny) << c.pszWhat;
        std::vector<std::string> got;
        for (int k = 0; k < l.n; k++) {
            char sz[16];
            inet_ntop(AF_INET, &l.a[k], sz, sizeof sz);
            got.push_back(sz);
        }
        EXPECT_EQ(got, c.addrs) << c.pszWhat;
    }

    // The addresses of this host for the cases below: one on the network the probe arrives from
    // and a second one elsewhere. A prober whose own address is in this list is running on the
    // same host.
    WsdIfaces ifs;
    memset(&ifs, 0, sizeof ifs);
    ifs.n = 2;
    inet_pton(AF_INET, "192.168.1.10", &ifs.a[0].addr);
    inet_pton(AF_INET, "10.0.0.5", &ifs.a[1].addr);
    auto in = [](const char *psz) {
        struct in_addr a;
        inet_pton(AF_INET, psz, &a);
        return a;
    };
    auto listening = [&](int bAny, std::vector<const char *> addrs) {
        WsdListen l;
        memset(&l, 0, sizeof l);
        l.bAny = bAny;
        for (const char *p : addrs)
            l.a[l.n++] = in(p);
        return l;
    };
    struct HostCase {
        const char *pszWhat;
        WsdListen listen;
        const char *pszIf, *pszFrom, *pszHost; // null: no answer
    };
    const HostCase aHosts[] = {
        {"every address", listening(1, {}), "192.168.1.10", "192.168.1.77", "192.168.1.10"},
        {"the interface's address", listening(0, {"192.168.1.10"}), "192.168.1.10", "192.168.1.77", "192.168.1.10"},
        {"another interface's address", listening(0, {"10.0.0.5"}), "192.168.1.10", "192.168.1.77", nullptr},
        {"loopback, prober elsewhere", listening(0, {"127.0.0.1"}), "192.168.1.10", "192.168.1.77", nullptr},
        {"loopback, prober on this host", listening(0, {"127.0.0.1"}), "192.168.1.10", "10.0.0.5", "127.0.0.1"},
        {"loopback, prober on lo", listening(0, {"127.0.0.1"}), "192.168.1.10", "127.0.0.1", "127.0.0.1"},
        {"nothing listens", listening(0, {}), "192.168.1.10", "192.168.1.10", nullptr},
    };
    for (const HostCase &c : aHosts) {
        char sz[16] = "";
        const int bOk = WsdServiceHost(&c.listen, &ifs, in(c.pszIf), in(c.pszFrom), sz);
        EXPECT_EQ(bOk, c.pszHost != nullptr) << c.pszWhat;
        // sz holds a host only after success, so it is compared only when one was both expected
        // and returned.
        if (c.pszHost && bOk) {
            EXPECT_STREQ(sz, c.pszHost) << c.pszWhat;
        }
    }
}

TEST(Messages, TextsReadBackWithTheirNamespaces)
{
    const WsdIdentity id = {"01234567-89ab-cdef-0123-456789abcdef", kScopes.c_str(), 1700000000u, 1};
    static char sz[WSD_MSG_SIZE];
    static WsdXmlDoc doc;
    const char kUuid[] = "11111111-2222-4333-8444-555555555555";
    const char kX[] = "http://10.0.0.2:8080/onvif/device_service";

    // '>' is allowed in a MessageID, so one is used here to show that it survives being written
    // into RelatesTo and read back. 7 is expected again as the MessageNumber.
    int n = WsdBuildProbeMatches(&id, kUuid, 7, "urn:x>y", kX, sz, sizeof sz);
    ASSERT_GT(n, 0);
    // The declaration is 38 characters long and is followed by a line feed here. The Bye below is
    // checked for a different form: single quotes, lower-case utf-8 and no line feed.
    EXPECT_EQ(std::string(sz, 38), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(sz[38], '\n');
    ASSERT_EQ(WsdXmlParse(&doc, sz, (size_t)n), 1);
    int nHeader = WsdXmlChild(&doc, 0, WSD_NS_SOAP12, "Header", nullptr);
    int nBody = WsdXmlChild(&doc, 0, WSD_NS_SOAP12, "Body", nullptr);
    // Asserted, not just expected, because the lookups below start from these two indexes.
    ASSERT_GE(nHeader, 0);
    ASSERT_GE(nBody, 0);
    EXPECT_TRUE(WsdStrIs(doc.aElems[WsdXmlChild(&doc, nHeader, WSD_NS_WSA, "RelatesTo", nullptr)].text, "urn:x>y"));
    EXPECT_TRUE(WsdStrIs(doc.aElems[WsdXmlChild(&doc, nHeader, WSD_NS_WSA, "Action", nullptr)].text,
                         WSD_ACTION_PROBEMATCHES));
    EXPECT_TRUE(WsdStrIs(doc.aElems[WsdXmlChild(&doc, nHeader, WSD_NS_WSA, "MessageID", nullptr)].text,
                         "uuid:11111111-2222-4333-8444-555555555555"));
    const int nSeq = WsdXmlChild(&doc, nHeader, WSD_NS_WSD, "AppSequence", nullptr);
    EXPECT_TRUE(WsdStrIs(WsdXmlAttrGet(&doc, nSeq, "InstanceId")->value, "1700000000"));
    EXPECT_TRUE(WsdStrIs(WsdXmlAttrGet(&doc, nSeq, "MessageNumber")->value, "7"));
    const int nMatches = WsdXmlChild(&doc, nBody, WSD_NS_WSD, "ProbeMatches", nullptr);
    const int nMatch = WsdXmlChild(&doc, nMatches, WSD_NS_WSD, "ProbeMatch", nullptr);
    ASSERT_GE(nMatch, 0);
    const int nTypes = WsdXmlChild(&doc, nMatch, WSD_NS_WSD, "Types", nullptr);
    // Runs the answer's own Types element through the matcher used for probes, so the prefixes
    // written by the builder must be bound in the message and lead to this device's types.
    EXPECT_TRUE(WsdTypesMatch(&doc, nTypes)); // both types resolve to ours
    EXPECT_TRUE(WsdStrIs(doc.aElems[WsdXmlChild(&doc, nMatch, WSD_NS_WSD, "XAddrs", nullptr)].text, kX));
    EXPECT_TRUE(WsdStrIs(doc.aElems[WsdXmlChild(&doc, nMatch, WSD_NS_WSD, "Scopes", nullptr)].text, kScopes.c_str()));
    // An answer is never taken for a probe.
    EXPECT_EQ(Read(std::string(sz, (size_t)n)), WSD_PROBE_NOT_PROBE);

    n = WsdBuildHello(&id, kUuid, 0, kX, sz, sizeof sz);
    ASSERT_GT(n, 0);
    ASSERT_EQ(WsdXmlParse(&doc, sz, (size_t)n), 1);
    // Parsing the Hello has replaced the contents of doc, so indexes from the previous message no
    // longer hold and are looked up anew.
    nHeader = WsdXmlChild(&doc, 0, WSD_NS_SOAP12, "Header", nullptr);
    // A Hello is sent unasked and so has no message to relate to. It is addressed to the discovery
    // URI, as the next line checks.
    EXPECT_EQ(WsdXmlChild(&doc, nHeader, WSD_NS_WSA, "RelatesTo", nullptr), -1);
    EXPECT_TRUE(WsdStrIs(doc.aElems[WsdXmlChild(&doc, nHeader, WSD_NS_WSA, "To", nullptr)].text, WSD_TO_DISCOVERY));
    EXPECT_EQ(Read(std::string(sz, (size_t)n)), WSD_PROBE_NOT_PROBE);

    n = WsdBuildBye(&id, kUuid, 3, sz, sizeof sz);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(sz, 38), "<?xml version='1.0' encoding='utf-8'?>");
    EXPECT_EQ(sz[38], '<');
    ASSERT_EQ(WsdXmlParse(&doc, sz, (size_t)n), 1);
    nBody = WsdXmlChild(&doc, 0, WSD_NS_SOAP12, "Body", nullptr);
    EXPECT_GE(WsdXmlChild(&doc, nBody, WSD_NS_WSD, "Bye", nullptr), 0);
    // Searches the raw text, so the attribute is ruled out on any element and under any prefix.
    EXPECT_EQ(std::string(sz).find("mustUnderstand"), std::string::npos);
}
