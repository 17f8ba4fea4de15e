// The fleet service end to end: a Mosquitto broker the test starts on 127.0.0.1, real
// talvex-host --mqtt processes with an operators' policy, and talvex-fleetd with a SQLite
// database, read back through the database interface the way talvex-ctl reads it. Hunts are
// handed in as an operator's client does: a signed v2 envelope on talvex/fleetd/hunts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/ServiceRequest.h"
#include "hostagent/fleetlib/SignedPresence.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/PgServer.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using fleetutil::CBroker;
using fleetutil::CCollector;
using fleetutil::CFleetd;
using fleetutil::CFleetHost;
using fleetutil::CheckBody;
using fleetutil::CountText;
using fleetutil::WaitForText;
using talvexfleetd::IFleetDb;
using talvexfleetd::_stAnswerRow;
using talvexfleetd::_stHuntCounts;
using talvexfleetd::_stMachineRow;
using talvexhost::_stAnswerEnvelope;
using talvexhost::_stCommandEnvelope;
using talvexhost::CEd25519Key;
using testutil::CTempDir;

const int64_t kMinuteMs = 60000;

class FleetdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pBroker.reset(new CBroker(m_tmp.Path(), "max_queued_messages 0\n"));
        ASSERT_TRUE(m_pBroker->Start()) << testutil::ReadFile(m_pBroker->LogPath());
        std::string strWhy;
        ASSERT_TRUE(talvexhost::GenerateKeyPair(m_tmp.Sub("hunter.key"), m_tmp.Sub("hunter.pub"), strWhy)) << strWhy;
        ASSERT_TRUE(m_hunter.LoadPrivate(m_tmp.Sub("hunter.key"), strWhy)) << strWhy;
        ASSERT_TRUE(talvexhost::GenerateKeyPair(m_tmp.Sub("stranger.key"), std::string(), strWhy)) << strWhy;
        ASSERT_TRUE(m_stranger.LoadPrivate(m_tmp.Sub("stranger.key"), strWhy)) << strWhy;
        // The hosts' policy and the service's operators are one file, as an installation may
        // keep them.
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"), "[hunter]\nkey = hunter.pub\nallow = inspect\n"));
        ASSERT_EQ(0, mkdir(m_tmp.Sub("db").c_str(), 0700));
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known_machines"), ""));
        m_strDb = DbPath();
        WriteSettings(std::string());
        m_pFleetd.reset(new CFleetd(m_tmp.Path(), m_tmp.Sub("fleetd.ini")));
        ASSERT_TRUE(m_wire.Start(m_pBroker->Port(), "test-wire", {"talvex/fleetd/hunts/+", "talvex/fleetd/stop/+"}));
    }

    void WriteSettings(const std::string& strExtra, const std::string& strPath = std::string())
    {
        testutil::WriteFile(strPath.empty() ? m_tmp.Sub("fleetd.ini") : strPath,
                            "mqtt_url = " + m_pBroker->Url() + "\ndb = " + m_strDb + "\nknown_machines = " +
                                m_tmp.Sub("known_machines") + "\noperators = " + m_tmp.Sub("operators.ini") +
                                "\nreaders = 3\n" + strExtra,
                            0600);
    }

    std::string DbPath() const { return m_tmp.Sub("db") + "/fleet.db"; }

    // A host of the fleet, its key pinned for the service unless `bPin` is false.
    CFleetHost& AddHost(const std::string& strId, const std::string& strLabels = std::string(), bool bPin = true)
    {
        m_vecHosts.emplace_back(new CFleetHost(m_tmp.Path(), strId, m_pBroker->Url(),
                                               "operators = " + m_tmp.Sub("operators.ini") + "\n" +
                                                   (strLabels.empty() ? "" : "labels = " + strLabels + "\n")));
        CFleetHost& host = *m_vecHosts.back();
        const std::string strKey = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                                         host.SettingsPath() + " --sandbox " + host.SandboxPath());
        EXPECT_EQ(45u, strKey.size()) << strKey;
        if (bPin) {
            testutil::WriteFile(m_tmp.Sub("known_machines"),
                                testutil::ReadFile(m_tmp.Sub("known_machines")) + strId + " " + strKey);
        }
        return host;
    }

    // Starts the hosts at once and waits for each to listen.
    void StartHosts(const std::vector<CFleetHost*>& vecHosts)
    {
        for (CFleetHost* pHost : vecHosts) {
            ASSERT_TRUE(pHost->Launch());
        }
        for (CFleetHost* pHost : vecHosts) {
            ASSERT_TRUE(pHost->WaitListening(30000)) << testutil::ReadFile(pHost->ErrPath());
        }
    }

    // A hunt of the hunter's (or `pKey`'s), changed by `fnChange` before it is signed.
    std::string Hunt(const std::string& strTo, int64_t nExpiresInMs, _stCommandEnvelope& env,
                     const std::function<void(_stCommandEnvelope&)>& fnChange = nullptr,
                     const CEd25519Key* pKey = nullptr)
    {
        env = _stCommandEnvelope();
        env.nVersion = 2;
        env.strOp = "hunter";
        env.strTo = strTo;
        env.strType = "T_MSG_CHECK";
        env.nTs = talvexhost::UnixMillis();
        env.nExp = env.nTs + nExpiresInMs;
        env.strNonce = talvexhost::NewNonce();
        env.strBody = CheckBody("exist", "77", "/etc/hosts");
        if (fnChange) {
            fnChange(env);
        }
        std::string strJson;
        std::string strWhy;
        EXPECT_TRUE(talvexhost::SignCommand(pKey == nullptr ? m_hunter : *pKey, env, strJson, strWhy)) << strWhy;
        return strJson;
    }

    // Publishes on `strTopic` and waits for the service's word on `strReplyTopic`.
    std::string Ask(const std::string& strTopic, const std::string& strJson, const std::string& strReplyTopic)
    {
        const size_t nBefore = m_wire.Received().size();
        EXPECT_TRUE(m_wire.Publish(strTopic, strJson));
        for (int i = 0; i < 300; ++i) {
            const std::vector<fleetutil::_stReceived> vecGot = m_wire.Received();
            for (size_t n = nBefore; n < vecGot.size(); ++n) {
                if (vecGot[n].strTopic == strReplyTopic) {
                    return vecGot[n].strPayload;
                }
            }
            usleep(50000);
        }
        return "no word from the service";
    }

    // Hands the hunt in and waits for the service's word on it: "accepted" or "refused ...".
    std::string StartHunt(const std::string& strJson, const std::string& strNonce)
    {
        return Ask(talvexhost::kHuntsTopic, strJson, talvexhost::HuntStateTopic(strNonce));
    }

    // Asks the service to stop the hunt, signed by `key` as `strOp`; its reply.
    std::string StopHunt(const std::string& strHunt, const CEd25519Key& key, const std::string& strOp = "hunter")
    {
        talvexhost::_stHuntStop stop;
        stop.strOp = strOp;
        stop.strHunt = strHunt;
        stop.nTs = talvexhost::UnixMillis();
        stop.strNonce = talvexhost::NewNonce();
        std::string strJson;
        std::string strWhy;
        EXPECT_TRUE(talvexhost::SignHuntStop(key, stop, strJson, strWhy)) << strWhy;
        return Ask(talvexhost::kHuntStopTopic, strJson, talvexhost::HuntStopReplyTopic(stop.strNonce));
    }

    std::unique_ptr<IFleetDb> Db()
    {
        std::unique_ptr<IFleetDb> db;
        std::string strWhy;
        EXPECT_TRUE(talvexfleetd::OpenFleetDb(m_strDb, m_strDbPassword, true, db, strWhy)) << strWhy;
        return db;
    }

    _stHuntCounts Status(const std::string& strHunt)
    {
        _stHuntCounts counts;
        std::unique_ptr<IFleetDb> db = Db();
        std::string strWhy;
        EXPECT_TRUE(db && db->HuntStatus(strHunt, counts, strWhy)) << strWhy;
        return counts;
    }

    // Waits up to `nTimeoutMs` for the hunt's counts to satisfy `fnDone`.
    bool WaitStatus(const std::string& strHunt, const std::function<bool(const _stHuntCounts&)>& fnDone,
                    int nTimeoutMs = 30000)
    {
        for (int nWaited = 0; nWaited < nTimeoutMs; nWaited += 100) {
            if (fnDone(Status(strHunt))) {
                return true;
            }
            usleep(100000);
        }
        return false;
    }

    // The answers stored for the hunt, by machine.
    std::map<std::string, int> AnswersByMachine(const std::string& strHunt)
    {
        std::vector<_stAnswerRow> vecRows;
        std::unique_ptr<IFleetDb> db = Db();
        std::string strWhy;
        EXPECT_TRUE(db && db->AnswersOf(strHunt, vecRows, strWhy)) << strWhy;
        std::map<std::string, int> mapCount;
        for (const _stAnswerRow& row : vecRows) {
            ++mapCount[row.strMachine];
        }
        return mapCount;
    }

    // How many times the host's audit trail says it ran the command of this nonce.
    static int Ran(const CFleetHost& host, const std::string& strNonce)
    {
        int nRan = 0;
        for (const std::string& strLine : testutil::Lines(testutil::ReadFile(host.SandboxPath() + "/state/audit.log"))) {
            nRan += strLine.find("\"nonce\": \"" + strNonce + "\"") != std::string::npos &&
                    strLine.find("\"decision\": \"ran\"") != std::string::npos;
        }
        return nRan;
    }

    CTempDir m_tmp;
    std::string m_strDb;          // where the services' database is
    std::string m_strDbPassword;
    std::unique_ptr<CBroker> m_pBroker;
    CEd25519Key m_hunter;
    CEd25519Key m_stranger;
    std::vector<std::unique_ptr<CFleetHost>> m_vecHosts;
    std::unique_ptr<CFleetd> m_pFleetd;
    CCollector m_wire;
};

