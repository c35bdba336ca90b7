/*
 * Checks the MD5 helpers against fixed digests, against the md5sum tool and beside libcrypto in
 * one process. The one-call helpers and the stepwise context calls get the same input and must
 * give the same lowercase hex. A context goes through init, updates and final in that order; final
 * wipes it, so a further message needs a new init. Where a digest is returned in a new block, the
 * test frees it.
 */
#include "auth/md5.h"
#include "sys/spawner.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The buffer holds 32 digits and the terminator. A length of 0 makes MD5Gen measure the input as
// text, so binary data of length 0 must not come through here.
std::string Hex(const void *pData, size_t nLen)
{
    char sz[33];
    EXPECT_EQ(MD5Gen(pData, nLen, sz), 32);
    return sz;
}

TEST(Md5, Rfc1321SuiteThroughEveryHelper)
{
    struct {
        const char *pszIn;
        const char *pszHex;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszIn);
        size_t n = strlen(c.pszIn);
        // Length 0 means the text's length.
        EXPECT_EQ(Hex(c.pszIn, 0), c.pszHex);
        // For the empty text this call would be the same as the one above.
        if (n) {
            EXPECT_EQ(Hex(c.pszIn, n), c.pszHex);
        }
        char *pszGot = MD5Get(c.pszIn, 0);
        ASSERT_NE(pszGot, nullptr);
        EXPECT_STREQ(pszGot, c.pszHex);
        free(pszGot);

        // The raw steps, fed one byte at a time.
        moru::MD5Context ctx;
        moru::MD5_Init(&ctx);
        // Single bytes force the context to collect partial blocks; the 80-character text also
        // crosses the 64-byte block boundary.
        for (size_t i = 0; i < n; i++)
            moru::MD5_Update(&ctx, c.pszIn + i, 1);
        unsigned char digest[16];
        moru::MD5_Final(digest, &ctx);
        char szHex[33];
        // Each step writes two digits and a terminator that the next step overwrites. The last one
        // fills bytes 30 to 32, the end of the buffer.
        for (int i = 0; i < 16; i++)
            snprintf(szHex + i * 2, 3, "%02x", digest[i]);
        EXPECT_STREQ(szHex, c.pszHex);
        // Comparing the whole context also catches message bytes left in its block buffer.
        const moru::MD5Context zero = {};
        EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0) << "context not cleared";
    }
}

