/*
 * Checks how accounts are looked up in configuration text and how that text is loaded from a file.
 * One test runs a table of names through UserAcctFind, with each search starting at the super
 * account. The other walks two slots that share a name, then writes the text to a temporary file,
 * loads it, finds an account in it and wipes it. Both rely on kBase, so a change to that text can
 * shift the expected values in either test.
 */
#include "auth/useracct.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Slot 0 is a plain account and the later slots each try one rule: slot 7 has blanks round its
// level 0, slot 9 a password of 64 characters, and UserName10 lies past the last slot, 9.
const std::string kBase = std::string("[USERS]\n"
                     "SuperUser=admin\nSuperPwd=secret\n"
                     "UserName0=op\nUserPwd0=oppw\nUserLevel0=1\n"
                     "UserName1=gone\nUserPwd1=gonepw\nUserLevel1=3\n"
                     "UserName2=nolevel\nUserPwd2=nlpw\n"
                     "UserName3=nopwd\nUserPwd3=\nUserLevel3=1\n"
                     "UserName4=junk\nUserPwd4=jpw\nUserLevel4=x\n"
                     "UserName5=neg\nUserPwd5=npw\nUserLevel5=-1\n"
                     "UserName6=twice\nUserPwd6=first\nUserLevel6=2\n"
                     "UserName7=twice\nUserPwd7=second\nUserLevel7= 0 \n"
                     "UserName8=high\nUserPwd8=hpw\nUserLevel8=7\n"
                     "UserName9=long\nUserPwd9=") + std::string(64, 'p') + "\n"
                     "UserName10=past\nUserPwd10=ppw\nUserLevel10=0\n";

// nSlot, nLevel and pszPwd count only when bFound is 1; a row with 0 is checked for an empty
// password alone.
struct Case {
    const char *pszWhat;
    std::string strText;
    const char *pszUser;
    int bFound, nSlot, nLevel;
    const char *pszPwd;
};

TEST(UserAcct, LookupRules)
{
    const std::string strBase = kBase;
    const Case aCases[] = {
        {"super account", strBase, "admin", 1, USERACCT_SUPER, 0, "secret"},
        {"slot with its level", strBase, "op", 1, 0, 1, "oppw"},
        {"level 3 is deleted", strBase, "gone", 0, 0, 0, ""},
        {"no level is level 2", strBase, "nolevel", 1, 2, 2, "nlpw"},
        {"an empty slot password is no account", strBase, "nopwd", 0, 0, 0, ""},
        {"a level that is no number", strBase, "junk", 0, 0, 0, ""},
        {"a level below 0", strBase, "neg", 0, 0, 0, ""},
        {"a level above 3", strBase, "high", 0, 0, 0, ""},
        {"the first slot of a name", strBase, "twice", 1, 6, 2, "first"},
        {"a password too long to keep whole", strBase, "long", 0, 0, 0, ""},
        {"only ten slots", strBase, "past", 0, 0, 0, ""},
        {"no such name", strBase, "nobody", 0, 0, 0, ""},
        {"empty name asked", strBase, "", 0, 0, 0, ""},
        {"empty super password", "[USERS]\nSuperUser=admin\nSuperPwd=\n", "admin", 0, 0, 0, ""},
        {"empty super name", "[USERS]\nSuperUser=\nSuperPwd=x\n", "", 0, 0, 0, ""},
        {"super account before a slot of its name",
         "[USERS]\nSuperUser=a\nSuperPwd=s\nUserName0=a\nUserPwd0=u\nUserLevel0=2\n", "a", 1, USERACCT_SUPER, 0, "s"},
        {"a slot of the super name without a super password",
         "[USERS]\nSuperUser=a\nUserName0=a\nUserPwd0=u\nUserLevel0=1\n", "a", 1, 0, 1, "u"},
        {"another section", "[USERCTRL]\nSuperUser=admin\nSuperPwd=secret\n", "admin", 0, 0, 0, ""},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        UserAccount a;
        // A wrong result ends the whole test here, since the fields compared below would mean
        // nothing.
        ASSERT_EQ(UserAcctFind(c.strText, c.pszUser, USERACCT_SUPER, &a), c.bFound);
        if (!c.bFound) {
            EXPECT_STREQ(a.szPwd, "");
            continue;
        }
        EXPECT_EQ(a.nSlot, c.nSlot);
        EXPECT_EQ(a.nLevel, c.nLevel);
        EXPECT_STREQ(a.szName, c.pszUser);
        EXPECT_STREQ(a.szPwd, c.pszPwd);
    }
}

TEST(UserAcct, EveryAccountOfANameAndTheFile)
{
    const std::string strBase = kBase;
    UserAccount a;
    std::string strSeen;
    // Resuming at nSlot + 1 moves past the slot just found: slot 6 gives first/2, the search from
    // 7 gives second/0, and the one from 8 finds nothing and ends the loop.
    for (int n = USERACCT_SUPER; UserAcctFind(strBase, "twice", n, &a); n = a.nSlot + 1)
        strSeen += std::string(a.szPwd) + "/" + std::to_string(a.nLevel) + " ";
    EXPECT_EQ(strSeen, "first/2 second/0 ");

    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char szDir[] = "/tmp/useracct-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strCfg = std::string(szDir) + "/radazed.cfg";
    // Filled beforehand to show that a failed load empties the text.
    std::string strText = "left over";
    EXPECT_EQ(UserAcctLoad(strCfg.c_str(), &strText), 0); // no file: nobody
    EXPECT_EQ(strText, "");
    FILE *f = fopen(strCfg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kBase.c_str(), f);
    fclose(f);
    ASSERT_EQ(UserAcctLoad(strCfg.c_str(), &strText), 1);
    ASSERT_EQ(UserAcctFind(strText, "op", USERACCT_SUPER, &a), 1);
    EXPECT_STREQ(a.szPwd, "oppw");
    UserAcctWipeText(&strText);
    EXPECT_EQ(strText, "");
    // rmdir removes only an empty directory, so the file goes first.
    unlink(strCfg.c_str());
    rmdir(szDir);
}

} // namespace
