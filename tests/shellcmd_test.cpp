// The shell diagnostics against this machine's own tools. Where a tool's output is stable
// the answer must equal what the tool prints when run directly, without a shell; where it
// changes run to run, the answer is checked by shape.
//
// Every test runs in a fresh working directory, so a command injected through a message
// value ("touch injected") would leave a file there.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "check/CheckMsgDeal.h"
#include "host/orv/Log.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using testutil::CTempDir;
using testutil::Lines;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kMarker = "injected";
// klogctl's request for the size of the kernel ring buffer.
const int kSyslogActionSizeBuffer = 10;

// Runs a program with exactly these arguments, no shell, input from /dev/null; returns what
// it printed on standard output and error together (standard error alone when
// `bStdoutToNull`).
std::string RunArgv(const std::vector<std::string>& vecArgv, bool bStdoutToNull = false)
{
    // Close-on-exec, so that the child keeps only the copies it is given as 0, 1 and 2.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const int nNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = testutil::SpawnChild(vecArgv, nNull, bStdoutToNull ? nNull : fds[1], fds[1]);
    close(nNull);
    close(fds[1]);
    std::string strOut;
    char buf[65536];
    for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        strOut.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    testutil::WaitChild(pid, 120000);
    return strOut;
}

// A fixed command line through the shell, as the host runs it.
std::string RunLine(const std::string& strLine)
{
    return RunArgv({"/bin/sh", "-c", strLine, "sh"});
}

// A package list filtered by grep with `strPattern` handed over as a positional parameter.
std::string RunFiltered(const std::string& strBase, const std::string& strPattern)
{
    return RunArgv({"/bin/sh", "-c", strBase + " | grep -e \"$1\"", "sh", strPattern});
}


std::string FirstWord(const std::string& strLine)
{
    return strLine.substr(0, strLine.find(' '));
}

size_t Count(const std::string& strText, const std::string& strPart)
{
    size_t n = 0;
    for (size_t nPos = strText.find(strPart); nPos != std::string::npos; nPos = strText.find(strPart, nPos + 1)) {
        ++n;
    }
    return n;
}

// Values a message may carry that would do harm if the shell or the tool read them.
struct _stHostile {
    const char* pszLabel;
    std::string strValue;
};

std::vector<_stHostile> HostileValues()
{
    return {
        {"semicolon", std::string("'; touch ") + kMarker + " #"},
        {"command substitution", std::string("$(touch ") + kMarker + ")"},
        {"backticks", std::string("`touch ") + kMarker + "`"},
        {"newline", std::string("a\ntouch ") + kMarker},
        {"quote", "it's"},
        {"leading dash", "-x"},
        {"option", "--help"},
        {"64 KiB", std::string(65536, 'A')},
    };
}

class ShellCmdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pDeal = CSingleton<CCheckMsgDeal>::NewInstance();
        ASSERT_NE(m_pDeal, nullptr);
        ASSERT_TRUE(m_pDeal->Init());
        char szCwd[PATH_MAX];
        ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
        m_strOldCwd = szCwd;
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(m_strOldCwd.c_str()), 0);
        m_pDeal->UnInit();
        CSingleton<CCheckMsgDeal>::RemoveInstance();
    }

    struct _stAnswer {
        int nRet;
        std::string strResult;
    };
    _stAnswer Run(CmdHandler pfn, const std::string& strViewType = "1", const std::string& strViewObject = "1",
                  const std::string& strViewParam = "1")
    {
        _stAnswer answer{0, std::string()};
        answer.nRet = (m_pDeal->*pfn)(strViewType, strViewObject, strViewParam, "11", answer.strResult);
        return answer;
    }

    // Sends one check message through the dispatcher (`strViewTypeJson` as JSON string
    // text); the answer's "check_ret" and "check_result", or -1 when none came.
    _stAnswer Send(const std::string& strCheck, const std::string& strViewTypeJson,
                   const std::string& strViewObject = "1")
    {
        hostagent::test::CMessageCapture capture;
        rapidjson::Document doc;
        const std::string strBody = "{\"check\":\"" + strCheck + "\",\"cmd_idx\":\"9\",\"view_type\":\"" +
                                    strViewTypeJson + "\",\"view_object\":\"" + strViewObject +
                                    "\",\"view_param\":\"1\"}";
        doc.Parse(strBody.c_str(), strBody.size());
        EXPECT_FALSE(doc.HasParseError()) << strBody;
        m_pDeal->OnMsg(doc);
        _stAnswer answer{-1, std::string()};
        for (const hostagent::_stOutMsg& msg : capture.Messages()) {
            if (msg.strType != "T_MSG_CHECK_RSP") {
                continue;
            }
            rapidjson::Document rsp;
            rsp.Parse(msg.strBody.c_str(), msg.strBody.size());
            EXPECT_TRUE(rsp.IsObject()) << msg.strBody;
            if (rsp.IsObject() && rsp.HasMember("check") && rsp["check"] == strCheck.c_str()) {
                answer.nRet = rsp["check_ret"].GetInt();
                answer.strResult.assign(rsp["check_result"].GetString(), rsp["check_result"].GetStringLength());
            }
        }
        return answer;
    }

    bool Injected() const { return testutil::Exists(m_dir.Sub(kMarker)); }

    // Files in the working directory named as each hostile value (the 64 KiB one cannot be).
    void MakeHostileFiles()
    {
        for (const _stHostile& h : HostileValues()) {
            if (h.strValue.size() < NAME_MAX) {
                ASSERT_TRUE(testutil::WriteFile(m_dir.Sub(h.strValue), "x")) << h.pszLabel;
            }
        }
    }

    CTempDir m_dir;
    std::string m_strOldCwd;
    CCheckMsgDeal* m_pDeal = nullptr;
};

