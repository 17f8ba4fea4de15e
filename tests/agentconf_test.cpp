// "sync_conf", "checkupdateproc" and "clear_trace", and the in-place file writer that
// "clear_trace" empties the tracing control files with. The kernel's tracing root is moved
// into a temporary directory; the agent's own root under /usr/local/drovi is made here.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "check/CheckMsgDeal.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Process.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using hostagent::_stOutMsg;
using hostagent::test::CLogCapture;
using hostagent::test::CMessageCapture;
using hostagent::test::CTracingRootOverride;
using hostagent::test::CWriteFailure;
using testutil::CTempDir;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WaitUntil;
using testutil::WriteFile;

// The tests check each command twice: by calling its handler directly, and through Dispatch() or
// the talvex-host program, where the answer message is added. This table fixes the order in which
// "clear_trace" is expected to work, and log lines are compared with it one by one. Entries 0 to 6
// lie under the kernel's tracing root and 7 and 8 under the agent's own. The tests pick entries by
// these numbers, so inserting or moving one changes what they exercise.
const char* const kTraceFiles[] = {
    "/sys/kernel/debug/tracing/instances/drovi_do_sys_open/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_inet_csk_accept/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_tcp_connect/set_event",
    "/sys/kernel/debug/tracing/instances/drovi/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_/set_event",
    "/sys/kernel/debug/tracing/instances/drovi_accept/set_event",
    "/sys/kernel/debug/tracing/kprobe_events",
    "/usr/local/drovi/drovi_debug/tracing/set_event",
    "/usr/local/drovi/drovi_debug/tracing/kprobe_events",
};
const size_t kTraceFileCount = sizeof(kTraceFiles) / sizeof(kTraceFiles[0]);
const std::string kKernelRoot = "/sys/kernel/debug/tracing";
const std::string kDroviDebug = "/usr/local/drovi/drovi_debug";

