// The configuration merge. See cfgmerge.h.
#include "merge/cfgmerge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/pathconfine.h"
#include "base/pushstate.h"
#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "hw/frontend.h"
#include "ini/inifile.h"
#include "link/pushlink.h"
#include "media/encoders.h"
#include "media/mdosd.h"
#include "media/record.h"
#include "merge/cfgcheck.h"
#include "merge/ferrystep.h"
#include "merge/mergehooks.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/spawner.h"

// Restart needs of the last finished merge. MergeConfigFileEx zeroes them once the target is open
// and fills them after the effects have run, so they read 0 during a merge and after a failed
// store. A return before the target is open leaves the earlier numbers.
int g_n_reboot;
int g_n_restart_rivo;
int g_n_rerun;

namespace {

const char kNtpClient[] = "/opt/app/bin/ntpclient";
const char kResolvConf[] = "/etc/resolv.conf";
const char kPppPeers[] = "/etc/ppp/peers";
const char kDialPpp[] = "/etc/ppp/peers/dial-ppp";
const char kChatPpp[] = "/etc/ppp/peers/chat-ppp";
const char kPapSecrets[] = "/etc/ppp/pap-secrets";
const char kChapSecrets[] = "/etc/ppp/chap-secrets";
// Wait limit handed to SpawnRun for each tool. The effects run while the merge lock is held, so a
// larger limit also keeps other merges waiting longer.
const int kToolWaitMs = 10000;
const size_t kValueMax = 1024; // longer values are refused whatever their key
// EditPeerFile leaves a larger peer file unedited, since ReadSmallFile fails on it instead of
// cutting it.
const size_t kPeerFileMax = 64 * 1024;

// Guarded by g_mtxMerge. A failed store resets it to an empty result, so it never mixes counts of
// two merges.
MergeResult g_last;
std::string g_strFtpRoot = "/ftproot/"; // MAIN FtpRoot of the target being merged

// ---------------------------------------------------------------- small files

bool ReadSmallFile(const char *pszPath, std::string *pOut, size_t nMax)
{
    FILE *f = DevFopen(pszPath, "rb");
    if (!f)
        return false;
    pOut->clear();
    char buf[4096];
    size_t n;
    bool bOk = true;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // The limit is tested before the append, so the text never grows past nMax. On failure
        // *pOut may hold a part of the file: callers must go by the return value, not by the text.
        if (pOut->size() + n > nMax) {
            bOk = false;
            break;
        }
        pOut->append(buf, n);
    }
    // fread returns 0 at the end of the file and on an error alike; only ferror tells a complete
    // text from a broken read.
    if (ferror(f))
        bOk = false;
    fclose(f);
    return bOk;
}

// Whole file to a temporary file in the same folder, then renamed over it.
bool WriteFileAtomic(const char *pszPath, const std::string &strText, mode_t nMode)
{
    std::string strTmp = std::string(pszPath) + ".XXXXXX";
    // The temporary name goes through DevPath just as the target does, so both lie in one folder
    // and the rename stays within one file system. mkstemp overwrites the X characters, hence the
    // writable copy with its own NUL.
    const std::string strHost = DevPath(strTmp);
    std::vector<char> tmpl(strHost.begin(), strHost.end());
    tmpl.push_back(0);
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    // The mode is set on the open file before any text goes in, so the file never appears under
    // its final name with another mode.
    bool bOk = fchmod(fd, nMode) == 0;
    size_t nDone = 0;
    // write may take fewer bytes than offered; nDone keeps the place and the loop goes on from
    // there.
    while (bOk && nDone < strText.size()) {
        ssize_t n = write(fd, strText.data() + nDone, strText.size() - nDone);
        if (n <= 0)
            bOk = false;
        else
            nDone += (size_t)n;
    }
    // The data must be on the disk before the rename. Otherwise a power cut could leave the final
    // name pointing at an empty or partial file.
    if (bOk && fsync(fd) != 0)
        bOk = false;
    // close can be the first call to report a failed write, so its result counts too, and it runs
    // on the failure path as well to give the descriptor back.
    if (close(fd) != 0)
        bOk = false;
    if (bOk && rename(tmpl.data(), DevPath(pszPath).c_str()) != 0)
        bOk = false;
    if (!bOk) {
        unlink(tmpl.data());
        return false;
    }
    // Make the rename itself durable: a power cut must leave old or new.
    std::string strDir = DevPath(pszPath);
    size_t nSlash = strDir.rfind('/');
    // The folder part of the path: "/etc/resolv.conf" gives "/etc", a file directly under the root
    // gives "/", and a bare name gives ".".
    strDir = nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strDir.substr(0, nSlash));
    // A folder that cannot be opened is not reported as a failure: the rename has already happened
    // and the new text is in place.
    int dfd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Runs a tool and waits for it. Failures are only traced, because the effects run after the store
// and there is nothing left to undo. The argv array must end with a null pointer.
void RunWaited(const char *const argv[])
{
    int nExit = 0;
    if (!SpawnRun(argv, kToolWaitMs, &nExit))
        trace_print("MergeConfigFile(): %s did not run\n", argv[0]);
    else if (nExit != 0)
        trace_print("MergeConfigFile(): %s exited with %d\n", argv[0], nExit);
}

// ---------------------------------------------------------------- value checks

// Collapses repeated '/'; refuses "." and ".." elements.
bool NormalisePath(const char *psz, std::string *pOut)
{
    if (psz[0] != '/')
        return false;
    std::string s;
    const char *p = psz;
    // Takes one element per round, so "//tmp///a/" becomes "/tmp/a". The prefix test in
    // CfgMergeValueOk relies on this one form: single slashes, none at the end, no dot elements.
    // *pOut is written only on success.
    while (*p) {
        while (*p == '/')
            p++;
        const char *pEnd = p;
        while (*pEnd && *pEnd != '/')
            pEnd++;
        std::string el(p, pEnd);
        // A ".." is refused rather than resolved in the text, since with a symbolic link in the
        // path the textual parent is not the real one.
        if (el == "." || el == "..")
            return false;
        if (!el.empty())
            s += "/" + el;
        p = pEnd;
    }
    *pOut = s.empty() ? "/" : s;
    return true;
}

// ---------------------------------------------------------------- the merge state

struct Prog {
    // Picture size of the running encoder and the size the program will have. Both start equal;
    // merged size keys change only the new pair. All stay 0 when the program has no encoder
    // record, and then areas are not held against a picture.
    unsigned int nOldW = 0, nOldH = 0, nNewW = 0, nNewH = 0;
    // bSize: a size key was written. bAreas: the change brought a motion area itself, so stored
    // areas are not rescaled. bOsd and bSched: ProgEffects has display texts or schedules to set
    // going.
    bool bSize = false, bAreas = false, bOsd = false, bSched = false;
};

// State of one run. hSrc is the scanned changes text, pBatch the target with its pending edits;
// nothing reaches the file before the commit. The functions in after run when both handles are
// closed, so they must capture values, never the handles or pointers into the loop's buffers.
struct Merge {
    const char *pszTarget = nullptr;
    ProfileHandle *hSrc = nullptr;
    IniBatch *pBatch = nullptr;
    MergeResult res{};
    bool bFail = false;
    std::vector<std::function<void()>> after; // effects once stored
    bool bNtp = false, bResolv = false, bPppUser = false, bPppPwd = false;
    // Programs whose MDCount was written, and the last of them. Exactly one lets the end of the
    // merge update that program alone; more than one updates the motion detection as a whole.
    int nMdProgs = 0, nLastMdProg = -1;
    // Working copies of the encoder records, filled from the model at the start. abVe and abAe
    // mark the sections the change holds; ApplyRecords copies just those back, so a failed store
    // leaves the model as it was.
    VeRecord aVe[CFG_MAX_VE_CFGS];
    bool abVe[CFG_MAX_VE_CFGS] = {};
    AeRecord aAe[CFG_MAX_AE_CFGS];
    bool abAe[CFG_MAX_AE_CFGS] = {};
};

// The answer depends on when it is asked: while sections are merged it knows only the keys taken
// so far, and after the store it is final. The nRestartRivo count is left out, so it does not hold
// back the live effects.
bool RestartCounted(const Merge &m) { return m.res.nReboot > 0 || m.res.nRerun > 0; }

// One key may carry several flags and then adds to several counts. Call it only for keys that were
// written, or an unchanged value would ask for a restart.
void Count(Merge &m, int nFlags)
{
    if (nFlags & CFG_F_REBOOT)
        m.res.nReboot++;
    if (nFlags & CFG_F_RIVO)
        m.res.nRestartRivo++;
    if (nFlags & CFG_F_RERUN)
        m.res.nRerun++;
}

// The whole value (a longer one than a field takes is refused, never cut).
bool SrcText(Merge &m, const char *pszSec, const char *pszKey, std::string *pOut)
{
    // Room for 1025 characters and the NUL, one more than kValueMax allows. A value cut to this
    // buffer therefore still measures too long and is refused in MergeKey, where a buffer of 1024
    // characters would let the cut text pass.
    std::vector<char> buf(kValueMax + 2, 0);
    if (!ProfileGetStr(pszSec, pszKey, buf.data(), (int)buf.size(), NULL, m.hSrc))
        return false;
    *pOut = buf.data();
    return true;
}

bool SrcInt(Merge &m, const char *pszSec, const char *pszKey, int *pn)
{
    char buf[CFG_TEXT_FIELD] = "";
    // The text is fetched first only to tell an absent key from one whose value is 0. The number
    // is the reader's own reading without a strict check; MergeKey does that before it writes.
    if (!ProfileGetStr(pszSec, pszKey, buf, sizeof buf, NULL, m.hSrc))
        return false;
    *pn = ProfileGetInt(pszSec, pszKey, 0, m.hSrc);
    return true;
}

// Reads through the batch, not the file: callers such as MergeViPublic and MergePppoe use it to
// read back what this run has just set. nSize includes the NUL.
std::string DstText(Merge &m, const char *pszSec, const char *pszKey, const char *pszDef, int nSize)
{
    std::vector<char> buf((size_t)nSize, 0);
    IniBatchGet(m.pBatch, pszSec, pszKey, buf.data(), nSize, pszDef);
    return buf.data();
}

