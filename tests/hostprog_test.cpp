// End-to-end runs of the real talvex-host program: messages in on standard input, the
// module's answers and uploads out on standard output, byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hostagent/fleetlib/Settings.h"
#include "hostagent/talvex-host/Options.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using testutil::CHostProcess;
using testutil::CTempDir;
using testutil::Shell;

const int kTimeoutMs = 30000;

bool ExitedWith(int nStatus, int nCode)
{
    return nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == nCode;
}

using testutil::CheckLine;
using testutil::ParseAnswer;
using _stAnswer = testutil::_stCheckAnswer;

std::string Md5Hex(const std::string& strPath)
{
    return testutil::ShellOutput("md5sum '" + strPath + "' | cut -c1-32 | tr -d '\\n'");
}

// Exact bytes through the system's base64 tool, independent of the program's own coder.
std::string Base64Of(const std::string& strBytes, const CTempDir& tmp)
{
    testutil::WriteFile(tmp.Sub("b64.in"), strBytes);
    return testutil::ShellOutput("base64 -w0 < '" + tmp.Sub("b64.in") + "'");
}

std::string BytesOfBase64(const std::string& strText)
{
    return testutil::ShellOutput("printf '%s' '" + strText + "' | base64 -d");
}

class HostProgramTest : public testutil::CHostProgramTest {
protected:
    std::vector<std::string> Args(std::vector<std::string> vecMore = {}) const
    {
        std::vector<std::string> vecArgs{"--app-dir", m_strAppDir, "--outbox", m_strOutbox,
                                         "--log",     m_tmp.Sub("host.log")};
        vecArgs.insert(vecArgs.end(), vecMore.begin(), vecMore.end());
        return vecArgs;
    }

    void Start(CHostProcess& host, const std::vector<std::string>& vecArgs)
    {
        ASSERT_TRUE(host.Start(vecArgs, StderrPath()));
    }

    // Runs the program with no input to its end: its exit status and standard output.
    int RunToEnd(const std::vector<std::string>& vecArgs, std::string& strOut)
    {
        CHostProcess host;
        if (!host.Start(vecArgs, m_tmp.Sub("stderr"))) {
            return -1;
        }
        host.CloseInput();
        host.ReadToEnd(strOut);
        return host.Wait();
    }

    // Closes the input and expects the program to finish its output and exit with 0.
    void ExpectCleanEnd(CHostProcess& host)
    {
        host.CloseInput();
        std::string strRest;
        EXPECT_TRUE(host.ReadToEnd(strRest));
        EXPECT_EQ("", strRest);
        EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << Stderr();
    }
};

TEST_F(HostProgramTest, ExistIsAnsweredByteForByte)
{
    const std::string strFile = m_tmp.Sub("hosts");
    ASSERT_TRUE(testutil::WriteFile(strFile, "127.0.0.1 localhost\n"));
    CHostProcess host;
    Start(host, Args());
    ASSERT_TRUE(host.Send(R"({"type": "T_MSG_CHECK", "body": {"check": "exist", "cmd_idx": "42", "view_type": ")" +
                          strFile + R"(", "view_object": "1", "view_param": "1", "traceId": "trace-7"}})" "\n"));
    std::string strLine;
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    EXPECT_EQ(R"({"type": "T_MSG_CHECK_RSP", "body": "{\"cmd_idx\":\"42\",\"check\":\"exist\",\"check_ret\":1,)"
              R"(\"check_result\":\")" + strFile + "    size:20   md5:" + Md5Hex(strFile) +
                  R"(\"}", "traceId": "trace-7"})",
              strLine);
    ExpectCleanEnd(host);
}

