/*
 * Checks the Base64 encoder and two decoders, first against python's base64 module on 400
 * generated blobs, then against fixed tables. Base64Decode skips blanks and line ends and returns
 * the end of its output or null; Base64DecodeBinary stops at the first character outside the
 * alphabet and returns a byte count or -1. Both need room for a closing NUL, so the tests probe
 * the exact capacity and one byte less. The Python and Decode helpers turn the reference output
 * and the pointer result into strings that can be compared.
 */
#include "auth/base64.h"
#include "sys/spawner.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string r;
    // Taking each byte as unsigned keeps the table index in 0..15; a negative char would give a
    // negative index after the shift.
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

// Runs python's base64 over the blobs (one hex line each) and returns one
// output line per blob. sMode: "encode" (b64encode) or "mime" (encodebytes,
// lines of 76 characters joined by "\r\n" here).
std::vector<std::string> Python(const std::vector<std::string> &blobs, const char *pszMode)
{
    char szPath[] = "/tmp/moru_b64_XXXXXX";
    int fd = mkstemp(szPath);
    EXPECT_GE(fd, 0);
    std::string all;
    // An empty blob still gets its own line, and python prints an empty line for it, so line i of
    // the output belongs to blob i.
    for (auto &b : blobs)
        all += Hex(b) + "\n";
    EXPECT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
    close(fd);
    const char *pszScript =
        "import base64,sys\n"
        "mode=sys.argv[2]\n"
        "for l in open(sys.argv[1]):\n"
        "  b=bytes.fromhex(l.strip())\n"
        "  if mode=='encode': print(base64.b64encode(b).decode())\n"
        "  else: print(base64.encodebytes(b).decode().replace('\\n','\\\\r\\\\n'))\n";
    const char *argv[] = {"/usr/bin/python3", "-c", pszScript, szPath, pszMode, nullptr};
    // Static because a megabyte is large for a stack. 400 blobs of at most 299 bytes need about
    // 400 characters each, far below this size.
    static char buf[1 << 20];
    size_t n = 0;
    int nExit = -1;
    EXPECT_EQ(SpawnCapture(argv, 20000, buf, sizeof buf, &n, &nExit), 1);
    EXPECT_EQ(nExit, 0);
    unlink(szPath);
    std::vector<std::string> lines;
    std::istringstream in(std::string(buf, n));
    std::string l;
    while (std::getline(in, l)) {
        // Literal "\r\n" markers back into the characters.
        size_t p;
        // The marker is four visible characters, none of which can be mistaken for data because
        // the Base64 alphabet has no backslash. It keeps a multi-line MIME text on one output
        // line.
        while ((p = l.find("\\r\\n")) != std::string::npos)
            l.replace(p, 4, "\r\n");
        lines.push_back(l);
    }
    return lines;
}

// Runs Base64Decode into a buffer of nCap bytes and returns what it wrote, with *pbOk telling
// whether it fitted. An nChars of 0 sets no limit on the characters read.
std::string Decode(const std::string &text, size_t nCap, bool *pbOk, size_t nChars = 0)
{
    // The filler shows whether the decoder writes its own NUL. A capacity of 0 still gets one
    // byte, so that data() is a real address.
    std::vector<char> out(nCap ? nCap : 1, 'x');
    char *end = Base64Decode(text.c_str(), out.data(), nCap, nChars);
    *pbOk = end != nullptr;
    // After a refusal the buffer is read as a C string, which relies on the decoder leaving a NUL
    // in it. With nCap 0 it may write nothing, so the buffer is not read at all.
    if (!end)
        return nCap ? std::string(out.data()) : std::string();
    EXPECT_EQ(*end, '\0');
    // Built from the two pointers, not from a C string, so zero bytes inside random data are kept.
    return std::string(out.data(), end);
}

} // namespace