TEST_F(ShellCmdTest, FixedToolsAnswerWithWhatTheyPrint)
{
    // Stable output: the answer is exactly the tool's (a missing tool answers with the
    // shell's own complaint, as it would print it).
    const std::vector<std::pair<CmdHandler, std::string>> vecStable = {
        {&CCheckMsgDeal::OnCmdLast, "last"},
        {&CCheckMsgDeal::OnCmdLsmod, "lsmod"},
        {&CCheckMsgDeal::OnCmdDockerPs, "docker ps"},
        {&CCheckMsgDeal::OnCmdLocale, "locale"},
    };
    for (const auto& entry : vecStable) {
        const _stAnswer answer = Run(entry.first);
        EXPECT_EQ(answer.nRet, 1) << entry.second;
        EXPECT_EQ(answer.strResult, RunLine(entry.second)) << entry.second;
    }

    // Changing output: the same interfaces, the same first line, our own process listed.
    const _stAnswer ifconfig = Run(&CCheckMsgDeal::OnCmdIfconfig);
    EXPECT_EQ(ifconfig.nRet, 1);
    std::vector<std::string> vecIfaces, vecExpectIfaces;
    for (const std::string& strLine : Lines(ifconfig.strResult)) {
        if (!strLine.empty() && strLine[0] != ' ') {
            vecIfaces.push_back(FirstWord(strLine));
        }
    }
    for (const std::string& strLine : Lines(RunArgv({"ifconfig"}))) {
        if (!strLine.empty() && strLine[0] != ' ') {
            vecExpectIfaces.push_back(FirstWord(strLine));
        }
    }
    EXPECT_EQ(vecIfaces, vecExpectIfaces);
    EXPECT_THAT(vecIfaces, Contains("lo:"));

    const _stAnswer netstat = Run(&CCheckMsgDeal::OnCmdNetstat);
    EXPECT_EQ(netstat.nRet, 1);
    EXPECT_EQ(Lines(netstat.strResult).at(0), Lines(RunArgv({"netstat", "-anp"})).at(0));
    EXPECT_THAT(netstat.strResult, HasSubstr("Active UNIX domain sockets"));

    const _stAnswer ps = Run(&CCheckMsgDeal::OnCmdPs);
    EXPECT_EQ(ps.nRet, 1);
    const std::vector<std::string> vecPs = Lines(ps.strResult);
    ASSERT_FALSE(vecPs.empty());
    EXPECT_THAT(vecPs[0], ::testing::MatchesRegex("UID +PID +PPID +C +STIME +TTY +TIME +CMD"));
    bool bSelf = false;
    for (const std::string& strLine : vecPs) {
        std::istringstream in(strLine);
        std::string strUid, strPid;
        in >> strUid >> strPid;
        bSelf = bSelf || strPid == std::to_string(getpid());
    }
    EXPECT_TRUE(bSelf) << ps.strResult;
}

TEST_F(ShellCmdTest, LocaleIsAlsoLoggedAtLevel4)
{
    hostagent::test::CLogCapture log;
    const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdLocale);
    EXPECT_EQ(answer.nRet, 1);
    EXPECT_THAT(answer.strResult, HasSubstr("LC_CTYPE="));
    EXPECT_TRUE(log.Contains(4, answer.strResult));
}

TEST_F(ShellCmdTest, FdListsTheDescriptorsOfThisProcessWhateverTheMessageSays)
{
    const std::string strOpen = m_dir.Sub("held-open");
    ASSERT_TRUE(testutil::WriteFile(strOpen, "x"));
    const int fd = open(strOpen.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdFd, "/proc/1", "1", "1");
    close(fd);
    EXPECT_EQ(answer.nRet, 1);
    EXPECT_THAT(answer.strResult, StartsWith("total "));
    EXPECT_THAT(answer.strResult, HasSubstr(" " + std::to_string(fd) + " -> " + strOpen + "\n"));
}

