// The firmware file check before an upload: gzip'd tar archives that read
// to their end pass with their digest, everything else is refused with why.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fwimage.h"
#include "../../../common/util/src/auth/md5.h" // the digest told apart from the check

namespace {

typedef std::vector<uint8_t> Bytes;

// One ustar header block for a regular file (or a folder) of nSize bytes.
Bytes Header(const char *pszName, size_t nSize, char cType = '0', const char *pszLink = "")
{
    Bytes h(512, 0);
    snprintf((char *)&h[0], 100, "%s", pszName);
    snprintf((char *)&h[157], 100, "%s", pszLink);
    snprintf((char *)&h[100], 8, "%07o", 0644);
    // Eleven octal digits and the terminating NUL fill the 12-byte field: 700 becomes 00000001274.
    snprintf((char *)&h[124], 12, "%011zo", nSize);
    snprintf((char *)&h[136], 12, "%011o", 0);
    h[156] = (uint8_t)cType;
    // Six bytes, so the NUL after "ustar" is copied too; it is part of the magic.
    memcpy(&h[257], "ustar", 6);
    // The checksum is taken with its own field read as spaces, so this comes after the other
    // fields are set and before the sum. A byte changed later makes the header invalid, which the
    // damaged header case relies on.
    memset(&h[148], ' ', 8);
    unsigned uSum = 0;
    for (uint8_t c : h)
        uSum += c;
    snprintf((char *)&h[148], 8, "%06o", uSum);
    return h;
}

void Append(Bytes *p, const Bytes &b) { p->insert(p->end(), b.begin(), b.end()); }

// A tar archive: a file of nSize bytes and a folder, then the end blocks.
Bytes Tar(size_t nSize = 700)
{
    Bytes t = Header("opt/app/bin/marker", nSize);
    Bytes data(nSize, 'x');
    // The data is padded to whole blocks: 700 gives (700 + 511) / 512 = 2 blocks, while the header
    // keeps the true size. The default archive is thus 512 + 1024 + 512 + 1024 = 3072 bytes, and
    // the tests below cut and patch it at these offsets.
    data.resize((nSize + 511) / 512 * 512, 0);
    Append(&t, data);
    Append(&t, Header("opt/app/lib/", 0, '5'));
    Append(&t, Bytes(1024, 0));
    return t;
}

Bytes Gzip(const Bytes &in)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    Bytes out(deflateBound(&z, in.size()) + 64);
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Turns the check into one comparable text: the reason on a refusal, "" on a pass, whatever strWhy
// then holds.
std::string Why(const Bytes &b)
{
    FwImageInfo info;
    std::string strWhy;
    return FwImageCheckBytes(b.data(), b.size(), &info, &strWhy) ? "" : strWhy;
}

TEST(FwImage, AWholeImagePassesWithItsDigest)
{
    Bytes img = Gzip(Tar());
    FwImageInfo info;
    std::string strWhy;
    ASSERT_TRUE(FwImageCheckBytes(img.data(), img.size(), &info, &strWhy)) << strWhy;
    EXPECT_EQ(2u, info.nEntries);
    EXPECT_EQ(img.size(), info.uSize);
    // 32 hex digits and the NUL. The digest covers the compressed bytes, not the tar inside.
    char szMd5[33];
    MD5Gen(img.data(), img.size(), szMd5);
    EXPECT_EQ(szMd5, info.strMd5);

    // Through a file, in many reads: the same result.
    std::string strPath = (std::filesystem::temp_directory_path() /
                           ("netscry-fw-" + std::to_string((unsigned long)std::hash<std::string>()(szMd5)) + ".tar.gz"))
                              .u8string();
    Bytes big = Gzip(Tar(300 * 1024));
    {
        // The inner scope closes the stream, so the data is flushed before the check opens the
        // file.
        std::ofstream f(std::filesystem::u8path(strPath), std::ios::binary);
        f.write((const char *)big.data(), (std::streamsize)big.size());
    }
    // Starts as true so that the EXPECT_FALSE below proves the call cleared it.
    bool bOpenFailed = true;
    EXPECT_TRUE(FwImageCheck(strPath, &info, &strWhy, &bOpenFailed)) << strWhy;
    EXPECT_FALSE(bOpenFailed);
    std::filesystem::remove(std::filesystem::u8path(strPath));
    // The same call on the removed file: bOpenFailed tells a file that cannot be opened from one
    // whose content is refused.
    EXPECT_FALSE(FwImageCheck(strPath, &info, &strWhy, &bOpenFailed));
    EXPECT_TRUE(bOpenFailed);
}

TEST(FwImage, WhatIsRefusedAndWhy)
{
    const Bytes img = Gzip(Tar());
    Bytes badCrc = img;
    // The trailer is eight bytes, CRC32 then length, so size - 6 is the third CRC byte. The
    // deflate data itself stays intact.
    badCrc[badCrc.size() - 6] ^= 0x40; // the CRC32 of the trailer
    Bytes halfTar = Tar(2000);
    // Leaves the header and one of the four data blocks that 2000 bytes need. Gzip then wraps the
    // cut tar in a complete stream, so the shortage shows only at the tar level.
    halfTar.resize(1024);
    Bytes badHeader = Tar();
    // Byte 20 lies in the name field, past the 12 characters of "opt/app/lib/", so the name reads
    // the same and only the checksum gives the damage away.
    badHeader[512 * 3 + 20] ^= 1; // the folder's header, after the file's two blocks
    const Bytes tar = Tar();
    // Split at 1024, in the middle of the file's data, so the tar reading has to carry on across
    // the member boundary.
    Bytes twoMembers = Gzip(Bytes(tar.begin(), tar.begin() + 1024));
    Append(&twoMembers, Gzip(Bytes(tar.begin() + 1024, tar.end())));
    Bytes zeros = img;
    Append(&zeros, Bytes(64, 0));
    Bytes garbage = img;
    Append(&garbage, Bytes(8, 'x'));
    Bytes text(2000, 'a');
    const struct {
        const char *pszCase;
        Bytes data;
        const char *pszWhy; // "" passes
    } aCases[] = {
        {"empty", Bytes(), "the file is empty"},
        {"random bytes", Bytes{0x50, 0x4b, 3, 4, 1, 2, 3, 4, 5, 6}, "it is not gzip data"},
        {"gzip of text", Gzip(text), "it holds no tar archive"},
        {"gzip cut short", Bytes(img.begin(), img.begin() + (long)img.size() / 2), "the gzip data is cut short"},
        {"gzip with a wrong CRC", badCrc, "the gzip data is damaged"},
        {"tar cut short", Gzip(halfTar), "the tar archive is cut short"},
        {"tar header damaged", Gzip(badHeader), "the tar archive is damaged after entry 1"},
        {"tar without entries", Gzip(Bytes(1024, 0)), "the tar archive is empty"},
        {"data after the stream", garbage, "data follows the end of the gzip stream"},
        {"zeros after the stream", zeros, ""},
        {"two gzip members", twoMembers, ""},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(c.pszWhy, Why(c.data)) << c.pszCase;
}

// An archive of the given entries (no data), then the end blocks.
Bytes Entries(const std::vector<Bytes> &headers)
{
    // An element may hold more than one block: Extended returns its header with the data, which
    // then precedes the entry it names.
    Bytes t;
    for (const Bytes &h : headers)
        Append(&t, h);
    Append(&t, Bytes(1024, 0));
    return Gzip(t);
}

// A long name (GNU 'L') or pax path ('x') for the entry after it.
Bytes Extended(char cType, const std::string &strName)
{
    std::string strData = strName;
    if (cType == 'x') {
        // The length in front of a pax record counts its own digits too. For the 128-character
        // name used below strRec has 135 bytes, the guess 137 shows three digits, and the length
        // becomes 138.
        std::string strRec = " path=" + strName + "\n";
        size_t n = strRec.size() + 2;
        n = strRec.size() + std::to_string(n).size();
        strData = std::to_string(n) + strRec;
    }
    Bytes t = Header(cType == 'L' ? "././@LongLink" : "PaxHeader", strData.size(), cType);
    Bytes data(strData.begin(), strData.end());
    data.resize((data.size() + 511) / 512 * 512, 0);
    Append(&t, data);
    return t;
}

TEST(FwImage, OnlyWhatTheDeviceInstallsPasses)
{
    // 8 + 120 = 128 characters do not fit the 100-byte name field. In the Extended cases the name
    // from the extra block decides, not the entry's own: "x" passes and "opt/app/x" is refused.
    const std::string strLong = "opt/app/" + std::string(120, 'n');
    const struct {
        const char *pszCase;
        Bytes data;
        const char *pszWhy;
    } aCases[] = {
        {"files and folders below opt/app", Entries({Header("./opt/", 0, '5'), Header("./opt/app/", 0, '5'),
                                                     Header("./opt/app/bin/pusher", 0)}), ""},
        {"a relative link", Entries({Header("opt/app/lib/libx.so", 0, '2', "libx.so.1")}), ""},
        {"a long name below opt/app", Entries({Extended('L', strLong), Header("opt/app/short", 0)}), ""},
        {"a pax path below opt/app", Entries({Extended('x', strLong), Header("x", 0)}), ""},
        {"no opt/app entries", Entries({Header("etc/passwd", 0)}), "entry outside opt/app/: etc/passwd"},
        {"only the folders", Entries({Header("opt/", 0, '5'), Header("opt/app/", 0, '5')}),
         "it holds no file under opt/app/"},
        {"only a folder below", Entries({Header("opt/app/bin/", 0, '5')}), "it holds no file under opt/app/"},
        {"an absolute path", Entries({Header("/opt/app/bin/x", 0)}), "entry outside opt/app/: /opt/app/bin/x"},
        {"a climbing path", Entries({Header("opt/app/../../etc/x", 0)}), "entry outside opt/app/: opt/app/../../etc/x"},
        {"a long name outside", Entries({Extended('L', "etc/" + std::string(120, 'n')), Header("opt/app/x", 0)}),
         "entry outside opt/app/: etc/"},
        {"a hard link", Entries({Header("opt/app/a", 0, '1', "opt/app/b")}), "hard link: opt/app/a"},
        {"a link climbing out", Entries({Header("opt/app/a", 0, '2', "../../etc/shadow")}),
         "link leaving its folder: opt/app/a"},
        {"a device node", Entries({Header("opt/app/dev", 0, '3')}), "unsupported entry: opt/app/dev"},
    };
    for (const auto &c : aCases) {
        std::string strWhy = Why(c.data);
        // Refusals are compared by their beginning only, so the long name outside need not be
        // spelled out; a pass must give exactly "".
        if (c.pszWhy[0])
            EXPECT_EQ(0u, strWhy.find(c.pszWhy)) << c.pszCase << ": " << strWhy;
        else
            EXPECT_EQ("", strWhy) << c.pszCase;
    }
}

} // namespace
