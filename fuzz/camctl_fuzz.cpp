// fuzz-libs: rivo_core
// The pusher's uploaded configuration text as the camera-control bridge reads
// it: the [USERS] section taken for DESCRIBE and the getcamcfg filter, plus the
// RESPOND Forward check and the relay-value check.
//
// Input: byte 0 the viewer's level (low 2 bits), byte 1 the user-name length
// (low 4 bits), then the user name and the text.
#include "ext/camctlbridge.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

// No line of a filtered text may set one of the stripped keys.
void CheckStripped(const std::string &strOut)
{
    static const char *const s_apszKeys[] = {"superpwd", "superuser", "wpakey", "announcepwd", "ddnspwd"};
    for (size_t i = 0; i < strOut.size(); ++i) {
        if (i > 0 && strOut[i - 1] != '\r' && strOut[i - 1] != '\n')
            continue;
        size_t j = i;
        while (j < strOut.size() && (strOut[j] == ' ' || strOut[j] == '\t'))
            ++j;
        for (const char *psz : s_apszKeys) {
            size_t n = strlen(psz);
            if (strOut.size() - j < n || strncasecmp(strOut.c_str() + j, psz, n) != 0)
                continue;
            size_t k = j + n;
            while (k < strOut.size() && (strOut[k] == ' ' || strOut[k] == '\t'))
                ++k;
            if (k < strOut.size() && strOut[k] == '=')
                abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 2)
        return 0;
    int nLevel = pData[0] & 3;
    size_t nUser = pData[1] & 15;
    if (nSize < 2 + nUser)
        return 0;
    std::string strUser(reinterpret_cast<const char *>(pData + 2), nUser);
    std::string strText(reinterpret_cast<const char *>(pData + 2 + nUser), nSize - 2 - nUser);
    strUser = strUser.c_str();
    strText = strText.c_str();

    std::string strUsers;
    if (CamCfgUsersSection(strText.c_str(), strUsers) && strUsers.compare(0, 7, "[USERS]") != 0)
        abort();
    std::string strOut;
    if (CamCfgForViewer(strText.c_str(), nLevel, strUser.c_str(), strOut) && nLevel != 0) {
        CheckStripped(strOut);
        // Filtering what was filtered changes nothing.
        std::string strAgain;
        if (!CamCfgForViewer(strOut.c_str(), nLevel, strUser.c_str(), strAgain) || strAgain != strOut)
            abort();
    }
    CamForwardIsValid(strText.c_str());
    CamValueIsClean(strText.c_str());
    CamActionMaxLevel(strText.c_str());
    return 0;
}
