// Fleet trust end to end: real talvex-host --mqtt processes with an operators' policy, a
// Mosquitto broker the test starts on 127.0.0.1, and a hostile publisher on it. The host's
// log and audit trail show what reached the module; its answers are checked against its
// machine key as published on its retained key topic.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using testutil::ExitedWith;
using namespace talvexhost;
using fleetutil::CBroker;
using fleetutil::CChild;
using fleetutil::CCollector;
using fleetutil::CFleetHost;
using fleetutil::CheckBody;
using fleetutil::CountText;
using fleetutil::LiveInBox;
using testutil::CTempDir;

// Kibibytes of the process's resident memory.
long ResidentKb(pid_t nPid)
{
    // Linux only: the figure comes from the process's /proc status file, as the kernel reports it.
    std::ifstream status("/proc/" + std::to_string(nPid) + "/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, 6, "VmRSS:") == 0) {
            // stol skips the blanks after the colon and stops at the unit, so a line ending in
            // "5120 kB" gives 5120.
            return std::stol(strLine.substr(6));
        }
    }
    // Reached when the status file cannot be opened, as for a process that is gone, or has no
    // VmRSS line.
    return -1;
}

// Gives each test its own broker, host m1 and collector in a fresh directory. Commands are signed
// by Command(), published through m_wire, and matched to the host's answers by nonce in Answers().
class SignedFleetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The flood test is about the host: a broker that dropped what a slow (instrumented)
        // host had not read yet would lose the signed command before the host saw it.
        m_pBroker.reset(new CBroker(m_tmp.Path(), "max_queued_messages 0\n"));
        ASSERT_TRUE(m_pBroker->Start()) << testutil::ReadFile(m_pBroker->LogPath());
        std::string strWhy;
        // Both key pairs are valid, but only viewer's is entered in operators.ini below. Mallory
        // can therefore make well-formed signatures that the host has no reason to accept.
        for (const char* pszName : {"viewer", "mallory"}) {
            ASSERT_TRUE(GenerateKeyPair(m_tmp.Sub(std::string(pszName) + ".key"),
                                        m_tmp.Sub(std::string(pszName) + ".pub"), strWhy))
                << strWhy;
        }
        ASSERT_TRUE(m_viewer.LoadPrivate(m_tmp.Sub("viewer.key"), strWhy)) << strWhy;
        ASSERT_TRUE(m_mallory.LoadPrivate(m_tmp.Sub("mallory.key"), strWhy)) << strWhy;
        // The policy must be on disk before the host starts with it. The later tests depend on
        // inspect covering the exist and md5 checks but not downfile or uninstall.
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[viewer]\nkey = viewer.pub\nallow = inspect\n"));
        m_pHost.reset(new CFleetHost(m_tmp.Path(), "m1", m_pBroker->Url(), "operators = " + m_tmp.Sub("operators.ini") + "\n"));
        ASSERT_TRUE(m_pHost->Start()) << testutil::ReadFile(m_pHost->ErrPath());
        // The + stands for one topic level, here the answer's type. The collector subscribes
        // before any command is published, so no answer can go by unseen; the key, being retained,
        // arrives even though the host published it earlier.
        ASSERT_TRUE(m_wire.Start(m_pBroker->Port(), "test-wire", {"talvex/m1/out/+", "talvex/m1/key"}));
        // The retained key comes first, and is the one the machine prints.
        ASSERT_TRUE(m_wire.WaitCount(1, 10000));
        // No command has been sent yet, so the only message to expect is the key.
        const fleetutil::_stReceived key = m_wire.Received()[0];
        ASSERT_EQ(key.strTopic, "talvex/m1/key");
        ASSERT_TRUE(m_machineKey.FromPublicBase64(key.strPayload, strWhy)) << key.strPayload;
        // The same settings and sandbox are passed so that the second process prints the key of
        // the running host. The comparison includes the newline the program ends its output with.
        EXPECT_EQ(testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                        m_pHost->SettingsPath() + " --sandbox " + m_pHost->SandboxPath()),
                  key.strPayload + "\n");
    }

    // A command of the viewer to m1, unless `fnChange` changes it before it is signed by `key`.
    std::string Command(const std::string& strBody, _stCommandEnvelope& env,
                        const std::function<void(_stCommandEnvelope&)>& fnChange = nullptr,
                        const CEd25519Key* pKey = nullptr)
    {
        // The envelope is filled, then changed, then signed, so a field altered by fnChange still
        // carries a valid signature and tests the host's check of that field. Each call takes a
        // new nonce and time, and env hands them back to the caller, who needs the nonce to find
        // the answer.
        env.strOp = "viewer";
        env.strTo = "m1";
        env.strType = "T_MSG_CHECK";
        env.nTs = UnixMillis();
        env.strNonce = NewNonce();
        env.strBody = strBody;
        if (fnChange) {
            fnChange(env);
        }
        std::string strJson;
        std::string strWhy;
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a string cannot do.
        EXPECT_TRUE(SignCommand(pKey == nullptr ? m_viewer : *pKey, env, strJson, strWhy)) << strWhy;
        return strJson;
    }

    // The host's verified answers by the nonce they answer; counts what fails verification.
    std::multimap<std::string, _stAnswerEnvelope> Answers(int* pUnverified = nullptr)
    {
        // A multimap, since one nonce may be answered several times and the tests count those
        // repeats. It is rebuilt from everything received since SetUp, so the counts only grow
        // within a test.
        std::multimap<std::string, _stAnswerEnvelope> mapOut;
        for (const fleetutil::_stReceived& msg : m_wire.Received()) {
            _stAnswerEnvelope answer;
            std::string strWhy;
            // The key topic is subscribed too, but its payload is a bare key and would otherwise
            // count as unverified.
            if (msg.strTopic == "talvex/m1/key") {
                continue;
            }
            // Besides the signature, the topic has to end in the type named inside the answer, and
            // the machine has to be m1.
            if (ParseAnswer(msg.strPayload, answer, strWhy) && VerifyAnswer(m_machineKey, answer) &&
                msg.strTopic == "talvex/m1/out/" + answer.strType && answer.strMachine == "m1") {
                mapOut.emplace(answer.strRe, answer);
            } else if (pUnverified != nullptr) {
                // Adds to the caller's value, which must therefore start at 0.
                ++*pUnverified;
            }
        }
        return mapOut;
    }

    // Sends a signed check and waits for its answer: everything published before has been
    // handled by then, as the host handles its messages in order.
    void Settle(const std::string& strCmdIdx)
    {
        // Each call adds one answer and, when the check is run, one "ran" line in the audit trail;
        // the totals in the tests include them.
        _stCommandEnvelope env;
        ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", Command(CheckBody("exist", strCmdIdx, "/etc/hosts"), env)));
        ASSERT_TRUE(testutil::WaitUntil([&] { return Answers().count(env.strNonce) == 1; }, 20000)) << strCmdIdx;
    }

    std::string AuditPath() const { return m_pHost->SandboxPath() + "/state/audit.log"; }

    // Members are destroyed in reverse order, so the directory outlasts the broker and host
    // objects whose files lie in it.
    CTempDir m_tmp;
    std::unique_ptr<CBroker> m_pBroker;
    std::unique_ptr<CFleetHost> m_pHost;
    CCollector m_wire;
    CEd25519Key m_viewer;
    CEd25519Key m_mallory;
    CEd25519Key m_machineKey;
};

