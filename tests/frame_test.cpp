// The module frame: the check configuration, the module object's life against the host's
// message transmit service, and the built libTalvex.so as the host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "check/CheckMsgDeal.h"
#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"
#include "module/CheckConfig.h"
#include "module/Talvex.h"
#include "util/TextUtil.h"

namespace {

using hostagent::test::CAddHandlerRefusal;
using hostagent::test::CClockOverride;
using hostagent::test::CLogCapture;


// A fresh application directory <tmp>/agent/core/bin with its conf/ directory; every
// singleton of the module is gone before and after each test.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strAppDir = m_tmp.Sub("agent/core/bin");
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(m_strAppDir + "/conf"));
        hostagent::Settings().strAppDir = m_strAppDir;
        ExpectNoSingletons();
    }

    void TearDown() override
    {
        ExpectNoSingletons();
        hostagent::Settings().strAppDir.clear();
    }

    static void ExpectNoSingletons()
    {
        EXPECT_EQ(nullptr, CSingleton<CTalvex>::GetInstance());
        EXPECT_EQ(nullptr, CSingleton<CCheckMsgDeal>::GetInstance());
        EXPECT_EQ(nullptr, CSingleton<CCheckConfig>::GetInstance());
    }

    std::string CfgPath() const { return m_strAppDir + "/conf/check_config"; }

    // Which of the two message types reach a handler. The bodies are no JSON, so a handler
    // that receives them does nothing further.
    static bool CheckDelivered() { return hostagent::DeliverMessage("T_MSG_CHECK", "not json"); }
    static bool UninstallDelivered() { return hostagent::DeliverMessage("T_MSG_UNINSTALL", "not json"); }

    testutil::CTempDir m_tmp;
    std::string m_strAppDir;
};

// ---- Check configuration ----

