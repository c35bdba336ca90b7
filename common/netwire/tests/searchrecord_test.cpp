// Search records: the offsets, what is refused on reading and writing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "searchrecord.h"

namespace {

// Builds a valid search answer as its 520 bytes; tests then patch single bytes to get records the
// encoder would not write. It uses EXPECT because ASSERT needs a function that returns void.
std::vector<uint8_t> Answer(const char *pszMac = "00:11:22:33:44:55", const char *pszIp = "192.168.1.20")
{
    SearchRecord rec;
    SearchRecordInit(&rec, SEARCH_CMD_SEARCH);
    rec.nStatus = SEARCH_STATUS_ANSWER;
    snprintf(rec.szMac, sizeof(rec.szMac), "%s", pszMac);
    snprintf(rec.szIp, sizeof(rec.szIp), "%s", pszIp);
    snprintf(rec.szNetMask, sizeof(rec.szNetMask), "255.255.255.0");
    snprintf(rec.szGateWay, sizeof(rec.szGateWay), "192.168.1.1");
    snprintf(rec.szDataPort, sizeof(rec.szDataPort), "554");
    snprintf(rec.szHttpPort, sizeof(rec.szHttpPort), "80");
    snprintf(rec.szName, sizeof(rec.szName), "cam");
    rec.nInsideVersion = 4;
    rec.nSoftwareType = 1;
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE);
    EXPECT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    return v;
}

std::string Text(const std::vector<uint8_t> &v, size_t nOff, size_t nLen)
{
    // strnlen stops at nLen, so a field without a NUL comes back at its full width instead of
    // running into the next one.
    return std::string((const char *)v.data() + nOff, strnlen((const char *)v.data() + nOff, nLen));
}

// The offsets below are plain numbers, not taken from the encoder's table, so a shifted field
// shows up here even if encoder and decoder still agree with each other.
TEST(SearchRecord, SetIpCarriesTargetAndNewValuesAtTheirOffsets)
{
    SearchRecord rec;
    SearchRecordInit(&rec, SEARCH_CMD_SET_IP);
    snprintf(rec.szIp, sizeof(rec.szIp), "192.168.1.20");
    snprintf(rec.szTargetMac, sizeof(rec.szTargetMac), "00:11:22:33:44:55");
    snprintf(rec.szNewIp, sizeof(rec.szNewIp), "10.0.0.5");
    snprintf(rec.szNewNetMask, sizeof(rec.szNewNetMask), "255.0.0.0");
    snprintf(rec.szNewGateWay, sizeof(rec.szNewGateWay), "10.0.0.1");
    // Filled with 0xEE so that a byte the encoder neither clears nor writes stands out in the zero
    // checks below.
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE, 0xEE);
    ASSERT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    EXPECT_EQ(11, v[0]);
    EXPECT_EQ(0, v[1] | v[2] | v[3] | v[4] | v[5] | v[6] | v[7]);
    EXPECT_EQ("192.168.1.20", Text(v, 148, 20));
    EXPECT_EQ("00:11:22:33:44:55", Text(v, 224, 20));
    EXPECT_EQ("10.0.0.5", Text(v, 88, 20));
    EXPECT_EQ("255.0.0.0", Text(v, 108, 20));
    EXPECT_EQ("10.0.0.1", Text(v, 128, 20));
    for (size_t i = 292; i < v.size(); i++)
        ASSERT_EQ(0, v[i]) << i;
}

TEST(SearchRecord, AudioVolumeAbove99IsWrittenAndReadAs99)
{
    SearchRecord rec;
    SearchRecordInit(&rec, SEARCH_CMD_SET_AUDIO);
    snprintf(rec.szIp, sizeof(rec.szIp), "192.168.1.20");
    snprintf(rec.szTargetMac, sizeof(rec.szTargetMac), "00:11:22:33:44:55");
    rec.nAudioInType = 1;
    // 150 fits the uint8_t member but lies above 99; the encoder cuts it and does not refuse the
    // record.
    rec.nAudioInVol = 150;
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE);
    ASSERT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    EXPECT_EQ(1, v[246]);
    EXPECT_EQ(99, v[247]);
    std::vector<uint8_t> a = Answer();
    a[245] = 4;
    // The encoder would cut the volume itself, so 200 goes straight into the byte to reach the
    // limit in the decoder.
    a[247] = 200;
    SearchRecord back;
    ASSERT_EQ(1, SearchRecordDecodeAnswer(a.data(), a.size(), &back, nullptr));
    EXPECT_EQ(99, back.nAudioInVol);
}