// Files that would block a reader: a sparse file far over the digest bound, and a FIFO that a
// racing renamer swaps in between the check by path and the open. Every command is answered,
// and so is the message after it.
TEST_F(HostProgramTest, FilesThatBlockOnReadHoldNoCommandBack)
{
    const std::string strSparse = m_tmp.Sub("sparse");
    const std::string strTarget = m_tmp.Sub("target");
    ASSERT_EQ(testutil::Shell("truncate -s 1T '" + strSparse + "'"), 0);
    ASSERT_EQ(mkfifo(m_tmp.Sub("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("reg"), "regular\n"));
    CHostProcess host;
    Start(host, Args());
    int nIdx = 0;
    _stAnswer answer;
    const auto fnAsk = [&](const std::string& strCheck, const std::string& strType, const std::string& strObject) {
        const std::string strIdx = std::to_string(++nIdx);
        std::string strLine;
        return host.Send(CheckLine(strCheck, strIdx, strType, strObject)) && host.ReadLine(strLine, 10000) &&
               ParseAnswer(strLine, answer) && answer.strCmdIdx == strIdx;
    };
    ASSERT_TRUE(fnAsk("exist", strSparse, "1")) << Stderr();
    EXPECT_EQ(answer.nCheckRet, 1);
    EXPECT_EQ(answer.strResult, strSparse + "    size:1099511627776   too large to digest (over 1024 MiB)");

    std::atomic<bool> bStop(false);
    std::thread renamer([&] {
        const std::string strSwap = m_tmp.Sub("swap");
        while (!bStop) {
            for (const char* pszKind : {"fifo", "reg"}) {
                link(m_tmp.Sub(pszKind).c_str(), strSwap.c_str());
                rename(strSwap.c_str(), strTarget.c_str());
            }
        }
    });
    struct Case {
        std::string strCheck, strType, strObject;
        std::string strRaced;  // the answer when the FIFO came between check and open
    };
    const Case cases[] = {
        {"md5", strTarget, "1", "md5 fail, file can't be read"},
        {"exist", strTarget, "1", strTarget + " is empty"},
        {"view", "content", strTarget, "done"},
    };
    std::map<std::string, int> mapRaced;
    bool bAnswered = true;
    for (int i = 0; i < 5000 && bAnswered && mapRaced.size() < 3; ++i) {
        for (const Case& c : cases) {
            bAnswered = bAnswered && fnAsk(c.strCheck, c.strType, c.strObject);
            if (bAnswered && answer.strResult == c.strRaced) {
                ++mapRaced[c.strCheck];
            }
        }
    }
    bStop = true;
    renamer.join();
    ASSERT_TRUE(bAnswered) << "message " << nIdx << " was not answered; " << Stderr();
    // Each command met the swap at least once, or the race proved nothing.
    EXPECT_EQ(mapRaced.size(), 3u) << nIdx << " messages";
    ExpectCleanEnd(host);
}

TEST_F(HostProgramTest, LinesThatAreNotMessagesAreReportedAndSkipped)
{
    CHostProcess host;
    Start(host, Args());
    const std::vector<std::string> vecBad = {
        "this is not json",
        "[1, 2]",
        R"({"type": "T_MSG_CHECK"})",
        R"({"body": {}})",
        R"({"type": 5, "body": {}})",
        R"({"type": "T_MSG_CHECK", "body_b64": "not base64!"})",
        R"({"type": "T_MSG_CHECK", "body": {}, "body_b64": "e30="})",
    };
    for (const std::string& strBad : vecBad) {
        ASSERT_TRUE(host.Send(strBad + "\n"));
    }
    // A body given as a JSON string is delivered as exactly that text.
    const std::string strDir = m_tmp.Path();
    ASSERT_TRUE(host.Send(R"({"type": "T_MSG_CHECK", "body": "{\"check\":\"exist\",\"cmd_idx\":\"8\",\"view_type\":\")" +
                          strDir + R"(\",\"view_object\":\"1\",\"view_param\":\"1\"}"})" "\n"));
    std::string strLine;
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    _stAnswer answer;
    ASSERT_TRUE(ParseAnswer(strLine, answer)) << strLine;
    EXPECT_EQ("8", answer.strCmdIdx);
    EXPECT_EQ(1, answer.nCheckRet);
    EXPECT_EQ(strDir + " dir exist\n", answer.strResult);
    ExpectCleanEnd(host);
    const std::string strErr = Stderr();
    for (size_t i = 1; i <= vecBad.size(); ++i) {
        EXPECT_NE(std::string::npos, strErr.find("line " + std::to_string(i) + ": ")) << strErr;
    }
    EXPECT_EQ(std::string::npos, strErr.find("line 8: ")) << strErr;
}

// Deep nesting must not overflow the program's stack: an object body too deep to rebuild is
// refused, the same depth inside a string body is delivered as text (the module drops it),
// and the program goes on.
TEST_F(HostProgramTest, DeeplyNestedBodiesNeitherCrashNorStopTheProgram)
{
    const size_t nDeep = 200000;
    const std::string strNest = std::string(nDeep, '[') + std::string(nDeep, ']');
    const std::string strShallow = std::string(5000, '[') + std::string(5000, ']');
    CHostProcess host;
    Start(host, Args());
    ASSERT_TRUE(host.Send(R"({"type": "T_MSG_CHECK", "body": )" + strNest + "}\n"));
    ASSERT_TRUE(host.Send(R"({"type": "T_MSG_CHECK", "body": ")" + strNest + "\"}\n"));
    ASSERT_TRUE(host.Send(R"({"type": "T_MSG_CHECK", "body": )" + strShallow + "}\n"));
    ASSERT_TRUE(host.Send(CheckLine("exist", "4", m_tmp.Path())));
    std::string strLine;
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    _stAnswer answer;
    ASSERT_TRUE(ParseAnswer(strLine, answer)) << strLine;
    EXPECT_EQ("4", answer.strCmdIdx);
    ExpectCleanEnd(host);
    const std::string strErr = Stderr();
    EXPECT_NE(std::string::npos, strErr.find("line 1: nested deeper than")) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find("line 2: ")) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find("line 3: ")) << strErr;
}

TEST_F(HostProgramTest, Base64CarriesBytesThatAreNotText)
{
    // A file name and content that are not UTF-8, content with NUL bytes, a trace identifier
    // that is not UTF-8: the answer can only come back as base64.
    const std::string strFile = m_tmp.Sub("data\xff.bin");
    ASSERT_TRUE(testutil::WriteFile(strFile, std::string("a\0b\xff" "c\n", 6)));
    const std::string strBody = R"({"check":"view","cmd_idx":"9","view_type":"content","view_object":")" + strFile +
                                R"(","view_param":"1","traceId":"t)" "\xfe" R"("})";
    CHostProcess host;
    Start(host, Args());
    // First a body whose NUL byte makes it no JSON at all: delivered, and the module drops it.
    ASSERT_TRUE(host.Send(R"({"type": "T_MSG_CHECK", "body_b64": ")" + Base64Of(std::string(1, '\0') + strBody, m_tmp) +
                          "\"}\n"));
    ASSERT_TRUE(host.Send(R"({"type": "T_MSG_CHECK", "body_b64": ")" + Base64Of(strBody, m_tmp) + "\"}\n"));
    std::string strLine;
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    rapidjson::Document line;
    line.Parse(strLine.data(), strLine.size());
    ASSERT_TRUE(line.IsObject()) << strLine;
    EXPECT_STREQ("T_MSG_CHECK_RSP", line["type"].GetString());
    EXPECT_FALSE(line.HasMember("body"));
    EXPECT_FALSE(line.HasMember("traceId"));
    ASSERT_TRUE(line.HasMember("body_b64") && line.HasMember("traceId_b64")) << strLine;
    EXPECT_EQ(std::string(R"({"cmd_idx":"9","check":"view","check_ret":1,"check_result":"a\u0000b)" "\xff" R"(c\n"})"),
              BytesOfBase64(line["body_b64"].GetString()));
    EXPECT_EQ("t\xfe", BytesOfBase64(line["traceId_b64"].GetString()));
    ExpectCleanEnd(host);
    EXPECT_EQ(std::string::npos, Stderr().find("line 1: ")) << Stderr();
}