int DstInt(Merge &m, const char *pszSec, const char *pszKey, int nDef)
{
    char buf[32] = "";
    if (!IniBatchGet(m.pBatch, pszSec, pszKey, buf, sizeof buf, NULL))
        return nDef;
    // nDef stands only for an absent key. A stored text that does not start with a number gives 0
    // from atoi, not nDef.
    return atoi(buf);
}

// Refusing a key does not set bFail: the other keys of the change are still stored. The report
// names section, key and reason but not the value, which may be a password.
void Refuse(Merge &m, const char *pszSec, const char *pszKey, const std::string &strWhy)
{
    m.res.nRefused++;
    trace_print("MergeConfigFile(): [%s] %s refused: %s\n", pszSec, pszKey, strWhy.c_str());
    m.res.strReport += std::string("Refused: [") + pszSec + "] " + pszKey + ": " + strWhy + "\r\n";
}

// Counts written and removed keys alike. MergeMain also adds removed program sections to nWritten,
// without a report line, so the count can exceed the lines.
void Taken(Merge &m, const char *pszTag, const char *pszSec, const char *pszKey, const std::string &strNote = "")
{
    m.res.nWritten++;
    m.res.strReport += std::string(pszTag) + ": [" + pszSec + "] " + pszKey + (strNote.empty() ? "" : ": " + strNote) +
                       "\r\n";
}

// A secret left empty (or masked) keeps the stored one: a downloaded
// configuration carries none, and uploading it again must not empty them.
void Kept(Merge &m, const char *pszSec, const char *pszKey)
{
    m.res.nKept++;
    m.res.strReport += std::string("Kept: [") + pszSec + "] " + pszKey + ": empty or masked, the stored one stays\r\n";
}

// "" and "****" are masked, "**a" is not. A password made of asterisks alone can therefore not be
// set through the merge.
bool Masked(const std::string &v) { return v.empty() || v.find_first_not_of('*') == std::string::npos; }

// A value the file holds already is not written again: nothing restarts for
// it (a restored backup changes only what differs).
bool Unchanged(Merge &m, const char *pszSec, const char *pszKey, const std::string &v, const int *pn)
{
    std::vector<char> buf(kValueMax + 2, 0);
    if (!IniBatchGet(m.pBatch, pszSec, pszKey, buf.data(), (int)buf.size(), NULL))
        return false;
    const std::string strStored = buf.data();
    int nStored = 0;
    // Integers compare by value as well as by text, so a stored "07" equals a new 7. A stored text
    // that is no strict number counts as different unless the text is the same. Texts must match
    // exactly, including case.
    if (pn ? !(strStored == v || (CfgIntText(strStored.c_str(), &nStored) && nStored == *pn)) : strStored != v)
        return false;
    m.res.nUnchanged++;
    m.res.strReport += std::string("Unchanged: [") + pszSec + "] " + pszKey + "\r\n";
    return true;
}

void SetText(Merge &m, const char *pszSec, const char *pszKey, const std::string &v, const std::string &strNote = "")
{
    // One failed write sets bFail, which drops the whole change: the remaining keys are still
    // walked, but MergeConfigFileEx commits nothing and runs no effect.
    if (!IniBatchSet(m.pBatch, pszSec, pszKey, v.c_str())) {
        trace_print("MergeConfigFile(): [%s] %s not written\n", pszSec, pszKey);
        m.bFail = true;
        return;
    }
    Taken(m, "Merged", pszSec, pszKey, strNote);
}

void SetInt(Merge &m, const char *pszSec, const char *pszKey, int n)
{
    if (!IniBatchSetInt(m.pBatch, pszSec, pszKey, n)) {
        trace_print("MergeConfigFile(): [%s] %s not written\n", pszSec, pszKey);
        m.bFail = true;
        return;
    }
    Taken(m, "Merged", pszSec, pszKey);
}

void Remove(Merge &m, const char *pszSec, const char *pszKey)
{
    // A false return is no failure here: the keys of an account being deleted need not all be
    // stored, and only a real removal goes into the report.
    if (IniBatchRemoveKey(m.pBatch, pszSec, pszKey))
        Taken(m, "Removed", pszSec, pszKey);
}

// Reads, checks and writes one key by its row; counts its flags. 1 when
// written (*pnValue / *pText get the value).
int MergeKey(Merge &m, const char *pszSec, const char *pszKey, const CfgKeyDef *pDef, int *pnValue,
             std::string *pText)
{
    std::string strWhy, v;
    // An absent key ends here without a report line; it is the normal case, as a change carries
    // only some of the keys of the table.
    if (!SrcText(m, pszSec, pszKey, &v))
        return 0;
    if (v.size() > kValueMax) {
        Refuse(m, pszSec, pszKey, "too long: at most " + std::to_string(kValueMax) + " characters");
        return 0;
    }
    if (pDef->nType == CFG_T_INT) {
        int n = 0;
        if (!CfgIntText(v.c_str(), &n)) {
            // Digits past what a number holds are out of range, not "no number".
            const bool bDigits = v.find_first_not_of("0123456789", v[0] == '-' ? 1 : 0) == std::string::npos &&
                                 v.size() > (v[0] == '-' ? 1u : 0u);
            const std::string strRange = (pDef->nFlags & CFG_F_RANGE)
                                             ? std::to_string(pDef->nMin) + " to " + std::to_string(pDef->nMax)
                                             : std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX);
            // "99999999999" is reported as out of range, while "12a", "-" and an empty value are
            // "not a number": the digits test also wants at least one character after an optional
            // minus sign.
            Refuse(m, pszSec, pszKey, bDigits ? "out of range: " + strRange : std::string("not a number"));
            return 0;
        }
        // The time zone of the MAIN section is not held to the table's range; only CfgMergeValueOk
        // below judges it.
        if ((pDef->nFlags & CFG_F_RANGE) && (n < pDef->nMin || n > pDef->nMax) &&
            !(strcmp(pszKey, CFG_KEY_TIMEZONE) == 0 && strcmp(pszSec, CFG_SEC_MAIN) == 0)) {
            Refuse(m, pszSec, pszKey, "out of range: " + std::to_string(pDef->nMin) + " to " + std::to_string(pDef->nMax));
            return 0;
        }
        if (!CfgMergeValueOk(pszSec, pszKey, v.c_str(), &strWhy)) {
            Refuse(m, pszSec, pszKey, strWhy);
            return 0;
        }
        // Compared after the checks, so a value that breaks a rule is refused even when the file
        // already holds it. The return of 0 skips Count, which is what keeps an unchanged value
        // from causing a restart.
        if (Unchanged(m, pszSec, pszKey, v, &n))
            return 0;
        SetInt(m, pszSec, pszKey, n);
        if (pnValue)
            *pnValue = n;
    } else {
        // An empty value for a key that needs one is treated like an absent key: the stored value
        // stays and no report line is made.
        if ((pDef->nFlags & CFG_F_NONEMPTY) && v.empty())
            return 0;
        // Must come before the length and value rules, which would otherwise judge the mask as if
        // it were the secret itself.
        if ((pDef->nFlags & CFG_F_SECRET) && Masked(v)) {
            char sz[8];
            // A new account gets no empty password: no login takes one.
            if (strcmp(pszSec, CFG_SEC_USERS) == 0 && !IniBatchGet(m.pBatch, pszSec, pszKey, sz, sizeof sz, NULL)) {
                Refuse(m, pszSec, pszKey, "empty: an account needs a password");
                return 0;
            }
            Kept(m, pszSec, pszKey);
            return 0;
        }
        // Every reader holds the value in a field of the row's width.
        const size_t nField = (size_t)(pDef->nWidth > 0 && pDef->nWidth < CFG_TEXT_FIELD ? pDef->nWidth : CFG_TEXT_FIELD);
        if (v.size() > nField - 1) {
            Refuse(m, pszSec, pszKey, "too long: at most " + std::to_string(nField - 1) + " characters");
            return 0;
        }
        if (!CfgMergeValueOk(pszSec, pszKey, v.c_str(), &strWhy)) {
            Refuse(m, pszSec, pszKey, strWhy);
            return 0;
        }
        if (Unchanged(m, pszSec, pszKey, v, nullptr))
            return 0;
        SetText(m, pszSec, pszKey, v);
        if (pText)
            *pText = v;
    }
    // Reached only when the value passed every check and differs from the stored one.
    Count(m, pDef->nFlags);
    return 1;
}

int MergeRow(Merge &m, const char *pszSec, const char *pszKey, int *pnValue = nullptr,
             std::string *pText = nullptr)
{
    // A key without a row, or whose row is not marked for merging, returns 0 just like an absent
    // one and leaves no report line.
    const CfgKeyDef *pDef = CfgSchemaFind(pszSec, pszKey);
    if (!pDef || !(pDef->nFlags & CFG_F_MERGE))
        return 0;
    return MergeKey(m, pszSec, pszKey, pDef, pnValue, pText);
}

// Every mergeable row of the section's kind, numbered keys over their whole
// range; pfnSkip leaves keys to hand-written code.
void MergeRows(Merge &m, const char *pszSec, const std::function<bool(const char *)> &pfnSkip,
               const std::function<void(const char *, int, int, const std::string &)> &pfnAfter = nullptr)
{
    // Leads from a concrete section to its row, whose pszName is the form the key rows carry; a
    // numbered section thus finds the rows of its kind. The walk goes over the table, not over the
    // change, so keys the table does not know are ignored.
    const CfgSecDef *pSec = CfgSchemaFindSection(pszSec, nullptr);
    if (!pSec)
        return;
    for (int i = 0; i < g_nCfgKeys; i++) {
        const CfgKeyDef *pDef = &g_CfgKeys[i];
        if (strcmp(pDef->pszSection, pSec->pszName) != 0 || !(pDef->nFlags & CFG_F_MERGE))
            continue;
        const bool bNumbered = strstr(pDef->pszKey, "%d") != nullptr;
        // A plain key takes one round, with k at nFirst; a numbered one runs from nFirst to nLast,
        // both included.
        for (int k = pDef->nFirst; k <= (bNumbered ? pDef->nLast : pDef->nFirst); k++) {
            char szKey[64];
            if (bNumbered)
                snprintf(szKey, sizeof szKey, pDef->pszKey, k);
            else
                snprintf(szKey, sizeof szKey, "%s", pDef->pszKey);
            if (pfnSkip && pfnSkip(szKey))
                continue;
            int n = 0;
            std::string v;
            // pfnAfter sees only keys that were written. Its index is -1 for a plain key. For an
            // integer the number is set and the text is empty; for a text the number is 0.
            if (MergeKey(m, pszSec, szKey, pDef, &n, &v) && pfnAfter)
                pfnAfter(szKey, bNumbered ? k : -1, n, v);
        }
    }
}

