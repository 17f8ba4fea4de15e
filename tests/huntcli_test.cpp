// Hunts from the operator's side: the requests talvex-ctl and the fleet service exchange on the
// broker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/ServiceRequest.h"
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

}  // namespace
