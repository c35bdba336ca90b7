// fuzz-libs: rivo_core
// The HTTP proxy's follower of requests and answers on what a client and a
// web server send: the input is split at its first NUL byte into the
// client's bytes and the server's, fed alternately in pieces whose sizes the
// first byte picks; states must stay known, and a side that cannot be
// followed stays so.
#include "ext/httpproxy.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 1)
        return 0;
    size_t nPiece = 1 + pData[0] % 97;
    const char *p = reinterpret_cast<const char *>(pData + 1);
    size_t nLen = nSize - 1;
    const char *pNul = static_cast<const char *>(memchr(p, 0, nLen));
    const char *apNext[2] = {p, pNul ? pNul + 1 : p + nLen};
    size_t anLeft[2] = {pNul ? (size_t)(pNul - p) : nLen, pNul ? nLen - (size_t)(pNul - p) - 1 : 0};
    HttpExchange x;
    HttpExchangeInit(&x);
    int abOpaque[2] = {0, 0};
    for (int nTurn = 0; anLeft[0] || anLeft[1]; nTurn ^= 1) {
        size_t n = anLeft[nTurn] < nPiece ? anLeft[nTurn] : nPiece;
        if (nTurn == 0)
            HttpExchangeClient(&x, apNext[0], n);
        else
            HttpExchangeServer(&x, apNext[1], n);
        apNext[nTurn] += n;
        anLeft[nTurn] -= n;
        const HttpTrack *apT[2] = {&x.req, &x.resp};
        for (int k = 0; k < 2; k++) {
            int nState = apT[k]->nState;
            if (nState < HTTP_TRACK_IDLE || nState > HTTP_TRACK_OPAQUE || (abOpaque[k] && nState != HTTP_TRACK_OPAQUE))
                abort();
            abOpaque[k] = nState == HTTP_TRACK_OPAQUE;
        }
        int nWait = HttpExchangeWaits(&x);
        if (nWait < HTTP_WAIT_IDLE || nWait > HTTP_WAIT_UNKNOWN || x.nOutstanding < 0 ||
            x.nOutstanding > HTTP_TRACK_PIPELINE)
            abort();
    }
    return 0;
}
