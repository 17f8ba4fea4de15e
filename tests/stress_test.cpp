// Concurrency stress: protection passes run back to back on a thread of their own, as the
// host's timer thread runs them, while the delivery thread installs, protects, starts,
// unprotects and removes the same sub-modules through the module commands. Packages come
// signed from a real HTTP server on 127.0.0.1; the modules' programs are copies of sleep.
// Meant to be run under ThreadSanitizer as well (scripts/test.sh --sanitize thread).
#include <gtest/gtest.h>
#include <SimpleIni.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "check/JsonHelper.h"
#include "check/ProtocolHandlers.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Process.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"
#include "modules/Modules.h"

namespace {

using hostagent::test::CMessageCapture;
using hostagent::test::CSleepRecorder;
using testutil::Shell;

// 500 rounds in five shards, which ctest runs side by side; each shard has modules, processes
// and a server of its own.
const int kShards = 5;
const int kRoundsPerShard = 100;

struct _stModule {
    std::string strName;     // module and directory name
    std::string strProgram;  // its main program and process name
};

class StressTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        m_strAgent = m_tmp.Sub("agent");
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(m_strAgent + "/core/bin"));
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(m_tmp.Sub("site/modules")));
        ASSERT_EQ(0, Shell("cd '" + m_tmp.Path() + "' && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null"
                           " && openssl pkey -in key.pem -pubout -out pub.pem"));
        for (const char* pszTag : {"a", "b"}) {
            _stModule mod{std::string("stress_") + pszTag, "ts" + std::to_string(getpid()) + pszTag};
            ASSERT_LE(mod.strProgram.size(), 15u);
            const std::string strPkg = m_tmp.Sub("pkg_" + mod.strName);
            ASSERT_TRUE(orv::CDirUtil::MakeDirPath(strPkg));
            ASSERT_TRUE(testutil::WriteFile(strPkg + "/drovi_config.ini",
                                            "[runclient]\nstartmodname=" + mod.strProgram +
                                                "\nstartmodargs=3600\nversion=1.0\nprotect=0\nstopapplist=\n"));
            ASSERT_TRUE(testutil::WriteFile(strPkg + "/" + mod.strProgram, testutil::ReadFile("/bin/sleep"), 0755));
            const std::string strZip = m_tmp.Sub("site/modules/" + mod.strName + ".zip");
            ASSERT_EQ(0, Shell("cd '" + strPkg + "' && zip -q '" + strZip + "' drovi_config.ini " + mod.strProgram));
            ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub("key.pem"), strZip, mod.strName, "", strZip + ".sig"));
            m_vecModules.push_back(mod);
        }
        m_pServer.reset(new testutil::CHttpServer(m_tmp.Sub("site")));
        ASSERT_TRUE(m_pServer->Ready());

        hostagent::Settings().strAppDir = m_strAgent + "/core/bin";
        hostagent::Settings().strDownloadBaseUrl = m_pServer->Url("/");
        hostagent::Settings().strPackagePublicKey = m_tmp.Sub("pub.pem");
        hostagent::CreateHostSingletons();
        ASSERT_NE(CSingleton<CCheckMsgDeal>::NewInstance(), nullptr);
        ASSERT_TRUE(CSingleton<CCheckMsgDeal>::GetInstance()->Init());
        CSingleton<CCheckMsgDeal>::GetInstance()->RetainCommands(
            {"modinstex", "modremoveex", "modinst", "modexeoutex"});
    }

    void TearDown() override
    {
        for (const _stModule& mod : m_vecModules) {
            orv::GetProcessUtil()->KillProcByName(mod.strProgram, false);
        }
        CSingleton<CCheckMsgDeal>::GetInstance()->UnInit();
        CSingleton<CCheckMsgDeal>::RemoveInstance();
        hostagent::DestroyHostSingletons();
        hostagent::Settings() = hostagent::_stHostSettings();
    }

    // A check message as the server sends it, delivered on this thread.
    void Send(const std::string& strCheck, const std::string& strType, const std::string& strObject,
              const std::string& strParam)
    {
        ++m_nSent;
        CTalvexProHandler().handler("{\"check\":\"" + strCheck + "\",\"cmd_idx\":\"" + std::to_string(m_nSent) +
                                    "\",\"view_type\":\"" + strType + "\",\"view_object\":\"" + strObject +
                                    "\",\"view_param\":\"" + strParam + "\"}");
    }

    testutil::CTempDir m_tmp;
    std::string m_strAgent;
    std::vector<_stModule> m_vecModules;
    std::unique_ptr<testutil::CHttpServer> m_pServer;
    CSleepRecorder m_sleeps;  // the commands' 1 s and 2 s pauses, and the pass's, return at once
    CMessageCapture m_capture;
    int m_nSent = 0;
};

