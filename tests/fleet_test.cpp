// The fleet transport end to end: real talvex-host --mqtt processes and talvex-ctl against a
// Mosquitto broker the test starts on 127.0.0.1 at a free port, with persistence in its own
// directory. Every broker and host is stopped or killed by its fixture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/SignedPresence.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/fleet/MqttTransport.h"
#include "hostagent/talvex-host/fleet/Uploader.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using testutil::ExitedWith;
using fleetutil::CBroker;
using fleetutil::CChild;
using fleetutil::CCollector;
using fleetutil::CFleetHost;
using fleetutil::CheckBody;
using fleetutil::CmdIdxOf;
using fleetutil::CountText;
using fleetutil::RunCtl;
using fleetutil::WaitForText;
using testutil::CTempDir;

// A socket listening on a free port of 127.0.0.1, for a broker the test plays; -1 when none.
int ListenOnLoopback(int& nPort)
{
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    if (nFd < 0 || bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(nFd, 16) != 0 ||
        getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        if (nFd >= 0) {
            close(nFd);
        }
        return -1;
    }
    nPort = ntohs(addr.sin_port);
    return nFd;
}
using testutil::Lines;

// Bytes the process has read so far (its "rchar"), or -1.
long long BytesRead(pid_t nPid)
{
    const std::string strIo = testutil::ReadFile("/proc/" + std::to_string(nPid) + "/io");
    const size_t nAt = strIo.find("rchar: ");
    return nAt == std::string::npos ? -1 : std::atoll(strIo.c_str() + nAt + 7);
}

// The machine of a topic "talvex/ID/out/TYPE".
std::string MachineOf(const std::string& strTopic)
{
    const size_t nSlash = strTopic.find('/', 7);
    return nSlash == std::string::npos ? std::string() : strTopic.substr(7, nSlash - 7);
}

TEST(MqttUrlTest, TakesHostAndPortAndRefusesTheRest)
{
    const struct {
        const char* pszUrl;
        bool bOk;
        bool bTls;
        const char* pszHost;
        int nPort;
    } kCases[] = {
        {"mqtt://broker.example", true, false, "broker.example", 1883},
        {"mqtts://broker.example", true, true, "broker.example", 8883},
        {"mqtt://127.0.0.1:18830/", true, false, "127.0.0.1", 18830},
        {"mqtts://[::1]:8884", true, true, "::1", 8884},
        {"mqtt://[::1]", true, false, "::1", 1883},
        {"http://broker.example", false, false, "", 0},
        {"mqtt://", false, false, "", 0},
        {"mqtt://host:", false, false, "", 0},
        {"mqtt://host:0", false, false, "", 0},
        {"mqtt://host:65536", false, false, "", 0},
        {"mqtt://host:12ab", false, false, "", 0},
        {"mqtt://user:secret@host", false, false, "", 0},
        {"mqtt://host/path", false, false, "", 0},
        {"mqtt://[::1", false, false, "", 0},
        {"mqtt://[::1]x", false, false, "", 0},
    };
    for (const auto& tc : kCases) {
        talvexhost::_stMqttEndpoint endpoint;
        std::string strWhy;
        ASSERT_EQ(tc.bOk, talvexhost::ParseMqttUrl(tc.pszUrl, endpoint, strWhy)) << tc.pszUrl;
        if (tc.bOk) {
            EXPECT_EQ(tc.bTls, endpoint.bTls) << tc.pszUrl;
            EXPECT_EQ(tc.pszHost, endpoint.strHost) << tc.pszUrl;
            EXPECT_EQ(tc.nPort, endpoint.nPort) << tc.pszUrl;
        } else {
            EXPECT_FALSE(strWhy.empty()) << tc.pszUrl;
            EXPECT_EQ(std::string::npos, strWhy.find("secret")) << strWhy;
        }
    }
}

TEST(MqttUrlTest, TakesOneUrlPerNodeOfACluster)
{
    const struct {
        const char* pszUrls;
        const char* pszNodes;  // EndpointsText of what was taken; null: refused
        const char* pszWhy;    // a part of the reason
    } kCases[] = {
        {"mqtt://127.0.0.1:1883", "127.0.0.1:1883", ""},
        {"mqtt://a:1,mqtt://b,mqtt://[::1]:3", "a:1,b:1883,[::1]:3", ""},
        {"mqtts://a,mqtts://b:8884", "a:8883,b:8884", ""},
        {"mqtt://a,mqtts://b", nullptr, "all mqtts:// or all mqtt://"},
        {"mqtts://a,mqtt://b", nullptr, "all mqtts:// or all mqtt://"},
        {"mqtt://a,,mqtt://b", nullptr, "empty item"},
        {"mqtt://a,", nullptr, "empty item"},
        {",mqtt://a", nullptr, "empty item"},
        {"mqtt://a:1883,mqtt://a", nullptr, "a:1883 is listed twice"},
        {"mqtt://a,mqtt://b:99999", nullptr, "broker URL 2 of the list: bad port"},
        {"mqtt://a,mqtt://u:secret@b", nullptr, "may not hold a login"},
        {"", nullptr, "must start with"},
    };
    for (const auto& tc : kCases) {
        std::vector<talvexhost::_stMqttEndpoint> vecNodes;
        std::string strWhy;
        ASSERT_EQ(tc.pszNodes != nullptr, talvexhost::ParseMqttUrls(tc.pszUrls, vecNodes, strWhy)) << tc.pszUrls;
        if (tc.pszNodes != nullptr) {
            EXPECT_EQ(tc.pszNodes, talvexhost::EndpointsText(vecNodes)) << tc.pszUrls;
        } else {
            EXPECT_NE(std::string::npos, strWhy.find(tc.pszWhy)) << tc.pszUrls << ": " << strWhy;
            EXPECT_EQ(std::string::npos, strWhy.find("secret")) << strWhy;
        }
    }
}

TEST(MachineIdTest, IsTheMachineIdWrittenAsAUuid)
{
    CTempDir tmp;
    const struct {
        const char* pszContent;
        const char* pszUuid;  // null: refused
    } kCases[] = {
        {"0123456789abcdef0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
        {"0123456789abcdef0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"},
        {"uninitialized\n", nullptr},
        {"0123456789ABCDEF0123456789ABCDEF\n", nullptr},
        {"0123456789abcdef0123456789abcde\n", nullptr},
        {"", nullptr},
    };
    for (const auto& tc : kCases) {
        ASSERT_TRUE(testutil::WriteFile(tmp.Sub("machine-id"), tc.pszContent));
        std::string strUuid;
        EXPECT_EQ(tc.pszUuid != nullptr, talvexhost::MachineIdAsUuid(tmp.Sub("machine-id"), strUuid)) << tc.pszContent;
        if (tc.pszUuid != nullptr) {
            EXPECT_EQ(tc.pszUuid, strUuid);
        }
    }
    std::string strUuid;
    EXPECT_FALSE(talvexhost::MachineIdAsUuid(tmp.Sub("missing"), strUuid));
}

class FleetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pBroker.reset(new CBroker(m_tmp.Path(), m_strBrokerConfig));
        ASSERT_TRUE(m_pBroker->Start()) << testutil::ReadFile(m_pBroker->LogPath());
    }

    CFleetHost& AddHost(const std::string& strId, const std::string& strSettings = std::string())
    {
        m_vecHosts.emplace_back(
            new CFleetHost(m_tmp.Path(), strId, m_pBroker->Url(), fleetutil::kLabSettings + strSettings));
        return *m_vecHosts.back();
    }

    CTempDir m_tmp;
    std::string m_strBrokerConfig;
    std::unique_ptr<CBroker> m_pBroker;
    std::vector<std::unique_ptr<CFleetHost>> m_vecHosts;
};

