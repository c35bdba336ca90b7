// The access policy of the service (see access.h).
#include "access.h"

#include "soapH.h"
#include "soapauth.h"
#include "soapfault.h"
#include "soaprt.h"
#include "handler.h"
#include "svcentry.h"

namespace {

// Decides from the tag of a request's first Body element which account level, if any, it needs. A
// tag is looked up in one table of operations, the class found there is turned into a level, and
// SoapAccessCheck hands that level to SoapAuth. SoapAccessListed uses the same lookup for a
// different question, whether the operation is known at all; both must be asked, because
// SoapAccessCheck returns 0 for an unknown tag too. The table is constant, so the request's
// context is the state the methods work on. The short names here only keep the table rows
// readable.
const int P = SOAP_PRE_AUTH, RS = SOAP_READ_SYSTEM, RM = SOAP_READ_MEDIA, A = SOAP_ACTUATE,
          RX = SOAP_READ_SYSTEM_SECRET, WS = SOAP_WRITE_SYSTEM, U = SOAP_UNRECOVERABLE, N = SOAP_NOT_OFFERED;

} // namespace

// Where an operation could be in two classes, it is in the stricter one.
const SoapOperation g_aSoapOperations[] = {
    // device: what a client reads before it logs in
    {"ns1:GetWsdlUrl", P}, {"ns1:GetCapabilities", P}, {"ns1:GetHostname", P}, {"ns1:GetSystemDateAndTime", P},
    // device: reads without secrets
    {"ns1:GetDeviceInformation", RS}, {"ns1:GetScopes", RS}, {"ns1:GetDiscoveryMode", RS}, {"ns1:GetDNS", RS},
    {"ns1:GetNTP", RS}, {"ns1:GetNetworkInterfaces", RS}, {"ns1:GetNetworkProtocols", RS},
    {"ns1:GetNetworkDefaultGateway", RS},
    // device: confidential reads
    {"ns1:GetUsers", RX},
    // device: changes of the system configuration
    {"ns1:SetSystemDateAndTime", WS}, {"ns1:SystemReboot", WS}, {"ns1:SetScopes", WS}, {"ns1:AddScopes", WS},
    {"ns1:RemoveScopes", WS}, {"ns1:SetDiscoveryMode", WS}, {"ns1:CreateUsers", WS}, {"ns1:DeleteUsers", WS},
    {"ns1:SetUser", WS}, {"ns1:SetHostname", WS}, {"ns1:SetDNS", WS}, {"ns1:SetNTP", WS},
    {"ns1:SetNetworkInterfaces", WS}, {"ns1:SetNetworkProtocols", WS}, {"ns1:SetNetworkDefaultGateway", WS},
    // device: what cannot be undone
    {"ns1:SetSystemFactoryDefault", U}, {"ns1:UpgradeSystemFirmware", U},
    // device: what the device does not offer (a fixed fault, nothing read)
    {"ns1:RestoreSystem", N}, {"ns1:GetSystemBackup", N}, {"ns1:GetSystemLog", N},
    {"ns1:GetSystemSupportInformation", N}, {"ns1:AddIPAddressFilter", N}, {"ns1:CreateCertificate", N},
    {"ns1:GetRemoteDiscoveryMode", N}, {"ns1:SetRemoteDiscoveryMode", N}, {"ns1:GetDPAddresses", N},
    {"ns1:SetDPAddresses", N}, {"ns1:GetDynamicDNS", N}, {"ns1:SetDynamicDNS", N}, {"ns1:GetZeroConfiguration", N},
    {"ns1:SetZeroConfiguration", N}, {"ns1:GetIPAddressFilter", N}, {"ns1:SetIPAddressFilter", N},
    {"ns1:RemoveIPAddressFilter", N}, {"ns1:GetAccessPolicy", N}, {"ns1:SetAccessPolicy", N},
    {"ns1:GetCertificates", N}, {"ns1:GetCertificatesStatus", N}, {"ns1:SetCertificatesStatus", N},
    {"ns1:DeleteCertificates", N}, {"ns1:GetPkcs10Request", N}, {"ns1:LoadCertificates", N},
    {"ns1:GetClientCertificateMode", N}, {"ns1:SetClientCertificateMode", N}, {"ns1:GetRelayOutputs", N},
    {"ns1:SetRelayOutputSettings", N}, {"ns1:SetRelayOutputState", N},
    // media: reads
    {"med:GetVideoSources", RM}, {"med:GetAudioSources", RM}, {"med:GetProfile", RM}, {"med:GetProfiles", RM},
    {"med:GetVideoSourceConfigurations", RM}, {"med:GetVideoEncoderConfigurations", RM},
    {"med:GetAudioSourceConfigurations", RM}, {"med:GetAudioEncoderConfigurations", RM},
    {"med:GetMetadataConfigurations", RM}, {"med:GetVideoSourceConfiguration", RM},
    {"med:GetVideoEncoderConfiguration", RM}, {"med:GetAudioSourceConfiguration", RM},
    {"med:GetAudioEncoderConfiguration", RM}, {"med:GetMetadataConfiguration", RM},
    {"med:GetCompatibleVideoEncoderConfigurations", RM}, {"med:GetCompatibleVideoSourceConfigurations", RM},
    {"med:GetCompatibleAudioEncoderConfigurations", RM}, {"med:GetCompatibleAudioSourceConfigurations", RM},
    {"med:GetCompatibleMetadataConfigurations", RM}, {"med:GetVideoSourceConfigurationOptions", RM},
    {"med:GetVideoEncoderConfigurationOptions", RM}, {"med:GetAudioSourceConfigurationOptions", RM},
    {"med:GetAudioEncoderConfigurationOptions", RM}, {"med:GetMetadataConfigurationOptions", RM},
    {"med:GetGuaranteedNumberOfVideoEncoderInstances", RM}, {"med:GetStreamUri", RM},
    // media: changes of the runtime behaviour
    {"med:CreateProfile", A}, {"med:DeleteProfile", A}, {"med:AddVideoEncoderConfiguration", A},
    {"med:AddVideoSourceConfiguration", A}, {"med:AddAudioEncoderConfiguration", A},
    {"med:AddAudioSourceConfiguration", A}, {"med:AddMetadataConfiguration", A},
    {"med:RemoveVideoEncoderConfiguration", A}, {"med:RemoveVideoSourceConfiguration", A},
    {"med:RemoveAudioEncoderConfiguration", A}, {"med:RemoveAudioSourceConfiguration", A},
    {"med:SetVideoSourceConfiguration", A}, {"med:SetVideoEncoderConfiguration", A},
    {"med:SetAudioSourceConfiguration", A}, {"med:SetAudioEncoderConfiguration", A},
    {"med:SetMetadataConfiguration", A}, {"med:SetSynchronizationPoint", A},
    // media: what the device does not offer
    {"med:GetSnapshotUri", N}, {"med:StartMulticastStreaming", N}, {"med:StopMulticastStreaming", N},
    {"med:AddPTZConfiguration", N}, {"med:RemovePTZConfiguration", N}, {"med:RemoveMetadataConfiguration", N},
    {"med:GetVideoAnalyticsConfigurations", N}, {"med:GetVideoAnalyticsConfiguration", N},
    {"med:GetCompatibleVideoAnalyticsConfigurations", N}, {"med:SetVideoAnalyticsConfiguration", N},
    {"med:AddVideoAnalyticsConfiguration", N}, {"med:RemoveVideoAnalyticsConfiguration", N},
    // PTZ: reads
    {"tptz:GetConfigurations", RM}, {"tptz:GetConfiguration", RM}, {"tptz:GetConfigurationOptions", RM},
    {"tptz:GetNodes", RM}, {"tptz:GetNode", RM}, {"tptz:GetPresets", RM}, {"tptz:GetStatus", RM},
    // PTZ: moves, presets, home and settings
    {"tptz:SetConfiguration", A}, {"tptz:SetPreset", A}, {"tptz:RemovePreset", A}, {"tptz:GotoPreset", A},
    {"tptz:GotoHomePosition", A}, {"tptz:SetHomePosition", A}, {"tptz:ContinuousMove", A},
    {"tptz:RelativeMove", A}, {"tptz:Stop", A}, {"tptz:StopRequest", A},
    // PTZ: what the dome does not offer
    {"tptz:AbsoluteMove", N}, {"tptz:SendAuxiliaryCommand", N},
    {nullptr, 0},
};

