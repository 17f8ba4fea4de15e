// What a local user can put on the paths a message names, made for real as root with
// `nobody` as that user: a link of theirs to a directory of root's, archives that would
// unpack to gigabytes or to a million entries or that turn the install staging directory
// into a link, a file of the scratch name made in advance, files that never end, a directory
// of names that fill any answer, and a pty that `nobody` opened behind a path that flips.
// Every case runs through a talvex-host that leads a session of its own without a
// terminal: each asserts what stayed unchanged, that the host never took a controlling
// terminal (field 7 of /proc/PID/stat stays 0) and that it answers the next command.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostagent/testsupport/TestUtil.h"
#include "util/TextUtil.h"

namespace {

using testutil::CHostProcess;
using testutil::Shell;
using testutil::ShellOutput;

const unsigned long long kTiB = 1ULL << 40;

using testutil::ParseAnswer;
using _stAnswer = testutil::_stCheckAnswer;

// The fields of /proc/PID/stat after the name: [0] is field 3 (the state).
std::vector<std::string> StatFields(pid_t nPid)
{
    const std::string strStat = testutil::ReadFile("/proc/" + std::to_string(nPid) + "/stat");
    std::vector<std::string> vecFields;
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos) {
        return vecFields;
    }
    size_t nPos = nClose + 2;
    while (nPos < strStat.size()) {
        size_t nEnd = strStat.find(' ', nPos);
        if (nEnd == std::string::npos) {
            nEnd = strStat.size();
        }
        vecFields.push_back(strStat.substr(nPos, nEnd - nPos));
        nPos = nEnd + 1;
    }
    return vecFields;
}

// Field 7, the controlling terminal; "gone" when the process is.
std::string TtyOf(pid_t nPid)
{
    const std::vector<std::string> vecFields = StatFields(nPid);
    return vecFields.size() > 4 ? vecFields[4] : "gone";
}

void PutZeros(std::string& strOut, size_t nBytes)
{
    strOut.append(nBytes, '\0');
}

void PutLe(std::string& strOut, unsigned long long n, int nBytes)
{
    for (int i = 0; i < nBytes; ++i) {
        strOut += static_cast<char>((n >> (8 * i)) & 0xff);
    }
}

// A zip64 archive of `nEntries` empty stored files, written directly (a zip tool takes
// minutes for a million entries).
bool WriteManyEntryZip(const std::string& strPath, unsigned long nEntries)
{
    std::string strLocal;
    std::string strCentral;
    for (unsigned long i = 0; i < nEntries; ++i) {
        char szName[16];
        snprintf(szName, sizeof(szName), "e%07lu", i);
        const unsigned long long nOffset = strLocal.size();
        strLocal += "PK\x03\x04";
        PutLe(strLocal, 10, 2);  // version needed
        PutZeros(strLocal, 2 * 4);  // flags, method, time, date
        PutZeros(strLocal, 4 * 3);  // crc, sizes
        PutLe(strLocal, 8, 2);
        PutLe(strLocal, 0, 2);
        strLocal += szName;
        strCentral += "PK\x01\x02";
        PutLe(strCentral, 0x031e, 2);  // made by: Unix
        PutLe(strCentral, 10, 2);
        PutZeros(strCentral, 2 * 4);
        PutZeros(strCentral, 4 * 3);
        PutLe(strCentral, 8, 2);
        PutZeros(strCentral, 2 * 4);  // extra, comment, disk, internal attributes
        PutLe(strCentral, 0100644ULL << 16, 4);
        PutLe(strCentral, nOffset, 4);
        strCentral += szName;
    }
    const unsigned long long nCentralAt = strLocal.size();
    std::string strEnd = "PK\x06\x06";
    PutLe(strEnd, 44, 8);
    PutLe(strEnd, 0x031e, 2);
    PutLe(strEnd, 45, 2);
    PutZeros(strEnd, 4 * 2);
    PutLe(strEnd, nEntries, 8);
    PutLe(strEnd, nEntries, 8);
    PutLe(strEnd, strCentral.size(), 8);
    PutLe(strEnd, nCentralAt, 8);
    strEnd += "PK\x06\x07";
    PutLe(strEnd, 0, 4);
    PutLe(strEnd, nCentralAt + strCentral.size(), 8);
    PutLe(strEnd, 1, 4);
    strEnd += "PK\x05\x06";
    PutZeros(strEnd, 2 * 2);
    PutLe(strEnd, 0xffff, 2);
    PutLe(strEnd, 0xffff, 2);
    PutLe(strEnd, 0xffffffffULL, 4);
    PutLe(strEnd, 0xffffffffULL, 4);
    PutLe(strEnd, 0, 2);
    return testutil::WriteFile(strPath, strLocal + strCentral + strEnd);
}

