// "uninstall" and "T_MSG_UNINSTALL" against a real HTTP server on 127.0.0.1 that serves an
// uninstall script signed with a key made by the openssl tool. The script only records its
// working directory and arguments. Pauses are recorded in-process, and logged instead of
// taken by talvex-host, so no test waits out the minute the command gives the script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "check/CheckMsgDeal.h"
#include "check/ProtocolHandlers.h"
#include "host/AgentConfig.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using hostagent::_stOutMsg;
using hostagent::test::CMessageCapture;
using hostagent::test::CSleepRecorder;
using testutil::CTempDir;
using testutil::Exists;
using testutil::Lines;
using testutil::ReadFile;
using testutil::WaitUntil;
using testutil::Shell;
using testutil::WriteFile;

// Comes back in the tests as the script's first argument, "-d=" followed by this value, whether it
// was set through Settings() or through the settings file of talvex-host.
const char* const kUuid = "5f0c6a2e-1d4b-4c3a-9e8f-0a1b2c3d4e5f";


// The tests compare reply bodies as exact strings, so key order and the absence of spaces count.
// UninstallRsp("31", 1, "success") gives {"cmd_idx":"31","iresult":1,"sresult":"success"}, with
// the number unquoted. Nothing is escaped, so the arguments must not contain quotes or
// backslashes.
std::string UninstallRsp(const std::string& strCmdIdx, int nCode, const std::string& strText)
{
    return "{\"cmd_idx\":\"" + strCmdIdx + "\",\"iresult\":" + std::to_string(nCode) + ",\"sresult\":\"" + strText +
           "\"}";
}

