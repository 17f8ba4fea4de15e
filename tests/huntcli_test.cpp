// Hunts from the operator's side: the requests talvex-ctl and the fleet service exchange on the
// broker, and talvex-ctl hunt and machines --db against a database of the service filled
// through its own interface.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetdb/SqlConn.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/ServiceRequest.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using namespace talvexhost;
using testutil::CTempDir;

const char* const kHunt = "0123456789abcdef0123456789abcdef";
const char* const kNonce = "fedcba9876543210fedcba9876543210";

class ServiceRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strWhy;
        ASSERT_TRUE(GenerateKeyPair(m_dir.Sub("op.key"), m_dir.Sub("op.pub"), strWhy)) << strWhy;
        ASSERT_TRUE(m_private.LoadPrivate(m_dir.Sub("op.key"), strWhy)) << strWhy;
        ASSERT_TRUE(m_public.LoadPublic(m_dir.Sub("op.pub"), strWhy)) << strWhy;
    }

    _stHuntStop Stop() const
    {
        _stHuntStop stop;
        stop.strOp = "alice";
        stop.strHunt = kHunt;
        stop.nTs = 1798453522123;
        stop.strNonce = kNonce;
        return stop;
    }

    CTempDir m_dir;
    CEd25519Key m_private;
    CEd25519Key m_public;
};

TEST_F(ServiceRequestTest, StopIsSignedOverItsOwnLayout)
{
    _stHuntStop stop = Stop();
    EXPECT_EQ(HuntStopSignedBytes(stop), std::string("talvex-hunt-stop-v1\nalice\n") + kHunt + "\n1798453522123\n" + kNonce);
    std::string strJson;
    std::string strWhy;
    ASSERT_TRUE(SignHuntStop(m_private, stop, strJson, strWhy)) << strWhy;
    _stHuntStop read;
    ASSERT_TRUE(ParseHuntStop(strJson, read, strWhy)) << strWhy << " in " << strJson;
    EXPECT_TRUE(VerifyHuntStop(m_public, read));
    EXPECT_EQ(read.strHunt, kHunt);
    // Each signed field, changed on the way, breaks the signature.
    for (auto change : std::vector<void (*)(_stHuntStop&)>{
             [](_stHuntStop& s) { s.strOp = "bob"; },
             [](_stHuntStop& s) { s.strHunt[0] = '1'; },
             [](_stHuntStop& s) { s.nTs += 1; },
             [](_stHuntStop& s) { s.strNonce[0] = '0'; },
         }) {
        _stHuntStop changed = read;
        change(changed);
        EXPECT_FALSE(VerifyHuntStop(m_public, changed));
    }
}

TEST_F(ServiceRequestTest, MalformedStopsAreRefusedWithTheReason)
{
    const std::string strSig = std::string(86, 'A') + "==";
    const std::string strBody = std::string("\"op\": \"alice\", \"hunt\": \"") + kHunt + "\", \"nonce\": \"" + kNonce + "\"";
    const struct {
        std::string strPayload;
        const char* pszWhy;
    } kCases[] = {
        {"[]", "not a JSON object"},
        {"{\"v\": 2, " + strBody + ", \"ts\": 1, \"sig\": \"" + strSig + "\"}", "\"v\" is not 1"},
        {"{\"v\": 1, " + strBody + ", \"ts\": -1, \"sig\": \"" + strSig + "\"}", "\"ts\" is not a whole number"},
        {"{\"v\": 1, " + strBody + ", \"ts\": 1, \"sig\": \"AAAA\"}", "\"sig\" is not 64 bytes"},
        {"{\"v\": 1, \"op\": \"alice\", \"hunt\": \"XYZ\", \"nonce\": \"" + std::string(kNonce) +
             "\", \"ts\": 1, \"sig\": \"" + strSig + "\"}",
         "hunt and nonce must be 32 lowercase hex digits"},
        {"{\"v\": 1, \"op\": \"a/b\", \"hunt\": \"" + std::string(kHunt) + "\", \"nonce\": \"" + kNonce +
             "\", \"ts\": 1, \"sig\": \"" + strSig + "\"}",
         "op must be non-empty"},
        {"{\"v\": 1, \"hunt\": \"" + std::string(kHunt) + "\", \"ts\": 1, \"sig\": \"" + strSig + "\"}",
         "must be strings"},
    };
    for (const auto& c : kCases) {
        _stHuntStop stop;
        std::string strWhy;
        EXPECT_FALSE(ParseHuntStop(c.strPayload, stop, strWhy)) << c.strPayload;
        EXPECT_NE(strWhy.find(c.pszWhy), std::string::npos) << strWhy << " for " << c.strPayload;
    }
}

TEST(HuntState, ReadsBackWhatTheServiceWrites)
{
    for (const _stHuntState& state : {_stHuntState{kHunt, "accepted", "alice", 1798453522140},
                                      _stHuntState{kHunt, "stopped", "bob", 1798453590000},
                                      _stHuntState{kHunt, "refused", "operator mallory is not known\n", 1}}) {
        _stHuntState read;
        std::string strWhy;
        ASSERT_TRUE(ParseHuntState(HuntStateJson(state), read, strWhy)) << strWhy;
        EXPECT_EQ(read.strHunt, state.strHunt);
        EXPECT_EQ(read.strState, state.strState);
        EXPECT_EQ(read.strText, state.strText);
        EXPECT_EQ(read.nTs, state.nTs);
    }
    EXPECT_EQ(HuntStateTopic(kHunt), std::string("talvex/fleetd/hunts/") + kHunt);
    EXPECT_EQ(HuntStopReplyTopic(kNonce), std::string("talvex/fleetd/stop/") + kNonce);
    for (const char* pszBad : {"{\"hunt\": \"x\", \"state\": \"refused\", \"operator\": \"alice\"}",
                               "{\"hunt\": \"x\", \"state\": \"maybe\", \"operator\": \"alice\"}",
                               "{\"state\": \"accepted\", \"operator\": \"alice\"}", "\"accepted\""}) {
        _stHuntState read;
        std::string strWhy;
        EXPECT_FALSE(ParseHuntState(pszBad, read, strWhy)) << pszBad;
    }
}

