// Firmware image check (see fwimage.h).
#include "fwimage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "auth/md5.h"

namespace {

const size_t BLOCK = 512;
const size_t CHUNK = 64 * 1024;

// The tar stream as it is unpacked: headers checked, entry data skipped
// (the data of long-name and pax entries is kept: it names the next entry).
struct TarReader {
    uint8_t aHeader[BLOCK];
    size_t nHave = 0;     // bytes of the header block read
    uint64_t nSkip = 0;   // data (with padding) of the current entry still to come
    uint64_t nKeep = 0;   // of it, bytes kept in strKept
    char cKept = 0;       // 'L' or 'x' while data is kept
    std::string strKept;
    std::string strNextName; // a long name for the next entry
    unsigned nEntries = 0;
    bool bAppFile = false; // a file or link under opt/app/
    bool bEnd = false;    // the zero block that ends the archive was read
    std::string strWhy;
};

const uint64_t EXTENDED_MAX = 64 * 1024;

// The device installs only paths below opt/app (relative, never climbing).
// 1 allowed; *pbApp when it is below opt/app/ itself.
int NameAllowed(std::string strName, bool *pbApp)
{
    *pbApp = false;
    while (strName.compare(0, 2, "./") == 0)
        strName.erase(0, 2);
    if (strName.empty() || strName == "." || strName == "opt" || strName == "opt/" || strName == "opt/app" ||
        strName == "opt/app/")
        return 1;
    if (strName[0] == '/' || ("/" + strName + "/").find("/../") != std::string::npos)
        return 0;
    if (strName.compare(0, 8, "opt/app/") != 0)
        return 0;
    *pbApp = true;
    return 1;
}

// The "path" record of a pax header ("<len> path=<name>\n" records), or "".
std::string PaxPath(const std::string &strPax)
{
    size_t nPos = 0;
    while (nPos < strPax.size()) {
        size_t nSpace = strPax.find(' ', nPos);
        if (nSpace == std::string::npos)
            break;
        unsigned long uLen = strtoul(strPax.c_str() + nPos, nullptr, 10);
        if (uLen == 0 || nPos + uLen > strPax.size())
            break;
        std::string strRec = strPax.substr(nSpace + 1, nPos + uLen - nSpace - 1);
        if (!strRec.empty() && strRec.back() == '\n')
            strRec.pop_back();
        if (strRec.compare(0, 5, "path=") == 0)
            return strRec.substr(5);
        nPos += uLen;
    }
    return "";
}

uint64_t Octal(const uint8_t *p, size_t n, bool *pbOk)
{
    // Base-256 for large values (GNU): the first byte's high bit set.
    if (p[0] & 0x80) {
        uint64_t v = p[0] & 0x3F;
        for (size_t i = 1; i < n; i++)
            v = (v << 8) | p[i];
        *pbOk = v < ((uint64_t)1 << 56);
        return v;
    }
    size_t i = 0;
    while (i < n && p[i] == ' ')
        i++;
    uint64_t v = 0;
    bool bDigit = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) {
        v = v * 8 + (uint64_t)(p[i] - '0');
        bDigit = true;
    }
    for (; i < n; i++)
        if (p[i] != ' ' && p[i] != 0)
            bDigit = false;
    *pbOk = bDigit;
    return v;
}

// The kept data of a long name or pax entry is all there.
void TarKept(TarReader *t)
{
    if (t->cKept == 'L')
        t->strNextName = std::string(t->strKept.c_str()); // up to its NUL
    else if (t->cKept == 'x')
        t->strNextName = PaxPath(t->strKept);
    t->cKept = 0;
    t->strKept.clear();
}

