// fuzz-libs: rivo_core
// Packets from the Tunlo server go through TunloReadPacket: no read may pass
// the packet, and what it accepts keeps to the head's claims.
#include "ext/tunlo.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 65536)
        return 0;
    // The packet in a block of its own size.
    std::vector<unsigned char> pkt(pData, pData + nSize);
    TunloPacket out;
    int nKind = TunloReadPacket(pkt.empty() ? nullptr : pkt.data(), pkt.size(), &out);
    if (nKind >= 0 && (nSize < TUNLO_HEAD_SIZE || out.head.nDataLen > nSize - TUNLO_HEAD_SIZE))
        abort();
    if ((nKind == TUNLO_PKT_ANSWER || nKind == TUNLO_PKT_PUNCH) && out.head.nDataLen != TUNLO_ADDR_PAYLOAD)
        abort();
    // The same bytes as a device record's name.
    TunloDeviceRecord rec;
    memset(&rec, 0, sizeof rec);
    memcpy(rec.szGuid, pData, nSize < sizeof rec.szGuid ? nSize : sizeof rec.szGuid);
    unsigned char aOut[TUNLO_HEAD_SIZE + TUNLO_RECORD_SIZE];
    size_t n = TunloWriteRegister(aOut, &rec);
    if (n && (n != sizeof aOut || aOut[TUNLO_HEAD_SIZE + TUNLO_GUID_MAX] != 0))
        abort();
    return 0;
}
