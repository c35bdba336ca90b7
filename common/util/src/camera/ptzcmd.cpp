// PTZ command text interpreter (see ptzcmd.h).
#include "camera/ptzcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "net/hexdigit.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

// Step of the wait in LockLine: a freed line is noticed at most about this much later.
const int kLockPollMs = 20;
// Reaching this many digits already marks the number as no rate, so the largest value PtzParseText
// passes on is 999999.
const int kBaudDigitsMax = 7; // 230400 has 6

struct BaudSpeed {
    int nRate;
    speed_t nSpeed;
};
// The B constants are termios codes and need not equal the rate, so a rate can only be set through
// a row here.
const BaudSpeed kSpeeds[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
                             {150, B150},     {200, B200},     {300, B300},     {600, B600},
                             {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                             {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
                             {230400, B230400}};

// Log lines of the loud form only.
#define PTZ_LOG(bQuiet, ...)          \
    do {                              \
        if (!(bQuiet))                \
            trace_print(__VA_ARGS__); \
    } while (0)

// nanosleep puts the time still to go back into ts, so a signal does not shorten the pause. 1500
// ms becomes 1 s and 500000000 ns.
void SleepMs(int nMs)
{
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// For settling times under one second only: tv_nsec must stay below 1000000000. A signal may cut
// it short.
void SleepUs(long nUs)
{
    struct timespec ts = {0, nUs * 1000L};
    nanosleep(&ts, nullptr);
}

// The hex value without its "0x" / "0X" prefix.
const char *SkipHexPrefix(const char *p)
{
    return (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ? p + 2 : p;
}

// A rate without a row returns 0 before the port is touched, so the line keeps its present speed.
int BaudOk(int fd, int nBaudrate, bool bQuiet)
{
    for (const BaudSpeed &b : kSpeeds) {
        if (b.nRate != nBaudrate)
            continue;
        struct termios tio;
        if (tcgetattr(fd, &tio) != 0) {
            PTZ_LOG(bQuiet, "set_Baudrate() failed!\n");
            return 0;
        }
        // Stale input goes; output stays: the last command of the text before
        // (a stop, say) may not have left the line yet.
        tcflush(fd, TCIFLUSH);
        // These two change only the local struct; the line gets the new speed at tcsetattr.
        cfsetispeed(&tio, b.nSpeed);
        cfsetospeed(&tio, b.nSpeed);
        int r = tcsetattr(fd, TCSANOW, &tio);
        if (r != 0)
            PTZ_LOG(bQuiet, "set_Baudrate() failed!\n");
        tcflush(fd, TCIFLUSH);
        return r == 0 ? 1 : 0;
    }
    PTZ_LOG(bQuiet, "unsupported baudrate:%d!\n", nBaudrate);
    return 0;
}

// Builds the whole format in a local copy and applies it with one tcsetattr at the end. A refused
// size, parity or stop bit count therefore returns 0 with the line as it was, never half changed.
int ParityOk(int fd, int cParity, int nDataBits, int nStopBits, bool bQuiet)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        PTZ_LOG(bQuiet, "set_Parity() failed!\n");
        return 0;
    }
    // The size is a field of several bits, so the old value must be cleared before a new one is
    // ORed in.
    tio.c_cflag &= ~CSIZE;
    switch (nDataBits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default:
        fprintf(stderr, "Unsupported data size\n");
        return 0;
    }
    switch (cParity) {
    case 'n':
    case 'N':
        tio.c_cflag &= ~PARENB;
        tio.c_iflag &= ~INPCK;
        break;
    case 'o':
    case 'O':
        tio.c_cflag |= (PARODD | PARENB);
        tio.c_iflag |= INPCK;
        break;
    case 'e':
    case 'E':
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
        tio.c_iflag |= INPCK;
        break;
    case 's':
    case 'S':
        tio.c_cflag &= ~PARENB;
        tio.c_cflag &= ~CSTOPB;
        break;
    default:
        fprintf(stderr, "Unsupported parity\n");
        return 0;
    }
    switch (nStopBits) {
    case 1: tio.c_cflag &= ~CSTOPB; break;
    case 2: tio.c_cflag |= CSTOPB; break;
    default:
        fprintf(stderr, "Unsupported stop bits\n");
        return 0;
    }
    // With both at 0, a read in non-canonical mode returns at once with whatever has arrived, even
    // nothing.
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        PTZ_LOG(bQuiet, "set_Parity() failed!\n");
        return 0;
    }
    return 1;
}

// Stops the terminal layer from altering the bytes. With OPOST left on, a 0x0a inside a frame
// could go out as 0x0d 0x0a. A failure is only logged, and the caller goes on.
void RawMode(int fd, bool bQuiet)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        PTZ_LOG(bQuiet, "Setup   Serial   Error");
        return;
    }
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~OPOST;
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        PTZ_LOG(bQuiet, "SetupSerial raw mode");
}

