// The fleet on brokers nobody here wrote: signed checks from talvex-ctl to real talvex-host
// processes through Mosquitto configured by the file the package ships (hosts on its plain
// listener, the controller over TLS), through a three-node RabbitMQ cluster with its MQTT
// plugin, and through a three-node NATS cluster with JetStream and its MQTT listener. Each
// broker starts once for the whole program, as booting RabbitMQ takes seconds per node; every
// case has hosts of its own ids. Without a clustered broker its cases are skipped, or fail when
// TALVEX_REQUIRE_BROKERS=1 (CI) says it must be there.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"
#include "hostagent/testsupport/BrokerUtil.h"

namespace {

using brokerutil::CNatsCluster;
using brokerutil::CRabbitCluster;
using brokerutil::IMqttCluster;
using brokerutil::CShippedMosquitto;
using brokerutil::PasswordOf;
using testutil::CTempDir;
using testutil::ExitedWith;
using testutil::Lines;

// Every login the shipped Mosquitto's password file holds: the operator and each case's hosts.
const std::vector<std::string> kLogins = {"alice", "fan-1", "fan-2", "fan-3", "adr-1", "adr-2", "adr-3",
                                          "rst-1", "rst-2", "rst-3", "hst-1", "prs-1", "prs-2"};

// The brokers, started before the first case and stopped after the last.
class CBrokers : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_pBrokers = this;
        m_pMosquitto.reset(new CShippedMosquitto(m_tmp.Sub("mosquitto")));
        std::string strWhy;
        testutil::Shell("mkdir -p '" + m_tmp.Sub("mosquitto") + "' '" + m_tmp.Sub("rabbit") + "' '" + m_tmp.Sub("nats") + "'");
        ASSERT_TRUE(m_pMosquitto->Start(kLogins, strWhy)) << strWhy;
        if (brokerutil::NatsInstalled(m_strNatsMissing)) {
            m_pNats.reset(new CNatsCluster(m_tmp.Sub("nats"), 3));
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(m_pNats->Start(strWhy)) << strWhy;
            printf("the NATS cluster of 3 nodes was up after %lld ms\n", MsSince(start));
        }
        if (!brokerutil::RabbitInstalled(m_strRabbitMissing)) {
            return;
        }
        m_pRabbit.reset(new CRabbitCluster(m_tmp.Sub("rabbit"), 3));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_pRabbit->Start(strWhy)) << strWhy;
        // What docs/brokers.md gives: the queue limit for absent hosts, and every session's
        // queue mirrored on each node, so that a client whose node goes away finds it on the
        // next.
        const struct {
            const char* pszName;
            const char* pszPattern;
            const char* pszDefinition;
        } kPolicies[] = {
            {"talvex-hosts", "^mqtt-subscription-(?!talvex-ctl-)",
             "{\"max-length\": 10000, \"overflow\": \"drop-head\", \"ha-mode\": \"all\", \"ha-sync-mode\": "
             "\"automatic\", \"ha-promote-on-shutdown\": \"always\"}"},
            {"talvex-ctl", "^mqtt-subscription-talvex-ctl-",
             "{\"ha-mode\": \"all\", \"ha-sync-mode\": \"automatic\", \"ha-promote-on-shutdown\": \"always\"}"},
        };
        for (const auto& policy : kPolicies) {
            std::string strOut;
            ASSERT_EQ(0, m_pRabbit->Ctl(0, {"set_policy", "--apply-to", "queues", policy.pszName, policy.pszPattern,
                                            policy.pszDefinition},
                                        strOut))
                << strOut;
        }
        printf("the RabbitMQ cluster of 3 nodes was up after %lld ms\n", MsSince(start));
    }

    void TearDown() override
    {
        m_pNats.reset();
        m_pRabbit.reset();
        m_pMosquitto.reset();
    }

    // The cluster "rabbitmq" or "nats", or null with the reason it is missing, for the case to
    // skip; in CI, where it must be there, the case fails too.
    static IMqttCluster* Cluster(const std::string& strName, std::string& strWhy)
    {
        const bool bRabbit = strName == "rabbitmq";
        IMqttCluster* pCluster = bRabbit ? static_cast<IMqttCluster*>(s_pBrokers->m_pRabbit.get()) : s_pBrokers->m_pNats.get();
        strWhy = bRabbit ? s_pBrokers->m_strRabbitMissing : s_pBrokers->m_strNatsMissing;
        const char* pszRequired = std::getenv("TALVEX_REQUIRE_BROKERS");
        if (!pCluster && pszRequired && std::string(pszRequired) == "1") {
            ADD_FAILURE() << strWhy << " (required by TALVEX_REQUIRE_BROKERS=1)";
        }
        return pCluster;
    }
    static CRabbitCluster* Rabbit(std::string& strWhy) { return Cluster("rabbitmq", strWhy) ? s_pBrokers->m_pRabbit.get() : nullptr; }
    static CShippedMosquitto& Mosquitto() { return *s_pBrokers->m_pMosquitto; }
    static const CTempDir& Tmp() { return s_pBrokers->m_tmp; }

