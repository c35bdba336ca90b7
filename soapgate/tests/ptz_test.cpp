// PTZ command texts: Pelco-D frames and checksums, velocities and
// translations to frames and pauses, durations, preset tokens; and the quiet
// serial interpreter on a real pty at the line's device path.
#include "camera/ptzcmd.h"
#include "ini/inifile.h"
#include "ptz.h"
#include "soapH.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The text for one frame. With nPauseMs at -1 it holds that frame alone; a pause such as 500 adds
// the pause step and a stop frame to the same address.
std::string Text(int nBaud, int nAddr, PtzFrame f, int nPauseMs = -1)
{
    char sz[PTZ_TEXT_SIZE];
    EXPECT_EQ(PtzCommandString(sz, sizeof sz, PtzLine{nBaud, nAddr}, f, nPauseMs), 1);
    return sz;
}

// A frame is ff, address, 00, operation, two data bytes and a checksum, the sum of the five bytes
// after ff modulo 256. In the first row 03 + 00 + 02 + 1f + 00 = 24 hex. In the last row each
// value is cut to its low byte: 0x1FF becomes ff, 0x120 becomes 20 and -1 becomes ff, with 5d left
// of the sum 25d.
TEST(PtzText, FramesAndChecksums)
{
    struct Case {
        int nBaud, nAddr;
        PtzFrame f;
        int nPause;
        const char *pszWant;
    } cases[] = {
        {9600, 3, {PTZ_OP_RIGHT, 31, 0}, -1, "baud=9600n81&cmd=ff0300021f0024"},
        {2400, 100, {PTZ_OP_GOTO_PRESET, 0, 200}, -1, "baud=2400n81&cmd=ff64000700c833"},
        {2400, 1, {PTZ_OP_STOP, 0, 0}, -1, "baud=2400n81&cmd=ff010000000001"},
        {2400, 1, {PTZ_OP_SET_PRESET, 0, 34}, -1, "baud=2400n81&cmd=ff010003002226"},
        {2400, 1, {PTZ_OP_UP_LEFT, 10, 20}, 500, "baud=2400n81&cmd=ff01000c0a142b&pause=500&cmd=ff010000000001"},
        // The checksum wraps; every byte stays two digits; pauses are cut.
        {2400, 255, {PTZ_OP_ZOOM_OUT, 0, 0}, 25000, "baud=2400n81&cmd=ffff004000003f&pause=10000&cmd=ffff00000000ff"},
        {2400, 0x1FF, {0x120, 0x13F, -1}, -1, "baud=2400n81&cmd=ffff00203fff5d"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Text(c.nBaud, c.nAddr, c.f, c.nPause), c.pszWant);
    // The text needs 31 characters and its NUL, so 20 bytes must give 0 and not a shortened
    // command.
    char szSmall[20];
    EXPECT_EQ(PtzCommandString(szSmall, sizeof szSmall, PtzLine{2400, 1}, PtzFrame{0, 0, 0}, -1), 0);
}

// The result is 1 for a frame, 0 when both axes are zero and -1 for refused input. The signs
// choose the operation; the sizes become pan speed in the first data byte and tilt speed in the
// second. Fractions are cut: 0.5 * 63 = 31.5 gives 31 and 0.25 * 63 = 15.75 gives 15. NaN has a
// row of its own because it compares false with every limit.
TEST(PtzText, VelocitiesToFrames)
{
    // The generic space only: |v| <= 1, mapped so that the speed never falls
    // as |v| grows.
    struct Case {
        float x, y;
        int r, nOp, d1, d2;
    } cases[] = {
        {0.5f, 0, 1, PTZ_OP_RIGHT, 31, 0},
        {1.0f, 0, 1, PTZ_OP_RIGHT, 63, 0}, // the generic maximum is full speed
        {-1.0f, 0, 1, PTZ_OP_LEFT, 63, 0},
        {0.001f, 0, 1, PTZ_OP_RIGHT, 1, 0}, // never speed 0 for a move
        {0, 0.25f, 1, PTZ_OP_UP, 0, 15},
        {0, -0.5f, 1, PTZ_OP_DOWN, 0, 31},
        {-0.25f, 0.5f, 1, PTZ_OP_UP_LEFT, 15, 31},
        {0.25f, 0.5f, 1, PTZ_OP_UP_RIGHT, 15, 31},
        {0.25f, -0.5f, 1, PTZ_OP_DOWN_RIGHT, 15, 31},
        {-0.25f, -0.5f, 1, PTZ_OP_DOWN_LEFT, 15, 31},
        {0, 0, 0, 0, 0, 0},
        {1.5f, 0, -1, 0, 0, 0}, // no Pelco-D speeds in the generic space
        {10, 20, -1, 0, 0, 0},
        {0, -63, -1, 0, 0, 0},
        {__builtin_nanf(""), 0, -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        PtzFrame f{-1, -1, -1};
        ASSERT_EQ(PtzVelocityFrame(c.x, c.y, &f), c.r) << c.x << "," << c.y;
        // Only a result of 1 promises a filled frame, so the fields are not looked at otherwise.
        if (c.r == 1) {
            EXPECT_EQ(f.nOp, c.nOp) << c.x << "," << c.y;
            EXPECT_EQ(f.nData1, c.d1) << c.x << "," << c.y;
            EXPECT_EQ(f.nData2, c.d2) << c.x << "," << c.y;
        }
    }
    // Walks the whole range in steps of 0.001. Neighbouring inputs may share a speed, since 1000
    // steps fall on 63 speeds, but none may drop below the one before.
    int nLast = 0;
    for (int i = 1; i <= 1000; i++) {
        const int n = PtzVelocitySpeed(i / 1000.0f);
        ASSERT_GE(n, nLast) << i;
        nLast = n;
    }
    EXPECT_EQ(nLast, 63);
    // Unlike a velocity, a speed has no direction, so negative values are refused, and 0 stays 0.
    for (float s : {0.0f, 0.5f, 1.0f, -0.1f, 1.01f})
        EXPECT_EQ(PtzSpeedByte(s), s < 0 || s > 1 ? -1 : s == 0 ? 0 : s == 1 ? 63 : 31) << s;
}

// One frame moves both axes and has a single pause, so the longer of the two times counts. For x =
// 0.5 and y = 0.5 at speeds 63 and 21, pan takes 3000 ms and tilt 1500 * 63 / 21 = 4500 ms, hence
// 4500. At speed 31, 3000 * 63 / 31 is cut to 6096. The 378000 of the slowest row shows that no
// upper limit is applied at this stage.
TEST(PtzText, TranslationsToFramesAndPauses)
{
    // x of 1 is 180 degrees of pan, y of 1 the 45 degrees of tilt; a turn
    // takes 12 s at full speed, 90 degrees of tilt 6 s; slower speeds
    // stretch the pause by 63 / speed.
    struct Case {
        float x, y;
        int ps, ts;
        int r, nOp, d1, d2, nPause;
    } cases[] = {
        {-0.5f, 0, 63, 63, 1, PTZ_OP_LEFT, 63, 0, 3000},
        {0.5f, 1, 63, 63, 1, PTZ_OP_UP_RIGHT, 63, 63, 3000},
        {0, -1, 63, 63, 1, PTZ_OP_DOWN, 0, 63, 3000},
        {1, 0, 63, 63, 1, PTZ_OP_RIGHT, 63, 0, 6000},
        {-0.25f, 0.5f, 63, 63, 1, PTZ_OP_UP_LEFT, 63, 63, 1500},
        {0.5f, 0, 31, 31, 1, PTZ_OP_RIGHT, 31, 0, 6096},
        {0.5f, 0.5f, 63, 21, 1, PTZ_OP_UP_RIGHT, 63, 21, 4500},
        {1, 0, 1, 1, 1, PTZ_OP_RIGHT, 1, 0, 378000},
        {0, 0, 63, 63, 0, 0, 0, 0, 0}, // nothing to move: nothing is sent
        {1.01f, 0, 63, 63, -1, 0, 0, 0, 0},
        {0, -1.5f, 63, 63, -1, 0, 0, 0, 0},
        {__builtin_nanf(""), 0, 63, 63, -1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        PtzFrame f{-1, -1, -1};
        int nPause = -1;
        ASSERT_EQ(PtzTranslationFrame(c.x, c.y, c.ps, c.ts, &f, &nPause), c.r) << c.x << "," << c.y;
        if (c.r == 1) {
            EXPECT_EQ(f.nOp, c.nOp) << c.x << "," << c.y;
            EXPECT_EQ(f.nData1, c.d1) << c.x << "," << c.y;
            EXPECT_EQ(f.nData2, c.d2) << c.x << "," << c.y;
            EXPECT_EQ(nPause, c.nPause) << c.x << "," << c.y << " speed " << c.ps;
        }
    }
}

// Units must come in falling order, so "PT1S1M" fails, and only seconds may carry a fraction, so
// "PT1.5M" fails. Blanks around the text are accepted, a sign is not.
TEST(PtzText, DurationsBothWays)
{
    struct Case {
        const char *psz;
        int r, nMs;
    } cases[] = {
        {"PT1S", 1, 1000},     {"PT0.5S", 1, 500},  {"PT1M", 1, 60000},      {"PT1M30.25S", 1, 90250},
        {"P1DT1S", 1, 86401000}, {" PT2S ", 1, 2000}, {"PT0S", 1, 0},        {"P1Y", 1, 600000},
        {"PT", 0, 0},          {"P", 0, 0},         {"-PT1S", 0, 0},         {"PT1", 0, 0},
        {"1S", 0, 0},          {"PT1S1M", 0, 0},    {"PT1.5M", 0, 0},        {"PTxS", 0, 0},
        {"PT1SX", 0, 0},       {"", 0, 0},
    };
    for (const Case &c : cases) {
        int n = -1;
        ASSERT_EQ(PtzDurationMs(c.psz, 600000, &n), c.r) << c.psz;
        if (c.r) {
            // A duration above the limit is cut to it and still succeeds: "P1DT1S" is 86401000 ms
            // but reads as 600000.
            EXPECT_EQ(n, c.nMs > 600000 ? 600000 : c.nMs) << c.psz;
        }
    }
    int n = 0;
    EXPECT_EQ(PtzDurationMs(nullptr, 1, &n), 0);
    // Each text is parsed back to prove that both directions agree. 768000 ms is 12 minutes and 48
    // seconds; a negative time is written as zero and therefore returns as 0.
    struct Out {
        int nMs;
        const char *psz;
    } outs[] = {{1000, "PT1S"}, {0, "PT0S"}, {500, "PT0.5S"}, {768000, "PT12M48S"}, {60000, "PT1M"}, {-4, "PT0S"},
                {1250, "PT1.25S"}};
    for (const Out &o : outs) {
        char sz[32];
        PtzDurationText(o.nMs, sz, sizeof sz);
        EXPECT_STREQ(sz, o.psz);
        int nBack = -1;
        // The limit lies above the largest row, 768000, so that no value is cut on its way back.
        EXPECT_EQ(PtzDurationMs(sz, 1000000, &nBack), 1);
        EXPECT_EQ(nBack, o.nMs < 0 ? 0 : o.nMs);
    }
}

// Valid numbers are 1 to 255, which leaves 0 free to mean "not a preset". Leading zeros, signs and
// blanks are refused, so each preset has exactly one spelling. PTZTimeout, a key of the PTZ
// section, must not read as a preset either.
TEST(PtzText, PresetTokens)
{
    struct Case {
        const char *psz;
        int n;
    } cases[] = {{"Preset1", 1},    {"Preset255", 255}, {"Preset34", 34}, {"Preset0", 0},    {"Preset256", 0},
                 {"Preset01", 0},   {"Preset+1", 0},    {"Preset-1", 0},  {"Preset", 0},     {"PTZTimeout", 0},
                 {"Baud", 0},       {"Adress", 0},      {"preset1", 0},   {"Preset1x", 0},   {"Preset1000", 0},
                 {"Preset 1", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(PtzPresetNumber(c.psz), c.n) << c.psz;
    EXPECT_EQ(PtzPresetNumber(nullptr), 0);
}

// ---- the interpreter on a pty linked as the device's PTZ line ----

struct RootEnv : public ::testing::Environment {
    std::string m_strRoot;
    // Runs while globals are initialised, before any test, so DEVICE_ROOT is already set when the
    // first device path is resolved.
    RootEnv()
    {
        std::string t = (fs::temp_directory_path() / "ptzline-XXXXXX").string();
        // mkdtemp writes the final name over the X's, which is why it gets the string's own
        // buffer.
        m_strRoot = mkdtemp(&t[0]) ? t : "";
        setenv("DEVICE_ROOT", m_strRoot.c_str(), 1);
        fs::create_directories(m_strRoot + "/dev");
    }
    void TearDown() override
    {
        std::error_code ec;
        // With an error_code the removal reports trouble there instead of throwing out of the
        // teardown.
        fs::remove_all(m_strRoot, ec);
    }
};
// googletest takes ownership of the environment and deletes it after the run; the pointer here
// only borrows it.
RootEnv *const g_pEnv = static_cast<RootEnv *>(::testing::AddGlobalTestEnvironment(new RootEnv));

// A configuration file under the device root; its device path.
const char *WriteCfg(const char *pszText)
{
    // Every call overwrites the same file, so a test loads one configuration before it writes the
    // next.
    FILE *f = fopen((g_pEnv->m_strRoot + "/cfg.ini").c_str(), "w");
    if (f) {
        fputs(pszText, f);
        fclose(f);
    }
    return "/cfg.ini";
}

// The configuration a profile carries, from the PTZ keys as they stand: in
// the generic spaces the node offers (limits stored in degrees).
TEST(PtzConfig, BuiltFromTheKeys)
{
    struct soap soap;
    soap_init(&soap);
    // NumProgChns=3 is what UseCount reports below. The pan and tilt limits are stored as maximum
    // before minimum, pan first.
    ProfileHandle *h = ProfileInit(WriteCfg("[MAIN]\nNumProgChns=3\n[PROG_CHN0]\n[PROG_CHN1]\n[PROG_CHN2]\n"
                   "[PTZ]\nName=Dome7\nPTZTimeout=2500\nPanTiltSpeedXY=0.5,0.25\n"
                   "PanTiltLimits=90.0,-180.0,45.0,-9.0\nZoomLimits=30,2\n[PTZNODE1]\nName=n\n"));
    ASSERT_NE(h, nullptr);
    ns2__PTZConfiguration *c = BuildPtzConfiguration(&soap, h);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->Name, "Dome7");
    EXPECT_STREQ(c->token, "PTZ");
    EXPECT_STREQ(c->NodeToken, "PTZNODE1");
    EXPECT_EQ(c->UseCount, 3); // every profile carries it
    EXPECT_STREQ(c->DefaultPTZTimeout, "PT2.5S");
    EXPECT_STREQ(c->DefaultContinuousPanTiltVelocitySpace, "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace");
    EXPECT_STREQ(c->DefaultRelativeZoomTranslationSpace, "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace");
    EXPECT_EQ(c->DefaultAbsolutePantTiltPositionSpace, nullptr);
    EXPECT_EQ(c->DefaultPTZSpeed->PanTilt->x, 0.5f);
    EXPECT_EQ(c->DefaultPTZSpeed->PanTilt->y, 0.25f);
    EXPECT_STREQ(c->DefaultPTZSpeed->PanTilt->space, "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace");
    EXPECT_EQ(c->DefaultPTZSpeed->Zoom, nullptr);
    const ns2__Space2DDescription *r = c->PanTiltLimits->Range;
    EXPECT_STREQ(r->URI, "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace");
    // Degrees become shares of the generic space, pan divided by 180 and tilt by 45: -180 gives
    // -1, 90 gives 0.5, -9 gives -0.2 and 45 gives 1.
    EXPECT_EQ(r->XRange->Min, -1.0f);
    EXPECT_EQ(r->XRange->Max, 0.5f);
    EXPECT_EQ(r->YRange->Min, -0.2f);
    EXPECT_EQ(r->YRange->Max, 1.0f);
    EXPECT_EQ(c->ZoomLimits, nullptr); // no absolute zoom: no zoom limits
    ProfileUninit(h);

    // Defaults; keys that do not parse read as the defaults; a Pelco-D speed
    // of older settings reads as its generic share.
    h = ProfileInit(WriteCfg("[PTZ]\nPanTiltSpeedXY=fast\nPanTiltLimits=wide\nPTZTimeout=5\n[PTZNODE1]\nName=Other\n"));
    ASSERT_NE(h, nullptr);
    c = BuildPtzConfiguration(&soap, h);
    ASSERT_NE(c, nullptr);
    // The PTZ section has no Name here. The fallback is a fixed text and not the node's Name,
    // "Other".
    EXPECT_STREQ(c->Name, "DOM");
    EXPECT_EQ(c->UseCount, 1);
    // The stored timeout is in milliseconds, and one as short as 5 comes out as 100 ms.
    EXPECT_STREQ(c->DefaultPTZTimeout, "PT0.1S");
    EXPECT_EQ(c->DefaultPTZSpeed->PanTilt->x, 1.0f);
    EXPECT_EQ(c->PanTiltLimits->Range->XRange->Max, 1.0f);
    EXPECT_EQ(c->PanTiltLimits->Range->YRange->Min, -1.0f);
    ProfileUninit(h);
    h = ProfileInit(WriteCfg("[PTZ]\nPanTiltSpeedXY=63,21\n"));
    ASSERT_NE(h, nullptr);
    c = BuildPtzConfiguration(&soap, h);
    EXPECT_EQ(c->DefaultPTZSpeed->PanTilt->x, 1.0f);
    // 21 of 63 is a third, which a float cannot hold exactly, hence the tolerance.
    EXPECT_NEAR(c->DefaultPTZSpeed->PanTilt->y, 1.0f / 3, 1e-6);
    ProfileUninit(h);
    // gSOAP's order of release: soap_destroy for C++ objects, soap_end for other managed data,
    // soap_done for the context itself. Nothing taken from the context may be used afterwards.
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
}

// Puts a pseudo terminal in place of the serial line: the code under test opens the slave through
// the link /dev/ttyAMA1, and the tests read at the master what it sent. The fixture keeps its own
// slave descriptor open, so the terminal and its settings outlast each open and close by the
// tested code.
class PtzLinePty : public ::testing::Test {
protected:
    int m_fdMaster = -1, m_fdSlave = -1;
    std::string m_strLink;
    void SetUp() override
    {
        char szName[128];
        ASSERT_EQ(openpty(&m_fdMaster, &m_fdSlave, szName, nullptr, nullptr), 0);
        m_strLink = g_pEnv->m_strRoot + "/dev/ttyAMA1";
        // A link left by an earlier run of the fixture would make symlink fail.
        unlink(m_strLink.c_str());
        ASSERT_EQ(symlink(szName, m_strLink.c_str()), 0);
    }
    void TearDown() override
    {
        unlink(m_strLink.c_str());
        close(m_fdSlave);
        close(m_fdMaster);
    }
    // What arrives (hex), with the arrival time of each chunk, until nWant
    // bytes are there or nothing has come for nQuietMs.
    std::string Read(int nQuietMs = 300, std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> *pAt = nullptr,
                     size_t nWant = 0)
    {
        std::string s;
        // s holds two hex digits per byte, hence 2 * nWant. With nWant at 0 only silence or an
        // error ends the loop.
        while (!nWant || s.size() < 2 * nWant) {
            struct pollfd p = {m_fdMaster, POLLIN, 0};
            if (poll(&p, 1, nQuietMs) <= 0)
                break;
            unsigned char a[512];
            ssize_t n = read(m_fdMaster, a, sizeof a);
            if (n <= 0)
                break;
            // Taken before the chunk is appended, so the offset is that of the chunk's first byte.
            if (pAt)
                pAt->push_back({s.size() / 2, std::chrono::steady_clock::now()});
            for (ssize_t i = 0; i < n; i++) {
                char sz[3];
                snprintf(sz, sizeof sz, "%02x", a[i]);
                s += sz;
            }
        }
        return s;
    }
    // Line settings belong to the terminal and not to a descriptor, so the slave held here shows
    // what the tested code set through its own.
    speed_t Speed()
    {
        struct termios tio;
        tcgetattr(m_fdSlave, &tio);
        return cfgetospeed(&tio);
    }
};

// The rows share one terminal and depend on their order: the unknown rate 1800 expects the 9600 of
// the row before, and so do the two refused texts at the end. A step with bad hex, or with 258
// digits, is skipped and the next still goes out, while 256 digits pass whole. An unknown step
// such as "stop" ends the text, so 06 is not sent.
TEST_F(PtzLinePty, TextsTable)
{
    struct Case {
        std::string strText;
        int r;
        std::string strBytes;
        speed_t nSpeed; // after the text
    } cases[] = {
        {"baud=2400n81&cmd=ff010000000001", 1, "ff010000000001", B2400},
        {"baud=9600n81&cmd=0xff01", 1, "ff01", B9600},
        {"baud=1800n81&cmd=ff01", 1, "ff01", B9600}, // an unknown rate leaves the line as it was
        {"baud=2400n81&cmd=fg&cmd=02", 1, "02", B2400},
        {"baud=4800n81&cmd=" + std::string(258, 'a') + "&cmd=03", 1, "03", B4800},
        {"baud=4800n81&cmd=" + std::string(256, 'b'), 1, std::string(256, 'b'), B4800},
        {"ptzcmd&baud=19200n81&cmd=04", 1, "04", B19200},
        {"baud=2400", 1, "", B2400}, // no format letters and no steps: only the rate
        {"baud=9600n81&cmd=05&stop&cmd=06", 1, "05", B9600},
        {"cmd=ff010000000001", -1, "", B9600},
        {"", -1, "", B9600},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RunSerialCommand(c.strText.c_str()), c.r) << c.strText;
        // Reading until silence also empties the line for the next row. Refused texts should send
        // nothing, so a shorter wait is enough.
        EXPECT_EQ(Read(c.r == 1 ? 300 : 100), c.strBytes) << c.strText;
        EXPECT_EQ(Speed(), c.nSpeed) << c.strText;
    }
}

TEST_F(PtzLinePty, PauseComesBetweenTheFrames)
{
    // The pause is taken where it is made: the stop frame cannot arrive
    // before the text started plus its pause (a late reader only adds to it).
    const auto tSent = std::chrono::steady_clock::now();
    // The command runs in a thread of its own so that this one can note arrival times while the
    // pause is still going on.
    std::thread th([] {
        EXPECT_EQ(RunSerialCommand("baud=2400n81&cmd=ff01000400200025&pause=500&cmd=ff010000000001"), 1);
    });
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> at;
    // The wait ends as soon as all 8 + 7 bytes are there; the 20 seconds only matter on a very
    // slow machine.
    std::string s = Read(20000, &at, 15); // an 8-byte step, then the stop frame
    th.join();
    ASSERT_EQ(s, "ff01000400200025ff010000000001");
    // Finds the chunk that holds byte 8, the first of the stop frame: the last one starting at
    // offset 8 or earlier. With chunks at 0, 8 and 11 it is the second; if everything came in one
    // read, it is that one.
    auto tStop = at.back().second;
    for (auto &a : at)
        if (a.first <= 8)
            tStop = a.second;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(tStop - tSent).count(), 500);
}

TEST_F(PtzLinePty, LineHelpers)
{
    int fd = OpenSerialPort("/dev/ttyAMA1");
    ASSERT_GE(fd, 0);
    // The descriptor must be in blocking mode, so that a write waits for room instead of failing
    // with EAGAIN.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    for (int r : {50, 1200, 2400, 9600, 115200, 230400})
        EXPECT_EQ(SetSerialSpeed(fd, r), 1) << r;
    // Refused rates must leave the line alone: the speed check that follows still expects 230400,
    // the last rate accepted.
    for (int r : {0, 1800, 14400, -1})
        EXPECT_EQ(SetSerialSpeed(fd, r), 0) << r;
    EXPECT_EQ(Speed(), (speed_t)B230400);
    EXPECT_EQ(SetSerialFormat(fd, 'N', 8, 1), 1);
    EXPECT_EQ(SetSerialFormat(fd, 'n', 8, 2), 1);
    EXPECT_EQ(SetSerialFormat(fd, 'x', 8, 1), 0);
    EXPECT_EQ(SetSerialFormat(fd, 'n', 9, 1), 0);
    EXPECT_EQ(SetSerialFormat(fd, 'n', 8, 3), 0);
    SetSerialRawMode(fd);
    struct termios tio;
    tcgetattr(m_fdSlave, &tio);
    // Without these flags bytes are not gathered into lines, echoed or turned into signals, any of
    // which would disturb binary frames.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(WriteSerialHex(fd, "0XFF01"), 2);
    // An odd number of digits is read as if a zero stood in front: "abc" goes out as 0a bc, which
    // the combined read below confirms.
    EXPECT_EQ(WriteSerialHex(fd, "abc"), 2);
    EXPECT_EQ(WriteSerialHex(fd, "zz"), -1);
    EXPECT_EQ(WriteSerialHex(fd, ""), 0);
    EXPECT_EQ(Read(), "ff010abc");
    close(fd);
    unsigned char a[4];
    EXPECT_EQ(HexTextToBytes(a, 4, "A1b2"), 2);
    EXPECT_EQ(a[0], 0xA1);
    EXPECT_EQ(a[1], 0xB2);
    // Five bytes do not fit into four, and the call fails instead of filling what it can.
    EXPECT_EQ(HexTextToBytes(a, 4, "0102030405"), -1);
    EXPECT_EQ(HexTextToBytes(a, 4, "1 2"), -1);
}

TEST(PtzLineMissing, NoLineIsAFailure)
{
    // Removes a link that an earlier test may have left, so that opening the line must fail. The
    // text itself is well formed, so the -1 can only come from the missing line.
    unlink((g_pEnv->m_strRoot + "/dev/ttyAMA1").c_str());
    EXPECT_EQ(RunSerialCommand("baud=2400n81&cmd=01"), -1);
}

} // namespace