// A database of the fleet service filled through its interface, as the service fills it: a
// fleet, a hunt signed by the operator "op", and what the machines signed in answer. The test
// runs talvex-ctl on it as an operator would.
class HuntDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // talvex-ctl's defaults (the operator key, ctl.ini, TALVEX_MQTT) are the user's: none here.
        setenv("HOME", m_tmp.Sub("home").c_str(), 1);
        unsetenv("TALVEX_MQTT");
        ASSERT_EQ(0, mkdir(m_tmp.Sub("db").c_str(), 0700));
        std::string strWhy;
        ASSERT_TRUE(talvexfleetd::OpenFleetDb(DbPath(), "", false, m_pDb, strWhy)) << strWhy;
        m_op = Key("op");
        std::string strKnown;
        for (const char* pszId : {"web-1", "web-2", "db-1"}) {
            m_keys[pszId] = Key(pszId);
            strKnown += std::string(pszId) + " " + m_keys[pszId].PublicBase64() + "\n";
        }
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known"), strKnown, 0600));
    }

    std::string DbPath() const { return m_tmp.Sub("db/fleet.db"); }

    CEd25519Key Key(const std::string& strName)
    {
        CEd25519Key key;
        std::string strWhy;
        EXPECT_TRUE(GenerateKeyPair(m_tmp.Sub(strName + ".key"), m_tmp.Sub(strName + ".pub"), strWhy)) << strWhy;
        EXPECT_TRUE(key.LoadPrivate(m_tmp.Sub(strName + ".key"), strWhy)) << strWhy;
        return key;
    }

    void SaveMachine(const std::string& strId, bool bOnline, const std::vector<std::string>& vecLabels,
                     const std::string& strFingerprint)
    {
        talvexfleetd::_stMachineRow row;
        row.strId = strId;
        row.bOnline = bOnline;
        row.strVersion = "1.0.0";
        row.vecLabels = vecLabels;
        row.strFingerprint = strFingerprint;
        row.nFirstSeenMs = 1798453500000;
        row.nLastSeenMs = 1798453522000;
        std::string strWhy;
        ASSERT_TRUE(m_pDb->SavePresence(row, strWhy)) << strWhy;
    }

    // A hunt of "op" to `strTo`, as talvex-ctl hunt start signs it; its id.
    std::string AddHunt(const std::string& strTo, int64_t nValidMs = 86400000)
    {
        std::string strJson;
        std::string strWhy;
        EXPECT_TRUE(MakeCommand(m_op, "op", strTo, "T_MSG_CHECK", fleetutil::CheckBody("exist", "77", "/etc/hosts"),
                                nValidMs, m_hunt, strJson, strWhy))
            << strWhy;
        talvexfleetd::_stHuntRow row;
        row.strId = m_hunt.strNonce;
        row.strEnvelope = strJson;
        row.strOperator = "op";
        row.strTo = strTo;
        row.strType = m_hunt.strType;
        row.nCreatedMs = m_hunt.nTs;
        row.nExpiresMs = m_hunt.nExp;
        bool bAdded = false;
        EXPECT_TRUE(m_pDb->AddHunt(row, bAdded, strWhy)) << strWhy;
        return m_hunt.strNonce;
    }

    // What machine `strId` signs with `key` in answer to the hunt, stored as the service stores it.
    void StoreAnswer(const std::string& strId, const std::string& strType, const std::string& strBody, int64_t nTs,
                     const CEd25519Key* pKey = nullptr)
    {
        _stAnswerEnvelope env;
        env.strMachine = strId;
        env.strType = strType;
        env.nTs = nTs;
        env.strRe = m_hunt.strNonce;
        env.strCmd = CommandHash(m_hunt);
        env.strBody = strBody;
        std::string strJson;
        std::string strWhy;
        ASSERT_TRUE(SignAnswer(pKey != nullptr ? *pKey : m_keys[strId], env, strJson, strWhy)) << strWhy;
        const talvexfleetd::_stAnswerRow row = talvexfleetd::AnswerRowOf(env, strJson, m_hunt.strNonce, UnixMillis());
        bool bAdded = false;
        ASSERT_TRUE(m_pDb->StoreAnswer(row, bAdded, strWhy)) << strWhy;
        ASSERT_TRUE(bAdded);
    }

    // The fleet of three, a hunt to all and an answer from each: web-1's result holds what a
    // CSV field must quote, web-2's what a spreadsheet would run, db-1 refused.
    std::string Filled()
    {
        SaveMachine("web-1", true, {"web", "eu"}, m_keys["web-1"].Fingerprint());
        SaveMachine("web-2", true, {"web"}, m_keys["web-2"].Fingerprint());
        SaveMachine("db-1", false, {}, m_keys["db-1"].Fingerprint());
        const std::string strHunt = AddHunt("all");
        StoreAnswer("web-1", "T_MSG_CHECK_RSP", Rsp("a,b \\\"q\\\"\\nline 2"), kTs);
        StoreAnswer("web-2", "T_MSG_CHECK_RSP", Rsp("=HYPERLINK(\\\"http://x\\\")"), kTs + 1);
        StoreAnswer("db-1", "T_MSG_CHECK_REFUSED",
                    "{\"cmd_idx\":\"77\",\"check\":\"exist\",\"reason\":\"not allowed for op\"}", kTs + 2);
        return strHunt;
    }

    // A T_MSG_CHECK_RSP body whose check_result is the JSON string text `strResult`.
    static std::string Rsp(const std::string& strResult)
    {
        return "{\"cmd_idx\":\"77\",\"check\":\"exist\",\"check_ret\":1,\"check_result\":\"" + strResult + "\"}";
    }

    int Ctl(const std::vector<std::string>& vecArgs, std::string& strOut, std::string& strErr)
    {
        std::vector<std::string> vecAll{"--db", DbPath(), "--known-machines", m_tmp.Sub("known")};
        vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
        return fleetutil::RunCtl(m_tmp, vecAll, strOut, strErr);
    }

    static constexpr int64_t kTs = 1798453522123;
    CTempDir m_tmp;
    std::unique_ptr<talvexfleetd::IFleetDb> m_pDb;
    CEd25519Key m_op;
    std::map<std::string, CEd25519Key> m_keys;
    _stCommandEnvelope m_hunt;
};

