// moru-ini: reads and changes INI files through libmoru's profile functions, so
// that people and tests see exactly what the device programs see. FILE, DEST and
// SRC are device paths (DEVICE_ROOT applies; without it, a missing file is
// reported with what DEVICE_ROOT must be).
#include "ini/inifile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <vector>

namespace {

const char kUsage[] =
    "usage: moru-ini COMMAND ARGS...\n"
    "  get FILE SECTION KEY [DEFAULT]  print the value (or DEFAULT); 1 when missing\n"
    "  set FILE SECTION KEY VALUE      write the value (creates the file)\n"
    "  rmkey FILE SECTION KEY          remove the key's line\n"
    "  rmsection FILE SECTION          remove the section with its keys\n"
    "  merge DEST SRC                  copy every key of SRC into DEST\n"
    "  has FILE SECTION KEY            exit 0 when the key exists\n"
    "  check FILE SECTION              exit 0 when a program can start with FILE (a\n"
    "                                  readable regular file holding SECTION); else\n"
    "                                  prints why on standard output\n"
    "Exit status: 0 success, 1 failure or bad usage.\n";

int Usage(const char *pszWhy)
{
    if (pszWhy)
        fprintf(stderr, "moru-ini: %s\n", pszWhy);
    fputs(kUsage, stderr);
    return 1;
}

// Without DEVICE_ROOT a device path is this machine's own: on a PC it names
// nothing, and the tool says why instead of failing in silence. bDir: only
// the file's folder must exist (set creates the file).
void HintWithoutRoot(const char *pszFile, bool bDir)
{
    const char *pszRoot = getenv("DEVICE_ROOT");
    if ((pszRoot && *pszRoot) || !pszFile || strncmp(pszFile, "inmem:", 6) == 0)
        return;
    std::string strPath = pszFile;
    if (bDir) {
        const size_t n = strPath.rfind('/');
        strPath = n == std::string::npos ? "." : n == 0 ? "/" : strPath.substr(0, n);
    }
    struct stat st;
    if (stat(strPath.c_str(), &st) == 0)
        return;
    fprintf(stderr,
            "moru-ini: DEVICE_ROOT is not set: %s is a path of this machine, and it does not exist.\n"
            "moru-ini: on a PC, DEVICE_ROOT must name the virtual device's tree (the folder that holds\n"
            "moru-ini: opt/app), e.g. DEVICE_ROOT=$PWD/device-root\n",
            strPath.c_str());
}

// Every name argument must be non-empty; the library treats empty names as
// programming errors.
bool NonEmpty(int argc, char **argv, int nFrom, int nTo)
{
    for (int i = nFrom; i < nTo && i < argc; i++)
        if (!argv[i][0])
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return Usage(nullptr);
    const char *pszCmd = argv[1];
    if (!strcmp(pszCmd, "-h") || !strcmp(pszCmd, "--help")) {
        fputs(kUsage, stdout);
        return 0;
    }
    struct {
        const char *pszName;
        int nMin, nMax; // arguments after the command
    } const aCmds[] = {{"get", 3, 4}, {"set", 4, 4},   {"rmkey", 3, 3},
                       {"rmsection", 2, 2}, {"merge", 2, 2}, {"has", 3, 3}, {"check", 2, 2}};
    int nArgs = argc - 2;
    bool bKnown = false;
    for (const auto &c : aCmds) {
        if (strcmp(c.pszName, pszCmd) != 0)
            continue;
        bKnown = true;
        if (nArgs < c.nMin || nArgs > c.nMax)
            return Usage("wrong number of arguments");
    }
    if (!bKnown)
        return Usage("unknown command");
    // FILE, SECTION, KEY must not be empty (VALUE and DEFAULT may be).
    int nNames = !strcmp(pszCmd, "set") || !strcmp(pszCmd, "get") ? 3 : nArgs;
    if (!NonEmpty(argc, argv, 2, 2 + nNames))
        return Usage("empty file, section or key");

    const char *pszFile = argv[2];
    if (!strcmp(pszCmd, "get")) {
        std::vector<char> value(INI_MAX_TEXT + 1);
        const char *pszDefault = nArgs == 4 ? argv[5] : nullptr;
        int r = read_profile_string(argv[3], argv[4], value.data(), int(value.size()), pszDefault, pszFile);
        if (!r)
            HintWithoutRoot(pszFile, false);
        if (!r && !pszDefault)
            return 1;
        printf("%s\n", value.data());
        return 0;
    }
    if (!strcmp(pszCmd, "set")) {
        if (write_profile_string(argv[3], argv[4], argv[5], pszFile))
            return 0;
        fprintf(stderr, "moru-ini: set %s [%s] %s refused or failed\n", pszFile, argv[3], argv[4]);
        HintWithoutRoot(pszFile, true);
        return 1;
    }
    // The other commands read the file first.
    HintWithoutRoot(pszFile, false);
    if (!strcmp(pszCmd, "rmkey"))
        return remove_profile_key(argv[3], argv[4], pszFile) ? 0 : 1;
    if (!strcmp(pszCmd, "rmsection"))
        return remove_profile_section(argv[3], pszFile) ? 0 : 1;
    if (!strcmp(pszCmd, "has"))
        return check_profile_key(argv[3], argv[4], pszFile) ? 0 : 1;
    if (!strcmp(pszCmd, "check")) {
        char szWhy[200];
        if (IniFileUsable(&g_IniMoru, pszFile, argv[3], szWhy, sizeof szWhy))
            return 0;
        printf("%s\n", szWhy);
        return 1;
    }
    // merge
    int r = MergeIniFile(argv[2], argv[3]);
    if (r == 1)
        return 0;
    fprintf(stderr, "moru-ini: merge %s into %s failed\n", argv[3], argv[2]);
    return 1;
}
