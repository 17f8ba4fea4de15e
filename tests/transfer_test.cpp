// "getfile" and "downfile" end to end: real files and folders, the host's outbox as the
// upload channel, and a real HTTP server on 127.0.0.1 (with a few failing paths) for the
// downloads. Pauses are recorded, not waited.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/CheckMsgDeal.h"
#include "host/CheckUtil.h"
#include "host/HttpService.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using testutil::CTempDir;
using testutil::Exists;
using testutil::ReadFile;
using testutil::Shell;
using testutil::ShellOutput;
using testutil::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const long long kMiB = 1048576;

struct _stSeenUpload {
    hostagent::_stUpload upload;
    bool bCompleteOnDisk = false;  // the stored file had its full size when announced
    std::string strContent;        // for small uploads
};

// Points the host at temporary app and outbox directories, records uploads and pauses,
// and puts everything back afterwards.
class CTransferTest : public testutil::CHostTest {
protected:
    void SetUp() override
    {
        CHostTest::SetUp();
        m_strAppDir = m_tmp.Sub("app");
        m_strOutbox = m_tmp.Sub("outbox");
        ASSERT_EQ(0, Shell("mkdir '" + m_strAppDir + "' '" + m_strOutbox + "'"));
        hostagent::Settings().strAppDir = m_strAppDir;
        hostagent::Settings().strOutboxDir = m_strOutbox;
        hostagent::SetUploadSink([this](const hostagent::_stUpload& upload) {
            _stSeenUpload seen;
            seen.upload = upload;
            struct stat st;
            const std::string strStored = m_strOutbox + "/" + upload.strStoredName;
            seen.bCompleteOnDisk = stat(strStored.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == upload.nSize;
            if (upload.nSize < 4096) {
                seen.strContent = ReadFile(strStored);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecUploads.push_back(seen);
        });
    }

    void TearDown() override
    {
        hostagent::SetUploadSink(nullptr);
        CHostTest::TearDown();
    }

    std::vector<_stSeenUpload> Uploads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecUploads;
    }

    // The texts sent through SendDataBuffer.
    std::vector<std::string> TextUploads()
    {
        std::vector<std::string> vecTexts;
        for (const _stSeenUpload& seen : Uploads()) {
            if (seen.upload.strSource.empty()) {
                vecTexts.push_back(seen.strContent);
            }
        }
        return vecTexts;
    }

    std::vector<_stSeenUpload> FileUploads()
    {
        std::vector<_stSeenUpload> vecFiles;
        for (const _stSeenUpload& seen : Uploads()) {
            if (!seen.upload.strSource.empty()) {
                vecFiles.push_back(seen);
            }
        }
        return vecFiles;
    }

    int GetFile(const std::string& strType, const std::string& strObject, const std::string& strParam,
                std::string& strResult)
    {
        return m_deal.OnCmdGetFile(strType, strObject, strParam, "7", strResult);
    }

    // A file of `nSize` zero bytes without taking the room on disk.
    static void MakeSparse(const std::string& strPath, long long nSize)
    {
        const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, nSize));
        close(fd);
    }

    std::string AppDirListing() { return ShellOutput("ls -A '" + m_strAppDir + "'"); }

    CTempDir m_tmp;
    std::string m_strAppDir;
    std::string m_strOutbox;
    CCheckMsgDeal m_deal;
    hostagent::test::CSleepRecorder m_sleeps;

private:
    std::mutex m_mutex;
    std::vector<_stSeenUpload> m_vecUploads;
};

// ---- getfile ----

struct _stLimitCase {
    const char* pszViewObject;
    long long nLimitMiB;
};

void PrintTo(const _stLimitCase& c, std::ostream* pOut)
{
    *pOut << "\"" << c.pszViewObject << "\" -> " << c.nLimitMiB << " MiB";
}

class CGetFileLimitTest : public CTransferTest, public ::testing::WithParamInterface<_stLimitCase> {};

TEST_P(CGetFileLimitTest, SendsUpToTheLimitAndRefusesOneByteMore)
{
    const long long nLimit = GetParam().nLimitMiB * kMiB;
    const std::string strFile = m_tmp.Sub("exact.bin");
    MakeSparse(strFile, nLimit);
    std::string strResult;
    EXPECT_EQ(1, GetFile(strFile, GetParam().pszViewObject, "1", strResult));
    EXPECT_EQ("", strResult);
    std::vector<_stSeenUpload> vecFiles = FileUploads();
    ASSERT_EQ(1u, vecFiles.size());
    EXPECT_EQ(strFile, vecFiles[0].upload.strSource);
    EXPECT_EQ(static_cast<uint64_t>(nLimit), vecFiles[0].upload.nSize);
    EXPECT_TRUE(vecFiles[0].bCompleteOnDisk);

    MakeSparse(strFile, nLimit + 1);
    strResult.clear();
    EXPECT_EQ(0, GetFile(strFile, GetParam().pszViewObject, "1", strResult));
    const std::string strError = "file size limit:" + std::to_string(nLimit + 1);
    EXPECT_EQ(strError, strResult);
    EXPECT_EQ(1u, FileUploads().size());
    EXPECT_THAT(TextUploads(), ElementsAre("getfile error : " + strFile + "," + strError));
    EXPECT_TRUE(Exists(strFile));
}

INSTANTIATE_TEST_SUITE_P(ViewObjects, CGetFileLimitTest,
                         ::testing::Values(_stLimitCase{"", 10}, _stLimitCase{"0", 10}, _stLimitCase{"5", 10},
                                           _stLimitCase{"word", 10}, _stLimitCase{"-3", 10}, _stLimitCase{"11", 11}));