// An agent directory with its application directory, a download site with a signed script,
// and the host pointed at both.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied before anything is changed or asserted: gtest calls TearDown even after a fatal
        // failure in SetUp, and TearDown writes this copy back.
        m_savedSettings = hostagent::Settings();
        m_strAgent = m_tmp.Sub("agent");
        // The settings receive this path and not m_strAgent, yet the tests look for the script two
        // levels above it, so the depth of "/core/bin" matters.
        m_strAppDir = m_strAgent + "/core/bin";
        m_strSite = m_tmp.Sub("site");
        m_strRecord = m_tmp.Sub("record");
        ASSERT_EQ(0, Shell("mkdir -p '" + m_strAppDir + "' '" + m_strSite + "/download'"));
        // key.pem signs what the site serves; pub.pem goes into the settings below as the key to
        // verify it with. The single quotes in these commands require a temporary path without a
        // single quote in it.
        ASSERT_EQ(0, Shell("openssl genpkey -algorithm ed25519 -out '" + m_tmp.Sub("key.pem") + "' && openssl pkey -in '" +
                           m_tmp.Sub("key.pem") + "' -pubout -out '" + m_tmp.Sub("pub.pem") + "'"));
        // The port is not fixed here but read back through Port(), so the server has to be up
        // before the settings can name its address.
        m_pServer.reset(new testutil::CHttpServer(m_strSite));
        ASSERT_TRUE(m_pServer->Ready());

        hostagent::_stHostSettings& settings = hostagent::Settings();
        settings.strAppDir = m_strAppDir;
        settings.strUpdateServerHost = "127.0.0.1:" + std::to_string(m_pServer->Port());
        settings.strPackagePublicKey = m_tmp.Sub("pub.pem");
        settings.strMachineUuid = kUuid;
        // Expected by the script as one argument, joined with "|":
        // "-u=a.example|b.example:8443|c.example".
        settings.listHttpSrvDomains = {"a.example", "b.example:8443", "c.example"};
        settings.bHttpSrvDomainsValid = true;
        // Makes removal of the self-guard succeed by default, which the first reply then reports
        // as "success". The guard test below switches it off for one row.
        settings.bSelfGuardRemoveOk = true;
        hostagent::CreateHostSingletons();
        // Created here and not by CreateHostSingletons(), so TearDown has to remove it on its own
        // too. The assertion comes before the pointer from GetInstance() is used.
        ASSERT_NE(nullptr, CSingleton<CCheckMsgDeal>::NewInstance());
        CSingleton<CCheckMsgDeal>::GetInstance()->Init();
        // An ASSERT inside a helper leaves just that helper. The fatal failure it records here
        // still keeps gtest from running the test body.
        PublishScript(RecordingScript());
    }

    // Undoes SetUp in reverse: the module goes first, then the server, then the host singletons,
    // and the settings are restored last.
    void TearDown() override
    {
        CSingleton<CCheckMsgDeal>::GetInstance()->UnInit();
        CSingleton<CCheckMsgDeal>::RemoveInstance();
        m_pServer.reset();
        hostagent::DestroyHostSingletons();
        // Settings() returns a reference to state that outlives the fixture, so without this
        // assignment one test's paths and port would carry over into the next.
        hostagent::Settings() = m_savedSettings;
    }

    // Writes its working directory and then each argument, one a line, to the record file,
    // which appears whole.
    std::string RecordingScript() const
    {
        // AwaitRecord() waits for nothing more than the file's existence, so the output is
        // collected under ".tmp" and renamed when complete. The quoted "$@" keeps an argument such
        // as "y z" on one line, which lets tests count arguments by counting lines.
        return "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + m_strRecord +
               ".tmp' && mv '" + m_strRecord + ".tmp' '" + m_strRecord + "'\n";
    }

    std::string SitePath() const { return m_strSite + "/download/uninstall.sh"; }
    std::string ScriptPath() const { return m_strAgent + "/uninstall.sh"; }

    // Serves `strScript` with a signature of `strSigned` made with `strKey`.
    void PublishScript(const std::string& strScript, const std::string& strSigned = "",
                       const std::string& strKey = "key.pem")
    {
        // Writes, signs, then writes again, so the signature can belong to a different text from
        // the one served. PublishScript(strEvil, RecordingScript()) leaves strEvil on the site
        // beside a signature of the recording script. With strSigned empty, both writes hold the
        // same text and the signature matches.
        ASSERT_TRUE(WriteFile(SitePath(), strSigned.empty() ? strScript : strSigned));
        // The signature sits beside the script with ".sig" added, which is the second path the
        // server is expected to be asked for.
        ASSERT_TRUE(testutil::SignUninstallScript(m_tmp.Sub(strKey), SitePath(), SitePath() + ".sig"));
        ASSERT_TRUE(WriteFile(SitePath(), strScript));
    }

    // What the script recorded: its working directory, then its arguments.
    std::vector<std::string> AwaitRecord()
    {
        // The minute's pause is recorded and not taken, so the replies can be back before the
        // script has finished; hence the wait. This is an EXPECT because gtest's ASSERT macros
        // need a function returning void.
        EXPECT_TRUE(WaitUntil([&] { return Exists(m_strRecord); })) << "the script did not run";
        std::vector<std::string> vecLines = Lines(ReadFile(m_strRecord));
        // Without this, the next run in a loop would find the old record at once and pass on stale
        // lines. A loop therefore has to call this after each run that starts the recording
        // script.
        unlink(m_strRecord.c_str());
        return vecLines;
    }

    // Delivers the body to the protocol handler of its type; everything the module sent.
    std::vector<_stOutMsg> Deliver(bool bUninstallMsg, const std::string& strBody)
    {
        // Made anew for each delivery, before the handler runs, so replies of an earlier command
        // do not mix in. The messages are read as soon as handler() returns, so both replies must
        // have been sent by then.
        CMessageCapture capture;
        if (bUninstallMsg) {
            CCheckUninstallProHandler().handler(strBody);
        } else {
            CTalvexProHandler().handler(strBody);
        }
        return capture.Messages();
    }

    std::vector<_stOutMsg> CheckUninstall(const std::string& strCmdIdx)
    {
        return Deliver(false, "{\"check\":\"uninstall\",\"cmd_idx\":\"" + strCmdIdx +
                                  "\",\"view_type\":\"1\",\"view_object\":\"1\",\"view_param\":\"1\"}");
    }

    // Both ways of asking must produce the same reply type, and the trace identifier stays empty
    // even when the request carried one. These are EXPECTs, so a mismatch is reported and the
    // bodies are still returned for comparison.
    static std::vector<std::string> Bodies(const std::vector<_stOutMsg>& msgs)
    {
        std::vector<std::string> vecBodies;
        for (const _stOutMsg& msg : msgs) {
            EXPECT_EQ("T_MSG_UNINSTALL_RSP", msg.strType) << msg.strBody;
            EXPECT_EQ("", msg.strTraceId);
            vecBodies.push_back(msg.strBody);
        }
        return vecBodies;
    }

    // Declared first and so destroyed last, after the members that work with files beneath it.
    CTempDir m_tmp;
    std::string m_strAgent;
    std::string m_strAppDir;
    std::string m_strSite;
    std::string m_strRecord;
    std::unique_ptr<testutil::CHttpServer> m_pServer;
    // Collects pauses over the whole life of the fixture, so a test that checks them after several
    // runs calls Clear() between runs.
    CSleepRecorder m_sleeps;