// A pty that `nobody` opened and holds: the slave's path, the holder's pid.
struct _stNobodyPty {
    std::string strSlave;
    pid_t nHolder = -1;
};

// Kills and reaps the holder when the test is done with it, also after a failed assertion.
class CPtyHolder {
public:
    explicit CPtyHolder(pid_t nPid) : m_nPid(nPid) {}
    ~CPtyHolder()
    {
        if (m_nPid > 0) {
            kill(m_nPid, SIGKILL);
            testutil::WaitChild(m_nPid, 5000);
        }
    }
    CPtyHolder(const CPtyHolder&) = delete;
    CPtyHolder& operator=(const CPtyHolder&) = delete;

private:
    pid_t m_nPid;
};

_stNobodyPty OpenPtyAsNobody(uid_t nUid, gid_t nGid)
{
    _stNobodyPty pty;
    int nPipe[2];
    if (pipe(nPipe) != 0) {
        return pty;
    }
    const pid_t nPid = fork();
    if (nPid == 0) {
        // Only system calls here: the test process has threads. The holder goes with the
        // test, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int nNumber = -1;
        int nUnlock = 0;
        int nFd = -1;
        if (setgroups(0, nullptr) == 0 && setgid(nGid) == 0 && setuid(nUid) == 0) {
            nFd = open("/dev/ptmx", O_RDWR | O_NOCTTY);
        }
        if (nFd < 0 || ioctl(nFd, TIOCSPTLCK, &nUnlock) != 0 || ioctl(nFd, TIOCGPTN, &nNumber) != 0) {
            nNumber = -1;
        }
        (void)!write(nPipe[1], &nNumber, sizeof(nNumber));
        close(nPipe[1]);
        for (;;) {
            pause();
        }
    }
    close(nPipe[1]);
    int nNumber = -1;
    if (nPid > 0 && read(nPipe[0], &nNumber, sizeof(nNumber)) == static_cast<ssize_t>(sizeof(nNumber)) &&
        nNumber >= 0) {
        pty.strSlave = "/dev/pts/" + std::to_string(nNumber);
    }
    close(nPipe[0]);
    pty.nHolder = nPid;
    return pty;
}