bool Is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// ---------------------------------------------------------------- sections

// The interface the addresses are for, as the start script picks it.
std::string InterfaceName(Merge &m)
{
    if (DstInt(m, CFG_SEC_WIFI, CFG_KEY_USEWIRELESSLAN, 0) != 0) {
        const std::string s = DstText(m, CFG_SEC_WIFI, CFG_KEY_DEVNAME, "", 32);
        // The name becomes an argument of the route command. An empty one, or one with a character
        // outside this set, capitals included, falls back to the wired interface.
        if (!s.empty() && strspn(s.c_str(), "abcdefghijklmnopqrstuvwxyz0123456789.-_") == s.size())
            return s;
    }
    return "eth0";
}

void SetDefaultRoute(const char *pszGateway, const char *pszIf)
{
    static const char *const s_argvDel[] = {"route", "del", "default", nullptr};
    int nExit = 0;
    // The old route goes first, or the new one would come to stand beside it.
    SpawnRun(s_argvDel, kToolWaitMs, &nExit); // none there yet is fine
    const char *argv[] = {"route", "add", "default", "gw", pszGateway, "dev", pszIf, nullptr};
    RunWaited(argv);
}

void MergeMain(Merge &m)
{
    const char *S = CFG_SEC_MAIN;
    // The keys skipped here are taken by hand below: the program count needs its old value, and
    // audio type and volume go to the codec together.
    MergeRows(m, S,
              [](const char *k) {
                  return Is(k, CFG_KEY_AUDIOINTYPE) || Is(k, CFG_KEY_AUDIOINVOL) || Is(k, CFG_KEY_NUMPROGCHNS);
              },
              [&m](const char *k, int, int, const std::string &) {
                  if (Is(k, CFG_KEY_NTPSERVERADDR) || Is(k, CFG_KEY_NTPSERVERADDR2))
                      m.bNtp = true;
                  if (Is(k, CFG_KEY_FTPPORT))
                      m.res.bFerryd = 1;
              });
    // Fewer programs: the sections above the count go (a program that was
    // pushed needs pusher to start again); more: the new sections may follow.
    const int nOldProgs = DstInt(m, S, CFG_KEY_NUMPROGCHNS, 0);
    int nProgs = 0;
    // nOldProgs was read before this call, because afterwards the batch would give the new count.
    if (MergeRow(m, S, CFG_KEY_NUMPROGCHNS, &nProgs) && nProgs < nOldProgs) {
        // Runs to the highest possible program, not just to the old count, so leftover sections
        // above it go as well. Going from 4 to 2 removes the sections 2, 3 and any higher ones.
        for (int n = nProgs; n < CFG_MAX_PROG_CHNS; n++) {
            char szSec[32];
            snprintf(szSec, sizeof szSec, CFG_SEC_PROG_CHN_FMT, n);
            if (IniBatchRemoveSection(m.pBatch, szSec))
                m.res.nWritten++;
            // Only a program that exists in the model and is enabled costs a restart; the range
            // test must come first, since it guards the array access.
            if (n < g_nNumProgChns && g_pProgChns[n] && g_pProgChns[n]->bProgEnable)
                m.res.nRerun++;
        }
    }
    // Present but refused servers still restart the time client on the stored ones.
    std::string v;
    if (SrcText(m, S, CFG_KEY_NTPSERVERADDR, &v) || SrcText(m, S, CFG_KEY_NTPSERVERADDR2, &v))
        m.bNtp = true;

    int nType = 0, nVol = 0;
    const bool bType = SrcInt(m, S, CFG_KEY_AUDIOINTYPE, &nType);
    // With a valid input type the codec gets type and volume in one call. The volume is the new
    // one if it was written, else the stored one, for the case that it was absent, refused or
    // unchanged. Without a usable type only a written volume is applied.
    if (bType && nType >= 0 && nType <= 2) {
        if (!MergeRow(m, S, CFG_KEY_AUDIOINVOL, &nVol))
            nVol = DstInt(m, S, CFG_KEY_AUDIOINVOL, 0);
        MergeRow(m, S, CFG_KEY_AUDIOINTYPE);
        m.after.push_back([nType, nVol] { Tlv320_CfgInput(nType, nVol); });
    } else {
        if (bType)
            Refuse(m, S, CFG_KEY_AUDIOINTYPE, "out of range: 0 to 2");
        if (MergeRow(m, S, CFG_KEY_AUDIOINVOL, &nVol))
            m.after.push_back([nVol] { Tlv320_SetAudioVolume(nVol); });
    }
}

void MergeUsers(Merge &m)
{
    const char *S = CFG_SEC_USERS;
    if (MergeRow(m, S, CFG_KEY_SUPERUSER))
        m.res.bFerryd = 1;
    if (MergeRow(m, S, CFG_KEY_SUPERPWD))
        m.res.bFerryd = 1;
    const int nUsersBefore = DstInt(m, S, CFG_KEY_NUMUSERS, 0);
    int nRefusedNew = -1; // the lowest slot of a new account refused
    for (int i = 0; i < CFG_MAX_USERS; i++) {
        char szLevel[32], szName[32], szPwd[32];
        snprintf(szLevel, sizeof szLevel, CFG_KEY_USERLEVEL_FMT, i);
        snprintf(szName, sizeof szName, CFG_KEY_USERNAME_FMT, i);
        snprintf(szPwd, sizeof szPwd, CFG_KEY_USERPWD_FMT, i);
        // A slot marked as deleted loses its level, name and password and stays empty; the
        // accounts after it keep their numbers.
        int nLevel = 0;
        if (SrcInt(m, S, szLevel, &nLevel) && nLevel == CFG_USER_LEVEL_DELETED) {
            Remove(m, S, szLevel);
            Remove(m, S, szName);
            Remove(m, S, szPwd);
            continue;
        }
        std::string strName, strPwd, strLevel;
        const bool bName = SrcText(m, S, szName, &strName);
        // An empty name and a missing one differ: the first deletes the account, the second leaves
        // the stored name and lets level or password change alone.
        if (bName && strName.empty()) {
            // An account without a name is no account.
            Remove(m, S, szName);
            Remove(m, S, szPwd);
            Remove(m, S, szLevel);
            continue;
        }
        // A new account gets no login without a password: none is made.
        const bool bStored = !DstText(m, S, szName, "", 64).empty() || !DstText(m, S, szPwd, "", 64).empty();
        // A stored name or password makes the slot an existing account, which may be renamed
        // without sending its password. Only a named account in an empty slot needs one.
        const bool bPwd = SrcText(m, S, szPwd, &strPwd) && !Masked(strPwd);
        if (bName && !bStored && !bPwd) {
            Refuse(m, S, szName, "a new account needs a password, and none was given");
            if (SrcText(m, S, szLevel, &strLevel))
                Refuse(m, S, szLevel, "not taken: the new account was refused");
            if (SrcText(m, S, szPwd, &strPwd))
                Refuse(m, S, szPwd, "empty: an account needs a password");
            if (nRefusedNew < 0)
                nRefusedNew = i;
            continue;
        }
        MergeRow(m, S, szLevel);
        MergeRow(m, S, szName);
        MergeRow(m, S, szPwd);
    }
    // More accounts for one that was refused: the count stays.
    int nUsers = 0;
    // With 3 accounts stored, a refused new one in slot 3 and NumUsers=4 in the change, the count
    // is refused and stays 3, else it would cover an empty slot. A refusal in a slot below the
    // stored count does not hold the count back.
    if (nRefusedNew >= nUsersBefore && SrcInt(m, S, CFG_KEY_NUMUSERS, &nUsers) && nUsers > nRefusedNew)
        Refuse(m, S, CFG_KEY_NUMUSERS, "not taken: the new account was refused");
    else
        MergeRow(m, S, CFG_KEY_NUMUSERS);
}

// The interface keys, in the order the reasons name them.
const char *const kAddrKeys[] = {CFG_KEY_AUTOFETCHIP, CFG_KEY_IPADDR, CFG_KEY_NETMASK, CFG_KEY_GATEWAY};
// Same order as kAddrKeys, whose index is used for both. Each text must begin with "the ", because
// CheckAddress cuts four characters off to write "the stored netmask" and the like.
const char *const kAddrWords[] = {"the DHCP setting", "the IP address", "the netmask", "the gateway"};

