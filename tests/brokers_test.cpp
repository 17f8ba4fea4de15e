// The fleet on brokers nobody here wrote: signed checks from talvex-ctl to real talvex-host
// processes through Mosquitto configured by the file the package ships (hosts on its plain
// listener, the controller over TLS) and through a three-node RabbitMQ cluster with its MQTT
// plugin. Each broker starts once for the whole program, as booting RabbitMQ takes seconds per
// node; every case has hosts of its own ids. Without RabbitMQ its cases are skipped, or fail
// when TALVEX_REQUIRE_BROKERS=1 (CI) says it must be there.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"
#include "tests/BrokerUtil.h"

namespace {

using brokerutil::CRabbitCluster;
using brokerutil::CShippedMosquitto;
using brokerutil::PasswordOf;
using testutil::CTempDir;
using testutil::ExitedWith;
using testutil::Lines;

// Every login the shipped Mosquitto's password file holds: the operator and each case's hosts.
const std::vector<std::string> kLogins = {"alice", "fan-1", "fan-2", "fan-3", "adr-1", "adr-2",
                                          "adr-3", "rst-1", "rst-2", "rst-3", "prs-1", "prs-2"};

// The brokers, started before the first case and stopped after the last.
class CBrokers : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_pBrokers = this;
        m_pMosquitto.reset(new CShippedMosquitto(m_tmp.Sub("mosquitto")));
        std::string strWhy;
        testutil::Shell("mkdir -p '" + m_tmp.Sub("mosquitto") + "' '" + m_tmp.Sub("rabbit") + "'");
        ASSERT_TRUE(m_pMosquitto->Start(kLogins, strWhy)) << strWhy;
        if (!brokerutil::RabbitInstalled(m_strRabbitMissing)) {
            return;
        }
        m_pRabbit.reset(new CRabbitCluster(m_tmp.Sub("rabbit"), 3));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_pRabbit->Start(strWhy)) << strWhy;
        // The queue limit docs/brokers.md gives for absent hosts.
        std::string strOut;
        ASSERT_EQ(0, m_pRabbit->Ctl(0, {"set_policy", "--apply-to", "queues", "talvex-hosts",
                                        "^mqtt-subscription-(?!talvex-ctl-)",
                                        "{\"max-length\": 10000, \"overflow\": \"drop-head\"}"},
                                    strOut))
            << strOut;
        printf("the RabbitMQ cluster of 3 nodes was up after %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count()));
    }

    void TearDown() override
    {
        m_pRabbit.reset();
        m_pMosquitto.reset();
    }

    // The cluster, or null with the reason it is missing, for the case to skip; in CI, where
    // it must be there, the case fails too.
    static CRabbitCluster* Rabbit(std::string& strWhy)
    {
        strWhy = s_pBrokers->m_strRabbitMissing;
        const char* pszRequired = std::getenv("TALVEX_REQUIRE_BROKERS");
        if (!s_pBrokers->m_pRabbit && pszRequired && std::string(pszRequired) == "1") {
            ADD_FAILURE() << strWhy << " (required by TALVEX_REQUIRE_BROKERS=1)";
        }
        return s_pBrokers->m_pRabbit.get();
    }
    static CShippedMosquitto& Mosquitto() { return *s_pBrokers->m_pMosquitto; }
    static const CTempDir& Tmp() { return s_pBrokers->m_tmp; }

