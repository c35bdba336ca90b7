/*
 * Checks the pusher's command-line handlers by their exact output, and the start of the command
 * line from a configuration file. Cmd turns a typed line into an argument vector, calls one
 * handler directly and returns its text, so the motion-detection and UPnP tests need no
 * connection. The area handlers work on the one shared motion-detection context: the MdAreas
 * fixture puts its own records there and must put the old contents back, since NoRecordsYet
 * expects an empty context. The StartCli tests write a temporary configuration file for each case,
 * and the last one feeds input straight into a session to see which commands were registered.
 */
#include "control/pushcli.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "hi_md.h"
#include "media/mdosd.h"

namespace {

// openssl passwd -6 -salt abcdefgh secret
const char kHash[] =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

// Runs a handler on words split at blanks; its output.
std::string Cmd(int (*pfn)(int, char **, char *), const std::string &strLine, int *pnResult = nullptr)
{
    // Every blank ends a word, so two blanks in a row give an empty argument, while one trailing
    // blank adds none. The pointers in vArgv are taken only after vWords has stopped growing, as a
    // reallocation would leave them dangling. The output buffer starts zeroed, so a handler that
    // writes nothing yields an empty string.
    std::vector<std::string> vWords;
    size_t i = 0;
    while (i < strLine.size()) {
        const size_t j = strLine.find(' ', i);
        vWords.push_back(strLine.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    std::vector<char *> vArgv;
    for (std::string &s : vWords)
        vArgv.push_back(&s[0]);
    std::vector<char> vOut(CLI_BUF_SIZE, 0);
    const int r = pfn((int)vArgv.size(), vArgv.data(), vOut.data());
    if (pnResult)
        *pnResult = r;
    return std::string(vOut.data());
}

MD_AREA_S Area(int nId, int nX, int nY, int nW, int nH, int nThreshold)
{
    // Cleared first, so that members not set here are zero rather than stack contents.
    MD_AREA_S a;
    memset(&a, 0, sizeof a);
    a.area_id = nId;
    a.threshold = nThreshold;
    a.x = nX;
    a.y = nY;
    a.width = nW;
    a.height = nH;
    return a;
}

// Two programs' records as the motion-detection set-up leaves them: encoder
// channels 0 (areas 0 and 3) and 1 (area 1); restored afterwards.
class MdAreas : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole context is copied before it is changed, because chn_info will point into this
        // fixture object; TearDown must put the copy back before the object is gone.
        MD_CTX_S *pCtx = MdGetContext();
        m_Saved = *pCtx;
        memset(m_aChn, 0, sizeof m_aChn);
        m_aChn[0].venc_chn = 0;
        // The frame size is what the range cases of SetMdArea are measured against: an area must
        // end within 704 for this channel.
        m_aChn[0].width = 704;
        m_aChn[0].height = 576;
        m_aChn[1].venc_chn = 1;
        m_aChn[1].width = 352;
        m_aChn[1].height = 288;
        MD_AREA_S a0 = Area(0, 10, 20, 100, 50, 65), a3 = Area(3, 300, 200, 64, 32, 20), a1 = Area(1, 0, 0, 8, 8, 90);
        ASSERT_EQ(md_add_area_to_chn(&m_aChn[0], &a0), 0);
        ASSERT_EQ(md_add_area_to_chn(&m_aChn[0], &a3), 0);
        ASSERT_EQ(md_add_area_to_chn(&m_aChn[1], &a1), 0);
        pCtx->chn_num = 2;
        pCtx->chn_info = m_aChn;
        // Marks detection as running, so that TearDown can tell whether a command that changed the
        // areas left it switched off.
        pCtx->running = 1;
    }
    void TearDown() override
    {
        EXPECT_EQ(MdGetContext()->running, 1); // set again after every change
        *MdGetContext() = m_Saved;
    }
    MD_CTX_S m_Saved;
    MD_CHN_INFO_S m_aChn[2];
};

TEST(PushCliMd, NoRecordsYet)
{
    // A precondition, not a result: the replies below hold only while no channel has a record.
    ASSERT_EQ(MdGetContext()->chn_num, 0);
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea"), "NOT found md area for all channels\n");
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea 0"), "NOT found md area for channel = 0\n");
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea 0 3"), "NOT found md area for all channel = 0, area id = 3\n");
    const std::string strUsage =
        "SetMdArea {add | del | modify} ChnID AreaID [X Y Width Height Threshold FrameCountNum]\n";
    // SetMdArea prints its usage before any result, so the expected texts of this handler begin
    // with it, even where the change succeeds.
    EXPECT_EQ(Cmd(CliSetMdArea, "SetMdArea add 0 3 1 2 3 4 50 5"),
              strUsage + "NOT found md area for channel = 0, area id = 3\n");
}

TEST_F(MdAreas, GetForms)
{
    // The full list pads the channel and area ids to two digits, while a query with a channel pads
    // them to three; the coordinates and threshold have three in both. Areas come in the order
    // they were added.
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea"),
              "chn = 00, area id = 00, area = {010, 020, 100, 050}, threshold = 065\r\n"
              "chn = 00, area id = 03, area = {300, 200, 064, 032}, threshold = 020\r\n"
              "chn = 01, area id = 01, area = {000, 000, 008, 008}, threshold = 090\r\n");
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea 1"),
              "chn = 001, area id = 001, area = {000, 000, 008, 008}, threshold = 090\r\n");
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea 0 3"),
              "chn = 000, area id = 003, area = {300, 200, 064, 032}, threshold = 020\r\n");
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea 2"), "NOT found md area for channel = 2\n");
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea 1 3"), "NOT found md area for all channel = 1, area id = 3\n");
    // Numbers must be whole and in range: "1x", -1 and 99999 get the usage, whereas channel 2
    // above is a valid number that merely has no record and is reported as not found.
    for (const char *psz : {"GetMdArea x", "GetMdArea 0 1 2", "GetMdArea -1", "GetMdArea 0 1x", "GetMdArea 99999"})
        EXPECT_EQ(Cmd(CliGetMdArea, psz), "GetMdArea [ChnID] [AreaID]\n") << psz;
}