private:
    static long long MsSince(std::chrono::steady_clock::time_point start)
    {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }

    static CBrokers* s_pBrokers;
    CTempDir m_tmp;
    std::unique_ptr<CShippedMosquitto> m_pMosquitto;
    std::unique_ptr<CRabbitCluster> m_pRabbit;
    std::unique_ptr<CNatsCluster> m_pNats;
    std::string m_strRabbitMissing;
    std::string m_strNatsMissing;
};
CBrokers* CBrokers::s_pBrokers = nullptr;
[[maybe_unused]] const ::testing::Environment* const kBrokers = ::testing::AddGlobalTestEnvironment(new CBrokers);

// Hosts with pinned machine keys and an operator "alice" whom they allow to inspect, on one
// broker; talvex-ctl as alice.
class CFleet {
public:
    // `bLogins`: the broker wants the hosts' and alice's logins (the shipped Mosquitto).
    CFleet(const std::string& strCtlUrl, bool bLogins, const std::string& strCaFile = std::string())
        : m_strCtlUrl(strCtlUrl), m_bLogins(bLogins)
    {
        std::string strWhy;
        EXPECT_TRUE(talvexhost::GenerateKeyPair(m_tmp.Sub("alice.key"), m_tmp.Sub("alice.pub"), strWhy)) << strWhy;
        testutil::WriteFile(m_tmp.Sub("operators.ini"), "[alice]\nkey = " + m_tmp.Sub("alice.pub") + "\nallow = inspect\n");
        std::string strCtl = "operator_key = " + m_tmp.Sub("alice.key") + "\n" + Login("alice");
        if (!strCaFile.empty()) {
            strCtl += "mqtt_ca_file = " + strCaFile + "\n";
        }
        testutil::WriteFile(m_tmp.Sub("alice.ini"), strCtl, 0600);
    }

