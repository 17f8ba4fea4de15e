// The host's process utilities, checked against real processes: what reaches the child,
// what comes back, time-outs, reaping, and finding and killing processes by name.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/orv/Process.h"
#include "hostagent/testsupport/TestUtil.h"

using orv::StartProcessUtil;
using testing::ElementsAre;
using testing::HasSubstr;
using testutil::CTempDir;

namespace {

using Clock = std::chrono::steady_clock;

// While alive, the calling thread blocks SIGUSR1 and the process ignores SIGUSR2, as an
// agent might; a child must start with neither.
class CAgentSignals {
public:
    CAgentSignals()
    {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, &m_savedMask);
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGUSR2, &ign, &m_savedAction);
    }
    ~CAgentSignals()
    {
        sigaction(SIGUSR2, &m_savedAction, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_savedMask, nullptr);
    }

private:
    sigset_t m_savedMask;
    struct sigaction m_savedAction = {};
};

long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

using testutil::WaitUntil;

std::string Exec(const std::string& line, const std::vector<std::string>& args = {}, unsigned int nMs = 10000)
{
    return StartProcessUtil::ExecCommand(line, args, nMs, -1, false, false, true);
}

struct _stStat {
    bool bOk = false;
    std::string strComm;
    char cState = '?';
    int nPpid = 0;
    int nPgrp = 0;
    int nSession = 0;
};

_stStat ParseStat(const std::string& text)
{
    _stStat st;
    size_t nClose = text.rfind(')');
    if (nClose == std::string::npos) {
        return st;
    }
    size_t nOpen = text.find('(');
    st.strComm = text.substr(nOpen + 1, nClose - nOpen - 1);
    std::istringstream in(text.substr(nClose + 2));
    in >> st.cState >> st.nPpid >> st.nPgrp >> st.nSession;
    st.bOk = !in.fail();
    return st;
}

_stStat ReadStat(int nPid)
{
    return ParseStat(testutil::ReadFile("/proc/" + std::to_string(nPid) + "/stat"));
}

