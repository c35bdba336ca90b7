// RVF writer: files, samples, rotation and limits. The RTP input lives in
// rvfrtp.cpp, names and free space in storage.cpp.
#include "recording/rvfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "recording/rvfdecode.h"
#include "recording/rvfile_priv.h"
#include "recording/storage.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

// Records are written in batches of whole records: a record costs no system
// call of its own.
constexpr size_t IO_BUFFER = 256 * 1024;
// Free space is asked at most this often while recording.
constexpr uint64_t SPACE_ASK_MS = 1000;
// The four characters of the temp suffix come on top of this: a path of 251 becomes 255 long.
constexpr size_t PATH_LIMIT = 251;

// Null passes through as null, so a null result for a non-null argument means out of memory. The
// copy is released with free().
char *Dup(const char *psz)
{
    return psz ? strdup(psz) : nullptr;
}

// The suffix is compared as exactly four characters; the callers that strip it cut four as well,
// so a suffix of another length would break both.
bool EndsWithTemp(const char *psz)
{
    size_t n = strlen(psz);
    return n >= 4 && strcmp(psz + n - 4, RVF_TEMP_SUFFIX) == 0;
}

// The whole field is zeroed first, so a shorter id leaves no tail of a longer one, and null clears
// it. The id reaches the file when the header is next packed, in RVFWriterStart or RewriteHead.
void SetDeviceId(RVFWriter *pW, const char *psz)
{
    memset(pW->header.szDeviceId, 0, sizeof pW->header.szDeviceId);
    // 32 characters fill the field without a terminator.
    if (psz)
        memcpy(pW->header.szDeviceId, psz, strnlen(psz, sizeof pW->header.szDeviceId));
}

// Every field not set here relies on the zeroes from calloc: null pointers, no limits, no data
// begin, no write error.
RVFWriter *NewWriter(int nEventType, const char *pszDeviceId)
{
    RVFWriter *pW = (RVFWriter *)calloc(1, sizeof(RVFWriter));
    if (!pW)
        return nullptr;
    // -1 stands for "no open file" throughout the writer; the 0 left by calloc would be a valid
    // descriptor.
    pW->fd = -1;
    pW->disk.nIdxInterval = 1;
    pW->pIoBuf = (unsigned char *)malloc(IO_BUFFER);
    if (!pW->pIoBuf) {
        free(pW);
        return nullptr;
    }
    RVFHeaderInit(&pW->header);
    pW->header.nEventType = (uint16_t)nEventType;
    SetDeviceId(pW, pszDeviceId);
    return pW;
}

// Does not close the descriptor: the file must have been finished, or never opened, before this. A
// half-built writer is fine, since free() takes null.
void FreeWriter(RVFWriter *pW)
{
    RvfRtpFree(pW);
    free(pW->pszRoot);
    free(pW->pszFileName);
    free(pW->pIoBuf);
    free(pW->pszSdpText);
    free(pW->pszSdp);
    free(pW->pAppData);
    free(pW->pAudio);
    free(pW);
}

// Creates, locks and opens the file for the final name pszFinal (the name
// actually taken replaces it). 1 or 0.
int OpenFile(RVFWriter *pW, const char *pszFinal)
{
    char szName[STORAGE_PATH_MAX];
    if (strlen(pszFinal) >= sizeof szName)
        return 0;
    strcpy(szName, pszFinal);
    // szName may come back changed, so the name is built from it and not from pszFinal. The file
    // on disk carries the temp suffix until FinishFile renames it.
    int fd = StorageCreateLocked(szName, sizeof szName);
    if (fd < 0)
        return 0;
    std::string strTemp = std::string(szName) + RVF_TEMP_SUFFIX;
    char *pszName = Dup(strTemp.c_str());
    if (!pszName) {
        // The file exists by now, so it is removed again, and before close() gives up the
        // descriptor that holds it.
        DevUnlink(strTemp.c_str());
        close(fd);
        return 0;
    }
    // The old name is kept up to this point: after a failed open, NextPathName and FileDir still
    // have a name to work from when the next file is tried again.
    free(pW->pszFileName);
    pW->pszFileName = pszName;
    pW->fd = fd;
    pW->nBuffered = 0;
    pW->uDiskPos = 0;
    pW->uWritePos = 0;
    // A write error belongs to one file. Clearing it here lets a writer whose last file failed
    // record into the new one.
    pW->nWriteErrno = 0;
    return 1;
}

// Writes n bytes at nAt; 1, or 0 with errno set and *pnDone bytes written.
int WriteAt(int fd, const void *p, size_t n, uint64_t nAt, size_t *pnDone = nullptr)
{
    const unsigned char *pc = (const unsigned char *)p;
    size_t nDone = 0;
    int bOk = 1;
    // pwrite may take fewer bytes than asked, so the loop goes on from nDone until all are written
    // or an error comes.
    while (nDone < n) {
        ssize_t r = pwrite(fd, pc + nDone, n - nDone, (off_t)(nAt + nDone));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // A return of 0 sets no errno; one is supplied so that the callers have a reason to
            // log and keep.
            if (r == 0)
                errno = ENOSPC;
            bOk = 0;
            break;
        }
        nDone += (size_t)r;
    }
    // Set after a failure too: Flush needs the count to tell which records reached the file whole.
    if (pnDone)
        *pnDone = nDone;
    return bOk;
}

