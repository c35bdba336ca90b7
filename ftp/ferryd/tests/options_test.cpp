// ferryd's command line: the option table with its edge cases.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Runs the option parser on made-up command lines and compares its result, the stored options and
// the printed text. Every command line goes through Parse, which builds an argv, captures standard
// output and returns all three in one Parsed. The tests that need real folders make a temporary
// one and remove it at the end.
struct Parsed {
    int nResult;
    FtpOptions opts;
    std::string strOut;
};

// Parses one command line given without the program name. opts goes in unset, because ParseOptions
// fills in the defaults before it reads any argument.
Parsed Parse(std::vector<std::string> args)
{
    // Inserted before the pointers are taken, since growing the vector may move the strings and
    // leave earlier pointers dangling.
    args.insert(args.begin(), "ferryd");
    std::vector<char *> argv;
    for (std::string &s : args)
        argv.push_back(&s[0]);
    // argv ends with a null pointer as in main, but argc leaves it out: "-p", "2121" gives argc 3.
    argv.push_back(nullptr);
    Parsed p;
    testing::internal::CaptureStdout();
    p.nResult = ParseOptions(&p.opts, (int)args.size(), argv.data());
    // Text still in the stdio buffer has to reach the captured stream before the capture ends.
    fflush(stdout);
    p.strOut = testing::internal::GetCapturedStdout();
    return p;
}

std::string TempDir()
{
    // mkdtemp writes the final name over the X's in the string's own buffer. A failure comes back
    // as an empty string, which the callers assert against.
    std::string s = (std::filesystem::temp_directory_path() / "ferryd-opt-XXXXXX").string();
    return mkdtemp(&s[0]) ? s : std::string();
}

TEST(Options, Table)
{
    const std::string strDir = TempDir();
    ASSERT_FALSE(strDir.empty());
    // The three numbers count only in rows with result 0; in the others they are mere fillers.
    struct Case {
        std::vector<std::string> args;
        int nResult;
        int nPort, nLimit, nUid;
        const char *pszOut; // a text the output must hold, or ""
    } aCases[] = {
        {{}, 1, 21, 5, 0, "    USAGE: ferryd [OPTIONS]\n    Run ferryd -h for help.\n"},
        {{"-h"}, -1, 21, 5, 0, " -p [port],\n     Set the server port \n"},
        {{"-q"}, -1, 21, 5, 0, "Usage: ferryd [OPTIONS]\n"},
        {{"-p", "2121"}, 0, 2121, 5, 0, ""},
        {{"-p2121"}, 0, 2121, 5, 0, ""},
        {{"-p", "", "2121"}, 0, 2121, 5, 0, ""},          // empty arguments are skipped
        {{"-p", "9999"}, 0, 9999, 5, 0, ""},
        {{"-p", "40000"}, 1, 21, 5, 0, "Port should be numeric, in range 1, 9999"}, // five digits
        {{"-p40000"}, 0, 21, 5, 0, "Port should be numeric"},                      // in place: ignored
        {{"-p", "0"}, 1, 21, 5, 0, ""},
        {{"-p", "+21"}, 1, 21, 5, 0, ""},
        {{"-p", "-d"}, 1, 21, 5, 0, ""},                  // the next argument is the value
        {{"-p"}, 0, 21, 5, 0, ""},                        // a pending option at the end is dropped
        {{"-l", "0"}, 1, 21, 5, 0, "Limit should be numeric, in range 1, 600"},
        {{"-l0"}, 0, 21, 5, 0, "Limit should be numeric, in range 1, 600"},
        {{"-l", "600"}, 0, 21, 600, 0, ""},
        {{"-l", "601"}, 1, 21, 5, 0, ""},
        {{"-u500"}, 0, 21, 5, 500, ""},
        {{"-u", "65534"}, 0, 21, 5, 65534, ""},
        {{"-u", "99999"}, 0, 21, 5, 99999, ""},
        {{"-u", "100000"}, 1, 21, 5, 0, "User id should be numeric, in range 0, 99999"},
        {{"stray", "-p", "2345", "text"}, 0, 2345, 5, 0, ""},
        {{"-d", "-l", "7", "-u", "0"}, 0, 21, 7, 0, ""},
    };
    for (const Case &c : aCases) {
        std::string strName;
        // Brackets keep an empty argument visible in a failure message: [-p][][2121].
        for (const std::string &a : c.args)
            strName += "[" + a + "]";
        SCOPED_TRACE(strName);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.nResult, c.nResult) << p.strOut;
        if (c.nResult == 0) {
            EXPECT_EQ(p.opts.nPort, c.nPort);
            EXPECT_EQ(p.opts.nLimit, c.nLimit);
            EXPECT_EQ(p.opts.nUid, c.nUid);
        }
        // An empty expected text is found at position 0, so such rows accept any output.
        EXPECT_NE(p.strOut.find(c.pszOut), std::string::npos) << p.strOut;
    }
    std::filesystem::remove_all(strDir);
}

