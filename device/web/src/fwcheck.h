// fwcheck: the check of a firmware image before it is staged. An image is a
// tar archive, gzip-compressed or not, whose entries are regular files,
// folders and symbolic links under opt/app/ (relative to the device root),
// link targets relative and never climbing with "..": what the start script
// installs at boot. The whole archive is read (a cut or damaged one is
// refused), so random bytes or a truncated upload are never staged.
#ifndef DEVICE_WEB_FWCHECK_H
#define DEVICE_WEB_FWCHECK_H

#include <stddef.h>

#include <string>

#define FW_MAX_UNPACKED (256ULL * 1024 * 1024) // the unpacked archive may not exceed this

struct FwImageInfo {
    bool bGzip = false;
    size_t nFiles = 0, nEntries = 0;
    unsigned long long nUnpacked = 0;
};

// 1 when the bytes are such an image; 0 with the reason in *pWhy.
int FwImageCheck(const char *pData, size_t nSize, FwImageInfo *pInfo, std::string *pWhy);

#endif
