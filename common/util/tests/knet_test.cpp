/*
 * Checks the KNet calls that read and change interface settings, in two layers. The first tests
 * use the loopback device, missing names and malformed texts, and look at return codes and at
 * output that must stay as it was. The last test forks a child that enters its own network
 * namespace, creates a veth pair and runs CheckInNamespace, where settings made by one side, KNet
 * or the ip tool, are read back through the other. The child reports to the parent through its
 * exit status alone. Inside CheckInNamespace the order matters, since later steps build on the
 * addresses, routes and flags left by earlier ones.
 */
#include "net/knet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// ---- without privileges: bad names and bad texts never touch anything ----

TEST(KNet, MissingOrBadInterfacesFailAndLeaveTheOutputAlone)
{
    // Linux interface names hold at most 15 characters plus the terminating zero, so 40 cannot be
    // a valid name.
    const std::string strLong(40, 'e');
    for (const char *pszIf : {"nosuch0", "", strLong.c_str(), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(pszIf ? pszIf : "(null)");
        // Set afresh for each name and compared after the four getters, so a write by a getter
        // that then fails would show.
        char szOut[32] = "keep";
        EXPECT_EQ(KNet_GetIpAddr(pszIf, szOut), -1);
        EXPECT_EQ(KNet_GetMaskAddr(pszIf, szOut), -1);
        EXPECT_EQ(KNet_GetBroadcastAddr(pszIf, szOut), -1);
        EXPECT_EQ(KNet_GetMacAddr(pszIf, szOut), -1);
        EXPECT_STREQ(szOut, "keep");
        // The code for a bad interface differs by function: -2 here, -3 from KNet_SetMacAddr,
        // whose -2 means a malformed text, and -1 from the address setters.
        EXPECT_EQ(KNet_Enable(pszIf, "up"), -2);
        EXPECT_EQ(KNet_SetMacAddr(pszIf, "00:11:22:33:44:55"), -3);
        EXPECT_EQ(KNet_SetIpAddr(pszIf, "192.0.2.1"), -1);
        EXPECT_EQ(KNet_SetMaskAddr(pszIf, "255.255.255.0"), -1);
    }
    EXPECT_EQ(KNet_GetIpAddr("lo", nullptr), -1);
    EXPECT_EQ(KNet_GetMacAddr("lo", nullptr), -1);
    EXPECT_EQ(KNet_GetGatewayAddr(nullptr), -1);
}

TEST(KNet, ReadsLoopback)
{
    char szOut[16] = "";
    ASSERT_EQ(KNet_GetIpAddr("lo", szOut), 0);
    EXPECT_STREQ(szOut, "127.0.0.1");
    ASSERT_EQ(KNet_GetMaskAddr("lo", szOut), 0);
    EXPECT_STREQ(szOut, "255.0.0.0");
    // The MAC text comes as 12 hex digits without separators, plus the zero.
    char szMac[13] = "";
    ASSERT_EQ(KNet_GetMacAddr("lo", szMac), 0);
    EXPECT_STREQ(szMac, "000000000000");
}

TEST(KNet, UnknownOptionsAndMalformedMacTexts)
{
    // Since lo exists, -4 can only be about the option; a bad interface would give -2.
    EXPECT_EQ(KNet_Enable("lo", "sideways"), -4);
    EXPECT_EQ(KNet_Enable("lo", nullptr), -4);
    EXPECT_EQ(KNet_Enable("lo", "UP"), -4) << "names are exact";
    const std::string strHuge(200, 'a');
    // Each text breaks a rule: seven groups, a trailing space, five groups, three digits in a
    // group, an empty group at the start or in the middle, a wrong separator, a non-hex digit,
    // then empty, overlong and null. One-digit groups and mixed case are fine, as the namespace
    // test shows.
    for (const char *pszMac : {"0:1a:2B:3:4:5:6", "0:1a:2B:3:4:5 ", "0:1a:2B:3:4", "001:1a:2b:3:4:5",
                               ":1a:2b:3:4:5", "0:1a::3:4:5", "0-1a-2b-3-4-5", "g0:1a:2b:3:4:5", "",
                               strHuge.c_str(), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(pszMac ? pszMac : "(null)");
        EXPECT_EQ(KNet_SetMacAddr("lo", pszMac), -2);
    }
    EXPECT_EQ(KNet_SetGatewayAddr("not.an.address"), -1);
    EXPECT_EQ(KNet_DelGatewayAddr(nullptr), -1);
}

// ---- as root, in a network namespace of our own with a veth named eth0 ----

const char *IpTool()
{
    // Ip starts the tool with execv, which does no PATH search, so a full path is needed. The
    // first executable one wins.
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

// Runs ip with the given arguments; its standard output, or "" with *pbOk false.
std::string Ip(const std::vector<std::string> &vArgs, bool *pbOk = nullptr)
{
    // execv wants a null-terminated array of mutable pointers. They point into strTool and vArgs,
    // which must stay alive and unchanged until the fork.
    std::vector<char *> argv;
    std::string strTool = IpTool() ? IpTool() : "ip";
    argv.push_back(const_cast<char *>(strTool.c_str()));
    for (const std::string &s : vArgs)
        argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    int aPipe[2];
    // With O_CLOEXEC both pipe ends close at execv. The copy that dup2 puts on standard output
    // does not inherit the flag and stays open.
    if (pipe2(aPipe, O_CLOEXEC) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aPipe[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit leaves out the exit handlers and the flushing of
        // stdio buffers inherited from the parent.
        _exit(127);
    }
    // While the parent held its own write end, read would never report end of file.
    close(aPipe[1]);
    std::string strOut;
    char buf[1024];
    for (;;) {
        struct pollfd pfd = {aPipe[0], POLLIN, 0};
        // The 10 seconds start again with each chunk. A tool that stays silent longer is killed,
        // and death by a signal makes bOk false below.
        if (poll(&pfd, 1, 10000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(aPipe[0], buf, sizeof buf);
        if (n <= 0)
            break;
        strOut.append(buf, (size_t)n);
    }
    close(aPipe[0]);
    int nStatus = -1;
    waitpid(pid, &nStatus, 0);
    bool bOk = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
    if (pbOk)
        *pbOk = bOk;
    // A caller that passes pbOk judges the failure itself; for the others it becomes a test
    // failure here.
    EXPECT_TRUE(bOk || pbOk) << "ip failed:" << [&] {
        std::string s;
        for (const std::string &a : vArgs)
            s += " " + a;
        return s;
    }();
    return strOut;
}

bool Has(const std::string &strHay, const std::string &strNeedle)
{
    return strHay.find(strNeedle) != std::string::npos;
}

// The flag list "<...>" of `ip -o link show dev eth0`, with both ends marked.
std::string LinkFlags()
{
    std::string s = Ip({"-o", "link", "show", "dev", "eth0"});
    size_t a = s.find('<'), b = s.find('>');
    if (a == std::string::npos || b == std::string::npos || b < a)
        return "";
    // The outer commas let a search for ",UP," match a whole flag: "<UP,LOWER_UP>" becomes
    // ",UP,LOWER_UP,", and once UP is gone, LOWER_UP alone does not match.
    std::string strFlags = "," + s.substr(a + 1, b - a - 1) + ",";
    return strFlags;
}

std::string DefaultRoutes()
{
    return Ip({"-4", "route", "show", "default"});
}

// The checks, run inside the namespace.
void CheckInNamespace()
{
    Ip({"link", "set", "dev", "eth0", "address", "00:1A:2B:3C:4D:5E"});
    Ip({"addr", "add", "192.0.2.10/24", "broadcast", "192.0.2.255", "dev", "eth0"});
    Ip({"link", "set", "dev", "eth0", "up"});
    // A veth end has a carrier only while its other end is up too.
    Ip({"link", "set", "dev", "peer0", "up"});

    char szOut[16] = "keep";
    // No default route yet: 0 with the text untouched.
    EXPECT_EQ(KNet_GetGatewayAddr(szOut), 0);
    EXPECT_STREQ(szOut, "keep");
    // The kernel takes a gateway only if it is reachable on a link, so the address and the "up"
    // above must come first.
    Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"});

    char szMac[13] = "";
    EXPECT_EQ(KNet_GetMacAddr("eth0", szMac), 0);
    EXPECT_STREQ(szMac, "001a2b3c4d5e");

    EXPECT_EQ(KNet_GetIpAddr("eth0", szOut), 0);
    EXPECT_STREQ(szOut, "192.0.2.10");
    EXPECT_TRUE(Has(Ip({"-o", "-4", "addr", "show", "dev", "eth0"}), std::string("inet ") + szOut + "/24"));
    EXPECT_EQ(KNet_GetMaskAddr("eth0", szOut), 0);
    EXPECT_STREQ(szOut, "255.255.255.0");
    EXPECT_EQ(KNet_GetBroadcastAddr("eth0", szOut), 0);
    EXPECT_STREQ(szOut, "192.0.2.255");
    EXPECT_EQ(KNet_GetGatewayAddr(szOut), 0);
    EXPECT_STREQ(szOut, "192.0.2.1");
    EXPECT_TRUE(Has(DefaultRoutes(), "default via 192.0.2.1 dev eth0"));

    // A new address keeps the default route.
    EXPECT_EQ(KNet_SetIpAddr("eth0", "192.0.2.20"), 0);
    // The prefix length has to survive the change of address: /24 before and after.
    EXPECT_TRUE(Has(Ip({"-o", "-4", "addr", "show", "dev", "eth0"}), "inet 192.0.2.20/24"));
    EXPECT_TRUE(Has(DefaultRoutes(), "default via 192.0.2.1 dev eth0")) << DefaultRoutes();
    EXPECT_EQ(KNet_GetIpAddr("eth0", szOut), 0);
    EXPECT_STREQ(szOut, "192.0.2.20");

    // So does a new netmask.
    EXPECT_EQ(KNet_SetMaskAddr("eth0", "255.255.0.0"), 0);
    EXPECT_TRUE(Has(Ip({"-o", "-4", "addr", "show", "dev", "eth0"}), "inet 192.0.2.20/16"));
    EXPECT_TRUE(Has(DefaultRoutes(), "default via 192.0.2.1 dev eth0")) << DefaultRoutes();

    // Replacing the gateway leaves exactly one default route.
    EXPECT_EQ(KNet_SetGatewayAddr("192.0.2.254"), 0);
    std::string strRoutes = DefaultRoutes();
    EXPECT_TRUE(Has(strRoutes, "default via 192.0.2.254 dev eth0")) << strRoutes;
    EXPECT_FALSE(Has(strRoutes, "192.0.2.1 ")) << strRoutes;
    EXPECT_EQ(KNet_DelGatewayAddr("192.0.2.254"), 0);
    EXPECT_EQ(DefaultRoutes(), "");
    EXPECT_EQ(KNet_DelGatewayAddr("192.0.2.254"), -1) << "nothing left to delete";
    EXPECT_EQ(KNet_SetGatewayAddr("198.51.100.1"), -1) << "gateway not on any link";

    // Interface options, read back through ip.
    EXPECT_EQ(KNet_Enable("eth0", "promisc"), 0);
    EXPECT_TRUE(Has(LinkFlags(), ",PROMISC,")) << LinkFlags();
    EXPECT_EQ(KNet_Enable("eth0", "allmulti"), 0);
    EXPECT_TRUE(Has(LinkFlags(), ",ALLMULTI,")) << LinkFlags();
    // Both are switched off first so that the next two calls have something to change. ARP shows
    // inverted: the flag NOARP is present while it is off.
    Ip({"link", "set", "dev", "eth0", "arp", "off", "multicast", "off"});
    ASSERT_TRUE(Has(LinkFlags(), ",NOARP,"));
    EXPECT_EQ(KNet_Enable("eth0", "arp"), 0);
    EXPECT_FALSE(Has(LinkFlags(), ",NOARP,")) << LinkFlags();
    EXPECT_EQ(KNet_Enable("eth0", "multicast"), 0);
    EXPECT_TRUE(Has(LinkFlags(), ",MULTICAST,")) << LinkFlags();
    // The four options below return 0 but must leave the flag list exactly as it is here.
    std::string strBefore = LinkFlags();
    for (const char *pszOpt : {"mtu", "metric", "hw", "broadcast"}) {
        EXPECT_EQ(KNet_Enable("eth0", pszOpt), 0) << pszOpt;
        EXPECT_EQ(LinkFlags(), strBefore) << pszOpt;
    }
    EXPECT_EQ(KNet_Enable("eth0", "down"), 0);
    std::string strDown = LinkFlags();
    EXPECT_FALSE(Has(strDown, ",UP,")) << strDown;
    EXPECT_TRUE(Has(strDown, ",PROMISC,")) << "only IFF_UP is cleared: " << strDown;

    // MAC address, set while the interface is down.
    EXPECT_EQ(KNet_SetMacAddr("eth0", "0:1a:2B:3:4:5"), 0);
    // One-digit groups are padded and capitals lowered: 0:1a:2B:3:4:5 reads back as
    // 00:1a:2b:03:04:05.
    EXPECT_TRUE(Has(Ip({"-o", "link", "show", "dev", "eth0"}), "link/ether 00:1a:2b:03:04:05"));
    EXPECT_EQ(KNet_GetMacAddr("eth0", szMac), 0);
    EXPECT_STREQ(szMac, "001a2b030405");
    EXPECT_EQ(KNet_SetMacAddr("eth0", "0:1a:2B:3:4:5:6"), -2);

    EXPECT_EQ(KNet_Enable("eth0", "up"), 0);
    EXPECT_TRUE(Has(LinkFlags(), ",UP,")) << LinkFlags();
    EXPECT_EQ(KNet_Enable("nosuch0", "up"), -2);
}

TEST(KNetNamespace, ReadsAndChangesEth0)
{
    if (geteuid() != 0)
        FAIL() << "cannot run: needs root to make a network namespace";
    if (!IpTool())
        FAIL() << "cannot run: iproute2 (ip) is not installed";
    // The child makes the namespace with unshare: it goes away with the child,
    // whatever happens, so nothing is left behind on the host.
    fflush(stdout);
    // Without the flush before the fork, text still buffered in stdout would be copied into the
    // child and printed twice.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        bool bOk = false;
        // A new namespace starts with only a loopback device, so the name eth0 is free even if the
        // host has one.
        Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}, &bOk);
        if (!bOk)
            _exit(78);
        CheckInNamespace();
        fflush(stdout);
        // Failures recorded in the child live in its copy of memory, so they are reduced to an
        // exit code. _exit also keeps the child from running on into the remaining tests, but it
        // does not flush stdio, hence the fflush before it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int nStatus = -1;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus)) << "child died, status " << nStatus;
    if (WEXITSTATUS(nStatus) == 77)
        FAIL() << "cannot run: cannot make a network namespace here (unshare failed)";
    if (WEXITSTATUS(nStatus) == 78)
        FAIL() << "cannot run: cannot make a veth pair in the namespace";
    EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "failures are printed above";
}

} // namespace