TEST_F(CTransferTest, GetFileLargeLimitTakesWhatTheSmallOneRefuses)
{
    const std::string strFile = m_tmp.Sub("big.bin");
    MakeSparse(strFile, 11 * kMiB + 1);
    std::string strResult;
    EXPECT_EQ(0, GetFile(strFile, "10", "", strResult));
    EXPECT_EQ(1, GetFile(strFile, "4096", "", strResult));
    ASSERT_EQ(1u, FileUploads().size());
    EXPECT_EQ(static_cast<uint64_t>(11 * kMiB + 1), FileUploads()[0].upload.nSize);
}

TEST_F(CTransferTest, GetFileZipSendsAnArchiveOfTheFileAndRemovesIt)
{
    // Over the limit as it is, far under it zipped.
    const std::string strFile = m_tmp.Sub("app.log");
    MakeSparse(strFile, 10 * kMiB + 1);
    std::string strResult;
    ASSERT_EQ(1, GetFile(strFile, "10", "zip", strResult));
    const std::vector<_stSeenUpload> vecFiles = FileUploads();
    ASSERT_EQ(1u, vecFiles.size());
    // Made in a directory of a fresh name in the agent's directory, under the file's name.
    const std::regex reName(m_strAppDir + "/\\.tvx-scratch-[A-Za-z0-9]{6}/app\\.log_drovi\\.zip");
    EXPECT_TRUE(std::regex_match(vecFiles[0].upload.strSource, reName)) << vecFiles[0].upload.strSource;
    EXPECT_FALSE(Exists(vecFiles[0].upload.strSource));
    EXPECT_FALSE(Exists(strFile + "_drovi.zip"));
    EXPECT_EQ("", AppDirListing());
    EXPECT_TRUE(Exists(strFile));
    const std::string strStored = m_strOutbox + "/" + vecFiles[0].upload.strStoredName;
    EXPECT_EQ(0, Shell("unzip -t -q '" + strStored + "' >/dev/null"));
    EXPECT_THAT(ShellOutput("unzip -Z1 '" + strStored + "'"), "app.log\n");

    // Only the exact word asks for it.
    strResult.clear();
    EXPECT_EQ(0, GetFile(strFile, "10", "ZIP", strResult));
    EXPECT_EQ("file size limit:" + std::to_string(10 * kMiB + 1), strResult);
}

TEST_F(CTransferTest, GetFileZipThatFailsSendsTheFileItself)
{
    // Past what a single file may weigh to be zipped: the file goes as it is, judged by
    // its own size, and stays.
    const std::string strFile = m_tmp.Sub("huge.log");
    const long long nSize = 209715200LL + 1;
    MakeSparse(strFile, nSize);
    std::string strResult;
    EXPECT_EQ(0, GetFile(strFile, "10", "zip", strResult));
    EXPECT_EQ("file size limit:" + std::to_string(nSize), strResult);
    EXPECT_TRUE(Exists(strFile));
    EXPECT_FALSE(Exists(strFile + "_drovi.zip"));
}

