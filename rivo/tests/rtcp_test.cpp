/*
 * Checks the RTCP builders and the text dump against bytes worked out by hand, against damaged and
 * random input, and against tshark as an independent reader. The helpers SR, SDES, BYE and RR1
 * wrap the builders into byte vectors, which Concat and Prefix join into compounds or cut short.
 * The results go either through Dump, which also checks the returned length, or through WritePcap
 * into a temporary capture for tshark. The helpers' fixed counts and times reappear in the
 * expected texts, so both must change together.
 */
#include "rtp/rtcp.h"

#include "sys/process.h"
#include "sys/spawner.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string HexOf(const uint8_t *p, int n)
{
    std::string s;
    char sz[4];
    for (int i = 0; i < n; i++) {
        snprintf(sz, sizeof sz, "%02x", p[i]);
        s += sz;
    }
    return s;
}

TEST(Rtcp, BuildersGiveHandComputedBytes)
{
    uint8_t buf[300];
    // 1970-01-01 00:00:00.5: NTP 2208988800 = 0x83aa7e80, fraction 2147483642 = 0x7ffffffa.
    struct timeval tv = {0, 500000};
    ASSERT_EQ(RtcpBuildSR(buf, sizeof buf, 0x11223344, 5, 1600, 0x01020304, &tv), 28);
    EXPECT_EQ(HexOf(buf, 28), "80c80006" "11223344" "83aa7e80" "7ffffffa" "01020304" "00000005"
                              "00000640");

    // 5-character CNAME: 16 bytes, item length 5, one zero octet ends the items.
    memset(buf, 0xee, sizeof buf);
    // The 0xee fill makes a stray write visible: the comparison takes one byte more than the 16
    // returned, and that byte must still be ee.
    ASSERT_EQ(RtcpBuildSDES(buf, sizeof buf, "abcde", 0x11223344), 16);
    EXPECT_EQ(HexOf(buf, 17), "81ca0003" "11223344" "0105" "6162636465" "00" "ee");
    // Six characters end exactly at 16 bytes, but the item list still needs its zero octet, so a
    // whole word of zeros follows.
    ASSERT_EQ(RtcpBuildSDES(buf, sizeof buf, "ch1-s1", 0x11223344), 20);
    EXPECT_EQ(HexOf(buf, 20), "81ca0004" "11223344" "0106" "6368312d7331" "00000000");

    memset(buf, 0xee, sizeof buf);
    ASSERT_EQ(RtcpBuildBYE(buf, sizeof buf, 0x11223344, "completed"), 20);
    EXPECT_EQ(HexOf(buf, 21), "81cb0004" "11223344" "09" "636f6d706c65746564" "0000" "ee");
    ASSERT_EQ(RtcpBuildBYE(buf, sizeof buf, 0x11223344, nullptr), 12);
    EXPECT_EQ(HexOf(buf, 12), "81cb0002" "11223344" "00000000");

    memset(buf, 0xee, sizeof buf);
    // The return value counts only the 8 bytes of header and SSRC, yet the length field already
    // covers both report blocks: (8 + 2 * 24) / 4 - 1 = 13 = 0x0d. The 48 bytes for the blocks are
    // zeroed and wait for RtcpBuildReportBlock.
    ASSERT_EQ(RtcpBuildRR(buf, sizeof buf, 0xa1b2c3d4, 2), 8);
    EXPECT_EQ(HexOf(buf, 8), "82c9000d" "a1b2c3d4");
    EXPECT_EQ(HexOf(buf + 8, 49), std::string(96, '0') + "ee");

    // LSR: low 16 bits of the seconds, high 16 of the fraction; cumulative lost is 24-bit.
    ASSERT_EQ(RtcpBuildReportBlock(buf, 24, 0x01020304, 0x40, 0x1234567, 0x0001ffff, 77, 0x83aa7e80,
                                   0x7ffffffa, 0),
              24);
    // The lost count 0x1234567 is cut to its low 24 bits, 0x234567, behind the fraction 0x40. An
    // arrival tick of 0 gives a zero DLSR, not a delay counted from tick 0.
    EXPECT_EQ(HexOf(buf, 24), "01020304" "40234567" "0001ffff" "0000004d" "7e807fff" "00000000");
    // DLSR in 1/65536 s: 1.5 s is 98304 (the test may run a little later).
    unsigned int nTick = getTickCount() - 1500;
    ASSERT_EQ(RtcpBuildReportBlock(buf, 24, 1, 0, 0, 0, 0, 0, 0, nTick), 24);
    uint32_t nDlsr = (uint32_t)buf[20] << 24 | buf[21] << 16 | buf[22] << 8 | buf[23];
    EXPECT_GE(nDlsr, 98304u);
    EXPECT_LT(nDlsr, 98304u + 65536u * 5);
    // An arrival tick ahead of now (clock wrap or bad input) gives 0, not a huge delay.
    ASSERT_EQ(RtcpBuildReportBlock(buf, 24, 1, 0, 0, 0, 0, 0, 0, getTickCount() + 100000), 24);
    EXPECT_EQ(HexOf(buf + 20, 4), "00000000");
}

