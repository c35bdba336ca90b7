// The login of a handed-over connection, shared by the session and the
// thread that handed it over: the session marks it once it proved who it is
// (SessionIsAuthenticated after a request), the other thread reads it (a
// tunnel ends connections that do not log in). Each side holds a reference.
#ifndef RIVO_SESSIONLOGIN_H
#define RIVO_SESSIONLOGIN_H

struct SessionLogin;
// A new watch with one reference (the caller's), or null out of memory.
SessionLogin *SessionLoginCreate(void);
// One more reference (the session's, taken at the hand-over). Any thread.
void SessionLoginRetain(SessionLogin *pLogin);
// The session proved who it is. Scheduler thread.
void SessionLoginSetDone(SessionLogin *pLogin);
// 1 once the session has proved who it is. Any thread.
int SessionLoginDone(const SessionLogin *pLogin);
// Drops one reference; the last frees it. Null is ignored. Any thread.
void SessionLoginRelease(SessionLogin *pLogin);

#endif