TEST_F(FleetTest, TwentyHostsAnswerOneFleetWideCheckEachExactlyOnce)
{
    CCollector wire;
    ASSERT_TRUE(wire.Start(m_pBroker->Port(), "test-wire", {"talvex/+/out/+"}));
    std::set<std::string> setIds;
    for (int i = 0; i < 20; ++i) {
        const std::string strId = "host-" + std::to_string(100 + i);
        setIds.insert(strId);
        ASSERT_TRUE(AddHost(strId).Start()) << strId;
    }

    std::string strOut;
    std::string strErr;
    const int nStatus =
        RunCtl(m_tmp, {"--mqtt", m_pBroker->Url(), "--to", "all", "--wait", "60", "check", "exist", "/etc/hosts"},
               strOut, strErr);
    EXPECT_TRUE(ExitedWith(nStatus, 0)) << strErr;
    // Every host is online by its presence: the run ends with the last answer, not the wait.
    EXPECT_NE(std::string::npos, strErr.find("20 of 20 online machines answered")) << strErr;

    // Each machine once on talvex-ctl's output, and once on the wire.
    std::multiset<std::string> setPrinted;
    for (const std::string& strLine : Lines(strOut)) {
        const size_t nAt = strLine.find("\"machine\": \"") + 12;
        setPrinted.insert(strLine.substr(nAt, strLine.find('"', nAt) - nAt));
        EXPECT_NE(std::string::npos, strLine.find("\"type\": \"T_MSG_CHECK_RSP\"")) << strLine;
    }
    EXPECT_EQ(std::multiset<std::string>(setIds.begin(), setIds.end()), setPrinted);
    std::multiset<std::string> setOnWire;
    for (const fleetutil::_stReceived& msg : wire.Received()) {
        setOnWire.insert(MachineOf(msg.strTopic));
    }
    EXPECT_EQ(std::multiset<std::string>(setIds.begin(), setIds.end()), setOnWire);
    for (const auto& pHost : m_vecHosts) {
        ASSERT_TRUE(ExitedWith(pHost->Stop(), 0)) << pHost->Id();
        EXPECT_EQ(1, CountText(pHost->LogPath(), "T_MSG_CHECK_RSP : exist")) << pHost->Id();
    }
}

TEST_F(FleetTest, BrokerRestartInTheMiddleOfABatchLosesNoAnswer)
{
    // Each digest of this file takes a while, so the batch is still running at the restart.
    const std::string strBig = m_tmp.Sub("big.bin");
    const long long kBigSize = 24000000;
    ASSERT_EQ(0, testutil::Shell("head -c " + std::to_string(kBigSize) + " /dev/urandom > '" + strBig + "'"));
    const std::vector<std::string> vecIds = {"batch-a", "batch-b", "batch-c"};
    for (const std::string& strId : vecIds) {
        ASSERT_TRUE(AddHost(strId).Start()) << strId;
    }
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/+/out/T_MSG_CHECK_RSP"}));
    const int kPerHost = 30;
    for (const std::string& strId : vecIds) {
        for (int i = 0; i < kPerHost; ++i) {
            ASSERT_TRUE(watch.Publish("talvex/" + strId + "/in/T_MSG_CHECK",
                                      CheckBody("md5", strId + "-" + std::to_string(i), strBig)));
        }
    }
    ASSERT_TRUE(watch.WaitPublished(10000));
    // talvex-ctl's check waits behind the batch on every host.
    CChild ctl;
    ASSERT_TRUE(ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", m_pBroker->Url(), "--to",
                           "batch-a,batch-b,batch-c", "--wait", "90", "check", "exist", "/etc/hosts"},
                          m_tmp.Sub("ctl.out"), m_tmp.Sub("ctl.err")));

    ASSERT_TRUE(watch.WaitCount(6, 60000));
    // The broker stops only once every host holds talvex-ctl's check in its spool: a
    // talvex-ctl that cannot reach its broker at the first attempt says so and ends.
    for (const auto& pHost : m_vecHosts) {
        ASSERT_TRUE(WaitForText(pHost->SandboxPath() + "/state/spool/in.log", "/etc/hosts", 60000, 1))
            << pHost->Id();
    }
    std::vector<int> vecRetries;
    for (const auto& pHost : m_vecHosts) {
        vecRetries.push_back(CountText(pHost->ErrPath(), "; retrying"));
    }
    ASSERT_TRUE(m_pBroker->Stop());
    const size_t nBeforeRestart = watch.Received().size();
    ASSERT_LT(nBeforeRestart, vecIds.size() * kPerHost) << "the batch ended before the broker stopped";
    // The broker comes back once every host has lost its connection and then read the file
    // twice over: one digest at least was made, and its answer kept, while the broker was away.
    for (size_t i = 0; i < m_vecHosts.size(); ++i) {
        const CFleetHost& host = *m_vecHosts[i];
        ASSERT_TRUE(WaitForText(host.ErrPath(), "; retrying", 30000, vecRetries[i] + 1)) << host.Id();
        const long long nAtLoss = BytesRead(host.Pid());
        ASSERT_GE(nAtLoss, 0) << host.Id();
        EXPECT_TRUE(testutil::WaitUntil([&] { return BytesRead(host.Pid()) >= nAtLoss + 2 * kBigSize; }, 60000))
            << host.Id();
    }
    ASSERT_TRUE(m_pBroker->Start());

    // Every answer arrives; a QoS 1 resend may repeat one on the wire, never drop one.
    std::set<std::string> setExpected;
    for (const std::string& strId : vecIds) {
        for (int i = 0; i < kPerHost; ++i) {
            setExpected.insert(strId + "-" + std::to_string(i));
        }
    }
    std::set<std::string> setGot;
    for (int nRound = 0; nRound < 600 && setGot != setExpected; ++nRound) {
        usleep(100 * 1000);
        setGot.clear();
        for (const fleetutil::_stReceived& msg : watch.Received()) {
            const std::string strIdx = CmdIdxOf(msg.strPayload);
            if (setExpected.count(strIdx) != 0) {
                EXPECT_EQ(MachineOf(msg.strTopic), strIdx.substr(0, strIdx.rfind('-')));
                setGot.insert(strIdx);
            }
        }
    }
    EXPECT_EQ(setExpected, setGot);
    EXPECT_TRUE(ExitedWith(ctl.Wait(90000), 0)) << testutil::ReadFile(m_tmp.Sub("ctl.err"));
    EXPECT_EQ(3u, Lines(testutil::ReadFile(m_tmp.Sub("ctl.out"))).size());
    // Handled once each on the hosts, whatever the broker redelivered.
    for (const auto& pHost : m_vecHosts) {
        ASSERT_TRUE(ExitedWith(pHost->Stop(), 0)) << pHost->Id();
        EXPECT_EQ(kPerHost, CountText(pHost->LogPath(), "T_MSG_CHECK_RSP : md5")) << pHost->Id();
        EXPECT_EQ(1, CountText(pHost->LogPath(), "T_MSG_CHECK_RSP : exist")) << pHost->Id();
        EXPECT_NE(0, CountText(pHost->ErrPath(), "connected to broker")) << pHost->Id();
        // Answers made while the broker was away were queued, not failed.
        EXPECT_EQ(0, CountText(pHost->ErrPath(), "cannot publish")) << pHost->Id();
    }
}

TEST_F(FleetTest, OnlyMessagesForThisMachineAreAnswered)
{
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/+/out/+"}));
    // A retained check is not run when a machine subscribes (it would be on every reconnect).
    ASSERT_EQ(0, testutil::Shell("mosquitto_pub -p " + std::to_string(m_pBroker->Port()) +
                                 " -h 127.0.0.1 -q 1 -r -t talvex/all/in/T_MSG_CHECK -m '" +
                                 CheckBody("exist", "retained", "/etc/hosts") + "'"));
    CFleetHost& host = AddHost("solo");
    ASSERT_TRUE(host.Start());
    EXPECT_TRUE(WaitForText(host.ErrPath(), "retained message on talvex/all/in/T_MSG_CHECK skipped", 5000));

    const struct {
        const char* pszTopic;
        std::string strPayload;
    } kNotAnswered[] = {
        {"talvex/other/in/T_MSG_CHECK", CheckBody("exist", "other-machine", "/etc/hosts")},
        {"talvex/solo/in/T_MSG_CHECK", "not a message"},
        {"talvex/solo/in/T_MSG_CHECK", std::string(200000, '[')},
        {"talvex/solo/in/T_MSG_CHECK", std::string("{\"check\": \"exist\"\0, \"cmd_idx\": \"nul\"}", 37)},
        {"talvex/solo/in/T_MSG_CHECK", ""},
        {"talvex/solo/in/T_MSG_CHECK", "{\"check\": \"exist\", \"cmd_idx\": \"no-fields\"}"},
        {"talvex/solo/in/T_NO_SUCH_TYPE", CheckBody("exist", "no-such-type", "/etc/hosts")},
        {"talvex/solo/in", CheckBody("exist", "no-type", "/etc/hosts")},
        {"talvex/solo/in/T_MSG_CHECK/extra", CheckBody("exist", "extra-level", "/etc/hosts")},
    };
    for (const auto& msg : kNotAnswered) {
        ASSERT_TRUE(watch.Publish(msg.pszTopic, msg.strPayload));
    }
    ASSERT_TRUE(watch.Publish("talvex/solo/in/T_MSG_CHECK", CheckBody("exist", "mine", "/etc/hosts")));
    ASSERT_TRUE(watch.WaitCount(1, 10000));
    // The same bytes on the same topic again are what a broker's redelivery looks like; on the
    // fleet topic, what an operator sending again sends.
    ASSERT_TRUE(watch.Publish("talvex/solo/in/T_MSG_CHECK", CheckBody("exist", "mine", "/etc/hosts")));
    ASSERT_TRUE(watch.Publish("talvex/all/in/T_MSG_CHECK", CheckBody("exist", "mine", "/etc/hosts")));
    // Whatever else was coming has come by the time this second answer is back.
    ASSERT_TRUE(watch.Publish("talvex/solo/in/T_MSG_CHECK", CheckBody("exist", "mine-2", "/etc/hosts")));
    ASSERT_TRUE(watch.WaitCount(2, 10000));
    std::vector<std::string> vecAnswered;
    for (const fleetutil::_stReceived& msg : watch.Received()) {
        EXPECT_EQ("talvex/solo/out/T_MSG_CHECK_RSP", msg.strTopic);
        vecAnswered.push_back(CmdIdxOf(msg.strPayload));
    }
    EXPECT_EQ((std::vector<std::string>{"mine", "mine-2"}), vecAnswered);
    EXPECT_EQ(1, CountText(host.ErrPath(), "no handler for \"T_NO_SUCH_TYPE\""));
    EXPECT_EQ(1, CountText(host.ErrPath(), "message on talvex/solo/in/T_MSG_CHECK delivered again; skipped"));
    EXPECT_EQ(1, CountText(host.ErrPath(), "message on talvex/all/in/T_MSG_CHECK delivered again; skipped"));
    EXPECT_TRUE(ExitedWith(host.Stop(), 0));
}