TEST_F(ShellCmdTest, DfRunsOnlyItsFourOptions)
{
    // Usage figures move; the header names the form and the file systems stay put.
    auto Shape = [](const std::string& strText) {
        std::vector<std::string> vecShape;
        for (const std::string& strLine : Lines(strText)) {
            vecShape.push_back(vecShape.empty() ? strLine : FirstWord(strLine));
        }
        return vecShape;
    };
    const std::map<std::string, std::vector<std::string>> mapCases = {
        {"-i", {"df", "-i"}},  {"-h", {"df", "-h"}},  {"-ih", {"df", "-ih"}}, {"-hi", {"df", "-hi"}},
        {"1", {"df"}},         {"", {"df"}},          {"-x", {"df"}},         {"-H", {"df"}},
        {"-I", {"df"}},        {"-h; touch injected", {"df"}},                {"-h -a", {"df"}},
    };
    for (const auto& c : mapCases) {
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdDf, c.first);
        EXPECT_EQ(answer.nRet, 1) << c.first;
        EXPECT_EQ(Shape(answer.strResult), Shape(RunArgv(c.second))) << c.first;
    }
    EXPECT_THAT(Lines(Run(&CCheckMsgDeal::OnCmdDf, "-hi").strResult).at(0), HasSubstr(" Inodes "));
    EXPECT_FALSE(Injected());
}

TEST_F(ShellCmdTest, LsListsTheGivenPathOrRefusesAMissingOne)
{
    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("file"), "12345"));
    ASSERT_EQ(mkdir(m_dir.Sub("sub").c_str(), 0755), 0);
    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("sub/inner"), ""));

    // (Not the working directory itself: its ".." is the shared temporary directory, whose
    // link count moves with other tests.)
    for (const std::string& strPath : {m_dir.Sub("sub"), m_dir.Sub("file"), std::string("sub"), std::string("./file")}) {
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdLs, strPath);
        EXPECT_EQ(answer.nRet, 1) << strPath;
        EXPECT_EQ(answer.strResult, RunArgv({"ls", "-al", "--", strPath})) << strPath;
    }
    EXPECT_THAT(Run(&CCheckMsgDeal::OnCmdLs, "sub").strResult, HasSubstr(" inner\n"));

    for (const std::string& strMissing : {m_dir.Sub("missing"), std::string(""), std::string("1")}) {
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdLs, strMissing);
        EXPECT_EQ(answer.nRet, 0) << strMissing;
        EXPECT_EQ(answer.strResult, "IsFile False") << strMissing;
    }
}

// ls and lsattr take each hostile value as one path and answer as the program does with it.
TEST_F(ShellCmdTest, PathCommandsTakeHostileValuesAsOnePath)
{
    MakeHostileFiles();
    struct _stCommand {
        const char* pszName;
        CmdHandler pfn;
        std::string strOption;
        std::vector<std::string> vecArgv;  // the program's words before the value
        // A value too long to name a file answers "IsFile False" (0), the program not run.
        bool bRefusesLongNames;
        // The answer is one line for the one file, ending in its name; otherwise the whole
        // value comes back somewhere (lsattr's line, or its complaint about the name).
        bool bLineEndsInTheName;
    };
    const std::vector<_stCommand> vecCommands = {
        {"ls", &CCheckMsgDeal::OnCmdLs, "1", {"ls", "-al", "--"}, true, true},
        {"lsattr", &CCheckMsgDeal::OnCmdLsattr, "-d", {"lsattr", "--"}, false, false},
    };
    for (const _stCommand& c : vecCommands) {
        for (const _stHostile& h : HostileValues()) {
            SCOPED_TRACE(std::string(c.pszName) + ": " + h.pszLabel);
            const _stAnswer answer = Run(c.pfn, h.strValue, c.strOption);
            if (c.bRefusesLongNames && h.strValue.size() >= NAME_MAX) {
                EXPECT_EQ(answer.nRet, 0);
                EXPECT_EQ(answer.strResult, "IsFile False");
                continue;
            }
            std::vector<std::string> vecArgv = c.vecArgv;
            vecArgv.push_back(h.strValue);
            EXPECT_EQ(answer.nRet, 1);
            EXPECT_EQ(answer.strResult, RunArgv(vecArgv));
            EXPECT_THAT(answer.strResult, HasSubstr(h.strValue));
            if (c.bLineEndsInTheName) {
                EXPECT_THAT(answer.strResult, ::testing::EndsWith(" " + h.strValue + "\n"));
            }
            EXPECT_FALSE(Injected());
        }
    }
}

TEST_F(ShellCmdTest, LsattrShowsADirectoryItselfOnlyWithExactlyDashD)
{
    ASSERT_EQ(mkdir(m_dir.Sub("sub").c_str(), 0755), 0);
    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("sub/inner"), ""));
    const std::string strSub = m_dir.Sub("sub");

    struct _stCase {
        std::string strPath, strOption;
        std::vector<std::string> vecExpect;
    };
    const std::vector<_stCase> vecCases = {
        {strSub, "-d", {"lsattr", "-d", "--", strSub}},
        {strSub, "-D", {"lsattr", "--", strSub}},
        {strSub, "", {"lsattr", "--", strSub}},
        {strSub, "1", {"lsattr", "--", strSub}},
        {strSub + "/inner", "-d", {"lsattr", "--", strSub + "/inner"}},
        {m_dir.Sub("missing"), "-d", {"lsattr", "--", m_dir.Sub("missing")}},
    };
    for (const _stCase& c : vecCases) {
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdLsattr, c.strPath, c.strOption);
        EXPECT_EQ(answer.nRet, 1) << c.strPath << " " << c.strOption;
        EXPECT_EQ(answer.strResult, RunArgv(c.vecExpect)) << c.strPath << " " << c.strOption;
    }
    EXPECT_THAT(Run(&CCheckMsgDeal::OnCmdLsattr, strSub, "-d").strResult, ::testing::EndsWith(" " + strSub + "\n"));
    EXPECT_THAT(Run(&CCheckMsgDeal::OnCmdLsattr, strSub, "").strResult, HasSubstr(strSub + "/inner"));

    for (const std::string strNotGiven : {"", "1"}) {
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdLsattr, strNotGiven, "-d");
        EXPECT_EQ(answer.nRet, 1);
        EXPECT_EQ(answer.strResult, "");
    }
}