// The members of each JSON line of `strOut`, by the machine each names.
std::map<std::string, std::map<std::string, std::string>> JsonByMachine(const std::string& strOut)
{
    std::map<std::string, std::map<std::string, std::string>> mapOut;
    for (const std::string& strLine : testutil::Lines(strOut)) {
        rapidjson::Document doc;
        doc.Parse(strLine.c_str(), strLine.size());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << strLine;
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("machine")) {
            continue;
        }
        auto& members = mapOut[doc["machine"].GetString()];
        for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
            members[it->name.GetString()] = it->value.IsString() ? it->value.GetString()
                                            : it->value.IsInt()  ? std::to_string(it->value.GetInt())
                                                                 : std::string("?");
        }
    }
    return mapOut;
}

TEST_F(HuntDbTest, ResultsAreTheAnswersFieldsAsFieldsInEachFormat)
{
    const std::string strHunt = Filled();
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "results", strHunt, "--format", "json"}, strOut, strErr), 0)) << strErr;
    auto mapJson = JsonByMachine(strOut);
    ASSERT_EQ(3u, mapJson.size()) << strOut;
    EXPECT_EQ("a,b \"q\"\nline 2", mapJson["web-1"]["check_result"]);
    EXPECT_EQ("1", mapJson["web-1"]["check_ret"]);
    EXPECT_EQ(IsoTimeUtc(kTs), mapJson["web-1"]["time"]);
    EXPECT_EQ("T_MSG_CHECK_RSP", mapJson["web-1"]["type"]);
    EXPECT_EQ("not allowed for op", mapJson["db-1"]["reason"]);
    EXPECT_EQ("T_MSG_CHECK_REFUSED", mapJson["db-1"]["type"]);
    EXPECT_NE(std::string::npos, strErr.find("3 answers to hunt " + strHunt)) << strErr;

    // CSV: quoted where a field holds a comma, a quote or a line end; a formula neutralised.
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "results", strHunt, "--format", "csv"}, strOut, strErr), 0)) << strErr;
    EXPECT_EQ(0u, strOut.find("machine,time,type,check_ret,check_result\r\n")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("web-1," + IsoTimeUtc(kTs) + ",T_MSG_CHECK_RSP,1,\"a,b \"\"q\"\"\nline 2\"\r\n"))
        << strOut;
    EXPECT_NE(std::string::npos,
              strOut.find("web-2," + IsoTimeUtc(kTs + 1) + ",T_MSG_CHECK_RSP,1,\"'=HYPERLINK(\"\"http://x\"\")\"\r\n"))
        << strOut;
    EXPECT_NE(std::string::npos, strOut.find("db-1," + IsoTimeUtc(kTs + 2) + ",T_MSG_CHECK_REFUSED,,not allowed for op\r\n"))
        << strOut;

    ASSERT_TRUE(testutil::ExitedWith(Ctl({"--format", "table", "hunt", "results", strHunt}, strOut, strErr), 0)) << strErr;
    const std::vector<std::string> vecLines = testutil::Lines(strOut);
    ASSERT_EQ(4u, vecLines.size()) << strOut;
    EXPECT_EQ(0u, vecLines[0].find("MACHINE  TIME")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("a,b \"q\"  [+1 line]")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("refused  not allowed for op")) << strOut;
}

// The service is trusted to relay, not to speak for machines: an answer it stored that the
// pinned key did not sign for this hunt is not shown, and the run says so and fails.
TEST_F(HuntDbTest, ResultsShowOnlyAnswersThatVerifyAgainstThePinnedKeys)
{
    const std::string strHunt = Filled();
    const CEd25519Key other = Key("other");
    SaveMachine("web-9", true, {}, other.Fingerprint());
    StoreAnswer("web-9", "T_MSG_CHECK_RSP", Rsp("not pinned"), kTs + 3, &other);
    // In web-2's name, signed by another key: stored as a second answer of web-2's.
    StoreAnswer("web-2", "T_MSG_CHECK_RSP", Rsp("forged"), kTs + 4, &other);
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "results", strHunt, "--format", "json"}, strOut, strErr), 1)) << strErr;
    EXPECT_EQ(3u, testutil::Lines(strOut).size()) << strOut;
    EXPECT_EQ(std::string::npos, strOut.find("forged")) << strOut;
    EXPECT_EQ(std::string::npos, strOut.find("not pinned")) << strOut;
    EXPECT_NE(std::string::npos, strErr.find("1 no key pinned (web-9)")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("1 not signed by its pinned key (web-2)")) << strErr;
}

TEST_F(HuntDbTest, ListStatusAndMachinesReadTheDatabase)
{
    const std::string strHunt = Filled();
    // web-3 is pinned with a key of its own, yet announces web-1's.
    m_keys["web-3"] = Key("web-3");
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known"), testutil::ReadFile(m_tmp.Sub("known")) + "web-3 " +
                                                          m_keys["web-3"].PublicBase64() + "\n", 0600));
    SaveMachine("web-3", true, {"web"}, m_keys["web-1"].Fingerprint());
    std::string strWhy;
    ASSERT_TRUE(m_pDb->MarkDelivered(strHunt, "web-3", UnixMillis(), strWhy)) << strWhy;
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "list"}, strOut, strErr), 0)) << strErr;
    ASSERT_EQ(1u, testutil::Lines(strOut).size()) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("\"hunt\": \"" + strHunt + "\", \"check\": \"exist /etc/hosts\", \"to\": "
                                             "\"all\", \"operator\": \"op\", \"started\": \"" + IsoTimeUtc(m_hunt.nTs)))
        << strOut;
    EXPECT_NE(std::string::npos, strOut.find("\"state\": \"live\"")) << strOut;

    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "status", strHunt}, strOut, strErr), 0)) << strErr;
    EXPECT_EQ("{\"hunt\": \"" + strHunt + "\", \"state\": \"live\", \"targeted\": 4, \"online\": 3, \"delivered\": 1, "
              "\"answered\": 2, \"refused\": 1, \"waiting\": 0}\n",
              strOut);
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"--format", "csv", "hunt", "status", strHunt}, strOut, strErr), 0)) << strErr;
    EXPECT_EQ("HUNT,STATE,TARGETED,ONLINE,DELIVERED,ANSWERED,REFUSED,WAITING\r\n" + strHunt + ",live,4,3,1,2,1,0\r\n",
              strOut);

    ASSERT_TRUE(testutil::ExitedWith(Ctl({"machines"}, strOut, strErr), 0)) << strErr;
    auto mapJson = JsonByMachine(strOut);
    ASSERT_EQ(4u, mapJson.size()) << strOut;
    EXPECT_EQ("pinned", mapJson["web-1"]["key"]);
    EXPECT_EQ("online", mapJson["web-1"]["state"]);
    EXPECT_EQ(IsoTimeUtc(1798453500000), mapJson["web-1"]["first_seen"]);
    EXPECT_EQ("DIFFERS", mapJson["web-3"]["key"]);
    EXPECT_EQ("offline", mapJson["db-1"]["state"]);
    EXPECT_NE(std::string::npos, strOut.find("\"machine\": \"web-1\", \"state\": \"online\"")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("\"labels\": [\"eu\", \"web\"]")) << strOut;
    EXPECT_NE(std::string::npos, strErr.find("4 machines, 3 online")) << strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"--format", "text", "machines"}, strOut, strErr), 0)) << strErr;
    EXPECT_NE(std::string::npos, strOut.find("web-1 online " + IsoTimeUtc(1798453500000))) << strOut;
    EXPECT_NE(std::string::npos, strOut.find(" pinned eu,web 0\n")) << strOut;
}