// Half the fleet is away when the hunt starts; each host that returns before it expires runs
// it once, and one that was frozen with the hunt delivered, thawed after the expiry, refuses
// it. The hunt lives a few times as long as the first half took to start, so that the second
// half returns within it on a slow (instrumented) build too.
TEST_F(FleetdTest, HuntReachesHostsAsTheyReturnAndRunsOnceOnEach)
{
    const int kHosts = 20;
    std::vector<CFleetHost*> vecOnline;
    std::vector<CFleetHost*> vecAway;
    for (int i = 0; i < kHosts; ++i) {
        CFleetHost& host = AddHost("m" + std::to_string(i));
        (i < kHosts / 2 ? vecOnline : vecAway).push_back(&host);
    }
    CFleetHost& late = *vecOnline.back();
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    const auto started = std::chrono::steady_clock::now();
    StartHosts(vecOnline);
    const int64_t nStartMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The late host is there, as its presence says, but frozen (a laptop shut without a
    // word): the relay reaches its session, and it reads it only after the expiry.
    ASSERT_EQ(0, kill(late.Pid(), SIGSTOP));

    _stCommandEnvelope env;
    const std::string strHunt = Hunt("all", std::max<int64_t>(8000, 5 * nStartMs), env);
    const std::string strWord = StartHunt(strHunt, env.strNonce);
    ASSERT_NE(std::string::npos, strWord.find("\"accepted\"")) << strWord;
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == kHosts / 2 - 1; }))
        << testutil::ReadFile(m_pFleetd->ErrPath());

    StartHosts(vecAway);
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == kHosts - 1; }))
        << testutil::ReadFile(m_pFleetd->ErrPath());
    while (talvexhost::UnixMillis() <= env.nExp + 200) {
        usleep(100000);
    }
    ASSERT_EQ(0, kill(late.Pid(), SIGCONT));
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nRefused == 1; }))
        << testutil::ReadFile(late.ErrPath());

    const _stHuntCounts counts = Status(env.strNonce);
    EXPECT_EQ(static_cast<uint64_t>(kHosts - 1), counts.nAnswered);
    EXPECT_EQ(1u, counts.nRefused);
    EXPECT_EQ(0u, counts.nWaiting);
    const std::map<std::string, int> mapAnswers = AnswersByMachine(env.strNonce);
    EXPECT_EQ(static_cast<size_t>(kHosts), mapAnswers.size());
    for (const auto& answers : mapAnswers) {
        EXPECT_EQ(1, answers.second) << answers.first;
    }
    for (auto& pHost : m_vecHosts) {
        pHost->Stop();
        EXPECT_EQ(pHost.get() == &late ? 0 : 1, Ran(*pHost, env.strNonce)) << pHost->Id();
    }
    // The fleet as the service keeps it: each machine, its pinned key's fingerprint.
    std::vector<_stMachineRow> vecMachines;
    std::string strWhy;
    ASSERT_TRUE(Db()->Machines(vecMachines, strWhy)) << strWhy;
    ASSERT_EQ(static_cast<size_t>(kHosts), vecMachines.size());
    for (const _stMachineRow& machine : vecMachines) {
        EXPECT_EQ(64u, machine.strFingerprint.size()) << machine.strId;
        EXPECT_GT(machine.nFirstSeenMs, 0) << machine.strId;
    }
}

