// SOAP 1.2 faults of the services.
#ifndef SOAPGATE_SOAPFAULT_H
#define SOAPGATE_SOAPFAULT_H

struct soap;

// Fills the SOAP 1.2 fault: bReceiver 0 Sender, 1 Receiver; pszSubcode and
// pszSubcode2 (may be null) are QNames (blanks are dropped); the detail (may
// be null) is sent as escaped text. Returns SOAP_FAULT.
int FillSoapFaultMsg(struct soap *soap, int bReceiver, const char *pszSubcode, const char *pszSubcode2,
                     const char *pszReason, const char *pszDetail);

#endif