TEST(Base64, AgainstPython)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        FAIL() << "cannot run: /usr/bin/python3 is missing";
    // The fixed seed gives the same blobs in every run, so a failing blob number can be
    // reproduced.
    std::mt19937 rng(42);
    std::vector<std::string> blobs;
    for (int i = 0; i < 400; ++i) {
        std::string b(i < 12 ? i : rng() % 300, '\0'); // every length 0..11, then random
        for (auto &c : b)
            c = (char)rng();
        blobs.push_back(b);
    }
    // All blobs go through one interpreter run per mode; starting python for each blob would be
    // far slower.
    std::vector<std::string> enc = Python(blobs, "encode");
    std::vector<std::string> mime = Python(blobs, "mime");
    ASSERT_EQ(enc.size(), blobs.size());
    ASSERT_EQ(mime.size(), blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::string &b = blobs[i];
        SCOPED_TRACE("blob " + std::to_string(i) + " length " + std::to_string(b.size()));
        // Encoding matches python's byte for byte.
        std::vector<char> out(Base64EncodedLength(b.size()));
        // The returned count includes the NUL: 3 bytes give 4 characters and a result of 5, which
        // is also what Base64EncodedLength promises.
        size_t n = Base64EncodeBinary(out.data(), (const unsigned char *)b.data(), b.size());
        EXPECT_EQ(n, out.size());
        EXPECT_EQ(std::string(out.data()), enc[i]);

        // Decoding python's text with the exact capacity works; one byte less is refused.
        bool bOk;
        EXPECT_EQ(Decode(enc[i], b.size() + 1, &bOk), b);
        EXPECT_TRUE(bOk);
        // For the empty blob this is a capacity of 0, which must be refused too, since even an
        // empty result needs its NUL.
        std::string r = Decode(enc[i], b.size(), &bOk);
        EXPECT_EQ(bOk, false);
        EXPECT_EQ(r, "");
        // MIME text with CR LF between lines decodes the same.
        EXPECT_EQ(Decode(mime[i], b.size() + 1, &bOk), b);
        EXPECT_TRUE(bOk);

        // The binary decoder with its capacity check.
        std::vector<unsigned char> bin(Base64DecodedLength(enc[i].c_str()));
        EXPECT_GE(bin.size(), b.size() + 1);
        EXPECT_EQ(Base64DecodeBinary(bin.data(), bin.size(), enc[i].c_str()), (long)b.size());
        EXPECT_EQ(std::string((char *)bin.data(), b.size()), b);
        EXPECT_EQ(bin[b.size()], 0);
        EXPECT_EQ(Base64DecodeBinary(bin.data(), b.size(), enc[i].c_str()), -1);
        EXPECT_EQ(Base64ValidLength(enc[i].c_str()), enc[i].size());

        // In place, as the tunnel input does it.
        std::string inplace = enc[i];
        // Decoding in place works because four characters are read for every three bytes written,
        // so the output never overtakes the input. The capacity of size() + 1 counts the string's
        // own terminator, which an empty text needs for its NUL.
        long m = Base64DecodeBinary((unsigned char *)&inplace[0], inplace.size() + 1, inplace.c_str());
        EXPECT_EQ(inplace.substr(0, (size_t)m), b);
    }
}

TEST(Base64, EdgeCases)
{
    // Cases for the decoder that skips blanks. Leftover bits that do not fill a byte are dropped:
    // \"YW\" carries 12 bits, which gives 'a' and four unused bits, and a lone \"Y\" carries 6
    // bits and gives nothing.
    struct {
        const char *text;
        size_t nChars;
        const char *result;
    } cases[] = {
        {"YWJj", 0, "abc"},
        {"YWI=", 0, "ab"},           // one padding character: two bytes
        {"YQ==", 0, "a"},
        {"YW Jj\r\n", 0, "abc"},     // blanks and line ends skipped
        {"Y\tW\r\nI=", 0, "ab"},
        {"YW*Jj", 0, "a"},           // stops at '*', keeps what came before
        {"YWJj*ZGVm", 0, "abc"},
        {"YQ==YWJj", 0, "a"},        // data after padding ends the decoding
        {"YQ=Y", 0, "a"},
        {"YWJjZGVm", 4, "abc"},      // character limit
        {"YWJjZA", 0, "abcd"},       // an unfinished last group keeps its whole bytes
        {"Y", 0, ""},
        {"", 0, ""},
        {"dXNlcjpwYXNz", 0, "user:pass"},
    };
    for (auto &c : cases) {
        bool bOk;
        EXPECT_EQ(Decode(c.text, 64, &bOk, c.nChars), c.result) << c.text;
        EXPECT_TRUE(bOk);
    }
    bool bOk;
    // Capacity 0 cannot hold the NUL, while capacity 1 is enough for the empty text.
    Decode("YWJj", 0, &bOk);
    EXPECT_FALSE(bOk);
    EXPECT_EQ(Decode("", 1, &bOk), "");
    EXPECT_TRUE(bOk);

    char out[16];
    EXPECT_EQ(Base64EncodeString("abc", 3), "YWJj");
    const unsigned char zero = 0;
    EXPECT_EQ(Base64EncodeBinary(out, &zero, 1), 5u);
    EXPECT_STREQ(out, "AA==");
    // Encoding no bytes still writes the NUL, and the result of 1 counts it.
    EXPECT_EQ(Base64EncodeBinary(out, &zero, 0), 1u);
    EXPECT_STREQ(out, "");

    EXPECT_EQ(Base64EncodedLength(0), 1u);
    EXPECT_EQ(Base64EncodedLength(1), 5u);
    EXPECT_EQ(Base64EncodedLength(3), 5u);
    EXPECT_EQ(Base64EncodedLength(4), 9u);
    EXPECT_EQ(Base64DecodedLength("YWJj"), 4u);
    EXPECT_EQ(Base64DecodedLength("YWI="), 4u);
    EXPECT_EQ(Base64DecodedLength(""), 1u);
    // The valid length includes the padding that completes a group but nothing after it.
    EXPECT_EQ(Base64ValidLength("YQ==next"), 4u);
    EXPECT_EQ(Base64ValidLength("YWJj\r\n"), 4u);
    EXPECT_EQ(Base64ValidLength("*"), 0u);
}

