// Test fixture shared by the pusher unit tests that run on the simulated media
// platform and driver nodes: a device root and the simulators' directories,
// each new and temporary, removed when the test program ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "media/encoders.h"

// A new directory <temp>/<strName>-XXXXXX; empty when it cannot be made.
inline std::string SimMakeTempDir(const std::string &strName)
{
    std::string strTmpl = (std::filesystem::temp_directory_path() / strName).string() + "-XXXXXX";
    return mkdtemp(&strTmpl[0]) ? strTmpl : std::string();
}

// The simulators read their directories once per process: set them first, by
// registering one SimEnv per test program (see SimEnvAdd).
class SimEnv : public ::testing::Environment {
public:
    std::string m_strRoot, m_strMpp, m_strDevio;
    explicit SimEnv(const std::string &strName)
        : m_strRoot(SimMakeTempDir(strName + "-root")), m_strMpp(SimMakeTempDir(strName + "-mpp")),
          m_strDevio(SimMakeTempDir(strName + "-devio"))
    {
        setenv("DEVICE_ROOT", m_strRoot.c_str(), 1);
        setenv("MPP_SIM_DIR", m_strMpp.c_str(), 1);
        setenv("DEVIO_SIM_DIR", m_strDevio.c_str(), 1);
    }
    void TearDown() override
    {
        UninitMpp();
        std::error_code ec;
        for (const std::string &s : {m_strRoot, m_strMpp, m_strDevio})
            std::filesystem::remove_all(s, ec);
    }
};

// Registers the environment with GoogleTest (which owns it); call it from a
// namespace-scope initializer so the variables are set before any test runs.
inline SimEnv *SimEnvAdd(const char *pszName)
{
    return static_cast<SimEnv *>(::testing::AddGlobalTestEnvironment(new SimEnv(pszName)));
}
