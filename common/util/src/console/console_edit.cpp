// Debug console: the command registry and the line editor in_tsk. See console.h.
//
// The registry is appended to by the program and read by the session thread;
// one mutex guards the lists, and records are freed only by cli_start and
// cli_stop, when no session runs, so a handler found under the lock stays
// valid after it.
#include "console/console.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "console/console_priv.h"

namespace {

std::mutex s_mtxReg;
CliCmdSet *s_pSets;
int s_nSets;

const char kNotRecognized[] = " is NOT recognized as an internal or external command.";

// Execute tests these words before it searches a set's commands, so a command with such a name
// could not be run without arguments. "?" needs no case folding.
bool Reserved(const char *psz)
{
    return strcasecmp(psz, "exit") == 0 || strcasecmp(psz, "quit") == 0 ||
           strcasecmp(psz, "help") == 0 || strcmp(psz, "?") == 0;
}

// A null text becomes an empty string, so the compare and output code never meets a null name or
// help. A null result therefore means only that memory ran out. The record that takes the copy
// owns it until CliRegistryFree.
char *Dup(const char *psz) { return strdup(psz ? psz : ""); }

// Caller holds s_mtxReg.
CliCmdSet *FindSetLocked(const char *pszName)
{
    // Names are unique within the list because add_cmd_set looks here first, so the first match is
    // the only one.
    for (CliCmdSet *p = s_pSets; p; p = p->pNext)
        if (strcasecmp(p->pszName, pszName) == 0)
            return p;
    return nullptr;
}

CliCmd *FindCmdLocked(const CliCmdSet *pSet, const char *pszName)
{
    // The caller holds s_mtxReg here too, and pSet must not be null.
    for (CliCmd *p = pSet->pCmds; p; p = p->pNext)
        if (strcasecmp(p->pszName, pszName) == 0)
            return p;
    return nullptr;
}

// ---------------------------------------------------------------- output

int Put(CliSession *s, const char *p, int n)
{
    // One byte is kept back for the NUL. With nOut at 81900 the room is 81920 - 1 - 81900 = 19, so
    // a text of 50 bytes is cut to its first 19 and 19 is returned. Once the buffer is full each
    // further call adds nothing and returns 0.
    const int nRoom = CLI_BUF_SIZE - 1 - s->nOut;
    if (n > nRoom)
        n = nRoom;
    if (n <= 0)
        return 0;
    memcpy(s->szOut + s->nOut, p, (size_t)n);
    s->nOut += n;
    s->szOut[s->nOut] = 0;
    return n;
}

int PutS(CliSession *s, const char *psz) { return Put(s, psz, (int)strlen(psz)); }

void SetPrompt(CliSession *s, const char *pszSet)
{
    // The name is cut to 2044 characters, which with the three of "$->" and the NUL fills the 2048
    // bytes exactly. A cut therefore falls on the name and never on the prompt mark.
    if (pszSet)
        snprintf(s->szPrompt, sizeof s->szPrompt, "%.*s$->", CLI_LINE_SIZE - 4, pszSet);
    else
        strcpy(s->szPrompt, "$->");
}

// Replaces the edit line with psz (cut to the line's size), cursor at the end.
void SetLine(CliSession *s, const char *psz)
{
    int n = (int)strlen(psz);
    if (n > CLI_LINE_SIZE - 1)
        n = CLI_LINE_SIZE - 1;
    memcpy(s->szLine, psz, (size_t)n);
    s->szLine[n] = 0;
    s->nEnd = s->nCursor = n;
}

// "\r\n" name "\t\t" help, for a listing.
void PutEntry(CliSession *s, const char *pszName, const char *pszHelp)
{
    PutS(s, "\r\n");
    PutS(s, pszName);
    PutS(s, "\t\t");
    PutS(s, pszHelp);
}

void PutNotRecognized(CliSession *s, const char *pszLine)
{
    PutS(s, "\r\n'");
    PutS(s, pszLine);
    PutS(s, "'");
    PutS(s, kNotRecognized);
    PutS(s, "\r\n");
}

// ---------------------------------------------------------------- executing

// Runs the edit line. 0, or -1 when the session ends.
int Execute(CliSession *s)
{
    // Terminated here because the line is read as a C string from now on.
    s->szLine[s->nEnd] = 0;
    const char *pszLine = s->szLine;
    // An empty line only brings a fresh prompt and is not recorded.
    if (s->nEnd == 0) {
        new_line(s);
        return 0;
    }
    // The whole line is compared, so "quit" ends the session at either level, while "quit now" is
    // looked up like any other input.
    if (strcasecmp(pszLine, "quit") == 0)
        return -1;
    if (!s->pSet) {
        if (strcasecmp(pszLine, "exit") == 0)
            return -1;
        if (strcasecmp(pszLine, "help") == 0 || strcmp(pszLine, "?") == 0) {
            record_cmd(s, pszLine);
            // The lock covers the whole walk, since the program may append a set meanwhile. The
            // mutex is not recursive, so nothing called inside this block may take it again;
            // PutEntry and new_line do not.
            std::lock_guard<std::mutex> lk(s_mtxReg);
            for (const CliCmdSet *p = s_pSets; p; p = p->pNext)
                PutEntry(s, p->pszName, p->pszHelp);
            new_line(s);
            return 0;
        }
        const CliCmdSet *pSet;
        {
            // At the top level the complete line is the set name; it is not split into words. The
            // lock ends with the search, and the session keeps the pointer as its selection.
            std::lock_guard<std::mutex> lk(s_mtxReg);
            pSet = FindSetLocked(pszLine);
        }
        if (pSet) {
            s->pSet = pSet;
            // The prompt must change before new_line, which prints it: selecting "net" shows
            // "net$->" at once.
            SetPrompt(s, pSet->pszName);
            new_line(s);
            record_cmd(s, pszLine);
            return 0;
        }
        PutNotRecognized(s, pszLine);
        // Mistyped lines are recorded as well, so the operator can bring them back with the
        // history keys and correct them.
        record_cmd(s, pszLine);
        new_line(s);
        return 0;
    }
    if (strcasecmp(pszLine, "exit") == 0) {
        // Inside a set "exit" only goes back to the top level; a second one ends the session.
        s->pSet = nullptr;
        SetPrompt(s, nullptr);
        new_line(s);
        return 0;
    }
    if (strcasecmp(pszLine, "help") == 0 || strcmp(pszLine, "?") == 0) {
        record_cmd(s, pszLine);
        std::lock_guard<std::mutex> lk(s_mtxReg);
        for (const CliCmd *p = s->pSet->pCmds; p; p = p->pNext)
            PutEntry(s, p->pszName, p->pszHelp);
        new_line(s);
        return 0;
    }
    // The handler's address is fetched under the lock and called after it is released. A handler
    // may thus run for long, or register commands itself, without blocking the registry or
    // deadlocking.
    ConsoleCmdHandler pfn = nullptr;
    // A line of nothing but blanks gives no words, leaves pfn null and is answered as not
    // recognized.
    if (parse_cmd_line(s, pszLine) > 0) {
        std::lock_guard<std::mutex> lk(s_mtxReg);
        const CliCmd *pCmd = FindCmdLocked(s->pSet, s->apszWords[0]);
        if (pCmd)
            pfn = pCmd->pfnHandler;
    }
    if (!pfn) {
        PutNotRecognized(s, pszLine);
        record_cmd(s, pszLine);
        new_line(s);
        return 0;
    }
    memset(s->szHandlerOut, 0, sizeof s->szHandlerOut);
    // The words point into szWordBuf, not into the edit line, so a handler that alters its
    // arguments does not change the line recorded below.
    pfn(s->nWords, s->apszWords, s->szHandlerOut);
    s->szHandlerOut[CLI_BUF_SIZE - 1] = 0; // a handler that filled it all is cut
    // Text the handler printed with stdio may still sit in the process's buffer; this pushes it
    // out before the session goes on.
    fflush(stdout);
    PutS(s, "\r\n");
    PutS(s, s->szHandlerOut);
    PutS(s, "\r\n");
    new_line(s);
    record_cmd(s, pszLine);
    return 0;
}

void Complete(CliSession *s)
{
    // An empty prefix would match every name, so only the prompt is redrawn.
    if (s->nEnd == 0) {
        prt_line(s);
        return;
    }
    s->szLine[s->nEnd] = 0;
    // The whole line is the prefix, wherever the cursor stands. With commands "net" and "news",
    // typing "ne" lists both and keeps the line, while "new" has one match and becomes "news".
    // After a command's arguments have been typed there is normally no match, and the line is just
    // redrawn.
    const size_t nTyped = (size_t)s->nEnd;
    // Held to the end, because the lists are walked twice and pszOnly points into a registry
    // record.
    std::lock_guard<std::mutex> lk(s_mtxReg);
    int nMatches = 0;
    const char *pszOnly = nullptr;
    if (!s->pSet) {
        for (const CliCmdSet *p = s_pSets; p; p = p->pNext)
            if (strncasecmp(p->pszName, s->szLine, nTyped) == 0) {
                nMatches++;
                pszOnly = p->pszName;
            }
    } else {
        for (const CliCmd *p = s->pSet->pCmds; p; p = p->pNext)
            if (strncasecmp(p->pszName, s->szLine, nTyped) == 0) {
                nMatches++;
                pszOnly = p->pszName;
            }
    }
    if (nMatches == 1) {
        // A matching name is at least as long as what was typed, so the redraw covers the old text
        // without ers_line. The line also takes on the registered spelling of the name.
        SetLine(s, pszOnly);
        prt_line(s);
        return;
    }
    if (nMatches > 1) {
        if (!s->pSet) {
            for (const CliCmdSet *p = s_pSets; p; p = p->pNext)
                if (strncasecmp(p->pszName, s->szLine, nTyped) == 0)
                    PutEntry(s, p->pszName, p->pszHelp);
        } else {
            for (const CliCmd *p = s->pSet->pCmds; p; p = p->pNext)
                if (strncasecmp(p->pszName, s->szLine, nTyped) == 0)
                    PutEntry(s, p->pszName, p->pszHelp);
        }
        PutS(s, "\r\n");
    }
    prt_line(s);
}

void History(CliSession *s, int nPos)
{
    // ers_line blanks as many columns as the current line has, so it must run before SetLine
    // changes nEnd. Otherwise the tail of a longer old line would stay on the screen. The caller
    // guarantees that nPos is within 0..nHistory - 1.
    if (s->nEnd > 0)
        ers_line(s);
    s->nHistoryPos = nPos;
    SetLine(s, s->aszHistory[nPos]);
    prt_line(s);
}

bool IsEol(char ch) { return ch == '\r' || ch == '\n'; }
bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// One piece of input: a chunk, or one line of a chunk that held several.
int Piece(CliSession *s, const char *p, int n)
{
    if (n <= 0)
        return 0;
    const unsigned char c0 = (unsigned char)p[0];
    if (c0 == 0xFF)
        return 0; // a telnet command
    // A line end runs the line. In character mode the piece is a lone CR and the text is already
    // in szLine; in line mode the piece brings the text with it. Both meet here: the trimmed piece
    // is appended and the result executed.
    if (IsEol(p[0]) || IsEol(p[n - 1])) {
        int nFirst = 0, nLast = n;
        // Only the piece's own outer blanks and line ends are trimmed: "  net \r\n" adds "net".
        // Blanks that were typed earlier stay in the line.
        while (nFirst < nLast && IsBlank(p[nFirst]))
            nFirst++;
        while (nLast > nFirst && IsBlank(p[nLast - 1]))
            nLast--;
        // Appends at the end of the line, not at the cursor. NULs are skipped because they would
        // end the C string early, and what goes beyond 2047 characters is dropped.
        for (int i = nFirst; i < nLast && s->nEnd < CLI_LINE_SIZE - 1; i++)
            if (p[i] != 0)
                s->szLine[s->nEnd++] = p[i];
        s->szLine[s->nEnd] = 0;
        s->nCursor = s->nEnd;
        const int r = Execute(s);
        // Comes after Execute, which reads the line and records it in the history.
        clean_line(s);
        return r;
    }
    // Only a tab that arrives alone completes. A tab inside a longer piece is inserted as text.
    if (n == 1 && c0 == '\t') {
        Complete(s);
        return 0;
    }
    // Backspace removes the character before the cursor: "abc" with the cursor at 2 becomes "ac"
    // with the cursor at 1. The erase comes first, while nEnd still has the displayed length.
    if (c0 == 0x08) {
        if (s->nEnd == 0)
            return 0;
        ers_line(s);
        if (s->nCursor > 0) {
            memmove(s->szLine + s->nCursor - 1, s->szLine + s->nCursor,
                    (size_t)(s->nEnd - s->nCursor));
            s->nCursor--;
            s->nEnd--;
            s->szLine[s->nEnd] = 0;
        }
        prt_line(s);
        return 0;
    }
    // This code removes the character at the cursor, which stays where it is. At the end of the
    // line nothing happens.
    if (c0 == 0x7F) {
        if (s->nCursor < s->nEnd) {
            ers_line(s);
            memmove(s->szLine + s->nCursor, s->szLine + s->nCursor + 1,
                    (size_t)(s->nEnd - s->nCursor - 1));
            s->nEnd--;
            s->szLine[s->nEnd] = 0;
            prt_line(s);
        }
        return 0;
    }
    if (c0 == 0x1B) {
        // A cursor key is ESC, '[' and a letter, and must arrive within one piece. A lone ESC or
        // another sequence gives 0 or an unlisted letter and goes to the default case, which
        // clears the line.
        const char chKey = n >= 3 && p[1] == '[' ? p[2] : 0;
        switch (chKey) {
        case 'A':
            // Up goes to older lines. From -1 the first press gives row 0, the newest, and the
            // walk stops at the oldest.
            if (s->nHistory > 0 && s->nHistoryPos < s->nHistory - 1)
                History(s, s->nHistoryPos + 1);
            return 0;
        case 'B':
            // Down goes to newer lines and stops at row 0; it does not return to an empty line.
            if (s->nHistoryPos > 0)
                History(s, s->nHistoryPos - 1);
            return 0;
        case 'D':
            if (s->nEnd > 0 && s->nCursor > 0) {
                // The terminal's cursor moves through the redraw, as prt_line ends by printing the
                // text before nCursor.
                s->nCursor--;
                prt_line(s);
            }
            return 0;
        case 'C':
            if (s->nEnd > 0 && s->nCursor < s->nEnd) {
                s->nCursor++;
                prt_line(s);
            }
            return 0;
        default:
            if (s->nEnd > 0) {
                ers_line(s);
                clean_line(s);
                // ers_line leaves the terminal's cursor behind the blanks, so the prompt is
                // printed again from the first column.
                PutS(s, "\r");
                PutS(s, s->szPrompt);
            }
            return 0;
        }
    }
    // Typed text, inserted at the cursor; what passes the line's end is ignored.
    char szIns[CLI_LINE_SIZE];
    int nIns = 0;
    // The limit is the room left in the line: with nEnd at 2045 it is 2, so a paste of five
    // characters keeps the first two.
    for (int i = 0; i < n && nIns < CLI_LINE_SIZE - 1 - s->nEnd; i++)
        if (p[i] != 0)
            szIns[nIns++] = p[i];
    if (nIns > 0) {
        // Opens a gap at the cursor, with memmove because the ranges may overlap. Typing "b" into
        // "ac" at 1 gives "abc" and the cursor moves to 2.
        memmove(s->szLine + s->nCursor + nIns, s->szLine + s->nCursor,
                (size_t)(s->nEnd - s->nCursor));
        memcpy(s->szLine + s->nCursor, szIns, (size_t)nIns);
        s->nCursor += nIns;
        s->nEnd += nIns;
        s->szLine[s->nEnd] = 0;
    }
    prt_line(s);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- registry

void CliRegistryFree(void)
{
    std::lock_guard<std::mutex> lk(s_mtxReg);
    // Each record is unlinked before it is freed, and its children go before it. A session's pSet
    // would dangle after this, so sessions must have ended.
    while (s_pSets) {
        CliCmdSet *pSet = s_pSets;
        s_pSets = pSet->pNext;
        while (pSet->pCmds) {
            CliCmd *pCmd = pSet->pCmds;
            pSet->pCmds = pCmd->pNext;
            while (pCmd->pArgs) {
                CliCmdArg *pArg = pCmd->pArgs;
                pCmd->pArgs = pArg->pNext;
                free(pArg->pszName);
                free(pArg->pszHelp);
                free(pArg);
            }
            free(pCmd->pszName);
            free(pCmd->pszHelp);
            free(pCmd);
        }
        free(pSet->pszName);
        free(pSet->pszHelp);
        free(pSet);
    }
    s_nSets = 0;
}

extern "C" int add_cmd_set(const char *pszName, const char *pszHelp)
{
    // An empty name could never be selected, as Execute answers an empty line before it searches.
    if (!pszName || !*pszName)
        return -1;
    // Search and append share one lock, so two threads cannot both add the same name.
    std::lock_guard<std::mutex> lk(s_mtxReg);
    if (FindSetLocked(pszName))
        return -1;
    CliCmdSet *pSet = (CliCmdSet *)calloc(1, sizeof *pSet);
    if (!pSet)
        return -1;
    pSet->pszName = Dup(pszName);
    pSet->pszHelp = Dup(pszHelp);
    // free accepts null, so it does not matter which of the two copies failed.
    if (!pSet->pszName || !pSet->pszHelp) {
        free(pSet->pszName);
        free(pSet->pszHelp);
        free(pSet);
        return -1;
    }
    // pp points at the link to be filled, be it the list head or the last pNext, so an empty list
    // needs no special case. Appending at the end makes listings follow the order of registration.
    CliCmdSet **pp = &s_pSets;
    while (*pp)
        pp = &(*pp)->pNext;
    *pp = pSet;
    s_nSets++;
    return 0;
}

extern "C" int add_cmd(const char *pszSet, const char *pszName, const char *pszHelp,
                       ConsoleCmdHandler pfnHandler)
{
    if (!pszSet || !pszName || !*pszName || !pfnHandler || Reserved(pszName))
        return -1;
    std::lock_guard<std::mutex> lk(s_mtxReg);
    CliCmdSet *pSet = FindSetLocked(pszSet);
    if (!pSet || FindCmdLocked(pSet, pszName))
        return -1;
    CliCmd *pCmd = (CliCmd *)calloc(1, sizeof *pCmd);
    if (!pCmd)
        return -1;
    pCmd->pszName = Dup(pszName);
    pCmd->pszHelp = Dup(pszHelp);
    if (!pCmd->pszName || !pCmd->pszHelp) {
        free(pCmd->pszName);
        free(pCmd->pszHelp);
        free(pCmd);
        return -1;
    }
    // The record is complete before it is linked, and linking happens under the lock, so a session
    // never finds a half-filled command.
    pCmd->pfnHandler = pfnHandler;
    CliCmd **pp = &pSet->pCmds;
    while (*pp)
        pp = &(*pp)->pNext;
    *pp = pCmd;
    pSet->nCmds++;
    return 0;
}

extern "C" int add_cmd_arg(const char *pszSet, const char *pszCmd, const char *pszHelp,
                           const char *pszArg)
{
    if (!pszSet || !pszCmd || !pszArg)
        return -1;
    std::lock_guard<std::mutex> lk(s_mtxReg);
    CliCmdSet *pSet = FindSetLocked(pszSet);
    // An unknown set and an unknown command both end as a null pCmd.
    CliCmd *pCmd = pSet ? FindCmdLocked(pSet, pszCmd) : nullptr;
    if (!pCmd)
        return -1;
    for (CliCmdArg *p = pCmd->pArgs; p; p = p->pNext)
        if (strcasecmp(p->pszName, pszArg) == 0)
            return -1;
    CliCmdArg *pArg = (CliCmdArg *)calloc(1, sizeof *pArg);
    if (!pArg)
        return -1;
    pArg->pszName = Dup(pszArg);
    pArg->pszHelp = Dup(pszHelp);
    if (!pArg->pszName || !pArg->pszHelp) {
        free(pArg->pszName);
        free(pArg->pszHelp);
        free(pArg);
        return -1;
    }
    CliCmdArg **pp = &pCmd->pArgs;
    while (*pp)
        pp = &(*pp)->pNext;
    *pp = pArg;
    pCmd->nArgs++;
    return 0;
}

// ---------------------------------------------------------------- editor

extern "C" CliSession *CliSessionCreate(void)
{
    // Zeroed memory already means an empty line, no history and no selected set. The structure
    // takes more than 260 KB, which is why it lives on the heap.
    CliSession *s = (CliSession *)calloc(1, sizeof *s);
    if (!s)
        return nullptr;
    SetPrompt(s, nullptr);
    // With 0 here the first Up key would skip the newest line.
    s->nHistoryPos = -1;
    return s;
}

extern "C" void CliSessionRelease(CliSession *pSess) { free(pSess); }

extern "C" int ers_line(CliSession *s)
{
    int n = PutS(s, "\r");
    n += PutS(s, s->szPrompt);
    for (int i = 0; i < s->nEnd; i++)
        n += Put(s, " ", 1);
    return n;
}

extern "C" int new_line(CliSession *s)
{
    int n = PutS(s, "\r\n");
    return n + PutS(s, s->szPrompt);
}

extern "C" int prt_line(CliSession *s)
{
    // Works without cursor escape codes. For the line "abcd" with the cursor at 2 it sends
    // "\r$->abcd\r$->ab", which leaves the terminal's cursor after the "b".
    int n = PutS(s, "\r");
    n += PutS(s, s->szPrompt);
    n += Put(s, s->szLine, s->nEnd);
    if (s->nCursor < s->nEnd) {
        n += PutS(s, "\r");
        n += PutS(s, s->szPrompt);
        n += Put(s, s->szLine, s->nCursor);
    }
    return n;
}

extern "C" int record_cmd(CliSession *s, const char *pszLine)
{
    if (!pszLine || !*pszLine)
        return 0;
    int nAt = -1;
    for (int i = 0; i < s->nHistory; i++)
        if (strcasecmp(s->aszHistory[i], pszLine) == 0) {
            nAt = i;
            break;
        }
    // Copied before the rows move, so a pszLine that points into the history is not overwritten by
    // the memmove.
    char szLine[CLI_LINE_SIZE];
    snprintf(szLine, sizeof szLine, "%s", pszLine);
    if (nAt < 0) {
        if (s->nHistory < CLI_HISTORY)
            s->nHistory++;
        nAt = s->nHistory - 1; // the slot that moves out: the oldest when full
    }
    // Moves rows 0..nAt - 1 down by one and closes the gap at nAt. With A, B, C recorded, entering
    // B gives nAt 1: A goes to row 1 and B to row 0, and C stays. With nAt 0 nothing moves.
    memmove(s->aszHistory[1], s->aszHistory[0], (size_t)nAt * CLI_LINE_SIZE);
    memcpy(s->aszHistory[0], szLine, sizeof szLine);
    return 0;
}

extern "C" int parse_cmd_line(CliSession *s, const char *pszLine)
{
    s->nWords = 0;
    if (!pszLine)
        return 0;
    const int nLen = (int)strnlen(pszLine, CLI_LINE_SIZE - 1);
    char *pOut = s->szWordBuf;
    char *const pOutEnd = s->szWordBuf + sizeof s->szWordBuf;
    int i = 0;
    while (i < nLen && s->nWords < CLI_MAX_WORDS) {
        while (i < nLen && (pszLine[i] == ' ' || pszLine[i] == '\t'))
            i++;
        if (i >= nLen)
            break;
        int nFrom = i, nTo;
        // A quote counts only at the start of a word: 'a b' c gives "a b" and "c". A quote after a
        // backslash does not close the word, and the backslash stays in it. '' gives an empty
        // word.
        if (pszLine[i] == '\'') {
            int k = i + 1;
            while (k < nLen && !(pszLine[k] == '\'' && pszLine[k - 1] != '\\'))
                k++;
            if (k < nLen) {
                nFrom = i + 1;
                nTo = k;
                i = k + 1;
            } else {
                nTo = i = nLen; // no closing quote: the rest, opening quote kept
            }
        } else {
            while (i < nLen && pszLine[i] != ' ' && pszLine[i] != '\t')
                i++;
            nTo = i;
        }
        const int nWord = nTo - nFrom;
        // The buffer holds 2048 + 128 bytes, enough for 2047 characters and a NUL for each of 128
        // words.
        if (pOut + nWord + 1 > pOutEnd)
            break;
        memcpy(pOut, pszLine + nFrom, (size_t)nWord);
        pOut[nWord] = 0;
        // The pointers stay valid until the next parse, which fills the same buffer again.
        s->apszWords[s->nWords++] = pOut;
        pOut += nWord + 1;
    }
    return s->nWords;
}

extern "C" int clean_line(CliSession *s)
{
    s->nEnd = s->nCursor = 0;
    s->szLine[0] = 0;
    s->nHistoryPos = -1;
    return 0;
}

extern "C" int in_tsk(const char *pChunk, int nLen, CliSession *s)
{
    // Output starts afresh with each call, so the caller must have sent the previous text by then.
    s->nOut = 0;
    s->szOut[0] = 0;
    if (!pChunk || nLen <= 0)
        return 0;
    int i = 0;
    // If "help\r" and "\n" arrive separately, the LF would otherwise count as an empty line and
    // bring a second prompt.
    if (s->bAfterCr && (pChunk[0] == '\n' || pChunk[0] == 0))
        i = 1; // the rest of a CR LF or CR NUL that the last chunk began
    s->bAfterCr = 0;
    // Several lines in one chunk (pasted, or sent at once) run one by one.
    while (i < nLen) {
        // Cuts the chunk after each line end and keeps the line end in the piece, since Piece
        // recognises a complete line by it. "help\r\nexit\r\n" gives two pieces of six bytes. A
        // chunk without a line end stays whole, which keeps a cursor key sequence together.
        int j = i;
        while (j < nLen && !IsEol(pChunk[j]))
            j++;
        int nNext;
        if (j >= nLen) {
            nNext = nLen;
        } else {
            nNext = j + 1;
            // CR LF and CR NUL count as one line end. When CR is the chunk's last byte its partner
            // may still come, so that is remembered for the next call.
            if (pChunk[j] == '\r' && nNext < nLen && (pChunk[nNext] == '\n' || pChunk[nNext] == 0))
                nNext++;
            else if (pChunk[j] == '\r' && nNext == nLen)
                s->bAfterCr = 1;
        }
        int nPiece = nNext - i;
        if (nPiece > 0 && pChunk[nNext - 1] == 0)
            nPiece--; // CR NUL: the NUL is no character
        // Ending the session discards the rest of the chunk.
        if (Piece(s, pChunk + i, nPiece) < 0)
            return -1;
        i = nNext;
    }
    return s->nOut;
}
