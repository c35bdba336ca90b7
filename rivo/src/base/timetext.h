// Local time as the server writes it in logs and answers.
#ifndef RIVO_TIMETEXT_H
#define RIVO_TIMETEXT_H

#include <stddef.h>
#include <time.h>

// Room for "YYYY-MM-DD-hh:mm:ss" and its NUL.
#define LOCAL_TIME_TEXT_SIZE 20

// The local time of tSeconds (since 1970) as "%4d-%02d-%02d-%02d:%02d:%02d"
// into pszOut of nSize bytes (cut to fit; "" when the time cannot be
// converted). Returns pszOut. Thread-safe.
char *GetLocalTimeText(time_t tSeconds, char *pszOut, size_t nSize);

#endif
