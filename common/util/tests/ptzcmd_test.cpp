// PTZ command texts: what a text sets and writes, hex steps, the pause budget,
// and texts run on a real pty at the line's device path (the lock shared by
// every program, the line settings it leaves).
#include "camera/ptzcmd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// DEVICE_ROOT is read once per process: set before any test runs.
struct RootEnv : public ::testing::Environment {
    std::string m_strRoot;
    RootEnv()
    {
        std::string t = (fs::temp_directory_path() / "ptzcmd-XXXXXX").string();
        m_strRoot = mkdtemp(&t[0]) ? t : "";
        setenv("DEVICE_ROOT", m_strRoot.c_str(), 1);
        fs::create_directories(m_strRoot + "/dev");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_strRoot, ec);
    }
};
RootEnv *const g_pEnv = static_cast<RootEnv *>(::testing::AddGlobalTestEnvironment(new RootEnv));

std::string Hex(const std::vector<unsigned char> &v)
{
    std::string s;
    char sz[3];
    for (unsigned char c : v) {
        snprintf(sz, sizeof sz, "%02x", c);
        s += sz;
    }
    return s;
}

TEST(PtzText, LineSettingsAndSteps)
{
    struct Case {
        std::string strText;
        int nParse;
        int nBaud;
        const char *pszFormat; // parity, data, stop; null: not given
        std::vector<std::string> steps; // "cmd:<hex>", "pause:<ms>", "?<name>"
    } cases[] = {
        {"ptzcmd&baud=2400n81&cmd=0xff010008003f48", 1, 2400, "n81", {"cmd:ff010008003f48"}},
        {"baud=9600n81&cmd=ff010008000009&pause=500&cmd=ff010000000001", 1, 9600, "n81",
         {"cmd:ff010008000009", "pause:500", "cmd:ff010000000001"}},
        {"baud=1800n81&cmd=ff01", 1, 1800, "n81", {"cmd:ff01"}},
        {"baud=19200E72", 1, 19200, "E72", {}},
        // The format characters are read only when they are there.
        {"baud=2400", 1, 2400, nullptr, {}},
        {"baud=2400n8&cmd=01", 1, 2400, nullptr, {"cmd:01"}},
        {"baud=&cmd=01", 1, 0, nullptr, {"cmd:01"}},
        {"baud=99999999n81", 1, 0, "n81", {}}, // no such rate
        // Hex rules: case, odd digit counts, bad characters, 128 bytes at most.
        {"baud=2400n81&cmd=abc&cmd=0XaBcD&cmd=fz&cmd=&cmd=0x", 1, 2400, "n81",
         {"cmd:0abc", "cmd:abcd", "cmd:", "cmd:", "cmd:"}},
        {"baud=2400n81&cmd=" + std::string(256, 'e'), 1, 2400, "n81", {"cmd:" + std::string(256, 'e')}},
        {"baud=2400n81&cmd=" + std::string(257, 'e'), 1, 2400, "n81", {"cmd:"}},
        // Unknown steps are skipped; a step without '=' ends the text.
        {"baud=2400n81&speed=3&cmd=01&stop&cmd=02", 1, 2400, "n81", {"?speed", "cmd:01"}},
        {"baud=2400n81&&cmd=02", 1, 2400, "n81", {}},
        {"baud=2400n81&cmd=01&", 1, 2400, "n81", {"cmd:01"}},
        // Pauses add up to 10 s at most per text.
        {"baud=2400n81&pause=4000&pause=5000&pause=3000&pause=99999999999&pause=x", 1, 2400, "n81",
         {"pause:4000", "pause:5000", "pause:1000", "pause:0", "pause:0"}},
        {"cmd=ff01", -1, 0, nullptr, {}},
        {"", -1, 0, nullptr, {}},
        {"baud=2400n81&cmd=01" + std::string(PTZ_TEXT_MAX, 'x'), -1, 0, nullptr, {}},
    };
    for (const Case &c : cases) {
        const char *pszText = c.strText.c_str();
        PtzText t;
        ASSERT_EQ(PtzParseText(pszText, &t), c.nParse) << pszText;
        if (c.nParse < 0)
            continue;
        EXPECT_EQ(t.nBaudrate, c.nBaud) << pszText;
        EXPECT_EQ(t.bFormat, c.pszFormat != nullptr) << pszText;
        if (c.pszFormat) {
            EXPECT_EQ(t.cParity, c.pszFormat[0]) << pszText;
            EXPECT_EQ(t.nDataBits, c.pszFormat[1] - '0') << pszText;
            EXPECT_EQ(t.nStopBits, c.pszFormat[2] - '0') << pszText;
        }
        std::vector<std::string> steps;
        for (const PtzStep &s : t.steps) {
            if (s.nKind == PtzStep::kCmd)
                steps.push_back("cmd:" + Hex(s.bytes));
            else if (s.nKind == PtzStep::kPause)
                steps.push_back("pause:" + std::to_string(s.nPauseMs));
            else
                steps.push_back("?" + s.strName);
        }
        EXPECT_EQ(steps, c.steps) << pszText;
    }
    EXPECT_EQ(PtzParseText(nullptr, nullptr), -1);
}

