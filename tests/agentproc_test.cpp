// "getpid", "kill", "dump", "stop" and "threads_info" against real processes: sibling agent
// programs started by the test under names of the agent process list, the system's eu-stack
// and gcore, the host's outbox as the upload channel, and talvex-host itself for the commands
// that dump or end the process that hosts the module.
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "check/CheckMsgDeal.h"
#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using hostagent::test::CLogCapture;
using hostagent::test::CMessageCapture;
using hostagent::test::CSleepRecorder;
using testutil::CHostProcess;
using testutil::CTempDir;
using testutil::Exists;
using testutil::ReadFile;
using testutil::Shell;
using testutil::ShellOutput;
using testutil::WaitUntil;
using testutil::WriteFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;


// Upper bound in milliseconds for the waits on a sibling's start and end and on the probe thread's
// state. Checks that expect a process to keep running pass a much shorter limit instead.
const int kWaitMs = 30000;

// An agent program as "dump" expects one: on signal 11 it writes its crash dump to the path
// it was given and ends with status 42. On SIGUSR1 it becomes another program ("sleep") under
// the same process id.
const char kSiblingProgram[] =
    "#!/usr/bin/python3\n"
    "import os, signal, sys, time\n"
    "dump, ready = sys.argv[1], sys.argv[2]\n"
    "def on_segv(signum, frame):\n"
    "    with open(dump, 'w') as f:\n"
    "        f.write('dump of %d\\n' % os.getpid())\n"
    "    os._exit(42)\n"
    "signal.signal(signal.SIGSEGV, on_segv)\n"
    "signal.signal(signal.SIGUSR1, lambda signum, frame: os.execv('/bin/sleep', ['sleep', '600']))\n"
    "open(ready, 'w').close()\n"
    "while True:\n"
    "    time.sleep(60)\n";

// Must match the number in os._exit() in the program above. An exit status is used because it
// shows that the program's own handler ran: a signal 11 without a handler would end the process by
// signal, and ExitedWith() would then be false.
const int kSiblingDumpExit = 42;

// True only for a normal exit with this code. WaitEnd() answers -1 for a process that still runs,
// so that value is ruled out before the macros read it. On Linux an exit with 42 arrives as 42 *
// 256 = 10752 and WEXITSTATUS gives 42 back, while a death by SIGKILL arrives as 9 and fails
// WIFEXITED.
bool ExitedWith(int nStatus, int nCode)
{
    return nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == nCode;
}

// One sibling agent process, a child of the test, killed and reaped at the end if still there.
class CSibling {
public:
    // Writes the program under the agent's name and starts it. Linux names a process started from
    // a script after the script file, so strName is the name the commands can find it by.
    CSibling(const CTempDir& tmp, const std::string& strName, const std::string& strDumpPath)
    {
        // Counts over all siblings of the test program, so two of the same name get different
        // ready files, such as "Tessolt.ready.1" and "Tessolt.ready.2". With a shared file the
        // second constructor would find the first one's and return before its own process had set
        // its handlers.
        static int s_nCount = 0;
        const std::string strProgram = tmp.Sub(strName);
        // Siblings of one name in one directory share the program file; only the first one writes
        // it.
        if (!Exists(strProgram)) {
            WriteFile(strProgram, kSiblingProgram, 0755);
        }
        const std::string strReady = tmp.Sub(strName + ".ready." + std::to_string(++s_nCount));
        m_nPid = testutil::SpawnChild({strProgram, strDumpPath, strReady}, -1, -1, -1);
        // Without a child no ready file will appear, and the wait below would run to its limit.
        if (m_nPid < 0) {
            return;
        }
        // The program sets both signal handlers before it creates the ready file. Once the file is
        // there, signal 11 leads to a dump and not to the default death by signal.
        WaitUntil([&] { return Exists(strReady); }, kWaitMs);
    }

    ~CSibling()
    {
        // Once WaitEnd() has reaped the child, the kernel may give its id to an unrelated process,
        // so the id must not be signalled any more.
        if (!m_bEnded) {
            testutil::KillChild(m_nPid);
        }
    }

    // A copy would hold the same id, and both destructors would try to kill it.
    CSibling(const CSibling&) = delete;
    CSibling& operator=(const CSibling&) = delete;

    pid_t Pid() const { return m_nPid; }
    std::string PidText() const { return std::to_string(m_nPid); }

    // Its wait status once it has ended (waiting up to `nMs`), or -1 while it runs.
    int WaitEnd(int nMs = kWaitMs)
    {
        // Without a child, waitpid(-1) would reap another sibling.
        if (m_nPid <= 0) {
            return -1;
        }
        // With WNOHANG, waitpid returns 0 while the child runs and its id once it is reaped. A
        // child can be reaped only once, so m_bEnded keeps later calls from asking again and
        // m_nStatus keeps the answer. Tests depend on this: they call WaitEnd() in a pause
        // callback and then again to check the status.
        WaitUntil([&] {
            if (!m_bEnded && waitpid(m_nPid, &m_nStatus, WNOHANG) == m_nPid) {
                m_bEnded = true;
            }
            return m_bEnded;
        }, nMs);
        return m_bEnded ? m_nStatus : -1;
    }

private:
    pid_t m_nPid = -1;
    // Set only by WaitEnd(), at the moment the child is reaped; from then on m_nStatus is valid
    // and m_nPid is no longer ours.
    bool m_bEnded = false;
    int m_nStatus = 0;
};

