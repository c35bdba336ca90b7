// fuzz-libs: moru
// File programs play recordings from storage anyone may have written: the
// reader takes any bytes as a file and every call on it ends (creation,
// reading to the end, seeks, application data, key-frame steps), with every
// record it hands out inside the file.
#include "recording/rvformat.h"
#include "recording/rvfreader.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

std::string g_strPath;
int g_fd = -1;

void Check(const unsigned char *p, int nLen, size_t nFileSize)
{
    if (!p)
        return;
    RVFSampleHeader s;
    RVFSampleHeaderUnpack(p, &s);
    if (s.nLength < RVF_SAMPLE_HEADER || s.nLength > nFileSize || (nLen != 0 && (uint32_t)nLen != s.nLength))
        abort();
    volatile unsigned char c = p[s.nLength - 1]; // the whole record is readable
    (void)c;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader logs refused files on standard output.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    char sz[64];
    snprintf(sz, sizeof sz, "/dev/shm/rvf-reader-fuzz-%d.rvf", (int)getpid());
    g_strPath = sz;
    g_fd = open(sz, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    atexit([] { unlink(g_strPath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (g_fd < 0 || nSize > (4u << 20))
        return 0;
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, pData, nSize, 0) != (ssize_t)nSize)
        return 0;
    // Small buffers for some inputs: records then cross refills.
    int nBuf = nSize % 3 == 0 ? 4096 : RVF_READER_BUFFER;
    RVFReader *pR = RVFReaderCreate(g_strPath.c_str(), nBuf);
    if (!pR)
        return 0;
    if (!RVFReaderGetSdp(pR) || !strstr(RVFReaderGetSdp(pR), "m="))
        abort();
    int nLen = 0;
    const unsigned char *p;
    int n = 0;
    while ((p = RVFReaderReadSample(pR, &nLen)) != nullptr) {
        Check(p, nLen, nSize);
        if (++n > (int)(nSize / RVF_SAMPLE_HEADER) + 1)
            abort(); // more records than the file can hold: a loop
    }
    uint32_t uDuration = RVFReaderGetDuration(pR), uTime = 0;
    uint32_t auTimes[] = {0, uDuration / 2, uDuration ? uDuration - 1 : 0, uDuration,
                          nSize >= 4 ? (uint32_t)(pData[nSize - 1] << 8 | pData[nSize - 2]) : 7u};
    for (uint32_t t : auTimes) {
        p = RVFReaderSeek(pR, t, &uTime);
        Check(p, 0, nSize);
        if (p) {
            Check(RVFReaderReadSample(pR, &nLen), nLen, nSize);
        }
    }
    unsigned char ab[64];
    RVFReaderGetAppData(pR, ab, sizeof ab);
    (void)RVFReaderGetStartTime(pR);
    for (int nDir : {1, -1}) {
        if (!RVFReaderSetupKeyFrameMode(pR, nDir))
            continue;
        for (int i = 0; i < 8; i++)
            Check(RVFReaderSeek2KeyFrame(pR, nDir * (i % 3 + 1), &uTime), 0, nSize);
    }
    RVFReaderRewind(pR);
    Check(RVFReaderReadSample(pR, &nLen), nLen, nSize);
    RVFReaderClose(pR);
    return 0;
}