TEST_F(CTransferTest, GetFileFolderIsZippedSentAndRemoved)
{
    const std::string strDir = m_tmp.Sub("logs");
    ASSERT_EQ(0, Shell("mkdir -p '" + strDir + "/old' '" + strDir + "/empty'"));
    ASSERT_TRUE(WriteFile(strDir + "/a.log", "alpha"));
    ASSERT_TRUE(WriteFile(strDir + "/old/b.log", "beta", 0600));
    // A success leaves the result as the caller gave it.
    std::string strResult = "as given";
    const time_t tBefore = time(nullptr);
    ASSERT_EQ(1, GetFile(strDir, "1", "zip", strResult));
    const time_t tAfter = time(nullptr);
    EXPECT_EQ("as given", strResult);

    const std::vector<_stSeenUpload> vecFiles = FileUploads();
    ASSERT_EQ(1u, vecFiles.size());
    EXPECT_TRUE(vecFiles[0].bCompleteOnDisk);
    // "<version>-<ip>-<y>_<m>_<d>_<h>_<min>_<s>.zip", numbers without leading zeros, in a
    // directory of a fresh name in the agent's directory.
    const std::regex reName(m_strAppDir +
                            "/\\.tvx-scratch-[A-Za-z0-9]{6}/1\\.0\\.0-127\\.0\\.0\\.1-20[0-9]{2}(_([1-9][0-9]*|0)){5}\\.zip");
    EXPECT_TRUE(std::regex_match(vecFiles[0].upload.strSource, reName)) << vecFiles[0].upload.strSource;
    // ...and the stamp is the local time of the call.
    std::vector<std::string> vecNames;
    for (time_t t = tBefore; t <= tAfter; ++t) {
        struct tm tmNow;
        localtime_r(&t, &tmNow);
        char szStamp[64];
        snprintf(szStamp, sizeof(szStamp), "%d_%d_%d_%d_%d_%d", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday,
                 tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
        const std::string& strSource = vecFiles[0].upload.strSource;
        vecNames.push_back(strSource.substr(0, strSource.rfind('/')) + "/1.0.0-127.0.0.1-" + szStamp + ".zip");
    }
    EXPECT_THAT(vecNames, ::testing::Contains(vecFiles[0].upload.strSource));
    EXPECT_FALSE(Exists(vecFiles[0].upload.strSource));
    EXPECT_EQ("", AppDirListing());

    const std::string strStored = m_strOutbox + "/" + vecFiles[0].upload.strStoredName;
    EXPECT_EQ(0, Shell("unzip -t -q '" + strStored + "' >/dev/null"));
    EXPECT_EQ("logs/\nlogs/a.log\nlogs/empty/\nlogs/old/\nlogs/old/b.log\n", ShellOutput("unzip -Z1 '" + strStored + "'"));
    EXPECT_EQ("beta", ShellOutput("unzip -p '" + strStored + "' logs/old/b.log"));
}

TEST_F(CTransferTest, GetFileFolderArchiveIsRemovedAfterFailureAndRefusal)
{
    const std::string strDir = m_tmp.Sub("data");
    ASSERT_EQ(0, Shell("mkdir '" + strDir + "' && head -c " + std::to_string(11 * kMiB) + " /dev/urandom > '" +
                       strDir + "/random.bin'"));
    std::string strResult;
    EXPECT_EQ(0, GetFile(strDir, "", "", strResult));
    ASSERT_THAT(strResult, StartsWith("file size limit:"));
    EXPECT_GT(std::stoll(strResult.substr(strlen("file size limit:"))), 10 * kMiB);
    EXPECT_EQ("", AppDirListing());

    // The channel refuses: the archive was made, the upload failed, the archive is gone.
    ASSERT_EQ(0, Shell("head -c 1000 /dev/urandom > '" + strDir + "/random.bin'"));
    hostagent::Settings().strOutboxDir.clear();
    strResult.clear();
    EXPECT_EQ(0, GetFile(strDir, "", "", strResult));
    EXPECT_EQ("send file fail", strResult);
    EXPECT_EQ("", AppDirListing());

    // No room for the archive at all.
    hostagent::Settings().strOutboxDir = m_strOutbox;
    hostagent::Settings().strAppDir = m_tmp.Sub("no-such-dir");
    strResult.clear();
    EXPECT_EQ(0, GetFile(strDir, "", "", strResult));
    EXPECT_EQ("zip file fail", strResult);
    // The refusal was reported too; the failed upload's report found no channel either.
    EXPECT_THAT(TextUploads(), ElementsAre(StartsWith("getfile error : " + strDir + ",file size limit:"),
                                           "getfile error : " + strDir + ",zip file fail"));
}

TEST_F(CTransferTest, GetFileMissingPathReportsThePathAsReceived)
{
    std::string strResult;
    EXPECT_EQ(0, GetFile("no/such/file", "", "", strResult));
    EXPECT_EQ("not exist", strResult);
    EXPECT_THAT(TextUploads(), ElementsAre("getfile error : no/such/file,not exist"));
    EXPECT_THAT(FileUploads(), IsEmpty());
}

// Paths that would block a reader or never end: each answers an error text, quickly.
TEST_F(CTransferTest, GetFileOfSpecialPathsAnswersWithoutHanging)
{
    const std::string strFifo = m_tmp.Sub("fifo");
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0644));
    const std::string strSock = m_tmp.Sub("sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, strSock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(fd, 1));
    ASSERT_EQ(0, symlink("nowhere", m_tmp.Sub("dangling").c_str()));

    const std::vector<std::pair<std::string, std::string>> vecCases = {
        {"/proc/self/mem", "send file fail"},
        {strFifo, "not exist"},
        {strSock, "not exist"},
        {m_tmp.Sub("dangling"), "not exist"},
        {m_tmp.Sub("dangling") + "/x", "not exist"},
    };
    for (const auto& c : vecCases) {
        for (const char* pszParam : {"", "zip"}) {
            std::string strResult;
            const auto tStart = std::chrono::steady_clock::now();
            EXPECT_EQ(0, GetFile(c.first, "", pszParam, strResult)) << c.first;
            EXPECT_EQ(c.second, strResult) << c.first << " " << pszParam;
            EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10)) << c.first;
        }
    }
    close(fd);
    EXPECT_THAT(FileUploads(), IsEmpty());
}

// A kernel file that reports size 0 but reads on and on (256 GiB here): the upload stops
// just past the limit and leaves no copy in the outbox, zipped first or not. It runs in a
// child that cannot grow a file past 64 MiB, so a copy that did not stop fails there
// instead of filling the disk.
TEST_F(CTransferTest, GetFileOfAnEndlessKernelFileStopsAtTheLimit)
{
    const auto tStart = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {static_cast<rlim_t>(64 * kMiB), static_cast<rlim_t>(64 * kMiB)};
        setrlimit(RLIMIT_FSIZE, &limit);
        int nFailed = 0;
        for (const char* pszParam : {"", "zip"}) {
            std::string strResult;
            nFailed += GetFile("/proc/self/pagemap", "10", pszParam, strResult) == 0 ? 0 : 1;
        }
        _exit(nFailed);
    }
    int nStatus = -1;
    ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(30));

    // Only the two error texts were stored, each with the size the copy reached.
    const std::string strListing = ShellOutput("ls -A '" + m_strOutbox + "'");
    std::vector<std::string> vecNames;
    for (size_t nStart = 0, nEnd; (nEnd = strListing.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
        vecNames.push_back(strListing.substr(nStart, nEnd - nStart));
    }
    ASSERT_EQ(2u, vecNames.size()) << strListing;
    const std::string strPrefix = "getfile error : /proc/self/pagemap,file size limit:";
    for (const std::string& strName : vecNames) {
        const std::string strText = ReadFile(m_strOutbox + "/" + strName);
        ASSERT_THAT(strText, StartsWith(strPrefix)) << strName;
        const long long nReached = std::stoll(strText.substr(strPrefix.size()));
        EXPECT_GT(nReached, 10 * kMiB);
        EXPECT_LE(nReached, 11 * kMiB);
    }
}

TEST_F(CTransferTest, GetFileFolderWalkSurvivesFifosLoopsAndItsOwnArchive)
{
    // The application directory itself, holding a FIFO, a link loop and a link to "/":
    // the archive being written there is not taken in and no link is followed.
    ASSERT_EQ(0, mkfifo((m_strAppDir + "/fifo").c_str(), 0644));
    ASSERT_EQ(0, symlink(".", (m_strAppDir + "/self").c_str()));
    ASSERT_EQ(0, symlink("/", (m_strAppDir + "/root").c_str()));
    ASSERT_TRUE(WriteFile(m_strAppDir + "/agent.conf", "conf"));
    std::string strResult;
    ASSERT_EQ(1, GetFile(m_strAppDir, "", "", strResult));
    ASSERT_EQ(1u, FileUploads().size());
    const std::string strStored = m_strOutbox + "/" + FileUploads()[0].upload.strStoredName;
    EXPECT_EQ("app/\napp/agent.conf\napp/root\napp/self\n", ShellOutput("unzip -Z1 '" + strStored + "'"));
    EXPECT_EQ(0, Shell("unzip -t -q '" + strStored + "' >/dev/null"));
    EXPECT_EQ("agent.conf\nfifo\nroot\nself\n", ShellOutput("ls -A '" + m_strAppDir + "'"));
}

