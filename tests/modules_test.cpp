// The sub-module registry, running, stopping and protection, on a fresh agent directory per
// test with real programs (copies of sleep, small scripts) started and killed for real.
#include "modules/Modules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "host/orv/FileUtil.h"
#include "host/orv/Process.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"
#include "util/TextUtil.h"

namespace {

using hostagent::test::CLogCapture;
using hostagent::test::CSleepRecorder;

using testutil::Running;
using testutil::WaitUntil;

// <tmp>/agent is the agent directory, <tmp>/agent/core/bin the application directory.
class ModulesTest : public ::testing::Test {
protected:
    // CModules is given just the application directory. The tests expect modules two levels above
    // it, so <agent>/core/bin makes <agent> the parent that Dir() builds on. This also makes
    // "core" one of the agent's child directories, which counts in tests that look at the
    // directory scan.
    void SetUp() override
    {
        m_strAgent = m_tmp.Sub("agent");
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(m_strAgent + "/core/bin"));
        hostagent::Settings().strAppDir = m_strAgent + "/core/bin";
    }

    // gtest also calls this after a failed ASSERT in the test body. The sleep copies run for 300
    // s, so without the kills a failed test would leave them behind. The results are ignored
    // because many of the names have no process left by then.
    void TearDown() override
    {
        for (const std::string& strName : m_vecNames) {
            orv::GetProcessUtil()->KillProcByName(strName, false);
        }
        // The settings are shared by the whole test program, so the path must not reach the next
        // test.
        hostagent::Settings().strAppDir.clear();
    }

    // A process name of this test alone (parallel test programs run at the same time) that
    // fits the kernel's 15 bytes; killed at the end of the test.
    std::string Name(const std::string& strTag)
    {
        // Of the 15 bytes, "t" takes one and a Linux process id at most seven digits, which leaves
        // seven for the tag: with id 4194304 the tag "nokill" gives "t4194304nokill", 14 bytes. A
        // longer tag could be cut in the process table, and lookups by the full name would then
        // miss the process.
        std::string strName = "t" + std::to_string(getpid()) + strTag;
        m_vecNames.push_back(strName);
        return strName;
    }

    std::string Dir(const std::string& strModule) const { return m_strAgent + "/" + strModule; }

    // A failed ASSERT in this and the other helpers returns from the helper alone; the test is
    // marked failed but its body goes on.
    void Module(const std::string& strModule, const std::string& strIni)
    {
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir(strModule)));
        ASSERT_TRUE(testutil::WriteFile(Dir(strModule) + "/drovi_config.ini", strIni));
    }

    // A copy of sleep under the module's program name: one process, whose name is that name.
    void Sleeper(const std::string& strModule, const std::string& strProgram)
    {
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir(strModule)));
        // cp carries over the execute permission, so the copy can be started at once. The path is
        // quoted because module names may hold characters that the shell would act on.
        ASSERT_EQ(0, testutil::Shell("cp /bin/sleep " + ShellQuote(Dir(strModule) + "/" + strProgram)));
    }

    // The kernel names a script's process after the script file and not after sh, so Running()
    // finds it under strProgram. Inside the script $0 is the path it was started by, which is how
    // the tests get marker files beside the program. A strProgram with a subdirectory needs that
    // directory made first.
    void Script(const std::string& strModule, const std::string& strProgram, const std::string& strBody)
    {
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir(strModule)));
        ASSERT_TRUE(testutil::WriteFile(Dir(strModule) + "/" + strProgram, "#!/bin/sh\n" + strBody, 0755));
    }

    // A protected module running a sleep copy for 300 s.
    void ProtectedSleeper(const std::string& strModule, const std::string& strProgram,
                          const std::string& strProtect = "1")
    {
        // strProtect goes into the file as it stands, so a test can also try values such as "0" or
        // "true". The argument 300 is the same one that StartSleeper passes.
        Module(strModule, "[runclient]\nstartmodname=" + strProgram + "\nstartmodargs=300\nprotect=" + strProtect +
                              "\n");
        Sleeper(strModule, strProgram);
    }

    // Starts the program directly and not through CModules, so that a test has a running module
    // without relying on the code it checks. On return the name can be seen in the process table.
    void StartSleeper(const std::string& strModule, const std::string& strProgram)
    {
        ASSERT_TRUE(orv::StartProcessUtil::StartProcess(Dir(strModule) + "/" + strProgram, "", {"300"}, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return Running(strProgram); }));
    }

    testutil::CTempDir m_tmp;
    std::string m_strAgent;
    // Filled by Name() and emptied by nobody during a test; the newest name is at the back, which
    // the log test relies on.
    std::vector<std::string> m_vecNames;
};

// ---- Registry ----

TEST_F(ModulesTest, ReadsEveryKeyWhateverTheLetterCase)
{
    Module("alpha", "[RunClient]\nStartModName=prog\nSTARTMODARGS=a b\nStopAppList=x|y\nstopArgs=--stop\n"
                    "Version=1.2.3\nPROTECT=1\nModType=ret\nbackupprotect=7\n");

    _stSubModuleInfo info;
    ASSERT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("alpha"), info));
    EXPECT_EQ("alpha", info.strName);
    EXPECT_EQ("prog", info.strStartModName);
    EXPECT_EQ("a b", info.strStartModArgs);
    EXPECT_EQ("x|y", info.strStopAppList);
    EXPECT_EQ("--stop", info.strStopArgs);
    EXPECT_EQ("1.2.3", info.strVersion);
    EXPECT_EQ("1", info.strProtect);
    EXPECT_EQ("ret", info.strModType);
    EXPECT_EQ(Dir("alpha"), info.strDirPath);
    EXPECT_EQ(0, info.nRunState);

    EXPECT_EQ(Dir("alpha") + "/prog", CModules::GetModuleExePath(testutil::ModulePaths("alpha")));
    EXPECT_EQ("ret", CModules::GetModuleExeType(testutil::ModulePaths("alpha")));
    EXPECT_TRUE(CModules::IsModuleExist(testutil::ModulePaths("alpha")));
    EXPECT_EQ(Dir("alpha") + "/drovi_config.ini", testutil::ModulePaths("alpha").strConfig);
}