TEST_P(StressTest, ProtectionPassesAndModuleCommandsOnTheSameModules)
{
    std::atomic<bool> bStop{false};
    std::atomic<int> nPasses{0};
    std::thread timer([&] {
        while (!bStop) {
            CModules::KeepModuleRunning();
            ++nPasses;
            // Back to back, but leaving the delivery thread a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Whenever a configuration file can be read, it loads and names its own program: never a
    // mix of two versions or a part of one.
    std::atomic<int> nBadReads{0};
    std::atomic<int> nReads{0};
    std::thread reader([&] {
        while (!bStop) {
            for (const _stModule& mod : m_vecModules) {
                std::string strText;
                if (!orv::CFileUtil::ReadFullFile(m_strAgent + "/" + mod.strName + "/drovi_config.ini", strText,
                                                  1 << 20)) {
                    continue;
                }
                ++nReads;
                CSimpleIniA ini;
                const std::string strProgram =
                    ini.LoadData(strText) >= 0 ? ini.GetValue("runclient", "startmodname", "") : "?";
                if (strProgram != mod.strProgram) {
                    ++nBadReads;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    for (int nRound = 0; nRound < kRoundsPerShard; ++nRound) {
        for (const _stModule& mod : m_vecModules) {
            Send("modinstex", mod.strName, "1", "2");  // replace and run
            Send("modinst", mod.strName, "3", "1");    // protect
            Send("modexeoutex", mod.strName, "1", "1");
            Send("modinst", mod.strName, "4", "1");    // unprotect
            if (nRound % 2 == 1) {
                Send("modremoveex", mod.strName, "1", "1");
            }
        }
    }
    bStop = true;
    timer.join();
    reader.join();

    EXPECT_GT(nPasses, 0);
    EXPECT_GT(nReads, 0);
    EXPECT_EQ(0, nBadReads);
    // Every command answered, each with its own request.
    const std::vector<hostagent::_stOutMsg> vecMsgs = m_capture.Messages();
    ASSERT_EQ(static_cast<size_t>(m_nSent), vecMsgs.size());
    for (size_t i = 0; i < vecMsgs.size(); ++i) {
        Document rsp;
        ASSERT_TRUE(CJsonHelper::ParseObject(vecMsgs[i].strBody, rsp)) << vecMsgs[i].strBody;
        EXPECT_EQ(std::to_string(i + 1), CJsonHelper::GetStringByKey(rsp, "cmd_idx"));
    }
    // The last round removed both modules: nothing of them is left on disk, and the programs it
    // killed are gone once the kernel has ended them (a loaded machine may take a moment).
    for (const _stModule& mod : m_vecModules) {
        EXPECT_FALSE(orv::CDirUtil::IsDir(m_strAgent + "/" + mod.strName)) << mod.strName;
        EXPECT_TRUE(testutil::WaitUntil([&] { return !orv::GetProcessUtil()->IsProcessRunning(mod.strProgram, false); }))
            << mod.strProgram;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, StressTest, ::testing::Range(0, kShards));

}  // namespace
