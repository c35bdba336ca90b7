// fuzz-libs: discovery_core
// Datagrams as anyone on the network may send them to the responder: the XML
// reader and the probe check, and the answer built from what they accept.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "wsd_msg.h"
#include "wsd_probe.h"
#include "wsd_xml.h"

namespace {
const char kScopes[] = "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/zelcam "
                       "onvif://www.onvif.org/location";
WsdXmlDoc g_doc;
char g_aMsg[WSD_MSG_SIZE];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the datagram's length: reading past it is caught.
    char *p = (char *)malloc(size ? size : 1);
    memcpy(p, data, size);
    if (WsdXmlParse(&g_doc, p, size)) {
        // Every name and text lies inside the input or the text area.
        for (int e = 0; e < g_doc.nElems; e++) {
            const WsdXmlElem &el = g_doc.aElems[e];
            if (el.nParent >= e || el.local.n == 0)
                abort();
            if (el.text.n && (el.text.p < g_doc.aText || el.text.p + el.text.n > g_doc.aText + g_doc.nText))
                abort();
        }
    }
    WsdProbe probe;
    if (WsdProbeRead(&g_doc, p, size, kScopes, &probe) == WSD_PROBE_OK) {
        if (!WsdMessageIdUsable(probe.szMessageId, strlen(probe.szMessageId)))
            abort();
        const WsdIdentity id = {"01234567-89ab-cdef-0123-456789abcdef", kScopes, 1, 1};
        const int n = WsdBuildProbeMatches(&id, "11111111-2222-4333-8444-555555555555", 1, probe.szMessageId,
                                           "http://10.0.0.2/onvif/device_service", g_aMsg, sizeof g_aMsg);
        // The answer is well-formed and never reads as a probe.
        if (n <= 0 || WsdProbeRead(&g_doc, g_aMsg, (size_t)n, kScopes, &probe) != WSD_PROBE_NOT_PROBE)
            abort();
    }
    free(p);
    return 0;
}