TEST_F(ModulesTest, RunStateFollowsTheProcessTable)
{
    const std::string strProgram = Name("run");
    ProtectedSleeper("beta", strProgram);

    _stSubModuleInfo info;
    ASSERT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("beta"), info));
    EXPECT_EQ(0, info.nRunState);
    EXPECT_FALSE(CModules::IsModuleRunning(testutil::ModulePaths("beta")));

    StartSleeper("beta", strProgram);
    ASSERT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("beta"), info));
    EXPECT_EQ(1, info.nRunState);
    EXPECT_TRUE(CModules::IsModuleRunning(testutil::ModulePaths("beta")));

    ASSERT_TRUE(orv::GetProcessUtil()->KillProcByName(strProgram, false));
    ASSERT_TRUE(WaitUntil([&] { return !Running(strProgram); }));
    ASSERT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("beta"), info));
    EXPECT_EQ(0, info.nRunState);
}

TEST_F(ModulesTest, EmptyStartModNameLeavesTheRunStateAsItWas)
{
    Module("gamma", "[runclient]\nversion=1\n");
    _stSubModuleInfo fresh;
    ASSERT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("gamma"), fresh));
    EXPECT_EQ(0, fresh.nRunState);
    EXPECT_FALSE(CModules::IsModuleRunning(testutil::ModulePaths("gamma")));

    _stSubModuleInfo used;
    used.nRunState = 1;
    ASSERT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("gamma"), used));
    EXPECT_EQ(1, used.nRunState);
}

TEST_F(ModulesTest, ConfigWithoutRunclientSectionCountsAsInstalled)
{
    Module("delta", "[other]\nstartmodname=prog\n");
    EXPECT_TRUE(CModules::IsModuleExist(testutil::ModulePaths("delta")));
    EXPECT_EQ(Dir("delta") + "/", CModules::GetModuleExePath(testutil::ModulePaths("delta")));
    EXPECT_EQ("", CModules::GetModuleExeType(testutil::ModulePaths("delta")));
    EXPECT_FALSE(CModules::IsModuleRunning(testutil::ModulePaths("delta")));
}

TEST_F(ModulesTest, NameWithoutDirectory)
{
    CLogCapture log;
    _stSubModuleInfo info;
    info.strName = "kept";
    EXPECT_FALSE(CModules::GetModuleInfo(testutil::ModulePaths("nosuch"), info));
    EXPECT_EQ("kept", info.strName);
    EXPECT_TRUE(log.Contains(4, "DirLocalFile exists Fail"));
    EXPECT_EQ("", CModules::GetModuleExePath(testutil::ModulePaths("nosuch")));
    EXPECT_EQ("", CModules::GetModuleExeType(testutil::ModulePaths("nosuch")));
    EXPECT_FALSE(CModules::IsModuleExist(testutil::ModulePaths("nosuch")));
}

TEST_F(ModulesTest, DirectoryWithoutConfigIsNoModule)
{
    ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir("plain")));
    {
        CLogCapture log;
        _stSubModuleInfo info;
        EXPECT_FALSE(CModules::GetModuleInfo(testutil::ModulePaths("plain"), info));
        EXPECT_TRUE(log.Lines().empty());
    }
    CLogCapture log;
    EXPECT_FALSE(CModules::IsModuleRunning(testutil::ModulePaths("plain")));
    EXPECT_TRUE(log.Contains(2, "load ini file error:" + Dir("plain") + "/drovi_config.ini"));
    EXPECT_EQ(0u, CModules::GetSubModuleInfoMap().count("plain"));
}

TEST_F(ModulesTest, MapHoldsTheReadableModulesByName)
{
    // The modules are written out of alphabetical order, so the expected list also shows that the
    // map sorts by name. The directory without configuration and the plain file must both be left
    // out.
    Module("zeta", "[runclient]\nversion=3\n");
    Module("eta", "[runclient]\nversion=1\n");
    Module("theta", "[runclient]\nversion=2\n");
    ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir("noconf")));
    ASSERT_TRUE(testutil::WriteFile(Dir("file.txt"), "not a module"));

    CSleepRecorder sleeps;
    std::map<std::string, _stSubModuleInfo> mapInfo = CModules::GetSubModuleInfoMap();
    std::vector<std::string> vecNames;
    for (const auto& entry : mapInfo) {
        vecNames.push_back(entry.first);
        EXPECT_EQ(entry.first, entry.second.strName);
    }
    EXPECT_EQ((std::vector<std::string>{"eta", "theta", "zeta"}), vecNames);
    EXPECT_EQ("2", mapInfo["theta"].strVersion);
    // One 1 ms pause per child directory, module or not: core, eta, noconf, theta, zeta.
    EXPECT_EQ(std::vector<unsigned int>(5, 1), sleeps.Pauses());
}

// Files that are no sensible configuration are still read as the format allows, never crash,
// and a protected module among them is kept running.
TEST_F(ModulesTest, OddConfigFilesAreReadWithoutHarm)
{
    std::string strBinary;
    for (int i = 0; i < 4096; ++i) {
        strBinary += static_cast<char>((i * 7 + 1) % 256);
    }
    Module("empty", "");
    Module("binary", strBinary);
    Module("nosection", "startmodname=prog\nprotect=1\n");
    std::string strHuge;
    strHuge.reserve(10 * 1024 * 1024 + 100);
    while (strHuge.size() < 10 * 1024 * 1024) {
        strHuge += "; filler line of a large configuration file\n";
    }
    const std::string strProgram = Name("huge");
    strHuge += "[runclient]\nstartmodname=" + strProgram + "\nstartmodargs=300\nprotect=1\n";
    Module("huge", strHuge);
    Sleeper("huge", strProgram);

    for (const char* pszName : {"empty", "binary", "nosection", "huge"}) {
        SCOPED_TRACE(pszName);
        _stSubModuleInfo info;
        EXPECT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths(pszName), info));
        EXPECT_TRUE(CModules::IsModuleExist(testutil::ModulePaths(pszName)));
        EXPECT_EQ(pszName == std::string("huge") ? strProgram : "", info.strStartModName);
    }
    CModules::KeepModuleRunning();
    EXPECT_TRUE(WaitUntil([&] { return Running(strProgram); }));
}

