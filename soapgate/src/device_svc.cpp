// Device service: identity, date and time, scopes, discovery mode, service
// addresses, reboot and factory default, and the operations it refuses.
#include <string.h>
#include <time.h>

#include <string>

#include "camera/devclock.h"
#include "devtz.h"
#include "handler.h"
#include "ini/inifile.h"
#include "sys/process.h"
#include "sys/spawner.h"

// Reads one text setting through a stack buffer, so the value is copied into memory owned by the
// soap context before it returns. Handlers can put the result straight into a response without
// freeing it. The buffer leaves room for at most 63 characters.
char *CfgStr(struct soap *soap, const char *pszSection, const char *pszKey, const char *pszDefault)
{
    char sz[64];
    read_profile_string(pszSection, pszKey, sz, sizeof sz, pszDefault, SOAPGATE_CFG);
    return soap_strdup(soap, sz);
}

// Integer counterpart of CfgStr. nDefault is what the handlers rely on when the key is not set, so
// each caller passes the value that suits its own setting.
int CfgInt(const char *pszSection, const char *pszKey, int nDefault)
{
    return read_profile_int(pszSection, pszKey, nDefault, SOAPGATE_CFG);
}

// Access gate for handlers that change or reveal protected state: 0 means go on, and anything else
// is a status the handler must return at once, before it touches anything. With NeedAuth off,
// every request passes.
int NeedLevel(struct soap *soap, int nLevel) { return NeedAuth ? SoapAuth(soap, SOAPGATE_CFG, nLevel, 0) : 0; }

// Common refusal behind the handlers at the end of the file. Codes and detail text are fixed here;
// only the reason text varies by caller.
int NotSupported(struct soap *soap, const char *pszReason)
{
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:NoSuchService", pszReason,
                            SOAPGATE_NOT_SUPPORTED);
}

namespace {

const char kScopeBase[] = "onvif://www.onvif.org/";
// Minutes east of UTC, used when MAIN Timezone is not set: 480 * 60 = 28800 seconds, or eight
// hours.
const int kDefaultTimezone = 480;

// Turns broken-down time into the ONVIF form. struct tm counts years from 1900 and months from 0,
// so tm_year 124 and tm_mon 1 become 2024 and 2. The three objects belong to the soap context.
ns2__DateTime *DateTimeOf(struct soap *soap, const struct tm &tm)
{
    ns2__DateTime *p = soap_new_ns2__DateTime(soap);
    p->Date = soap_new_ns2__Date(soap);
    p->Time = soap_new_ns2__Time(soap);
    p->Date->Year = tm.tm_year + 1900;
    p->Date->Month = tm.tm_mon + 1;
    p->Date->Day = tm.tm_mday;
    p->Time->Hour = tm.tm_hour;
    p->Time->Minute = tm.tm_min;
    p->Time->Second = tm.tm_sec;
    return p;
}

// A date and time that exist (no 30 February), in the clock's years.
bool DateTimeValid(const ns2__DateTime *p)
{
    // February is listed with 28 days; the leap day is added below. The caller must already have
    // checked that Date and Time are not null, since both are dereferenced here.
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const ns2__Date *d = p->Date;
    const ns2__Time *t = p->Time;
    // The month has to be checked before it indexes kDays. The year limits also keep the result
    // inside a signed 32-bit time, which runs out in January 2038.
    if (d->Year < 1970 || d->Year > 2037 || d->Month < 1 || d->Month > 12 || d->Day < 1)
        return false;
    // For February 2024 bLeap is true and nDays becomes 28 + 1 = 29, so the 29th passes and the
    // 30th fails. In 2023 the limit stays at 28.
    const bool bLeap = (d->Year % 4 == 0 && d->Year % 100 != 0) || d->Year % 400 == 0;
    const int nDays = kDays[d->Month - 1] + (d->Month == 2 && bLeap ? 1 : 0);
    return d->Day <= nDays && t->Hour >= 0 && t->Hour <= 23 && t->Minute >= 0 && t->Minute <= 59 && t->Second >= 0 &&
           t->Second <= 59;
}

// The zone text a client gave (ONVIF TZ, kept beside MAIN Timezone, which the
// device clock follows) while it still names that offset.
bool ZoneText(int nTz, std::string *pText)
{
    // Room for 127 characters and the terminator, the same limit SetSystemDateAndTime puts on the
    // text it stores.
    char sz[128];
    if (!read_profile_string("ONVIF", "TZ", sz, sizeof sz, "", SOAPGATE_CFG) || !sz[0])
        return false;
    // The text counts only while the stored offset is its standard or its daylight-saving offset.
    // A rule with offsets 60 and 120 is used while Timezone is 60 or 120; once Timezone is 480,
    // the text is ignored and the caller falls back to the plain offset.
    DevTz tz;
    if (!DevTzRead(sz, &tz) || !(tz.nStdEast == nTz || (tz.bDst && tz.nDstEast == nTz)))
        return false;
    *pText = sz;
    return true;
}

// Appends at the current count and raises it. Nothing is checked against the array's size, so the
// caller must allocate enough entries and set the count to 0 first.
void AddScope(struct soap *soap, _ns1__GetScopesResponse *r, ns2__ScopeDefinition def, const std::string &s)
{
    ns2__Scope &sc = r->Scopes[r->__sizeScopes++];
    sc.ScopeDef = def;
    sc.ScopeItem = Dup(soap, kScopeBase + s);
}

} // namespace