TEST(PtzText, HexDigits)
{
    unsigned char a[4];
    EXPECT_EQ(PtzHexToBytes("1", 1, a, 4), 1);
    EXPECT_EQ(a[0], 0x01);
    EXPECT_EQ(PtzHexToBytes("12345", 5, a, 4), 3);
    EXPECT_EQ(Hex({a[0], a[1], a[2]}), "012345");
    EXPECT_EQ(PtzHexToBytes("123456789", 9, a, 4), -1);
    EXPECT_EQ(PtzHexToBytes("12 4", 4, a, 4), -1);
    EXPECT_EQ(PtzHexToBytes("", 0, a, 4), 0);
}

// The frames the pages and the PTZ service write: the checksum is the byte
// sum behind the sync byte, each value taken modulo 256.
TEST(PtzText, PelcoFrames)
{
    const struct {
        int nAddr, nCmd2, nData1, nData2;
        const char *pszHex;
    } kCases[] = {
        {1, 0x08, 0x00, 0x3f, "ff010008003f48"}, // up at full speed
        {1, 0x00, 0x00, 0x00, "ff010000000001"}, // stop
        {255, 0x07, 0x00, 0x22, "ffff0007002228"}, // home: go to preset 34
        {0x1ff, 0x02, 0xff, 0xff, "ffff0002ffffff"}, // sums wrap, values too
    };
    for (const auto &c : kCases) {
        char sz[PTZ_PELCO_HEX_SIZE];
        PtzPelcoFrameHex(sz, c.nAddr, c.nCmd2, c.nData1, c.nData2);
        EXPECT_STREQ(sz, c.pszHex) << c.nAddr << " " << c.nCmd2;
    }
}

// A pty whose slave is linked at the line's device path.
class PtyLine : public ::testing::Test {
protected:
    int m_fdMaster = -1, m_fdSlave = -1;
    std::string m_strLink = g_pEnv->m_strRoot + "/dev/ttyAMA1";
    void SetUp() override
    {
        char szName[128];
        ASSERT_EQ(openpty(&m_fdMaster, &m_fdSlave, szName, nullptr, nullptr), 0);
        struct termios tio;
        tcgetattr(m_fdSlave, &tio);
        cfmakeraw(&tio);
        cfsetspeed(&tio, B9600);
        tcsetattr(m_fdSlave, TCSANOW, &tio);
        unlink(m_strLink.c_str());
        ASSERT_EQ(symlink(szName, m_strLink.c_str()), 0);
    }
    void TearDown() override
    {
        unlink(m_strLink.c_str());
        close(m_fdSlave);
        close(m_fdMaster);
    }
    // What the far side reads until nothing comes for a while.
    std::string Read(int nQuietMs = 300)
    {
        std::vector<unsigned char> v;
        for (;;) {
            struct pollfd p = {m_fdMaster, POLLIN, 0};
            if (poll(&p, 1, nQuietMs) <= 0)
                break;
            unsigned char a[256];
            ssize_t n = read(m_fdMaster, a, sizeof a);
            if (n <= 0)
                break;
            v.insert(v.end(), a, a + n);
        }
        return Hex(v);
    }
    speed_t Speed()
    {
        struct termios tio;
        tcgetattr(m_fdSlave, &tio);
        return cfgetospeed(&tio);
    }
};

