// Viewer authentication (RTSP Basic and Digest without qop) and the account
// lookup of the streaming server.
//
// The module knows nothing of sessions, programs or the parsed message: the
// caller hands it plain texts (method, request URI, Authorization value, the
// program name and the program's uploaded configuration text) and keeps the
// per-session result in an AuthState embedded in its session.
//
// How the server uses it
// ----------------------
// rivo.exe reaches the module through the server's ServerAuthOps table, filled
// in main.cpp: pfnCreate -> AuthCreate(kind, "RIVO", ServerState szCfgPath,
// AUTH_OPT_CONTROL_USERS / AUTH_OPT_ANONYMOUS from ControlUsers and
// EnableAnonymousViewer, nullptr); pfnRelease -> AuthRelease; pfnCheck ->
// AuthCheckRequest with the session's AuthState (RtspSession::pAuthState, made
// with AuthStateInit on first use, freed by pfnFreeState with the session).
// SessionAuthenticate (session.cpp) is the DESCRIBE / QUICKPLAY step. A handler
// that does that step itself, after its program lookup:
//     AuthRequest req = {};
//     req.pszMethod = message method ("DESCRIBE" / "QUICKPLAY");
//     req.pszUri = message URI (as parsed; escaped or unescaped both work);
//     req.pszAuthorization = GetHeaderValue(msg, "Authorization") (may be null);
//     req.pszProgram = program name without its leading '/' (null: none);
//     req.pszUsersText = the program's uploaded configuration text (PUTCAMCFG)
//                        or null when the pusher uploaded none;
//     char szLine[AUTH_CHALLENGE_SIZE];
//     switch (AuthCheckRequest(pAuth, &req, pState, szLine, sizeof szLine)) {
//     case AUTH_PASS: go on (pState holds level, user name, bAuthed = 1);
//     case AUTH_CHALLENGE: answer "RTSP/1.0 401 Unauthorized\r\nServer: RIVO/2.3.1.2\r\n
//         CSeq: %d\r\n%s\r\n" with szLine (it ends in "\r\n"); keep the session and do
//         not advance the reply sequence number;
//     case AUTH_REFUSED: answer "RTSP/1.0 403 Forbidden\r\nCSeq: %d\r\n\r\n"; DESCRIBE
//         closes the session 2000 ms later, QUICKPLAY at once;
//     case AUTH_ERROR: no challenge could be made (no randomness, no object): end
//         the session.
//     }
// Later checks (CAMCONTROL, PUTVOICE, getcamcfg): AuthStateAllows(pState, 1) and
// so on, never the level alone: a session that never authenticated also has level 3.
// The nonce in AuthState is the session's own; the state holds no password.
// GETPLAYLIST and SUBSCRIBE look accounts up with GetUserAccount(pAuth, program,
// uploaded text or null, name, ...).
//
// Everything runs on the timer thread; an Auth object is read-only after
// AuthCreate, so calls on it from several threads are safe as long as each
// AuthState is used by one thread.
#ifndef RIVO_AUTH_H
#define RIVO_AUTH_H

#include <stddef.h>

// Authentication kinds (SERVER AuthType) and their scheme words.
enum {
    AUTH_KIND_NONE = 0,
    AUTH_KIND_BASIC = 1,
    AUTH_KIND_DIGEST = 2,
    AUTH_KIND_CUSTOM = 3, // no authenticator: AuthCreate falls back to Basic
};

// User levels. Accounts with a level of 3 or more are deleted ones.
enum {
    USER_LEVEL_SUPER = 0,     // SuperUser, or everyone with kind 0
    USER_LEVEL_OPERATOR = 1,  // may control the camera and talk back
    USER_LEVEL_USER = 2,      // default of UserLevel%d
    USER_LEVEL_NONE = 3,      // new sessions and anonymous viewers
};

// AuthCreate options (from the SERVER section).
enum {
    AUTH_OPT_CONTROL_USERS = 1, // ControlUsers: accounts from the file, narrowed by USERCTRL
    AUTH_OPT_ANONYMOUS = 2,     // EnableAnonymousViewer
};

// AuthCheckRequest outcomes.
enum {
    AUTH_PASS = 1,       // authenticated: state filled
    AUTH_CHALLENGE = 0,  // no usable Authorization for this kind: answer 401 with the line
    AUTH_REFUSED = -1,   // wrong or malformed credentials: answer 403
    AUTH_ERROR = -2,     // the challenge could not be made: end the session
};

