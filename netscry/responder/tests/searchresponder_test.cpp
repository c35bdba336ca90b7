// The responder's rules: which settings records are taken, which change
// nothing, which boot opens no window, and where answers go.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ini/inifile.h"
#include "searchresponder.h"

namespace {

// A configured device in a temporary directory: its files, its loaded Responder and the interface
// eth0. The interface and configuration hold the same address, so a test can upset one condition
// at a time.
struct Fixture {
    Responder r;
    ResponderIf itf;
    std::string strDir;
    Fixture()
    {
        char sz[] = "/tmp/responder.XXXXXX";
        strDir = mkdtemp(sz);
        r.strState = strDir + "/searchd.cfg";
        r.strCfg = strDir + "/radazed.cfg";
        FILE *f = fopen(r.strCfg.c_str(), "w");
        // Keys left out take the defaults of ResponderLoadCfg, such as HTTP port 80. The values
        // written here are the ones Req() repeats, so both must change together.
        fputs("[MAIN]\nAudioInType=0\nAudioInVol=40\n[NETWORK]\nMacAddr=00:00:5e:00:53:01\nIpAddr=192.0.2.10\n"
              "Netmask=255.255.255.0\nGateway=192.0.2.1\nAutoFetchIp=0\n[SERVER]\nListenPort=8554\n",
              f);
        fclose(f);
        ResponderLoadCfg(&r);
        r.bReady = true;
        itf.strName = "eth0";
        itf.nIndex = 2;
        itf.strIp = "192.0.2.10";
        itf.strMask = "255.255.255.0";
        itf.strBroadcast = "192.0.2.255";
    }
    ~Fixture()
    {
        // The files go first because rmdir() removes only an empty directory. Tests that never
        // write the state file just get a failed unlink.
        unlink(r.strState.c_str());
        unlink(r.strCfg.c_str());
        rmdir(strDir.c_str());
    }
    // A record for any command that names this device and asks for the values it already has. The
    // target MAC is in upper case while the configuration has lower case, so an answer shows which
    // of the two it carries.
    SearchRecord Req(int nCommand) const
    {
        SearchRecord q;
        SearchRecordInit(&q, nCommand);
        snprintf(q.szTargetMac, sizeof(q.szTargetMac), "00:00:5E:00:53:01");
        snprintf(q.szIp, sizeof(q.szIp), "192.0.2.10");
        snprintf(q.szMac, sizeof(q.szMac), "00:00:5e:00:53:01");
        snprintf(q.szNewIp, sizeof(q.szNewIp), "192.0.2.10");
        snprintf(q.szNewNetMask, sizeof(q.szNewNetMask), "255.255.255.0");
        snprintf(q.szNewGateWay, sizeof(q.szNewGateWay), "192.0.2.1");
        q.nSoftwareType = 1;
        q.nAudioInType = 0;
        q.nAudioInVol = 40;
        return q;
    }
};

} // namespace

