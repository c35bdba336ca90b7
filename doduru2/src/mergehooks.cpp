// Stand-ins for effects whose modules have not landed yet. See mergehooks.h.
#include "mergehooks.h"

#include "process.h"

int ReloadSmtpConfigs(const char *)
{
    trace_print("ReloadSmtpConfigs(): kept for the next start\n");
    return 0;
}

int ReloadSend2FtpConfigs(const char *)
{
    trace_print("ReloadSend2FtpConfigs(): kept for the next start\n");
    return 0;
}

void AlarmSetLive(const char *pszKey, int nIndex, int nValue)
{
    trace_print("AlarmSetLive(%s, %d, %d): kept for the next start\n", pszKey, nIndex, nValue);
}

void SetInputSwitching(int bAutoSwitch, int nSwitchTime)
{
    trace_print("SetInputSwitching(%d, %d): kept for the next start\n", bAutoSwitch, nSwitchTime);
}