// The service killed with answers on the way: those the broker kept for it are stored once it
// is back, and none twice.
TEST_F(FleetdTest, ServiceKilledMidHuntLosesNothingTheBrokerKept)
{
    std::vector<CFleetHost*> vecHosts;
    for (int i = 0; i < 6; ++i) {
        vecHosts.push_back(&AddHost("k" + std::to_string(i)));
    }
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    StartHosts(vecHosts);
    _stCommandEnvelope env;
    const std::string strHunt = Hunt("all", 10 * kMinuteMs, env);
    ASSERT_NE(std::string::npos, StartHunt(strHunt, env.strNonce).find("\"accepted\""));
    // Killed as the first deliveries are recorded: the answers come while it is gone.
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nDelivered + c.nAnswered > 0; }));
    m_pFleetd->Kill();
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 6; }))
        << testutil::ReadFile(m_pFleetd->ErrPath());
    // A second kill and start brings the same answers again, if any were unacknowledged.
    m_pFleetd->Kill();
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    usleep(500000);
    for (const auto& answers : AnswersByMachine(env.strNonce)) {
        EXPECT_EQ(1, answers.second) << answers.first;
    }
    EXPECT_EQ(6u, AnswersByMachine(env.strNonce).size());
    for (CFleetHost* pHost : vecHosts) {
        pHost->Stop();
        EXPECT_EQ(1, Ran(*pHost, env.strNonce)) << pHost->Id();
    }
}

