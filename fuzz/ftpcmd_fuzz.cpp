// fuzz-libs: ferryd_core moru
// FTP command reader and parser: the bytes of a control connection, cut into
// reads of varying sizes, through the bounded line reader, the verb table,
// the path rule and the PORT parser, with their promises checked: lines and
// arguments stay within their limits and hold no line end, a command taken
// holds no NUL or inner CR, every accepted path is normalised and lies inside
// the root.
//
// Input: byte 0 seeds the read sizes, the rest is the connection's bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ftpcmd.h"
#include "ftpdata.h"
#include "ftppath.h"

namespace {

void CheckLine(const char *pszLine, size_t nLen)
{
    if (nLen >= FTP_LINE_MAX - 1 || memchr(pszLine, '\n', nLen))
        abort();
    char szArg[FTP_ARG_MAX + 1];
    const int nCode = ParseFtpCommand(pszLine, nLen, szArg);
    const size_t nArg = strlen(szArg);
    // FTP_CLOSED is the session's, never the parser's.
    if (nCode < 0 || nCode > FTP_NLST || nCode == FTP_CLOSED || nArg > FTP_ARG_MAX || strpbrk(szArg, "\r\n"))
        abort();
    if ((nCode == FTP_BAD || nCode == FTP_BAD_ARG) && nArg != 0)
        abort();
    // A command taken holds no NUL, and a CR only as the line's last byte.
    if ((nCode < FTP_BAD || nCode == FTP_NLST) && (memchr(pszLine, '\0', nLen) ||
                            (nLen > 1 && memchr(pszLine, '\r', nLen - 1))))
        abort();

    static const std::string s_strRoot = "/ftproot";
    std::string strPath;
    if (FtpPathResolve(szArg, "/ftproot/a", s_strRoot, &strPath)) {
        if (!FtpIsUnder(strPath, s_strRoot) || strPath.size() > FTP_PATH_MAX || FtpNormalize(strPath) != strPath)
            abort();
    }
    int anHost[4];
    unsigned int nPort = 0;
    if (FtpParsePort(szArg, anHost, &nPort) && (anHost[0] < 1 || anHost[0] > 254 || anHost[1] > 254 || nPort > 0xFFFF))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t uSeed = data[0] * 2654435761u + 1;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    FtpLineReader r;
    FtpLineInit(&r);
    char szLine[FTP_LINE_MAX];
    while (n > 0) {
        uSeed = uSeed * 1103515245u + 12345u;
        size_t nRead = 1 + (uSeed >> 16) % 700;
        const size_t nSpace = FtpLineSpace(&r);
        if (nSpace == 0)
            abort(); // the reader must always leave room after a MORE
        if (nRead > nSpace)
            nRead = nSpace;
        if (nRead > n)
            nRead = n;
        memcpy(FtpLineTail(&r), p, nRead);
        FtpLineAdded(&r, nRead);
        p += nRead;
        n -= nRead;
        for (;;) {
            size_t nLen = 0;
            const int k = FtpLineTake(&r, szLine, &nLen);
            if (k == FTP_LINE_MORE)
                break;
            if (k == FTP_LINE_OK)
                CheckLine(szLine, nLen);
            else if (k != FTP_LINE_LONG)
                abort();
        }
    }
    return 0;
}
