// The host's side of fleet trust, each part on its own: the operators' policy, the store of
// handled commands across restarts, the audit trail and the counting of dropped messages.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "hostagent/talvex-host/fleet/AuditLog.h"
#include "hostagent/talvex-host/fleet/FleetGate.h"
#include "hostagent/fleetlib/FleetPolicy.h"
#include "hostagent/talvex-host/fleet/HandledStore.h"
#include "hostagent/talvex-host/fleet/HostTrust.h"
#include "hostagent/talvex-host/fleet/Spool.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using namespace talvexhost;
using testutil::CTempDir;

using testutil::Occurrences;

class FleetPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(testutil::Shell("cd " + m_dir.Path() +
                                  " && openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out op.pub"),
                  0);
        // The all-zero key, a point of small order: the fixed DER prefix, then 32 zero bytes.
        ASSERT_EQ(testutil::Shell("cd " + m_dir.Path() + " && (printf '\\060\\052\\060\\005\\006\\003\\053\\145"
                                  "\\160\\003\\041\\000'; head -c 32 /dev/zero) | openssl pkey -pubin -inform DER "
                                  "-out zero.pub"),
                  0);
    }
    bool Load(const std::string& strIni, std::string& strWhy)
    {
        EXPECT_TRUE(testutil::WriteFile(m_dir.Sub("operators.ini"), strIni));
        return m_policy.Load(m_dir.Sub("operators.ini"), strWhy);
    }

    CTempDir m_dir;
    CFleetPolicy m_policy;
};

TEST_F(FleetPolicyTest, GroupsAndNamesAllowExactlyTheirCommands)
{
    std::string strWhy;
    // Three sections name the key by a relative path and one by an absolute path. The relative
    // ones can load only if they are resolved against the directory of operators.ini, since the
    // test never changes its own working directory. The allow lists also mix "a, b" with "a,b".
    ASSERT_TRUE(Load("[viewer]\nkey = op.pub\nallow = inspect\n"
                     "[mover]\nkey = op.pub\nallow = transfer, getpid\n"
                     "[admin]\nkey = " + m_dir.Sub("op.pub") + "\nallow = agent,modules\n"
                     "[root]\nkey = op.pub\nallow = all\n",
                     strWhy))
        << strWhy;
    EXPECT_EQ(m_policy.Operators(), 4u);
    EXPECT_NE(m_policy.Key("viewer"), nullptr);
    // Operator names are matched with case, so "Viewer" is as unknown as "nobody" and both give a
    // null key.
    EXPECT_EQ(m_policy.Key("Viewer"), nullptr);
    EXPECT_EQ(m_policy.Key("nobody"), nullptr);
    // The body has no "check" at all, so the name judged here comes from the message type. It has
    // to meet the same allow list as a "check" of that name, or the message type would be a way
    // round the list.
    const std::string strUninstall = ReadCommandFields("T_MSG_UNINSTALL", "{}").strCheck;
    struct _stCase {
        const char* pszOp;
        std::string strCheck;
        bool bAllowed;
    };
    // A word such as "inspect" or "transfer" stands for several commands, while "getpid" allows
    // just itself. "all" covers even a name the policy has never heard of, but not the empty one:
    // an unreadable body yields an empty check, so such a command is refused even for root.
    // Command names are matched with case, as "MD5" shows.
    const _stCase kCases[] = {
        {"viewer", "md5", true},        {"viewer", "simple_ps", true},   {"viewer", "top", true},
        {"viewer", "docker_ps", true},  {"viewer", "downfile", false},   {"viewer", "uninstall", false},
        {"viewer", strUninstall, false}, {"viewer", "modexeout", false}, {"viewer", "kill", false},
        {"viewer", "MD5", false},       {"viewer", "", false},           {"mover", "getfile", true},
        {"mover", "downfile", true},    {"mover", "getpid", true},       {"mover", "kill", false},
        {"admin", strUninstall, true},  {"admin", "stop", true},         {"admin", "modinstex", true},
        {"admin", "md5", false},        {"root", "anything", true},      {"root", "", false},
        {"nobody", "md5", false},
    };
    for (const _stCase& c : kCases) {
        EXPECT_EQ(m_policy.Allows(c.pszOp, c.strCheck), c.bAllowed) << c.pszOp << " " << c.strCheck;
    }
}

TEST_F(FleetPolicyTest, MistakesInTheFileAreRefusedWithTheirPlace)
{
    struct _stCase {
        const char* pszIni;
        const char* pszSaid;
    };
    const _stCase kCases[] = {
        {"", "no operator"},
        {"[a]\nkey = op.pub\nallow = inspect\nalow = all\n", "unknown key \"alow\""},
        {"[a]\nkey = op.pub\nallow = inspect\nallow = all\n", "repeated key \"allow\""},
        {"[a]\nkey = op.pub\nallow = inspect, md6\n", "\"md6\" in allow"},
        {"[a]\nkey = op.pub\nallow = \n", "both \"key\" and \"allow\""},
        {"[a]\nallow = all\n", "both \"key\" and \"allow\""},
        {"[a]\nkey = missing.pub\nallow = all\n", "missing.pub"},
        {"[a]\nkey = operators.ini\nallow = all\n", "not an Ed25519 public key"},
        {"[a]\nkey = zero.pub\nallow = all\n", "zero.pub: a weak Ed25519 public key"},
        {"[a/b]\nkey = op.pub\nallow = all\n", "[a/b]: not an operator name"},
        {"key = op.pub\nallow = all\n", "[]: not an operator name"},
    };
    for (const _stCase& c : kCases) {
        std::string strWhy;
        EXPECT_FALSE(Load(c.pszIni, strWhy)) << c.pszIni;
        EXPECT_NE(strWhy.find(c.pszSaid), std::string::npos) << c.pszIni << " -> " << strWhy;
    }
}

// Who may run what, and the keys it names, are believed only from files nobody else can change.
TEST_F(FleetPolicyTest, FilesOthersCouldChangeAreRefusedNamingTheFileAndItsMode)
{
    struct _stCase {
        const char* pszFile;
        mode_t nMode;
    };
    // The modes cover write access for group and others together (0666) and for the group alone
    // (0620 and 0664). Both the policy file and a key it names are tried, because swapping the key
    // would hand over an operator's rights just as editing the list would.
    const _stCase kCases[] = {{"operators.ini", 0666}, {"operators.ini", 0620}, {"op.pub", 0666}, {"op.pub", 0664}};
    for (const _stCase& c : kCases) {
        std::string strWhy;
        ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("operators.ini"), "[a]\nkey = op.pub\nallow = all\n"));
        // Both modes are set again for each row, as the row before left one file writable. chmod
        // also gives the exact bits whatever the umask is. The load that follows must succeed,
        // which proves that the mode changed after it is the only cause of the refusal.
        ASSERT_EQ(chmod(m_dir.Sub("operators.ini").c_str(), 0644), 0);
        ASSERT_EQ(chmod(m_dir.Sub("op.pub").c_str(), 0644), 0);
        ASSERT_TRUE(m_policy.Load(m_dir.Sub("operators.ini"), strWhy)) << strWhy;
        ASSERT_EQ(chmod(m_dir.Sub(c.pszFile).c_str(), c.nMode), 0);
        EXPECT_FALSE(m_policy.Load(m_dir.Sub("operators.ini"), strWhy)) << c.pszFile;
        EXPECT_NE(strWhy.find(m_dir.Sub(c.pszFile) + " is writable by group or others"), std::string::npos)
            << c.pszFile << " -> " << strWhy;
    }
}

// The policy decides on the fields the module will act on, so it must read them the same way.
TEST(CommandFieldsTest, ReadAsTheModuleReadsThem)
{
    struct _stCase {
        const char* pszWhat;
        std::string strBody;
        const char* pszCheck;
        const char* pszViewObject;
    };
    // The outer object and 1000 arrays make 1001 levels. The body near the end of this test has
    // 999 arrays, 1000 levels in all, and is still read, so the two together fix the limit
    // exactly.
    const std::string strDeep = "{\"check\":\"md5\",\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
    // With two "check" members the first one counts, even if it isn't a string, and then the
    // result is empty and the second is not tried. If policy and module chose differently, a body
    // with "md5" and "downfile" could be allowed as one and run as the other. A string ends at its
    // first NUL, and a body that fails to parse as one object gives empty fields.
    const _stCase kCases[] = {
        {"plain", "{\"check\":\"md5\",\"view_object\":\"/etc/passwd\"}", "md5", "/etc/passwd"},
        {"first of two", "{\"check\":\"md5\",\"check\":\"downfile\"}", "md5", ""},
        {"first not a string", "{\"check\":1,\"check\":\"downfile\"}", "", ""},
        {"cut at NUL", std::string("{\"check\":\"md5\\u0000x\",\"view_object\":\"a\\u0000b\"}"), "md5", "a"},
        {"nested member ignored", "{\"x\":{\"check\":\"downfile\"},\"check\":\"md5\"}", "md5", ""},
        {"byte order mark", "\xEF\xBB\xBF{\"check\":\"md5\"}", "md5", ""},
        {"trailing text", "{\"check\":\"md5\"} x", "", ""},
        {"not an object", "[\"check\",\"md5\"]", "", ""},
        {"deeper than the module reads", strDeep, "", ""},
    };
    for (const _stCase& c : kCases) {
        const _stCommandFields fields = ReadCommandFields("T_MSG_CHECK", c.strBody);
        EXPECT_EQ(fields.strCheck, c.pszCheck) << c.pszWhat;
        EXPECT_EQ(fields.strViewObject, c.pszViewObject) << c.pszWhat;
    }
    // For this type the check is fixed and the body isn't needed, so even an empty body gives
    // "uninstall". A type that is neither of the two known ones gives an empty check, whatever its
    // body says.
    EXPECT_EQ(ReadCommandFields("T_MSG_UNINSTALL", "").strCheck, "uninstall");
    EXPECT_EQ(ReadCommandFields("T_MSG_OTHER", "{\"check\":\"md5\"}").strCheck, "");
    const std::string strJustDeepEnough =
        "{\"check\":\"md5\",\"x\":" + std::string(999, '[') + std::string(999, ']') + "}";
    EXPECT_EQ(ReadCommandFields("T_MSG_CHECK", strJustDeepEnough).strCheck, "md5");
}