TEST_F(SignedFleetTest, HostilePublishersAreDroppedOrRefusedAndTheModuleNeverSeesThem)
{
    const std::string strMd5 = CheckBody("md5", "hostile", "/etc/hosts");
    struct _stRow {
        const char* pszWhat;
        std::string strTopic;
        std::function<std::string(_stCommandEnvelope&)> fnPayload;
        const char* pszRefusal;  // null: dropped without an answer
    };
    auto changed = [this, strMd5](std::function<void(_stCommandEnvelope&)> fnChange, std::string strBody = "") {
        return [this, fnChange, strBody, strMd5](_stCommandEnvelope& env) {
            return Command(strBody.empty() ? strMd5 : strBody, env, fnChange);
        };
    };
    const std::vector<_stRow> vecRows = {
        {"no envelope", "talvex/m1/in/T_MSG_CHECK", [&](_stCommandEnvelope&) { return strMd5; }, nullptr},
        {"garbage sig", "talvex/m1/in/T_MSG_CHECK",
         [&](_stCommandEnvelope& env) {
             const std::string strJson = Command(strMd5, env);
             return strJson.substr(0, strJson.find("\"sig\"")) + "\"sig\": \"garbage\"}";
         },
         nullptr},
        {"unknown key", "talvex/m1/in/T_MSG_CHECK",
         [&](_stCommandEnvelope& env) {
             return Command(strMd5, env, [](_stCommandEnvelope& e) { e.strOp = "mallory"; }, &m_mallory);
         },
         nullptr},
        {"an operator's name signed by another key", "talvex/m1/in/T_MSG_CHECK",
         [&](_stCommandEnvelope& env) { return Command(strMd5, env, nullptr, &m_mallory); }, nullptr},
        {"body changed by one byte", "talvex/m1/in/T_MSG_CHECK",
         [&](_stCommandEnvelope& env) {
             std::string strJson = Command(strMd5, env);
             return strJson.replace(strJson.find("hostile"), 1, "H");
         },
         nullptr},
        {"machine A's command on B's topic", "talvex/m1/in/T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "m2"; }), "addressed to \"m2\""},
        {"to the machine on the fleet topic", "talvex/all/in/T_MSG_CHECK", changed(nullptr), "addressed to \"m1\""},
        {"type changed", "talvex/m1/in/T_MSG_UNINSTALL", changed(nullptr), "published on the topic of type"},
        {"ts 301 s old", "talvex/m1/in/T_MSG_CHECK", changed([](_stCommandEnvelope& env) { env.nTs -= 301000; }),
         "ts is 301 s behind"},
        {"ts 301 s ahead", "talvex/m1/in/T_MSG_CHECK", changed([](_stCommandEnvelope& env) { env.nTs += 301000; }),
         "ts is 301 s ahead"},
        {"downfile outside inspect", "talvex/m1/in/T_MSG_CHECK", changed(nullptr, CheckBody("downfile", "hostile")),
         "\"downfile\" is not allowed for operator \"viewer\""},
        {"uninstall outside inspect", "talvex/m1/in/T_MSG_CHECK", changed(nullptr, CheckBody("uninstall", "hostile")),
         "\"uninstall\" is not allowed"},
        {"T_MSG_UNINSTALL outside inspect", "talvex/m1/in/T_MSG_UNINSTALL",
         changed([](_stCommandEnvelope& env) { env.strType = "T_MSG_UNINSTALL"; }, "{}"), "\"uninstall\" is not allowed"},
    };
    std::vector<std::string> vecNonces;
    for (const _stRow& row : vecRows) {
        _stCommandEnvelope env;
        ASSERT_TRUE(m_wire.Publish(row.strTopic, row.fnPayload(env))) << row.pszWhat;
        vecNonces.push_back(env.strNonce);
    }
    Settle("after");

    int nUnverified = 0;
    const auto mapAnswers = Answers(&nUnverified);
    EXPECT_EQ(nUnverified, 0);
    size_t nRefusals = 0;
    for (size_t i = 0; i < vecRows.size(); ++i) {
        const _stRow& row = vecRows[i];
        const auto range = mapAnswers.equal_range(vecNonces[i]);
        if (row.pszRefusal == nullptr) {
            EXPECT_EQ(range.first, range.second) << row.pszWhat << " was answered";
            continue;
        }
        ++nRefusals;
        ASSERT_NE(range.first, range.second) << row.pszWhat << " was not refused";
        EXPECT_EQ(range.first->second.strType, "T_MSG_CHECK_REFUSED") << row.pszWhat;
        rapidjson::Document body;
        body.Parse(range.first->second.strBody.c_str());
        ASSERT_TRUE(body.IsObject() && body.HasMember("reason") && body["reason"].IsString()) << row.pszWhat;
        EXPECT_NE(std::string(body["reason"].GetString()).find(row.pszRefusal), std::string::npos)
            << row.pszWhat << ": " << body["reason"].GetString();
        EXPECT_EQ(CountText(AuditPath(), vecNonces[i] + "\""), 1) << row.pszWhat;
    }
    EXPECT_EQ(mapAnswers.size(), nRefusals + 1);  // and the settling check's answer
    EXPECT_EQ(CountText(AuditPath(), "\"decision\": \"refused\""), static_cast<int>(nRefusals));
    EXPECT_EQ(CountText(AuditPath(), "\"decision\": \"ran\""), 1);
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
    EXPECT_EQ(CountText(m_pHost->LogPath(), "T_MSG_CHECK_RSP : md5"), 0);
    EXPECT_EQ(CountText(m_pHost->LogPath(), "uninstall"), 0);
    // The drops are counted: a line for the first of each of the four causes, and one at the
    // end for the second bad signature, which came within the minute.
    EXPECT_EQ(CountText(m_pHost->ErrPath(), "dropped unanswered"), 5) << testutil::ReadFile(m_pHost->ErrPath());
    EXPECT_EQ(CountText(m_pHost->ErrPath(), "dropped unanswered: bad signature"), 2);
    EXPECT_EQ(CountText(AuditPath(), "\"dropped\": "), 5);
}

