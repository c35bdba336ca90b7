/*
 * Checks the packet reader, the packet writers and the registration state machine, mostly with
 * tables. Packets for the reader are built with the library's own head writer, whose bytes are
 * compared with fixed ones in a separate test. The state machine opens no sockets here: a test
 * hands it a time and an event and compares the action it returns and the state it is left in. Its
 * steps build on each other, so their order and times matter.
 */
#include "ext/tunlo.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Head(uint32_t uCmd, uint32_t nLen, uint32_t uResult)
{
    Bytes b(TUNLO_HEAD_SIZE);
    TunloWriteHead(b.data(), uCmd, nLen, uResult);
    return b;
}

// Takes the first packet by value, so the caller's bytes stay as they were. It doesn't touch the
// length in the head, which lets a row claim more or less than it carries.
Bytes With(Bytes b, const Bytes &tail)
{
    for (unsigned char c : tail)
        b.push_back(c);
    return b;
}

const Bytes kAddr = {10, 1, 2, 3, 0x1f, 0x90}; // 10.1.2.3:8080

// What the reader must leave in the packet struct, next to the kind it returns. Zeros are expected
// values too, not gaps.
struct ReadCase {
    const char *pszName;
    Bytes packet;
    int nKind;
    uint32_t uCommand;
    uint32_t uResult;
    uint32_t uAddr;
    uint16_t nPort;
};

TEST(TunloPacket, ReaderTable)
{
    // One byte less than the 16 of a full head, so not even the command may be reported.
    Bytes head15 = Head(TUNLO_CMD_ANSWER, 6, 1);
    head15.pop_back();
    // The checks come in order. Under 16 bytes the packet is short and all fields are 0. If the
    // head claims more than is there it is truncated, but command and result are filled in. An
    // answer or punch must then claim exactly 6 bytes; bytes behind those are ignored. In 32 bits,
    // 16 + 0xffffffff gives 15, which would seem to fit, so the length must not be checked with
    // such a sum.
    const ReadCase cases[] = {
        {"15 bytes", head15, TUNLO_PKT_SHORT, 0, 0, 0, 0},
        {"empty", Bytes(), TUNLO_PKT_SHORT, 0, 0, 0, 0},
        {"16 bytes claiming 6", Head(TUNLO_CMD_ANSWER, 6, 1), TUNLO_PKT_TRUNCATED, 1002, 1, 0, 0},
        {"claims 6, has 5", With(Head(TUNLO_CMD_PUNCH, 6, 0), Bytes(5, 1)), TUNLO_PKT_TRUNCATED, 1201, 0, 0, 0},
        {"length that wraps a sum", Head(TUNLO_CMD_ANSWER, 0xffffffffu, 1), TUNLO_PKT_TRUNCATED, 1002, 1, 0, 0},
        {"length just past the end", With(Head(TUNLO_CMD_ANSWER, 0xfffffff0u, 1), Bytes(32, 0)), TUNLO_PKT_TRUNCATED,
         1002, 1, 0, 0},
        {"1002 result 1", With(Head(TUNLO_CMD_ANSWER, 6, 1), kAddr), TUNLO_PKT_ANSWER, 1002, 1, 0x0a010203, 8080},
        {"1002 result 0", With(Head(TUNLO_CMD_ANSWER, 6, 0), kAddr), TUNLO_PKT_ANSWER, 1002, 0, 0x0a010203, 8080},
        {"1002 result 7", With(Head(TUNLO_CMD_ANSWER, 6, 7), kAddr), TUNLO_PKT_ANSWER, 1002, 7, 0x0a010203, 8080},
        {"1002 without payload", Head(TUNLO_CMD_ANSWER, 0, 1), TUNLO_PKT_BAD_LENGTH, 1002, 1, 0, 0},
        {"1002 of 5 bytes", With(Head(TUNLO_CMD_ANSWER, 5, 1), Bytes(5, 0)), TUNLO_PKT_BAD_LENGTH, 1002, 1, 0, 0},
        {"1002 of 7 bytes", With(Head(TUNLO_CMD_ANSWER, 7, 1), Bytes(7, 0)), TUNLO_PKT_BAD_LENGTH, 1002, 1, 0, 0},
        {"1002 with bytes after its 6", With(With(Head(TUNLO_CMD_ANSWER, 6, 1), kAddr), Bytes(3, 9)),
         TUNLO_PKT_ANSWER, 1002, 1, 0x0a010203, 8080},
        {"1201 with its 6 bytes", With(Head(TUNLO_CMD_PUNCH, 6, 0), kAddr), TUNLO_PKT_PUNCH, 1201, 0, 0x0a010203, 8080},
        {"1201 without its 6 bytes", Head(TUNLO_CMD_PUNCH, 0, 0), TUNLO_PKT_BAD_LENGTH, 1201, 0, 0, 0},
        {"unknown command", With(Head(4242, 2, 1), Bytes(2, 0)), TUNLO_PKT_OTHER, 4242, 1, 0, 0},
        {"keep-alive echoed", Head(TUNLO_CMD_KEEPALIVE, 0, 0), TUNLO_PKT_OTHER, 1003, 0, 0, 0},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        // A heap block of exactly the packet's size: a read past it is caught.
        std::vector<unsigned char> block(c.packet);
        TunloPacket pk;
        // Filled with a pattern first, so a field the reader forgets to set does not pass as 0.
        memset(&pk, 0xee, sizeof pk);
        EXPECT_EQ(c.nKind, TunloReadPacket(block.empty() ? nullptr : block.data(), block.size(), &pk));
        EXPECT_EQ(c.uCommand, pk.head.uCommand);
        EXPECT_EQ(c.uResult, pk.head.uResult);
        EXPECT_EQ(c.uAddr, pk.uAddr);
        EXPECT_EQ(c.nPort, pk.nPort);
    }
}