TEST_F(HostProgramTest, UploadsAreStoredBeforeTheirLineIsWritten)
{
    const std::string strFile = m_tmp.Sub("payload.txt");
    ASSERT_TRUE(testutil::WriteFile(strFile, "uploaded bytes\n"));
    const std::string strMissing = m_tmp.Sub("missing");
    CHostProcess host;
    Start(host, Args());
    ASSERT_TRUE(host.Send(CheckLine("getfile", "1", strFile)));
    ASSERT_TRUE(host.Send(CheckLine("getfile", "2", strMissing)));

    struct _stCase {
        std::string strSource;    // what the UPLOAD line names as uploaded
        std::string strStored;    // what the outbox copy holds
        int nCheckRet;
        std::string strResult;
    };
    const _stCase cases[] = {
        {strFile, "uploaded bytes\n", 1, "done"},
        {"", "getfile error : " + strMissing + ",not exist", 0, "not exist"},
    };
    for (const _stCase& c : cases) {
        std::string strLine;
        ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
        rapidjson::Document upload;
        upload.Parse(strLine.data(), strLine.size());
        ASSERT_TRUE(upload.IsObject() && upload.HasMember("name") && upload.HasMember("size")) << strLine;
        EXPECT_STREQ("UPLOAD", upload["type"].GetString());
        EXPECT_EQ(c.strSource, upload["source"].GetString());
        EXPECT_EQ(c.strStored.size(), upload["size"].GetUint64());
        const std::string strName = upload["name"].GetString();
        EXPECT_EQ(std::string::npos, strName.find('/')) << strName;
        // The copy is complete by the time its line has been written.
        EXPECT_EQ(c.strStored, testutil::ReadFile(m_strOutbox + "/" + strName));

        ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
        _stAnswer answer;
        ASSERT_TRUE(ParseAnswer(strLine, answer)) << strLine;
        EXPECT_EQ(c.nCheckRet, answer.nCheckRet);
        EXPECT_EQ(c.strResult, answer.strResult);
    }
    ExpectCleanEnd(host);
}

TEST_F(HostProgramTest, OneShotFormExitsWithTheAnswer)
{
    const std::string strFile = m_tmp.Sub("f.txt");
    ASSERT_TRUE(testutil::WriteFile(strFile, "hello"));
    const std::string strMissing = m_tmp.Sub("nothing-here");
    const std::string strNoAnswer =
        "talvex-host: no answer: the module sent nothing for this message; unknown command or missing field\n";
    struct _stCase {
        std::vector<std::string> vecCheck;
        int nExit;
        std::string strOut;
    };
    const _stCase cases[] = {
        {{"exist", strFile}, 0, strFile + "    size:5   md5:" + Md5Hex(strFile) + "\n"},
        {{"exist", strMissing}, 1, strMissing + " path isn't exist\n"},
        // The result already ends in a line break: none is added.
        {{"exist", m_tmp.Path()}, 0, m_tmp.Path() + " dir exist\n"},
        // Not in the command table, or a different letter case: the module does not answer.
        {{"no_such_command", strFile}, 2, ""},
        {{"EXIST", strFile}, 2, ""},
    };
    for (const _stCase& c : cases) {
        std::vector<std::string> vecArgs = Args({"check"});
        vecArgs.insert(vecArgs.end(), c.vecCheck.begin(), c.vecCheck.end());
        std::string strOut;
        EXPECT_TRUE(ExitedWith(RunToEnd(vecArgs, strOut), c.nExit)) << c.vecCheck[0] << " " << Stderr();
        EXPECT_EQ(c.strOut, strOut);
        // (Standard error may also say that /usr/local/drovi could not be made.)
        EXPECT_EQ(c.nExit == 2, Stderr().find(strNoAnswer) != std::string::npos)
            << c.vecCheck[0] << " " << Stderr();
    }
}

// The check form prints its answer and nothing else: its log reaches standard error only when
// asked (-v, --log -), a file when log_file names one, and nowhere otherwise.
TEST_F(HostProgramTest, OneShotFormLogsOnlyWhereAsked)
{
    const std::string strLogFile = m_tmp.Sub("file.log");
    const std::string strSettings = m_tmp.Sub("log.ini");
    ASSERT_TRUE(testutil::WriteFile(strSettings, "log_file = " + strLogFile + "\n", 0600));
    const std::string strLine = "T_MSG_CHECK_RSP : exist";
    struct _stCase {
        std::vector<std::string> vecFlags;
        bool bStderr;
        bool bFile;
    };
    const _stCase cases[] = {
        {{}, false, false},
        {{"-v"}, true, false},
        {{"--log", "-"}, true, false},
        {{"--settings", strSettings}, false, true},
        {{"--settings", strSettings, "-v"}, true, false},
        {{"--settings", strSettings, "--log", "-"}, true, false},
    };
    for (const _stCase& c : cases) {
        std::string strFlags;
        for (const std::string& strFlag : c.vecFlags) {
            strFlags += strFlag + " ";
        }
        SCOPED_TRACE(strFlags);
        unlink(strLogFile.c_str());
        std::vector<std::string> vecArgs{"--app-dir", m_strAppDir, "--outbox", m_strOutbox};
        vecArgs.insert(vecArgs.end(), c.vecFlags.begin(), c.vecFlags.end());
        vecArgs.insert(vecArgs.end(), {"check", "exist", "/etc/hosts"});
        std::string strOut;
        EXPECT_TRUE(ExitedWith(RunToEnd(vecArgs, strOut), 0)) << Stderr();
        EXPECT_EQ(0u, strOut.find("/etc/hosts ")) << strOut;
        EXPECT_EQ(c.bStderr, Stderr().find(strLine) != std::string::npos) << Stderr();
        EXPECT_EQ(c.bFile, testutil::ReadFile(strLogFile).find(strLine) != std::string::npos);
    }
}

TEST_F(HostProgramTest, OneShotUploadsFollowTheAnswerOnStandardOutput)
{
    const std::string strFile = m_tmp.Sub("payload.txt");
    ASSERT_TRUE(testutil::WriteFile(strFile, "uploaded bytes\n"));
    std::string strOut;
    EXPECT_TRUE(ExitedWith(RunToEnd(Args({"check", "getfile", strFile}), strOut), 0)) << Stderr();
    const size_t nBreak = strOut.find('\n');
    ASSERT_NE(std::string::npos, nBreak) << strOut;
    EXPECT_EQ("done", strOut.substr(0, nBreak));
    const std::string strUploadLine = strOut.substr(nBreak + 1);
    ASSERT_FALSE(strUploadLine.empty());
    EXPECT_EQ('\n', strUploadLine.back());
    rapidjson::Document upload;
    upload.Parse(strUploadLine.data(), strUploadLine.size() - 1);
    ASSERT_TRUE(upload.IsObject() && upload.HasMember("name")) << strUploadLine;
    EXPECT_STREQ("UPLOAD", upload["type"].GetString());
    EXPECT_EQ(strFile, upload["source"].GetString());
    EXPECT_EQ("uploaded bytes\n", testutil::ReadFile(m_strOutbox + "/" + upload["name"].GetString()));
    EXPECT_EQ(std::string::npos, Stderr().find("UPLOAD")) << Stderr();
}