// One upload as the sink saw it: the path it came from, and what the stored file held at that
// moment.
struct _stSeenUpload {
    std::string strSource;
    std::string strContent;
};

// Points the host at a temporary agent directory and outbox and records every upload.
class CAgentProcTest : public testutil::CHostTest {
protected:
    // The directories are made before the settings point to them. The settings belong to the whole
    // process, so a test that changes one affects the commands it runs afterwards.
    void SetUp() override
    {
        CHostTest::SetUp();
        m_strAppDir = m_tmp.Sub("agent/core/bin");
        m_strOutbox = m_tmp.Sub("outbox");
        ASSERT_EQ(0, Shell("mkdir -p '" + m_strAppDir + "' '" + m_strOutbox + "'"));
        hostagent::Settings().strAppDir = m_strAppDir;
        hostagent::Settings().strOutboxDir = m_strOutbox;
        // The stored file is read during the call, so a test compares what the outbox held at
        // upload time. The lock is the one Uploads() takes.
        hostagent::SetUploadSink([this](const hostagent::_stUpload& upload) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecUploads.push_back({upload.strSource, ReadFile(m_strOutbox + "/" + upload.strStoredName)});
        });
    }

    void TearDown() override
    {
        // The sink holds a pointer to this fixture, so it is removed before the fixture goes away;
        // an upload after that would write to a dead object.
        hostagent::SetUploadSink(nullptr);
        CHostTest::TearDown();
    }

    // Returns a copy, so a test can look through the list without holding the lock.
    std::vector<_stSeenUpload> Uploads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecUploads;
    }

    // Where the dump command looks for the dump of a process of this name. Siblings are given the
    // same path to write to, which is how the two meet.
    std::string DumpPath(const std::string& strName) const { return m_strAppDir + "/" + strName + "-Error.core"; }

    // Calls a handler directly, past the dispatcher, so the text is what the handler itself left.
    // Here an empty text stays empty, while a message sent through OnMsg() is answered with
    // "done". The result is cleared first so that an earlier answer cannot satisfy a check.
    int Run(CmdHandler handler, const std::string& strViewType, std::string& strResult)
    {
        strResult.clear();
        return (m_deal.*handler)(strViewType, "1", "1", "7", strResult);
    }

    CTempDir m_tmp;
    std::string m_strAppDir;
    std::string m_strOutbox;
    // The direct handler tests use it without Init(); only the dispatcher test calls Init() and
    // UnInit() around its messages.
    CCheckMsgDeal m_deal;
    std::mutex m_mutex;
    std::vector<_stSeenUpload> m_vecUploads;
};

// The name must match exactly: another case, a space before or after, an added digit and the empty
// name are all refused, as are names of this project's own programs. Both handlers answer 0 and
// stop before any pause or upload.
TEST_F(CAgentProcTest, KillAndDumpTakeOnlyNamesOfTheAgentList)
{
    CSleepRecorder pauses;
    for (const char* pszName : {"quorlan", "PELVANE", "Pelvane ", " Pelvane", "Quorlan2", "", "talvex-host",
                                "agentproc_test"}) {
        for (CmdHandler handler : {&CCheckMsgDeal::OnCmdKill, &CCheckMsgDeal::OnCmdDump}) {
            std::string strResult;
            EXPECT_EQ(0, Run(handler, pszName, strResult)) << pszName;
            EXPECT_EQ("Not Valid ProcName", strResult) << pszName;
        }
    }
    EXPECT_THAT(Uploads(), IsEmpty());
    EXPECT_THAT(pauses.Pauses(), IsEmpty());
}

// Two processes share the name and both must die by SIGKILL, unlike the dump command, which takes
// one process only.
TEST_F(CAgentProcTest, KillEndsEveryProcessOfTheName)
{
    CSibling first(m_tmp, "Tessolt", DumpPath("Tessolt"));
    CSibling second(m_tmp, "Tessolt", DumpPath("Tessolt"));
    std::string strResult;
    EXPECT_EQ(1, Run(&CCheckMsgDeal::OnCmdKill, "Tessolt", strResult));
    EXPECT_EQ("", strResult);
    for (CSibling* pSibling : {&first, &second}) {
        // Waiting also reaps the process. An ended but unreaped child would keep its entry under
        // /proc, and the second kill below is meant to find nothing of the name.
        const int nStatus = pSibling->WaitEnd();
        EXPECT_TRUE(nStatus != -1 && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) << nStatus;
    }
    // Nothing left of the name: still a success, as a failed kill is not reported.
    EXPECT_EQ(1, Run(&CCheckMsgDeal::OnCmdKill, "Tessolt", strResult));
    EXPECT_EQ("", strResult);
}

