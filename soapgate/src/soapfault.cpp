// SOAP 1.2 faults of the services. See soapfault.h.
#include "soapfault.h"

#include <string>

#include "net/xmltext.h"
#include "soapH.h"

namespace {

// The copy lives in the context's memory, so it outlasts s. "Action" becomes "ter:Action", "ter:
// Action" the same; a null or blank name yields a bare "ter:".
char *QName(struct soap *soap, const char *psz)
{
    std::string s;
    for (; psz && *psz; psz++)
        if (*psz != ' ' && *psz != '\t')
            s += *psz;
    if (s.find(':') == std::string::npos)
        s = "ter:" + s; // every subcode of ours lies in the error namespace
    return soap_strdup(soap, s.c_str());
}

} // namespace

int FillSoapFaultMsg(struct soap *soap, int bReceiver, const char *pszSubcode, const char *pszSubcode2,
                     const char *pszReason, const char *pszDetail)
{
    std::string strDetail = pszDetail ? XmlTextEscape(pszDetail) : "";
    // The fault is serialized after this function returns, when strDetail is gone, so the escaped
    // text is copied into the context.
    const char *pszD = pszDetail ? soap_strdup(soap, strDetail.c_str()) : nullptr;
    if (bReceiver)
        soap_receiver_fault_subcode(soap, QName(soap, pszSubcode), pszReason, pszD);
    else
        soap_sender_fault_subcode(soap, QName(soap, pszSubcode), pszReason, pszD);
    // With no Subcode to hang it under, pszSubcode2 is dropped and the fault keeps pszSubcode
    // alone. From ArgFault, it nests inside ter:InvalidArgVal.
    if (pszSubcode2 && soap->fault && soap->fault->SOAP_ENV__Code &&
        soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode) {
        SOAP_ENV__Code *pNested = soap_new_SOAP_ENV__Code(soap);
        if (pNested) {
            pNested->SOAP_ENV__Value = QName(soap, pszSubcode2);
            soap->fault->SOAP_ENV__Code->SOAP_ENV__Subcode->SOAP_ENV__Subcode = pNested;
        }
    }
    return SOAP_FAULT;
}