class HandledStoreTest : public ::testing::Test {
protected:
    std::string Path() const { return m_dir.Sub("handled"); }
    static CHandledStore::_stLimits Limits(int64_t nWindowMs = 300000, size_t nPerOperator = 100,
                                           size_t nAnswerBytes = 1 << 20)
    {
        CHandledStore::_stLimits limits;
        limits.nWindowMs = nWindowMs;
        limits.nMaxLivePerOperator = nPerOperator;
        limits.nMaxAnswerBytes = nAnswerBytes;
        return limits;
    }
    CTempDir m_dir;
};

const char* const kNonceA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char* const kNonceB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kCmdA = Sha256Hex("command a");
const std::string kCmdB = Sha256Hex("command b");

std::string NonceOf(size_t n)
{
    char szNonce[33];
    snprintf(szNonce, sizeof(szNonce), "%032zx", n);
    return szNonce;
}

TEST_F(HandledStoreTest, AHandledCommandIsKnownWithItsAnswerAcrossARestartUntilItExpires)
{
    // Every byte a payload may hold comes back: quotes, backslashes, controls, non-ASCII.
    const std::vector<CHandledStore::_stSent> vecAnswer = {
        {"T_MSG_CHECK_RSP", "{\"v\": 2, \"body\": \"\\u00e9\\n\"}\n\t\x01\x1f\b\f\r\xc3\xa9"},
        {"UPLOAD", "{\"v\": 2}"},
        {"T_MSG_CHECK_RSP", "not UTF-8: \xff\xfe\xc3"}};
    std::string strWhy;
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(Path(), Limits(), 1000, strWhy)) << strWhy;
        struct stat st;
        ASSERT_EQ(stat(Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::vector<CHandledStore::_stSent> vecSeen;
        EXPECT_EQ(store.Seen("alice", kNonceA, kCmdA, vecSeen), CHandledStore::_enSeen::kNew);
        ASSERT_TRUE(store.Take("alice", kNonceA, kCmdA, 1000, 1000, strWhy)) << strWhy;
        ASSERT_TRUE(store.Take("alice", kNonceB, kCmdB, 1000, 1000, strWhy)) << strWhy;
        // Taken but not finished: it runs, or the program ended while it ran; never again.
        EXPECT_EQ(store.Seen("alice", kNonceA, kCmdA, vecSeen), CHandledStore::_enSeen::kUnfinished);
        store.Answer(kCmdA, vecAnswer);
        // The nonce is the operator's: another operator's same nonce is another command.
        EXPECT_EQ(store.Seen("bob", kNonceA, kCmdB, vecSeen), CHandledStore::_enSeen::kNew);
        // The answer is the command's, not the nonce's.
        EXPECT_EQ(store.Seen("alice", kNonceA, kCmdB, vecSeen), CHandledStore::_enSeen::kOtherCommand);
    }
    // An ending program may leave half a line; it is passed over.
    FILE* pFile = fopen(Path().c_str(), "a");
    ASSERT_NE(pFile, nullptr);
    fputs("{\"answer\": \"bbbb", pFile);
    fclose(pFile);
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(Path(), Limits(), 2000, strWhy)) << strWhy;
        std::vector<CHandledStore::_stSent> vecSeen;
        ASSERT_EQ(store.Seen("alice", kNonceA, kCmdA, vecSeen), CHandledStore::_enSeen::kAnswered);
        ASSERT_EQ(vecSeen.size(), 3u);
        EXPECT_EQ(vecSeen[0].strPayload, vecAnswer[0].strPayload);
        EXPECT_EQ(vecSeen[1].strType, "UPLOAD");
        EXPECT_EQ(vecSeen[2].strPayload, vecAnswer[2].strPayload);
        // Never answered: the program ended while it ran, as the next start can tell.
        EXPECT_EQ(store.Seen("alice", kNonceB, kCmdB, vecSeen), CHandledStore::_enSeen::kUnfinished);
        // What follows the half line is a line of its own.
        ASSERT_TRUE(store.Take("alice", NonceOf(3), Sha256Hex(NonceOf(3)), 2000, 2000, strWhy)) << strWhy;
    }
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(Path(), Limits(), 3000, strWhy)) << strWhy;
        std::vector<CHandledStore::_stSent> vecSeen;
        EXPECT_EQ(store.Seen("alice", NonceOf(3), Sha256Hex(NonceOf(3)), vecSeen), CHandledStore::_enSeen::kUnfinished);
        EXPECT_EQ(store.Entries("alice"), 3u);
    }
    CHandledStore store;
    ASSERT_TRUE(store.Open(Path(), Limits(), 302001, strWhy)) << strWhy;
    std::vector<CHandledStore::_stSent> vecSeen;
    EXPECT_EQ(store.Seen("alice", kNonceA, kCmdA, vecSeen), CHandledStore::_enSeen::kNew);
    EXPECT_EQ(store.Entries(), 0u);
}

TEST_F(HandledStoreTest, BoundsHoldInMemoryAndOnDisk)
{
    std::string strWhy;
    CHandledStore store;
    ASSERT_TRUE(store.Open(Path(), Limits(1000, 3, 100), 0, strWhy)) << strWhy;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(store.Take("op", NonceOf(i), Sha256Hex(NonceOf(i)), 0, 0, strWhy)) << strWhy;
        store.Answer(Sha256Hex(NonceOf(i)), {{"T", std::string(40, 'x')}});
    }
    // Past the bound in bytes the oldest answer is let go, but its nonce is still known.
    EXPECT_LE(store.AnswerBytes(), 100u);
    std::vector<CHandledStore::_stSent> vecSeen;
    EXPECT_EQ(store.Seen("op", NonceOf(0), Sha256Hex(NonceOf(0)), vecSeen), CHandledStore::_enSeen::kForgotten);
    EXPECT_EQ(store.Seen("op", NonceOf(2), Sha256Hex(NonceOf(2)), vecSeen), CHandledStore::_enSeen::kAnswered);
    // Past its quota an operator's new command is refused rather than an old nonce forgotten,
    // and only that operator's.
    EXPECT_FALSE(store.Take("op", NonceOf(3), kCmdA, 0, 0, strWhy));
    EXPECT_NE(strWhy.find("max_live_commands_per_operator"), std::string::npos) << strWhy;
    EXPECT_TRUE(store.Take("admin", NonceOf(3), kCmdB, 0, 0, strWhy)) << strWhy;
    EXPECT_TRUE(store.Take("op", NonceOf(3), kCmdA, 1001, 1001, strWhy)) << strWhy;  // the others expired

    // A long run of commands keeps the file to a few times what is live.
    CHandledStore busy;
    ASSERT_TRUE(busy.Open(m_dir.Sub("busy"), Limits(10), 0, strWhy)) << strWhy;
    for (size_t i = 0; i < 20000; ++i) {
        const std::string strCmd = Sha256Hex(NonceOf(i));
        ASSERT_TRUE(busy.Take("op", NonceOf(i), strCmd, i, i, strWhy)) << strWhy;
        busy.Answer(strCmd, {{"T", std::string(100, 'y')}});
    }
    struct stat st;
    ASSERT_EQ(stat(m_dir.Sub("busy").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2 << 20);
    EXPECT_LE(busy.Entries(), 11u);
}

// Across restarts, and a rewrite of the file in between, a command the program ended in stays
// apart from one that finished, whether its answer is kept, was too large to keep or was let
// go for later ones.
TEST_F(HandledStoreTest, ACommandCutShortIsToldApartFromAFinishedOneAcrossRestartsAndRewrites)
{
    using _enSeen = CHandledStore::_enSeen;
    const struct {
        const char* pszWhat;
        size_t nAnswerBytes;  // 0: never answered
        _enSeen enSeen;
    } kCases[] = {
        {"never finished", 0, _enSeen::kUnfinished},
        {"an answer too large to keep", 500, _enSeen::kForgotten},
        {"an answer let go for later ones", 60, _enSeen::kForgotten},
        {"answered", 10, _enSeen::kAnswered},
    };
    const int64_t kAt = 5000;
    for (const bool bRewrite : {false, true}) {
        const std::string strPath = m_dir.Sub(bRewrite ? "rewritten" : "appended");
        std::string strWhy;
        {
            CHandledStore store;
            ASSERT_TRUE(store.Open(strPath, Limits(10000, 100000, 100), kAt, strWhy)) << strWhy;
            for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
                const std::string strCmd = Sha256Hex(NonceOf(i));
                ASSERT_TRUE(store.Take("op", NonceOf(i), strCmd, kAt, kAt, strWhy)) << strWhy;
                if (kCases[i].nAnswerBytes > 0) {
                    store.Answer(strCmd, {{"T", std::string(kCases[i].nAnswerBytes, 'x')}});
                }
            }
            // The answer of 60 bytes, the one of 10 and these 50 are past the 100 kept: the oldest goes.
            ASSERT_TRUE(store.Take("op", NonceOf(99), Sha256Hex(NonceOf(99)), kAt, kAt, strWhy)) << strWhy;
            store.Answer(Sha256Hex(NonceOf(99)), {{"T", std::string(50, 'y')}});
            // Commands that will have expired at the next start, so that it rewrites the file.
            for (size_t i = 0; bRewrite && i < 3000; ++i) {
                ASSERT_TRUE(store.Take("filler", NonceOf(i), Sha256Hex("filler" + NonceOf(i)), 0, kAt, strWhy));
                store.Answer(Sha256Hex("filler" + NonceOf(i)), {});
            }
        }
        for (int nStart = 0; nStart < 2; ++nStart) {
            struct stat before;
            ASSERT_EQ(stat(strPath.c_str(), &before), 0);
            CHandledStore store;
            ASSERT_TRUE(store.Open(strPath, Limits(10000, 100000, 100), kAt + 7000, strWhy)) << strWhy;
            struct stat after;
            ASSERT_EQ(stat(strPath.c_str(), &after), 0);
            if (nStart == 0) {
                EXPECT_EQ(bRewrite, after.st_ino != before.st_ino) << "the rewrite under test did not happen";
            }
            for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
                std::vector<CHandledStore::_stSent> vecSeen;
                EXPECT_EQ(store.Seen("op", NonceOf(i), Sha256Hex(NonceOf(i)), vecSeen), kCases[i].enSeen)
                    << kCases[i].pszWhat << (bRewrite ? ", rewritten" : "") << ", start " << nStart;
            }
        }
    }
}