TEST_F(FleetTest, MachineIdsSomeBrokerWouldNotKeepAreRefused)
{
    const struct {
        const char* pszId;
        const char* pszSays;
    } kCases[] = {
        {"web.1", "machine_uuid \"web.1\": \".\" cannot stand in a machine id (RabbitMQ turns it into \"/\"); use "
                  "letters, digits, \"_\" or \"-\", such as \"web-1\""},
        {"a/b", "machine_uuid \"a/b\": \"/\" cannot stand in a machine id"},
        {"all", "machine_uuid \"all\" names every machine of the fleet"},
    };
    for (const auto& c : kCases) {
        testutil::WriteFile(m_tmp.Sub("bad.ini"), std::string("machine_uuid = ") + c.pszId + "\n");
        CChild host;
        ASSERT_TRUE(host.Start({testutil::BuildDir() + "/talvex-host", "--mqtt", m_pBroker->Url(), "--settings",
                                m_tmp.Sub("bad.ini"), "--sandbox", m_tmp.Sub("sandbox-bad")},
                               m_tmp.Sub("bad.out"), m_tmp.Sub("bad.err")));
        EXPECT_TRUE(ExitedWith(host.Wait(15000), 2)) << c.pszId;
        EXPECT_EQ(1, CountText(m_tmp.Sub("bad.err"), c.pszSays)) << testutil::ReadFile(m_tmp.Sub("bad.err"));
    }
}

// The members of a presence payload, each as its JSON text; empty when it is no JSON object.
std::map<std::string, std::string> PresenceMembers(const std::string& strPayload)
{
    std::map<std::string, std::string> mapOut;
    rapidjson::Document doc;
    if (doc.Parse(strPayload.c_str(), strPayload.size()).HasParseError() || !doc.IsObject()) {
        return mapOut;
    }
    for (const auto& member : doc.GetObject()) {
        mapOut[member.name.GetString()] = member.value.IsString() ? member.value.GetString()
                                          : member.value.IsInt64() ? std::to_string(member.value.GetInt64())
                                                                   : "?";
    }
    return mapOut;
}

TEST_F(FleetTest, PresenceIsOnlineAfterStartOfflineAfterAStopAndTheWillAfterAKill)
{
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "presence-watch", {"talvex/+/status", "talvex/+/key"}));
    CFleetHost& host = AddHost("pres-1", "labels = web, eu\n");
    const int64_t nBefore = talvexhost::UnixMillis();
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    ASSERT_TRUE(watch.WaitCount(2, 10000));
    const int64_t nAfter = talvexhost::UnixMillis();
    const std::vector<fleetutil::_stReceived> vecFirst = watch.Received();
    ASSERT_EQ(2u, vecFirst.size());
    // The presence goes out before anything else of the connect.
    EXPECT_EQ("talvex/pres-1/status", vecFirst[0].strTopic);
    EXPECT_EQ("talvex/pres-1/key", vecFirst[1].strTopic);
    std::map<std::string, std::string> mapOnline = PresenceMembers(vecFirst[0].strPayload);
    talvexhost::CEd25519Key key;
    std::string strWhy;
    ASSERT_TRUE(key.FromPublicBase64(vecFirst[1].strPayload, strWhy)) << strWhy;
    const std::string strVersion = testutil::ShellOutput("'" + testutil::BuildDir() + "/talvex-host' --version");
    EXPECT_EQ(10u, mapOnline.size()) << vecFirst[0].strPayload;
    // Its labels, and that this lab host runs unsigned commands.
    EXPECT_NE(std::string::npos, vecFirst[0].strPayload.find(",\"labels\":[\"web\",\"eu\"],\"unsigned_commands\":true,"))
        << vecFirst[0].strPayload;
    // Each presence is the machine's word, signed by the key it keeps on its key topic.
    auto signedBy = [&key](const std::string& strPayload, talvexhost::_stPresenceRecord& rec) {
        talvexhost::_enPresenceSignature enSignature = talvexhost::PRESENCE_UNSIGNED;
        talvexhost::CEd25519Key signer;
        return talvexhost::ParsePresence("pres-1", strPayload, rec, enSignature, signer) &&
               enSignature == talvexhost::PRESENCE_SIGNED && signer.PublicBase64() == key.PublicBase64();
    };
    talvexhost::_stPresenceRecord rec;
    EXPECT_TRUE(signedBy(vecFirst[0].strPayload, rec)) << vecFirst[0].strPayload;
    EXPECT_EQ("online", mapOnline["state"]);
    EXPECT_EQ("talvex-host " + mapOnline["version"] + "\n", strVersion);
    EXPECT_EQ(key.Fingerprint(), mapOnline["fingerprint"]);
    const int64_t nSince = std::atoll(mapOnline["since"].c_str());
    EXPECT_TRUE(nSince >= nBefore && nSince <= nAfter) << vecFirst[0].strPayload;

    EXPECT_TRUE(ExitedWith(host.Stop(), 0));
    ASSERT_TRUE(watch.WaitCount(3, 10000));
    const std::map<std::string, std::string> mapOffline = PresenceMembers(watch.Received()[2].strPayload);
    EXPECT_EQ("talvex/pres-1/status", watch.Received()[2].strTopic);
    EXPECT_EQ(7u, mapOffline.size()) << watch.Received()[2].strPayload;
    EXPECT_EQ("offline", mapOffline.at("state"));
    EXPECT_GE(std::atoll(mapOffline.at("since").c_str()), nSince);
    EXPECT_TRUE(signedBy(watch.Received()[2].strPayload, rec)) << watch.Received()[2].strPayload;

    // SIGKILL closes the socket at once: the broker sends the will, and keeps it. The will was
    // signed when that connection was made, and says no since: nobody knows when it went.
    const int64_t nBeforeSecond = talvexhost::UnixMillis();
    ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
    ASSERT_TRUE(watch.WaitCount(5, 10000));
    EXPECT_EQ("online", PresenceMembers(watch.Received()[3].strPayload)["state"]);
    kill(host.Pid(), SIGKILL);
    host.Wait(15000);
    ASSERT_TRUE(watch.WaitCount(6, 10000));
    EXPECT_EQ("talvex/pres-1/status", watch.Received()[5].strTopic);
    const std::string strWill = watch.Received()[5].strPayload;
    ASSERT_TRUE(signedBy(strWill, rec)) << strWill;
    EXPECT_EQ("offline", rec.strState);
    EXPECT_EQ(-1, rec.nSinceMs) << strWill;
    EXPECT_TRUE(rec.nTs >= nBeforeSecond && rec.nTs <= talvexhost::UnixMillis()) << strWill;
    CCollector late;
    ASSERT_TRUE(late.Start(m_pBroker->Port(), "presence-late", {"talvex/+/status"}));
    ASSERT_TRUE(late.WaitCount(1, 10000));
    EXPECT_EQ(strWill, late.Received()[0].strPayload);
}

