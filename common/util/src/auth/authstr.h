// UserAuth token of the extended requests: portable (no system headers), so the
// device library and the PC player library build the same code.
#ifndef MORU_AUTHSTR_H
#define MORU_AUTHSTR_H

// UserAuth token: every second hex digit of MD5("user:password") ("anonymous"
// for an empty or null user; a null password counts as empty), 16 characters and a
// NUL into pszOut (>= 17 bytes). Returns 1, 0 for a null output.
#ifdef __cplusplus
extern "C" {
#endif
int GenSimpleAuthStr(const char *pszUser, const char *pszPassword, char *pszOut);
#ifdef __cplusplus
}
#endif

#endif