// What no operator, clock or restart may wear down: each row takes "admin"'s command in a
// store, does what an attacker or a wrong clock would, and says whether the command is still
// known (so a replay is refused) and whether a command of that ts would pass the store.
TEST_F(HandledStoreTest, NoFloodClockStepOrRestartForgetsAHandledCommand)
{
    const int64_t kMin = 60000;
    const int64_t kT = 1766400000000;
    struct _stCase {
        const char* pszWhat;
        std::function<void(CHandledStore&, std::string&)> fnBefore;  // on the store that took the command
        int64_t nTakeAtMs;       // the clock when the admin's command is taken, its ts the same
        int64_t nReopenWindowMs;
        std::vector<int64_t> vecReopenAtMs;  // restarts in turn, each with the clock given
        bool bKnown;                         // the admin's nonce is known after the last
        int64_t nTsAdmitted;                 // a ts the store still tells apart after it...
        int64_t nTsNotAdmitted;              // ...and one it must have refused
    };
    auto flood = [](const char* pszOp, size_t nCount, int64_t nTs) {
        return [=](CHandledStore& store, std::string& strWhy) {
            size_t nTaken = 0;
            for (size_t i = 0; i < nCount; ++i) {
                nTaken += store.Take(pszOp, NonceOf(i), Sha256Hex(pszOp + NonceOf(i)), nTs, kT, strWhy) ? 1 : 0;
            }
            EXPECT_EQ(nTaken, std::min<size_t>(nCount, 20000)) << pszOp;
        };
    };
    auto nothing = [](CHandledStore&, std::string&) {};
    const std::vector<_stCase> vecCases = {
        {"an inspect operator's 100,000 commands skewed to the window's end, then a restart", flood("viewer", 100000, kT + 5 * kMin),
         kT, 5 * kMin, {kT + kMin}, true, kT - 3 * kMin, kT - 5 * kMin},
        {"six operators' 20,000 each, more lines than any bound, then a restart", [&](CHandledStore& store, std::string& strWhy) {
             for (const char* pszOp : {"o1", "o2", "o3", "o4", "o5", "o6"}) {
                 flood(pszOp, 20000, kT)(store, strWhy);
             }
         },
         kT, 5 * kMin, {kT + kMin}, true, kT - 3 * kMin, kT - 5 * kMin},
        {"a restart 10 min ahead, then on time", nothing, kT, 5 * kMin, {kT + 10 * kMin, kT + kMin}, false,
         kT + 5 * kMin, kT + 2 * kMin},
        {"a window made longer after the command was let go", nothing, kT, 30 * kMin, {kT + 6 * kMin, kT + 7 * kMin},
         false, kT + kMin, kT},
        {"a window made shorter keeps its later ts", nothing, kT, kMin, {kT + 30 * 1000}, true, kT - 30 * 1000,
         kT - 31 * 1000},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.pszWhat);
        CTempDir dir;
        std::string strWhy;
        {
            CHandledStore store;
            CHandledStore::_stLimits limits = Limits(5 * kMin, 20000);
            ASSERT_TRUE(store.Open(dir.Sub("handled"), limits, c.nTakeAtMs, strWhy)) << strWhy;
            c.fnBefore(store, strWhy);
            // The flood refuses only its own operator's commands.
            ASSERT_TRUE(store.Take("admin", kNonceA, kCmdA, c.nTakeAtMs, c.nTakeAtMs, strWhy)) << strWhy;
        }
        std::unique_ptr<CHandledStore> pStore;
        for (size_t i = 0; i < c.vecReopenAtMs.size(); ++i) {
            pStore.reset(new CHandledStore);
            // The first restart is under the window of the take, the next under the new one.
            const int64_t nWindowMs = i + 1 == c.vecReopenAtMs.size() ? c.nReopenWindowMs : 5 * kMin;
            ASSERT_TRUE(pStore->Open(dir.Sub("handled"), Limits(nWindowMs, 20000), c.vecReopenAtMs[i], strWhy))
                << strWhy;
        }
        const int64_t nNow = c.vecReopenAtMs.back();
        std::vector<CHandledStore::_stSent> vecSeen;
        EXPECT_EQ(pStore->Seen("admin", kNonceA, kCmdA, vecSeen) != CHandledStore::_enSeen::kNew, c.bKnown);
        // Whatever it let go lies below what it still tells apart.
        if (!c.bKnown) {
            EXPECT_LT(c.nTakeAtMs, pStore->OldestRemembered(nNow));
        }
        EXPECT_GE(c.nTsAdmitted, pStore->OldestRemembered(nNow));
        EXPECT_LT(c.nTsNotAdmitted, pStore->OldestRemembered(nNow));
    }
}

TEST_F(HandledStoreTest, APlantedFarFutureEntryLastsTwoWindowsAtMost)
{
    const int64_t kT = 1766400000000;
    ASSERT_TRUE(testutil::WriteFile(Path(), "{\"take\": \"" + std::string(kNonceA) + "\", \"op\": \"op\", \"ts\": " +
                                                std::to_string(kT + 365LL * 86400000) + ", \"at\": " +
                                                std::to_string(kT) + ", \"cmd\": \"" + kCmdA + "\"}\n"));
    std::string strWhy;
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(Path(), Limits(1000), kT, strWhy)) << strWhy;
        EXPECT_EQ(store.Entries("op"), 1u);
    }
    CHandledStore store;
    ASSERT_TRUE(store.Open(Path(), Limits(1000), kT + 2001, strWhy)) << strWhy;
    EXPECT_EQ(store.Entries("op"), 0u);
}

// What a host left in its spool, as the next start finds it: waiting messages in order, byte
// for byte, the one cut short while handled apart and let go, a record cut short ignored,
// new numbers after every old one, and a box emptied once nothing in it is live.
TEST(SpoolTest, TheNextStartFindsWhatWasLeftInOrder)
{
    CTempDir dir;
    const std::string strSpool = dir.Sub("spool");
    std::string strWhy;
    std::vector<uint64_t> vecSeq(5);
    {
        CSpool spool;
        ASSERT_TRUE(spool.Open(strSpool, strWhy)) << strWhy;
        const struct {
            CSpool::_enBox enBox;
            const char* pszTopic;
            std::string strPayload;
        } kAdds[] = {
            {CSpool::_enBox::kIn, "t/in/A", ""},
            {CSpool::_enBox::kIn, "t/in/B", "running"},
            {CSpool::_enBox::kOut, "t/out/R", std::string("line 1\nA 9 9 9\n\0", 16)},
            {CSpool::_enBox::kIn, "t/in/C", "{\"c\": 1}"},
            {CSpool::_enBox::kIn, "t/in/D", "handled"},
        };
        for (size_t i = 0; i < 5; ++i) {
            ASSERT_TRUE(spool.Add(kAdds[i].enBox, kAdds[i].pszTopic, kAdds[i].strPayload, vecSeq[i], strWhy)) << strWhy;
        }
        ASSERT_TRUE(spool.MarkStarted(vecSeq[1]));
        ASSERT_TRUE(spool.MarkStarted(vecSeq[4]));
        spool.Remove(CSpool::_enBox::kIn, vecSeq[4]);
    }
    const std::string strIn = testutil::ReadFile(strSpool + "/in.log");
    ASSERT_TRUE(testutil::WriteFile(strSpool + "/in.log", strIn + "A 99 6 100\nt/in/Xcut sh", 0600));
    CSpool spool;
    ASSERT_TRUE(spool.Open(strSpool, strWhy)) << strWhy;
    const std::vector<CSpool::_stEntry> vecWaiting = spool.TakeWaiting();
    ASSERT_EQ(vecWaiting.size(), 2u);
    EXPECT_EQ(vecWaiting[0].strTopic, "t/in/A");
    EXPECT_EQ(vecWaiting[0].strPayload, "");
    EXPECT_EQ(vecWaiting[1].strTopic, "t/in/C");
    EXPECT_EQ(vecWaiting[1].strPayload, "{\"c\": 1}");
    const std::vector<CSpool::_stEntry> vecInterrupted = spool.TakeInterrupted();
    ASSERT_EQ(vecInterrupted.size(), 1u);
    EXPECT_EQ(vecInterrupted[0].strTopic, "t/in/B");
    const std::vector<CSpool::_stEntry> vecUnsent = spool.TakeUnsent();
    ASSERT_EQ(vecUnsent.size(), 1u);
    EXPECT_EQ(vecUnsent[0].strPayload, std::string("line 1\nA 9 9 9\n\0", 16));

    uint64_t nSeq = 0;
    ASSERT_TRUE(spool.Add(CSpool::_enBox::kIn, "t/in/E", "new", nSeq, strWhy)) << strWhy;
    EXPECT_GT(nSeq, vecSeq[4]);
    for (const CSpool::_stEntry& entry : vecWaiting) {
        spool.Remove(CSpool::_enBox::kIn, entry.nSeq);
    }
    spool.Remove(CSpool::_enBox::kIn, nSeq);
    spool.Remove(CSpool::_enBox::kOut, vecUnsent[0].nSeq);
    // What is forgotten stays forgotten, and its records are dropped at the next start.
    CSpool next;
    ASSERT_TRUE(next.Open(strSpool, strWhy)) << strWhy;
    EXPECT_TRUE(next.TakeWaiting().empty());
    EXPECT_TRUE(next.TakeInterrupted().empty());
    EXPECT_TRUE(next.TakeUnsent().empty());
    EXPECT_EQ(testutil::ReadFile(strSpool + "/in.log"), "");
    EXPECT_EQ(testutil::ReadFile(strSpool + "/out.log"), "");
}