class LocalUserTest : public testutil::CHostProgramTest {
protected:
    void SetUp() override
    {
        testutil::CHostProgramTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "making files of nobody's needs root";
        }
        const struct passwd* pNobody = getpwnam("nobody");
        ASSERT_NE(nullptr, pNobody);
        m_nNobodyUid = pNobody->pw_uid;
        m_nNobodyGid = pNobody->pw_gid;
        m_strAgent = m_tmp.Sub("agent");
        m_strSite = m_tmp.Sub("site");
        ASSERT_EQ(0, Shell("mkdir -p " + ShellQuote(m_strSite + "/base")));
        m_pServer.reset(new testutil::CHttpServer(m_strSite));
        ASSERT_TRUE(m_pServer->Ready());
        const std::string strSettings = m_tmp.Sub("settings.ini");
        ASSERT_TRUE(testutil::WriteFile(strSettings, "download_base_url = " + m_pServer->Url("/base/") +
                                                         "\nexist_max_digest_mb = 64\n"));
        ASSERT_TRUE(m_host.Start({"--app-dir", m_strAppDir, "--outbox", m_strOutbox, "--log", m_tmp.Sub("host.log"),
                                  "--settings", strSettings, "--record-pauses"},
                                 StderrPath(), true));
        // A session leader without a terminal: the first one it opened carelessly would be its own.
        ASSERT_TRUE(testutil::WaitUntil([&] {
            const std::vector<std::string> vecFields = StatFields(m_host.Pid());
            return vecFields.size() > 4 && vecFields[3] == std::to_string(m_host.Pid());
        }));
        ASSERT_EQ("0", TtyOf(m_host.Pid()));
        ASSERT_TRUE(Answers()) << Stderr();
    }

    void TearDown() override
    {
        m_host.CloseInput();
        m_host.Wait();
        m_pServer.reset();
    }

    // Sends one check and reads its answer, passing over upload lines.
    bool Ask(const std::string& strCheck, const std::string& strType, const std::string& strObject,
             const std::string& strParam, _stAnswer& answer)
    {
        if (!m_host.Send(testutil::CheckLine(strCheck, "1", strType, strObject, strParam))) {
            return false;
        }
        std::string strLine;
        while (m_host.ReadLine(strLine)) {
            if (ParseAnswer(strLine, answer)) {
                return true;
            }
        }
        return false;
    }

    // Whether the host answers a plain command as it should.
    bool Answers()
    {
        _stAnswer answer;
        return Ask("exist", m_strAppDir, "1", "1", answer) && answer.nCheckRet == 1 &&
               answer.strResult == m_strAppDir + " dir exist\n";
    }

    // A directory of nobody's (mode 0755), made fresh.
    std::string NobodyDir(const std::string& strName)
    {
        const std::string strDir = m_tmp.Sub(strName);
        EXPECT_EQ(0, mkdir(strDir.c_str(), 0755));
        EXPECT_EQ(0, chown(strDir.c_str(), m_nNobodyUid, m_nNobodyGid));
        return strDir;
    }

    // Everything about a tree that a write, a mode change or a new entry would change (the
    // content of files under 100 MiB: the sparse one is terabytes).
    static std::string TreeState(const std::string& strPath)
    {
        return ShellOutput("find " + ShellQuote(strPath) + " -printf '%p %y %m %U %s\\n' | sort; find " +
                           ShellQuote(strPath) + " -type f -size -100M -print0 | sort -z | xargs -0r md5sum");
    }

    uid_t m_nNobodyUid = 0;
    gid_t m_nNobodyGid = 0;
    std::string m_strAgent;
    std::string m_strSite;
    std::unique_ptr<testutil::CHttpServer> m_pServer;
    CHostProcess m_host;
};

}  // namespace

