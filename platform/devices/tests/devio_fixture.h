// Shared set-up of the device-I/O tests: a fresh simulator directory per test.
#ifndef DEVIO_FIXTURE_H
#define DEVIO_FIXTURE_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "devio.h"

// Gives each test its own temporary directory, which the simulator finds through DEVIO_SIM_DIR.
// Tests steer the simulator with control files written there and check its calls in journal.log.
class DevIoTest : public ::testing::Test {
protected:
    std::string m_strDir;

    void SetUp() override
    {
        std::string strTmpl = (std::filesystem::temp_directory_path() / "devio-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
        ASSERT_NE(mkdtemp(&strTmpl[0]), nullptr);
        m_strDir = strTmpl;
        setenv("DEVIO_SIM_DIR", m_strDir.c_str(), 1);
        // An earlier test may have left this set. Both variables are settled before the reset
        // below.
        unsetenv("DEVIO_SIM_JOURNAL");
        DevIoSimReset();
    }

    void TearDown() override
    {
        unsetenv("DEVIO_SIM_DIR");
        DevIoSimReset();
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }

    std::string Journal() const
    {
        std::ifstream in(m_strDir + "/journal.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool JournalHas(const std::string &strLine) const
    {
        // The added newlines make only whole lines match, the first one included.
        return ("\n" + Journal()).find("\n" + strLine + "\n") != std::string::npos;
    }

    size_t JournalCount(const std::string &strPart) const
    {
        std::string s = Journal();
        size_t n = 0;
        for (size_t p = s.find(strPart); p != std::string::npos; p = s.find(strPart, p + 1))
            n++;
        return n;
    }

    // Written in place (no rename), as a person editing the file would.
    void WriteControl(const std::string &strName, const std::string &strText) const
    {
        std::ofstream out(m_strDir + "/" + strName, std::ios::trunc);
        out << strText;
    }
};

#endif
