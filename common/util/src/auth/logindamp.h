// logindamp: one rule against password guessing, the same for every face
// of the device (RTSP, the web pages, ONVIF, FTP).
//
// Attempts are counted per source address: every check of a password (or
// of a password's equivalent, such as the UserAuth token) from an address
// is a turn of that address. An address with fewer than LOGINDAMP_FREE
// failures (the checks in progress counted as failures until they are done)
// takes its turns at once. From then on its turns are spaced:
// LOGINDAMP_DELAY_FIRST_MS after the last one, doubling with each further
// failure up to LOGINDAMP_DELAY_MAX_MS; parallel attempts of the address
// queue for the turns in the order they came (so parallel connections guess
// no faster, and a connection that gives up costs the others nothing). A
// waiting attempt is not checked, right password or not, until its turn:
// the time of an answer tells nothing. An attempt that gets no turn within
// LOGINDAMP_HOLD_MAX_MS, or finds the address's LOGINDAMP_WAITERS places
// taken (each holds a connection, for a CGI request a process), is refused
// unchecked ("try again later"). The
// failures of an address are forgotten LOGINDAMP_FORGET_MS after its last
// one.
//
// So the right password of another address always gets in at once; the
// owner at the guessing address waits for the turns like everyone there,
// and gets in freely a minute after the guessing stops. A right password
// does not wipe the failures (a guesser knowing one account could clear its
// count between guesses). No address is exempt: on a PC, 127.0.0.1 is every
// local program. The device's own programs need no exemption: they log in
// with the right credentials, which cost nothing at an address that does not
// fail; a random secret of the device's own programs is no password and is
// not counted here.
//
// The table is shared by every process of the device (rivo.exe, the CGI
// programs that are one process per request, every FTP connection): a file
// of fixed size in the temporary directory (/mnt/ramdisk0, else /tmp),
// LOGINDAMP_SLOTS addresses, read and written under an advisory lock. When
// it is full, the address that failed least recently gives way. When the
// table cannot be used (no room, no lock within LOGINDAMP_LOCK_WAIT_MS) the
// attempt is checked at once and uncounted: the damping never locks the
// owner out.
//
// Each face logs a refusal line once per address and minute (LoginDampNote
// says when, with the count since the last line), with the address and what
// was refused, never with what was sent.
#ifndef MORU_LOGINDAMP_H
#define MORU_LOGINDAMP_H

#ifdef __cplusplus
extern "C" {
#endif

#define LOGINDAMP_FREE 6                 // failures of an address that cost no wait
#define LOGINDAMP_DELAY_FIRST_MS 1000    // between turns once an address is damped
#define LOGINDAMP_DELAY_MAX_MS 8000      // the spacing doubles up to this
#define LOGINDAMP_FORGET_MS 60000        // failures are forgotten this long after the last
#define LOGINDAMP_HOLD_MAX_MS 30000      // an attempt waits this long for its turn at most
#define LOGINDAMP_POLL_MS 1000           // a waiting attempt asks again at least this often
#define LOGINDAMP_WAITER_STALE_MS 5000   // a waiter that has not asked for this long is gone
#define LOGINDAMP_PENDING_MS 30000       // a check not done within this is forgotten
#define LOGINDAMP_LOG_PERIOD_MS 60000    // one refusal line per address and period
#define LOGINDAMP_SLOTS 256              // addresses the table holds
#define LOGINDAMP_WAITERS 8              // queued attempts per address
#define LOGINDAMP_LOCK_WAIT_MS 200       // the table's lock is waited for this long at most
#define LOGINDAMP_ADDR_MAX 48            // address text with its NUL
#define LOGINDAMP_FILE ".logindamp"      // in the temporary directory

// LoginDampAsk's results besides a wait in ms (> 0).
#define LOGINDAMP_GO 0       // check now; then LoginDampDone
#define LOGINDAMP_REFUSE (-1) // no turn within the hold: refuse without checking

// One login attempt, from its first ask to its end.
typedef struct LoginDampTurn {
    char szAddr[LOGINDAMP_ADDR_MAX];
    unsigned int uTicket; // its place in the address's queue (0: none)
    long long nFirstMs;   // when it first asked (0: not yet)
    int bCounted;         // a turn was given and its check is not done
} LoginDampTurn;

// What a face logs about a refusal (bLog 1: once per address and period).
typedef struct LoginDampNote {
    int bLog;
    int nRefused; // refusals of the address since its last line, this one included
    int nCounted; // failures that count now
    int nWaitMs;  // the spacing of the address's next turn (0: none)
} LoginDampNote;

// Starts an attempt of pszAddr (an IPv4 text; "::ffff:a.b.c.d" is taken as
// a.b.c.d; null or empty counts as the address "?").
void LoginDampBegin(LoginDampTurn *pTurn, const char *pszAddr);

// LOGINDAMP_GO: check the password now, then call LoginDampDone. A number
// of ms above 0: ask again after that long (a waiter that does not ask
// within LOGINDAMP_WAITER_STALE_MS, or whose process ended, loses its
// place). LOGINDAMP_REFUSE: no place in the queue, or no turn within
// LOGINDAMP_HOLD_MAX_MS of the first ask: refuse unchecked (pNote, may be
// null, says whether to log it).
int LoginDampAsk(LoginDampTurn *pTurn, LoginDampNote *pNote);

// LoginDampAsk until a turn comes, sleeping between the asks, for programs
// whose attempt owns its process (CGI, an FTP connection). 1: check now; 0:
// refuse unchecked.
int LoginDampWait(LoginDampTurn *pTurn, LoginDampNote *pNote);

// The check of a turn is done: bPassed 1 when the credentials were right (or
// named no password at all), 0 when they were refused. pNote (may be null)
// says whether to log a refusal.
void LoginDampDone(LoginDampTurn *pTurn, int bPassed, LoginDampNote *pNote);

// The attempt ends without a check (the client went): its place is given up.
void LoginDampCancel(LoginDampTurn *pTurn);

// A refused login that had no turn (checked where no attempt was expected):
// counted against the address as LoginDampDone counts a failure.
void LoginDampFailed(const char *pszAddr, LoginDampNote *pNote);

// Failures of the address that count now (0 when forgotten or unknown), -1
// when the table cannot be read.
int LoginDampFailures(const char *pszAddr);

// ---- for tests ----

// The table file (a host path; null: the default) and the clock (ms of a
// monotonic clock; null: CLOCK_MONOTONIC) of this process.
void LoginDampTestHooks(const char *pszHostFile, long long (*pfnNowMs)(void));
// The spacing after nCounted counted attempts: 0 below LOGINDAMP_FREE.
int LoginDampDelayMs(int nCounted);

#ifdef __cplusplus
}
#endif

#endif