// Every way of asking wrong gets one clear line and the status a script can tell apart.
TEST_F(HuntDbTest, BadInputGetsAClearErrorAndStatus)
{
    const std::string strHunt = Filled();
    const std::string strUnknown = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(0, mkfifo(m_tmp.Sub("fifo").c_str(), 0600));
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("junk.db"), "no database at all, only text\n"));
    const std::string strKey = m_tmp.Sub("op.key");
    const struct {
        std::vector<std::string> vecArgs;
        int nExit;
        const char* pszErr;
    } kCases[] = {
        {{"--key", strKey, "--mqtt", "mqtt://127.0.0.1:1", "--expires", "8d", "hunt", "start", "check", "exist"},
         2, "a hunt is valid at most 7d"},
        {{"--expires", "0s", "hunt", "start", "check", "exist"}, 2, "--expires"},
        {{"--expires", "7x", "hunt", "start", "check", "exist"}, 2, "--expires"},
        {{"--key", strKey, "--mqtt", "mqtt://127.0.0.1:1", "--to", "web-1", "hunt", "start", "check", "exist"},
         2, "a hunt goes to all or to label:NAME"},
        {{"--key", strKey, "--mqtt", "mqtt://127.0.0.1:1", "hunt", "start", "check", "nosuch"}, 2, "unknown command"},
        {{"--key", strKey, "--mqtt", "mqtt://127.0.0.1:1", "hunt", "start", "exist"}, 2, "hunt start takes check"},
        {{"--key", strKey, "hunt", "start", "check", "exist"}, 2, "hunt start needs the broker"},
        {{"--mqtt", "mqtt://127.0.0.1:1", "hunt", "start", "check", "exist"}, 2, "signed with the operator's key"},
        {{"hunt", "status", "0123"}, 2, "a hunt id is 32 lowercase hex digits"},
        {{"hunt", "status", strUnknown}, 1, "no hunt 0123456789abcdef0123456789abcdef in"},
        {{"hunt", "results", strUnknown}, 1, "no hunt"},
        {{"hunt", "results", strHunt, "--format", "text"}, 2, "hunt results prints json, csv or table"},
        {{"hunt", "results", strHunt, "--format", "xml"}, 2, "--format is json, table, text or csv"},
        {{"hunt", "results", strHunt, "--watch"}, 2, "--watch is for hunt status"},
        {{"hunt", "results"}, 2, "takes one hunt id"},
        {{"hunt"}, 2, "hunt needs start, list"},
        {{"hunt", "frob"}, 2, "unknown word \"frob\""},
        {{"--db", m_tmp.Sub("none.db"), "hunt", "list"}, 2, "No such file or directory"},
        {{"--db", m_tmp.Sub("db"), "hunt", "list"}, 2, "not a regular file"},
        {{"--db", m_tmp.Sub("fifo"), "machines"}, 2, "not a regular file"},
        {{"--db", m_tmp.Sub("junk.db"), "hunt", "list"}, 2, "cannot open the fleet database"},
        {{"--format", "csv", "--unsigned", "--mqtt", "mqtt://127.0.0.1:1", "check", "exist"}, 2, "check prints json"},
    };
    for (const auto& c : kCases) {
        std::string strOut;
        std::string strErr;
        std::vector<std::string> vecArgs = c.vecArgs;
        if (vecArgs[0] != "--db") {
            vecArgs.insert(vecArgs.begin(), {"--db", DbPath()});
        }
        const int nStatus = fleetutil::RunCtl(m_tmp, vecArgs, strOut, strErr);
        std::string strLine;
        for (const std::string& strArg : c.vecArgs) {
            strLine += " " + strArg;
        }
        EXPECT_TRUE(testutil::ExitedWith(nStatus, c.nExit)) << strLine << ": " << strErr;
        EXPECT_NE(std::string::npos, strErr.find(c.pszErr)) << strLine << ": " << strErr;
        EXPECT_EQ("", strOut) << strLine;
    }
    // Without --db, hunt reads fleetd_db from ctl.ini; machines without --db asks the broker.
    std::string strOut;
    std::string strErr;
    EXPECT_TRUE(testutil::ExitedWith(fleetutil::RunCtl(m_tmp, {"hunt", "list"}, strOut, strErr), 2));
    EXPECT_NE(std::string::npos, strErr.find("hunt list reads the fleet service's database: --db FILE")) << strErr;
    EXPECT_TRUE(testutil::ExitedWith(fleetutil::RunCtl(m_tmp, {"machines"}, strOut, strErr), 2));
    EXPECT_NE(std::string::npos, strErr.find("machines needs the broker")) << strErr;
    ASSERT_EQ(0, testutil::Shell("mkdir -p -m 0700 " + m_tmp.Sub("home/.config/talvex")));
    ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("home/.config/talvex/ctl.ini"), "fleetd_db = " + DbPath() + "\n", 0600));
    EXPECT_TRUE(testutil::ExitedWith(fleetutil::RunCtl(m_tmp, {"--format", "csv", "hunt", "list"}, strOut, strErr), 0))
        << strErr;
    EXPECT_NE(std::string::npos, strOut.find(strHunt + ",exist /etc/hosts,all,op,")) << strOut;
}