TEST_F(MdAreas, SetChangesTheLibrarysAreas)
{
    const std::string strUsage =
        "SetMdArea {add | del | modify} ChnID AreaID [X Y Width Height Threshold FrameCountNum]\n";
    struct Case {
        const char *pszLine;
        std::string strOut;
    };
    // The lines run in this order on the same records, so moving one can change the others'
    // output: the second "del 1 1" finds nothing because the first removed the area. "ADD" shows
    // that the verb's case does not matter. Area id 5 is unused in channel 0, so the range cases
    // cannot be refused as duplicates; 700 + 10 = 710, for example, is past the width of 704.
    const Case cases[] = {
        {"SetMdArea add 0 3 1 2 3 4 50 5", strUsage + "Duplicated area found, will NOT add this area\n"},
        {"SetMdArea ADD 0 4 1 2 30 40 50 5",
         strUsage + "Added an area for MD detecting, area = {001, 002, 030, 040}, threshold = 50\n"},
        {"SetMdArea modify 0 3 5 6 70 80 15 5",
         strUsage + "Modified an area for MD detecting, new area = {005, 006, 070, 080}, threshold = 15\n"},
        {"SetMdArea del 1 1", strUsage + "Removed an area for MD detecting\n"},
        {"SetMdArea del 1 1", strUsage + "NOT found md area for channel = 1, area id = 1\n"},
        {"SetMdArea modify 5 0 1 2 3 4 5 6", strUsage + "NOT found md area for channel = 5, area id = 0\n"},
        {"SetMdArea add 7 0 1 2 3 4 5 6", strUsage + "NOT found md area for channel = 7, area id = 0\n"},
        // Usage only: too few words, another verb, numbers out of range.
        {"SetMdArea add 0 5 1 2 3 4 5", strUsage},
        {"SetMdArea move 0 3", strUsage},
        {"SetMdArea del 0", strUsage},
        {"SetMdArea add 0 5 700 0 10 10 50 5", strUsage},  // x + width past 704
        {"SetMdArea add 0 5 0 0 0 10 50 5", strUsage},     // no width
        {"SetMdArea add 0 5 0 0 10 10 101 5", strUsage},   // threshold above 100
        {"SetMdArea add 0 16 0 0 10 10 50 5", strUsage},   // area id past the library's 16
        {"SetMdArea add 0 5 -1 0 10 10 50 5", strUsage},
        {"SetMdArea add 0 5 a 0 10 10 50 5", strUsage},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Cmd(CliSetMdArea, c.pszLine), c.strOut) << c.pszLine;
    // Reads the outcome back through the other handler. Area 3 now follows the newly added 4, so a
    // modified area moves to the end of its channel's list; channel 1 lost its only area and has
    // no line. The refused lines left no trace.
    EXPECT_EQ(Cmd(CliGetMdArea, "GetMdArea"),
              "chn = 00, area id = 00, area = {010, 020, 100, 050}, threshold = 065\r\n"
              "chn = 00, area id = 04, area = {001, 002, 030, 040}, threshold = 050\r\n"
              "chn = 00, area id = 03, area = {005, 006, 070, 080}, threshold = 015\r\n");
}