// The trace of a sibling, its signal, the upload of the dump it writes and the dump's removal,
// with the stack-trace tool beside the agent as a link, as a copy that is not executable yet,
// as a tool that fails, and missing.
TEST_F(CAgentProcTest, DumpOfASiblingTracesSignalsUploadsAndDeletes)
{
    enum _enTool { TOOL_LINK, TOOL_COPY_NOT_EXECUTABLE, TOOL_FAILS, TOOL_NONE };
    // The handler looks for the tool in the application directory, so putting a file there or
    // leaving it out chooses the case.
    const std::string strTool = m_strAppDir + "/eu-stack";
    // The first line is what the failing tool below writes to standard error; the second is added
    // from its exit code, 3.
    const std::string strToolError = "cannot attach to process\nexited with status 3";
    // Each round needs a new sibling, since a dump ends the process. The return value, the upload
    // and the removal are the same in all four rounds; only the answer text and the log depend on
    // the tool.
    for (const _enTool nTool : {TOOL_LINK, TOOL_COPY_NOT_EXECUTABLE, TOOL_FAILS, TOOL_NONE}) {
        SCOPED_TRACE(nTool);
        // Clears what the previous round left: symlink() fails on an existing path, cp would
        // follow the old link, and the last round needs the path empty. In the first round there
        // is nothing to remove, so the result is ignored.
        unlink(strTool.c_str());
        if (nTool == TOOL_LINK) {
            ASSERT_EQ(0, symlink("/usr/bin/eu-stack", strTool.c_str()));
        } else if (nTool == TOOL_COPY_NOT_EXECUTABLE) {
            // The copy has no execute bit, so a trace can succeed only if the handler adds one
            // first.
            ASSERT_EQ(0, Shell("cp /usr/bin/eu-stack '" + strTool + "' && chmod 0644 '" + strTool + "'"));
        } else if (nTool == TOOL_FAILS) {
            ASSERT_TRUE(WriteFile(strTool, "#!/bin/sh\necho 'cannot attach to process' >&2\nexit 3\n", 0755));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Leaves only this round's upload for the size check below.
            m_vecUploads.clear();
        }
        // Declared before the recorder, whose callback refers to it. Locals are destroyed in
        // reverse order, so the callback is gone before the sibling.
        CSibling sibling(m_tmp, "Pelvane", DumpPath("Pelvane"));
        // The pause before the upload stands for the time the signalled program takes to
        // write its dump.
        CSleepRecorder pauses([&sibling](unsigned int) { sibling.WaitEnd(); });
        CLogCapture log;
        std::string strResult;
        // The command counts as a success even when the trace fails or has no tool: the dump
        // decides the return value, the trace only the text.
        EXPECT_EQ(1, Run(&CCheckMsgDeal::OnCmdDump, "Pelvane", strResult));
        if (nTool == TOOL_NONE) {
            EXPECT_EQ("eu-stack is not exists", strResult);
        } else if (nTool == TOOL_FAILS) {
            EXPECT_EQ("get stack trace fail, error is " + strToolError, strResult);
            EXPECT_TRUE(log.Contains(3, "exec " + strTool + " fail, error is " + strToolError));
        } else {
            // A trace that worked is returned as the tool printed it: the process line, then the
            // thread line with the same id, since a main thread has the id of its process, then
            // the first frame.
            EXPECT_THAT(strResult, StartsWith("PID " + sibling.PidText() + " - process\nTID " + sibling.PidText() +
                                              ":\n#0 "));
            EXPECT_TRUE(log.Contains(3, strResult));
        }
        if (nTool == TOOL_COPY_NOT_EXECUTABLE) {
            struct stat st;
            ASSERT_EQ(0, stat(strTool.c_str(), &st));
            // Only the owner's execute bit is added: 0644 | 0100 = 0744. The mask drops the file
            // type bits that st_mode also holds.
            EXPECT_EQ(0744u, st.st_mode & 07777);
        }
        // Status 42 shows that signal 11 reached the program's handler.
        EXPECT_TRUE(ExitedWith(sibling.WaitEnd(), kSiblingDumpExit));
        EXPECT_TRUE(log.Contains(4, "begin to dump for Pelvane"));
        const std::vector<_stSeenUpload> vecUploads = Uploads();
        ASSERT_THAT(vecUploads, SizeIs(1));
        EXPECT_EQ(DumpPath("Pelvane"), vecUploads[0].strSource);
        // The text holds the sibling's own id, so this is the dump of this round and not a
        // leftover of an earlier one. It was read from the outbox copy, which is why the original
        // can be gone by now.
        EXPECT_EQ("dump of " + sibling.PidText() + "\n", vecUploads[0].strContent);
        EXPECT_FALSE(Exists(DumpPath("Pelvane")));
        // Both pauses happen whatever the tool did. The callback runs for each, and for a sibling
        // that has already been reaped WaitEnd() returns at once.
        EXPECT_THAT(pauses.Pauses(), SizeIs(2));
    }
}