// Counts one record that reached the file at uPos, as the sample writer
// counted it.
void DiskTakes(RvfDiskState *d, const unsigned char *pHead, uint64_t uPos, uint64_t uDataBegin)
{
    // This state trails the live counters of the writer: it covers what is in the file, while
    // those also cover what is still buffered. CutBack falls back on it, so both must count by the
    // same rules.
    RVFSampleHeader h;
    RVFSampleHeaderUnpack(pHead, &h);
    d->uSampleCount++;
    if (h.cChannel == 'v') {
        d->uVideo++;
        // Index offsets count from the data begin, not from the start of the file: a record at
        // 20500 with the data begin at 20000 is entered as 500.
        if (h.bFlags & RVF_FLAG_KEY)
            RVFIndexAddKeyFrame(d->aIdx, &d->nCurIdxId, &d->nIdxInterval, &d->uKeyFrames,
                                (uint32_t)(uPos - uDataBegin), h.uTime);
    } else if (h.cChannel == 't') {
        d->uText++;
    } else if (h.cChannel == 'u') {
        d->uUser++;
    }
    if (h.uTime > d->uDuration)
        d->uDuration = h.uTime;
}

// A write of the file failed: the file is cut back to uEnd, the end of its
// last whole record, and the writer takes the counters of what it holds.
// Nothing more is written to this file; finishing it rewrites its head in
// place, which needs no room.
void CutBack(RVFWriter *pW, uint64_t uEnd, int nErr)
{
    // A failed cut is only logged; the writer's positions and counters are set to uEnd either way.
    if (ftruncate(pW->fd, (off_t)uEnd) != 0)
        trace_print("RVFWriter(%s): cannot cut the file back: %s\r\n", pW->pszFileName, strerror(errno));
    trace_print("RVFWriter(%s): write failed: %s; the file ends with its last whole record (%llu bytes)\r\n",
                pW->pszFileName, strerror(nErr), (unsigned long long)uEnd);
    // With nothing buffered the two positions must agree again: uWritePos otherwise runs ahead of
    // uDiskPos by the bytes in the buffer.
    pW->uDiskPos = pW->uWritePos = uEnd;
    pW->nBuffered = 0;
    pW->nAudioDataBytes = 0;
    // Stays set until OpenFile clears it, and makes RVFWriterWriteSample return -1 meanwhile. EIO
    // stands in for 0, which would read as no failure.
    pW->nWriteErrno = nErr ? nErr : EIO;
    // The live counters include records lost with the buffer, so they are replaced by those of the
    // records in the file. Otherwise the final header and index would name records that were cut
    // off.
    const RvfDiskState &d = pW->disk;
    pW->uDuration = d.uDuration;
    pW->uVideo = d.uVideo;
    pW->uText = d.uText;
    pW->uUser = d.uUser;
    pW->uSampleCount = d.uSampleCount;
    pW->uKeyFrames = d.uKeyFrames;
    pW->nCurIdxId = d.nCurIdxId;
    pW->header.nIdxInterval = d.nIdxInterval;
    memcpy(pW->aIdx, d.aIdx, sizeof pW->aIdx);
}

// Writes the buffered records; 1, or 0 after a failure (the file was cut
// back to the last record that reached it whole).
int Flush(RVFWriter *pW)
{
    if (pW->nBuffered == 0)
        return 1;
    size_t nDone = 0;
    int bOk = WriteAt(pW->fd, pW->pIoBuf, pW->nBuffered, pW->uDiskPos, &nDone);
    // Saved at once, because later calls may change errno before CutBack logs it. It has a meaning
    // only when the write failed.
    int nErr = errno;
    // The first batch of a file begins with its head: whole or nothing.
    size_t nKept = pW->uDiskPos < pW->uDataBeginOffset ? (size_t)(pW->uDataBeginOffset - pW->uDiskPos) : 0;
    // In the first batch nKept starts as the size of the head. If fewer bytes arrived, the file is
    // cut to 0, and FinishFile later deletes it.
    if (nKept > nDone) {
        CutBack(pW, 0, nErr);
        return 0;
    }
    // Steps from record to record and counts those that lie wholly within nDone. With 1000 bytes
    // written and records of 600 and 700, the first ends at 600 and counts, the second would end
    // at 1300 and stops the walk; the file is then cut 600 bytes after uDiskPos. After a full
    // write the same walk counts the whole batch.
    while (nKept + RVF_SAMPLE_HEADER <= pW->nBuffered) {
        RVFSampleHeader h;
        RVFSampleHeaderUnpack(pW->pIoBuf + nKept, &h);
        if (nKept + h.nLength > nDone)
            break;
        DiskTakes(&pW->disk, pW->pIoBuf + nKept, pW->uDiskPos + nKept, pW->uDataBeginOffset);
        nKept += h.nLength;
    }
    if (!bOk) {
        CutBack(pW, pW->uDiskPos + nKept, nErr);
        return 0;
    }
    pW->uDiskPos += pW->nBuffered;
    pW->nBuffered = 0;
    return 1;
}

