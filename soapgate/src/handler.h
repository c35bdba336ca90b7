// Small helpers of the operation handlers.
#ifndef SOAPGATE_HANDLER_H
#define SOAPGATE_HANDLER_H

#include <string>

#include "soapH.h"
#include "soapauth.h"
#include "soapfault.h"
#include "soaprt.h"
#include "svcentry.h"

// A configuration text (64-byte field), copied into the context.
char *CfgStr(struct soap *soap, const char *pszSection, const char *pszKey, const char *pszDefault);
int CfgInt(const char *pszSection, const char *pszKey, int nDefault);
inline char *Dup(struct soap *soap, const std::string &s) { return soap_strdup(soap, s.c_str()); }
// SoapAuth when NeedAuth is on: 0 go on, else the status to return.
int NeedLevel(struct soap *soap, int nLevel);
// The fixed answer of an operation the device does not offer.
int NotSupported(struct soap *soap, const char *pszReason);
#define SOAPGATE_NOT_SUPPORTED "The service is not supported"

#endif