TEST_F(SignedFleetTest, ACommandSentAgainGetsTheSameAnswerAndRunsOnceAcrossARestart)
{
    _stCommandEnvelope env;
    // Signed once and published three times as the same bytes, so nonce and time are identical in
    // each sending.
    const std::string strPayload = Command(CheckBody("md5", "once", "/etc/hosts"), env);
    ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", strPayload));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Answers().count(env.strNonce) == 1; }, 20000));
    const std::string strFirst = Answers().find(env.strNonce)->second.strBody;
    EXPECT_NE(strFirst.find("\"check_ret\":1"), std::string::npos) << strFirst;

    // The audit trail is rotated and the host told so; a repeat lands in the new file.
    ASSERT_EQ(rename(AuditPath().c_str(), (AuditPath() + ".1").c_str()), 0);
    // A renamed file stays open under its new name, so the host would go on writing to it until
    // told to reopen. The wait for a new file at the old path keeps the repeat's line from landing
    // in the rotated one.
    ASSERT_EQ(kill(m_pHost->Pid(), SIGHUP), 0);
    ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::Exists(AuditPath()); }, 10000));
    ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", strPayload));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Answers().count(env.strNonce) == 2; }, 20000));
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
    // The same sandbox is used again, so the new process can know of the command only from what
    // the first one left on disk. The collector runs on, which is why the count below goes to 3.
    ASSERT_TRUE(m_pHost->Start());
    ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", strPayload));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Answers().count(env.strNonce) == 3; }, 20000));
    const auto mapAnswers = Answers();
    const auto range = mapAnswers.equal_range(env.strNonce);
    for (auto it = range.first; it != range.second; ++it) {
        EXPECT_EQ(it->second.strBody, strFirst);
        EXPECT_EQ(it->second.strType, "T_MSG_CHECK_RSP");
    }
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
    EXPECT_EQ(CountText(m_pHost->LogPath(), "T_MSG_CHECK_RSP : md5"), 1);
    // The rotated file holds the single run. The new one holds no run and two repeats, one from
    // before the restart and one from after it.
    EXPECT_EQ(CountText(AuditPath() + ".1", "\"decision\": \"ran\""), 1);
    EXPECT_EQ(CountText(AuditPath() + ".1", "\"check_ret\": 1"), 1);
    EXPECT_EQ(CountText(AuditPath(), "\"decision\": \"ran\""), 0);
    EXPECT_EQ(CountText(AuditPath(), "handled already"), 2);
}