// One whole header block. 1 fine, 0 with strWhy.
int TarHeader(TarReader *t)
{
    bool bZero = true;
    for (size_t i = 0; i < BLOCK && bZero; i++)
        bZero = t->aHeader[i] == 0;
    if (bZero) {
        t->bEnd = true;
        return 1;
    }
    bool bOk = false;
    uint64_t uSum = Octal(t->aHeader + 148, 8, &bOk);
    uint64_t uUnsigned = 0;
    int64_t nSigned = 0;
    for (size_t i = 0; i < BLOCK; i++) {
        uint8_t c = i >= 148 && i < 156 ? ' ' : t->aHeader[i];
        uUnsigned += c;
        nSigned += (int8_t)c;
    }
    if (!bOk || (uSum != uUnsigned && (int64_t)uSum != nSigned)) {
        t->strWhy = t->nEntries ? "the tar archive is damaged after entry " + std::to_string(t->nEntries)
                                : "it holds no tar archive";
        return 0;
    }
    uint64_t uSize = Octal(t->aHeader + 124, 12, &bOk);
    if (!bOk) {
        t->strWhy = "the tar archive is damaged after entry " + std::to_string(t->nEntries);
        return 0;
    }
    uint8_t cType = t->aHeader[156];
    // Long names (GNU) and pax headers name the entry that follows.
    if (cType == 'L' || cType == 'x' || cType == 'g') {
        if (uSize > EXTENDED_MAX) {
            t->strWhy = "the tar archive is damaged after entry " + std::to_string(t->nEntries);
            return 0;
        }
        t->nSkip = (uSize + BLOCK - 1) / BLOCK * BLOCK;
        t->nKeep = cType == 'g' ? 0 : uSize;
        t->cKept = cType;
        t->strKept.clear();
        if (t->nSkip == 0)
            TarKept(t);
        return 1;
    }
    std::string strName = t->strNextName;
    t->strNextName.clear();
    if (strName.empty()) {
        char szName[256];
        snprintf(szName, sizeof(szName), "%.155s%s%.100s",
                 memcmp(t->aHeader + 257, "ustar", 5) == 0 ? (const char *)t->aHeader + 345 : "",
                 memcmp(t->aHeader + 257, "ustar", 5) == 0 && t->aHeader[345] ? "/" : "",
                 (const char *)t->aHeader);
        strName = szName;
    }
    bool bApp = false;
    if (!NameAllowed(strName, &bApp)) {
        t->strWhy = "entry outside opt/app/: " + strName;
        return 0;
    }
    if (cType == '1') {
        t->strWhy = "hard link: " + strName;
        return 0;
    }
    if (cType == '2') {
        char szTarget[101];
        snprintf(szTarget, sizeof(szTarget), "%.100s", (const char *)t->aHeader + 157);
        std::string strTarget = szTarget;
        if (strTarget.empty() || strTarget[0] == '/' || ("/" + strTarget + "/").find("/../") != std::string::npos) {
            t->strWhy = "link leaving its folder: " + strName;
            return 0;
        }
    } else if (cType != '0' && cType != 0 && cType != '5' && cType != '7') {
        t->strWhy = "unsupported entry: " + strName;
        return 0;
    }
    if (bApp && cType != '5')
        t->bAppFile = true;
    // Links and folders carry no data whatever their size field says.
    if (cType == '2' || cType == '5')
        uSize = 0;
    t->nSkip = (uSize + BLOCK - 1) / BLOCK * BLOCK;
    t->nEntries++;
    return 1;
}

int TarFeed(TarReader *t, const uint8_t *p, size_t n)
{
    while (n > 0 && !t->bEnd) {
        if (t->nSkip) {
            size_t k = t->nSkip < n ? (size_t)t->nSkip : n;
            if (t->nKeep) {
                size_t nKeep = t->nKeep < k ? (size_t)t->nKeep : k;
                t->strKept.append((const char *)p, nKeep);
                t->nKeep -= nKeep;
            }
            t->nSkip -= k;
            if (t->nSkip == 0 && t->cKept)
                TarKept(t);
            p += k;
            n -= k;
            continue;
        }
        size_t k = BLOCK - t->nHave < n ? BLOCK - t->nHave : n;
        memcpy(t->aHeader + t->nHave, p, k);
        t->nHave += k;
        p += k;
        n -= k;
        if (t->nHave == BLOCK) {
            t->nHave = 0;
            if (!TarHeader(t))
                return 0;
        }
    }
    return 1;
}

struct Checker {
    z_stream z;
    bool bInit = false;
    bool bMemberEnd = false; // a gzip member ended; what follows must be another or zeros
    bool bTrailingZeros = false;
    uint64_t uSize = 0;
    MD5Context md5;
    TarReader tar;
    std::vector<uint8_t> out = std::vector<uint8_t>(CHUNK);
    std::string strWhy;