// Gives 0 when the file cannot be examined, so two missing files would compare as equal; the
// caller therefore uses it on files that Create() has just made.
ino_t Inode(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs one check message through the dispatcher and returns what it sent.
std::vector<_stOutMsg> Dispatch(const std::string& strCheck, const std::string& strViewType)
{
    CCheckMsgDeal deal;
    deal.Init();
    Document doc;
    // The values are pasted in without JSON escaping, so callers must pass text that needs none.
    // The "5" and "t-5" set here are what the expected answers carry back.
    const std::string strBody = "{\"check\":\"" + strCheck + "\",\"cmd_idx\":\"5\",\"view_type\":\"" + strViewType +
                                "\",\"view_object\":\"1\",\"view_param\":\"1\",\"traceId\":\"t-5\"}";
    doc.Parse(strBody.c_str());
    // Opened just before the message goes in, so that what it returns comes from this one message.
    CMessageCapture capture;
    deal.OnMsg(doc);
    return capture.Messages();
}

// ---- sync_conf ----

struct _stSyncCase {
    const char* pszViewType;
    bool bToObject;
};

TEST(SyncConfTest, PullsForTheNamedObjectOnlyWithTheExactPrefix)
{
    // The bare prefix "rund-" already counts as an object, and the byte 0xff, which is not valid
    // UTF-8, must come through unchanged. A missing dash, another case or a leading space makes
    // the pull a general one.
    const _stSyncCase kCases[] = {
        {"rund-", true},  {"rund-web01", true}, {"rund-\xff x", true}, {"rund", false}, {"", false},
        {"RUND-web01", false}, {"Rund-web01", false}, {" rund-web01", false}, {"1", false},
    };
    for (const _stSyncCase& c : kCases) {
        CCheckMsgDeal deal;
        CMessageCapture capture;
        std::string strResult;
        // Calling the handler directly leaves out the dispatcher's answer, which is why exactly
        // one message is expected here and two in the next test.
        EXPECT_EQ(1, deal.OnCmdSyncConf(c.pszViewType, "x", "y", "3", strResult)) << c.pszViewType;
        EXPECT_EQ("success", strResult);
        const std::vector<_stOutMsg> msgs = capture.Messages();
        ASSERT_EQ(1u, msgs.size()) << c.pszViewType;
        EXPECT_EQ("T_MSG_PULL_CONF", msgs[0].strType);
        EXPECT_EQ("{}", msgs[0].strBody);
        // The flag is checked apart from the text, because an empty strObject alone would not tell
        // "no object" from an object with an empty name.
        EXPECT_EQ(c.bToObject, msgs[0].bHasObject) << c.pszViewType;
        EXPECT_EQ(c.bToObject ? std::string(c.pszViewType) : std::string(), msgs[0].strObject);
        // The pull carries no trace id, even though the answer to the same command does.
        EXPECT_EQ("", msgs[0].strTraceId);
        EXPECT_EQ(2, msgs[0].nPriority);
        EXPECT_EQ(0, msgs[0].nFlags);
    }
}

TEST(SyncConfTest, TheDispatcherSendsThePullThenTheAnswer)
{
    const std::vector<_stOutMsg> msgs = Dispatch("sync_conf", "rund-db");
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ("T_MSG_PULL_CONF", msgs[0].strType);
    EXPECT_EQ("rund-db", msgs[0].strObject);
    EXPECT_EQ("T_MSG_CHECK_RSP", msgs[1].strType);
    EXPECT_EQ(R"({"cmd_idx":"5","check":"sync_conf","check_ret":1,"check_result":"success"})", msgs[1].strBody);
    EXPECT_EQ("t-5", msgs[1].strTraceId);
}

// ---- checkupdateproc ----

// Processes started under a chosen name from a copy of sleep; killed at the end.
class CheckUpdateTest : public testutil::CHostTest {
protected:
    void TearDown() override
    {
        // All processes are killed before any is waited for, so the waits overlap. Both tests can
        // use the same "tvupd" name within one run, and the first expects to find nothing under it
        // at the start, so a survivor would spoil it.
        for (pid_t pid : m_vecStarted) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : m_vecStarted) {
            // Signal 0 only asks whether the process exists, and it still succeeds for a zombie,
            // so this waits until the process has been reaped as well, or until the 5 second
            // default of WaitUntil runs out.
            WaitUntil([pid] { return kill(pid, 0) != 0; });
        }
        // Last, as CHostTest asks: it removes the singletons and restores the settings that the
        // tests changed.
        CHostTest::TearDown();
    }

    pid_t StartAs(const std::string& strName)
    {
        const std::string strProgram = m_tmp.Sub(strName);
        // The copy takes the wanted name as its file name, which gives the process that name
        // without needing a program of its own; 0755 makes it executable.
        EXPECT_TRUE(WriteFile(strProgram, ReadFile("/bin/sleep"), 0755));
        pid_t pid = -1;
        // Only an id that was started goes on the list: kill(-1) would end every process.
        if (!orv::StartProcessUtil::StartProcess(strProgram, "", {"30"}, &pid)) {
            ADD_FAILURE() << "cannot start " << strProgram;
            return -1;
        }
        // Listed before the wait below, so that the process is killed in TearDown even if it never
        // shows up under its name.
        m_vecStarted.push_back(pid);
        // A started process may take a moment to be found under its new name; without this wait
        // the check that follows in the test could run too early and answer 0.
        EXPECT_TRUE(WaitUntil([&] { return orv::GetProcessUtil()->IsProcessRunning(strName, false); }));
        return pid;
    }

    int CheckUpdate(std::string& strResult)
    {
        // Emptied so that text left by an earlier call, such as "Fail", cannot pass for the result
        // of this one.
        strResult.clear();
        return m_deal.OnCmdCheckUpdate("1", "1", "1", "4", strResult);
    }

    CTempDir m_tmp;
    CCheckMsgDeal m_deal;

private:
    std::vector<pid_t> m_vecStarted;
};

TEST_F(CheckUpdateTest, LooksForTheConfiguredUpdater)
{
    // The test's own process id in the name keeps test runs at the same time from finding each
    // other's updater.
    const std::string strName = "tvupd" + std::to_string(getpid());
    hostagent::Settings().strUpdateName = strName;
    std::string strResult;
    // The answer before the start shows that the later 1 is due to the process started here.
    EXPECT_EQ(0, CheckUpdate(strResult));
    EXPECT_EQ("Fail", strResult);

    StartAs(strName);
    EXPECT_EQ(1, CheckUpdate(strResult));
    EXPECT_EQ("Success", strResult);
}

