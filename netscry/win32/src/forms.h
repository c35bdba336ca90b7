// The two modal windows opened from a row of the main window.
#ifndef NETSCRY_FORMS_H
#define NETSCRY_FORMS_H

#include <windows.h>

#include <string>

#include "devlist.h"
#include "ptz.h"

struct FormLogin {
    std::string strUser, strPassword;
};

// Live view of the row's device (its own player, PTZ pad, relay, audio, talk).
void ShowPlayerForm(HWND hOwner, const DeviceRow &row, const FormLogin &login, const PtzProtocolList &ptz);
// Firmware upload to the row's device.
void ShowUpgradeForm(HWND hOwner, const DeviceRow &row, const FormLogin &login);

#endif
