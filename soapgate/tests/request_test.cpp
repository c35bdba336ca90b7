// What a request may cost and who may send it: the pre-scan's counts, the
// bound on what the parser is given of a request over them (served from
// memory through the serve loop), and the access table against the
// operations the generated dispatcher serves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "access.h"
#include "reqscan.h"
#include "soapH.h"
#include "svcentry.h"

namespace {

// The device root must be set before the first device path is mapped.
std::string MakeRoot()
{
    char sz[] = "/tmp/soapgate-request-XXXXXX";
    if (!mkdtemp(sz))
        abort();
    setenv("DEVICE_ROOT", sz, 1);
    return sz;
}
const std::string g_strRoot = MakeRoot();

std::string Attrs(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += " a" + std::to_string(i) + "=\"\"";
    return s;
}

std::string Envelope(const std::string &strBody)
{
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + strBody +
           "</s:Body></s:Envelope>";
}

// A request served from memory in small reads; what was handed out is counted.
struct Served {
    std::string strIn;
    size_t nGiven = 0;
    std::string strOut;
};
Served *g_pServed;

size_t FromMemory(struct soap *, char *pBuf, size_t nLen)
{
    Served &s = *g_pServed;
    size_t n = std::min({nLen, (size_t)512, s.strIn.size() - s.nGiven});
    memcpy(pBuf, s.strIn.data() + s.nGiven, n);
    s.nGiven += n;
    return n;
}

int ToMemory(struct soap *, const char *p, size_t n)
{
    g_pServed->strOut.append(p, n);
    return SOAP_OK;
}

Served Serve(const std::string &strRequest)
{
    Served s;
    s.strIn = strRequest;
    g_pServed = &s;
    struct soap soap;
    SoapgateInit(&soap);
    soap.frecv = FromMemory;
    soap.fsend = ToMemory;
    SoapgateServe(&soap);
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
    g_pServed = nullptr;
    return s;
}

} // namespace

TEST(ReqScan, CountsOfOneRequest)
{
    const std::string strDecl = "<?xml version=\"1.0\"?><!-- <a b='1' c='2'> --><x/>";
    struct Case {
        const char *pszWhat;
        std::string strText;
        int bOver;
    } aCases[] = {
        {"declaration, comment and end tags do not count", strDecl + "</y>", 0},
        {"attributes of one element at the cap", "<e" + Attrs(REQSCAN_MAX_ATTRS_PER_ELEMENT) + "/>", 0},
        {"one more", "<e" + Attrs(REQSCAN_MAX_ATTRS_PER_ELEMENT + 1) + "/>", 1},
        {"'=' and '>' inside values are text", "<e a='x=y>z' b=\"=\"/><f c='>'/>", 0},
        {"all attributes of the request", [] {
             std::string s;
             for (int i = 0; i <= REQSCAN_MAX_ATTRS / 100; i++)
                 s += "<e" + Attrs(100) + "/>";
             return s;
         }(), 1},
        {"elements at the cap", [] {
             std::string s;
             for (int i = 0; i < REQSCAN_MAX_ELEMENTS; i++)
                 s += "<e/>";
             return s;
         }(), 0},
        {"one more element", [] {
             std::string s;
             for (int i = 0; i <= REQSCAN_MAX_ELEMENTS; i++)
                 s += "<e>x</e>";
             return s;
         }(), 1},
    };
    for (const Case &c : aCases) {
        // Whole, and a byte at a time: the scan keeps its place between reads.
        for (size_t nStep : {c.strText.size(), (size_t)1}) {
            ReqScan scan;
            ReqScanInit(&scan);
            size_t nPassed = 0;
            for (size_t i = 0; i < c.strText.size(); i += nStep)
                nPassed += ReqScanFeed(&scan, c.strText.data() + i, std::min(nStep, c.strText.size() - i));
            EXPECT_EQ(scan.bOver, c.bOver) << c.pszWhat << " step " << nStep;
            EXPECT_EQ(nPassed < c.strText.size(), c.bOver != 0) << c.pszWhat;
        }
    }
}

// The parser is given nothing of a request behind the point where it crosses
// a count: its work is bounded by the caps, whatever the request's length.
TEST(ReqScan, TheParserStopsWhereTheRequestCrossesACount)
{
    const std::string strHead = "<GetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"";
    const std::string strOk = Envelope(strHead + Attrs(REQSCAN_MAX_ATTRS_PER_ELEMENT - 1) + "/>");
    Served ok = Serve(strOk);
    EXPECT_NE(ok.strOut.find("HostnameInformation"), std::string::npos) << ok.strOut;

    const std::string strBig = Envelope(strHead + Attrs(3000) + "/>");
    ASSERT_LT(strBig.size(), (size_t)SOAPGATE_MAX_REQUEST); // under the size cap: the counts refuse it
    Served big = Serve(strBig);
    EXPECT_NE(big.strOut.find("ter:InvalidArgs"), std::string::npos) << big.strOut;
    EXPECT_NE(big.strOut.find("400"), std::string::npos);
    // What was read: up to the attribute past the cap and one read more at most.
    const size_t nCut = strBig.find(" a" + std::to_string(REQSCAN_MAX_ATTRS_PER_ELEMENT) + "=");
    EXPECT_LE(big.nGiven, nCut + 512 * 2) << "of " << strBig.size();
}

TEST(Access, EveryOperationOfTheDispatcherHasItsClass)
{
    std::ifstream f(SOAPGATE_SERVER_CPP);
    ASSERT_TRUE(f) << SOAPGATE_SERVER_CPP;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string strServer = ss.str();
    std::set<std::string> served, classed;
    // A plain search: std::regex trips GCC's uninitialized warning under the sanitizers.
    const std::string strCall = "soap_match_tag(soap, soap->tag, \"";
    for (size_t n = strServer.find(strCall); n != std::string::npos; n = strServer.find(strCall, n)) {
        n += strCall.size();
        const size_t nEnd = strServer.find('"', n);
        if (nEnd == std::string::npos || strServer.compare(nEnd, 2, "\")") != 0)
            continue;
        served.insert(strServer.substr(n, nEnd - n));
    }
    for (const SoapOperation *p = g_aSoapOperations; p->pszTag; p++)
        EXPECT_TRUE(classed.insert(p->pszTag).second) << "twice: " << p->pszTag;
    EXPECT_EQ(served, classed);
    EXPECT_GE(served.size(), 134u);

    // Matched by namespace, not by prefix (NeedAuth is on: its default); what
    // is not served is not offered, to anyone alike, and reaches no handler.
    const std::string strNs = " xmlns:x=\"http://www.onvif.org/ver10/device/wsdl\"/>";
    EXPECT_NE(Serve(Envelope("<x:GetHostname" + strNs)).strOut.find("HostnameInformation"), std::string::npos);
    EXPECT_NE(Serve(Envelope("<x:GetUsers" + strNs)).strOut.find("ter:NotAuthorized"), std::string::npos);
    for (const char *pszOp : {"NoSuchOperation", "GetServices", "GetServiceCapabilities", "GetEndpointReference",
                              "GetSystemLog"}) {
        const std::string strOut = Serve(Envelope(std::string("<x:") + pszOp + strNs)).strOut;
        EXPECT_NE(strOut.find("ter:ActionNotSupported"), std::string::npos) << pszOp << ": " << strOut;
        EXPECT_EQ(strOut.find("ter:NotAuthorized"), std::string::npos) << pszOp;
    }
}
