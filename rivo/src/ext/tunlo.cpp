/*
 * Converts between the Tunlo wire format and plain structs, and decides when to register, with no
 * socket, clock or thread of its own. TunloReadPacket turns received bytes into a packet kind and
 * host-order fields, while the writers fill buffers that the caller provides. TunloRegInit has to
 * run before the first TunloRegStep, whose whole memory is the TunloReg it is given. The caller
 * supplies the time and the event, carries out the returned action and reports the outcome as a
 * later event.
 */
#include "ext/tunlo.h"

#include <string.h>

namespace {

uint32_t Get32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void Put32(unsigned char *p, uint32_t u)
{
    p[0] = (unsigned char)(u >> 24);
    p[1] = (unsigned char)(u >> 16);
    p[2] = (unsigned char)(u >> 8);
    p[3] = (unsigned char)u;
}

void Put16(unsigned char *p, uint16_t u)
{
    p[0] = (unsigned char)(u >> 8);
    p[1] = (unsigned char)u;
}

// The state moves to nState at nNow.
void Enter(TunloReg *pReg, int nState, int nNow)
{
    pReg->nState = nState;
    pReg->nSince = nNow;
}

// Seconds from a to b, signed (the clock does not go back, but a stored time
// may lie ahead: a refusal puts `last` in the future).
int Since(int nFrom, int nNow) { return (int)((unsigned)nNow - (unsigned)nFrom); }

} // namespace

int TunloReadPacket(const unsigned char *pData, size_t nLen, TunloPacket *pOut)
{
    memset(pOut, 0, sizeof *pOut);
    if (!pData || nLen < TUNLO_HEAD_SIZE)
        return TUNLO_PKT_SHORT;
    pOut->head.uVersion = Get32(pData);
    pOut->head.nDataLen = Get32(pData + 4);
    pOut->head.uCommand = Get32(pData + 8);
    pOut->head.uResult = Get32(pData + 12);
    // SECURITY: the claimed length is checked against what arrived before any
    // payload byte is read (no sum that could wrap).
    if (pOut->head.nDataLen > nLen - TUNLO_HEAD_SIZE)
        return TUNLO_PKT_TRUNCATED;
    const unsigned char *pPayload = pData + TUNLO_HEAD_SIZE;
    switch (pOut->head.uCommand) {
    case TUNLO_CMD_ANSWER:
    case TUNLO_CMD_PUNCH:
        // Bytes beyond the claimed length are tolerated by the check above, so the payload size is
        // judged by nDataLen and not by what arrived.
        if (pOut->head.nDataLen != TUNLO_ADDR_PAYLOAD)
            return TUNLO_PKT_BAD_LENGTH;
        pOut->uAddr = Get32(pPayload);
        // The high byte comes first: 0x02 0x2A gives 2 * 256 + 42 = 554.
        pOut->nPort = (uint16_t)(pPayload[4] << 8 | pPayload[5]);
        return pOut->head.uCommand == TUNLO_CMD_ANSWER ? TUNLO_PKT_ANSWER : TUNLO_PKT_PUNCH;
    default:
        return TUNLO_PKT_OTHER;
    }
}

void TunloWriteHead(unsigned char *pOut, uint32_t uCommand, uint32_t nDataLen, uint32_t uResult)
{
    Put32(pOut, TUNLO_VERSION);
    Put32(pOut + 4, nDataLen);
    Put32(pOut + 8, uCommand);
    Put32(pOut + 12, uResult);
}

size_t TunloWriteRegister(unsigned char *pOut, const TunloDeviceRecord *pRecord)
{
    // strnlen stops at the end of the field, so a GUID without a NUL counts 32 characters and is
    // refused by the next check.
    size_t nGuid = strnlen(pRecord->szGuid, sizeof pRecord->szGuid);
    if (nGuid == 0 || nGuid > TUNLO_GUID_MAX)
        return 0;
    TunloWriteHead(pOut, TUNLO_CMD_REGISTER, TUNLO_RECORD_SIZE, 0);
    unsigned char *p = pOut + TUNLO_HEAD_SIZE;
    // The zero fill supplies the terminating NUL and the padding, as at most 30 of the 32 bytes
    // are copied. The record is 32 + 4 + 2 + 2 = 40 bytes, 56 with the head.
    memset(p, 0, TUNLO_GUID_FIELD);
    memcpy(p, pRecord->szGuid, nGuid);
    Put32(p + 32, pRecord->uPrivateIp);
    Put16(p + 36, pRecord->nLocalPort);
    Put16(p + 38, pRecord->nMappedPort);
    return TUNLO_HEAD_SIZE + TUNLO_RECORD_SIZE;
}