// At a terminal the program says once that it waits for input and how to end it; with a
// pipe (every other test) it says nothing.
TEST_F(HostProgramTest, TerminalInputIsToldTheProgramIsReady)
{
    const int nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(nMaster, 0);
    ASSERT_EQ(0, grantpt(nMaster));
    ASSERT_EQ(0, unlockpt(nMaster));
    const std::string strSlave = ptsname(nMaster);
    std::vector<std::string> vecArgv = Args();
    vecArgv.insert(vecArgv.begin(), testutil::BuildDir() + "/talvex-host");
    const int nSlave = open(strSlave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int nErr = open(StderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(nSlave >= 0 && nNull >= 0 && nErr >= 0);
    pid_t pid = testutil::SpawnChild(vecArgv, nSlave, nNull, nErr);
    close(nSlave);
    close(nNull);
    close(nErr);
    ASSERT_GE(pid, 0);
    const std::string strReady =
        "talvex-host: ready: type one JSON message a line (see docs/commands.md); end with Ctrl-D\n";
    testutil::WaitUntil([&] { return Stderr().find(strReady) != std::string::npos; }, kTimeoutMs);
    // End of input at a terminal: Ctrl-D at the start of a line.
    ASSERT_EQ(1, write(nMaster, "\x04", 1));
    const int nStatus = testutil::WaitChild(pid, kTimeoutMs);
    close(nMaster);
    EXPECT_TRUE(ExitedWith(nStatus, 0)) << Stderr();
    const std::string strErr = Stderr();
    const size_t nFirst = strErr.find(strReady);
    EXPECT_NE(std::string::npos, nFirst) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find(strReady, nFirst + 1)) << strErr;
}

// --check-config reads and checks what a start with --mqtt would, names each problem, and
// starts and creates nothing: a sound lab setup exits 0 with its state directory still absent.
TEST_F(HostProgramTest, CheckConfigNamesEachProblemAndStartsNothing)
{
    const std::string strState = m_tmp.Sub("state");
    const std::string strBase = "machine_uuid = cc-1\nstate_dir = " + strState + "\n";
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("open.key"), "not a key\n"));
    ASSERT_EQ(0, chmod(m_tmp.Sub("open.key").c_str(), 0644));
    const struct {
        std::string strSettings;
        int nExit;
        std::string strWhy;
    } kCases[] = {
        {strBase + "allow_unsigned_commands = true\nlabels = web, eu\n", 0, "check-config: the settings in "},
        {strBase, 2, "check-config: operators is not set"},
        {strBase + "operators = " + m_tmp.Sub("missing.ini") + "\n", 2, "check-config: operators " + m_tmp.Sub("missing.ini")},
        {strBase + "allow_unsigned_commands = true\nlabels = web.1\n", 2, "check-config: labels: \"web.1\": \".\" cannot stand"},
        {strBase + "allow_unsigned_commands = maybe\n", 2, "allow_unsigned_commands is \"true\" or \"false\""},
        {strBase + "allow_unsigned_commands = true\ncommand_max_valid_s = 31536001\n", 2,
         "command_max_valid_s is a number of seconds from 1 to 31536000, not \"31536001\""},
        {strBase + "allow_unsigned_commands = true\ncommand_max_valid_s = 0\n", 2, "command_max_valid_s is a number"},
        {strBase + "allow_unsigned_commands = true\ncommand_max_valid_s = 2592000\n", 0, "check-config: the settings in "},
        {"machine_uuid = a/b\nallow_unsigned_commands = true\nstate_dir = " + strState + "\n", 2, "machine_uuid \"a/b\""},
        {strBase + "allow_unsigned_commands = true\nmachine_key = " + m_tmp.Sub("open.key") + "\n", 2, "check-config: machine key: "},
        {strBase + "no_such_key = 1\n", 2, "unknown key \"no_such_key\""},
    };
    for (const auto& row : kCases) {
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("cc.ini"), row.strSettings));
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("stderr"), ""));
        std::string strOut;
        EXPECT_TRUE(ExitedWith(RunToEnd({"--check-config", "--settings", m_tmp.Sub("cc.ini"), "--app-dir", m_strAppDir,
                                         "--outbox", m_strOutbox, "--no-module"},
                                        strOut),
                               row.nExit))
            << row.strSettings << Stderr();
        EXPECT_EQ("", strOut);
        EXPECT_NE(std::string::npos, Stderr().find(row.strWhy)) << row.strSettings << Stderr();
        struct stat st;
        EXPECT_NE(0, lstat(strState.c_str(), &st)) << "created by --check-config";
    }
}

TEST_F(HostProgramTest, RefusesAnAgentDirectoryThatIsASystemDirectory)
{
    const std::string strLink = m_tmp.Sub("link");
    ASSERT_EQ(0, symlink("/usr/bin", strLink.c_str()));
    struct _stCase {
        std::string strAppDir;
        std::string strWhy;
    };
    const _stCase cases[] = {
        {"/usr/bin", "its agent directory would be /\n"},
        {"/usr/local/bin", "its agent directory would be /usr\n"},
        {"/", "its agent directory would be /\n"},
        // A link is judged by where it leads.
        {strLink, "its agent directory would be /\n"},
        {m_tmp.Sub("absent"), "No such file or directory"},
    };
    for (const _stCase& c : cases) {
        std::string strOut;
        EXPECT_TRUE(ExitedWith(RunToEnd({"--app-dir", c.strAppDir, "--outbox", m_strOutbox}, strOut), 2))
            << c.strAppDir;
        EXPECT_EQ("", strOut);
        EXPECT_NE(std::string::npos, Stderr().find(c.strWhy)) << c.strAppDir << ": " << Stderr();
    }
}

