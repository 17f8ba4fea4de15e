// Sub-module install and removal and the six module commands, against a real HTTP server on
// 127.0.0.1 serving packages that each test builds with zip and signs with the openssl tool.
// Module programs are real: copies of sleep for long-running ones, copies of a probe that
// prints its arguments for the rest. Pauses are recorded, not taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Process.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"
#include "modules/Modules.h"
#include "util/TextUtil.h"

namespace {

using hostagent::test::CLogCapture;
using hostagent::test::CSleepRecorder;
using testutil::Exists;
using testutil::ReadFile;
using testutil::Shell;
using testutil::ShellOutput;
using testutil::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testutil::Running;
using testutil::WaitUntil;

// A SIGKILL takes a moment to land, and the stop's pause that would cover it is not taken.
bool Gone(const std::string& strProgram)
{
    return WaitUntil([&] { return !Running(strProgram); });
}

// Protection passes one after another in a thread of its own while alive, counted as they
// end. The destructor stops and joins it however a test leaves, a failed ASSERT included: a
// thread still joinable at the end of its scope would terminate the test program.
class CPassesRunning {
public:
    CPassesRunning()
        : m_thread([this] {
              while (!m_bStop) {
                  CModules::KeepModuleRunning();
                  ++m_nEnded;
              }
          })
    {
    }
    ~CPassesRunning()
    {
        m_bStop = true;
        m_thread.join();
    }
    CPassesRunning(const CPassesRunning&) = delete;
    CPassesRunning& operator=(const CPassesRunning&) = delete;

    // Returns once every pass running at the call has ended.
    void WaitForTheRunningPass() const
    {
        // The first end counted after the call is that of the pass running then, if any.
        const int nEnded = m_nEnded;
        EXPECT_TRUE(WaitUntil([&] { return m_nEnded > nEnded; }));
    }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nEnded{0};
    std::thread m_thread;
};

// <tmp>/agent is the agent directory (application directory <tmp>/agent/core/bin),
// <tmp>/site is served below http://127.0.0.1:<port>/, the download base is "/dl/".
class ModCmdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strAgent = m_tmp.Sub("agent");
        m_strSite = m_tmp.Sub("site");
        ASSERT_EQ(0, Shell("mkdir -p " + ShellQuote(m_strAgent + "/core/bin") + " " +
                           ShellQuote(m_strSite + "/dl/modules") + " " + ShellQuote(m_tmp.Sub("stage"))));
        ASSERT_EQ(0, Shell("cd " + ShellQuote(m_tmp.Path()) +
                           " && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null"
                           " && openssl pkey -in key.pem -pubout -out pub.pem"
                           " && openssl genpkey -algorithm ed25519 -out other.pem 2>/dev/null"));
        m_pServer.reset(new testutil::CHttpServer(m_strSite));
        ASSERT_TRUE(m_pServer->Ready());
        hostagent::Settings().strAppDir = m_strAgent + "/core/bin";
        hostagent::Settings().strDownloadBaseUrl = m_pServer->Url("/dl/");
        hostagent::Settings().strPackagePublicKey = m_tmp.Sub("pub.pem");
        m_strProbeOut = m_tmp.Sub("probe.out");
        setenv("TALVEX_ARGPROBE_OUT", m_strProbeOut.c_str(), 1);
        m_deal.Init();
    }

    void TearDown() override
    {
        for (const std::string& strName : m_vecNames) {
            orv::GetProcessUtil()->KillProcByName(strName, false);
        }
        unsetenv("TALVEX_ARGPROBE_OUT");
        hostagent::Settings().strAppDir.clear();
        hostagent::Settings().strDownloadBaseUrl.clear();
        hostagent::Settings().strPackagePublicKey.clear();
    }

    // A process name of this test program alone, within the kernel's 15 bytes.
    std::string Name(const std::string& strTag)
    {
        const std::string strName = "t" + std::to_string(getpid()) + strTag;
        m_vecNames.push_back(strName);
        return strName;
    }

    std::string Dir(const std::string& strModule) const { return m_strAgent + "/" + strModule; }

    // A fresh staging directory for a package's content.
    std::string Stage()
    {
        const std::string strStage = m_tmp.Sub("stage/" + std::to_string(++m_nStage));
        EXPECT_TRUE(orv::CDirUtil::MakeDirPath(strStage));
        return strStage;
    }

    static void Put(const std::string& strStage, const std::string& strPath, const std::string& strBytes,
                    unsigned nMode = 0644)
    {
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(orv::CToolUtil::GetFileDirPath(strStage + "/" + strPath)));
        ASSERT_TRUE(WriteFile(strStage + "/" + strPath, strBytes, nMode));
    }

    static void CopyProgram(const std::string& strStage, const std::string& strProgram, const std::string& strFrom)
    {
        ASSERT_EQ(0, Shell("cp " + ShellQuote(strFrom) + " " + ShellQuote(strStage + "/" + strProgram)));
    }

    // Zips the staging directory's content as site/dl/modules/<file> and signs it with `strKey`
    // (empty: unsigned).
    void Pack(const std::string& strStage, const std::string& strFile, const std::string& strKey = "key.pem")
    {
        const std::string strZip = m_strSite + "/dl/modules/" + strFile;
        ASSERT_EQ(0, Shell("cd " + ShellQuote(strStage) + " && zip -q -r -y " + ShellQuote(strZip) + " ."));
        if (!strKey.empty()) {
            Sign(strZip, strKey);
        }
    }

    // Signs site/dl/modules/NAME[-VERSION].zip as module NAME, version VERSION (empty without one).
    void Sign(const std::string& strZip, const std::string& strKey = "key.pem")
    {
        const std::string strFile = orv::CToolUtil::GetPathName(strZip);
        const std::string strStem = strFile.substr(0, strFile.size() - 4);
        const size_t nDash = strStem.find('-');
        ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub(strKey), strZip, strStem.substr(0, nDash),
                                          nDash == std::string::npos ? "" : strStem.substr(nDash + 1), strZip + ".sig"));
    }

    // A package whose main program is a copy of sleep that runs 300 s.
    void SleeperPackage(const std::string& strFile, const std::string& strProgram, const std::string& strMore = "")
    {
        const std::string strStage = Stage();
        Put(strStage, "drovi_config.ini",
            "[runclient]\nstartmodname=" + strProgram + "\nstartmodargs=300\nversion=1\n" + strMore);
        CopyProgram(strStage, strProgram, "/bin/sleep");
        Put(strStage, "data/a.txt", "new");
        Pack(strStage, strFile);
    }

    int Cmd(const std::string& strCheck, const std::string& strType, const std::string& strObject,
            const std::string& strParam, std::string& strResult)
    {
        strResult.clear();
        return m_deal.RunCommand(m_deal.GetCmdTable().at(strCheck), strType, strObject, strParam, "7", strResult);
    }

    // Every path below the directory with its content's digest, for before/after comparisons.
    static std::string Snapshot(const std::string& strDir)
    {
        return ShellOutput("cd " + ShellQuote(strDir) +
                           " && find . -print | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort");
    }

    std::vector<std::string> PackageRequests(const std::string& strFile) const
    {
        return {"/dl/modules/" + strFile, "/dl/modules/" + strFile + ".sig"};
    }

    testutil::CTempDir m_tmp;
    CSleepRecorder m_sleeps;
    std::string m_strAgent;
    std::string m_strSite;
    std::string m_strProbeOut;
    std::unique_ptr<testutil::CHttpServer> m_pServer;
    CCheckMsgDeal m_deal;
    std::vector<std::string> m_vecNames;
    int m_nStage = 0;
};

// ---- InstallModule and CModules::RemoveModule ----

TEST_F(ModCmdTest, InstallModesAndInstallingOver)
{
    const std::string strProgram = Name("mo");
    SleeperPackage("m.zip", strProgram);

    // Absent: every mode installs, and the archive is gone afterwards.
    for (int nMode : {static_cast<int>(INSTALL_REPLACE), static_cast<int>(INSTALL_IF_ABSENT), 2}) {
        SCOPED_TRACE(nMode);
        ASSERT_TRUE(CModules::RemoveModule(testutil::ModulePaths("m")));
        m_pServer->ClearRequests();
        EXPECT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", static_cast<_enInstallMode>(nMode)));
        EXPECT_EQ("new", ReadFile(Dir("m") + "/data/a.txt"));
        EXPECT_TRUE(CModules::IsModuleExist(testutil::ModulePaths("m")));
        EXPECT_FALSE(Exists(Dir("m") + "/m.zip"));
        EXPECT_EQ(PackageRequests("m.zip"), m_pServer->Requests());
    }

    // Installed and INSTALL_IF_ABSENT: nothing is fetched.
    {
        CLogCapture log;
        m_pServer->ClearRequests();
        EXPECT_FALSE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_IF_ABSENT));
        EXPECT_TRUE(log.Contains(4, "already installed"));
        EXPECT_THAT(m_pServer->Requests(), IsEmpty());
    }

    // Installing over keeps files the package lacks and replaces those it brings.
    ASSERT_TRUE(WriteFile(Dir("m") + "/data/a.txt", "local"));
    ASSERT_TRUE(WriteFile(Dir("m") + "/old.txt", "old"));
    EXPECT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", static_cast<_enInstallMode>(2)));
    EXPECT_EQ("new", ReadFile(Dir("m") + "/data/a.txt"));
    EXPECT_EQ("old", ReadFile(Dir("m") + "/old.txt"));

    // INSTALL_REPLACE removes the old copy first (and stops its running program).
    ASSERT_TRUE(orv::StartProcessUtil::StartProcess(Dir("m") + "/" + strProgram, "", {"300"}, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return Running(strProgram); }));
    EXPECT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_REPLACE));
    EXPECT_FALSE(Exists(Dir("m") + "/old.txt"));
    EXPECT_TRUE(Gone(strProgram));

    // A directory without a configuration file is no module: INSTALL_IF_ABSENT installs into it.
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("n")));
    ASSERT_TRUE(WriteFile(Dir("n") + "/junk", "junk"));
    SleeperPackage("n.zip", strProgram);
    EXPECT_TRUE(CModules::InstallModule(testutil::ModulePaths("n"), "", INSTALL_IF_ABSENT));
    EXPECT_EQ("junk", ReadFile(Dir("n") + "/junk"));
    EXPECT_TRUE(CModules::IsModuleExist(testutil::ModulePaths("n")));
}