int __ns1__GetDeviceInformation(struct soap *soap, _ns1__GetDeviceInformation *,
                                _ns1__GetDeviceInformationResponse *r)
{
    // The fallback is the four-letter text NULL, not a null pointer, so the element is still sent
    // when the key is missing.
    r->Manufacturer = CfgStr(soap, "MAIN", "Vendor", "NULL");
    r->Model = CfgStr(soap, "MAIN", "Model", "NULL");
    r->FirmwareVersion = CfgStr(soap, "MAIN", "Version", "NULL");
    // The serial number reported to clients is the device UUID from the ONVIF section, not a key
    // of MAIN.
    r->SerialNumber = CfgStr(soap, "ONVIF", "DeviceUuid", "NULL");
    r->HardwareId = CfgStr(soap, "MAIN", "HardwareId", "QM517");
    return SOAP_OK;
}

int __ns1__GetSystemDateAndTime(struct soap *soap, _ns1__GetSystemDateAndTime *,
                                _ns1__GetSystemDateAndTimeResponse *r)
{
    // Timezone is in minutes while time_t is in seconds, hence the factor 60 in the sums below.
    const int nTz = CfgInt("MAIN", "Timezone", kDefaultTimezone);
    char szNtp[8];
    read_profile_string("MAIN", "UseNtp", szNtp, sizeof szNtp, "0", SOAPGATE_CFG);
    // The device clock keeps local time; UTC lies the zone behind it.
    const time_t tNow = DevClockTime();
    // With the clock at 20:00 and a zone of 480, UTC is 20:00 less 28800 seconds, or 12:00.
    // SetSystemDateAndTime adds the same offset when it sets the clock, so the two must change
    // together.
    const time_t tUtc = tNow - (time_t)nTz * 60;
    // A zone with a daylight-saving rule gives the local time by its rule.
    std::string strZone;
    // nEast starts as the stored offset and is replaced only when a usable zone text exists. If
    // the rule cannot be evaluated, the text is dropped, and both the local time and the reported
    // zone fall back to the plain offset.
    int nEast = nTz, bDst = 0;
    if (ZoneText(nTz, &strZone) && !DevTzOffsetAt(strZone.c_str(), tUtc, &nEast, &bDst))
        strZone.clear();
    // Local time is rebuilt from UTC when a rule applies, because the stored offset may be the one
    // for the other half of the year. With Timezone 60, a clock at 13:00 and a rule now giving
    // 120, UTC is 12:00 and the reported local time is 14:00.
    const time_t tLocal = strZone.empty() ? tNow : tUtc + (time_t)nEast * 60;
    struct tm tmUtc, tmLocal;
    // gmtime_r serves for both values because tLocal already contains its offset; localtime_r
    // would add the process's own zone on top.
    if (!gmtime_r(&tUtc, &tmUtc) || !gmtime_r(&tLocal, &tmLocal))
        return SOAP_FAULT;
    ns2__SystemDateTime *p = soap_new_ns2__SystemDateTime(soap);
    // Any value other than the text 0 in UseNtp reports NTP; a missing key reads as 0 and so
    // reports Manual.
    p->DateTimeType = strcmp(szNtp, "0") == 0 ? ns2__SetDateTimeType__Manual : ns2__SetDateTimeType__NTP;
    p->DaylightSavings = bDst != 0;
    p->TimeZone = soap_new_ns2__TimeZone(soap);
    char szTz[32];
    DevTzFormat(nTz, szTz, sizeof szTz);
    // The client's own text is returned while it is in force, otherwise one formatted from the
    // stored offset. Both are copied, since szTz and strZone end with this function.
    p->TimeZone->TZ = strZone.empty() ? soap_strdup(soap, szTz) : Dup(soap, strZone);
    p->UTCDateTime = DateTimeOf(soap, tmUtc);
    p->LocalDateTime = DateTimeOf(soap, tmLocal);
    r->SystemDateAndTime = p;
    return SOAP_OK;
}