TEST(Responder, RecordsThatChangeNothingAreTakenAsSuch)
{
    Fixture f;
    // Each row edits one field of an otherwise unchanged record. The lambdas capture nothing,
    // which lets them convert to plain function pointers.
    struct Case {
        int nCommand;
        void (*change)(SearchRecord *);
        int nUnchanged;
    } cases[] = {
        {SEARCH_CMD_SET_IP, [](SearchRecord *) {}, 1},
        {SEARCH_CMD_SET_IP, [](SearchRecord *q) { snprintf(q->szNewIp, sizeof(q->szNewIp), "192.0.2.11"); }, 0},
        {SEARCH_CMD_SET_IP, [](SearchRecord *q) { snprintf(q->szNewGateWay, sizeof(q->szNewGateWay), "192.0.2.2"); }, 0},
        {SEARCH_CMD_SET_MAC, [](SearchRecord *q) { snprintf(q->szMac, sizeof(q->szMac), "00:00:5E:00:53:01"); }, 1},
        {SEARCH_CMD_SET_MAC, [](SearchRecord *q) { snprintf(q->szMac, sizeof(q->szMac), "00:00:5e:00:53:02"); }, 0},
        {SEARCH_CMD_SET_AUDIO, [](SearchRecord *) {}, 1},
        {SEARCH_CMD_SET_AUDIO, [](SearchRecord *q) { q->nAudioInVol = 41; }, 0},
        {SEARCH_CMD_SET_AUDIO, [](SearchRecord *q) { q->nAudioInType = 1; }, 0},
        {SEARCH_CMD_SET_SOFTWARE_TYPE, [](SearchRecord *) {}, 1},
    };
    for (const Case &c : cases) {
        SearchRecord q = f.Req(c.nCommand);
        c.change(&q);
        EXPECT_EQ(c.nUnchanged, ResponderUnchanged(&f.r, q)) << c.nCommand << " " << q.szNewIp << " " << q.szMac;
    }
    // A device on DHCP: a fixed address is a change even when it is the same.
    f.r.cfg.nAutoFetchIp = 1;
    // Address, mask and gateway still match here; AutoFetchIp alone makes it a change.
    EXPECT_EQ(0, ResponderUnchanged(&f.r, f.Req(SEARCH_CMD_SET_IP)));
}

TEST(Responder, RefusalsSayWhyAndWhatKind)
{
    Fixture f;
    // Each row breaks one condition and keeps the rest valid, so the expected refusal can come
    // only from that check. pszWhy is a part of the reason, not the full text.
    struct Case {
        const char *pszWhat;
        void (*set)(Fixture *, SearchRecord *);
        int nRefusal;
        const char *pszWhy;
    } cases[] = {
        {"taken", [](Fixture *, SearchRecord *) {}, SEARCH_REFUSED_NONE, ""},
        {"software type 2", [](Fixture *, SearchRecord *q) { q->nSoftwareType = 2; }, SEARCH_REFUSED_VALUE,
         "this device runs Client software (type 1) only"},
        {"another IP", [](Fixture *, SearchRecord *q) { snprintf(q->szIp, sizeof(q->szIp), "192.0.2.66"); },
         SEARCH_REFUSED_VALUE, "it names IP 192.0.2.66"},
        {"records off", [](Fixture *p, SearchRecord *) { p->r.bAllowSettings = false; }, SEARCH_REFUSED_WINDOW,
         "AllowSettings=0"},
        {"record boot", [](Fixture *p, SearchRecord *) { p->r.bRecordBoot = true; }, SEARCH_REFUSED_WINDOW,
         "this boot was asked for by a settings record"},
        {"window over", [](Fixture *p, SearchRecord *) { p->r.nStartedS = 600; }, SEARCH_REFUSED_WINDOW,
         "outside the settings window"},
        {"starting", [](Fixture *p, SearchRecord *) { p->r.bReady = false; }, SEARCH_REFUSED_STARTING,
         "still starting"},
    };
    for (const Case &c : cases) {
        // A new fixture per row, because the setters change the Responder and would otherwise
        // carry over into later rows.
        Fixture g;
        SearchRecord q = g.Req(SEARCH_CMD_SET_SOFTWARE_TYPE);
        c.set(&g, &q);
        std::string strWhy;
        int nRefusal = -1;
        // One second into searchd's run. In the "window over" row the device had already run 600
        // s, which makes 601 s against a window of 600.
        int nOk = ResponderSettingsAllowed(&g.r, g.itf, q, g.r.uStartMs + 1000, &strWhy, &nRefusal);
        EXPECT_EQ(c.nRefusal == SEARCH_REFUSED_NONE, nOk == 1) << c.pszWhat;
        EXPECT_EQ(c.nRefusal, nRefusal) << c.pszWhat;
        // A taken record has an empty pszWhy, which is found in any text, so that row checks only
        // the result and the refusal kind.
        EXPECT_NE(std::string::npos, strWhy.find(c.pszWhy)) << c.pszWhat << ": " << strWhy;

        // The answer names the row the tool holds, and says it.
        SearchRecord ans;
        ASSERT_EQ(1, ResponderResult(&g.r, g.itf, q, nRefusal, strWhy.c_str(), &ans)) << c.pszWhat;
        uint8_t a[SEARCH_RECORD_SIZE];
        // Encoding and decoding the answer checks that status, refusal and reason survive in the
        // record's binary form, not just in the struct.
        ASSERT_EQ(1, SearchRecordEncode(&ans, a, nullptr)) << c.pszWhat;
        SearchRecord back;
        ASSERT_EQ(1, SearchRecordDecodeAnswer(a, sizeof(a), &back, nullptr)) << c.pszWhat;
        EXPECT_EQ(nOk ? SEARCH_STATUS_ANSWER : SEARCH_STATUS_REFUSED, back.nStatus) << c.pszWhat;
        EXPECT_EQ(nRefusal, back.nRefusal);
        // The reason field holds SR_REASON characters, so a longer reason is expected back cut to
        // that length.
        EXPECT_EQ(strWhy.substr(0, SR_REASON), back.szReason);
        // Upper case as in the request, not the lower case of the configuration: the target MAC is
        // echoed.
        EXPECT_STREQ("00:00:5E:00:53:01", back.szTargetMac);
        // Holds for the "software type 2" row too, because the answer gives the device's own type
        // and not the requested one.
        EXPECT_EQ(1, back.nSoftwareType);
    }
    // Command 2 never.
    std::string strWhy;
    int nRefusal = 0;
    // Command 2 is refused ahead of the IP and window checks, so the time passed, 0, has no
    // influence.
    EXPECT_EQ(0, ResponderSettingsAllowed(&f.r, f.itf, f.Req(SEARCH_CMD_SET_CAMERA), 0, &strWhy, &nRefusal));
}