// The sandbox's agent directory and outbox would land among the system's own directories.
TEST_F(HostProgramTest, RefusesASandboxThatIsASystemDirectory)
{
    const std::string strLink = m_tmp.Sub("link");
    ASSERT_EQ(0, symlink("/usr", strLink.c_str()));
    const bool bAgentBefore = testutil::Exists("/agent") || testutil::Exists("/outbox");
    const std::pair<std::string, std::string> cases[] = {
        {"/", "refusing sandbox /: it is /, a system directory\n"},
        {"//.", "refusing sandbox //.: it is /, a system directory\n"},
        {strLink, "refusing sandbox " + strLink + ": it is /usr, a system directory\n"},
    };
    for (const auto& c : cases) {
        for (const bool bAppDir : {false, true}) {
            std::vector<std::string> vecArgs{"--sandbox", c.first};
            if (bAppDir) {
                vecArgs.insert(vecArgs.end(), {"--app-dir", m_strAppDir});
            }
            std::string strOut;
            EXPECT_TRUE(ExitedWith(RunToEnd(vecArgs, strOut), 2)) << c.first;
            EXPECT_NE(std::string::npos, Stderr().find(c.second)) << c.first << ": " << Stderr();
        }
    }
    if (!bAgentBefore) {
        EXPECT_FALSE(testutil::Exists("/agent") || testutil::Exists("/outbox"));
    }
}

TEST_F(HostProgramTest, StopSignalEndsTheProgramCleanly)
{
    for (const int nSignal : {SIGTERM, SIGINT}) {
        CHostProcess host;
        Start(host, Args());
        ASSERT_TRUE(host.Send(CheckLine("exist", "1", m_tmp.Path())));
        std::string strLine;
        ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
        // Standard input stays open: only the signal can end the program.
        ASSERT_EQ(0, kill(host.Pid(), nSignal));
        std::string strRest;
        EXPECT_TRUE(host.ReadToEnd(strRest)) << nSignal;
        EXPECT_EQ("", strRest);
        EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << nSignal << " " << Stderr();
    }
}

// The children of process `nPid`, from the kernel's list.
std::string ChildrenOf(pid_t nPid)
{
    const std::string strPid = std::to_string(nPid);
    return testutil::ReadFile("/proc/" + strPid + "/task/" + strPid + "/children");
}

// "top" samples for some seconds in a child of its own, which no stop signal can shorten:
// the host ends without waiting for it, and its answer never comes. The stream form ends as
// on any stop, the check form as without an answer.
TEST_F(HostProgramTest, StopSignalDuringALongCommandEndsTheProgramWithoutItsAnswer)
{
    // "top" writes its log below /usr/local/drovi: refused there, it never starts its sampler.
    const std::string strWhy = testutil::DroviDirRefusal();
    if (!strWhy.empty()) {
        GTEST_SKIP() << "\"top\" is refused: " << strWhy;
    }
    const struct {
        const char* pszForm;
        std::vector<std::string> vecMore;
        int nExit;
    } kCases[] = {
        {"stream", {"--record-pauses"}, 0},
        {"check", {"--record-pauses", "check", "top"}, 2},
    };
    const std::string strLine = "stop signal while a T_MSG_CHECK message is being handled: the program ends without "
                                "waiting for it, and its answer is not sent";
    for (const auto& tc : kCases) {
        CHostProcess host;
        Start(host, Args(tc.vecMore));
        if (tc.nExit == 0) {
            ASSERT_TRUE(host.Send(CheckLine("top", "7", "1")));
        }
        ASSERT_TRUE(testutil::WaitUntil([&] { return !ChildrenOf(host.Pid()).empty(); }, kTimeoutMs)) << Stderr();
        const pid_t nChild = atoi(ChildrenOf(host.Pid()).c_str());
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(0, kill(host.Pid(), SIGTERM));
        // The promise is 2 s; an instrumented build runs every step several times slower.
        const int nLimitMs = testutil::kThreadSanitizer || testutil::kAddressSanitizer ? 6000 : 2000;
        const int nStatus = host.Wait(nLimitMs);
        const auto nTookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
        EXPECT_TRUE(ExitedWith(nStatus, tc.nExit)) << tc.pszForm << ": " << Stderr();
        EXPECT_LT(nTookMs, nLimitMs) << tc.pszForm;
        std::string strRest;
        EXPECT_TRUE(host.ReadToEnd(strRest, 1000));
        EXPECT_EQ("", strRest) << tc.pszForm << ": no answer for the command left running";
        EXPECT_NE(std::string::npos, Stderr().find(strLine)) << tc.pszForm << ": " << Stderr();
        EXPECT_NE(std::string::npos, testutil::ReadFile(m_tmp.Sub("host.log")).find(strLine)) << tc.pszForm;
        // The command's shell does not outlive the host (gone, or dead and waiting to be reaped).
        EXPECT_TRUE(testutil::WaitUntil([&] {
            const std::string strStat = testutil::ReadFile("/proc/" + std::to_string(nChild) + "/stat");
            const size_t nEnd = strStat.rfind(") ");
            return nEnd == std::string::npos || strStat[nEnd + 2] == 'Z';
        })) << tc.pszForm;
        // The command never came to remove its fixed log; the tests after this one expect none.
        unlink("/usr/local/drovi/top.log");
    }
}