// A command with an expiry as a relay delivers it: an hour after it was signed, on the fleet
// topic, then on the machine's own, then again after a restart of the host: it runs once, and
// each copy after gets the first answer. One past its exp and one valid longer than the host
// allows are refused with a signed reason a relay can keep; one a relay changed on the way
// (its body, exp or address, or its version taken down to 1 without exp) is never run.
TEST_F(SignedFleetTest, ACommandWithAnExpiryRunsOnceHoweverLateAndOftenItComes)
{
    const int64_t nNow = UnixMillis();
    const int64_t kHour = 3600000;
    auto expiring = [](int64_t nTs, int64_t nExp) {
        return [nTs, nExp](_stCommandEnvelope& env) {
            env.nVersion = 2;
            env.nTs = nTs;
            env.nExp = nExp;
            env.strTo = "all";
        };
    };
    auto ranLines = [this](const std::string& strNonce) {
        int nRan = 0;
        std::istringstream audit(testutil::ReadFile(AuditPath()));
        for (std::string strLine; std::getline(audit, strLine);) {
            nRan += strLine.find(strNonce) != std::string::npos && strLine.find("\"decision\": \"ran\"") != std::string::npos;
        }
        return nRan;
    };
    _stCommandEnvelope env;
    const std::string strPayload =
        Command(CheckBody("md5", "late", "/etc/hosts"), env, expiring(nNow - kHour, nNow + kHour));
    ASSERT_TRUE(m_wire.Publish("talvex/all/in/T_MSG_CHECK", strPayload));
    ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", strPayload));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Answers().count(env.strNonce) == 2; }, 20000));
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
    ASSERT_TRUE(m_pHost->Start()) << testutil::ReadFile(m_pHost->ErrPath());
    ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", strPayload));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Answers().count(env.strNonce) == 3; }, 20000));
    const auto mapAnswers = Answers();
    const auto range = mapAnswers.equal_range(env.strNonce);
    for (auto it = range.first; it != range.second; ++it) {
        EXPECT_EQ(it->second.strType, "T_MSG_CHECK_RSP");
        EXPECT_EQ(it->second.strBody, range.first->second.strBody);
        EXPECT_EQ(it->second.strCmd, CommandHash(env));
    }
    EXPECT_EQ(ranLines(env.strNonce), 1);
    EXPECT_EQ(CountText(AuditPath(), "handled already"), 2);

    struct _stRow {
        const char* pszWhat;
        std::function<std::string(_stCommandEnvelope&)> fnPayload;
        const char* pszRefusal;  // null: dropped without an answer
    };
    const std::string strBody = CheckBody("md5", "relayed", "/etc/hosts");
    auto altered = [&](const std::string& strFrom, const std::string& strTo) {
        return [&, strFrom, strTo](_stCommandEnvelope& env) {
            std::string strJson = Command(strBody, env, expiring(nNow, nNow + kHour));
            const size_t nAt = strJson.find(strFrom);
            EXPECT_NE(nAt, std::string::npos) << strFrom;
            return nAt == std::string::npos ? strJson : strJson.replace(nAt, strFrom.size(), strTo);
        };
    };
    const std::string strExp = ", \"exp\": " + std::to_string(nNow + kHour);
    const std::vector<_stRow> vecRows = {
        {"past its exp", [&](_stCommandEnvelope& env) { return Command(strBody, env, expiring(nNow - 2 * kHour, nNow - 60000)); },
         "expired 6"},
        {"valid for 8 days",
         [&](_stCommandEnvelope& env) { return Command(strBody, env, expiring(nNow, nNow + 8 * 24 * kHour)); },
         "at most 604800 s allowed (command_max_valid_s)"},
        {"body changed", altered("relayed", "Relayed"), nullptr},
        {"exp later", altered(strExp, ", \"exp\": " + std::to_string(nNow + 2 * kHour)), nullptr},
        {"to changed", altered("\"to\": \"all\"", "\"to\": \"m1\""), nullptr},
        {"taken down to version 1 without exp",
         [&](_stCommandEnvelope& env) {
             std::string strJson = altered(strExp, "")(env);
             return strJson.replace(strJson.find("\"v\": 2"), 6, "\"v\": 1");
         },
         nullptr},
    };
    std::vector<std::string> vecNonces;
    for (const _stRow& row : vecRows) {
        _stCommandEnvelope rowEnv;
        ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", row.fnPayload(rowEnv))) << row.pszWhat;
        vecNonces.push_back(rowEnv.strNonce);
    }
    Settle("after");
    const auto mapAfter = Answers();
    for (size_t i = 0; i < vecRows.size(); ++i) {
        const auto rowRange = mapAfter.equal_range(vecNonces[i]);
        EXPECT_EQ(ranLines(vecNonces[i]), 0) << vecRows[i].pszWhat;
        if (vecRows[i].pszRefusal == nullptr) {
            EXPECT_EQ(rowRange.first, rowRange.second) << vecRows[i].pszWhat << " was answered";
            continue;
        }
        ASSERT_NE(rowRange.first, rowRange.second) << vecRows[i].pszWhat << " was not refused";
        EXPECT_EQ(rowRange.first->second.strType, "T_MSG_CHECK_REFUSED") << vecRows[i].pszWhat;
        EXPECT_NE(rowRange.first->second.strBody.find(vecRows[i].pszRefusal), std::string::npos)
            << vecRows[i].pszWhat << ": " << rowRange.first->second.strBody;
    }
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
    EXPECT_EQ(CountText(m_pHost->LogPath(), "T_MSG_CHECK_RSP : md5"), 1);
}