// Two machines with one id, played by two hosts with their own state and lock directories: each
// host finds the other's signed presence on its status topic and names both keys. (Debian's
// Mosquitto 2.0 ends a v5 session taken over without saying why: the next test has a broker
// that says it.) On one machine, with one lock directory, the second is refused at start,
// though it names the broker otherwise.
TEST_F(FleetTest, TwoHostsUnderOneMachineIdAreToldAnotherIsUsingIt)
{
    testutil::Shell("mkdir -p '" + m_tmp.Sub("a") + "' '" + m_tmp.Sub("b") + "' '" + m_tmp.Sub("c") + "'");
    CFleetHost first(m_tmp.Sub("a"), "twin", m_pBroker->Url(),
                     std::string(fleetutil::kLabSettings) + "lock_dir = " + m_tmp.Sub("a/locks") + "\n");
    CFleetHost second(m_tmp.Sub("b"), "twin", m_pBroker->Url(),
                      std::string(fleetutil::kLabSettings) + "lock_dir = " + m_tmp.Sub("b/locks") + "\n");
    ASSERT_TRUE(first.Start()) << testutil::ReadFile(first.ErrPath());
    ASSERT_TRUE(second.Start()) << testutil::ReadFile(second.ErrPath());
    std::string strFingerprints[2];
    CFleetHost* pHosts[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        std::string strLine = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                                    pHosts[i]->SettingsPath() + " --sandbox " + pHosts[i]->SandboxPath());
        strLine.erase(strLine.find_last_not_of(" \n") + 1);
        talvexhost::CEd25519Key key;
        std::string strWhy;
        ASSERT_TRUE(key.FromPublicBase64(strLine, strWhy)) << strWhy << ": " << strLine;
        strFingerprints[i] = key.Fingerprint();
    }
    const std::string strClash[2] = {
        "another machine uses the machine id \"twin\": its presence is signed by the key " + strFingerprints[1] +
            ", this machine's key is " + strFingerprints[0],
        "another machine uses the machine id \"twin\": its presence is signed by the key " + strFingerprints[0] +
            ", this machine's key is " + strFingerprints[1]};
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return CountText(first.ErrPath(), strClash[0]) + CountText(second.ErrPath(), strClash[1]) > 0; },
        60000))
        << testutil::ReadFile(first.ErrPath()) << testutil::ReadFile(second.ErrPath());
    EXPECT_TRUE(ExitedWith(first.Stop(), 0));
    EXPECT_TRUE(ExitedWith(second.Stop(), 0));
    // Said once a minute at most by each, however often the connection went back and forth.
    for (CFleetHost* pHost : pHosts) {
        EXPECT_GE(1, CountText(pHost->ErrPath(), "another machine uses the machine id"));
        EXPECT_GE(1, CountText(pHost->ErrPath(), "another host is probably using"));
    }

    // The same broker by another name, from the first host's machine.
    CFleetHost third(m_tmp.Sub("c"), "twin", "mqtt://localhost:" + std::to_string(m_pBroker->Port()),
                     std::string(fleetutil::kLabSettings) + "lock_dir = " + m_tmp.Sub("a/locks") + "\n");
    ASSERT_TRUE(first.Start()) << testutil::ReadFile(first.ErrPath());
    EXPECT_FALSE(third.Start());
    EXPECT_EQ(1, CountText(third.ErrPath(), "another talvex-host on this machine is on broker 127.0.0.1:" +
                                                std::to_string(m_pBroker->Port()) + " with the client id talvex-host-twin"))
        << testutil::ReadFile(third.ErrPath());
    EXPECT_TRUE(ExitedWith(first.Stop(), 0));
}

// A broker played by the test, byte by byte, as no broker of Debian's says why it ends a v5
// session taken over: one that speaks v5 accepts the host's v5 connect and ends it with
// "session taken over", which the host names; one of 3.1.1 only refuses the v5 connect with
// "unacceptable protocol version", or closes the connection on it, and the host's next connect,
// at once, speaks 3.1.1.
TEST_F(FleetTest, TheBrokersReasonNamesATakenOverIdAndABrokerOfOldMqttIsSpokenTo)
{
    const struct {
        const char* pszCase;
        bool bSpeaksV5;
        bool bClosesOnV5;  // without a word, where the other refuses it
    } kCases[] = {{"v5", true, false}, {"3.1.1 only", false, false}, {"3.1.1 only, closing on v5", false, true}};
    for (const auto& c : kCases) {
        int nPort = 0;
        const int nListen = ListenOnLoopback(nPort);
        ASSERT_LE(0, nListen);
        // The protocol level of each CONNECT, and when it came.
        std::vector<std::pair<int, std::chrono::steady_clock::time_point>> vecConnects;
        std::mutex mutex;
        std::atomic<bool> bDone{false};
        std::thread broker([&] {
            while (!bDone) {
                struct pollfd pfd = {nListen, POLLIN, 0};
                if (poll(&pfd, 1, 100) <= 0) {
                    continue;
                }
                const int nFd = accept(nListen, nullptr, nullptr);
                // CONNECT: the packet type, the remaining length (1 to 4 bytes), "\0\4MQTT", the level.
                unsigned char buf[2048];
                const ssize_t nGot = recv(nFd, buf, sizeof(buf), 0);
                ssize_t nAt = 1;
                while (nAt < nGot && nAt < 5 && (buf[nAt] & 0x80) != 0) {
                    ++nAt;
                }
                const int nLevel = nAt + 7 < nGot ? buf[nAt + 7] : -1;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    vecConnects.emplace_back(nLevel, std::chrono::steady_clock::now());
                }
                if (nLevel == 5 && c.bSpeaksV5) {
                    const unsigned char kAccept[] = {0x20, 3, 0, 0, 0};
                    const unsigned char kTakenOver[] = {0xE0, 2, 0x8E, 0};
                    (void)!send(nFd, kAccept, sizeof(kAccept), MSG_NOSIGNAL);
                    usleep(50000);
                    (void)!send(nFd, kTakenOver, sizeof(kTakenOver), MSG_NOSIGNAL);
                } else if (nLevel == 5 && !c.bClosesOnV5) {
                    const unsigned char kRefuse[] = {0x20, 2, 0, 1};
                    (void)!send(nFd, kRefuse, sizeof(kRefuse), MSG_NOSIGNAL);
                } else if (nLevel != 5) {
                    const unsigned char kAccept[] = {0x20, 2, 0, 0};
                    (void)!send(nFd, kAccept, sizeof(kAccept), MSG_NOSIGNAL);
                    usleep(200000);
                }
                usleep(20000);
                close(nFd);
            }
        });
        CFleetHost host(m_tmp.Path(), std::string("played-") + (c.bSpeaksV5 ? "v5" : c.bClosesOnV5 ? "closing" : "v311"),
                        "mqtt://127.0.0.1:" + std::to_string(nPort), fleetutil::kLabSettings);
        ASSERT_TRUE(host.Launch());
        if (c.bSpeaksV5) {
            EXPECT_TRUE(WaitForText(host.ErrPath(),
                                    "the broker ended this host's connection: another client connected under its "
                                    "client id \"talvex-host-played-v5\", as a second host with the machine id "
                                    "\"played-v5\" does; give each host its own machine_uuid",
                                    15000))
                << testutil::ReadFile(host.ErrPath());
        } else {
            EXPECT_TRUE(testutil::WaitUntil(
                [&] {
                    std::lock_guard<std::mutex> lock(mutex);
                    return vecConnects.size() >= 2;
                },
                15000))
                << testutil::ReadFile(host.ErrPath());
        }
        EXPECT_TRUE(ExitedWith(host.Stop(), 0)) << c.pszCase;
        bDone = true;
        broker.join();
        close(nListen);
        ASSERT_LE(2u, vecConnects.size()) << c.pszCase;
        EXPECT_EQ(5, vecConnects[0].first) << c.pszCase;
        // v5 again after the takeover; 3.1.1 after the refusal, without the back-off's pause.
        EXPECT_EQ(c.bSpeaksV5 ? 5 : 4, vecConnects[1].first) << c.pszCase;
        if (!c.bSpeaksV5) {
            EXPECT_LT(vecConnects[1].second - vecConnects[0].second, std::chrono::milliseconds(400)) << c.pszCase;
        }
        EXPECT_GE(1, CountText(host.ErrPath(), "the broker ended this host's connection")) << c.pszCase;
    }
}

TEST_F(FleetTest, WithoutAMachineUuidTheMachineIdNamesTheTopics)
{
    std::string strUuid;
    if (!talvexhost::MachineIdAsUuid("/etc/machine-id", strUuid)) {
        GTEST_SKIP() << "this machine has no /etc/machine-id";
    }
    testutil::WriteFile(m_tmp.Sub("plain.ini"), std::string("client_version = 1.0.0\n") + fleetutil::kLabSettings);
    CChild host;
    ASSERT_TRUE(host.Start({testutil::BuildDir() + "/talvex-host", "--mqtt", m_pBroker->Url(), "--settings",
                            m_tmp.Sub("plain.ini"), "--sandbox", m_tmp.Sub("sandbox-plain")},
                           m_tmp.Sub("plain.out"), m_tmp.Sub("plain.err")));
    EXPECT_TRUE(WaitForText(m_tmp.Sub("plain.err"), "listening on talvex/" + strUuid + "/in/+", 15000))
        << testutil::ReadFile(m_tmp.Sub("plain.err"));
    EXPECT_TRUE(ExitedWith(host.Stop(SIGTERM, 15000), 0));
}