TEST_F(CTransferTest, GetFileOfRootStopsAtTheLimit)
{
    std::string strResult;
    EXPECT_EQ(0, GetFile("/", "10", "", strResult));
    ASSERT_THAT(strResult, StartsWith("file size limit:"));
    EXPECT_GT(std::stoll(strResult.substr(strlen("file size limit:"))), 10 * kMiB);
    EXPECT_EQ("", AppDirListing());
    EXPECT_THAT(FileUploads(), IsEmpty());
}

TEST_F(CTransferTest, UploadsGetUniqueNamesAndFailWithoutAnOutbox)
{
    ASSERT_TRUE(WriteFile(m_tmp.Sub("same.txt"), "one"));
    ASSERT_TRUE(CCheckUtil::SendDataFile(m_tmp.Sub("same.txt")));
    ASSERT_TRUE(CCheckUtil::SendDataFile(m_tmp.Sub("same.txt")));
    ASSERT_TRUE(CCheckUtil::SendDataBuffer("some text"));
    const std::vector<_stSeenUpload> vecUploads = Uploads();
    ASSERT_EQ(3u, vecUploads.size());
    EXPECT_NE(vecUploads[0].upload.strStoredName, vecUploads[1].upload.strStoredName);
    EXPECT_EQ("one", vecUploads[1].strContent);
    EXPECT_EQ("some text", vecUploads[2].strContent);
    EXPECT_EQ("", vecUploads[2].upload.strSource);
    for (const _stSeenUpload& seen : vecUploads) {
        EXPECT_TRUE(seen.bCompleteOnDisk);
    }
    // Only the three stored files, no temporary ones.
    EXPECT_EQ("3\n", ShellOutput("ls -A '" + m_strOutbox + "' | wc -l"));

    hostagent::Settings().strOutboxDir.clear();
    EXPECT_FALSE(CCheckUtil::SendDataFile(m_tmp.Sub("same.txt")));
    EXPECT_FALSE(CCheckUtil::SendDataBuffer("text"));
    EXPECT_EQ(3u, Uploads().size());
}

TEST_F(CTransferTest, UploadCapHoldsToTheByteAndLeavesNothingPastIt)
{
    const std::string strFile = m_tmp.Sub("five.bin");
    ASSERT_TRUE(WriteFile(strFile, std::string(5 * kMiB + 3, 'z')));
    const long long nSize = 5 * kMiB + 3;
    long long nReached = -1;
    ASSERT_TRUE(CCheckUtil::SendDataFile(strFile, nSize, &nReached));
    EXPECT_EQ(0, nReached);
    ASSERT_EQ(1u, FileUploads().size());
    EXPECT_EQ(static_cast<uint64_t>(nSize), FileUploads()[0].upload.nSize);

    EXPECT_FALSE(CCheckUtil::SendDataFile(strFile, nSize - 1, &nReached));
    EXPECT_EQ(nSize, nReached);
    EXPECT_EQ(1u, Uploads().size());
    EXPECT_EQ("1\n", ShellOutput("ls -A '" + m_strOutbox + "' | wc -l"));

    // A failure that is not the cap reports no size.
    EXPECT_FALSE(CCheckUtil::SendDataFile(m_tmp.Sub("missing"), nSize, &nReached));
    EXPECT_EQ(0, nReached);
}

TEST_F(CTransferTest, AgentDirIsTwoLevelsUpAndTheBaseUrlEndsInASlash)
{
    const std::vector<std::pair<std::string, std::string>> vecDirs = {
        {"/opt/agent/core/bin", "/opt/agent"}, {"/opt/agent/core/bin/", "/opt/agent"}, {"/opt/bin", "/"}};
    for (const auto& c : vecDirs) {
        hostagent::Settings().strAppDir = c.first;
        EXPECT_EQ(c.second, CCheckUtil::GetDroviDir()) << c.first;
    }
    hostagent::Settings().strDownloadBaseUrl = "http://127.0.0.1:1/download";
    EXPECT_EQ("http://127.0.0.1:1/download/", CCheckUtil::GetDownLoadPlatformUrl());
    hostagent::Settings().strDownloadBaseUrl = "http://127.0.0.1:1/download/";
    EXPECT_EQ("http://127.0.0.1:1/download/", CCheckUtil::GetDownLoadPlatformUrl());
}

// ---- downfile ----