// Reads what a pty's master gets until `strWanted` is among it or `nTimeoutMs` passed.
bool ReadUntil(int nMaster, std::string& strTerminal, const std::string& strWanted, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (strTerminal.find(strWanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{nMaster, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char szBuf[4096];
        const ssize_t n = read(nMaster, szBuf, sizeof(szBuf));
        if (n <= 0) {  // EIO once the child closed its side
            return strTerminal.find(strWanted) != std::string::npos;
        }
        strTerminal.append(szBuf, static_cast<size_t>(n));
    }
    return true;
}

// talvex-ctl with standard output on a new pty `nColumns` wide (0: a width not known); its
// pid, the master in `nMaster`.
pid_t CtlOnPty(const std::vector<std::string>& vecArgs, int& nMaster, const std::string& strErrPath,
               unsigned short nColumns = 0)
{
    int nSlave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = nColumns;
    if (openpty(&nMaster, &nSlave, nullptr, nullptr, &size) != 0) {
        return -1;
    }
    const int nNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int nErr = open(strErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> vecArgv{testutil::BuildDir() + "/talvex-ctl"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    const pid_t nPid = testutil::SpawnChild(vecArgv, nNull, nSlave, nErr);
    close(nSlave);
    close(nNull);
    close(nErr);
    return nPid;
}

// At a terminal, what the fleet wrote reaches the screen as visible escapes: no control
// character of an answer can move the cursor, retitle the window or reorder the line.
TEST_F(HuntDbTest, HostileTextIsEscapedAtATerminal)
{
    const std::string strHunt = Filled();
    StoreAnswer("web-2", "T_MSG_CHECK_RSP", Rsp("\\u001b]0;owned\\u0007\\u001b[2J\u202edone\\\\"), kTs + 5);
    int nMaster = -1;
    pid_t nPid = CtlOnPty({"--db", DbPath(), "--known-machines", m_tmp.Sub("known"), "hunt", "results", strHunt},
                          nMaster, m_tmp.Sub("pty.err"));
    ASSERT_GT(nPid, 0);
    std::string strTerminal;
    ReadUntil(nMaster, strTerminal, "\n\n\n\n\n\n", 20000);  // all of it: read until the end
    close(nMaster);
    EXPECT_TRUE(testutil::ExitedWith(testutil::WaitChild(nPid, 20000), 0)) << testutil::ReadFile(m_tmp.Sub("pty.err"));
    EXPECT_EQ(std::string::npos, strTerminal.find('\x1b')) << strTerminal;
    EXPECT_EQ(std::string::npos, strTerminal.find('\x07')) << strTerminal;
    EXPECT_EQ(std::string::npos, strTerminal.find("\u202e")) << strTerminal;
    EXPECT_NE(std::string::npos, strTerminal.find("\\x1b]0;owned\\x07\\x1b[2J\\u202edone\\\\")) << strTerminal;

    // JSON at a terminal: the same value, with what JSON itself leaves raw escaped too.
    nPid = CtlOnPty({"--db", DbPath(), "--known-machines", m_tmp.Sub("known"), "--format", "json", "hunt", "results",
                     strHunt},
                    nMaster, m_tmp.Sub("pty.err"));
    ASSERT_GT(nPid, 0);
    std::string strJson;
    ReadUntil(nMaster, strJson, "\n\n\n\n\n\n", 20000);
    close(nMaster);
    EXPECT_TRUE(testutil::ExitedWith(testutil::WaitChild(nPid, 20000), 0)) << testutil::ReadFile(m_tmp.Sub("pty.err"));
    EXPECT_EQ(std::string::npos, strJson.find('\x1b')) << strJson;
    EXPECT_EQ(std::string::npos, strJson.find("\u202e")) << strJson;
    EXPECT_NE(std::string::npos, strJson.find("\\u001B]0;owned\\u0007\\u001B[2J\\u202edone\\\\")) << strJson;
}

// --watch redraws the status in place at a terminal, with a progress bar, and ends once every
// targeted machine answered; piped, it prints a line at each change. On a narrow terminal, where
// the lines wrap, each redraw goes up over every row drawn.
TEST_F(HuntDbTest, WatchRedrawsAtATerminalAndPrintsEachChangeElsewhere)
{
    SaveMachine("web-1", true, {}, m_keys["web-1"].Fingerprint());
    SaveMachine("web-2", true, {}, m_keys["web-2"].Fingerprint());
    const std::string strHunt = AddHunt("all");
    const std::vector<std::string> vecArgs{"--db", DbPath(), "hunt", "status", strHunt, "--watch"};
    int nMaster = -1;
    pid_t nPid = CtlOnPty(vecArgs, nMaster, m_tmp.Sub("watch.err"));
    ASSERT_GT(nPid, 0);
    const unsigned short kNarrow = 50;
    int nNarrowMaster = -1;
    pid_t nNarrowPid = CtlOnPty(vecArgs, nNarrowMaster, m_tmp.Sub("narrow.err"), kNarrow);
    ASSERT_GT(nNarrowPid, 0);
    fleetutil::CChild piped;
    std::vector<std::string> vecArgv{testutil::BuildDir() + "/talvex-ctl"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    ASSERT_TRUE(piped.Start(vecArgv, m_tmp.Sub("piped.out"), m_tmp.Sub("piped.err")));
    std::string strTerminal;
    std::string strNarrow;
    ASSERT_TRUE(ReadUntil(nMaster, strTerminal, "0 of 2 answered or refused", 20000)) << strTerminal;
    ASSERT_TRUE(ReadUntil(nNarrowMaster, strNarrow, "0 of 2 answered or refused\r\n", 20000)) << strNarrow;
    ASSERT_TRUE(fleetutil::WaitForText(m_tmp.Sub("piped.out"), "\"answered\": 0", 20000));
    StoreAnswer("web-1", "T_MSG_CHECK_RSP", Rsp("one"), kTs);
    ASSERT_TRUE(ReadUntil(nMaster, strTerminal, "1 of 2 answered or refused", 20000)) << strTerminal;
    ASSERT_TRUE(ReadUntil(nNarrowMaster, strNarrow, "1 of 2 answered or refused", 20000)) << strNarrow;
    ASSERT_TRUE(fleetutil::WaitForText(m_tmp.Sub("piped.out"), "\"answered\": 1", 20000));
    StoreAnswer("web-2", "T_MSG_CHECK_RSP", Rsp("two"), kTs);
    ReadUntil(nMaster, strTerminal, "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", 20000);  // to the end
    ReadUntil(nNarrowMaster, strNarrow, "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", 20000);
    close(nMaster);
    close(nNarrowMaster);
    EXPECT_TRUE(testutil::ExitedWith(testutil::WaitChild(nPid, 20000), 0)) << testutil::ReadFile(m_tmp.Sub("watch.err"));
    EXPECT_TRUE(testutil::ExitedWith(testutil::WaitChild(nNarrowPid, 20000), 0));
    // The rows the first drawing took on the narrow terminal, each line wrapped at its width.
    size_t nRows = 0;
    for (const std::string& strLine : testutil::Lines(strNarrow.substr(0, strNarrow.find("\033[")))) {
        const size_t nWidth = strLine.size() - (strLine.empty() || strLine.back() != '\r' ? 0 : 1);
        nRows += std::max<size_t>(1, (nWidth + kNarrow - 1) / kNarrow);
    }
    EXPECT_GT(nRows, 4u) << strNarrow;
    EXPECT_EQ(2, testutil::Occurrences(strNarrow, "\033[" + std::to_string(nRows) + "A\r\033[J")) << strNarrow;
    EXPECT_TRUE(testutil::ExitedWith(piped.Wait(20000), 0)) << testutil::ReadFile(m_tmp.Sub("piped.err"));
    EXPECT_NE(std::string::npos, strTerminal.find("[" + std::string(40, '#') + "]  2 of 2 answered or refused")) << strTerminal;
    EXPECT_NE(std::string::npos, strTerminal.find("[" + std::string(20, '#') + std::string(20, '-') + "]  1 of 2")) << strTerminal;
    // Each redraw goes up over the 4 lines drawn before and clears them.
    EXPECT_EQ(2, testutil::Occurrences(strTerminal, "\033[4A\r\033[J")) << strTerminal;
    const std::vector<std::string> vecPiped = testutil::Lines(testutil::ReadFile(m_tmp.Sub("piped.out")));
    ASSERT_EQ(3u, vecPiped.size());
    for (size_t i = 0; i < vecPiped.size(); ++i) {
        EXPECT_NE(std::string::npos, vecPiped[i].find("\"answered\": " + std::to_string(i))) << vecPiped[i];
    }
}

// The whole path with real parts: a Mosquitto broker, talvex-fleetd and hosts, and
// talvex-ctl as the operator runs it.
class HuntEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", m_tmp.Sub("home").c_str(), 1);
        unsetenv("TALVEX_MQTT");
        m_pBroker.reset(new fleetutil::CBroker(m_tmp.Path()));
        ASSERT_TRUE(m_pBroker->Start()) << testutil::ReadFile(m_pBroker->LogPath());
        std::string strWhy;
        for (const char* pszName : {"op", "stranger"}) {
            ASSERT_TRUE(GenerateKeyPair(m_tmp.Sub(std::string(pszName) + ".key"), m_tmp.Sub(std::string(pszName) + ".pub"),
                                        strWhy))
                << strWhy;
        }
        // The hosts' policy and the service's operators are one file; stranger is in neither.
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("operators.ini"),
                                        "[op]\nkey = " + m_tmp.Sub("op.pub") + "\nallow = inspect\n"));
        ASSERT_EQ(0, mkdir(m_tmp.Sub("db").c_str(), 0700));
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("known"), "", 0600));
        ASSERT_TRUE(testutil::WriteFile(m_tmp.Sub("fleetd.ini"),
                                        "mqtt_url = " + m_pBroker->Url() + "\ndb = " + m_tmp.Sub("db/fleet.db") +
                                            "\nknown_machines = " + m_tmp.Sub("known") + "\noperators = " +
                                            m_tmp.Sub("operators.ini") + "\nreaders = 2\n",
                                        0600));
        m_pFleetd.reset(new fleetutil::CFleetd(m_tmp.Path(), m_tmp.Sub("fleetd.ini")));
    }

    // The service, once the keys it verifies with are pinned: it reads the file again only
    // every 2 s, and what does not verify before is counted, not stored.
    void StartService() { ASSERT_TRUE(m_pFleetd->Start()) << testutil::ReadFile(m_pFleetd->ErrPath()); }

    // A host, its key pinned for talvex-ctl and the service alike.
    fleetutil::CFleetHost& AddHost(const std::string& strId, const std::string& strLabels = std::string())
    {
        m_vecHosts.emplace_back(new fleetutil::CFleetHost(
            m_tmp.Path(), strId, m_pBroker->Url(),
            "operators = " + m_tmp.Sub("operators.ini") + "\n" + (strLabels.empty() ? "" : "labels = " + strLabels + "\n")));
        fleetutil::CFleetHost& host = *m_vecHosts.back();
        const std::string strKey = testutil::ShellOutput(testutil::BuildDir() + "/talvex-host --print-machine-key --settings " +
                                                         host.SettingsPath() + " --sandbox " + host.SandboxPath());
        EXPECT_TRUE(testutil::WriteFile(m_tmp.Sub("known"), testutil::ReadFile(m_tmp.Sub("known")) + strId + " " + strKey,
                                        0600));
        return host;
    }

    int Ctl(const std::vector<std::string>& vecArgs, std::string& strOut, std::string& strErr,
            const std::string& strOperator = "op")
    {
        std::vector<std::string> vecAll{"--mqtt", m_pBroker->Url(), "--db", m_tmp.Sub("db/fleet.db"), "--known-machines",
                                        m_tmp.Sub("known"), "--key", m_tmp.Sub(strOperator + ".key"), "--wait", "20"};
        vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
        return fleetutil::RunCtl(m_tmp, vecAll, strOut, strErr);
    }

    // Waits until what the service's database holds satisfies `fnDone`.
    bool WaitDb(const std::function<bool(talvexfleetd::IFleetDb&)>& fnDone)
    {
        std::unique_ptr<talvexfleetd::IFleetDb> pDb;
        std::string strWhy;
        return testutil::WaitUntil(
            [&] { return (pDb || talvexfleetd::OpenFleetDb(m_tmp.Sub("db/fleet.db"), "", true, pDb, strWhy)) && fnDone(*pDb); },
            30000);
    }

    // Waits until the service's database has `strId` online.
    bool WaitOnline(const std::string& strId)
    {
        return WaitDb([&strId](talvexfleetd::IFleetDb& db) {
            std::vector<talvexfleetd::_stMachineRow> vecRows;
            std::string strWhy;
            return db.Machines(vecRows, strWhy) &&
                   std::any_of(vecRows.begin(), vecRows.end(),
                               [&strId](const talvexfleetd::_stMachineRow& row) { return row.strId == strId && row.bOnline; });
        });
    }

    // Waits until the service has recorded a time its view of the fleet was current.
    bool WaitCurrent()
    {
        return WaitDb([](talvexfleetd::IFleetDb& db) {
            std::vector<talvexfleetd::_stServiceRow> vecRows;
            std::string strWhy;
            return db.Services(vecRows, strWhy) && !vecRows.empty();
        });
    }

    CTempDir m_tmp;
    std::unique_ptr<fleetutil::CBroker> m_pBroker;
    std::unique_ptr<fleetutil::CFleetd> m_pFleetd;
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> m_vecHosts;
};