TEST_F(SignedFleetTest, TenThousandForgeriesAroundOneSignedCommand)
{
    Settle("warm");
    const long nBeforeKb = ResidentKb(m_pHost->Pid());
    _stCommandEnvelope forged;
    const std::string strForged = Command(CheckBody("md5", "forged", "/etc/hosts"), forged, nullptr, &m_mallory);
    _stCommandEnvelope env;
    const std::string strSigned = Command(CheckBody("md5", "signed", "/etc/hosts"), env);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", i == 5000 ? strSigned : strForged));
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return Answers().count(env.strNonce) == 1; }, 60000));
    Settle("after");
    EXPECT_EQ(Answers().size(), 3u);
    const long nAfterKb = ResidentKb(m_pHost->Pid());
    // An instrumented host keeps freed memory in quarantine or shadow: its resident size says
    // nothing about the code then.
    if (!testutil::kAddressSanitizer && !testutil::kThreadSanitizer) {
        EXPECT_LT(nAfterKb - nBeforeKb, 32 * 1024) << nBeforeKb << " kB before, " << nAfterKb << " kB after";
    }
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
    EXPECT_LE(CountText(m_pHost->ErrPath(), "dropped unanswered"), 2) << testutil::ReadFile(m_pHost->ErrPath());
    EXPECT_LE(CountText(AuditPath(), "\"dropped\""), 2);
    EXPECT_EQ(CountText(m_pHost->LogPath(), "T_MSG_CHECK_RSP : md5"), 1);
}