TEST(PushCliUpnp, BadArgumentsLeaveTheUsage)
{
    // Each line has a single fault, such as an unknown protocol, a port outside 1 to 65535, an
    // incomplete or non-numeric address, trailing letters or a missing word.
    const std::string strAdd = "AddUpnpMapPort {TCP|UDP} WanPort LocalIp LocalPort\n";
    const std::string strDel = "DelUpnpMapPort {TCP|UDP} WanPort\n";
    for (const char *psz : {"AddUpnpMapPort SCTP 1554 192.168.77.2 554", "AddUpnpMapPort TCP 70000 192.168.77.2 554",
                            "AddUpnpMapPort TCP 0 192.168.77.2 554", "AddUpnpMapPort TCP 1554 192.168.77 554",
                            "AddUpnpMapPort TCP 1554 camera 554", "AddUpnpMapPort TCP 1554 192.168.77.2 65536",
                            "AddUpnpMapPort TCP 1554x 192.168.77.2 554", "AddUpnpMapPort TCP 1554 192.168.77.2"}) {
        // Starts at 1 so that the 0 expected below must come from the handler: bad arguments are
        // answered with text, not with an error result.
        int r = 1;
        EXPECT_EQ(Cmd(CliAddUpnpMapPort, psz, &r), strAdd) << psz;
        EXPECT_EQ(r, 0) << psz;
    }
    for (const char *psz : {"DelUpnpMapPort ICMP 1554", "DelUpnpMapPort UDP 70000", "DelUpnpMapPort UDP",
                            "DelUpnpMapPort UDP -5"})
        EXPECT_EQ(Cmd(CliDelUpnpMapPort, psz), strDel) << psz;
}

// ---------------------------------------------------------------- StartCli

unsigned short FreePort()
{
    // Binding to port 0 makes the system choose, and getsockname tells which port it was. The port
    // is released again before returning, so it is only likely to be free when the caller uses it.
    const int nFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nFd, (struct sockaddr *)&sa, sizeof sa);
    socklen_t n = sizeof sa;
    getsockname(nFd, (struct sockaddr *)&sa, &n);
    close(nFd);
    return ntohs(sa.sin_port);
}

class StartCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp fills in the X's and creates the file, which reserves the name; only the name is
        // kept, and Write reopens the file by it.
        char sz[] = "/tmp/pushcli-test-XXXXXX";
        const int nFd = mkstemp(sz);
        ASSERT_GE(nFd, 0);
        close(nFd);
        m_strCfg = sz;
    }
    void TearDown() override
    {
        // Also stops a command line left running by a test that ended early; after StopCli it
        // merely returns -1.
        cli_stop();
        unlink(m_strCfg.c_str());
    }
    void Write(const std::string &strRmAssist)
    {
        // Each call replaces the whole file. The given keys land in RMASSIST, the last section,
        // and the three service ports are always present for the collision cases. A failed
        // assertion leaves only this helper, not the calling test.
        FILE *f = fopen(m_strCfg.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "[MAIN]\nHttpPort=8080\nFtpPort=2121\n[SERVER]\nListenPort=8554\n[RMASSIST]\n%s", strRmAssist.c_str());
        fclose(f);
    }
    std::string m_strCfg;
};

