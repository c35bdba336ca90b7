// Command-line options of netscry-cli: "--name value" pairs and flags after
// the command words, and the login (the password never from the command line).
#ifndef NETSCRY_CLIOPTS_H
#define NETSCRY_CLIOPTS_H

#include <map>
#include <string>
#include <vector>

#include "toolsettings.h"

struct CliOptions {
    std::vector<std::string> words;            // the command and its words
    std::map<std::string, std::string> values; // --name value
    std::vector<std::string> flags;            // --json, --repeat, --help (also -h)
    bool Has(const char *pszName) const { return values.count(pszName) > 0; }
    std::string Get(const char *pszName, const std::string &strDefault = "") const;
    bool Flag(const char *pszName) const;
};

// Parses argv (after the program name). 0 with *pstrError on a bad option.
int CliParse(int argc, char **argv, CliOptions *pOpt, std::string *pstrError);
// A number in [nMin, nMax] from --name (or the default). 0 on a bad value.
int CliNumber(const CliOptions &opt, const char *pszName, long nDefault, long nMin, long nMax, long *pnOut,
              std::string *pstrError);
// The login: --user or the default login; the password from NETSCRY_PASSWORD,
// --password-file (first line) or the default login. 0 on an unreadable file.
int CliLogin(const CliOptions &opt, const NetscrySettings &settings, std::string *pstrUser, std::string *pstrPassword,
             std::string *pstrError);

#endif