int __ns1__SetSystemDateAndTime(struct soap *soap, _ns1__SetSystemDateAndTime *q,
                                _ns1__SetSystemDateAndTimeResponse *)
{
    // Every check up to the zone and clock writes below only reads, so a refused request leaves
    // the settings as they were.
    if (int e = NeedLevel(soap, 1))
        return e;
    // NTP is refused either way; the configured servers only decide which fault is sent. One
    // non-empty address is enough to get the general refusal instead of NtpServerUndefined.
    if (q->DateTimeType == ns2__SetDateTimeType__NTP) {
        // The clock is set by hand here; NTP servers only set it when they change.
        char sz1[64], sz2[64];
        read_profile_string("MAIN", "NtpServerAddr", sz1, sizeof sz1, "", SOAPGATE_CFG);
        read_profile_string("MAIN", "NtpServerAddr2", sz2, sizeof sz2, "", SOAPGATE_CFG);
        if (!sz1[0] && !sz2[0])
            return ArgFault(soap, "ter:NtpServerUndefined", "NTP server undefined",
                            "Cannot switch DateTimeType to NTP because no NTP server is defined.");
        return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "NTP time keeping not supported",
                                "The device clock is set manually; DateTimeType NTP is not supported.");
    }
    // The stored offset is the starting value. It stays in use when the request carries no zone,
    // and is replaced further down when it does.
    int nZone = CfgInt("MAIN", "Timezone", kDefaultTimezone);
    DevTz tz = {0, nZone, 0, 0};
    if (q->TimeZone) {
        // The length limit matches the 128-byte buffer in ZoneText, so a text accepted here can be
        // read back whole. tz is filled in by this call, and its bPosix flag later decides whether
        // the text is kept.
        if (!q->TimeZone->TZ || strlen(q->TimeZone->TZ) > 127 || !DevTzRead(q->TimeZone->TZ, &tz))
            return ArgFault(soap, "ter:InvalidTimeZone", "An invalid time zone was specified", nullptr);
    } else if (nZone < DEVTZ_EAST_MIN || nZone > DEVTZ_EAST_MAX) {
        // Without a zone in the request the stored offset is about to be applied to the clock, so
        // it must itself lie within the supported range.
        return ArgFault(soap, "ter:InvalidTimeZone", "An invalid time zone was specified", nullptr);
    }
    // The null checks must come first because DateTimeValid dereferences both parts.
    if (!q->UTCDateTime || !q->UTCDateTime->Date || !q->UTCDateTime->Time || !DateTimeValid(q->UTCDateTime))
        return ArgFault(soap, "ter:InvalidDateTime", "Invalid data", "An invalid date or time was specified");
    struct tm tm;
    // Clears the fields that are not set below, among them tm_isdst, so timegm does not read
    // indeterminate values.
    memset(&tm, 0, sizeof tm);
    tm.tm_year = q->UTCDateTime->Date->Year - 1900;
    tm.tm_mon = q->UTCDateTime->Date->Month - 1;
    tm.tm_mday = q->UTCDateTime->Date->Day;
    tm.tm_hour = q->UTCDateTime->Time->Hour;
    tm.tm_min = q->UTCDateTime->Time->Minute;
    tm.tm_sec = q->UTCDateTime->Time->Second;
    const time_t tUtc = timegm(&tm);
    // The accepted years start in 1970, where times are 0 or more, so -1 can only mean that the
    // conversion failed.
    if (tUtc == (time_t)-1)
        return ArgFault(soap, "ter:InvalidDateTime", "Invalid data", "An invalid date or time was specified");
    if (q->TimeZone) {
        // The clock takes the offset in effect now, by the zone's own rule.
        int bDst = 0;
        // The offset depends on the moment being set, not on the current clock: a rule with 60 and
        // 120 gives 60 for a January date and 120 for a July one where summer time falls in July.
        // This overwrites nZone, which the stored key and the clock both use.
        if (!DevTzOffsetAt(q->TimeZone->TZ, tUtc, &nZone, &bDst))
            return ArgFault(soap, "ter:InvalidTimeZone", "An invalid time zone was specified", nullptr);
        // The zone is stored by the merge first; the clock follows it.
        ChangesFile cf;
        // Timezone goes into the changes only when the offset really differs from the stored one.
        if (nZone != CfgInt("MAIN", "Timezone", kDefaultTimezone))
            cf.SetInt("MAIN", "Timezone", nZone);
        // A failed commit returns before the zone text or the clock is touched, so neither can get
        // ahead of the stored offset.
        if (int e = cf.Commit(soap))
            return e;
        // The text itself is kept too, so its rule (and name) reads back.
        bool bStored;
        // Only a POSIX text is kept. For any other form an older text is removed, or ZoneText
        // could go on reporting a rule the client has just replaced. A key that was not there
        // counts as success.
        if (tz.bPosix)
            bStored = write_profile_string("ONVIF", "TZ", q->TimeZone->TZ, SOAPGATE_CFG);
        else
            bStored = !check_profile_key("ONVIF", "TZ", SOAPGATE_CFG) || remove_profile_key("ONVIF", "TZ", SOAPGATE_CFG);
        if (!bStored)
            return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not written",
                                    "The device could not store the time zone.");
    }
    // The clock holds local time, so the offset is added: 12:00 UTC with 480 is set as 20:00.
    // GetSystemDateAndTime takes it off again.
    if (!DevClockSet(tUtc + (time_t)nZone * 60))
        return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Clock not set", "The device clock could not be set.");
    return SOAP_OK;
}

