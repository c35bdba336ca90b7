// fuzz-libs: moru
// INI text parser: in-memory reads and removals, handle reads, changes-text
// merges, and the engine's own promises (a safe write is read back, a removed
// section is gone, removals never grow the text).
//
// Input: byte 0 flags, byte 1 section length, byte 2 key length, byte 3 value
// length, then section, key, value, and the INI text.
#include "ini/inifile.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::string Take(const uint8_t *&p, size_t &n, size_t nWant)
{
    size_t k = nWant < n ? nWant : n;
    std::string s(reinterpret_cast<const char *>(p), k);
    p += k;
    n -= k;
    // Names reach the C API: stop at a NUL as a C string would.
    s.resize(strlen(s.c_str()));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // What the code under test logs goes nowhere: libFuzzer reports on stderr,
    // and a log line per input fills the disk within minutes.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint8_t nFlags = data[0];
    size_t nSec = data[1] % 24, nKey = data[2] % 24, nVal = data[3] % 48;
    const uint8_t *p = data + 4;
    size_t n = size - 4;
    std::string strSec = Take(p, n, nSec);
    std::string strKey = Take(p, n, nKey);
    std::string strVal = Take(p, n, nVal);
    if (strSec.empty())
        strSec = "S";
    if (strKey.empty())
        strKey = "k";
    std::string strText(reinterpret_cast<const char *>(p), n);
    const char *s = strSec.c_str(), *k = strKey.c_str(), *v = strVal.c_str();

    // In-memory reads and removals through the profile functions.
    std::string strMem = "inmem:" + strText;
    strMem.resize(strlen(strMem.c_str()));
    char szBuf[64];
    int nSize = 1 + nFlags % 63;
    read_profile_string(s, k, szBuf, nSize, "d", strMem.c_str());
    read_profile_int(s, k, 0, strMem.c_str());
    check_profile_key(s, k, strMem.c_str());
    std::vector<char> mem(strMem.begin(), strMem.end());
    mem.push_back('\0');
    size_t nBefore = strlen(mem.data());
    if (nFlags & 1)
        remove_profile_key(s, k, mem.data());
    else
        remove_profile_section(s, mem.data());
    if (strlen(mem.data()) > nBefore)
        abort();

    // Handle reads on the same text.
    std::string strCut = strText;
    IniTextCut(strCut);
    std::vector<char> text(strCut.begin(), strCut.end());
    text.push_back('\0');
    ProfileHandle h = {};
    h.pszText = text.data();
    h.nLength = int32_t(strCut.size());
    ProfileGetStr(s, k, szBuf, nSize, nullptr, &h);
    ProfileGetInt(s, k, 0, &h);
    int bHas = ProfileIsSectionExisted(s, &h);
    if (bHas != IniTextHasSection(strCut, s))
        abort();

    // A safe write is read back; a refused one changes nothing.
    std::string t = strCut;
    if (IniTextSet(t, s, k, v)) {
        std::string got;
        if (!IniTextGet(t, s, k, &got) || got != strVal || !IniTextHasSection(t, s))
            abort();
    } else if (t != strCut) {
        abort();
    }
    // A removed section is gone; a removed key takes one line.
    t = strCut;
    if (IniTextRemoveSection(t, s) && (IniTextHasSection(t, s) || t.size() >= strCut.size()))
        abort();
    t = strCut;
    if (IniTextRemoveKey(t, s, k) && t.size() >= strCut.size())
        abort();

    // The text as a changes file merged into a small configuration.
    std::string strDest = "[MAIN]\r\nName=dev\r\n";
    IniTextMerge((nFlags & 2) ? &g_IniRivo : &g_IniMoru, strDest, strCut.data(), strCut.size(),
                 (nFlags & 4) ? 1 : 0);
    if (strDest.find('\0') != std::string::npos || strDest.find('\xff') != std::string::npos)
        abort();
    return 0;
}