// A host killed after the relay reached it, before it answered: started again, it answers
// once, and runs the command once.
TEST_F(FleetdTest, HostRestartedBetweenDeliveryAndAnswerRunsItOnce)
{
    CFleetHost& host = AddHost("r1");
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    ASSERT_EQ(0, kill(host.Pid(), SIGSTOP));
    _stCommandEnvelope env;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nDelivered == 1; }));
    kill(host.Pid(), SIGKILL);
    host.Wait(10000);
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 1; }))
        << testutil::ReadFile(m_pFleetd->ErrPath());
    host.Stop();
    EXPECT_EQ(1, Ran(host, env.strNonce));
    EXPECT_EQ(1, AnswersByMachine(env.strNonce)["r1"]);
}

// What a relay taken over could try: the envelope altered on the way to the host. The host
// runs none of them; the one the operator signed, relayed unchanged, it runs.
TEST_F(FleetdTest, EnvelopeAlteredOnTheWayIsRefusedByTheHost)
{
    CFleetHost& host = AddHost("a1");
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    _stCommandEnvelope env;
    const std::string strJson = Hunt("all", 10 * kMinuteMs, env);
    const struct {
        const char* pszName;
        const char* pszFrom;
        std::string strTo;
    } kCases[] = {
        {"body", "/etc/hosts", "/etc/shadow"},
        {"exp", nullptr, std::to_string(env.nExp + 365 * 24 * 60 * kMinuteMs)},
        {"to", "\"to\": \"all\"", "\"to\": \"a1\""},
    };
    const std::string strExp = std::to_string(env.nExp);
    for (const auto& tc : kCases) {
        std::string strAltered = strJson;
        const std::string strFrom = tc.pszFrom == nullptr ? strExp : std::string(tc.pszFrom);
        const size_t nAt = strAltered.find(strFrom);
        ASSERT_NE(std::string::npos, nAt) << tc.pszName << ": " << strJson;
        strAltered.replace(nAt, strFrom.size(), tc.strTo);
        ASSERT_TRUE(m_wire.Publish("talvex/a1/in/T_MSG_CHECK", strAltered)) << tc.pszName;
    }
    ASSERT_TRUE(m_wire.Publish("talvex/a1/in/T_MSG_CHECK", strJson));
    ASSERT_TRUE(m_wire.WaitPublished(5000));
    ASSERT_TRUE(WaitForText(host.SandboxPath() + "/state/audit.log", "\"decision\": \"ran\"", 15000));
    host.Stop();
    EXPECT_EQ(1, Ran(host, env.strNonce));
    EXPECT_EQ(1, CountText(host.SandboxPath() + "/state/audit.log", "\"decision\": \"ran\""));
    EXPECT_EQ(0, CountText(host.SandboxPath() + "/state/audit.log", "/etc/shadow"));
}

// Hunts the service does not take, and the reason it gives for each where the operator reads it.
TEST_F(FleetdTest, HuntItCannotTakeIsRefusedWithAReason)
{
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    const struct {
        const char* pszName;
        std::function<void(_stCommandEnvelope&)> fnChange;
        bool bStranger;
        const char* pszReason;
    } kCases[] = {
        {"unknown operator", [](_stCommandEnvelope& env) { env.strOp = "mallory"; }, true,
         "operator mallory is not in the service's operators file"},
        {"signed by another key", nullptr, true, "the signature does not verify"},
        {"a single machine", [](_stCommandEnvelope& env) { env.strTo = "m1"; }, false, "a hunt goes to all or to label:NAME"},
        {"expired",
         [](_stCommandEnvelope& env) {
             env.nTs -= 2 * kMinuteMs;
             env.nExp = env.nTs + kMinuteMs;
         },
         false, "it expired at"},
        {"version 1",
         [](_stCommandEnvelope& env) {
             env.nVersion = 1;
             env.nExp = 0;
         },
         false, "a hunt is a version 2 envelope"},
        {"not allowed", [](_stCommandEnvelope& env) { env.strBody = CheckBody("getfile", "9", "/etc/hosts"); }, false,
         "\\\"getfile\\\" is not allowed for hunter"},
    };
    for (const auto& tc : kCases) {
        _stCommandEnvelope env;
        const std::string strJson = Hunt("all", kMinuteMs, env, tc.fnChange, tc.bStranger ? &m_stranger : nullptr);
        const std::string strWord = StartHunt(strJson, env.strNonce);
        EXPECT_NE(std::string::npos, strWord.find("\"refused\"")) << tc.pszName << ": " << strWord;
        EXPECT_NE(std::string::npos, strWord.find(tc.pszReason)) << tc.pszName << ": " << strWord;
        EXPECT_EQ(1, CountText(m_pFleetd->ErrPath(), "refusing hunt " + env.strNonce)) << tc.pszName;
        std::vector<talvexfleetd::_stHuntRow> vecHunts;
        std::string strWhy;
        ASSERT_TRUE(Db()->Hunts(vecHunts, strWhy)) << strWhy;
        EXPECT_TRUE(vecHunts.empty()) << tc.pszName;
    }
}