// With several processes of a name, the lowest id is the one traced, signalled and uploaded; the
// other must be left running.
TEST_F(CAgentProcTest, DumpWithTwoProcessesOfTheNameTracesAndSignalsOnlyTheFirst)
{
    ASSERT_EQ(0, symlink("/usr/bin/eu-stack", (m_strAppDir + "/eu-stack").c_str()));
    CSibling first(m_tmp, "Mirrend", DumpPath("Mirrend"));
    CSibling second(m_tmp, "Mirrend", DumpPath("Mirrend"));
    // Process ids can wrap around, so the sibling started first need not have the lower id.
    CSibling& lower = first.Pid() < second.Pid() ? first : second;
    CSibling& higher = first.Pid() < second.Pid() ? second : first;
    // Waits for the lower one only; the other is not meant to end, and waiting for it would use up
    // the whole limit.
    CSleepRecorder pauses([&lower](unsigned int) { lower.WaitEnd(); });
    std::string strResult;
    EXPECT_EQ(1, Run(&CCheckMsgDeal::OnCmdDump, "Mirrend", strResult));
    // The tool's output takes the place of the note on the second process.
    EXPECT_THAT(strResult, StartsWith("PID " + lower.PidText() + " - process\n"));
    EXPECT_THAT(strResult, Not(HasSubstr("PID " + higher.PidText())));
    EXPECT_TRUE(ExitedWith(lower.WaitEnd(), kSiblingDumpExit));
    // -1 means still running. A wait that is expected to time out is kept to 200 ms; the
    // destructor ends this sibling later.
    EXPECT_EQ(-1, higher.WaitEnd(200));
    const std::vector<_stSeenUpload> vecUploads = Uploads();
    ASSERT_THAT(vecUploads, SizeIs(1));
    EXPECT_EQ("dump of " + lower.PidText() + "\n", vecUploads[0].strContent);
}

// The id traced may belong to another program by the time the trace is done; it must not get
// the signal. Here the stack-trace tool itself makes the sibling become "sleep" under its id.
TEST_F(CAgentProcTest, DumpSignalsNoIdThatLostTheNameDuringTheTrace)
{
    ASSERT_TRUE(WriteFile(m_strAppDir + "/eu-stack",
                          "#!/bin/sh\n"
                          "kill -USR1 \"$2\"\n"
                          "while [ \"$(cat /proc/$2/comm)\" != sleep ]; do sleep 0.01; done\n"
                          "echo \"traced $2\"\n",
                          0755));
    CSibling sibling(m_tmp, "Ostrel", DumpPath("Ostrel"));
    CSleepRecorder pauses;
    std::string strResult;
    // The trace itself succeeded, yet the answer is a failure, because no process of the name was
    // left to make the dump.
    EXPECT_EQ(0, Run(&CCheckMsgDeal::OnCmdDump, "Ostrel", strResult));
    EXPECT_EQ("create dump fail for Ostrel", strResult);
    // exec puts caught signals back to their default action, so a stray signal 11 would have ended
    // "sleep" and this would return a status instead of -1.
    EXPECT_EQ(-1, sibling.WaitEnd(200));
    EXPECT_EQ("sleep\n", ReadFile("/proc/" + sibling.PidText() + "/comm"));
    EXPECT_THAT(pauses.Pauses(), IsEmpty());
    EXPECT_THAT(Uploads(), IsEmpty());
}

// Each block has its own recorder and result, so one failure cannot hide behind another's traces.
// No block may lead to an upload, which is checked once at the end.
TEST_F(CAgentProcTest, DumpFailuresAnswerWhatWentWrong)
{
    // A trace asked of a tool that is not there says so, in the text and the log.
    {
        const std::string strTool = m_strAppDir + "/eu-stack";
        CLogCapture log;
        std::string strOut = "earlier";
        // The output already holds text, to show that the message replaces it and is not appended.
        EXPECT_FALSE(GenerateBacktraceByEuStack(getpid(), strTool, strOut));
        EXPECT_EQ("file not exists: " + strTool, strOut);
        EXPECT_TRUE(log.Contains(3, strTool + " is not exists, do not catch stack trace for it"));
    }
    // No process of the name: no trace, no signal, no pause.
    {
        CSleepRecorder pauses;
        std::string strResult;
        EXPECT_EQ(0, Run(&CCheckMsgDeal::OnCmdDump, "Barnoch", strResult));
        // The name is on the agent list, otherwise the answer would be "Not Valid ProcName".
        EXPECT_EQ("there is no Barnoch", strResult);
        EXPECT_THAT(pauses.Pauses(), IsEmpty());
    }
    // The dump is made but the channel cannot take it: still a success, and the dump is gone.
    {
        // An empty outbox setting makes the upload fail. The dump step itself is not affected, so
        // the sibling still exits with 42.
        hostagent::Settings().strOutboxDir.clear();
        CSibling sibling(m_tmp, "Yselt", DumpPath("Yselt"));
        CSleepRecorder pauses([&sibling](unsigned int) { sibling.WaitEnd(); });
        std::string strResult;
        EXPECT_EQ(1, Run(&CCheckMsgDeal::OnCmdDump, "Yselt", strResult));
        // There is no eu-stack here, so the text about the missing tool was set earlier; the
        // failed upload replaces it.
        EXPECT_EQ("send dump fail for Yselt", strResult);
        EXPECT_TRUE(ExitedWith(sibling.WaitEnd(), kSiblingDumpExit));
        EXPECT_FALSE(Exists(DumpPath("Yselt")));
        // The setting is shared by the whole process, so it is put back for what follows.
        hostagent::Settings().strOutboxDir = m_strOutbox;
    }
    // The main daemon cannot be dumped where there is no application directory.
    {
        // "Quorlan" stands for the process that hosts the module, here the test program itself.
        // The command must fail without ending it and without a pause.
        hostagent::Settings().strAppDir = m_tmp.Sub("no/such/dir");
        CSleepRecorder pauses;
        std::string strResult;
        EXPECT_EQ(0, Run(&CCheckMsgDeal::OnCmdDump, "Quorlan", strResult));
        EXPECT_EQ("create dump fail for Quorlan", strResult);
        EXPECT_THAT(pauses.Pauses(), IsEmpty());
    }
    EXPECT_THAT(Uploads(), IsEmpty());
}