class CDownFileTest : public CTransferTest {
protected:
    void SetUp() override
    {
        CTransferTest::SetUp();
        m_strSite = m_tmp.Sub("site");
        m_strDl = m_tmp.Sub("dl");
        m_strOutside = m_tmp.Sub("outside");
        ASSERT_EQ(0, Shell("mkdir -p '" + m_strSite + "/files' '" + m_strSite + "/base/pkg' '" + m_strDl + "' '" +
                           m_strOutside + "'"));
        ASSERT_TRUE(WriteFile(m_strSite + "/files/hello.txt", "hello over http"));
        ASSERT_TRUE(WriteFile(m_strSite + "/base/rel.txt", "relative to the base"));
        ASSERT_TRUE(WriteFile(m_strOutside + "/keep.txt", "outside"));
        const std::string strZipScript = m_tmp.Sub("mkzip.py");
        ASSERT_TRUE(WriteFile(strZipScript,
                              "import zipfile, sys\n"
                              "with zipfile.ZipFile(sys.argv[1] + '/good.zip', 'w') as z:\n"
                              "    z.writestr('mod/run.sh', '#!/bin/sh\\n')\n"
                              "    z.writestr('mod/conf/drovi_config.ini', '[runclient]\\n')\n"
                              "with zipfile.ZipFile(sys.argv[1] + '/evil.zip', 'w') as z:\n"
                              "    z.writestr('fine.txt', 'fine')\n"
                              "    z.writestr('../outside/keep.txt', 'overwritten')\n"));
        ASSERT_EQ(0, Shell("python3 '" + strZipScript + "' '" + m_strSite + "/base/pkg'"));
        ASSERT_TRUE(WriteFile(m_strSite + "/partial", std::string(100000, 'p')));
        m_pServer.reset(new testutil::CHttpServer(m_strSite));
        ASSERT_TRUE(m_pServer->Ready());
        m_pServer->SetStatus("/status/500", 500);
        m_pServer->SetDelay("/slow", 5000);
        m_pServer->SetTruncated("/partial");
        // Without its trailing "/": the host adds it.
        hostagent::Settings().strDownloadBaseUrl = m_pServer->Url("/base");
    }

    void TearDown() override
    {
        m_pServer.reset();
        CTransferTest::TearDown();
    }

    int DownFile(const std::string& strType, const std::string& strObject, const std::string& strParam,
                 std::string& strResult)
    {
        return m_deal.OnCmdDownFile(strType, strObject, strParam, "9", strResult);
    }

    // Whatever a download left in its directory besides the expected names.
    std::string DlListing() { return ShellOutput("ls -A '" + m_strDl + "'"); }

    std::string m_strSite;
    std::string m_strDl;
    std::string m_strOutside;
    std::unique_ptr<testutil::CHttpServer> m_pServer;
};

TEST_F(CDownFileTest, FetchesFullAndRelativeUrls)
{
    struct _stCase {
        std::string strType;
        const char* pszMode;
        std::string strContent;
    };
    const std::vector<_stCase> vecCases = {
        {m_pServer->Url("/files/hello.txt"), "1", "hello over http"},
        {"rel.txt", "", "relative to the base"},
        {"rel.txt", "0", "relative to the base"},
        {"rel.txt", "word", "relative to the base"},
        {"rel.txt", "3", "relative to the base"},
        {"rel.txt", "5", "relative to the base"},
    };
    for (const _stCase& c : vecCases) {
        const std::string strDest = m_strDl + "/out.txt";
        std::string strResult;
        EXPECT_EQ(1, DownFile(c.strType, strDest, c.pszMode, strResult)) << c.strType << " " << c.pszMode;
        EXPECT_EQ("downfile ok", strResult);
        EXPECT_EQ(c.strContent, ReadFile(strDest));
        EXPECT_EQ(0100644u, [&] { struct stat st; stat(strDest.c_str(), &st); return st.st_mode; }());
        ASSERT_EQ(0, unlink(strDest.c_str()));
    }
    EXPECT_EQ("", DlListing());
    EXPECT_THAT(m_sleeps.Pauses(), IsEmpty());
}

TEST_F(CDownFileTest, FailuresLeaveNoPartialFileAndAnEarlierFileUntouched)
{
    const std::string strDest = m_strDl + "/keep.txt";
    ASSERT_TRUE(WriteFile(strDest, "was here before", 0640));
    struct _stCase {
        std::string strType;
        const char* pszMode;
    };
    const std::vector<_stCase> vecCases = {
        {m_pServer->Url("/files/missing.txt"), "1"},  // 404
        {m_pServer->Url("/status/500"), "1"},
        {m_pServer->Url("/partial"), "1"},
        {"https://example.invalid/x", "1"},  // not "http://": taken as relative, 404
        {"rel.txt", "6"},                    // no such mode: nothing is fetched
        {"rel.txt", "-1"},
    };
    for (const _stCase& c : vecCases) {
        std::string strResult;
        EXPECT_EQ(0, DownFile(c.strType, strDest, c.pszMode, strResult)) << c.strType;
        EXPECT_EQ("downfile failed", strResult);
        EXPECT_EQ("was here before", ReadFile(strDest)) << c.strType;
        EXPECT_EQ("keep.txt\n", DlListing()) << c.strType;
    }
    // A failure with nothing there before leaves nothing there.
    std::string strResult;
    EXPECT_EQ(0, DownFile(m_pServer->Url("/partial"), m_strDl + "/new.txt", "1", strResult));
    EXPECT_EQ("keep.txt\n", DlListing());
}

TEST_F(CDownFileTest, HttpsIsTakenAsAPathBelowTheBase)
{
    hostagent::test::CLogCapture log;
    std::string strResult;
    EXPECT_EQ(0, DownFile("https://example.invalid/x", m_strDl + "/x", "1", strResult));
    bool bSeen = false;
    for (const auto& line : log.Lines()) {
        bSeen = bSeen || line.strText.find(m_pServer->Url("/base/https://example.invalid/x")) != std::string::npos;
    }
    EXPECT_TRUE(bSeen);
}