TEST_F(CheckUpdateTest, WithoutAConfiguredNameLooksForQuorlanUpdate)
{
    // An empty setting selects the built-in name. The expected 0 below also needs a machine on
    // which no QuorlanUpdate is running already.
    hostagent::Settings().strUpdateName.clear();
    std::string strResult;
    // Another updater under a different name does not count.
    StartAs("tvupd" + std::to_string(getpid()));
    EXPECT_EQ(0, CheckUpdate(strResult));
    EXPECT_EQ("Fail", strResult);

    StartAs("QuorlanUpdate");
    EXPECT_EQ(1, CheckUpdate(strResult));
    EXPECT_EQ("Success", strResult);

    // The process is still running and the setting still empty, so the dispatched command must
    // find it too; unlike "sync_conf" it sends nothing but the answer.
    const std::vector<_stOutMsg> msgs = Dispatch("checkupdateproc", "1");
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(R"({"cmd_idx":"5","check":"checkupdateproc","check_ret":1,"check_result":"Success"})", msgs[0].strBody);
}

// ---- clear_trace ----

// The kernel's tracing root moved into a temporary directory, and the agent's own tracing
// root under /usr/local/drovi made for the test and removed again.
class ClearTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string strWhy = testutil::DroviDirRefusal();
        // Skipping leaves SetUp at once, with m_pOverride null and m_bOwnDroviDebug false, so
        // TearDown then has nothing to undo.
        if (!strWhy.empty()) {
            GTEST_SKIP() << strWhy;
        }
        m_strKernel = m_tmp.Sub("kernel");
        ASSERT_TRUE(orv::CDirUtil::MakeDirPath(m_strKernel));
        // Never run against an agent tracing root that was not made here.
        ASSERT_FALSE(Exists(kDroviDebug)) << kDroviDebug << " exists already";
        // Set once the path is known to be unused, but before anything is created there, so that
        // TearDown also removes what a test left half made.
        m_bOwnDroviDebug = true;
        m_pOverride.reset(new CTracingRootOverride(m_strKernel));
    }

    // Runs after a failed SetUp too: a tracing root found there is someone else's to keep.
    void TearDown() override
    {
        m_pOverride.reset();
        if (m_bOwnDroviDebug) {
            orv::CDirUtil::RemoveDir(kDroviDebug);
        }
    }

    // Where the test finds what the command calls `strPath`.
    std::string Real(const std::string& strPath) const
    {
        // Only the kernel's root is redirected. Entry 6,
        // "/sys/kernel/debug/tracing/kprobe_events", becomes "<tmp>/kernel/kprobe_events", while
        // entries 7 and 8 come back unchanged and are real files below /usr/local/drovi.
        if (strPath.compare(0, kKernelRoot.size(), kKernelRoot) == 0) {
            return m_strKernel + strPath.substr(kKernelRoot.size());
        }
        return strPath;
    }

    // Creates the trace files of the given table indexes, each holding its own content.
    void Create(const std::vector<size_t>& vecIndexes)
    {
        // An assertion that fails here returns from this helper only; the test is marked as failed
        // but carries on. Calling it again for existing files puts their content back.
        for (size_t i : vecIndexes) {
            const std::string strReal = Real(kTraceFiles[i]);
            ASSERT_TRUE(orv::CDirUtil::MakeDirPath(orv::CToolUtil::GetFileDirPath(strReal)));
            ASSERT_TRUE(WriteFile(strReal, Content(i)));
        }
    }

    // The index makes each content different, so a file holding another one's text would be
    // noticed.
    static std::string Content(size_t i) { return "p:probe_" + std::to_string(i) + " do_sys_open\n"; }

    int ClearTrace()
    {
        std::string strResult;
        const int nRet = m_deal.OnCmdClearTrace("1", "1", "1", "6", strResult);
        // The handler leaves its result text empty on success and on failure alike; the "done" in
        // the dispatched answers is added outside it.
        EXPECT_EQ("", strResult);
        return nRet;
    }

    CTempDir m_tmp;
    std::string m_strKernel;
    CCheckMsgDeal m_deal;
    // Held by pointer so that SetUp can create it after the directory exists and a test can end it
    // early.
    std::unique_ptr<CTracingRootOverride> m_pOverride;
    bool m_bOwnDroviDebug = false;
};

