// File programs: the registry's reader operations over RVFReader.
#include "media/fileprog.h"

#include "media/program.h"
#include "recording/rvformat.h"
#include "recording/rvfreader.h"

#include <stddef.h>
#include <stdint.h>

namespace {

// A file whose first record cannot be read is refused like one whose head is
// damaged: a viewer would get nothing to play and nothing that ends it.
void *FileOpen(const char *pszPath, size_t nBufSize)
{
    RVFReader *pReader = RVFReaderCreate(pszPath, (int)nBufSize);
    int nLen = 0;
    if (pReader && (!RVFReaderReadSample(pReader, &nLen) || !RVFReaderRewind(pReader))) {
        RVFReaderClose(pReader);
        return nullptr;
    }
    return pReader;
}

void FileClose(void *pReader)
{
    RVFReaderClose(static_cast<RVFReader *>(pReader));
}

const char *FileSdp(void *pReader)
{
    return RVFReaderGetSdp(static_cast<RVFReader *>(pReader));
}

uint32_t FileDuration(void *pReader)
{
    return RVFReaderGetDuration(static_cast<RVFReader *>(pReader));
}

int FileRead(void *pReader, char *pcChannel, uint32_t *puTimeMs, const unsigned char **ppData, size_t *pnLen)
{
    int nLen = 0;
    const unsigned char *p = RVFReaderReadSample(static_cast<RVFReader *>(pReader), &nLen);
    if (!p)
        return 0;
    // The record's own head gives its length (also for the last one, handed
    // out with length 0).
    RVFSampleHeader s;
    RVFSampleHeaderUnpack(p, &s);
    *pcChannel = s.cChannel;
    *puTimeMs = s.uTime;
    *ppData = p + RVF_SAMPLE_HEADER;
    *pnLen = s.nLength - RVF_SAMPLE_HEADER;
    return 1;
}

int FileSeek(void *pReader, uint32_t uTimeMs, uint32_t *puReached)
{
    return RVFReaderSeek(static_cast<RVFReader *>(pReader), uTimeMs, puReached) != nullptr;
}

uint32_t FilePosition(void *pReader)
{
    return RVFReaderGetPosition(static_cast<RVFReader *>(pReader));
}

} // namespace

void FileProgramInstall(void)
{
    static const ProgramFileOps s_ops = {FileOpen, FileClose, FileSdp, FileDuration, FileRead, FileSeek, FilePosition};
    ProgramSetFileOps(&s_ops);
}
