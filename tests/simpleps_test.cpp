// "simple_ps" against this machine's own /proc, with processes the test starts under names
// of its own.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/CheckMsgDeal.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

extern char** environ;

namespace {

using testutil::CTempDir;
using testutil::Lines;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;


// The lines that name a process. A process without a name (another test may run one) is
// listed as "<id> no_comm" by every long filter, and as its id alone in status mode
// whatever the filter; those fallbacks have a test of their own.
std::vector<std::string> Named(const std::string& strText)
{
    std::vector<std::string> vecNamed;
    for (const std::string& strLine : Lines(strText)) {
        const bool bIdOnly = strLine.find_first_not_of("0123456789") == std::string::npos;
        const bool bNoComm = strLine.size() > 8 && strLine.compare(strLine.size() - 8, 8, " no_comm") == 0;
        if (!bIdOnly && !bNoComm) {
            vecNamed.push_back(strLine);
        }
    }
    return vecNamed;
}

std::string Comm(pid_t pid)
{
    std::string strComm = testutil::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (!strComm.empty() && strComm.back() == '\n') {
        strComm.pop_back();
    }
    return strComm;
}

// Waits (briefly, for real) until the child's name shows in /proc.
void WaitForComm(pid_t pid, const std::string& strComm)
{
    for (int i = 0; i < 500 && Comm(pid) != strComm; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(Comm(pid), strComm);
}

// A copy of sleep started under its own file name; killed and reaped on destruction.
class CNamedProcess {
public:
    CNamedProcess(const CTempDir& dir, const std::string& strName)
    {
        const std::string strPath = dir.Sub(strName);
        EXPECT_EQ(testutil::Shell("cp /bin/sleep '" + strPath + "'"), 0);
        std::vector<char*> vecArgv = {const_cast<char*>(strName.c_str()), const_cast<char*>("600"), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, strPath.c_str(), nullptr, nullptr, vecArgv.data(), environ), 0);
        WaitForComm(m_pid, strName.substr(0, 15));
    }
    ~CNamedProcess() { Stop(m_pid); }
    pid_t Pid() const { return m_pid; }

    static void Stop(pid_t pid)
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

class SimplePsTest : public ::testing::Test {
protected:
    void SetUp() override { m_pDeal = CSingleton<CCheckMsgDeal>::NewInstance(); }
    void TearDown() override { CSingleton<CCheckMsgDeal>::RemoveInstance(); }

    std::string Run(const std::string& strViewType, const std::string& strViewObject, int nExpectRet = 1)
    {
        std::string strResult;
        EXPECT_EQ(m_pDeal->OnCmdSimplePs(strViewType, strViewObject, "1", "7", strResult), nExpectRet);
        return strResult;
    }

    // The walk's pauses are recorded instead of taken.
    hostagent::test::CSleepRecorder m_sleeps;
    CCheckMsgDeal* m_pDeal = nullptr;
};

TEST_F(SimplePsTest, ListsEveryProcessOfThisMachineInDirectoryOrder)
{
    const std::string strResult = Run("", "");
    ASSERT_FALSE(strResult.empty());
    ASSERT_EQ(strResult.back(), '\n');

    const std::vector<std::string> vecLines = Lines(strResult);
    const std::string strSelf = std::to_string(getpid());
    EXPECT_THAT(vecLines, Contains(strSelf + " " + Comm(getpid())));
    EXPECT_THAT(vecLines, Contains("1 " + Comm(1)));

    long nPrev = 0;
    for (const std::string& strLine : vecLines) {
        const size_t nBlank = strLine.find(' ');
        ASSERT_NE(nBlank, std::string::npos) << strLine;
        const std::string strId = strLine.substr(0, nBlank);
        ASSERT_EQ(strId.find_first_not_of("0123456789"), std::string::npos) << strLine;
        EXPECT_FALSE(strLine.substr(nBlank + 1).empty()) << strLine;
        // /proc hands out process directories in ascending order.
        EXPECT_GT(std::stol(strId), nPrev);
        nPrev = std::stol(strId);
    }
    // Without a filter, "1" is the same as empty; names of non-process entries never show.
    EXPECT_THAT(Lines(Run("", "1")), Contains(strSelf + " " + Comm(getpid())));
    for (const char* pszNotProcess : {"self", "thread-self", "sys", "net"}) {
        EXPECT_THAT(vecLines, Each(Not(::testing::StartsWith(std::string(pszNotProcess) + " "))));
    }
}

TEST_F(SimplePsTest, FiltersByNameEqualUpTo15AndByPrefixAbove)
{
    CTempDir dir;
    const std::string strTag = std::to_string(getpid() % 100000);
    const std::string strShort = "tvs" + strTag;
    // 20+ characters, unique within the 15 that comm keeps.
    const std::string strLong = "tv" + strTag + "-sleeper-longname";
    CNamedProcess shortProc(dir, strShort);
    CNamedProcess longProc(dir, strLong);
    const std::string strShortLine = std::to_string(shortProc.Pid()) + " " + strShort;
    const std::string strLongLine = std::to_string(longProc.Pid()) + " " + strLong.substr(0, 15);

    struct _stCase {
        std::string strFilter;
        std::vector<std::string> vecExpect;
    };
    const std::vector<_stCase> vecCases = {
        {strShort, {strShortLine}},
        {"TVS" + strTag, {}},                       // letter case counts
        {strShort.substr(0, strShort.size() - 1), {}},  // a short filter must equal the name
        {strLong.substr(0, 15), {strLongLine}},     // exactly 15: equality with comm
        {strLong.substr(0, 14), {}},
        {strLong.substr(0, 16), {strLongLine}},     // 16 and more: comm is its beginning
        {strLong, {strLongLine}},
        {strLong + "-anything", {strLongLine}},
        {strLong.substr(0, 14) + "#" + strLong.substr(15), {}},
    };
    for (const _stCase& c : vecCases) {
        EXPECT_EQ(Named(Run("name", c.strFilter)), c.vecExpect) << c.strFilter;
    }

    // Without a filter both appear, by id and name.
    const std::vector<std::string> vecAll = Lines(Run("", "1"));
    EXPECT_THAT(vecAll, Contains(strShortLine));
    EXPECT_THAT(vecAll, Contains(strLongLine));
}

TEST_F(SimplePsTest, StatModeListsTheWholeRecordAndFiltersOnTheParenthesisedName)
{
    CTempDir dir;
    const std::string strTag = std::to_string(getpid() % 100000);
    const std::string strShort = "tvs" + strTag;
    const std::string strParen = "ab)" + strTag;  // the record's name is cut at its ")"
    CNamedProcess shortProc(dir, strShort);
    CNamedProcess parenProc(dir, strParen);

    // The state letter after the name is left out: a process just started may still be running.
    const std::string strShortHead = std::to_string(shortProc.Pid()) + " (" + strShort + ") ";
    const std::vector<std::string> vecShort = Named(Run("stat", strShort));
    ASSERT_EQ(vecShort.size(), 1u);
    EXPECT_THAT(vecShort[0], ::testing::StartsWith(strShortHead));
    // The kernel's record has 52 fields; it comes back whole, without its line end.
    EXPECT_EQ(std::count(vecShort[0].begin(), vecShort[0].end(), ' '), 51) << vecShort[0];

    const std::vector<std::string> vecParen = Named(Run("stat", "ab"));
    ASSERT_EQ(vecParen.size(), 1u);
    EXPECT_THAT(vecParen[0], ::testing::StartsWith(std::to_string(parenProc.Pid()) + " (" + strParen + ") "));
    EXPECT_TRUE(Named(Run("stat", strParen)).empty());

    // Without a filter every process comes as its record; "STAT" is name mode.
    EXPECT_THAT(Lines(Run("stat", "1")), Contains(::testing::StartsWith(strShortHead)));
    EXPECT_THAT(Named(Run("STAT", strShort)), ElementsAre(std::to_string(shortProc.Pid()) + " " + strShort));
}

// A process names itself: a line break or another control byte in its name is written as
// \n, \t or \xHH in both modes, so that its line cannot make up a process of its own; the
// filter matches the name as the kernel keeps it.
TEST_F(SimplePsTest, ControlBytesInNamesAreEscaped)
{
    CTempDir dir;
    const std::string strTag = std::to_string(getpid() % 10000);
    const std::string strName = "tv\n" + strTag + "\x1b";
    CNamedProcess proc(dir, strName);
    const std::string strEscaped = "tv\\n" + strTag + "\\x1b";
    EXPECT_THAT(Lines(Run("1", strName)), ElementsAre(std::to_string(proc.Pid()) + " " + strEscaped));
    // A process that vanished during the walk is listed as its id alone, whatever the filter.
    const std::vector<std::string> vecStat = Named(Run("stat", strName));
    ASSERT_EQ(vecStat.size(), 1u);
    EXPECT_THAT(vecStat[0], ::testing::StartsWith(std::to_string(proc.Pid()) + " (" + strEscaped + ") "));
}

// A process whose name is empty: "no_comm" in name mode; in status mode the record holds no
// name, so the id alone is listed, filter or not.
TEST_F(SimplePsTest, ProcessWithEmptyNameFallsBack)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[1]);
        prctl(PR_SET_NAME, "", 0, 0, 0);
        char c = 0;
        (void)!read(fds[0], &c, 1);
        _exit(0);
    }
    close(fds[0]);
    WaitForComm(pid, "");
    const std::string strId = std::to_string(pid);

    EXPECT_THAT(Lines(Run("", "")), Contains(strId + " no_comm"));
    EXPECT_THAT(Lines(Run("stat", "")), Contains(strId));
    EXPECT_THAT(Lines(Run("stat", "nosuchname")), Contains(strId));
    // In name mode an empty name is filtered like any other: no short filter equals it,
    // while it is the beginning of every long one.
    EXPECT_THAT(Lines(Run("", "nosuchname")), Not(Contains(strId + " no_comm")));
    EXPECT_THAT(Lines(Run("", "no-such-long-name-here")), Contains(strId + " no_comm"));

    close(fds[1]);
    waitpid(pid, nullptr, 0);
}