TEST_F(ShellCmdTest, PackageListsNeedAFilter)
{
    for (CmdHandler pfn : {&CCheckMsgDeal::OnCmdDpkg, &CCheckMsgDeal::OnCmdRpm}) {
        for (const std::string strNotGiven : {"", "1"}) {
            const _stAnswer answer = Run(pfn, strNotGiven);
            EXPECT_EQ(answer.nRet, 1);
            EXPECT_EQ(answer.strResult, "");
        }
    }
    const _stAnswer dpkg = Run(&CCheckMsgDeal::OnCmdDpkg, "coreutils");
    EXPECT_EQ(dpkg.nRet, 1);
    EXPECT_EQ(dpkg.strResult, RunFiltered("dpkg -l", "coreutils"));
    EXPECT_THAT(Lines(dpkg.strResult), Contains(StartsWith("ii  coreutils ")));

    // rpm is not part of Debian's base: the answer is whatever the pipeline printed, still success.
    const _stAnswer rpm = Run(&CCheckMsgDeal::OnCmdRpm, "bash");
    EXPECT_EQ(rpm.nRet, 1);
    EXPECT_EQ(rpm.strResult, RunFiltered("rpm -qa", "bash"));
}

// While alive, `dir` comes first on PATH, so the shell the host runs finds the programs in it
// before the machine's own.
class CPathFirst {
public:
    explicit CPathFirst(const std::string& strDir)
    {
        const char* pszOld = getenv("PATH");
        m_strOld = pszOld != nullptr ? pszOld : "";
        setenv("PATH", (strDir + ":" + m_strOld).c_str(), 1);
    }
    ~CPathFirst() { setenv("PATH", m_strOld.c_str(), 1); }
    CPathFirst(const CPathFirst&) = delete;
    CPathFirst& operator=(const CPathFirst&) = delete;

private:
    std::string m_strOld;
};

TEST_F(ShellCmdTest, PackageFiltersReachGrepWholeAsItsPattern)
{
    std::vector<_stHostile> vecValues;
    for (const _stHostile& h : HostileValues()) {
        // grep takes seconds to prepare a pattern that repeats one letter 64 Ki times; blank-
        // separated numbers are as long, are quick, and are cut by any word splitting.
        if (h.strValue.size() < NAME_MAX) {
            vecValues.push_back(h);
        }
    }
    std::string strLong;
    for (int i = 1; strLong.size() < 65536; ++i) {
        strLong += std::to_string(i) + " ";
    }
    vecValues.push_back({"64 KiB of words", strLong});
    vecValues.push_back({"pipe", "coreutils | touch injected"});

    // Stand-in package tools: a short list in which a filter that was cut, split or read as
    // an option matches other lines than the whole filter does. Each value that fits on a
    // line is in it literally, and the long one also by its first half only.
    CTempDir tools;
    std::string strList =
        "ii  bash           5.2-stand-in amd64  GNU Bourne Again SHell\n"
        "ii  coreutils      9.1-stand-in amd64  GNU core utilities\n"
        "ii  grep           3.8-stand-in amd64  it is grep -x and --help\n"
        "ii  touch-notes    1.0-stand-in all    touch injected; a note\n";
    for (const _stHostile& h : vecValues) {
        if (h.strValue.find('\n') == std::string::npos) {
            strList += "ii  literal        1.0-stand-in all    " + h.strValue + "\n";
        }
    }
    strList += "ii  half           1.0-stand-in all    " + strLong.substr(0, strLong.size() / 2) + "\n";
    ASSERT_TRUE(testutil::WriteFile(tools.Sub("list"), strList));
    for (const char* pszTool : {"dpkg", "rpm"}) {
        ASSERT_TRUE(testutil::WriteFile(tools.Sub(pszTool), "#!/bin/sh\nexec cat '" + tools.Sub("list") + "'\n", 0755));
    }
    {
        CPathFirst path(tools.Path());
        for (const _stHostile& h : vecValues) {
            for (const std::pair<CmdHandler, std::string>& tool :
                 {std::make_pair(&CCheckMsgDeal::OnCmdDpkg, std::string("dpkg -l")),
                  std::make_pair(&CCheckMsgDeal::OnCmdRpm, std::string("rpm -qa"))}) {
                const _stAnswer answer = Run(tool.first, h.strValue);
                EXPECT_EQ(answer.nRet, 1) << tool.second << ": " << h.pszLabel;
                EXPECT_EQ(answer.strResult, RunFiltered(tool.second, h.strValue)) << tool.second << ": " << h.pszLabel;
                EXPECT_THAT(answer.strResult, HasSubstr("stand-in")) << tool.second << ": " << h.pszLabel;
                EXPECT_FALSE(Injected()) << tool.second << ": " << h.pszLabel;
            }
            // The pattern must be whole for the alternative to match: coreutils shows. (Not
            // for the long value, whose alternation grep matches slowly against the long
            // lines; the exact answer below shows it whole.)
            if (h.strValue == strLong) {
                continue;
            }
            const std::string strPattern = "^ii  coreutils \\|" + h.strValue;
            const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdDpkg, strPattern);
            EXPECT_EQ(answer.strResult, RunFiltered("dpkg -l", strPattern)) << h.pszLabel;
            EXPECT_THAT(Lines(answer.strResult), Contains(StartsWith("ii  coreutils "))) << h.pszLabel;
            EXPECT_FALSE(Injected()) << h.pszLabel;
        }
        // The long filter matches its own line only, not the one holding its first half.
        EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdDpkg, strLong).strResult,
                  "ii  literal        1.0-stand-in all    " + strLong + "\n");
    }

    // And once against the machine's own package list.
    const std::string strPattern = "^ii  coreutils \\|'; touch injected #";
    const _stAnswer real = Run(&CCheckMsgDeal::OnCmdDpkg, strPattern);
    EXPECT_EQ(real.nRet, 1);
    EXPECT_EQ(real.strResult, RunFiltered("dpkg -l", strPattern));
    EXPECT_THAT(Lines(real.strResult), Contains(StartsWith("ii  coreutils ")));
    EXPECT_THAT(real.strResult, ::testing::Not(HasSubstr("stand-in")));
    EXPECT_FALSE(Injected());
}