// A stopped hunt is relayed no more: a host that returns after the stop does not get it.
// Only an operator of the service's own may stop one.
TEST_F(FleetdTest, StoppedHuntIsRelayedNoMore)
{
    CFleetHost& host = AddHost("s1");
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    _stCommandEnvelope env;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
    const std::string strRefused = StopHunt(env.strNonce, m_stranger);
    EXPECT_NE(std::string::npos, strRefused.find("\"refused\"")) << strRefused;
    EXPECT_NE(std::string::npos, strRefused.find("the signature does not verify")) << strRefused;
    const std::string strStopped = StopHunt(env.strNonce, m_hunter);
    EXPECT_NE(std::string::npos, strStopped.find("\"stopped\"")) << strStopped;
    talvexfleetd::_stHuntRow row;
    bool bFound = false;
    std::string strWhy;
    ASSERT_TRUE(Db()->FindHunt(env.strNonce, row, bFound, strWhy)) << strWhy;
    ASSERT_TRUE(bFound);
    EXPECT_GT(row.nStoppedMs, 0);

    // A second hunt, live, shows the host came online and was relayed to.
    _stCommandEnvelope live;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, live), live.strNonce).find("\"accepted\""));
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    ASSERT_TRUE(WaitStatus(live.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 1; }));
    host.Stop();
    EXPECT_EQ(1, Ran(host, live.strNonce));
    EXPECT_EQ(0, CountText(host.SandboxPath() + "/state/audit.log", env.strNonce));
    EXPECT_EQ(0u, Status(env.strNonce).nAnswered);
}

// A hunt to a label reaches the hosts with the label and no other.
TEST_F(FleetdTest, LabelHuntReachesOnlyTheLabelledHosts)
{
    CFleetHost& web1 = AddHost("w1", "web,eu");
    CFleetHost& web2 = AddHost("w2", "web");
    CFleetHost& db1 = AddHost("d1", "db");
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    StartHosts({&web1, &web2, &db1});
    _stCommandEnvelope env;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("label:web", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 2; }));
    const _stHuntCounts counts = Status(env.strNonce);
    EXPECT_EQ(2u, counts.nTargeted);
    const std::map<std::string, int> mapWeb{{"w1", 1}, {"w2", 1}};
    EXPECT_EQ(mapWeb, AnswersByMachine(env.strNonce));
    for (CFleetHost* pHost : {&web1, &web2, &db1}) {
        pHost->Stop();
    }
    EXPECT_EQ(1, Ran(web1, env.strNonce));
    EXPECT_EQ(1, Ran(web2, env.strNonce));
    EXPECT_EQ(0, CountText(db1.SandboxPath() + "/state/audit.log", env.strNonce));
}

// Answers the pinned key did not sign are counted for their machine and never stored; with
// trust_on_first_use the service pins a new machine's key itself, and only then stores.
TEST_F(FleetdTest, AnswerNotSignedByThePinnedKeyIsCountedNotStored)
{
    CFleetHost& pinned = AddHost("p1");
    CFleetHost& unpinned = AddHost("u1", std::string(), false);
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    StartHosts({&pinned, &unpinned});
    // One signed by a key that is not p1's, on p1's topic.
    _stAnswerEnvelope forged;
    forged.strMachine = "p1";
    forged.strType = "T_MSG_CHECK_RSP";
    forged.nTs = talvexhost::UnixMillis();
    forged.strBody = "{\"check_ret\":1}";
    std::string strJson;
    std::string strWhy;
    ASSERT_TRUE(talvexhost::SignAnswer(m_stranger, forged, strJson, strWhy)) << strWhy;
    ASSERT_TRUE(m_wire.Publish("talvex/p1/out/T_MSG_CHECK_RSP", strJson));
    ASSERT_TRUE(m_wire.Publish("talvex/p1/out/T_MSG_CHECK_RSP", "not an envelope"));
    _stCommandEnvelope env;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 1; }));
    std::map<std::string, uint64_t> mapUnverified;
    for (int i = 0; i < 100; ++i) {
        std::vector<_stMachineRow> vecMachines;
        ASSERT_TRUE(Db()->Machines(vecMachines, strWhy)) << strWhy;
        for (const _stMachineRow& machine : vecMachines) {
            mapUnverified[machine.strId] = machine.nUnverified;
        }
        if (mapUnverified["p1"] == 2) {
            break;
        }
        usleep(100000);
    }
    EXPECT_EQ(2u, mapUnverified["p1"]);
    // u1's presence does not verify without a key pinned: no row, and no hunt for it.
    EXPECT_EQ(0u, mapUnverified.count("u1"));
    const std::map<std::string, int> mapPinned{{"p1", 1}};
    EXPECT_EQ(mapPinned, AnswersByMachine(env.strNonce));
    std::vector<_stAnswerRow> vecDirect;
    ASSERT_TRUE(Db()->AnswersOf("", vecDirect, strWhy)) << strWhy;
    EXPECT_TRUE(vecDirect.empty());

    // Trust on first use: the service pins u1's key from the broker and relays the hunt again
    // at u1's next connection.
    m_pFleetd->Stop();
    WriteSettings("trust_on_first_use = true\n");
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    ASSERT_TRUE(WaitForText(m_pFleetd->ErrPath(), "pinned the key of machine u1 on first use", 10000));
    EXPECT_NE(std::string::npos, testutil::ReadFile(m_tmp.Sub("known_machines")).find("u1 "));
    unpinned.Stop();
    ASSERT_TRUE(unpinned.Start()) << testutil::ReadFile(unpinned.ErrPath());
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 2; }))
        << testutil::ReadFile(m_pFleetd->ErrPath());
}

