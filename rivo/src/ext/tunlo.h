// The Tunlo registration protocol without any network: the packet head and
// the device record as they travel over ENet, the reader of what the Tunlo
// server sends, and the registration as a state machine over (state, time,
// event). The ENet side (unet.h) feeds it and carries out its actions.
//
// Every field on the wire is a big-endian unsigned 32-bit number, the ports
// of the device record 16-bit.
#ifndef RIVO_TUNLO_H
#define RIVO_TUNLO_H

#include <stddef.h>
#include <stdint.h>

#define TUNLO_HEAD_SIZE 16
#define TUNLO_VERSION 256
#define TUNLO_RECORD_SIZE 40
#define TUNLO_GUID_FIELD 32
// A GUID must be longer than TUNLO_GUID_MIN_USABLE characters to register,
// and at most TUNLO_GUID_MAX long to fit its NUL-terminated field.
#define TUNLO_GUID_MIN_USABLE 20
#define TUNLO_GUID_MAX 30
// Payload of the answer and of a punch request: 4-byte address, 2-byte port.
#define TUNLO_ADDR_PAYLOAD 6

enum {
    TUNLO_CMD_REGISTER = 1001,
    TUNLO_CMD_ANSWER = 1002,
    TUNLO_CMD_KEEPALIVE = 1003,
    TUNLO_CMD_PUNCH = 1201
};

struct TUNLO_PACKET_HEAD {
    uint32_t uVersion;
    uint32_t nDataLen;
    uint32_t uCommand;
    uint32_t uResult;
};

// The payload of 1001.
struct TunloDeviceRecord {
    char szGuid[TUNLO_GUID_FIELD]; // NUL-terminated, at most TUNLO_GUID_MAX characters
    uint32_t uPrivateIp;           // host order
    uint16_t nLocalPort;
    uint16_t nMappedPort;          // 0 without UPnP
};

// What TunloReadPacket made of a packet from the server.
enum {
    TUNLO_PKT_SHORT = -1,     // shorter than the head
    TUNLO_PKT_TRUNCATED = -2, // shorter than the head and nDataLen
    TUNLO_PKT_BAD_LENGTH = -3, // an answer or punch request without its 6 bytes
    TUNLO_PKT_OTHER = 0,      // a well-formed command the device ignores
    TUNLO_PKT_ANSWER = 1,     // 1002; uResult 1 = registered
    TUNLO_PKT_PUNCH = 2       // 1201 towards uAddr:nPort
};
struct TunloPacket {
    TUNLO_PACKET_HEAD head;
    uint32_t uAddr; // answer / punch: IPv4 address, host order
    uint16_t nPort; // answer / punch: port, host order
};

// Reads a packet of nLen bytes from the Tunlo server. Nothing past nLen is
// ever read, and the head is only believed once the whole payload it claims
// is there. Returns TUNLO_PKT_*; pOut is filled (zeroed first) for the kinds
// >= 0 and holds the head for TUNLO_PKT_TRUNCATED and TUNLO_PKT_BAD_LENGTH.
int TunloReadPacket(const unsigned char *pData, size_t nLen, TunloPacket *pOut);

// Writes a head (version 256) into pOut (TUNLO_HEAD_SIZE bytes).
void TunloWriteHead(unsigned char *pOut, uint32_t uCommand, uint32_t nDataLen, uint32_t uResult);
// Writes 1001 with the record into pOut (TUNLO_HEAD_SIZE + TUNLO_RECORD_SIZE
// bytes): the total length, or 0 when the GUID is empty or longer than
// TUNLO_GUID_MAX (a cut name could be another device's).
size_t TunloWriteRegister(unsigned char *pOut, const TunloDeviceRecord *pRecord);

// Why a GUID does or does not register.
enum {
    TUNLO_GUID_OK = 1,
    TUNLO_GUID_SHORT = 0,    // at most TUNLO_GUID_MIN_USABLE characters
    TUNLO_GUID_TOO_LONG = -1 // more than TUNLO_GUID_MAX characters
};
int TunloCheckGuid(const char *pszGuid);

// --- Registration ----------------------------------------------------------
// Seconds, from getElapsedTime(). `last` is the time of the last attempt (or
// keep-alive) that the next step counts from.
#define TUNLO_RETRY_S 30      // a new attempt this long after the last
#define TUNLO_KEEPALIVE_S 10  // keep-alive period while registered
#define TUNLO_ANSWER_S 30     // the 1002 must come this long after the 1001
#define TUNLO_REFUSED_EXTRA_S 30 // a refusal waits this much longer

enum {
    TUNLO_ST_IDLE = 0,       // no server peer
    TUNLO_ST_RESOLVING = 1,  // the server's name is being resolved
    TUNLO_ST_CONNECTING = 2, // ENet connect started
    TUNLO_ST_WAITING = 3,    // 1001 sent, waiting for 1002
    TUNLO_ST_REGISTERED = 4
};
enum {
    TUNLO_EV_TICK = 0,          // time passes
    TUNLO_EV_RESOLVED = 1,      // the server's address is known
    TUNLO_EV_UNRESOLVED = 2,    // it is not (or the connect could not start)
    TUNLO_EV_CONNECTED = 3,     // the server peer connected
    TUNLO_EV_DISCONNECTED = 4,  // the server peer disconnected (ENet reset it)
    TUNLO_EV_ACCEPTED = 5,      // 1002 with result 1
    TUNLO_EV_REFUSED = 6        // 1002 with another result
};
enum {
    TUNLO_ACT_NONE = 0,
    TUNLO_ACT_RESOLVE = 1,   // find the server's address, then report RESOLVED / UNRESOLVED
    TUNLO_ACT_CONNECT = 2,   // start the ENet connect (UNRESOLVED when it cannot start)
    TUNLO_ACT_REGISTER = 3,  // send 1001 with a fresh device record
    TUNLO_ACT_KEEPALIVE = 4, // refresh the record, send 1003
    TUNLO_ACT_RESET = 5      // reset and forget the server peer
};
struct TunloReg {
    int nState;  // TUNLO_ST_*
    int nLast;   // time the next attempt or keep-alive counts from
    int nSince;  // time the current state was entered
};

// The registration starts idle at nNow: the first attempt follows
// TUNLO_RETRY_S later.
void TunloRegInit(TunloReg *pReg, int nNow);
// One step: the state moves on for the event at nNow, and the caller is to
// carry out the returned TUNLO_ACT_*. Events that do not fit the state change
// nothing. Rules:
// - idle: an attempt (RESOLVE) once TUNLO_RETRY_S have passed since `last`,
//   `last` = now;
// - resolving: RESOLVED -> CONNECT; UNRESOLVED -> idle, `last` = now;
// - connecting: CONNECTED -> REGISTER; UNRESOLVED or DISCONNECTED -> idle,
//   `last` = now; no connect within TUNLO_ANSWER_S -> RESET, idle, `last` = now;
// - waiting: ACCEPTED -> registered; no answer within TUNLO_ANSWER_S of the
//   1001 -> RESET, idle, `last` = now;
// - registered: KEEPALIVE once TUNLO_KEEPALIVE_S have passed since `last`,
//   `last` = now;
// - waiting or registered: REFUSED -> RESET, idle, `last` = now +
//   TUNLO_REFUSED_EXTRA_S (the next attempt 60 s later); DISCONNECTED -> idle,
//   `last` = now (the next attempt 30 s later).
int TunloRegStep(TunloReg *pReg, int nNow, int nEvent);

#endif
