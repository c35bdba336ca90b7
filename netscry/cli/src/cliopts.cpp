// netscry-cli options (see cliopts.h).
#include "cliopts.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>

namespace {
// Options that take no value. CliParse reads every other "--name" together with the word after it,
// so a flag missing from this table would swallow its neighbour.
const char *const s_apszFlags[] = {"--json", "--repeat", "--help"};
}

std::string CliOptions::Get(const char *pszName, const std::string &strDefault) const
{
    auto it = values.find(pszName);
    return it == values.end() ? strDefault : it->second;
}

bool CliOptions::Flag(const char *pszName) const
{
    for (const std::string &f : flags)
        if (f == pszName)
            return true;
    return false;
}

int CliParse(int argc, char **argv, CliOptions *pOpt, std::string *pstrError)
{
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h")
            a = "--help";
        // Words count only before the first option: in "play --json x" the x is refused. A single
        // dash other than -h makes a word too.
        if (a.compare(0, 2, "--") != 0) {
            if (!pOpt->values.empty() || !pOpt->flags.empty()) {
                *pstrError = "unexpected word " + a;
                return 0;
            }
            pOpt->words.push_back(a);
            continue;
        }
        std::string strName = a.substr(2);
        bool bFlag = false;
        for (const char *f : s_apszFlags)
            bFlag = bFlag || a == f;
        if (bFlag) {
            pOpt->flags.push_back(strName);
            continue;
        }
        // Tested before the check for a value, so a bare --password gets this message as well.
        if (strName == "password") {
            *pstrError = "a password is never taken from the command line: use NETSCRY_PASSWORD or --password-file";
            return 0;
        }
        if (i + 1 >= argc) {
            *pstrError = a + " needs a value";
            return 0;
        }
        // The next word is taken whatever it looks like: "--ip --json" stores "--json" under ip. A
        // repeated name keeps its last value.
        pOpt->values[strName] = argv[++i];
    }
    return 1;
}

int CliNumber(const CliOptions &opt, const char *pszName, long nDefault, long nMin, long nMax, long *pnOut,
              std::string *pstrError)
{
    // The default goes out without the range check.
    if (!opt.Has(pszName)) {
        *pnOut = nDefault;
        return 1;
    }
    std::string v = opt.Get(pszName);
    char *pEnd = nullptr;
    long n = strtol(v.c_str(), &pEnd, 10);
    // *pEnd refuses trailing text such as "80x". Empty text needs its own test, since strtol reads
    // it as 0 and leaves *pEnd at the terminator.
    if (v.empty() || *pEnd || n < nMin || n > nMax) {
        *pstrError = "--" + std::string(pszName) + " must be a number from " + std::to_string(nMin) + " to " +
                     std::to_string(nMax);
        return 0;
    }
    *pnOut = n;
    return 1;
}

int CliLogin(const CliOptions &opt, const NetscrySettings &settings, std::string *pstrUser, std::string *pstrPassword,
             std::string *pstrError)
{
    *pstrUser = opt.Get("user", settings.strDefaultLogin);
    const char *pszEnv = getenv("NETSCRY_PASSWORD");
    // The file wins over the environment. A variable that is set but empty still counts and gives
    // an empty password.
    if (opt.Has("password-file")) {
        std::ifstream f(opt.Get("password-file"));
        if (!f) {
            *pstrError = "cannot read the password file " + opt.Get("password-file");
            return 0;
        }
        std::getline(f, *pstrPassword);
        // getline drops only the \n, so a file with CRLF line ends would leave \r in the password.
        if (!pstrPassword->empty() && pstrPassword->back() == '\r')
            pstrPassword->pop_back();
    } else if (pszEnv) {
        *pstrPassword = pszEnv;
    } else {
        *pstrPassword = settings.strDefaultLogin;
    }
    return 1;
}