// Appends one record to the buffer, or writes it directly when it is larger than the buffer. After
// a 0 the file has been cut back and takes no more records.
int WriteRecord(RVFWriter *pW, const unsigned char *pData, uint32_t nLen, char cChannel, unsigned char bFlags,
                uint32_t uRelTime)
{
    // The stored length includes the record head; Flush depends on this when it steps through the
    // buffer.
    uint32_t nRecord = nLen + RVF_SAMPLE_HEADER;
    if (nRecord >= 65536)
        trace_print("******Write big video frame=%dBytes*******\r\n", (int)nRecord);
    unsigned char abHead[RVF_SAMPLE_HEADER];
    RVFSampleHeaderPack(nRecord, cChannel, bFlags, uRelTime, abHead);
    // The buffer goes out before a record that no longer fits, so records are never split between
    // batches. A record above IO_BUFFER fails this test even with an empty buffer, so earlier
    // records reach the file before it.
    if (pW->nWriteErrno || (pW->nBuffered + nRecord > IO_BUFFER && !Flush(pW)))
        return 0;
    if (nRecord <= IO_BUFFER) {
        memcpy(pW->pIoBuf + pW->nBuffered, abHead, sizeof abHead);
        if (nLen)
            memcpy(pW->pIoBuf + pW->nBuffered + sizeof abHead, pData, nLen);
        pW->nBuffered += nRecord;
    } else {
        // Larger than the buffer (which is empty now): straight to the file.
        if (!WriteAt(pW->fd, abHead, sizeof abHead, pW->uDiskPos) ||
            !WriteAt(pW->fd, pData, nLen, pW->uDiskPos + sizeof abHead)) {
            // Cutting at the start of this record also removes a head that was written without its
            // whole payload.
            CutBack(pW, pW->uDiskPos, errno);
            return 0;
        }
        DiskTakes(&pW->disk, abHead, pW->uDiskPos, pW->uDataBeginOffset);
        pW->uDiskPos += nRecord;
    }
    // Covers buffered bytes as well, so uWritePos is the file offset the next record will get.
    // RVFWriterWriteSample takes index offsets from it.
    pW->uWritePos += nRecord;
    pW->uSampleCount++;
    return 1;
}

// Turns the gathered audio into one record, stamped with the time and type of its first sample.
// With nothing gathered it succeeds without writing.
int FlushAudio(RVFWriter *pW)
{
    if (pW->nAudioDataBytes == 0)
        return 1;
    uint32_t n = pW->nAudioDataBytes;
    // Emptied before the write, so a failed block is dropped and not written again by a later
    // call.
    pW->nAudioDataBytes = 0;
    return WriteRecord(pW, pW->pAudio, n, (char)(pW->wAudioType >> 8), (unsigned char)(pW->wAudioType & 0xF0),
                       pW->uAudioTime);
}

// The header fields lag behind the live counters until this runs, so it has to come before the
// header is packed for a rewrite.
void CopyCounters(RVFWriter *pW)
{
    RVFileHeader &h = pW->header;
    h.uDuration = pW->uDuration;
    h.uVideoCount = pW->uVideo;
    h.uReservedCount = pW->uReserved;
    h.uTextCount = pW->uText;
    h.uUserCount = pW->uUser;
    h.uKeyFrames = pW->uKeyFrames;
}

// Header and index at the start of the file, in place; the records
// buffered so far go out first, so that the index names none that the file
// does not hold.
int RewriteHead(RVFWriter *pW)
{
    int bFlushed = Flush(pW);
    // A failed flush has just lowered the counters in CutBack; the header must take them again or
    // it would count the lost records.
    if (!bFlushed)
        CopyCounters(pW);
    unsigned char abHead[RVF_HEADER_SIZE];
    unsigned char abIdx[RVF_INDEX_SIZE];
    RVFHeaderPack(&pW->header, abHead);
    RVFIndexPack(pW->aIdx, pW->nCurIdxId, DEF_IDX_COUNT, abIdx);
    // Header and index are written even after a failed flush, so that they match the shortened
    // file, but the result still reports the failure. Both have a fixed size, so the SDP block and
    // the records behind them stay untouched.
    return WriteAt(pW->fd, abHead, sizeof abHead, 0) && WriteAt(pW->fd, abIdx, sizeof abIdx, RVF_HEADER_SIZE) &&
           bFlushed;
}

// Clears what belongs to one file. The SDP text, application data, device id, limits and the start
// of the whole recording are left alone and carry over to the next file.
void ResetFileState(RVFWriter *pW)
{
    pW->uDuration = pW->uVideo = pW->uReserved = pW->uText = pW->uUser = pW->uSampleCount = 0;
    pW->nTimeStampBase = 0;
    // 0 marks the head as not yet written. RVFWriterSetSdp refuses to work while this is set, so
    // the reset has to come first when the next file is prepared.
    pW->uDataBeginOffset = 0;
    memset(pW->aIdx, 0, sizeof pW->aIdx);
    pW->nCurIdxId = 0;
    pW->uKeyFrames = 0;
    pW->header.nIdxInterval = 1;
    pW->nAudioDataBytes = 0;
    pW->bPaused = 0;
    pW->uPauseBase = 0;
    pW->bSpaceAsked = 0;
    memset(&pW->disk, 0, sizeof pW->disk);
    pW->disk.nIdxInterval = 1;
}