// The address, netmask, gateway and DHCP flag are one setting: the values
// they give together (the stored ones for the keys not given) must make an
// interface that the device can be reached on, or none of them is taken. A
// new subnet without a gateway drops the stored gateway, which lay outside.
// *pbDropGateway: the gateway goes; the keys refused go into *pRefused.
void CheckAddress(Merge &m, std::vector<std::string> *pRefused, bool *pbDropGateway)
{
    const char *S = CFG_SEC_NETWORK;
    std::string v[4];
    bool abGiven[4] = {}, bAny = false;
    // Fills v with the values as they would be after the merge: given ones from the change, the
    // others from the target. abGiven remembers which are which, since only given keys can be
    // refused.
    for (int i = 0; i < 4; i++) {
        abGiven[i] = SrcText(m, S, kAddrKeys[i], &v[i]);
        bAny = bAny || abGiven[i];
        if (!abGiven[i])
            v[i] = DstText(m, S, kAddrKeys[i], i == 0 ? "0" : (i == 2 ? "255.255.255.0" : ""), 64);
    }
    *pbDropGateway = false;
    if (!bAny)
        return;
    int nBad = -1;
    std::string strWhy;
    // The single rules come first and apply to given values only. The check of the set below then
    // finds what no single value shows, such as a gateway outside the subnet.
    for (int i = 0; i < 4 && nBad < 0; i++)
        if (abGiven[i] && !CfgMergeValueOk(S, kAddrKeys[i], v[i].c_str(), &strWhy))
            nBad = i;
    int nDhcp = 0;
    CfgIntText(v[0].c_str(), &nDhcp);
    // With DHCP on, the static values are not in use, so they need not fit each other.
    if (nBad < 0 && nDhcp == 0) {
        const int f = CfgNetCheck(v[1].c_str(), v[2].c_str(), v[3].c_str(), &strWhy);
        nBad = f == CFG_NET_IP ? 1 : f == CFG_NET_MASK ? 2 : f == CFG_NET_GATEWAY ? 3 : -1;
        // A stored gateway that no longer fits the new address or netmask is dropped, so a move to
        // another subnet need not name the gateway. A gateway given in the change is refused
        // instead, and the whole set with it.
        if (nBad == 3 && !abGiven[3] && (abGiven[1] || abGiven[2])) {
            *pbDropGateway = true;
            nBad = -1;
        } else if (nBad >= 0 && !abGiven[nBad]) {
            strWhy = "the stored " + std::string(kAddrWords[nBad] + 4) + " does not fit: " + strWhy;
        }
    }
    if (nBad < 0)
        return;
    // Either all given address keys are refused or none. The faulty one gets its own reason and
    // the others point to it; when the fault lies in a stored value, each given key shows that
    // reason.
    for (int i = 0; i < 4; i++) {
        if (!abGiven[i])
            continue;
        Refuse(m, S, kAddrKeys[i],
               i == nBad || !abGiven[nBad] ? strWhy
                                           : std::string("not taken: the address settings go together, and ") +
                                                 kAddrWords[nBad] + " was refused");
        pRefused->push_back(kAddrKeys[i]);
    }
}

void MergeNetwork(Merge &m)
{
    const char *S = CFG_SEC_NETWORK;
    std::vector<std::string> refused;
    bool bDropGateway = false;
    // Must run before MergeRows, whose skip function leaves out the keys collected in refused;
    // otherwise half of an address set could be written.
    CheckAddress(m, &refused, &bDropGateway);
    std::string v;
    // The address itself changes at the next boot: the route follows it then.
    const bool bNewAddress = (SrcText(m, S, CFG_KEY_IPADDR, &v) || SrcText(m, S, CFG_KEY_NETMASK, &v)) &&
                             std::find(refused.begin(), refused.end(), CFG_KEY_IPADDR) == refused.end();
    MergeRows(m, S,
              [&refused](const char *k) { return std::find(refused.begin(), refused.end(), k) != refused.end(); },
              [&m, S, bNewAddress](const char *k, int, int, const std::string &val) {
                  if (Is(k, CFG_KEY_HOSTNAME) && !val.empty())
                      m.after.push_back([val] {
                          // The argument array is built when the effect runs, from the captured
                          // copy, so the pointer into the string is still valid then.
                          const char *argv[] = {"hostname", val.c_str(), nullptr};
                          RunWaited(argv);
                      });
                  // The default route follows at once while the address is
                  // static (with DHCP the server gives it).
                  if (Is(k, CFG_KEY_GATEWAY) && !val.empty() && !bNewAddress &&
                      DstInt(m, S, CFG_KEY_AUTOFETCHIP, 0) == 0) {
                      // The interface is looked up now because InterfaceName reads the batch,
                      // which is released before the effect runs.
                      const std::string strIf = InterfaceName(m);
                      m.after.push_back([val, strIf] { SetDefaultRoute(val.c_str(), strIf.c_str()); });
                  }
              });
    if (bDropGateway) {
        // Written past MergeKey, which would have counted the key's flags, so the reboot is
        // counted by hand.
        SetText(m, S, CFG_KEY_GATEWAY, "", "emptied: it lies outside the new subnet");
        m.res.nReboot++;
    }
    // Presence decides here, not a change: sending the name servers again, even unchanged, writes
    // the resolver file anew from the stored values.
    if (SrcText(m, S, CFG_KEY_GATEWAY, &v) || SrcText(m, S, CFG_KEY_DNSSERVER, &v) ||
        SrcText(m, S, CFG_KEY_DNSSERVER2, &v) || SrcText(m, S, CFG_KEY_DOMAINNAME, &v) || bDropGateway)
        m.bResolv = true;
}

void MergeStorage(Merge &m)
{
    MergeRows(m, CFG_SEC_STORAGE, nullptr, [&m](const char *k, int, int n, const std::string &) {
        // The numbers select the setting for SetRecordSetting; 0 marks keys of the section that
        // have no effect of their own.
        const int nSetting = Is(k, CFG_KEY_PRERECORDLEN) ? 1 : Is(k, CFG_KEY_MINUTEPERFILE) ? 2
                             : Is(k, CFG_KEY_AUTODELOLDFILE) ? 3 : 0;
        if (nSetting)
            m.after.push_back([nSetting, n] { SetRecordSetting(nSetting, n); });
    });
}

void MergeViPublic(Merge &m)
{
    const char *S = CFG_SEC_VIPUBLIC;
    // Read before the rows are merged, while the batch still holds the old input. An absent key
    // counts as 0, so writing an explicit 0 over it stores the value but switches nothing.
    const int nOldInput = DstInt(m, S, CFG_KEY_DEFVIDEOINPUT, 0);
    bool bSwitch = false;
    MergeRows(m, S, nullptr, [&](const char *k, int, int n, const std::string &) {
        if (Is(k, CFG_KEY_AUTOSWITCH) || Is(k, CFG_KEY_SWITCHTIME))
            bSwitch = true;
        if (Is(k, CFG_KEY_DEFVIDEOINPUT) && n != nOldInput)
            m.after.push_back([n] { SetVideoInputChn(n); });
    });
    if (bSwitch) {
        // Both are read back after the merge, so a change to only one of the two keys is applied
        // together with the stored other one.
        const int nAuto = DstInt(m, S, CFG_KEY_AUTOSWITCH, 0);
        const int nTime = DstInt(m, S, CFG_KEY_SWITCHTIME, 10);
        m.after.push_back([nAuto, nTime] { SetInputSwitching(nAuto, nTime); });
    }
}

// Neither RTSP nor the HTTP port would leave the programs nothing to push
// through: a change that ends there is refused for the keys it carries.
void MergeServer(Merge &m)
{
    const char *S = CFG_SEC_SERVER;
    int nRtsp = 0, nProxy = 0;
    // Only 0 and 1 count as given. With any other value the stored setting decides the test below,
    // and the value itself goes to the normal checks of its row.
    const bool bRtsp = SrcInt(m, S, CFG_KEY_ENABLERTSP, &nRtsp) && (nRtsp == 0 || nRtsp == 1);
    const bool bProxy = SrcInt(m, S, CFG_KEY_ENABLEHTTPPROXY, &nProxy) && (nProxy == 0 || nProxy == 1);
    if (!bRtsp)
        nRtsp = DstInt(m, S, CFG_KEY_ENABLERTSP, 1);
    if (!bProxy)
        nProxy = DstInt(m, S, CFG_KEY_ENABLEHTTPPROXY, 0);
    // With EnableHttpProxy stored as 0, a change of EnableRtsp=0 alone is refused, while the same
    // change with EnableHttpProxy=1 passes. A change that carries neither key is not refused here,
    // whatever is stored.
    const bool bRefuse = (bRtsp || bProxy) && nRtsp == 0 && nProxy == 0;
    if (bRefuse) {
        if (bRtsp)
            Refuse(m, S, CFG_KEY_ENABLERTSP, "EnableRtsp=0 needs EnableHttpProxy=1");
        if (bProxy)
            Refuse(m, S, CFG_KEY_ENABLEHTTPPROXY, "EnableHttpProxy=0 needs EnableRtsp=1");
    }
    MergeRows(m, S, [bRefuse](const char *k) {
        return bRefuse && (Is(k, CFG_KEY_ENABLERTSP) || Is(k, CFG_KEY_ENABLEHTTPPROXY));
    });
}

void MergeViChn(Merge &m, int n)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_VI_CHN_CFG_FMT, n);
    MergeRows(m, szSec, nullptr, [&m, n](const char *k, int, int nValue, const std::string &) {
        // The numbers are the control codes of SetImageColor; 0 marks keys without a live effect.
        const int nCtl = Is(k, CFG_KEY_CONTRAST) ? 1 : Is(k, CFG_KEY_BRIGHTNESS) ? 2
                         : Is(k, CFG_KEY_HUE) ? 3 : Is(k, CFG_KEY_SATURATION) ? 4 : 0;
        if (nCtl)
            m.after.push_back([n, nCtl, nValue] { SetImageColor(g_nProductType, n, nCtl, nValue); });
    });
}

void MergeVe(Merge &m, int n)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_VE_CFG_FMT, n);
    VeRecord &ve = m.aVe[n];
    // Counts from zero for this change alone: ApplyEncoders uses it to tell an encoder with new
    // values from a section that was sent but changed nothing.
    ve.nChangeCount = 0;
    m.abVe[n] = true;
    MergeRows(m, szSec, nullptr, [&m, &ve, n](const char *k, int, int v, const std::string &) {
        if (Is(k, CFG_KEY_RESOLUTION) || Is(k, CFG_KEY_WIDTH) || Is(k, CFG_KEY_HEIGHT)) {
            // One bit per encoder section, so section 2 sets 0x4. nRerunVeSize counts the written
            // size keys, so a new width and height add two.
            m.res.uVeResized |= 1u << n;
            m.res.nRerunVeSize++;
        }
        // Maps a written key to its field in the working copy; the model gets the value only after
        // the store. Keys outside this list are stored in the file but do not count as a live
        // encoder change.
        int *pField = Is(k, CFG_KEY_BITRATE) ? &ve.nBitrate : Is(k, CFG_KEY_FPS) ? &ve.nFps
                      : Is(k, CFG_KEY_GOP) ? &ve.nGop : Is(k, CFG_KEY_VBR) ? &ve.bVbr
                      : Is(k, CFG_KEY_PICLEVEL) ? &ve.nPicLevel : Is(k, CFG_KEY_MAXDELAY) ? &ve.nMaxDelay
                      : nullptr;
        if (pField) {
            *pField = v;
            ve.nChangeCount++;
        }
    });
}