TEST(SearchRecord, WritesCutTextsToTheFieldLessOne)
{
    SearchRecord rec;
    SearchRecordInit(&rec, SEARCH_CMD_SEARCH);
    rec.nStatus = SEARCH_STATUS_ANSWER;
    snprintf(rec.szMac, sizeof(rec.szMac), "00:11:22:33:44:55");
    snprintf(rec.szIp, sizeof(rec.szIp), "10.0.0.1");
    // 24 letters and a NUL fill the 25-byte member, one letter more than the encoder writes. The
    // field covers bytes 24 to 47, so 23 letters end at 46 and byte 47 must be NUL.
    memset(rec.szName, 'n', SR_NAME);
    rec.szName[SR_NAME] = 0;
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE);
    ASSERT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    EXPECT_EQ(std::string(23, 'n'), Text(v, 24, 24));
    EXPECT_EQ(0, v[47]);
}

TEST(SearchRecord, RefusesToWriteUncheckedValues)
{
    // Each row has one bad value for its command. pszNew fills both the new IP and the MAC, and
    // nType both the software and the audio type; that works because a command is checked only for
    // the fields it carries, so SET_IP does not mind an IP text in szMac.
    struct Case {
        int nCommand;
        const char *pszIp, *pszTarget, *pszNew;
        int nType;
    } cases[] = {
        {SEARCH_CMD_SET_IP, "192.168.1.20", "00:11:22:33:44:55", "10.0.0. 5", 0},
        {SEARCH_CMD_SET_IP, "192.168.1.256", "00:11:22:33:44:55", "10.0.0.5", 0},
        {SEARCH_CMD_SET_MAC, "192.168.1.20", "00:11:22:33:44:5G", "00:11:22:33:44:66", 0},
        {SEARCH_CMD_SET_MAC, "192.168.1.20", "00:11:22:33:44:55", "0:11:22:33:44:66", 0},
        {SEARCH_CMD_SET_SOFTWARE_TYPE, "192.168.1.20", "00:11:22:33:44:55", "", 3},
        {SEARCH_CMD_SET_AUDIO, "192.168.1.20", "00:11:22:33:44:55", "", 2},
        {7, "192.168.1.20", "00:11:22:33:44:55", "", 0},
    };
    // The short MAC 0:11:22:33:44:66 has 16 characters and fails on length, while the target
    // ending in 5G has the right length and fails on the digit. Command 7 is turned away before
    // its fields are looked at.
    for (const Case &c : cases) {
        SearchRecord rec;
        SearchRecordInit(&rec, c.nCommand);
        snprintf(rec.szIp, sizeof(rec.szIp), "%s", c.pszIp);
        snprintf(rec.szTargetMac, sizeof(rec.szTargetMac), "%s", c.pszTarget);
        snprintf(rec.szNewIp, sizeof(rec.szNewIp), "%s", c.pszNew);
        snprintf(rec.szNewNetMask, sizeof(rec.szNewNetMask), "255.0.0.0");
        snprintf(rec.szNewGateWay, sizeof(rec.szNewGateWay), "10.0.0.1");
        snprintf(rec.szMac, sizeof(rec.szMac), "%s", c.pszNew);
        rec.nSoftwareType = (uint8_t)c.nType;
        rec.nAudioInType = (uint8_t)c.nType;
        std::vector<uint8_t> v(SEARCH_RECORD_SIZE);
        const char *pszWhy = nullptr;
        EXPECT_EQ(0, SearchRecordEncode(&rec, v.data(), &pszWhy)) << c.nCommand << " " << c.pszNew;
        EXPECT_NE(nullptr, pszWhy);
    }
}

TEST(SearchRecord, ReadsAnAnswerAndIgnoresBytesPast520)
{
    std::vector<uint8_t> v = Answer();
    // The tail is 80 bytes of 0x41, which the decoder must leave out of its 520-byte copy.
    v.resize(600, 0x41);
    SearchRecord rec;
    ASSERT_EQ(1, SearchRecordDecodeAnswer(v.data(), v.size(), &rec, nullptr));
    EXPECT_STREQ("00:11:22:33:44:55", rec.szMac);
    EXPECT_STREQ("192.168.1.20", rec.szIp);
    EXPECT_STREQ("554", rec.szDataPort);
    EXPECT_STREQ("", rec.szVender);
}