// A batch of slow checks cut by a signal to the host, then a restart. A SIGTERM lets the
// running check finish and leaves the rest in the spool: each is answered exactly once. A
// SIGKILL cuts at most the check that was running, which is never run again and is refused as
// interrupted at the restart; with the broker away at the time, the answers made meanwhile wait
// in the spool and go out after the restart.
TEST_F(SignedFleetTest, ABatchCutByASignalIsAnsweredOnceAfterARestart)
{
    const std::string strBig = m_tmp.Sub("big.bin");
    ASSERT_EQ(0, testutil::Shell("head -c 16000000 /dev/urandom > '" + strBig + "'"));
    const std::string strSpool = m_pHost->SandboxPath() + "/state/spool/";
    const std::string strInterrupted = "was being handled when the host last ended; not handled again";
    const struct {
        int nSignal;
        bool bBrokerAway;
    } kCases[] = {{SIGTERM, false}, {SIGKILL, false}, {SIGKILL, true}};
    const int kBatch = 50;
    for (const auto& tc : kCases) {
        const std::string strCase = std::to_string(tc.nSignal) + (tc.bBrokerAway ? " broker away" : "");
        std::vector<std::string> vecNonces;
        for (int i = 0; i < kBatch; ++i) {
            _stCommandEnvelope env;
            ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK",
                                       Command(CheckBody("md5", strCase + " " + std::to_string(i), strBig), env)));
            vecNonces.push_back(env.strNonce);
        }
        // The checks of the batch answered at least once.
        auto answered = [&] {
            const auto mapAnswers = Answers();
            int nCount = 0;
            for (const std::string& strNonce : vecNonces) {
                nCount += mapAnswers.count(strNonce) > 0 ? 1 : 0;
            }
            return nCount;
        };
        ASSERT_TRUE(testutil::WaitUntil([&] { return answered() >= 10; }, 60000)) << strCase;
        if (tc.bBrokerAway) {
            ASSERT_TRUE(m_pBroker->Stop());
            // Answers made while it is away wait in the spool.
            ASSERT_TRUE(testutil::WaitUntil(
                [&] { return CountText(strSpool + "out.log", "talvex/m1/out/T_MSG_CHECK_RSP") >= 3; }, 60000))
                << strCase;
        }
        ASSERT_EQ(kill(m_pHost->Pid(), tc.nSignal), 0);
        const int nStatus = m_pHost->Wait(60000);
        if (tc.nSignal == SIGTERM) {
            EXPECT_TRUE(ExitedWith(nStatus, 0)) << testutil::ReadFile(m_pHost->ErrPath());
        } else {
            EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) << nStatus;
        }
        EXPECT_LT(answered(), kBatch) << strCase << ": the signal came after the batch";
        if (tc.bBrokerAway) {
            ASSERT_TRUE(m_pBroker->Start());
        }
        const int nInterruptedBefore = CountText(m_pHost->ErrPath(), strInterrupted);
        ASSERT_TRUE(m_pHost->Start()) << testutil::ReadFile(m_pHost->ErrPath());
        const int nInterrupted = CountText(m_pHost->ErrPath(), strInterrupted) - nInterruptedBefore;
        EXPECT_LE(nInterrupted, tc.nSignal == SIGTERM ? 0 : 1) << strCase;
        ASSERT_TRUE(testutil::WaitUntil([&] { return answered() >= kBatch; }, 120000))
            << strCase << ": " << answered() << " answered";
        // Whatever the restart sends again has arrived once this later check is answered.
        Settle(strCase + " settle");
        // A check run twice would be answered at two times. An answer whose acknowledgement was
        // lost (the host killed before the broker's came, or the broker gone before it sent it
        // or before this subscriber's reached it) is sent again, the same envelope: QoS 1
        // delivers at least once. A host that stops on SIGTERM waits for its acknowledgements,
        // so then each answer comes once.
        const auto mapAnswers = Answers();
        for (const std::string& strNonce : vecNonces) {
            std::set<int64_t> setTs;
            const auto range = mapAnswers.equal_range(strNonce);
            for (auto it = range.first; it != range.second; ++it) {
                setTs.insert(it->second.nTs);
            }
            EXPECT_LE(setTs.size(), 1u) << strCase;
            if (tc.nSignal == SIGTERM) {
                EXPECT_LE(mapAnswers.count(strNonce), 1u) << strCase;
            }
        }
        EXPECT_EQ(answered(), kBatch) << strCase;
        int nRefusedAsInterrupted = 0;
        for (const auto& answer : mapAnswers) {
            nRefusedAsInterrupted += std::find(vecNonces.begin(), vecNonces.end(), answer.first) != vecNonces.end() &&
                                             answer.second.strType == "T_MSG_CHECK_REFUSED" &&
                                             answer.second.strBody.find("interrupted: ") != std::string::npos
                                         ? 1
                                         : 0;
        }
        // A kill after the check's answer was recorded but before its message was marked done
        // leaves it reported as cut at the restart, which then finds it answered and refuses
        // nothing: at most one refusal, and a refused check is never also answered (one time
        // per nonce, above).
        EXPECT_LE(nRefusedAsInterrupted, nInterrupted) << strCase;
        // Nothing is left waiting in either box.
        EXPECT_EQ(LiveInBox(strSpool + "out.log"), std::set<std::string>()) << strCase;
        EXPECT_EQ(LiveInBox(strSpool + "in.log"), std::set<std::string>()) << strCase;
    }
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
}

// A check cut by SIGKILL while it runs is refused at the next start, signed, as interrupted:
// once, and never run again; a later start sends nothing more.
TEST_F(SignedFleetTest, ACheckCutByAKillIsRefusedAsInterruptedOnceAtTheNextStart)
{
    // Sparse: a long digest of nothing on the disk.
    const std::string strLong = m_tmp.Sub("long.bin");
    ASSERT_EQ(0, testutil::Shell("truncate -s 1000M '" + strLong + "'"));
    _stCommandEnvelope env;
    const std::string strCommand = Command(CheckBody("md5", "long", strLong), env);
    ASSERT_TRUE(m_wire.Publish("talvex/m1/in/T_MSG_CHECK", strCommand));
    ASSERT_TRUE(testutil::WaitUntil([&] { return CountText(AuditPath(), "\"decision\": \"started\"") == 1; }, 20000));
    ASSERT_EQ(kill(m_pHost->Pid(), SIGKILL), 0);
    m_pHost->Wait(20000);
    ASSERT_EQ(CountText(AuditPath(), "\"decision\": \"ran\""), 0) << "the digest was done before the kill";
    auto refusals = [&] {
        std::vector<_stAnswerEnvelope> vecOut;
        const auto mapAnswers = Answers();
        for (auto range = mapAnswers.equal_range(env.strNonce); range.first != range.second; ++range.first) {
            vecOut.push_back(range.first->second);
        }
        return vecOut;
    };
    ASSERT_TRUE(m_pHost->Start()) << testutil::ReadFile(m_pHost->ErrPath());
    ASSERT_TRUE(testutil::WaitUntil([&] { return !refusals().empty(); }, 20000)) << testutil::ReadFile(m_pHost->ErrPath());
    Settle("after the restart");
    std::vector<_stAnswerEnvelope> vecRefusals = refusals();
    ASSERT_EQ(vecRefusals.size(), 1u);
    EXPECT_EQ(vecRefusals[0].strType, "T_MSG_CHECK_REFUSED");
    EXPECT_EQ(vecRefusals[0].strCmd, CommandHash(env));
    rapidjson::Document body;
    ASSERT_FALSE(body.Parse(vecRefusals[0].strBody.c_str()).HasParseError()) << vecRefusals[0].strBody;
    EXPECT_EQ(std::string(body["reason"].GetString()), "interrupted: the host stopped while it ran; not run again");
    EXPECT_EQ(std::string(body["cmd_idx"].GetString()), "long");
    // A later start has nothing left to refuse.
    ASSERT_TRUE(ExitedWith(m_pHost->Stop(), 0));
    ASSERT_TRUE(m_pHost->Start()) << testutil::ReadFile(m_pHost->ErrPath());
    Settle("after the second restart");
    EXPECT_EQ(refusals().size(), 1u);
    EXPECT_EQ(CountText(m_pHost->LogPath(), "T_MSG_CHECK_RSP : md5"), 0);
    EXPECT_EQ(CountText(AuditPath(), "interrupted: the host stopped while it ran"), 1);
}

