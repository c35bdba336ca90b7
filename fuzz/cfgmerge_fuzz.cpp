// fuzz-libs: pusher_core
// The configuration merge over any changes file, against a fixed target in a
// temporary device root: the merge ends, the target stays a configuration the
// INI engine loads, and a failed merge leaves it byte for byte.
#include "ini/inifile.h"
#include "merge/cfgmerge.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_strRoot;
const char kTarget[] = "[MAIN]\nTimezone=480\nFtpPort=21\nFtpRoot=/ftproot/\n[USERS]\nSuperUser=admin\n"
                       "SuperPwd=admin\nUserName1=a\nUserPwd1=b\nUserLevel1=1\n[NETWORK]\nGateway=10.0.0.1\n"
                       "[PROG_CHN0]\nMDCount=1\nMDArea0=1,1,10,10\n[WIFI]\nUseWirelessLan=0\n";

std::string Read(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    char szTmpl[] = "/tmp/cfgmerge-fuzz-XXXXXX";
    if (!mkdtemp(szTmpl))
        abort();
    g_strRoot = szTmpl;
    setenv("DEVICE_ROOT", szTmpl, 1);
    for (const char *d : {"/opt", "/opt/app", "/opt/app/cfg", "/mnt", "/mnt/ramdisk0", "/etc"})
        mkdir((g_strRoot + d).c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 8192)
        return 0;
    const std::string strCfg = g_strRoot + "/opt/app/cfg/radazed.cfg";
    std::ofstream(strCfg, std::ios::binary) << kTarget;
    std::ofstream(g_strRoot + "/mnt/ramdisk0/c.cfg", std::ios::binary)
        .write(reinterpret_cast<const char *>(pData), (std::streamsize)nSize);
    const int r = MergeConfigFile("/opt/app/cfg/radazed.cfg", "/mnt/ramdisk0/c.cfg");
    const std::string strAfter = Read(strCfg);
    if (r < 0 && strAfter != kTarget)
        abort();
    // No control byte ever reaches the file.
    for (unsigned char c : strAfter)
        if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7f || c == 0xff)
            abort();
    ProfileHandle *h = ProfileInit("/opt/app/cfg/radazed.cfg");
    if (!h)
        abort();
    ProfileUninit(h);
    return 0;
}