std::vector<int> AllPids()
{
    std::vector<int> vecPids;
    DIR* pDir = opendir("/proc");
    while (dirent* pEntry = pDir != nullptr ? readdir(pDir) : nullptr) {
        int nPid = atoi(pEntry->d_name);
        if (nPid > 0) {
            vecPids.push_back(nPid);
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return vecPids;
}

// Processes of group `nPgrp` that are still alive (zombies left to a non-reaping init
// don't count: they are dead).
int LiveMembersOfGroup(int nPgrp)
{
    int n = 0;
    for (int nPid : AllPids()) {
        _stStat st = ReadStat(nPid);
        n += st.bOk && st.nPgrp == nPgrp && st.cState != 'Z' ? 1 : 0;
    }
    return n;
}

std::set<int> OurZombies()
{
    std::set<int> setPids;
    for (int nPid : AllPids()) {
        _stStat st = ReadStat(nPid);
        if (st.bOk && st.nPpid == getpid() && st.cState == 'Z') {
            setPids.insert(nPid);
        }
    }
    return setPids;
}

bool Gone(int nPid)
{
    return !testutil::Exists("/proc/" + std::to_string(nPid));
}

std::string RealPath(const std::string& path)
{
    char* psz = realpath(path.c_str(), nullptr);
    std::string str = psz != nullptr ? psz : "";
    free(psz);
    return str;
}

// ---------------------------------------------------------------------------------------
// ExecCommand

TEST(ExecCommandTest, ArgumentsReachTheProgramUnchanged)
{
    const std::vector<std::string> vecArgs = {
        "plain", "two words", "it's \"quoted\"", "$(echo injected)", "`echo injected`", "line1\nline2",
        "; rm -rf /nonexistent-target", "$HOME", "", "-n"};
    std::string strExpected;
    for (const std::string& strArg : vecArgs) {
        strExpected += strArg + "\n";
    }
    EXPECT_EQ(Exec("printf '%s\\n'", vecArgs), strExpected);
    // Without arguments "$@" adds nothing, not even an empty word.
    EXPECT_EQ(Exec("printf '[%s]'"), "[]");
}

TEST(ExecCommandTest, CapturesStdoutAndStderrTogetherAndInFull)
{
    EXPECT_EQ(Exec("echo one; echo two >&2; echo three; exit 4"), "one\ntwo\nthree\n");
    // The command line is read by the shell: pipes and redirections work.
    EXPECT_EQ(Exec("echo abc | tr a-c x-z"), "xyz\n");
    std::string strBig = Exec("head -c 3000000 /dev/zero | tr '\\0' a");
    EXPECT_EQ(strBig.size(), 3000000u);
    EXPECT_EQ(strBig.find_first_not_of('a'), std::string::npos);
    // A tool that enlarges its pipe can leave much more than one read behind when it exits.
    EXPECT_EQ(Exec("python3 -c \"import fcntl,os; fcntl.fcntl(1, 1031, 1048576); os.write(1, b'b' * 1000000); os._exit(0)\"").size(),
              1000000u);
}

TEST(ExecCommandTest, TimeOutKillsTheChildsGroupAndKeepsWhatWasPrinted)
{
    Clock::time_point start = Clock::now();
    std::string strOut = Exec("echo $$; echo started; sleep 30 & sleep 30", {}, 300);
    long nElapsed = MsSince(start);
    EXPECT_GE(nElapsed, 250);
    EXPECT_LT(nElapsed, 3000);
    std::istringstream in(strOut);
    int nPgrp = 0;
    std::string strSecond;
    in >> nPgrp >> strSecond;
    ASSERT_GT(nPgrp, 1) << strOut;
    EXPECT_EQ(strSecond, "started");
    EXPECT_NE(nPgrp, getpgrp());
    // The shell, its foreground and its background sleep all belonged to the group.
    EXPECT_TRUE(WaitUntil([&] { return LiveMembersOfGroup(nPgrp) == 0; }));
    EXPECT_TRUE(Gone(nPgrp)) << "the shell was not reaped";
}

TEST(ExecCommandTest, ReturnsWhenTheShellEndsThoughABackgroundProgramHoldsTheOutput)
{
    Clock::time_point start = Clock::now();
    std::string strOut = Exec("sleep 30 & echo $$", {}, 10000);
    EXPECT_LT(MsSince(start), 3000);
    int nPgrp = atoi(strOut.c_str());
    ASSERT_GT(nPgrp, 1) << strOut;
    // A program the command left behind is not ExecCommand's to kill.
    EXPECT_EQ(LiveMembersOfGroup(nPgrp), 1);
    kill(-nPgrp, SIGKILL);
}

TEST(ExecCommandTest, ChildGetsNullInputNoDescriptorsDefaultSignalsAndItsOwnGroup)
{
    // Standard input is /dev/null: a reader gets end of file at once.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Exec("cat; read x; echo rc=$?"), "rc=1\n");
    EXPECT_LT(MsSince(start), 3000);

    // A descriptor the agent leaves open without close-on-exec must not reach the tool.
    int nLeak = dup2(open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(nLeak, 57);
    std::istringstream fds(Exec("ls /proc/self/fd"));
    close(57);
    std::vector<int> vecFds;
    for (int fd; fds >> fd;) {
        vecFds.push_back(fd);
    }
    // 0, 1, 2 and the directory ls itself is reading.
    EXPECT_THAT(vecFds, ElementsAre(0, 1, 2, 3));

    // A blocked and an ignored signal of the agent's are not passed on.
    std::string strSignals;
    {
        CAgentSignals agentSignals;
        strSignals = Exec("grep -E '^Sig(Blk|Ign)' /proc/self/status");
    }
    EXPECT_EQ(strSignals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    std::string strStat = Exec("cat /proc/$$/stat");
    _stStat st = ParseStat(strStat);
    ASSERT_TRUE(st.bOk) << strStat;
    EXPECT_EQ(st.nPgrp, atoi(strStat.c_str()));
    EXPECT_NE(st.nPgrp, getpgrp());
}

TEST(ExecCommandTest, ReapsItsOwnChildOnlyAndLeavesNoZombie)
{
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        _exit(7);
    }
    ASSERT_TRUE(WaitUntil([&] { return ReadStat(other).cState == 'Z'; }));

    Exec("true");
    Exec("exit 3");
    Exec("sleep 30", {}, 100);
    EXPECT_EQ(OurZombies(), std::set<int>{other});

    int nStatus = 0;
    ASSERT_EQ(waitpid(other, &nStatus, WNOHANG), other) << "ExecCommand took another child's status";
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 7);
}

TEST(ExecCommandTest, RunsFromSeveralThreadsAtOnce)
{
    std::vector<std::string> vecOut(4);
    std::vector<std::thread> vecThreads;
    for (size_t i = 0; i < vecOut.size(); ++i) {
        vecThreads.emplace_back([&, i] { vecOut[i] = Exec("sleep 0.1; echo", {std::to_string(i)}); });
    }
    for (std::thread& t : vecThreads) {
        t.join();
    }
    for (size_t i = 0; i < vecOut.size(); ++i) {
        EXPECT_EQ(vecOut[i], std::to_string(i) + "\n");
    }
    EXPECT_TRUE(OurZombies().empty());
}

// ---------------------------------------------------------------------------------------
// StartProcess

TEST(StartProcessTest, RunsInTheGivenDirectory)
{
    CTempDir dir;
    pid_t pid = 0;
    ASSERT_TRUE(StartProcessUtil::StartProcess("/bin/sh", dir.Path(), {"-c", "pwd > where.tmp && mv where.tmp where"}, &pid));
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return testutil::Exists(dir.Sub("where")); }));
    EXPECT_EQ(testutil::ReadFile(dir.Sub("where")), RealPath(dir.Path()) + "\n");
    // Reaped by the host when it ends.
    EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }));
}

