// The built libTalvex.so loaded and unloaded the way the host does it, many times in one
// process: nothing it opens, starts or maps may outlive its unload.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/IModuleBase.h"
#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using hostagent::test::CMessageCapture;
using hostagent::test::CSleepRecorder;

// Entries of a /proc/self directory (descriptors, threads).
int CountEntries(const char* pszDir)
{
    int nCount = 0;
    DIR* pDir = opendir(pszDir);
    if (pDir == nullptr) {
        return -1;
    }
    while (dirent* pEntry = readdir(pDir)) {
        // Names starting with a dot are "." and "..", so they are skipped. For /proc/self/fd the
        // result includes the descriptor opendir itself holds: with only 0, 1 and 2 open it
        // returns 4. Both samples carry that extra one, so it cancels out when they are compared.
        nCount += pEntry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(pDir);
    return nCount;
}

bool LibraryMapped(const std::string& strLib)
{
    std::ifstream maps("/proc/self/maps");
    std::string strLine;
    while (std::getline(maps, strLine)) {
        // A mapped file's line ends with its path, so finding the path anywhere in the line is
        // enough.
        if (strLine.find(strLib) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct _stState {
    int nFds;
    int nThreads;
};

_stState Now()
{
    // Braced initializers run left to right, so the directory stream for descriptors is closed
    // before threads are counted.
    return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task")};
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(m_tmp.Sub("agent/core/bin/conf")));
        // Set before the singletons are created and cleared only after they are destroyed. They
        // live through all the cycles of a test, so what they hold is in both samples.
        hostagent::Settings().strAppDir = m_tmp.Sub("agent/core/bin");
        hostagent::CreateHostSingletons();
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("hosts"), "127.0.0.1 localhost\n"));
    }
    void TearDown() override
    {
        hostagent::DestroyHostSingletons();
        hostagent::Settings().strAppDir.clear();
    }

    // Load, start, a few messages, stop, release, unload; false at the first step that failed.
    ::testing::AssertionResult Cycle(const std::string& strLib)
    {
        // RTLD_NOW makes an unresolved function symbol fail here rather than at its first call
        // during a message.
        void* pLib = dlopen(strLib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (pLib == nullptr) {
            return ::testing::AssertionFailure() << "dlopen: " << dlerror();
        }
        auto pfnGet = reinterpret_cast<PFN_GetModuleBase>(dlsym(pLib, "GetModuleBase"));
        auto pfnRemove = reinterpret_cast<PFN_RemoveModule>(dlsym(pLib, "RemoveModule"));
        if (pfnGet == nullptr || pfnRemove == nullptr) {
            return ::testing::AssertionFailure() << "entry points missing";
        }
        IModuleBase* pModule = pfnGet();
        if (pModule == nullptr || pModule->StartWork() != 1) {
            return ::testing::AssertionFailure() << "StartWork failed";
        }
        // Drops the previous cycle's answers, so the count below belongs to this cycle alone.
        m_capture.Clear();
        const std::string strBody = "{\"check\":\"exist\",\"cmd_idx\":\"1\",\"view_type\":\"" + m_tmp.Sub("hosts") +
                                    "\",\"view_object\":\"1\",\"view_param\":\"1\"}";
        hostagent::DeliverMessage("T_MSG_CHECK", strBody);
        hostagent::DeliverMessage("T_MSG_CHECK", "{\"check\":\"view\",\"cmd_idx\":\"2\",\"view_type\":\"dir\","
                                                 "\"view_object\":\"" + m_tmp.Path() + "\",\"view_param\":\"1\"}");
        hostagent::DeliverMessage("T_MSG_CHECK", "not json");
        hostagent::DeliverMessage("T_MSG_UNINSTALL", "{\"cmd_idx\":\"\"}");
        // Read before StopWork, so an answer counts only if it was captured by the time the last
        // delivery returned. Four messages go in and exactly two answers must come out.
        const size_t nAnswers = m_capture.Messages().size();
        // The module object and pfnRemove depend on the loaded library, so dlclose has to come
        // last.
        const int nStopped = pModule->StopWork();
        pfnRemove();
        if (dlclose(pLib) != 0) {
            return ::testing::AssertionFailure() << "dlclose: " << dlerror();
        }
        // Judged after the unload, so a wrong count does not leave the library loaded.
        if (nAnswers != 2 || nStopped != 1) {
            return ::testing::AssertionFailure() << nAnswers << " answers, StopWork " << nStopped;
        }
        return ::testing::AssertionSuccess();
    }

    testutil::CTempDir m_tmp;
    CMessageCapture m_capture;
    CSleepRecorder m_sleeps;
};

TEST_F(LifecycleTest, TwoHundredLoadCyclesLeaveNothingBehind)
{
    const std::string strLib = testutil::BuildDir() + "/libTalvex.so";
    ASSERT_TRUE(Cycle(strLib));
    // The first cycle may leave what the host keeps for good (its timer thread, the log).
    const _stState first = Now();
    // dlclose can return 0 while the library stays mapped, for example when another reference
    // remains, so the mapping is checked separately.
    ASSERT_FALSE(LibraryMapped(strLib));
    // Starts at 1 because the baseline cycle already ran: 1 + 199 = 200.
    for (int i = 1; i < 200; ++i) {
        ASSERT_TRUE(Cycle(strLib)) << "cycle " << i;
    }
    const _stState last = Now();
    // A descriptor leaked once per cycle would show here as a difference of 199.
    EXPECT_EQ(first.nFds, last.nFds);
    EXPECT_EQ(first.nThreads, last.nThreads);
    EXPECT_FALSE(LibraryMapped(strLib));
}

// Where no thread can start, the host's timer cannot run: the start that asks for it gets no
// timer and a logged failure instead of an exception through the module, which is built
// without them and has nothing to catch it with; the rest of the module starts and stops.
TEST(ThreadlessStartTest, AModuleWhoseTimerCannotStartRunsWithoutItAndSaysSo)
{
    const std::string strOut = testutil::ShellOutput("'" + std::string(THREADLESSSTART) + "' '" +
                                                     testutil::BuildDir() + "/libTalvex.so' 2>&1; echo \"exit $?\"");
    if (strOut.find("a thread started") != std::string::npos) {
        GTEST_SKIP() << "threads start here whatever the limit";
    }
    EXPECT_NE(std::string::npos, strOut.find("[2] timer start failed: Resource temporarily unavailable\n")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("start 1\nstop 1\nexit 0\n")) << strOut;
}

}  // namespace