private:
    hostagent::_stHostSettings m_savedSettings;
};

TEST_F(UninstallTest, RunsTheSignedScriptAndReportsAFailureWhenTheAgentOutlivesIt)
{
    ASSERT_TRUE(hostagent::SelfGuardInPlace());
    const std::vector<_stOutMsg> msgs = CheckUninstall("31");
    EXPECT_EQ((std::vector<std::string>{UninstallRsp("31", 1, "success"), UninstallRsp("31", 0, "ExecUnInstall Fail")}),
              Bodies(msgs));
    EXPECT_EQ((std::vector<unsigned int>{1000, 60000}), m_sleeps.Pauses());
    EXPECT_EQ((std::vector<std::string>{"/download/uninstall.sh", "/download/uninstall.sh.sig"}),
              m_pServer->Requests());
    EXPECT_EQ((std::vector<std::string>{m_strAgent, std::string("-d=") + kUuid,
                                        "-u=a.example|b.example:8443|c.example"}),
              AwaitRecord());
    EXPECT_FALSE(hostagent::SelfGuardInPlace());
    // A verified script stays, owner-only and executable.
    struct stat st;
    ASSERT_EQ(0, stat(ScriptPath().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(RecordingScript(), ReadFile(ScriptPath()));
}

struct _stDomainCase {
    const char* pszWhat;
    bool bDomainConfig;
    bool bValid;
    std::list<std::string> listDomains;
    std::vector<std::string> vecArgs;  // after "-d=<uuid>"
};

TEST_F(UninstallTest, PassesTheServerDomainsAsOneArgument)
{
    const std::vector<_stDomainCase> vecCases = {
        {"no domain", true, true, {}, {"-u="}},
        {"one domain", true, true, {"srv.example"}, {"-u=srv.example"}},
        {"three domains", true, true, {"x.example", "10.0.0.7:443", "y z"}, {"-u=x.example|10.0.0.7:443|y z"}},
        {"no valid list", true, false, {"x.example"}, {}},
        {"no domain configuration", false, true, {"x.example"}, {}},
    };
    for (const _stDomainCase& c : vecCases) {
        hostagent::Settings().listHttpSrvDomains = c.listDomains;
        hostagent::Settings().bHttpSrvDomainsValid = c.bValid;
        if (!c.bDomainConfig) {
            while (CSingleton<CGlobalDomainConfig>::GetInstance() != nullptr) {
                CSingleton<CGlobalDomainConfig>::RemoveInstance();
            }
        }
        EXPECT_EQ(2u, CheckUninstall("8").size()) << c.pszWhat;
        std::vector<std::string> vecExpected{m_strAgent, std::string("-d=") + kUuid};
        vecExpected.insert(vecExpected.end(), c.vecArgs.begin(), c.vecArgs.end());
        EXPECT_EQ(vecExpected, AwaitRecord()) << c.pszWhat;
    }
}

struct _stGuardCase {
    const char* pszWhat;
    bool bGuardObject;
    bool bRemoveOk;
    std::string strFirstReply;
};

TEST_F(UninstallTest, TheFirstReplyTellsHowTheSelfGuardCameDownAndTheUninstallGoesOn)
{
    const std::vector<_stGuardCase> vecCases = {
        {"guard removed", true, true, UninstallRsp("4", 1, "success")},
        {"guard removal failed", true, false, UninstallRsp("4", 0, "uninstall self gaurd fail")},
        {"no guard object", false, true, UninstallRsp("4", 1, "success")},
    };
    for (const _stGuardCase& c : vecCases) {
        // A run takes the guard down, and the last row removes its object, so each row starts from
        // fresh singletons. The CCheckMsgDeal instance from SetUp is kept throughout.
        hostagent::DestroyHostSingletons();
        hostagent::CreateHostSingletons();
        hostagent::Settings().bSelfGuardRemoveOk = c.bRemoveOk;
        if (!c.bGuardObject) {
            CSingleton<CModuleSelfGuard>::RemoveInstance();
        }
        // A failed removal changes the first reply but stops nothing: the script is still started
        // and the second reply still follows.
        EXPECT_EQ((std::vector<std::string>{c.strFirstReply, UninstallRsp("4", 0, "ExecUnInstall Fail")}),
                  Bodies(CheckUninstall("4")))
            << c.pszWhat;
        // Three lines: the working directory, "-d=" and "-u=".
        EXPECT_EQ(3u, AwaitRecord().size()) << c.pszWhat;
        // True for the second row alone, where a guard exists and its removal fails. The row
        // without a guard object must report false.
        EXPECT_EQ(c.bGuardObject && !c.bRemoveOk, hostagent::SelfGuardInPlace()) << c.pszWhat;
    }
}

// A script that is not the one signed with the trusted key is deleted before the only reply,
// never made executable or started, and the self-guard stays in place.
TEST_F(UninstallTest, AScriptThatFailsItsCheckIsDeletedAndNothingElseHappens)
{
    // Leaves a file behind if it ever runs, so its absence at the end covers all four rows.
    const std::string strEvil = "#!/bin/sh\ntouch '" + m_tmp.Sub("evil-ran") + "'\n";
    ASSERT_EQ(0, Shell("openssl genpkey -algorithm ed25519 -out '" + m_tmp.Sub("other.pem") + "'"));
    struct _stCase {
        const char* pszWhat;
        std::function<void()> fnPublish;
    };
    // PublishScript() writes a new signature in each row, so the deletion in the first row does
    // not reach the second. "short" is 5 bytes, where an Ed25519 signature has 64.
    const std::vector<_stCase> vecCases = {
        {"unsigned", [&] { PublishScript(strEvil); unlink((SitePath() + ".sig").c_str()); }},
        {"tampered after signing", [&] { PublishScript(strEvil, RecordingScript()); }},
        {"signed with another key", [&] { PublishScript(strEvil, "", "other.pem"); }},
        {"signature of the wrong size", [&] { PublishScript(strEvil); WriteFile(SitePath() + ".sig", "short"); }},
    };
    for (const _stCase& c : vecCases) {
        c.fnPublish();
        // What an earlier, verified run left there is replaced by the download, then removed.
        ASSERT_TRUE(WriteFile(ScriptPath(), RecordingScript(), 0700));
        // Lets the check below speak for this row alone: the refusal must come before even the
        // one-second pause that precedes a start.
        m_sleeps.Clear();
        EXPECT_EQ((std::vector<std::string>{UninstallRsp("12", 0, "DownLoad Fail")}), Bodies(CheckUninstall("12")))
            << c.pszWhat;
        EXPECT_FALSE(Exists(ScriptPath())) << c.pszWhat;
        EXPECT_TRUE(m_sleeps.Pauses().empty()) << c.pszWhat;
        EXPECT_TRUE(hostagent::SelfGuardInPlace()) << c.pszWhat;
    }
    // Nothing that was started could still be on its way.
    EXPECT_FALSE(Exists(m_tmp.Sub("evil-ran")));
    EXPECT_FALSE(Exists(m_strRecord));
}

// A leftover uninstall.sh of an ordinary user, who still holds it open and tries to rewrite
// it during the pause before the start: what runs is the fresh file root verified.
TEST_F(UninstallTest, ALeftoverScriptOfAnotherUserIsNeverRun)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a script of another owner (chown) needs root";
    }
    const std::string strEvil = "#!/bin/sh\ntouch '" + m_tmp.Sub("evil-ran") + "'\n";
    ASSERT_TRUE(WriteFile(ScriptPath(), strEvil, 0666));
    ASSERT_EQ(0, chown(ScriptPath().c_str(), 65534, 65534));
    const int fdHeld = open(ScriptPath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, fdHeld);
    int nReopenErrno = 0;
    CSleepRecorder pauses([&](unsigned int nMs) {
        if (nMs != 1000) {
            return;
        }
        EXPECT_EQ(static_cast<ssize_t>(strEvil.size()), pwrite(fdHeld, strEvil.data(), strEvil.size(), 0));
        testutil::CUnprivileged unprivileged;
        const int fd = open(ScriptPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        nReopenErrno = fd < 0 ? errno : 0;
        if (fd >= 0) {
            EXPECT_EQ(static_cast<ssize_t>(strEvil.size()), write(fd, strEvil.data(), strEvil.size()));
            close(fd);
        }
    });
    EXPECT_EQ((std::vector<std::string>{UninstallRsp("21", 1, "success"), UninstallRsp("21", 0, "ExecUnInstall Fail")}),
              Bodies(CheckUninstall("21")));
    close(fdHeld);
    EXPECT_EQ(EACCES, nReopenErrno);
    EXPECT_EQ(3u, AwaitRecord().size());
    EXPECT_EQ(RecordingScript(), ReadFile(ScriptPath()));
    struct stat st;
    ASSERT_EQ(0, stat(ScriptPath().c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0100700u, st.st_mode);
    EXPECT_FALSE(Exists(m_tmp.Sub("evil-ran")));
}

// Root's own hand (another of root's programs, say) moves things during the pause before the
// start: what runs is the script verified, from the directory it was verified in, or nothing;
// and the host answers the next command.
TEST_F(UninstallTest, WhatRunsIsTheScriptVerifiedWhateverIsSwappedInDuringThePause)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a root-owned directory swapped in as the agent's needs root";
    }
    const std::string strEvil = "#!/bin/sh\ntouch '" + m_tmp.Sub("evil-ran") + "'\n";
    const std::string strMoved = m_strAgent + ".verified";
    struct _stCase {
        const char* pszWhat;
        std::function<void()> fnSwap;
        std::vector<std::string> vecReplies;
        std::string strRanIn;  // the directory the script ran in; empty: nothing ran
    };
    const std::vector<_stCase> vecCases = {
        {"the agent directory renamed and another one put in its place",
         [&] {
             ASSERT_EQ(0, rename(m_strAgent.c_str(), strMoved.c_str()));
             ASSERT_EQ(0, mkdir(m_strAgent.c_str(), 0755));
             ASSERT_TRUE(WriteFile(ScriptPath(), strEvil, 0700));
         },
         {UninstallRsp("23", 1, "success"), UninstallRsp("23", 0, "ExecUnInstall Fail")}, strMoved},
        {"the script renamed over in its directory",
         [&] {
             ASSERT_TRUE(WriteFile(ScriptPath() + ".new", strEvil, 0700));
             ASSERT_EQ(0, rename((ScriptPath() + ".new").c_str(), ScriptPath().c_str()));
         },
         {UninstallRsp("23", 1, "success"), UninstallRsp("23", 0, "ExecUnInstall Fail")}, ""},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszWhat);
        bool bSwapped = false;
        CSleepRecorder pauses([&](unsigned int nMs) {
            if (nMs == 1000 && !bSwapped) {
                bSwapped = true;
                c.fnSwap();
            }
        });
        EXPECT_EQ(c.vecReplies, Bodies(CheckUninstall("23")));
        if (c.strRanIn.empty()) {
            // Refused before the start, so the minute's wait is not taken either.
            EXPECT_EQ((std::vector<unsigned int>{1000}), pauses.Pauses());
            EXPECT_FALSE(Exists(m_strRecord));
        } else {
            EXPECT_EQ(c.strRanIn, AwaitRecord().at(0));
        }
        // The host answers the next command, with a fresh script in the directory now there.
        EXPECT_EQ((std::vector<std::string>{UninstallRsp("24", 1, "success"),
                                            UninstallRsp("24", 0, "ExecUnInstall Fail")}),
                  Bodies(CheckUninstall("24")));
        EXPECT_EQ(m_strAgent, AwaitRecord().at(0));
        EXPECT_FALSE(Exists(m_tmp.Sub("evil-ran")));
        ASSERT_EQ(0, Shell("rm -rf '" + strMoved + "'"));
    }
}