// A presence that is not the machine's (unsigned, or signed by another machine's key) is
// counted and changes nothing: a forged "online" of a machine that is away gets it no hunt,
// and a forged "offline" of one that is online leaves it online.
TEST_F(FleetdTest, PresenceNotSignedByThePinnedKeyIsCountedNotStoredAndRelaysNothing)
{
    CFleetHost& online = AddHost("p1");
    CFleetHost& away = AddHost("q1");
    testutil::WriteFile(m_tmp.Sub("known_machines"),
                        testutil::ReadFile(m_tmp.Sub("known_machines")) + "s1 " + m_stranger.PublicBase64() + "\n");
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    StartHosts({&online, &away});
    away.Stop();
    _stCommandEnvelope env;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 1; }));
    CCollector inboxes;
    ASSERT_TRUE(inboxes.Start(m_pBroker->Port(), "test-inboxes", {"talvex/q1/in/#"}));

    const int64_t nNow = talvexhost::UnixMillis();
    CEd25519Key noKey;  // no private key: PresencePayload writes it unsigned
    for (const std::string& strId : {std::string("q1"), std::string("p1")}) {
        talvexhost::_stPresenceRecord rec;
        rec.strMachine = strId;
        rec.nTs = nNow;
        rec.strState = strId == "q1" ? "online" : "offline";
        rec.nSinceMs = nNow;
        rec.strVersion = "9.9.9";
        for (const CEd25519Key* pKey : {&noKey, &m_stranger}) {
            ASSERT_TRUE(m_wire.Publish("talvex/" + strId + "/status", talvexhost::PresencePayload(rec, *pKey)));
        }
    }
    std::map<std::string, _stMachineRow> mapRows;
    std::string strWhy;
    for (int i = 0; i < 100 && !(mapRows["q1"].nUnverified == 2 && mapRows["p1"].nUnverified == 2); ++i) {
        usleep(100000);
        std::vector<_stMachineRow> vecMachines;
        ASSERT_TRUE(Db()->Machines(vecMachines, strWhy)) << strWhy;
        for (const _stMachineRow& machine : vecMachines) {
            mapRows[machine.strId] = machine;
        }
    }
    EXPECT_EQ(2u, mapRows["q1"].nUnverified);
    EXPECT_EQ(2u, mapRows["p1"].nUnverified);
    EXPECT_FALSE(mapRows["q1"].bOnline);
    EXPECT_TRUE(mapRows["p1"].bOnline);
    EXPECT_NE("9.9.9", mapRows["p1"].strVersion);
    EXPECT_EQ(0u, mapRows["s1"].nUnverified);
    // What a relay would have published is at the broker well before the count is read.
    usleep(300000);
    EXPECT_TRUE(inboxes.Received().empty());
    const _stHuntCounts counts = Status(env.strNonce);
    EXPECT_EQ(0u, counts.nDelivered);
    EXPECT_EQ(1u, counts.nOnline);
}

// The service records when its view of the fleet was current, from its own ticks only: one
// published by anyone else on its topic, however new its time, moves nothing.
TEST_F(FleetdTest, ATickTheServiceDidNotSendMovesNotItsCurrentTime)
{
    ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
    const int64_t nForged = talvexhost::UnixMillis() + 24 * 60 * kMinuteMs;
    ASSERT_TRUE(m_wire.Publish("talvex/fleetd/current/talvex-fleetd", std::to_string(nForged) + " " + talvexhost::NewNonce()));
    // The service's word on a hunt sent after it: the forged tick was handled before.
    _stCommandEnvelope env;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
    std::vector<talvexfleetd::_stServiceRow> vecRows;
    std::string strWhy;
    for (int i = 0; i < 300 && vecRows.empty(); ++i) {
        ASSERT_TRUE(Db()->Services(vecRows, strWhy)) << strWhy;
        usleep(vecRows.empty() ? 50000 : 0);
    }
    ASSERT_EQ(1u, vecRows.size());
    EXPECT_EQ("talvex-fleetd", vecRows[0].strId);
    EXPECT_LT(vecRows[0].nCurrentMs, nForged);
    EXPECT_GT(vecRows[0].nCurrentMs, talvexhost::UnixMillis() - 10 * kMinuteMs);
}