TEST(TunloPacket, RegisterRecordBytes)
{
    TunloDeviceRecord rec;
    memset(&rec, 0, sizeof rec);
    const char *pszGuid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"; // 30 characters
    ASSERT_EQ(30u, strlen(pszGuid));
    // 30 characters and the NUL. The rest of the field is 0 from the memset, which gives the
    // second NUL expected below.
    memcpy(rec.szGuid, pszGuid, 31);
    rec.uPrivateIp = 0x7f000001;
    rec.nLocalPort = 8554;
    rec.nMappedPort = 0xabcd;
    unsigned char out[TUNLO_HEAD_SIZE + TUNLO_RECORD_SIZE + 1];
    memset(out, 0xee, sizeof out);
    // 16 bytes of head and 40 of record: 32 for the name, 4 for the address and 2 for each port.
    ASSERT_EQ(56u, TunloWriteRegister(out, &rec));
    // Head (256, 40, 1001, 0), the name and its two NULs, 127.0.0.1, 8554,
    // 0xabcd; the byte after the packet is untouched.
    const std::string want = std::string("\0\0\1\0\0\0\0\x28\0\0\x03\xe9\0\0\0\0", 16) + pszGuid +
                             std::string("\0\0\x7f\0\0\1\x21\x6a\xab\xcd\xee", 11);
    EXPECT_EQ(want, std::string(reinterpret_cast<const char *>(out), sizeof out));

    // A name that does not fit is refused, never cut; an empty one too.
    TunloDeviceRecord longer = rec;
    // 31 characters and their NUL, one more than the longest name accepted.
    memcpy(longer.szGuid, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 32);
    EXPECT_EQ(0u, TunloWriteRegister(out, &longer));
    TunloDeviceRecord empty = rec;
    empty.szGuid[0] = '\0';
    EXPECT_EQ(0u, TunloWriteRegister(out, &empty));

    unsigned char head[TUNLO_HEAD_SIZE];
    TunloWriteHead(head, TUNLO_CMD_KEEPALIVE, 0, 0);
    // A head with no payload: 256, length 0, command 1003 (03 eb) and result 0.
    EXPECT_EQ(Bytes({0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xeb, 0, 0, 0, 0}), Bytes(head, head + sizeof head));
}

TEST(TunloRegistration, GuidLengths)
{
    // Names of 21 to 30 characters are accepted. Both edges are tested from either side: 20 and
    // 21, 30 and 31.
    const struct {
        size_t nLen;
        int nWant;
    } cases[] = {{0, TUNLO_GUID_SHORT},  {20, TUNLO_GUID_SHORT}, {21, TUNLO_GUID_OK},
                 {30, TUNLO_GUID_OK},    {31, TUNLO_GUID_TOO_LONG}, {62, TUNLO_GUID_TOO_LONG}};
    for (const auto &c : cases) {
        std::string s(c.nLen, 'g');
        EXPECT_EQ(c.nWant, TunloCheckGuid(s.c_str())) << c.nLen << " characters";
    }
    EXPECT_EQ(TUNLO_GUID_SHORT, TunloCheckGuid(nullptr));
}

// One event handed to the state machine. nNow is an absolute time in seconds, not the time since
// the step before.
struct Step {
    int nNow;
    int nEvent;
    int nAct;   // expected action
    int nState; // expected state afterwards
};

// Short names for the library's constants, so that a step in the tables fits on part of a line.
enum { TICK = TUNLO_EV_TICK, RESOLVED = TUNLO_EV_RESOLVED, UNRESOLVED = TUNLO_EV_UNRESOLVED,
       CONNECTED = TUNLO_EV_CONNECTED, DISCONNECTED = TUNLO_EV_DISCONNECTED, ACCEPTED = TUNLO_EV_ACCEPTED,
       REFUSED = TUNLO_EV_REFUSED };
enum { NONE = TUNLO_ACT_NONE, RESOLVE = TUNLO_ACT_RESOLVE, CONNECT = TUNLO_ACT_CONNECT,
       REGISTER = TUNLO_ACT_REGISTER, KEEPALIVE = TUNLO_ACT_KEEPALIVE, RESET = TUNLO_ACT_RESET };
enum { IDLE = TUNLO_ST_IDLE, RESOLVING = TUNLO_ST_RESOLVING, CONNECTING = TUNLO_ST_CONNECTING,
       WAITING = TUNLO_ST_WAITING, REGISTERED = TUNLO_ST_REGISTERED };