// The view type is compared as a whole: "11", " 1" and "1 " do not count as "1". The values that
// do stop the host, "1" and the empty string, are tried through talvex-host, since they end the
// process that runs the handler.
TEST_F(CAgentProcTest, StopWithAnyOtherViewTypeDoesNothing)
{
    CSleepRecorder pauses;
    CLogCapture log;
    for (const char* pszViewType : {"0", "2", "11", " 1", "1 ", "yes", "Quorlan"}) {
        std::string strResult;
        EXPECT_EQ(0, Run(&CCheckMsgDeal::OnCmdStop, pszViewType, strResult)) << pszViewType;
        EXPECT_EQ("", strResult);
    }
    EXPECT_THAT(pauses.Pauses(), IsEmpty());
    EXPECT_FALSE(log.Contains(4, "Quorlan will stop by cmd..."));
}

TEST_F(CAgentProcTest, GetPidAndThreadsInfoDescribeThisProcess)
{
    std::string strResult;
    EXPECT_EQ(1, Run(&CCheckMsgDeal::GetPid, "1", strResult));
    EXPECT_EQ(std::to_string(getpid()), strResult);

    // A thread of known name and id, asleep while the list is taken.
    std::mutex mutex;
    // The mutex guards both bDone and nProbeTid, and this one condition variable serves both
    // directions: the thread announces its id, and later the test tells it to end.
    std::condition_variable cv;
    bool bDone = false;
    long nProbeTid = 0;
    std::thread probe([&] {
        // The name is set before the id is published, so whoever sees the id can count on the
        // name. Linux allows at most 15 characters for it.
        pthread_setname_np(pthread_self(), "tvx-probe");
        std::unique_lock<std::mutex> lock(mutex);
        // The kernel's thread id is what /proc and the answer use; pthread_self() gives a
        // different kind of value.
        nProbeTid = syscall(SYS_gettid);
        cv.notify_all();
        cv.wait(lock, [&] { return bDone; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return nProbeTid != 0; });
    }
    // The stat file begins like "1234 (tvx-probe) S ", so searching for ") S " tests the state
    // behind the name. The thread publishes its id before it goes to sleep, so without this wait
    // the list could still show it as running.
    const std::string strProbeStat = "/proc/self/task/" + std::to_string(nProbeTid) + "/stat";
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(strProbeStat).find(") S ") != std::string::npos; }, kWaitMs));
    EXPECT_EQ(1, Run(&CCheckMsgDeal::OnCmdThreadsInfo, "1", strResult));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the lock so the probe cannot miss it between testing the condition and
        // going to sleep. The join that follows must come before the mutex and the condition
        // variable go out of scope.
        bDone = true;
    }
    cv.notify_all();
    probe.join();

    std::istringstream lines(strResult);
    std::string strLine;
    std::vector<long> vecIds;
    bool bProbeSeen = false;
    while (std::getline(lines, strLine)) {
        std::istringstream fields(strLine);
        long nId = 0;
        std::string strName;
        std::string strState;
        std::string strMore;
        ASSERT_TRUE(fields >> nId >> strName >> strState) << strLine;
        // A fourth field would mean the line is not just id, name and state.
        EXPECT_FALSE(fields >> strMore) << strLine;
        // Reading with >> skips any run of blanks. Rebuilding the line proves single spaces and
        // nothing before or after.
        EXPECT_EQ(std::to_string(nId) + " " + strName + " " + strState, strLine);
        EXPECT_EQ(1u, strState.size()) << strLine;
        vecIds.push_back(nId);
        if (nId == nProbeTid) {
            bProbeSeen = true;
            EXPECT_EQ("tvx-probe", strName);
            EXPECT_EQ("S", strState);
        }
    }
    EXPECT_TRUE(bProbeSeen) << strResult;
    ASSERT_FALSE(vecIds.empty());
    // The main thread has the id of its process and comes first.
    EXPECT_EQ(getpid(), vecIds.front());
    // The order is by number, not by text, where "1000" would come before "999".
    EXPECT_TRUE(std::is_sorted(vecIds.begin(), vecIds.end())) << strResult;
    EXPECT_EQ('\n', strResult.back());
}

