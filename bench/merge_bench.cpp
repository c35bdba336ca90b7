// Time of one configuration merge of a changes file that carries every key
// the merge takes (schema rows flagged CFG_F_MERGE, numbered ones over their
// whole range), against the device's default configuration, and the stores
// of the configuration file per merge. Runs in a temporary device root with
// no outside programs (their starts fail and are logged to /dev/null).
//
//     build/bench/merge_bench [ROUNDS] [DEFAULT_CFG]
//
// Not a pass/fail test.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "ini/inifile.h"
#include "merge/cfgmerge.h"

namespace {

// The monotonic clock is not moved by changes of the wall clock, so differences between two calls
// are true durations.
double NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// A value every check accepts for the row.
std::string Value(const CfgKeyDef &d, const char *pszKey)
{
    // The lowest value of the range is sure to lie inside it; rows without a range get 1.
    if (d.nType == CFG_T_INT)
        return std::to_string((d.nFlags & CFG_F_RANGE) ? d.nMin : 1);
    if (!strcmp(pszKey, "HostName"))
        return "cam1";
    if (!strcmp(pszKey, "DnsServer") || !strcmp(pszKey, "DnsServer2") || !strcmp(pszKey, "Gateway") ||
        !strcmp(pszKey, "IpAddr"))
        return "10.0.0.1";
    if (!strcmp(pszKey, "PppNum"))
        return "*99#";
    if (!strcmp(pszKey, "UpdateFile"))
        return "/ftproot/firmware.tar.gz";
    if (!strcmp(pszKey, "TargetURL"))
        return "rtsp://127.0.0.1/ch1-s1";
    // Matches by substring, so numbered keys of these families are covered as well.
    if (strstr(pszKey, "MDArea") || strstr(pszKey, "RecSchedule"))
        return "1,1,10,10";
    return "v";
}

// Builds the text of the changes file from the schema tables: each mergeable section once per
// instance, and under it each mergeable key of that section. Numbered names are expanded, and
// Value supplies the right-hand side.
std::string EveryKey()
{
    std::string strText;
    for (int s = 0; s < g_nCfgSections; s++) {
        const CfgSecDef &sec = g_CfgSections[s];
        if (!(sec.nFlags & CFG_F_MERGE))
            continue;
        for (int n = 0; n < sec.nCount; n++) {
            char szSec[32];
            // The section name is itself the format. One with a %d takes the instance number; one
            // without ignores the extra argument.
            snprintf(szSec, sizeof szSec, sec.pszName, n);
            strText += std::string("[") + szSec + "]\n";
            for (int i = 0; i < g_nCfgKeys; i++) {
                const CfgKeyDef &d = g_CfgKeys[i];
                // Rows refer to their section by the unexpanded name, so the comparison uses the
                // schema's name and not szSec.
                if (strcmp(d.pszSection, sec.pszName) != 0 || !(d.nFlags & CFG_F_MERGE))
                    continue;
                const bool bNum = strstr(d.pszKey, "%d") != nullptr;
                // A plain key runs through this loop once. A numbered one with nFirst 0 and nLast
                // 3 gives four lines.
                for (int k = d.nFirst; k <= (bNum ? d.nLast : d.nFirst); k++) {
                    char szKey[64];
                    if (bNum)
                        snprintf(szKey, sizeof szKey, d.pszKey, k);
                    else
                        snprintf(szKey, sizeof szKey, "%s", d.pszKey);
                    strText += std::string(szKey) + "=" + Value(d, szKey) + "\n";
                }
            }
        }
    }
    return strText;
}

} // namespace

int main(int argc, char *argv[])
{
    const int nRounds = argc > 1 ? atoi(argv[1]) : 50;
    // The macro must be a string literal, since it is joined to the path at compile time.
    const char *pszDefault = argc > 2 ? argv[2] : MORU_SOURCE_DIR "/device/cfg/radazed.cfg";
    std::ifstream in(pszDefault, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string strDefault = ss.str();
    if (strDefault.empty()) {
        fprintf(stderr, "merge_bench: cannot read %s\n", pszDefault);
        return 1;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char szRoot[] = "/tmp/merge-bench-XXXXXX";
    if (!mkdtemp(szRoot))
        return 1;
    // Set before the first call into the configuration code, which is given device paths such as
    // /opt/app/cfg while the files lie below the temporary directory.
    setenv("DEVICE_ROOT", szRoot, 1);
    const std::string strRoot = szRoot;
    // Parents come before children, as mkdir makes one level only.
    for (const char *d : {"/opt", "/opt/app", "/opt/app/cfg", "/mnt", "/mnt/ramdisk0", "/etc", "/etc/ppp"})
        mkdir((strRoot + d).c_str(), 0700);
    // The media model of the default configuration: its numbered sections merge too.
    std::ofstream(strRoot + "/opt/app/cfg/radazed.cfg", std::ios::binary) << strDefault;
    {
        // Flush before switching descriptor 1 and again before restoring it. Otherwise buffered
        // text would come out on the wrong side of the switch.
        fflush(stdout);
        const int nSaved = dup(1);
        FILE *pNull = fopen("/dev/null", "w");
        dup2(fileno(pNull), 1);
        ProfileHandle *h = ProfileInit("/opt/app/cfg/radazed.cfg");
        if (h) {
            GetConfigs(h);
            ProfileUninit(h);
        }
        fflush(stdout);
        dup2(nSaved, 1);
        close(nSaved);
        fclose(pNull);
    }
    const std::string strChanges = EveryKey();
    // One '=' per line, as none of the texts from Value contains one; the count is therefore the
    // number of keys.
    size_t nKeys = 0;
    for (char c : strChanges)
        nKeys += c == '=';
    FILE *pLog = fopen("/dev/null", "w");
    double dTotal = 0, dMin = 1e9;
    int nStores = 0, nWritten = 0;
    for (int r = 0; r < nRounds; r++) {
        // Both files are written afresh each round, so that every merge starts from the default
        // and has the same work to do. The temporary streams close at the end of their statements,
        // before the clock starts.
        std::ofstream(strRoot + "/opt/app/cfg/radazed.cfg", std::ios::binary) << strDefault;
        std::ofstream(strRoot + "/mnt/ramdisk0/c.cfg", std::ios::binary) << strChanges;
        fflush(stdout);
        const int nSaved = dup(1);
        dup2(fileno(pLog), 1);
        MergeResult res;
        // Only the merge lies between the two clock readings; file writes and redirection stay
        // outside.
        const double t0 = NowMs();
        MergeConfigFileEx("/opt/app/cfg/radazed.cfg", "/mnt/ramdisk0/c.cfg", &res);
        const double dt = NowMs() - t0;
        fflush(stdout);
        dup2(nSaved, 1);
        close(nSaved);
        dTotal += dt;
        dMin = dt < dMin ? dt : dMin;
        nStores += res.nStores;
        // Taken from the last round, while the stores are summed and averaged.
        nWritten = res.nWritten;
    }
    printf("merge of %zu keys (%zu bytes): %.2f ms mean, %.2f ms best over %d rounds; %d keys written, "
           "%.2f stores per merge\n",
           nKeys, strChanges.size(), dTotal / nRounds, dMin, nRounds, nWritten, (double)nStores / nRounds);
    // With an error code remove_all reports a failed clean-up instead of throwing, and the
    // benchmark still ends normally.
    std::error_code ec;
    std::filesystem::remove_all(strRoot, ec);
    return 0;
}