TEST_F(HuntEndToEndTest, AHuntReachesEachMachineAsItComesOnlineUntilItIsStopped)
{
    fleetutil::CFleetHost& web1 = AddHost("web-1");
    fleetutil::CFleetHost& web2 = AddHost("web-2");
    fleetutil::CFleetHost& late = AddHost("db-1");
    fleetutil::CFleetHost& afterStop = AddHost("db-2");
    StartService();
    ASSERT_TRUE(web1.Start()) << testutil::ReadFile(web1.ErrPath());
    ASSERT_TRUE(web2.Start()) << testutil::ReadFile(web2.ErrPath());
    ASSERT_TRUE(WaitOnline("web-1") && WaitOnline("web-2"));

    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "start", "--expires", "1h", "check", "exist", "/etc/hosts"}, strOut, strErr), 0))
        << strErr << testutil::ReadFile(m_pFleetd->ErrPath());
    const std::string strHunt = strOut.substr(0, strOut.find('\n'));
    ASSERT_TRUE(IsNonce(strHunt)) << strOut;
    EXPECT_NE(std::string::npos, strErr.find("hunt " + strHunt + " taken by the fleet service: exist to all, until"))
        << strErr;

    // A machine that comes online later runs it too; the watch ends once all three answered.
    ASSERT_TRUE(late.Start()) << testutil::ReadFile(late.ErrPath());
    ASSERT_TRUE(WaitOnline("db-1"));
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "status", strHunt, "--watch"}, strOut, strErr), 0)) << strOut << strErr;
    EXPECT_NE(std::string::npos, strOut.find("\"targeted\": 3, \"online\": 3, \"delivered\": 0, \"answered\": 3")) << strOut;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "results", strHunt, "--format", "csv"}, strOut, strErr), 0)) << strErr;
    for (const char* pszId : {"web-1", "web-2", "db-1"}) {
        EXPECT_NE(std::string::npos, strOut.find(std::string("\r\n") + pszId + ",")) << strOut;
    }
    EXPECT_EQ(3, testutil::Occurrences(strOut, ",T_MSG_CHECK_RSP,1,/etc/hosts    size:")) << strOut;

    // Only an operator of the service's file may stop it; once stopped, a machine that comes
    // online is not given it.
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "stop", strHunt}, strOut, strErr, "stranger"), 1)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("the fleet service refused to stop hunt " + strHunt +
                                             ": operator stranger is not in the service's operators file"))
        << strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "stop", "0123456789abcdef0123456789abcdef"}, strOut, strErr), 1));
    EXPECT_NE(std::string::npos, strErr.find("no hunt 0123456789abcdef0123456789abcdef")) << strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "stop", strHunt}, strOut, strErr), 0)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("hunt " + strHunt + " stopped: the fleet service relays it to no machine"))
        << strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "list"}, strOut, strErr), 0)) << strErr;
    EXPECT_NE(std::string::npos, strOut.find("\"state\": \"stopped\"")) << strOut;
    ASSERT_TRUE(afterStop.Start()) << testutil::ReadFile(afterStop.ErrPath());
    ASSERT_TRUE(WaitOnline("db-2"));
    // The relay follows a machine's presence at once; a second is far more than it takes.
    usleep(1000000);
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "status", strHunt}, strOut, strErr), 0)) << strErr;
    EXPECT_NE(std::string::npos, strOut.find("\"state\": \"stopped\", \"targeted\": 4, \"online\": 4, \"delivered\": 0, "
                                             "\"answered\": 3, \"refused\": 0, \"waiting\": 1}"))
        << strOut;
    for (fleetutil::CFleetHost* pHost : {&web1, &web2, &late, &afterStop}) {
        pHost->Stop();
    }
    // Each of the three ran it once (audit trail); the one that came after the stop never saw it.
    const auto runs = [&strHunt](fleetutil::CFleetHost& host) {
        int nRuns = 0;
        for (const std::string& strLine : testutil::Lines(testutil::ReadFile(host.SandboxPath() + "/state/audit.log"))) {
            nRuns += strLine.find(strHunt) != std::string::npos && strLine.find("\"decision\": \"ran\"") != std::string::npos;
        }
        return nRuns;
    };
    for (fleetutil::CFleetHost* pHost : {&web1, &web2, &late}) {
        EXPECT_EQ(1, runs(*pHost)) << pHost->Id();
    }
    EXPECT_EQ(0, fleetutil::CountText(afterStop.SandboxPath() + "/state/audit.log", strHunt));
}