TEST(Base64, RfcVectors)
{
    // The test vectors of RFC 4648.
    struct {
        const char *data;
        const char *text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t nData = strlen(c.data), nText = strlen(c.text);
        // Every group of up to three bytes becomes four characters: \"foob\" has two groups, so 8
        // characters and the NUL make 9.
        EXPECT_EQ(Base64EncodedLength(nData), nText + 1);
        char out[16];
        EXPECT_EQ(Base64EncodeBinary(out, (const unsigned char *)c.data, nData), nText + 1);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(Base64EncodeString(c.data, nData), c.text);

        bool bOk;
        EXPECT_EQ(Decode(c.text, nData + 1, &bOk), c.data);
        EXPECT_TRUE(bOk);
        EXPECT_EQ(Base64ValidLength(c.text), nText);
        EXPECT_GE(Base64DecodedLength(c.text), nData + 1);
        unsigned char bin[16];
        EXPECT_EQ(Base64DecodeBinary(bin, nData + 1, c.text), (long)nData);
        EXPECT_STREQ((const char *)bin, c.data);
        // One byte less than data and NUL together is refused, also for the empty vector, where
        // the capacity is then 0.
        EXPECT_EQ(Base64DecodeBinary(bin, nData, c.text), -1);
        std::string inplace = c.text;
        EXPECT_EQ(Base64DecodeBinary((unsigned char *)&inplace[0], inplace.size() + 1, inplace.c_str()), (long)nData);
        EXPECT_STREQ(inplace.c_str(), c.data);
    }
}

TEST(Base64, EncodeAnyByte)
{
    const unsigned char aZero[1] = {0};
    // These bits split into the six-bit values 62, 63, 62, 63, so both characters beyond letters
    // and digits appear, and all three bytes have their high bit set.
    const unsigned char aHigh[3] = {0xfb, 0xff, 0xbf};
    char out[8];
    EXPECT_EQ(Base64EncodeBinary(out, aZero, 1), 5u);
    EXPECT_STREQ(out, "AA==");
    EXPECT_EQ(Base64EncodeBinary(out, aHigh, 3), 5u);
    EXPECT_STREQ(out, "+/+/");
    EXPECT_EQ(Base64EncodeString(aZero, 1), "AA==");
    EXPECT_EQ(Base64EncodeString(aHigh, 3), "+/+/");
    EXPECT_EQ(Base64EncodeString(nullptr, 0), "");
}

TEST(Base64, CharValue)
{
    const char *pszAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        // strchr finds the terminator when asked for 0 and would report index 64, so the zero byte
        // is handled apart and expected as -1.
        const char *p = c ? strchr(pszAlphabet, c) : nullptr;
        // The cast makes the upper half negative where char is signed; those values must give -1
        // as well.
        EXPECT_EQ(Base64CharValue((char)c), p ? (int)(p - pszAlphabet) : -1) << c;
    }
}