// Each command name reaches its own handler: answers that no other of the five gives.
TEST_F(CAgentProcTest, TheDispatcherRunsEachCommandByItsName)
{
    struct _stCase {
        const char* pszCheck;
        const char* pszViewType;
        int nRet;
        std::string strResult;  // a prefix of the answer
    };
    // A handler that leaves its text empty is answered with "done". "kill" and "stop" both get
    // that and differ in the return value, 1 against 0. The prefix for "threads_info" ends in a
    // space, which the bare number from "getpid" does not contain.
    const _stCase cases[] = {
        {"kill", "Barnoch", 1, "done"},
        {"dump", "Barnoch", 0, "there is no Barnoch"},
        {"stop", "0", 0, "done"},
        {"getpid", "1", 1, std::to_string(getpid())},
        {"threads_info", "1", 1, std::to_string(getpid()) + " "},
    };
    ASSERT_TRUE(m_deal.Init());
    CSleepRecorder pauses;
    for (const _stCase& c : cases) {
        Document doc;
        doc.Parse((std::string(R"({"check":")") + c.pszCheck + R"(","cmd_idx":"9","view_type":")" + c.pszViewType +
                   R"(","view_object":"1","view_param":"1"})")
                      .c_str());
        // A new capture for each case, so exactly one answer must come from each message.
        CMessageCapture capture;
        m_deal.OnMsg(doc);
        const std::vector<hostagent::_stOutMsg> msgs = capture.Messages();
        ASSERT_THAT(msgs, SizeIs(1)) << c.pszCheck;
        rapidjson::Document body;
        // The body is carried as JSON text inside the message, so it is parsed on its own.
        body.Parse(msgs[0].strBody.c_str());
        ASSERT_TRUE(body.IsObject()) << msgs[0].strBody;
        EXPECT_STREQ(c.pszCheck, body["check"].GetString());
        EXPECT_EQ(c.nRet, body["check_ret"].GetInt()) << c.pszCheck;
        EXPECT_THAT(body["check_result"].GetString(), StartsWith(c.strResult)) << c.pszCheck;
    }
    m_deal.UnInit();
    EXPECT_THAT(pauses.Pauses(), IsEmpty());
}

TEST(FileComTest, PermissionFlagsFollowTheModeBits)
{
    CTempDir tmp;
    const std::string strFile = tmp.Sub("f");
    ASSERT_TRUE(WriteFile(strFile, "x"));
    struct _stCase {
        mode_t nMode;
        int nFlags;
    };
    // Each flag set has one hex digit per class, with read 4, write 2 and execute 1: the owner at
    // 0x7000, the group at 0x0070, others at 0x0007. So 0640 becomes 0x6000 | 0x0040. The 0x0700
    // digit has no mode bits behind it, which is why 0777 gives 0x7077 and not 0x7777.
    const _stCase cases[] = {
        {0755, 0x7000 | 0x0050 | 0x0005},
        {0640, 0x6000 | 0x0040},
        {0001, 0x0001},
        {0000, 0},
        {0777, 0x7077},
    };
    // One object serves all cases while chmod changes the file underneath, so the permissions must
    // be read from the file at each call and not kept from an earlier one.
    orv::CFileCom file(strFile);
    EXPECT_TRUE(file.exists());
    for (const _stCase& c : cases) {
        ASSERT_EQ(0, chmod(strFile.c_str(), c.nMode));
        EXPECT_EQ(c.nFlags, file.GetPermissions()) << std::oct << c.nMode;
        // Starting from no permissions, SetPermissions() has to produce every bit itself; the case
        // then checks that the flags lead back to the same mode.
        ASSERT_EQ(0, chmod(strFile.c_str(), 0));
        EXPECT_TRUE(file.SetPermissions(c.nFlags));
        struct stat st;
        ASSERT_EQ(0, stat(strFile.c_str(), &st));
        EXPECT_EQ(c.nMode, st.st_mode & 07777) << std::oct << c.nMode;
    }
    // Adding the owner's execute flag keeps the set-id bits.
    ASSERT_EQ(0, chmod(strFile.c_str(), 02644));
    // 02644 reads as 0x6044; with 0x1000 added that is 0x7044, or 0744. The leading 02 has no
    // flag, so it survives only because the setter keeps the bits it does not manage.
    EXPECT_TRUE(file.SetPermissions(file.GetPermissions() | 0x1000));
    struct stat st;
    ASSERT_EQ(0, stat(strFile.c_str(), &st));
    EXPECT_EQ(02744u, st.st_mode & 07777);

    orv::CFileCom missing(tmp.Sub("missing"));
    EXPECT_FALSE(missing.exists());
    // The same value as for a file with mode 0000, so only exists() tells the two apart.
    EXPECT_EQ(0, missing.GetPermissions());
    EXPECT_FALSE(missing.SetPermissions(0x7000));
    EXPECT_FALSE(orv::CFileCom("").exists());
}