// The database's disk full, or its files made unwritable (immutable: root ignores modes),
// mid-hunt: the service says so, leaves the answers with the broker, and stores each once when
// it can again.
TEST_F(FleetdTest, DatabaseItCannotWriteKeepsAnswersAtTheBrokerUntilItCan)
{
    const struct {
        const char* pszName;
        bool bSmallDisk;
        const char* pszBreak;  // run in the database's directory
        const char* pszMend;
    } kCases[] = {
        {"full", true, "dd if=/dev/zero of=filler bs=64k 2>/dev/null", "rm filler"},
        {"immutable", false, "chattr +i fleet.db fleet.db-wal", "chattr -i fleet.db fleet.db-wal"},
    };
    if (geteuid() != 0) {
        GTEST_SKIP() << "a small tmpfs and immutable files need root";
    }
    for (const auto& tc : kCases) {
        SCOPED_TRACE(tc.pszName);
        const std::string strDir = m_tmp.Sub(std::string("db-") + tc.pszName);
        ASSERT_EQ(0, mkdir(strDir.c_str(), 0700));
        if (tc.bSmallDisk) {
            ASSERT_EQ(0, testutil::Shell("mount -t tmpfs -o size=4m,mode=0700 tmpfs '" + strDir + "'"));
        }
        struct CMend {
            std::string strCommand;
            ~CMend() { testutil::Shell(strCommand); }
        } mend{"(cd '" + strDir + "' && " + tc.pszMend + ") 2>/dev/null; " +
               (tc.bSmallDisk ? "umount '" + strDir + "'" : std::string("true"))};
        if (!tc.bSmallDisk &&
            testutil::Shell("cd '" + strDir + "' && exec 3>>probe && chattr +i probe 2>/dev/null && "
                            "! (echo x >&3) 2>/dev/null; r=$?; chattr -i probe; exit $r") != 0) {
            // A tmpfs /tmp (a private namespace) does not refuse writes to open immutable files.
            std::cout << "not run: " << strDir << " takes no immutable files\n";
            continue;
        }
        m_strDb = strDir + "/fleet.db";
        WriteSettings(std::string());
        ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath());
        std::vector<CFleetHost*> vecHosts;
        for (int i = 0; i < 4; ++i) {
            vecHosts.push_back(&AddHost(std::string(tc.pszName) + std::to_string(i)));
        }
        StartHosts({vecHosts[0], vecHosts[1]});
        _stCommandEnvelope env;
        ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
        ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 2; }));
        const int nSaid = CountText(m_pFleetd->ErrPath(), "cannot store in the database");
        ASSERT_EQ(0, testutil::Shell("cd '" + strDir + "' && " + tc.pszBreak + (tc.bSmallDisk ? "; true" : "")));
        StartHosts({vecHosts[2], vecHosts[3]});
        ASSERT_TRUE(WaitForText(m_pFleetd->ErrPath(), "cannot store in the database", 20000, nSaid + 1))
            << testutil::ReadFile(m_pFleetd->ErrPath());
        EXPECT_LE(Status(env.strNonce).nAnswered, 2u);
        const int nBack = CountText(m_pFleetd->ErrPath(), "the database takes writes again");
        ASSERT_EQ(0, testutil::Shell("cd '" + strDir + "' && " + tc.pszMend));
        ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 4; }, 60000))
            << testutil::ReadFile(m_pFleetd->ErrPath());
        EXPECT_EQ(nBack + 1, CountText(m_pFleetd->ErrPath(), "the database takes writes again"));
        for (const auto& answers : AnswersByMachine(env.strNonce)) {
            EXPECT_EQ(1, answers.second) << answers.first;
        }
        m_pFleetd->Stop();
        for (CFleetHost* pHost : vecHosts) {
            pHost->Stop();
        }
    }
}