private:
    static CBrokers* s_pBrokers;
    CTempDir m_tmp;
    std::unique_ptr<CShippedMosquitto> m_pMosquitto;
    std::unique_ptr<CRabbitCluster> m_pRabbit;
    std::string m_strRabbitMissing;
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

    // Stops every host still running; how many commands each ran, from its audit trail.
    std::map<std::string, int> StopAndCountRuns()
    {
        std::map<std::string, int> runs;
        for (auto& entry : m_hosts) {
            if (entry.second->Pid() > 0) {
                EXPECT_TRUE(ExitedWith(entry.second->Stop(), 0)) << entry.first;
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

// One case on each broker: the shipped Mosquitto, and the first node of the RabbitMQ cluster.
class BrokerFleetTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (GetParam() == "mosquitto") {
            m_strUrl = CBrokers::Mosquitto().Url();
            m_pFleet.reset(new CFleet(CBrokers::Mosquitto().TlsUrl(), true, CBrokers::Mosquitto().CaFile()));
            return;
        }
        std::string strWhy;
        CRabbitCluster* pRabbit = CBrokers::Rabbit(strWhy);
        if (!pRabbit) {
            GTEST_SKIP() << strWhy;
        }
        m_pRabbit = pRabbit;
        m_strUrl = pRabbit->Url(0);
        m_pFleet.reset(new CFleet(m_strUrl, false));
    }

    // A client of the first node (the broker where hosts are), logged in as alice on Mosquitto.
    bool StartCollector(fleetutil::CCollector& collector, const std::string& strClientId, const std::string& strTopic)
    {
        hostagent::_stHostSettings login;
        if (!m_pRabbit) {
            login.strMqttUsername = "alice";
            login.strMqttPassword = PasswordOf("alice");
        }
        return collector.Start(m_pRabbit ? m_pRabbit->Port(0) : CBrokers::Mosquitto().Port(), strClientId,
                               {strTopic}, login);
    }

    // The retained "talvex/ID/status" as a newcomer to the broker reads it, parsed; no object
    // when nothing came within a few seconds.
    rapidjson::Document StatusOf(const std::string& strId)
    {
        rapidjson::Document doc;
        fleetutil::CCollector reader;
        EXPECT_TRUE(StartCollector(reader, "status-reader-" + std::to_string(++m_nReaders), "talvex/" + strId + "/status"));
        if (reader.WaitCount(1, 5000)) {
            doc.Parse(reader.Received().back().strPayload.c_str());
        }
        return doc;
    }

    // Where hosts go that lose their broker: Mosquitto, or the second node of the cluster
    // while talvex-ctl stays on the first.
    std::string RestartedUrl() const { return m_pRabbit ? m_pRabbit->Url(1) : m_strUrl; }

    // Mosquitto is killed, as in a crash, and forgets what it did not save; the RabbitMQ node
    // is stopped as an operator would.
    void Down()
    {
        if (m_pRabbit) {
            ASSERT_TRUE(m_pRabbit->StopNode(1));
        } else {
            ASSERT_TRUE(CBrokers::Mosquitto().Kill());
        }
    }

    void Up()
    {
        std::string strWhy;
        if (m_pRabbit) {
            ASSERT_TRUE(m_pRabbit->StartNode(1, strWhy)) << strWhy;
        } else {
            ASSERT_TRUE(CBrokers::Mosquitto().Restart()) << testutil::ReadFile(CBrokers::Mosquitto().LogPath());
        }
    }

    CRabbitCluster* m_pRabbit = nullptr;
    int m_nReaders = 0;
    std::string m_strUrl;
    std::unique_ptr<CFleet> m_pFleet;
};

TEST_P(BrokerFleetTest, ACheckToAllIsAnsweredAndRunOnceByEachHost)
{
    for (const char* pszId : {"fan-1", "fan-2", "fan-3"}) {
        ASSERT_TRUE(m_pFleet->AddHost(pszId, m_strUrl));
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
    for (const char* pszId : {"adr-1", "adr-2", "adr-3"}) {
        ASSERT_TRUE(m_pFleet->AddHost(pszId, m_strUrl));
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

// A broker restarts in the middle of a batch of addressed checks: some were answered before;
// the rest go out while the hosts are cut off from it, on RabbitMQ through the node that
// stays up, on Mosquitto once it is back and before the hosts are. talvex-ctl sends again
// what is unanswered, and the hosts do not run a repeat again.
TEST_P(BrokerFleetTest, ARestartInTheMiddleOfABatchLosesNoCheckAndRunsNoneTwice)
{
    for (const char* pszId : {"rst-1", "rst-2", "rst-3"}) {
        ASSERT_TRUE(m_pFleet->AddHost(pszId, RestartedUrl()));
    }
    const std::string kTo = "rst-1,rst-2,rst-3";
    const std::map<std::string, int> kEach = {{"rst-1", 1}, {"rst-2", 1}, {"rst-3", 1}};
    std::map<std::string, int> answers;
    std::string strErr;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ExitedWith(m_pFleet->Check(kTo, answers, strErr), 0)) << strErr;
        ASSERT_EQ(kEach, answers) << strErr;
    }
    const int kLate = 3;
    fleetutil::CChild late[kLate];
    Down();
    if (!m_pRabbit) {
        Up();
    }
    for (int i = 0; i < kLate; ++i) {
        ASSERT_TRUE(m_pFleet->StartCheck(late[i], kTo, "90", "late" + std::to_string(i)));
    }
    if (m_pRabbit) {
        Up();
    }
    for (int i = 0; i < kLate; ++i) {
        const std::string strName = "late" + std::to_string(i);
        EXPECT_TRUE(ExitedWith(late[i].Wait(150000), 0)) << m_pFleet->Errors(strName);
        EXPECT_EQ(kEach, m_pFleet->Answers(strName)) << m_pFleet->Errors(strName);
    }
    const std::map<std::string, int> kRuns = {{"rst-1", 2 + kLate}, {"rst-2", 2 + kLate}, {"rst-3", 2 + kLate}};
    EXPECT_EQ(kRuns, m_pFleet->StopAndCountRuns());
}

// Presence as the broker keeps it: online while a host is up, with when, its version and its
// key's fingerprint; offline after a stop, and by the will after a kill.
TEST_P(BrokerFleetTest, EachHostIsOnlineWhileUpAndOfflineOnceStoppedOrKilled)
{
    for (const char* pszId : {"prs-1", "prs-2"}) {
        ASSERT_TRUE(m_pFleet->AddHost(pszId, m_strUrl));
    }
    for (const char* pszId : {"prs-1", "prs-2"}) {
        const rapidjson::Document online = StatusOf(pszId);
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
                offline = StatusOf(tc.pszId);
                return offline.IsObject() && std::string(offline["state"].GetString()) == "offline";
            },
            30000))
            << tc.pszId;
        EXPECT_EQ(tc.bSince, offline.HasMember("since")) << tc.pszId;
    }
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerFleetTest, ::testing::Values("mosquitto", "rabbitmq"),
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

}  // namespace
