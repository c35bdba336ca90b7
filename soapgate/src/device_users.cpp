// Device service: the user accounts of USERS (shared with rivo.exe's viewer
// authentication). Reads come from radazed.cfg; every change is one changes
// file that pusher merges.
#include <string.h>
#include <time.h>

#include <string>

#include "auth/useracct.h"
#include "handler.h"
#include "ini/inifile.h"

namespace {

const int kSlots = USERACCT_SLOTS;
// Characters without the terminator, for names and passwords alike.
const size_t kTextMax = 31;

// The part of an account the handlers work with. The password is left out on purpose of the
// lookups, which need only name and level, so these copies need no wiping.
struct Slot {
    std::string strName;
    int nLevel;
    bool bLive; // the slot holds an account (useracct's rule)
};

// Takes a snapshot of every slot, live or not, so that the array index stays the number used in
// the configuration keys. Handlers work from this snapshot until they commit.
void ReadSlots(Slot aSlot[kSlots])
{
    std::string strText;
    UserAcctLoad(SOAPGATE_CFG, &strText);
    for (int i = 0; i < kSlots; i++) {
        UserAccount a;
        aSlot[i].bLive = UserAcctRead(strText, i, &a) != 0;
        aSlot[i].strName = a.szName;
        aSlot[i].nLevel = a.nLevel;
        // Wiped on each pass, after the name and level are copied, because the record and the
        // loaded text may hold password data.
        UserAcctWipe(&a);
    }
    UserAcctWipeText(&strText);
}

bool Live(const Slot &s) { return s.bLive; }

// Returns the slot number or -1. Slots that are not live are skipped, so a name left in one does
// not block a new account. The match is exact, including case, and pszName must not be null.
int FindLive(const Slot aSlot[kSlots], const char *pszName)
{
    for (int i = 0; i < kSlots; i++)
        if (Live(aSlot[i]) && aSlot[i].strName == pszName)
            return i;
    return -1;
}

int CountLive(const Slot aSlot[kSlots])
{
    int n = 0;
    for (int i = 0; i < kSlots; i++)
        n += Live(aSlot[i]);
    return n;
}

// The refusals of a user record, with the standard subcodes.
int Prohibited(struct soap *soap, const char *pszSubcode2, const char *pszReason, const char *pszDetail)
{
    return FillSoapFaultMsg(soap, 0, "ter:OperationProhibited", pszSubcode2, pszReason, pszDetail);
}

// 0 when the record may be stored (a password only when bNeedPassword or
// given), else the fault status.
int CheckUser(struct soap *soap, const ns2__User &u, bool bNeedPassword)
{
    // A missing name is treated as an empty one, so after a 0 from this function the callers can
    // use Username without a null check.
    const size_t nName = u.Username ? strlen(u.Username) : 0;
    if (nName == 0)
        return Prohibited(soap, "ter:UsernameTooShort", "Username too short", "The user name is empty.");
    if (nName > kTextMax)
        return Prohibited(soap, "ter:UsernameTooLong", "Username too long", "The user name is too long.");
    if (!AccountTextOk(u.Username, kTextMax, 1))
        return ArgFault(soap, nullptr, "Invalid user name",
                        "A user name is printable text without blanks or colons.");
    // SetUser passes false, so a missing password skips these checks. A password that is present
    // but empty is refused in both cases.
    if (u.Password || bNeedPassword) {
        const size_t nPwd = u.Password ? strlen(u.Password) : 0;
        if (nPwd == 0)
            return Prohibited(soap, "ter:Password", "Too weak password", "The password is empty.");
        if (nPwd > kTextMax)
            return Prohibited(soap, "ter:PasswordTooLong", "Password too long", "The password is too long.");
        if (!AccountTextOk(u.Password, kTextMax, 0))
            return ArgFault(soap, nullptr, "Invalid password", "A password is printable text.");
    }
    if (u.UserLevel == ns2__UserLevel__Anonymous)
        return Prohibited(soap, "ter:AnonymousNotAllowed", "Anonymous user not allowed",
                          "Anonymous users are not supported.");
    // The level is later stored as a number, so only Administrator to User may get through.
    // Anonymous was already answered with its own subcode.
    if (u.UserLevel < ns2__UserLevel__Administrator || u.UserLevel > ns2__UserLevel__User)
        return ArgFault(soap, nullptr, "Invalid user level", "The user level is not supported.");
    return SOAP_OK;
}

// The super user (USERS SuperUser) is no slot of the list: it stays as it is.
bool IsSuperUser(const char *pszName)
{
    // Read afresh on each call. A null name or an unset SuperUser matches nobody.
    char sz[64];
    read_profile_string("USERS", "SuperUser", sz, sizeof sz, "", SOAPGATE_CFG);
    return pszName && sz[0] && strcmp(sz, pszName) == 0;
}

int FixedUser(struct soap *soap)
{
    return Prohibited(soap, "ter:FixedUser", "Fixed user", "The super user may not be changed or deleted here.");
}

int Missing(struct soap *soap)
{
    return ArgFault(soap, "ter:UsernameMissing", "Username not recognized", "Username NOT recognized.");
}

void SleepSeconds(int n)
{
    struct timespec ts = {n, 0};
    // When a signal interrupts the wait, nanosleep writes the time left into ts, so the next round
    // sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Builds the numbered key, for example UserName and 3 give UserName3, and adds it to the pending
// changes. Commit has to follow before anything takes effect.
void SetSlot(ChangesFile &cf, int nSlot, const char *pszKey, const char *pszValue)
{
    char szKey[32];
    snprintf(szKey, sizeof szKey, "%s%d", pszKey, nSlot);
    cf.Set("USERS", szKey, pszValue);
}

} // namespace

int __ns1__GetUsers(struct soap *soap, _ns1__GetUsers *, _ns1__GetUsersResponse *r)
{
    if (int e = NeedLevel(soap, 0))
        return e;
    Slot aSlot[kSlots];
    ReadSlots(aSlot);
    // Sized for every slot, while the count covers only live ones. Gaps are closed: live slots 0
    // and 2 become entries 0 and 1.
    r->User = soap_new_ns2__User(soap, kSlots);
    r->__sizeUser = 0;
    for (int i = 0; i < kSlots; i++) {
        if (!Live(aSlot[i]))
            continue;
        ns2__User &u = r->User[r->__sizeUser++];
        u.Username = Dup(soap, aSlot[i].strName);
        u.Password = nullptr; // never returned
        u.UserLevel = (ns2__UserLevel)aSlot[i].nLevel; // 0 to 2, as the enumeration
    }
    return SOAP_OK;
}

int __ns1__CreateUsers(struct soap *soap, _ns1__CreateUsers *q, _ns1__CreateUsersResponse *)
{
    if (int e = NeedLevel(soap, 0))
        return e;
    // All records are checked before any slot is assigned, so one bad record refuses the whole
    // list. This also ensures that the names compared below are not null.
    for (int i = 0; i < q->__sizeUser; i++)
        if (int e = CheckUser(soap, q->User[i], true))
            return e;
    Slot aSlot[kSlots];
    ReadSlots(aSlot);
    // Free slots are collected in ascending order. With 0 and 2 in use, two new users get 1 and 3.
    int aFree[kSlots], nFree = 0;
    for (int i = 0; i < kSlots; i++)
        if (!Live(aSlot[i]))
            aFree[nFree++] = i;
    // Must come before the writes below, since aFree[i] is valid only for i under nFree.
    if (q->__sizeUser > nFree)
        return FillSoapFaultMsg(soap, 1, "ter:Action", "ter:TooManyUsers", "Too many users",
                                "Maximum number of supported users exceeded.");
    for (int i = 0; i < q->__sizeUser; i++) {
        // The super user's name is taken too, though it has no slot.
        bool bClash = FindLive(aSlot, q->User[i].Username) >= 0 || IsSuperUser(q->User[i].Username);
        // Compares with the earlier entries of the same request, which the snapshot cannot know
        // about. Two new users of the same name clash at the second one.
        for (int j = 0; j < i && !bClash; j++)
            bClash = strcmp(q->User[j].Username, q->User[i].Username) == 0;
        if (bClash)
            return Prohibited(soap, "ter:UsernameClash", "Username already exists", "Username already exists.");
    }
    ChangesFile cf;
    for (int i = 0; i < q->__sizeUser; i++) {
        SetSlot(cf, aFree[i], "UserName", q->User[i].Username);
        SetSlot(cf, aFree[i], "UserPwd", q->User[i].Password);
        SetSlot(cf, aFree[i], "UserLevel", std::to_string((int)q->User[i].UserLevel).c_str());
    }
    // Uses the snapshot from before the change: 2 live accounts and 2 new ones store 4.
    cf.SetInt("USERS", "NumUsers", CountLive(aSlot) + q->__sizeUser);
    if (int e = cf.Commit(soap))
        return e;
    SleepSeconds(2);
    return SOAP_OK;
}

int __ns1__DeleteUsers(struct soap *soap, _ns1__DeleteUsers *q, _ns1__DeleteUsersResponse *)
{
    if (int e = NeedLevel(soap, 0))
        return e;
    Slot aSlot[kSlots];
    ReadSlots(aSlot);
    // Marks slots instead of counting names, so a name listed twice is deleted and counted once.
    int aHit[kSlots] = {0};
    for (int i = 0; i < q->__sizeUsername; i++) {
        const char *pszName = q->Username[i];
        if (IsSuperUser(pszName))
            return FixedUser(soap);
        // A null or malformed name gets the same fault as an unknown one, and never reaches
        // FindLive.
        int n = pszName && AccountTextOk(pszName, kTextMax, 1) ? FindLive(aSlot, pszName) : -1;
        if (n < 0)
            return Missing(soap);
        aHit[n] = 1;
    }
    ChangesFile cf;
    int nGone = 0;
    for (int i = 0; i < kSlots; i++) {
        if (aHit[i]) {
            // Deleting only rewrites the level. The other accounts keep their slot numbers, so
            // none of their keys have to move.
            SetSlot(cf, i, "UserLevel", std::to_string(USERACCT_LEVEL_DELETED).c_str());
            nGone++;
        }
    }
    // With 3 live accounts and a request naming one of them twice, nGone is 1 and 2 is stored.
    cf.SetInt("USERS", "NumUsers", CountLive(aSlot) - nGone);
    if (int e = cf.Commit(soap))
        return e;
    SleepSeconds(2);
    return SOAP_OK;
}

int __ns1__SetUser(struct soap *soap, _ns1__SetUser *q, _ns1__SetUserResponse *)
{
    if (int e = NeedLevel(soap, 0))
        return e;
    for (int i = 0; i < q->__sizeUser; i++) {
        // Checked before the rest of the record, so the super user is reported as fixed even when
        // the other fields are invalid.
        if (IsSuperUser(q->User[i].Username))
            return FixedUser(soap);
        if (int e = CheckUser(soap, q->User[i], false))
            return e;
    }
    Slot aSlot[kSlots];
    ReadSlots(aSlot);
    // Every name must be found before changes are collected. The snapshot does not change
    // afterwards, so the lookup below cannot return -1.
    for (int i = 0; i < q->__sizeUser; i++)
        if (FindLive(aSlot, q->User[i].Username) < 0)
            return Missing(soap);
    ChangesFile cf;
    for (int i = 0; i < q->__sizeUser; i++) {
        int n = FindLive(aSlot, q->User[i].Username);
        if (q->User[i].Password) // without one the password stays
            SetSlot(cf, n, "UserPwd", q->User[i].Password);
        // The level is written for every listed user, even when only the password was meant to
        // change. NumUsers stays, since no account is added or removed.
        SetSlot(cf, n, "UserLevel", std::to_string((int)q->User[i].UserLevel).c_str());
    }
    if (int e = cf.Commit(soap))
        return e;
    SleepSeconds(2);
    return SOAP_OK;
}