// The entries of /proc as readdir gives them, "." and ".." included.
size_t CountProcEntries()
{
    size_t n = 0;
    DIR* pDir = opendir("/proc");
    while (pDir != nullptr && readdir(pDir) != nullptr) {
        ++n;
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return n;
}

// Pauses a walk of n entries takes: one before each entry whose count has bit 5 clear.
size_t PausesFor(size_t n)
{
    size_t nPauses = 0;
    for (size_t i = 1; i <= n; ++i) {
        nPauses += (i & 32) == 0 ? 1 : 0;
    }
    return nPauses;
}

TEST_F(SimplePsTest, PausesTenMillisecondsOnRunsOf32Entries)
{
    const size_t nBefore = CountProcEntries();
    Run("", "");
    const std::vector<unsigned int> vecPauses = m_sleeps.Pauses();
    const size_t nAfter = CountProcEntries();
    ASSERT_GE(std::min(nBefore, nAfter), 64u) << "a /proc this small shows too little of the pattern";

    EXPECT_THAT(vecPauses, Each(10u));
    // Processes of other tests may come and go during the walk; allow for a few.
    const size_t nSlack = 8;
    EXPECT_GE(vecPauses.size(), PausesFor(std::min(nBefore, nAfter) - nSlack));
    EXPECT_LE(vecPauses.size(), PausesFor(std::max(nBefore, nAfter) + nSlack));
    // Entries 1 to 31 pause, 32 to 63 do not: never fewer than 31 nor a pause on every entry.
    EXPECT_GE(vecPauses.size(), 31u);
    EXPECT_LT(vecPauses.size(), std::max(nBefore, nAfter) - 16);
}

TEST_F(SimplePsTest, AnsweredThroughTheCommandTable)
{
    ASSERT_TRUE(m_pDeal->Init());
    const std::map<std::string, _stCmdRow>& mapTable = m_pDeal->GetCmdTable();
    ASSERT_EQ(mapTable.count("simple_ps"), 1u);
    EXPECT_EQ(mapTable.at("simple_ps").pfnHandler, &CCheckMsgDeal::OnCmdSimplePs);
    m_pDeal->UnInit();
}

}  // namespace