void MergeAe(Merge &m, int n)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_AE_CFG_FMT, n);
    AeRecord &ae = m.aAe[n];
    ae.nChangeCount = 0;
    m.abAe[n] = true;
    MergeRows(m, szSec, nullptr, [&ae](const char *k, int, int v, const std::string &) {
        if (Is(k, CFG_KEY_BITRATE)) {
            ae.nBitrate = v;
            ae.nChangeCount++;
        }
    });
}

// The count that numbered keys of a program take: the value just written, or
// the target's when it was absent, refused or 0.
int NumberedCount(Merge &m, const char *pszSec, const char *pszKey, bool bWritten, int nWritten, int nMax)
{
    // An unchanged count arrives here as not written, so the stored number is used. The limits
    // keep an odd stored count from going below 0 or past the highest number the model holds.
    int n = (bWritten && nWritten > 0) ? nWritten : DstInt(m, pszSec, pszKey, 0);
    return n < 0 ? 0 : (n > nMax ? nMax : n);
}

// A program's TargetURL: completed from the URL it pushes to now, and taken
// only as a streaming server's URL.
void MergeProgUrl(Merge &m, const char *szSec, const CfgKeyDef *pDef, ProgRecord *pProg)
{
    const char *k = pDef->pszKey;
    std::string strNew, strCur, strOut;
    if (!SrcText(m, szSec, k, &strNew))
        return;
    char szCur[CFG_URL_SIZE] = "";
    // The URL the running session pushes to comes first; the one in the program's record stands in
    // when there is none. MergeTargetUrl compares the host of the new URL with it.
    if (pProg && !PushSessionGetUrl(pProg, szCur, sizeof szCur))
        snprintf(szCur, sizeof szCur, "%s", pProg->szTargetURL);
    std::string strWhy;
    if (strNew.size() >= CFG_URL_SIZE || !MergeTargetUrl(strNew.c_str(), szCur, &strOut)) {
        Refuse(m, szSec, k, "not a URL of a streaming server: rtsp://host[:port]/path, as "
                            "rtsp://192.168.1.5:554/cam1");
        return;
    }
    // The rule judges the completed URL, since that is the text that gets stored.
    if (!CfgMergeValueOk(szSec, k, strOut.c_str(), &strWhy)) {
        Refuse(m, szSec, k, strWhy);
        return;
    }
    if (Unchanged(m, szSec, k, strNew, nullptr))
        return;
    SetText(m, szSec, k, strOut);
    Count(m, pDef->nFlags);
}

// The numbered keys of one form (RecSchedule%d, MDArea%d, OSDItem%d): those
// below nCount are merged (an area only inside the picture p will have),
// those above are refused. *pbTaken is set when one was written.
void MergeProgNumbered(Merge &m, const char *szSec, const CfgKeyDef *pDef, int nCount, const char *pszCountKey,
                       const Prog &p, bool *pbTaken)
{
    const char *k = pDef->pszKey;
    for (int j = 0; j <= pDef->nLast; j++) {
        char szKey[32];
        snprintf(szKey, sizeof szKey, k, j);
        std::string v, strWhy;
        // A numbered key at or above the count is named in the report, because it would otherwise
        // look as if it had been stored.
        if (j >= nCount) {
            if (SrcText(m, szSec, szKey, &v))
                Refuse(m, szSec, szKey, "not taken: " + std::string(pszCountKey) + " is " + std::to_string(nCount));
            continue;
        }
        // An area lies inside the program's picture.
        if (Is(k, CFG_KEY_MDAREA_FMT) && SrcText(m, szSec, szKey, &v) && CfgAreaOk(v.c_str(), 0, 0, nullptr) &&
            !CfgAreaOk(v.c_str(), (int)p.nNewW, (int)p.nNewH, &strWhy)) {
            Refuse(m, szSec, szKey, strWhy);
            continue;
        }
        if (MergeKey(m, szSec, szKey, pDef, nullptr, nullptr))
            *pbTaken = true;
    }
}

// What a program's merged keys set going once stored: schedules, OSD, the
// restart count, and motion areas that follow a new picture size.
void ProgEffects(Merge &m, int n, const char *szSec, ProgRecord *pProg, const Prog &p, int nRerunBefore)
{
    if (p.bSched && pProg)
        m.after.push_back([pProg] { pProg->bSchedulesChanged = 1; });
    if (p.bOsd) {
        // New display texts are drawn at once only while no restart is due. When one is counted
        // already, they wait for it and add to the count.
        if (!RestartCounted(m)) {
            const std::string strTarget = m.pszTarget;
            m.after.push_back([strTarget, n] { OSDChnUpdate(strTarget.c_str(), n); });
        } else {
            m.res.nRerun++;
        }
    }
    // A program pusher does not run, and that stays switched off, needs no
    // restart for its keys (a profile being built, say).
    if (!(pProg && pProg->bProgEnable) && DstInt(m, szSec, CFG_KEY_PROGENABLE, 0) == 0)
        m.res.nRerun = nRerunBefore;
    // True when ApplyEncoders will give this program its new encoder values after the store; the
    // stored areas are then left alone here.
    const bool bEncoderNow = !RestartCounted(m) && pProg && pProg->pVe && pProg->nVeCfg >= 0 &&
                             pProg->nVeCfg < CFG_MAX_VE_CFGS && m.abVe[pProg->nVeCfg] &&
                             m.aVe[pProg->nVeCfg].nChangeCount > 0;
    // Areas sent in the change are already meant for the new picture, so stored ones are rescaled
    // only when none came along.
    if (!bEncoderNow && p.bSize && !p.bAreas && pProg && pProg->pVe) {
        // The areas follow the new picture size.
        const int nCount = NumberedCount(m, szSec, CFG_KEY_MDCOUNT, false, 0, CFG_MAX_MD_AREAS);
        for (int j = 0; j < nCount; j++) {
            char szKey[32];
            snprintf(szKey, sizeof szKey, CFG_KEY_MDAREA_FMT, j);
            const std::string strArea = DstText(m, szSec, szKey, "", 64);
            std::string strNew;
            if (MergeScaleArea(strArea.c_str(), p.nOldW, p.nOldH, p.nNewW, p.nNewH, &strNew) &&
                strNew != strArea)
                SetText(m, szSec, szKey, strNew);
        }
    }
}

void MergeProg(Merge &m, int n)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_PROG_CHN_FMT, n);
    ProgRecord *pProg = g_pProgChns[n];
    const int nRerunBefore = m.res.nRerun;
    Prog p;
    if (pProg && pProg->pVe) {
        // The new size starts as the current one, so areas are held against the right picture even
        // if the change brings no size.
        p.nOldW = p.nNewW = (unsigned int)pProg->pVe->nWidth;
        p.nOldH = p.nNewH = (unsigned int)pProg->pVe->nHeight;
    }
    int nSchedCount = 0, nMdCount = 0, nOsdCount = 0;
    bool bSchedCount = false, bMdCount = false;
    auto skip = [](const char *k) {
        return CfgSchemaMatch(CFG_KEY_RECSCHEDULE_FMT, k, 0, 99, nullptr) ||
               CfgSchemaMatch(CFG_KEY_MDAREA_FMT, k, 0, 99, nullptr) ||
               CfgSchemaMatch(CFG_KEY_OSDITEM_FMT, k, 0, 99, nullptr) || Is(k, CFG_KEY_TARGETURL) ||
               Is(k, CFG_KEY_OSDCOUNT) || Is(k, CFG_KEY_RESOLUTION) || Is(k, CFG_KEY_WIDTH) ||
               Is(k, CFG_KEY_HEIGHT) || Is(k, CFG_KEY_RECSCHEDULECOUNT) || Is(k, CFG_KEY_MDCOUNT);
    };
    // Rows in table order; the hand-written keys are taken where the table has them.
    const CfgSecDef *pSec = CfgSchemaFindSection(szSec, nullptr);
    // The order of the table matters: size and count rows have to stand before the numbered rows.
    // MDArea values are checked against the size found so far, and nOsdCount stays 0 until the
    // OSDCount row has been handled.
    for (int i = 0; pSec && i < g_nCfgKeys; i++) {
        const CfgKeyDef *pDef = &g_CfgKeys[i];
        if (strcmp(pDef->pszSection, pSec->pszName) != 0 || !(pDef->nFlags & CFG_F_MERGE))
            continue;
        const char *k = pDef->pszKey;
        // Numbered rows never go through this plain path, as MergeKey would look for a key with
        // the literal "%d" in its name.
        if (!skip(k) && !strstr(k, "%d")) {
            MergeKey(m, szSec, k, pDef, nullptr, nullptr);
        } else if (Is(k, CFG_KEY_TARGETURL)) {
            MergeProgUrl(m, szSec, pDef, pProg);
        } else if (Is(k, CFG_KEY_RESOLUTION)) {
            std::string v;
            if (MergeKey(m, szSec, k, pDef, nullptr, &v)) {
                p.bSize = true;
                int w = 0, h = 0;
                // CUSTOM names no size of its own; it comes from Width and Height. For other names
                // the size depends on the sensor type and input norm, and a failed lookup leaves
                // the current size in place.
                if (pProg && pProg->pViChn && strcasecmp(v.c_str(), "CUSTOM") != 0 &&
                    LookupResolution(pProg->pViChn->nSensorType, pProg->pViChn->nInputNorm, v.c_str(), &w, &h)) {
                    p.nNewW = (unsigned int)w;
                    p.nNewH = (unsigned int)h;
                }
            }
        } else if (Is(k, CFG_KEY_WIDTH) || Is(k, CFG_KEY_HEIGHT)) {
            int v = 0;
            if (MergeKey(m, szSec, k, pDef, &v, nullptr)) {
                p.bSize = true;
                (Is(k, CFG_KEY_WIDTH) ? p.nNewW : p.nNewH) = (unsigned int)v;
            }
        } else if (Is(k, CFG_KEY_RECSCHEDULECOUNT)) {
            bSchedCount = MergeKey(m, szSec, k, pDef, &nSchedCount, nullptr);
            if (bSchedCount)
                p.bSched = true;
        } else if (Is(k, CFG_KEY_MDCOUNT)) {
            bMdCount = MergeKey(m, szSec, k, pDef, &nMdCount, nullptr);
            if (bMdCount) {
                m.nMdProgs++;
                m.nLastMdProg = n;
            }
        } else if (Is(k, CFG_KEY_OSDCOUNT)) {
            int v = 0;
            std::string strGiven;
            if (SrcText(m, szSec, k, &strGiven)) {
                if (!CfgIntText(strGiven.c_str(), &v)) {
                    Refuse(m, szSec, k, "not a number");
                } else if (v < pDef->nMin || v > pDef->nMax) {
                    Refuse(m, szSec, k,
                           "out of range: " + std::to_string(pDef->nMin) + " to " + std::to_string(pDef->nMax));
                } else if (!Unchanged(m, szSec, k, strGiven, &v)) {
                    // The flags of the row are not counted here. ProgEffects decides through bOsd
                    // whether the texts can be drawn live or need a restart.
                    SetInt(m, szSec, k, v);
                    p.bOsd = true;
                }
            }
            nOsdCount = NumberedCount(m, szSec, k, true, v, CFG_MAX_OSD_ITEMS);
        } else {
            // Numbered keys: below the count.
            int nCount = 0;
            bool *pFlag = nullptr;
            if (Is(k, CFG_KEY_RECSCHEDULE_FMT)) {
                nCount = NumberedCount(m, szSec, CFG_KEY_RECSCHEDULECOUNT, bSchedCount, nSchedCount,
                                       CFG_MAX_REC_SCHEDULES);
                pFlag = &p.bSched;
            } else if (Is(k, CFG_KEY_MDAREA_FMT)) {
                nCount = NumberedCount(m, szSec, CFG_KEY_MDCOUNT, bMdCount, nMdCount, CFG_MAX_MD_AREAS);
                pFlag = &p.bAreas;
            } else if (Is(k, CFG_KEY_OSDITEM_FMT)) {
                nCount = nOsdCount;
                pFlag = &p.bOsd;
            }
            const char *pszCountKey = Is(k, CFG_KEY_RECSCHEDULE_FMT) ? CFG_KEY_RECSCHEDULECOUNT
                                      : Is(k, CFG_KEY_MDAREA_FMT)    ? CFG_KEY_MDCOUNT
                                                                     : CFG_KEY_OSDCOUNT;
            // pFlag doubles as the mark for the three known forms; a numbered row of another form
            // leaves it null and is not merged.
            if (pFlag)
                MergeProgNumbered(m, szSec, pDef, nCount, pszCountKey, p, pFlag);
        }
    }

    ProgEffects(m, n, szSec, pProg, p, nRerunBefore);
}