TEST_F(FrameTest, CheckConfigWithoutFileKeepsTheDefault)
{
    CLogCapture log;
    CCheckConfig config;
    EXPECT_EQ(10u, config.GetMaxTaskNum());
    EXPECT_EQ(CfgPath(), config.GetCfgFilePath());
    EXPECT_FALSE(config.ReadCfg(CfgPath()));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(FrameTest, CheckConfigReadsTheUnnamedSection)
{
    struct _stCase {
        const char* pszText;
        uint64_t nExpected;
    };
    const _stCase cases[] = {
        {"max_task_num=25\n", 25},
        {"MAX_TASK_NUM = 7\n[later]\nmax_task_num=8\n", 7},
        {"[section]\nmax_task_num=25\n", 10},  // not in the unnamed section
        {"other=1\n", 10},
        {"", 10},
        {"max_task_num=18446744073709551615\n", 18446744073709551615ULL},
        // No decimal number: stored as the conversion gives it.
        {"max_task_num=abc\n", 0},
        {"max_task_num=-5\n", 0},
        {"max_task_num=12abc\n", 0},
        {"max_task_num=\n", 0},
    };
    for (const _stCase& c : cases) {
        SCOPED_TRACE(c.pszText);
        ASSERT_TRUE(testutil::WriteFile(CfgPath(), c.pszText));
        CLogCapture log;
        CCheckConfig config;
        EXPECT_EQ(c.nExpected, config.GetMaxTaskNum());
        EXPECT_TRUE(config.ReadCfg(CfgPath()));
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST_F(FrameTest, CheckConfigThatIsNoRegularFileIsPassedOver)
{
    ASSERT_TRUE(orv::CDirUtil::MakeDir(CfgPath()));
    CLogCapture log;
    CCheckConfig config;
    EXPECT_EQ(10u, config.GetMaxTaskNum());
    EXPECT_TRUE(log.Lines().empty());
}

// A regular file that exists but cannot be opened: mode 000, read as an unprivileged user
// (root would open it anyway).
TEST_F(FrameTest, UnreadableCheckConfigLogsOnce)
{
    ASSERT_TRUE(testutil::WriteFile(CfgPath(), "max_task_num=25\n"));
    ASSERT_EQ(0, testutil::Shell("chmod -R a+rX " + ShellQuote(m_tmp.Path())));
    ASSERT_EQ(0, chmod(CfgPath().c_str(), 0));

    CLogCapture log;
    uint64_t nValue = 0;
    {
        testutil::CUnprivileged nobody;
        CCheckConfig config;
        nValue = config.GetMaxTaskNum();
    }
    EXPECT_EQ(10u, nValue);
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_EQ(2, log.Lines()[0].nLevel);
    EXPECT_EQ("Read Check Cfg Fail", log.Lines()[0].strText);
}

// ---- Module object and worker ----

TEST_F(FrameTest, GetModuleBaseHandsOutOneObject)
{
    IModuleBase* pFirst = GetModuleBase();
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(pFirst, GetModuleBase());
    EXPECT_EQ(static_cast<IModuleBase*>(CSingleton<CTalvex>::GetInstance()), pFirst);
    EXPECT_EQ(1, CSingleton<CTalvex>::GetRefCount());
    EXPECT_EQ(1, pFirst->IsWork());

    RemoveModule();
    EXPECT_EQ(nullptr, CSingleton<CTalvex>::GetInstance());
    RemoveModule();
    EXPECT_EQ(0, CSingleton<CTalvex>::GetRefCount());
}

TEST_F(FrameTest, StartAndStopRegisterAndReleaseEverything)
{
    IModuleBase* pModule = GetModuleBase();
    EXPECT_EQ(0, pModule->StopWork());
    EXPECT_EQ(nullptr, CSingleton<CCheckMsgDeal>::GetInstance());

    ASSERT_EQ(1, pModule->StartWork());
    EXPECT_EQ(1, pModule->IsWork());
    ASSERT_NE(nullptr, CSingleton<CCheckConfig>::GetInstance());
    ASSERT_NE(nullptr, CSingleton<CCheckMsgDeal>::GetInstance());
    EXPECT_EQ(1, CSingleton<CCheckMsgDeal>::GetRefCount());
    EXPECT_EQ(1, CSingleton<CCheckConfig>::GetRefCount());
    EXPECT_FALSE(CSingleton<CCheckMsgDeal>::GetInstance()->GetCmdTable().empty());
    EXPECT_TRUE(CheckDelivered());
    EXPECT_TRUE(UninstallDelivered());

    EXPECT_EQ(1, pModule->StopWork());
    EXPECT_EQ(1, pModule->IsWork());
    EXPECT_EQ(nullptr, CSingleton<CCheckMsgDeal>::GetInstance());
    EXPECT_EQ(nullptr, CSingleton<CCheckConfig>::GetInstance());
    EXPECT_FALSE(CheckDelivered());
    EXPECT_FALSE(UninstallDelivered());
    // Stopping again finds nothing left to release.
    EXPECT_EQ(1, pModule->StopWork());
    RemoveModule();
}

TEST_F(FrameTest, RefusedRegistrationLeavesWhatSucceededForStopWork)
{
    struct _stCase {
        const char* pszRefused;
        const char* pszLog;
        bool bCheckRegistered;
    };
    const _stCase cases[] = {
        {"T_MSG_CHECK", "Add Check Handler Fail", false},
        {"T_MSG_UNINSTALL", "Add Uninstall Handler Fail", true},
    };
    for (const _stCase& c : cases) {
        SCOPED_TRACE(c.pszRefused);
        IModuleBase* pModule = GetModuleBase();
        {
            CAddHandlerRefusal refusal(c.pszRefused);
            CLogCapture log;
            EXPECT_EQ(0, pModule->StartWork());
            EXPECT_TRUE(log.Contains(2, c.pszLog));
        }
        EXPECT_EQ(c.bCheckRegistered, CheckDelivered());
        EXPECT_FALSE(UninstallDelivered());
        EXPECT_NE(nullptr, CSingleton<CCheckMsgDeal>::GetInstance());

        EXPECT_EQ(1, pModule->StopWork());
        EXPECT_FALSE(CheckDelivered());
        EXPECT_EQ(nullptr, CSingleton<CCheckMsgDeal>::GetInstance());
        EXPECT_EQ(nullptr, CSingleton<CCheckConfig>::GetInstance());
        RemoveModule();
    }
}

TEST_F(FrameTest, TimerEventsOfOtherTimersAreIgnored)
{
    hostagent::CreateHostSingletons();
    CClockOverride clock([] { return int64_t(1000); });
    {
        CTalvexPrivate worker;
        ASSERT_TRUE(worker.StartWork());
        const unsigned long nId = worker.GetTimerId();
        ASSERT_NE(0u, nId);

        worker.timeEvent(nId + 1);
        EXPECT_EQ(0, clock.Reads());
        worker.timeEvent(nId);
        EXPECT_GT(clock.Reads(), 0);

        worker.StopWork();
        EXPECT_EQ(0u, worker.GetTimerId());
    }
    hostagent::DestroyHostSingletons();
}

// The host must never keep a handler of a worker that is gone.
TEST_F(FrameTest, DestroyingTheModuleStopsItsWorker)
{
    ASSERT_EQ(1, GetModuleBase()->StartWork());
    RemoveModule();
    EXPECT_FALSE(CheckDelivered());
    EXPECT_FALSE(UninstallDelivered());

    {
        CAddHandlerRefusal refusal("T_MSG_UNINSTALL");
        ASSERT_EQ(0, GetModuleBase()->StartWork());
    }
    ASSERT_TRUE(CheckDelivered());
    RemoveModule();
    EXPECT_FALSE(CheckDelivered());
}

TEST_F(FrameTest, RepeatedStartWork)
{
    IModuleBase* pModule = GetModuleBase();
    ASSERT_EQ(1, pModule->StartWork());
    {
        // A running worker is kept: nothing is registered a second time.
        CAddHandlerRefusal refusal("T_MSG_CHECK");
        CLogCapture log;
        EXPECT_EQ(1, pModule->StartWork());
        EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_TRUE(CheckDelivered());
    EXPECT_EQ(1, CSingleton<CCheckMsgDeal>::GetRefCount());

    // After a stop, a fresh worker starts.
    EXPECT_EQ(1, pModule->StopWork());
    ASSERT_EQ(1, pModule->StartWork());
    EXPECT_TRUE(CheckDelivered());
    EXPECT_TRUE(UninstallDelivered());
    EXPECT_EQ(1, pModule->StopWork());

    // A partly started worker is released and replaced.
    {
        CAddHandlerRefusal refusal("T_MSG_UNINSTALL");
        EXPECT_EQ(0, pModule->StartWork());
    }
    ASSERT_EQ(1, pModule->StartWork());
    EXPECT_TRUE(CheckDelivered());
    EXPECT_TRUE(UninstallDelivered());
    EXPECT_EQ(1, CSingleton<CCheckMsgDeal>::GetRefCount());
    EXPECT_EQ(1, CSingleton<CCheckConfig>::GetRefCount());
    EXPECT_EQ(1, pModule->StopWork());
    EXPECT_FALSE(CheckDelivered());
    EXPECT_FALSE(UninstallDelivered());
    RemoveModule();
}

// ---- The built library ----

TEST_F(FrameTest, BuiltLibraryExportsOnlyTheEntryPointsAndSingletonStatics)
{
    const std::string strLib = testutil::BuildDir() + "/libTalvex.so";
    ASSERT_TRUE(orv::CFileUtil::IsFile(strLib)) << strLib;

    std::istringstream in(testutil::ShellOutput("nm -D --defined-only " + ShellQuote(strLib)));
    std::set<std::string> setExported;
    std::string strLine;
    while (std::getline(in, strLine)) {
        const std::string strName = strLine.substr(strLine.rfind(' ') + 1);
        setExported.insert(strName);
        const bool bEntry = strName == "GetModuleBase" || strName == "RemoveModule";
        // CSingleton<T>::m_pInstance and CSingleton<T>::m_nRef, mangled.
        auto EndsWith = [&](const std::string& strEnd) {
            return strName.size() >= strEnd.size() &&
                   strName.compare(strName.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
        };
        const bool bStatic = strName.rfind("_ZN10CSingletonI", 0) == 0 &&
                             (EndsWith("E11m_pInstanceE") || EndsWith("E6m_nRefE"));
        EXPECT_TRUE(bEntry || bStatic) << "exported: " << strLine;
    }
    EXPECT_EQ(1u, setExported.count("GetModuleBase"));
    EXPECT_EQ(1u, setExported.count("RemoveModule"));
    EXPECT_EQ(1u, setExported.count("_ZN10CSingletonI7CTalvexE11m_pInstanceE"));
    // It links to the host's library instead of carrying it.
    EXPECT_NE(std::string::npos, testutil::ShellOutput("ldd " + ShellQuote(strLib)).find("libtalvexhost.so"));

    void* pLib = dlopen(strLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, pLib) << dlerror();
    auto pfnGet = reinterpret_cast<PFN_GetModuleBase>(dlsym(pLib, "GetModuleBase"));
    auto pfnRemove = reinterpret_cast<PFN_RemoveModule>(dlsym(pLib, "RemoveModule"));
    ASSERT_NE(nullptr, pfnGet);
    ASSERT_NE(nullptr, pfnRemove);

    IModuleBase* pModule = pfnGet();
    ASSERT_NE(nullptr, pModule);
    EXPECT_EQ(pModule, pfnGet());
    EXPECT_EQ(1, pModule->IsWork());
    EXPECT_EQ(1, pModule->StartWork());
    EXPECT_TRUE(CheckDelivered());
    EXPECT_EQ(1, pModule->StopWork());
    EXPECT_FALSE(CheckDelivered());
    pfnRemove();
    pfnRemove();
    EXPECT_EQ(0, dlclose(pLib));
}

}  // namespace