int __ns1__SetSystemFactoryDefault(struct soap *soap, _ns1__SetSystemFactoryDefault *q,
                                   _ns1__SetSystemFactoryDefaultResponse *r)
{
    if (int e = NeedLevel(soap, 0))
        return e;
    // Hard passes true and every other value false. The response object is handed on to
    // doCfgRestore as well.
    if (!doCfgRestore(soap, q->FactoryDefault == ns2__FactoryDefaultType__Hard, r))
        return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Factory default failed",
                                "The device could not restore its factory configuration.");
    return SOAP_OK;
}

int __ns1__UpgradeSystemFirmware(struct soap *soap, _ns1__UpgradeSystemFirmware *, _ns1__UpgradeSystemFirmwareResponse *)
{
    // Every upgrade request ends in this fault; the request itself is not looked at.
    return FillSoapFaultMsg(soap, 0, "ter:Action", "ter:FirmwareUpgradeFailed", "Upgrade failed",
                            "The firmware upgrade failed.");
}

int __ns1__SystemReboot(struct soap *soap, _ns1__SystemReboot *, _ns1__SystemRebootResponse *r)
{
    if (int e = NeedLevel(soap, 0))
        return e;
    // doSysReboot has to return before the client can get its answer, since the response is sent
    // only after the handler is done. The message is filled in only when the call reports success.
    if (!doSysReboot())
        return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Reboot failed", "The device could not reboot.");
    r->Message = soap_strdup(soap, "Rebooting in 0 seconds.");
    return SOAP_OK;
}