// Started at time 0: the first attempt at 30 s, connected and answered at 31.
std::vector<Step> Registered()
{
    return {{29, TICK, NONE, IDLE},          {30, TICK, RESOLVE, RESOLVING}, {30, RESOLVED, CONNECT, CONNECTING},
            {31, CONNECTED, REGISTER, WAITING}, {31, ACCEPTED, NONE, REGISTERED}};
}

// Lets a case start from the registered state without repeating the steps that lead there.
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TunloRegistration, StateMachineTable)
{
    // The waits are counted from different moments. Keep-alives follow the attempt at 30, so they
    // fall on 40 and 50 although the answer came at 31. A refusal at 31 puts the next attempt at
    // 91, a disconnect at 45 puts it at 75. A missing answer is given up 30 s after the
    // connection, 31 to 61, and a hanging connect 30 s after its attempt, 66 to 96. An answer that
    // comes after the reset is ignored.
    const struct {
        const char *pszName;
        std::vector<Step> steps;
    } cases[] = {
        {"first attempt at 30 s", Registered()},
        {"keep-alive every 10 s after the attempt",
         Then(Registered(), {{39, TICK, NONE, REGISTERED}, {40, TICK, KEEPALIVE, REGISTERED},
                             {49, TICK, NONE, REGISTERED}, {50, TICK, KEEPALIVE, REGISTERED},
                             {50, ACCEPTED, NONE, REGISTERED}, {60, TICK, KEEPALIVE, REGISTERED}})},
        {"refusal: the next attempt 60 s later",
         {{30, TICK, RESOLVE, RESOLVING}, {30, RESOLVED, CONNECT, CONNECTING}, {31, CONNECTED, REGISTER, WAITING},
          {31, REFUSED, RESET, IDLE}, {90, TICK, NONE, IDLE}, {91, TICK, RESOLVE, RESOLVING}}},
        {"refusal while registered", Then(Registered(), {{45, REFUSED, RESET, IDLE}, {104, TICK, NONE, IDLE},
                                                         {105, TICK, RESOLVE, RESOLVING}})},
        {"no answer within 30 s: reset, again 30 s later",
         {{30, TICK, RESOLVE, RESOLVING}, {30, RESOLVED, CONNECT, CONNECTING}, {31, CONNECTED, REGISTER, WAITING},
          {40, TICK, NONE, WAITING}, {60, TICK, NONE, WAITING}, {61, TICK, RESET, IDLE},
          {61, ACCEPTED, NONE, IDLE}, {90, TICK, NONE, IDLE}, {91, TICK, RESOLVE, RESOLVING}}},
        {"disconnect: again 30 s later", Then(Registered(), {{45, DISCONNECTED, NONE, IDLE}, {74, TICK, NONE, IDLE},
                                                             {75, TICK, RESOLVE, RESOLVING}})},
        {"disconnect while waiting",
         {{30, TICK, RESOLVE, RESOLVING}, {30, RESOLVED, CONNECT, CONNECTING}, {31, CONNECTED, REGISTER, WAITING},
          {33, DISCONNECTED, NONE, IDLE}, {63, TICK, RESOLVE, RESOLVING}}},
        {"a name that does not resolve",
         {{30, TICK, RESOLVE, RESOLVING}, {40, TICK, NONE, RESOLVING}, {42, UNRESOLVED, NONE, IDLE},
          {71, TICK, NONE, IDLE}, {72, TICK, RESOLVE, RESOLVING}}},
        {"a connect that fails or never completes",
         {{30, TICK, RESOLVE, RESOLVING}, {30, RESOLVED, CONNECT, CONNECTING}, {36, DISCONNECTED, NONE, IDLE},
          {66, TICK, RESOLVE, RESOLVING}, {66, RESOLVED, CONNECT, CONNECTING}, {95, TICK, NONE, CONNECTING},
          {96, TICK, RESET, IDLE}, {126, TICK, RESOLVE, RESOLVING}}},
        {"events that do not fit change nothing",
         {{5, ACCEPTED, NONE, IDLE}, {6, CONNECTED, NONE, IDLE}, {7, REFUSED, NONE, IDLE},
          {8, DISCONNECTED, NONE, IDLE}, {9, RESOLVED, NONE, IDLE}, {30, TICK, RESOLVE, RESOLVING},
          {30, ACCEPTED, NONE, RESOLVING}, {30, RESOLVED, CONNECT, CONNECTING}, {30, ACCEPTED, NONE, CONNECTING},
          {30, REFUSED, NONE, CONNECTING}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        TunloReg reg;
        // Each case starts anew at time 0, which places the first attempt at 30.
        TunloRegInit(&reg, 0);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            // The same object goes through all steps of a case, so one wrong step can make later
            // ones fail too. The first step reported is the one to look at.
            int nAct = TunloRegStep(&reg, s.nNow, s.nEvent);
            EXPECT_EQ(s.nAct, nAct) << "step " << i << " at " << s.nNow;
            EXPECT_EQ(s.nState, reg.nState) << "step " << i << " at " << s.nNow;
        }
    }
}

} // namespace
