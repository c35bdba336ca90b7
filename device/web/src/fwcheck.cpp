// Firmware image check (see fwcheck.h).
#include "fwcheck.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

namespace {

// Decides whether a byte buffer is an installable tar archive, in one pass and without writing
// anything out. FwImageCheck inflates gzip input piece by piece, or takes plain input whole, and
// hands the bytes to Tar::Feed, which cuts them into 512-byte blocks and tells headers, entry data
// and zero blocks apart. Headers go to Entry; the data of long-name headers is collected and
// replaces the names of the next entry. The first refusal's reason stays in strWhy, and bEnd,
// nZeros, nSkip and strBuf show at the end whether the archive was complete.
const size_t kBlock = 512;
// Limit for an extended header's data: a size of 4096 passes and 4097 is refused, so strData stays
// small whatever a header claims.
const size_t kNameMax = 4096;

// The start script's rule for member names.
bool NameOk(std::string n)
{
    // Repeated prefixes go too: "././opt/app/x" is judged as "opt/app/x", and "./" alone becomes
    // the empty name accepted below.
    while (n.compare(0, 2, "./") == 0)
        n.erase(0, 2);
    if (n.empty() || n == "." || n == "opt" || n == "opt/" || n == "opt/app" || n == "opt/app/")
        return true;
    if (n[0] == '/' || n.find('\n') != std::string::npos)
        return false;
    // The added slashes let one search find ".." at the start, in the middle or at the end:
    // "opt/app/.." becomes "/opt/app/../", while "opt/app/a..b" passes.
    if (("/" + n + "/").find("/../") != std::string::npos)
        return false;
    return n.compare(0, 8, "opt/app/") == 0;
}

bool TargetOk(const std::string &t)
{
    return !t.empty() && t[0] != '/' && ("/" + t + "/").find("/../") == std::string::npos;
}

// A tar field that fills its whole width has no closing zero byte, so n bounds the length as well.
std::string Field(const char *p, size_t n)
{
    size_t l = 0;
    while (l < n && p[l])
        l++;
    return std::string(p, l);
}

// Takes leading spaces, octal digits, then only spaces or zero bytes: "0000644" gives 420. A field
// without a digit is refused.
bool Octal(const char *p, size_t n, unsigned long long *pv)
{
    unsigned long long v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ')
        i++;
    bool bDigit = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) {
        // Tested before the multiplication: v is at most 2^31 when it is multiplied, so the result
        // stays near 2^34 and cannot wrap.
        if (v > (FW_MAX_UNPACKED << 3))
            return false;
        v = v * 8 + (unsigned)(p[i] - '0');
        bDigit = true;
    }
    for (; i < n; i++)
        if (p[i] != ' ' && p[i] != '\0')
            return false;
    *pv = v;
    return bDigit;
}

// The tar stream, fed in pieces.
struct Tar {
    FwImageInfo *pInfo;
    std::string strWhy;
    std::string strBuf;
    unsigned long long nSkip = 0;    // data bytes (padded) of the current entry still to come
    char cData = 0;                  // the entry whose data is kept: 'L', 'K', 'x'
    std::string strData, strLongName, strLongLink;
    int nZeros = 0;
    bool bEnd = false;

    bool Refuse(const std::string &s)
    {
        if (strWhy.empty())
            strWhy = s;
        return false;
    }

    bool Entry(const char *h)
    {
        unsigned int uSum = 0;
        // The checksum's own eight bytes (148 to 155) count as spaces, as the tar format defines
        // the sum.
        for (size_t i = 0; i < kBlock; i++)
            uSum += (i >= 148 && i < 156) ? (unsigned)' ' : (unsigned char)h[i];
        unsigned long long nSum = 0, nSize = 0;
        if (!Octal(h + 148, 8, &nSum) || nSum != uSum)
            return Refuse("not a tar archive (a header's checksum is wrong)");
        // A set high bit marks the binary form of a size; only octal sizes are taken.
        if ((unsigned char)h[124] & 0x80 || !Octal(h + 124, 12, &nSize))
            return Refuse("not a tar archive (a size is not readable)");
        const char t = h[156];
        std::string strName = Field(h, 100), strLink = Field(h + 157, 100);
        if (memcmp(h + 257, "ustar", 5) == 0 && h[345])
            strName = Field(h + 345, 155) + "/" + strName;
        // Data fills whole blocks: 513 bytes give 1024 to skip and 0 gives 0. Feed counts down by
        // 512 and relies on nSkip being a multiple of it.
        nSkip = (nSize + kBlock - 1) / kBlock * kBlock;
        // These headers describe other entries, so they are neither counted nor checked by name.
        // The data of a 'g' header is collected but changes nothing.
        if (t == 'L' || t == 'K' || t == 'x' || t == 'g') {
            if (nSize > kNameMax)
                return Refuse("an extended header is too long");
            cData = t;
            strData.clear();
            return true;
        }
        cData = 0;
        if (!strLongName.empty())
            strName = strLongName;
        if (!strLongLink.empty())
            strLink = strLongLink;
        // Cleared once used, or the long names would stick to the entries that follow.
        strLongName.clear();
        strLongLink.clear();
        pInfo->nEntries++;
        if (!NameOk(strName))
            return Refuse("an entry lies outside opt/app: " + strName.substr(0, 200));
        if (t == '0' || t == '\0' || t == '7') {
            if (t == '7')
                return Refuse("unsupported entry: " + strName.substr(0, 200));
            pInfo->nFiles++;
        } else if (t == '2') {
            if (!TargetOk(strLink))
                return Refuse("a link leaves its folder: " + strName.substr(0, 200));
        } else if (t != '5') {
            return Refuse(std::string(t == '1' ? "hard link: " : "unsupported entry: ") + strName.substr(0, 200));
        }
        return true;
    }