// Bounds of what a request may carry (longer values are refused, never cut).
enum {
    AUTH_USER_MAX = 63,      // user names and passwords
    AUTH_REALM_MAX = 31,
    AUTH_URI_MAX = 255,
    AUTH_METHOD_MAX = 31,
    AUTH_BASIC_TOKEN_MAX = 192, // Base64 characters after "Basic "
    AUTH_NONCE_LEN = 32,
    AUTH_CHALLENGE_SIZE = 128,  // room for either WWW-Authenticate line
    AUTH_PROGRAM_LIST_MAX = 1023,
    AUTH_ACCOUNT_SLOTS = 10,
    AUTH_CNONCE_MAX = 64,       // a client's cnonce
    AUTH_INFO_SIZE = 256,       // room for the Authentication-Info line
};

typedef struct Auth Auth;

// Per-session result; embed it in the session and start it with AuthStateInit.
typedef struct AuthState {
    int bAuthed;                         // 1 once a DESCRIBE/QUICKPLAY passed
    int nUserLevel;                      // USER_LEVEL_*; USER_LEVEL_NONE until then
    char szUserName[AUTH_USER_MAX + 1];  // the authenticated name ("" for kind 0)
    char szNonce[AUTH_NONCE_LEN + 1];    // this session's Digest nonce, "" until made
} AuthState;

// The request being checked; every text is the caller's and only read.
typedef struct AuthRequest {
    const char *pszMethod;        // request method
    const char *pszUri;           // request URI
    const char *pszAuthorization; // Authorization header value, or null
    const char *pszProgram;       // program name without leading '/', or null
    const char *pszUsersText;     // the program's uploaded configuration text, or null
} AuthRequest;

// A parameter token: a length and a pointer into a text (not NUL-terminated).
typedef struct AuthToken {
    int nLen;
    const char *pszText;
} AuthToken;

// Account lookup; AuthCreate's default is GetUserAccount.
typedef int (*AuthGetAccountFn)(const Auth *pAuth, const char *pszProgram,
                                const char *pszUsersText, const char *pszUser, char *pszPwd,
                                size_t nPwdSize, int *pnLevel);

// ---- the authentication object ----
// Kind 0, 1, 2; any other kind is served as Basic (logged). pszRealm: at most 31
// characters without '"', '\\', CR, LF. pszCfgPath: the configuration file the
// accounts are read from (at most 127 characters). pfnGetAccount null means
// GetUserAccount. Null when an argument is unusable or memory runs out; the
// caller owns the object and frees it with AuthRelease (null does nothing).
Auth *AuthCreate(int nKind, const char *pszRealm, const char *pszCfgPath, int nOptions,
                 AuthGetAccountFn pfnGetAccount);
void AuthRelease(Auth *pAuth);
// The kind actually served (after the fallback), the realm, the configuration
// path and the options.
int AuthGetKind(const Auth *pAuth);
const char *AuthGetRealm(const Auth *pAuth);
const char *AuthGetCfgPath(const Auth *pAuth);
int AuthGetOptions(const Auth *pAuth);

// ---- per-session state ----
void AuthStateInit(AuthState *pState);
// 1 when the session authenticated with a level of nMaxLevel or better (lower).
int AuthStateAllows(const AuthState *pState, int nMaxLevel);

// ---- the whole DESCRIBE / QUICKPLAY step ----
// AUTH_PASS: pState has bAuthed 1, the level and the user name. AUTH_CHALLENGE:
// pszOut holds the WWW-Authenticate line (with its "\r\n"). AUTH_REFUSED and
// AUTH_ERROR: pszOut is "". pState is reset to "not authenticated" first (its
// nonce is kept). nOutSize should be AUTH_CHALLENGE_SIZE.
int AuthCheckRequest(const Auth *pAuth, const AuthRequest *pReq, AuthState *pState,
                     char *pszOut, size_t nOutSize);

// ---- challenges: the end of the text written (its NUL), or null when it does not
// fit or (Digest) no nonce could be made ----
// "WWW-Authenticate: Basic realm=\"%s\"\r\n"
char *BasicNonce(const Auth *pAuth, AuthState *pState, char *pszOut, size_t nOutSize);
// "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n"; makes the session's
// nonce (128 random bits as 32 hex digits) when it has none yet.
char *DigestNonce(const Auth *pAuth, AuthState *pState, char *pszOut, size_t nOutSize);
// Fills pszOut (33 bytes) with 32 hex digits of fresh random bits; 1 or 0.
int AuthMakeNonce(char *pszOut);

