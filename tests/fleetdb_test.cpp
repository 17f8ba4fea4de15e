// The fleet service's database over both engines: the same cases on a SQLite file and on a
// PostgreSQL server of Debian's package, started once for the whole program on a loopback
// port (skipped without the package, except where TALVEX_REQUIRE_BROKERS=1 says it must be
// there); then what each engine does when its storage fails under it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetdb/SqlConn.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/testsupport/PgServer.h"
#include "hostagent/testsupport/TestUtil.h"

using namespace talvexfleetd;
using namespace testutil;

namespace {

// The server and a machine key, made once for every case.
class CShared : public ::testing::Environment {
public:
    void TearDown() override { s_pPg.reset(); }

    // The running server, or null with why not (a failure too, where it is required).
    static CPgServer* Pg(std::string& strWhy)
    {
        if (!s_bTried) {
            s_bTried = true;
            s_strMissing = CPgServer::Missing();
            if (s_strMissing.empty()) {
                s_pPg.reset(new CPgServer());
                if (!s_pPg->Start(s_strMissing)) {
                    s_pPg.reset();
                }
            }
        }
        strWhy = s_strMissing;
        const char* pszRequired = std::getenv("TALVEX_REQUIRE_BROKERS");
        if (!s_pPg && pszRequired != nullptr && std::string(pszRequired) == "1") {
            ADD_FAILURE() << strWhy << " (required by TALVEX_REQUIRE_BROKERS=1)";
        }
        return s_pPg.get();
    }

    static const talvexhost::CEd25519Key& Key()
    {
        if (!s_pKey) {
            s_pKeyDir.reset(new CTempDir());
            std::string strWhy;
            const std::string strPrivate = s_pKeyDir->Sub("machine.key");
            s_pKey.reset(new talvexhost::CEd25519Key());
            EXPECT_TRUE(talvexhost::GenerateKeyPair(strPrivate, std::string(), strWhy)) << strWhy;
            EXPECT_TRUE(s_pKey->LoadPrivate(strPrivate, strWhy)) << strWhy;
        }
        return *s_pKey;
    }

private:
    static bool s_bTried;
    static std::string s_strMissing;
    static std::unique_ptr<CPgServer> s_pPg;
    static std::unique_ptr<CTempDir> s_pKeyDir;
    static std::unique_ptr<talvexhost::CEd25519Key> s_pKey;
};
bool CShared::s_bTried = false;
std::string CShared::s_strMissing;
std::unique_ptr<CPgServer> CShared::s_pPg;
std::unique_ptr<CTempDir> CShared::s_pKeyDir;
std::unique_ptr<talvexhost::CEd25519Key> CShared::s_pKey;
[[maybe_unused]] const ::testing::Environment* const kShared = ::testing::AddGlobalTestEnvironment(new CShared);

// A verified answer as talvex-fleetd hands it over: the machine's signed envelope and its
// fields. bRefusal makes it a refusal.
_stAnswerRow Answer(const std::string& strMachine, const std::string& strHunt, const std::string& strBody,
                    int64_t nTs, bool bRefusal = false)
{
    talvexhost::_stAnswerEnvelope env;
    env.strMachine = strMachine;
    env.strType = "T_MSG_CHECK_RSP";
    env.nTs = nTs;
    env.strRe = strHunt;
    env.strCmd = strHunt.empty() ? std::string() : talvexhost::Sha256Hex(strHunt);
    env.strBody = strBody;
    std::string strJson;
    std::string strWhy;
    EXPECT_TRUE(talvexhost::SignAnswer(CShared::Key(), env, strJson, strWhy)) << strWhy;
    _stAnswerRow row = AnswerRowOf(env, strJson, strHunt, nTs + 5);
    row.bRefusal = bRefusal;
    return row;
}

_stHuntRow Hunt(const std::string& strId, const std::string& strTo, int64_t nExpiresMs)
{
    _stHuntRow row;
    row.strId = strId;
    row.strEnvelope = "{\"v\": 2, \"nonce\": \"" + strId + "\"}";
    row.strOperator = "alice";
    row.strTo = strTo;
    row.strType = "T_MSG_CHECK";
    row.nCreatedMs = 1000;
    row.nExpiresMs = nExpiresMs;
    return row;
}

_stMachineRow Machine(const std::string& strId, bool bOnline, int64_t nSeenMs, std::vector<std::string> vecLabels = {})
{
    _stMachineRow row;
    row.strId = strId;
    row.bOnline = bOnline;
    row.strVersion = "1.0.0";
    row.vecLabels = std::move(vecLabels);
    row.strFingerprint = "ab" + strId;
    row.nFirstSeenMs = nSeenMs;
    row.nLastSeenMs = nSeenMs;
    return row;
}

const char* const kHuntA = "0123456789abcdef0123456789abcdef";
const char* const kHuntB = "fedcba9876543210fedcba9876543210";

std::string EngineName(const ::testing::TestParamInfo<_enSqlEngine>& info)
{
    return info.param == ENGINE_SQLITE ? "sqlite" : "postgresql";
}

class CFleetDbTest : public ::testing::TestWithParam<_enSqlEngine> {
protected:
    void SetUp() override
    {
        if (GetParam() == ENGINE_SQLITE) {
            // Below a directory that is not there yet: the open makes it.
            m_strLocation = m_tmp.Sub("state/fleet.db");
            return;
        }
        std::string strWhy;
        CPgServer* pPg = CShared::Pg(strWhy);
        if (pPg == nullptr) {
            GTEST_SKIP() << strWhy;
        }
        static int s_nDatabase = 0;
        const std::string strName = "case" + std::to_string(++s_nDatabase);
        ASSERT_TRUE(pPg->CreateDatabase(strName, strWhy)) << strWhy;
        m_strLocation = pPg->Url(strName);
        m_strPassword = pPg->Password();
    }

