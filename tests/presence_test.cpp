// Presence signed by the machine, told from what anyone may write on its topic; another
// machine under the same id, by its signed presence; and a taken-over id told from an unsteady
// broker, on the times of the losses alone.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostagent/fleetlib/SignedPresence.h"
#include "hostagent/talvex-host/fleet/HostPresence.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using namespace talvexhost;

class SignedPresenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& key : {std::make_pair("a", &m_a), std::make_pair("b", &m_b)}) {
            std::string strWhy;
            ASSERT_TRUE(GenerateKeyPair(m_dir.Sub(key.first), "", strWhy)) << strWhy;
            ASSERT_TRUE(key.second->LoadPrivate(m_dir.Sub(key.first), strWhy)) << strWhy;
        }
    }

    testutil::CTempDir m_dir;
    CEd25519Key m_a;
    CEd25519Key m_b;
};

TEST_F(SignedPresenceTest, WhatTheMachineSignedReadsBackAndNothingElsePassesForIt)
{
    const std::string strOnline = OnlinePresence("m1", 1798453522123, "1.2.3", m_a, {"web", "eu"}, false);
    EXPECT_EQ(0u, strOnline.find("{\"state\":\"online\",\"since\":1798453522123,\"version\":\"1.2.3\",\"fingerprint\":\"" +
                                  m_a.Fingerprint() + "\",\"labels\":[\"web\",\"eu\"],\"unsigned_commands\":false,"))
        << strOnline;
    auto replaced = [](std::string str, const std::string& strFrom, const std::string& strTo) {
        const size_t nAt = str.find(strFrom);
        return nAt == std::string::npos ? std::string() : str.replace(nAt, strFrom.size(), strTo);
    };
    const struct {
        const char* pszCase;
        std::string strTopicId;  // the machine of the topic it is read on
        std::string strPayload;
        _enPresenceSignature enExpected;
        const CEd25519Key* pSigner;
    } kCases[] = {
        {"online", "m1", strOnline, PRESENCE_SIGNED, &m_a},
        {"offline on a stop", "m1", OfflinePresence("m1", 1798453529000, m_a), PRESENCE_SIGNED, &m_a},
        {"the will, signed at the connect", "m1", WillPresence("m1", 1798453522000, m_a), PRESENCE_SIGNED, &m_a},
        {"another machine under the same id", "m1", OnlinePresence("m1", 5, "1.2.3", m_b, {}, true), PRESENCE_SIGNED,
         &m_b},
        {"forged without a signature", "m1", "{\"state\":\"online\",\"since\":5,\"version\":\"1.2.3\"}",
         PRESENCE_UNSIGNED, nullptr},
        {"a field changed", "m1", replaced(strOnline, "\"eu\"", "\"us\""), PRESENCE_BAD_SIGNATURE, nullptr},
        {"a member added that the signature covers", "m1",
         replaced(WillPresence("m1", 7, m_a), "\"offline\"", "\"offline\",\"since\":9"), PRESENCE_BAD_SIGNATURE,
         nullptr},
        {"another machine's, replayed on this topic", "m2", strOnline, PRESENCE_BAD_SIGNATURE, nullptr},
        {"another key put in", "m1", replaced(strOnline, m_a.PublicBase64(), m_b.PublicBase64()),
         PRESENCE_BAD_SIGNATURE, nullptr},
        {"another fingerprint named", "m1", replaced(strOnline, m_a.Fingerprint(), m_b.Fingerprint()),
         PRESENCE_BAD_SIGNATURE, nullptr},
    };
    for (const auto& c : kCases) {
        _stPresenceRecord rec;
        _enPresenceSignature enSignature = PRESENCE_UNSIGNED;
        CEd25519Key signer;
        ASSERT_TRUE(ParsePresence(c.strTopicId, c.strPayload, rec, enSignature, signer)) << c.pszCase;
        EXPECT_EQ(c.enExpected, enSignature) << c.pszCase << ": " << c.strPayload;
        EXPECT_EQ(c.pSigner != nullptr ? c.pSigner->PublicBase64() : std::string(), signer.PublicBase64()) << c.pszCase;
    }
    _stPresenceRecord rec;
    _enPresenceSignature enSignature = PRESENCE_UNSIGNED;
    CEd25519Key signer;
    ASSERT_TRUE(ParsePresence("m1", strOnline, rec, enSignature, signer));
    EXPECT_EQ("online", rec.strState);
    EXPECT_EQ(1798453522123, rec.nSinceMs);
    EXPECT_EQ((std::vector<std::string>{"web", "eu"}), rec.vecLabels);
    EXPECT_EQ(0, rec.nUnsigned);
    ASSERT_TRUE(ParsePresence("m1", WillPresence("m1", 7, m_a), rec, enSignature, signer));
    EXPECT_EQ(-1, rec.nSinceMs);  // the broker cannot know when the host went
    EXPECT_EQ(7, rec.nTs);
    EXPECT_FALSE(ParsePresence("m1", "{\"since\":5}", rec, enSignature, signer));
}

TEST_F(SignedPresenceTest, AnotherMachinesSignedPresenceUnderOurIdIsReportedOnceAMinute)
{
    const std::string strOther = OnlinePresence("m1", 5, "1.2.3", m_b, {}, false);
    const struct {
        const char* pszCase;
        std::string strPayload;
        int64_t nAtS;
        bool bReport;
    } kSteps[] = {
        {"our own", OnlinePresence("m1", 5, "1.2.3", m_a, {}, false), 0, false},
        {"forged, unsigned: proves nothing", "{\"state\":\"online\"}", 1, false},
        {"replayed from another machine's topic", OnlinePresence("m2", 5, "1.2.3", m_b, {}, false), 2, false},
        {"another machine's", strOther, 3, true},
        {"again within the minute", WillPresence("m1", 9, m_b), 40, false},
        {"a minute on", strOther, 63, true},
    };
    CIdClashWatch watch;
    for (const auto& step : kSteps) {
        std::string strFingerprint;
        EXPECT_EQ(step.bReport, watch.OnPresence("m1", step.strPayload, m_a, step.nAtS * 1000, strFingerprint))
            << step.pszCase;
        EXPECT_EQ(step.bReport ? m_b.Fingerprint() : std::string(), strFingerprint) << step.pszCase;
    }
}

TEST(TakeoverWatchTest, RepeatedShortConnectionsAreReportedOnceInAWhile)
{
    struct _stLoss {
        int64_t nUpS;    // when the connection was made
        int64_t nLostS;  // when it was lost
        bool bReport;
    };
    const struct {
        const char* pszCase;
        std::vector<_stLoss> vecLosses;
    } kCases[] = {
        {"three short ones within a minute", {{0, 1, false}, {2, 4, false}, {6, 14, true}}},
        {"the pattern goes on: said again only after minutes",
         {{0, 1, false}, {2, 3, false}, {4, 5, true}, {6, 7, false}, {100, 101, false}, {304, 305, false},
          {306, 307, false}, {308, 309, true}}},
        {"connections that lasted do not count", {{0, 1, false}, {2, 3, false}, {4, 15, false}, {16, 100, false}}},
        {"short ones too far apart", {{0, 1, false}, {40, 41, false}, {70, 71, false}, {90, 91, true}}},
    };
    for (const auto& c : kCases) {
        talvexhost::CTakeoverWatch watch;
        for (const _stLoss& loss : c.vecLosses) {
            EXPECT_EQ(loss.bReport, watch.OnLost(loss.nUpS * 1000, loss.nLostS * 1000))
                << c.pszCase << ", at " << loss.nLostS << " s";
        }
    }
}

}  // namespace