// ---- validation: the user level, or -1 refused. The name checked goes to
// pszUserOut (AUTH_USER_MAX + 1 bytes) when the result is not -1 ----
// pReq->pszAuthorization must start with "Basic ".
int BasicValidate(const Auth *pAuth, const AuthRequest *pReq, char *pszUserOut);
// pReq->pszAuthorization must start with "Digest "; pszNonce is the session's.
int DigestValidate(const Auth *pAuth, const AuthRequest *pReq, const char *pszNonce,
                   char *pszUserOut);

// ---- mutual Digest of the super user's extended requests (RFC 7616: qop=auth,
// MD5) ----
// The client answers the nonce of its own connection with a cnonce of its own,
// and the server's answer proves in turn that the server knows the password
// (rspauth), so a client never has to hand a credential it could not take back
// (the UserAuth token, a Basic password) to a host that only says it is the
// device.
// "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", qop=\"auth\", algorithm=MD5\r\n"
// with pszNonce (32 hex digits); the end of the text, or null when it does not fit.
char *DigestMutualChallenge(const Auth *pAuth, const char *pszNonce, char *pszOut, size_t nOutSize);
// Checks a qop=auth answer to pszNonce (username, realm, nonce, uri equal to the
// request's, qop=auth, nc, cnonce, response; algorithm MD5 when given). The
// account's level, or -1 refused (AuthLastRefusal says why); the name goes to
// pszUserOut (AUTH_USER_MAX + 1 bytes). On success pszInfoOut (at least
// AUTH_INFO_SIZE bytes) gets "Authentication-Info: rspauth=\"%s\", qop=auth,
// nc=%s, cnonce=\"%s\"\r\n", the rspauth made with A2 = ":" uri.
int DigestValidateMutual(const Auth *pAuth, const AuthRequest *pReq, const char *pszNonce,
                         char *pszUserOut, char *pszInfoOut, size_t nInfoSize);

// The reason of the last refusal of BasicValidate / DigestValidate on the
// calling thread (a static text without anything the client sent).
const char *AuthLastRefusal(void);
// SECURITY: 1 when the two texts (at most AUTH_USER_MAX characters each, such
// as passwords and UserAuth tokens) are equal, in a time that does not depend
// on where they differ; 0 otherwise (also for a null text).
int AuthSecretEquals(const char *pszA, const char *pszB);

// ---- accounts ----
// Looks pszUser up for the program pszProgram (null: no program). Without the
// ControlUsers option the accounts are read from pszUsersText when given (the
// program's uploaded text), else from the configuration file; with it, always from
// the file, and an ordinary account matches only when its USERCTRL UserDevList%d
// names the program. The super user matches first (level 0) unless its name or
// password is empty; then the first of the 10 slots UserName0..9 with that name and
// a level of 0..2. With the anonymous option an unmatched name is found with an
// empty password and level 3. Writes the password (NUL-terminated, nPwdSize >= 64)
// and the level (pnLevel may be null). 1 found, 0 not (pszPwd then "").
int GetUserAccount(const Auth *pAuth, const char *pszProgram, const char *pszUsersText,
                   const char *pszUser, char *pszPwd, size_t nPwdSize, int *pnLevel);
// 1 when the USERCTRL list text names the program as a whole item (items are
// separated by any character that cannot be part of a program name).
int ProgramListHas(const char *pszList, const char *pszProgram);

// ---- parameter tokens ----
// With a prefix: find it (missing: -1) and continue after it; without: start at
// the text. A value starting with a blank, '"' or '\'' runs to the next same
// character (missing: -1); otherwise to the next blank, CR, LF or the end.
// Returns the token's length.
int GetToken(AuthToken *pToken, const char *pszText, const char *pszPrefix);
// Copies the token NUL-terminated into pszOut of nOutSize bytes; the end of the
// copy (its NUL), or null (pszOut "") when it does not fit.
char *CopyToken(const AuthToken *pToken, char *pszOut, size_t nOutSize);
// 1 when the token has the text's length and equal characters.
int TokenEqualsText(const AuthToken *pToken, const char *pszText, int bIgnoreCase);
int TokenEquals(const AuthToken *pA, const AuthToken *pB, int bIgnoreCase);

#endif
