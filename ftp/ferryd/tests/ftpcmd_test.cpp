// FTP command lines: the verb table and the bounded line reader.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ftpcmd.h"

namespace {

int Parse(const std::string &strLine, std::string *pArg)
{
    char szArg[FTP_ARG_MAX + 1];
    memset(szArg, 'Z', sizeof szArg);
    int n = ParseFtpCommand(strLine.data(), strLine.size(), szArg);
    *pArg = szArg;
    return n;
}

TEST(FtpCommand, Verbs)
{
    struct {
        const char *pszLine;
        int nCode;
        const char *pszArg;
    } aCases[] = {
        {"USER admin\r", FTP_USER, "admin"},
        {"PASS  \t secret word\r", FTP_PASS, "secret word"},
        {"RETRfirmware.bin\r", FTP_RETR, "firmware.bin"}, // no separator needed
        {"XMKD a/b\r", FTP_MKD, "a/b"},
        {"MKD a/b\r", FTP_MKD, "a/b"},
        {"XRMD x\r", FTP_RMD, "x"},
        {"XPWD\r", FTP_PWD, ""},
        {"PWD", FTP_PWD, ""},
        {"NLST -la\r", FTP_NLST, "-la"},
        {"SIZE f\r", FTP_SIZE, "f"},
        {"REST 100\r", FTP_REST, "100"},
        {"APPE f\r", FTP_APPE, "f"},
        {"PASV\r", FTP_PASV, ""},
        {"CDUP\r", FTP_CDUP, ""},
        {"RNFR a\r", FTP_RNFR, "a"},
        {"RNTO b\r", FTP_RNTO, "b"},
        {"NOOP\r", FTP_NOOP, ""},
        {"QUIT", FTP_QUIT, ""},
        {"STOR a\rb", FTP_BAD_ARG, ""}, // a CR before the line's end cuts no name
        {"STOR a\r\r", FTP_BAD_ARG, ""},
        {"NOOP\r\r", FTP_BAD_ARG, ""},
        {"noop\r", FTP_BAD, ""}, // upper case only
        {"EPSV\r", FTP_BAD, ""},
        {"EPRT |1|127.0.0.1|5000|\r", FTP_BAD, ""},
        {"NO\r", FTP_BAD, ""},
        {"NO", FTP_BAD, ""},
        {"", FTP_BAD, ""},
        {"\r", FTP_BAD, ""},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszLine);
        std::string strArg;
        EXPECT_EQ(Parse(c.pszLine, &strArg), c.nCode);
        EXPECT_EQ(strArg, c.pszArg);
    }
    // A NUL inside the line, not as the end of a C string: refused, wherever.
    std::string strArg;
    EXPECT_EQ(Parse(std::string("STOR nul\0tail\r", 14), &strArg), FTP_BAD_ARG);
    EXPECT_EQ(strArg, "");
    EXPECT_EQ(Parse(std::string("USER a\0", 7), &strArg), FTP_BAD_ARG);
    EXPECT_EQ(Parse(std::string("NOOP\0\r", 6), &strArg), FTP_BAD_ARG);
    // The longest argument, and one more character.
    EXPECT_EQ(Parse("STOR " + std::string(FTP_ARG_MAX, 'x') + "\r", &strArg), FTP_STOR);
    EXPECT_EQ(strArg.size(), (size_t)FTP_ARG_MAX);
    EXPECT_EQ(Parse("STOR " + std::string(FTP_ARG_MAX + 1, 'x') + "\r", &strArg), FTP_BAD);
    EXPECT_EQ(strArg, "");
}

// Feeds the chunks and takes every result: "L:<line>" or "LONG".
std::vector<std::string> Feed(const std::vector<std::string> &chunks)
{
    FtpLineReader r;
    FtpLineInit(&r);
    std::vector<std::string> out;
    char szLine[FTP_LINE_MAX];
    for (const std::string &c : chunks) {
        size_t nDone = 0;
        while (nDone < c.size()) {
            const size_t nSpace = FtpLineSpace(&r);
            EXPECT_GT(nSpace, 0u);
            const size_t n = std::min(nSpace, c.size() - nDone);
            memcpy(FtpLineTail(&r), c.data() + nDone, n);
            FtpLineAdded(&r, n);
            nDone += n;
            for (;;) {
                size_t nLen = 0;
                const int k = FtpLineTake(&r, szLine, &nLen);
                if (k == FTP_LINE_MORE)
                    break;
                if (k == FTP_LINE_OK) {
                    EXPECT_LE(strlen(szLine), nLen);
                }
                out.push_back(k == FTP_LINE_OK ? "L:" + std::string(szLine, nLen) : "LONG");
            }
        }
    }
    return out;
}

TEST(FtpCommand, LineReader)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Feed({"NO", "OP\r\n"}), (V{"L:NOOP\r"}));                       // split across reads
    EXPECT_EQ(Feed({"NOOP\r\nSYST\r\n"}), (V{"L:NOOP\r", "L:SYST\r"}));       // two in one read
    EXPECT_EQ(Feed({"NOOP\nPWD\n"}), (V{"L:NOOP", "L:PWD"}));                 // LF alone ends a line
    EXPECT_EQ(Feed({"\r\n"}), (V{"L:\r"}));
    // 511 bytes with the line end are taken; 512 are not, once, and the next line is read.
    const std::string str510(509, 'a');
    EXPECT_EQ(Feed({str510 + "\r\nNOOP\r\n"}), (V{"L:" + str510 + "\r", "L:NOOP\r"}));
    EXPECT_EQ(Feed({str510 + "b\r\nNOOP\r\n"}), (V{"LONG", "L:NOOP\r"}));
    EXPECT_EQ(Feed({std::string(600, 'x') + "\r\nNOOP\r\n"}), (V{"LONG", "L:NOOP\r"}));
    // An over-long line in many pieces is reported once.
    V chunks(10, std::string(200, 'y'));
    chunks.push_back("\r\nQUIT\r\n");
    EXPECT_EQ(Feed(chunks), (V{"LONG", "L:QUIT\r"}));
    // Its end in the very read that fills the buffer.
    EXPECT_EQ(Feed({std::string(511, 'z'), "\nPWD\r\n"}), (V{"LONG", "L:PWD\r"}));
}

} // namespace