TEST_F(PtyLine, TextsSetTheLineAndWriteTheirBytes)
{
    EXPECT_EQ(send_SerialData("ptzcmd&baud=2400n81&cmd=0xff010008003f48"), 1);
    EXPECT_EQ(Read(), "ff010008003f48");
    EXPECT_EQ(Speed(), (speed_t)B2400);
    struct termios tio;
    tcgetattr(m_fdSlave, &tio);
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);

    // An unsupported rate leaves the speed; the steps are still written.
    EXPECT_EQ(RunSerialCommand("baud=1800e72&cmd=abc&cmd=fz&speed=1&cmd=01"), 1);
    EXPECT_EQ(Read(), "0abc01");
    EXPECT_EQ(Speed(), (speed_t)B2400);
    // A pty keeps 8 data bits without parity whatever it is told; the stop bits it takes.
    tcgetattr(m_fdSlave, &tio);
    EXPECT_EQ(tio.c_cflag & CSTOPB, (tcflag_t)CSTOPB);

    EXPECT_EQ(send_SerialData("cmd=ff01"), -1);
    EXPECT_EQ(Read(100), "");
}

TEST_F(PtyLine, PausesComeBetweenTheWrites)
{
    auto t0 = std::chrono::steady_clock::now();
    std::thread th([] { EXPECT_EQ(RunSerialCommand("baud=9600n81&cmd=ff010008000009&pause=500&cmd=ff010000000001"), 1); });
    // The stop frame comes after the move frame, not before the pause has passed.
    std::string strAll = Read(2000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    th.join();
    EXPECT_EQ(strAll, "ff010008000009ff010000000001");
    EXPECT_GE(ms, 500);
}

TEST_F(PtyLine, ANewTextKeepsWhatTheLastOneWrote)
{
    // The far side reads late: the move's stop, written last, must still
    // arrive when the next text sets up the line.
    EXPECT_EQ(RunSerialCommand("baud=9600n81&cmd=ff010002200023&cmd=ff010000000001"), 1);
    EXPECT_EQ(RunSerialCommand("baud=9600n81&cmd=ff010040000041&cmd=ff010000000001"), 1);
    EXPECT_EQ(Read(), "ff010002200023ff010000000001ff010040000041ff010000000001");
}

TEST_F(PtyLine, OneTextAtATimeOnTheLine)
{
    // Another program holds the line: the text waits, then gives up.
    int fd = open(m_strLink.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunSerialCommand("baud=2400n81&cmd=01"), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, PTZ_LOCK_WAIT_MS);
    EXPECT_EQ(Read(100), "");
    // Once let go, a text runs.
    std::thread th([] { EXPECT_EQ(RunSerialCommand("baud=2400n81&cmd=02"), 1); });
    flock(fd, LOCK_UN);
    th.join();
    EXPECT_EQ(Read(), "02");
    close(fd);

    // Two texts at once never interleave their bytes.
    std::thread a([] { RunSerialCommand("baud=2400n81&cmd=aaaa&pause=300&cmd=aaaa"); });
    std::thread b([] { RunSerialCommand("baud=2400n81&cmd=bbbb&pause=300&cmd=bbbb"); });
    a.join();
    b.join();
    std::string s = Read();
    EXPECT_TRUE(s == "aaaaaaaabbbbbbbb" || s == "bbbbbbbbaaaaaaaa") << s;
}

TEST(PtzLineMissing, NoLineNoText)
{
    unlink((g_pEnv->m_strRoot + "/dev/ttyAMA1").c_str());
    EXPECT_EQ(send_SerialData("baud=2400n81&cmd=01"), -1);
}

} // namespace