    std::unique_ptr<IFleetDb> Open(bool bReadOnly = false)
    {
        std::unique_ptr<IFleetDb> db;
        std::string strWhy;
        EXPECT_TRUE(OpenFleetDb(m_strLocation, m_strPassword, bReadOnly, db, strWhy)) << strWhy;
        return db;
    }

    // A bare connection, for what the interface never does (an old schema, a newer one).
    std::unique_ptr<ISqlConn> Conn()
    {
        std::unique_ptr<ISqlConn> conn;
        std::string strWhy;
        EXPECT_TRUE(GetParam() == ENGINE_SQLITE ? OpenSqliteConn(m_strLocation, false, conn, strWhy)
                                                : OpenPgConn(m_strLocation, m_strPassword, false, conn, strWhy))
            << strWhy;
        return conn;
    }

    int Version()
    {
        std::unique_ptr<ISqlConn> conn = Conn();
        int nVersion = -1;
        std::string strWhy;
        EXPECT_TRUE(ReadSchemaVersion(*conn, nVersion, strWhy)) << strWhy;
        return nVersion;
    }

    CTempDir m_tmp;
    std::string m_strLocation;
    std::string m_strPassword;
};

TEST_P(CFleetDbTest, MakesTheSchemaOnAnEmptyDatabaseOnce)
{
    std::unique_ptr<IFleetDb> db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(SchemaVersion(), Version());
    std::string strWhy;
    ASSERT_TRUE(db->SavePresence(Machine("web-1", true, 10), strWhy)) << strWhy;
    db.reset();
    // Opened again, it finds its schema and changes nothing.
    db = Open();
    ASSERT_TRUE(db);
    std::vector<_stMachineRow> vecMachines;
    ASSERT_TRUE(db->Machines(vecMachines, strWhy)) << strWhy;
    ASSERT_EQ(1u, vecMachines.size());
    EXPECT_EQ(SchemaVersion(), Version());
}

TEST_P(CFleetDbTest, MigratesADatabaseOfVersionOneKeepingWhatItHolds)
{
    std::string strWhy;
    {
        std::unique_ptr<ISqlConn> conn = Conn();
        ASSERT_TRUE(MigrateSchema(*conn, 1, strWhy)) << strWhy;
        // What the first version's program stored.
        ASSERT_TRUE(conn->Begin(true, strWhy)) << strWhy;
        ASSERT_TRUE(conn->Exec("INSERT INTO machines (id, online, version, fingerprint, first_seen_ms, last_seen_ms)"
                               " VALUES ($1, 1, '0.9', 'ff', 5, 6)",
                               {SqlText("old-1")}, nullptr, strWhy))
            << strWhy;
        ASSERT_TRUE(conn->Exec("INSERT INTO machine_labels (machine, label) VALUES ($1, $2)",
                               {SqlText("old-1"), SqlText("db")}, nullptr, strWhy))
            << strWhy;
        ASSERT_TRUE(conn->Commit(strWhy)) << strWhy;
    }
    EXPECT_EQ(1, Version());
    std::unique_ptr<IFleetDb> db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(SchemaVersion(), Version());
    std::vector<_stMachineRow> vecMachines;
    ASSERT_TRUE(db->Machines(vecMachines, strWhy)) << strWhy;
    ASSERT_EQ(1u, vecMachines.size());
    EXPECT_EQ("old-1", vecMachines[0].strId);
    EXPECT_EQ(std::vector<std::string>{"db"}, vecMachines[0].vecLabels);
    EXPECT_EQ(6, vecMachines[0].nLastSeenMs);
}

TEST_P(CFleetDbTest, RefusesADatabaseOfANewerProgram)
{
    ASSERT_TRUE(Open());
    std::string strWhy;
    {
        std::unique_ptr<ISqlConn> conn = Conn();
        ASSERT_TRUE(conn->Exec("UPDATE schema_version SET version = 99", {}, nullptr, strWhy)) << strWhy;
    }
    for (bool bReadOnly : {false, true}) {
        std::unique_ptr<IFleetDb> db;
        EXPECT_FALSE(OpenFleetDb(m_strLocation, m_strPassword, bReadOnly, db, strWhy));
        EXPECT_NE(std::string::npos, strWhy.find("holds schema version 99, newer than this program's (" +
                                                 std::to_string(SchemaVersion()) + ")"))
            << strWhy;
        EXPECT_FALSE(db);
    }
    EXPECT_EQ(99, Version());
}

TEST_P(CFleetDbTest, StoresEachHuntAndAnswerOnceHoweverOftenAndByWhom)
{
    std::unique_ptr<IFleetDb> first = Open();
    std::unique_ptr<IFleetDb> second = Open();  // another service on the same database
    ASSERT_TRUE(first && second);
    std::string strWhy;
    bool bAdded = false;
    ASSERT_TRUE(first->AddHunt(Hunt(kHuntA, "all", 9000), bAdded, strWhy)) << strWhy;
    EXPECT_TRUE(bAdded);
    ASSERT_TRUE(second->AddHunt(Hunt(kHuntA, "all", 9000), bAdded, strWhy)) << strWhy;
    EXPECT_FALSE(bAdded);

    // Bytes that are neither UTF-8 nor free of NULs come back as they were.
    static const char s_szBody[] = "{\"check_ret\": 0, \"x\": \"\xff\xfe\0\x01\"}";
    const std::string strBody(s_szBody, sizeof(s_szBody) - 1);
    const _stAnswerRow answer = Answer("web-1", kHuntA, strBody, 2000);
    std::vector<bool> vecAdded;
    for (IFleetDb* pDb : {first.get(), second.get(), first.get()}) {
        ASSERT_TRUE(pDb->StoreAnswer(answer, bAdded, strWhy)) << strWhy;
        vecAdded.push_back(bAdded);
    }
    EXPECT_EQ((std::vector<bool>{true, false, false}), vecAdded);
    // A batch with one already stored and one twice stores the new one once.
    const _stAnswerRow direct = Answer("web-2", "", "{}", 2100);
    ASSERT_TRUE(second->StoreAnswers({answer, direct, direct}, vecAdded, strWhy)) << strWhy;
    EXPECT_EQ((std::vector<bool>{false, true, false}), vecAdded);

    std::vector<_stAnswerRow> vecAnswers;
    ASSERT_TRUE(first->AnswersOf(kHuntA, vecAnswers, strWhy)) << strWhy;
    ASSERT_EQ(1u, vecAnswers.size());
    EXPECT_EQ(strBody, vecAnswers[0].strBody);
    EXPECT_EQ(answer.strEnvelope, vecAnswers[0].strEnvelope);
    EXPECT_EQ("web-1", vecAnswers[0].strMachine);
    EXPECT_EQ(2000, vecAnswers[0].nTs);
    EXPECT_EQ(2005, vecAnswers[0].nStoredMs);
    ASSERT_TRUE(first->AnswersOf("", vecAnswers, strWhy)) << strWhy;
    ASSERT_EQ(1u, vecAnswers.size());
    EXPECT_EQ("web-2", vecAnswers[0].strMachine);

    // What does not parse as a signed answer is never stored.
    _stAnswerRow broken = Answer("web-3", "", "{}", 2200);
    broken.strEnvelope = "{\"v\": 2}";
    EXPECT_FALSE(first->StoreAnswer(broken, bAdded, strWhy));
    EXPECT_NE(std::string::npos, strWhy.find("an answer from web-3 is not stored")) << strWhy;
}

TEST_P(CFleetDbTest, TwoServicesStartingAndStoringAtOnceStoreEachAnswerOnce)
{
    const int kAnswers = 100;
    std::vector<_stAnswerRow> vecAnswers;
    for (int n = 0; n < kAnswers; ++n) {
        vecAnswers.push_back(Answer("web-" + std::to_string(n), kHuntA, "{}", 1000 + n));
    }
    // Both make the schema of an empty database at once, then store the same answers, one
    // in order and the other from the end, each answer in a transaction of its own.
    std::vector<int> vecStored(2, 0);
    std::vector<std::string> vecWhy(2);
    std::vector<std::thread> vecThreads;
    for (int nService = 0; nService < 2; ++nService) {
        vecThreads.emplace_back([&, nService] {
            std::unique_ptr<IFleetDb> db;
            std::string strWhy;
            bool bAdded = false;
            if (!OpenFleetDb(m_strLocation, m_strPassword, false, db, strWhy) ||
                !db->AddHunt(Hunt(kHuntA, "all", 9000), bAdded, strWhy)) {
                vecWhy[nService] = strWhy;
                return;
            }
            for (int n = 0; n < kAnswers; ++n) {
                const _stAnswerRow& row = vecAnswers[nService == 0 ? n : kAnswers - 1 - n];
                if (!db->StoreAnswer(row, bAdded, strWhy)) {
                    vecWhy[nService] = strWhy;
                    return;
                }
                vecStored[nService] += bAdded ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : vecThreads) {
        thread.join();
    }
    EXPECT_EQ("", vecWhy[0]);
    EXPECT_EQ("", vecWhy[1]);
    EXPECT_EQ(kAnswers, vecStored[0] + vecStored[1]);
    std::unique_ptr<IFleetDb> db = Open(true);
    ASSERT_TRUE(db);
    std::string strWhy;
    std::vector<_stAnswerRow> vecRows;
    ASSERT_TRUE(db->AnswersOf(kHuntA, vecRows, strWhy)) << strWhy;
    EXPECT_EQ(static_cast<size_t>(kAnswers), vecRows.size());
    _stHuntCounts counts;
    ASSERT_TRUE(db->HuntStatus(kHuntA, counts, strWhy)) << strWhy;
    EXPECT_EQ(static_cast<uint64_t>(kAnswers), counts.nAnswered);
}

TEST_P(CFleetDbTest, CountsAHuntsMachinesAsAnswersMoveThem)
{
    std::unique_ptr<IFleetDb> db = Open();
    ASSERT_TRUE(db);
    std::string strWhy;
    for (const _stMachineRow& row : {Machine("db-1", true, 10, {"db"}), Machine("web-1", true, 10, {"web", "eu"}),
                                     Machine("web-2", false, 10, {"web"}), Machine("web-3", true, 10, {"web"}),
                                     Machine("web-4", true, 10, {"web"})}) {
        ASSERT_TRUE(db->SavePresence(row, strWhy)) << strWhy;
    }
    bool bAdded = false;
    ASSERT_TRUE(db->AddHunt(Hunt(kHuntA, "label:web", 9000), bAdded, strWhy)) << strWhy;
    ASSERT_TRUE(db->AddHunt(Hunt(kHuntB, "all", 9000), bAdded, strWhy)) << strWhy;
    ASSERT_TRUE(db->MarkDeliveredMany(kHuntA, {"web-1", "web-3", "web-4"}, 3000, strWhy)) << strWhy;
    ASSERT_TRUE(db->MarkDeliveredMany(kHuntB, {"db-1", "web-1"}, 3000, strWhy)) << strWhy;
    bool bStored = false;
    ASSERT_TRUE(db->StoreAnswer(Answer("web-1", kHuntA, "{}", 3100), bStored, strWhy)) << strWhy;
    // A refusal after the answer leaves it answered; an answer after a refusal ends it answered.
    ASSERT_TRUE(db->StoreAnswer(Answer("web-1", kHuntA, "{\"dup\": 1}", 3150, true), bStored, strWhy)) << strWhy;
    ASSERT_TRUE(db->StoreAnswer(Answer("web-3", kHuntA, "{}", 3200, true), bStored, strWhy)) << strWhy;
    ASSERT_TRUE(db->StoreAnswer(Answer("web-4", kHuntA, "{}", 3300, true), bStored, strWhy)) << strWhy;
    ASSERT_TRUE(db->StoreAnswer(Answer("web-4", kHuntA, "{\"ran\": 1}", 3400), bStored, strWhy)) << strWhy;
    // A relay after the answer changes the relay's time only.
    ASSERT_TRUE(db->MarkDelivered(kHuntA, "web-1", 3500, strWhy)) << strWhy;

    struct _stCase {
        const char* pszHunt;
        _stHuntCounts expected;
    };
    const _stCase aCases[] = {
        // targeted, online, delivered, answered, refused, waiting
        {kHuntA, {4, 3, 0, 2, 1, 1}},
        {kHuntB, {5, 4, 2, 0, 0, 3}},
    };
    for (const _stCase& c : aCases) {
        _stHuntCounts counts;
        ASSERT_TRUE(db->HuntStatus(c.pszHunt, counts, strWhy)) << strWhy;
        EXPECT_EQ(c.expected.nTargeted, counts.nTargeted) << c.pszHunt;
        EXPECT_EQ(c.expected.nOnline, counts.nOnline) << c.pszHunt;
        EXPECT_EQ(c.expected.nDelivered, counts.nDelivered) << c.pszHunt;
        EXPECT_EQ(c.expected.nAnswered, counts.nAnswered) << c.pszHunt;
        EXPECT_EQ(c.expected.nRefused, counts.nRefused) << c.pszHunt;
        EXPECT_EQ(c.expected.nWaiting, counts.nWaiting) << c.pszHunt;
    }
    std::vector<_stHuntMachineRow> vecRows;
    ASSERT_TRUE(db->HuntMachines(kHuntA, vecRows, strWhy)) << strWhy;
    ASSERT_EQ(4u, vecRows.size());
    EXPECT_EQ("web-1", vecRows[0].strMachine);
    EXPECT_EQ(HUNT_ANSWERED, vecRows[0].enState);
    EXPECT_EQ(3500, vecRows[0].nDeliveredMs);
    EXPECT_EQ(3105, vecRows[0].nAnsweredMs);
    EXPECT_EQ(HUNT_WAITING, vecRows[1].enState);  // web-2, offline
    EXPECT_EQ(0, vecRows[1].nDeliveredMs);
    EXPECT_EQ(HUNT_REFUSED, vecRows[2].enState);
    EXPECT_EQ(HUNT_ANSWERED, vecRows[3].enState);

    // A machine delivered to and then answering stays counted though it lost the label.
    ASSERT_TRUE(db->SavePresence(Machine("web-3", true, 20, {}), strWhy)) << strWhy;
    _stHuntCounts counts;
    ASSERT_TRUE(db->HuntStatus(kHuntA, counts, strWhy)) << strWhy;
    EXPECT_EQ(4u, counts.nTargeted);

    // Unknown hunts are said to be unknown.
    for (bool bOk : {db->HuntStatus("0000", counts, strWhy), db->MarkDelivered("0000", "web-1", 1, strWhy),
                     db->MarkDeliveredMany("0000", {"web-1", "web-2"}, 1, strWhy),
                     db->StopHunt("0000", 1, strWhy)}) {
        EXPECT_FALSE(bOk);
        EXPECT_NE(std::string::npos, strWhy.find("no hunt 0000")) << strWhy;
    }
}

TEST_P(CFleetDbTest, LiveHuntsAreThoseNeitherStoppedNorExpired)
{
    std::unique_ptr<IFleetDb> db = Open();
    ASSERT_TRUE(db);
    std::string strWhy;
    bool bAdded = false;
    ASSERT_TRUE(db->AddHunt(Hunt(kHuntA, "all", 5000), bAdded, strWhy)) << strWhy;
    ASSERT_TRUE(db->AddHunt(Hunt(kHuntB, "label:web", 9000), bAdded, strWhy)) << strWhy;
    std::vector<_stHuntRow> vecHunts;
    ASSERT_TRUE(db->LiveHunts(4999, vecHunts, strWhy)) << strWhy;
    EXPECT_EQ(2u, vecHunts.size());
    ASSERT_TRUE(db->LiveHunts(5000, vecHunts, strWhy)) << strWhy;
    ASSERT_EQ(1u, vecHunts.size());
    EXPECT_EQ(kHuntB, vecHunts[0].strId);
    ASSERT_TRUE(db->StopHunt(kHuntB, 4000, strWhy)) << strWhy;
    ASSERT_TRUE(db->StopHunt(kHuntB, 4500, strWhy)) << strWhy;  // stopped already: the first time stays
    ASSERT_TRUE(db->LiveHunts(1000, vecHunts, strWhy)) << strWhy;
    ASSERT_EQ(1u, vecHunts.size());
    EXPECT_EQ(kHuntA, vecHunts[0].strId);

    _stHuntRow row;
    bool bFound = false;
    ASSERT_TRUE(db->FindHunt(kHuntB, row, bFound, strWhy)) << strWhy;
    ASSERT_TRUE(bFound);
    EXPECT_EQ(4000, row.nStoppedMs);
    EXPECT_EQ("label:web", row.strTo);
    EXPECT_EQ("alice", row.strOperator);
    EXPECT_EQ(Hunt(kHuntB, "", 0).strEnvelope, row.strEnvelope);
    ASSERT_TRUE(db->FindHunt("0000", row, bFound, strWhy)) << strWhy;
    EXPECT_FALSE(bFound);
    ASSERT_TRUE(db->Hunts(vecHunts, strWhy)) << strWhy;
    EXPECT_EQ(2u, vecHunts.size());
}

TEST_P(CFleetDbTest, KeepsTheNewestPresenceAndCountsWhatDidNotVerify)
{
    std::unique_ptr<IFleetDb> db = Open();
    ASSERT_TRUE(db);
    std::string strWhy;
    ASSERT_TRUE(db->SavePresence(Machine("web-1", true, 100, {"web", "eu"}), strWhy)) << strWhy;
    ASSERT_TRUE(db->SavePresence(Machine("web-1", false, 200, {"web"}), strWhy)) << strWhy;
    // An older presence read late (a retained message) changes nothing.
    ASSERT_TRUE(db->SavePresence(Machine("web-1", true, 150, {"old"}), strWhy)) << strWhy;
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(db->CountUnverified("web-1", strWhy)) << strWhy;
    }
    ASSERT_TRUE(db->CountUnverified("stranger", strWhy)) << strWhy;
    std::vector<_stMachineRow> vecMachines;
    ASSERT_TRUE(db->Machines(vecMachines, strWhy)) << strWhy;
    ASSERT_EQ(1u, vecMachines.size());
    EXPECT_FALSE(vecMachines[0].bOnline);
    EXPECT_EQ(100, vecMachines[0].nFirstSeenMs);
    EXPECT_EQ(200, vecMachines[0].nLastSeenMs);
    EXPECT_EQ(std::vector<std::string>{"web"}, vecMachines[0].vecLabels);
    EXPECT_EQ(3u, vecMachines[0].nUnverified);
    EXPECT_FALSE(db->SavePresence(Machine("", true, 1), strWhy));
}

// Each service's latest time; a tick that comes back late (one lost before it, then found)
// never moves it back.
TEST_P(CFleetDbTest, KeepsEachServicesLatestCurrentTime)
{
    std::unique_ptr<IFleetDb> db = Open();
    ASSERT_TRUE(db);
    std::string strWhy;
    for (const _stServiceRow& row : {_stServiceRow{"fleetd-b", 500}, _stServiceRow{"fleetd-a", 300},
                                     _stServiceRow{"fleetd-a", 700}, _stServiceRow{"fleetd-a", 600}}) {
        ASSERT_TRUE(db->SaveServiceCurrent(row, strWhy)) << strWhy;
    }
    EXPECT_FALSE(db->SaveServiceCurrent({"", 800}, strWhy));
    std::vector<_stServiceRow> vecRows;
    ASSERT_TRUE(Open(true)->Services(vecRows, strWhy)) << strWhy;
    ASSERT_EQ(2u, vecRows.size());
    EXPECT_EQ("fleetd-a", vecRows[0].strId);
    EXPECT_EQ(700, vecRows[0].nCurrentMs);
    EXPECT_EQ("fleetd-b", vecRows[1].strId);
    EXPECT_EQ(500, vecRows[1].nCurrentMs);
}

TEST_P(CFleetDbTest, AReaderReadsWhileTheServiceWritesAndCannotWrite)
{
    std::unique_ptr<IFleetDb> writer = Open();
    ASSERT_TRUE(writer);
    std::string strWhy;
    bool bAdded = false;
    ASSERT_TRUE(writer->AddHunt(Hunt(kHuntA, "all", 9000), bAdded, strWhy)) << strWhy;
    std::unique_ptr<IFleetDb> reader = Open(true);
    ASSERT_TRUE(reader);
    // What the service writes while the reader is open, the reader sees at its next read.
    ASSERT_TRUE(writer->StoreAnswer(Answer("web-1", kHuntA, "{}", 100), bAdded, strWhy)) << strWhy;
    std::vector<_stAnswerRow> vecAnswers;
    ASSERT_TRUE(reader->AnswersOf(kHuntA, vecAnswers, strWhy)) << strWhy;
    EXPECT_EQ(1u, vecAnswers.size());
    // So does a reader of its own process (talvex-ctl), which opens while the service has the
    // database open; its exit status is the count it read.
    const pid_t nChild = fork();
    if (nChild == 0) {
        std::unique_ptr<IFleetDb> other;
        std::vector<_stAnswerRow> vecRead;
        _exit(OpenFleetDb(m_strLocation, m_strPassword, true, other, strWhy) &&
                      other->AnswersOf(kHuntA, vecRead, strWhy)
                  ? static_cast<int>(vecRead.size())
                  : 100);
    }
    pid_t nWait = nChild;
    EXPECT_TRUE(ExitedWith(WaitChild(nWait, 10000), 1));
    EXPECT_FALSE(reader->AddHunt(Hunt(kHuntB, "all", 9000), bAdded, strWhy));
    EXPECT_NE(std::string::npos, strWhy.find("read-only") + strWhy.find("readonly") + 1) << strWhy;
    std::vector<_stHuntRow> vecHunts;
    ASSERT_TRUE(writer->Hunts(vecHunts, strWhy)) << strWhy;
    EXPECT_EQ(1u, vecHunts.size());
}

INSTANTIATE_TEST_SUITE_P(Engines, CFleetDbTest, ::testing::Values(ENGINE_SQLITE, ENGINE_POSTGRESQL), EngineName);

mode_t ModeOf(const std::string& strPath)
{
    struct stat st {};
    return stat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

TEST(FleetDbFile, IsItsUsersAloneAndNeverMadeByAReader)
{
    CTempDir tmp;
    std::string strWhy;
    std::unique_ptr<IFleetDb> db;
    // A reader never makes what is missing.
    EXPECT_FALSE(OpenFleetDb(tmp.Sub("var/fleet.db"), "", true, db, strWhy));
    EXPECT_NE(std::string::npos, strWhy.find("cannot read the fleet database " + tmp.Sub("var/fleet.db"))) << strWhy;
    EXPECT_FALSE(Exists(tmp.Sub("var")));

    ASSERT_TRUE(OpenFleetDb(tmp.Sub("var/fleet.db"), "", false, db, strWhy)) << strWhy;
    bool bAdded = false;
    ASSERT_TRUE(db->AddHunt(Hunt(kHuntA, "all", 9000), bAdded, strWhy)) << strWhy;
    EXPECT_EQ(0700u, ModeOf(tmp.Sub("var")));
    EXPECT_EQ(0600u, ModeOf(tmp.Sub("var/fleet.db")));
    EXPECT_EQ(0600u, ModeOf(tmp.Sub("var/fleet.db-wal")));
    EXPECT_EQ(0600u, ModeOf(tmp.Sub("var/fleet.db-shm")));
    db.reset();

    // A file others could read is made the service's alone; one others could change, or in a
    // directory they could change, is refused.
    ASSERT_EQ(0, chmod(tmp.Sub("var/fleet.db").c_str(), 0644));
    ASSERT_TRUE(OpenFleetDb(tmp.Sub("var/fleet.db"), "", false, db, strWhy)) << strWhy;
    EXPECT_EQ(0600u, ModeOf(tmp.Sub("var/fleet.db")));
    db.reset();
    struct _stCase {
        const char* pszPath;
        mode_t nMode;
        const char* pszRefusal;
    };
    const _stCase aCases[] = {
        {"var/fleet.db", 0666, "/var/fleet.db is writable by group or others"},
        {"var", 0777, "/var is writable by group or others"},
    };
    for (const _stCase& c : aCases) {
        ASSERT_EQ(0, chmod(tmp.Sub(c.pszPath).c_str(), c.nMode));
        EXPECT_FALSE(OpenFleetDb(tmp.Sub("var/fleet.db"), "", false, db, strWhy)) << c.pszPath;
        EXPECT_NE(std::string::npos, strWhy.find(c.pszRefusal)) << strWhy;
        ASSERT_EQ(0, chmod(tmp.Sub(c.pszPath).c_str(), c.pszPath == std::string("var") ? 0700 : 0600));
    }
}

TEST(FleetDbUrl, RefusesAPasswordInTheUrlBeforeConnecting)
{
    // Port 1 on loopback: were any of these tried, the reason would be a refused connection.
    const char* const apszUrls[] = {
        "postgresql://fleet:secret@127.0.0.1:1/fleet",
        "postgres://fleet:secret@127.0.0.1:1/fleet?sslmode=require",
        "postgresql://fleet@127.0.0.1:1/fleet?sslmode=require&password=secret",
        "postgresql://127.0.0.1:1/fleet?password=secret",
    };
    for (const char* pszUrl : apszUrls) {
        std::unique_ptr<IFleetDb> db;
        std::string strWhy;
        EXPECT_FALSE(OpenFleetDb(pszUrl, "", false, db, strWhy)) << pszUrl;
        EXPECT_EQ("refusing the database URL: it holds a password; give the password in the settings file instead",
                  strWhy);
    }
    // A user name alone, or an "@" in the path or query, is no password.
    std::unique_ptr<IFleetDb> db;
    std::string strWhy;
    EXPECT_FALSE(OpenFleetDb("postgresql://fleet@127.0.0.1:1/fleet?application_name=a:b@c", "", false, db, strWhy));
    EXPECT_NE(std::string::npos, strWhy.find("Connection refused")) << strWhy;
}

TEST(FleetDbUrl, PassesTheTlsSettingsOfTheUrlToTheConnection)
{
    std::string strWhy;
    CPgServer* pPg = CShared::Pg(strWhy);
    if (pPg == nullptr) {
        GTEST_SKIP() << strWhy;
    }
    ASSERT_TRUE(pPg->CreateDatabase("tls", strWhy)) << strWhy;
    CTempDir tmp;
    const std::string strOther = tmp.Sub("other.crt");
    ASSERT_EQ(0, Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                       "/CN=127.0.0.1 -keyout '" + tmp.Sub("other.key") + "' -out '" + strOther + "' 2>/dev/null"));
    struct _stCase {
        std::string strQuery;
        const char* pszRefusal;  // null: it connects
    };
    const _stCase aCases[] = {
        {"?sslmode=verify-full&sslrootcert=" + pPg->CertFile(), nullptr},
        {"?sslmode=verify-full&sslrootcert=" + strOther, "certificate verify failed"},
        {"?sslmode=disable", nullptr},
    };
    for (const _stCase& c : aCases) {
        std::unique_ptr<IFleetDb> db;
        const bool bOk = OpenFleetDb(pPg->Url("tls") + c.strQuery, pPg->Password(), false, db, strWhy);
        EXPECT_EQ(c.pszRefusal == nullptr, bOk) << c.strQuery << ": " << strWhy;
        if (c.pszRefusal != nullptr) {
            EXPECT_NE(std::string::npos, strWhy.find(c.pszRefusal)) << strWhy;
        }
    }
}

// A fault of the storage under a running service: while it lasts, every write fails with the
// reason and stores nothing of itself; once it is gone, the next write works.
struct _stStorageFault {
    const char* pszName;
    // Prepares where the database goes; empty when the fault cannot be made here.
    std::function<std::string(CTempDir& tmp, std::string& strLocation)> fnPrepare;
    std::function<bool(const std::string& strLocation)> fnBreak;
    std::function<bool(const std::string& strLocation)> fnMend;
    const char* pszReason;
};

std::string FaultName(const ::testing::TestParamInfo<_stStorageFault>& info)
{
    return info.param.pszName;
}

class CStorageFaultTest : public ::testing::TestWithParam<_stStorageFault> {};

TEST_P(CStorageFaultTest, FailsWholeWhileItLastsAndWorksOnceItIsGone)
{
    const _stStorageFault& fault = GetParam();
    CTempDir tmp;
    std::string strLocation;
    const std::string strMissing = fault.fnPrepare(tmp, strLocation);
    if (!strMissing.empty()) {
        GTEST_SKIP() << strMissing;
    }
    std::string strWhy;
    std::string strPassword;
    if (strLocation.rfind("postgresql://", 0) == 0) {
        strPassword = CShared::Pg(strWhy)->Password();
    }
    // A small file system is unmounted once the database is closed (it is destroyed first).
    struct CUnmount {
        std::string strDir;
        ~CUnmount() { Shell("mountpoint -q '" + strDir + "' && umount '" + strDir + "'"); }
    } unmount{tmp.Sub("small")};
    std::unique_ptr<IFleetDb> db;
    ASSERT_TRUE(OpenFleetDb(strLocation, strPassword, false, db, strWhy)) << strWhy;
    bool bAdded = false;
    ASSERT_TRUE(db->AddHunt(Hunt(kHuntA, "all", 9000), bAdded, strWhy)) << strWhy;
    ASSERT_TRUE(db->SavePresence(Machine("web-1", true, 10), strWhy)) << strWhy;
    ASSERT_TRUE(db->MarkDelivered(kHuntA, "web-1", 20, strWhy)) << strWhy;
    // Larger than what the log file holds already, so that it must grow.
    const _stAnswerRow answer = Answer("web-1", kHuntA, std::string(300 * 1024, 'a'), 30);

    ASSERT_TRUE(fault.fnBreak(strLocation));
    EXPECT_FALSE(db->StoreAnswer(answer, bAdded, strWhy));
    EXPECT_NE(std::string::npos, strWhy.find(fault.pszReason)) << strWhy;
    EXPECT_FALSE(db->StopHunt(kHuntA, 40, strWhy));
    ASSERT_TRUE(fault.fnMend(strLocation));

    // Nothing of the failed writes is there, and the same write works now.
    std::vector<_stAnswerRow> vecAnswers;
    ASSERT_TRUE(db->AnswersOf(kHuntA, vecAnswers, strWhy)) << strWhy;
    EXPECT_TRUE(vecAnswers.empty());
    _stHuntCounts counts;
    ASSERT_TRUE(db->HuntStatus(kHuntA, counts, strWhy)) << strWhy;
    EXPECT_EQ(1u, counts.nDelivered);
    std::vector<_stHuntRow> vecLive;
    ASSERT_TRUE(db->LiveHunts(50, vecLive, strWhy)) << strWhy;
    EXPECT_EQ(1u, vecLive.size());
    ASSERT_TRUE(db->StoreAnswer(answer, bAdded, strWhy)) << strWhy;
    EXPECT_TRUE(bAdded);
    ASSERT_TRUE(db->HuntStatus(kHuntA, counts, strWhy)) << strWhy;
    EXPECT_EQ(1u, counts.nAnswered);
    ASSERT_TRUE(db->AnswersOf(kHuntA, vecAnswers, strWhy)) << strWhy;
    EXPECT_EQ(1u, vecAnswers.size());
}

// The immutable flag stops writes through descriptors open already, which is what a running
// service has: a file's mode would not, and root ignores it anyway.
bool SetImmutable(const std::string& strLocation, bool bOn)
{
    const std::string strFlag = bOn ? "+i" : "-i";
    return Shell("chattr " + strFlag + " '" + strLocation + "' '" + strLocation + "-wal' 2>/dev/null") == 0;
}

const std::string kFiller = "/filler";

const _stStorageFault kStorageFaults[] = {
    {"sqlite_file_made_unwritable",
     [](CTempDir& tmp, std::string& strLocation) {
         strLocation = tmp.Sub("fleet.db");
         // Some file systems (tmpfs) take the flag but still write through open descriptors.
         const std::string strProbe = tmp.Sub("probe");
         const int nFd = open(strProbe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         const bool bFlagged = nFd >= 0 && Shell("chattr +i '" + strProbe + "' 2>/dev/null") == 0;
         const bool bStops = bFlagged && pwrite(nFd, "x", 1, 0) < 0;
         if (bFlagged) {
             Shell("chattr -i '" + strProbe + "'");
         }
         if (nFd >= 0) {
             close(nFd);
         }
         return bStops ? std::string()
                       : std::string("this file system's immutable flag (chattr +i) does not stop writes through "
                                     "open descriptors");
     },
     [](const std::string& strLocation) { return SetImmutable(strLocation, true); },
     [](const std::string& strLocation) { return SetImmutable(strLocation, false); }, "disk I/O error (writing)"},
    {"sqlite_disk_full",
     [](CTempDir& tmp, std::string& strLocation) {
         const std::string strSmall = tmp.Sub("small");
         if (mkdir(strSmall.c_str(), 0700) != 0 ||
             Shell("mount -t tmpfs -o size=1m,mode=0700 tmpfs '" + strSmall + "' 2>/dev/null") != 0) {
             return std::string("cannot mount a small file system here");
         }
         strLocation = strSmall + "/fleet.db";
         return std::string();
     },
     [](const std::string& strLocation) {
         const std::string strDir = strLocation.substr(0, strLocation.rfind('/'));
         // Filled to the last byte; the write fails with ENOSPC, which dd reports.
         Shell("dd if=/dev/zero of='" + strDir + kFiller + "' bs=4k 2>/dev/null");
         return Exists(strDir + kFiller);
     },
     [](const std::string& strLocation) {
         return unlink((strLocation.substr(0, strLocation.rfind('/')) + kFiller).c_str()) == 0;
     },
     "disk is full"},
    {"postgresql_stopped",
     [](CTempDir&, std::string& strLocation) {
         std::string strWhy;
         CPgServer* pPg = CShared::Pg(strWhy);
         if (pPg == nullptr) {
             return strWhy;
         }
         if (!pPg->CreateDatabase("faults", strWhy)) {
             return strWhy;
         }
         strLocation = pPg->Url("faults");
         return std::string();
     },
     [](const std::string&) {
         std::string strWhy;
         return CShared::Pg(strWhy)->Stop(strWhy);
     },
     [](const std::string&) {
         std::string strWhy;
         return CShared::Pg(strWhy)->Start(strWhy);
     },
     "Connection refused"},
};

INSTANTIATE_TEST_SUITE_P(Storage, CStorageFaultTest, ::testing::ValuesIn(kStorageFaults), FaultName);

}  // namespace