// The settings file and the package key are checked as sshd checks its own files; each row
// is started with the settings `strText` at `nMode` and is refused with `pszWhy` (null: runs).
TEST_F(HostProgramTest, SettingsAndKeysOthersCouldChangeOrReadAreRefused)
{
    const std::string strSettings = m_tmp.Sub("host.ini");
    const std::string strKey = m_tmp.Sub("pub.pem");
    const std::string strKeyLine = "package_public_key = " + strKey + "\n";
    const struct {
        const char* pszName;
        std::string strText;
        unsigned nMode;
        unsigned nKeyMode;
        const char* pszWhy;
    } kCases[] = {
        {"password, owner only", "mqtt_password = pw\n", 0600, 0644, nullptr},
        {"password readable by others", "mqtt_password = pw\n", 0604, 0644,
         "holds a secret and is readable by group or others (mode 0604)"},
        {"password readable by the group", "mqtt_password = pw\n", 0640, 0644, "(mode 0640)"},
        {"no password, readable", "client_version = 2\n", 0644, 0644, nullptr},
        {"settings others may change", "client_version = 2\n", 0646, 0644,
         "is writable by group or others (mode 0646)"},
        {"key owner only", strKeyLine, 0644, 0644, nullptr},
        {"key others may change", strKeyLine, 0644, 0666, "pub.pem is writable by group or others (mode 0666)"},
        {"key no key at all", "package_public_key = " + m_tmp.Sub("none.pem") + "\n", 0644, 0644,
         "package_public_key refused: refusing "},
        {"NUL in a value", std::string("client_version = 2\nidentity_ip = 10.0.0.1") + '\0' + " evil\n", 0644, 0644,
         "line 2 holds a NUL byte"},
        {"count out of range", "upload_max_attempts = 0\n", 0644, 0644, "takes a whole number from 1 to 1000000"},
    };
    ASSERT_EQ(0, Shell("openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out '" + strKey + "'"));
    for (const auto& tc : kCases) {
        ASSERT_TRUE(testutil::WriteFile(strSettings, tc.strText));
        ASSERT_EQ(0, chmod(strSettings.c_str(), tc.nMode));
        ASSERT_EQ(0, chmod(strKey.c_str(), tc.nKeyMode));
        std::string strOut;
        const int nStatus = RunToEnd(Args({"--settings", strSettings}), strOut);
        if (tc.pszWhy == nullptr) {
            EXPECT_TRUE(ExitedWith(nStatus, 0)) << tc.pszName << ": " << Stderr();
        } else {
            EXPECT_TRUE(ExitedWith(nStatus, 2)) << tc.pszName;
            EXPECT_NE(std::string::npos, Stderr().find(tc.pszWhy)) << tc.pszName << ": " << Stderr();
        }
    }

    // A file another user owns is theirs to change, whatever its mode.
    if (geteuid() == 0) {
        ASSERT_TRUE(testutil::WriteFile(strSettings, "client_version = 2\n"));
        ASSERT_EQ(0, chown(strSettings.c_str(), 65534, 65534));
        std::string strOut;
        EXPECT_TRUE(ExitedWith(RunToEnd(Args({"--settings", strSettings}), strOut), 2));
        EXPECT_NE(std::string::npos, Stderr().find("host.ini is owned by uid 65534")) << Stderr();
    }

    // A FIFO would hold the program at its open for ever; it is refused at once.
    const std::string strFifo = m_tmp.Sub("fifo.ini");
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
    std::string strOut;
    EXPECT_TRUE(ExitedWith(RunToEnd(Args({"--settings", strFifo}), strOut), 2));
    EXPECT_NE(std::string::npos, Stderr().find("fifo.ini is a FIFO, not a regular file")) << Stderr();
}

TEST_F(HostProgramTest, ClosedOutputEndsTheProgramCleanly)
{
    CHostProcess host;
    Start(host, Args());
    ASSERT_TRUE(host.Send(CheckLine("exist", "1", m_tmp.Path())));
    host.CloseOutput();
    // Standard input stays open; the answer that finds no reader (or the reader's absence
    // itself) ends the program as end of input would.
    host.Send(CheckLine("exist", "2", m_tmp.Path()));
    EXPECT_TRUE(ExitedWith(host.Wait(), 0)) << Stderr();
}

