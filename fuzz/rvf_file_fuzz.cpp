// fuzz-libs: moru
// Recordings come from storage that lost power or from anywhere: the decoder
// walks any bytes within them, and a repair of them leaves a file whose header
// agrees with its records.
#include "recording/rvfdecode.h"
#include "recording/storage.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void Walk(RVFDecoder *pD)
{
    const RVFIndexEntry *pIdx = nullptr;
    RVFDecoderGetIndex(pD, &pIdx);
    size_t n = 0;
    RVFDecoderGetAppData(pD, &n);
    (void)RVFDecoderGetSdp(pD);
    RVFRecord rec;
    unsigned nSum = 0;
    while (RVFDecoderNext(pD, &rec, 1) == 1)
        if (rec.nDataLen)
            nSum += rec.pData[0] + rec.pData[rec.nDataLen - 1];  // every payload byte is inside the file
    (void)nSum;
    RVFScan scan;
    RVFDecoderScan(pD, &scan);
    char szWhy[200];
    RVFDecoderCheck(pD, &scan, szWhy, sizeof szWhy);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The library logs on standard output.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > (4u << 20))
        return 0;
    RVFDecoder *pD = RVFDecoderOpenMemory(pData, nSize, nullptr, 0);
    if (pD) {
        Walk(pD);
        RVFDecoderClose(pD);
    }

    // The same bytes as a leftover file: repaired in place, then read again.
    int fd = memfd_create("rvf", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, pData, nSize) == (ssize_t)nSize && RVFRepairFd(fd)) {
        pD = RVFDecoderOpenFd(fd, nullptr, 0);
        if (!pD)
            abort();  // a repaired file always opens
        RVFScan scan;
        if (!RVFDecoderScan(pD, &scan))
            abort();  // and has no record cut off
        const RVFileHeader *pH = RVFDecoderGetHeader(pD);
        if (pH->uVideoCount != scan.nVideo || pH->uKeyFrames != scan.nKeyFrames || pH->uDuration != scan.uDuration ||
            pH->uUserCount != scan.nUser || pH->uTextCount != scan.nText)
            abort();
        Walk(pD);
        RVFDecoderClose(pD);
    }
    close(fd);
    return 0;
}