// A check that outlasts the old second of grace: the fleet form lets it finish and answers
// it (stop_grace_s, 30 s by default); with stop_grace_s = 1 it is left unanswered and the
// next start does not run it again but refuses it as interrupted. Either way the host says it went offline, and the broker
// does not follow that with the will.
TEST_F(SignedFleetTest, AStopSignalLetsTheRunningCheckFinishWithinTheGrace)
{
    // "top" writes its log below /usr/local/drovi: refused there, it never starts its sampler.
    const std::string strWhy = testutil::DroviDirRefusal();
    if (!strWhy.empty()) {
        GTEST_SKIP() << "\"top\" is refused: " << strWhy;
    }
    const struct {
        const char* pszSettings;
        bool bAnswered;
    } kCases[] = {{"", true}, {"stop_grace_s = 1\n", false}};
    for (const auto& tc : kCases) {
        CFleetHost host(m_tmp.Path(), std::string("grace") + (tc.bAnswered ? "30" : "1"), m_pBroker->Url(),
                        "operators = " + m_tmp.Sub("operators.ini") + "\n" + tc.pszSettings);
        ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
        CCollector wire;
        ASSERT_TRUE(wire.Start(m_pBroker->Port(), "test-" + host.Id(), {"talvex/" + host.Id() + "/out/+"}));
        CCollector presence;
        ASSERT_TRUE(presence.Start(m_pBroker->Port(), "presence-" + host.Id(), {"talvex/" + host.Id() + "/status"}));
        _stCommandEnvelope env;
        ASSERT_TRUE(wire.Publish("talvex/" + host.Id() + "/in/T_MSG_CHECK",
                                 Command(CheckBody("top", "slow", "1"), env, [&](_stCommandEnvelope& e) {
                                     e.strTo = host.Id();
                                 })));
        // top's sampler is the host's child while the check runs.
        const std::string strChildren =
            "/proc/" + std::to_string(host.Pid()) + "/task/" + std::to_string(host.Pid()) + "/children";
        ASSERT_TRUE(testutil::WaitUntil([&] { return !testutil::ReadFile(strChildren).empty(); }, 20000));
        ASSERT_EQ(kill(host.Pid(), SIGTERM), 0);
        EXPECT_TRUE(ExitedWith(host.Wait(60000), 0)) << testutil::ReadFile(host.ErrPath());
        EXPECT_EQ(CountText(host.ErrPath(), "its answer is not sent"), tc.bAnswered ? 0 : 1);
        // The online one and the offline one; a will would have come by the time the next
        // start's online does.
        ASSERT_TRUE(presence.WaitCount(2, 10000));
        ASSERT_TRUE(host.Start());
        ASSERT_TRUE(presence.WaitCount(3, 10000));
        const std::vector<fleetutil::_stReceived> vecPresence = presence.Received();
        ASSERT_EQ(3u, vecPresence.size()) << tc.pszSettings << vecPresence[2].strPayload;
        EXPECT_EQ(0u, vecPresence[1].strPayload.find("{\"state\":\"offline\",\"since\":")) << tc.pszSettings;
        EXPECT_EQ(0u, vecPresence[2].strPayload.find("{\"state\":\"online\",")) << tc.pszSettings;
        EXPECT_EQ(CountText(host.ErrPath(), "not handled again"), tc.bAnswered ? 0 : 1);
        // Answered in order, so the slow check's answer, if any, is in before the quick one's.
        ASSERT_TRUE(wire.Publish("talvex/" + host.Id() + "/in/T_MSG_CHECK",
                                 Command(CheckBody("exist", "quick", "/etc/hosts"), env, [&](_stCommandEnvelope& e) {
                                     e.strTo = host.Id();
                                 })));
        // The slow check is answered, or, left unanswered, refused as interrupted by the next start.
        ASSERT_TRUE(wire.WaitCount(2, 20000)) << testutil::ReadFile(host.ErrPath());
        const int nStatus = host.Stop();
        EXPECT_TRUE(ExitedWith(nStatus, 0)) << nStatus << "\n" << testutil::ReadFile(host.ErrPath());
        int nSlow = 0;
        int nInterrupted = 0;
        for (const fleetutil::_stReceived& msg : wire.Received()) {
            const bool bRefused = msg.strTopic.find("/out/T_MSG_CHECK_REFUSED") != std::string::npos;
            nSlow += !bRefused && msg.strPayload.find("slow") != std::string::npos ? 1 : 0;
            nInterrupted += bRefused && msg.strPayload.find("slow") != std::string::npos &&
                                    msg.strPayload.find("interrupted: the host stopped while it ran") != std::string::npos
                                ? 1
                                : 0;
        }
        EXPECT_EQ(nSlow, tc.bAnswered ? 1 : 0) << tc.pszSettings;
        EXPECT_EQ(nInterrupted, tc.bAnswered ? 0 : 1) << tc.pszSettings;
        // An abandoned top returns once its sampler is killed and may still log the answer it
        // makes for the muted sink before the exit: the wire above is what counts then.
        if (tc.bAnswered) {
            EXPECT_EQ(CountText(host.LogPath(), "T_MSG_CHECK_RSP : top"), 1);
        }
        unlink("/usr/local/drovi/top.log");  // the abandoned top never removed its fixed log
    }
}

