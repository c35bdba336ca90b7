// The PTZ command text (PtzCommandString) and its interpreter: a small text
// that names the serial line settings and the bytes to write, with pauses,
// to the pan-tilt head on the PTZ serial line (/dev/ttyAMA1):
//
//   [prefix]baud=<rate><parity><databits><stopbits>[&<step>]...
//   step: cmd=[0x]<hex digits>   write these bytes (at most 128)
//         pause=<ms>             wait
//
// e.g. "ptzcmd&baud=2400n81&cmd=0xff010008003f48&pause=500&cmd=ff010000000001".
// Everything before "baud=" is ignored. The three characters after the rate
// are read only when they are there; without them the line keeps its format.
// A step without '=' ends the text; an unknown step name is skipped. A cmd
// value with a character that is not a hex digit, or with more than 128 bytes,
// writes nothing; with an odd number of digits the first digit alone makes the
// first byte ("abc" -> 0A BC).
//
// Running a text: the line is opened for the text alone and closed after it.
// The whole text runs under an exclusive flock on the line, which every
// program that drives the line (pusher, Soapgate) takes, waited for at most
// PTZ_LOCK_WAIT_MS. Pauses of one text add up to at most PTZ_PAUSE_TOTAL_MS
// (longer ones are cut), so that a text ends in bounded time. Failing line
// settings do not stop the text (the line keeps what it had).
#ifndef MORU_PTZCMD_H
#define MORU_PTZCMD_H

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

#define PTZ_SERIAL_PATH "/dev/ttyAMA1"
#define PTZ_TEXT_MAX 4095        // longer texts are refused
#define PTZ_STEP_BYTES_MAX 128   // bytes one cmd step may write
#define PTZ_PAUSE_TOTAL_MS 10000 // pauses of one text, at most
#define PTZ_LOCK_WAIT_MS 2000    // waiting for another program's text on the line
#define PTZ_PELCO_HEX_SIZE 15    // a Pelco-D frame's hex text and its NUL

// Runs a text on PTZ_SERIAL_PATH, logging what it does (pusher's "toserial").
// 1 executed; -1 for a text without "baud=", a text over PTZ_TEXT_MAX, a line
// that cannot be opened, or a line another program holds past the wait.
int send_SerialData(const char *pszCmd);
// The same without log lines (Soapgate's PTZ service).
int RunSerialCommand(const char *pszCmd);

// Serial line set-up on an open descriptor. Results 1 or 0.
// Opens a line read-write, not as controlling terminal, in blocking mode; the
// descriptor or -1. pszPath is a device path.
int OpenSerialPort(const char *pszPath);
// Input and output speed of one of the rates 50 .. 230400; 0 for any other
// rate (the line is left as it was).
int set_Baudrate(int fd, int nBaudrate);
// Parity letter n/N, o/O, e/E, s/S; data bits 5-8; stop bits 1 or 2. Reads
// return at once (VMIN 0, VTIME 0); the input queue is flushed.
int set_Parity(int fd, int cParity, int nDataBits, int nStopBits);
// XON/XOFF on input and output (bSoft), RTS/CTS (bHard).
int set_FlowCtl(int fd, int bSoft, int bHard);
// No canonical input, echo or signal characters, no output processing.
void SetSerialRaw(int fd);
// Writes the bytes of a hex text ("0x" prefix allowed) in one write, when
// it holds at least one byte.
void send_Command(int fd, const char *pszHex);

// The same line helpers without log lines, for Soapgate (what they print
// on standard error for a bad format, or the raw-mode failure, stays).
int SetSerialSpeed(int fd, int nBaudrate);
int SetSerialFormat(int fd, int cParity, int nDataBits, int nStopBits);
void SetSerialRawMode(int fd);
int SetSerialFlowControl(int fd, int bSoft, int bHard);
// Writes the bytes of a hex text ("0x" prefix allowed, at most
// PTZ_STEP_BYTES_MAX bytes) in one write. The bytes written, 0 for none, -1
// for a text that is no hex or too long (nothing is written then).
int WriteSerialHex(int fd, const char *pszHex);
// Hex digits of a NUL-terminated text to at most nMax bytes: the byte count,
// or -1 (see PtzHexToBytes).
int HexTextToBytes(unsigned char *pOut, int nMax, const char *pszText);

// Hex digits to bytes: nLen characters of pText (no prefix). The byte count,
// 0 for an empty text, -1 for a character that is not a hex digit or more than
// nMax bytes. pOut gets at most nMax bytes.
int PtzHexToBytes(const char *pText, int nLen, unsigned char *pOut, int nMax);

// One Pelco-D frame as a cmd step's hex: sync byte, address, command 1 (0),
// command 2, data 1, data 2 and the checksum (the byte sum behind the sync
// byte). Each value is taken modulo 256; pszOut holds PTZ_PELCO_HEX_SIZE.
void PtzPelcoFrameHex(char *pszOut, int nAddress, int nCommand2, int nData1, int nData2);

#ifdef __cplusplus
}

// A parsed text: the line settings and the steps in order, nothing run.
struct PtzStep {
    enum Kind { kCmd, kPause, kUnknown } nKind;
    std::string strName;         // the step's name
    std::string strValue;        // its value as written
    std::vector<unsigned char> bytes; // kCmd: what is written (empty: nothing)
    int nPauseMs = 0;            // kPause: after the text's pause budget
};
struct PtzText {
    int nBaudrate = 0;      // as written (0 when no digits)
    bool bFormat = false;   // the three format characters were there
    char cParity = 0;
    int nDataBits = 0;      // the digit's value, or -1 for another character
    int nStopBits = 0;
    std::vector<PtzStep> steps;
};
// 1 parsed; -1 without "baud=" or for a text over PTZ_TEXT_MAX.
int PtzParseText(const char *pszCmd, PtzText *pOut);
#endif

#endif