TEST(Options, DaemonAddressAndRoot)
{
    const std::string strDir = TempDir();
    ASSERT_FALSE(strDir.empty());
    Parsed p = Parse({"-d", "-s", "127.0.0.1", "-c", strDir});
    ASSERT_EQ(p.nResult, 0) << p.strOut;
    EXPECT_EQ(p.opts.bDaemon, 1);
    EXPECT_EQ(p.opts.bAnyAddress, 0);
    EXPECT_STREQ(p.opts.szAddress, "127.0.0.1");
    EXPECT_EQ(p.opts.szRoot, strDir);
    for (const char *psz : {"*", "0", "0.0.0.0"}) {
        p = Parse({"-s", psz});
        EXPECT_EQ(p.opts.bAnyAddress, 1) << psz;
    }
    // Even the run without arguments, whose result is 1, leaves the defaults in place.
    p = Parse({});
    EXPECT_STREQ(p.opts.szRoot, "./");
    EXPECT_EQ(p.opts.bAnyAddress, 1);

    // Roots: absolute, without "..", an existing folder; in place too.
    const std::string strFile = strDir + "/file";
    fclose(fopen(strFile.c_str(), "w"));
    // The folder's own "/.." does exist, so that row shows the text being refused before the disk
    // is asked. The last row gives its value in place and still ends in 1, unlike a refused port
    // or limit.
    struct {
        std::vector<std::string> args;
        const char *pszOut;
    } aBad[] = {
        {{"-c", "relative"}, "Root directory should be an absolute path"},
        {{"-c", strDir + "/.."}, "Root directory should be an absolute path"},
        {{"-c", strDir + "/../x"}, "Root directory should be an absolute path"},
        {{"-c", strDir + "/missing"}, "Directory does not exist, or is an empty string."},
        {{"-c", strFile}, "is not a directory."},
        {{"-c" + strDir + "/missing"}, "Directory does not exist"},
    };
    for (const auto &c : aBad) {
        SCOPED_TRACE(c.args.back());
        p = Parse(c.args);
        EXPECT_EQ(p.nResult, 1);
        EXPECT_NE(p.strOut.find(c.pszOut), std::string::npos) << p.strOut;
    }
    // The result is 1 either way, so the message decides: it must complain of a missing folder,
    // not of the path's form.
    p = Parse({"-c" + strDir + "/..."}); // a name of three dots is no ".."
    EXPECT_EQ(p.nResult, 1);
    EXPECT_NE(p.strOut.find("Directory does not exist"), std::string::npos) << p.strOut;
    p = Parse({"-c" + strDir});
    EXPECT_EQ(p.nResult, 0);
    EXPECT_EQ(p.opts.szRoot, strDir);
    std::filesystem::remove_all(strDir);
}

TEST(Options, Numbers)
{
    // The limit counts digits, not size: "0099" passes as 99, while "00099" is the same number
    // with one digit too many.
    int n = -1;
    EXPECT_TRUE(FtpParseNumber("0", 4, &n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(FtpParseNumber("0099", 4, &n));
    EXPECT_EQ(n, 99);
    EXPECT_FALSE(FtpParseNumber("00099", 4, &n));
    EXPECT_FALSE(FtpParseNumber("", 4, &n));
    EXPECT_FALSE(FtpParseNumber("12 ", 4, &n));
    EXPECT_FALSE(FtpParseNumber("-1", 4, &n));
    // Five digits reach 99999 at most, which an int holds without overflow.
    EXPECT_TRUE(FtpParseNumber("99999", 5, &n));
    EXPECT_EQ(n, 99999);
}

} // namespace
