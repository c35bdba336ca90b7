// ferryd's command line. See options.h.
#include "options.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "ferryd.h"
#include "ini/inifile.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

// Reached for -h and for every other letter that ParseOptions does not take, so an unknown option
// shows the same list.
void PrintHelp(void)
{
    trace_print("Usage: ferryd [OPTIONS]\n");
    trace_print(" -h,\n     Display ferryd help\n");
    trace_print(" -d,\n     Daemonize after startup\n");
    trace_print(" -s [address],\n     Set the server address\n");
    trace_print(" -p [port],\n     Set the server port \n");
    trace_print(" -l [limit],\n     Limit to \"[limit]\" concurrent connections\n");
    trace_print(" -u [userid],\n     Do filesystem operations as \"[userid]\"\n");
    trace_print(" -c [directory],\n     Default directory \n");
}

// SECURITY: the root is an absolute path that climbs nowhere; everything the
// clients reach is measured against it.
bool RootShapeOk(const char *pszPath)
{
    // A length equal to the buffer is refused too, because the terminator needs the last byte; the
    // copy in SetOption therefore never cuts an accepted path short.
    size_t nLen = strlen(pszPath);
    if (pszPath[0] != '/' || nLen >= sizeof(((FtpOptions *)0)->szRoot))
        return false;
    for (const char *p = pszPath; *p; ++p) {
        if (*p == '\r' || *p == '\n')
            return false;
        if (p[0] == '.' && p[1] == '.' && (p == pszPath || p[-1] == '/') && (p[2] == '/' || p[2] == '\0'))
            return false;
    }
    return true;
}

// These letters need a value, either in the same argument or in the next one; -d is handled before
// this test.
bool TakesValue(char c) { return c == 'c' || c == 'l' || c == 'p' || c == 's' || c == 'u'; }

} // namespace

void FtpOptionsDefault(FtpOptions *pOpts)
{
    // Zeroing also settles what is not set below: user id 0, no daemon, an empty address and
    // bAddressGiven off.
    memset(pOpts, 0, sizeof *pOpts);
    pOpts->bAnyAddress = 1;
    pOpts->nPort = FTP_DEFAULT_PORT;
    snprintf(pOpts->szRoot, sizeof pOpts->szRoot, "%s", FTP_DEFAULT_ROOT);
    pOpts->nLimit = FTP_DEFAULT_LIMIT;
    pOpts->nIdleSec = FTP_IDLE_S;
    pOpts->nDataSec = FTP_DATA_STALL_S;
    pOpts->nLoginSec = FTP_LOGIN_S;
}

// Must run after ParseOptions, since an address from the command line wins over the one in pszCfg.
void FtpOptionsListenLikeRtsp(FtpOptions *pOpts, const char *pszCfg)
{
    if (pOpts->bAddressGiven)
        return;
    char szIp[32] = "";
    read_profile_string("SERVER", "ListenIp", szIp, sizeof szIp, "", pszCfg);
    struct in_addr a;
    if (inet_pton(AF_INET, szIp, &a) != 1 || a.s_addr == htonl(INADDR_ANY))
        return;
    pOpts->bAnyAddress = 0;
    snprintf(pOpts->szAddress, sizeof pOpts->szAddress, "%s", szIp);
}

// Takes plain decimal digits only, with no sign or blanks, and writes *pnValue only on success.
// Leading zeros count towards nMaxDigits: with a limit of 4, "0021" gives 21 but "00021" is
// refused. The limit also keeps the sum within an int, so it must stay below 10.
int FtpParseNumber(const char *pszText, int nMaxDigits, int *pnValue)
{
    if (!pszText || !*pszText)
        return 0;
    int nValue = 0, nDigits = 0;
    for (const char *p = pszText; *p; ++p) {
        if (*p < '0' || *p > '9' || ++nDigits > nMaxDigits)
            return 0;
        nValue = nValue * 10 + (*p - '0');
    }
    *pnValue = nValue;
    return 1;
}

// Tests the folder by really opening it; 0 lets the start go on, -1 stops it.
int CheckRootDir(const char *pszPath)
{
    DIR *pDir = DevOpendir(pszPath);
    if (pDir) {
        closedir(pDir);
        return 0;
    }
    // Saved at once, because the trace calls below may change errno.
    const int nErr = errno;
    trace_print("Error openning directory \"%s\", error was:\n  ", pszPath);
    switch (nErr) {
    case ENOENT:
        trace_print("Directory does not exist, or is an empty string.\n");
        return -1;
    case ENOMEM:
        trace_print("Insufficient memory to complete the operation..\n");
        return -1;
    case EACCES:
        trace_print("Access denied.\n");
        return -1;
    case ENFILE:
        // The system is short of slots just now; the folder itself may be fine.
        trace_print("Too many files are currently open in the system.\n");
        return 0;
    case EMFILE:
        trace_print("Too many file descriptors in use by process.\n");
        return -1;
    default:
        trace_print("\"%s\" is not a directory.\n", pszPath);
        return -1;
    }
}

