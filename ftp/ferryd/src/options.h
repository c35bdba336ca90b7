// ferryd's command line: -p port, -c root folder, -l client limit, -s server
// address, -u user id, -d (accepted, changes nothing), anything else the help.
#ifndef FERRYD_OPTIONS_H
#define FERRYD_OPTIONS_H

typedef struct FtpOptions {
    int bDaemon;        // -d
    int bAnyAddress;    // listen on all addresses (no -s, or -s * / 0...)
    int bAddressGiven;  // -s was given
    char szAddress[256]; // -s text for the name resolver
    int nPort;          // -p, 1 .. FTP_PORT_MAX
    char szRoot[256];   // -c as given, e.g. "/ftproot/"
    int nLimit;         // -l, 1 .. FTP_LIMIT_MAX; also the listen backlog
    int nUid;           // -u, 0 .. FTP_UID_MAX; 0 keeps the user
    // From the account file's own section (seconds).
    int nIdleSec;
    int nDataSec;
    int nLoginSec;
} FtpOptions;

// SetOption's results.
#define FTP_OPT_OK 0
#define FTP_OPT_BAD_PORT 2
#define FTP_OPT_BAD_LIMIT 3
#define FTP_OPT_BAD_UID 4
#define FTP_OPT_BAD_ROOT 5

#ifdef __cplusplus
extern "C" {
#endif

// The defaults: port 21, root "./", limit 5, user 0, all addresses.
void FtpOptionsDefault(FtpOptions *pOpts);

// 1 and *pnValue for an unsigned decimal text of 1 to nMaxDigits digits and
// nothing else; 0 otherwise.
int FtpParseNumber(const char *pszText, int nMaxDigits, int *pnValue);

// Reads argv into pOpts (filled with the defaults first). 1 without
// arguments (after the two USAGE lines) or when a value given as an argument
// of its own is refused; -1 after printing the help; 0 otherwise. A value
// given in place ("-p2121") that is refused only prints its message, except
// a root folder, which is never replaced by the default: that is 1 too.
int ParseOptions(FtpOptions *pOpts, int argc, char *const argv[]);

// Stores one value: FTP_OPT_OK or the error number (messages printed here).
int SetOption(FtpOptions *pOpts, char cLetter, const char *pszValue);

// 0 when the folder can be opened (also when the system is out of file
// slots); otherwise prints why and gives -1.
int CheckRootDir(const char *pszPath);

// Without -s: the address of SERVER ListenIp in the configuration pszCfg
// (the RTSP server's, so that FTP keeps to the same interface), when that is
// a dotted address other than 0.0.0.0; else all addresses stay.
void FtpOptionsListenLikeRtsp(FtpOptions *pOpts, const char *pszCfg);

#ifdef __cplusplus
}
#endif

#endif