// The script is fetched only into an agent directory that nobody else can write.
TEST_F(UninstallTest, AnAgentDirectoryOthersMayWriteIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "agent directories of root and of another owner (chown) need root";
    }
    struct _stCase {
        const char* pszWhat;
        uid_t nOwner;
        mode_t nMode;
        std::string strWhy;
    };
    const std::vector<_stCase> vecCases = {
        {"owned by nobody", 65534, 0755, m_strAgent + " is owned by uid 65534"},
        {"writable by others", 0, 0777, m_strAgent + " is writable by group or others (mode 0777)"},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszWhat);
        ASSERT_EQ(0, chown(m_strAgent.c_str(), c.nOwner, 0));
        ASSERT_EQ(0, chmod(m_strAgent.c_str(), c.nMode));
        m_pServer->ClearRequests();
        hostagent::test::CLogCapture log;
        EXPECT_EQ((std::vector<std::string>{UninstallRsp("22", 0, "DownLoad Fail")}), Bodies(CheckUninstall("22")));
        std::vector<std::string> vecFailures;
        for (const auto& line : log.Lines()) {
            if (line.nLevel == 2) {
                vecFailures.push_back(line.strText);
            }
        }
        EXPECT_EQ((std::vector<std::string>{"refusing " + m_strAgent + ": " + c.strWhy}), vecFailures);
        EXPECT_TRUE(m_pServer->Requests().empty());
        EXPECT_FALSE(Exists(ScriptPath()));
        EXPECT_TRUE(hostagent::SelfGuardInPlace());
        ASSERT_EQ(0, chown(m_strAgent.c_str(), 0, 0));
        ASSERT_EQ(0, chmod(m_strAgent.c_str(), 0755));
    }
}