TEST_F(FleetTest, MessagesSentWhileTheHostIsDownAreHandledWhenItReturns)
{
    CFleetHost& host = AddHost("returning");
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(ExitedWith(host.Stop(), 0));

    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/returning/out/+"}));
    ASSERT_TRUE(watch.Publish("talvex/returning/in/T_MSG_CHECK", CheckBody("exist", "while-down", "/etc/hosts")));
    ASSERT_TRUE(watch.WaitPublished(5000));
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(watch.WaitCount(1, 10000));
    EXPECT_EQ("while-down", CmdIdxOf(watch.Received()[0].strPayload));
}

TEST_F(FleetTest, AMessagePublishedWhileTheBrokerIsAwayIsWaitedForAndSentOnItsReturn)
{
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/away/out/+"}));
    talvexhost::_stMqttEndpoint endpoint;
    endpoint.strHost = "127.0.0.1";
    endpoint.nPort = m_pBroker->Port();
    talvexhost::CMqttClient client;
    client.SetReportFirstConnect(false);
    std::string strWhy;
    ASSERT_TRUE(client.Start(endpoint, "test-away", true, hostagent::_stHostSettings(), nullptr, nullptr, strWhy));
    ASSERT_TRUE(client.WaitConnected(10000));
    ASSERT_TRUE(m_pBroker->Stop());
    for (int i = 0; i < 500 && client.IsConnected(); ++i) {
        usleep(10000);
    }
    ASSERT_FALSE(client.IsConnected());

    EXPECT_TRUE(client.Publish("talvex/away/out/T_MSG_CHECK_RSP", "while away"));
    // Still unacknowledged, so a flush before the process ends has to wait for it.
    EXPECT_FALSE(client.WaitPublished(0));
    ASSERT_TRUE(m_pBroker->Start());
    EXPECT_TRUE(client.WaitPublished(15000));
    ASSERT_TRUE(watch.WaitCount(1, 15000));
    EXPECT_EQ("while away", watch.Received()[0].strPayload);
}

// Two brokers as the nodes of a list: the client finds the first down and takes the next; when
// that one goes away it goes round to the first, up by then, with the message it had not had
// acknowledged, and waits out no back-off on the way.
TEST_F(FleetTest, AClientWhoseNodeGoesAwayTakesTheNextOfItsList)
{
    CBroker second(m_tmp.Sub("second"));
    testutil::Shell("mkdir -p '" + m_tmp.Sub("second") + "'");
    std::vector<talvexhost::_stMqttEndpoint> vecNodes;
    std::string strWhy;
    ASSERT_TRUE(talvexhost::ParseMqttUrls(second.Url() + "," + m_pBroker->Url(), vecNodes, strWhy)) << strWhy;
    talvexhost::CMqttClient client;
    client.SetReportFirstConnect(false);
    ASSERT_TRUE(client.Start(vecNodes, "test-nodes", true, hostagent::_stHostSettings(), nullptr, nullptr, strWhy));
    ASSERT_TRUE(client.WaitFirstOutcome(10000)) << client.LastError();
    ASSERT_TRUE(second.Start()) << testutil::ReadFile(second.LogPath());
    CCollector watch;
    ASSERT_TRUE(watch.Start(second.Port(), "test-watch", {"talvex/nodes/out/+"}));
    ASSERT_TRUE(m_pBroker->Kill());
    const auto lost = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Publish("talvex/nodes/out/T_MSG_CHECK_RSP", "after the move"));
    ASSERT_TRUE(client.WaitPublished(15000));
    // The first back-off alone is 0.5 s; the next node came without it.
    EXPECT_LT(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(5000));
    ASSERT_TRUE(watch.WaitCount(1, 15000));
    EXPECT_EQ("after the move", watch.Received()[0].strPayload);
    EXPECT_EQ(2ul, client.Connects());
}

TEST_F(FleetTest, StopEndsTheHostAfterTheAnswersBeforeItAreOut)
{
    CFleetHost& host = AddHost("stopping");
    ASSERT_TRUE(host.Start());
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/stopping/out/+"}));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(watch.Publish("talvex/stopping/in/T_MSG_CHECK",
                                  CheckBody("exist", "before-" + std::to_string(i), "/etc/hosts")));
    }
    ASSERT_TRUE(watch.Publish("talvex/stopping/in/T_MSG_CHECK", CheckBody("stop", "stop")));
    EXPECT_TRUE(ExitedWith(host.Wait(15000), 0));
    EXPECT_TRUE(watch.WaitCount(20, 5000));
    EXPECT_EQ(20u, watch.Received().size());
    EXPECT_EQ(1, CountText(host.LogPath(), "the process ends at a module's request"));
}

TEST_F(FleetTest, TalvexCtlReportsTheMachinesThatDidNotAnswer)
{
    ASSERT_TRUE(AddHost("present").Start());
    std::string strOut;
    std::string strErr;
    const int nStatus = RunCtl(m_tmp,
                               {"--mqtt", m_pBroker->Url(), "--to", "present,absent", "--wait-offline", "--wait", "1",
                                "check", "exist", "/no/such/file"},
                               strOut, strErr);
    EXPECT_TRUE(ExitedWith(nStatus, 1));
    EXPECT_NE(std::string::npos, strErr.find("1 of 2 machines answered")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("no answer from absent")) << strErr;
    const std::vector<std::string> vecLines = Lines(strOut);
    ASSERT_EQ(1u, vecLines.size()) << strOut;
    EXPECT_EQ(0u, vecLines[0].find("{\"machine\": \"present\", \"type\": \"T_MSG_CHECK_RSP\", \"cmd_idx\": \""))
        << vecLines[0];
    EXPECT_NE(std::string::npos, vecLines[0].find("\"check_ret\": 0, \"check_result\": \"/no/such/file")) << vecLines[0];

    // Usage errors exit 2 before any connection.
    const std::vector<std::vector<std::string>> vecBad = {
        {"--mqtt", m_pBroker->Url(), "check"},
        {"--mqtt", "http://127.0.0.1:1", "check", "exist"},
        {"--mqtt", "mqtt://user:secret@127.0.0.1:1", "check", "exist"},
        {"--mqtt", m_pBroker->Url(), "--to", "a/b", "check", "exist"},
        {"--mqtt", m_pBroker->Url(), "--wait", "0", "check", "exist"},
        {"check", "exist"},
    };
    for (const std::vector<std::string>& vecArgs : vecBad) {
        EXPECT_TRUE(ExitedWith(RunCtl(m_tmp, vecArgs, strOut, strErr), 2)) << vecArgs[1];
        EXPECT_EQ(std::string::npos, strErr.find("secret")) << strErr;
    }
}

// talvex-ctl asks for machine "fake", whose answers the test publishes itself: first
// `strBefore`, then a real answer to the check. Its output goes to `strOutPath`.
int RunCtlAgainstFake(const CBroker& broker, const CTempDir& tmp, const std::string& strBefore,
                      const std::string& strOutPath)
{
    CCollector fake;
    if (!fake.Start(broker.Port(), "test-fake", {"talvex/fake/in/+"})) {
        return -1;
    }
    CChild ctl;
    if (!ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", broker.Url(), "--to", "fake", "--wait-offline",
                    "--wait", "30", "check", "exist", "/etc/hosts"},
                   strOutPath, tmp.Sub("fake-ctl.err")) ||
        !fake.WaitCount(1, 10000)) {
        return -1;
    }
    const std::string strCmdIdx = CmdIdxOf(fake.Received()[0].strPayload);
    fake.Publish("talvex/fake/out/T_MSG_CHECK_RSP", strBefore);
    fake.Publish("talvex/fake/out/T_MSG_CHECK_RSP", "{\"cmd_idx\":\"" + strCmdIdx + "\",\"check_ret\":1}");
    return ctl.Wait(30000);
}

TEST_F(FleetTest, TalvexCtlOutlastsAnAnswerNestedDeeperThanItsStack)
{
    EXPECT_TRUE(ExitedWith(RunCtlAgainstFake(*m_pBroker, m_tmp, std::string(4000000, '['), m_tmp.Sub("deep.out")), 0))
        << testutil::ReadFile(m_tmp.Sub("fake-ctl.err"));
    EXPECT_EQ(1u, Lines(testutil::ReadFile(m_tmp.Sub("deep.out"))).size());
}