    // pax records "len key=value\n": path and linkpath replace the next entry's names.
    void Pax()
    {
        size_t p = 0;
        while (p < strData.size()) {
            // The data is padded with zero bytes; no space is found in them, which ends the walk.
            size_t sp = strData.find(' ', p);
            if (sp == std::string::npos)
                return;
            // The length counts the whole record, its digits and line end included: for "18
            // path=opt/app/a" and a line end, p is 0, sp is 2 and n is 18, so r becomes the 14
            // characters "path=opt/app/a".
            const size_t n = (size_t)strtoul(strData.substr(p, sp - p).c_str(), nullptr, 10);
            if (n == 0 || p + n > strData.size())
                return;
            const std::string r = strData.substr(sp + 1, p + n - sp - 2);
            if (r.compare(0, 5, "path=") == 0)
                strLongName = r.substr(5);
            else if (r.compare(0, 9, "linkpath=") == 0)
                strLongLink = r.substr(9);
            p += n;
        }
    }

    bool Feed(const char *p, size_t n)
    {
        if (bEnd)
            return true; // what follows the end is padding
        pInfo->nUnpacked += n;
        if (pInfo->nUnpacked > FW_MAX_UNPACKED)
            return Refuse("the unpacked archive is too large");
        // A piece may end inside a block; the rest waits here for the next call. The loop's b
        // points into this buffer, so it must not change before the loop is done.
        strBuf.append(p, n);
        size_t off = 0;
        while (strBuf.size() - off >= kBlock && !bEnd) {
            const char *b = strBuf.data() + off;
            if (nSkip > 0) {
                if (cData)
                    strData.append(b, kBlock);
                nSkip -= kBlock;
                off += kBlock;
                if (nSkip == 0 && cData) {
                    if (cData == 'L')
                        strLongName = strData.c_str();
                    else if (cData == 'K')
                        strLongLink = strData.c_str();
                    else if (cData == 'x')
                        Pax();
                    cData = 0;
                }
                continue;
            }
            bool bZero = true;
            for (size_t i = 0; i < kBlock && bZero; i++)
                bZero = b[i] == 0;
            off += kBlock;
            if (bZero) {
                if (++nZeros == 2)
                    bEnd = true;
                continue;
            }
            // A zero block may be followed only by a second one or by the end of the input.
            if (nZeros)
                return Refuse("not a tar archive (data after its end)");
            if (!Entry(b))
                return false;
        }
        strBuf.erase(0, off);
        return true;
    }
};

} // namespace

int FwImageCheck(const char *pData, size_t nSize, FwImageInfo *pInfo, std::string *pWhy)
{
    FwImageInfo info;
    Tar tar;
    tar.pInfo = &info;
    if (!pData || nSize == 0) {
        *pWhy = "the file is empty";
        return 0;
    }
    info.bGzip = nSize >= 2 && (unsigned char)pData[0] == 0x1f && (unsigned char)pData[1] == 0x8b;
    if (info.bGzip) {
        z_stream z;
        memset(&z, 0, sizeof z);
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
        // own format.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
            *pWhy = "no memory to unpack it";
            return 0;
        }
        std::vector<char> out(64 * 1024);
        z.next_in = (Bytef *)pData;
        z.avail_in = (uInt)nSize;
        int r = Z_OK;
        while (r == Z_OK) {
            z.next_out = (Bytef *)out.data();
            z.avail_out = (uInt)out.size();
            r = inflate(&z, Z_NO_FLUSH);
            // The last piece arrives together with Z_STREAM_END, so it is fed too. A refusal can
            // leave the loop with r still Z_OK, which is why strWhy is looked at before bEndOk.
            if ((r == Z_OK || r == Z_STREAM_END) && !tar.Feed(out.data(), out.size() - z.avail_out))
                break;
            if (r == Z_BUF_ERROR && z.avail_in == 0)
                break;
        }
        const bool bEndOk = r == Z_STREAM_END;
        inflateEnd(&z);
        if (!tar.strWhy.empty()) {
            *pWhy = tar.strWhy;
            return 0;
        }
        if (!bEndOk) {
            *pWhy = "not a readable gzip file (cut short or damaged)";
            return 0;
        }
    } else if (!tar.Feed(pData, nSize)) {
        *pWhy = tar.strWhy;
        return 0;
    }
    // Two zero blocks end an archive. A single one is enough when nothing is left over: no partial
    // block in strBuf and no entry data still owed.
    if (!tar.bEnd && !(tar.nZeros == 1 && tar.strBuf.empty() && tar.nSkip == 0)) {
        *pWhy = info.nEntries ? "the archive is cut short" : "not a gzip-compressed tar archive";
        return 0;
    }
    if (info.nFiles == 0) {
        *pWhy = "the archive holds no file under opt/app";
        return 0;
    }
    // Filled in on success only, and pInfo may be null; pWhy is written without a test on each
    // refusal.
    if (pInfo)
        *pInfo = info;
    return 1;
}
