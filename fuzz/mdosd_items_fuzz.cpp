// fuzz-libs: pusher_core
// The motion-area and overlay-item texts of a changes file over any bytes:
// a parsed area fitted into any picture lies inside it (or is marked empty),
// an item's content is terminated and at most 63 characters, a valid item
// has its type and position in range, and a NickName becomes one path
// element.
#include "media/mdosd.h"
#include "media/record.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 4 || nSize > 4096)
        return 0;
    // The first four bytes choose the picture size.
    const int nW = (int)(pData[0] << 8 | pData[1]) % 4097;
    const int nH = (int)(pData[2] << 8 | pData[3]) % 4097;
    std::string strText(reinterpret_cast<const char *>(pData + 4), nSize - 4);
    strText = strText.substr(0, strText.find('\0'));

    MD_RECT_S rc;
    if (MdParseArea(strText.c_str(), &rc)) {
        const int nFlags = MdClipArea(&rc, nW, nH);
        if (!(nFlags & MD_CLIP_EMPTY) &&
            (rc.x < 0 || rc.y < 0 || (long long)rc.x + rc.width > nW || (long long)rc.y + rc.height > nH))
            abort();
    }

    OSD_ITEM_S it;
    const int nResult = OsdParseItem(strText.c_str(), &it);
    if (strnlen(it.content, sizeof it.content) >= sizeof it.content)
        abort();
    if (nResult == OSD_ITEM_OK && (it.type < 0 || it.type > 2 || it.pos_id < 0 || it.pos_id > 5 ||
                                   (it.type != 0 && !it.content[0])))
        abort();

    char szName[128];
    if (SnapSafeName(strText.c_str(), "x", szName, sizeof szName)) {
        if (strchr(szName, '/') || strchr(szName, '\\') || szName[0] == '.' || !szName[0])
            abort();
        for (const char *p = szName; *p; p++)
            if ((unsigned char)*p < 0x20 || *p == 0x7F)
                abort();
    }
    return 0;
}