// Which lines are plain texts and which carry "Modules" and the line as their source, as the
// log file shows them.
TEST_F(ModulesTest, LogLinesTakeThePlainOrTheFormattedForm)
{
    Module("killfail", "[runclient]\nstartmodname=" + Name("nokill") + "\n");
    ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir("empty")));
    const std::string strLog = m_tmp.Sub("host.log");
    hostagent::Settings().strLogFile = strLog;
    ASSERT_TRUE(hostagent::ReopenLog());
    {
        CSleepRecorder sleeps;
        _stSubModuleInfo info;
        std::string strOut;
        CModules::GetModuleInfo(testutil::ModulePaths("nosuch"), info);
        CModules::SetProtectModule(testutil::ModulePaths("nosuch"), PROTECT_ON);
        CModules::RunModule(testutil::ModulePaths("nosuch"), "", strOut);
        CModules::IsModuleRunning(testutil::ModulePaths("nosuch"));
        CModules::RunModule(testutil::ModulePaths("empty"), "", strOut);
        CModules::StopModule(testutil::ModulePaths("killfail"));
    }
    hostagent::FlushLog();
    hostagent::Settings().strLogFile.clear();
    ASSERT_TRUE(hostagent::ReopenLog());

    // What follows the time in each line.
    std::vector<std::string> vecLines;
    std::istringstream in(testutil::ReadFile(strLog));
    for (std::string strLine; std::getline(in, strLine);) {
        const size_t nLevel = strLine.find(" [");
        ASSERT_NE(std::string::npos, nLevel) << strLine;
        std::string strRest = strLine.substr(nLevel + 1);
        // The source line number is the code's own business.
        const size_t nColon = strRest.find("Modules:");
        if (nColon != std::string::npos) {
            const size_t nDigits = strRest.find(' ', nColon);
            strRest.replace(nColon + 8, nDigits - nColon - 8, "N");
        }
        vecLines.push_back(strRest);
    }
    EXPECT_EQ((std::vector<std::string>{
                  "[4] DirLocalFile exists Fail",
                  "[4] DirLocalFile exists Fail",
                  "[2] Modules:N DirLocalFile exists Fail : nosuch",
                  "[2] Modules:N load ini file error:" + Dir("nosuch") + "/drovi_config.ini",
                  "[4] Modules:N chmod:[" + Dir("empty") + "/empty] failed E[2]",
                  "[2] Modules:N KillProcByName Fail : " + m_vecNames.back(),
              }),
              vecLines);
}

// ---- Running ----

