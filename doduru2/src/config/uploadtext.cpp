// The configuration upload text. See uploadtext.h.
#include "config/uploadtext.h"

#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "ini/inifile.h"
#include "sys/devpath.h"
#include "sys/process.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

namespace {

// Number of sections of a numbered kind that the model uses.
int CountOf(const char *pszForm, const CfgUploadCounts *pCounts, int nAll)
{
    if (strcmp(pszForm, CFG_SEC_VI_CHN_CFG_FMT) == 0)
        return pCounts->nViChnCfgs;
    if (strcmp(pszForm, CFG_SEC_VE_CFG_FMT) == 0)
        return pCounts->nVeCfgs;
    if (strcmp(pszForm, CFG_SEC_AI_CHN_CFG_FMT) == 0)
        return pCounts->nAiChnCfgs;
    if (strcmp(pszForm, CFG_SEC_AE_CFG_FMT) == 0)
        return pCounts->nAeCfgs;
    if (strcmp(pszForm, CFG_SEC_PROG_CHN_FMT) == 0)
        return pCounts->nProgChns;
    return nAll; // a kind the model does not count: cut it everywhere
}

// A printf form with one %d, filled in.
std::string Fill(const char *pszForm, int n)
{
    std::string s = pszForm;
    // Only the first %d is replaced. A form without one comes back unchanged, so plain section
    // names can go through the same call as numbered ones.
    size_t nPos = s.find("%d");
    if (nPos != std::string::npos)
        s.replace(nPos, 2, std::to_string(n));
    return s;
}

// Each pass takes out one occurrence, so a key written twice in the same section is gone after two
// passes and the result is 2. A key that is absent gives 0.
int RemoveEveryKey(std::string &strText, const std::string &strSec, const std::string &strKey)
{
    int n = 0;
    while (IniTextRemoveKey(strText, strSec.c_str(), strKey.c_str()))
        n++;
    return n;
}

} // namespace

// Takes the counts as they stand at the moment of the call, and a null pointer is ignored.
void CfgUploadModelCounts(CfgUploadCounts *pCounts)
{
    if (!pCounts)
        return;
    pCounts->nViChnCfgs = g_nNumViChnCfgs;
    pCounts->nVeCfgs = g_nNumVeCfgs;
    pCounts->nAiChnCfgs = g_nNumAiChnCfgs;
    pCounts->nAeCfgs = g_nNumAeCfgs;
    pCounts->nProgChns = g_nNumProgChns;
}

// Walks the schema table rather than the text, so a section or key the table does not name is
// kept. pCounts is read for numbered sections without a test and must not be null.
int CfgUploadStrip(std::string &strText, const CfgUploadCounts *pCounts)
{
    int nRemoved = 0;
    for (int s = 0; s < g_nCfgSections; s++) {
        const CfgSecDef *pSec = &g_CfgSections[s];
        const bool bNumbered = strstr(pSec->pszName, "%d") != NULL;
        // With nCount 4 and a model count of 2, numbers 0 and 1 are used. Numbers 2 and 3 then
        // keep the keys flagged CFG_F_NOUPLOAD.
        const int nUsed = bNumbered ? CountOf(pSec->pszName, pCounts, pSec->nCount) : 1;
        for (int n = 0; n < pSec->nCount; n++) {
            const std::string strSec = Fill(pSec->pszName, n);
            const bool bUsed = n < nUsed;
            // A section flagged as a whole needs no look at its key rows, so the loop goes on to
            // the next number whether or not this one was cut.
            if (pSec->nFlags & CFG_F_NOUPLOAD) {
                if (bUsed)
                    while (IniTextRemoveSection(strText, strSec.c_str()))
                        nRemoved++;
                continue;
            }
            for (int k = 0; k < g_nCfgKeys; k++) {
                const CfgKeyDef *pDef = &g_CfgKeys[k];
                if (strcmp(pDef->pszSection, pSec->pszName) != 0)
                    continue;
                // The second condition does not depend on bUsed: number 0 loses its
                // CFG_F_NOUPLOAD0 keys even when the model uses no section of that kind.
                const bool bCut = ((pDef->nFlags & CFG_F_NOUPLOAD) && bUsed) ||
                                  ((pDef->nFlags & CFG_F_NOUPLOAD0) && n == 0);
                if (!bCut)
                    continue;
                // Both ends of the key range count: nFirst 1 and nLast 3 cut three key names.
                if (strstr(pDef->pszKey, "%d")) {
                    for (int i = pDef->nFirst; i <= pDef->nLast; i++)
                        nRemoved += RemoveEveryKey(strText, strSec, Fill(pDef->pszKey, i));
                } else {
                    nRemoved += RemoveEveryKey(strText, strSec, pDef->pszKey);
                }
            }
        }
    }
    return nRemoved;
}