TEST(Base64, DecodeBinaryCases)
{
    // Only the leading alphabet characters count: blanks, padding and anything
    // else end the text.
    struct {
        const char *text;
        size_t nCap;
        long nResult;        // bytes, or -1: they do not fit in nCap
        const char *result;  // what the text decodes to
        size_t nValid;       // Base64ValidLength
        // A remainder of two or three characters counts as a whole group and a single one adds
        // nothing: 6 characters give 2 * 3 + 1 = 7, but 5 give 1 * 3 + 1 = 4.
        size_t nDecoded;     // Base64DecodedLength
    } cases[] = {
        {"YWJj", 4, 3, "abc", 4, 4},
        {"YWJj", 3, -1, "abc", 4, 4},          // no room for the NUL
        {"YWI=", 3, 2, "ab", 4, 4},
        {"YWI=", 2, -1, "ab", 4, 4},
        {"YQ==", 2, 1, "a", 4, 4},
        {"AA==", 2, 1, "", 4, 4},           // one zero byte
        {"YQ==YWJj", 8, 1, "a", 4, 4},      // nothing after the padding
        {"YQ=Y", 8, 1, "a", 3, 4},
        {"YW Jj", 8, 1, "a", 2, 4},         // a blank ends the text
        {"YWJj\r\n", 8, 3, "abc", 4, 4},
        {"\tYWJj", 8, 0, "", 0, 1},
        {"YW*Jj", 8, 1, "a", 2, 4},
        {"YWJjZA", 8, 4, "abcd", 6, 7},     // an unfinished group keeps its whole bytes
        {"YWJjZ", 8, 3, "abc", 5, 4},
        {"YWJjZ", 3, -1, "abc", 5, 4},
        {"Y", 1, 0, "", 1, 1},
        {"", 1, 0, "", 0, 1},
        {"", 0, -1, "", 0, 1},
        {"=", 1, 0, "", 1, 1},
        {"dXNlcjpwYXNz", 10, 9, "user:pass", 12, 10},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<unsigned char> out(c.nCap ? c.nCap : 1, 'x');
        long n = Base64DecodeBinary(out.data(), c.nCap, c.text);
        EXPECT_EQ(n, c.nResult);
        // The buffer is looked at only after a success; what a refused call leaves in it is not
        // part of this check.
        if (n >= 0) {
            EXPECT_EQ(std::string((const char *)out.data()), c.result);
            // For \"AA==\" the string comparison already ends at the decoded zero byte, so this
            // line is what checks the NUL behind it.
            EXPECT_EQ(out[(size_t)n], 0);
        }
        EXPECT_EQ(Base64ValidLength(c.text), c.nValid);
        EXPECT_EQ(Base64DecodedLength(c.text), c.nDecoded);
        // In place the text's own bytes hold the result.
        std::string inplace = c.text;
        long m = Base64DecodeBinary((unsigned char *)&inplace[0], inplace.size() + 1, inplace.c_str());
        unsigned char aRoom[64];
        // The in-place result is compared with a decode into ample room rather than with nResult,
        // because rows with a small nCap expect -1 there while the text itself decodes well.
        EXPECT_EQ(m, Base64DecodeBinary(aRoom, sizeof aRoom, c.text));
        EXPECT_EQ(std::string(inplace.c_str()), c.result);
    }
}

TEST(Base64, DecodeDoesNotFit)
{
    // Refused at the first byte without room, the NUL counted.
    struct {
        const char *text;
        size_t nCap;
        bool bOk;
        // A refused call must leave an empty string, not the bytes that did fit: \"YWJj\" with
        // capacity 3 has room for two bytes and a NUL but still yields \"\".
        const char *result;
    } cases[] = {
        {"YWJj", 4, true, "abc"},
        {"YWJj", 3, false, ""},
        {"YWJj", 1, false, ""},
        {"YWJj*", 4, true, "abc"},
        {"YQ==", 2, true, "a"},
        {"YQ==", 1, false, ""},
        {"  ", 1, true, ""},
        {"Y", 1, true, ""},
        {"YWJjZA", 5, true, "abcd"},
        {"YWJjZA", 4, false, ""},
    };
    for (auto &c : cases) {
        bool bOk;
        EXPECT_EQ(Decode(c.text, c.nCap, &bOk), c.result) << c.text << " " << c.nCap;
        EXPECT_EQ(bOk, c.bOk) << c.text << " " << c.nCap;
    }
}
