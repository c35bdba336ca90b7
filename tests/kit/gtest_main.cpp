// main() of every GoogleTest binary: the status is 0 when every test ran and
// passed, 77 (the tests' SKIP_RETURN_CODE) when none failed but some were
// skipped, each skip printed on a line of its own ("SKIPPED: <test>: <reason>",
// which scripts/test.sh reads), and 1 when any failed. GoogleTest's own main
// exits 0 for a run with skips: a machine without a peer would look green.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace {

// The first line of the skip's message, or "(no reason given)".
std::string SkipReason(const testing::TestResult &r)
{
    for (int i = 0; i < r.total_part_count(); i++) {
        const testing::TestPartResult &part = r.GetTestPartResult(i);
        if (!part.skipped())
            continue;
        std::string str = part.message() ? part.message() : "";
        str = str.substr(0, str.find('\n'));
        if (!str.empty())
            return str;
    }
    return "(no reason given)";
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int nRc = RUN_ALL_TESTS();
    const testing::UnitTest *pUnit = testing::UnitTest::GetInstance();
    for (int i = 0; i < pUnit->total_test_suite_count(); i++) {
        const testing::TestSuite *pSuite = pUnit->GetTestSuite(i);
        for (int j = 0; j < pSuite->total_test_count(); j++) {
            const testing::TestInfo *pInfo = pSuite->GetTestInfo(j);
            if (pInfo->should_run() && pInfo->result()->Skipped())
                printf("SKIPPED: %s.%s: %s\n", pSuite->name(), pInfo->name(), SkipReason(*pInfo->result()).c_str());
        }
    }
    if (nRc != 0)
        return 1;
    return pUnit->skipped_test_count() > 0 ? 77 : 0;
}
