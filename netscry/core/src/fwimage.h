// The check of a firmware file before it is uploaded: the device installs a
// gzip'd tar archive, so the file must be one that reads to its end (every
// gzip member whole with its CRC, every tar header with its checksum, every
// entry's data there) of what the device installs: entries below opt/app/
// only (relative, never climbing, no hard links or devices), at least one
// file there. The same pass gives the file's MD5 digest, which the
// upload stores beside the image for the device's own check.
#ifndef NETSCRY_FWIMAGE_H
#define NETSCRY_FWIMAGE_H

#include <stdint.h>

#include <string>

#define FWIMAGE_TEXT_NOT_IMAGE "The file is not a firmware image (a gzip'd tar archive): "

struct FwImageInfo {
    uint64_t uSize = 0;     // bytes of the file
    unsigned nEntries = 0;  // tar entries
    std::string strMd5;     // 32 lower-case hex digits of the file
};

// Checks the file (UTF-8 path). 1 an image; 0 with *pstrWhy saying what is
// wrong ("" and *pbOpenFailed when it cannot be read at all).
int FwImageCheck(const std::string &strPath, FwImageInfo *pInfo, std::string *pstrWhy, bool *pbOpenFailed);

// The same over bytes in memory (the tests' and fuzzer's entry).
int FwImageCheckBytes(const uint8_t *pData, size_t nLen, FwImageInfo *pInfo, std::string *pstrWhy);

#endif