TEST_F(ModulesTest, RunModuleStartsTheProgramInItsDirectoryWithItsArguments)
{
    const std::string strProgram = Name("args");
    Module("mod", "[runclient]\nstartmodname=" + strProgram + "\nstartmodargs=one two\n");
    Script("mod", strProgram, "pwd > \"$0.cwd\"\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
    const std::string strMarker = Dir("mod") + "/" + strProgram + ".args";

    std::string strOut = "untouched";
    ASSERT_TRUE(CModules::RunModule(testutil::ModulePaths("mod"), "", strOut));
    ASSERT_TRUE(WaitUntil([&] { return testutil::Exists(strMarker); }));
    EXPECT_EQ("one\ntwo\n", testutil::ReadFile(strMarker));
    EXPECT_EQ(Dir("mod") + "\n", testutil::ReadFile(Dir("mod") + "/" + strProgram + ".cwd"));
    EXPECT_EQ("untouched", strOut);

    struct stat st;
    ASSERT_EQ(0, stat((Dir("mod") + "/" + strProgram).c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    ASSERT_EQ(0, unlink(strMarker.c_str()));
    ASSERT_TRUE(WaitUntil([&] { return !Running(strProgram); }));
    ASSERT_TRUE(CModules::RunModule(testutil::ModulePaths("mod"), "x  y", strOut));
    ASSERT_TRUE(WaitUntil([&] { return testutil::Exists(strMarker); }));
    EXPECT_EQ("x\n\ny\n", testutil::ReadFile(strMarker));
}

TEST_F(ModulesTest, RunModuleLeavesARunningModuleAlone)
{
    const std::string strProgram = Name("alive");
    ProtectedSleeper("mod", strProgram);
    StartSleeper("mod", strProgram);

    CLogCapture log;
    std::string strOut = "untouched";
    EXPECT_TRUE(CModules::RunModule(testutil::ModulePaths("mod"), "", strOut));
    EXPECT_EQ("untouched", strOut);
    EXPECT_TRUE(log.Contains(4, "Local Process alive : " + strProgram));
    EXPECT_EQ(1u, orv::GetProcessUtil()->GetPidsByName(strProgram, 10, 0).size());
}

TEST_F(ModulesTest, RunModuleFailures)
{
    Module("noprog", "[runclient]\nversion=1\n");
    Module("missing", "[runclient]\nstartmodname=absent\n");
    Module("badexe", "[runclient]\nstartmodname=garbage\n");
    ASSERT_TRUE(testutil::WriteFile(Dir("badexe") + "/garbage", std::string("\x01\x02\x03 not a program"), 0755));
    std::string strOut;
    {
        CLogCapture log;
        EXPECT_FALSE(CModules::RunModule(testutil::ModulePaths("noprog"), "", strOut));
        EXPECT_TRUE(log.Lines().empty());
    }
    {
        CLogCapture log;
        EXPECT_FALSE(CModules::RunModule(testutil::ModulePaths("nosuch"), "", strOut));
        EXPECT_TRUE(log.Contains(2, "DirLocalFile exists Fail : nosuch"));
    }
    {
        CLogCapture log;
        EXPECT_FALSE(CModules::RunModule(testutil::ModulePaths("missing"), "", strOut));
        EXPECT_TRUE(log.Contains(2, "IsFile Fail : " + Dir("missing") + "/absent"));
    }
    {
        CLogCapture log;
        EXPECT_FALSE(CModules::RunModule(testutil::ModulePaths("badexe"), "", strOut));
        EXPECT_TRUE(log.Contains(2, "Start Process Fail : " + Dir("badexe") + "/garbage"));
    }
    EXPECT_EQ("", strOut);
}

TEST_F(ModulesTest, RetModuleOutputReplacesOnlyWhenNotEmpty)
{
    Module("talk", "[runclient]\nstartmodname=talk\nmodtype=ret\nstartmodargs=a b\n");
    Script("talk", "talk", "echo \"said $1$2\"\n");
    Module("quiet", "[runclient]\nstartmodname=quiet\nmodtype=ret\n");
    Script("quiet", "quiet", "exit 3\n");

    std::string strOut = "before";
    EXPECT_TRUE(CModules::RunModule(testutil::ModulePaths("talk"), "", strOut));
    EXPECT_EQ("said ab\n", strOut);
    EXPECT_TRUE(CModules::RunModule(testutil::ModulePaths("quiet"), "", strOut));
    EXPECT_EQ("said ab\n", strOut);
    // A program without a "#!" line runs as a shell would run it.
    Module("plain", "[runclient]\nstartmodname=plain\nmodtype=ret\nstartmodargs=x y\n");
    ASSERT_TRUE(testutil::WriteFile(Dir("plain") + "/plain", "echo \"plain $2 $(basename \"$0\")\"\n", 0755));
    EXPECT_TRUE(CModules::RunModule(testutil::ModulePaths("plain"), "", strOut));
    EXPECT_EQ("plain y plain\n", strOut);
}

TEST_F(ModulesTest, ModuleWithoutConfigRunsTheProgramNamedLikeIt)
{
    Script("bare", "bare", "touch \"$0.ran\"\n");
    ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir("empty")));

    std::string strOut = "untouched";
    EXPECT_TRUE(CModules::RunModule(testutil::ModulePaths("bare"), "", strOut));
    EXPECT_TRUE(testutil::Exists(Dir("bare") + "/bare.ran"));
    EXPECT_EQ("untouched", strOut);

    CLogCapture log;
    EXPECT_FALSE(CModules::RunModule(testutil::ModulePaths("empty"), "", strOut));
    EXPECT_TRUE(log.Contains(4, "chmod:[" + Dir("empty") + "/empty] failed E[2]"));
}

// Without configuration the program is named like the module; a name that is no file name
// would point the mode change at the agent directory or one above it.
TEST_F(ModulesTest, ModuleNameThatIsNoFileNameChangesNoDirectory)
{
    // Two more levels above the agent directory, so that nothing outside this test's own
    // directory could be touched.
    const std::string strAgent = m_tmp.Sub("a/b/agent");
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(strAgent + "/core/bin"));
    hostagent::Settings().strAppDir = strAgent + "/core/bin";
    const std::vector<std::string> vecDirs = {m_tmp.Sub("a"), m_tmp.Sub("a/b"), strAgent};
    for (const std::string& strDir : vecDirs) {
        ASSERT_EQ(0, chmod(strDir.c_str(), 0755));
    }
    for (const char* pszName : {"", ".", ".."}) {
        SCOPED_TRACE(pszName);
        CLogCapture log;
        _stModulePaths paths;
        EXPECT_FALSE(CModules::PathsOf(pszName, paths));
        EXPECT_TRUE(log.Contains(2, std::string("module name is not a file name : ") + pszName));
    }
    for (const std::string& strDir : vecDirs) {
        struct stat st;
        ASSERT_EQ(0, stat(strDir.c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 07777) << strDir;
    }
}

// Every run of a module's program (the start, a "ret" run, the run that asks it to stop, the
// run of a module without configuration, a restart by the protection pass) runs only what no
// other user may change: with a module directory, a program, a directory on the way to the
// program or the configuration that `nobody` owns, nothing runs, and the refusal names the
// component.
TEST_F(ModulesTest, EveryRunOfAModuleProgramRunsOnlyWhatNoOtherUserMayChange)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "handing a directory to nobody needs root";
    }
    enum _enRun { RUN_START, RUN_STOP, RUN_PASS };
    struct _stCase {
        std::string strModule;
        std::string strIni;    // empty: no configuration, the program is named like the module
        std::string strOwned;  // below the module directory ("" for itself, ".." for the agent
                               // directory: one put in the place of the one the start checked)
        _enRun enRun;
    };
    const std::string strProgram = Name("own");
    const std::string strStart = "[runclient]\nstartmodname=" + strProgram + "\nstartmodargs=300\n";
    const std::vector<_stCase> vecCases = {
        {"startdir", strStart, "", RUN_START},
        {"agentdir", strStart, "..", RUN_START},
        {"startprog", strStart, strProgram, RUN_START},
        {"retdir", strStart + "modtype=ret\n", "", RUN_START},
        {"retsub", "[runclient]\nstartmodname=l\nmodtype=ret\n", "sub", RUN_START},
        {"stopprog", strStart + "stopargs=stop\n", strProgram, RUN_STOP},
        {"bare", "", "bare", RUN_START},
        {"passcfg", "", "nb", RUN_PASS},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strModule);
        const std::string strMarker = m_tmp.Sub("ran." + c.strModule);
        const std::string strBody = "touch " + ShellQuote(strMarker) + "\nexec sleep 300\n";
        if (c.strModule == "retsub") {
            // A link of root's to a program of root's, in a directory on the way that nobody owns.
            Module(c.strModule, c.strIni);
            ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir(c.strModule) + "/sub"));
            Script(c.strModule, "sub/p", strBody);
            ASSERT_EQ(0, symlink("sub/p", (Dir(c.strModule) + "/l").c_str()));
        } else if (c.strModule == "passcfg") {
            // The configuration is a link of root's to a file in a directory nobody owns, which
            // asks for a protected start of a program of root's.
            Script(c.strModule, strProgram, strBody);
            ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir(c.strModule) + "/nb"));
            ASSERT_TRUE(testutil::WriteFile(Dir(c.strModule) + "/nb/cfg", strStart + "protect=1\n"));
            ASSERT_EQ(0, symlink("nb/cfg", (Dir(c.strModule) + "/drovi_config.ini").c_str()));
        } else {
            if (!c.strIni.empty()) {
                Module(c.strModule, c.strIni);
            }
            Script(c.strModule, c.strIni.empty() ? c.strModule : strProgram, strBody);
        }
        const std::string strOwned = c.strOwned.empty()    ? Dir(c.strModule)
                                     : c.strOwned == ".." ? m_strAgent
                                                          : Dir(c.strModule) + "/" + c.strOwned;
        ASSERT_EQ(0, chown(strOwned.c_str(), 65534, 65534));
        CLogCapture log;
        CSleepRecorder sleeps;
        std::string strOut;
        switch (c.enRun) {
        case RUN_START:
            EXPECT_FALSE(CModules::RunModule(testutil::ModulePaths(c.strModule), "", strOut));
            break;
        case RUN_STOP:
            CModules::StopModule(testutil::ModulePaths(c.strModule));
            EXPECT_EQ(std::vector<unsigned int>{300}, sleeps.Pauses()) << "no pause after a stop run";
            break;
        case RUN_PASS:
            CModules::KeepModuleRunning();
            break;
        }
        bool bNamed = false;
        for (const CLogCapture::_stLine& line : log.Lines()) {
            bNamed = bNamed || (line.nLevel == 2 && line.strText.find(strOwned + " is owned by uid 65534") != std::string::npos);
        }
        EXPECT_TRUE(bNamed);
        EXPECT_FALSE(testutil::Exists(strMarker));
        EXPECT_FALSE(Running(strProgram));
        ASSERT_EQ(0, chown(strOwned.c_str(), 0, 0));
    }
}