// A short write goes on from the first unsent byte, and EINTR is tried again. On other errors the
// rest is dropped without telling the caller. It expects a blocking descriptor, as RunText and
// OpenSerialPort set up.
void WriteAll(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        p += r;
        n -= (size_t)r;
    }
}

// The exclusive lock on the line, waited for at most PTZ_LOCK_WAIT_MS.
bool LockLine(int fd)
{
    // The lock is tried before the limit is tested, so at least one attempt is made. Only the
    // sleeps count as waiting. The lock is advisory: it holds back only those who also call flock.
    for (int nWaited = 0;; nWaited += kLockPollMs) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (nWaited >= PTZ_LOCK_WAIT_MS)
            return false;
        SleepMs(kLockPollMs);
    }
}

// Parses first, so a malformed text never opens or locks the line. The results of the line setup
// are not looked at: the steps are sent even if the speed or format was refused, and 1 means the
// text was run to its end, not that every byte went out.
int RunText(const char *pszCmd, bool bQuiet)
{
    if (!pszCmd)
        return -1;
    PTZ_LOG(bQuiet, "send_SerialData(%s)\n", pszCmd);
    PtzText text;
    if (PtzParseText(pszCmd, &text) < 0) {
        PTZ_LOG(bQuiet, "error format cmd!\n");
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier; clearing the flags afterwards makes
    // the writes block until the driver takes the bytes. O_NOCTTY keeps the line from becoming the
    // controlling terminal.
    int fd = DevOpen(PTZ_SERIAL_PATH, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fcntl(fd, F_SETFL, 0) < 0)
        PTZ_LOG(bQuiet, "fcntl failed!\n");
    if (fd >= 0 && !bQuiet && !isatty(STDIN_FILENO))
        trace_print("standard input is not a terminal device\n");
    if (fd < 0) {
        PTZ_LOG(bQuiet, "Can't Open Serial Port");
        PTZ_LOG(bQuiet, "Can't Open Serial Port!\n");
        return -1;
    }
    // SECURITY: one text at a time on the line, whoever sends it.
    if (!LockLine(fd)) {
        PTZ_LOG(bQuiet, "send_SerialData(): the serial line stays busy\n");
        close(fd);
        return -1;
    }
    PTZ_LOG(bQuiet, "nBaudrate=%d, ", text.nBaudrate);
    // Speed and format are set only under the lock; otherwise they could change in the middle of
    // another sender's frame.
    BaudOk(fd, text.nBaudrate, bQuiet);
    if (text.bFormat) {
        PTZ_LOG(bQuiet, "p=%c, d=%d, s=%d\n", text.cParity, text.nDataBits, text.nStopBits);
        ParityOk(fd, text.cParity, text.nDataBits, text.nStopBits, bQuiet);
    } else {
        PTZ_LOG(bQuiet, "format unchanged\n");
    }
    RawMode(fd, bQuiet);
    SleepUs(100);
    // The lock is held through the pauses too, so a move, a pause and a stop stay together and no
    // other text gets between them.
    for (const PtzStep &s : text.steps) {
        switch (s.nKind) {
        case PtzStep::kPause:
            PTZ_LOG(bQuiet, "Sleep(%d)\n", s.nPauseMs);
            SleepMs(s.nPauseMs);
            break;
        case PtzStep::kCmd:
            PTZ_LOG(bQuiet, "send_Command(%s)\n", SkipHexPrefix(s.strValue.c_str()));
            // Bytes are empty when the value was empty, too long or not hex. Such a step sends
            // nothing, and the steps after it still run.
            if (!s.bytes.empty())
                WriteAll(fd, s.bytes.data(), s.bytes.size());
            break;
        default:
            PTZ_LOG(bQuiet, "Unknown serial cmd(%s)!\n", s.strName.c_str());
            break;
        }
    }
    SleepUs(100);
    close(fd); // also lets go of the lock
    PTZ_LOG(bQuiet, "send_SerialData() exit.\n");
    return 1;
}

} // namespace