// Why the kernel will not give this process its ring buffer, or empty when it will. Without
// CAP_SYSLOG, kernel.dmesg_restrict = 1 refuses it, as it does to dmesg.
std::string RingBufferRefusal()
{
    if (klogctl(kSyslogActionSizeBuffer, nullptr, 0) >= 0) {
        return std::string();
    }
    const std::string strError = strerror(errno);
    std::string strRestrict = testutil::ReadFile("/proc/sys/kernel/dmesg_restrict");
    while (!strRestrict.empty() && strRestrict.back() == '\n') {
        strRestrict.pop_back();
    }
    return "the kernel refuses this user its ring buffer (kernel.dmesg_restrict = " +
           (strRestrict.empty() ? std::string("?") : strRestrict) + "): " + strError;
}

// Tests that write the fixed log files under /usr/local/drovi. The files are the machine's,
// not the process's: other runs of these tests (other build trees) wait on a lock of
// /usr/local itself, which leaves no file of its own behind. An ordinary user, who may not
// write there, has these tests skipped with the reason.
class ShellCmdLogFileTest : public ShellCmdTest {
protected:
    void SetUp() override
    {
        ShellCmdTest::SetUp();
        if (NeedsRingBuffer()) {
            const std::string strWhy = RingBufferRefusal();
            if (!strWhy.empty()) {
                GTEST_SKIP() << strWhy;
            }
        }
        m_fdLock = open("/usr/local", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_fdLock, 0);
        ASSERT_EQ(flock(m_fdLock, LOCK_EX), 0);
        m_bMadeDrovi = !testutil::Exists(kDrovi) && mkdir(kDrovi, 0755) == 0;
        const std::string strWhy = testutil::DroviDirRefusal();
        if (!strWhy.empty()) {
            GTEST_SKIP() << strWhy;
        }
        ASSERT_EQ(mkdir(m_dir.Sub("outbox").c_str(), 0755), 0);
        m_strOldOutbox = hostagent::Settings().strOutboxDir;
        m_bOutboxSet = true;
        hostagent::Settings().strOutboxDir = m_dir.Sub("outbox");
        hostagent::SetUploadSink([this](const hostagent::_stUpload& upload) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecUploads.push_back(upload);
        });
    }
    void TearDown() override
    {
        if (m_bOutboxSet) {
            hostagent::SetUploadSink(nullptr);
            hostagent::Settings().strOutboxDir = m_strOldOutbox;
        }
        if (m_bMadeDrovi) {
            rmdir(kDrovi);
        }
        if (m_fdLock >= 0) {
            close(m_fdLock);
        }
        ShellCmdTest::TearDown();
    }

    virtual bool NeedsRingBuffer() const { return false; }

    // The stored copy of every upload of `strSource` since the last call.
    std::vector<std::string> TakeUploads(const std::string& strSource)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> vecContents;
        for (const hostagent::_stUpload& upload : m_vecUploads) {
            if (upload.strSource == strSource) {
                const std::string strStored = upload.strStoredName[0] == '/'
                                                  ? upload.strStoredName
                                                  : hostagent::Settings().strOutboxDir + "/" + upload.strStoredName;
                vecContents.push_back(testutil::ReadFile(strStored));
            }
        }
        m_vecUploads.clear();
        return vecContents;
    }

    static constexpr const char* kDrovi = "/usr/local/drovi";
    static constexpr const char* kDmesgLog = "/usr/local/drovi/dmesg.log";
    static constexpr const char* kTopLog = "/usr/local/drovi/top.log";
    int m_fdLock = -1;
    bool m_bMadeDrovi = false;
    bool m_bOutboxSet = false;
    std::string m_strOldOutbox;
    std::mutex m_mutex;
    std::vector<hostagent::_stUpload> m_vecUploads;
};