// The service takes a hunt only from an operator in its own file, and says why it did not;
// talvex-ctl passes the reason on, at once.
TEST_F(HuntEndToEndTest, AHuntFromAnOperatorTheServiceDoesNotKnowIsRefusedWithTheReason)
{
    StartService();
    std::string strOut;
    std::string strErr;
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"hunt", "start", "check", "exist"}, strOut, strErr, "stranger"), 1)) << strErr;
    EXPECT_NE(std::string::npos,
              strErr.find("the fleet service refused the hunt: operator stranger is not in the service's operators file"))
        << strErr;
    EXPECT_EQ("", strOut);
    // Past its command: "inspect" allows no "getfile".
    ASSERT_TRUE(testutil::ExitedWith(Ctl({"--to", "label:web", "hunt", "start", "check", "getfile", "/etc/hosts"}, strOut,
                                         strErr),
                                     1))
        << strErr;
    EXPECT_NE(std::string::npos, strErr.find("the fleet service refused the hunt: \"getfile\" is not allowed for op"))
        << strErr;
    // No service on the broker: said so once the wait ran out.
    m_pFleetd->Stop();
    std::vector<std::string> vecArgs{"--mqtt", m_pBroker->Url(), "--key", m_tmp.Sub("op.key"), "--wait", "1",
                                     "hunt", "start", "check", "exist"};
    ASSERT_TRUE(testutil::ExitedWith(fleetutil::RunCtl(m_tmp, vecArgs, strOut, strErr), 1)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("no reply from the fleet service within 1 s")) << strErr;
}