int __ns1__GetScopes(struct soap *soap, _ns1__GetScopes *, _ns1__GetScopesResponse *r)
{
    // Five entries is the most that can be added below: two types, hardware, name and location.
    // Another AddScope call needs a larger number here.
    r->Scopes = soap_new_ns2__Scope(soap, 5);
    r->__sizeScopes = 0;
    AddScope(soap, r, ns2__ScopeDefinition__Fixed, "type/video_encoder");
    // The audio scope appears only when at least one audio channel configuration is set; a missing
    // key reads as 0 and leaves it out.
    if (CfgInt("MAIN", "NumAiChnCfgs", 0) != 0)
        AddScope(soap, r, ns2__ScopeDefinition__Fixed, "type/audio_encoder");
    char szModel[64];
    read_profile_string("MAIN", "Model", szModel, sizeof szModel, "", SOAPGATE_CFG);
    // Without a model the hardware scope is left out rather than sent with an empty ending.
    if (szModel[0])
        AddScope(soap, r, ns2__ScopeDefinition__Fixed, std::string("hardware/") + szModel);
    char szHost[64];
    // The name scope follows NETWORK HostName, so it changes with that key and not through the
    // scope operations below.
    read_profile_string("NETWORK", "HostName", szHost, sizeof szHost, "zelcam", SOAPGATE_CFG);
    AddScope(soap, r, ns2__ScopeDefinition__Configurable, std::string("name/") + szHost);
    AddScope(soap, r, ns2__ScopeDefinition__Fixed, "location");
    return SOAP_OK;
}

int __ns1__SetScopes(struct soap *soap, _ns1__SetScopes *, _ns1__SetScopesResponse *)
{
    // Refused whatever the request lists, as are adding and removing below; the scopes are built
    // from the configuration on each GetScopes call.
    return FillSoapFaultMsg(soap, 0, "ter:OperationProhibited", "ter:ScopeOverwrite", "Command rejected",
                            "Scope parameter overwrites fixed device scope setting, command rejected");
}

int __ns1__AddScopes(struct soap *soap, _ns1__AddScopes *, _ns1__AddScopesResponse *)
{
    return FillSoapFaultMsg(soap, 1, "ter:Action", "ter:TooManyScopes", "TooManyScopes",
                            "The requested scope list exceeds the supported number of scopes");
}

int __ns1__RemoveScopes(struct soap *soap, _ns1__RemoveScopes *, _ns1__RemoveScopesResponse *)
{
    return FillSoapFaultMsg(soap, 0, "ter:OperationProhibited", "ter:FixedScope", "Command rejected",
                            "Trying to Remove fixed scope parameter, command rejected");
}

int __ns1__GetDiscoveryMode(struct soap *, _ns1__GetDiscoveryMode *, _ns1__GetDiscoveryModeResponse *r)
{
    // A device without the key counts as discoverable; any nonzero number does too.
    r->DiscoveryMode = CfgInt("ONVIF", "Discoverable", 1) ? ns2__DiscoveryMode__Discoverable
                                                           : ns2__DiscoveryMode__NonDiscoverable;
    return SOAP_OK;
}

int __ns1__SetDiscoveryMode(struct soap *soap, _ns1__SetDiscoveryMode *q, _ns1__SetDiscoveryModeResponse *)
{
    if (int e = NeedLevel(soap, 1))
        return e;
    // Anything but Discoverable is stored as 0, which GetDiscoveryMode reads back as
    // NonDiscoverable.
    const int bOn = q->DiscoveryMode == ns2__DiscoveryMode__Discoverable;
    // The key is written before the responder is stopped, so the one started afterwards finds the
    // new mode.
    if (!write_profile_int("ONVIF", "Discoverable", bOn, SOAPGATE_CFG))
        return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not written",
                                "The device could not store the discovery mode.");
    // SIGTERM, so the responder says Bye before the start script starts it again.
    const char *const argv[] = {"killall", "discovery", nullptr};
    int nExit = 0;
    // A killall that cannot be run is only traced, as the mode is already stored. Its exit code is
    // not examined, so having no responder running is no error either.
    if (!SpawnRun(argv, 5000, &nExit))
        trace_print("SetDiscoveryMode(): killall did not run\n");
    return SOAP_OK;
}