TEST_F(FleetTest, TalvexCtlFailsWhenItCannotWriteTheAnswers)
{
    EXPECT_TRUE(ExitedWith(RunCtlAgainstFake(*m_pBroker, m_tmp, "{}", "/dev/full"), 1))
        << testutil::ReadFile(m_tmp.Sub("fake-ctl.err"));
    EXPECT_NE(std::string::npos, testutil::ReadFile(m_tmp.Sub("fake-ctl.err")).find("cannot write"));
}

// A broker with two TLS listeners that ask for a login: one whose certificate names
// 127.0.0.1, one whose certificate names another host; both signed by the test's CA.
class FleetTlsTest : public FleetTest {
protected:
    void SetUp() override
    {
        const std::string strDir = m_tmp.Path();
        ASSERT_TRUE(fleetutil::MakeCertificates(strDir));
        ASSERT_EQ(0, testutil::Shell("cd '" + strDir +
                                     "' && mosquitto_passwd -c -b passwd operator 'S3cret-pw' >/dev/null 2>&1 && "
                                     "chmod 600 passwd"));
        m_nGoodPort = testutil::FreePort();
        m_nOtherPort = testutil::FreePort();
        m_nClientCertPort = testutil::FreePort();
        m_strBrokerConfig = "allow_anonymous false\npassword_file " + strDir + "/passwd\n";
        for (const auto& listener : {std::make_pair(m_nGoodPort, "good"), std::make_pair(m_nOtherPort, "other")}) {
            m_strBrokerConfig += "listener " + std::to_string(listener.first) + " 127.0.0.1\ncafile " + strDir +
                                 "/ca.crt\ncertfile " + strDir + "/" + listener.second + ".crt\nkeyfile " + strDir +
                                 "/" + listener.second + ".key\n";
        }
        // This one also asks for a client certificate signed by the CA.
        m_strBrokerConfig += "listener " + std::to_string(m_nClientCertPort) + " 127.0.0.1\ncafile " + strDir +
                             "/ca.crt\ncertfile " + strDir + "/good.crt\nkeyfile " + strDir +
                             "/good.key\nrequire_certificate true\n";
        FleetTest::SetUp();
    }

    std::string Settings(const std::string& strCa, const std::string& strPassword) const
    {
        return "mqtt_username = operator\nmqtt_password = " + strPassword + "\nmqtt_ca_file = " + m_tmp.Sub(strCa) +
               "\n";
    }

    int m_nGoodPort = 0;
    int m_nOtherPort = 0;
    int m_nClientCertPort = 0;
};

TEST_F(FleetTlsTest, OnlyTheRightCaNameLoginAndCertificateConnect)
{
    const std::string strGood = "mqtts://127.0.0.1:" + std::to_string(m_nGoodPort);
    const std::string strOther = "mqtts://127.0.0.1:" + std::to_string(m_nOtherPort);
    const std::string strClientCert = "mqtts://127.0.0.1:" + std::to_string(m_nClientCertPort);
    const std::string strWithCert = Settings("ca.crt", "S3cret-pw") + "mqtt_cert_file = " + m_tmp.Sub("client.crt") +
                                    "\nmqtt_key_file = " + m_tmp.Sub("client.key") + "\n";
    testutil::WriteFile(m_tmp.Sub("ctl.ini"), Settings("ca.crt", "S3cret-pw"), 0600);

    const struct {
        const char* pszId;
        std::string strUrl;
        std::string strSettings;
        bool bConnects;
    } kCases[] = {
        {"tls-ok", strGood, Settings("ca.crt", "S3cret-pw"), true},
        {"tls-wrong-ca", strGood, Settings("wrongca.crt", "S3cret-pw"), false},
        {"tls-wrong-name", strOther, Settings("ca.crt", "S3cret-pw"), false},
        {"tls-wrong-password", strGood, Settings("ca.crt", "Wrong-pw"), false},
        {"tls-client-cert", strClientCert, strWithCert, true},
        {"tls-no-client-cert", strClientCert, Settings("ca.crt", "S3cret-pw"), false},
    };
    for (const auto& tc : kCases) {
        m_vecHosts.emplace_back(
            new CFleetHost(m_tmp.Path(), tc.pszId, tc.strUrl, fleetutil::kLabSettings + tc.strSettings));
        CFleetHost& host = *m_vecHosts.back();
        if (tc.bConnects) {
            ASSERT_TRUE(host.Start()) << testutil::ReadFile(host.ErrPath());
        } else {
            EXPECT_FALSE(host.Start(0));
            EXPECT_TRUE(WaitForText(host.ErrPath(), "retrying", 10000)) << tc.pszId;
        }
        std::string strOut;
        std::string strErr;
        const int nStatus = RunCtl(m_tmp,
                                   {"--mqtt", strGood, "--settings", m_tmp.Sub("ctl.ini"), "--to", tc.pszId, "--wait",
                                    tc.bConnects ? "10" : "1", "check", "exist", "/etc/hosts"},
                                   strOut, strErr);
        EXPECT_TRUE(ExitedWith(nStatus, tc.bConnects ? 0 : 1)) << tc.pszId << ": " << strErr;
        EXPECT_EQ(tc.bConnects ? 1u : 0u, Lines(strOut).size()) << tc.pszId;
        EXPECT_EQ(tc.bConnects, CountText(host.ErrPath(), "listening on") > 0) << tc.pszId;
        EXPECT_TRUE(ExitedWith(host.Stop(), 0)) << tc.pszId;
        // The password shows nowhere.
        for (const std::string& strText : {testutil::ReadFile(host.ErrPath()), testutil::ReadFile(host.LogPath()),
                                           strOut, strErr}) {
            EXPECT_EQ(std::string::npos, strText.find("S3cret-pw")) << tc.pszId << ": " << strText;
            EXPECT_EQ(std::string::npos, strText.find("Wrong-pw")) << tc.pszId << ": " << strText;
        }
    }
}

TEST_F(FleetTest, UploadsArriveWholeAfterFailuresAndLeaveTheOutboxEmpty)
{
    const std::string strRoot = m_tmp.Sub("http");
    ASSERT_EQ(0, mkdir(strRoot.c_str(), 0755));
    testutil::CHttpServer server(strRoot);
    ASSERT_TRUE(server.Ready());
    // The first two PUTs of the left-over file fail; the host tries it again until one is
    // accepted, and the other file does not wait behind it.
    server.SetStatusTimes("/up/uploader/20260101-000000-1-1-left.txt", 500, 2);

    // One upload an earlier run left behind, and a copy still being written, which stays.
    const std::string strOutbox = m_tmp.Sub("sandbox-uploader/outbox");
    ASSERT_EQ(0, testutil::Shell("mkdir -p '" + strOutbox + "'"));
    ASSERT_TRUE(testutil::WriteFile(strOutbox + "/20260101-000000-1-1-left.txt", "left from before"));
    ASSERT_TRUE(testutil::WriteFile(strOutbox + "/.tvx-upload-partial", "half"));
    const std::string strSource = m_tmp.Sub("report.bin");
    ASSERT_EQ(0, testutil::Shell("head -c 3000000 /dev/urandom > '" + strSource + "'"));

    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/uploader/out/+"}));
    CFleetHost& host = AddHost("uploader", "upload_url = " + server.Url("/up/") + "\n");
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(watch.Publish("talvex/uploader/in/T_MSG_CHECK", CheckBody("getfile", "get-1", strSource)));
    ASSERT_TRUE(watch.WaitCount(2, 10000));

    std::string strName;
    for (const fleetutil::_stReceived& msg : watch.Received()) {
        if (msg.strTopic == "talvex/uploader/out/UPLOAD") {
            const size_t nAt = msg.strPayload.find("\"name\": \"") + 9;
            strName = msg.strPayload.substr(nAt, msg.strPayload.find('"', nAt) - nAt);
            EXPECT_NE(std::string::npos, msg.strPayload.find("\"size\": 3000000")) << msg.strPayload;
        } else {
            EXPECT_EQ("talvex/uploader/out/T_MSG_CHECK_RSP", msg.strTopic);
        }
    }
    ASSERT_NE(std::string::npos, strName.find("report.bin")) << strName;

    const std::string strArrived = strRoot + "/up/uploader/" + strName;
    const std::string strLeft = strRoot + "/up/uploader/20260101-000000-1-1-left.txt";
    for (int i = 0; i < 300 && (!testutil::Exists(strArrived) || !testutil::Exists(strLeft) ||
                                testutil::Exists(strOutbox + "/" + strName));
         ++i) {
        usleep(50 * 1000);
    }
    EXPECT_EQ(0, testutil::Shell("cmp -s '" + strSource + "' '" + strArrived + "'"));
    EXPECT_EQ("left from before", testutil::ReadFile(strLeft));
    EXPECT_EQ(".tvx-upload-partial\n", testutil::ShellOutput("ls -A '" + strOutbox + "'"));
    // The oldest goes first: refused twice, then accepted; the new one once; each record
    // once, after its file. Nothing is sent again after its 2xx.
    std::map<std::string, int> mapPuts;
    for (const std::string& strRequest : server.Requests()) {
        ++mapPuts[strRequest];
    }
    EXPECT_EQ((std::map<std::string, int>{{"PUT /up/uploader/20260101-000000-1-1-left.txt", 3},
                                          {"PUT /up/uploader/20260101-000000-1-1-left.txt.sig", 1},
                                          {"PUT /up/uploader/" + strName, 1},
                                          {"PUT /up/uploader/" + strName + ".sig", 1}}),
              mapPuts);
    // The uploader reports a file after removing it from the outbox, so its line is only
    // certain to be written once the host has ended.
    ASSERT_TRUE(ExitedWith(host.Stop(), 0));
    EXPECT_EQ(1, CountText(host.ErrPath(), "upload " + strName + ": sent"));
}