void MergeAlarm(Merge &m)
{
    const char *S = CFG_SEC_ALARM;
    // Read before the rows are merged: the actions of inputs at or above the count stored until
    // now are left out.
    const int nInputs = DstInt(m, S, CFG_KEY_NUMGPINS, 0);
    MergeRows(m, S, [nInputs](const char *k) {
                  int i = -1;
                  return CfgSchemaMatch(CFG_KEY_GPIN_ACTIONS_FMT, k, 0, 99, &i) && i >= nInputs;
              },
              [&m](const char *k, int nIndex, int v, const std::string &) {
                  // k points into a buffer local to MergeRows that is gone when the effect runs,
                  // so the name is copied.
                  const std::string strKey = k;
                  if (strKey == CFG_KEY_ALARMENABLE)
                      m.after.push_back([v] { MdSetAlarmEnable(v); }); // the detector is fed only while set
                  m.after.push_back([strKey, nIndex, v] { AlarmSetLive(strKey.c_str(), nIndex, v); });
              });
}

void MergeAccountSection(Merge &m, const char *pszSec, int (*pfnReload)(const char *))
{
    bool bAny = false;
    MergeRows(m, pszSec, nullptr, [&bAny](const char *, int, int, const std::string &) { bAny = true; });
    // The reload function reads the target file, so it must wait for the store. It is left out
    // when a restart is already due, since that brings the new settings in.
    if (bAny && !RestartCounted(m)) {
        const std::string strTarget = m.pszTarget;
        m.after.push_back([strTarget, pfnReload] { pfnReload(strTarget.c_str()); });
    }
}

void EditPeerFile(const char *pszPath, int nKind, const std::string &strValue)
{
    std::string strText;
    if (!ReadSmallFile(pszPath, &strText, kPeerFileMax)) {
        trace_print("Open file(%s) failed!\n", pszPath);
        return;
    }
    // Writes only when the edit found its marker. A peer file that is missing or has no matching
    // line stays as it is and is not created.
    if (MergePppEdit(strText, nKind, strValue.c_str()) && !WriteFileAtomic(pszPath, strText, 0600))
        trace_print("Open file(%s) failed!\n", pszPath);
}

void MergePppoe(Merge &m)
{
    const char *S = CFG_SEC_PPPOE;
    // Pushed before the edits and the secrets files below, and the effects run in the order they
    // were pushed, so the folder exists by then. The parent folder has to be made first.
    m.after.push_back([] {
        struct stat st;
        if (DevStat(kPppPeers, &st) != 0) {
            DevMkdir("/etc/ppp", 0755);
            DevMkdir(kPppPeers, 0755);
        }
    });
    MergeRows(m, S, nullptr, [&m](const char *k, int, int, const std::string &v) {
        if (Is(k, CFG_KEY_PPPUSER)) {
            m.bPppUser = true;
            m.after.push_back([v] { EditPeerFile(kDialPpp, 0, v); });
        } else if (Is(k, CFG_KEY_PPPPWD)) {
            m.bPppPwd = true;
        } else if (Is(k, CFG_KEY_PPPNUM)) {
            m.after.push_back([v] { EditPeerFile(kChatPpp, 1, v); });
        } else if (Is(k, CFG_KEY_PPPAPN)) {
            m.after.push_back([v] { EditPeerFile(kChatPpp, 2, v); });
        }
    });
    // Both secrets files hold name and password in one line. When only one of them changed, the
    // other is read back from the batch; writing just the new half would lose the login.
    if (m.bPppUser || m.bPppPwd) {
        const std::string strUser = DstText(m, S, CFG_KEY_PPPUSER, "", 32);
        const std::string strPwd = DstText(m, S, CFG_KEY_PPPPWD, "", 32);
        m.after.push_back([strUser, strPwd] {
            const std::string strText = MergePapSecrets(strUser.c_str(), strPwd.c_str());
            // Without the first file the second is not written either, so the two do not end up
            // with different logins from this merge.
            if (!WriteFileAtomic(kPapSecrets, strText, 0600)) {
                trace_print("Open file(%s) failed!\n", kPapSecrets);
                return;
            }
            // The copy is made here rather than by cp: same bytes, same mode.
            if (!WriteFileAtomic(kChapSecrets, strText, 0600))
                trace_print("Open file(%s) failed!\n", kChapSecrets);
        });
    }
}

void MergePtz(Merge &m)
{
    const char *S = CFG_SEC_PTZ;
    MergeRows(m, S, [&m, S](const char *k) {
        int v = 0;
        return Is(k, CFG_KEY_AUTONAVIGATE) && SrcInt(m, S, k, &v) && v == 0;
    });
}

void MergeWifi(Merge &m)
{
    const char *S = CFG_SEC_WIFI;
    bool bOther = false, bUse = false;
    MergeRows(m, S, nullptr, [&](const char *k, int, int, const std::string &) {
        if (Is(k, CFG_KEY_USEWIRELESSLAN))
            bUse = true;
        else
            bOther = true;
    });
    // Other wireless settings ask for a reboot only while the wireless interface is in use, as
    // judged after this merge.
    if (!bUse && bOther && DstInt(m, S, CFG_KEY_USEWIRELESSLAN, 0) != 0)
        m.res.nReboot++;
}

// The merge of each kind of section, in the order of CfgSecMerge: how it
// takes one section, and (numbered kinds) how many the model has.
struct SecMerge {
    void (*pfnMerge)(Merge &m, const char *pszSec, int n);
    // A pointer rather than a number, so that each merge reads the count the model has at that
    // moment.
    const int *pnModel; // numbered: the model's count; NULL: one section
};

// Indexed by nMerge. The static_assert below checks only the number of entries, not their order:
// two swapped rows would compile and send sections to the wrong merge.
const SecMerge kSecMerges[] = {
    {[](Merge &m, const char *pszSec, int) { MergeRows(m, pszSec, nullptr); }, nullptr}, // ROWS
    {[](Merge &m, const char *, int) { MergeMain(m); }, nullptr},
    {[](Merge &m, const char *, int) { MergeUsers(m); }, nullptr},
    {[](Merge &m, const char *, int) { MergeNetwork(m); }, nullptr},
    {[](Merge &m, const char *, int) { MergeStorage(m); }, nullptr},
    {[](Merge &m, const char *, int) { MergeServer(m); }, nullptr},
    {[](Merge &m, const char *, int) { MergeViPublic(m); }, nullptr},
    {[](Merge &m, const char *, int n) { MergeViChn(m, n); }, &g_nNumViChnCfgs},
    {[](Merge &m, const char *pszSec, int) { MergeRows(m, pszSec, nullptr); }, &g_nNumAiChnCfgs},
    {[](Merge &m, const char *, int n) { MergeVe(m, n); }, &g_nNumVeCfgs},
    {[](Merge &m, const char *, int n) { MergeAe(m, n); }, &g_nNumAeCfgs},
    {[](Merge &m, const char *, int n) { MergeProg(m, n); }, &g_nNumProgChns},
    {[](Merge &m, const char *, int) { MergeAlarm(m); }, nullptr},
    {[](Merge &m, const char *pszSec, int) { MergeAccountSection(m, pszSec, ReloadSmtpConfigs); }, nullptr},
    {[](Merge &m, const char *pszSec, int) { MergeAccountSection(m, pszSec, ReloadSend2FtpConfigs); }, nullptr},
    {[](Merge &m, const char *, int) { MergePppoe(m); }, nullptr},
    {[](Merge &m, const char *, int) { MergePtz(m); }, nullptr},
    {[](Merge &m, const char *, int) { MergeWifi(m); }, nullptr},
};
static_assert(sizeof kSecMerges / sizeof kSecMerges[0] == CFG_MERGE_KINDS, "one merge per kind of section");