// What runs is what was checked, while another copy of the module directory is swapped in
// and out of its place as fast as it goes: one whose program nobody owns never runs, not
// even when the copy was checked a moment before the swap.
TEST_F(ModulesTest, AModuleDirectorySwappedDuringItsRunsNeverRunsTheUncheckedCopy)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a program that nobody owns needs root";
    }
    const std::string strIni = "[runclient]\nstartmodname=p\nmodtype=ret\n";
    const std::string strMarker = m_tmp.Sub("ran.evil");
    Module("race", strIni);
    Script("race", "p", "echo good\n");
    Module("race.evil", strIni);
    Script("race.evil", "p", "echo evil; touch " + ShellQuote(strMarker) + "\n");
    ASSERT_EQ(0, chown((Dir("race.evil") + "/p").c_str(), 65534, 65534));

    std::atomic<bool> bStop{false};
    std::atomic<int> nSwaps{0};
    std::thread renamer([&] {
        while (!bStop) {
            if (renameat2(AT_FDCWD, Dir("race").c_str(), AT_FDCWD, Dir("race.evil").c_str(), RENAME_EXCHANGE) == 0) {
                ++nSwaps;
            }
        }
    });
    int nGood = 0;
    int nRefused = 0;
    for (int i = 0; i < 300; ++i) {
        CLogCapture log;
        std::string strOut;
        const bool bRan = CModules::RunModule(testutil::ModulePaths("race"), "", strOut);
        if (bRan && strOut == "good\n") {
            ++nGood;
        } else {
            ++nRefused;
            EXPECT_FALSE(bRan && !strOut.empty()) << strOut;
        }
    }
    bStop = true;
    renamer.join();
    EXPECT_FALSE(testutil::Exists(strMarker));
    EXPECT_GT(nSwaps, 0);
    EXPECT_GT(nGood, 0);
    EXPECT_GT(nRefused, 0);
}

// Module and program names reach the shell as one quoted word: nothing in them is run.
TEST_F(ModulesTest, NamesWithShellSyntaxAreRunLiterally)
{
    char szOld[4096];
    ASSERT_NE(nullptr, getcwd(szOld, sizeof(szOld)));
    ASSERT_EQ(0, chdir(m_tmp.Path().c_str()));

    Script("a;touch x", "a;touch x", "touch \"$0.ran\"\n");
    Module("$(touch y)", "[runclient]\nstartmodname=b;touch z\nmodtype=ret\nstopargs=stop now\n");
    Script("$(touch y)", "b;touch z", "echo \"ok $*\"; echo \"$*\" > \"$0.last\"\n");

    std::string strOut;
    EXPECT_TRUE(CModules::RunModule(testutil::ModulePaths("a;touch x"), "", strOut));
    EXPECT_TRUE(testutil::Exists(Dir("a;touch x") + "/a;touch x.ran"));
    EXPECT_TRUE(CModules::RunModule(testutil::ModulePaths("$(touch y)"), "", strOut));
    EXPECT_EQ("ok \n", strOut);

    CSleepRecorder sleeps;
    EXPECT_TRUE(CModules::StopModule(testutil::ModulePaths("$(touch y)")));
    EXPECT_EQ("stop now\n", testutil::ReadFile(Dir("$(touch y)") + "/b;touch z.last"));

    for (const char* pszStray : {"x", "y", "z"}) {
        EXPECT_FALSE(testutil::Exists(m_tmp.Sub(pszStray))) << pszStray;
        EXPECT_FALSE(testutil::Exists(m_strAgent + "/" + pszStray)) << pszStray;
    }
    ASSERT_EQ(0, chdir(szOld));
}

// A "startmodname" that is not a file of the module directory itself is never run, neither
// to start the module, nor by the protection pass, nor to ask it to stop.
TEST_F(ModulesTest, StartModNameOutsideTheModuleDirectoryIsNotRun)
{
    const std::string strAbs = m_tmp.Sub("abs");
    ASSERT_TRUE(testutil::WriteFile(strAbs, "#!/bin/sh\ntouch \"$0.ran\"\n", 0755));
    Script("", "victim", "touch \"$0.ran\"\n");

    const std::vector<std::string> vecNames = {"/", ".", "..", "../victim", "sub/prog", strAbs};
    for (size_t i = 0; i < vecNames.size(); ++i) {
        const std::string strModule = "m" + std::to_string(i);
        SCOPED_TRACE(vecNames[i]);
        Module(strModule, "[runclient]\nstartmodname=" + vecNames[i] + "\nprotect=1\nstopargs=stop\n");
        if (vecNames[i] == "sub/prog") {
            ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir(strModule) + "/sub"));
            Script(strModule, "sub/prog", "touch \"$0.ran\"\n");
        }
        CLogCapture log;
        std::string strOut;
        EXPECT_FALSE(CModules::RunModule(testutil::ModulePaths(strModule), "", strOut));
        EXPECT_TRUE(log.Contains(2, "startmodname is not a file of the module directory : " + vecNames[i]));
        CSleepRecorder sleeps;
        EXPECT_TRUE(CModules::StopModule(testutil::ModulePaths(strModule)));
        EXPECT_EQ(std::vector<unsigned int>{300}, sleeps.Pauses());
    }
    CModules::KeepModuleRunning();

    EXPECT_FALSE(testutil::Exists(strAbs + ".ran"));
    EXPECT_FALSE(testutil::Exists(m_strAgent + "/victim.ran"));
    for (size_t i = 0; i < vecNames.size(); ++i) {
        EXPECT_FALSE(testutil::Exists(Dir("m" + std::to_string(i)) + "/sub/prog.ran"));
    }
}