TEST(Md5, HexHelpersInPlaceNullOutputAndClearedContext)
{
    char buf[64] = "abc";
    // Works only if the input is fully hashed before the first digit is written over it.
    EXPECT_EQ(MD5Gen(buf, 0, buf), 32);  // input and output in one buffer
    EXPECT_STREQ(buf, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(MD5Gen(nullptr, 3, buf), 0);
    EXPECT_EQ(MD5Get(nullptr, 0), nullptr);

    MD5Context *pCtx = MD5Create();
    ASSERT_NE(pCtx, nullptr);
    moru::MD5_Init(pCtx);
    // Length 0 again means the text's length, so this adds two bytes and the next call the third.
    MD5Update(pCtx, "ab", 0);
    MD5Update(pCtx, "c", 1);
    char *pszHex = MD5Final(pCtx, nullptr);  // new block
    ASSERT_NE(pszHex, nullptr);
    EXPECT_STREQ(pszHex, "900150983cd24fb0d6963f7d28e17f72");
    free(pszHex);

    // A second Final without MD5_Init starts from the all-zero context, not
    // from the initial chaining values.
    char szSecond[33], szZero[33];
    ASSERT_EQ(MD5Final(pCtx, szSecond), szSecond);
    moru::MD5Context zero = {};
    MD5Final(&zero, szZero);
    EXPECT_STREQ(szSecond, szZero);
    // This is the digest of the empty text, which a freshly initialised context would have given.
    EXPECT_STRNE(szSecond, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(strlen(szSecond), 32u);
    MD5Release(pCtx);
    MD5Release(nullptr);
}

// Random inputs of every length around the block and padding boundaries, fed in
// random pieces, against coreutils md5sum.
TEST(Md5, MatchesMd5sumOnRandomInputs)
{
    // With a device root set, bare tool names are looked up below it, and the host's md5sum would
    // not be found.
    unsetenv("DEVICE_ROOT");
    char szTool[256];
    if (!SpawnResolve("md5sum", szTool, sizeof szTool))
        FAIL() << "cannot run: md5sum not installed";
    char szDir[] = "/tmp/moru-md5-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);

    // The fixed seed gives the same lengths, data and pieces on every run.
    std::mt19937 rng(12345);
    std::vector<size_t> lengths;
    // Covers both sides of 56 and 120, where the padding spills into another block, and of 64 and
    // 128, where a block fills up.
    for (size_t n = 0; n <= 130; n++)
        lengths.push_back(n);
    for (int i = 0; i < 40; i++)
        lengths.push_back(rng() % 20000);
    lengths.push_back(1 << 20);

    std::vector<std::string> files, expected;
    std::vector<const char *> argv = {"md5sum"};
    for (size_t i = 0; i < lengths.size(); i++) {
        std::string data(lengths[i], '\0');
        for (char &ch : data)
            ch = (char)rng();
        files.push_back(std::string(szDir) + "/in" + std::to_string(i));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // md5sum reads it.
        std::ofstream(files.back(), std::ios::binary) << data;

        moru::MD5Context ctx;
        moru::MD5_Init(&ctx);
        for (size_t nOff = 0; nOff < data.size();) {
            // Pieces of 1 to 150 bytes end at changing places in a block, and the longer ones span
            // more than one.
            size_t nPiece = std::min<size_t>(data.size() - nOff, 1 + rng() % 150);
            moru::MD5_Update(&ctx, data.data() + nOff, nPiece);
            nOff += nPiece;
        }
        char sz[33];
        MD5Final(&ctx, sz);
        expected.push_back(sz);
        // Hex would take length 0 as text, so the empty input is checked through the context calls
        // alone.
        if (!data.empty()) {
            EXPECT_EQ(Hex(data.data(), data.size()), expected.back());
        }
    }
    // The pointers borrow from the strings in files, which must not change from here until the
    // spawn.
    for (const std::string &f : files)
        argv.push_back(f.c_str());
    argv.push_back(nullptr);

    // There are 131 + 40 + 1 = 172 lines of at most 61 bytes, about 10 KB.
    std::vector<char> out(64 * 1024);
    size_t nLen = 0;
    int nExit = -1;
    ASSERT_EQ(SpawnCapture(argv.data(), 30000, out.data(), out.size(), &nLen, &nExit), 1);
    EXPECT_EQ(nExit, 0);
    std::istringstream lines(std::string(out.data(), nLen));
    std::string strLine;
    size_t i = 0;
    while (std::getline(lines, strLine) && i < files.size()) {
        EXPECT_EQ(strLine.substr(0, 32), expected[i]) << "length " << lengths[i];
        // The name follows 32 digits and two separator characters.
        EXPECT_EQ(strLine.substr(34), files[i]);
        i++;
    }
    // Missing output lines end the loop early and show up here.
    EXPECT_EQ(i, files.size());
    for (const std::string &f : files)
        unlink(f.c_str());
    rmdir(szDir);
}

// libmoru exports none of libcrypto's MD5 names, so both work side by side in
// one process and neither library's calls land in the other's code.
TEST(Md5, CoexistsWithLibcrypto)
{
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&moru::MD5Gen), &info), 0);
    // RTLD_NOLOAD yields a handle only for a library already loaded, so the lookups below examine
    // the very file that MD5Gen runs from.
    void *hMoru = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(hMoru, nullptr) << info.dli_fname;
    for (const char *pszName : {"MD5_Init", "MD5_Update", "MD5_Final", "MD5Update", "MD5Final",
                                "MD5Init", "MD5"})
        EXPECT_EQ(dlsym(hMoru, pszName), nullptr) << pszName << " exported by libmoru";
    dlclose(hMoru);

    // RTLD_GLOBAL puts the library's names where the RTLD_DEFAULT lookups below can find them.
    void *hCrypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL);
    if (!hCrypto)
        FAIL() << "cannot run: libcrypto.so.3 not installed";
    using InitFn = int (*)(void *);
    using UpdateFn = int (*)(void *, const void *, size_t);
    using FinalFn = int (*)(unsigned char *, void *);
    auto pfnInit = reinterpret_cast<InitFn>(dlsym(RTLD_DEFAULT, "MD5_Init"));
    auto pfnUpdate = reinterpret_cast<UpdateFn>(dlsym(RTLD_DEFAULT, "MD5_Update"));
    auto pfnFinal = reinterpret_cast<FinalFn>(dlsym(RTLD_DEFAULT, "MD5_Final"));
    ASSERT_TRUE(pfnInit && pfnUpdate && pfnFinal);
    // A default lookup takes the first definition in load order, so the address is traced back to
    // its file.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(pfnInit), &info), 0);
    EXPECT_NE(strstr(info.dli_fname, "libcrypto"), nullptr) << info.dli_fname;

    // Raw room larger than libcrypto's MD5_CTX, so its header is not needed.
    alignas(16) unsigned char ctx[512] = {};
    unsigned char digest[16];
    ASSERT_EQ(pfnInit(ctx), 1);
    pfnUpdate(ctx, "abc", 3);
    pfnFinal(digest, ctx);
    char sz[33];
    for (int i = 0; i < 16; i++)
        snprintf(sz + i * 2, 3, "%02x", digest[i]);
    EXPECT_STREQ(sz, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hex("abc", 0), "900150983cd24fb0d6963f7d28e17f72");
    dlclose(hCrypto);
}

}  // namespace
