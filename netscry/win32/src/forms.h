// The two modal windows opened from a row of the main window.
#ifndef NETSCRY_FORMS_H
#define NETSCRY_FORMS_H

#include <windows.h>

#include <functional>
#include <string>

#include "devlist.h"
#include "ptzproto.h"

struct FormLogin {
    std::string strUser, strPassword;
};

// A line for the main window's log box (what went wrong and why).
typedef std::function<void(const std::string &)> FormLogProc;

// Live view of the row's device (its own player, PTZ pad, relay, audio, talk).
void ShowPlayerForm(HWND hOwner, const DeviceRow &row, const FormLogin &login, const PtzProtocolList &ptz,
                    const FormLogProc &log);
// Firmware upload to the row's device.
void ShowUpgradeForm(HWND hOwner, const DeviceRow &row, const FormLogin &login, const FormLogProc &log);

#endif
