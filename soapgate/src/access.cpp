// The access policy of the service (see access.h).
#include "access.h"

#include "soapH.h"
#include "soaprt.h"
#include "svcentry.h"

namespace {

const int P = SOAP_PRE_AUTH, RS = SOAP_READ_SYSTEM, RM = SOAP_READ_MEDIA, A = SOAP_ACTUATE,
          RX = SOAP_READ_SYSTEM_SECRET, WS = SOAP_WRITE_SYSTEM, U = SOAP_UNRECOVERABLE;

} // namespace

// Where an operation could be in two classes, it is in the stricter one.
const SoapOperation g_aSoapOperations[] = {
    // device: what a client reads before it logs in
    {"ns1:GetWsdlUrl", P}, {"ns1:GetCapabilities", P}, {"ns1:GetHostname", P}, {"ns1:GetSystemDateAndTime", P},
    // device: reads without secrets
    {"ns1:GetDeviceInformation", RS}, {"ns1:GetScopes", RS}, {"ns1:GetDiscoveryMode", RS},
    {"ns1:GetRemoteDiscoveryMode", RS}, {"ns1:GetDPAddresses", RS}, {"ns1:GetDNS", RS}, {"ns1:GetNTP", RS},
    {"ns1:GetDynamicDNS", RS}, {"ns1:GetNetworkInterfaces", RS}, {"ns1:GetNetworkProtocols", RS},
    {"ns1:GetNetworkDefaultGateway", RS}, {"ns1:GetZeroConfiguration", RS}, {"ns1:GetIPAddressFilter", RS},
    {"ns1:GetRelayOutputs", RS},
    // device: confidential reads
    {"ns1:GetUsers", RX}, {"ns1:GetSystemBackup", RX}, {"ns1:GetSystemLog", RX},
    {"ns1:GetSystemSupportInformation", RX}, {"ns1:GetAccessPolicy", RX}, {"ns1:GetCertificates", RX},
    {"ns1:GetCertificatesStatus", RX}, {"ns1:GetPkcs10Request", RX}, {"ns1:GetClientCertificateMode", RX},
    // device: changes of the system configuration
    {"ns1:SetSystemDateAndTime", WS}, {"ns1:SystemReboot", WS}, {"ns1:SetScopes", WS}, {"ns1:AddScopes", WS},
    {"ns1:RemoveScopes", WS}, {"ns1:SetDiscoveryMode", WS}, {"ns1:SetRemoteDiscoveryMode", WS},
    {"ns1:SetDPAddresses", WS}, {"ns1:CreateUsers", WS}, {"ns1:DeleteUsers", WS}, {"ns1:SetUser", WS},
    {"ns1:SetHostname", WS}, {"ns1:SetDNS", WS}, {"ns1:SetNTP", WS}, {"ns1:SetDynamicDNS", WS},
    {"ns1:SetNetworkInterfaces", WS}, {"ns1:SetNetworkProtocols", WS}, {"ns1:SetNetworkDefaultGateway", WS},
    {"ns1:SetZeroConfiguration", WS}, {"ns1:SetIPAddressFilter", WS}, {"ns1:AddIPAddressFilter", WS},
    {"ns1:RemoveIPAddressFilter", WS}, {"ns1:SetAccessPolicy", WS}, {"ns1:CreateCertificate", WS},
    {"ns1:SetCertificatesStatus", WS}, {"ns1:DeleteCertificates", WS}, {"ns1:LoadCertificates", WS},
    {"ns1:SetClientCertificateMode", WS}, {"ns1:SetRelayOutputSettings", WS},
    // device: what cannot be undone
    {"ns1:SetSystemFactoryDefault", U}, {"ns1:UpgradeSystemFirmware", U}, {"ns1:RestoreSystem", U},
    // device: outputs
    {"ns1:SetRelayOutputState", A},
    // media: reads
    {"med:GetVideoSources", RM}, {"med:GetAudioSources", RM}, {"med:GetProfile", RM}, {"med:GetProfiles", RM},
    {"med:GetVideoSourceConfigurations", RM}, {"med:GetVideoEncoderConfigurations", RM},
    {"med:GetAudioSourceConfigurations", RM}, {"med:GetAudioEncoderConfigurations", RM},
    {"med:GetVideoAnalyticsConfigurations", RM}, {"med:GetMetadataConfigurations", RM},
    {"med:GetVideoSourceConfiguration", RM}, {"med:GetVideoEncoderConfiguration", RM},
    {"med:GetAudioSourceConfiguration", RM}, {"med:GetAudioEncoderConfiguration", RM},
    {"med:GetVideoAnalyticsConfiguration", RM}, {"med:GetMetadataConfiguration", RM},
    {"med:GetCompatibleVideoEncoderConfigurations", RM}, {"med:GetCompatibleVideoSourceConfigurations", RM},
    {"med:GetCompatibleAudioEncoderConfigurations", RM}, {"med:GetCompatibleAudioSourceConfigurations", RM},
    {"med:GetCompatibleVideoAnalyticsConfigurations", RM}, {"med:GetCompatibleMetadataConfigurations", RM},
    {"med:GetVideoSourceConfigurationOptions", RM}, {"med:GetVideoEncoderConfigurationOptions", RM},
    {"med:GetAudioSourceConfigurationOptions", RM}, {"med:GetAudioEncoderConfigurationOptions", RM},
    {"med:GetMetadataConfigurationOptions", RM}, {"med:GetGuaranteedNumberOfVideoEncoderInstances", RM},
    {"med:GetStreamUri", RM}, {"med:GetSnapshotUri", RM},
    // media: changes of the runtime behaviour
    {"med:CreateProfile", A}, {"med:DeleteProfile", A}, {"med:AddVideoEncoderConfiguration", A},
    {"med:AddVideoSourceConfiguration", A}, {"med:AddAudioEncoderConfiguration", A},
    {"med:AddAudioSourceConfiguration", A}, {"med:AddPTZConfiguration", A},
    {"med:AddVideoAnalyticsConfiguration", A}, {"med:AddMetadataConfiguration", A},
    {"med:RemoveVideoEncoderConfiguration", A}, {"med:RemoveVideoSourceConfiguration", A},
    {"med:RemoveAudioEncoderConfiguration", A}, {"med:RemoveAudioSourceConfiguration", A},
    {"med:RemovePTZConfiguration", A}, {"med:RemoveVideoAnalyticsConfiguration", A},
    {"med:RemoveMetadataConfiguration", A}, {"med:SetVideoSourceConfiguration", A},
    {"med:SetVideoEncoderConfiguration", A}, {"med:SetAudioSourceConfiguration", A},
    {"med:SetAudioEncoderConfiguration", A}, {"med:SetVideoAnalyticsConfiguration", A},
    {"med:SetMetadataConfiguration", A}, {"med:StartMulticastStreaming", A}, {"med:StopMulticastStreaming", A},
    {"med:SetSynchronizationPoint", A},
    // PTZ: reads
    {"tptz:GetConfigurations", RM}, {"tptz:GetConfiguration", RM}, {"tptz:GetConfigurationOptions", RM},
    {"tptz:GetNodes", RM}, {"tptz:GetNode", RM}, {"tptz:GetPresets", RM}, {"tptz:GetStatus", RM},
    // PTZ: moves, presets, home and settings
    {"tptz:SetConfiguration", A}, {"tptz:SetPreset", A}, {"tptz:RemovePreset", A}, {"tptz:GotoPreset", A},
    {"tptz:GotoHomePosition", A}, {"tptz:SetHomePosition", A}, {"tptz:ContinuousMove", A},
    {"tptz:RelativeMove", A}, {"tptz:AbsoluteMove", A}, {"tptz:SendAuxiliaryCommand", A}, {"tptz:Stop", A},
    {"tptz:StopRequest", A},
    {nullptr, 0},
};

int SoapAccessLevel(int nClass)
{
    switch (nClass) {
    case SOAP_PRE_AUTH: return -1;
    case SOAP_READ_SYSTEM:
    case SOAP_READ_MEDIA: return 2;
    case SOAP_ACTUATE: return 1;
    default: return 0;
    }
}

int SoapAccessClassOf(struct soap *soap, const char *pszTag)
{
    for (const SoapOperation *p = g_aSoapOperations; pszTag && p->pszTag; p++)
        if (!soap_match_tag(soap, pszTag, p->pszTag))
            return p->nClass;
    return SOAP_UNRECOVERABLE;
}

int SoapAccessCheck(struct soap *soap)
{
    if (!NeedAuth)
        return 0;
    (void)soap_peek_element(soap);
    const int nLevel = SoapAccessLevel(SoapAccessClassOf(soap, soap->tag));
    // SECURITY: the refusal comes before the handler reads or changes anything.
    return nLevel < 0 ? 0 : SoapAuth(soap, SOAPGATE_CFG, nLevel, 0);
}