TEST(SearchRecord, TheFirmwareStatusLiesAt292InAnswersOnly)
{
    SearchRecord rec;
    std::vector<uint8_t> v = Answer();
    ASSERT_EQ(1, SearchRecordDecodeAnswer(v.data(), v.size(), &rec, nullptr));
    // The text is cut twice: snprintf keeps 128 characters in the 129-byte member, then the
    // encoder keeps 127. Byte 292 + 127 = 419 is the NUL, and the refusal and reason from 420 on
    // stay zero.
    std::string strStatus = "update: /ftproot//firmware.tar.gz refused: " + std::string(200, 'w');
    snprintf(rec.szUpdateStatus, sizeof(rec.szUpdateStatus), "%s", strStatus.c_str());
    ASSERT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    EXPECT_EQ(strStatus.substr(0, 127), Text(v, 292, 128));
    EXPECT_EQ(0, v[419]) << "cut to the field less one";
    for (size_t i = 420; i < v.size(); i++)
        ASSERT_EQ(0, v[i]) << i;
    SearchRecord back;
    ASSERT_EQ(1, SearchRecordDecodeAnswer(v.data(), v.size(), &back, nullptr));
    EXPECT_EQ(strStatus.substr(0, 127), back.szUpdateStatus);
    // A datagram that stops at 292 has none; a request never carries one.
    ASSERT_EQ(1, SearchRecordDecodeAnswer(v.data(), SEARCH_RECORD_MIN, &back, nullptr));
    EXPECT_STREQ("", back.szUpdateStatus);
    // SearchRecordInit leaves status 0, so this is a request: the x is dropped without an error
    // and byte 292 stays zero.
    SearchRecordInit(&rec, SEARCH_CMD_SEARCH);
    snprintf(rec.szUpdateStatus, sizeof(rec.szUpdateStatus), "x");
    ASSERT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    EXPECT_EQ(0, v[292]);
}

TEST(SearchRecord, TextsEndAtTheirFieldOrTheFirstControlByte)
{
    std::vector<uint8_t> v = Answer();
    memcpy(&v[24], "abc\x01zzz", 7);       // Name
    // Patched in, since the encoder keeps a field's last byte NUL. The reader takes all 12 letters
    // and puts its own NUL into the thirteenth byte of szVender, without running on into byte 292.
    memset(&v[280], 'V', 12);              // Vender fills its field, no NUL
    memcpy(&v[264], "CCD\tx", 5);          // VideoDecoder
    SearchRecord rec;
    ASSERT_EQ(1, SearchRecordDecodeAnswer(v.data(), v.size(), &rec, nullptr));
    EXPECT_STREQ("abc", rec.szName);
    EXPECT_EQ(std::string(12, 'V'), rec.szVender);
    EXPECT_STREQ("CCD", rec.szVideoDecoder);
}

TEST(SearchRecord, RefusesMalformedDatagrams)
{
    // Each row lays nBytes bytes at nOff over a valid answer, which is then cut to nLen. The byte
    // count is given apart because several patches contain NULs, where strlen would stop.
    struct Case {
        const char *pszWhat;
        size_t nLen;
        size_t nOff;
        const char *pszBytes;
        size_t nBytes;
    } cases[] = {
        {"200 bytes", 200, 0, "", 0},
        {"291 bytes", 291, 0, "", 0},
        {"status -2", 520, 4, "\xfe\xff\xff\xff", 4},
        {"status -3", 520, 4, "\xfd\xff\xff\xff", 4},
        {"status 0", 520, 4, "\0\0\0\0", 4},
        {"status 3", 520, 4, "\3\0\0\0", 4},
        {"empty MAC", 520, 64, "\0", 1},
        {"MAC with dashes", 520, 64, "00-11-22-33-44-55", 17},
        {"MAC not hex", 520, 64, "00:11:22:33:44:5x", 17},
        {"IP with blank", 520, 148, "192.168.1. 2", 12},
        {"IP part 300", 520, 148, "192.168.1.300", 13},
        {"IP three parts", 520, 148, "192.168.1\0", 10},
        {"DataPort 0", 520, 208, "0\0", 2},
        {"DataPort 70000", 520, 208, "70000\0", 6},
        {"HttpPort text", 520, 216, "http\0", 5},
    };
    // Status -2 is fe ff ff ff in little-endian order. Status 3 fails because Answer uses the
    // search command, which takes no refusal. A patch shorter than the old text brings its own
    // NUL: 0 and a NUL over 554 leave the 4 behind, yet the port reads as 0.
    for (const Case &c : cases) {
        std::vector<uint8_t> v = Answer();
        if (c.nBytes)
            memcpy(&v[c.nOff], c.pszBytes, c.nBytes);
        v.resize(c.nLen);
        SearchRecord rec;
        const char *pszWhy = nullptr;
        EXPECT_EQ(0, SearchRecordDecodeAnswer(v.data(), v.size(), &rec, &pszWhy)) << c.pszWhat;
        EXPECT_NE(nullptr, pszWhy) << c.pszWhat;
    }
    // The other side of the limit: 291 bytes are refused above, while 292 pass with the same
    // content.
    std::vector<uint8_t> v = Answer();
    v.resize(292);
    SearchRecord rec;
    EXPECT_EQ(1, SearchRecordDecodeAnswer(v.data(), v.size(), &rec, nullptr)) << "292 bytes are enough";
}