TEST(StartProcessTest, ChildHasItsOwnSessionNullStdioDefaultSignalsAndIsReaped)
{
    // A blocked and an ignored signal of the agent's are not passed on.
    pid_t pid = 0;
    bool bStarted = false;
    {
        CAgentSignals agentSignals;
        bStarted = StartProcessUtil::StartProcess("/bin/sleep", "", {"30"}, &pid);
    }
    ASSERT_TRUE(bStarted);
    std::string strStatus = testutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_THAT(strStatus, HasSubstr("SigBlk:\t0000000000000000\n"));
    EXPECT_THAT(strStatus, HasSubstr("SigIgn:\t0000000000000000\n"));

    _stStat st = ReadStat(pid);
    ASSERT_TRUE(st.bOk);
    EXPECT_EQ(st.nSession, pid);
    EXPECT_EQ(st.nPgrp, pid);
    EXPECT_EQ(st.nPpid, getpid());

    // sleep opens and closes its locale files as it starts; a leaked descriptor would stay.
    std::vector<std::string> vecFds;
    auto listFds = [&] {
        vecFds.clear();
        DIR* pDir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        while (dirent* pEntry = pDir != nullptr ? readdir(pDir) : nullptr) {
            if (pEntry->d_name[0] != '.') {
                vecFds.push_back(pEntry->d_name);
            }
        }
        if (pDir != nullptr) {
            closedir(pDir);
        }
        std::sort(vecFds.begin(), vecFds.end());
        return vecFds.size() == 3;
    };
    WaitUntil(listFds, 2000);
    EXPECT_THAT(vecFds, ElementsAre("0", "1", "2"));
    for (const std::string& strFd : vecFds) {
        char buf[256] = {};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + strFd).c_str(), buf, sizeof(buf) - 1);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null") << "fd " << strFd;
    }

    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return Gone(pid); })) << "left as a zombie";
}