TEST_F(UninstallTest, AFailedDownloadIsTheOnlyReply)
{
    for (int nStatus : {404, 500}) {
        m_pServer->SetStatus("/download/uninstall.sh", nStatus);
        EXPECT_EQ((std::vector<std::string>{UninstallRsp("13", 0, "DownLoad Fail")}), Bodies(CheckUninstall("13")));
    }
    // Drops the status rule first, so that the cut-off body is the one thing wrong with the third
    // download.
    m_pServer->ClearRules();
    m_pServer->SetTruncated("/download/uninstall.sh");
    EXPECT_EQ((std::vector<std::string>{UninstallRsp("13", 0, "DownLoad Fail")}), Bodies(CheckUninstall("13")));
    EXPECT_FALSE(Exists(ScriptPath()));
    // The pauses were not cleared between runs, so this covers the two statuses and the truncated
    // body together.
    EXPECT_TRUE(m_sleeps.Pauses().empty());
    EXPECT_TRUE(hostagent::SelfGuardInPlace());
}

TEST_F(UninstallTest, TheMessageAndTheCheckCommandGiveTheSameReplies)
{
    struct _stCase {
        bool bUninstallMsg;
        std::string strBody;
    };
    // The check command's view arguments and either message's trace identifier change nothing.
    const std::vector<_stCase> vecCases = {
        {true, R"({"cmd_idx":"77"})"},
        {true, R"({"cmd_idx":"77","traceId":"tr-1","view_type":"/etc"})"},
        {false, R"({"check":"uninstall","cmd_idx":"77","view_type":"1","view_object":"1","view_param":"1"})"},
        {false, R"({"check":"uninstall","cmd_idx":"77","view_type":"/tmp","view_object":"x","view_param":"",)"
                R"("traceId":"tr-2"})"},
    };
    const std::vector<std::string> vecExpected{UninstallRsp("77", 1, "success"),
                                               UninstallRsp("77", 0, "ExecUnInstall Fail")};
    const std::vector<std::string> vecArgs{m_strAgent, std::string("-d=") + kUuid,
                                           "-u=a.example|b.example:8443|c.example"};
    for (const _stCase& c : vecCases) {
        m_sleeps.Clear();
        EXPECT_EQ(vecExpected, Bodies(Deliver(c.bUninstallMsg, c.strBody))) << c.strBody;
        EXPECT_EQ((std::vector<unsigned int>{1000, 60000}), m_sleeps.Pauses()) << c.strBody;
        EXPECT_EQ(vecArgs, AwaitRecord()) << c.strBody;
    }
}