// ---------------------------------------------------------------------------------------------
// Through talvex-host

std::string CheckLine(const std::string& strCheck, const std::string& strIdx, const std::string& strViewType)
{
    // One command as one line of input, with the newline ending it. The values go into the JSON
    // without escaping, so they must not contain quotes or backslashes. The body is an object
    // here, whereas the answer carries its body as a string.
    return R"({"type": "T_MSG_CHECK", "body": {"check": ")" + strCheck + R"(", "cmd_idx": ")" + strIdx +
           R"(", "view_type": ")" + strViewType + R"(", "view_object": "1", "view_param": "1"}})" "\n";
}

// The body of a "T_MSG_CHECK_RSP" output line; false when the line is no such message.
bool ParseAnswer(const std::string& strLine, rapidjson::Document& body)
{
    // Parses twice: the line as an object, then the text in its "body" as a document of its own.
    rapidjson::Document line;
    line.Parse(strLine.data(), strLine.size());
    // The order matters: rapidjson asserts when a member is missing or has another type, so each
    // test must pass before the next one reads the value.
    if (line.HasParseError() || !line.IsObject() || !line.HasMember("type") || !line["type"].IsString() ||
        std::string(line["type"].GetString()) != "T_MSG_CHECK_RSP" || !line.HasMember("body") ||
        !line["body"].IsString()) {
        return false;
    }
    body.Parse(line["body"].GetString(), line["body"].GetStringLength());
    return !body.HasParseError() && body.IsObject();
}

class CHostAgentProcTest : public testutil::CHostProgramTest {
protected:
    // Runs the host on the fixture's directories. With --record-pauses the host logs a pause and
    // does not take it, so the five seconds before a stop cost no time.
    void Start(CHostProcess& host)
    {
        ASSERT_TRUE(host.Start({"--app-dir", m_strAppDir, "--outbox", m_strOutbox, "--log", Log(),
                                "--record-pauses"},
                               StderrPath()));
    }

    std::string Log() const { return m_tmp.Sub("host.log"); }
};

// The host makes a core of itself while it runs, hands it to the outbox and keeps serving
// commands. On its output the line about the upload comes before the answer.
TEST_F(CHostAgentProcTest, DumpOfTheMainDaemonIsACoreOfTheHostThatGdbOpens)
{
    if (testutil::kAddressSanitizer || testutil::kThreadSanitizer) {
        GTEST_SKIP() << "a core of a process under a sanitizer holds its whole shadow memory";
    }
    CHostProcess host;
    Start(host);
    ASSERT_TRUE(host.Send(CheckLine("dump", "3", "Quorlan")));
    std::string strLine;
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    rapidjson::Document upload;
    upload.Parse(strLine.data(), strLine.size());
    ASSERT_TRUE(upload.IsObject() && upload.HasMember("name")) << strLine;
    EXPECT_STREQ("UPLOAD", upload["type"].GetString());
    EXPECT_EQ(m_strAppDir + "/Quorlan-Error.core", upload["source"].GetString());
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    rapidjson::Document answer;
    ASSERT_TRUE(ParseAnswer(strLine, answer)) << strLine;
    EXPECT_STREQ("3", answer["cmd_idx"].GetString());
    EXPECT_EQ(1, answer["check_ret"].GetInt());
    // "done" stands for an empty text. The application directory holds no eu-stack, yet nothing is
    // said about it as it would be for a sibling, so no trace is attempted for the main daemon.
    EXPECT_STREQ("done", answer["check_result"].GetString());
    EXPECT_FALSE(Exists(m_strAppDir + "/Quorlan-Error.core"));
    // Nothing of the dump's making is left beside it.
    EXPECT_EQ("", ShellOutput("ls -A '" + m_strAppDir + "'"));

    // The stored name is taken from the upload line, since the outbox name is separate from the
    // source path.
    const std::string strCore = m_strOutbox + "/" + upload["name"].GetString();
    const std::string strHeader = ReadFile(strCore).substr(0, sizeof(Elf64_Ehdr));
    // substr() returns less when the file is shorter than the header; the check must come before
    // the copy below, which reads the full size.
    ASSERT_EQ(sizeof(Elf64_Ehdr), strHeader.size());
    Elf64_Ehdr header;
    memcpy(&header, strHeader.data(), sizeof(header));
    EXPECT_EQ(0, memcmp(header.e_ident, ELFMAG, SELFMAG));
    EXPECT_EQ(ET_CORE, header.e_type);
    // -nx keeps personal gdb settings out of the result, and standard error is joined in because
    // gdb may print there.
    const std::string strGdb = ShellOutput("gdb -nx -batch -c '" + strCore + "' 2>&1");
    EXPECT_THAT(strGdb, HasSubstr("Core was generated by `" + testutil::BuildDir() + "/talvex-host"));
    // A main thread has the id of its process, so this shows the core is of the running host
    // itself and not of a copy with another id.
    EXPECT_THAT(strGdb, HasSubstr("[New LWP " + std::to_string(host.Pid()) + "]"));

    // The host runs on after its dump.
    ASSERT_TRUE(host.Send(CheckLine("getpid", "4", "1")));
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    ASSERT_TRUE(ParseAnswer(strLine, answer)) << strLine;
    EXPECT_EQ(std::to_string(host.Pid()), answer["check_result"].GetString());
    // End of input is how the host is told to finish normally, with status 0.
    host.CloseInput();
    EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << Stderr();
}

