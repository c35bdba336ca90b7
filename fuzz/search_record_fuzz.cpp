// Search records from the network: the reader, the device list update and
// the writer of what was read.
// fuzz-libs: netscry_core
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "devlist.h"
#include "searchrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static DeviceList s_list; // updates accumulate across inputs, like a long search
    SearchRecord rec;
    uint8_t aOut[SEARCH_RECORD_SIZE];
    const char *pszWhy = nullptr;
    if (SearchRecordDecodeAnswer(pData, nSize, &rec, &pszWhy))
        SearchRecordEncode(&rec, aOut, &pszWhy);
    if (SearchRecordDecodeRequest(pData, nSize, &rec, &pszWhy) && !SearchRecordEncode(&rec, aOut, &pszWhy))
        __builtin_trap(); // a request that was read must be writable again
    // The sender: the device, a stranger, or not known; the tick moves on so
    // that the checks of moved rows come due.
    static const char *const kFrom[] = {"192.0.2.10", "192.0.2.66", nullptr};
    static uint32_t s_uTick = 0;
    s_uTick += 977u * (uint32_t)(nSize % 7);
    std::vector<std::string> logs;
    DevListHandleDatagram(&s_list, pData, nSize, kFrom[nSize % 3], s_uTick, (int)(nSize % 86400), &logs, &rec,
                          &pszWhy);
    DevListTick(&s_list, s_uTick, &logs);
    if (s_list.rows.size() > 4096)
        DevListClear(&s_list);
    DevListView(&s_list);
    return 0;
}