// Finishes and closes the open file: final head, rename, unlock. Without an
// SDP (bDelete), or when even its head could not be written, the file is
// deleted instead. 1, or 0 after an I/O failure (the file is closed all the
// same, ending with its last whole record).
int FinishFile(RVFWriter *pW, bool bDelete)
{
    // Finishing twice is harmless: a file already closed by the total limit makes RVFWriterClose
    // pass straight through to freeing.
    if (pW->fd < 0)
        return 1;
    int bOk = 1;
    bool bKeep = !bDelete && pW->pszSdp;
    if (bKeep) {
        // Audio still being gathered is not in the buffer yet, so it must be turned into a record
        // before the flush. After a write error it is not tried.
        bOk = !pW->nWriteErrno && FlushAudio(pW);
        if (!Flush(pW))
            bOk = 0;
        // Not even its head reached the file: nothing to keep.
        if (pW->nWriteErrno && pW->uDiskPos < pW->uDataBeginOffset)
            bKeep = false;
    }
    if (!bKeep) {
        DevUnlink(pW->pszFileName);
    } else {
        CopyCounters(pW);
        if (!RewriteHead(pW)) {
            bOk = 0;
        } else {
            std::string strBlock(pW->pszSdp, pW->nSdpBlock);
            // The range line goes into a copy of the block, using its spare bytes. The block keeps
            // its size, so the data begin does not move.
            if (pW->uDuration > 0)
                RVFSdpInsertRange(&strBlock[0], strBlock.size(), pW->uDuration);
            uint64_t nAt = RVF_HEADER_SIZE + RVF_INDEX_SIZE;
            // The application data is written again because RVFWriterSetAppData may have replaced
            // its content, though not its size, since the head went out.
            if (!WriteAt(pW->fd, strBlock.data(), strBlock.size(), nAt) ||
                (pW->nAppDataBytes && !WriteAt(pW->fd, pW->pAppData, pW->nAppDataBytes, nAt + strBlock.size())))
                bOk = 0;
        }
        if (!bOk)
            trace_print("RVFWriterStop(%s): write failed: %s\r\n", pW->pszFileName,
                        strerror(pW->nWriteErrno ? pW->nWriteErrno : errno));
        // Renamed while still locked: recovery never sees a finished file as a leftover.
        std::string strFinal(pW->pszFileName, strlen(pW->pszFileName) - (EndsWithTemp(pW->pszFileName) ? 4 : 0));
        char szTaken[STORAGE_PATH_MAX];
        // pszFileName keeps the temp name after the rename. NextPathName, RVFWriterAbandon and
        // RVFWriterGetFinalFileName derive their names from it later.
        if (EndsWithTemp(pW->pszFileName) &&
            !StorageRenameNoReplace(pW->pszFileName, strFinal.c_str(), szTaken, sizeof szTaken))
            trace_print("RVFWriterStop(%s): rename failed: %s\r\n", pW->pszFileName, strerror(errno));
    }
    if (close(pW->fd) != 0)
        bOk = 0;
    // RVFWriterCreateNextFile refuses to run until this is -1.
    pW->fd = -1;
    pW->nBuffered = 0;
    return bOk;
}

// The folder of the current file.
std::string FileDir(const RVFWriter *pW)
{
    // "/rec/x" gives "/rec", "/x" gives "/", and a bare "x" gives ".".
    std::string s = pW->pszFileName ? pW->pszFileName : "";
    size_t n = s.rfind('/');
    return n == std::string::npos ? std::string(".") : n == 0 ? std::string("/") : s.substr(0, n);
}

bool SpaceShort(RVFWriter *pW)
{
    if (pW->nReserveMiB == 0)
        return false;
    uint64_t uNow = StorageMonotonicMs();
    // The answer is kept for SPACE_ASK_MS, since this runs for key frames while recording.
    // bSpaceAsked forces a fresh question for a new file or a changed reserve.
    if (!pW->bSpaceAsked || uNow - pW->uSpaceAskedMs >= SPACE_ASK_MS) {
        pW->nSpaceResult = IsEnoughFreeDiskSpace(FileDir(pW).c_str(), pW->nReserveMiB);
        pW->uSpaceAskedMs = uNow;
        pW->bSpaceAsked = 1;
    }
    // Only 0 counts as short; with another result recording goes on in the same file.
    return pW->nSpaceResult == 0;
}