class ShellCmdDmesgTest : public ShellCmdLogFileTest {
protected:
    bool NeedsRingBuffer() const override { return true; }
};

TEST_F(ShellCmdDmesgTest, UploadsItsLogAndDeletesIt)
{
    // "1" gives the raw time stamps, any other value (0 included) the readable ones.
    for (const auto& c : {std::make_pair(std::string("1"), std::vector<std::string>{"dmesg"}),
                          std::make_pair(std::string(""), std::vector<std::string>{"dmesg"}),
                          std::make_pair(std::string("0"), std::vector<std::string>{"dmesg", "-T"})}) {
        const std::string strDirect = RunArgv(c.second, true);
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdDmesg, c.first, "", "");
        EXPECT_EQ(answer.nRet, 1) << c.first;
        EXPECT_EQ(answer.strResult, strDirect) << c.first;
        EXPECT_FALSE(testutil::Exists(kDmesgLog));
        const std::vector<std::string> vecUploads = TakeUploads(kDmesgLog);
        ASSERT_EQ(vecUploads.size(), 1u) << c.first;
        const std::string strExpect = RunArgv(c.second);
        // The readable stamps are computed from the clock; compare what follows them.
        const std::string strGot = Lines(vecUploads[0]).at(0);
        const std::string strWant = Lines(strExpect).at(0);
        EXPECT_EQ(strGot.substr(strGot.find("] ")), strWant.substr(strWant.find("] "))) << c.first;
        EXPECT_EQ(strGot[1] == ' ', strWant[1] == ' ') << strGot;
    }

    // Two dmesg runs at once: each uploads a whole log of its own.
    const size_t nLines = Lines(RunArgv({"dmesg"}, false)).size();
    std::vector<_stAnswer> vecAnswers(3);
    std::vector<std::thread> vecThreads;
    for (_stAnswer& answer : vecAnswers) {
        vecThreads.emplace_back([this, &answer] { answer = Run(&CCheckMsgDeal::OnCmdDmesg, "1", "", ""); });
    }
    for (std::thread& t : vecThreads) {
        t.join();
    }
    for (const _stAnswer& answer : vecAnswers) {
        EXPECT_EQ(answer.nRet, 1) << answer.strResult;
    }
    const std::vector<std::string> vecUploads = TakeUploads(kDmesgLog);
    ASSERT_EQ(vecUploads.size(), vecAnswers.size());
    for (const std::string& strUpload : vecUploads) {
        EXPECT_NEAR(static_cast<double>(Lines(strUpload).size()), static_cast<double>(nLines), 5.0);
    }

    const _stAnswer dmesg = Send("dmesg", "1", "");
    EXPECT_EQ(dmesg.nRet, 1);
    EXPECT_EQ(TakeUploads(kDmesgLog).size(), 1u);
}

// An ordinary user whom the kernel refuses the ring buffer gets the dmesg test skipped, with
// the reason, instead of failed.
TEST_F(ShellCmdTest, DmesgTestIsSkippedWithTheReasonForAnOrdinaryUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "running a test as another user needs root";
    }
    if (testutil::ReadFile("/proc/sys/kernel/dmesg_restrict") != "1\n") {
        GTEST_SKIP() << "kernel.dmesg_restrict is not 1 here: an ordinary user may read the ring buffer";
    }
    char szSelf[PATH_MAX];
    const ssize_t nSelf = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    ASSERT_GT(nSelf, 0);
    szSelf[nSelf] = '\0';

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        char szFilter[] = "--gtest_filter=ShellCmdDmesgTest.*";
        char* argv[] = {szSelf, szFilter, nullptr};
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || chdir("/") != 0) {
            _exit(125);
        }
        execv(szSelf, argv);
        _exit(126);
    }
    close(fds[1]);
    std::string strOut;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
        strOut.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus)) << strOut;
    if (WEXITSTATUS(nStatus) == 126) {
        GTEST_SKIP() << "the user nobody cannot run this build tree's programs";
    }
    EXPECT_EQ(WEXITSTATUS(nStatus), 0) << strOut;
    EXPECT_THAT(strOut, HasSubstr("[  SKIPPED ] ShellCmdDmesgTest.UploadsItsLogAndDeletesIt"));
    EXPECT_THAT(strOut, HasSubstr("the kernel refuses this user its ring buffer (kernel.dmesg_restrict = 1): "
                                  "Operation not permitted"));
    EXPECT_THAT(strOut, ::testing::Not(HasSubstr("FAILED")));
}