// A lower number means more rights, so the result is the weakest account that still passes. For
// example med:GetStreamUri has class SOAP_READ_MEDIA and gives 2, while ns1:GetUsers has
// SOAP_READ_SYSTEM_SECRET and gives 0.
int SoapAccessLevel(int nClass)
{
    switch (nClass) {
    case SOAP_PRE_AUTH:
    // -1 lies outside the levels 0 to 2, so SoapAccessCheck can tell "no account needed" from
    // Administrator, which is 0.
    case SOAP_NOT_OFFERED: return -1;
    case SOAP_READ_SYSTEM:
    case SOAP_READ_MEDIA: return 2;
    case SOAP_ACTUATE: return 1;
    // The secret, write and unrecoverable classes end here, and so does a class value without a
    // case of its own. A class added to the enum is therefore Administrator only until it gets a
    // case.
    default: return 0;
    }
}

// Walks the table from the top and returns the class of the first row that matches, so a second
// row for the same tag would have no effect.
int SoapAccessClassOf(struct soap *soap, const char *pszTag)
{
    // The end is found by the null tag, not by the class: the last row's 0 is also the value of
    // SOAP_PRE_AUTH. A null pszTag skips the loop and counts as not listed. soap_match_tag returns
    // 0 for a match, hence the negation below.
    for (const SoapOperation *p = g_aSoapOperations; pszTag && p->pszTag; p++)
        if (!soap_match_tag(soap, pszTag, p->pszTag))
            return p->nClass;
    // Not 0, which would make an unknown tag look like a SOAP_PRE_AUTH operation.
    return -1;
}