TEST(Rtcp, BuildersRespectTheirBounds)
{
    struct timeval tv = {1700000000, 0};
    uint8_t buf[300];
    memset(buf, 0xee, sizeof buf);
    std::string strLong(255, 'x'), strTooLong(256, 'x');
    EXPECT_EQ(RtcpBuildSR(buf, 27, 1, 0, 0, 0, &tv), 0);
    EXPECT_EQ(RtcpBuildSDES(buf, 15, "abcde", 1), 0);
    EXPECT_EQ(RtcpBuildBYE(buf, 19, 1, "completed"), 0);
    EXPECT_EQ(RtcpBuildBYE(buf, 11, 1, nullptr), 0);
    EXPECT_EQ(RtcpBuildRR(buf, 8 + 24 * 2 - 1, 1, 2), 0);
    // The report count has 5 bits in the header, so 31 is the largest that can be sent.
    EXPECT_EQ(RtcpBuildRR(buf, sizeof buf, 1, 32), 0);
    EXPECT_EQ(RtcpBuildReportBlock(buf, 23, 1, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(RtcpBuildSDES(buf, sizeof buf, strTooLong.c_str(), 1), 0);
    EXPECT_EQ(RtcpBuildBYE(buf, sizeof buf, 1, strTooLong.c_str()), 0);
    // Runs after all the refused calls and before the first accepted one, since a successful build
    // would overwrite the fill.
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0xee) << "a refused build wrote";
    // With 255 characters SDES comes to 4 + 4 + 2 + 255 = 265, which the zero octets round up to
    // 268. BYE is 4 + 4 + 1 + 255 = 264 and needs no padding.
    EXPECT_EQ(RtcpBuildSDES(buf, RTCP_MAX_TEXT_PACKET, strLong.c_str(), 1), RTCP_MAX_TEXT_PACKET);
    EXPECT_EQ(RtcpBuildBYE(buf, RTCP_MAX_TEXT_PACKET, 1, strLong.c_str()), 264);
    // Every padding case: 1 to 4 zero octets after an SDES text, 0 to 3 after a reason.
    for (int n = 0; n <= 12; n++) {
        SCOPED_TRACE(n);
        std::string s(n, 'c');
        int nLen = RtcpBuildSDES(buf, sizeof buf, s.c_str(), 1);
        EXPECT_EQ(nLen % 4, 0);
        // 10 is header, SSRC and the item's type and length, so the rest after the text is
        // padding. Both n = 2 and n = 5 make 16 bytes, with 4 zeros and 1 zero.
        EXPECT_GE(nLen - 10 - n, 1);
        EXPECT_LE(nLen - 10 - n, 4);
        EXPECT_EQ((buf[2] << 8 | buf[3]) + 1, nLen / 4);
        nLen = RtcpBuildBYE(buf, sizeof buf, 1, s.c_str());
        EXPECT_EQ(nLen % 4, 0);
        EXPECT_GE(nLen - 9 - n, 0);
        EXPECT_LE(nLen - 9 - n, 3);
        EXPECT_EQ((buf[2] << 8 | buf[3]) + 1, nLen / 4);
    }
}

TEST(Rtcp, NtpTimeText)
{
    char sz[64];
    // The fraction is 2147483642 / 2^32 = 0.4999999986 s, cut to milliseconds and not rounded,
    // hence 499.
    EXPECT_STREQ(NtpTimeText(2208988800u, 2147483642u, sz, sizeof sz), "1970-01-01-00:00:00.499");
    EXPECT_STREQ(NtpTimeText(2208988800u + 1700000000u, 0, sz, sizeof sz), "2023-11-14-22:13:20.0");
    char szSmall[8];
    NtpTimeText(2208988800u, 0, szSmall, sizeof szSmall);
    EXPECT_EQ(strlen(szSmall), 7u);
}

Bytes Prefix(const Bytes &b, size_t n)
{
    return Bytes(b.begin(), b.begin() + (long)std::min(n, b.size()));
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes SR(uint32_t nSsrc, uint32_t nTs)
{
    Bytes b(28);
    struct timeval tv = {0, 500000};
    RtcpBuildSR(b.data(), 28, nSsrc, 10, 2000, nTs, &tv);
    return b;
}

Bytes SDES(const char *pszCname)
{
    Bytes b(RTCP_MAX_TEXT_PACKET);
    b.resize(RtcpBuildSDES(b.data(), (int)b.size(), pszCname, 0x11223344));
    return b;
}

Bytes BYE(const char *pszReason)
{
    Bytes b(RTCP_MAX_TEXT_PACKET);
    b.resize(RtcpBuildBYE(b.data(), (int)b.size(), 0x11223344, pszReason));
    return b;
}

// The order matters: RtcpBuildRR zeroes the block area, so the report block must be written after
// it, at offset 8. Its LSR becomes 0x7e807fff, which the dump prints as 2122350591.
Bytes RR1()
{
    Bytes b(8 + 24);
    RtcpBuildRR(b.data(), (int)b.size(), 7, 1);
    RtcpBuildReportBlock(b.data() + 8, 24, 0x11223344, 25, 3, 1000, 12, 0x83aa7e80, 0x7ffffffa, 0);
    return b;
}

// Every call also checks the return contract: the length excludes the terminator, matches the text
// and stays below nSize even when the output is cut.
std::string Dump(const Bytes &b, int nRate, size_t nSize = 8192)
{
    std::string s(nSize, '\0');
    size_t n = RtcpDumpText(b.data(), (int)b.size(), nRate, &s[0], nSize);
    EXPECT_LT(n, nSize);
    EXPECT_EQ(strlen(s.c_str()), n);
    s.resize(n);
    return s;
}

TEST(Rtcp, DumpOfACompoundPacket)
{
    Bytes pkt = Concat({SR(0x11223344, 900000), SDES("abcde"), BYE("completed")});
    // 900000 ticks at 90 per millisecond print as 10000ms. Lengths are shown in bytes, so a length
    // field of 6 prints as 28.
    EXPECT_EQ(Dump(pkt, 90000),
              "RTCP head: version=2, padding=0, count=0, type=200, length=28\r\n"
              "RTCP packet type is SR\r\n"
              "SR ssrc=287454020, ntpTime=1970-01-01-00:00:00.499, rtp_ts=10000ms, psent=10, osent=2000\r\n"
              "RTCP head: version=2, padding=0, count=1, type=202, length=16\r\n"
              "RTCP packet type is SDES\r\n"
              "SDes ssrc=287454020, type=1, length=5, data=abcde\r\n"
              "RTCP head: version=2, padding=0, count=1, type=203, length=20\r\n"
              "RTCP packet type is BYE\r\n"
              "\r\n");
    EXPECT_NE(Dump(pkt, 0).find("rtp_ts=900000, psent"), std::string::npos);
    // A clock below 1 kHz must not divide by zero; it is shown raw.
    EXPECT_NE(Dump(pkt, 500).find("rtp_ts=900000, psent"), std::string::npos);
    EXPECT_EQ(Dump(RR1(), 0),
              "RTCP head: version=2, padding=0, count=1, type=201, length=32\r\n"
              "RTCP packet type is RR\r\n"
              "RR sender's ssrc=7:\r\n"
              "RR[0] ssrc=287454020, fraction=25, lost=3, last_seq=1000, jitter=12, lsr=2122350591, "
              "dlsr=0\r\n"
              "\r\n");
}

// Received reports: every length is checked against the buffer before reading.
TEST(Rtcp, DumpOfMalformedReports)
{
    // Neither the packet's own length nor the buffer may be passed. A length field of ff ff means
    // (65535 + 1) * 4 = 262144 bytes. The SR with b[3] = 12 has 13 * 4 = 52 bytes, which is 28
    // plus one block of 24, so RR[1] must not appear despite a count of 31. With b[3] = 1 the RR
    // ends after 8 bytes, and what follows must be read as the next packet, not as a block.
    struct {
        const char *pszName;
        Bytes pkt;
        std::vector<const char *> want, wantNot;
    } kCases[] = {
        {"under 4 bytes", {0x80, 0xc8, 0x00}, {}, {"RTCP head"}},
        {"bad type ends the walk", Concat({{0x80, 199, 0, 0}, SDES("x")}),
         {"type=199", "Invalid RTCP packet!\r\n"}, {"SDES"}},
        {"SR cut short", Prefix(SR(1, 2), 20),
         {"RTCP packet type is SR"}, {"SR ssrc"}},
        {"length field past the buffer", {0x80, 0xc8, 0xff, 0xff, 1, 2, 3, 4}, {"length=262144"},
         {"SR ssrc"}},
        {"31 blocks claimed, one present",
         [] { Bytes b = Concat({SR(1, 2), Bytes(24, 0)}); b[0] = 0x80 | 31; b[3] = 12; return b; }(),
         {"RR[0]"}, {"RR[1]"}},
        {"RR blocks past the packet length",
         [] { Bytes b = RR1(); b[3] = 1; return Concat({Prefix(b, 8), SDES("next")}); }(),
         {"RR sender's ssrc=7:", "data=next"}, {"RR[0]"}},
        {"SDES item longer than the packet",
         [] { Bytes b = SDES("abcde"); b[9] = 200; return b; }(), {"length=200, data=abcde.\r\n"}, {}},
        {"SDES item cut by the buffer", Prefix(SDES("abcdefgh"), 12),
         {"length=8, data=ab\r\n"}, {}},
        {"SDES control characters", SDES("a\r\nb\x1b"), {"data=a..b.\r\n"}, {}},
        {"zero length field", {0x80, 0xcb, 0, 0, 0x80, 0xcc, 0, 0}, {"type=203", "type=204"}, {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszName);
        std::string s = Dump(c.pkt, 8000);
        for (const char *psz : c.want)
            EXPECT_NE(s.find(psz), std::string::npos) << psz << "\n" << s;
        for (const char *psz : c.wantNot)
            EXPECT_EQ(s.find(psz), std::string::npos) << psz << "\n" << s;
        EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
    }
    // Output is cut at the buffer, NUL-terminated.
    Bytes pkt = Concat({SR(1, 2), SDES("abcde")});
    EXPECT_EQ(Dump(pkt, 0, 40), Dump(pkt, 0).substr(0, 39));
    EXPECT_EQ(RtcpDumpText(nullptr, 10, 0, nullptr, 0), 0u);

    // Random bytes, and valid packets with random damage: the sanitizer builds
    // catch any read past the buffer.
    std::mt19937 rng(7);
    Bytes good = Concat({SR(1, 2), RR1(), SDES("abcdefg"), BYE("completed")});
    for (int i = 0; i < 20000; i++) {
        Bytes b = (i & 1) ? good : Bytes(rng() % 80);
        if (i & 1) {
            b.resize(rng() % (b.size() + 1));
            for (int k = 0; k < 3 && !b.empty(); k++)
                b[rng() % b.size()] = (uint8_t)rng();
        } else {
            for (uint8_t &x : b)
                x = (uint8_t)rng();
            // Types 200 to 204 keep the walk from ending on the type alone, so the parsers behind
            // that check are reached.
            if (b.size() > 1)
                b[1] = 200 + rng() % 5;
        }
        // Shrinking b keeps its old capacity, so an overrun could land in memory it still owns; a
        // fresh copy lets the sanitizer see it.
        Bytes exact(b);  // heap block of exactly the length
        char sz[2048];
        RtcpDumpText(exact.data(), (int)exact.size(), (int)(rng() % 100000), sz, sizeof sz);
    }
}

// Ethernet / IPv4 / UDP framing of each payload into a classic pcap file.
void WritePcap(const std::string &strPath, const std::vector<Bytes> &payloads, uint16_t nPort)
{
    Bytes file = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  0xff, 0xff, 0, 0, 1, 0, 0, 0};
    auto le32 = [&](uint32_t n) {
        for (int i = 0; i < 4; i++)
            file.push_back((uint8_t)(n >> (8 * i)));
    };
    uint32_t nSec = 1700000000;
    for (const Bytes &p : payloads) {
        Bytes frame = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
        size_t nIp = 20 + 8 + p.size();
        Bytes ip = {0x45, 0, (uint8_t)(nIp >> 8), (uint8_t)nIp, 0, 1, 0x40, 0, 64, 17, 0, 0,
                    127, 0, 0, 1, 127, 0, 0, 1};
        // The checksum is summed while its own two bytes are still zero, then carries are folded
        // back and the result is inverted. For a 12-byte payload the words add up to 0x1c33c, fold
        // to 0xc33d and give 3c c2.
        uint32_t nSum = 0;
        for (int i = 0; i < 20; i += 2)
            nSum += ip[i] << 8 | ip[i + 1];
        while (nSum >> 16)
            nSum = (nSum & 0xffff) + (nSum >> 16);
        ip[10] = (uint8_t)(~nSum >> 8);
        ip[11] = (uint8_t)~nSum;
        size_t nUdp = 8 + p.size();
        Bytes udp = {0xc3, 0x51, (uint8_t)(nPort >> 8), (uint8_t)nPort, (uint8_t)(nUdp >> 8),
                     (uint8_t)nUdp, 0, 0};  // from 50001; checksum 0: none (IPv4)
        frame = Concat({frame, ip, udp, p});
        le32(nSec++);
        le32(0);
        le32((uint32_t)frame.size());
        le32((uint32_t)frame.size());
        file.insert(file.end(), frame.begin(), frame.end());
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // tshark opens it.
    std::ofstream(strPath, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                                   (std::streamsize)file.size());
}

TEST(Rtcp, TsharkDissectsWhatWeBuild)
{
    unsetenv("DEVICE_ROOT");
    char szTool[256];
    if (!SpawnResolve("tshark", szTool, sizeof szTool))
        FAIL() << "cannot run: tshark not installed (scripts/install-deps.sh installs it)";
    std::vector<Bytes> payloads = {
        Concat({SR(0x11223344, 900000), SDES("ch1-s1")}),
        Concat({SR(0x11223344, 900000), SDES("abcde"), BYE("completed")}),
        BYE(nullptr),
        RR1(),
    };
    for (int n = 0; n <= 8; n++)  // every padding length of SDES and BYE
        payloads.push_back(Concat({SR(n, n), SDES(std::string(n, 'a' + n).c_str()),
                                   BYE(std::string(n, 'q').c_str())}));
    char szPath[] = "/tmp/moru-rtcp-XXXXXX";
    int fd = mkstemp(szPath);
    ASSERT_GE(fd, 0);
    close(fd);
    WritePcap(szPath, payloads, 5005);

    // -d forces the RTCP dissector on port 5005, -n turns off name lookups and -V prints the full
    // tree that the searches below rely on.
    const char *argv[] = {"tshark", "-n", "-r", szPath, "-d", "udp.port==5005,rtcp", "-V", nullptr};
    std::vector<char> out(4 << 20);
    size_t nLen = 0;
    int nExit = -1;
    ASSERT_EQ(SpawnCapture(argv, 60000, out.data(), out.size(), &nLen, &nExit), 1);
    unlink(szPath);
    std::string s(out.data(), nLen);
    EXPECT_EQ(nExit, 0);
    // Must hold before the searches for absent text, since cut output could hide a complaint.
    ASSERT_LT(nLen, out.size() - 1) << "output cut";
    EXPECT_EQ(s.find("Malformed"), std::string::npos) << s;
    EXPECT_EQ(s.find("Expert Info (Warning"), std::string::npos) << s;
    EXPECT_EQ(s.find("Expert Info (Error"), std::string::npos) << s;
    const char *kWant[] = {"Sender Report", "Source description", "Goodbye", "Receiver Report",
                           "ch1-s1", "completed", "Sender's packet count: 10",
                           "Sender's octet count: 2000", "Fraction lost: 25 / 256"};
    for (const char *psz : kWant)
        EXPECT_NE(s.find(psz), std::string::npos) << psz;
    auto count = [&s](const char *psz) {
        size_t n = 0;
        for (size_t p = 0; (p = s.find(psz, p)) != std::string::npos; p++)
            n++;
        return n;
    };
    // Every packet of every compound was read through to its end.
    EXPECT_EQ(count("[Protocols in frame: eth:ethertype:ip:udp:rtcp]"), payloads.size());
    EXPECT_EQ(count("[RTCP frame length check: OK"), payloads.size());
    // Two fixed payloads and the nine of the loop carry SR and SDES, giving 11 each. BYE is in one
    // of those two, alone once and in the nine, again 11.
    EXPECT_EQ(count("Packet type: Sender Report (200)"), 11u);
    EXPECT_EQ(count("Packet type: Source description (202)"), 11u);
    EXPECT_EQ(count("Packet type: Goodbye (203)"), 11u);
    EXPECT_EQ(count("Packet type: Receiver Report (201)"), 1u);
}

}  // namespace