TEST(StartProcessTest, ReportsWhatCannotBeStarted)
{
    CTempDir dir;
    ASSERT_TRUE(testutil::WriteFile(dir.Sub("not-executable"), "#!/bin/sh\n", 0644));
    struct _stCase {
        const char* pszWhat;
        std::string strPath;
        std::string strDir;
    };
    const std::vector<_stCase> vecCases = {
        {"missing program", dir.Sub("no-such-program"), ""},
        {"not executable", dir.Sub("not-executable"), ""},
        {"a directory", dir.Path(), ""},
        {"empty path", "", ""},
        {"no PATH search", "sleep", ""},
        {"missing directory", "/bin/sleep", dir.Sub("no-such-dir")},
    };
    for (const _stCase& c : vecCases) {
        pid_t pid = -42;
        EXPECT_FALSE(StartProcessUtil::StartProcess(c.strPath, c.strDir, {"30"}, &pid)) << c.pszWhat;
        EXPECT_EQ(pid, -42) << c.pszWhat;
    }
    EXPECT_TRUE(OurZombies().empty());
}

// ---------------------------------------------------------------------------------------
// Process utility

class ProcessUtilTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string strSleep = testutil::ReadFile("/bin/sleep");
        ASSERT_FALSE(strSleep.empty());
        // Names carry our pid so that parallel test programs never see each other's.
        m_strShort = "tvs" + std::to_string(getpid());
        // The pid lies within the 15 bytes the kernel keeps, so that even the cut name is ours.
        m_strLong = "tv" + std::to_string(getpid()) + "_long_program_name";
        ASSERT_LE(m_strShort.size(), 15u);
        ASSERT_GT(m_strLong.size(), 20u);
        ASSERT_TRUE(testutil::WriteFile(m_dir.Sub(m_strShort), strSleep, 0755));
        ASSERT_TRUE(testutil::WriteFile(m_dir.Sub(m_strLong), strSleep, 0755));
    }

    void TearDown() override
    {
        for (int nPid : m_vecStarted) {
            kill(nPid, SIGKILL);
        }
        // Their reaper threads are to be done before the next test counts zombies.
        for (int nPid : m_vecStarted) {
            WaitUntil([&] { return Gone(nPid); });
        }
        for (int nPid : m_vecForked) {
            kill(nPid, SIGKILL);
            waitpid(nPid, nullptr, 0);
        }
    }

    // Started through StartProcess (reaped by the host).
    int Start(const std::string& strName, const std::string& strArg = "30")
    {
        pid_t pid = -1;
        EXPECT_TRUE(StartProcessUtil::StartProcess(m_dir.Sub(strName), "", {strArg}, &pid));
        // A failed start leaves -1, and kill(-1) in TearDown would signal every process.
        if (pid > 0) {
            m_vecStarted.push_back(pid);
        }
        return pid;
    }

    // Started by the test itself with a chosen argv[0], and reaped in TearDown.
    int ForkExec(const std::string& strPath, const std::string& strArgv0, const char* pszArg)
    {
        pid_t pid = fork();
        if (pid == 0) {
            execl(strPath.c_str(), strArgv0.c_str(), pszArg, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) {
            m_vecForked.push_back(pid);
        }
        return pid;
    }

    orv::IProcessUtil& Util() { return *orv::GetProcessUtil(); }

    CTempDir m_dir;
    std::string m_strShort;
    std::string m_strLong;
    std::vector<int> m_vecStarted;
    std::vector<int> m_vecForked;
};