// The sections of one row that the change holds, each by its kind's merge.
void MergeSections(Merge &m, const CfgSecDef *pSec)
{
    const SecMerge &sm = kSecMerges[pSec->nMerge];
    int nModel = sm.pnModel ? *sm.pnModel : 1;
    // New programs (MAIN NumProgChns raised in this change) may be given
    // their sections; pusher reads them when it starts again.
    if (pSec->nMerge == CFG_MERGE_PROG) {
        // Reads the count through the batch, so it sees a raised NumProgChns only if the MAIN
        // section stands before the program sections in g_CfgSections.
        const int nTarget = DstInt(m, CFG_SEC_MAIN, CFG_KEY_NUMPROGCHNS, 0);
        nModel = nTarget > nModel ? nTarget : nModel;
    }
    // Capped by the section row, so a large program count cannot lead past the sections the table
    // knows.
    const int nCount = nModel < pSec->nCount ? nModel : pSec->nCount;
    for (int n = 0; n < nCount; n++) {
        char szSec[32];
        // A name without a "%d" ignores the extra argument, so single and numbered sections share
        // this line.
        snprintf(szSec, sizeof szSec, pSec->pszName, n);
        if (!ProfileIsSectionExisted(szSec, m.hSrc))
            continue;
        if (!(pSec->nFlags & CFG_F_NOCOUNT))
            m.res.nDirtySections++;
        sm.pfnMerge(m, szSec, n);
    }
}

// ---------------------------------------------------------------- after the store

void RestartTimeClient(const char *pszTarget)
{
    char sz1[64] = "", sz2[64] = "";
    read_profile_string(CFG_SEC_MAIN, CFG_KEY_NTPSERVERADDR, sz1, sizeof sz1, "", pszTarget);
    read_profile_string(CFG_SEC_MAIN, CFG_KEY_NTPSERVERADDR2, sz2, sizeof sz2, "", pszTarget);
    // With no server stored, the running time client is left alone and none is started.
    if (!sz1[0] && !sz2[0])
        return;
    static const char *const s_argvKill[] = {"killall", "-9", "ntpclient", nullptr};
    RunWaited(s_argvKill);
    char szTz[16];
    snprintf(szTz, sizeof szTz, "%d", read_profile_int(CFG_SEC_MAIN, CFG_KEY_TIMEZONE, 480, pszTarget));
    // The array holds pointers into the local buffers above, which live until the spawn call. The
    // servers come first, then the time zone option, then the null pointer the spawn needs.
    std::vector<const char *> argv = {kNtpClient};
    if (sz1[0])
        argv.push_back(sz1);
    if (sz2[0])
        argv.push_back(sz2);
    argv.push_back("-t");
    argv.push_back(szTz);
    argv.push_back(nullptr);
    if (!SpawnDetached(argv.data()))
        trace_print("MergeConfigFile(): %s not started\n", kNtpClient);
}

void WriteResolver(const char *pszTarget)
{
    std::string strText;
    // The resolver asks name servers in the order of their lines, so the gateway comes last and
    // serves as the fallback.
    for (const char *pszKey : {CFG_KEY_DNSSERVER, CFG_KEY_DNSSERVER2, CFG_KEY_GATEWAY}) {
        char sz[64] = "";
        // Empty values name no server: no line for them.
        if (read_profile_string(CFG_SEC_NETWORK, pszKey, sz, sizeof sz, NULL, pszTarget) && sz[0])
            strText += std::string("nameserver  ") + sz + "\n";
    }
    char szDomain[64] = "";
    read_profile_string(CFG_SEC_NETWORK, CFG_KEY_DOMAINNAME, szDomain, sizeof szDomain, "", pszTarget);
    // The stored domain is checked again before it goes into a system file, because a value in the
    // configuration need not have come through the merge. An empty or failing one gives
    // "localdomain".
    strText += std::string("search ") + (szDomain[0] && CfgValueOk(CFG_SEC_NETWORK, CFG_KEY_DOMAINNAME, szDomain, nullptr) ? szDomain : "localdomain") + "\n";
    if (!WriteFileAtomic(kResolvConf, strText, 0644))
        trace_print("MergeConfigFile(): %s not written\n", kResolvConf);
}

// The stored encoder values into the model, with the caps of the largest
// input, in one hold of the model lock: a push thread that sets up its
// encoders meanwhile takes the old record or the new one, never a mix.
void ApplyRecords(Merge &m)
{
    std::lock_guard<std::mutex> lk(CfgModelMutex());
    bool bVe = false;
    for (int n = 0; n < CFG_MAX_VE_CFGS; n++) {
        if (!m.abVe[n])
            continue;
        VeRecord &dst = g_VeCfgs[n];
        const VeRecord &src = m.aVe[n];
        // Copied field by field, so only what the merge handles changes in the model; the rest of
        // the working copy dates from the start of the merge and may be stale.
        dst.nBitrate = src.nBitrate;
        dst.nFps = src.nFps;
        dst.nGop = src.nGop;
        dst.bVbr = src.bVbr;
        dst.nPicLevel = src.nPicLevel;
        dst.nMaxDelay = src.nMaxDelay;
        dst.nChangeCount = src.nChangeCount;
        bVe = true;
    }
    for (int n = 0; n < CFG_MAX_AE_CFGS; n++) {
        if (!m.abAe[n])
            continue;
        g_AeCfgs[n].nBitrate = m.aAe[n].nBitrate;
        g_AeCfgs[n].nChangeCount = m.aAe[n].nChangeCount;
    }
    if (bVe)
        CfgModelCapFps();
}

// Encoders changed without a restart: every program linked to them takes the
// new values (capped as at start) now.
void ApplyEncoders(Merge &m)
{
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        // The range tests guard the access to abVe and aVe and must stay before it. Programs that
        // share an encoder section each pass here in turn.
        if (!p || !p->pVe || p->nVeCfg < 0 || p->nVeCfg >= CFG_MAX_VE_CFGS || !m.abVe[p->nVeCfg] ||
            m.aVe[p->nVeCfg].nChangeCount <= 0)
            continue;
        if (SetProgVEncAttributes(p) != 0)
            trace_print("MergeConfigFile(): PROG_CHN%d keeps its encoder values\n", i);
    }
}

bool CopyFile(const char *pszFrom, const char *pszTo)
{
    std::string strText;
    // A text over INI_MAX_TEXT gives no copy at all rather than a cut one. Mode 0600 because the
    // configuration holds passwords.
    return ReadSmallFile(pszFrom, &strText, INI_MAX_TEXT) && WriteFileAtomic(pszTo, strText, 0600);
}

// Recursive, so that a caller holding it through CfgMergeMutex can still start a merge or fetch
// the last result on the same thread.
std::recursive_mutex g_mtxMerge;

} // namespace

// ---------------------------------------------------------------- public

std::recursive_mutex &CfgMergeMutex(void) { return g_mtxMerge; }

void CfgMergeLastResult(MergeResult *pResult)
{
    std::lock_guard<std::recursive_mutex> lk(g_mtxMerge);
    if (pResult)
        *pResult = g_last;
}

int MergeConfigFile(const char *pszTarget, const char *pszChanges)
{
    return MergeConfigFileEx(pszTarget, pszChanges, nullptr);
}

// Returns the number of sections the change held, which may be 0, or -1 when nothing was stored.
// The order is scan, backup, merge into the batch, one commit, then the effects. A failure before
// the target is open returns without touching *pResult; a failed store fills it with an empty
// result.
int MergeConfigFileEx(const char *pszTarget, const char *pszChanges, MergeResult *pResult)
{
    if (!pszTarget || !*pszTarget || !pszChanges || !*pszChanges)
        return -1;
    std::lock_guard<std::recursive_mutex> lk(g_mtxMerge);
    Merge m;
    m.pszTarget = pszTarget;
    // The reader's text would end at a NUL and takes the first of two equal
    // keys: such lines are refused by name, and the rest is read.
    std::string strRaw, strClean;
    std::vector<CfgChangeLine> scanned;
    if (!ReadSmallFile(pszChanges, &strRaw, INI_MAX_TEXT)) {
        trace_print("MergeConfigFile(): %s cannot be read\n", pszChanges);
        return -1;
    }
    CfgScanChanges(strRaw, &strClean, &scanned);
    m.hSrc = ProfileInitText(pszChanges, strClean);
    if (!m.hSrc)
        return -1;
    trace_print("MergeConfigFile(dst=%s, src=%s)\n", pszTarget, pszChanges);
    const std::string strBak = std::string(pszTarget) + ".bak";
    // A missing backup is traced but does not stop the merge. The copy exists only while the merge
    // runs and is removed on each way out from here on.
    if (!CopyFile(pszTarget, strBak.c_str()))
        trace_print("MergeConfigFile(): no backup %s\n", strBak.c_str());
    m.pBatch = IniBatchOpen(&g_IniMoru, pszTarget);
    if (!m.pBatch) {
        ProfileUninit(m.hSrc);
        DevUnlink(strBak.c_str());
        return -1;
    }
    g_n_reboot = g_n_restart_rivo = g_n_rerun = 0;
    // Taken before any section is merged: an UpdateFile in this change is checked against the FTP
    // root stored so far, even if the change also brings a new one.
    g_strFtpRoot = DstText(m, CFG_SEC_MAIN, CFG_KEY_FTPROOT, "/ftproot/", 64);
    for (const CfgChangeLine &l : scanned)
        Refuse(m, l.strSection.c_str(), l.strKey.c_str(), l.strWhy);
    // The working copies need the current model values because ApplyRecords writes all fields of a
    // section back, also those the change did not name.
    for (int n = 0; n < CFG_MAX_VE_CFGS; n++)
        m.aVe[n] = g_VeCfgs[n];
    for (int n = 0; n < CFG_MAX_AE_CFGS; n++)
        m.aAe[n] = g_AeCfgs[n];
    for (int s = 0; s < g_nCfgSections; s++)
        if (g_CfgSections[s].nFlags & CFG_F_MERGE)
            MergeSections(m, &g_CfgSections[s]);

    // One store for the whole change.
    if (!m.bFail) {
        // With nothing pending the file is not written at all and nStores stays 0.
        if (IniBatchPending(m.pBatch) > 0) {
            if (IniBatchCommit(m.pBatch))
                m.res.nStores = 1;
            else
                m.bFail = true;
        }
    }
    // Both handles are closed before the effects run; effects that read the target by its path
    // then see the committed file.
    IniBatchRelease(m.pBatch);
    ProfileUninit(m.hSrc);
    if (m.bFail) {
        // The store left the file as it was; the backup says so too.
        trace_print("MergeConfigFile(): %s not stored; nothing applied\n", pszTarget);
        DevUnlink(strBak.c_str());
        g_n_reboot = g_n_restart_rivo = g_n_rerun = 0;
        g_last = MergeResult{};
        if (pResult)
            *pResult = g_last;
        return -1;
    }

    // The model comes first, so that the effects and ApplyEncoders after it work with the new
    // records. It is updated even when a restart is due.
    ApplyRecords(m);
    for (auto &fn : m.after)
        fn();
    if (m.bNtp)
        RestartTimeClient(pszTarget);
    if (m.bResolv)
        WriteResolver(pszTarget);
    // All sections are merged, so the answer is final here. With a restart or reboot due, the live
    // updates are left to it.
    if (!RestartCounted(m)) {
        ApplyEncoders(m);
        if (m.nMdProgs == 1)
            MDChnUpdate(pszTarget, m.nLastMdProg);
        else if (m.nMdProgs > 1)
            UpdateMd(pszTarget);
    }
    // Only a reboot makes this restart needless; a pusher restart alone does not bring the FTP
    // port or accounts into effect.
    if (m.res.nReboot == 0 && m.res.bFerryd)
        FerrydRestart(pszTarget);

    g_n_reboot = m.res.nReboot;
    g_n_restart_rivo = m.res.nRestartRivo;
    g_n_rerun = m.res.nRerun;
    g_last = m.res;
    if (pResult)
        *pResult = m.res;
    trace_print("MergeFile() => g_n_reboot=%d, g_n_restart_rivo=%d, g_n_rerun=%d, DirtySections=%d.\n",
                g_n_reboot, g_n_restart_rivo, g_n_rerun, m.res.nDirtySections);
    DevUnlink(strBak.c_str());
    trace_print("MergeConfigFile() end.\n");
    fflush(stdout);
    return m.res.nDirtySections;
}