// A second host on the same state directory, or on the same broker under the same client id,
// would take the first one's files or knock it off the broker: it names the id and stops.
TEST_F(SignedFleetTest, ASecondHostWithTheSameStateOrIdIsRefusedNamingTheId)
{
    const std::string strOperators = "operators = " + m_tmp.Sub("operators.ini") + "\n";
    CTempDir other;
    const struct {
        std::string strDir;
        std::string strId;
        std::string strSettings;
        std::string strWhy;
    } kCases[] = {
        {m_tmp.Path(), "m2", "state_dir = " + m_pHost->SandboxPath() + "/state\n",
         "another talvex-host uses the state directory " + m_pHost->SandboxPath() +
             "/state (client id talvex-host-m2): give each host on a machine its own machine_uuid and state_dir"},
        {other.Path(), "m1", "",
         "another talvex-host on this machine is on broker 127.0.0.1:" + std::to_string(m_pBroker->Port()) +
             " with the client id talvex-host-m1: give each host on a machine its own machine_uuid and state_dir"},
    };
    for (const auto& tc : kCases) {
        CFleetHost second(tc.strDir, tc.strId, m_pBroker->Url(), strOperators + tc.strSettings);
        EXPECT_FALSE(second.Start(1));
        EXPECT_TRUE(ExitedWith(second.Wait(15000), 2));
        EXPECT_EQ(CountText(second.ErrPath(), tc.strWhy), 1) << testutil::ReadFile(second.ErrPath());
    }
    Settle("still served");  // the first host was never knocked off
}

TEST(SignedFleetSetupTest, WithoutOperatorsTheFleetFormStartsOnlyAsALab)
{
    CTempDir tmp;
    CBroker broker(tmp.Path());
    ASSERT_TRUE(broker.Start());
    CFleetHost strict(tmp.Path(), "strict", broker.Url());
    EXPECT_FALSE(strict.Start(5000));
    EXPECT_TRUE(ExitedWith(strict.Wait(15000), 2));
    EXPECT_EQ(CountText(strict.ErrPath(), "--mqtt needs the operators setting"), 1)
        << testutil::ReadFile(strict.ErrPath());

    CFleetHost lab(tmp.Path(), "lab", broker.Url(), fleetutil::kLabSettings);
    ASSERT_TRUE(lab.Start());
    EXPECT_EQ(CountText(lab.ErrPath(), "warning: allow_unsigned_commands = true"), 1);
    struct stat st;
    ASSERT_EQ(stat((lab.SandboxPath() + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((lab.SandboxPath() + "/state/machine.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CCollector wire;
    ASSERT_TRUE(wire.Start(broker.Port(), "test-lab", {"talvex/lab/out/+"}));
    ASSERT_TRUE(wire.Publish("talvex/lab/in/T_MSG_CHECK", CheckBody("exist", "lab-1", "/etc/hosts")));
    ASSERT_TRUE(wire.WaitCount(1, 20000));
    EXPECT_EQ(fleetutil::CmdIdxOf(wire.Received()[0].strPayload), "lab-1");  // answered as it came
    ASSERT_TRUE(ExitedWith(lab.Stop(), 0));
    EXPECT_EQ(CountText(lab.ErrPath(), "unsigned command(s) run"), 1);
    EXPECT_EQ(CountText(lab.SandboxPath() + "/state/audit.log", "\"operator\": \"\""), 2);  // started, ran
    EXPECT_EQ(CountText(lab.SandboxPath() + "/state/audit.log", "\"decision\": \"ran\""), 1);
}

}  // namespace
