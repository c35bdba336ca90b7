/*
 * Both functions just show an information box over the owner and use no other argument.
 */
#include "forms.h"
#include "winutil.h"
void ShowPlayerForm(HWND hOwner, const DeviceRow &, const FormLogin &, const PtzProtocolList &) { ShowInfo(hOwner, "Live view is not built yet"); }
void ShowUpgradeForm(HWND hOwner, const DeviceRow &, const FormLogin &) { ShowInfo(hOwner, "Upgrade is not built yet"); }
