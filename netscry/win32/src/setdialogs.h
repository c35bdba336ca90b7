// The settings dialogs of the main window (Update IP, Update MAC, Change
// Software, Setting Audio): each is modal, applies the core's rules on OK
// (a warning keeps it open) and gives the record to send.
#ifndef NETSCRY_SETDIALOGS_H
#define NETSCRY_SETDIALOGS_H

#include <windows.h>

#include <string>

#include "dialogs.h"

// 1 with *pOut to send; 0 when cancelled or there is nothing to send.
int RunUpdateIpDialog(HWND hOwner, const DeviceRow &row, const std::string &strLogin, DialogOutcome *pOut);
int RunUpdateMacDialog(HWND hOwner, const DeviceRow &row, const std::string &strLogin, DialogOutcome *pOut);
int RunChangeSoftwareDialog(HWND hOwner, const DeviceRow &row, DialogOutcome *pOut);
int RunSetAudioDialog(HWND hOwner, const DeviceRow &row, DialogOutcome *pOut);

#endif