TEST_F(ModCmdTest, VersionAndHostileTextAreSegmentsOfTheAddress)
{
    SleeperPackage("drovi_quartz-2.1.0.zip", Name("dq"));
    EXPECT_TRUE(CModules::InstallModule(testutil::ModulePaths("drovi_quartz"), "2.1.0", INSTALL_REPLACE));
    EXPECT_EQ(PackageRequests("drovi_quartz-2.1.0.zip"), m_pServer->Requests());
    EXPECT_TRUE(CModules::IsModuleExist(testutil::ModulePaths("drovi_quartz")));
    EXPECT_FALSE(Exists(Dir("drovi_quartz") + "/drovi_quartz.zip"));

    m_pServer->ClearRequests();
    EXPECT_FALSE(CModules::InstallModule(testutil::ModulePaths("m x%"), "1?x#y%z w", INSTALL_REPLACE));
    ASSERT_FALSE(m_pServer->Requests().empty());
    EXPECT_EQ("/dl/modules/m%20x%25-1%3Fx%23y%25z%20w.zip", m_pServer->Requests()[0]);
}

// A download that failed is tried once more; one cut at max_download_mb is not: it would be
// cut again, after as many bytes once more.
TEST_F(ModCmdTest, AFailedDownloadIsTriedOnceMoreButNotOneOverTheCap)
{
    SleeperPackage("m.zip", Name("mem"));
    const std::string strUrl = m_pServer->Url("/dl/modules/m.zip");
    const std::string strRetryLine =
        "DownLoad Fail url : " + strUrl + " local path: " + testutil::ModulePaths("m").strArchive;
    {
        m_pServer->SetStatusTimes("/dl/modules/m.zip", 500, 1);
        CLogCapture log;
        EXPECT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_IF_ABSENT));
        EXPECT_TRUE(log.Contains(2, strRetryLine));
        EXPECT_EQ((std::vector<std::string>{"/dl/modules/m.zip", "/dl/modules/m.zip", "/dl/modules/m.zip.sig"}),
                  m_pServer->Requests());
        EXPECT_EQ("new", ReadFile(Dir("m") + "/data/a.txt"));
        EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(testutil::ModulePaths("m").strStagingRoot)));
    }
    ASSERT_TRUE(CModules::RemoveModule(testutil::ModulePaths("m")));
    m_pServer->ClearRequests();
    m_pServer->SetEndless("/dl/modules/m.zip");
    hostagent::Settings().strMaxDownloadMb = "1";
    CLogCapture log;
    EXPECT_FALSE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_IF_ABSENT));
    hostagent::Settings().strMaxDownloadMb = "1024";
    EXPECT_FALSE(log.Contains(2, strRetryLine));
    EXPECT_TRUE(log.Contains(2, "DownLoad Fail url : " + strUrl));
    EXPECT_EQ(std::vector<std::string>{"/dl/modules/m.zip"}, m_pServer->Requests());
    EXPECT_LT(m_pServer->BytesStreamed(), 64ULL << 20);
    EXPECT_FALSE(Exists(Dir("m")));
    EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(testutil::ModulePaths("m").strStagingRoot)));
}

TEST_F(ModCmdTest, BadPackagesUnpackNothingAndLeaveTheInstalledCopyAsItWas)
{
    SleeperPackage("m.zip", Name("bad"));
    ASSERT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_REPLACE));
    const std::string strOutside = m_tmp.Sub("outside");
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(strOutside));
    const std::string strBefore = Snapshot(Dir("m"));
    const std::string strModules = m_strSite + "/dl/modules/";

    // Packages named m-<case>.zip, installed over the copy that is there.
    const std::string strEvil = m_tmp.Sub("evil.py");
    ASSERT_TRUE(WriteFile(strEvil,
                          "import zipfile, sys\n"
                          "d, outside = sys.argv[1], sys.argv[2]\n"
                          "def mk(name, entries):\n"
                          "    with zipfile.ZipFile(d + name, 'w') as z:\n"
                          "        for n, data, link in entries:\n"
                          "            i = zipfile.ZipInfo(n)\n"
                          "            i.external_attr = ((0o120777 if link else 0o100644) << 16)\n"
                          "            z.writestr(i, data)\n"
                          "mk('m-absolute.zip', [('fine.txt', 'x', False), (outside + '/abs.txt', 'x', False)])\n"
                          "mk('m-dotdot.zip', [('fine.txt', 'x', False), ('../../outside/dd.txt', 'x', False)])\n"
                          "mk('m-link.zip', [('ln', outside, True), ('ln/through.txt', 'x', False)])\n"
                          "mk('m-uplink.zip', [('up', '../../outside', True)])\n"));
    ASSERT_EQ(0, Shell("python3 " + ShellQuote(strEvil) + " " + ShellQuote(strModules) + " " +
                       ShellQuote(strOutside)));
    for (const char* psz : {"absolute", "dotdot", "link", "uplink"}) {
        Sign(strModules + "m-" + psz + ".zip");
    }
    ASSERT_TRUE(WriteFile(strModules + "m-corrupt.zip", "PK\x03\x04 this is no zip archive at all"));
    Sign(strModules + "m-corrupt.zip");
    const std::string strGood = strModules + "m.zip";
    ASSERT_EQ(0, Shell("cp " + ShellQuote(strGood) + " " + ShellQuote(strModules + "m-truncated.zip") + " && cp " +
                       ShellQuote(strGood + ".sig") + " " + ShellQuote(strModules + "m-truncated.zip.sig")));
    m_pServer->SetTruncated("/dl/modules/m-truncated.zip");
    ASSERT_EQ(0, Shell("cp " + ShellQuote(strGood) + " " + ShellQuote(strModules + "m-nosig.zip")));
    ASSERT_EQ(0, Shell("cp " + ShellQuote(strGood) + " " + ShellQuote(strModules + "m-otherkey.zip")));
    Sign(strModules + "m-otherkey.zip", "other.pem");
    ASSERT_EQ(0, Shell("cp " + ShellQuote(strGood) + " " + ShellQuote(strModules + "m-changed.zip") + " && cp " +
                       ShellQuote(strGood + ".sig") + " " + ShellQuote(strModules + "m-changed.zip.sig") +
                       " && printf x >> " + ShellQuote(strModules + "m-changed.zip")));

    struct _stCase {
        const char* pszVersion;
        const char* pszLine;  // the install's own level-2 line: "DownLoad Fail url : " or "unzipFile Fail , dir : "
    };
    const std::vector<_stCase> vecCases = {
        {"absolute", "unzipFile Fail , dir : "}, {"dotdot", "unzipFile Fail , dir : "},
        {"link", "unzipFile Fail , dir : "},     {"uplink", "unzipFile Fail , dir : "},
        {"corrupt", "unzipFile Fail , dir : "},  {"truncated", "DownLoad Fail url : "},
        {"missing", "DownLoad Fail url : "},     {"nosig", "DownLoad Fail url : "},
        {"otherkey", "DownLoad Fail url : "},    {"changed", "DownLoad Fail url : "},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszVersion);
        CLogCapture log;
        EXPECT_FALSE(CModules::InstallModule(testutil::ModulePaths("m"), c.pszVersion, static_cast<_enInstallMode>(2)));
        EXPECT_EQ(strBefore, Snapshot(Dir("m")));
        EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(strOutside)));
        const std::string strUrl = m_pServer->Url(std::string("/dl/modules/m-") + c.pszVersion + ".zip");
        const std::string strExpected = std::string(c.pszLine) == "DownLoad Fail url : "
                                            ? c.pszLine + strUrl
                                            : c.pszLine + testutil::ModulePaths("m").strArchive;
        EXPECT_TRUE(log.Contains(2, strExpected)) << strExpected;
    }
}

