// The fleet service's store path alone: answers to a hunt stored per second in the fleet
// database, on a SQLite file (WAL, every commit synced to disk) and on a PostgreSQL server of
// Debian's package (synced as installed), one transaction per answer and in batches of 100.
// Verifying the answers is talvex-fleetd's part and is not measured: they are signed before
// the clock starts. The service's target (verified and stored) is 5,000 a second on SQLite.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/testsupport/PgServer.h"
#include "hostagent/testsupport/TestUtil.h"

using namespace talvexfleetd;

namespace {

const int kAnswers = 20000;
const int kBatch = 100;
const char* const kHunt = "0123456789abcdef0123456789abcdef";

// kAnswers answers of as many machines to one hunt, each a typical check result.
const std::vector<_stAnswerRow>& Answers()
{
    static std::vector<_stAnswerRow> s_vecAnswers;
    if (!s_vecAnswers.empty()) {
        return s_vecAnswers;
    }
    testutil::CTempDir tmp;
    std::string strWhy;
    talvexhost::CEd25519Key key;
    if (!talvexhost::GenerateKeyPair(tmp.Sub("k"), std::string(), strWhy) || !key.LoadPrivate(tmp.Sub("k"), strWhy)) {
        return s_vecAnswers;
    }
    const std::string strBody =
        "{\"cmd_idx\": \"1\", \"check_ret\": 0, \"check_result\": \"/etc/passwd exists, 1843 bytes, mode 0644\"}";
    for (int n = 0; n < kAnswers; ++n) {
        talvexhost::_stAnswerEnvelope env;
        env.strMachine = "web-" + std::to_string(n);
        env.strType = "T_MSG_CHECK_RSP";
        env.nTs = 1700000000000 + n;
        env.strRe = kHunt;
        env.strCmd = talvexhost::Sha256Hex(kHunt);
        env.strBody = strBody;
        std::string strJson;
        if (!talvexhost::SignAnswer(key, env, strJson, strWhy)) {
            break;
        }
        s_vecAnswers.push_back(AnswerRowOf(env, strJson, kHunt, env.nTs + 3));
    }
    return s_vecAnswers;
}

// A fresh database with the hunt and its machines, delivered.
bool Prepare(const std::string& strLocation, const std::string& strPassword, std::unique_ptr<IFleetDb>& db,
             std::string& strWhy)
{
    if (!OpenFleetDb(strLocation, strPassword, false, db, strWhy)) {
        return false;
    }
    _stHuntRow hunt;
    hunt.strId = kHunt;
    hunt.strEnvelope = "{}";
    hunt.strOperator = "alice";
    hunt.strTo = "all";
    hunt.strType = "T_MSG_CHECK";
    hunt.nExpiresMs = 1800000000000;
    bool bAdded = false;
    return db->AddHunt(hunt, bAdded, strWhy);
}

void Store(benchmark::State& state, const std::string& strLocation, const std::string& strPassword)
{
    const std::vector<_stAnswerRow>& vecAnswers = Answers();
    std::unique_ptr<IFleetDb> db;
    std::string strWhy;
    if (vecAnswers.size() != static_cast<size_t>(kAnswers) || !Prepare(strLocation, strPassword, db, strWhy)) {
        state.SkipWithError(("cannot prepare: " + strWhy).c_str());
        return;
    }
    const int nBatch = static_cast<int>(state.range(0));
    size_t nNext = 0;
    for (auto _ : state) {
        bool bOk = true;
        if (nBatch == 1) {
            bool bAdded = false;
            bOk = db->StoreAnswer(vecAnswers[nNext], bAdded, strWhy) && bAdded;
        } else {
            std::vector<_stAnswerRow> vecRows(vecAnswers.begin() + nNext, vecAnswers.begin() + nNext + nBatch);
            std::vector<bool> vecAdded;
            bOk = db->StoreAnswers(vecRows, vecAdded, strWhy);
        }
        if (!bOk) {
            state.SkipWithError(("store failed: " + strWhy).c_str());
            return;
        }
        nNext += nBatch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(nNext));
    state.counters["answers_per_s"] = benchmark::Counter(static_cast<double>(nNext), benchmark::Counter::kIsRate);
}

void BM_StoreSqlite(benchmark::State& state)
{
    testutil::CTempDir tmp;
    Store(state, tmp.Sub("fleet/fleet.db"), "");
}

void BM_StorePostgresql(benchmark::State& state)
{
    static std::unique_ptr<testutil::CPgServer> s_pPg;
    static std::string s_strWhy = testutil::CPgServer::Missing();
    if (!s_pPg && s_strWhy.empty()) {
        s_pPg.reset(new testutil::CPgServer(true));
        if (!s_pPg->Start(s_strWhy)) {
            s_pPg.reset();
        }
    }
    if (!s_pPg) {
        state.SkipWithError(s_strWhy.c_str());
        return;
    }
    static int s_nRun = 0;
    const std::string strName = "bench" + std::to_string(++s_nRun);
    std::string strWhy;
    if (!s_pPg->CreateDatabase(strName, strWhy)) {
        state.SkipWithError(strWhy.c_str());
        return;
    }
    Store(state, s_pPg->Url(strName), s_pPg->Password());
}

// The iterations are fixed so that every answer stored is a new one.
BENCHMARK(BM_StoreSqlite)->Arg(1)->Iterations(kAnswers / 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreSqlite)->Arg(kBatch)->Iterations(kAnswers / kBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StorePostgresql)->Arg(1)->Iterations(kAnswers / 4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StorePostgresql)->Arg(kBatch)->Iterations(kAnswers / kBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
