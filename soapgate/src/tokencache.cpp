// Token replay table (see tokencache.h).
#include "tokencache.h"

#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/linetable.h"

namespace {

// One accepted token as the table holds it. strKey alone decides whether a token is a repeat;
// tCreated decides when the entry expires and which one goes when the table is full.
struct Entry {
    long long tCreated;
    std::string strKey; // hex SHA-1 of the token's parts
};

bool g_bInMemory = false;
std::vector<Entry> g_Table;

// Each part with its length in front: no two tokens share a key.
std::string KeyOf(const char *pszUser, const unsigned char *pNonce, int nNonce, const char *pszCreated,
                   const char *pszDigest)
{
    // The length prefix keeps the borders between parts: "ab" and "c" become "2:ab1:c", "a" and
    // "bc" become "1:a2:bc". Joined bare, both would hash alike.
    std::string s;
    auto add = [&s](const char *p, size_t n) {
        s += std::to_string(n);
        s += ':';
        s.append(p, n);
    };
    add(pszUser, strlen(pszUser));
    add((const char *)pNonce, (size_t)nNonce);
    add(pszCreated, strlen(pszCreated));
    add(pszDigest, strlen(pszDigest));
    unsigned char a[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char *)s.data(), s.size(), a);
    char sz[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; i++)
        snprintf(sz + 2 * i, 3, "%02x", a[i]);
    return sz;
}

// Drops what the window refuses anyway; 1 when strKey is not in the table
// (it is added, the oldest entry going when the table is full).
int CheckAndAdd(std::vector<Entry> *pTable, const std::string &strKey, time_t tCreated, time_t tNow, int nWindowS)
{
    // An entry exactly at the edge stays: with Created 1000 and a window of 300 it is kept at 1300
    // and dropped at 1301.
    pTable->erase(std::remove_if(pTable->begin(), pTable->end(),
                                 [&](const Entry &e) { return e.tCreated + nWindowS < (long long)tNow; }),
                  pTable->end());
    for (const Entry &e : *pTable)
        if (e.strKey == strKey)
            return 0;
    // Comes after the repeat check, so a replay pushes nothing out, and before the insertion, so
    // the new token is never the one evicted.
    if (pTable->size() >= TOKENCACHE_MAX) {
        auto it = std::min_element(pTable->begin(), pTable->end(),
                                   [](const Entry &a, const Entry &b) { return a.tCreated < b.tCreated; });
        pTable->erase(it);
    }
    pTable->push_back({(long long)tCreated, strKey});
    return 1;
}

int FirstUseInFile(const std::string &strKey, time_t tCreated, time_t tNow, int nWindowS)
{
    LineTable file;
    std::vector<std::string> lines;
    if (!LineTableOpen(TOKENCACHE_FILE, &file, &lines))
        return 0;
    std::vector<Entry> table;
    for (const std::string &l : lines) {
        // Holds 41 characters, one more than a key has: an overlong key then fails the length test
        // instead of being cut to 40 and accepted.
        char szKey[2 * SHA_DIGEST_LENGTH + 2];
        long long t;
        if (sscanf(l.c_str(), "%lld %41s", &t, szKey) == 2 && strlen(szKey) == 2 * SHA_DIGEST_LENGTH)
            table.push_back({t, szKey});
    }
    const int bFirst = CheckAndAdd(&table, strKey, tCreated, tNow, nWindowS);
    bool bOk = true;
    if (bFirst) {
        std::string strOut;
        for (const Entry &e : table)
            strOut += std::to_string(e.tCreated) + " " + e.strKey + "\n";
        bOk = LineTableStore(&file, strOut);
    }
    LineTableClose(&file); // releases the lock
    // A first use that could not be stored is refused, because the next process would not
    // recognise its replay.
    return bFirst && bOk;
}

} // namespace

void TokenCacheUseMemory(int bInMemory)
{
    g_bInMemory = bInMemory != 0;
    // Switching, even to the same mode, forgets the tokens held in memory.
    g_Table.clear();
}

int TokenCacheFirstUse(const char *pszUser, const unsigned char *pNonce, int nNonce, const char *pszCreated,
                       const char *pszDigest, time_t tCreated, time_t tNow, int nWindowS)
{
    if (!pszUser || !pNonce || nNonce <= 0 || !pszCreated || !pszDigest)
        return 0;
    const std::string strKey = KeyOf(pszUser, pNonce, nNonce, pszCreated, pszDigest);
    if (g_bInMemory)
        return CheckAndAdd(&g_Table, strKey, tCreated, tNow, nWindowS);
    return FirstUseInFile(strKey, tCreated, tNow, nWindowS);
}