// What a local user can put on the paths the host trusts, each made for real with nobody as
// that user: every row stops the start with exit 2 and a refusal naming the path and the
// component at fault, and nothing is written where the user could have led it.
TEST_F(HostProgramTest, PathsAnotherUserControlsStopTheStart)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another owner need root";
    }
    ASSERT_EQ(0, chmod(m_tmp.Path().c_str(), 0755));  // others may walk it, as they walk /tmp
    const std::string strConf = m_tmp.Sub("conf");
    const std::string strSticky = m_tmp.Sub("s");
    const std::string strUser = m_tmp.Sub("u");
    ASSERT_EQ(0, Shell("mkdir -m 0755 '" + strConf + "' '" + strUser + "' && mkdir -m 1777 '" + strSticky +
                       "' && chown nobody '" + strUser + "'"));
    const std::string strPub = strConf + "/pub.pem";
    ASSERT_EQ(0, Shell("openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out '" + strPub +
                       "' && cp '" + strPub + "' '" + strUser + "/pub.pem'"));
    ASSERT_EQ(0, Shell("openssl genpkey -algorithm ed25519 -out '" + strConf + "/other.key' 2>/dev/null && chmod 0600 '" +
                       strConf + "/other.key'"));
    ASSERT_TRUE(testutil::WriteFile(strConf + "/ops.ini", "[alice]\nkey = pub.pem\nallow = all\n"));
    ASSERT_TRUE(testutil::WriteFile(strConf + "/victim", "precious\n"));
    const std::string strLog = m_tmp.Sub("host.log");
    const std::string strMqtt = "mqtt://127.0.0.1:" + std::to_string(testutil::FreePort());
    const std::string strFleet = "machine_uuid = web-1\nlock_dir = " + strConf + "/locks\n";
    // Done as nobody, so that what is made is theirs.
    const auto AsNobody = [](const std::function<void()>& fn) {
        testutil::CUnprivileged nobody;
        fn();
    };
    struct _stCase {
        std::string strName;
        std::function<void()> fnMake;
        std::string strSettings;  // empty: none
        std::vector<std::string> vecArgs;
        std::string strWhy;  // in standard error
        std::function<void()> fnUnchanged;
    };
    const std::vector<_stCase> vecCases = {
        {"a sandbox a user made first",
         [&] { AsNobody([&] { ASSERT_EQ(0, mkdir((strSticky + "/web-1").c_str(), 0755)); }); }, "",
         {"--sandbox", strSticky + "/web-1", "--log", strLog},
         "cannot use the sandbox: refusing " + strSticky + "/web-1: " + strSticky + "/web-1 is owned by uid 65534",
         [&] { EXPECT_FALSE(testutil::Exists(strSticky + "/web-1/agent")); }},
        {"the sandbox's agent directory replaced by a user's",
         [&] {
             ASSERT_EQ(0, Shell("mkdir -m 0755 '" + strSticky + "/web-2' '" + strSticky + "/web-2/agent' && chown nobody '" +
                                strSticky + "/web-2/agent'"));
         },
         "", {"--sandbox", strSticky + "/web-2", "--log", strLog},
         "refusing " + strSticky + "/web-2/agent/core/bin: " + strSticky + "/web-2/agent is owned by uid 65534",
         [&] { EXPECT_FALSE(testutil::Exists(strSticky + "/web-2/agent/core")); }},
        {"the package key in a user's directory", [] {}, "package_public_key = " + strUser + "/pub.pem\n", Args(),
         "package_public_key refused: refusing " + strUser + "/pub.pem: " + strUser + " is owned by uid 65534", [] {}},
        {"the package key absent at start", [] {}, "package_public_key = " + strConf + "/later.pem\n", Args(),
         "package_public_key refused: refusing " + strConf + "/later.pem: " + strConf +
             "/later.pem: No such file or directory",
         [] {}},
        {"the package key a link into a user's directory",
         [&] { ASSERT_EQ(0, symlink((strUser + "/pub.pem").c_str(), (strConf + "/link.pem").c_str())); },
         "package_public_key = " + strConf + "/link.pem\n", Args(),
         "refusing " + strConf + "/link.pem: " + strUser + " is owned by uid 65534", [] {}},
        {"the log a link to another file",
         [&] { ASSERT_EQ(0, symlink((strConf + "/victim").c_str(), (strConf + "/host.log").c_str())); }, "",
         {"--app-dir", m_strAppDir, "--outbox", m_strOutbox, "--log", strConf + "/host.log"},
         "log: refusing " + strConf + "/host.log: " + strConf + "/host.log is a symbolic link",
         [&] { EXPECT_EQ("precious\n", testutil::ReadFile(strConf + "/victim")); }},
        {"the log in a user's directory", [] {}, "",
         {"--app-dir", m_strAppDir, "--outbox", m_strOutbox, "--log", strUser + "/host.log"},
         "log: refusing " + strUser + "/host.log: " + strUser + " is owned by uid 65534",
         [&] { EXPECT_FALSE(testutil::Exists(strUser + "/host.log")); }},
        {"the outbox in a user's directory", [] {}, "",
         {"--app-dir", m_strAppDir, "--outbox", strUser + "/outbox", "--log", strLog},
         "cannot use the outbox: refusing " + strUser + "/outbox: " + strUser + " is owned by uid 65534",
         [&] { EXPECT_FALSE(testutil::Exists(strUser + "/outbox")); }},
        {"the agent directory below a user's directory",
         [&] { ASSERT_EQ(0, Shell("mkdir -p '" + strUser + "/agent/core/bin'")); }, "",
         {"--app-dir", strUser + "/agent/core/bin", "--outbox", m_strOutbox, "--log", strLog},
         "cannot use the application directory: refusing " + strUser + "/agent/core/bin: " + strUser +
             " is owned by uid 65534",
         [] {}},
        {"the state directory a user's", [&] { ASSERT_EQ(0, Shell("mkdir -m 0700 '" + strUser + "/state' && chown nobody '" + strUser + "/state'")); },
         strFleet + "allow_unsigned_commands = true\nstate_dir = " + strUser + "/state\n", Args({"--mqtt", strMqtt}),
         "refusing " + strUser + "/state: " + strUser + " is owned by uid 65534",
         [&] { EXPECT_FALSE(testutil::Exists(strUser + "/state/lock")); }},
        {"the machine key a link to another machine's key",
         [&] {
             ASSERT_EQ(0, mkdir((strConf + "/state").c_str(), 0700));
             ASSERT_EQ(0, symlink((strConf + "/other.key").c_str(), (strConf + "/state/machine.key").c_str()));
         },
         strFleet + "allow_unsigned_commands = true\nstate_dir = " + strConf + "/state\n", Args({"--mqtt", strMqtt}),
         "refusing " + strConf + "/state/machine.key: " + strConf + "/state/machine.key is a symbolic link", [] {}},
        {"the operators file behind a user's link",
         [&] {
             AsNobody([&] { ASSERT_EQ(0, symlink((strConf + "/ops.ini").c_str(), (strSticky + "/ops.ini").c_str())); });
         },
         strFleet + "operators = " + strSticky + "/ops.ini\nstate_dir = " + strConf + "/state-ops\n",
         Args({"--mqtt", strMqtt}),
         "refusing " + strSticky + "/ops.ini: " + strSticky + "/ops.ini is a symbolic link owned by uid 65534", [] {}},
        {"the lock directory a user's", [] {},
         "machine_uuid = web-1\nallow_unsigned_commands = true\nlock_dir = " + strUser + "/locks\nstate_dir = " +
             strConf + "/state-lock\n",
         Args({"--mqtt", strMqtt}), "refusing " + strUser + "/locks: " + strUser + " is owned by uid 65534",
         [&] { EXPECT_FALSE(testutil::Exists(strUser + "/locks")); }},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strName);
        c.fnMake();
        std::vector<std::string> vecArgs = c.vecArgs;
        if (!c.strSettings.empty()) {
            ASSERT_TRUE(testutil::WriteFile(strConf + "/host.ini", c.strSettings));
            vecArgs.insert(vecArgs.end(), {"--settings", strConf + "/host.ini"});
        }
        std::string strOut;
        EXPECT_TRUE(ExitedWith(RunToEnd(vecArgs, strOut), 2)) << Stderr();
        EXPECT_NE(std::string::npos, Stderr().find(c.strWhy)) << Stderr();
        c.fnUnchanged();
    }
}