TEST_F(ProcessUtilTest, FindsProcessesByShortAndLongNames)
{
    int nShort = Start(m_strShort);
    int nLong = Start(m_strLong);
    // The long name's comm is cut to 15 bytes; argv[0] is the whole path (argv[0] rule).
    // Through a long-named link the exe is the short file, so only argv[0] can match.
    std::string strLink = "tl" + std::to_string(getpid()) + "_link_program_name";
    ASSERT_EQ(symlink(m_dir.Sub(m_strShort).c_str(), m_dir.Sub(strLink).c_str()), 0);
    int nLink = Start(strLink);
    // Started with an unrelated argv[0], only the executable can match (exe rule).
    std::string strExeOnly = "te" + std::to_string(getpid()) + "_exe_only_program";
    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub(strExeOnly), testutil::ReadFile("/bin/sleep"), 0755));
    int nExeOnly = ForkExec(m_dir.Sub(strExeOnly), "unrelated", "30");
    std::string strExe = "/proc/" + std::to_string(nExeOnly) + "/exe";
    ASSERT_TRUE(WaitUntil([&] { return RealPath(strExe) == RealPath(m_dir.Sub(strExeOnly)); }));

    struct _stCase {
        std::string strName;
        std::vector<int> vecExpected;
    };
    const std::vector<_stCase> vecCases = {
        {m_strShort, {nShort}},
        {m_strLong, {nLong}},
        {strLink, {nLink}},
        {strExeOnly, {nExeOnly}},
        {m_strLong.substr(0, 15), {nLong}},  // comm equals the name itself
        {m_strLong.substr(0, 15) + "other", {}},
        {m_strLong + "x", {}},
        {m_strShort + "x", {}},
        {m_strShort.substr(0, m_strShort.size() - 1), {}},
        {"unrelated", {}},
        {"", {}},
    };
    // One reading of the table answers every name as the per-name look-ups do.
    const orv::CProcessSnapshot snapshot;
    for (const _stCase& c : vecCases) {
        EXPECT_EQ(Util().GetPidsByName(c.strName, 10, 0), c.vecExpected) << "name " << c.strName;
        EXPECT_EQ(Util().IsProcessRunning(c.strName, false), !c.vecExpected.empty()) << "name " << c.strName;
        EXPECT_EQ(snapshot.IsProcessRunning(c.strName), !c.vecExpected.empty()) << "snapshot, name " << c.strName;
    }
}

TEST_F(ProcessUtilTest, ListsIdsAscendingUpToTheLimit)
{
    std::vector<int> vecPids = {Start(m_strShort), Start(m_strShort), Start(m_strShort)};
    std::sort(vecPids.begin(), vecPids.end());
    EXPECT_EQ(Util().GetPidsByName(m_strShort, 10, 0), vecPids);
    EXPECT_EQ(Util().GetPidsByName(m_strShort, 2, 0), std::vector<int>(vecPids.begin(), vecPids.begin() + 2));
    EXPECT_TRUE(Util().GetPidsByName(m_strShort, 0, 0).empty());
}

TEST_F(ProcessUtilTest, KillsEveryMatchAndSaysWhenNothingMatched)
{
    int nFirst = Start(m_strLong);
    int nSecond = Start(m_strLong);
    int nBystander = Start(m_strShort);
    EXPECT_TRUE(Util().KillProcByName(m_strLong, false));
    EXPECT_TRUE(WaitUntil([&] { return Gone(nFirst) && Gone(nSecond); }));
    EXPECT_FALSE(Util().IsProcessRunning(m_strLong, false));
    EXPECT_FALSE(Gone(nBystander));

    EXPECT_FALSE(Util().KillProcByName(m_strLong, false));
    EXPECT_FALSE(Util().KillProcByName("tvx_never_started_" + std::to_string(getpid()), false));
    EXPECT_FALSE(Util().KillProcByName("", false));
}