    // Starts host `strId` on the broker at `strUrl`, its machine key pinned first.
    bool AddHost(const std::string& strId, const std::string& strUrl)
    {
        m_hosts[strId].reset(new fleetutil::CFleetHost(m_tmp.Path(), strId, strUrl,
                                                       "operators = " + m_tmp.Sub("operators.ini") + "\n" + Login(strId)));
        fleetutil::CFleetHost& host = *m_hosts[strId];
        const std::string strKey = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings '" +
                                                         host.SettingsPath() + "' --sandbox '" + host.SandboxPath() + "'");
        m_strKnown += strId + " " + strKey;
        testutil::WriteFile(m_tmp.Sub("known"), m_strKnown);
        const bool bStarted = host.Start(60000);
        EXPECT_TRUE(bStarted) << testutil::ReadFile(host.ErrPath());
        return bStarted;
    }

    // Starts `talvex-ctl --to TO --wait WAIT check exist /etc/hosts` as alice, its output in
    // NAME.out and NAME.err.
    bool StartCheck(fleetutil::CChild& ctl, const std::string& strTo, const std::string& strWait,
                    const std::string& strName)
    {
        return ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", m_strCtlUrl, "--settings",
                          m_tmp.Sub("alice.ini"), "--known-machines", m_tmp.Sub("known"), "--to", strTo, "--wait",
                          strWait, "check", "exist", "/etc/hosts"},
                         m_tmp.Sub(strName + ".out"), m_tmp.Sub(strName + ".err"));
    }

    // How many answers run NAME printed from each machine, each checked to be the answer.
    std::map<std::string, int> Answers(const std::string& strName)
    {
        std::map<std::string, int> answers;
        for (const std::string& strLine : Lines(testutil::ReadFile(m_tmp.Sub(strName + ".out")))) {
            const size_t nAt = strLine.find("\"machine\": \"");
            EXPECT_NE(std::string::npos, strLine.find("\"type\": \"T_MSG_CHECK_RSP\"")) << strLine;
            EXPECT_NE(std::string::npos, strLine.find("/etc/hosts    size:")) << strLine;
            if (nAt != std::string::npos) {
                ++answers[strLine.substr(nAt + 12, strLine.find('"', nAt + 12) - nAt - 12)];
            }
        }
        return answers;
    }

    std::string Errors(const std::string& strName) { return testutil::ReadFile(m_tmp.Sub(strName + ".err")); }

    // A check to `strTo` run to its end; its answers by machine in `answers`.
    int Check(const std::string& strTo, std::map<std::string, int>& answers, std::string& strErr)
    {
        const std::string strName = "check" + std::to_string(++m_nChecks);
        fleetutil::CChild ctl;
        const int nStatus = StartCheck(ctl, strTo, "10", strName) ? ctl.Wait(120000) : -1;
        answers = Answers(strName);
        strErr = Errors(strName);
        return nStatus;
    }

    fleetutil::CFleetHost& Host(const std::string& strId) { return *m_hosts.at(strId); }

    // Stops every host still running, all at once; how many commands each ran, from its audit
    // trail.
    std::map<std::string, int> StopAndCountRuns()
    {
        std::map<std::string, int> runs;
        for (auto& entry : m_hosts) {
            if (entry.second->Pid() > 0) {
                kill(entry.second->Pid(), SIGTERM);
            }
        }
        for (auto& entry : m_hosts) {
            if (entry.second->Pid() > 0) {
                EXPECT_TRUE(ExitedWith(entry.second->Wait(15000), 0)) << entry.first;
            }
            runs[entry.first] = testutil::Occurrences(
                testutil::ReadFile(entry.second->SandboxPath() + "/state/audit.log"), "\"decision\": \"ran\"");
        }
        return runs;
    }

private:
    std::string Login(const std::string& strUser) const
    {
        return m_bLogins ? "mqtt_username = " + strUser + "\nmqtt_password = " + PasswordOf(strUser) + "\n"
                         : std::string();
    }

    CTempDir m_tmp;
    std::string m_strCtlUrl;
    bool m_bLogins;
    std::string m_strKnown;
    int m_nChecks = 0;
    std::map<std::string, std::unique_ptr<fleetutil::CFleetHost>> m_hosts;
};

// Each case on each broker: the shipped Mosquitto, and the three-node RabbitMQ and NATS
// clusters, where every client is given every node, its own first.
class BrokerFleetTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (GetParam() != "mosquitto") {
            std::string strWhy;
            m_pCluster = CBrokers::Cluster(GetParam(), strWhy);
            if (!m_pCluster) {
                GTEST_SKIP() << strWhy;
            }
        }
        m_pFleet = NewFleet();
    }

    // Hosts and alice on this case's broker; on Mosquitto alice comes over TLS, with a login.
    std::unique_ptr<CFleet> NewFleet() const
    {
        return std::unique_ptr<CFleet>(m_pCluster ? new CFleet(NodesFrom(0), false)
                                                  : new CFleet(CBrokers::Mosquitto().TlsUrl(), true,
                                                               CBrokers::Mosquitto().CaFile()));
    }

    // The URLs a client takes: every node, `nFirst` first; Mosquitto's plain listener.
    std::string NodesFrom(int nFirst) const
    {
        if (!m_pCluster) {
            return CBrokers::Mosquitto().Url();
        }
        std::string strUrls;
        for (int i = 0; i < m_pCluster->Nodes(); ++i) {
            strUrls += (i == 0 ? "" : ",") + m_pCluster->Url((nFirst + i) % m_pCluster->Nodes());
        }
        return strUrls;
    }

    // A client of node `nNode` (the broker on Mosquitto, logged in as alice).
    bool StartCollector(fleetutil::CCollector& collector, int nNode, const std::string& strClientId,
                        const std::string& strTopic)
    {
        hostagent::_stHostSettings login;
        if (!m_pCluster) {
            login.strMqttUsername = "alice";
            login.strMqttPassword = PasswordOf("alice");
        }
        return collector.Start(m_pCluster ? m_pCluster->Port(nNode) : CBrokers::Mosquitto().Port(), strClientId,
                               {strTopic}, login);
    }

    // The retained "talvex/ID/status" as a newcomer to node `nNode` reads it, parsed; no
    // object when nothing came within a few seconds.
    rapidjson::Document StatusOf(const std::string& strId, int nNode)
    {
        rapidjson::Document doc;
        fleetutil::CCollector reader;
        EXPECT_TRUE(StartCollector(reader, nNode, "status-reader-" + std::to_string(++m_nReaders),
                                   "talvex/" + strId + "/status"));
        if (reader.WaitCount(1, 5000)) {
            doc.Parse(reader.Received().back().strPayload.c_str());
        }
        return doc;
    }

    IMqttCluster* m_pCluster = nullptr;
    int m_nReaders = 0;
    std::unique_ptr<CFleet> m_pFleet;
};

