// netscry-cli player commands (see cliplay.h).
#include "cliplay.h"

#include "liveview.h"
#include "upgrade.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "applog.h"
#include "mediaplayer.h"
#include "netshim.h"
#include "ptzproto.h"

namespace {

#define TEXT_CONNECT_FAIL "Connect IPCAM Fail!"

// The notifications the wrapper re-posts, for the main thread.
struct Inbox {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::pair<int, std::string>> q;
};

// The receiving end of Session::Attach; pCtx is the Session's inbox. The text is copied into the
// queue first and the block freed after, so this function owns lParam and the caller must not use
// it again.
int PostToInbox(void *pCtx, uintptr_t, unsigned int, intptr_t wParam, intptr_t lParam)
{
    Inbox *pIn = (Inbox *)pCtx;
    char *pszText = (char *)lParam;
    {
        // The lock covers only the queue; the free below runs outside it.
        std::lock_guard<std::mutex> g(pIn->lock);
        pIn->q.emplace_back((int)wParam, pszText);
        pIn->cv.notify_all();
    }
    free(pszText); // we are the receiver
    return 1;
}

// Waits up to nMs for the next notification. False on time out.
bool Next(Inbox *pIn, int nMs, std::pair<int, std::string> *pOut)
{
    std::unique_lock<std::mutex> g(pIn->lock);
    // The predicate is tested before sleeping, so a notification queued before this call is
    // returned at once, and a spurious wake-up does not end the wait.
    if (!pIn->cv.wait_for(g, std::chrono::milliseconds(nMs), [pIn] { return !pIn->q.empty(); }))
        return false;
    *pOut = pIn->q.front();
    pIn->q.pop_front();
    return true;
}

// The port stays text because Url and UpgradeJob take it as text.
struct Device {
    std::string strIp, strPort, strUser, strPassword;
};

// Fills *pDev from the options, or prints the reason and returns false; the commands turn that
// into exit status 2. On false *pDev may be partly filled.
bool DeviceArgs(const CliOptions &opt, const NetscrySettings &settings, Device *pDev)
{
    std::string strError;
    pDev->strIp = opt.Get("ip");
    pDev->strPort = opt.Get("port", "554");
    long nPort = 0;
    // A missing --ip arrives as an empty string and is refused here with the bad ones. nPort
    // serves only the range check, and CliNumber's own message gives way to one that covers both
    // options.
    if (!NetIsIPv4(pDev->strIp.c_str()) || !CliNumber(opt, "port", 554, 1, 65535, &nPort, &strError)) {
        fprintf(stderr, "netscry-cli: --ip must be an IPv4 address and --port a port\n");
        return false;
    }
    if (!CliLogin(opt, settings, &pDev->strUser, &pDev->strPassword, &strError)) {
        fprintf(stderr, "netscry-cli: %s\n", strError.c_str());
        return false;
    }
    return true;
}

std::string LastError(TMediaPlayer *p)
{
    // Starts empty, so the result is an empty string if the player writes nothing.
    char sz[512] = "";
    p->ExtCommand(PLAYER_EXT_LAST_ERROR, (intptr_t)sz, sizeof(sz));
    return sz;
}

// One player with the queue its notifications land in. The inbox is declared first, so it is
// destroyed after the player, which holds its address. Attach must succeed before the commands use
// the player.
struct Session {
    Inbox inbox;
    TMediaPlayer player{VistrelPlayerApi()};
    bool Attach()
    {
        PlayerVideoControl c;
        return player.Attach(c, 1, PLAYER_NOTIFY_MESSAGE, PostToInbox, &inbox);
    }
};

std::string Url(const Device &d, const std::string &strStream)
{
    return "ltsp://" + d.strIp + ":" + d.strPort + "/" + strStream;
}

// Plays until the state is connected (PLAY sent), printing each notification
// when bPrint. 1 connected; 0 ended first.
int WaitConnected(Session *s, bool bPrint, int nTimeoutMs, int nUntilCode)
{
    // nTimeoutMs bounds the whole wait, not each notification: with 30000 ms and 12000 gone, Next
    // gets 18000. A steady flow of other notifications therefore cannot stretch it.
    uint32_t uStart = NetTickMs();
    for (;;) {
        int nLeft = nTimeoutMs - NetTickDiff(NetTickMs(), uStart);
        std::pair<int, std::string> e;
        if (nLeft <= 0 || !Next(&s->inbox, nLeft, &e))
            return 0;
        if (bPrint)
            printf("0x%05X %s\n", e.first, e.second.c_str());
        // Flushed each round so that a reader on a pipe sees the notifications as they come.
        fflush(stdout);
        if (e.first == PLAYER_NOTIFY_STOPPED)
            return 0;
        if (e.first == nUntilCode)
            return 1;
    }
}

// As the live view does: the configuration first, whose login makes the
// device prove that it knows the password; only then the stream, whose Basic
// login sends the password itself. 1, or 0 with the message printed.
bool ProveDevice(Session *s, const Device &d)
{
    // Login and URL are set before the configuration is asked for, and callers must call this
    // before Play. The configuration itself is thrown away; only the success of the request
    // counts.
    s->player.Login(d.strUser.c_str(), d.strPassword.c_str());
    s->player.SetUrl(Url(d, "ch1-s1").c_str());
    std::vector<char> buf(PLAYER_CONFIG_BUFFER);
    if (s->player.ExtCommand(PLAYER_EXT_GET_CONFIG, (intptr_t)buf.data(), (intptr_t)buf.size()) != 1) {
        fprintf(stderr, "%s (%s)\n", TEXT_CONNECT_FAIL, LastError(&s->player).c_str());
        return false;
    }
    return true;
}

} // namespace