TEST_F(ShellCmdLogFileTest, TopUploadsItsLogAndDeletesIt)
{
    // The whole system, five samples; one process's threads, three samples.
    {
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdTop, "1", "", "");
        EXPECT_EQ(answer.nRet, 1) << answer.strResult;
        EXPECT_EQ(answer.strResult, "");
        EXPECT_FALSE(testutil::Exists(kTopLog));
        const std::vector<std::string> vecUploads = TakeUploads(kTopLog);
        ASSERT_EQ(vecUploads.size(), 1u);
        EXPECT_EQ(Count(vecUploads[0], "\ntop - ") + 1, 5u);
        EXPECT_THAT(vecUploads[0], StartsWith("top - "));
        EXPECT_THAT(vecUploads[0], HasSubstr("\nTasks: "));
    }
    {
        const std::string strPid = std::to_string(getpid());
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdTop, strPid, "", "");
        EXPECT_EQ(answer.nRet, 1) << answer.strResult;
        const std::vector<std::string> vecUploads = TakeUploads(kTopLog);
        ASSERT_EQ(vecUploads.size(), 1u);
        EXPECT_EQ(Count(vecUploads[0], "\ntop - ") + 1, 3u);
        EXPECT_THAT(vecUploads[0], HasSubstr("\nThreads: "));
        EXPECT_THAT(vecUploads[0], ::testing::ContainsRegex("\n *" + strPid + " "));
        EXPECT_FALSE(testutil::Exists(kTopLog));
    }

    // A hostile process id reaches top whole: top refuses it itself, naming the whole value
    // (cut at 255 bytes by top), and nothing else runs.
    for (const _stHostile& h : HostileValues()) {
        const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdTop, h.strValue, "", "");
        EXPECT_EQ(answer.nRet, 1) << h.pszLabel;
        EXPECT_THAT(answer.strResult, StartsWith("top: bad pid '")) << h.pszLabel;
        EXPECT_EQ(answer.strResult, RunArgv({"top", "-H", "-p", h.strValue, "-b", "-n", "3", "-d", "2"}, true))
            << h.pszLabel;
        EXPECT_EQ(TakeUploads(kTopLog), std::vector<std::string>{""}) << h.pszLabel;
        EXPECT_FALSE(Injected()) << h.pszLabel;
    }
    const _stAnswer cut = Send("top", "x\\u0000`touch injected`", "");
    EXPECT_EQ(cut.nRet, 1);
    EXPECT_EQ(cut.strResult, "top: bad pid 'x'\n");
    EXPECT_FALSE(Injected());
}

TEST_F(ShellCmdLogFileTest, AMissingDirectoryIsCreatedForRootAlone)
{
    if (!m_bMadeDrovi) {
        GTEST_SKIP() << kDrovi << " was there before the test, which leaves it in place";
    }
    ASSERT_EQ(rmdir(kDrovi), 0);
    const _stAnswer answer = Run(&CCheckMsgDeal::OnCmdDmesg, "1", "", "");
    EXPECT_EQ(answer.nRet, 1) << answer.strResult;
    struct stat st;
    ASSERT_EQ(stat(kDrovi, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(TakeUploads(kDmesgLog).size(), 1u);
}

// An ordinary user who can put a link at the log's name would have root overwrite the file
// it leads to. Each fixture is refused before any tool runs, and the file behind the link
// keeps its bytes.
TEST_F(ShellCmdLogFileTest, LogsAreNotWrittenWhereOthersControlTheName)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another owner need root";
    }
    // The directory is the machine's: it gets its owner and mode back however the test ends.
    struct CRestore {
        struct stat st;
        ~CRestore()
        {
            EXPECT_EQ(chown(kDrovi, st.st_uid, st.st_gid), 0);
            EXPECT_EQ(chmod(kDrovi, st.st_mode & 07777), 0);
        }
    } restore;
    ASSERT_EQ(stat(kDrovi, &restore.st), 0);
    const std::string strVictim = m_dir.Sub("victim");
    ASSERT_TRUE(testutil::WriteFile(strVictim, "precious\n"));
    struct Case {
        mode_t nMode;
        uid_t nOwner;
        bool bAboutLog;  // the reason names the log file, not the directory
        std::string strWhy;
    };
    const std::vector<Case> vecCases = {
        {0777, 0, false, " is writable by group or others (mode 0777)"},
        {0755, 65534, false, " is owned by uid 65534"},
        // Left from a time the directory was open: the link itself is refused.
        {0700, 0, true, " is a symbolic link"},
    };
    for (const Case& c : vecCases) {
        ASSERT_EQ(chmod(kDrovi, c.nMode), 0);
        ASSERT_EQ(chown(kDrovi, c.nOwner, c.nOwner), 0);
        hostagent::test::CLogCapture log;
        for (const char* pszLog : {kDmesgLog, kTopLog}) {
            ASSERT_EQ(symlink(strVictim.c_str(), pszLog), 0) << pszLog;
            const bool bDmesg = pszLog == kDmesgLog;
            const _stAnswer answer = Run(bDmesg ? &CCheckMsgDeal::OnCmdDmesg : &CCheckMsgDeal::OnCmdTop, "1", "", "");
            const std::string strWhy =
                std::string("refusing ") + pszLog + ": " + (c.bAboutLog ? pszLog : kDrovi) + c.strWhy;
            EXPECT_EQ(answer.nRet, 0) << pszLog;
            EXPECT_EQ(answer.strResult, strWhy);
            EXPECT_TRUE(log.Contains(orv::ORV_LOG_FAILURE, strWhy)) << strWhy;
            EXPECT_EQ(unlink(pszLog), 0) << pszLog;
            EXPECT_TRUE(TakeUploads(pszLog).empty()) << pszLog;
        }
        EXPECT_EQ(testutil::ReadFile(strVictim), "precious\n") << c.strWhy;
    }
}