// Hostile packages, against a module that is installed and running and against one that is
// not: the running copy is never stopped and stays exactly as it was, a fresh install leaves
// nothing, nothing outside changes and the next command is answered.
TEST_F(ModCmdTest, HostilePackagesLeaveTheInstalledModuleRunningAndAFreshOneAbsent)
{
    const std::string strProgram = Name("keep");
    SleeperPackage("m.zip", strProgram, "protect=1\n");
    std::string strResult;
    ASSERT_EQ(1, Cmd("modinstex", "m", "1", "2", strResult)) << strResult;
    ASSERT_TRUE(testutil::WaitUntil([&] { return Running(strProgram); }));
    const std::vector<int> vecPids = orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0);
    const std::string strBefore = Snapshot(Dir("m"));
    const std::string strOutside = m_tmp.Sub("outside");
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(strOutside));
    const std::string strModules = m_strSite + "/dl/modules/";
    const std::string strGood = strModules + "m.zip";
    // A link taken out of the tree by a later link: l -> d/../../outside, then d -> .
    const std::string strLinkOrder = m_tmp.Sub("linkorder.py");
    ASSERT_TRUE(WriteFile(strLinkOrder, "import zipfile, sys\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                        "    for n, t in (('l', 'd/../../outside'), ('d', '.')):\n"
                                        "        i = zipfile.ZipInfo(n)\n"
                                        "        i.external_attr = 0o120777 << 16\n"
                                        "        z.writestr(i, t)\n"
                                        "    z.writestr('drovi_config.ini', '[runclient]\\nstartmodname=l\\n')\n"));

    struct _stCase {
        const char* pszVersion;
        std::function<void(const std::string& strName, const std::string& strZip)> fnMake;
    };
    auto fnSigned = [&](const std::string& strName, const std::string& strVersion, const std::string& strKey,
                        const std::string& strZip) {
        ASSERT_EQ(0, Shell("cp " + ShellQuote(strGood) + " " + ShellQuote(strZip)));
        ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub(strKey), strZip, strName, strVersion, strZip + ".sig"));
    };
    const std::vector<_stCase> vecCases = {
        {"missing", [](const std::string&, const std::string&) {}},
        {"otherkey", [&](const std::string& n, const std::string& z) { fnSigned(n, "otherkey", "other.pem", z); }},
        {"othername", [&](const std::string&, const std::string& z) { fnSigned("x", "othername", "key.pem", z); }},
        {"oldversion", [&](const std::string& n, const std::string& z) { fnSigned(n, "1", "key.pem", z); }},
        {"unversioned", [&](const std::string& n, const std::string& z) { fnSigned(n, "", "key.pem", z); }},
        {"truncated",
         [&](const std::string& n, const std::string& z) {
             fnSigned(n, "truncated", "key.pem", z);
             m_pServer->SetTruncated("/dl/modules/" + orv::CToolUtil::GetPathName(z));
         }},
        {"endless",
         [&](const std::string&, const std::string& z) {
             m_pServer->SetEndless("/dl/modules/" + orv::CToolUtil::GetPathName(z));
         }},
        {"linkorder",
         [&](const std::string& n, const std::string& z) {
             ASSERT_EQ(0, Shell("python3 " + ShellQuote(strLinkOrder) + " " + ShellQuote(z)));
             ASSERT_TRUE(testutil::SignPackage(m_tmp.Sub("key.pem"), z, n, "linkorder", z + ".sig"));
         }},
    };
    hostagent::Settings().strMaxDownloadMb = "1";
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszVersion);
        for (const std::string& strName : {std::string("m"), std::string("f")}) {
            c.fnMake(strName, strModules + strName + "-" + c.pszVersion + ".zip");
            EXPECT_EQ(0, Cmd("modinstex", strName + "-" + c.pszVersion, "1", "2", strResult));
            EXPECT_EQ("InstallModule Fail ", strResult);
            EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(testutil::ModulePaths(strName).strStagingRoot)));
        }
        EXPECT_EQ(strBefore, Snapshot(Dir("m")));
        EXPECT_EQ(vecPids, orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0));
        EXPECT_FALSE(Exists(Dir("f")));
        EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(strOutside)));
        EXPECT_EQ(1, Cmd("modinst", "m", "5", "1", strResult));
        EXPECT_EQ("true", strResult);
        EXPECT_EQ(1, Cmd("modinst", "f", "5", "1", strResult));
        EXPECT_EQ("false", strResult);
        EXPECT_EQ(0, Cmd("modexeoutex", "f", "1", "1", strResult));
    }
    hostagent::Settings().strMaxDownloadMb = "1024";
}

// When the new copy cannot take the module's place after the old one was stopped, the old
// one stays where it was and is started again.
TEST_F(ModCmdTest, AFailedSwapStartsTheOldCopyAgain)
{
    const std::string strProgram = Name("swap");
    SleeperPackage("m.zip", strProgram);
    std::string strResult;
    ASSERT_EQ(1, Cmd("modinstex", "m", "1", "2", strResult)) << strResult;
    ASSERT_TRUE(testutil::WaitUntil([&] { return Running(strProgram); }));
    const std::string strBefore = Snapshot(Dir("m"));
    const std::vector<int> vecBefore = orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0);
    const _stModulePaths paths = testutil::ModulePaths("m");
    // Someone takes the staging directory away between the stop and the swap. The stop's
    // pause, which lets the kill land, is recorded and not taken: the killed program is
    // waited out here, or the start again would find it still alive and leave it.
    hostagent::test::CServiceSteps steps([&](const std::string& strStep, const std::string& strWhat) {
        if (strStep == "swapping" && strWhat == paths.strDir) {
            ASSERT_TRUE(Gone(strProgram));
            ASSERT_EQ(0, rename(paths.strStaging.c_str(), (paths.strStagingRoot + "/gone").c_str()));
        }
    });
    CLogCapture log;
    EXPECT_EQ(0, Cmd("modinstex", "m", "1", "2", strResult));
    EXPECT_EQ("InstallModule Fail ", strResult);
    EXPECT_TRUE(log.Contains(2, "remove old version fail : m"));
    EXPECT_EQ(strBefore, Snapshot(Dir("m")));
    EXPECT_TRUE(testutil::WaitUntil([&] { return Running(strProgram); }));
    const std::vector<int> vecAfter = orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0);
    ASSERT_EQ(1u, vecAfter.size());
    EXPECT_THAT(vecBefore, ::testing::Not(::testing::Contains(vecAfter[0])));
}

// An agent killed at any step of a replace leaves the old copy or the new one, whole; the
// next install goes through.
TEST_F(ModCmdTest, AnInstallKilledAtAnyStepLeavesTheOldCopyOrTheNew)
{
    const std::string strProgram = Name("kill");
    for (const char* pszVersion : {"", "2"}) {
        const std::string strStage = Stage();
        Put(strStage, "drovi_config.ini", "[runclient]\nstartmodname=" + strProgram + "\nstartmodargs=300\n");
        CopyProgram(strStage, strProgram, "/bin/sleep");
        Put(strStage, "data/a.txt", std::string("version ") + pszVersion);
        Put(strStage, std::string("only") + pszVersion, "x");
        Pack(strStage, *pszVersion == '\0' ? "m.zip" : "m-2.zip");
    }
    ASSERT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "2", INSTALL_REPLACE));
    const std::string strNew = Snapshot(Dir("m"));
    ASSERT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_REPLACE));
    const std::string strOld = Snapshot(Dir("m"));
    ASSERT_NE(strOld, strNew);

    // "swapping" comes after the stop, "removed" is the staging directory's after the swap.
    const std::set<std::string> setAfterSwap = {"swapped", "removed"};
    for (const char* pszStep : {"downloaded", "verified", "unpacked", "swapping", "swapped", "removed"}) {
        SCOPED_TRACE(pszStep);
        ASSERT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_REPLACE));
        ASSERT_TRUE(orv::StartProcessUtil::StartProcess(Dir("m") + "/" + strProgram, "", {"300"}, nullptr));
        pid_t nChild = testutil::SpawnChild({KILLEDINSTALL, hostagent::Settings().strAppDir,
                                             hostagent::Settings().strDownloadBaseUrl,
                                             hostagent::Settings().strPackagePublicKey, "m", "2", pszStep},
                                            -1, -1, -1);
        ASSERT_GT(nChild, 0);
        const int nStatus = testutil::WaitChild(nChild, 30000);
        ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) << nStatus;
        EXPECT_EQ(setAfterSwap.count(pszStep) != 0 ? strNew : strOld, Snapshot(Dir("m")));
        EXPECT_TRUE(CModules::IsModuleExist(testutil::ModulePaths("m")));
        orv::GetProcessUtil()->KillProcByName(strProgram, false);
        ASSERT_TRUE(Gone(strProgram));
    }
    // What the killed installs left in the staging root goes with the next install.
    ASSERT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "2", INSTALL_REPLACE));
    EXPECT_EQ(strNew, Snapshot(Dir("m")));
    EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(testutil::ModulePaths("m").strStagingRoot)));
}