// The operators file behind a link that its user flips while the host starts, between root's
// own policy and theirs: each start is refused, whichever the host finds.
TEST_F(HostProgramTest, AnOperatorsLinkFlippedDuringTheStartIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another owner need root";
    }
    ASSERT_EQ(0, chmod(m_tmp.Path().c_str(), 0755));
    const std::string strConf = m_tmp.Sub("conf");
    const std::string strSticky = m_tmp.Sub("s");
    ASSERT_EQ(0, Shell("mkdir -m 0755 '" + strConf + "' && mkdir -m 1777 '" + strSticky + "'"));
    ASSERT_EQ(0, Shell("cd '" + strConf + "' && openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out pub.pem"));
    ASSERT_TRUE(testutil::WriteFile(strConf + "/ops.ini", "[alice]\nkey = pub.pem\nallow = all\n"));
    const std::string strLink = strSticky + "/ops.ini";
    const pid_t nFlipper = fork();
    if (nFlipper == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(99);
        }
        const std::string strTmp = strSticky + "/next";
        const std::string strTargets[] = {strConf + "/ops.ini", strSticky + "/mine.ini"};
        for (unsigned n = 0;; ++n) {
            (void)!symlink(strTargets[n % 2].c_str(), strTmp.c_str());
            (void)!rename(strTmp.c_str(), strLink.c_str());
        }
    }
    ASSERT_GT(nFlipper, 0);
    ASSERT_TRUE(testutil::WriteFile(strConf + "/host.ini", "machine_uuid = web-1\nlock_dir = " + strConf +
                                                               "/locks\noperators = " + strLink + "\nstate_dir = " +
                                                               strConf + "/state\n"));
    for (int i = 0; i < 5; ++i) {
        std::string strOut;
        EXPECT_TRUE(ExitedWith(RunToEnd(Args({"--settings", strConf + "/host.ini", "--mqtt",
                                              "mqtt://127.0.0.1:" + std::to_string(testutil::FreePort())}),
                                        strOut),
                               2))
            << Stderr();
        EXPECT_NE(std::string::npos, Stderr().find("refusing " + strLink + ": " + strLink)) << Stderr();
    }
    kill(nFlipper, SIGKILL);
    waitpid(nFlipper, nullptr, 0);
}

TEST_F(HostProgramTest, SandboxIsCreatedOnFirstUse)
{
    const std::string strSandbox = m_tmp.Sub("sandbox");
    const std::string strAgent = strSandbox + "/agent";
    const std::vector<std::string> vecArgs{"--sandbox", strSandbox, "--log", m_tmp.Sub("host.log")};
    {
        CHostProcess host;
        Start(host, vecArgs);
        ASSERT_TRUE(host.Send(CheckLine("view", "1", "dir", strAgent)));
        ASSERT_TRUE(host.Send(CheckLine("view", "2", "dir", strAgent + "/example")));
        ASSERT_TRUE(host.Send(CheckLine("exist", "3", strAgent + "/core/bin/conf")));
        const std::string strExpected[] = {
            "::::::::Directory:" + strAgent + "\n<DIR> core\n<DIR> example\n",
            "::::::::Directory:" + strAgent + "/example\ndrovi_config.ini 117\nexample 121\n",
            strAgent + "/core/bin/conf dir exist\n",
        };
        for (const std::string& strResult : strExpected) {
            std::string strLine;
            ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
            _stAnswer answer;
            ASSERT_TRUE(ParseAnswer(strLine, answer)) << strLine;
            EXPECT_EQ(1, answer.nCheckRet);
            EXPECT_EQ(strResult, answer.strResult);
        }
        ExpectCleanEnd(host);
    }
    EXPECT_TRUE(testutil::Exists(strAgent + "/core/bin/conf/check_config"));
    struct stat st;
    ASSERT_EQ(0, stat((strSandbox + "/outbox").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A second start keeps the sandbox as it finds it.
    const std::string strConfig = strAgent + "/example/drovi_config.ini";
    ASSERT_TRUE(testutil::WriteFile(strConfig, "[runclient]\nstartmodname = example\nprotect = 1\n"));
    std::string strOut;
    EXPECT_TRUE(ExitedWith(RunToEnd(vecArgs, strOut), 0)) << Stderr();
    EXPECT_EQ("[runclient]\nstartmodname = example\nprotect = 1\n", testutil::ReadFile(strConfig));
}

TEST_F(HostProgramTest, SettingsFileReachesTheHost)
{
    const std::string strSettings = m_tmp.Sub("host.ini");
    ASSERT_TRUE(testutil::WriteFile(strSettings, "client_version = 9.8.7\nIdentity_IP = 10.1.2.3\n"));
    const std::string strFolder = m_tmp.Sub("folder");
    ASSERT_EQ(0, testutil::Shell("mkdir -p '" + strFolder + "' && echo x > '" + strFolder + "/x'"));
    CHostProcess host;
    Start(host, Args({"--settings", strSettings}));
    // A folder upload names its archive after the client version and the identity IP.
    ASSERT_TRUE(host.Send(CheckLine("getfile", "1", strFolder)));
    std::string strLine;
    ASSERT_TRUE(host.ReadLine(strLine)) << Stderr();
    EXPECT_NE(std::string::npos, strLine.find(R"("source": ")" + m_strAppDir + "/.tvx-scratch-")) << strLine;
    EXPECT_NE(std::string::npos, strLine.find("/9.8.7-10.1.2.3-")) << strLine;
    _stAnswer answer;
    ASSERT_TRUE(host.ReadLine(strLine) && ParseAnswer(strLine, answer)) << strLine;
    EXPECT_EQ(1, answer.nCheckRet);
    ExpectCleanEnd(host);

    // A misspelt key is refused rather than silently ignored.
    ASSERT_TRUE(testutil::WriteFile(strSettings, "client_versoin = 9.8.7\n"));
    std::string strOut;
    EXPECT_TRUE(ExitedWith(RunToEnd(Args({"--settings", strSettings}), strOut), 2));
    EXPECT_NE(std::string::npos, Stderr().find("unknown key \"client_versoin\"")) << Stderr();
}

TEST_F(HostProgramTest, HelpListsEverySetting)
{
    std::string strOut;
    EXPECT_TRUE(ExitedWith(RunToEnd({"--help"}, strOut), 0));
    // Every key the settings file takes, from the table that reads the file.
    const std::vector<std::string> vecKeys = talvexhost::SettingKeys();
    EXPECT_FALSE(vecKeys.empty());
    for (const std::string& strKey : vecKeys) {
        EXPECT_NE(std::string::npos, strOut.find("\n  " + strKey + " = ")) << strKey;
    }
    for (const char* pszText : {"client_version = 1.0.0", "--sandbox", "--no-module", "--library", "docs/commands.md"}) {
        EXPECT_NE(std::string::npos, strOut.find(pszText)) << pszText;
    }
}

}  // namespace