TEST(SearchRecord, RequestsRoundTripAndAreChecked)
{
    SearchRecord rec;
    SearchRecordInit(&rec, SEARCH_CMD_SET_MAC);
    snprintf(rec.szIp, sizeof(rec.szIp), "192.0.2.10");
    snprintf(rec.szTargetMac, sizeof(rec.szTargetMac), "00:00:5e:00:53:01");
    snprintf(rec.szMac, sizeof(rec.szMac), "0A:0b:03:44:05:06");
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE);
    ASSERT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    SearchRecord back;
    ASSERT_EQ(1, SearchRecordDecodeRequest(v.data(), v.size(), &back, nullptr));
    EXPECT_EQ(SEARCH_CMD_SET_MAC, back.nCommand);
    EXPECT_STREQ("0A:0b:03:44:05:06", back.szMac);
    v[148 + 3] = 'x';
    EXPECT_EQ(0, SearchRecordDecodeRequest(v.data(), v.size(), &back, nullptr));
    std::vector<uint8_t> a = Answer();
    EXPECT_EQ(0, SearchRecordDecodeRequest(a.data(), a.size(), &back, nullptr)) << "an answer is no request";
}

} // namespace

TEST(SearchRecord, ARefusalCarriesItsKindAndReasonAfterTheFirmwareStatus)
{
    SearchRecord rec;
    SearchRecordInit(&rec, SEARCH_CMD_SET_IP);
    rec.nStatus = SEARCH_STATUS_REFUSED;
    snprintf(rec.szMac, sizeof(rec.szMac), "00:00:5e:00:53:01");
    snprintf(rec.szIp, sizeof(rec.szIp), "192.0.2.10");
    snprintf(rec.szTargetMac, sizeof(rec.szTargetMac), "00:00:5e:00:53:01");
    rec.nRefusal = SEARCH_REFUSED_WINDOW;
    // The 200 letters are cut to 99 by snprintf in the 100-byte member and to 98 by the encoder.
    // Starting at 421 they end at 518, and byte 519, the last of the record, must be NUL despite
    // the 0xEE fill.
    std::string strLong(200, 'r');
    snprintf(rec.szReason, sizeof(rec.szReason), "%s", strLong.c_str());
    std::vector<uint8_t> v(SEARCH_RECORD_SIZE, 0xEE);
    ASSERT_EQ(1, SearchRecordEncode(&rec, v.data(), nullptr));
    EXPECT_EQ(3, v[4]);
    EXPECT_EQ(SEARCH_REFUSED_WINDOW, v[420]);
    EXPECT_EQ(std::string(SR_REASON - 1, 'r'), Text(v, 421, SR_REASON));
    EXPECT_EQ(0, v[SEARCH_RECORD_SIZE - 1]);
    SearchRecord back;
    ASSERT_EQ(1, SearchRecordDecodeAnswer(v.data(), v.size(), &back, nullptr));
    EXPECT_EQ(SEARCH_STATUS_REFUSED, back.nStatus);
    EXPECT_EQ(SEARCH_REFUSED_WINDOW, back.nRefusal);
    // A refusal answers a settings command only; a reader of old devices'
    // answers (292 bytes) gets no reason.
    rec.nCommand = SEARCH_CMD_SEARCH;
    const char *pszWhy = "";
    EXPECT_EQ(0, SearchRecordEncode(&rec, v.data(), &pszWhy));
    v[0] = SEARCH_CMD_SEARCH;
    EXPECT_EQ(0, SearchRecordDecodeAnswer(v.data(), v.size(), &back, &pszWhy));
    // This answer ends before byte 420, so the decoder's zero fill supplies refusal 0, equal to
    // SEARCH_REFUSED_NONE, and an empty reason.
    std::vector<uint8_t> old = Answer();
    old.resize(SEARCH_RECORD_MIN);
    ASSERT_EQ(1, SearchRecordDecodeAnswer(old.data(), old.size(), &back, nullptr));
    EXPECT_EQ(0, back.nRefusal);
    EXPECT_STREQ("", back.szReason);
}