// Two services on one PostgreSQL database read the answers through one shared subscription
// and store each once; the server stopped mid-hunt, they say so, leave the answers with the
// broker and store them once it is back.
TEST_F(FleetdTest, TwoServicesOnOnePostgresqlStoreEachAnswerOnce)
{
    if (!testutil::CPgServer::Missing().empty()) {
        GTEST_SKIP() << testutil::CPgServer::Missing();
    }
    testutil::CPgServer pg;
    std::string strWhy;
    ASSERT_TRUE(pg.Start(strWhy)) << strWhy;
    ASSERT_TRUE(pg.CreateDatabase("fleet", strWhy)) << strWhy;
    m_strDb = pg.Url("fleet");
    m_strDbPassword = pg.Password();
    std::vector<std::unique_ptr<CFleetd>> vecServices;
    for (const char* pszName : {"one", "two"}) {
        ASSERT_EQ(0, mkdir(m_tmp.Sub(pszName).c_str(), 0700));
        const std::string strIni = m_tmp.Sub(pszName) + "/fleetd.ini";
        WriteSettings("db_password = " + pg.Password() + "\nclient_id = fleetd-" + pszName + "\n", strIni);
        vecServices.emplace_back(new CFleetd(m_tmp.Sub(pszName), strIni));
        ASSERT_TRUE(vecServices.back()->Start()) << testutil::ReadFile(vecServices.back()->ErrPath());
    }
    std::vector<CFleetHost*> vecHosts;
    for (int i = 0; i < 8; ++i) {
        vecHosts.push_back(&AddHost("g" + std::to_string(i)));
    }
    StartHosts({vecHosts.begin(), vecHosts.begin() + 4});
    _stCommandEnvelope env;
    ASSERT_NE(std::string::npos, StartHunt(Hunt("all", 10 * kMinuteMs, env), env.strNonce).find("\"accepted\""));
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 4; }));

    ASSERT_TRUE(pg.Stop(strWhy)) << strWhy;
    StartHosts({vecHosts.begin() + 4, vecHosts.end()});
    bool bSaid = false;
    for (int i = 0; i < 200 && !bSaid; ++i) {
        for (const auto& pService : vecServices) {
            bSaid = bSaid || CountText(pService->ErrPath(), "cannot store in the database") > 0;
        }
        usleep(100000);
    }
    EXPECT_TRUE(bSaid) << testutil::ReadFile(vecServices[0]->ErrPath()) << testutil::ReadFile(vecServices[1]->ErrPath());
    ASSERT_TRUE(pg.Start(strWhy)) << strWhy;
    ASSERT_TRUE(WaitStatus(env.strNonce, [](const _stHuntCounts& c) { return c.nAnswered == 8; }, 60000))
        << testutil::ReadFile(vecServices[0]->ErrPath()) << testutil::ReadFile(vecServices[1]->ErrPath());
    const std::map<std::string, int> mapAnswers = AnswersByMachine(env.strNonce);
    EXPECT_EQ(8u, mapAnswers.size());
    for (const auto& answers : mapAnswers) {
        EXPECT_EQ(1, answers.second) << answers.first;
    }
    for (CFleetHost* pHost : vecHosts) {
        pHost->Stop();
        EXPECT_EQ(1, Ran(*pHost, env.strNonce)) << pHost->Id();
    }
}

// The settings the service refuses to start with, each with its reason.
TEST(FleetdSettingsTest, RefusesSettingsItCannotUse)
{
    CTempDir tmp;
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("operators.ini"), ""));
    const std::string strBase = "mqtt_url = mqtt://127.0.0.1:1\ndb = " + tmp.Sub("fleet.db") +
                                "\noperators = " + tmp.Sub("operators.ini") + "\nknown_machines = " +
                                tmp.Sub("known") + "\n";
    const struct {
        const char* pszName;
        std::string strText;
        int nMode;
        const char* pszError;
    } kCases[] = {
        {"unknown key", strBase + "mqtt_uri = x\n", 0600, "unknown key \"mqtt_uri\""},
        {"no broker", "db = x\n", 0600, "mqtt_url is required"},
        {"login in the URL", "mqtt_url = mqtt://u:p@127.0.0.1\n", 0600, "may not hold a login"},
        {"bad switch", strBase + "trust_on_first_use = yes\n", 0600, "trust_on_first_use is true or false"},
        {"readers", strBase + "readers = 0\n", 0600, "readers takes a whole number from 1 to 256"},
        {"password readable by others", strBase + "db_password = pw-x7q\n", 0644, "hold a password"},
        {"writable by others", strBase, 0666, "writable by group or others"},
        {"empty operators", strBase, 0600, "operators refused"},
    };
    for (const auto& tc : kCases) {
        ASSERT_TRUE(testutil::WriteFile(tmp.Sub("fleetd.ini"), tc.strText, tc.nMode)) << tc.pszName;
        chmod(tmp.Sub("fleetd.ini").c_str(), tc.nMode);
        const std::string strOut = testutil::ShellOutput(testutil::BuildDir() + "/talvex-fleetd --settings " +
                                                         tmp.Sub("fleetd.ini") + " --check-config 2>&1; echo rc=$?");
        EXPECT_NE(std::string::npos, strOut.find(tc.pszError)) << tc.pszName << ": " << strOut;
        EXPECT_NE(std::string::npos, strOut.find("rc=2")) << tc.pszName << ": " << strOut;
        EXPECT_EQ(std::string::npos, strOut.find("pw-x7q")) << tc.pszName << ": " << strOut;
    }
}

}  // namespace