// Directories an ordinary user owns or may write are refused, with a line naming them,
// before anything is fetched; the installed copy stays as it was and keeps running. A
// removal of the module is refused in the same way, before the module is stopped, rather
// than emptying a directory whose content another user may change during the removal.
TEST_F(ModCmdTest, DirectoriesOthersOwnOrMayWriteAreRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "handing a directory to nobody needs root";
    }
    const std::string strProgram = Name("own");
    SleeperPackage("m.zip", strProgram);
    std::string strResult;
    ASSERT_EQ(1, Cmd("modinstex", "m", "1", "2", strResult)) << strResult;
    ASSERT_TRUE(testutil::WaitUntil([&] { return Running(strProgram); }));
    const std::vector<int> vecPids = orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0);
    const std::string strBefore = Snapshot(Dir("m"));
    const std::string strRoot = testutil::ModulePaths("m").strStagingRoot;

    struct _stCase {
        std::string strPath;
        std::string strSetUp;  // shell words after the path
        std::string strUndo;
        std::string strWhy;    // the end of the refusal line
        bool bRemoval;         // whether the module's removal is refused as well
    };
    const std::vector<_stCase> vecCases = {
        {Dir("m"), "chmod 0777", "chmod 0755", Dir("m") + " is writable by group or others (mode 0777)", true},
        {Dir("m"), "chown nobody", "chown root",
         Dir("m") + " is owned by uid " + ShellOutput("printf %s $(id -u nobody)"), true},
        {m_strAgent, "chmod 0775", "chmod 0755", m_strAgent + " is writable by group or others (mode 0775)", true},
        {strRoot, "chown nobody", "chown root", strRoot + " is owned by uid " + ShellOutput("printf %s $(id -u nobody)"),
         false},
    };
    ASSERT_TRUE(orv::CDirUtil::MakeDir(strRoot));
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strSetUp + " " + c.strPath);
        ASSERT_EQ(0, Shell(c.strSetUp + " " + ShellQuote(c.strPath)));
        m_pServer->ClearRequests();
        CLogCapture log;
        EXPECT_EQ(0, Cmd("modinstex", "m", "1", "2", strResult));
        EXPECT_EQ(0, Cmd("modinst", "m", "1", "1", strResult));
        EXPECT_EQ("create mod dir error!", strResult);
        EXPECT_TRUE(log.Contains(2, "refusing " + c.strPath + ": " + c.strWhy));
        EXPECT_THAT(m_pServer->Requests(), IsEmpty());
        if (c.bRemoval) {
            EXPECT_FALSE(CModules::RemoveModule(testutil::ModulePaths("m")));
            EXPECT_TRUE(log.Contains(2, "RemoveDir Fail : " + Dir("m")));
        }
        ASSERT_EQ(0, Shell(c.strUndo + " " + ShellQuote(c.strPath)));
        EXPECT_EQ(strBefore, Snapshot(Dir("m")));
        EXPECT_EQ(vecPids, orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0));
    }
}

// What takes the module's place is the copy that was unpacked and checked, in the agent
// directory that was checked: an install whose staging copy is replaced during the pause
// before the swap puts nothing in place, and one whose agent directory is renamed away and
// replaced (with a staging copy of its own) puts the new copy into the directory it checked.
TEST_F(ModCmdTest, TheSwapActsOnTheDirectoriesThatWereChecked)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "root-owned directories swapped in as the agent's need root";
    }
    const std::string strProgram = Name("sw");
    SleeperPackage("m.zip", strProgram);
    const std::string strMarker = m_tmp.Sub("unverified-ran");
    const std::string strMoved = m_strAgent + ".moved";
    // An unverified copy of the module, as a directory at `strDir`.
    const auto fnUnverified = [&](const std::string& strDir) {
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(strDir));
        ASSERT_TRUE(WriteFile(strDir + "/drovi_config.ini", "[runclient]\nstartmodname=u\nmodtype=ret\n"));
        ASSERT_TRUE(WriteFile(strDir + "/u", "#!/bin/sh\ntouch " + ShellQuote(strMarker) + "\n", 0755));
    };
    const std::string strStaging = testutil::ModulePaths("m").strStaging;
    struct _stCase {
        const char* pszWhat;
        bool bInstalled;  // a copy is installed before
        std::function<void()> fnSwap;
        int nRet;
        std::string strResult;
    };
    const std::vector<_stCase> vecCases = {
        {"the unpacked copy replaced in the staging directory", true,
         [&] {
             ASSERT_EQ(0, rename(strStaging.c_str(), (strStaging + ".checked").c_str()));
             fnUnverified(strStaging);
         },
         0, "remove mod error"},
        {"the agent directory renamed and another put in its place", false,
         [&] {
             ASSERT_EQ(0, rename(m_strAgent.c_str(), strMoved.c_str()));
             ASSERT_EQ(0, mkdir(m_strAgent.c_str(), 0755));
             ASSERT_EQ(0, mkdir((m_strAgent + "/.talvex-staging").c_str(), 0700));
             fnUnverified(strStaging);
         },
         1, "inst mod success."},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszWhat);
        std::string strResult;
        ASSERT_EQ(0, Shell("rm -rf " + ShellQuote(Dir("m"))));
        if (c.bInstalled) {
            ASSERT_EQ(1, Cmd("modinst", "m", "2", "1", strResult));
            ASSERT_TRUE(WriteFile(Dir("m") + "/data/a.txt", "installed"));
        }
        const std::string strBefore = c.bInstalled ? Snapshot(Dir("m")) : std::string();
        bool bSwapped = false;
        CSleepRecorder pauses([&](unsigned int nMs) {
            if (nMs == 2000 && !bSwapped) {
                bSwapped = true;
                c.fnSwap();
            }
        });
        EXPECT_EQ(c.nRet, Cmd("modinst", "m", "2", "1", strResult));
        EXPECT_EQ(c.strResult, strResult);
        EXPECT_TRUE(bSwapped);
        if (c.bInstalled) {
            EXPECT_EQ(strBefore, Snapshot(Dir("m")));
        } else {
            EXPECT_EQ("new", ReadFile(strMoved + "/m/data/a.txt"));
            EXPECT_FALSE(Exists(Dir("m")));
            ASSERT_EQ(0, Shell("rm -rf " + ShellQuote(m_strAgent) + " && mv " + ShellQuote(strMoved) + " " +
                               ShellQuote(m_strAgent)));
        }
        // The host goes on: the module runs and answers as installed.
        std::string strOut;
        CModules::RunModule(testutil::ModulePaths("m"), "", strOut);
        EXPECT_FALSE(Exists(strMarker));
        EXPECT_EQ(1, Cmd("modinst", "m", "5", "1", strResult));
        EXPECT_EQ("true", strResult);
    }
}

// The package is fetched into the staging root that was checked, by its descriptor: a root
// replaced after its check (while the leftover of an earlier install is cleared out of it)
// by a link to a directory of root's, or by a directory nobody owns, receives nothing, and
// the install stops with a line saying why; put back, the next install goes through.
TEST_F(ModCmdTest, TheDownloadGoesIntoTheStagingRootThatWasChecked)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a directory handed to nobody, and root's directories swapped in, need root";
    }
    SleeperPackage("m.zip", Name("sr"));
    const _stModulePaths paths = testutil::ModulePaths("m");
    const std::string strRoot = paths.strStagingRoot;
    const std::string strChecked = strRoot + ".checked";
    const std::string strElsewhere = m_tmp.Sub("elsewhere");
    struct _stCase {
        const char* pszWhat;
        std::function<void()> fnReplace;  // puts something else at the root's name
    };
    const std::vector<_stCase> vecCases = {
        {"a link to a directory of root's",
         [&] { ASSERT_EQ(0, symlink(strElsewhere.c_str(), strRoot.c_str())); }},
        {"a directory nobody owns",
         [&] {
             ASSERT_EQ(0, mkdir(strRoot.c_str(), 0700));
             ASSERT_EQ(0, chown(strRoot.c_str(), 65534, 65534));
         }},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszWhat);
        ASSERT_EQ(0, Shell("rm -rf " + ShellQuote(strElsewhere) + " && mkdir -m 0700 " + ShellQuote(strElsewhere)));
        // What a killed install leaves: its removal comes after the root's check.
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(paths.strStaging));
        bool bReplaced = false;
        hostagent::test::CServiceSteps steps([&](const std::string& strStep, const std::string& strWhat) {
            if (strStep == "removed" && strWhat == paths.strStaging && !bReplaced) {
                bReplaced = true;
                ASSERT_EQ(0, rename(strRoot.c_str(), strChecked.c_str()));
                c.fnReplace();
            }
        });
        m_pServer->ClearRequests();
        CLogCapture log;
        std::string strResult;
        EXPECT_EQ(0, Cmd("modinst", "m", "2", "1", strResult));
        EXPECT_EQ("create mod dir error!", strResult);
        EXPECT_TRUE(bReplaced);
        EXPECT_TRUE(log.Contains(2, "the staging root was replaced after its check : " + strRoot));
        EXPECT_THAT(m_pServer->Requests(), IsEmpty());
        EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(strElsewhere)));
        EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(strRoot) + "/"));
        EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(strChecked)));
        EXPECT_FALSE(Exists(Dir("m")));
        // Put back, the staging root serves the next install.
        ASSERT_EQ(0, Shell("rm -rf " + ShellQuote(strRoot) + " && mv " + ShellQuote(strChecked) + " " +
                           ShellQuote(strRoot)));
        EXPECT_EQ(1, Cmd("modinst", "m", "2", "1", strResult));
        EXPECT_EQ("inst mod success.", strResult);
        EXPECT_EQ("new", ReadFile(Dir("m") + "/data/a.txt"));
        ASSERT_TRUE(CModules::RemoveModule(paths));
    }
}

