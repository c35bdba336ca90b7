// The periodic refresh of the router mappings against a real router: a test
// program that pushupnp_e2e.py runs inside the camera namespace it makes
// (PUSHUPNP_RIG=1), with miniupnpd as the router; ctest does not run it alone.
#include "control/pushcli.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "config/cfgschema.h"
#include "ini/inifile.h"
#include "upnp/upnp.h"

namespace {

using Map = std::tuple<int, int, int>; // protocol (1 TCP), WAN port, local port

std::vector<Map> CameraMaps()
{
    unsigned short *pProto, *pLocal, *pWan;
    uint32_t *pAddr;
    std::vector<Map> v;
    const int n = upnp_query_portmap(&pProto, &pLocal, &pWan, &pAddr);
    for (int i = 0; i < n; i++)
        if (pAddr[i] == inet_addr("192.168.77.2"))
            v.emplace_back(pProto[i], pWan[i], pLocal[i]);
    std::sort(v.begin(), v.end());
    return v;
}

int Mapped(const std::string &strCfg, const char *pszKey)
{
    return read_profile_int(CFG_SEC_UPNP, pszKey, -1, strCfg.c_str());
}

TEST(PushUpnpRig, RefreshKeepsAndAddsOnlyTheMissing)
{
    if (!getenv("PUSHUPNP_RIG"))
        FAIL() << "cannot run: only inside the network namespaces of pushupnp_e2e.py";
    char szCfg[] = "/tmp/pushupnp-XXXXXX";
    const int nFd = mkstemp(szCfg);
    ASSERT_GE(nFd, 0);
    close(nFd);
    const std::string strCfg = szCfg;
    FILE *f = fopen(szCfg, "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[MAIN]\nHttpPort=80\nFtpPort=21\n[SERVER]\nListenPort=554\n[UPNP]\nUpnpEnable=1\n"
               "WanPortBaseOffset=1000\nMappedListenPort=0\nMappedHttpPort=0\nMappedFtpPort=0\n");
    fclose(f);

    ProfileHandle *h = ProfileInit(szCfg);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(MapUpnpPorts(h, szCfg, 1), 0);
    ProfileUninit(h);
    const std::vector<Map> vStart = {{0, 1554, 554}, {1, 1021, 21}, {1, 1080, 80}, {1, 1554, 554}};
    ASSERT_EQ(CameraMaps(), vStart);
    EXPECT_EQ(Mapped(strCfg, CFG_KEY_MAPPEDLISTENPORT), 1554);
    EXPECT_EQ(Mapped(strCfg, CFG_KEY_MAPPEDHTTPPORT), 1080);
    EXPECT_EQ(Mapped(strCfg, CFG_KEY_MAPPEDFTPPORT), 1021);

    // The router lost one mapping; the refresh runs on its own thread.
    ASSERT_EQ(upnp_del_portmap("TCP", 1080), 0);
    h = ProfileInit(szCfg);
    ASSERT_NE(h, nullptr);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(MapUpnpPorts(h, szCfg, 0), 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ProfileUninit(h);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 2); // handed over, not run here
    std::vector<Map> v;
    for (int i = 0; i < 300; i++) { // until the refresh added it back (30 s at most)
        v = CameraMaps();
        if (v == vStart)
            break;
        usleep(100 * 1000);
    }
    StopCli(); // joins the refresh
    EXPECT_EQ(CameraMaps(), vStart);
    EXPECT_EQ(Mapped(strCfg, CFG_KEY_MAPPEDHTTPPORT), 1080);
    unlink(szCfg); // the e2e test removes the mappings after it read the router's log
}

} // namespace