    Checker()
    {
        memset(&z, 0, sizeof(z));
        moru::MD5_Init(&md5);
    }
    ~Checker()
    {
        if (bInit)
            inflateEnd(&z);
    }
    bool Fail(const std::string &s)
    {
        if (strWhy.empty())
            strWhy = s;
        return false;
    }
    bool Start()
    {
        // 16 + MAX_WBITS: gzip members only, their CRC and size checked.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
            return Fail("no memory to read it");
        bInit = true;
        return true;
    }
    bool Feed(const uint8_t *p, size_t n)
    {
        moru::MD5_Update(&md5, p, n);
        if (uSize == 0 && n > 0) {
            if (p[0] != 0x1F || (n > 1 && p[1] != 0x8B))
                return Fail("it is not gzip data");
            if (!Start())
                return false;
        }
        uSize += n;
        while (n > 0) {
            if (bMemberEnd) {
                // gzip -t takes another member, or zeros to the end.
                if (bTrailingZeros || p[0] == 0) {
                    for (size_t i = 0; i < n; i++)
                        if (p[i] != 0)
                            return Fail("data follows the end of the gzip stream");
                    bTrailingZeros = true;
                    return true;
                }
                if (p[0] != 0x1F)
                    return Fail("data follows the end of the gzip stream");
                inflateReset(&z);
                bMemberEnd = false;
            }
            z.next_in = (Bytef *)p;
            z.avail_in = (uInt)n;
            int r = Z_OK;
            while (z.avail_in > 0 && r != Z_STREAM_END) {
                z.next_out = out.data();
                z.avail_out = (uInt)out.size();
                r = inflate(&z, Z_NO_FLUSH);
                if (r == Z_DATA_ERROR || r == Z_NEED_DICT)
                    return Fail("the gzip data is damaged");
                if (r == Z_MEM_ERROR)
                    return Fail("no memory to read it");
                if (!TarFeed(&tar, out.data(), out.size() - z.avail_out))
                    return Fail(tar.strWhy);
                if (r == Z_BUF_ERROR)
                    break;
            }
            size_t nUsed = n - z.avail_in;
            p += nUsed;
            n -= nUsed;
            if (r == Z_STREAM_END)
                bMemberEnd = true;
            else if (n > 0 && nUsed == 0)
                return Fail("the gzip data is damaged");
        }
        // What inflate keeps for itself comes out on the next input or at the end.
        return true;
    }
    bool Finish(FwImageInfo *pInfo)
    {
        if (!strWhy.empty())
            return false;
        if (uSize == 0)
            return Fail("the file is empty");
        if (!bMemberEnd) {
            // Flush what inflate holds: a whole stream ends here, a cut one does not.
            int r = Z_OK;
            do {
                z.next_in = nullptr;
                z.avail_in = 0;
                z.next_out = out.data();
                z.avail_out = (uInt)out.size();
                r = inflate(&z, Z_FINISH);
                if (!TarFeed(&tar, out.data(), out.size() - z.avail_out))
                    return Fail(tar.strWhy);
            } while (r == Z_OK);
            if (r != Z_STREAM_END)
                return Fail(r == Z_DATA_ERROR ? "the gzip data is damaged" : "the gzip data is cut short");
        }
        if (tar.nSkip || tar.nHave)
            return Fail("the tar archive is cut short");
        if (tar.nEntries == 0)
            return Fail(tar.bEnd ? "the tar archive is empty" : "it holds no tar archive");
        if (!tar.bAppFile)
            return Fail("it holds no file under opt/app/");
        unsigned char aDigest[16];
        moru::MD5_Final(aDigest, &md5);
        char sz[33];
        for (int i = 0; i < 16; i++)
            snprintf(sz + 2 * i, 3, "%02x", aDigest[i]);
        pInfo->uSize = uSize;
        pInfo->nEntries = tar.nEntries;
        pInfo->strMd5 = sz;
        return true;
    }
};

} // namespace

int FwImageCheckBytes(const uint8_t *pData, size_t nLen, FwImageInfo *pInfo, std::string *pstrWhy)
{
    Checker c;
    bool bOk = true;
    for (size_t nOff = 0; bOk && nOff < nLen; nOff += CHUNK)
        bOk = c.Feed(pData + nOff, nLen - nOff < CHUNK ? nLen - nOff : CHUNK);
    if (bOk && c.Finish(pInfo))
        return 1;
    *pstrWhy = c.strWhy;
    return 0;
}

int FwImageCheck(const std::string &strPath, FwImageInfo *pInfo, std::string *pstrWhy, bool *pbOpenFailed)
{
    *pbOpenFailed = false;
    std::error_code ec;
    std::filesystem::path path = std::filesystem::u8path(strPath);
    std::ifstream f(path, std::ios::binary);
    if (!f || !std::filesystem::is_regular_file(path, ec)) {
        *pbOpenFailed = true;
        pstrWhy->clear();
        return 0;
    }
    Checker c;
    std::vector<char> buf(CHUNK);
    bool bOk = true;
    while (bOk) {
        f.read(buf.data(), (std::streamsize)buf.size());
        std::streamsize n = f.gcount();
        if (n <= 0)
            break;
        bOk = c.Feed((const uint8_t *)buf.data(), (size_t)n);
    }
    if (bOk && f.bad())
        bOk = c.Fail("it cannot be read to its end");
    if (bOk && c.Finish(pInfo))
        return 1;
    *pstrWhy = c.strWhy;
    return 0;
}