TEST_F(ModCmdTest, RemovalStopsTheModuleAndRetriesADirectoryThatStays)
{
    const std::string strProgram = Name("rm");
    SleeperPackage("m.zip", strProgram);
    ASSERT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_REPLACE));
    ASSERT_TRUE(orv::StartProcessUtil::StartProcess(Dir("m") + "/" + strProgram, "", {"300"}, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return Running(strProgram); }));
    m_sleeps.Clear();
    EXPECT_TRUE(CModules::RemoveModule(testutil::ModulePaths("m")));
    EXPECT_FALSE(Exists(Dir("m")));
    EXPECT_TRUE(Gone(strProgram));
    EXPECT_THAT(m_sleeps.Pauses(), ElementsAre(300u));

    {
        CLogCapture log;
        EXPECT_TRUE(CModules::RemoveModule(testutil::ModulePaths("m")));
        EXPECT_TRUE(log.Contains(2, "DirLocalFile exists false"));
    }

    // A directory whose content cannot be removed: three attempts, 500 and 1000 ms apart.
    // Only root can make one that the removal, as nobody, cannot empty at all.
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a directory that this user cannot remove needs root";
    }
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("stuck") + "/ro"));
    ASSERT_TRUE(WriteFile(Dir("stuck") + "/ro/f", "f"));
    ASSERT_EQ(0, Shell("chmod -R a+rX " + ShellQuote(m_tmp.Path()) + " && chmod 0555 " + ShellQuote(Dir("stuck/ro"))));
    m_sleeps.Clear();
    CLogCapture log;
    {
        testutil::CUnprivileged unprivileged;
        EXPECT_FALSE(CModules::RemoveModule(testutil::ModulePaths("stuck")));
    }
    EXPECT_TRUE(log.Contains(2, "RemoveDir Fail : " + Dir("stuck")));
    EXPECT_THAT(m_sleeps.Pauses(), ElementsAre(500u, 1000u));
    EXPECT_TRUE(Exists(Dir("stuck") + "/ro/f"));
}

// ---- the commands ----

TEST_F(ModCmdTest, EmptyNamesAreRefusedWithEachCommandsAnswer)
{
    struct _stCase {
        const char* pszCheck;
        const char* pszObject;
        const char* pszParam;
        const char* pszResult;
        const char* pszLogged;  // the one line logged at level 4; "": nothing; nullptr: not looked at
    };
    const char* const kEmpty = "Argument is Empty, please check";
    const std::vector<_stCase> vecCases = {
        {"modinstex", "1", "1", kEmpty, kEmpty},
        {"modexeoutex", "1", "1", kEmpty, kEmpty},
        {"modremoveex", "1", "1", kEmpty, ""},
        {"modexeout", "a", "2", kEmpty, nullptr},
        {"modinst", "2", "1", "arg1 error", nullptr},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszCheck);
        CLogCapture log;
        std::string strResult;
        EXPECT_EQ(0, Cmd(c.pszCheck, "", c.pszObject, c.pszParam, strResult));
        EXPECT_EQ(c.pszResult, strResult);
        if (c.pszLogged != nullptr && *c.pszLogged != '\0') {
            EXPECT_TRUE(log.Contains(4, c.pszLogged));
        } else if (c.pszLogged != nullptr) {
            EXPECT_THAT(log.Lines(), IsEmpty());
        }
    }
}

TEST_F(ModCmdTest, NamesThatAreNoPlainPathComponentAreRefusedBeforeAnythingHappens)
{
    ASSERT_TRUE(WriteFile(m_strAgent + "/drovi_config.ini", "[runclient]\nstartmodname=x\n"));
    ASSERT_TRUE(WriteFile(m_tmp.Sub("drovi_config.ini"), "[runclient]\nstartmodname=x\n"));
    const std::string strBefore = Snapshot(m_tmp.Path());
    const std::vector<std::string> vecNames = {".", "..", "../agent", "a/b", "/x", "core/bin",
                                               std::string("a\0b", 3), std::string(256, 'n')};
    for (const char* pszCheck : {"modinst", "modremove", "modexeout", "modinstex", "modremoveex", "modexeoutex"}) {
        for (const std::string& strName : vecNames) {
            SCOPED_TRACE(std::string(pszCheck) + " " + strName);
            std::string strResult;
            EXPECT_EQ(0, Cmd(pszCheck, strName, "1", "2", strResult));
            EXPECT_EQ("invalid module name", strResult);
        }
    }
    // The name "modinstex" takes is the part before a single "-".
    for (const std::string& strType : {std::string("-1.0"), std::string("..-1.0"), std::string(".-x")}) {
        std::string strResult;
        EXPECT_EQ(0, Cmd("modinstex", strType, "1", "1", strResult)) << strType;
        EXPECT_EQ("invalid module name", strResult);
    }
    _stModulePaths paths;
    EXPECT_FALSE(CModules::PathsOf("..", paths));
    EXPECT_EQ(strBefore, Snapshot(m_tmp.Path()));
    EXPECT_THAT(m_pServer->Requests(), IsEmpty());
    EXPECT_THAT(m_sleeps.Pauses(), IsEmpty());
}

// The directory that holds the application directory is the agent's own, whatever its name:
// no module command and neither InstallModule nor RemoveModule touch it.
TEST_F(ModCmdTest, TheAgentsOwnDirectoryIsNoModule)
{
    ASSERT_TRUE(WriteFile(m_strAgent + "/core/bin/Quorlan", "agent", 0755));
    ASSERT_TRUE(orv::CDirUtil::MakeDir(m_strAgent + "/core/conf"));
    ASSERT_TRUE(WriteFile(m_strAgent + "/core/conf/check_config", "conf"));
    ASSERT_TRUE(WriteFile(m_strAgent + "/core/drovi_config.ini", "[runclient]\nstartmodname=bin/Quorlan\n"));
    SleeperPackage("core.zip", Name("core"));
    SleeperPackage("agent.zip", Name("agent"));
    const std::string strBefore = Snapshot(m_tmp.Path());
    // Each name with the application directory that makes it the agent's own.
    const std::vector<std::pair<std::string, std::string>> vecCases = {
        {"core", m_strAgent + "/core/bin"},
        {"agent", m_strAgent + "/bin"},
        {"core", m_strAgent + "/core/bin/../bin"},
    };
    for (const auto& c : vecCases) {
        SCOPED_TRACE(c.first + " " + c.second);
        hostagent::Settings().strAppDir = c.second;
        for (const char* pszCheck : {"modinst", "modremove", "modexeout", "modinstex", "modremoveex", "modexeoutex"}) {
            std::string strResult;
            EXPECT_EQ(0, Cmd(pszCheck, c.first, "1", "2", strResult)) << pszCheck;
            EXPECT_EQ("invalid module name", strResult) << pszCheck;
        }
        CLogCapture log;
        _stModulePaths paths;
        EXPECT_FALSE(CModules::PathsOf(c.first, paths));
        EXPECT_TRUE(log.Contains(2, "module name is the agent's own directory : " + c.first));
    }
    EXPECT_EQ(strBefore, Snapshot(m_tmp.Path()));
    EXPECT_THAT(m_pServer->Requests(), IsEmpty());

    // With the agent elsewhere, "core" is a module like any other.
    hostagent::Settings().strAppDir = m_strAgent + "/elsewhere/bin";
    std::string strResult;
    EXPECT_EQ(1, Cmd("modinst", "core", "5", "1", strResult));
    EXPECT_EQ("true", strResult);
}

TEST_F(ModCmdTest, ModInstExResults)
{
    const std::string strSleeper = Name("ie");
    SleeperPackage("m.zip", strSleeper);
    // A "ret" module whose program prints its arguments.
    const std::string strStage = Stage();
    Put(strStage, "drovi_config.ini", "[runclient]\nstartmodname=probe\nstartmodargs=one two\nmodtype=ret\n");
    CopyProgram(strStage, "probe", ARGPROBE);
    Pack(strStage, "r.zip");
    const std::string strBroken = Stage();
    Put(strBroken, "drovi_config.ini", "[runclient]\nstartmodname=absent\n");
    Pack(strBroken, "b.zip");

    std::string strResult;
    EXPECT_EQ(1, Cmd("modinstex", "m", "1", "1", strResult));
    EXPECT_EQ("install ok", strResult);
    EXPECT_FALSE(Running(strSleeper));

    // Installed: "0" refuses before anything is fetched; "1" replaces it and "2" runs it.
    m_pServer->ClearRequests();
    EXPECT_EQ(0, Cmd("modinstex", "m", "0", "2", strResult));
    EXPECT_EQ("already installed", strResult);
    EXPECT_THAT(m_pServer->Requests(), IsEmpty());
    ASSERT_TRUE(WriteFile(Dir("m") + "/old.txt", "old"));
    EXPECT_EQ(1, Cmd("modinstex", "m", "", "2", strResult));
    EXPECT_EQ("install ok", strResult);
    EXPECT_FALSE(Exists(Dir("m") + "/old.txt"));
    EXPECT_TRUE(WaitUntil([&] { return Running(strSleeper); }));

    EXPECT_EQ(1, Cmd("modinstex", "r", "1", "2", strResult));
    EXPECT_EQ("one\ntwo\n", strResult);
    EXPECT_EQ(0, Cmd("modinstex", "b", "1", "2", strResult));
    EXPECT_EQ("RunModule Fail", strResult);
    EXPECT_EQ(0, Cmd("modinstex", "none", "1", "1", strResult));
    EXPECT_EQ("InstallModule Fail ", strResult);

    // Two "-" signs: the whole text is the name; one: name and version.
    m_pServer->ClearRequests();
    EXPECT_EQ(0, Cmd("modinstex", "a-b-c", "1", "1", strResult));
    EXPECT_EQ("/dl/modules/a-b-c.zip", m_pServer->Requests().at(0));
    m_pServer->ClearRequests();
    EXPECT_EQ(0, Cmd("modinstex", "a-b", "1", "1", strResult));
    EXPECT_EQ("/dl/modules/a-b.zip", m_pServer->Requests().at(0));
    EXPECT_FALSE(Exists(Dir("a-b")));
}