TEST_F(FleetTest, UploadsWaitForAnEndpointThatIsAwayAndGoOnceItIsBack)
{
    const std::string strRoot = m_tmp.Sub("http");
    ASSERT_EQ(0, mkdir(strRoot.c_str(), 0755));
    const int nPort = testutil::FreePort();
    CFleetHost& host = AddHost("waiter", "upload_url = http://127.0.0.1:" + std::to_string(nPort) + "/up\n");
    ASSERT_TRUE(host.Start());
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/waiter/out/UPLOAD"}));
    ASSERT_TRUE(watch.Publish("talvex/waiter/in/T_MSG_CHECK", CheckBody("getfile", "get-2", "/etc/hosts")));
    ASSERT_TRUE(watch.WaitCount(1, 10000));
    ASSERT_TRUE(WaitForText(host.ErrPath(), "trying again", 10000, 2));
    const std::string strOutbox = m_tmp.Sub("sandbox-waiter/outbox");
    EXPECT_EQ(1u, Lines(testutil::ShellOutput("ls '" + strOutbox + "'")).size()) << "it stays while refused";

    testutil::CHttpServer server(strRoot, nPort);
    ASSERT_TRUE(server.Ready());
    ASSERT_TRUE(WaitForText(host.ErrPath(), ": sent", 30000));
    EXPECT_EQ("", testutil::ShellOutput("ls -A '" + strOutbox + "'"));
    EXPECT_EQ(0, testutil::Shell("cmp -s /etc/hosts \"$(ls -d '" + strRoot + "'/up/waiter/* | grep -v '[.]sig$')\""));
}

// A check body padded with a member the module does not look at, to `nBytes` in all.
std::string PaddedCheck(const std::string& strCheck, const std::string& strIdx, size_t nBytes)
{
    std::string strBody = CheckBody(strCheck, strIdx, "/etc/hosts");
    strBody.pop_back();
    strBody += ", \"pad\": \"";
    strBody += std::string(nBytes > strBody.size() + 2 ? nBytes - strBody.size() - 2 : 0, 'p') + "\"}";
    return strBody;
}

// The peak resident memory of process `nPid`, in KiB (0 when unknown).
long PeakKb(pid_t nPid)
{
    const std::string strStatus = testutil::ReadFile("/proc/" + std::to_string(nPid) + "/status");
    const size_t nAt = strStatus.find("VmHWM:");
    return nAt == std::string::npos ? 0 : atol(strStatus.c_str() + nAt + 6);
}

TEST_F(FleetTest, PayloadsOverTheLimitAreDroppedWithOneLineAndTheNextIsAnswered)
{
    // The broker takes any login; one over plain mqtt:// is warned about.
    CFleetHost& host = AddHost("capped", "mqtt_max_payload_kb = 4\nmqtt_username = capped\nmqtt_password = pw\n");
    ASSERT_TRUE(host.Start());
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/capped/out/+"}));
    ASSERT_TRUE(watch.Publish("talvex/capped/in/T_MSG_CHECK", PaddedCheck("exist", "big-1", 5000)));
    ASSERT_TRUE(watch.Publish("talvex/capped/in/T_MSG_CHECK", PaddedCheck("exist", "big-2", 300000)));
    ASSERT_TRUE(watch.Publish("talvex/capped/in/T_MSG_CHECK", PaddedCheck("exist", "fits", 4096)));
    ASSERT_TRUE(watch.WaitCount(1, 10000));
    ASSERT_TRUE(ExitedWith(host.Stop(), 0));
    const std::vector<fleetutil::_stReceived> vecGot = watch.Received();
    ASSERT_EQ(1u, vecGot.size());
    EXPECT_EQ("fits", CmdIdxOf(vecGot[0].strPayload));
    // One line for the minute, however many were dropped in it.
    EXPECT_EQ(1, CountText(host.ErrPath(), "over mqtt_max_payload_kb (4 KiB)")) << testutil::ReadFile(host.ErrPath());
    EXPECT_EQ(1, CountText(host.ErrPath(), "dropped 1 message(s) over mqtt_max_payload_kb (4 KiB), the last on "
                                           "talvex/capped/in/T_MSG_CHECK with 5000 bytes"));
    EXPECT_EQ(1, CountText(host.ErrPath(), "warning: mqtt_password goes to the broker unencrypted over mqtt://"));
}

// While "top" holds the delivery context for some seconds, a burst far over the queue's bound
// arrives: the host stops reading, the broker keeps the rest, and every message is answered
// once top is done, the host's memory never holding more than the bound.
TEST_F(FleetTest, ABurstOverTheQueueBoundWaitsAtTheBrokerAndIsAllAnswered)
{
    CFleetHost& host = AddHost("bounded", "mqtt_max_queued_messages = 20\nmqtt_max_queued_mb = 1\n");
    ASSERT_TRUE(host.Start());
    CCollector watch;
    // top also uploads its log; the answers are what is counted.
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/bounded/out/T_MSG_CHECK_RSP"}));
    ASSERT_TRUE(watch.Publish("talvex/bounded/in/T_MSG_CHECK", CheckBody("top", "top")));
    const int nBurst = 300;
    std::set<std::string> setExpected{"top"};
    for (int i = 0; i < nBurst; ++i) {
        const std::string strIdx = "burst-" + std::to_string(i);
        setExpected.insert(strIdx);
        ASSERT_TRUE(watch.Publish("talvex/bounded/in/T_MSG_CHECK", PaddedCheck("exist", strIdx, 256 * 1024)));
    }
    ASSERT_TRUE(WaitForText(host.ErrPath(), "reading from the broker waits until it drains", 20000))
        << testutil::ReadFile(host.ErrPath());
    ASSERT_TRUE(watch.WaitCount(setExpected.size(), 120000)) << watch.Received().size();
    const long nPeakKb = PeakKb(host.Pid());
    ASSERT_TRUE(ExitedWith(host.Stop(), 0));

    std::set<std::string> setGot;
    for (const fleetutil::_stReceived& msg : watch.Received()) {
        EXPECT_TRUE(setGot.insert(CmdIdxOf(msg.strPayload)).second) << "answered twice: " << msg.strPayload;
    }
    EXPECT_EQ(setExpected, setGot);
    // 75 MiB went by; a queue of 1 MiB and the message under way stay far below that.
    if (!testutil::kThreadSanitizer && !testutil::kAddressSanitizer) {
        EXPECT_GT(nPeakKb, 0);
        EXPECT_LT(nPeakKb, 40 * 1024);
    }
}