// Null counts as an empty GUID. 20 characters are still too short, 21 to 30 register, 31 are too
// long.
int TunloCheckGuid(const char *pszGuid)
{
    size_t n = pszGuid ? strlen(pszGuid) : 0;
    if (n > TUNLO_GUID_MAX)
        return TUNLO_GUID_TOO_LONG;
    return n > TUNLO_GUID_MIN_USABLE ? TUNLO_GUID_OK : TUNLO_GUID_SHORT;
}

void TunloRegInit(TunloReg *pReg, int nNow)
{
    pReg->nState = TUNLO_ST_IDLE;
    pReg->nLast = nNow;
    pReg->nSince = nNow;
}

int TunloRegStep(TunloReg *pReg, int nNow, int nEvent)
{
    switch (pReg->nState) {
    case TUNLO_ST_IDLE:
        // A refusal at 100 stores nLast = 130, so the difference is -30 at first and reaches 30 at
        // 160.
        if (nEvent == TUNLO_EV_TICK && Since(pReg->nLast, nNow) >= TUNLO_RETRY_S) {
            pReg->nLast = nNow;
            Enter(pReg, TUNLO_ST_RESOLVING, nNow);
            return TUNLO_ACT_RESOLVE;
        }
        return TUNLO_ACT_NONE;
    case TUNLO_ST_RESOLVING:
        // Ticks do nothing in this state and it has no time limit of its own, so the caller must
        // report either RESOLVED or UNRESOLVED or the registration stays here.
        if (nEvent == TUNLO_EV_RESOLVED) {
            Enter(pReg, TUNLO_ST_CONNECTING, nNow);
            return TUNLO_ACT_CONNECT;
        }
        if (nEvent == TUNLO_EV_UNRESOLVED) {
            pReg->nLast = nNow;
            Enter(pReg, TUNLO_ST_IDLE, nNow);
        }
        return TUNLO_ACT_NONE;
    case TUNLO_ST_CONNECTING:
        if (nEvent == TUNLO_EV_CONNECTED) {
            Enter(pReg, TUNLO_ST_WAITING, nNow);
            return TUNLO_ACT_REGISTER;
        }
        if (nEvent == TUNLO_EV_UNRESOLVED || nEvent == TUNLO_EV_DISCONNECTED) {
            pReg->nLast = nNow;
            Enter(pReg, TUNLO_ST_IDLE, nNow);
            return TUNLO_ACT_NONE;
        }
        // nSince was set on entering the state, so the time spent resolving does not count against
        // the connect.
        if (nEvent == TUNLO_EV_TICK && Since(pReg->nSince, nNow) >= TUNLO_ANSWER_S) {
            pReg->nLast = nNow;
            Enter(pReg, TUNLO_ST_IDLE, nNow);
            return TUNLO_ACT_RESET;
        }
        return TUNLO_ACT_NONE;
    case TUNLO_ST_WAITING:
    case TUNLO_ST_REGISTERED:
        if (nEvent == TUNLO_EV_REFUSED) {
            pReg->nLast = nNow + TUNLO_REFUSED_EXTRA_S;
            Enter(pReg, TUNLO_ST_IDLE, nNow);
            return TUNLO_ACT_RESET;
        }
        if (nEvent == TUNLO_EV_DISCONNECTED) {
            pReg->nLast = nNow;
            Enter(pReg, TUNLO_ST_IDLE, nNow);
            return TUNLO_ACT_NONE;
        }
        if (pReg->nState == TUNLO_ST_WAITING) {
            if (nEvent == TUNLO_EV_ACCEPTED) {
                // nLast keeps the start of the attempt, and the first keep-alive counts from
                // there: attempt at 100, accepted at 104, keep-alive at 110.
                Enter(pReg, TUNLO_ST_REGISTERED, nNow);
                return TUNLO_ACT_NONE;
            }
            if (nEvent == TUNLO_EV_TICK && Since(pReg->nSince, nNow) >= TUNLO_ANSWER_S) {
                pReg->nLast = nNow;
                Enter(pReg, TUNLO_ST_IDLE, nNow);
                return TUNLO_ACT_RESET;
            }
            return TUNLO_ACT_NONE;
        }
        if (nEvent == TUNLO_EV_TICK && Since(pReg->nLast, nNow) >= TUNLO_KEEPALIVE_S) {
            pReg->nLast = nNow;
            return TUNLO_ACT_KEEPALIVE;
        }
        return TUNLO_ACT_NONE;
    default:
        return TUNLO_ACT_NONE;
    }
}