int SoapAccessListed(struct soap *soap)
{
    (void)soap_peek_element(soap);
    // The peek puts the element's name in soap->tag without consuming the element, so it can still
    // be parsed afterwards. The test is >= 0 because SOAP_PRE_AUTH is 0 and must count as listed;
    // rows of class SOAP_NOT_OFFERED count as listed as well.
    return SoapAccessClassOf(soap, soap->tag) >= 0;
}

int SoapNotOffered(struct soap *soap)
{
    // The result of FillSoapFaultMsg is passed on as the status, so a caller can return it
    // directly.
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:NoSuchService", SOAPGATE_NOT_SUPPORTED,
                            "The device does not offer this operation.");
}

int SoapAccessCheck(struct soap *soap)
{
    // Tested before the peek, so with NeedAuth at 0 the request is not touched here.
    if (!NeedAuth)
        return 0;
    (void)soap_peek_element(soap);
    // Two different negatives follow: a class of -1 means the tag is not in the table, a level of
    // -1 means it is there but needs no account. Both give 0.
    const int nClass = SoapAccessClassOf(soap, soap->tag);
    if (nClass < 0)
        return 0; // answered SoapNotOffered: no handler runs
    // For ns1:GetHostname the level is -1 and SoapAuth is not called, so credentials sent along
    // are not looked at here. For tptz:Stop it is 1, and the result of SoapAuth becomes the status
    // of the request.
    const int nLevel = SoapAccessLevel(nClass);
    // SECURITY: the refusal comes before the handler reads or changes anything.
    return nLevel < 0 ? 0 : SoapAuth(soap, SOAPGATE_CFG, nLevel, 0);
}