int __ns1__GetWsdlUrl(struct soap *soap, _ns1__GetWsdlUrl *, _ns1__GetWsdlUrlResponse *r)
{
    r->WsdlUrl = Dup(soap, ServiceUrl(soap, "/wsdl/onvif/"));
    return SOAP_OK;
}

int __ns1__GetCapabilities(struct soap *soap, _ns1__GetCapabilities *q, _ns1__GetCapabilitiesResponse *r)
{
    // Device, media and PTZ all report this one address.
    const std::string strUrl = ServiceUrl(soap, "/onvif/device_service");
    const bool bPtz = CfgInt("PTZ", "PtzEnable", 0) != 0;
    ns2__Capabilities *c = soap_new_ns2__Capabilities(soap);
    bool bDevice = false, bMedia = false, bPtzBlock = false;
    // A request without categories is treated like All: device and media always, PTZ only when it
    // is enabled.
    if (q->__sizeCategory <= 0) {
        bDevice = bMedia = true;
        bPtzBlock = bPtz;
    }
    for (int i = 0; i < q->__sizeCategory; i++) {
        const ns2__CapabilityCategory k = q->Category[i];
        // All ends the loop, so later entries are not examined: All followed by Events is
        // answered, while Events followed by All is refused at the first entry.
        if (k == ns2__CapabilityCategory__All) {
            bDevice = bMedia = true;
            bPtzBlock = bPtz;
            break;
        }
        if (k == ns2__CapabilityCategory__Device)
            bDevice = true;
        else if (k == ns2__CapabilityCategory__Media)
            bMedia = true;
        else if (k == ns2__CapabilityCategory__PTZ && bPtz)
            bPtzBlock = true;
        else // analytics, events and imaging are served by nothing here
            return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:NoSuchService",
                                    "The service is not supported",
                                    "The requested WSDL service category is not supported by the NVT.");
    }
    if (bDevice) {
        ns2__DeviceCapabilities *d = soap_new_ns2__DeviceCapabilities(soap);
        d->XAddr = Dup(soap, strUrl);
        d->Network = soap_new_ns2__NetworkCapabilities(soap);
        // gSOAP holds optional values as pointers, where null means the element is absent.
        // Pointing at a stored false sends an explicit no.
        bool *pFalse = (bool *)soap_malloc(soap, sizeof(bool));
        *pFalse = false;
        // Four fields share one bool, so changing it through one of them changes the others. To
        // enable one, give it a value of its own.
        d->Network->IPFilter = d->Network->ZeroConfiguration = d->Network->IPVersion6 = d->Network->DynDNS = pFalse;
        d->System = soap_new_ns2__SystemCapabilities(soap);
        d->System->__sizeSupportedVersions = 1;
        d->System->SupportedVersions = soap_new_ns2__OnvifVersion(soap, 1);
        d->System->SupportedVersions[0].Major = 1;
        d->System->SupportedVersions[0].Minor = 0;
        d->IO = soap_new_ns2__IOCapabilities(soap);
        int *pZero = (int *)soap_malloc(soap, sizeof(int));
        *pZero = 0;
        // Both counts share one zero in the same way; a device with relays would need separate
        // integers.
        d->IO->InputConnectors = d->IO->RelayOutputs = pZero;
        d->Security = soap_new_ns2__SecurityCapabilities(soap);
        c->Device = d;
    }
    if (bMedia) {
        ns2__MediaCapabilities *m = soap_new_ns2__MediaCapabilities(soap);
        m->XAddr = Dup(soap, strUrl);
        m->StreamingCapabilities = soap_new_ns2__RealTimeStreamingCapabilities(soap);
        // One allocation holds a false and a true: multicast points at the first, both TCP
        // transports at the second. It must last until the response is sent, which is why it comes
        // from the soap context and not the stack.
        bool *pFlags = (bool *)soap_malloc(soap, 2 * sizeof(bool));
        pFlags[0] = false;
        pFlags[1] = true;
        m->StreamingCapabilities->RTPMulticast = &pFlags[0];
        m->StreamingCapabilities->RTP_USCORETCP = &pFlags[1];
        m->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = &pFlags[1];
        c->Media = m;
    }
    if (bPtzBlock) {
        c->PTZ = soap_new_ns2__PTZCapabilities(soap);
        c->PTZ->XAddr = Dup(soap, strUrl);
    }
    // Attached only at the end, so a refused category never leaves a half-filled response.
    r->Capabilities = c;
    return SOAP_OK;
}