// With the service's database, check --to all waits for the machines the service has online,
// whatever the broker keeps: here the broker's retained presence is taken away, as a broker
// that keeps it per node takes it from a reader on another node. The run ends as soon as
// each has answered, names the one that is silent, and does not pass for complete when the
// service's view of the fleet is old.
TEST_F(HuntEndToEndTest, CheckToAllWaitsForTheMachinesTheServiceHasOnline)
{
    std::vector<fleetutil::CFleetHost*> vecHosts{&AddHost("web-1"), &AddHost("web-2"), &AddHost("db-1", "db")};
    StartService();
    for (fleetutil::CFleetHost* pHost : vecHosts) {
        ASSERT_TRUE(pHost->Start()) << testutil::ReadFile(pHost->ErrPath());
        ASSERT_TRUE(WaitOnline(pHost->Id())) << pHost->Id();
    }
    ASSERT_TRUE(WaitCurrent()) << testutil::ReadFile(m_pFleetd->ErrPath());
    fleetutil::CCollector wire;
    ASSERT_TRUE(wire.Start(m_pBroker->Port(), "test-clear", {}));
    for (fleetutil::CFleetHost* pHost : vecHosts) {
        ASSERT_TRUE(wire.Publish("talvex/" + pHost->Id() + "/status", "", true));
    }
    ASSERT_TRUE(wire.WaitPublished(10000));
    const auto run = [this](const std::string& strWait, const std::vector<std::string>& vecArgs, bool bDb,
                            std::string& strOut, std::string& strErr) {
        std::vector<std::string> vecAll{"--mqtt", m_pBroker->Url(), "--known-machines", m_tmp.Sub("known"), "--key",
                                        m_tmp.Sub("op.key"), "--wait", strWait};
        if (bDb) {
            vecAll.insert(vecAll.end(), {"--db", m_tmp.Sub("db/fleet.db")});
        }
        vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
        return fleetutil::RunCtl(m_tmp, vecAll, strOut, strErr);
    };
    std::string strOut;
    std::string strErr;
    // The broker has no presence to give: without the database a run to all knows of nobody.
    ASSERT_TRUE(testutil::ExitedWith(run("20", {"--dry-run", "check", "exist"}, false, strOut, strErr), 0)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("no machine online to wait for")) << strErr;

    // A wait far longer than the answers take: the run ends once every machine listed answered.
    const struct {
        const char* pszTo;
        const char* pszSummary;
        int nAnswers;
    } kFleets[] = {{"all", "3 of 3 online machines answered", 3}, {"label:db", "1 of 1 online machines answered", 1}};
    for (const auto& fleet : kFleets) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(testutil::ExitedWith(run("90", {"--to", fleet.pszTo, "check", "exist", "/etc/hosts"}, true, strOut,
                                             strErr),
                                         0))
            << fleet.pszTo << ": " << strErr;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45)) << fleet.pszTo;
        EXPECT_NE(std::string::npos, strErr.find(fleet.pszSummary)) << fleet.pszTo << ": " << strErr;
        EXPECT_EQ(fleet.nAnswers, testutil::Occurrences(strOut, "\"check\": \"exist\"")) << strOut;
    }

    // Online for the service, and frozen: named as silent once the wait is out.
    ASSERT_EQ(0, kill(vecHosts[1]->Pid(), SIGSTOP));
    const int nFrozen = run("3", {"check", "exist", "/etc/hosts"}, true, strOut, strErr);
    ASSERT_EQ(0, kill(vecHosts[1]->Pid(), SIGCONT));
    ASSERT_TRUE(testutil::ExitedWith(nFrozen, 1)) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("2 of 3 online machines answered")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("no answer from web-2")) << strErr;

    // A service that stopped, or never kept up: every machine it lists answers, and the run
    // still says the fleet may be more than that and ends with 1.
    m_pFleetd->Stop();
    const struct {
        const char* pszSql;
        const char* pszSaid;
    } kStale[] = {
        {"UPDATE services SET current_ms = current_ms - 600000", "the fleet service's view of the fleet was last current at"},
        {"DELETE FROM services", "records no time its view of the fleet was current"},
    };
    for (const auto& stale : kStale) {
        std::unique_ptr<talvexfleetd::ISqlConn> conn;
        std::string strWhy;
        ASSERT_TRUE(talvexfleetd::OpenSqliteConn(m_tmp.Sub("db/fleet.db"), false, conn, strWhy)) << strWhy;
        ASSERT_TRUE(conn->Exec(stale.pszSql, {}, nullptr, strWhy)) << strWhy;
        conn.reset();
        ASSERT_TRUE(testutil::ExitedWith(run("90", {"check", "exist", "/etc/hosts"}, true, strOut, strErr), 1)) << strErr;
        EXPECT_NE(std::string::npos, strErr.find("3 of 3 online machines answered")) << strErr;
        EXPECT_NE(std::string::npos, strErr.find(stale.pszSaid)) << strErr;
        EXPECT_NE(std::string::npos, strErr.find("machines it missed were not waited for")) << strErr;
    }
}

}  // namespace