// The hosts spread over the nodes, the controller on the first.
TEST_P(BrokerFleetTest, ACheckToAllIsAnsweredAndRunOnceByEachHost)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_pFleet->AddHost("fan-" + std::to_string(i + 1), NodesFrom(i)));
    }
    std::map<std::string, int> answers;
    std::string strErr;
    EXPECT_TRUE(ExitedWith(m_pFleet->Check("all", answers, strErr), 0)) << strErr;
    const std::map<std::string, int> kOnce = {{"fan-1", 1}, {"fan-2", 1}, {"fan-3", 1}};
    EXPECT_EQ(kOnce, answers) << strErr;
    EXPECT_EQ(std::string::npos, strErr.find("failed verification")) << strErr;
    EXPECT_EQ(kOnce, m_pFleet->StopAndCountRuns());
}

TEST_P(BrokerFleetTest, AnAddressedCheckReachesOnlyTheMachinesItNames)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_pFleet->AddHost("adr-" + std::to_string(i + 1), NodesFrom(i)));
    }
    const struct {
        const char* pszTo;
        std::map<std::string, int> answers;
    } kCases[] = {
        {"adr-2", {{"adr-2", 1}}},
        {"adr-1,adr-3", {{"adr-1", 1}, {"adr-3", 1}}},
    };
    for (const auto& tc : kCases) {
        std::map<std::string, int> answers;
        std::string strErr;
        EXPECT_TRUE(ExitedWith(m_pFleet->Check(tc.pszTo, answers, strErr), 0)) << tc.pszTo << ": " << strErr;
        EXPECT_EQ(tc.answers, answers) << tc.pszTo << ": " << strErr;
    }
    // Each ran what was sent to it and nothing sent to the others.
    const std::map<std::string, int> kRuns = {{"adr-1", 1}, {"adr-2", 1}, {"adr-3", 1}};
    EXPECT_EQ(kRuns, m_pFleet->StopAndCountRuns());
}