// Returns the number of bytes, 0 for no text, or -1 for a bad digit or too little room. All digits
// are checked before the first byte is stored, so pOut is untouched on -1.
int PtzHexToBytes(const char *pText, int nLen, unsigned char *pOut, int nMax)
{
    if (!pText || nLen <= 0)
        return 0;
    // Rounds up for an odd count: 5 digits need 3 bytes.
    int nBytes = (nLen + 1) / 2;
    if (nBytes > nMax)
        return -1;
    for (int i = 0; i < nLen; i++)
        if (HexDigitValue(pText[i]) < 0)
            return -1;
    int nPos = 0, nOut = 0;
    // With an odd count the first digit stands alone as a low half: "123" gives 01 23.
    if (nLen % 2) {
        pOut[nOut++] = (unsigned char)HexDigitValue(pText[0]);
        nPos = 1;
    }
    for (; nPos < nLen; nPos += 2)
        pOut[nOut++] = (unsigned char)(HexDigitValue(pText[nPos]) << 4 | HexDigitValue(pText[nPos + 1]));
    return nOut;
}

// Splits a text such as "baud=9600n81&cmd=0xff01&pause=500" into rate 9600, format n, 8, 1 and two
// steps. Only a text that is too long or has no "baud=" fails; other mistakes are kept as values
// that RunText or the line setup deals with.
int PtzParseText(const char *pszCmd, PtzText *pOut)
{
    if (!pszCmd || !pOut)
        return -1;
    *pOut = PtzText();
    // Looking one byte past the limit tells a text of just the allowed length from a longer one
    // without walking all of it.
    size_t nLen = strnlen(pszCmd, PTZ_TEXT_MAX + 1);
    if (nLen > PTZ_TEXT_MAX)
        return -1;
    // The settings may stand anywhere; whatever comes before them is ignored.
    const char *pBaud = strstr(pszCmd, "baud=");
    if (!pBaud)
        return -1;
    const char *p = pBaud + 5;
    const char *pSetEnd = strchr(p, '&');
    if (!pSetEnd)
        pSetEnd = p + strlen(p);
    int nDigits = 0;
    long nRate = 0;
    // The digit limit also keeps nRate from overflowing on a long run of digits.
    while (p < pSetEnd && *p >= '0' && *p <= '9' && nDigits < kBaudDigitsMax) {
        nRate = nRate * 10 + (*p - '0');
        p++;
        nDigits++;
    }
    while (p < pSetEnd && *p >= '0' && *p <= '9')
        p++; // more digits than any rate: not a rate (0)
    pOut->nBaudrate = nDigits < kBaudDigitsMax ? (int)nRate : 0;
    // With fewer than three characters after the rate, bFormat stays false and the line keeps its
    // format. Characters past the third are ignored.
    if (pSetEnd - p >= 3) {
        pOut->bFormat = true;
        pOut->cParity = p[0];
        // A character that is no digit becomes -1, which ParityOk refuses.
        pOut->nDataBits = (p[1] >= '0' && p[1] <= '9') ? p[1] - '0' : -1;
        pOut->nStopBits = (p[2] >= '0' && p[2] <= '9') ? p[2] - '0' : -1;
    }
    // One allowance for all pauses of the text, as the line stays locked meanwhile. With 300 ms
    // left, "pause=500" gets 300 and each later pause 0.
    int nPauseLeft = PTZ_PAUSE_TOTAL_MS;
    for (const char *pStep = *pSetEnd ? pSetEnd + 1 : nullptr; pStep;) {
        const char *pEnd = strchr(pStep, '&');
        if (!pEnd)
            pEnd = pStep + strlen(pStep);
        // The search ends at this step's '&', so the '=' of a later step is not taken for it. In
        // "a&b=1" the first step ends the parsing and b is never reached.
        const char *pEq = (const char *)memchr(pStep, '=', (size_t)(pEnd - pStep));
        if (!pEq)
            break; // a step without '=' ends the text
        PtzStep s;
        s.strName.assign(pStep, (size_t)(pEq - pStep));
        s.strValue.assign(pEq + 1, (size_t)(pEnd - pEq - 1));
        if (s.strName == "pause") {
            s.nKind = PtzStep::kPause;
            long nMs = 0;
            // Stops as soon as the value passes the total allowance, so a long number cannot
            // overflow. A value without leading digits is a pause of 0.
            for (const char *q = s.strValue.c_str(); *q >= '0' && *q <= '9' && nMs <= PTZ_PAUSE_TOTAL_MS; q++)
                nMs = nMs * 10 + (*q - '0');
            s.nPauseMs = (int)(nMs < nPauseLeft ? nMs : nPauseLeft);
            nPauseLeft -= s.nPauseMs;
        } else if (s.strName == "cmd") {
            s.nKind = PtzStep::kCmd;
            const char *pHex = SkipHexPrefix(s.strValue.c_str());
            unsigned char aBytes[PTZ_STEP_BYTES_MAX];
            int n = PtzHexToBytes(pHex, (int)strlen(pHex), aBytes, PTZ_STEP_BYTES_MAX);
            if (n > 0)
                s.bytes.assign(aBytes, aBytes + n);
        } else {
            s.nKind = PtzStep::kUnknown;
        }
        pOut->steps.push_back(std::move(s));
        pStep = *pEnd ? pEnd + 1 : nullptr;
    }
    return 1;
}