// A download the server answers only after more than three keepalives of 5 s holds the
// delivery context while the queue behind it fills: the host reads no more from the broker,
// yet its connection lives on, never dropped by the broker nor taken for offline, and what
// waited is answered once the download is done.
TEST_F(FleetTest, AFullQueueBehindACommandLongerThanThreeKeepalivesKeepsTheConnection)
{
    const std::string strRoot = m_tmp.Sub("www");
    ASSERT_EQ(0, testutil::Shell("mkdir -p '" + strRoot + "' && echo slow > '" + strRoot + "/slow.txt'"));
    testutil::CHttpServer server(strRoot);
    ASSERT_TRUE(server.Ready());
    const int kKeepAliveS = 5;
    server.SetDelay("/slow.txt", (3 * kKeepAliveS + 2) * 1000);
    CFleetHost& host = AddHost("alive", "mqtt_keepalive_s = " + std::to_string(kKeepAliveS) +
                                            "\nmqtt_max_queued_messages = 2\n");
    ASSERT_TRUE(host.Start());
    CCollector presence;
    ASSERT_TRUE(presence.Start(m_pBroker->Port(), "test-presence", {"talvex/alive/status"}));
    ASSERT_TRUE(presence.WaitCount(1, 10000));
    CCollector watch;
    ASSERT_TRUE(watch.Start(m_pBroker->Port(), "test-watch", {"talvex/alive/out/T_MSG_CHECK_RSP"}));
    // Into the test's directory, never the working directory.
    std::string strDownload = CheckBody("downfile", "slow", server.Url("/slow.txt"));
    const std::string strObject = "\"view_object\":\"1\"";
    strDownload.replace(strDownload.find(strObject), strObject.size(),
                        "\"view_object\":\"" + m_tmp.Sub("slow.copy") + "\"");
    ASSERT_TRUE(watch.Publish("talvex/alive/in/T_MSG_CHECK", strDownload));
    ASSERT_TRUE(testutil::WaitUntil([&] { return !server.Requests().empty(); }, 20000));
    const int kWaiting = 10;
    for (int i = 0; i < kWaiting; ++i) {
        ASSERT_TRUE(watch.Publish("talvex/alive/in/T_MSG_CHECK", CheckBody("exist", "w-" + std::to_string(i), "/etc/hosts")));
    }
    ASSERT_TRUE(WaitForText(host.ErrPath(), "reading from the broker waits until it drains", 20000))
        << testutil::ReadFile(host.ErrPath());
    ASSERT_TRUE(watch.WaitCount(kWaiting + 1, 120000)) << testutil::ReadFile(host.ErrPath());
    EXPECT_NE(std::string::npos, watch.Received()[0].strPayload.find("downfile ok")) << watch.Received()[0].strPayload;
    EXPECT_EQ(testutil::ReadFile(m_tmp.Sub("slow.copy")), "slow\n");
    // Only the online presence of the start: neither the will nor a second connect's.
    EXPECT_EQ(presence.Received().size(), 1u) << presence.Received().back().strPayload;
    EXPECT_EQ(0, CountText(host.ErrPath(), "retrying")) << testutil::ReadFile(host.ErrPath());
    EXPECT_EQ(1, CountText(host.ErrPath(), "listening on"));
    ASSERT_TRUE(ExitedWith(host.Stop(), 0));
}

// The uploader in this process against a server on 127.0.0.1, its clock and pauses replaced:
// each row is a file and what the server answers it, in the order the files were stored.
TEST(UploaderTest, ARefusedFileHoldsBackNoOtherAndIsSetAsideInTheEnd)
{
    CTempDir tmp;
    const std::string strRoot = tmp.Sub("http");
    const std::string strOutbox = tmp.Sub("outbox");
    ASSERT_EQ(0, mkdir(strRoot.c_str(), 0755));
    ASSERT_EQ(0, mkdir(strOutbox.c_str(), 0700));
    testutil::CHttpServer server(strRoot);
    ASSERT_TRUE(server.Ready());
    const struct {
        const char* pszName;
        int nStatus;     // 0: accepted at once
        int nTimes;      // how many requests answer nStatus; 0: every one
        int nPuts;       // PUTs the uploader makes
        bool bSetAside;  // ends in failed/; otherwise at the server
    } kCases[] = {
        {"1-always-500", 500, 0, 5, true},
        {"2-accepted", 0, 0, 1, false},
        {"3-not-found", 404, 0, 1, true},
        {"4-too-many-then-ok", 429, 2, 3, false},
        {"5-timeout-then-ok", 408, 1, 2, false},
        {"6-forbidden", 403, 0, 1, true},
    };
    for (const auto& tc : kCases) {
        ASSERT_TRUE(testutil::WriteFile(strOutbox + "/" + tc.pszName, tc.pszName));
        const std::string strTarget = std::string("/up/m1/") + tc.pszName;
        if (tc.nStatus != 0 && tc.nTimes == 0) {
            server.SetStatus(strTarget, tc.nStatus);
        } else if (tc.nStatus != 0) {
            server.SetStatusTimes(strTarget, tc.nStatus, tc.nTimes);
        }
    }
    ASSERT_EQ(0, mkdir((strOutbox + "/failed").c_str(), 0700)) << "left by an earlier run; never sent itself";

    std::atomic<int64_t> nNow{1000};
    std::mutex mutex;
    std::vector<int64_t> vecPauses;
    talvexhost::CEd25519Key machineKey;
    std::string strWhy;
    ASSERT_TRUE(talvexhost::GenerateKeyPair(tmp.Sub("machine.key"), tmp.Sub("machine.pub"), strWhy)) << strWhy;
    ASSERT_TRUE(machineKey.LoadPrivate(tmp.Sub("machine.key"), strWhy)) << strWhy;
    hostagent::_stHostSettings settings;
    settings.nUploadMaxAttempts = 5;
    talvexhost::CUploader uploader(strOutbox, server.Url("/up/"), "m1", machineKey, settings);
    uploader.SetClock([&nNow] { return nNow.load(); },
                      [&](int64_t nMs) {
                          std::lock_guard<std::mutex> lock(mutex);
                          vecPauses.push_back(nMs);
                          nNow += nMs;
                      });
    ASSERT_TRUE(uploader.Start(strWhy)) << strWhy;
    auto settled = [&] {
        for (const auto& tc : kCases) {
            const std::string strWhere = tc.bSetAside ? strOutbox + "/failed/" : strRoot + "/up/m1/";
            if (!testutil::Exists(strWhere + tc.pszName) || testutil::Exists(strOutbox + "/" + tc.pszName)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(testutil::WaitUntil(settled, 30000)) << testutil::ShellOutput("ls -R '" + tmp.Path() + "'");
    uploader.Stop();

    // Each accepted file is followed by its signed record; the order below is the files'.
    std::map<std::string, int> mapPuts;
    std::vector<std::string> vecRequests;
    for (const std::string& strRequest : server.Requests()) {
        ++mapPuts[strRequest.substr(strRequest.rfind('/') + 1)];
        if (strRequest.size() < 4 || strRequest.compare(strRequest.size() - 4, 4, ".sig") != 0) {
            vecRequests.push_back(strRequest);
        }
    }
    for (const auto& tc : kCases) {
        EXPECT_EQ(tc.nPuts, mapPuts[tc.pszName]) << tc.pszName;
        EXPECT_EQ(tc.bSetAside ? 0 : 1, mapPuts[std::string(tc.pszName) + ".sig"]) << tc.pszName;
        const std::string strWhere = tc.bSetAside ? strOutbox + "/failed/" : strRoot + "/up/m1/";
        EXPECT_EQ(tc.pszName, testutil::ReadFile(strWhere + tc.pszName));
    }
    // Every file had its first try before any was tried again, the oldest first.
    ASSERT_GE(vecRequests.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(std::string("PUT /up/m1/") + kCases[i].pszName, vecRequests[i]);
    }
    EXPECT_EQ("1-always-500\n3-not-found\n6-forbidden\n", testutil::ShellOutput("ls '" + strOutbox + "/failed'"));
    // The refused file's own pauses grow; none was taken for real.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(vecPauses.empty());
    EXPECT_NE(vecPauses.end(), std::find(vecPauses.begin(), vecPauses.end(), 4000)) << vecPauses.size();
}

// A "broker" that takes each connection and closes it at once: the host must come back at
// growing intervals, not in a tight loop.
TEST(FleetBackoffTest, ABrokerThatDropsEveryConnectionIsRetriedWithGrowingPauses)
{
    CTempDir tmp;
    int nPort = 0;
    const int nListen = ListenOnLoopback(nPort);
    ASSERT_LE(0, nListen);
    testutil::WriteFile(tmp.Sub("h.ini"), std::string("machine_uuid = dropped\n") + fleetutil::kLabSettings);
    CChild host;
    ASSERT_TRUE(host.Start({testutil::BuildDir() + "/talvex-host", "--mqtt",
                            "mqtt://127.0.0.1:" + std::to_string(nPort), "--settings", tmp.Sub("h.ini"),
                            "--sandbox", tmp.Sub("sandbox")},
                           tmp.Sub("h.out"), tmp.Sub("h.err")));
    // Pauses of 0.5, 1 and 2 s after the first attempt: four attempts in 4 s, not hundreds.
    int nAccepted = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{nListen, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            const int fd = accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++nAccepted;
                close(fd);
            }
        }
    }
    close(nListen);
    EXPECT_GE(nAccepted, 3);
    EXPECT_LE(nAccepted, 5);
    EXPECT_TRUE(ExitedWith(host.Stop(SIGTERM, 15000), 0));
    EXPECT_EQ(1, CountText(tmp.Sub("h.err"), "The connection was lost; retrying"))
        << "the same failure is reported once: " << testutil::ReadFile(tmp.Sub("h.err"));
}

}  // namespace