// A package (mode 2) is unpacked beside where it was fetched to, after the pause that lets
// the download settle; a hostile one fails without touching anything outside. Either way the
// fetched archive goes.
TEST_F(CDownFileTest, ZipPackageIsUnpackedBesideItOrFailsAndIsRemoved)
{
    struct _stCase {
        const char* pszPackage;
        int nRet;
        const char* pszResult;
        const char* pszLine;  // the unpack's line of level 4
        std::vector<std::pair<std::string, std::string>> vecFiles;  // what each path holds after
    };
    const std::vector<_stCase> vecCases = {
        {"good.zip", 1, "downfile ok", "unzip ok",
         {{m_strDl + "/mod/run.sh", "#!/bin/sh\n"}, {m_strDl + "/mod/conf/drovi_config.ini", "[runclient]\n"}}},
        {"evil.zip", 0, "downfile failed", "unzip failed", {{m_strOutside + "/keep.txt", "outside"}}},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszPackage);
        hostagent::test::CLogCapture log;
        m_sleeps.Clear();
        const std::string strDest = m_strDl + "/" + c.pszPackage;
        std::string strResult;
        EXPECT_EQ(c.nRet, DownFile(std::string("pkg/") + c.pszPackage, strDest, "2", strResult));
        EXPECT_EQ(c.pszResult, strResult);
        for (const auto& file : c.vecFiles) {
            EXPECT_EQ(file.second, ReadFile(file.first)) << file.first;
        }
        EXPECT_TRUE(log.Contains(4, c.pszLine));
        EXPECT_FALSE(Exists(strDest));
        EXPECT_THAT(m_sleeps.Pauses(), ElementsAre(1000u));
    }
}

TEST_F(CDownFileTest, ZipPackageDownloadFailureKeepsWhatWasThere)
{
    const std::string strDest = m_strDl + "/pkg.zip";
    ASSERT_TRUE(WriteFile(strDest, "an earlier file"));
    std::string strResult;
    EXPECT_EQ(0, DownFile("pkg/missing.zip", strDest, "2", strResult));
    EXPECT_EQ("downfile failed", strResult);
    EXPECT_THAT(m_sleeps.Pauses(), ElementsAre(1000u));
    EXPECT_EQ("an earlier file", ReadFile(strDest));
}