TEST(SpoolTest, ABoxPastItsBoundIsEmptiedOnceItHoldsNothingLive)
{
    CTempDir dir;
    const std::string strSpool = dir.Sub("spool");
    std::string strWhy;
    CSpool spool;
    ASSERT_TRUE(spool.Open(strSpool, strWhy)) << strWhy;
    uint64_t nSmall = 0;
    uint64_t nLarge = 0;
    ASSERT_TRUE(spool.Add(CSpool::_enBox::kIn, "t/in/A", "small", nSmall, strWhy)) << strWhy;
    spool.Remove(CSpool::_enBox::kIn, nSmall);
    // Below the bound the dead records stay: truncating at every message costs more than they do.
    EXPECT_NE(testutil::ReadFile(strSpool + "/in.log"), "");
    ASSERT_TRUE(spool.Add(CSpool::_enBox::kIn, "t/in/B", std::string(70 << 10, 'x'), nLarge, strWhy)) << strWhy;
    ASSERT_TRUE(spool.Add(CSpool::_enBox::kIn, "t/in/C", "live", nSmall, strWhy)) << strWhy;
    spool.Remove(CSpool::_enBox::kIn, nLarge);
    EXPECT_NE(testutil::ReadFile(strSpool + "/in.log"), "") << "emptied while a message was live";
    spool.Remove(CSpool::_enBox::kIn, nSmall);
    EXPECT_EQ(testutil::ReadFile(strSpool + "/in.log"), "");
}

// Runs `write` with the file size limit a few bytes past what `strPath` holds, so that a write
// stops part way as it does on a full disk; its result.
bool WithDiskFullAfter(const std::string& strPath, const std::function<bool()>& write)
{
    struct stat st;
    struct rlimit old;
    if (stat(strPath.c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &old) != 0) {
        ADD_FAILURE() << "cannot read the size or the limit of " << strPath;
        return true;
    }
    struct rlimit cut = old;
    cut.rlim_cur = static_cast<rlim_t>(st.st_size) + 16;
    const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    const bool bWritten = write();
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);
    return bWritten;
}

// A write cut short by a full disk must not take the records written after it down at the next
// start, in either store.
TEST(SpoolTest, AWriteCutShortLosesNoLaterMessage)
{
    CTempDir dir;
    const std::string strSpool = dir.Sub("spool");
    std::string strWhy;
    uint64_t nSeq = 0;
    {
        CSpool spool;
        ASSERT_TRUE(spool.Open(strSpool, strWhy)) << strWhy;
        ASSERT_TRUE(spool.Add(CSpool::_enBox::kIn, "t/in/A", "before", nSeq, strWhy)) << strWhy;
        ASSERT_FALSE(WithDiskFullAfter(strSpool + "/in.log", [&] {
            return spool.Add(CSpool::_enBox::kIn, "t/in/B", std::string(4096, 'x'), nSeq, strWhy);
        }));
        EXPECT_NE(strWhy.find("cannot write the spool"), std::string::npos) << strWhy;
        ASSERT_TRUE(spool.Add(CSpool::_enBox::kIn, "t/in/C", "after", nSeq, strWhy)) << strWhy;
    }
    CSpool next;
    ASSERT_TRUE(next.Open(strSpool, strWhy)) << strWhy;
    const std::vector<CSpool::_stEntry> vecWaiting = next.TakeWaiting();
    ASSERT_EQ(vecWaiting.size(), 2u);
    EXPECT_EQ(vecWaiting[0].strPayload, "before");
    EXPECT_EQ(vecWaiting[1].strPayload, "after");
}

// A nonce kept until its command's own expiry outlives the window, a rewrite of the file that
// drops thousands of expired lines, a restart and a line in another member order; it goes once
// the clock passed that expiry.
TEST_F(HandledStoreTest, ANonceWithAnExpiryIsKeptUntilThenThroughRewritesAndRestarts)
{
    const int64_t kT = 1766400000000;
    const int64_t kDay = 86400000;
    std::string strWhy;
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(Path(), Limits(300000, 5000), kT, strWhy)) << strWhy;
        ASSERT_TRUE(store.Take("alice", kNonceA, kCmdA, kT, kT, strWhy, kT + kDay)) << strWhy;
        for (size_t i = 0; i < 3000; ++i) {
            ASSERT_TRUE(store.Take("alice", NonceOf(i), Sha256Hex(NonceOf(i)), kT, kT, strWhy)) << strWhy;
        }
        const size_t nBefore = testutil::ReadFile(Path()).size();
        // An hour on, the others expired; the file is rewritten without them.
        ASSERT_TRUE(store.Take("alice", NonceOf(3000), Sha256Hex(NonceOf(3000)), kT + 3600000, kT + 3600000, strWhy))
            << strWhy;
        EXPECT_EQ(store.Entries(), 2u);
        EXPECT_LT(testutil::ReadFile(Path()).size(), nBefore / 10);
    }
    // The same entry as another program might write it, its members in another order.
    const std::string strLine = "{\"op\": \"bob\", \"take\": \"" + std::string(kNonceB) + "\", \"ts\": " +
                                std::to_string(kT) + ", \"cmd\": \"" + kCmdB + "\", \"until\": " +
                                std::to_string(kT + kDay) + "}\n";
    FILE* pFile = fopen(Path().c_str(), "a");
    ASSERT_NE(pFile, nullptr);
    fputs(strLine.c_str(), pFile);
    fclose(pFile);
    std::vector<CHandledStore::_stSent> vecSeen;
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(Path(), Limits(300000, 5000), kT + kDay, strWhy)) << strWhy;
        // Taken and never finished, as far as the file tells.
        EXPECT_EQ(store.Seen("alice", kNonceA, kCmdA, vecSeen), CHandledStore::_enSeen::kUnfinished);
        EXPECT_EQ(store.Seen("bob", kNonceB, kCmdB, vecSeen), CHandledStore::_enSeen::kUnfinished);
        EXPECT_EQ(store.Seen("alice", NonceOf(3000), Sha256Hex(NonceOf(3000)), vecSeen), CHandledStore::_enSeen::kNew);
    }
    CHandledStore store;
    ASSERT_TRUE(store.Open(Path(), Limits(300000, 5000), kT + kDay + 1, strWhy)) << strWhy;
    EXPECT_EQ(store.Seen("alice", kNonceA, kCmdA, vecSeen), CHandledStore::_enSeen::kNew);
    EXPECT_EQ(store.Seen("bob", kNonceB, kCmdB, vecSeen), CHandledStore::_enSeen::kNew);
    EXPECT_EQ(store.Entries(), 0u);
}

TEST_F(HandledStoreTest, AWriteCutShortLosesNoLaterNonce)
{
    const std::string strNonceC = "cccccccccccccccccccccccccccccccc";
    std::string strWhy;
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(Path(), Limits(), 1000, strWhy)) << strWhy;
        ASSERT_TRUE(store.Take("alice", kNonceA, kCmdA, 1000, 1000, strWhy)) << strWhy;
        ASSERT_FALSE(
            WithDiskFullAfter(Path(), [&] { return store.Take("alice", kNonceB, kCmdB, 1000, 1000, strWhy); }));
        ASSERT_TRUE(store.Take("alice", strNonceC, Sha256Hex(strNonceC), 1000, 1000, strWhy)) << strWhy;
    }
    CHandledStore store;
    ASSERT_TRUE(store.Open(Path(), Limits(), 2000, strWhy)) << strWhy;
    std::vector<CHandledStore::_stSent> vecSeen;
    EXPECT_EQ(store.Seen("alice", kNonceA, kCmdA, vecSeen), CHandledStore::_enSeen::kUnfinished);
    EXPECT_EQ(store.Seen("alice", strNonceC, Sha256Hex(strNonceC), vecSeen), CHandledStore::_enSeen::kUnfinished)
        << "a command taken after the failed write could run again after a restart";
}