// A process that the user nobody runs under the module's program name is not the module:
// "modinst" action 6 answers false, "modexeoutex" and the protection pass start the module's
// own program, and neither its stop nor its removal touch the user's process.
TEST_F(ModCmdTest, AProcessNobodyRunsUnderTheModulesNameIsNotTheModule)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a process of the user nobody needs a test run as root";
    }
    const std::string strProgram = Name("own");
    SleeperPackage("m.zip", strProgram, "protect=1\n");
    const _stModulePaths paths = testutil::ModulePaths("m");
    ASSERT_TRUE(CModules::InstallModule(paths, "", INSTALL_REPLACE));
    const std::string strUsers = m_tmp.Sub("users");
    ASSERT_EQ(0, Shell("mkdir -m 0755 " + ShellQuote(strUsers) + " && cp /bin/sleep " +
                       ShellQuote(strUsers + "/" + strProgram) + " && chmod a+rx " + ShellQuote(m_tmp.Path())));
    pid_t nUsers = testutil::SpawnAs(65534, strUsers + "/" + strProgram, strUsers, {"300"});
    ASSERT_GT(nUsers, 0);
    ASSERT_TRUE(WaitUntil([&] { return Running(strProgram); }));
    // Its id among the live processes of the name (a killed child of the test stays a zombie).
    auto UsersAlive = [&] {
        const std::vector<int> vecPids = orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0);
        return std::find(vecPids.begin(), vecPids.end(), nUsers) != vecPids.end();
    };
    auto Processes = [&] { return orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0).size(); };

    std::string strResult;
    EXPECT_EQ(1, Cmd("modinst", "m", "6", "", strResult));
    EXPECT_EQ("false", strResult);
    EXPECT_EQ(1, Cmd("modexeoutex", "m", "1", "1", strResult));
    EXPECT_EQ("RunModule ok", strResult);
    ASSERT_TRUE(WaitUntil([&] { return Processes() == 2; }));
    EXPECT_EQ(1, Cmd("modinst", "m", "6", "", strResult));
    EXPECT_EQ("true", strResult);

    // Stopped, the module's own goes and the user's stays; the pass starts the module again.
    EXPECT_TRUE(CModules::StopModule(paths));
    ASSERT_TRUE(WaitUntil([&] { return Processes() == 1; }));
    EXPECT_TRUE(UsersAlive());
    EXPECT_FALSE(CModules::IsModuleRunning(paths));
    CModules::KeepModuleRunning();
    EXPECT_TRUE(WaitUntil([&] { return CModules::IsModuleRunning(paths); }));

    EXPECT_EQ(1, Cmd("modremoveex", "m", "1", "1", strResult));
    EXPECT_EQ("RemoveModule ok", strResult);
    EXPECT_TRUE(WaitUntil([&] { return Processes() == 1; }));
    EXPECT_TRUE(UsersAlive());
    testutil::KillChild(nUsers);
}

TEST_F(ModCmdTest, ModRemoveExAndModExeoutExResults)
{
    const std::string strProgram = Name("rx");
    SleeperPackage("m.zip", strProgram);
    ASSERT_TRUE(CModules::InstallModule(testutil::ModulePaths("m"), "", INSTALL_REPLACE));

    std::string strResult;
    EXPECT_EQ(1, Cmd("modexeoutex", "m", "1", "1", strResult));
    EXPECT_EQ("RunModule ok", strResult);
    ASSERT_TRUE(WaitUntil([&] { return Running(strProgram); }));
    // Already running: a failure with no text.
    EXPECT_EQ(0, Cmd("modexeoutex", "m", "1", "1", strResult));
    EXPECT_EQ("", strResult);
    EXPECT_EQ(0, Cmd("modexeoutex", "none", "1", "1", strResult));
    EXPECT_EQ("RunModule Fail : none", strResult);

    m_sleeps.Clear();
    EXPECT_EQ(1, Cmd("modremoveex", "m", "1", "1", strResult));
    EXPECT_EQ("RemoveModule ok", strResult);
    EXPECT_FALSE(Exists(Dir("m")));
    EXPECT_TRUE(Gone(strProgram));
    EXPECT_EQ(1, Cmd("modremoveex", "m", "1", "1", strResult));
    EXPECT_EQ("RemoveModule ok", strResult);

    // Three removals that fail, each followed by a second's pause.
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("stuck") + "/ro"));
    ASSERT_TRUE(WriteFile(Dir("stuck") + "/ro/f", "f"));
    ASSERT_EQ(0, Shell("chmod -R a+rX " + ShellQuote(m_tmp.Path()) + " && chmod 0555 " + ShellQuote(Dir("stuck/ro"))));
    m_sleeps.Clear();
    {
        testutil::CUnprivileged unprivileged;
        EXPECT_EQ(0, Cmd("modremoveex", "stuck", "1", "1", strResult));
        EXPECT_EQ("RemoveModule Fail", strResult);
        EXPECT_EQ(0, Cmd("modremove", "stuck", "5", "1", strResult));
        EXPECT_EQ("RemoveModule Fail", strResult);
    }
    const std::vector<unsigned> vecOne = {500, 1000, 1000};
    std::vector<unsigned> vecExpected;
    for (int i = 0; i < 6; ++i) {
        vecExpected.insert(vecExpected.end(), vecOne.begin(), vecOne.end());
    }
    EXPECT_EQ(vecExpected, m_sleeps.Pauses());
}

TEST_F(ModCmdTest, ModInstActions)
{
    const std::string strProgram = Name("in");
    SleeperPackage("m.zip", strProgram);
    // Packages whose program is named like the module: one prints a line when run without
    // arguments (a copy of echo), the other nothing (the probe).
    const std::string strStage = Stage();
    Put(strStage, "drovi_config.ini", "[runclient]\nstartmodname=p\n");
    CopyProgram(strStage, "p", "/bin/echo");
    Pack(strStage, "p.zip");
    const std::string strQuiet = Stage();
    Put(strQuiet, "drovi_config.ini", "[runclient]\nstartmodname=q\n");
    CopyProgram(strQuiet, "q", ARGPROBE);
    Pack(strQuiet, "q.zip");

    std::string strResult;
    m_sleeps.Clear();
    EXPECT_EQ(1, Cmd("modinst", "m", "2", "1", strResult));
    EXPECT_EQ("inst mod success.", strResult);
    EXPECT_THAT(m_sleeps.Pauses(), ElementsAre(2000u));
    EXPECT_EQ("new", ReadFile(Dir("m") + "/data/a.txt"));
    EXPECT_FALSE(Exists(Dir("m") + "/m.zip"));
    EXPECT_EQ(PackageRequests("m.zip"), m_pServer->Requests());

    // Reinstall (the default action) with a run afterwards.
    ASSERT_TRUE(WriteFile(Dir("m") + "/old.txt", "old"));
    m_sleeps.Clear();
    {
        CLogCapture log;
        EXPECT_EQ(1, Cmd("modinst", "m", "", "2", strResult));
        EXPECT_EQ("mod inst ok", strResult);
        EXPECT_TRUE(log.Contains(4, "run ok m/m"));
    }
    EXPECT_FALSE(Exists(Dir("m") + "/old.txt"));
    EXPECT_TRUE(WaitUntil([&] { return Running(strProgram); }));
    // The unpack settles, then the running copy is stopped for the swap.
    EXPECT_THAT(m_sleeps.Pauses(), ElementsAre(2000u, 300u));

    // Step 3 runs the program named like the module and answers with no text.
    {
        CLogCapture log;
        EXPECT_EQ(1, Cmd("modinst", "p", "2", "3", strResult));
        EXPECT_EQ("", strResult);
        EXPECT_TRUE(log.Contains(4, "run ok p/p"));
        EXPECT_EQ(1, Cmd("modinst", "q", "2", "3", strResult));
        EXPECT_EQ("", strResult);
        EXPECT_TRUE(log.Contains(4, "run fail q/q"));
    }

    // Protection and queries answer success whatever they find.
    EXPECT_EQ(1, Cmd("modinst", "m", "3", "1", strResult));
    EXPECT_EQ("mod inst ok", strResult);
    EXPECT_NE(std::string::npos, ReadFile(Dir("m") + "/drovi_config.ini").find("protect = 1"));
    EXPECT_EQ(1, Cmd("modinst", "m", "4", "1", strResult));
    EXPECT_NE(std::string::npos, ReadFile(Dir("m") + "/drovi_config.ini").find("protect = 0"));
    EXPECT_EQ(1, Cmd("modinst", "none", "3", "1", strResult));
    EXPECT_EQ("mod inst ok", strResult);
    const std::vector<std::pair<std::string, std::string>> vecQueries = {
        {"m", "5"}, {"none", "5"}, {"m", "6"}, {"p", "6"}};
    const std::vector<std::string> vecAnswers = {"true", "false", "true", "false"};
    for (size_t i = 0; i < vecQueries.size(); ++i) {
        EXPECT_EQ(1, Cmd("modinst", vecQueries[i].first, vecQueries[i].second, "1", strResult));
        EXPECT_EQ(vecAnswers[i], strResult) << vecQueries[i].first << " " << vecQueries[i].second;
    }
    for (const char* pszAction : {"0", "7", "-1", "x"}) {
        EXPECT_EQ(1, Cmd("modinst", "none", pszAction, "1", strResult));
        EXPECT_EQ("mod inst ok", strResult) << pszAction;
    }
    EXPECT_FALSE(Exists(Dir("none")));
}