TEST_F(ClearTraceTest, EmptiesEveryFileInPlaceInTableOrder)
{
    std::vector<size_t> vecAll;
    for (size_t i = 0; i < kTraceFileCount; ++i) {
        vecAll.push_back(i);
    }
    Create(vecAll);
    std::vector<ino_t> vecInodes;
    for (size_t i = 0; i < kTraceFileCount; ++i) {
        // Taken before the command runs, to be compared with the inodes afterwards.
        vecInodes.push_back(Inode(Real(kTraceFiles[i])));
    }
    CLogCapture log;
    EXPECT_EQ(1, ClearTrace());
    std::vector<std::string> vecExpected;
    for (size_t i = 0; i < kTraceFileCount; ++i) {
        EXPECT_EQ("", ReadFile(Real(kTraceFiles[i]))) << kTraceFiles[i];
        // The same file, not a new one renamed over it: tracefs files cannot be replaced.
        EXPECT_EQ(vecInodes[i], Inode(Real(kTraceFiles[i]))) << kTraceFiles[i];
        // The log names the path as the command knows it, not the temporary place it was
        // redirected to. Comparing whole lists checks the order and that no line is extra or
        // missing.
        vecExpected.push_back(std::string("clear trace success write[") + kTraceFiles[i] + "]");
    }
    std::vector<std::string> vecLogged;
    for (const CLogCapture::_stLine& line : log.Lines()) {
        if (line.nLevel == 3) {
            vecLogged.push_back(line.strText);
        }
    }
    EXPECT_EQ(vecExpected, vecLogged);
}

TEST_F(ClearTraceTest, WithNoTracingAtAllTouchesNothingAndAnswersDone)
{
    CLogCapture log;
    EXPECT_EQ(1, ClearTrace());
    EXPECT_TRUE(log.Lines().empty());
    // Neither directories nor files may appear in the empty root: the command must not create
    // control files in order to empty them.
    EXPECT_TRUE(orv::CDirUtil::GetChildDirPath(m_strKernel).empty());
    EXPECT_TRUE(orv::CDirUtil::GetChildFilePath(m_strKernel).empty());
    EXPECT_FALSE(Exists(kDroviDebug));

    const std::vector<_stOutMsg> msgs = Dispatch("clear_trace", "1");
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(R"({"cmd_idx":"5","check":"clear_trace","check_ret":1,"check_result":"done"})", msgs[0].strBody);
}

TEST_F(ClearTraceTest, SkipsWhatIsMissingOrNoRegularFile)
{
    // One instance file, the kernel's kprobe_events and one file of the agent's own root, with
    // gaps between them, so a missing entry must not end the walk.
    Create({1, 6, 8});
    // A directory where a file is expected is no trace file.
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(Real(kTraceFiles[3])));
    EXPECT_EQ(1, ClearTrace());
    for (size_t i : {1, 6, 8}) {
        EXPECT_EQ("", ReadFile(Real(kTraceFiles[i]))) << kTraceFiles[i];
    }
    EXPECT_TRUE(orv::CDirUtil::IsDir(Real(kTraceFiles[3])));
    for (size_t i : {0, 2, 4, 5, 7}) {
        EXPECT_FALSE(Exists(Real(kTraceFiles[i]))) << kTraceFiles[i] << " was created";
    }
}

// A write refused half-way: the files before it are emptied, it and those after it keep
// their content, and only the failure is logged for it.
TEST_F(ClearTraceTest, StopsAtTheFirstFailedWrite)
{
    // Covers the first entry, the last under the kernel's root, and both of the agent's own. With
    // 6, entries 0 to 5 end up empty, 6 to 8 keep their content, and the log holds seven lines:
    // six successes and one failure.
    for (size_t nFail : {0u, 6u, 7u, 8u}) {
        std::vector<size_t> vecAll;
        for (size_t i = 0; i < kTraceFileCount; ++i) {
            vecAll.push_back(i);
        }
        // Refills the files that the previous pass emptied; without it the check for kept content
        // would fail.
        Create(vecAll);
        CWriteFailure failure(kTraceFiles[nFail]);
        CLogCapture log;
        EXPECT_EQ(0, ClearTrace()) << kTraceFiles[nFail];
        // One refusal means that the write was not tried again.
        EXPECT_EQ(1, failure.Refused());
        for (size_t i = 0; i < kTraceFileCount; ++i) {
            EXPECT_EQ(i < nFail ? std::string() : Content(i), ReadFile(Real(kTraceFiles[i])))
                << "failing " << kTraceFiles[nFail] << ", looking at " << kTraceFiles[i];
            EXPECT_EQ(i < nFail, log.Contains(3, std::string("clear trace success write[") + kTraceFiles[i] + "]"));
        }
        EXPECT_TRUE(log.Contains(3, std::string("clear trace fail [") + kTraceFiles[nFail] + "]"));
        EXPECT_EQ(nFail + 1, log.Lines().size());
    }

    // The answer still says "done" after a failure, so only check_ret, 0 here, tells the receiver
    // that the clearing stopped.
    CWriteFailure failure(kTraceFiles[7]);
    const std::vector<_stOutMsg> msgs = Dispatch("clear_trace", "1");
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(R"({"cmd_idx":"5","check":"clear_trace","check_ret":0,"check_result":"done"})", msgs[0].strBody);
}