TEST_F(ProcessUtilTest, KillSendsSigkill)
{
    // A child of the test's own, so that the test reads how it ended; its shell traps TERM
    // and would outlive any other signal.
    const std::string strScript = m_dir.Sub(m_strShort + ".sh");
    ASSERT_TRUE(testutil::WriteFile(strScript, "trap '' TERM INT HUP\nexec " + m_dir.Sub(m_strShort) + " 30\n"));
    pid_t pid = testutil::SpawnChild({"sh", strScript}, -1, -1, -1);
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadStat(pid).strComm == m_strShort; }));
    ASSERT_TRUE(Util().KillProcByName(m_strShort, false));
    // Killed and collected when it has not ended in time.
    const int nStatus = testutil::WaitChild(pid, 5000);
    ASSERT_NE(nStatus, -1) << "the signal did not end it";
    EXPECT_TRUE(WIFSIGNALED(nStatus)) << nStatus;
    EXPECT_EQ(WTERMSIG(nStatus), SIGKILL);
}

TEST_F(ProcessUtilTest, NeverKillsTheCaller)
{
    EXPECT_EQ(Util().GetCurrentPid(), getpid());
    char szOld[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, szOld), 0);
    std::string strSelf = "tvm" + std::to_string(getpid());
    ASSERT_EQ(prctl(PR_SET_NAME, strSelf.c_str()), 0);
    EXPECT_EQ(Util().GetPidsByName(strSelf, 10, 0), std::vector<int>{getpid()});
    EXPECT_FALSE(Util().KillProcByName(strSelf, false));
    prctl(PR_SET_NAME, szOld);
}

TEST_F(ProcessUtilTest, ZombiesNeverMatch)
{
    // A child of the test that has ended but is not reaped yet.
    pid_t pid = ForkExec(m_dir.Sub(m_strLong), m_dir.Sub(m_strLong), "0");
    ASSERT_TRUE(WaitUntil([&] { return ReadStat(pid).cState == 'Z'; }));
    ASSERT_EQ(ReadStat(pid).strComm, m_strLong.substr(0, 15)) << "the program did not run";
    EXPECT_FALSE(Util().IsProcessRunning(m_strLong.substr(0, 15), false));
    EXPECT_FALSE(Util().IsProcessRunning(m_strLong, false));
    EXPECT_TRUE(Util().GetPidsByName(m_strLong, 10, 0).empty());
    EXPECT_FALSE(Util().KillProcByName(m_strLong, false));
    const orv::CProcessSnapshot snapshot;
    EXPECT_FALSE(snapshot.IsProcessRunning(m_strLong.substr(0, 15)));
    EXPECT_FALSE(snapshot.IsProcessRunning(m_strLong));
}

// A module's program is told by who runs it and from where, not by its name: a process is it
// only when it runs as the agent's user (root here) from the module directory's file, or, as
// an interpreter's program, in that directory. Nobody's processes never are, even with the
// module's own file, nor a name whose line break forges a "Uid:" line of the status file.
TEST_F(ProcessUtilTest, AModulesProgramIsTheAgentUsersProcessOfItsDirectory)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a process of the user nobody needs a test run as root";
    }
    const uid_t kNobody = 65534;
    const std::string strModule = m_dir.Sub("module");
    const std::string strElsewhere = m_dir.Sub("elsewhere");
    const std::string strBreak = m_strShort + "\nUid:\t0\t0\t0\t0";
    ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 0755));
    for (const std::string& strDir : {strModule, strElsewhere}) {
        ASSERT_EQ(0, mkdir(strDir.c_str(), 0755));
        for (const std::string& strName : {m_strShort, strBreak}) {
            ASSERT_TRUE(testutil::WriteFile(strDir + "/" + strName, testutil::ReadFile("/bin/sleep"), 0755));
        }
    }
    struct _stCase {
        const char* pszWhat;
        uid_t nUid;
        std::string strName;
        std::string strFileDir;
        std::string strCwd;
        bool bModules;
    };
    const std::vector<_stCase> vecCases = {
        {"root, the module's file", 0, m_strShort, strModule, "/", true},
        {"root, a file elsewhere run in the module directory", 0, m_strShort, strElsewhere, strModule, true},
        {"root, a file elsewhere run elsewhere", 0, m_strShort, strElsewhere, strElsewhere, false},
        {"nobody, the module's file in its directory", kNobody, m_strShort, strModule, strModule, false},
        {"nobody, a file elsewhere", kNobody, m_strShort, strElsewhere, strElsewhere, false},
        {"nobody, a line break and a forged uid", kNobody, strBreak, strModule, strModule, false},
        {"root, a line break in the name", 0, strBreak, strModule, strModule, true},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszWhat);
        pid_t nPid = testutil::SpawnAs(c.nUid, c.strFileDir + "/" + c.strName, c.strCwd, {"30"});
        ASSERT_GT(nPid, 0);
        ASSERT_TRUE(WaitUntil([&] { return Util().GetPidsByName(c.strName, 10, 0) == std::vector<int>{nPid}; }));
        const orv::_stModuleProgram program{c.strName, strModule};
        EXPECT_EQ(c.bModules, Util().IsModuleRunning(program));
        EXPECT_EQ(c.bModules, orv::CProcessSnapshot().IsModuleRunning(program));
        EXPECT_FALSE(Util().IsModuleRunning(orv::_stModuleProgram{c.strName, strModule + "/nosuch"}));
        EXPECT_EQ(c.bModules, Util().KillModuleProcesses(program));
        const int nStatus = testutil::WaitChild(nPid, c.bModules ? 5000 : 200);
        EXPECT_EQ(c.bModules, nStatus != -1 && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) << nStatus;
    }
}