// For the numbers and the root, the field is written only after the value has passed, so a refusal
// leaves the earlier setting in place.
int SetOption(FtpOptions *pOpts, char cLetter, const char *pszValue)
{
    int n = 0;
    switch (cLetter) {
    case 'p':
        if (!FtpParseNumber(pszValue, 4, &n) || n < 1 || n > FTP_PORT_MAX) {
            trace_print("Port should be numeric, in range 1, %d\n", FTP_PORT_MAX);
            return FTP_OPT_BAD_PORT;
        }
        pOpts->nPort = n;
        return FTP_OPT_OK;
    case 'l':
        if (!FtpParseNumber(pszValue, 4, &n) || n < 1 || n > FTP_LIMIT_MAX) {
            trace_print("Limit should be numeric, in range 1, %d\n", FTP_LIMIT_MAX);
            return FTP_OPT_BAD_LIMIT;
        }
        pOpts->nLimit = n;
        return FTP_OPT_OK;
    case 'u':
        // Five digits: the range reaches 99999 (nobody is 65534).
        if (!FtpParseNumber(pszValue, 5, &n) || n > FTP_UID_MAX) {
            trace_print("User id should be numeric, in range 0, %d\n", FTP_UID_MAX);
            return FTP_OPT_BAD_UID;
        }
        pOpts->nUid = n;
        return FTP_OPT_OK;
    case 'c':
        // The shape is tested first, so only an absolute path without ".." is ever opened.
        if (!RootShapeOk(pszValue)) {
            trace_print("Root directory should be an absolute path of at most %d characters, "
                        "without \"..\": \"%s\"\n",
                        (int)sizeof pOpts->szRoot - 1, pszValue);
            return FTP_OPT_BAD_ROOT;
        }
        if (CheckRootDir(pszValue) != 0)
            return FTP_OPT_BAD_ROOT;
        snprintf(pOpts->szRoot, sizeof pOpts->szRoot, "%s", pszValue);
        return FTP_OPT_OK;
    case 's':
        pOpts->bAddressGiven = 1;
        if (pszValue[0] == '*' || pszValue[0] == '0' || strcmp(pszValue, "0.0.0.0") == 0) {
            pOpts->bAnyAddress = 1;
            pOpts->szAddress[0] = '\0';
        } else {
            pOpts->bAnyAddress = 0;
            snprintf(pOpts->szAddress, sizeof pOpts->szAddress, "%s", pszValue);
        }
        return FTP_OPT_OK;
    case 'd':
        pOpts->bDaemon = 1;
        return FTP_OPT_OK;
    default:
        return FTP_OPT_OK;
    }
}

// Returns 0 to go on, 1 for a refused start and -1 after the help; main turns -1 into exit status
// 0.
int ParseOptions(FtpOptions *pOpts, int argc, char *const argv[])
{
    FtpOptionsDefault(pOpts);
    if (argc <= 1) {
        trace_print("    USAGE: ferryd [OPTIONS]\n    Run ferryd -h for help.\n");
        return 1;
    }
    char cPending = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!a || !*a)
            continue;
        // The argument after a bare letter is its value whatever it looks like: in "-c -d", "-d"
        // is tried as the root and refused. Here any refused value ends the start.
        if (cPending) {
            const char c = cPending;
            cPending = 0;
            if (SetOption(pOpts, c, a) != FTP_OPT_OK)
                return 1;
            continue;
        }
        if (a[0] != '-' || a[1] == '\0')
            continue;
        const char c = a[1];
        if (c == 'd') {
            pOpts->bDaemon = 1;
            continue;
        }
        if (!TakesValue(c)) {
            PrintHelp();
            return -1;
        }
        // "-p 2121" waits for the next argument, while "-p2121" passes "2121" from a + 2 below.
        if (a[2] == '\0') {
            cPending = c;
            continue;
        }
        // In place: a refused value keeps the default, but never for the root,
        // which would then be the working folder.
        if (SetOption(pOpts, c, a + 2) == FTP_OPT_BAD_ROOT)
            return 1;
    }
    return 0;
}