TEST_F(ShellCmdTest, EveryCommandIsAnsweredThroughTheTable)
{
    const std::map<std::string, CmdHandler> mapExpect = {
        {"ifconfig", &CCheckMsgDeal::OnCmdIfconfig}, {"netstat", &CCheckMsgDeal::OnCmdNetstat},
        {"ls", &CCheckMsgDeal::OnCmdLs},             {"last", &CCheckMsgDeal::OnCmdLast},
        {"lsmod", &CCheckMsgDeal::OnCmdLsmod},       {"docker_ps", &CCheckMsgDeal::OnCmdDockerPs},
        {"ps", &CCheckMsgDeal::OnCmdPs},             {"locale", &CCheckMsgDeal::OnCmdLocale},
        {"fd", &CCheckMsgDeal::OnCmdFd},             {"dpkg", &CCheckMsgDeal::OnCmdDpkg},
        {"rpm", &CCheckMsgDeal::OnCmdRpm},           {"df", &CCheckMsgDeal::OnCmdDf},
        {"lsattr", &CCheckMsgDeal::OnCmdLsattr},     {"dmesg", &CCheckMsgDeal::OnCmdDmesg},
        {"top", &CCheckMsgDeal::OnCmdTop},           {"simple_ps", &CCheckMsgDeal::OnCmdSimplePs},
    };
    for (const auto& entry : mapExpect) {
        ASSERT_EQ(m_pDeal->GetCmdTable().count(entry.first), 1u) << entry.first;
        EXPECT_EQ(m_pDeal->GetCmdTable().at(entry.first).pfnHandler, entry.second) << entry.first;
    }

    // The quick ones, end to end (dmesg and top need the log directory; see above).
    const std::map<std::string, std::pair<std::string, std::string>> mapQuick = {
        {"ls", {".", "total "}},       {"df", {"-h", "Filesystem"}}, {"fd", {"1", "total "}},
        {"locale", {"1", "LANG="}},    {"ps", {"1", "UID"}},         {"dpkg", {"1", "done"}},
        {"lsattr", {"1", "done"}},     {"netstat", {"1", "Active"}}, {"ifconfig", {"1", "lo"}},
    };
    for (const auto& entry : mapQuick) {
        const _stAnswer answer = Send(entry.first, entry.second.first);
        EXPECT_EQ(answer.nRet, 1) << entry.first;
        EXPECT_THAT(answer.strResult, HasSubstr(entry.second.second)) << entry.first;
    }
    for (const std::string strCheck : {"last", "lsmod", "docker_ps", "rpm"}) {
        EXPECT_EQ(Send(strCheck, "1").nRet, 1) << strCheck;
    }
    const _stAnswer missing = Send("ls", "no-such-entry");
    EXPECT_EQ(missing.nRet, 0);
    EXPECT_EQ(missing.strResult, "IsFile False");
}

TEST_F(ShellCmdTest, ValuesAreCutAtANulBeforeTheyReachTheTool)
{
    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("abc"), "x"));
    const std::string strCut = "abc\\u0000'; touch injected #";

    const _stAnswer ls = Send("ls", strCut);
    EXPECT_EQ(ls.nRet, 1);
    EXPECT_EQ(ls.strResult, RunArgv({"ls", "-al", "--", "abc"}));

    const _stAnswer lsattr = Send("lsattr", strCut);
    EXPECT_EQ(lsattr.nRet, 1);
    EXPECT_EQ(lsattr.strResult, RunArgv({"lsattr", "--", "abc"}));

    const _stAnswer dpkg = Send("dpkg", "coreutils\\u0000 | touch injected");
    EXPECT_EQ(dpkg.nRet, 1);
    EXPECT_EQ(dpkg.strResult, RunFiltered("dpkg -l", "coreutils"));

    const _stAnswer rpm = Send("rpm", "bash\\u0000$(touch injected)");
    const std::string strRpm = RunFiltered("rpm -qa", "bash");
    EXPECT_EQ(rpm.nRet, 1);
    EXPECT_EQ(rpm.strResult, strRpm.empty() ? std::string("done") : strRpm);

    EXPECT_FALSE(Injected());
}

}  // namespace