// Frees space for the next file: 1 room, 0 none.
int MakeRoom(RVFWriter *pW)
{
    if (pW->nReserveMiB == 0)
        return 1;
    std::string strDir = pW->pszRoot ? std::string(pW->pszRoot) : FileDir(pW);
    // A writer with a root asks about the folder root/name, a path writer about the folder of its
    // current file.
    if (IsEnoughFreeDiskSpace(pW->pszRoot ? (strDir + "/" + pW->szName).c_str() : strDir.c_str(),
                              pW->nReserveMiB) != 0)
        return 1;
    if (!pW->bAllowDelete)
        return 0;
    if (pW->pszRoot)
        return CheckPathReserveSpace(pW->pszRoot, pW->szName, 1, pW->nReserveMiB, 1);
    // The folder is split into parent and own name: "/rec/cam" becomes "/rec" and "cam". Without a
    // slash, n + 1 wraps to 0 and the whole string is the name.
    size_t n = strDir.rfind('/');
    std::string strParent = n == std::string::npos ? "." : n == 0 ? "/" : strDir.substr(0, n);
    return CheckPathReserveSpace(strParent.c_str(), strDir.substr(n + 1).c_str(), 0, pW->nReserveMiB, 1);
}

// Name of a path writer's next file: the current name cut at the first "-" of
// its last element (or without ".tm!"), then the local date and time.
std::string NextPathName(const RVFWriter *pW)
{
    // The search starts after the last slash, so dashes in folder names do not count:
    // "/a-b/cam-X.rvf.tm!" is cut to "/a-b/cam". Cutting at the first dash also keeps names from
    // growing with each file, as the old date and time go before the new ones are added.
    std::string s = pW->pszFileName;
    size_t nSlash = s.rfind('/');
    size_t nDash = s.find('-', nSlash == std::string::npos ? 0 : nSlash + 1);
    if (nDash != std::string::npos)
        s.resize(nDash);
    else if (EndsWithTemp(s.c_str()))
        s.resize(s.size() - 4);
    struct tm tm;
    StorageLocalTime(&tm);
    char szTail[40];
    snprintf(szTail, sizeof szTail, "-%04d%02d%02d-%02d%02d%02d.rvf", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return s + szTail;
}

// Goes on to the next file even if the last one ended with a write error. The result is that of
// RVFWriterCreateNextFile: 1 ready, 0 no room, -1 failed.
int Rotate(RVFWriter *pW)
{
    int bFinished = FinishFile(pW, false);
    int r = RVFWriterCreateNextFile(pW);
    if (r == 1 && !bFinished)
        trace_print("RVFWriterWriteSample(): the previous file was not finished cleanly\r\n");
    return r;
}

} // namespace

// The new file is open but empty. RVFWriterSetSdp and then RVFWriterStart must succeed before
// samples are taken.
RVFWriter *RVFWriterCreateEx(const char *pszRoot, const char *pszName, int nEventType, const char *pszDeviceId)
{
    if (!pszRoot || !pszName || strlen(pszName) > 31 || nEventType < 1 || nEventType > 3)
        return nullptr;
    RVFWriter *pW = NewWriter(nEventType, pszDeviceId);
    if (!pW)
        return nullptr;
    strcpy(pW->szName, pszName);
    pW->pszRoot = Dup(pszRoot);
    char szName[STORAGE_PATH_MAX];
    if (!pW->pszRoot || !GetFileName(szName, pszRoot, pszName, nEventType) || !OpenFile(pW, szName)) {
        trace_print("RVFWriterCreateEx(%s, %s) failed!\r\n", pszRoot, pszName);
        FreeWriter(pW);
        return nullptr;
    }
    return pW;
}

// Unlike RVFWriterCreateEx this sets no root, so later file names come from NextPathName and
// freeing space works on the folder of the file.
RVFWriter *RVFWriterCreate(const char *pszPath, int nEventType, const char *pszDeviceId)
{
    if (!pszPath || !*pszPath || strlen(pszPath) > PATH_LIMIT)
        return nullptr;
    RVFWriter *pW = NewWriter(nEventType, pszDeviceId);
    if (!pW)
        return nullptr;
    if (!OpenFile(pW, pszPath)) {
        trace_print("RVFWriterCreate(%s) failed!\r\n", pszPath);
        FreeWriter(pW);
        return nullptr;
    }
    return pW;
}

int RVFWriterSetDeviceId(RVFWriter *pW, const char *pszDeviceId)
{
    if (!pW)
        return 0;
    SetDeviceId(pW, pszDeviceId);
    return 1;
}

// 0 turns a limit off. The file limit takes effect at a key frame, so a file can run longer than
// asked. With it off, RVFWriterWriteSample does not check the reserve either. The total limit
// counts from the first start, across all files.
int RVFWriterSetMaxDuration(RVFWriter *pW, unsigned nFileSeconds, unsigned nTotalSeconds)
{
    if (!pW)
        return 0;
    pW->nFileLimitSec = nFileSeconds;
    pW->nTotalLimitSec = nTotalSeconds;
    return 1;
}

int RVFWriterSetReserveMinSpace(RVFWriter *pW, unsigned nMiB, int bAllowDelete)
{
    if (!pW || nMiB == 0)
        return 0;
    pW->nReserveMiB = nMiB;
    pW->bAllowDelete = bAllowDelete ? 1 : 0;
    // Drops the kept answer, which was given for the former reserve.
    pW->bSpaceAsked = 0;
    return 1;
}