// A "startmodname" (or, without configuration, the program named like the module) that is a
// link in the module directory leading to another module's program, or anywhere outside, is
// neither run nor chmod-ed; one leading to a file of the module's own runs.
TEST_F(ModulesTest, ProgramLinksLeadingOutOfTheModuleDirectoryAreNotRun)
{
    Script("victim", "prog", "touch \"$0.ran\"\n");
    ASSERT_EQ(0, chmod((Dir("victim") + "/prog").c_str(), 0755));
    struct _stCase {
        std::string strModule;
        std::string strIni;     // empty: no configuration, the program is named like the module
        std::string strProgram;
        std::string strTarget;  // the link's text
        bool bRuns;
    };
    const std::vector<_stCase> vecCases = {
        {"other", "x", "l", "../victim/prog", false},
        {"abs", "x", "l", Dir("victim") + "/prog", false},
        {"updown", "x", "l", "sub/../../victim/prog", false},
        {"bare", "", "bare", "../victim/prog", false},
        {"own", "x", "l", "real/prog", true},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strModule);
        if (!c.strIni.empty()) {
            Module(c.strModule, "[runclient]\nstartmodname=" + c.strProgram + "\nprotect=1\nstopargs=stop\n");
        }
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir(c.strModule) + "/sub") && orv::CDirUtil::MakeDir(Dir(c.strModule) + "/real"));
        Script(c.strModule, "real/prog", "touch \"$0.ran\"\n");
        ASSERT_EQ(0, symlink(c.strTarget.c_str(), (Dir(c.strModule) + "/" + c.strProgram).c_str()));
        CLogCapture log;
        std::string strOut;
        EXPECT_EQ(c.bRuns, CModules::RunModule(testutil::ModulePaths(c.strModule), "", strOut));
        if (!c.bRuns) {
            EXPECT_TRUE(log.Contains(2, "program does not resolve inside the module directory : " + Dir(c.strModule) +
                                            "/" + c.strProgram));
            CSleepRecorder sleeps;
            CModules::StopModule(testutil::ModulePaths(c.strModule));
        }
    }
    CModules::KeepModuleRunning();

    EXPECT_TRUE(WaitUntil([&] { return testutil::Exists(Dir("own") + "/l.ran"); }));
    EXPECT_FALSE(testutil::Exists(Dir("victim") + "/prog.ran"));
    struct stat st;
    ASSERT_EQ(0, stat((Dir("victim") + "/prog").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "the other module's program was chmod-ed";
}

// ---- Stopping ----

TEST_F(ModulesTest, StopModuleAsksTheProgramThenKillsEveryNamedProcess)
{
    const std::string strMain = Name("main");
    const std::string strHelperA = Name("ha");
    const std::string strHelperB = Name("hb");
    Module("svc", "[runclient]\nstartmodname=" + strMain + "\nstopargs=--stop hard\nstopapplist=" + strHelperA + "|" +
                      strHelperB + "\n");
    // The main program is itself the process (a script's would be its interpreter's): the
    // probe records its arguments, those of the run that asks it to stop too.
    ASSERT_EQ(0, testutil::Shell("cp " + ShellQuote(ARGPROBE) + " " + ShellQuote(Dir("svc") + "/" + strMain)));
    const std::string strProbeOut = m_tmp.Sub("probe.out");
    setenv("TALVEX_ARGPROBE_OUT", strProbeOut.c_str(), 1);
    Sleeper("svc", strHelperA);
    Sleeper("svc", strHelperB);
    ASSERT_TRUE(orv::StartProcessUtil::StartProcess(Dir("svc") + "/" + strMain, "", {"--stay"}, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return Running(strMain); }));
    StartSleeper("svc", strHelperA);
    StartSleeper("svc", strHelperB);

    CSleepRecorder sleeps;
    CLogCapture log;
    EXPECT_TRUE(CModules::StopModule(testutil::ModulePaths("svc")));
    unsetenv("TALVEX_ARGPROBE_OUT");
    EXPECT_NE(std::string::npos, testutil::ReadFile(strProbeOut).find("]\n--stop\nhard\n"));
    EXPECT_EQ((std::vector<unsigned int>{2000, 300}), sleeps.Pauses());
    for (const std::string& strName : {strMain, strHelperA, strHelperB}) {
        EXPECT_TRUE(WaitUntil([&] { return !Running(strName); })) << strName;
    }
    EXPECT_FALSE(log.Contains(2, "KillProcByName Fail : " + strMain));
    EXPECT_FALSE(log.Contains(2, "KillProcByName Fail : " + strHelperA));
    EXPECT_FALSE(log.Contains(2, "KillProcByName Fail : " + strHelperB));
}

TEST_F(ModulesTest, StopModuleOfAConfiguredModuleSucceedsWithNothingToKill)
{
    const std::string strMain = Name("idle");
    Module("svc", "[runclient]\nstartmodname=" + strMain + "\nstopapplist=" + Name("gone") + "\n");
    CSleepRecorder sleeps;
    CLogCapture log;
    EXPECT_TRUE(CModules::StopModule(testutil::ModulePaths("svc")));
    EXPECT_TRUE(log.Contains(2, "KillProcByName Fail : " + strMain));
    EXPECT_EQ(std::vector<unsigned int>{300}, sleeps.Pauses());
    EXPECT_FALSE(CModules::StopModule(testutil::ModulePaths("nosuch")));
}