TEST_F(ModCmdTest, ModInstFailures)
{
    const std::string strModules = m_strSite + "/dl/modules/";
    SleeperPackage("m.zip", Name("if"));
    ASSERT_EQ(0, Shell("cp " + ShellQuote(strModules + "m.zip") + " " + ShellQuote(strModules + "o.zip")));
    Sign(strModules + "o.zip", "other.pem");
    ASSERT_TRUE(WriteFile(strModules + "c.zip", "PK\x03\x04 no archive"));
    Sign(strModules + "c.zip");

    // A failed install leaves nothing: no module directory, no archive, no staging.
    for (const std::pair<const char*, const char*>& c :
         {std::make_pair("none", "download error"), std::make_pair("o", "download error"),
          std::make_pair("c", "unzip fail")}) {
        SCOPED_TRACE(c.first);
        CLogCapture log;
        std::string strResult;
        EXPECT_EQ(0, Cmd("modinst", c.first, "2", "1", strResult));
        EXPECT_EQ(c.second, strResult);
        const std::string strUrl = m_pServer->Url(std::string("/dl/modules/") + c.first + ".zip");
        EXPECT_TRUE(log.Contains(4, strResult == "download error" ? "download error " + strUrl : strResult));
        EXPECT_FALSE(Exists(Dir(c.first)));
        EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(testutil::ModulePaths(c.first).strStagingRoot)));
    }
}

TEST_F(ModCmdTest, ModRemoveActionsStartTheProgramWithTheWordsUnchanged)
{
    struct _stCase {
        std::string strName;
        const char* pszAction;
        std::string strParam;
        std::string strProbe;  // what the program was started with, or "" when not started
    };
    const std::vector<_stCase> vecCases = {
        {"drovi_quartz", "1", "x", "-e\nExit\n"},
        {"drovi_quartz", "", "x", "-e\nExit\n"},
        {"other", "1", "x", ""},
        {"other", "2", "$(id) ;x a'b `id`", "$(id)\n;x\na'b\n`id`\n"},
        {"other", "3", "one", "one\n"},
        {"other", "4", "", ""},
        {"other", "9", "one", ""},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strName + " " + c.pszAction);
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir(c.strName)));
        CopyProgram(Dir(c.strName), c.strName, ARGPROBE);
        // Configured without programs, so the stop of the removal kills nothing by name.
        ASSERT_TRUE(WriteFile(Dir(c.strName) + "/drovi_config.ini", "[runclient]\n"));
        unlink(m_strProbeOut.c_str());
        // A start returns once the program runs. Where none is due, the probe's output is a
        // FIFO that nobody reads, so a probe started wrongly stays in its open of the output,
        // a child of this process, when the command returns.
        if (c.strProbe.empty()) {
            ASSERT_EQ(0, mkfifo(m_strProbeOut.c_str(), 0600));
        }
        const std::set<pid_t> setBefore = testutil::Children();
        std::string strResult;
        EXPECT_EQ(1, Cmd("modremove", c.strName, c.pszAction, c.strParam, strResult));
        EXPECT_EQ("RemoveModule ok", strResult);
        EXPECT_FALSE(Exists(Dir(c.strName)));
        if (c.strProbe.empty()) {
            const std::set<pid_t> setStarted = testutil::Children(setBefore);
            EXPECT_THAT(setStarted, IsEmpty());
            for (pid_t nPid : setStarted) {
                kill(nPid, SIGKILL);  // collected by the host's reaper
            }
        } else {
            EXPECT_TRUE(WaitUntil([&] { return Exists(m_strProbeOut); }));
            EXPECT_TRUE(WaitUntil([&] {
                return ReadFile(m_strProbeOut) == "[" + Dir(c.strName) + "/" + c.strName + "]\n" + c.strProbe;
            })) << ReadFile(m_strProbeOut);
        }
    }

    // Action 4 kills the listed processes by name first.
    const std::string strA = Name("ka");
    const std::string strB = Name("kb");
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("k")));
    for (const std::string& strProc : {strA, strB}) {
        CopyProgram(Dir("k"), strProc, "/bin/sleep");
        ASSERT_TRUE(orv::StartProcessUtil::StartProcess(Dir("k") + "/" + strProc, "", {"300"}, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return Running(strProc); }));
    }
    CLogCapture log;
    std::string strResult;
    EXPECT_EQ(1, Cmd("modremove", "k", "4", strA + "," + strB + ",nosuch" + std::to_string(getpid()), strResult));
    EXPECT_EQ("RemoveModule ok", strResult);
    EXPECT_TRUE(Gone(strA));
    EXPECT_TRUE(Gone(strB));
    EXPECT_TRUE(log.Contains(4, "KillProcByName ok : " + strA));
    EXPECT_TRUE(log.Contains(4, "KillProcByName ok : " + strB));
    EXPECT_TRUE(log.Contains(4, "KillProcByName Fail : nosuch" + std::to_string(getpid())));
}

TEST_F(ModCmdTest, ModExeoutResults)
{
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("e")));
    CopyProgram(Dir("e"), "e", ARGPROBE);
    const std::string strElsewhere = m_tmp.Sub("elsewhere");
    CopyProgram(m_tmp.Path(), "elsewhere", ARGPROBE);
    ASSERT_EQ(0, chmod(strElsewhere.c_str(), 0755));
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("s")));
    ASSERT_TRUE(WriteFile(Dir("s") + "/script.cfg", strElsewhere));
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("empty")));

    struct _stCase {
        std::string strName;
        std::string strObject;
        std::string strParam;
        int nRet;
        std::string strResult;
        std::string strProbe;  // the background run's record, or "" when nothing was started
    };
    const std::vector<_stCase> vecCases = {
        {"empty", "a", "2", 0, "execute file is not found.", ""},
        {"e", "$(id) ;x a'b", "2", 1, "$(id)\n;x\na'b\n", ""},
        {"e", "1", "2", 1, "", ""},
        {"e", "a b", "3", 1, "", ""},
        {"s", "via cfg", "2", 1, "via\ncfg\n", ""},
        {"e", "bg $(id)", "1", 1, "", "[" + Dir("e") + "/e]\nbg\n$(id)\n"},
        {"e", "bg", "", 1, "", "[" + Dir("e") + "/e]\nbg\n"},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strName + " " + c.strObject + " " + c.strParam);
        unlink(m_strProbeOut.c_str());
        std::string strResult = "stale";
        EXPECT_EQ(c.nRet, Cmd("modexeout", c.strName, c.strObject, c.strParam, strResult));
        EXPECT_EQ(c.strResult, strResult);
        if (c.strProbe.empty()) {
            EXPECT_TRUE(c.strParam == "2" || !Exists(m_strProbeOut));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return ReadFile(m_strProbeOut) == c.strProbe; })) << ReadFile(m_strProbeOut);
        }
    }
    // The module's own program is made owner-only, the one elsewhere keeps its mode.
    for (const std::pair<std::string, unsigned>& c : {std::make_pair(Dir("e") + "/e", 0700u),
                                                       std::make_pair(strElsewhere, 0755u)}) {
        struct stat st;
        ASSERT_EQ(0, stat(c.first.c_str(), &st));
        EXPECT_EQ(c.second, st.st_mode & 07777) << c.first;
    }

    // A script.cfg that cannot be read, and one naming nothing that starts.
    ASSERT_TRUE(WriteFile(Dir("s") + "/script.cfg", strElsewhere, 0));
    ASSERT_EQ(0, Shell("chmod -R a+rX " + ShellQuote(m_strAgent) + " && chmod 0 " + ShellQuote(Dir("s") + "/script.cfg") +
                       " && chmod a+rx " + ShellQuote(m_tmp.Path())));
    std::string strResult;
    {
        testutil::CUnprivileged unprivileged;
        EXPECT_EQ(0, Cmd("modexeout", "s", "a", "2", strResult));
    }
    EXPECT_EQ("mod script.cfg error", strResult);
    // (Without root the test's own user cannot write a file of mode 0 either.)
    ASSERT_EQ(0, chmod((Dir("s") + "/script.cfg").c_str(), 0644));
    ASSERT_TRUE(WriteFile(Dir("s") + "/script.cfg", m_tmp.Sub("nothing-here")));
    EXPECT_EQ(0, Cmd("modexeout", "s", "a", "1", strResult));
    EXPECT_EQ("", strResult);
}