// The first call with data fixes the block size; later ones replace the content within that size,
// even while recording, and FinishFile writes the result.
int RVFWriterSetAppData(RVFWriter *pW, uint16_t nBytes, const void *pData)
{
    if (!pW || (nBytes && !pData))
        return 0;
    if (!pW->pAppData) {
        // Its size is part of the head: fixed once the head is written.
        if (pW->uDataBeginOffset)
            return 0;
        // Rounded up to a multiple of 8: 13 bytes take a block of 16. More than 0xFFF8 bytes would
        // round to 65536, which the 16-bit size field cannot hold.
        uint32_t nBlock = ((uint32_t)nBytes + 7) & ~7u;
        if (nBlock == 0 || nBlock > 0xFFF8)
            return nBlock == 0 ? 1 : 0;
        pW->pAppData = (unsigned char *)calloc(1, nBlock);
        if (!pW->pAppData)
            return 0;
        pW->nAppDataBytes = (uint16_t)nBlock;
        pW->header.nAppDataSize = (uint16_t)nBlock;
    }
    if (nBytes > pW->nAppDataBytes)
        return 0;
    // The padding lies within the last 8 bytes: 13 bytes in a block of 16 leave bytes 13 to 15
    // zero.
    memset(pW->pAppData + pW->nAppDataBytes - 8, 0, 8);
    memcpy(pW->pAppData, pData, nBytes);
    return 1;
}

int RVFWriterSetSdp(RVFWriter *pW, const char *pszSdp)
{
    if (!pW || !pszSdp || !*pszSdp)
        return 0;
    if (pW->uDataBeginOffset)
        return 0;  // the head of this file is written
    size_t nText = strlen(pszSdp);
    char *pszStripped = (char *)malloc(nText + 1);
    if (!pszStripped)
        return 0;
    int bRemoved = 0;
    RVFSdpStripRange(pszSdp, pszStripped, nText + 1, &bRemoved);
    // Sized from the text as given: the spare bytes later hold the range line.
    size_t nBlock = RVFSdpBlockSize(nText, bRemoved);
    char *pBlock = nBlock ? (char *)calloc(1, nBlock) : nullptr;
    // RVFWriterCreateNextFile passes the stored text itself. It is then used without a copy, and
    // the comparisons below keep it from being freed.
    char *pszCopy = pW->pszSdpText == pszSdp ? pW->pszSdpText : Dup(pszSdp);
    if (!pBlock || !pszCopy) {
        if (!nBlock)
            trace_print("RVFWriterSetSdp(): SDP of %zu bytes too long to store\r\n", nText);
        free(pszStripped);
        free(pBlock);
        if (pszCopy != pW->pszSdpText)
            free(pszCopy);
        return 0;
    }
    memcpy(pBlock, pszStripped, strlen(pszStripped));
    free(pszStripped);
    // Nothing is replaced before all allocations have succeeded, so a failed call leaves the
    // previous SDP in force.
    free(pW->pszSdp);
    pW->pszSdp = pBlock;
    pW->nSdpBlock = nBlock;
    pW->header.nSdpSize = (uint16_t)nBlock;
    if (pszCopy != pW->pszSdpText) {
        free(pW->pszSdpText);
        pW->pszSdpText = pszCopy;
    }
    pW->bSdpEver = 1;
    RvfRtpOnSdp(pW, pW->pszSdpText);
    return 1;
}