// A node goes away in the middle of a batch of addressed checks: two are answered by two of
// the three hosts and wait for the third, which is stopped, when the node goes; the third host
// comes back and one more check goes out while the node is away. On a cluster the node stops
// and the clients on it move to the next with their sessions, the hosts (all on the second
// node) in one row and the controller (on the first) in the other, and the batch completes
// while the node is still down. Mosquitto, the only node, is killed as in a crash and comes
// back. talvex-ctl sends again what is unanswered, prints each answer once, and the hosts run
// none twice.
TEST_P(BrokerFleetTest, ANodeGoneInTheMiddleOfABatchLosesNoCheckAndRunsNoneTwice)
{
    struct _stRow {
        const char* pszWhose;
        int nNode;
        const char* pszPrefix;
    };
    const std::vector<_stRow> vecRows = m_pCluster ? std::vector<_stRow>{{"the hosts' node", 1, "nh"},
                                                                         {"the controller's node", 0, "nc"}}
                                                   : std::vector<_stRow>{{"the broker", 0, "rst"}};
    for (const _stRow& row : vecRows) {
        SCOPED_TRACE(row.pszWhose);
        std::unique_ptr<CFleet> pFleet = NewFleet();
        std::string strTo;
        std::map<std::string, int> kEach;
        for (int i = 0; i < 3; ++i) {
            const std::string strId = std::string(row.pszPrefix) + "-" + std::to_string(i + 1);
            ASSERT_TRUE(pFleet->AddHost(strId, NodesFrom(1)));
            strTo += (i == 0 ? "" : ",") + strId;
            kEach[strId] = 1;
        }
        const std::string strLast = std::string(row.pszPrefix) + "-3";
        std::map<std::string, int> answers;
        std::string strErr;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(ExitedWith(pFleet->Check(strTo, answers, strErr), 0)) << strErr;
            ASSERT_EQ(kEach, answers) << strErr;
        }
        ASSERT_TRUE(ExitedWith(pFleet->Host(strLast).Stop(), 0));
        const int kLate = 3;
        fleetutil::CChild late[kLate];
        for (int i = 0; i < kLate - 1; ++i) {
            const std::string strName = "late" + std::to_string(i);
            ASSERT_TRUE(pFleet->StartCheck(late[i], strTo, "90", strName));
            ASSERT_TRUE(testutil::WaitUntil([&] { return pFleet->Answers(strName).size() == 2; }, 30000))
                << pFleet->Errors(strName);
        }
        if (m_pCluster) {
            ASSERT_TRUE(m_pCluster->StopNode(row.nNode));
        } else {
            ASSERT_TRUE(CBrokers::Mosquitto().Kill());
            ASSERT_TRUE(CBrokers::Mosquitto().Restart()) << testutil::ReadFile(CBrokers::Mosquitto().LogPath());
        }
        ASSERT_TRUE(pFleet->Host(strLast).Start(60000)) << testutil::ReadFile(pFleet->Host(strLast).ErrPath());
        ASSERT_TRUE(pFleet->StartCheck(late[kLate - 1], strTo, "90", "late" + std::to_string(kLate - 1)));
        for (int i = 0; i < kLate; ++i) {
            const std::string strName = "late" + std::to_string(i);
            EXPECT_TRUE(ExitedWith(late[i].Wait(150000), 0)) << pFleet->Errors(strName);
            EXPECT_EQ(kEach, pFleet->Answers(strName)) << pFleet->Errors(strName);
        }
        if (m_pCluster) {
            std::string strWhy;
            ASSERT_TRUE(m_pCluster->StartNode(row.nNode, strWhy)) << strWhy;
        }
        std::map<std::string, int> kRuns;
        for (const auto& entry : kEach) {
            kRuns[entry.first] = 2 + kLate;
        }
        EXPECT_EQ(kRuns, pFleet->StopAndCountRuns());
    }
}

// A host restarts: the check sent while it was away waits in its session and is run once it
// is back, and the next is answered as before.
TEST_P(BrokerFleetTest, AHostRestartedTakesWhatWasSentWhileItWasAway)
{
    ASSERT_TRUE(m_pFleet->AddHost("hst-1", NodesFrom(1)));
    // Seen on the broker before the host is back; Mosquitto's ACL lets none but the host read
    // its commands, so there it may come from the session or be sent again.
    fleetutil::CCollector wire;
    if (m_pCluster) {
        ASSERT_TRUE(StartCollector(wire, 2, "hst-wire", "talvex/hst-1/in/+"));
    }
    ASSERT_TRUE(ExitedWith(m_pFleet->Host("hst-1").Stop(), 0));
    fleetutil::CChild away;
    ASSERT_TRUE(m_pFleet->StartCheck(away, "hst-1", "60", "away"));
    if (m_pCluster) {
        ASSERT_TRUE(wire.WaitCount(1, 30000)) << m_pFleet->Errors("away");
    }
    ASSERT_TRUE(m_pFleet->Host("hst-1").Start(60000)) << testutil::ReadFile(m_pFleet->Host("hst-1").ErrPath());
    EXPECT_TRUE(ExitedWith(away.Wait(90000), 0)) << m_pFleet->Errors("away");
    const std::map<std::string, int> kOnce = {{"hst-1", 1}};
    EXPECT_EQ(kOnce, m_pFleet->Answers("away")) << m_pFleet->Errors("away");
    std::map<std::string, int> answers;
    std::string strErr;
    EXPECT_TRUE(ExitedWith(m_pFleet->Check("hst-1", answers, strErr), 0)) << strErr;
    EXPECT_EQ(kOnce, answers) << strErr;
    EXPECT_EQ((std::map<std::string, int>{{"hst-1", 2}}), m_pFleet->StopAndCountRuns());
}