// The whole path through the host program: the uninstall message on standard input, the two
// replies on standard output, the minute's wait logged instead of taken.
TEST_F(UninstallTest, ThroughTalvexHost)
{
    const std::string strSettings = m_tmp.Sub("host.ini");
    ASSERT_TRUE(WriteFile(strSettings, "update_server_host = " + hostagent::Settings().strUpdateServerHost +
                                           "\npackage_public_key = " + m_tmp.Sub("pub.pem") +
                                           "\nmachine_uuid = " + kUuid + "\nhttp_srv_domains = one.example\n"));
    ASSERT_TRUE(WriteFile(m_tmp.Sub("in"), R"({"type": "T_MSG_UNINSTALL", "body": {"cmd_idx": "90"}})" "\n"));
    const std::string strLog = m_tmp.Sub("host.log");
    ASSERT_EQ(0, Shell("'" + testutil::BuildDir() + "/talvex-host' --app-dir '" + m_strAppDir + "' --settings '" +
                       strSettings + "' --outbox '" + m_tmp.Sub("outbox") + "' --log '" + strLog +
                       "' --record-pauses < '" + m_tmp.Sub("in") + "' > '" + m_tmp.Sub("out") + "' 2> '" +
                       m_tmp.Sub("err") + "'"))
        << ReadFile(m_tmp.Sub("err"));

    std::vector<std::string> vecBodies;
    for (const std::string& strLine : Lines(ReadFile(m_tmp.Sub("out")))) {
        rapidjson::Document line;
        line.Parse(strLine.c_str());
        ASSERT_TRUE(line.IsObject() && line.HasMember("type") && line.HasMember("body")) << strLine;
        EXPECT_STREQ("T_MSG_UNINSTALL_RSP", line["type"].GetString());
        vecBodies.push_back(line["body"].GetString());
    }
    EXPECT_EQ((std::vector<std::string>{UninstallRsp("90", 1, "success"), UninstallRsp("90", 0, "ExecUnInstall Fail")}),
              vecBodies);
    const std::string strLogText = ReadFile(strLog);
    const size_t nShort = strLogText.find("pause 1000 ms (recorded, not taken)");
    const size_t nLong = strLogText.find("pause 60000 ms (recorded, not taken)");
    EXPECT_NE(std::string::npos, nShort) << strLogText;
    EXPECT_NE(std::string::npos, nLong) << strLogText;
    EXPECT_LT(nShort, nLong);
    EXPECT_EQ((std::vector<std::string>{m_strAgent, std::string("-d=") + kUuid, "-u=one.example"}), AwaitRecord());
}