TEST_F(ModulesTest, StopModuleWithoutConfigKillsTheProcessNamedLikeTheModule)
{
    const std::string strModule = Name("bare");
    Sleeper(strModule, strModule);
    EXPECT_FALSE(CModules::StopModule(testutil::ModulePaths(strModule)));

    StartSleeper(strModule, strModule);
    EXPECT_TRUE(CModules::StopModule(testutil::ModulePaths(strModule)));
    EXPECT_TRUE(WaitUntil([&] { return !Running(strModule); }));
}

// ---- Protection ----

TEST_F(ModulesTest, PassRestartsOnlyProtectedModulesThatAreNotRunning)
{
    const std::string strDown = Name("down");
    const std::string strUp = Name("up");
    const std::string strOff = Name("off");
    const std::string strTrue = Name("true");
    const std::string strNone = Name("none");
    ProtectedSleeper("down", strDown);
    ProtectedSleeper("up", strUp);
    ProtectedSleeper("off", strOff, "0");
    // Only the text "1" switches protection on; "true" counts as off, just like "0" or a missing
    // key.
    ProtectedSleeper("true", strTrue, "true");
    Module("none", "[runclient]\nstartmodname=" + strNone + "\nstartmodargs=300\n");
    Sleeper("none", strNone);
    // Protected but without a program name, so the pass has nothing to start for it.
    Module("noname", "[runclient]\nprotect=1\n");
    StartSleeper("up", strUp);

    const std::set<pid_t> setBefore = testutil::Children();
    CModules::KeepModuleRunning();
    // A start has returned once the program runs, and the programs run on: the pass started
    // one process, the one that comes up as strDown.
    EXPECT_EQ(1u, testutil::Children(setBefore).size());
    EXPECT_TRUE(WaitUntil([&] { return Running(strDown); }));
    EXPECT_EQ(1u, orv::GetProcessUtil()->GetPidsByName(strUp, 10, 0).size());
    for (const std::string& strName : {strOff, strTrue, strNone}) {
        EXPECT_FALSE(Running(strName)) << strName;
    }
}

// A configuration file that exists but cannot be loaded ends the pass: the modules after it
// wait for a later pass.
TEST_F(ModulesTest, UnloadableConfigEndsThePass)
{
    const std::string strBefore = Name("a");
    const std::string strAfter = Name("c");
    // The leading letters put the broken module between the two good ones in name order, so one
    // has its turn before the failure and the other after it.
    ProtectedSleeper("a_first", strBefore);
    Module("b_broken", "[runclient]\nstartmodname=x\nprotect=1\n");
    ProtectedSleeper("c_last", strAfter);
    // The unprivileged user must reach the files and run the programs.
    ASSERT_EQ(0, testutil::Shell("chmod -R a+rX " + ShellQuote(m_tmp.Path()) + " && chmod 0 " +
                                 ShellQuote(Dir("b_broken") + "/drovi_config.ini")));

    CLogCapture log;
    const std::set<pid_t> setBefore = testutil::Children();
    {
        testutil::CUnprivileged nobody;
        CModules::KeepModuleRunning();
    }
    EXPECT_TRUE(log.Contains(2, "load ini file error:" + Dir("b_broken") + "/drovi_config.ini"));
    // One process started, the one that comes up as strBefore (see the test above).
    EXPECT_EQ(1u, testutil::Children(setBefore).size());
    EXPECT_TRUE(WaitUntil([&] { return Running(strBefore); }));
    EXPECT_FALSE(Running(strAfter));

    ASSERT_EQ(0, chmod((Dir("b_broken") + "/drovi_config.ini").c_str(), 0644));
    // The file of b_broken now loads, but its program x does not exist. A failed start does not
    // end the pass, only a file that cannot be loaded does, so c_last gets its turn.
    CModules::KeepModuleRunning();
    EXPECT_TRUE(WaitUntil([&] { return Running(strAfter); }));
}

// ---- Protection switch ----

TEST_F(ModulesTest, SetProtectModuleModes)
{
    Module("p", "; kept comment\n[RunClient]\nstartmodname=prog\nProtect=1\n");
    const std::string strCfg = Dir("p") + "/drovi_config.ini";
    auto Read = [&](const char* pszKey) {
        _stSubModuleInfo info;
        EXPECT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("p"), info));
        return std::string(pszKey) == "protect" ? info.strProtect : info.strStartModName;
    };

    ASSERT_TRUE(CModules::SetProtectModule(testutil::ModulePaths("p"), PROTECT_OFF));
    EXPECT_EQ("0", Read("protect"));
    ASSERT_TRUE(CModules::SetProtectModule(testutil::ModulePaths("p"), PROTECT_ON));
    EXPECT_EQ("1", Read("protect"));

    ASSERT_TRUE(CModules::SetProtectModule(testutil::ModulePaths("p"), PROTECT_BACKUP));
    EXPECT_EQ("", Read("protect"));
    EXPECT_NE(std::string::npos, testutil::ReadFile(strCfg).find("backupprotect = 1"));
    ASSERT_TRUE(CModules::SetProtectModule(testutil::ModulePaths("p"), PROTECT_RESTORE));
    EXPECT_EQ("1", Read("protect"));
    EXPECT_EQ("prog", Read("startmodname"));
    // Another value changes nothing (and is a value of the type: UBSan checks it).
    ASSERT_TRUE(CModules::SetProtectModule(testutil::ModulePaths("p"), static_cast<_enProtectMode>(7)));
    EXPECT_EQ("1", Read("protect"));
    const std::string strText = testutil::ReadFile(strCfg);
    EXPECT_EQ(std::string::npos, strText.find("backupprotect"));
    EXPECT_NE(std::string::npos, strText.find("; kept comment"));
    EXPECT_NE('\xEF', strText[0]);

    // Nothing to back up: the file is written again with the same settings.
    Module("q", "[runclient]\nstartmodname=prog\n");
    ASSERT_TRUE(CModules::SetProtectModule(testutil::ModulePaths("q"), PROTECT_BACKUP));
    _stSubModuleInfo info;
    ASSERT_TRUE(CModules::GetModuleInfo(testutil::ModulePaths("q"), info));
    EXPECT_EQ("prog", info.strStartModName);
    EXPECT_EQ("", info.strProtect);
    EXPECT_EQ(std::string::npos, testutil::ReadFile(Dir("q") + "/drovi_config.ini").find("backupprotect"));
}