TEST_F(CDownFileTest, TimeLimitIsMilliseconds)
{
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(CCheckUtil::DownloadFileWithCode(m_pServer->Url("/slow"), m_strDl + "/slow", 300, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(3));
    EXPECT_EQ("", DlListing());
}

TEST_F(CDownFileTest, DownloadFileMakesMissingDirectoriesOwnerOnlyAndTakesThemAwayOnFailure)
{
    const std::string strDeep = m_strDl + "/a/b";
    EXPECT_TRUE(GetHttpInstance()->DownloadFile(m_pServer->Url("/files/hello.txt"), strDeep + "/f.txt", 300000, 1, 1, 1));
    EXPECT_EQ("hello over http", ReadFile(strDeep + "/f.txt"));
    for (const std::string& strDir : {m_strDl + "/a", strDeep}) {
        struct stat st;
        ASSERT_EQ(0, stat(strDir.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777) << strDir;
    }
    // A failure leaves no directory it made, and those that were there stay.
    EXPECT_FALSE(GetHttpInstance()->DownloadFile(m_pServer->Url("/files/missing"), m_strDl + "/x/y/f", 300000, 1, 1, 1));
    EXPECT_FALSE(GetHttpInstance()->DownloadFile(m_pServer->Url("/files/missing"), strDeep + "/c/f", 300000, 1, 1, 1));
    EXPECT_EQ("a\n", DlListing());
    EXPECT_EQ("f.txt\n", ShellOutput("ls -A '" + strDeep + "'"));
}

TEST_F(CDownFileTest, DownloadToStringTakesTheBodyAndFailsOnErrors)
{
    std::string strText = "stale";
    EXPECT_TRUE(GetHttpInstance()->DownloadToString(m_pServer->Url("/files/hello.txt"), strText, 300000, 1, 1, 1));
    EXPECT_EQ("hello over http", strText);
    EXPECT_FALSE(GetHttpInstance()->DownloadToString(m_pServer->Url("/files/missing"), strText, 300000, 1, 1, 1));
    EXPECT_EQ("", strText);
    EXPECT_FALSE(GetHttpInstance()->DownloadToString(m_pServer->Url("/status/500"), strText, 300000, 1, 1, 1));
}

// The level-2 lines logged while `fn` ran.
template <typename Fn>
std::vector<std::string> FailureLines(Fn fn)
{
    hostagent::test::CLogCapture log;
    fn();
    std::vector<std::string> vec;
    for (const auto& line : log.Lines()) {
        if (line.nLevel == 2) {
            vec.push_back(line.strText);
        }
    }
    return vec;
}

// Sets max_download_mb for the life of the object.
class CDownloadCap {
public:
    explicit CDownloadCap(const char* pszMb) { hostagent::Settings().strMaxDownloadMb = pszMb; }
    ~CDownloadCap() { hostagent::Settings().strMaxDownloadMb = hostagent::_stHostSettings().strMaxDownloadMb; }
};

// A body announced over the cap is refused before it is read, one that grows past it (a
// server that streams forever) is cut there; each says which, and nothing is left behind.
TEST_F(CDownFileTest, EveryDownloadStopsAtTheCapAndSaysWhich)
{
    const unsigned long long kMiB = 1024 * 1024;
    ASSERT_TRUE(WriteFile(m_strSite + "/files/big", std::string(2 * kMiB, 'b')));
    ASSERT_TRUE(WriteFile(m_strSite + "/files/exact", std::string(kMiB, 'x')));
    m_pServer->SetEndless("/endless");
    const CDownloadCap cap("1");
    const std::string strRefused = "refused: it declares 2097152 bytes, over the cap of 1048576 bytes (max_download_mb)";
    const std::string strCut = "cut: the body went past the cap of 1048576 bytes (max_download_mb)";
    struct _stCase {
        const char* pszTarget;
        std::string strLine;  // empty: the download succeeds
    };
    const _stCase vecCases[] = {{"/files/big", strRefused}, {"/endless", strCut}, {"/files/exact", ""}};
    const char* const vecKinds[] = {"fresh", "file", "text"};
    for (const _stCase& c : vecCases) {
        for (const char* pszKind : vecKinds) {
            SCOPED_TRACE(std::string(c.pszTarget) + " " + pszKind);
            const std::string strUrl = m_pServer->Url(c.pszTarget);
            const std::string strPath = m_strDl + "/got";
            _enDownloadResult enResult = DOWNLOAD_FAILED;
            std::string strText;
            const std::vector<std::string> vecLines = FailureLines([&] {
                int nFd = -1;
                if (std::string(pszKind) == "fresh") {
                    enResult = GetHttpInstance()->DownloadFresh(strUrl, strPath, 300000, 0600, &nFd);
                    close(nFd);
                } else if (std::string(pszKind) == "file") {
                    enResult = GetHttpInstance()->DownloadFile(strUrl, strPath, 300000, 1, 1, 1) ? DOWNLOAD_OK
                                                                                                 : DOWNLOAD_FAILED;
                } else {
                    enResult = GetHttpInstance()->DownloadToString(strUrl, strText, 300000, 1, 1, 1) ? DOWNLOAD_OK
                                                                                                     : DOWNLOAD_FAILED;
                }
            });
            if (c.strLine.empty()) {
                EXPECT_EQ(DOWNLOAD_OK, enResult);
                EXPECT_TRUE(vecLines.empty());
                unlink(strPath.c_str());
                continue;
            }
            EXPECT_EQ(std::string(pszKind) == "fresh" ? DOWNLOAD_TOO_LARGE : DOWNLOAD_FAILED, enResult);
            EXPECT_THAT(vecLines, ElementsAre("download " + strUrl + " " + c.strLine));
            EXPECT_EQ("", DlListing());
            EXPECT_EQ("", strText);
        }
    }
    // What was sent of the endless body is the cap and what the socket buffers held.
    EXPECT_LT(m_pServer->BytesStreamed(), 3 * 17 * kMiB);
}

// A disk that fills up is told apart from a cap and from other failures, so that the caller
// does not fetch again: a file system of 1 MiB of its own, and a body that does not end.
TEST_F(CDownFileTest, AFullDiskIsToldFromOtherFailures)
{
    const std::string strSmall = m_strDl + "/small";
    ASSERT_EQ(0, mkdir(strSmall.c_str(), 0700));
    if (Shell("mount -t tmpfs -o size=1m,mode=0700 tmpfs '" + strSmall + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    struct CUnmount {
        std::string strDir;
        ~CUnmount() { Shell("umount '" + strDir + "'"); }
    } unmount{strSmall};
    m_pServer->SetEndless("/endless");
    const std::string strUrl = m_pServer->Url("/endless");
    int nFd = 0;
    _enDownloadResult enResult = DOWNLOAD_OK;
    const std::vector<std::string> vecLines = FailureLines(
        [&] { enResult = GetHttpInstance()->DownloadFresh(strUrl, strSmall + "/f", 300000, 0600, &nFd); });
    EXPECT_EQ(DOWNLOAD_NO_SPACE, enResult);
    EXPECT_EQ(-1, nFd);
    EXPECT_THAT(vecLines, ElementsAre("download " + strUrl + " stopped: no space left to write it"));
    EXPECT_EQ("", ShellOutput("ls -A '" + strSmall + "'"));
}

// The file is new, the agent's own, exactly the mode asked for, and what the caller gets is
// a descriptor of it: a leftover at the path, and whoever holds it open, has no part in it.
TEST_F(CDownFileTest, AFreshDownloadIsANewFileOnlyTheAgentHolds)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another owner (chown) needs root";
    }
    const std::string strPath = m_strDl + "/uninstall.sh";
    ASSERT_TRUE(WriteFile(strPath, "left over", 0666));
    ASSERT_EQ(0, chown(strPath.c_str(), 65534, 65534));
    const int fdHeld = open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, fdHeld);
    for (const unsigned nMode : {0600u, 0700u}) {
        SCOPED_TRACE(nMode);
        int nFd = -1;
        ASSERT_EQ(DOWNLOAD_OK,
                  GetHttpInstance()->DownloadFresh(m_pServer->Url("/files/hello.txt"), strPath, 300000, nMode, &nFd));
        ASSERT_EQ(15, write(fdHeld, "written by them", 15));
        char szBuf[64] = "";
        EXPECT_EQ(15, read(nFd, szBuf, sizeof(szBuf)));
        EXPECT_EQ("hello over http", std::string(szBuf));
        EXPECT_EQ(O_RDONLY, fcntl(nFd, F_GETFL) & O_ACCMODE);
        struct stat stFd, stPath;
        ASSERT_EQ(0, fstat(nFd, &stFd));
        ASSERT_EQ(0, stat(strPath.c_str(), &stPath));
        EXPECT_EQ(stFd.st_ino, stPath.st_ino);
        EXPECT_EQ(geteuid(), stPath.st_uid);
        EXPECT_EQ(0100000u | nMode, stPath.st_mode);
        EXPECT_EQ("hello over http", ReadFile(strPath));
        close(nFd);
    }
    close(fdHeld);
    // A failure leaves nothing at the path, the leftover included.
    int nFd = 0;
    EXPECT_EQ(DOWNLOAD_FAILED,
              GetHttpInstance()->DownloadFresh(m_pServer->Url("/files/missing"), strPath, 300000, 0600, &nFd));
    EXPECT_EQ(-1, nFd);
    EXPECT_EQ("", DlListing());
}

// A download goes only into a directory that nobody but the agent's user can write; any
// other is refused, with a line naming it, before anything is fetched.
TEST_F(CDownFileTest, AFreshDownloadGoesOnlyWhereNobodyElseWrites)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "directories of root and of another owner (chown) need root";
    }
    struct _stCase {
        const char* pszName;
        unsigned nMode;
        bool bNobody;
        std::string strWhy;
    };
    const std::string strDir = m_strDl + "/dir";
    const _stCase vecCases[] = {
        {"owned by nobody", 0755, true, strDir + " is owned by uid 65534"},
        {"group-writable", 0775, false, strDir + " is writable by group or others (mode 0775)"},
        {"world-writable and sticky", 01777, false, strDir + " is writable by group or others (mode 1777)"},
        {"missing", 0, false, strDir + ": No such file or directory"},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        rmdir(strDir.c_str());
        if (c.nMode != 0) {
            ASSERT_EQ(0, mkdir(strDir.c_str(), 0700));
            ASSERT_EQ(0, chmod(strDir.c_str(), c.nMode));
            ASSERT_EQ(0, chown(strDir.c_str(), c.bNobody ? 65534 : 0, 0));
        }
        m_pServer->ClearRequests();
        int nFd = 0;
        const std::vector<std::string> vecLines = FailureLines([&] {
            EXPECT_EQ(DOWNLOAD_FAILED, GetHttpInstance()->DownloadFresh(m_pServer->Url("/files/hello.txt"),
                                                                        strDir + "/f", 300000, 0600, &nFd));
        });
        EXPECT_EQ(-1, nFd);
        EXPECT_THAT(vecLines, ElementsAre("refusing " + strDir + ": " + c.strWhy));
        EXPECT_TRUE(m_pServer->Requests().empty());
        EXPECT_FALSE(Exists(strDir + "/f"));
    }
}