// ---- operations the device does not offer ----

#define SOAPGATE_REFUSE(op, reason)                                                                   \
    int __ns1__##op(struct soap *soap, _ns1__##op *, _ns1__##op##Response *) { return NotSupported(soap, reason); }

// Each line expands to a complete handler that ignores its request and response and returns the
// NotSupported fault. The gSOAP dispatcher calls these by name, so removing a line breaks the
// link; an operation that gets a real handler must lose its line here, or it would be defined
// twice.
SOAPGATE_REFUSE(RestoreSystem, "The service is not supported")
SOAPGATE_REFUSE(GetSystemBackup, "The service is not supported")
SOAPGATE_REFUSE(GetSystemLog, "The service is not supported")
SOAPGATE_REFUSE(GetSystemSupportInformation, "The service is not supported")
SOAPGATE_REFUSE(AddIPAddressFilter, "The service is not supported")
SOAPGATE_REFUSE(CreateCertificate, "The service is not supported")
SOAPGATE_REFUSE(GetRemoteDiscoveryMode, "The service is not\tsupported")
SOAPGATE_REFUSE(SetRemoteDiscoveryMode, "The service is not\tsupported")
SOAPGATE_REFUSE(GetDPAddresses, "The service is not\tsupported")
SOAPGATE_REFUSE(SetDPAddresses, "The service is not\tsupported")
SOAPGATE_REFUSE(GetDynamicDNS, "The service is not\tsupported")
SOAPGATE_REFUSE(SetDynamicDNS, "The service is not\tsupported")
SOAPGATE_REFUSE(GetZeroConfiguration, "The service is not\tsupported")
SOAPGATE_REFUSE(SetZeroConfiguration, "The service is not\tsupported")
SOAPGATE_REFUSE(GetIPAddressFilter, "The service is not\tsupported")
SOAPGATE_REFUSE(SetIPAddressFilter, "The service is not\tsupported")
SOAPGATE_REFUSE(RemoveIPAddressFilter, "The service is not\tsupported")
SOAPGATE_REFUSE(GetAccessPolicy, "The service is not\tsupported")
SOAPGATE_REFUSE(SetAccessPolicy, "The service is not\tsupported")
SOAPGATE_REFUSE(GetCertificates, "The service is not\tsupported")
SOAPGATE_REFUSE(GetCertificatesStatus, "The service is not\tsupported")
SOAPGATE_REFUSE(SetCertificatesStatus, "The service is not\tsupported")
SOAPGATE_REFUSE(DeleteCertificates, "The service is not\tsupported")
SOAPGATE_REFUSE(GetPkcs10Request, "The service is not\tsupported")
SOAPGATE_REFUSE(LoadCertificates, "The service is not\tsupported")
SOAPGATE_REFUSE(GetClientCertificateMode, "The service is not\tsupported")
SOAPGATE_REFUSE(SetClientCertificateMode, "The service is not\tsupported")
SOAPGATE_REFUSE(GetRelayOutputs, "The service is not\tsupported")
SOAPGATE_REFUSE(SetRelayOutputSettings, "The service is not\tsupported")
SOAPGATE_REFUSE(SetRelayOutputState, "The service is not\tsupported")