// The three commands through the host program, messages in on standard input and the
// answers out on standard output. "clear_trace" is sent only on a machine without kernel
// tracing, whose control files a test must never empty.
TEST_F(ClearTraceTest, ThroughTalvexHost)
{
    // The override works inside this process and cannot reach the separate talvex-host, which sees
    // the machine's real tracing root. The next line therefore looks at the real path to decide
    // whether "clear_trace" may be sent.
    m_pOverride.reset();
    const bool bKernelTracing = Exists(kKernelRoot);
    Create({7, 8});
    const std::string strAppDir = m_tmp.Sub("agent/core/bin");
    ASSERT_TRUE(orv::CDirUtil::MakeDirPath(strAppDir));
    // No process of this name is running, so "checkupdateproc" has to answer 0 and "Fail".
    ASSERT_TRUE(WriteFile(m_tmp.Sub("host.ini"), "update_name = tvupd" + std::to_string(getpid()) + "\n"));
    struct _stLine {
        const char* pszCheck;
        const char* pszViewType;
    };
    std::vector<_stLine> vecLines{{"sync_conf", "rund-x"}, {"sync_conf", "1"}, {"checkupdateproc", "1"}};
    if (!bKernelTracing) {
        // Added last so that leaving it out does not shift the cmd_idx values of the others.
        vecLines.push_back({"clear_trace", "1"});
    }
    std::string strIn;
    for (size_t i = 0; i < vecLines.size(); ++i) {
        // Each message gets its own cmd_idx, counted from 1, which tells the two "sync_conf"
        // answers apart. The newline is a separate literal because a raw string would keep the
        // backslash as text.
        strIn += std::string(R"({"type": "T_MSG_CHECK", "body": {"check": ")") + vecLines[i].pszCheck +
                 R"(", "cmd_idx": ")" + std::to_string(i + 1) + R"(", "view_type": ")" + vecLines[i].pszViewType +
                 R"(", "view_object": "1", "view_param": "1"}})" "\n";
    }
    ASSERT_TRUE(WriteFile(m_tmp.Sub("in"), strIn));
    // Input comes from a file, so the program meets its end after the last message and must then
    // exit with status 0. The output files are complete once the shell returns.
    ASSERT_EQ(0, testutil::Shell("'" + testutil::BuildDir() + "/talvex-host' --app-dir '" + strAppDir +
                                 "' --settings '" + m_tmp.Sub("host.ini") + "' --outbox '" + m_tmp.Sub("outbox") +
                                 "' --log '" + m_tmp.Sub("host.log") + "' < '" + m_tmp.Sub("in") + "' > '" +
                                 m_tmp.Sub("out") + "' 2> '" + m_tmp.Sub("err") + "'"))
        << ReadFile(m_tmp.Sub("err"));

    std::vector<std::string> vecSeen;
    const std::string strOut = ReadFile(m_tmp.Sub("out"));
    size_t nStart = 0;
    for (size_t nEnd = strOut.find('\n'); nEnd != std::string::npos; nEnd = strOut.find('\n', nStart)) {
        rapidjson::Document line;
        // The length is passed because the line ends at a newline, not at a terminating zero.
        line.Parse(strOut.c_str() + nStart, nEnd - nStart);
        nStart = nEnd + 1;
        // Checked before the members are read, since rapidjson's operator[] requires the member to
        // exist.
        ASSERT_TRUE(line.IsObject() && line.HasMember("type") && line.HasMember("body")) << strOut;
        // In the output "body" is a string that itself contains JSON, whereas the input messages
        // carry it as an object.
        std::string strSeen = std::string(line["type"].GetString()) + " " + line["body"].GetString();
        if (line.HasMember("object")) {
            strSeen += std::string(" to ") + line["object"].GetString();
        }
        vecSeen.push_back(strSeen);
    }
    std::vector<std::string> vecExpected{
        "T_MSG_PULL_CONF {} to rund-x",
        R"(T_MSG_CHECK_RSP {"cmd_idx":"1","check":"sync_conf","check_ret":1,"check_result":"success"})",
        "T_MSG_PULL_CONF {}",
        R"(T_MSG_CHECK_RSP {"cmd_idx":"2","check":"sync_conf","check_ret":1,"check_result":"success"})",
        R"(T_MSG_CHECK_RSP {"cmd_idx":"3","check":"checkupdateproc","check_ret":0,"check_result":"Fail"})",
    };
    if (!bKernelTracing) {
        vecExpected.push_back(
            R"(T_MSG_CHECK_RSP {"cmd_idx":"4","check":"clear_trace","check_ret":1,"check_result":"done"})");
        // With no kernel tracing files present, the agent's own two are the ones left to empty,
        // and the separate process must have reached them at their real paths.
        EXPECT_EQ("", ReadFile(kTraceFiles[7]));
        EXPECT_EQ("", ReadFile(kTraceFiles[8]));
    }
    EXPECT_EQ(vecExpected, vecSeen);
}