// Prints the device's configuration on standard output and errors on standard error, so the output
// can be redirected to a file. Like the other commands it returns 2 for bad arguments and 1 for a
// failure after them.
int CliGetCfg(const CliOptions &opt, const NetscrySettings &settings)
{
    Device d;
    if (!DeviceArgs(opt, settings, &d))
        return 2;
    Session s;
    if (!s.Attach())
        return 1;
    s.player.Login(d.strUser.c_str(), d.strPassword.c_str());
    s.player.SetUrl(Url(d, "ch1-s1").c_str());
    std::vector<char> buf(PLAYER_CONFIG_BUFFER);
    if (s.player.ExtCommand(PLAYER_EXT_GET_CONFIG, (intptr_t)buf.data(), (intptr_t)buf.size()) != 1) {
        fprintf(stderr, "%s (%s)\n", TEXT_CONNECT_FAIL, LastError(&s.player).c_str());
        return 1;
    }
    fputs(buf.data(), stdout);
    // Output is buffered, so a full disk may show only at the flush; its result decides the exit
    // status.
    return fflush(stdout) == 0 ? 0 : 1;
}

// Sends an INI text from --file, or from standard input without it. The login options are checked
// first, so a bad --ip fails before any input is read.
int CliSetCfg(const CliOptions &opt, const NetscrySettings &settings)
{
    Device d;
    if (!DeviceArgs(opt, settings, &d))
        return 2;
    std::string strText;
    if (opt.Has("file")) {
        FILE *f = fopen(opt.Get("file").c_str(), "rb");
        if (!f) {
            fprintf(stderr, "netscry-cli: cannot read %s\n", opt.Get("file").c_str());
            return 1;
        }
        char aBuf[4096];
        size_t n;
        while ((n = fread(aBuf, 1, sizeof(aBuf), f)) > 0)
            strText.append(aBuf, n);
        fclose(f);
    } else {
        strText.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    // The text goes to the player as a C string with length 0, so a NUL inside would cut it short
    // unnoticed. Empty input is refused rather than sent as a configuration.
    if (strText.empty() || strText.find('\0') != std::string::npos) {
        fprintf(stderr, "netscry-cli: setcfg needs an INI text\n");
        return 2;
    }
    Session s;
    if (!s.Attach())
        return 1;
    s.player.Login(d.strUser.c_str(), d.strPassword.c_str());
    s.player.SetUrl(Url(d, "ch1-s1").c_str());
    if (s.player.ExtCommand(PLAYER_EXT_SET_CONFIG, (intptr_t)strText.c_str(), 0) != 1) {
        fprintf(stderr, "%s (%s)\n", TEXT_CONNECT_FAIL, LastError(&s.player).c_str());
        return 1;
    }
    fprintf(stderr, "the device took the configuration\n");
    return 0;
}

// Plays for a limited time and reports what arrived. --seconds is used twice, first as the limit
// for reaching PLAYER_NOTIFY_PLAYING and then, from a fresh start, for gathering statistics, so a
// run can last about twice that.
int CliPlay(const CliOptions &opt, const NetscrySettings &settings)
{
    Device d;
    long nSeconds = 0;
    std::string strError;
    if (!DeviceArgs(opt, settings, &d))
        return 2;
    if (!CliNumber(opt, "seconds", 30, 1, 3600, &nSeconds, &strError)) {
        fprintf(stderr, "netscry-cli: %s\n", strError.c_str());
        return 2;
    }
    Session s;
    if (!s.Attach() || !ProveDevice(&s, d))
        return 1;
    // The stream is asked for only after ProveDevice; the || above stops at the first failure.
    if (!s.player.Play(Url(d, opt.Get("stream", "ch1-s1")).c_str())) {
        fprintf(stderr, "netscry-cli: the URL is not usable\n");
        return 1;
    }
    if (!WaitConnected(&s, true, (int)nSeconds * 1000, PLAYER_NOTIFY_PLAYING)) {
        fprintf(stderr, "netscry-cli: not playing: %s\n", LastError(&s.player).c_str());
        s.player.Stop();
        return 1;
    }
    // Rates need a second or two of stream.
    PlayerStatistics st = {};
    // The clock starts again here, so time spent connecting does not shorten the measurement.
    const uint32_t uStart = NetTickMs();
    while (NetTickDiff(NetTickMs(), uStart) < (int)nSeconds * 1000) {
        std::pair<int, std::string> e;
        // The 200 ms limit makes the loop look at the statistics about five times a second even
        // when no notification comes.
        if (Next(&s.inbox, 200, &e)) {
            printf("0x%05X %s\n", e.first, e.second.c_str());
            if (e.first == PLAYER_NOTIFY_STOPPED)
                break;
        }
        // Ends early once there is a bit rate, 10 frames and 2 seconds of stream. With --seconds 1
        // the outer limit always comes first.
        if (s.player.GetStatistics(&st) && st.uBitRate > 0 && st.uFrames >= 10 &&
            NetTickDiff(NetTickMs(), uStart) >= 2000)
            break;
    }
    int w = 0, h = 0;
    s.player.PictureSize(&w, &h);
    printf("size %dx%d\n", w, h);
    printf("picture %ux%u\n", st.uWidth, st.uHeight);
    printf("bitrate %u\n", st.uBitRate);
    // The rate is held in hundredths: 2505 prints as 25.05, and %02u keeps the zero.
    printf("framerate %u.%02u\n", st.uFrameRate100 / 100, st.uFrameRate100 % 100);
    printf("frames %u\n", st.uFrames);
    printf("section %s\n", s.player.SectionName().c_str());
    // A stream that connected but brought no frames counts as a failure, though the figures are
    // still printed.
    int nStatus = st.uFrames > 0 ? 0 : 1;
    // The snapshot is taken before Stop, while the player still has its stream. A failed write
    // turns a good run into status 1.
    if (opt.Has("frame") &&
        s.player.ExtCommand(PLAYER_EXT_SNAPSHOT, (intptr_t)opt.Get("frame").c_str(), 0) != 1) {
        fprintf(stderr, "netscry-cli: cannot write the picture to %s\n", opt.Get("frame").c_str());
        nStatus = 1;
    }
    fflush(stdout);
    s.player.Stop();
    return nStatus;
}

namespace {

// Looks for data/Protocol.dat in the program's folder, or under the current directory when that
// folder is not known.
bool LoadTable(const char *pszArgv0, PtzProtocolList *pList)
{
    std::string strFolder = AppProgramFolder(pszArgv0);
    std::string strPath = (strFolder.empty() ? std::string(".") : strFolder) + "/data/Protocol.dat";
    if (!LoadPtzProtocols(strPath.c_str(), pList)) {
        fprintf(stderr, "%s (%s)\n", PTZ_TABLE_MISSING_TEXT, strPath.c_str());
        return false;
    }
    return true;
}

// Reads the command and the serial settings; only --code is required. The defaults are speed 31,
// address 1 and 2400 baud.
bool PtzArgs(const CliOptions &opt, PtzSerialSettings *pSet, PtzCommandRecord *pCmd)
{
    long nCode = 0, nSpeed = 0, nAddress = 0, nBaud = 0;
    std::string strError;
    if (!opt.Has("code") || !CliNumber(opt, "code", 0, -128, 255, &nCode, &strError) ||
        !CliNumber(opt, "speed", 31, 0, 63, &nSpeed, &strError) ||
        !CliNumber(opt, "address", 1, 0, 255, &nAddress, &strError) ||
        !CliNumber(opt, "baud", 2400, 50, 230400, &nBaud, &strError)) {
        // strError is empty only when --code is missing, because the || chain then stops before
        // any CliNumber call.
        fprintf(stderr, "netscry-cli: %s\n", strError.empty() ? "--code is needed" : strError.c_str());
        return false;
    }
    pCmd->nCode = (int)nCode;
    pCmd->nSpeed = (int)nSpeed;
    pCmd->nAddress = (int)nAddress;
    pCmd->bRepeat = opt.Flag("repeat");
    pSet->nBaudrate = (int)nBaud;
    return true;
}

} // namespace

// Prints the command text without contacting a device, so no --ip or login is needed. It is built
// by the same PtzCommandText call CliPtz uses for its "sending" line.
int CliPtzCode(const CliOptions &opt, const char *pszArgv0)
{
    PtzProtocolList list;
    PtzSerialSettings set;
    PtzCommandRecord cmd;
    if (!LoadTable(pszArgv0, &list))
        return 1;
    if (!PtzArgs(opt, &set, &cmd))
        return 2;
    printf("%s\n", PtzCommandText(list, set, cmd).c_str());
    return 0;
}

// Sends one command over a running stream and waits for the answer. The table and the arguments
// are checked before connecting, so mistakes there never reach the device.
int CliPtz(const CliOptions &opt, const NetscrySettings &settings, const char *pszArgv0)
{
    PtzProtocolList list;
    PtzSerialSettings set;
    PtzCommandRecord cmd;
    Device d;
    if (!LoadTable(pszArgv0, &list))
        return 1;
    if (!PtzArgs(opt, &set, &cmd) || !DeviceArgs(opt, settings, &d))
        return 2;
    Session s;
    if (!s.Attach() || !ProveDevice(&s, d))
        return 1;
    // PLAYER_NOTIFY_BUFFERING is enough here, since a command needs the connection but no picture.
    // The notifications passed over on the way are not printed.
    if (!s.player.Play(Url(d, opt.Get("stream", "ch1-s1")).c_str()) ||
        !WaitConnected(&s, false, 30000, PLAYER_NOTIFY_BUFFERING)) {
        fprintf(stderr, "%s (%s)\n", TEXT_CONNECT_FAIL, LastError(&s.player).c_str());
        s.player.Stop();
        return 1;
    }
    std::string strText = PtzCommandText(list, set, cmd);
    fprintf(stderr, "sending %s\n", strText.c_str());
    if (!SendPtzCommand(list, set, cmd, &s.player)) {
        fprintf(stderr, "netscry-cli: the command was not sent (%s)\n", LastError(&s.player).c_str());
        s.player.Stop();
        return 1;
    }
    // The device's answer (relayed RESPOND) comes as a notification.
    int nStatus = 1;
    // The answer gets 30 seconds of its own, apart from those spent connecting.
    const uint32_t uStart = NetTickMs();
    for (;;) {
        int nLeft = 30000 - NetTickDiff(NetTickMs(), uStart);
        std::pair<int, std::string> e;
        if (nLeft <= 0 || !Next(&s.inbox, nLeft, &e)) {
            fprintf(stderr, "netscry-cli: no answer to toserial\n");
            break;
        }
        // The 20 characters compared are exactly the prefix, so answers to other commands are
        // passed over and the wait goes on.
        if (e.first == PLAYER_NOTIFY_ANSWER && e.second.compare(0, 20, "CAMCONTROL toserial:") == 0) {
            printf("%s\n", e.second.c_str());
            // Only code 600 is success: "CAMCONTROL toserial: 600 OK" gives 0, any other code
            // gives 1. The answer is printed either way.
            nStatus = e.second.find(": 600 ") != std::string::npos ? 0 : 1;
            break;
        }
        if (e.first == PLAYER_NOTIFY_STOPPED) {
            fprintf(stderr, "netscry-cli: the stream ended: %s\n", e.second.c_str());
            break;
        }
    }
    fflush(stdout);
    s.player.Stop();
    return nStatus;
}

// Hands the file and login to UpgradeRun and prints its result. Progress and errors go to standard
// error, so standard output carries only the final text.
int CliUpgrade(const CliOptions &opt, const NetscrySettings &settings)
{
    Device d;
    // words[0] is the command itself, so two words mean exactly one file name.
    if (opt.words.size() != 2) {
        fprintf(stderr, "netscry-cli: upgrade needs the firmware file\n");
        return 2;
    }
    if (!DeviceArgs(opt, settings, &d))
        return 2;
    Session s;
    if (!s.Attach())
        return 1;
    UpgradeJob job;
    job.strIp = d.strIp;
    job.strDataPort = d.strPort;
    job.strUser = d.strUser;
    job.strPassword = d.strPassword;
    job.strFile = opt.words[1];
    int nLast = -1;
    // Prints once per step of ten: after 19, 20 prints and 25 does not. The start value -1 divides
    // to 0, so nothing below 10 prints. nLast is held by reference and must outlive the job's
    // calls.
    job.pfnProgress = [&nLast](int nPercent) {
        if (nPercent / 10 != nLast / 10 || nPercent == 100)
            fprintf(stderr, "upload %d%%\n", nPercent);
        nLast = nPercent;
    };
    UpgradeResult r;
    UpgradeRun(&s.player, job, &r);
    if (r.nKind != UPGRADE_DONE) {
        if (r.strReason.empty())
            fprintf(stderr, "%s\n", r.strText.c_str());
        else
            fprintf(stderr, "%s (%s)\n", r.strText.c_str(), r.strReason.c_str());
        // Printed after the main message, as a line of its own, when the result carries cleanup
        // text.
        if (!r.strCleanup.empty())
            fprintf(stderr, "%s\n", r.strCleanup.c_str());
        return 1;
    }
    printf("%s\n", r.strText.c_str());
    return 0;
}

// Switches the relay and waits for the device to confirm, along the same path as CliPtz: prove,
// play, send, wait.
int CliRelay(const CliOptions &opt, const NetscrySettings &settings)
{
    Device d;
    // Anything but the exact lower-case words is refused, so a typing slip cannot be taken as
    // "off" further down.
    if (opt.words.size() != 2 || (opt.words[1] != "on" && opt.words[1] != "off")) {
        fprintf(stderr, "netscry-cli: relay needs on or off\n");
        return 2;
    }
    if (!DeviceArgs(opt, settings, &d))
        return 2;
    Session s;
    if (!s.Attach() || !ProveDevice(&s, d))
        return 1;
    if (!s.player.Play(Url(d, "ch1-s1").c_str()) || !WaitConnected(&s, false, 30000, PLAYER_NOTIFY_BUFFERING)) {
        fprintf(stderr, "%s (%s)\n", TEXT_CONNECT_FAIL, LastError(&s.player).c_str());
        s.player.Stop();
        return 1;
    }
    // This reports only whether the command was sent; whether the device carried it out is settled
    // by the answer awaited below.
    if (!LiveSetRelay(&s.player, opt.words[1] == "on" ? 1 : 0)) {
        fprintf(stderr, "netscry-cli: the command was not sent (%s)\n", LastError(&s.player).c_str());
        s.player.Stop();
        return 1;
    }
    // Stays 1 on a timeout or an ended stream, so only an answer with code 600 gives success.
    int nStatus = 1;
    const uint32_t uStart = NetTickMs();
    for (;;) {
        int nLeft = 30000 - NetTickDiff(NetTickMs(), uStart);
        std::pair<int, std::string> e;
        if (nLeft <= 0 || !Next(&s.inbox, nLeft, &e)) {
            fprintf(stderr, "netscry-cli: no answer to setiostate\n");
            break;
        }
        // The prefix is 22 characters long; the count must change along with the text.
        if (e.first == PLAYER_NOTIFY_ANSWER && e.second.compare(0, 22, "CAMCONTROL setiostate:") == 0) {
            printf("%s\n", e.second.c_str());
            nStatus = e.second.find(": 600 ") != std::string::npos ? 0 : 1;
            break;
        }
        if (e.first == PLAYER_NOTIFY_STOPPED) {
            fprintf(stderr, "netscry-cli: the stream ended: %s\n", e.second.c_str());
            break;
        }
    }
    fflush(stdout);
    s.player.Stop();
    return nStatus;
}