// The one-shot form prints the text of each reply and exits by them: 0 only when the script
// stopped the program after a successful start, as an uninstall that works does.
TEST_F(UninstallTest, TheOneShotFormPrintsTheRepliesAndExitsByThem)
{
    const std::string strSettings = m_tmp.Sub("host.ini");
    ASSERT_TRUE(WriteFile(strSettings, "update_server_host = " + hostagent::Settings().strUpdateServerHost +
                                           "\npackage_public_key = " + m_tmp.Sub("pub.pem") +
                                           "\nmachine_uuid = " + kUuid + "\n"));
    const std::string strPidFile = m_tmp.Sub("host.pid");
    const struct {
        std::string strScript;  // served signed; empty: nothing served
        bool bRecordPauses;     // false: the script stops the host within the minute's wait
        std::string strOut;
        int nExit;
    } kCases[] = {
        {RecordingScript(), true, "success\nExecUnInstall Fail\n", 1},
        {"", true, "DownLoad Fail\n", 1},
        {"#!/bin/sh\nkill -TERM $(cat '" + strPidFile + "')\n", false, "success\n", 0},
    };
    for (const auto& row : kCases) {
        // Removing the file relies on the row before having published it; the row after publishes
        // a new one.
        if (row.strScript.empty()) {
            ASSERT_EQ(0, unlink(SitePath().c_str()));
        } else {
            PublishScript(row.strScript);
        }
        // Inside sh -c, $0 is the pid file and "$@" is the talvex-host command line. The shell
        // writes its own process id and then execs the host, which keeps that id, so the file is
        // correct before the host begins and the third script can read it.
        const int nExit = Shell("sh -c 'echo $$ > \"$0\"; exec \"$@\"' '" + strPidFile + "' '" +
                                testutil::BuildDir() + "/talvex-host' --app-dir '" + m_strAppDir + "' --settings '" +
                                strSettings + "' --outbox '" + m_tmp.Sub("outbox") + "' --log '" + m_tmp.Sub("host.log") +
                                "'" + (row.bRecordPauses ? " --record-pauses" : "") + " check uninstall > '" +
                                m_tmp.Sub("out") + "' 2> '" + m_tmp.Sub("err") + "'");
        EXPECT_EQ(row.nExit, nExit) << row.strOut << ReadFile(m_tmp.Sub("err"));
        EXPECT_EQ(row.strOut, ReadFile(m_tmp.Sub("out")));
        EXPECT_EQ(std::string::npos, ReadFile(m_tmp.Sub("err")).find("no answer")) << ReadFile(m_tmp.Sub("err"));
    }
    // Only the first row's script writes a record. Waiting for it here keeps that script from
    // still writing while the temporary directory is being removed.
    AwaitRecord();
}

}  // namespace