TEST(Responder, TheBootARecordAskedForOpensNoWindowOnce)
{
    Fixture f;
    // The CR, LF and bracket try to start a new INI section from the text of the mark.
    ASSERT_EQ(1, ResponderMarkRecordBoot(&f.r, "command 11 from 192.0.2.66\r\n[X]"));
    Responder next;
    next.strState = f.r.strState;
    ResponderLoadState(&next);
    EXPECT_TRUE(next.bRecordBoot);
    // CR and LF each become one space, hence the two spaces before [X].
    EXPECT_EQ("command 11 from 192.0.2.66  [X]", next.strRecordBoot);
    EXPECT_EQ(0, ResponderWindowOpen(&next, next.uStartMs));
    // The boot after that one opens its window again.
    Responder after;
    // The same state file as before: loading it into next removed the key, so this boot finds no
    // mark.
    after.strState = f.r.strState;
    ResponderLoadState(&after);
    EXPECT_FALSE(after.bRecordBoot);
    EXPECT_EQ(1, ResponderWindowOpen(&after, after.uStartMs));
}

TEST(Responder, AnswersGoByBroadcastOnlyWhereUnicastCannotReach)
{
    Fixture f;
    EXPECT_EQ(0, ResponderAnswerByBroadcast(f.itf, "192.0.2.100", true));
    EXPECT_EQ(1, ResponderAnswerByBroadcast(f.itf, "10.1.2.100", true));
    EXPECT_EQ(0, ResponderAnswerByBroadcast(f.itf, "10.1.2.100", false)); // routed unicast: a route back
    // A copy that differs only in bLoopback, with the sender that was answered by broadcast on
    // eth0.
    ResponderIf lo = f.itf;
    lo.bLoopback = true;
    EXPECT_EQ(0, ResponderAnswerByBroadcast(lo, "10.1.2.100", true));
}
