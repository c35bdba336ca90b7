// The rules of the settings dialogs (Update IP, Update MAC, Change Software,
// Setting Audio) and of Play/Upgrade, apart from any window: each takes the
// selected row and what the user entered, and says what to show and what to
// send.
#ifndef NETSCRY_DIALOGS_H
#define NETSCRY_DIALOGS_H

#include <stdint.h>

#include <string>

#include "devlist.h"
#include "searchrecord.h"

// Outcomes.
enum {
    DLG_SEND = 0,    // send the record
    DLG_REFUSED = 1, // the dialog is not shown: show strText
    DLG_WARNING = 2, // show strText, send nothing, the dialog stays
    DLG_NOTHING = 3  // nothing to do (no text)
};

struct DialogOutcome {
    int nKind = DLG_NOTHING;
    std::string strText;
    SearchRecord rec = {};
};

// Texts.
#define DLG_TEXT_NOT_CLIENT_IP "this not Client software, can not change IP"
#define DLG_TEXT_NOT_CHANGED "the value is not change!"
#define DLG_TEXT_IP_OLD_VERSION "this version can not change IP"
#define DLG_TEXT_BAD_ADDRESS "the value is not an IP address!"
#define DLG_TEXT_MAC_EMPTY "Mac error,mac must be not null!"
#define DLG_TEXT_MAC_NOT_HEX "Mac error,mac must be hex digits!"
#define DLG_TEXT_MAC_OLD_VERSION "this version can not change MAC"
#define DLG_TEXT_SOFTWARE_OLD_VERSION "this version can not change Software Type"
#define DLG_TEXT_AUDIO_OLD_VERSION "this version can not set audio config"
#define DLG_TEXT_NOT_CLIENT_PLAY "this not Client software, can not play"
#define DLG_TEXT_VOLUME "the volume must be a number from 0 to 999!"
#define DLG_VOLUME_TYPED_MAX 999 // three digits, as the volume edit takes them

// Whether the dialog may open for the row (refusal text otherwise).
int DlgUpdateIpOpen(const DeviceRow &row, std::string *pstrText);
int DlgChangeSoftwareOpen(const DeviceRow &row, std::string *pstrText);
int DlgSetAudioOpen(const DeviceRow &row, std::string *pstrText);
int DlgPlayAllowed(const DeviceRow &row, std::string *pstrText);

// OK of Update IP with the new texts (blanks are removed).
DialogOutcome DlgUpdateIp(const DeviceRow &row, const std::string &strIp, const std::string &strMask,
                          const std::string &strGateway);
// A one-character part gets a leading "0".
std::string PadMacPart(const std::string &strPart);
// A key the MAC part edits accept: backspace, hex digits.
int DlgMacPartKeyAllowed(int nChar);
// OK of Update MAC with the six part texts.
DialogOutcome DlgUpdateMac(const DeviceRow &row, const std::string astrParts[6]);
// OK of Change Software with 1 (client) or 2 (platform).
DialogOutcome DlgChangeSoftware(const DeviceRow &row, int nType);
// OK of Setting Audio: input 0 line in, 1 microphone; the volume as typed
// (0..999, three digits: the dialog and the command line alike), cut to 99.
DialogOutcome DlgSetAudio(const DeviceRow &row, int nInput, int nVolume);

#endif