int ParseUrl(const char *pszUrl, char *pszHost, uint16_t *pnPort, char *pszPath)
{
    if (pszPath)
        *pszPath = 0;
    if (!pszUrl)
        return 0;
    const char *p = strstr(pszUrl, "://");
    if (!p)
        return 0;
    p += 3;
    const char *pSlash = strchr(p, '/');
    const char *pHostEnd = pSlash ? pSlash : p + strlen(p);
    // The search ends at the first slash, so a colon in the path is not taken for a port.
    const char *pColon = (const char *)memchr(p, ':', (size_t)(pHostEnd - p));
    const char *pNameEnd = pColon ? pColon : pHostEnd;
    unsigned long nPort = 0;
    if (pColon) {
        const char *q = pColon + 1;
        if (q == pHostEnd)
            return 0;
        for (; q < pHostEnd; q++) {
            if (*q < '0' || *q > '9')
                return 0;
            nPort = nPort * 10 + (unsigned long)(*q - '0');
            // Tested at each digit, so the number stays below 655360 and cannot overflow however
            // many digits follow.
            if (nPort > 65535)
                return 0;
        }
        if (nPort == 0)
            return 0;
    }
    const size_t nHost = (size_t)(pNameEnd - p);
    const char *pPath = pSlash ? pSlash + 1 : "";
    // The sizes include the NUL. They apply even when the caller takes neither host nor path, so
    // the verdict on a URL does not depend on the outputs asked for.
    if (nHost >= MERGE_HOST_SIZE || strlen(pPath) >= MERGE_PATH_SIZE)
        return 0;
    if (pszHost) {
        memcpy(pszHost, p, nHost);
        pszHost[nHost] = 0;
    }
    if (pnPort)
        *pnPort = (uint16_t)nPort;
    if (pszPath)
        strcpy(pszPath, pPath);
    return 1;
}

int CfgMergeValueOk(const char *pszSection, const char *pszKey, const char *pszValue, std::string *pWhy)
{
    if (!CfgValueOk(pszSection, pszKey, pszValue, pWhy))
        return 0;
    // An empty UpdateFile passes, so that the setting can be cleared.
    if (strcmp(pszSection, CFG_SEC_UPDATE) != 0 || strcmp(pszKey, CFG_KEY_UPDATEFILE) != 0 || !*pszValue)
        return 1;
    // SECURITY: the start script installs what this names.
    auto no = [pWhy](const char *psz) {
        if (pWhy)
            *pWhy = psz;
        return 0;
    };
    std::string strNorm;
    if (!NormalisePath(pszValue, &strNorm))
        return no("not an absolute path without .. elements");
    std::vector<std::string> dirs = {"/mnt/ramdisk0", "/tmp", UpdateFolder()};
    std::string strRoot;
    if (NormalisePath(g_strFtpRoot.empty() ? "/ftproot/" : g_strFtpRoot.c_str(), &strRoot))
        dirs.push_back(strRoot);
    for (const std::string &d : dirs) {
        std::string strDir;
        // A root of "/" would let every absolute path through, so it is left out of the list.
        if (!NormalisePath(d.c_str(), &strDir) || strDir == "/")
            continue;
        // The slash after the folder is part of the comparison: with "/tmp", "/tmp/a.bin" passes
        // while "/tmpx/a.bin" and "/tmp" itself do not.
        if (strNorm.compare(0, strDir.size() + 1, strDir + "/") == 0)
            return 1;
    }
    return no("outside the upload folders (the FTP root, /mnt/ramdisk0, /tmp)");
}

int MergeTargetUrl(const char *pszNew, const char *pszCurrent, std::string *pOut)
{
    char szHost[MERGE_HOST_SIZE], szPath[MERGE_PATH_SIZE], szCurHost[MERGE_HOST_SIZE];
    if (!pszNew || !pOut)
        return 0;
    // An empty URL is accepted and returned empty, which clears the setting.
    if (!*pszNew) {
        pOut->clear();
        return 1;
    }
    if (!ParseUrl(pszNew, szHost, nullptr, szPath))
        return 0;
    *pOut = pszNew;
    if (pszCurrent && ParseUrl(pszCurrent, szCurHost, nullptr, nullptr) && strcmp(szHost, szCurHost) != 0 &&
        strncmp(szPath, "cam", 3) == 0) {
        const size_t nSlash = pOut->rfind('/');
        *pOut = pOut->substr(0, nSlash + 1) + "getname";
    }
    return 1;
}

int MergeScaleArea(const char *pszArea, unsigned int nOldW, unsigned int nOldH, unsigned int nNewW,
                   unsigned int nNewH, std::string *pOut)
{
    int x, y, w, h, nEnd = 0;
    // "%n" stores how far the scan got without adding to the count of 4, so any text after the
    // fourth number makes the value invalid.
    if (!pszArea || sscanf(pszArea, "%d,%d,%d,%d%n", &x, &y, &w, &h, &nEnd) != 4 || pszArea[nEnd])
        return 0;
    // Also guards the divisions below.
    if (nOldW == 0 || nOldH == 0)
        return 0;
    // Halving a picture from 704x576 to 352x288 turns "100,50,200,100" into "50,25,100,50". The
    // division drops fractions.
    uint32_t nx = (uint32_t)x * nNewW / nOldW, nw = (uint32_t)w * nNewW / nOldW;
    uint32_t ny = (uint32_t)y * nNewH / nOldH, nh = (uint32_t)h * nNewH / nOldH;
    // Clips an area that reaches past the picture: from width 640 to 320, x 600 and width 100
    // become 300 and 50, which ends at 350, so the width is cut to 20. A start at or beyond the
    // edge leaves 0.
    if (nx + nw > nNewW)
        nw = nNewW > nx ? nNewW - nx : 0;
    if (ny + nh > nNewH)
        nh = nNewH > ny ? nNewH - ny : 0;
    char sz[64];
    snprintf(sz, sizeof sz, "%d,%d,%d,%d", (int)nx, (int)ny, (int)nw, (int)nh);
    if (pOut)
        *pOut = sz;
    return 1;
}

int MergePppEdit(std::string &strText, int nKind, const char *pszValue)
{
    size_t nAt = std::string::npos, nMarker = 0;
    if (nKind == 0) {
        // The line break in the marker ties the match to the start of a line, so the word inside
        // another line is not hit. nMarker is the length of the marker with that break, which is
        // where the value starts.
        nAt = strText.find("\nuser ");
        nMarker = 6;
    } else if (nKind == 1) {
        nAt = strText.find("\nOK ATDT");
        nMarker = 8;
    } else if (nKind == 2) {
        // Several lines may begin with "OK "; the one wanted is the first after the "ATE0"
        // command.
        const size_t nAte = strText.find("ATE0");
        if (nAte != std::string::npos)
            nAt = strText.find("\nOK ", nAte);
        nMarker = 4;
    }
    // Without the marker the text stays untouched, and the 0 tells EditPeerFile not to write the
    // file.
    if (nAt == std::string::npos || !pszValue)
        return 0;
    const size_t nStart = nAt + nMarker;
    // Replaces up to the line break but not the break itself, so the following lines and the
    // file's line ending style stay. The last line may lack a break.
    size_t nEnd = strText.find_first_of("\r\n", nStart);
    if (nEnd == std::string::npos)
        nEnd = strText.size();
    strText.replace(nStart, nEnd - nStart, pszValue);
    return 1;
}

std::string MergePapSecrets(const char *pszUser, const char *pszPwd)
{
    // White space separates the fields of a secrets file, so name and password are quoted to stay
    // one field each even with a space inside. A null counts as empty.
    return std::string("#client    server    secret    IP addresses\n\"") + (pszUser ? pszUser : "") +
           "\"\t\t*\t\t\"" + (pszPwd ? pszPwd : "") + "\"\t\t*";
}