char *GetCfgFileContentEx(const char *pszPath, const CfgUploadCounts *pCounts, int *pnLen)
{
    // Cleared before the first test, so each NULL return below leaves the length at 0.
    if (pnLen)
        *pnLen = 0;
    if (!pszPath || !pCounts)
        return NULL;
    FILE *fp = DevFopen(pszPath, "rb");
    if (!fp) {
        trace_print("fopen(%s) failed!\n", pszPath);
        return NULL;
    }

    std::string strText;
    long nSize = -1;
    if (fseek(fp, 0, SEEK_END) == 0)
        nSize = ftell(fp);
    if (nSize < 0 || fseek(fp, 0, SEEK_SET) != 0) {
        trace_print("fseek(%s) failed!\n", pszPath);
        nSize = -1;
    }
    // A size already over the limit skips both the reservation and the read loop.
    bool bTooLarge = nSize > (long)INI_MAX_TEXT;
    try {
        if (!bTooLarge && nSize > 0)
            strText.reserve((size_t)nSize);
        char szBuf[8192];
        size_t n;
        // Read to the end whatever the size said: the file may have changed.
        while (!bTooLarge && (n = fread(szBuf, 1, sizeof szBuf, fp)) > 0) {
            // Tested before the append, so the text never grows past INI_MAX_TEXT. A file of
            // exactly that size still passes.
            if (strText.size() + n > INI_MAX_TEXT)
                bTooLarge = true;
            else
                strText.append(szBuf, n);
        }
    } catch (const std::bad_alloc &) {
        // The exception jumps over the fclose below, so the file has to be closed here.
        fclose(fp);
        trace_print("malloc(%d) failed in GetCfgFileContent(%s)!\n", (int)(nSize + 1), pszPath);
        return NULL;
    }
    fclose(fp);
    if (nSize < 0)
        trace_print("The size of File(%s) is %dBytes\n", pszPath, (int)strText.size());
    if (bTooLarge) {
        trace_print("GetCfgFileContent(%s): file larger than %d bytes!\n", pszPath, (int)INI_MAX_TEXT);
        return NULL;
    }

    size_t nRead = strText.size();
    bool bNoMem = false;
    try {
        // The INI functions end a text at its first NUL or 0xFF byte: so does the upload.
        IniTextCut(strText);
        // Tested after the cut, so a file whose first byte is NUL or 0xFF counts as empty too.
        if (strText.empty())
            return NULL;
        CfgUploadStrip(strText, pCounts);
    } catch (const std::bad_alloc &) {
        // Only noted here, so that running out of memory while cutting and a failed malloc share
        // one message and one exit.
        bNoMem = true;
    }
    // Six bytes of prefix, the text and its NUL: a text of 10 bytes needs 17, and 17 is also what
    // *pnLen gets.
    char *pszOut = bNoMem ? NULL : (char *)malloc(6 + strText.size() + 1);
    if (!pszOut) {
        trace_print("malloc(%d) failed in GetCfgFileContent(%s)!\n", (int)(nRead + 1), pszPath);
        return NULL;
    }
    memcpy(pszOut, "inmem:", 6);
    memcpy(pszOut + 6, strText.data(), strText.size());
    pszOut[6 + strText.size()] = '\0';
    if (pnLen)
        *pnLen = (int)(6 + strText.size() + 1);
    return pszOut;
}

char *GetCfgFileContent(const char *pszPath, int *pnLen)
{
    CfgUploadCounts counts;
    CfgUploadModelCounts(&counts);
    return GetCfgFileContentEx(pszPath, &counts, pnLen);
}