TEST(AuditLogTest, OneJsonLinePerEventByteSafeAndReopenedAfterRotation)
{
    CTempDir dir;
    CAuditLog log;
    std::string strWhy;
    ASSERT_TRUE(log.Open(dir.Sub("audit.log"), strWhy)) << strWhy;
    _stAuditRecord ran;
    ran.strOperator = "alice";
    ran.strNonce = kNonceA;
    ran.strTo = "all";
    ran.strType = "T_MSG_CHECK";
    // The byte 0xff is not valid UTF-8 and can't stand in a JSON string. The log therefore writes
    // this field in base64 under the name view_type_b64: the six bytes of "/tmp/" and 0xff become
    // "L3RtcC//". Fields that are valid text keep their plain names.
    ran.fields = ReadCommandFields("T_MSG_CHECK", "{\"check\":\"md5\",\"view_type\":\"/tmp/\xff\"}");
    ran.bRan = true;
    ran.nCheckRet = 1;
    ran.nTookMs = 12;
    ASSERT_TRUE(log.Append(ran, 1766400000123));
    // The open file follows the rename, so without Reopen later lines would go on into
    // audit.log.1. Reopen makes a new file under the old name.
    ASSERT_EQ(rename(dir.Sub("audit.log").c_str(), dir.Sub("audit.log.1").c_str()), 0);
    ASSERT_TRUE(log.Reopen(strWhy)) << strWhy;
    // The copy keeps nCheckRet and nTookMs from the command that ran. Append must go by bRan and
    // leave the result out, or the log would show a result for a command that never ran; the check
    // for "check_ret" below relies on this.
    _stAuditRecord refused = ran;
    refused.bRan = false;
    refused.strReason = "not allowed for alice";
    ASSERT_TRUE(log.Append(refused, 1766400000124));
    ASSERT_TRUE(log.AppendDropped("bad signature", 9999, 1766400060000));

    const std::string strOld = testutil::ReadFile(dir.Sub("audit.log.1"));
    // The whole line is compared, so the order of the members, the empty fields and the
    // milliseconds (the 123 at the end of the time) are all part of the format. A change to any of
    // them breaks this test, and may break whoever reads the log.
    EXPECT_EQ(strOld, "{\"time\": \"2025-12-22T10:40:00.123Z\", \"operator\": \"alice\", \"nonce\": \"" +
                          std::string(kNonceA) +
                          "\", \"to\": \"all\", \"type\": \"T_MSG_CHECK\", \"check\": \"md5\", "
                          "\"view_type_b64\": \"L3RtcC//\", \"view_object\": \"\", \"view_param\": \"\", "
                          "\"decision\": \"ran\", \"check_ret\": 1, \"took_ms\": 12}\n");
    const std::string strNew = testutil::ReadFile(dir.Sub("audit.log"));
    const size_t nLf = strNew.find('\n');
    ASSERT_NE(nLf, std::string::npos);
    rapidjson::Document doc;
    doc.Parse(strNew.substr(0, nLf).c_str());
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ(doc["decision"].GetString(), "refused");
    EXPECT_STREQ(doc["reason"].GetString(), "not allowed for alice");
    EXPECT_FALSE(doc.HasMember("check_ret"));
    // Comparing all that follows the first line feed also proves that nothing else was written
    // after the reopen.
    EXPECT_EQ(strNew.substr(nLf + 1),
              "{\"time\": \"2025-12-22T10:41:00.000Z\", \"dropped\": 9999, \"cause\": \"bad signature\"}\n");
    struct stat st;
    // This is the file made by Reopen, which must be as private as the one made by Open.
    ASSERT_EQ(stat(dir.Sub("audit.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CauseCounterTest, EachCauseIsReportedAtMostOnceAMinute)
{
    CCauseCounter counter;
    // -1 means that nothing is waiting, so a caller has no need to wake up; 0 means due now, and a
    // larger value is the time left in ms.
    EXPECT_EQ(counter.MsUntilDue(0), -1);
    counter.Count("bad signature");
    EXPECT_EQ(counter.MsUntilDue(5), 0);  // a quiet cause is reported at once
    // TakeDue gives pairs of cause and count, sets the count back and starts the minute for that
    // cause at 5.
    auto due = counter.TakeDue(5);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, 1u);
    for (int i = 0; i < 9999; ++i) {
        counter.Count("bad signature");
    }
    counter.Count("no envelope");
    // The minute is kept for each cause alone. "no envelope" is new and comes out at once, while
    // the 9999 others wait for theirs to end.
    due = counter.TakeDue(10);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, "no envelope");
    // The cause reported at 5 is due again at 60005, and 60005 - 10 = 59995. It is still held at
    // 60004 and given out at exactly 60005, with the whole count and none lost.
    EXPECT_EQ(counter.MsUntilDue(10), 59995);
    EXPECT_TRUE(counter.TakeDue(60004).empty());
    due = counter.TakeDue(60005);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, 9999u);
    EXPECT_EQ(counter.MsUntilDue(60005), -1);
}

// A check of `strOp` for machine "m1" at `nTs`, with a fresh nonce.
_stCommandEnvelope CommandToM1(const std::string& strOp, int64_t nTs, const std::string& strBody)
{
    _stCommandEnvelope env;
    env.strOp = strOp;
    env.strTo = "m1";
    env.strType = "T_MSG_CHECK";
    env.nTs = nTs;
    // With a nonce used twice the gate would take the second command for a repeat of the first,
    // and a test row would then fail or pass for the wrong reason.
    env.strNonce = NewNonce();
    env.strBody = strBody;
    return env;
}

// Each row is one command sent to machine "m1"; the gate's verdict and what it says.
TEST(FleetGateTest, ChecksRunInOrderAndOnlySignedFailuresAreRefused)
{
    CTempDir dir;
    std::string strWhy;
    ASSERT_TRUE(GenerateKeyPair(dir.Sub("viewer.key"), dir.Sub("viewer.pub"), strWhy)) << strWhy;
    ASSERT_TRUE(GenerateKeyPair(dir.Sub("stranger.key"), "", strWhy)) << strWhy;
    ASSERT_TRUE(testutil::WriteFile(dir.Sub("operators.ini"), "[viewer]\nkey = viewer.pub\nallow = inspect\n"));
    CFleetPolicy policy;
    ASSERT_TRUE(policy.Load(dir.Sub("operators.ini"), strWhy)) << strWhy;
    CEd25519Key viewer;
    CEd25519Key stranger;
    ASSERT_TRUE(viewer.LoadPrivate(dir.Sub("viewer.key"), strWhy) && stranger.LoadPrivate(dir.Sub("stranger.key"), strWhy));
    CHandledStore store;
    CHandledStore::_stLimits limits;
    ASSERT_TRUE(store.Open(dir.Sub("handled"), limits, 0, strWhy)) << strWhy;
    const int64_t nNow = 1766400000000;
    CFleetGate gate(&policy, store, "m1", _stCommandTimes(), {"web", "eu"});

    struct _stCase {
        const char* pszWhat;
        std::string strTopicTo;
        std::string strTopicType;
        std::function<std::string(_stCommandEnvelope&)> fnPayload;  // changes the command, gives the payload
        _enGateVerdict enVerdict;
        const char* pszWhy;
    };
    auto signedBy = [](const CEd25519Key& key) {
        return [&key](_stCommandEnvelope& env) {
            std::string strJson;
            std::string strWhy;
            EXPECT_TRUE(SignCommand(key, env, strJson, strWhy)) << strWhy;
            return strJson;
        };
    };
    auto changed = [&](std::function<void(_stCommandEnvelope&)> fnChange) {
        return [&, fnChange](_stCommandEnvelope& env) {
            fnChange(env);
            return signedBy(viewer)(env);
        };
    };
    const std::string strUninstall = "{\"check\":\"uninstall\",\"cmd_idx\":\"7\"}";
    const std::vector<_stCase> vecCases = {
        {"bare body", "m1", "T_MSG_CHECK", [](_stCommandEnvelope& env) { return env.strBody; },
         _enGateVerdict::kNotEnvelope, ""},
        {"garbage sig", "m1", "T_MSG_CHECK",
         [&](_stCommandEnvelope& env) {
             std::string strJson = signedBy(viewer)(env);
             return strJson.substr(0, strJson.find("\"sig\"")) + "\"sig\": \"garbage\"}";
         },
         _enGateVerdict::kDrop, "malformed envelope"},
        {"unknown key", "m1", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strOp = "mallory"; }), _enGateVerdict::kDrop, "unknown operator"},
        {"an operator's name, another key", "m1", "T_MSG_CHECK", signedBy(stranger), _enGateVerdict::kDrop,
         "bad signature"},
        {"body changed by one byte", "m1", "T_MSG_CHECK",
         [&](_stCommandEnvelope& env) {
             std::string strJson = signedBy(viewer)(env);
             return strJson.replace(strJson.find("md5"), 3, "md6");
         },
         _enGateVerdict::kDrop, "bad signature"},
        {"machine A's command on B's topic", "m1", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "m2"; }), _enGateVerdict::kRefuse, "addressed to \"m2\""},
        {"to all on another machine's topic", "m2", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "all"; }), _enGateVerdict::kRefuse, "addressed to \"all\""},
        {"to a machine on the fleet topic", "all", "T_MSG_CHECK", signedBy(viewer), _enGateVerdict::kRefuse,
         "addressed to \"m1\""},
        {"another machine's topic", "m2", "T_MSG_CHECK", changed([](_stCommandEnvelope& env) { env.strTo = "m2"; }),
         _enGateVerdict::kRefuse, "addressed to \"m2\""},
        {"type changed", "m1", "T_MSG_UNINSTALL", signedBy(viewer), _enGateVerdict::kRefuse,
         "type \"T_MSG_CHECK\" published on the topic of type \"T_MSG_UNINSTALL\""},
        {"301 s old", "m1", "T_MSG_CHECK", changed([&](_stCommandEnvelope& env) { env.nTs = nNow - 301000; }),
         _enGateVerdict::kRefuse, "ts is 301 s behind"},
        {"301 s ahead", "m1", "T_MSG_CHECK", changed([&](_stCommandEnvelope& env) { env.nTs = nNow + 301000; }),
         _enGateVerdict::kRefuse, "ts is 301 s ahead"},
        {"outside the allow list", "m1", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strBody = "{\"check\":\"downfile\",\"cmd_idx\":\"7\"}"; }), _enGateVerdict::kRefuse,
         "\"downfile\" is not allowed for operator \"viewer\""},
        {"T_MSG_UNINSTALL", "m1", "T_MSG_UNINSTALL",
         changed([](_stCommandEnvelope& env) { env.strType = "T_MSG_UNINSTALL"; }), _enGateVerdict::kRefuse,
         "\"uninstall\" is not allowed"},
        {"uninstall as a check", "m1", "T_MSG_CHECK",
         changed([&](_stCommandEnvelope& env) { env.strBody = strUninstall; }), _enGateVerdict::kRefuse,
         "\"uninstall\" is not allowed"},
        {"300 s old", "m1", "T_MSG_CHECK", changed([&](_stCommandEnvelope& env) { env.nTs = nNow - 300000; }),
         _enGateVerdict::kRun, ""},
        {"to all on the fleet topic", "all", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "all"; }), _enGateVerdict::kRun, ""},
        // Sent again to a machine that did not answer.
        {"to all on its own topic", "m1", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "all"; }), _enGateVerdict::kRun, ""},
        {"to its label on the fleet topic", "all", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "label:eu"; }), _enGateVerdict::kRun, ""},
        {"to its label on its own topic", "m1", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "label:web"; }), _enGateVerdict::kRun, ""},
        // Every other machine sees it too: none of them answers.
        {"to a label it does not have", "all", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "label:db"; }), _enGateVerdict::kOtherLabel, ""},
        {"to its label on another machine's topic", "m2", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strTo = "label:web"; }), _enGateVerdict::kRefuse,
         "addressed to \"label:web\""},
        {"an unknown command", "m1", "T_MSG_CHECK",
         changed([](_stCommandEnvelope& env) { env.strBody = "{\"check\":\"nosuch\",\"cmd_idx\":\"7\"}"; }),
         _enGateVerdict::kRefuse, "unknown command \"nosuch\""},
    };
    for (const _stCase& c : vecCases) {
        _stCommandEnvelope env = CommandToM1("viewer", nNow, "{\"check\":\"md5\",\"cmd_idx\":\"7\"}");
        const std::string strPayload = c.fnPayload(env);
        const _stGateResult result = gate.Check(c.strTopicTo, c.strTopicType, strPayload, nNow);
        EXPECT_EQ(result.enVerdict, c.enVerdict) << c.pszWhat << ": " << result.strWhy;
        EXPECT_NE(result.strWhy.find(c.pszWhy), std::string::npos) << c.pszWhat << ": " << result.strWhy;
        if (c.enVerdict == _enGateVerdict::kRefuse && result.env.strType == "T_MSG_CHECK") {
            EXPECT_EQ(result.fields.strCmdIdx, "7") << c.pszWhat;  // the refusal names the request
        }
    }
    EXPECT_EQ(store.Entries(), 5u);  // only the commands that run are taken

    // One to all, on the fleet topic and then again on the machine's own: one run.
    _stCommandEnvelope toAll = CommandToM1("viewer", nNow, "{\"check\":\"md5\",\"cmd_idx\":\"9\"}");
    toAll.strTo = "all";
    const std::string strToAll = signedBy(viewer)(toAll);
    ASSERT_EQ(gate.Check("all", "T_MSG_CHECK", strToAll, nNow).enVerdict, _enGateVerdict::kRun);
    EXPECT_NE(gate.Check("m1", "T_MSG_CHECK", strToAll, nNow + 1).enVerdict, _enGateVerdict::kRun);

    // Sent again: never run again; refused as interrupted while it never finished (the host
    // ended while it ran), then answered as the first time.
    _stCommandEnvelope env = CommandToM1("viewer", nNow, "{\"check\":\"md5\",\"cmd_idx\":\"8\"}");
    const std::string strPayload = signedBy(viewer)(env);
    ASSERT_EQ(gate.Check("m1", "T_MSG_CHECK", strPayload, nNow).enVerdict, _enGateVerdict::kRun);
    _stGateResult again = gate.Check("m1", "T_MSG_CHECK", strPayload, nNow + 1);
    EXPECT_EQ(again.enVerdict, _enGateVerdict::kInterrupted);
    EXPECT_EQ(again.strWhy, "interrupted: the host stopped while it ran; not run again");
    EXPECT_EQ(again.strCmd, CommandHash(env));
    store.Answer(again.strCmd, {{"T_MSG_CHECK_RSP", "signed answer"}});
    again = gate.Check("m1", "T_MSG_CHECK", strPayload, nNow + 2);
    ASSERT_EQ(again.enVerdict, _enGateVerdict::kResend);
    ASSERT_EQ(again.vecSent.size(), 1u);
    EXPECT_EQ(again.vecSent[0].strPayload, "signed answer");
    // The same nonce on a command of other bytes gets nothing of that answer.
    _stCommandEnvelope other = env;
    other.strBody = "{\"check\":\"md5\",\"cmd_idx\":\"10\"}";
    again = gate.Check("m1", "T_MSG_CHECK", signedBy(viewer)(other), nNow + 3);
    EXPECT_EQ(again.enVerdict, _enGateVerdict::kRefuse);
    EXPECT_NE(again.strWhy.find("used already by another command"), std::string::npos) << again.strWhy;
    EXPECT_TRUE(again.vecSent.empty());

    // Without any operator configured every envelope is dropped.
    CFleetGate lab(nullptr, store, "m1", _stCommandTimes());
    EXPECT_EQ(lab.Check("m1", "T_MSG_CHECK", strPayload, nNow).enVerdict, _enGateVerdict::kDrop);
}