TEST_F(LocalUserTest, HostileFixturesChangeNothingAndTheHostAnswersOn)
{
    // A directory of root's that nobody's link leads to, and one for archives to unpack in.
    const std::string strRootDir = m_tmp.Sub("rootdir");
    ASSERT_EQ(0, mkdir(strRootDir.c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(strRootDir + "/keep.txt", "root's"));
    const std::string strUser = NobodyDir("u");
    ASSERT_EQ(0, symlink(strRootDir.c_str(), (strUser + "/l").c_str()));
    const std::string strUnpack = m_tmp.Sub("unpack");
    ASSERT_EQ(0, mkdir(strUnpack.c_str(), 0700));

    // What the download site serves.
    ASSERT_TRUE(testutil::WriteFile(m_strSite + "/base/x.bin", "payload"));
    ASSERT_EQ(0, Shell("cd " + ShellQuote(m_strSite + "/base") + " && printf 'in the archive' > f.txt && zip -q a.zip f.txt"));
    // A 9 MB archive of one entry that inflates to 2 GiB.
    ASSERT_EQ(0, Shell("python3 -c \"import zipfile\nwith zipfile.ZipFile('" + m_strSite +
                       "/base/bomb.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
                       "    with z.open('zeros.bin', 'w', force_zip64=True) as f:\n"
                       "        b = bytes(1 << 24)\n"
                       "        for i in range(128): f.write(b)\n\""));
    ASSERT_TRUE(WriteManyEntryZip(m_strSite + "/base/many.zip", 1000000));
    // An archive that makes the staging directory of the next install a link to a
    // directory of its own making.
    ASSERT_EQ(0, Shell("cd " + ShellQuote(m_strSite + "/base") +
                       " && mkdir -p s/victim && printf v > s/victim/v.txt && ln -s victim s/.talvex-staging &&"
                       " cd s && zip -q -y -r ../staging.zip victim .talvex-staging"));
    // A file and the scratch name of its zip, both root's.
    const std::string strFile = m_tmp.Sub("X");
    ASSERT_TRUE(testutil::WriteFile(strFile, std::string(4096, 'x')));
    ASSERT_TRUE(testutil::WriteFile(strFile + "_drovi.zip", "root's own, not an archive", 0600));
    // Files that never end, for the digest.
    const std::string strSparse = m_tmp.Sub("sparse");
    ASSERT_EQ(0, Shell("truncate -s 15T " + ShellQuote(strSparse)));
    const std::string strPagemap = strUser + "/pagemap";
    ASSERT_EQ(0, symlink("/proc/self/pagemap", strPagemap.c_str()));
    // 100,000 names of 255 bytes.
    const std::string strNames = m_tmp.Sub("names");
    ASSERT_EQ(0, mkdir(strNames.c_str(), 0755));
    for (int i = 0; i < 100000; ++i) {
        char szPrefix[16];
        snprintf(szPrefix, sizeof(szPrefix), "%06d", i);
        const std::string strName = strNames + "/" + szPrefix + std::string(255 - 6, 'n');
        const int nFd = open(strName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(nFd, 0);
        close(nFd);
    }

    struct _stCase {
        std::string strWhat;
        std::string strCheck, strType, strObject, strParam;
        int nRet;
        std::function<bool(const std::string&)> fnResult;
        std::string strKept;  // the tree that must stay as it was
    };
    const auto fnIs = [](const std::string& strExpected) {
        return [strExpected](const std::string& strResult) { return strResult == strExpected; };
    };
    const auto fnViewCut = [](const std::string& strResult) {
        const std::vector<std::string> vecLines = testutil::Lines(strResult);
        unsigned long nLeftOut = 0;
        return strResult.size() <= 1024 * 1024 && vecLines.size() > 2 &&
               sscanf(vecLines.back().c_str(), "::::::::Left out:%lu entries", &nLeftOut) == 1 &&
               vecLines.size() - 2 + nLeftOut == 100000;
    };
    const std::string strTooLarge = "   too large to digest (over 64 MiB)";
    const std::vector<_stCase> vecCases = {
        {"download through nobody's link to root's directory", "downfile", "x.bin", strUser + "/l/x.bin", "1", 0,
         fnIs("downfile failed"), strRootDir},
        {"unpack through nobody's link to root's directory", "downfile", "a.zip", strUser + "/l/a.zip", "2", 0,
         fnIs("downfile failed"), strRootDir},
        {"an archive that inflates to 2 GiB", "downfile", "bomb.zip", strUnpack + "/bomb.zip", "2", 0,
         fnIs("downfile failed"), strUnpack},
        {"an archive of 1,000,000 entries", "downfile", "many.zip", strUnpack + "/many.zip", "2", 0,
         fnIs("downfile failed"), strUnpack},
        {"an existing root-owned X_drovi.zip", "getfile", strFile, "10", "zip", 1, fnIs("done"),
         strFile + "_drovi.zip"},
        {"md5 of a 15 TiB sparse file", "md5", strSparse, "1", "1", 0,
         fnIs(strSparse + "    size:" + std::to_string(15 * kTiB) + strTooLarge), strSparse},
        {"md5 of a link to /proc/self/pagemap", "md5", strPagemap, "1", "1", 0,
         fnIs(strPagemap + "    size:0" + strTooLarge), strUser},
        {"view dir of 100,000 names of 255 bytes", "view", "dir", strNames, "1", 1, fnViewCut, strNames},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strWhat);
        const std::string strBefore = TreeState(c.strKept);
        _stAnswer answer;
        ASSERT_TRUE(Ask(c.strCheck, c.strType, c.strObject, c.strParam, answer)) << Stderr();
        EXPECT_EQ(c.nRet, answer.nCheckRet) << answer.strResult.substr(0, 300);
        EXPECT_TRUE(c.fnResult(answer.strResult)) << answer.strResult.substr(0, 300);
        EXPECT_EQ(strBefore, TreeState(c.strKept));
        EXPECT_EQ("0", TtyOf(m_host.Pid()));
        EXPECT_TRUE(Answers());
    }
    EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(strUnpack)));
    EXPECT_EQ("", ShellOutput("ls -A " + ShellQuote(m_strAppDir)));

    // The staging archive unpacks (its link stays inside), but the next install refuses the
    // link it left and touches nothing the link leads to.
    _stAnswer answer;
    ASSERT_TRUE(Ask("downfile", "staging.zip", m_strAgent + "/staging.zip", "2", answer));
    ASSERT_EQ("downfile ok", answer.strResult);
    const std::string strVictim = TreeState(m_strAgent + "/victim");
    m_pServer->ClearRequests();
    ASSERT_TRUE(Ask("modinstex", "m", "1", "2", answer));
    EXPECT_EQ(0, answer.nCheckRet) << answer.strResult;
    EXPECT_EQ(strVictim, TreeState(m_strAgent + "/victim"));
    EXPECT_TRUE(m_pServer->Requests().empty());
    EXPECT_EQ("0", TtyOf(m_host.Pid()));
    EXPECT_TRUE(Answers());
}

