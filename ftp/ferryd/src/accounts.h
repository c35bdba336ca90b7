// ferryd's account file: section USER holds one key per login name with the
// password as its value; section FERRYD the server's own settings. Loaded once
// by the listener; every client process reads the same copy.
#ifndef FERRYD_ACCOUNTS_H
#define FERRYD_ACCOUNTS_H

#ifdef __cplusplus
extern "C" {
#endif

// Loads the file with ProfileInit. 1 loaded, 0 when it cannot be read.
int FtpAccountsLoad(const char *pszPath);
void FtpAccountsRelease(void);

// 1 when the user names a key of section USER whose value is not empty, at
// most FTP_PWD_MAX characters, and equal to pszPwd (compared in a time that
// does not depend on where they differ). 0 otherwise, also for a name longer
// than FTP_USER_MAX or one that is no plain key.
int FtpAccountCheck(const char *pszUser, const char *pszPwd);

// A number of seconds of section FERRYD: nDefault when missing or outside
// 1 .. FTP_SETTING_MAX_S.
int FtpAccountsSeconds(const char *pszKey, int nDefault);

#ifdef __cplusplus
}
#endif

#endif
