// fuzz-libs: moru
// The console's line editor: input chunks (each led by its length byte) fed
// to in_tsk on one session, with a registry of two sets. Checks the bounds the
// editor promises: the edit line, the cursor, the output, the history.
#include "console/console.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

int Echo(int argc, char **argv, char *pszOut)
{
    size_t n = 0;
    for (int i = 0; i < argc && n + 1 < CLI_BUF_SIZE; i++) {
        const size_t k = strnlen(argv[i], CLI_LINE_SIZE);
        if (n + k + 1 >= CLI_BUF_SIZE)
            break;
        memcpy(pszOut + n, argv[i], k);
        n += k;
        pszOut[n++] = '|';
    }
    pszOut[n] = 0;
    return 0;
}

int Fill(int, char **, char *pszOut)
{
    memset(pszOut, 'F', CLI_BUF_SIZE);
    return 0;
}

void Register()
{
    add_cmd_set("push", "system configure & statistics info");
    add_cmd_set("pusher", "another set with a common prefix");
    add_cmd("push", "SetMdArea", "add/del/modify md area info", Echo);
    add_cmd("push", "SetCliLogOn", "set cli log on", Echo);
    add_cmd("push", "SetCliLogOff", "set cli log off", Echo);
    add_cmd("push", "Fill", "fills its buffer", Fill);
    add_cmd("pusher", "Echo", "echo", Echo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool s_bRegistered = (Register(), true);
    (void)s_bRegistered;
    CliSession *pSess = CliSessionCreate();
    if (!pSess)
        return 0;
    size_t i = 0;
    while (i < size) {
        size_t n = data[i++];
        if (n == 0xFF)
            n = 3000; // a long chunk now and then
        if (n > size - i)
            n = size - i;
        const int r = in_tsk(reinterpret_cast<const char *>(data + i), (int)n, pSess);
        i += n;
        if (r < 0)
            break;
        if (r != pSess->nOut || pSess->nOut >= CLI_BUF_SIZE || pSess->szOut[pSess->nOut] != 0)
            abort();
        if (pSess->nEnd < 0 || pSess->nEnd > CLI_LINE_SIZE - 1 || pSess->nCursor < 0 ||
            pSess->nCursor > pSess->nEnd || pSess->szLine[pSess->nEnd] != 0)
            abort();
        if (pSess->nHistory < 0 || pSess->nHistory > CLI_HISTORY || pSess->nHistoryPos >= pSess->nHistory)
            abort();
        if (strnlen(pSess->szPrompt, CLI_LINE_SIZE) >= CLI_LINE_SIZE)
            abort();
    }
    CliSessionRelease(pSess);
    return 0;
}