// Presence as the broker keeps it: online while a host is up, with when, its version and its
// key's fingerprint; offline after a stop, and by the will after a kill. Read from another
// node than the hosts' where the cluster keeps retained messages cluster-wide (NATS), and from
// theirs where it keeps them per node (RabbitMQ).
TEST_P(BrokerFleetTest, EachHostIsOnlineWhileUpAndOfflineOnceStoppedOrKilled)
{
    for (const char* pszId : {"prs-1", "prs-2"}) {
        ASSERT_TRUE(m_pFleet->AddHost(pszId, NodesFrom(1)));
    }
    const int nNode = GetParam() == "rabbitmq" ? 1 : 2;
    for (const char* pszId : {"prs-1", "prs-2"}) {
        const rapidjson::Document online = StatusOf(pszId, nNode);
        ASSERT_TRUE(online.IsObject()) << pszId;
        EXPECT_STREQ("online", online["state"].GetString()) << pszId;
        EXPECT_TRUE(online["since"].IsInt64()) << pszId;
        EXPECT_STREQ(TALVEX_VERSION, online["version"].GetString()) << pszId;
        EXPECT_EQ(64u, std::string(online["fingerprint"].GetString()).size()) << pszId;
    }
    ASSERT_TRUE(ExitedWith(m_pFleet->Host("prs-1").Stop(), 0));
    kill(m_pFleet->Host("prs-2").Pid(), SIGKILL);
    ASSERT_NE(-1, m_pFleet->Host("prs-2").Wait(15000));
    const struct {
        const char* pszId;
        bool bSince;  // the host said it; the will has no time
    } kCases[] = {{"prs-1", true}, {"prs-2", false}};
    for (const auto& tc : kCases) {
        rapidjson::Document offline;
        ASSERT_TRUE(testutil::WaitUntil(
            [&] {
                offline = StatusOf(tc.pszId, nNode);
                return offline.IsObject() && std::string(offline["state"].GetString()) == "offline";
            },
            30000))
            << tc.pszId;
        EXPECT_EQ(tc.bSince, offline.HasMember("since")) << tc.pszId;
    }
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerFleetTest, ::testing::Values("mosquitto", "rabbitmq", "nats"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Two hosts on each node, the controller on the first: the cluster routes checks and answers
// between nodes.
TEST(RabbitClusterTest, HostsOnEveryNodeAnswerAControllerOnOne)
{
    std::string strWhy;
    CRabbitCluster* pRabbit = CBrokers::Rabbit(strWhy);
    if (!pRabbit) {
        GTEST_SKIP() << strWhy;
    }
    CFleet fleet(pRabbit->Url(0), false);
    std::map<std::string, int> kOnce;
    for (int i = 0; i < 6; ++i) {
        const std::string strId = "cl-" + std::to_string(i + 1);
        ASSERT_TRUE(fleet.AddHost(strId, pRabbit->Url(i % pRabbit->Nodes())));
        kOnce[strId] = 1;
    }
    std::map<std::string, int> answers;
    std::string strErr;
    EXPECT_TRUE(ExitedWith(fleet.Check("all", answers, strErr), 0)) << strErr;
    EXPECT_EQ(kOnce, answers) << strErr;
    // cl-3 and cl-6 are on the third node.
    EXPECT_TRUE(ExitedWith(fleet.Check("cl-3,cl-6", answers, strErr), 0)) << strErr;
    EXPECT_EQ((std::map<std::string, int>{{"cl-3", 1}, {"cl-6", 1}}), answers) << strErr;
    // Each host's session is a queue the documented policy bounds.
    std::string strQueues;
    ASSERT_EQ(0, pRabbit->Ctl(0, {"list_queues", "--quiet", "--no-table-headers", "name", "policy"}, strQueues))
        << strQueues;
    for (const auto& entry : kOnce) {
        EXPECT_NE(std::string::npos,
                  strQueues.find("mqtt-subscription-talvex-host-" + entry.first + "qos1\ttalvex-hosts\n"))
            << strQueues;
    }
    const std::map<std::string, int> kRuns = {{"cl-1", 1}, {"cl-2", 1}, {"cl-3", 2}, {"cl-4", 1}, {"cl-5", 1},
                                              {"cl-6", 2}};
    EXPECT_EQ(kRuns, fleet.StopAndCountRuns());
}

// RabbitMQ hands talvex-ctl no retained presence through talvex/+/status; the fleet service,
// subscribed before the hosts came, saw each presence as it was published, through whichever
// node. With its database named in ctl.ini, a check to all waits for the machines it has
// online, and names the one that is online there and does not answer.
TEST(RabbitClusterTest, ACheckToAllWaitsForTheMachinesTheFleetServiceHasOnline)
{
    std::string strWhy;
    CRabbitCluster* pRabbit = CBrokers::Rabbit(strWhy);
    if (!pRabbit) {
        GTEST_SKIP() << strWhy;
    }
    CTempDir tmp;
    ASSERT_TRUE(talvexhost::GenerateKeyPair(tmp.Sub("op.key"), tmp.Sub("op.pub"), strWhy)) << strWhy;
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("operators.ini"), "[op]\nkey = " + tmp.Sub("op.pub") + "\nallow = inspect\n"));
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("known"), "", 0600));
    ASSERT_EQ(0, mkdir(tmp.Sub("db").c_str(), 0700));
    const std::string strDb = tmp.Sub("db/fleet.db");
    // It pins each host's key as the host publishes it: no key is pinned before the hosts start.
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("fleetd.ini"),
                                    "mqtt_url = " + pRabbit->Url(0) + "\ndb = " + strDb + "\nknown_machines = " +
                                        tmp.Sub("known") + "\noperators = " + tmp.Sub("operators.ini") +
                                        "\ntrust_on_first_use = true\nreaders = 2\n",
                                    0600));
    fleetutil::CFleetd fleetd(tmp.Path(), tmp.Sub("fleetd.ini"));
    ASSERT_TRUE(fleetd.Start(60000)) << testutil::ReadFile(fleetd.ErrPath());
    CFleet fleet(pRabbit->Url(0), false);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(fleet.AddHost("rp-" + std::to_string(i), pRabbit->Url(i)));
    }
    std::unique_ptr<talvexfleetd::IFleetDb> pDb;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
            std::vector<talvexfleetd::_stMachineRow> vecMachines;
            std::vector<talvexfleetd::_stServiceRow> vecServices;
            size_t nOnline = 0;
            if ((pDb || talvexfleetd::OpenFleetDb(strDb, "", true, pDb, strWhy)) && pDb->Machines(vecMachines, strWhy) &&
                pDb->Services(vecServices, strWhy)) {
                for (const talvexfleetd::_stMachineRow& m : vecMachines) {
                    nOnline += m.bOnline ? 1 : 0;
                }
            }
            return nOnline == 2 && !vecServices.empty();
        },
        30000))
        << testutil::ReadFile(fleetd.ErrPath());

    const char* const pszHome = getenv("HOME");
    const std::string strHome = pszHome != nullptr ? pszHome : "";
    ASSERT_EQ(0, mkdir(tmp.Sub("home").c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.Sub("home/.config").c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.Sub("home/.config/talvex").c_str(), 0700));
    ASSERT_TRUE(testutil::WriteFile(tmp.Sub("home/.config/talvex/ctl.ini"), "fleetd_db = " + strDb + "\n", 0600));
    setenv("HOME", tmp.Sub("home").c_str(), 1);
    std::map<std::string, int> answers;
    std::string strErr;
    const int nAll = fleet.Check("all", answers, strErr);
    kill(fleet.Host("rp-2").Pid(), SIGSTOP);
    std::map<std::string, int> silentAnswers;
    std::string strSilentErr;
    const int nSilent = fleet.Check("all", silentAnswers, strSilentErr);
    kill(fleet.Host("rp-2").Pid(), SIGCONT);
    setenv("HOME", strHome.c_str(), 1);
    EXPECT_TRUE(ExitedWith(nAll, 0)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("2 of 2 online machines answered")) << strErr;
    EXPECT_EQ((std::map<std::string, int>{{"rp-1", 1}, {"rp-2", 1}}), answers) << strErr;
    EXPECT_TRUE(ExitedWith(nSilent, 1)) << strSilentErr;
    EXPECT_NE(std::string::npos, strSilentErr.find("1 of 2 online machines answered")) << strSilentErr;
    EXPECT_NE(std::string::npos, strSilentErr.find("no answer from rp-2")) << strSilentErr;
}

}  // namespace