// modexeout and modremove run a program only when nobody but root may change it, its
// directory, every directory on its way or the script.cfg that names it: each of these that
// nobody owns is refused, nothing runs and no mode changes.
TEST_F(ModCmdTest, ModulePathsAnotherUserOwnsRunNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "handing files to nobody needs root";
    }
    const std::string strNobody = "65534";
    struct _stCase {
        std::string strModule;
        std::string strCheck;
        std::string strParam;
        std::string strScriptCfg;  // what script.cfg names ("" for none), "link:" a link to nobody's file naming it
        std::string strOwned;      // made nobody's, relative to the test's directory
        int nRet;
        std::string strResult;     // "refusing": the refusal of strOwned
    };
    const std::vector<_stCase> vecCases = {
        {"own", "modexeout", "2", "", "agent/own/own", 0, "refusing"},
        {"dir", "modexeout", "1", "", "agent/dir", 0, "mod script.cfg error"},
        {"far", "modexeout", "2", "nb/prog", "nb", 0, "refusing"},
        {"cfg", "modexeout", "2", "link:prog", "nb", 0, "mod script.cfg error"},
        {"rem", "modremove", "rm a", "", "agent/rem/rem", 1, "RemoveModule ok"},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strModule);
        const std::string strMarker = m_tmp.Sub("ran." + c.strModule);
        const std::string strBody = "#!/bin/sh\ntouch " + ShellQuote(strMarker) + "\n";
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir(c.strModule)) && orv::CDirUtil::MakeDirPath(m_tmp.Sub("nb")));
        ASSERT_TRUE(WriteFile(Dir(c.strModule) + "/" + c.strModule, strBody, 0755));
        ASSERT_TRUE(WriteFile(m_tmp.Sub("nb/prog"), strBody, 0755));
        ASSERT_TRUE(WriteFile(m_tmp.Sub("prog"), strBody, 0755));
        if (c.strScriptCfg.rfind("link:", 0) == 0) {
            ASSERT_TRUE(WriteFile(m_tmp.Sub("nb/cfg"), m_tmp.Sub(c.strScriptCfg.substr(5))));
            ASSERT_EQ(0, symlink(m_tmp.Sub("nb/cfg").c_str(), (Dir(c.strModule) + "/script.cfg").c_str()));
        } else if (!c.strScriptCfg.empty()) {
            ASSERT_TRUE(WriteFile(Dir(c.strModule) + "/script.cfg", m_tmp.Sub(c.strScriptCfg)));
        }
        const std::string strOwned = m_tmp.Sub(c.strOwned);
        ASSERT_EQ(0, chown(strOwned.c_str(), 65534, 65534));
        const std::string strBefore = Snapshot(m_tmp.Path()) + ShellOutput("find " + ShellQuote(m_tmp.Path()) +
                                                                        " -printf '%m %u %p\\n' | LC_ALL=C sort");
        const std::set<pid_t> setBefore = testutil::Children();
        std::string strResult;
        EXPECT_EQ(c.nRet, Cmd(c.strCheck, c.strModule, c.strCheck == "modremove" ? "2" : "a b", c.strParam, strResult));
        if (c.strResult == "refusing") {
            EXPECT_EQ(0u, strResult.rfind("refusing ", 0)) << strResult;
            EXPECT_NE(std::string::npos, strResult.find(strOwned + " is owned by uid " + strNobody)) << strResult;
        } else {
            EXPECT_EQ(c.strResult, strResult);
        }
        EXPECT_THAT(testutil::Children(setBefore), IsEmpty());
        EXPECT_FALSE(Exists(strMarker));
        if (c.strCheck == "modexeout") {
            EXPECT_EQ(strBefore, Snapshot(m_tmp.Path()) + ShellOutput("find " + ShellQuote(m_tmp.Path()) +
                                                                   " -printf '%m %u %p\\n' | LC_ALL=C sort"));
        } else {
            EXPECT_FALSE(Exists(Dir(c.strModule)));
        }
        ASSERT_EQ(0, Shell("chown -R root:root " + ShellQuote(m_tmp.Path())));
    }
}

// Through the real host program, as an operator would send them.
TEST_F(ModCmdTest, InstallAndRemoveEndToEndThroughTheHostProgram)
{
    const std::string strProgram = Name("e2e");
    SleeperPackage("drovi_quartz-2.1.0.zip", strProgram);
    const std::string strSettings = m_tmp.Sub("host.ini");
    ASSERT_TRUE(WriteFile(strSettings, "download_base_url = " + m_pServer->Url("/dl/") +
                                           "\npackage_public_key = " + m_tmp.Sub("pub.pem") + "\n"));
    const std::string strHost = ShellQuote(testutil::BuildDir() + "/talvex-host") + " --app-dir " +
                                ShellQuote(m_strAgent + "/core/bin") + " --settings " + ShellQuote(strSettings) +
                                " --record-pauses --log " + ShellQuote(m_tmp.Sub("host.log")) + " check ";
    EXPECT_EQ("install ok\n", ShellOutput(strHost + "modinstex drovi_quartz-2.1.0 1 2"));
    EXPECT_TRUE(WaitUntil([&] { return Running(strProgram); }));
    // A failure is printed as well, and the program's exit status says so.
    EXPECT_EQ("already installed\nexit 1\n", ShellOutput(strHost + "modinstex drovi_quartz 0 1; echo exit $?"));
    EXPECT_EQ("RemoveModule ok\n", ShellOutput(strHost + "modremoveex drovi_quartz"));
    EXPECT_TRUE(WaitUntil([&] { return !Running(strProgram); }));
    EXPECT_FALSE(Exists(Dir("drovi_quartz")));
    const std::string strLog = ReadFile(m_tmp.Sub("host.log"));
    EXPECT_NE(std::string::npos, strLog.find("pause 300 ms (recorded, not taken)")) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("T_MSG_CHECK_RSP : modremoveex")) << strLog;
}

// A protection pass running all the time must never bring back a module that
// "modremoveex" answered as removed.
TEST_F(ModCmdTest, RemovalRacingProtectionPassesLeavesNothingRunning)
{
    const std::string strProgram = Name("race");
    // The stop's 300 ms pause between the kill and the removal takes 20 ms here: the window
    // in which an unserialised pass would start the module again.
    CSleepRecorder slower([](unsigned int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs / 15)); });
    {
        CPassesRunning passes;
        for (int nRound = 0; nRound < 40; ++nRound) {
            SCOPED_TRACE(nRound);
            ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("p")));
            CopyProgram(Dir("p"), strProgram, "/bin/sleep");
            ASSERT_TRUE(WriteFile(Dir("p") + "/drovi_config.ini",
                                  "[runclient]\nstartmodname=" + strProgram + "\nstartmodargs=300\nprotect=1\n"));
            ASSERT_TRUE(WaitUntil([&] { return Running(strProgram); }));
            std::string strResult;
            EXPECT_EQ(1, Cmd("modremoveex", "p", "1", "1", strResult));
            EXPECT_EQ("RemoveModule ok", strResult);
            // The kill takes a moment to land (the stop's pause is not taken here); one that a
            // pass started again would run on.
            if (!WaitUntil([&] { return !Running(strProgram); })) {
                ADD_FAILURE() << "still running after \"RemoveModule ok\"";
                break;
            }
        }
    }
    EXPECT_FALSE(Running(strProgram));
}

// A protected module that "modinstex" and "modinst" start right after unpacking it, while a
// protection pass runs all the time, must run once, not once for each of them.
TEST_F(ModCmdTest, StartAfterInstallRacingProtectionPassesStartsOneProcess)
{
    const std::string strProgram = Name("twice");
    SleeperPackage("p.zip", strProgram, "protect=1\n");
    CPassesRunning passes;
    for (int nRound = 0; nRound < 20; ++nRound) {
        SCOPED_TRACE(nRound);
        std::string strResult;
        if (nRound % 2 == 0) {
            ASSERT_EQ(1, Cmd("modinstex", "p", "1", "2", strResult)) << strResult;
        } else {
            ASSERT_EQ(1, Cmd("modinst", "p", "2", "2", strResult)) << strResult;
        }
        ASSERT_TRUE(WaitUntil([&] { return Running(strProgram); }));
        // A second start comes from a pass that was running when the command returned, and
        // has returned (with its program running) by the time that pass ends.
        passes.WaitForTheRunningPass();
        const size_t nProcesses = orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0).size();
        EXPECT_TRUE(Cmd("modremoveex", "p", "1", "1", strResult) == 1 && Gone(strProgram));
        if (nProcesses != 1) {
            ADD_FAILURE() << nProcesses << " processes after one install";
            break;
        }
    }
}

}  // namespace