TEST_F(ModulesTest, SetProtectModuleReplacesTheFileWholeKeepingItsMode)
{
    Module("p", "[runclient]\nstartmodname=prog\nprotect=0\n");
    const std::string strCfg = Dir("p") + "/drovi_config.ini";
    ASSERT_EQ(0, chmod(strCfg.c_str(), 0640));
    ASSERT_EQ(0, chown(strCfg.c_str(), geteuid(), getegid()));
    struct stat stBefore;
    ASSERT_EQ(0, stat(strCfg.c_str(), &stBefore));

    ASSERT_TRUE(CModules::SetProtectModule(testutil::ModulePaths("p"), PROTECT_ON));
    struct stat stAfter;
    ASSERT_EQ(0, stat(strCfg.c_str(), &stAfter));
    EXPECT_NE(stBefore.st_ino, stAfter.st_ino);  // a new file took the old one's place
    EXPECT_EQ(0640u, stAfter.st_mode & 07777);
    EXPECT_EQ(stBefore.st_uid, stAfter.st_uid);
    EXPECT_EQ(stBefore.st_gid, stAfter.st_gid);
    // Nothing is left beside it.
    EXPECT_EQ((std::vector<std::string>{strCfg}), orv::CDirUtil::GetChildFilePath(Dir("p")));
}

// The switch rewrites the file as root: never through a link (to a file of root's elsewhere,
// through two links here), and never in a module directory that another user owns. What was
// there stays as it was, and the refusal says why.
TEST_F(ModulesTest, SetProtectModuleRewritesOnlyARegularFileOfACheckedDirectory)
{
    const std::string strIni = "[runclient]\nstartmodname=prog\nprotect=0\n";
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(m_tmp.Sub("store")));
    const std::string strTarget = m_tmp.Sub("store") + "/p.ini";
    ASSERT_TRUE(testutil::WriteFile(strTarget, strIni));
    ASSERT_EQ(0, symlink(strTarget.c_str(), m_tmp.Sub("p.ini").c_str()));
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Dir("link")));
    ASSERT_EQ(0, symlink("../../p.ini", (Dir("link") + "/drovi_config.ini").c_str()));
    Module("users", strIni);
    const bool bRoot = geteuid() == 0;
    if (bRoot) {
        ASSERT_EQ(0, chown(Dir("users").c_str(), 65534, 65534));
    }
    struct _stCase {
        std::string strModule;
        std::string strFile;  // what must stay as it was
        std::string strWhy;
    };
    std::vector<_stCase> vecCases = {
        {"link", strTarget, Dir("link") + "/drovi_config.ini"},
    };
    if (bRoot) {
        vecCases.push_back({"users", Dir("users") + "/drovi_config.ini", Dir("users") + " is owned by uid 65534"});
    }
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strModule);
        CLogCapture log;
        EXPECT_FALSE(CModules::SetProtectModule(testutil::ModulePaths(c.strModule), PROTECT_ON));
        EXPECT_EQ(strIni, testutil::ReadFile(c.strFile));
        bool bNamed = false;
        for (const CLogCapture::_stLine& line : log.Lines()) {
            bNamed = bNamed || (line.nLevel == 2 && line.strText.find(c.strWhy) != std::string::npos);
        }
        EXPECT_TRUE(bNamed) << c.strWhy;
    }
    struct stat st;
    ASSERT_EQ(0, lstat((Dir("link") + "/drovi_config.ini").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ((std::vector<std::string>{strTarget}), orv::CDirUtil::GetChildFilePath(m_tmp.Sub("store")));
    EXPECT_EQ((std::vector<std::string>{Dir("users") + "/drovi_config.ini"}), orv::CDirUtil::GetChildFilePath(Dir("users")));

    // ReplaceFile itself still replaces a link's target, and a link that leads nowhere is
    // neither followed nor turned into a file.
    ASSERT_TRUE(orv::CFileUtil::ReplaceFile(Dir("link") + "/drovi_config.ini", "[runclient]\n"));
    EXPECT_EQ("[runclient]\n", testutil::ReadFile(strTarget));
    ASSERT_EQ(0, unlink(strTarget.c_str()));
    EXPECT_FALSE(orv::CFileUtil::ReplaceFile(Dir("link") + "/drovi_config.ini", "[runclient]\n"));
    ASSERT_EQ(0, lstat((Dir("link") + "/drovi_config.ini").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(testutil::Exists(strTarget));
}

TEST_F(ModulesTest, SetProtectModuleFailures)
{
    CLogCapture log;
    EXPECT_FALSE(CModules::SetProtectModule(testutil::ModulePaths("nosuch"), PROTECT_ON));
    EXPECT_TRUE(log.Contains(4, "DirLocalFile exists Fail"));

    ASSERT_TRUE(orv::CDirUtil::MakeDir(Dir("noconf")));
    EXPECT_FALSE(CModules::SetProtectModule(testutil::ModulePaths("noconf"), PROTECT_ON));
    EXPECT_TRUE(log.Contains(2, "load ini file error:" + Dir("noconf") + "/drovi_config.ini"));
    EXPECT_FALSE(testutil::Exists(Dir("noconf") + "/drovi_config.ini"));

    // The save fails when no file can be made beside the old one; the old one stays whole.
    Module("ro", "[runclient]\nprotect=0\n");
    ASSERT_EQ(0, chmod(Dir("ro").c_str(), 0555));
    ASSERT_EQ(0, testutil::Shell("chmod -R a+rX " + ShellQuote(m_tmp.Path()) + " && chmod 0555 " +
                                 ShellQuote(Dir("ro"))));
    bool bSaved = true;
    {
        testutil::CUnprivileged nobody;
        bSaved = CModules::SetProtectModule(testutil::ModulePaths("ro"), PROTECT_ON);
    }
    EXPECT_FALSE(bSaved);
    EXPECT_EQ("[runclient]\nprotect=0\n", testutil::ReadFile(Dir("ro") + "/drovi_config.ini"));
    EXPECT_EQ((std::vector<std::string>{Dir("ro") + "/drovi_config.ini"}), orv::CDirUtil::GetChildFilePath(Dir("ro")));
}

}  // namespace