// Into a directory the caller holds, the file is made, written and read back relative to
// the descriptor: the directory renamed away and a link to another put at its name, the
// download lands in the directory held and the other is never written; a failure leaves
// nothing in either.
TEST_F(CDownFileTest, AFreshDownloadAtADescriptorLandsInThatDirectory)
{
    const std::string strHeld = m_strDl + "/held";
    ASSERT_EQ(0, mkdir(strHeld.c_str(), 0700));
    const int nDirFd = open(strHeld.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, nDirFd);
    ASSERT_EQ(0, rename(strHeld.c_str(), (m_strDl + "/moved").c_str()));
    ASSERT_EQ(0, symlink(m_strOutside.c_str(), strHeld.c_str()));
    const std::string strOutsideBefore = ShellOutput("ls -A '" + m_strOutside + "'");
    struct _stCase {
        const char* pszTarget;
        _enDownloadResult enResult;
    };
    for (const _stCase& c : {_stCase{"/files/hello.txt", DOWNLOAD_OK}, _stCase{"/files/missing", DOWNLOAD_FAILED}}) {
        SCOPED_TRACE(c.pszTarget);
        unlink((m_strDl + "/moved/f").c_str());
        int nFd = -1;
        std::vector<std::string> vecSteps;
        {
            hostagent::test::CServiceSteps steps(
                [&](const std::string& strStep, const std::string& strWhat) { vecSteps.push_back(strStep + " " + strWhat); });
            EXPECT_EQ(c.enResult, GetHttpInstance()->DownloadFreshAt(m_pServer->Url(c.pszTarget), nDirFd, "f",
                                                                      strHeld + "/f", 300000, 0600, &nFd));
        }
        EXPECT_EQ(strOutsideBefore, ShellOutput("ls -A '" + m_strOutside + "'"));
        EXPECT_EQ("outside", ReadFile(m_strOutside + "/keep.txt"));
        if (c.enResult != DOWNLOAD_OK) {
            EXPECT_EQ(-1, nFd);
            EXPECT_FALSE(Exists(m_strDl + "/moved/f"));
            EXPECT_THAT(vecSteps, IsEmpty());
            continue;
        }
        EXPECT_THAT(vecSteps, ElementsAre("downloaded " + strHeld + "/f"));
        EXPECT_EQ("hello over http", ReadFile(m_strDl + "/moved/f"));
        char szBuf[64] = "";
        EXPECT_EQ(15, read(nFd, szBuf, sizeof(szBuf)));
        close(nFd);
    }
    // One component only: a name with a slash is no entry of the directory.
    int nFd = 0;
    EXPECT_EQ(DOWNLOAD_FAILED, GetHttpInstance()->DownloadFreshAt(m_pServer->Url("/files/hello.txt"), nDirFd,
                                                                  "../f", strHeld + "/../f", 300000, 0600, &nFd));
    EXPECT_EQ(-1, nFd);
    EXPECT_FALSE(Exists(m_strDl + "/f"));
    close(nDirFd);
}

TEST(AgentOwnedTest, RefusesWhatAnotherUserOwnsOrMayWrite)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of root and of another owner (chown) need root";
    }
    CTempDir tmp;
    struct _stCase {
        const char* pszName;
        unsigned nMode;
        uid_t nOwner;
        bool bLinkToIt;  // checked through a link (owned by the agent's user) to it
        bool bTrusted;
    };
    const _stCase vecCases[] = {
        {"own file 0644", 0644, 0, false, true},     {"own file 0600", 0600, 0, false, true},
        {"own file 0664", 0664, 0, false, false},    {"own file 0646", 0646, 0, false, false},
        {"nobody's file 0600", 0600, 65534, false, false},
        {"link to nobody's file", 0600, 65534, true, false},
        {"link to an own file", 0644, 0, true, true},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        const std::string strFile = tmp.Sub("f");
        const std::string strLink = tmp.Sub("l");
        unlink(strFile.c_str());
        unlink(strLink.c_str());
        ASSERT_TRUE(WriteFile(strFile, "x"));
        ASSERT_EQ(0, chmod(strFile.c_str(), c.nMode));
        ASSERT_EQ(0, chown(strFile.c_str(), c.nOwner, 0));
        ASSERT_EQ(0, symlink(strFile.c_str(), strLink.c_str()));
        const std::string strChecked = c.bLinkToIt ? strLink : strFile;
        const std::vector<std::string> vecLines =
            FailureLines([&] { EXPECT_EQ(c.bTrusted, CCheckUtil::IsAgentOwned(strChecked)); });
        EXPECT_EQ(c.bTrusted ? 0u : 1u, vecLines.size());
        if (!vecLines.empty()) {
            EXPECT_THAT(vecLines[0], HasSubstr("refusing " + strChecked + ": "));
        }
    }
}

}  // namespace