TEST_F(StartCliTest, RefusesWithoutHashOrOnAServicePort)
{
    Write("RmAssistEnable=0\n");
    EXPECT_EQ(StartCli(m_strCfg.c_str(), "10.0.0.2"), 0); // not enabled: nothing to do
    // The valid hash and port are reused so that each refused text is wrong in one respect only.
    // The result must be -1, since 0 is also what a disabled or a successful start returns.
    const std::string strHash = std::string("CLI_PwdHash=") + kHash + "\n";
    const std::string strPort = "CLI_LocalPort=" + std::to_string(FreePort()) + "\n";
    const std::vector<std::string> refused = {
        "RmAssistEnable=1\n" + strPort,                                  // no hash
        "RmAssistEnable=1\n" + strPort + "CLI_PwdHash=secret\n",         // not a hash
        "RmAssistEnable=1\nCLI_LocalPort=8554\n" + strHash,              // SERVER ListenPort
        "RmAssistEnable=1\nCLI_LocalPort=8080\n" + strHash,              // MAIN HttpPort
        "RmAssistEnable=1\nCLI_LocalPort=2121\n" + strHash,              // MAIN FtpPort
        "RmAssistEnable=1\nCLI_LocalPort=70000\n" + strHash,             // no port
        "RmAssistEnable=1\n" + strPort + "CLI_LocalIp=camera\n" + strHash, // not dotted
    };
    for (const std::string &s : refused) {
        Write(s);
        EXPECT_EQ(StartCli(m_strCfg.c_str(), "10.0.0.2"), -1) << s;
    }
}

TEST_F(StartCliTest, RegistersThePushSet)
{
    // Begins as a failure so that the loop is entered; each try writes a new file with a newly
    // probed port, and up to 20 are made.
    int r = -1;
    for (int i = 0; i < 20 && r != 0; i++) { // another test may take the probed port
        Write("RmAssistEnable=1\nCLI_LocalPort=" + std::to_string(FreePort()) + "\nCLI_PwdHash=" + kHash + "\n");
        r = StartCli(m_strCfg.c_str(), "10.0.0.2");
    }
    ASSERT_EQ(r, 0);
    CliSession *pSess = CliSessionCreate();
    ASSERT_NE(pSess, nullptr);
    const char *pszIn[] = {"push\r\n", "help\r\n"};
    std::string strOut;
    for (const char *psz : pszIn) {
        // in_tsk returns the length of the reply it left in szOut. strOut is overwritten each
        // time, so only the reply to "help" is compared; "push" comes first to enter the command
        // set, as the closing prompt shows.
        const int n = in_tsk(psz, (int)strlen(psz), pSess);
        ASSERT_GE(n, 0);
        strOut = std::string(pSess->szOut, (size_t)n);
    }
    EXPECT_EQ(strOut, "\r\nSetCliLogOn\t\tset cli log on"
                      "\r\nSetCliLogOff\t\tset cli log off"
                      "\r\nHoldCli\t\t\thold cli control to keep others from kicking me off"
                      "\r\nUnholdCli\t\trelease cli control"
                      "\r\nGetMdArea\t\tquery md area info"
                      "\r\nSetMdArea\t\tadd/del/modify md area info"
                      "\r\nAddUpnpMapPort\t\tadd UPnP mapping port"
                      "\r\nDelUpnpMapPort\t\tdel UPnP mapped port"
                      "\r\npush$->");
    CliSessionRelease(pSess);
    StopCli();
    EXPECT_EQ(cli_stop(), -1); // StopCli stopped it
}

} // namespace