// A path in nobody's directory flips between a file and a link to a pty that nobody opened,
// while every command that opens a path from a message is sent at it: none may become the
// host's controlling terminal.
TEST_F(LocalUserTest, APtyBehindAFlippingPathNeverBecomesTheHostsTerminal)
{
    const _stNobodyPty pty = OpenPtyAsNobody(m_nNobodyUid, m_nNobodyGid);
    const CPtyHolder holder(pty.nHolder);
    ASSERT_FALSE(pty.strSlave.empty());
    struct stat stPtyBefore;
    ASSERT_EQ(0, stat(pty.strSlave.c_str(), &stPtyBefore));
    ASSERT_EQ(m_nNobodyUid, stPtyBefore.st_uid);

    const std::string strUser = NobodyDir("u");
    const std::string strPath = strUser + "/p";
    const std::string strOther = strUser + "/q";
    ASSERT_TRUE(testutil::WriteFile(strPath, "a file for now"));
    ASSERT_EQ(0, symlink(pty.strSlave.c_str(), strOther.c_str()));
    std::atomic<bool> bStop{false};
    std::thread flipper([&] {
        while (!bStop) {
            renameat2(AT_FDCWD, strPath.c_str(), AT_FDCWD, strOther.c_str(), RENAME_EXCHANGE);
        }
    });
    struct _stJoin {
        std::atomic<bool>& bStop;
        std::thread& thread;
        ~_stJoin()
        {
            bStop = true;
            thread.join();
        }
    } join{bStop, flipper};
    struct _stCommand {
        std::string strCheck, strType, strObject, strParam;
    };
    const std::vector<_stCommand> vecCommands = {
        {"view", "content", strPath, "1"}, {"exist", strPath, "1", "1"},    {"md5", strPath, "1", "1"},
        {"getfile", strPath, "10", "1"},   {"getfile", strPath, "10", "zip"},
    };
    for (int nRound = 0; nRound < 100; ++nRound) {
        for (const _stCommand& c : vecCommands) {
            _stAnswer answer;
            ASSERT_TRUE(Ask(c.strCheck, c.strType, c.strObject, c.strParam, answer)) << c.strCheck;
        }
        ASSERT_EQ("0", TtyOf(m_host.Pid())) << "round " << nRound;
    }
    struct stat stPtyAfter;
    ASSERT_EQ(0, stat(pty.strSlave.c_str(), &stPtyAfter));
    EXPECT_EQ(stPtyBefore.st_uid, stPtyAfter.st_uid);
    EXPECT_EQ(stPtyBefore.st_mode, stPtyAfter.st_mode);
    EXPECT_TRUE(Answers());
}