TEST_F(CHostAgentProcTest, StopEndsTheHostAfterThePauseWithoutAnswer)
{
    // Both the "1" and the empty view type mean stop.
    for (const char* pszViewType : {"1", ""}) {
        SCOPED_TRACE(pszViewType);
        // Each round must find its positions in its own log, not in lines from the round before.
        unlink(Log().c_str());
        CHostProcess host;
        Start(host);
        ASSERT_TRUE(host.Send(CheckLine("stop", "5", pszViewType)));
        // Standard input stays open: the host ends by itself, and answers nothing.
        std::string strRest;
        // Returns when the host closes its output. The test has not closed the input, so only the
        // stop command can have ended the host.
        EXPECT_TRUE(host.ReadToEnd(strRest)) << Stderr();
        EXPECT_EQ("", strRest);
        EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << Stderr();
        // The log is complete, in order: the stop, the pause, the end.
        const std::string strLog = ReadFile(Log());
        const size_t nStop = strLog.find("Quorlan will stop by cmd...");
        const size_t nPause = strLog.find("pause 5000 ms (recorded, not taken)");
        const size_t nEnd = strLog.find("the process ends at a module's request");
        // find() returns npos, the largest size_t, for a missing text, so a missing later entry
        // would pass a less-than check. That nEnd is not npos, together with nStop < nPause <
        // nEnd, proves that all three were found, in this order.
        EXPECT_NE(std::string::npos, nStop) << strLog;
        EXPECT_LT(nStop, nPause) << strLog;
        EXPECT_LT(nPause, nEnd) << strLog;
        EXPECT_NE(std::string::npos, nEnd) << strLog;
    }
}

// Unlike a real stop, a refused one is answered: return value 0 with "done" for the empty text.
// The "getpid" sent right after it shows that the host still runs, and the answers come in the
// order of the commands.
TEST_F(CHostAgentProcTest, StopWithAnotherViewTypeAnswersDoneAsAFailure)
{
    CHostProcess host;
    Start(host);
    ASSERT_TRUE(host.Send(CheckLine("stop", "5", "0")));
    ASSERT_TRUE(host.Send(CheckLine("getpid", "6", "1")));
    std::string strLine;
    rapidjson::Document answer;
    ASSERT_TRUE(host.ReadLine(strLine) && ParseAnswer(strLine, answer)) << strLine << Stderr();
    EXPECT_STREQ("5", answer["cmd_idx"].GetString());
    EXPECT_EQ(0, answer["check_ret"].GetInt());
    EXPECT_STREQ("done", answer["check_result"].GetString());
    ASSERT_TRUE(host.ReadLine(strLine) && ParseAnswer(strLine, answer)) << strLine << Stderr();
    EXPECT_EQ(std::to_string(host.Pid()), answer["check_result"].GetString());
    host.CloseInput();
    EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << Stderr();
    EXPECT_THAT(ReadFile(Log()), Not(HasSubstr("pause 5000 ms")));
}

// A sandbox that the host creates gets a link to the system's eu-stack, while a directory given
// with --app-dir belongs to the caller and must not be added to.
TEST_F(CHostAgentProcTest, NewSandboxHasTheStackToolAndAGivenAppDirIsLeftAlone)
{
    const std::string strSandbox = m_tmp.Sub("sandbox");
    for (const bool bSandbox : {true, false}) {
        CHostProcess host;
        ASSERT_TRUE(host.Start(bSandbox ? std::vector<std::string>{"--sandbox", strSandbox, "--log", Log()}
                                        : std::vector<std::string>{"--app-dir", m_strAppDir, "--log", Log()},
                               m_tmp.Sub("stderr")));
        // With the input closed at once no command is run, so whatever is found afterwards comes
        // from the start alone.
        host.CloseInput();
        EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << Stderr();
    }
    char szTarget[256] = {};
    // readlink() does not end the text with a zero. The buffer starts as all zeros and its last
    // byte is kept out of the call, so the text is ended in every case. A missing path or a
    // regular file gives -1 and fails the check.
    ASSERT_GT(readlink((strSandbox + "/agent/core/bin/eu-stack").c_str(), szTarget, sizeof(szTarget) - 1), 0);
    EXPECT_STREQ("/usr/bin/eu-stack", szTarget);
    EXPECT_FALSE(Exists(m_strAppDir + "/eu-stack"));
}

}  // namespace
