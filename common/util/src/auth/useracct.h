// useracct: the accounts of a configuration's USERS section, as every face
// (RTSP, the pages, ONVIF, configuration transfer) looks them up: the super
// account (SuperUser, SuperPwd: level 0) and the slots UserName%d, UserPwd%d,
// UserLevel%d (0 to USERACCT_SLOTS - 1). An account needs a name and a
// password; a slot's level is 0, 1 or 2 (2 when it has none), and 3 marks a
// deleted slot. Anything else in a slot (an empty password, a level out of
// range or not a number, a text too long to keep whole) is no account.
#ifndef MORU_USERACCT_H
#define MORU_USERACCT_H

#include <stddef.h>

#include <string>

#define USERACCT_SLOTS 10
#define USERACCT_SUPER (-1)       // the slot number of the super account
#define USERACCT_LEVEL_SUPER 0
#define USERACCT_LEVEL_DEFAULT 2  // a slot without UserLevel
#define USERACCT_LEVEL_DELETED 3  // a slot marked deleted
#define USERACCT_TEXT_MAX 63      // longest name or password

typedef struct UserAccount {
    int nSlot;  // USERACCT_SUPER, or the slot
    int nLevel; // 0 (most privileged) to 2
    char szName[USERACCT_TEXT_MAX + 1];
    char szPwd[USERACCT_TEXT_MAX + 1];
} UserAccount;

// The account of slot nSlot (USERACCT_SUPER for the super account) in an INI
// text: 1 when the slot holds one, else 0 (*pOut wiped).
int UserAcctRead(const std::string &strText, int nSlot, UserAccount *pOut);
// The first account named pszUser at slot nFrom or after it, the super
// account (USERACCT_SUPER) before the slots: 1 with it, else 0. Callers that
// want every account of a name go on from pOut->nSlot + 1.
int UserAcctFind(const std::string &strText, const char *pszUser, int nFrom, UserAccount *pOut);
// The configuration file's text into *pText: 1, or 0 when it cannot be read
// (no file means no account). Wipe the text with UserAcctWipeText.
int UserAcctLoad(const char *pszCfg, std::string *pText);
// SECURITY: the passwords are gone from memory before it is given back.
void UserAcctWipe(UserAccount *pAccount);
void UserAcctWipeText(std::string *pText);

#endif