// Unlike RunText, this treats a descriptor that cannot be made blocking as a failure and closes
// it. The caller owns the returned descriptor; no lock is taken.
int OpenSerialPort(const char *pszPath)
{
    int fd = DevOpen(pszPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fcntl(fd, F_SETFL, 0) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int set_Baudrate(int fd, int nBaudrate) { return BaudOk(fd, nBaudrate, false); }

int set_Parity(int fd, int cParity, int nDataBits, int nStopBits)
{
    return ParityOk(fd, cParity, nDataBits, nStopBits, false);
}

// Reads the settings and changes only the flow control bits, so speed and format survive. Turning
// software control off also clears IXANY; turning it on leaves IXANY as it was.
int set_FlowCtl(int fd, int bSoft, int bHard)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return 0;
    if (bSoft)
        tio.c_iflag |= (IXON | IXOFF);
    else
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (bHard)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~CRTSCTS;
    return tcsetattr(fd, TCSANOW, &tio) == 0 ? 1 : 0;
}

void SetSerialRaw(int fd) { RawMode(fd, false); }

// Takes no lock and sets no speed or format: the caller must have prepared the line. Malformed or
// too long hex sends nothing.
void send_Command(int fd, const char *pszHex)
{
    if (!pszHex)
        return;
    const char *pHex = SkipHexPrefix(pszHex);
    trace_print("send_Command(%s)\n", pHex);
    unsigned char aBytes[PTZ_STEP_BYTES_MAX];
    int n = PtzHexToBytes(pHex, (int)strlen(pHex), aBytes, PTZ_STEP_BYTES_MAX);
    if (n > 0)
        WriteAll(fd, aBytes, (size_t)n);
}

int SetSerialSpeed(int fd, int nBaudrate) { return BaudOk(fd, nBaudrate, true); }

int SetSerialFormat(int fd, int cParity, int nDataBits, int nStopBits)
{
    return ParityOk(fd, cParity, nDataBits, nStopBits, true);
}

void SetSerialRawMode(int fd) { RawMode(fd, false); }

int SetSerialFlowControl(int fd, int bSoft, int bHard) { return set_FlowCtl(fd, bSoft, bHard); }

// Does not skip a "0x" prefix, so callers strip it first. A null text gives -1 here, but 0 in
// PtzHexToBytes.
int HexTextToBytes(unsigned char *pOut, int nMax, const char *pszText)
{
    return pszText ? PtzHexToBytes(pszText, (int)strlen(pszText), pOut, nMax) : -1;
}

// The result is the number of bytes decoded, not the number written: 0 for an empty value, -1 for
// a malformed one.
int WriteSerialHex(int fd, const char *pszHex)
{
    if (!pszHex)
        return -1;
    unsigned char aBytes[PTZ_STEP_BYTES_MAX];
    const int n = HexTextToBytes(aBytes, PTZ_STEP_BYTES_MAX, SkipHexPrefix(pszHex));
    if (n > 0)
        WriteAll(fd, aBytes, (size_t)n);
    return n;
}

int send_SerialData(const char *pszCmd) { return RunText(pszCmd, false); }

int RunSerialCommand(const char *pszCmd) { return RunText(pszCmd, true); }

// pszOut must hold PTZ_PELCO_HEX_SIZE bytes. The last byte is the sum of those after ff, modulo
// 256; the fixed 00 adds nothing. Address 1, command 8 and data 0 and 0x20 sum to 0x29 and give
// "ff010008002029".
void PtzPelcoFrameHex(char *pszOut, int nAddress, int nCommand2, int nData1, int nData2)
{
    // Masking keeps each field at two digits: -1 becomes ff, where unmasked it would print eight
    // digits and shift the rest of the frame.
    const unsigned a = (unsigned)nAddress & 0xFF, c2 = (unsigned)nCommand2 & 0xFF;
    const unsigned d1 = (unsigned)nData1 & 0xFF, d2 = (unsigned)nData2 & 0xFF;
    snprintf(pszOut, PTZ_PELCO_HEX_SIZE, "ff%02x00%02x%02x%02x%02x", a, c2, d1, d2, (a + c2 + d1 + d2) & 0xFF);
}
