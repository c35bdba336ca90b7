/*
 * Checks the simulated /dev/mem and the handling of paths the simulator does not know. Register
 * pages are mapped, written and read back through second mappings, a reopened descriptor and
 * DevIoSimMemRead32, which must all see the same contents. Unknown paths are looked up under
 * DEVICE_ROOT, a temporary directory that a global test environment creates before the first test
 * and removes after the last.
 */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "devio_fixture.h"

namespace {

// DEVICE_ROOT is read once per process: set it before anything maps a path.
class RootEnv : public ::testing::Environment {
public:
    std::string m_strRoot;
    // The work is done in the constructor because the object is built during static
    // initialisation, ahead of main and any test. If mkdtemp fails the root stays empty, which the
    // device-root test checks first.
    RootEnv()
    {
        std::string strTmpl = (std::filesystem::temp_directory_path() / "devio-root-XXXXXX").string();
        if (mkdtemp(&strTmpl[0]))
            m_strRoot = strTmpl;
        setenv("DEVICE_ROOT", m_strRoot.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }
};

// GoogleTest takes ownership of the environment and deletes it, so the pointer kept here is only
// for reading m_strRoot.
RootEnv *g_pRoot = static_cast<RootEnv *>(::testing::AddGlobalTestEnvironment(new RootEnv));

using MemTest = DevIoTest;

const unsigned long kPage = 0x90060000UL;

TEST_F(MemTest, RegisterPageIsZeroedAndKeepsWrites)
{
    int fd = DevIoOpen("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_FALSE(S_ISCHR(st.st_mode)) << "never the host's memory device";

    size_t nPage = (size_t)sysconf(_SC_PAGESIZE);
    void *p = DevIoMmap(nullptr, nPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)kPage);
    ASSERT_NE(p, MAP_FAILED);
    const unsigned char *pBytes = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < nPage; i++)
        ASSERT_EQ(pBytes[i], 0) << "byte " << i;

    // The sensor-clock bit, through one mapping, seen through a second one.
    volatile unsigned int *pReg = reinterpret_cast<volatile unsigned int *>(static_cast<char *>(p) + 0x4C);
    *pReg |= 0x20000000U;
    // The first mapping is still in place, so this shows that two views of one physical page share
    // their contents.
    void *q = DevIoMmap(nullptr, nPage, PROT_READ, MAP_SHARED, fd, (off_t)kPage);
    ASSERT_NE(q, MAP_FAILED);
    EXPECT_EQ(*reinterpret_cast<volatile unsigned int *>(static_cast<char *>(q) + 0x4C), 0x20000000U);
    EXPECT_EQ(DevIoMunmap(q, nPage), 0);
    EXPECT_EQ(DevIoMunmap(p, nPage), 0);
    EXPECT_EQ(DevIoClose(fd), 0);

    // Registers keep their value after every mapping and descriptor is gone.
    fd = DevIoOpen("/dev//mem", O_RDWR | O_SYNC);
    // The path above has a doubled slash and must still select the simulated memory node.
    ASSERT_GE(fd, 0);
    p = DevIoMmap(nullptr, nPage, PROT_READ, MAP_SHARED, fd, (off_t)kPage);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(*reinterpret_cast<volatile unsigned int *>(static_cast<char *>(p) + 0x4C), 0x20000000U);
    EXPECT_EQ(DevIoMunmap(p, nPage), 0);
    unsigned int v = 0;
    // Reads a register by physical address without a mapping: 1 means the value was stored, 0 that
    // the address was refused. 0x4E is not a multiple of 4, hence the 0 below.
    ASSERT_EQ(DevIoSimMemRead32(kPage + 0x4C, &v), 1);
    EXPECT_EQ(v, 0x20000000U);
    ASSERT_EQ(DevIoSimMemRead32(kPage + 0x50, &v), 1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(DevIoSimMemRead32(kPage + 0x4E, &v), 0) << "unaligned";

    // Out of the address space, unaligned, no length: refused like mmap does.
    const off_t aBad[] = {(off_t)kPage + 4, (off_t)0x100000000LL, -4096};
    // The offsets are one inside a page, the first address beyond 32 bits, and a negative one.
    for (off_t nOff : aBad) {
        errno = 0;
        EXPECT_EQ(DevIoMmap(nullptr, nPage, PROT_READ, MAP_SHARED, fd, nOff), MAP_FAILED) << nOff;
        EXPECT_EQ(errno, EINVAL) << nOff;
    }
    errno = 0;
    EXPECT_EQ(DevIoMmap(nullptr, 0, PROT_READ, MAP_SHARED, fd, (off_t)kPage), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(DevIoIoctl(fd, 1, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    DevIoClose(fd);

    // The length is the host's page size, so the match ends before its digits.
    EXPECT_NE(Journal().find("/dev/mem mmap phys=0x90060000 len=0x"), std::string::npos);
    EXPECT_NE(Journal().find("/dev/mem munmap phys=0x90060000 len=0x"), std::string::npos);
    char szOpen[64];
    snprintf(szOpen, sizeof szOpen, "/dev/mem open flags=0x%X -> fd %d", (unsigned int)(O_RDWR | O_SYNC), fd);
    EXPECT_TRUE(JournalHas(szOpen));
}

TEST_F(MemTest, OtherNodesCannotBeMapped)
{
    int fd = DevIoOpen("/dev/misc/hi_gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(DevIoMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
    DevIoClose(fd);
}

TEST_F(MemTest, UnknownPathsFallThroughToDeviceRoot)
{
    ASSERT_FALSE(g_pRoot->m_strRoot.empty());
    std::filesystem::create_directories(g_pRoot->m_strRoot + "/dev/misc");
    {
        // The inner block closes the stream, so the text is on disk before the node is opened.
        std::ofstream out(g_pRoot->m_strRoot + "/dev/misc/stand-in");
        out << "hello";
    }
    int fd = DevIoOpen("/dev/misc/stand-in", O_RDONLY);
    ASSERT_GE(fd, 0);
    char szBuf[8] = {};
    // Plain read works on the returned descriptor. Five of the eight zeroed bytes are filled,
    // which leaves the string terminated.
    EXPECT_EQ(read(fd, szBuf, sizeof szBuf), 5);
    EXPECT_STREQ(szBuf, "hello");
    errno = 0;
    EXPECT_EQ(DevIoIoctl(fd, HIGPIO_READ_BIT, nullptr), -1) << "a plain file knows no request";
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(DevIoClose(fd), 0);

    errno = 0;
    EXPECT_EQ(DevIoOpen("/dev/misc/missing", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    // A link placed in the device tree cannot reach the host's memory device.
    struct stat st;
    // Only a host that has a real character device at /dev/mem can show this; elsewhere the check
    // is passed over.
    if (stat("/dev/mem", &st) == 0 && S_ISCHR(st.st_mode)) {
        std::string strLink = g_pRoot->m_strRoot + "/dev/regs";
        ASSERT_EQ(symlink("/dev/mem", strLink.c_str()), 0);
        errno = 0;
        EXPECT_EQ(DevIoOpen("/dev/regs", O_RDONLY), -1);
        EXPECT_EQ(errno, EACCES);
    }
}

} // namespace
