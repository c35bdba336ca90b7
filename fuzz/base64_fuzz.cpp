// fuzz-libs: moru
// Base64 input comes from viewers (Basic credentials, the tunnel's POST body).
#include "auth/base64.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // What the code under test logs goes nowhere: libFuzzer reports on stderr,
    // and a log line per input fills the disk within minutes.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 2)
        return 0;
    size_t nCap = pData[0];        // output capacity, often too small
    size_t nChars = pData[1] % 64; // 0: no limit
    std::string text(reinterpret_cast<const char *>(pData + 2), nSize - 2);

    // Exactly nCap bytes, so any write past the capacity is caught.
    std::vector<char> out(nCap ? nCap : 1);
    char *end = Base64Decode(text.c_str(), nCap ? out.data() : nullptr, nCap, nChars);
    if (end && (end < out.data() || end >= out.data() + nCap || *end != '\0'))
        abort();

    std::vector<unsigned char> bin(nCap ? nCap : 1);
    long n = Base64DecodeBinary(bin.data(), nCap, text.c_str());
    if (n >= 0 && ((size_t)n + 1 > nCap || bin[(size_t)n] != 0))
        abort();
    if (Base64ValidLength(text.c_str()) > text.size())
        abort();

    // In place, as the tunnel decodes, then a round trip of what came out.
    std::string inplace = text;
    long m = Base64DecodeBinary(reinterpret_cast<unsigned char *>(&inplace[0]), inplace.size() + 1, inplace.c_str());
    if (m < 0)
        abort();
    std::vector<char> enc(Base64EncodedLength((size_t)m));
    Base64EncodeBinary(enc.data(), reinterpret_cast<const unsigned char *>(inplace.data()), (size_t)m);
    if (Base64EncodeString(inplace.data(), (size_t)m) != enc.data())
        abort();
    std::vector<char> back((size_t)m + 1);
    char *e2 = Base64Decode(enc.data(), back.data(), back.size(), 0);
    if (!e2 || (size_t)(e2 - back.data()) != (size_t)m || memcmp(back.data(), inplace.data(), (size_t)m) != 0)
        abort();
    return 0;
}
