// Remote debug console: a TCP listener, one operator session at a time behind a
// password, a registry of named command sets and the line editor that runs
// them (tab completion, a history of 50 lines, cursor keys).
//
// Results are 0 for success and -1 for failure unless a function says
// otherwise. One console per process. Command handlers run on the session's
// own thread and synchronise with the program's data themselves.
//
// The console sends no telnet negotiation: operators switch their client to
// character mode ("mode char") for completion and history keys; in line mode
// whole lines arrive and are run as they come.
#ifndef MORU_CONSOLE_H
#define MORU_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of the input, output and handler buffers of a session.
#define CLI_BUF_SIZE 81920
// Edit line and prompt buffers: at most CLI_LINE_SIZE - 1 characters.
#define CLI_LINE_SIZE 2048
// Words of a command line given to a handler; more are ignored.
#define CLI_MAX_WORDS 128
// Lines of the history.
#define CLI_HISTORY 50
// Password line: longer ones are wrong.
#define CLI_PWD_MAX 128
// Wrong passwords before a connection is closed.
#define CLI_PWD_TRIES 3
// Time a connection has to log in, and the pause before a wrong one is answered.
#define CLI_LOGIN_MS 10000
#define CLI_PWD_DELAY_MS 1000
// Connections that may wait at the password prompt at once; a newer one
// takes the place of the oldest, so that waiting logins never lock anyone out.
#define CLI_LOGIN_SLOTS 4

// A command: (word count, the words with the command name first, an output
// buffer of CLI_BUF_SIZE bytes, cleared before the call). The handler writes a
// NUL-terminated text that the console shows; its result is ignored.
typedef int (*ConsoleCmdHandler)(int argc, char **argv, char *pszOut);

typedef struct CliCmdArg {
    struct CliCmdArg *pNext;
    char *pszName;
    char *pszHelp;
} CliCmdArg;

typedef struct CliCmd {
    struct CliCmd *pNext;
    int nArgs;
    char *pszName;
    char *pszHelp;
    ConsoleCmdHandler pfnHandler;
    CliCmdArg *pArgs;
} CliCmd;

typedef struct CliCmdSet {
    struct CliCmdSet *pNext;
    int nCmds;
    char *pszName;
    char *pszHelp;
    CliCmd *pCmds;
} CliCmdSet;

// One operator's editing state. Made by CliSessionCreate, owned by its thread.
typedef struct CliSession {
    char szLine[CLI_LINE_SIZE]; // edit line
    int nEnd;                   // characters in szLine
    int nCursor;                // edit position, 0..nEnd
    char szPrompt[CLI_LINE_SIZE];
    const CliCmdSet *pSet;      // selected set, NULL at the top level
    char szOut[CLI_BUF_SIZE];   // terminal output of one in_tsk call
    int nOut;
    char szHandlerOut[CLI_BUF_SIZE];
    int nWords;                              // words of the last parsed line
    char *apszWords[CLI_MAX_WORDS];          // into szWordBuf
    char szWordBuf[CLI_LINE_SIZE + CLI_MAX_WORDS];
    char aszHistory[CLI_HISTORY][CLI_LINE_SIZE]; // newest first
    int nHistory;
    int nHistoryPos; // browsing position, -1 none
    int bAfterCr;    // the last chunk ended with CR: a LF or NUL opening the next is dropped
} CliSession;

// ---- console ----

// Binds pszAddr (dotted IPv4) and nPort, listens, and starts the listener
// thread. pszPwdHash is a crypt(3) SHA-512 hash ("$6$..."), which every
// connection must answer with its password before it gets a session; it is
// kept, never shown or logged. -1 when the console already runs, the hash is
// empty or not such a hash, the address is not dotted IPv4, the port is 0, or
// bind/listen fail (the port is taken). The registry starts empty: register
// commands after this call.
int cli_start(const char *pszAddr, unsigned short nPort, const char *pszPwdHash);

// 1 when pszHash is a crypt(3) SHA-512 hash that cli_start takes, else 0.
int cli_pwd_hash_ok(const char *pszHash);

// Stops the listener, ends every connection (their threads are joined), puts
// standard output back and frees the registry. -1 when not running.
int cli_stop(void);

// ---- registry (names compare without regard to case) ----

// Appends a command set; -1 when a set of that name exists.
int add_cmd_set(const char *pszName, const char *pszHelp);
// Appends a command to a set; -1 for a reserved word ("exit", "quit", "help",
// "?"), an unknown set, a name already in the set or a null handler.
int add_cmd(const char *pszSet, const char *pszName, const char *pszHelp,
            ConsoleCmdHandler pfnHandler);
// Records an argument description of a command; -1 for an unknown set or
// command or an argument name already recorded.
int add_cmd_arg(const char *pszSet, const char *pszCmd, const char *pszHelp, const char *pszArg);

// ---- handlers a program may register ----

// Copies the process's standard output into the current session (lines are
// dropped while the client cannot keep up); status 1. 0.
int setCliLogOn(int argc, char **argv, char *pszOut);
// Puts standard output back; status 0. 0.
int setCliLogOff(int argc, char **argv, char *pszOut);
// Forbids / allows a newcomer to kick the current operator out. 0.
int holdCli(int argc, char **argv, char *pszOut);
int unholdCli(int argc, char **argv, char *pszOut);

// 1 while standard output goes to a session, else 0.
int getCliLogStatus(void);
// Kick-out permission = (bFlag != 0). 0.
int set_kickout(int bFlag);
// bOn: standard output goes into the current session (-1 without one);
// otherwise it is put back. 0.
int redirect_stdio(int bOn);
// Ends a connection's claims: when it is the redirection target standard
// output is put back and kick-out allowed again; when it is the current
// session there is none any more. Then closes it (when not negative). Only the
// connection's own thread calls this. 0.
int close_gs(int nFd);
// Starts pfnThread(pArg) on a thread with default attributes that detaches
// itself. 0 or -1.
int cli_create_task(void *(*pfnThread)(void *), void *pArg);

// ---- line editor ----

// A session at the top level with an empty history; NULL without memory.
CliSession *CliSessionCreate(void);
void CliSessionRelease(CliSession *pSess);

// Takes one input chunk (several lines in it are taken one after another) and
// leaves the terminal output in pSess->szOut. The number of output bytes, or
// -1 when the session is to end ("quit", or "exit" at the top level).
int in_tsk(const char *pChunk, int nLen, CliSession *pSess);

// Steps of in_tsk; each appends to pSess->szOut (cut at its end) and gives the
// bytes appended.
// Erases the displayed line: CR, prompt, one blank per character.
int ers_line(CliSession *pSess);
// Line break and prompt.
int new_line(CliSession *pSess);
// Redraws: CR, prompt, line, and CR, prompt, text before the cursor when the
// cursor is not at the end.
int prt_line(CliSession *pSess);
// Records a line in the history (an equal one, without regard to case, moves
// to the front; the oldest of 50 is dropped). 0.
int record_cmd(CliSession *pSess, const char *pszLine);
// Splits a line into pSess->apszWords (blanks and tabs; 'quoted words'); the
// word count (at most CLI_MAX_WORDS).
int parse_cmd_line(CliSession *pSess, const char *pszLine);
// Empties the edit line and resets the history position. 0.
int clean_line(CliSession *pSess);

#ifdef __cplusplus
}
#endif

#endif