TEST(RunProcessTest, RunsWithoutAShellAndReportsTheOutcome)
{
    struct _stCase {
        const char* pszWhat;
        std::string strPath;
        std::vector<std::string> vecArgs;
        bool bOk;
        std::string strOut;
        std::string strErr;  // expected exactly, or as a part when bErrPart
        bool bErrPart;
    };
    const std::vector<_stCase> vecCases = {
        {"success", "/bin/sh", {"-c", "echo out; echo err >&2"}, true, "out\n", "err\n", false},
        {"arguments unchanged", "/usr/bin/printf", {"%s|", "$(id)", "a b", "'"}, true, "$(id)|a b|'|", "", false},
        {"exit status", "/bin/sh", {"-c", "echo partial; echo why >&2; exit 3"}, false, "partial\n",
         "why\nexited with status 3", false},
        {"signal", "/bin/sh", {"-c", "kill -9 $$"}, false, "", "killed by signal 9", false},
        {"missing program", "/nonexistent/tool", {}, false, "", "cannot execute /nonexistent/tool", true},
        {"no PATH search", "true", {}, false, "", "cannot execute true", true},
    };
    for (const _stCase& c : vecCases) {
        std::string strOut = "stale";
        std::string strErr = "stale";
        bool bOk = orv::GetProcessUtil()->RunProcess(c.strPath, c.vecArgs, 10000, strOut, strErr, -1, 0, 0, "", 1, 0);
        EXPECT_EQ(bOk, c.bOk) << c.pszWhat;
        EXPECT_EQ(strOut, c.strOut) << c.pszWhat;
        if (c.bErrPart) {
            EXPECT_THAT(strErr, HasSubstr(c.strErr)) << c.pszWhat;
        } else {
            EXPECT_EQ(strErr, c.strErr) << c.pszWhat;
        }
    }
    EXPECT_TRUE(OurZombies().empty());
}

TEST(RunProcessTest, TimeOutKillsAndReaps)
{
    std::string strOut;
    std::string strErr;
    Clock::time_point start = Clock::now();
    bool bOk = orv::GetProcessUtil()->RunProcess("/bin/sh", {"-c", "echo $$; exec sleep 30"}, 300, strOut, strErr,
                                                 -1, 0, 0, "", 1, 0);
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_FALSE(bOk);
    EXPECT_THAT(strErr, HasSubstr("time-out of 300 ms"));
    int nPid = atoi(strOut.c_str());
    ASSERT_GT(nPid, 1) << strOut;
    EXPECT_TRUE(Gone(nPid));
    EXPECT_TRUE(OurZombies().empty());
}

}  // namespace
