/*
 * Checks how a config file path, a daemon flag and unknown arguments are worked out from a command
 * line. Two tests walk tables: each row becomes an argv with a program name in front and a null
 * pointer behind, as main would get it. The third gives a buffer too small for the path. The
 * default directory hangs on where the running test program lives, so the expected paths are built
 * at run time.
 */
#include "sys/cmdline.h"
#include "sys/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CmdLine, GetCfgPathTable)
{
    char szParent[512];
    ASSERT_EQ(GetProcessParentPath(szParent, sizeof szParent), 1);
    // A name without a slash is looked up in this directory, while one with a slash, absolute or
    // relative, is kept as given.
    const std::string strCfg = std::string(szParent) + "/cfg/";
    struct Case {
        std::vector<const char *> args;
        std::string path;
        // 1 when -daemond is among the arguments, in upper or lower case; the shorter "-daemon"
        // does not count.
        int nResult;
    } cases[] = {
        {{}, strCfg + "rivo.cfg", 0},
        {{"-c", "radazed.cfg", "-daemond"}, strCfg + "radazed.cfg", 1},
        {{"-c", "/tmp/x.cfg"}, "/tmp/x.cfg", 0},
        {{"-c", "../cfg/x.cfg"}, "../cfg/x.cfg", 0},
        {{"-DAEMOND"}, strCfg + "rivo.cfg", 1},
        {{"-daemon"}, strCfg + "rivo.cfg", 0},
        {{"-c"}, strCfg + "rivo.cfg", 0},
        {{"-daemond", "-c"}, strCfg + "rivo.cfg", 1},
        {{"-c", "a.cfg", "-c", "b.cfg"}, strCfg + "b.cfg", 0},
        {{"-cfoo", "x.cfg"}, strCfg + "x.cfg", 0},
        // The name is still examined as an argument of its own.
        {{"-c", "-daemond"}, strCfg + "-daemond", 1},
        {{"stray", "radazed.cfg"}, strCfg + "rivo.cfg", 0},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv = {const_cast<char *>("rivo.exe")};
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        char szOut[512] = "?";
        ::testing::internal::CaptureStdout();
        // The count leaves out the closing null pointer, hence size() - 1.
        int r = GetCfgPath((int)argv.size() - 1, argv.data(), "rivo.cfg", szOut, sizeof szOut);
        std::string strLog = ::testing::internal::GetCapturedStdout();
        std::string strWhat = ::testing::PrintToString(c.args);
        EXPECT_EQ(r, c.nResult) << strWhat;
        EXPECT_EQ(szOut, c.path) << strWhat;
        EXPECT_EQ(strLog, "cfg=" + c.path + "\r\n") << strWhat;
    }
}

// The usage line is for a command line the program does not understand.
TEST(CmdLine, UnknownArguments)
{
    struct Case {
        std::vector<const char *> args;
        // bDaemond tells whether the program takes -daemond at all: with 0 the same argument
        // counts as unknown. This check is stricter than GetCfgPath, which lets a "-c" without a
        // name and "-cfoo" pass.
        int bDaemond, nUnknown;
    } cases[] = {
        {{}, 1, 0},
        {{"-c", "radazed.cfg", "-daemond"}, 1, 0},
        {{"-DAEMOND", "-c", "x.cfg"}, 1, 0},
        {{"-daemond"}, 0, 1},
        {{"-c", "x.cfg"}, 0, 0},
        {{"-c"}, 1, 1},
        {{"-cfoo", "x.cfg"}, 1, 1},
        {{"stray"}, 1, 1},
        {{"-c", "x.cfg", "-v"}, 1, 1},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv = {const_cast<char *>("pusher")};
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        EXPECT_EQ(CmdLineHasUnknown((int)argv.size() - 1, argv.data(), c.bDaemond), c.nUnknown)
            << ::testing::PrintToString(c.args);
    }
}

TEST(CmdLine, PathThatDoesNotFitIsRefused)
{
    char *argv[] = {const_cast<char *>("pusher"), const_cast<char *>("-c"),
                    const_cast<char *>("/opt/app/cfg/a-rather-long-name.cfg"), nullptr};
    // The path has 35 characters, so 16 bytes cannot hold it. GetCfgPath must then leave an empty
    // string, not a cut path that might name another file. CmdLineParse below hands out a pointer
    // and has no such limit.
    char szOut[16];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GetCfgPath(3, argv, "radazed.cfg", szOut, sizeof szOut), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_STREQ(szOut, "");
    const char *pszName = nullptr;
    EXPECT_EQ(CmdLineParse(3, argv, "radazed.cfg", &pszName), 0);
    EXPECT_STREQ(pszName, "/opt/app/cfg/a-rather-long-name.cfg");
}

} // namespace
