// The rules of the settings dialogs (Update IP, Update MAC, Change Software,
// Setting Audio) and of Play/Upgrade, apart from any window: each takes the
// selected row and what the user entered, and says what to show and what to
// send.
#ifndef NETSCRY_DIALOGS_H
#define NETSCRY_DIALOGS_H

#include <stdint.h>

#include <string>
#include <vector>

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
#define DLG_TEXT_VOLUME "the volume must be a number from 0 to 99!"
#define DLG_TEXT_OCTET "each part of an address is a number from 0 to 255!"
// Update IP: addresses that would lose the device.
#define DLG_TEXT_BAD_MASK "the netmask is not a netmask (its 1 bits must come first, as in 255.255.255.0)!"
#define DLG_TEXT_BAD_HOST "the IP address can not be a device's address (it is the subnet's own, its broadcast, loopback or multicast)!"
#define DLG_TEXT_GATEWAY_OUTSIDE "the gateway is not in the subnet of the IP address and netmask: the device could not reach it!"
#define DLG_TEXT_PC_ADDRESS "the IP address is this PC's own: the device would be lost!"

// Whether the dialog may open for the row (refusal text otherwise).
int DlgUpdateIpOpen(const DeviceRow &row, std::string *pstrText);
int DlgChangeSoftwareOpen(const DeviceRow &row, std::string *pstrText);
int DlgSetAudioOpen(const DeviceRow &row, std::string *pstrText);
int DlgPlayAllowed(const DeviceRow &row, std::string *pstrText);

// OK of Update IP with the new texts (blanks are removed). An address that
// would lose the device is refused with a warning before anything is sent:
// a mask whose bits are not contiguous, an IP that is no host address of
// its subnet, a gateway outside the subnet, one of the PC's own addresses
// (pcAddrs).
DialogOutcome DlgUpdateIp(const DeviceRow &row, const std::string &strIp, const std::string &strMask,
                          const std::string &strGateway, const std::vector<std::string> &pcAddrs);
// A one-character part gets a leading "0".
std::string PadMacPart(const std::string &strPart);
// A key the MAC part edits accept: backspace, hex digits.
int DlgMacPartKeyAllowed(int nChar);
// OK of Update MAC with the six part texts.
DialogOutcome DlgUpdateMac(const DeviceRow &row, const std::string astrParts[6]);
// OK of Change Software with 1 (client) or 2 (platform).
DialogOutcome DlgChangeSoftware(const DeviceRow &row, int nType);
// OK of Setting Audio: input 0 line in, 1 microphone; the volume as typed,
// a number 0..99 (empty or larger is refused, never cut).
DialogOutcome DlgSetAudio(const DeviceRow &row, int nInput, const std::string &strVolume);

#endif
