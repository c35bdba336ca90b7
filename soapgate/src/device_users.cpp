// Device service: the user accounts of USERS (shared with rivo.exe's viewer
// authentication). Reads come from radazed.cfg; every change is one changes
// file that pusher merges.
#include <string.h>
#include <time.h>

#include <string>

#include "handler.h"
#include "inifile.h"

namespace {

const int kSlots = 10;
const int kDeleted = 3; // the level that marks a deleted account
const size_t kTextMax = 31;

struct Slot {
    std::string strName;
    int nLevel;
};

void ReadSlots(Slot aSlot[kSlots])
{
    for (int i = 0; i < kSlots; i++) {
        char szKey[32], szName[64];
        snprintf(szKey, sizeof szKey, "UserName%d", i);
        read_profile_string("USERS", szKey, szName, sizeof szName, "", SOAPGATE_CFG);
        snprintf(szKey, sizeof szKey, "UserLevel%d", i);
        aSlot[i].strName = szName;
        aSlot[i].nLevel = read_profile_int("USERS", szKey, 2, SOAPGATE_CFG);
    }
}

// A slot in use: named and not marked deleted.
bool Live(const Slot &s) { return !s.strName.empty() && s.nLevel != kDeleted; }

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

// Every field present and clean, and a level an account can have.
int UserOk(const ns2__User &u)
{
    return AccountTextOk(u.Username, kTextMax, 1) && AccountTextOk(u.Password, kTextMax, 0) &&
           u.UserLevel >= ns2__UserLevel__Administrator && u.UserLevel <= ns2__UserLevel__User;
}

int BadUser(struct soap *soap)
{
    return ArgFault(soap, "ter:InvalidArgVal", "Invalid user",
                    "User name or password is missing or invalid, or the level is not accepted.");
}

int Missing(struct soap *soap)
{
    return ArgFault(soap, "ter:UsernameMissing", "Username not recognized", "Username NOT recognized.");
}

void SleepSeconds(int n)
{
    struct timespec ts = {n, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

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
    r->User = soap_new_ns2__User(soap, kSlots);
    r->__sizeUser = 0;
    for (int i = 0; i < kSlots; i++) {
        if (!Live(aSlot[i]))
            continue;
        ns2__User &u = r->User[r->__sizeUser++];
        u.Username = Dup(soap, aSlot[i].strName);
        u.Password = nullptr; // never returned
        u.UserLevel = aSlot[i].nLevel >= 0 && aSlot[i].nLevel <= 2 ? (ns2__UserLevel)aSlot[i].nLevel
                                                                  : ns2__UserLevel__User;
    }
    return SOAP_OK;
}

int __ns1__CreateUsers(struct soap *soap, _ns1__CreateUsers *q, _ns1__CreateUsersResponse *)
{
    if (int e = NeedLevel(soap, 0))
        return e;
    for (int i = 0; i < q->__sizeUser; i++)
        if (!UserOk(q->User[i]))
            return BadUser(soap);
    Slot aSlot[kSlots];
    ReadSlots(aSlot);
    int aFree[kSlots], nFree = 0;
    for (int i = 0; i < kSlots; i++)
        if (!Live(aSlot[i]))
            aFree[nFree++] = i;
    if (q->__sizeUser > nFree)
        return FillSoapFaultMsg(soap, 0, "ter:Action", "ter:TooManyUsers", "Too many users",
                                "Maximum number of supported users exceeded.");
    for (int i = 0; i < q->__sizeUser; i++) {
        bool bClash = FindLive(aSlot, q->User[i].Username) >= 0;
        for (int j = 0; j < i && !bClash; j++)
            bClash = strcmp(q->User[j].Username, q->User[i].Username) == 0;
        if (bClash)
            return FillSoapFaultMsg(soap, 0, "ter:OperationProhibited", "ter:UsernameClash",
                                    "Username already exists", "Username already exists.");
    }
    ChangesFile cf;
    for (int i = 0; i < q->__sizeUser; i++) {
        SetSlot(cf, aFree[i], "UserName", q->User[i].Username);
        SetSlot(cf, aFree[i], "UserPwd", q->User[i].Password);
        SetSlot(cf, aFree[i], "UserLevel", std::to_string((int)q->User[i].UserLevel).c_str());
    }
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
    int aHit[kSlots] = {0};
    for (int i = 0; i < q->__sizeUsername; i++) {
        const char *pszName = q->Username[i];
        int n = pszName && AccountTextOk(pszName, kTextMax, 1) ? FindLive(aSlot, pszName) : -1;
        if (n < 0)
            return Missing(soap);
        aHit[n] = 1;
    }
    ChangesFile cf;
    int nGone = 0;
    for (int i = 0; i < kSlots; i++) {
        if (aHit[i]) {
            SetSlot(cf, i, "UserLevel", "3");
            nGone++;
        }
    }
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
    for (int i = 0; i < q->__sizeUser; i++)
        if (!UserOk(q->User[i]))
            return BadUser(soap);
    Slot aSlot[kSlots];
    ReadSlots(aSlot);
    for (int i = 0; i < q->__sizeUser; i++)
        if (FindLive(aSlot, q->User[i].Username) < 0)
            return Missing(soap);
    ChangesFile cf;
    for (int i = 0; i < q->__sizeUser; i++) {
        int n = FindLive(aSlot, q->User[i].Username);
        SetSlot(cf, n, "UserPwd", q->User[i].Password);
        SetSlot(cf, n, "UserLevel", std::to_string((int)q->User[i].UserLevel).c_str());
    }
    if (int e = cf.Commit(soap))
        return e;
    SleepSeconds(2);
    return SOAP_OK;
}