int RVFWriterStart(RVFWriter *pW)
{
    if (!pW || pW->fd < 0 || !pW->pszSdp)
        return 0;
    struct tm tm;
    StorageLocalTime(&tm);
    char szStart[32];
    snprintf(szStart, sizeof szStart, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    memset(pW->header.szStartTime, 0, sizeof pW->header.szStartTime);
    // One byte less than the field is copied, so the zeroed field keeps a terminator.
    memcpy(pW->header.szStartTime, szStart, strnlen(szStart, sizeof pW->header.szStartTime - 1));
    uint64_t uNow = StorageMonotonicMs();
    // Set at the first start only, so the total limit runs on through rotations, while
    // uFileStartMs begins anew with each file.
    if (!pW->bRecStarted) {
        pW->uRecStartMs = uNow;
        pW->bRecStarted = 1;
    }
    pW->uFileStartMs = uNow;
    // The head waits in the buffer with the first records (a new file's
    // buffer is empty; a head is at most about 130 KiB).
    const size_t nHead = RVF_HEADER_SIZE + RVF_INDEX_SIZE + pW->nSdpBlock + pW->nAppDataBytes;
    // The head has to be the first bytes of the file. A second start on the same file fails here,
    // because uWritePos is no longer 0.
    if (pW->nWriteErrno || pW->nBuffered || pW->uWritePos || nHead > IO_BUFFER)
        return 0;
    unsigned char *p = pW->pIoBuf;
    RVFHeaderPack(&pW->header, p);
    RVFIndexPack(pW->aIdx, pW->nCurIdxId, DEF_IDX_COUNT, p + RVF_HEADER_SIZE);
    memcpy(p + RVF_HEADER_SIZE + RVF_INDEX_SIZE, pW->pszSdp, pW->nSdpBlock);
    if (pW->nAppDataBytes)
        memcpy(p + RVF_HEADER_SIZE + RVF_INDEX_SIZE + pW->nSdpBlock, pW->pAppData, pW->nAppDataBytes);
    pW->nBuffered = nHead;
    pW->uWritePos = nHead;
    // Being non-zero, this also marks the file as started: samples are accepted from now on, and
    // the sizes of SDP and application data are frozen.
    pW->uDataBeginOffset = nHead;
    return 1;
}

// Returns 1 when the sample was taken or dropped on purpose, 0 when recording has ended (total
// limit reached or no room for a next file), -1 after a failure or when no started file is open.
int RVFWriterWriteSample(RVFWriter *pW, const unsigned char *pData, uint32_t nLen, uint32_t uTimeStamp,
                         uint16_t wType)
{
    if (!pW || pW->fd < 0 || !pW->uDataBeginOffset || pW->nWriteErrno)
        return -1;
    // The high byte of wType is the channel, the low byte the flags: 0x7600 is 'v' without flags.
    char cChannel = (char)(wType >> 8);
    unsigned char bFlags = (unsigned char)(wType & 0xFF);
    if (cChannel != 'v' && cChannel != 'a' && cChannel != 'u' && cChannel != 't') {
        trace_print("RVFWriterWriteSample(): sample of unknown channel 0x%02x dropped\r\n", (unsigned char)cChannel);
        return 1;
    }
    if ((nLen && !pData) || (cChannel == 'a' && nLen > RVF_MAX_AUDIO) || nLen > RVF_MAX_PAYLOAD) {
        trace_print("RVFWriterWriteSample(): '%c' sample of %u bytes dropped: too large to store\r\n", cChannel,
                    nLen);
        return 1;
    }
    if (cChannel != 'v')
        bFlags = 0;
    bool bKey = cChannel == 'v' && (bFlags & RVF_FLAG_KEY);

    // At the start and after a pause the time base is set anew. Until the file has a key frame,
    // samples other than a key frame are dropped, so the file begins with one.
    if (pW->uSampleCount == 0 || pW->bPaused) {
        if (pW->uKeyFrames == 0 && cChannel != 'v')
            return 1;
        if (pW->uKeyFrames == 0 && !bKey)
            return 1;
        pW->bPaused = 0;
        pW->nTimeStampBase = uTimeStamp;
    }
    // The signed difference survives a wrap of the 32-bit time stamp: base 0xFFFFFFF0 and stamp
    // 0x10 give 32. A stamp before the base counts as 0.
    int32_t nDiff = (int32_t)(uTimeStamp - pW->nTimeStampBase);
    uint32_t uRel = nDiff > 0 ? (uint32_t)nDiff : 0;
    uRel += pW->uPauseBase;

    if (cChannel == 'a') {
        // Raised for each audio sample, although the record will carry the time of its first one.
        // The duration can therefore lie beyond the last record time.
        if (uRel > pW->uDuration)
            pW->uDuration = uRel;
        if (!pW->pAudio) {
            pW->pAudio = (unsigned char *)malloc(RVF_MAX_AUDIO);
            if (!pW->pAudio)
                return -1;
        }
        // After the flush the sample is sure to fit, because larger ones were dropped above.
        if (pW->nAudioDataBytes + nLen > RVF_MAX_AUDIO && !FlushAudio(pW))
            return -1;
        if (pW->nAudioDataBytes == 0) {
            pW->uAudioTime = uRel;
            pW->wAudioType = wType;
        }
        memcpy(pW->pAudio + pW->nAudioDataBytes, pData, nLen);
        pW->nAudioDataBytes += nLen;
        return 1;
    }
    // User and text records go out without flushing the gathered audio, so they can stand in the
    // file before audio of an earlier time.
    if (cChannel == 'u') {
        pW->uUser++;
    } else if (cChannel == 't') {
        pW->uText++;
    } else {
        // Gathered audio goes ahead of the video frame. For a key frame this also has to happen
        // before uWritePos is used as its index offset, and before a rotation, so that the audio
        // stays in the old file.
        if (!FlushAudio(pW))
            return -1;
        if (bKey) {
            // A file without a key frame yet is never left for the next one.
            if (pW->nFileLimitSec && pW->uKeyFrames > 0 &&
                (StorageMonotonicMs() - pW->uFileStartMs >= (uint64_t)pW->nFileLimitSec * 1000 || SpaceShort(pW))) {
                int r = Rotate(pW);
                if (r != 1)
                    return r;
                // The key frame that caused the rotation opens the new file at time 0; the pause
                // offset was cleared with the rest of the file state.
                pW->nTimeStampBase = uTimeStamp;
                uRel = 0;
            }
            uint16_t nInterval = pW->header.nIdxInterval;
            if (RVFIndexAddKeyFrame(pW->aIdx, &pW->nCurIdxId, &nInterval, &pW->uKeyFrames,
                                    (uint32_t)(pW->uWritePos - pW->uDataBeginOffset), uRel)) {
                trace_print("======nCurIdxId >= DEF_IDX_COUNT======\r\n");
                // The thinned index and its new interval belong together, so the header takes the
                // interval before RewriteHead packs both.
                pW->header.nIdxInterval = nInterval;
                CopyCounters(pW);
                if (!RewriteHead(pW))
                    return -1;
            }
            pW->header.nIdxInterval = nInterval;
        } else if (pW->uKeyFrames == 0) {
            return 1;
        }
        pW->uVideo++;
    }
    // Raised only now: a key frame that begins the next file counts there.
    if (uRel > pW->uDuration)
        pW->uDuration = uRel;
    if (!WriteRecord(pW, pData, nLen, cChannel, bKey ? RVF_FLAG_KEY : 0, uRel))
        return -1;
    // Checked after the record was stored, so the sample that crosses the limit is still in the
    // file. No next file is opened, and later calls return -1.
    if (pW->nTotalLimitSec && StorageMonotonicMs() - pW->uRecStartMs > (uint64_t)pW->nTotalLimitSec * 1000) {
        FinishFile(pW, false);
        return 0;
    }
    return 1;
}

int RVFWriterPause(RVFWriter *pW)
{
    if (!pW)
        return 0;
    if (pW->fd >= 0 && !pW->nWriteErrno && !FlushAudio(pW))
        return 0;
    if (pW->uSampleCount == 0)
        return 1;  // nothing written yet: the first record still starts at 0
    pW->bPaused = 1;
    // Recording resumes 20 ms after the longest time so far: with a duration of 5000 the first
    // sample after the pause gets 5020, whatever its own time stamp says.
    pW->uPauseBase = pW->uDuration + 20;
    return 1;
}

// Needs the previous file to be finished. Returns 1 with the file started, 0 when there is no
// room, -1 otherwise.
int RVFWriterCreateNextFile(RVFWriter *pW)
{
    if (!pW || pW->fd >= 0 || !pW->pszFileName)
        return -1;
    if (!MakeRoom(pW)) {
        trace_print("RVFWriterCreateNextFile(): not enough space for the next file\r\n");
        return 0;
    }
    char szName[STORAGE_PATH_MAX];
    if (pW->pszRoot) {
        if (!GetFileName(szName, pW->pszRoot, pW->szName, pW->header.nEventType))
            return -1;
    } else {
        std::string s = NextPathName(pW);
        if (s.size() >= sizeof szName)
            return -1;
        strcpy(szName, s.c_str());
    }
    if (!OpenFile(pW, szName)) {
        trace_print("RVFWriterCreateNextFile(%s) failed!\r\n", szName);
        return -1;
    }
    // The order matters: the reset clears the data begin, which lets RVFWriterSetSdp build a fresh
    // block from the full text, and RVFWriterStart then puts the head into the empty buffer.
    ResetFileState(pW);
    pW->header.nFileSeq = (uint16_t)(pW->header.nFileSeq + 1);
    if (!pW->pszSdpText || !RVFWriterSetSdp(pW, pW->pszSdpText) || !RVFWriterStart(pW))
        return -1;
    return 1;
}

// Returns 1 even if finishing the file failed; the failure is only logged. A file that never had
// an SDP is deleted. The writer is gone afterwards.
int RVFWriterClose(RVFWriter *pW)
{
    if (!pW)
        return 0;
    FinishFile(pW, !pW->bSdpEver);
    FreeWriter(pW);
    return 1;
}

// Whole seconds, rounded down: 1999 ms gives 1.
unsigned RVFWriterGetCurDuration(RVFWriter *pW)
{
    return pW ? pW->uDuration / 1000 : 0;
}

// Includes bytes still in the buffer, so it can be ahead of the size on disk. It is 0 once the
// file is closed.
uint64_t RVFWriterGetCurFileSize(RVFWriter *pW)
{
    return pW && pW->fd >= 0 ? pW->uWritePos : 0;
}

int RVFWriterGetEventType(RVFWriter *pW)
{
    return pW ? pW->header.nEventType : 0;
}

// The name includes the temp suffix, even after the file was finished. The pointer is valid until
// the next file is opened or the writer is closed.
const char *RVFWriterGetFileName(RVFWriter *pW)
{
    return pW ? pW->pszFileName : nullptr;
}

int RVFWriterAbandon(RVFWriter *pW)
{
    if (!pW)
        return 0;
    // The whole name, never a cut one: a cut name could be another file.
    std::string strName;
    // Copied before RVFWriterClose, which frees the writer. The suffix is cut because closing
    // renames a kept file to its final name.
    if (pW->pszFileName && EndsWithTemp(pW->pszFileName))
        strName.assign(pW->pszFileName, strlen(pW->pszFileName) - 4);
    RVFWriterClose(pW);
    if (!strName.empty())
        DevUnlink(strName.c_str());
    return 1;
}

// Gives the name FinishFile will ask for and returns its length, cut to nSize - 1 characters: a
// buffer of 10 holds at most 9. The result is 0 without a usable buffer or temp name, -1 without a
// writer.
int RVFWriterGetFinalFileName(RVFWriter *pW, char *pszBuf, int nSize)
{
    if (!pW)
        return -1;
    if (!pszBuf || nSize <= 0)
        return 0;
    pszBuf[0] = '\0';
    if (!pW->pszFileName || !EndsWithTemp(pW->pszFileName))
        return 0;
    size_t n = strlen(pW->pszFileName) - 4;
    if (n >= (size_t)nSize)
        n = (size_t)nSize - 1;
    memcpy(pszBuf, pW->pszFileName, n);
    pszBuf[n] = '\0';
    return (int)n;
}
