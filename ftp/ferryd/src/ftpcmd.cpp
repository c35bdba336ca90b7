// FTP command lines. See ftpcmd.h.
#include "ftpcmd.h"

#include <string.h>

namespace {

struct Verb {
    const char *pszVerb;
    int nCode;
};

// No verb begins another, so the first match is the only one.
const Verb s_aVerbs[] = {
    {"USER", FTP_USER}, {"PASS", FTP_PASS}, {"ACCT", FTP_ACCT}, {"CWD", FTP_CWD},
    {"CDUP", FTP_CDUP}, {"SMNT", FTP_SMNT}, {"QUIT", FTP_QUIT}, {"REIN", FTP_REIN},
    {"PORT", FTP_PORT}, {"PASV", FTP_PASV}, {"TYPE", FTP_TYPE}, {"STRU", FTP_STRU},
    {"MODE", FTP_MODE}, {"RETR", FTP_RETR}, {"STOR", FTP_STOR}, {"STOU", FTP_STOU},
    {"APPE", FTP_APPE}, {"ALLO", FTP_ALLO}, {"REST", FTP_REST}, {"RNFR", FTP_RNFR},
    {"RNTO", FTP_RNTO}, {"ABOR", FTP_ABOR}, {"DELE", FTP_DELE}, {"XRMD", FTP_RMD},
    {"RMD", FTP_RMD},   {"XMKD", FTP_MKD},  {"MKD", FTP_MKD},   {"XPWD", FTP_PWD},
    {"PWD", FTP_PWD},   {"LIST", FTP_LIST}, {"NLST", FTP_NLST}, {"SIZE", FTP_SIZE},
    {"SITE", FTP_SITE}, {"SYST", FTP_SYST}, {"STAT", FTP_STAT}, {"HELP", FTP_HELP},
    {"NOOP", FTP_NOOP},
};

} // namespace

int ParseFtpCommand(const char *pLine, size_t nLen, char *pszArg)
{
    pszArg[0] = '\0';
    if (nLen < 3)
        return FTP_BAD;
    for (const Verb &v : s_aVerbs) {
        const size_t nVerb = strlen(v.pszVerb);
        if (nLen < nVerb || memcmp(pLine, v.pszVerb, nVerb) != 0)
            continue;
        size_t i = nVerb;
        while (i < nLen && (pLine[i] == ' ' || pLine[i] == '\t'))
            i++;
        size_t e = i;
        while (e < nLen && pLine[e] != '\r' && pLine[e] != '\n' && pLine[e] != '\0')
            e++;
        // SECURITY: a name must not be cut short at a NUL or CR ("STOR a\0b"
        // would make "a"); only the CR of the line end may follow.
        if (e < nLen && !(e == nLen - 1 && pLine[e] == '\r'))
            return FTP_BAD_ARG;
        if (e - i > FTP_ARG_MAX)
            return FTP_BAD;
        memcpy(pszArg, pLine + i, e - i);
        pszArg[e - i] = '\0';
        return v.nCode;
    }
    return FTP_BAD;
}

void FtpLineInit(FtpLineReader *pR)
{
    pR->nLen = 0;
    pR->bSkipping = 0;
}

char *FtpLineTail(FtpLineReader *pR) { return pR->aBuf + pR->nLen; }

// One byte stays free: a line that fills FTP_LINE_MAX - 1 bytes without its
// LF is already too long.
size_t FtpLineSpace(const FtpLineReader *pR) { return FTP_LINE_MAX - 1 - pR->nLen; }

void FtpLineAdded(FtpLineReader *pR, size_t n)
{
    const size_t nSpace = FtpLineSpace(pR);
    pR->nLen += n < nSpace ? n : nSpace;
}

int FtpLineTake(FtpLineReader *pR, char *pszLine, size_t *pnLen)
{
    for (;;) {
        const char *pEol = static_cast<const char *>(memchr(pR->aBuf, '\n', pR->nLen));
        if (!pEol) {
            if (pR->bSkipping) {
                pR->nLen = 0;
                return FTP_LINE_MORE;
            }
            if (pR->nLen < FTP_LINE_MAX - 1)
                return FTP_LINE_MORE;
            pR->nLen = 0;
            pR->bSkipping = 1;
            return FTP_LINE_LONG;
        }
        const size_t nLine = (size_t)(pEol - pR->aBuf);
        const size_t nRest = pR->nLen - nLine - 1;
        if (pR->bSkipping) {
            memmove(pR->aBuf, pEol + 1, nRest);
            pR->nLen = nRest;
            pR->bSkipping = 0;
            continue;
        }
        memcpy(pszLine, pR->aBuf, nLine);
        pszLine[nLine] = '\0';
        *pnLen = nLine;
        memmove(pR->aBuf, pEol + 1, nRest);
        pR->nLen = nRest;
        return FTP_LINE_OK;
    }
}
