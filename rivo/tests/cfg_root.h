// Device root of the unit tests that read and write rivo's configuration file:
// a new temporary directory holding opt/app/cfg, made DEVICE_ROOT. Define one
// at namespace scope so it is in place before the first mapped call, and it is
// removed when the test program ends.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

const char *const kCfg = "/opt/app/cfg/radazed.cfg";

struct CfgRoot {
    std::string strRoot;
    explicit CfgRoot(const char *pszName)
    {
        std::string strTmpl = std::string("/tmp/") + pszName + "-XXXXXX";
        strRoot = mkdtemp(&strTmpl[0]) ? strTmpl : std::string();
        setenv("DEVICE_ROOT", strRoot.c_str(), 1);
        for (const char *d : {"/opt", "/opt/app", "/opt/app/cfg"})
            mkdir((strRoot + d).c_str(), 0755);
    }
    ~CfgRoot()
    {
        std::error_code ec;
        if (!strRoot.empty())
            std::filesystem::remove_all(strRoot, ec);
    }
    // Replaces the configuration file with strText.
    void PutCfg(const std::string &strText) const
    {
        std::ofstream(strRoot + kCfg, std::ios::binary | std::ios::trunc) << strText;
    }
};