// ---- LinuxFileOperator::WriteFile ----

TEST(LinuxFileOperatorTest, WritesIntoTheFileItself)
{
    CTempDir tmp;
    const std::string strFile = tmp.Sub("control");
    const std::string strLink = tmp.Sub("hard-link");
    ASSERT_TRUE(WriteFile(strFile, "old content that is long\n", 0640));
    // The second name refers to the same inode. If the writer replaced the file by renaming a new
    // one over it, this name would keep the old content, so the checks read through it.
    ASSERT_EQ(0, link(strFile.c_str(), strLink.c_str()));

    // The last argument chooses between replacing the content (true) and appending (false). The
    // new text is shorter than the old, so a missing truncation would leave a visible tail.
    EXPECT_TRUE(orv::LinuxFileOperator::WriteFile(strFile, "new\n", true));
    EXPECT_EQ("new\n", ReadFile(strLink));
    EXPECT_TRUE(orv::LinuxFileOperator::WriteFile(strFile, "more\n", false));
    EXPECT_EQ("new\nmore\n", ReadFile(strLink));
    // Writing nothing with truncation is a success and leaves an empty file, the effect
    // "clear_trace" relies on.
    EXPECT_TRUE(orv::LinuxFileOperator::WriteFile(strFile, "", true));
    EXPECT_EQ("", ReadFile(strLink));
    struct stat st;
    ASSERT_EQ(0, stat(strFile.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(2u, st.st_nlink);
    // Nothing was left beside it.
    EXPECT_EQ(2u, orv::CDirUtil::GetChildFilePath(tmp.Path()).size());
}

TEST(LinuxFileOperatorTest, CreatesAMissingFileAndFailsWhereNoFileCanBe)
{
    CTempDir tmp;
    EXPECT_TRUE(orv::LinuxFileOperator::WriteFile(tmp.Sub("new"), "x", true));
    EXPECT_EQ("x", ReadFile(tmp.Sub("new")));
    // A directory, a path whose parent directories are missing and an empty name all fail even
    // with no bytes to write, and missing directories are not made.
    EXPECT_FALSE(orv::LinuxFileOperator::WriteFile(tmp.Path(), "", true));
    EXPECT_FALSE(orv::LinuxFileOperator::WriteFile(tmp.Sub("missing/dir/file"), "", true));
    EXPECT_FALSE(orv::LinuxFileOperator::WriteFile("", "", true));
    // A device that takes no bytes: the failure of the write itself is reported.
    EXPECT_FALSE(orv::LinuxFileOperator::WriteFile("/dev/full", "x", false));
}

}  // namespace