// The state directory and the machine key are made on first start and kept after; a start
// without any policy is refused unless unsigned commands are allowed.
TEST(HostTrustTest, StartMakesTheStateOnceAndRefusesAnUnsafeSetup)
{
    CTempDir dir;
    _stTrustSettings settings;
    // Neither of the two levels exists yet, so Start has to make the parent as well.
    settings.strStateDir = dir.Sub("state/sub");
    std::string strWhy;
    {
        CHostTrust trust;
        // No operators file is set and unsigned commands are not allowed. The message must name
        // the setting that would permit this, and the refusal must come before anything is made on
        // disk.
        EXPECT_FALSE(trust.Start(settings, "m1", _stTrustIo(), strWhy));
        EXPECT_NE(strWhy.find("allow_unsigned_commands = true"), std::string::npos) << strWhy;
        EXPECT_FALSE(testutil::Exists(settings.strStateDir));
    }
    settings.bAllowUnsigned = true;
    std::string strFirstKey;
    // Each turn builds a new CHostTrust on the same directory, like a restart. The first turn
    // notes the public key and the second must find the same one; a new key at each start would
    // make answers fail for anyone who had noted the old one.
    for (int nStart = 0; nStart < 2; ++nStart) {
        CHostTrust trust;
        ASSERT_TRUE(trust.Start(settings, "m1", _stTrustIo(), strWhy)) << strWhy;
        strFirstKey = nStart == 0 ? trust.MachineKey().PublicBase64() : strFirstKey;
        EXPECT_EQ(trust.MachineKey().PublicBase64(), strFirstKey);
        EXPECT_TRUE(trust.MachineKey().HasPrivate());
    }
    struct stat st;
    ASSERT_EQ(stat(settings.strStateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((settings.strStateDir + "/machine.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(testutil::Exists(settings.strStateDir + "/audit.log"));

    // A machine key others could read is no longer its machine's alone.
    ASSERT_EQ(chmod((settings.strStateDir + "/machine.key").c_str(), 0640), 0);
    {
        CHostTrust trust;
        EXPECT_FALSE(trust.Start(settings, "m1", _stTrustIo(), strWhy));
        EXPECT_NE(strWhy.find("machine.key holds a secret and is readable by group or others"), std::string::npos)
            << strWhy;
    }

    // A key file that is not a key is never replaced by a new one.
    settings.strMachineKey = dir.Sub("broken.key");
    // Mode 0600 gets the file past the check on readers, so it is refused for its content.
    ASSERT_TRUE(testutil::WriteFile(settings.strMachineKey, "not a key", 0600));
    CHostTrust trust;
    EXPECT_FALSE(trust.Start(settings, "m1", _stTrustIo(), strWhy));
    EXPECT_NE(strWhy.find("broken.key"), std::string::npos) << strWhy;
    EXPECT_EQ(testutil::ReadFile(settings.strMachineKey), "not a key");
}

// The operator "op", allowed everything, in DIR/operators.ini, which `pPolicy` loads when
// given; its private key loaded.
CEd25519Key MakeOperator(const CTempDir& dir, CFleetPolicy* pPolicy = nullptr)
{
    std::string strWhy;
    CEd25519Key op;
    EXPECT_TRUE(GenerateKeyPair(dir.Sub("op.key"), dir.Sub("op.pub"), strWhy)) << strWhy;
    EXPECT_TRUE(testutil::WriteFile(dir.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = all\n"));
    EXPECT_TRUE(op.LoadPrivate(dir.Sub("op.key"), strWhy)) << strWhy;
    EXPECT_TRUE(pPolicy == nullptr || pPolicy->Load(dir.Sub("operators.ini"), strWhy)) << strWhy;
    return op;
}

// Where a command is taken, by its address and the topic it came on, for both versions: one
// to all or to one of the machine's labels on the fleet-wide topic and on its own (where a
// relay delivers it late), one to the machine on its own topic only, and one to another
// machine nowhere. A version 2 comes an hour after it was signed, as a relay brings it.
TEST(FleetGateTest, AnAddressIsTakenOnTheTopicsItAllowsAndNoOtherMachinesCommandEver)
{
    CTempDir dir;
    std::string strWhy;
    CFleetPolicy policy;
    const CEd25519Key op = MakeOperator(dir, &policy);
    CHandledStore store;
    ASSERT_TRUE(store.Open(dir.Sub("handled"), CHandledStore::_stLimits(), 0, strWhy)) << strWhy;
    const int64_t nNow = 1766400000000;
    CFleetGate gate(&policy, store, "m1", _stCommandTimes(), {"web", "eu"});
    const _enGateVerdict kRun = _enGateVerdict::kRun;
    const _enGateVerdict kRefuse = _enGateVerdict::kRefuse;
    const _enGateVerdict kSilent = _enGateVerdict::kOtherLabel;
    const struct {
        const char* pszTo;
        _enGateVerdict enOnFleetTopic;
        _enGateVerdict enOnOwnTopic;
        _enGateVerdict enOnOtherTopic;  // another machine's, which a broker's rule might let through
    } kCases[] = {
        {"all", kRun, kRun, kRefuse},
        {"m1", kRefuse, kRun, kRefuse},
        {"m2", kRefuse, kRefuse, kRefuse},
        {"label:web", kRun, kRun, kRefuse},
        {"label:db", kSilent, kSilent, kRefuse},
    };
    size_t nRuns = 0;
    for (const int nVersion : {1, 2}) {
        for (const auto& c : kCases) {
            const struct {
                const char* pszTopic;
                _enGateVerdict enVerdict;
            } kTopics[] = {{"all", c.enOnFleetTopic}, {"m1", c.enOnOwnTopic}, {"m2", c.enOnOtherTopic}};
            for (const auto& topic : kTopics) {
                _stCommandEnvelope env = CommandToM1("op", nVersion == 2 ? nNow - 3600000 : nNow, "{\"check\":\"md5\"}");
                env.strTo = c.pszTo;
                env.nVersion = nVersion;
                env.nExp = nVersion == 2 ? nNow + 86400000 : 0;
                std::string strJson;
                ASSERT_TRUE(SignCommand(op, env, strJson, strWhy)) << strWhy;
                const _stGateResult result = gate.Check(topic.pszTopic, "T_MSG_CHECK", strJson, nNow);
                const std::string strCase = "v" + std::to_string(nVersion) + " to " + c.pszTo + " on the topic of " +
                                            topic.pszTopic;
                EXPECT_EQ(result.enVerdict, topic.enVerdict) << strCase << ": " << result.strWhy;
                if (topic.enVerdict == kRefuse) {
                    EXPECT_NE(result.strWhy.find(std::string("addressed to \"") + c.pszTo + "\""), std::string::npos)
                        << strCase << ": " << result.strWhy;
                }
                nRuns += result.enVerdict == kRun ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(store.Entries(), nRuns);
}

// A command with an expiry: run once however late it comes within its exp, across a restart of
// the store, never after its exp (nor after a clock stepped back once it went), never when it
// claims to be valid longer than allowed; and its nonce held for as long, refusing new commands
// past the operator's quota rather than forgetting one.
TEST(FleetGateTest, ACommandWithAnExpiryRunsOnceUntilItsExpAndNeverAfter)
{
    CTempDir dir;
    std::string strWhy;
    CFleetPolicy policy;
    const CEd25519Key op = MakeOperator(dir, &policy);
    const int64_t nT0 = 1766400000000;
    const int64_t kHour = 3600000;
    CHandledStore::_stLimits limits;
    limits.nMaxLivePerOperator = 2;
    auto command = [&](int64_t nTs, int64_t nExp, const char* pszIdx, _stCommandEnvelope& env) {
        env = CommandToM1("op", nTs, std::string("{\"check\":\"md5\",\"cmd_idx\":\"") + pszIdx + "\"}");
        env.strTo = "all";
        env.nVersion = 2;
        env.nExp = nExp;
        std::string strJson;
        EXPECT_TRUE(SignCommand(op, env, strJson, strWhy)) << strWhy;
        return strJson;
    };
    _stCommandEnvelope env;
    const std::string strDay = command(nT0, nT0 + 24 * kHour, "1", env);
    const std::string strCmd = CommandHash(env);
    _stCommandEnvelope second;
    const std::string strSecond = command(nT0, nT0 + 24 * kHour, "2", second);
    _stCommandEnvelope third;
    const std::string strThird = command(nT0 + 2 * kHour, nT0 + 48 * kHour, "3", third);
    {
        CHandledStore store;
        ASSERT_TRUE(store.Open(dir.Sub("handled"), limits, nT0, strWhy)) << strWhy;
        CFleetGate gate(&policy, store, "m1", _stCommandTimes(), {});
        // Two hours late, past any version 1 window: it runs, once.
        ASSERT_EQ(gate.Check("all", "T_MSG_CHECK", strDay, nT0 + 2 * kHour).enVerdict, _enGateVerdict::kRun);
        store.Answer(strCmd, {{"T_MSG_CHECK_RSP", "signed answer"}});
        EXPECT_EQ(gate.Check("m1", "T_MSG_CHECK", strDay, nT0 + 3 * kHour).enVerdict, _enGateVerdict::kResend);
        ASSERT_EQ(gate.Check("all", "T_MSG_CHECK", strSecond, nT0 + 2 * kHour).enVerdict, _enGateVerdict::kRun);
        // The quota is full of live nonces: the next is refused, none let go.
        const _stGateResult full = gate.Check("all", "T_MSG_CHECK", strThird, nT0 + 3 * kHour);
        EXPECT_EQ(full.enVerdict, _enGateVerdict::kRefuse);
        EXPECT_NE(full.strWhy.find("max_live_commands_per_operator"), std::string::npos) << full.strWhy;
    }
    {
        // A restart twenty hours on: still known, answered as the first time.
        CHandledStore store;
        ASSERT_TRUE(store.Open(dir.Sub("handled"), limits, nT0 + 20 * kHour, strWhy)) << strWhy;
        CFleetGate gate(&policy, store, "m1", _stCommandTimes(), {});
        const _stGateResult again = gate.Check("m1", "T_MSG_CHECK", strDay, nT0 + 20 * kHour);
        ASSERT_EQ(again.enVerdict, _enGateVerdict::kResend) << again.strWhy;
        ASSERT_EQ(again.vecSent.size(), 1u);
        EXPECT_EQ(again.vecSent[0].strPayload, "signed answer");
        EXPECT_EQ(gate.Check("m1", "T_MSG_CHECK", strThird, nT0 + 20 * kHour).enVerdict, _enGateVerdict::kRefuse);
        // Past its exp: refused as expired, with the time since.
        const _stGateResult late = gate.Check("m1", "T_MSG_CHECK", strDay, nT0 + 25 * kHour);
        EXPECT_EQ(late.enVerdict, _enGateVerdict::kRefuse);
        EXPECT_NE(late.strWhy.find("expired 3600 s ago"), std::string::npos) << late.strWhy;
        EXPECT_EQ(late.fields.strCmdIdx, "1");
        // One for a label this machine does not have is passed over in silence, expired or not.
        _stCommandEnvelope other;
        command(nT0, nT0 + kHour, "9", other);
        other.strTo = "label:db";
        std::string strOther;
        ASSERT_TRUE(SignCommand(op, other, strOther, strWhy)) << strWhy;
        EXPECT_EQ(gate.Check("all", "T_MSG_CHECK", strOther, nT0 + 25 * kHour).enVerdict, _enGateVerdict::kOtherLabel);
        // Once the first two expired, their places are free.
        EXPECT_EQ(gate.Check("m1", "T_MSG_CHECK", strThird, nT0 + 25 * kHour).enVerdict, _enGateVerdict::kRun);
        EXPECT_EQ(store.Entries(), 1u);
    }
    {
        // The clock stepped back to before its exp after the store let it go: still expired.
        CHandledStore store;
        ASSERT_TRUE(store.Open(dir.Sub("handled"), limits, nT0 + 12 * kHour, strWhy)) << strWhy;
        CFleetGate gate(&policy, store, "m1", _stCommandTimes(), {});
        const _stGateResult back = gate.Check("m1", "T_MSG_CHECK", strDay, nT0 + 12 * kHour);
        EXPECT_EQ(back.enVerdict, _enGateVerdict::kRefuse);
        EXPECT_NE(back.strWhy.find("before the latest time this machine's clock showed"), std::string::npos)
            << back.strWhy;
        // Valid longer than command_max_valid_s: refused, however fresh.
        _stCommandEnvelope tooLong;
        const std::string strTooLong = command(nT0 + 25 * kHour, nT0 + 25 * kHour + 604800001, "4", tooLong);
        const _stGateResult longer = gate.Check("m1", "T_MSG_CHECK", strTooLong, nT0 + 25 * kHour);
        EXPECT_EQ(longer.enVerdict, _enGateVerdict::kRefuse);
        EXPECT_NE(longer.strWhy.find("command_max_valid_s"), std::string::npos) << longer.strWhy;
        // One valid for exactly that long runs.
        _stCommandEnvelope week;
        const std::string strWeek = command(nT0 + 25 * kHour, nT0 + 25 * kHour + 604800000, "5", week);
        EXPECT_EQ(gate.Check("m1", "T_MSG_CHECK", strWeek, nT0 + 25 * kHour).enVerdict, _enGateVerdict::kRun);
    }
}


// What the module sends while a signed command runs answers it and is kept for a repeat; what
// another thread sends meanwhile answers nothing; a process that ends in the middle of a
// command ("stop") still leaves its audit line, once.
TEST(HostTrustTest, AnswersCarryTheRunningCommandsNonceOnItsThreadOnly)
{
    CTempDir dir;
    std::string strWhy;
    const CEd25519Key op = MakeOperator(dir);
    const int64_t nNow = 1766400000000;
    CHostTrust trust([nNow] { return nNow; });
    std::vector<std::pair<std::string, std::string>> vecPublished;
    std::string strOtherThread;
    _stTrustIo io;
    int nStartedBeforeRun = 0;
    io.fnDeliver = [&](const std::string&, const std::string& strBody) {
        // Written before the command runs, so that a kill in the middle of it leaves a trace.
        nStartedBeforeRun = Occurrences(testutil::ReadFile(dir.Sub("state/audit.log")), "\"decision\": \"started\"");
        vecPublished.emplace_back("T_MSG_CHECK_RSP", trust.Outgoing("T_MSG_CHECK_RSP", "{\"check_ret\":1}"));
        std::thread([&] { strOtherThread = trust.Outgoing("T_MSG_PULL_CONF", "{}"); }).join();
        if (strBody.find("stop") != std::string::npos) {
            trust.FinishBeforeExit();  // what the terminate handler does when the module ends the process
        }
        return true;
    };
    io.fnPublish = [&](const std::string& strType, const std::string& strPayload) {
        vecPublished.emplace_back(strType, strPayload);
    };
    _stTrustSettings settings;
    settings.strOperators = dir.Sub("operators.ini");
    settings.strStateDir = dir.Sub("state");
    ASSERT_TRUE(trust.Start(settings, "m1", io, strWhy)) << strWhy;

    auto send = [&](const std::string& strBody) {
        _stCommandEnvelope env = CommandToM1("op", nNow, strBody);
        std::string strJson;
        EXPECT_TRUE(SignCommand(op, env, strJson, strWhy)) << strWhy;
        trust.Handle("m1", "T_MSG_CHECK", strJson);
        return std::make_pair(env.strNonce, strJson);
    };
    const auto md5 = send("{\"check\":\"md5\",\"cmd_idx\":\"1\"}");
    ASSERT_EQ(vecPublished.size(), 1u);
    _stAnswerEnvelope answer;
    ASSERT_TRUE(ParseAnswer(vecPublished[0].second, answer, strWhy)) << strWhy;
    EXPECT_TRUE(VerifyAnswer(trust.MachineKey(), answer));
    EXPECT_EQ(answer.strRe, md5.first);
    ASSERT_TRUE(ParseAnswer(strOtherThread, answer, strWhy)) << strWhy;
    EXPECT_EQ(answer.strRe, "");
    // Again: the same bytes are published, and the module is not asked.
    trust.Handle("m1", "T_MSG_CHECK", md5.second);
    ASSERT_EQ(vecPublished.size(), 2u);
    EXPECT_EQ(vecPublished[1].second, vecPublished[0].second);

    send("{\"check\":\"stop\",\"cmd_idx\":\"2\",\"view_type\":\"1\"}");
    const std::string strAudit = testutil::ReadFile(dir.Sub("state/audit.log"));
    EXPECT_EQ(Occurrences(strAudit, "\"decision\": \"ran\""), 2) << strAudit;
    EXPECT_EQ(Occurrences(strAudit, "\"decision\": \"started\""), 2) << strAudit;
    EXPECT_EQ(nStartedBeforeRun, 2);
    EXPECT_EQ(Occurrences(strAudit, "\"check\": \"stop\""), 2) << strAudit;
    EXPECT_EQ(Occurrences(strAudit, "handled already"), 1) << strAudit;
}

// A command the host ended in the middle of (the store as a kill leaves it: taken, never
// finished): the next start refuses it as interrupted, signed and bound to it, keeps that
// refusal as its answer for the command sent again, and refuses it no more after that. In the
// lab, the refusal is a bare body and the same body sent again is a repeat.
TEST(HostTrustTest, ACommandCutShortIsRefusedAsInterruptedOnceAndThatRefusalKept)
{
    CTempDir dir;
    std::string strWhy;
    const CEd25519Key op = MakeOperator(dir);
    int64_t nNow = 1766400000000;
    std::vector<std::pair<std::string, std::string>> vecPublished;
    int nRuns = 0;
    std::set<std::string> setSeenBodies;
    auto start = [&](CHostTrust& trust, bool bLab, const std::function<void()>& fnInRun) {
        _stTrustIo io;
        io.fnDeliver = [&nRuns, fnInRun](const std::string&, const std::string&) {
            ++nRuns;
            if (fnInRun) {
                fnInRun();
            }
            return true;
        };
        io.fnPublish = [&](const std::string& strType, const std::string& strPayload) {
            vecPublished.emplace_back(strType, strPayload);
        };
        io.fnIsRedelivery = [&](const std::string& strType, const std::string& strPayload) {
            return !setSeenBodies.insert(strType + "\n" + strPayload).second;
        };
        _stTrustSettings settings;
        settings.strOperators = bLab ? std::string() : dir.Sub("operators.ini");
        settings.bAllowUnsigned = bLab;
        settings.strStateDir = dir.Sub(bLab ? "lab" : "state");
        ASSERT_TRUE(trust.Start(settings, "m1", io, strWhy)) << strWhy;
    };
    _stCommandEnvelope env = CommandToM1("op", nNow, "{\"check\":\"md5\",\"cmd_idx\":\"7\"}");
    std::string strJson;
    ASSERT_TRUE(SignCommand(op, env, strJson, strWhy)) << strWhy;
    const std::string strStore = dir.Sub("state/handled");
    std::string strKilled;
    {
        CHostTrust trust([&nNow] { return nNow; });
        start(trust, false, [&] { strKilled = testutil::ReadFile(strStore); });
        trust.Handle("m1", "T_MSG_CHECK", strJson);
    }
    ASSERT_EQ(nRuns, 1);
    ASSERT_TRUE(testutil::WriteFile(strStore, strKilled));
    vecPublished.clear();
    for (int nStart = 0; nStart < 2; ++nStart) {
        CHostTrust trust([&nNow] { return nNow; });
        start(trust, false, nullptr);
        trust.AnswerInterrupted("m1", "T_MSG_CHECK", strJson);
        nNow += 5000;  // past the quiet time of one nonce
        trust.Handle("m1", "T_MSG_CHECK", strJson);
    }
    EXPECT_EQ(nRuns, 1);
    // The refusal at the first start, then the same bytes for each copy sent again.
    ASSERT_EQ(vecPublished.size(), 3u);
    _stAnswerEnvelope answer;
    ASSERT_TRUE(ParseAnswer(vecPublished[0].second, answer, strWhy)) << strWhy;
    EXPECT_EQ(vecPublished[0].first, "T_MSG_CHECK_REFUSED");
    EXPECT_EQ(answer.strRe, env.strNonce);
    EXPECT_EQ(answer.strCmd, CommandHash(env));
    EXPECT_NE(answer.strBody.find("\"reason\": \"interrupted: the host stopped while it ran; not run again\""),
              std::string::npos)
        << answer.strBody;
    EXPECT_EQ(vecPublished[1].second, vecPublished[0].second);
    EXPECT_EQ(vecPublished[2].second, vecPublished[0].second);

    vecPublished.clear();
    const std::string strBare = "{\"check\":\"md5\",\"cmd_idx\":\"8\"}";
    CHostTrust lab([&nNow] { return nNow; });
    start(lab, true, nullptr);
    lab.AnswerInterrupted("m1", "T_MSG_CHECK", strBare);
    lab.Handle("all", "T_MSG_CHECK", strBare);
    EXPECT_EQ(nRuns, 1);
    ASSERT_EQ(vecPublished.size(), 1u);
    EXPECT_EQ(vecPublished[0].first, "T_MSG_CHECK_REFUSED");
    EXPECT_EQ(vecPublished[0].second,
              "{\"cmd_idx\": \"8\", \"check\": \"md5\", \"reason\": \"interrupted: the host stopped while it ran; not "
              "run again\"}");
}

// A host under a flood of one signed envelope: the first refusal or answer goes out, the rest
// within a few seconds are counted, so that the flood costs no audit trail, no spool and no
// broker traffic beyond a handful of messages.
TEST(HostTrustTest, OneCommandSentAgainAndAgainIsRefusedOrAnsweredAFewTimesThenCounted)
{
    struct _stCase {
        const char* pszWhat;
        int64_t nAgeMs;  // of the envelope's ts
        bool bRunFirst;  // handled once before the flood
        int nCopies;
    };
    const _stCase kCases[] = {
        {"a stale envelope", 10 * 60 * 1000, false, 20000},
        {"a captured envelope already answered", 0, true, 2000},
    };
    for (const _stCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        CTempDir dir;
        std::string strWhy;
        const CEd25519Key op = MakeOperator(dir);
        int64_t nNow = 1766400000000;
        CHostTrust trust([&nNow] { return nNow; });
        std::vector<std::string> vecPublished;
        int nRuns = 0;
        _stTrustIo io;
        io.fnDeliver = [&](const std::string&, const std::string&) {
            ++nRuns;
            trust.Outgoing("T_MSG_CHECK_RSP", "{\"check_ret\":1}");
            return true;
        };
        io.fnPublish = [&](const std::string&, const std::string& strPayload) { vecPublished.push_back(strPayload); };
        _stTrustSettings settings;
        settings.strOperators = dir.Sub("operators.ini");
        settings.strStateDir = dir.Sub("state");
        ASSERT_TRUE(trust.Start(settings, "m1", io, strWhy)) << strWhy;
        _stCommandEnvelope env = CommandToM1("op", nNow - c.nAgeMs, "{\"check\":\"md5\",\"cmd_idx\":\"1\"}");
        std::string strJson;
        ASSERT_TRUE(SignCommand(op, env, strJson, strWhy)) << strWhy;
        if (c.bRunFirst) {
            trust.Handle("m1", "T_MSG_CHECK", strJson);
            ASSERT_EQ(nRuns, 1);
            vecPublished.clear();
        }
        const size_t nAuditBefore = Occurrences(testutil::ReadFile(dir.Sub("state/audit.log")), "\n");
        // The copies come over 10 s.
        for (int i = 0; i < c.nCopies; ++i) {
            nNow += 10000 / c.nCopies;
            trust.Handle("m1", "T_MSG_CHECK", strJson);
        }
        trust.ReportCounts(true);
        EXPECT_EQ(nRuns, c.bRunFirst ? 1 : 0);
        EXPECT_GE(vecPublished.size(), 1u);
        EXPECT_LE(vecPublished.size(), 4u);
        for (const std::string& strPayload : vecPublished) {
            _stAnswerEnvelope answer;
            ASSERT_TRUE(ParseAnswer(strPayload, answer, strWhy)) << strWhy;
            EXPECT_EQ(answer.strCmd, CommandHash(env));
        }
        const std::string strAudit = testutil::ReadFile(dir.Sub("state/audit.log"));
        EXPECT_LE(Occurrences(strAudit, "\n") - nAuditBefore, 6u) << strAudit;
        EXPECT_EQ(Occurrences(strAudit, "\"cause\": \"the same signed command again"), 1) << strAudit;
    }
}

// A state directory on a disk about to fill: no command is taken, with the reason logged,
// rather than one left half written; once there is room again, commands run.
TEST(HostTrustTest, AStateDiskShortOfSpaceTakesNoCommand)
{
    CTempDir dir;
    ASSERT_EQ(0, testutil::Shell("mkdir -p '" + dir.Sub("state") + "'"));
    if (geteuid() != 0 || testutil::Shell("mount -t tmpfs -o size=8m,mode=0700 tmpfs '" + dir.Sub("state") + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    std::string strWhy;
    const CEd25519Key op = MakeOperator(dir);
    const int64_t nNow = 1766400000000;
    int nRuns = 0;
    {
        CHostTrust trust([nNow] { return nNow; });
        _stTrustIo io;
        io.fnDeliver = [&](const std::string&, const std::string&) { return ++nRuns > 0; };
        io.fnPublish = [](const std::string&, const std::string&) {};
        _stTrustSettings settings;
        settings.strOperators = dir.Sub("operators.ini");
        settings.strStateDir = dir.Sub("state");
        ASSERT_TRUE(trust.Start(settings, "m1", io, strWhy)) << strWhy;
        auto send = [&](const char* pszIdx) {
            _stCommandEnvelope env = CommandToM1("op", nNow, std::string("{\"check\":\"md5\",\"cmd_idx\":\"") + pszIdx + "\"}");
            std::string strJson;
            EXPECT_TRUE(SignCommand(op, env, strJson, strWhy)) << strWhy;
            trust.Handle("m1", "T_MSG_CHECK", strJson);
        };
        ASSERT_EQ(0, testutil::Shell("head -c 5M /dev/zero > '" + dir.Sub("state/filler") + "'"));
        send("1");
        EXPECT_EQ(nRuns, 0);
        ASSERT_EQ(0, unlink(dir.Sub("state/filler").c_str()));
        send("2");
        EXPECT_EQ(nRuns, 1);
        trust.ReportCounts(true);
    }
    const std::string strAudit = testutil::ReadFile(dir.Sub("state/audit.log"));
    EXPECT_EQ(Occurrences(strAudit, "less than 4 MiB free"), 1) << strAudit;
    EXPECT_EQ(0, testutil::Shell("umount '" + dir.Sub("state") + "'"));
}

}  // namespace
