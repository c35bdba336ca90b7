// Media service: the stream URI of a profile, the synchronisation point, and
// the multicast operations the device refuses.
#include "handler.h"
#include "media_model.h"

int __med__GetStreamUri(struct soap *soap, _med__GetStreamUri *q, _med__GetStreamUriResponse *r)
{
    if (int e = NeedLevel(soap, 2))
        return e;
    MediaCfg cfg;
    if (!cfg)
        return MediaCriticalError(soap);
    const int n = MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, q->ProfileToken);
    if (n < 0)
        return MediaNoProfile(soap, "The media profile does not exist");
    // Unicast only: the streaming server sends no multicast.
    if (q->StreamSetup && q->StreamSetup->Stream != ns2__StreamType__RTP_Unicast)
        return ArgFault(soap, "ter:InvalidStreamSetup", "Stream setup not supported",
                        "The device streams RTP unicast only.");
    // Never an address nothing is pushed to: the profile must be a program
    // pusher runs.
    std::string strWhy;
    if (!MediaProgramRuns(cfg.Run(), n, &strWhy))
        return FillSoapFaultMsg(soap, 1, "ter:Action", "ter:IncompleteConfiguration", "The profile has no stream",
                                ("The profile cannot stream: " + strWhy + ".").c_str());
    // The host the client reached us by (checked), else the interface address;
    // the service's own port is not the streaming server's.
    char szHost[SOAPGATE_HOST_MAX];
    GetDeviceIpAddr(soap, szHost, nullptr);
    std::string strUri;
    GetProfileUrl(cfg.Get(), MediaSection(MEDIA_PROFILE, n).c_str(), szHost, &strUri);
    r->MediaUri = soap_new_ns2__MediaUri(soap);
    r->MediaUri->Uri = Dup(soap, strUri);
    r->MediaUri->InvalidAfterConnect = false;
    r->MediaUri->InvalidAfterReboot = false;
    r->MediaUri->Timeout = soap_strdup(soap, "PT0S");
    return SOAP_OK;
}

int __med__SetSynchronizationPoint(struct soap *soap, _med__SetSynchronizationPoint *q,
                                   _med__SetSynchronizationPointResponse *)
{
    {
        MediaCfg cfg;
        if (!cfg)
            return MediaCriticalError(soap);
        if (MediaTokenIndex(cfg.Get(), MEDIA_PROFILE, q->ProfileToken) < 0)
            return MediaNoProfile(soap, "The profile does not exist");
    }
    // The request line names the program; pusher answers whether its encoder took it.
    if (!SendCmd2PushPipe("insertidr", q->ProfileToken, 0))
        return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Synchronization point not set",
                                "The device could not start a key frame on the profile's stream.");
    return SOAP_OK;
}

int __med__GetSnapshotUri(struct soap *soap, _med__GetSnapshotUri *, _med__GetSnapshotUriResponse *)
{
    return FillSoapFaultMsg(soap, 0, "ter:ActionNotSupported", "ter:NoSuchService", "The service is not supported",
                            "The service is not supported");
}

// The streaming server sends no multicast (RTPMulticast is false).
int __med__StartMulticastStreaming(struct soap *soap, _med__StartMulticastStreaming *,
                                   _med__StartMulticastStreamingResponse *)
{
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "Multicast not supported",
                            "The device streams RTP unicast only.");
}

int __med__StopMulticastStreaming(struct soap *soap, _med__StopMulticastStreaming *,
                                  _med__StopMulticastStreamingResponse *)
{
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "Multicast not supported",
                            "The device streams RTP unicast only.");
}
