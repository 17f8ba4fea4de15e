// The fleet service's ingestion: signed answers to a hunt, queued at a Mosquitto broker for
// talvex-fleetd while it is away, then verified by it against the pinned keys and stored in its
// SQLite database. The rate is the answers stored over the time from the service's start to
// the last answer in the database; the argument is the number of answer readers, so 1 is the
// service without verification spread over the cores nor batches of more than one.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/PgServer.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kMachines = 500;
const int kAnswersEach = 40;

// `strDb` empty: a SQLite file of the run's own.
void Ingest(benchmark::State& state, std::string strDb, const std::string& strPassword)
{
    testutil::CTempDir tmp;
    fleetutil::CBroker broker(tmp.Path(), "max_queued_messages 0\nmax_inflight_messages 100\n");
    if (!broker.Start()) {
        state.SkipWithError("the broker does not start");
        return;
    }
    std::string strWhy;
    talvexhost::CEd25519Key hunter;
    if (!talvexhost::GenerateKeyPair(tmp.Sub("hunter.key"), tmp.Sub("hunter.pub"), strWhy) ||
        !hunter.LoadPrivate(tmp.Sub("hunter.key"), strWhy)) {
        state.SkipWithError(strWhy.c_str());
        return;
    }
    std::vector<talvexhost::CEd25519Key> vecKeys(kMachines);
    std::string strKnown;
    for (int i = 0; i < kMachines; ++i) {
        const std::string strFile = tmp.Sub("m" + std::to_string(i) + ".key");
        if (!talvexhost::GenerateKeyPair(strFile, std::string(), strWhy) || !vecKeys[i].LoadPrivate(strFile, strWhy)) {
            state.SkipWithError(strWhy.c_str());
            return;
        }
        strKnown += "m" + std::to_string(i) + " " + vecKeys[i].PublicBase64() + "\n";
    }
    testutil::WriteFile(tmp.Sub("known_machines"), strKnown);
    testutil::WriteFile(tmp.Sub("operators.ini"), "[hunter]\nkey = hunter.pub\nallow = inspect\n");
    if (strDb.empty()) {
        mkdir(tmp.Sub("db").c_str(), 0700);
        strDb = tmp.Sub("db") + "/fleet.db";
    }
    testutil::WriteFile(tmp.Sub("fleetd.ini"),
                        "mqtt_url = " + broker.Url() + "\ndb = " + strDb + "\nknown_machines = " +
                            tmp.Sub("known_machines") + "\noperators = " + tmp.Sub("operators.ini") +
                            "\nreaders = " + std::to_string(state.range(0)) + "\n" +
                            (strPassword.empty() ? "" : "db_password = " + strPassword + "\n"),
                        0600);
    fleetutil::CFleetd fleetd(tmp.Path(), tmp.Sub("fleetd.ini"));
    if (!fleetd.Start()) {
        state.SkipWithError(("talvex-fleetd does not start: " + testutil::ReadFile(fleetd.ErrPath())).c_str());
        return;
    }

    // The hunt, and every machine's answers to it, signed beforehand.
    talvexhost::_stCommandEnvelope hunt;
    hunt.nVersion = 2;
    hunt.strOp = "hunter";
    hunt.strTo = "all";
    hunt.strType = "T_MSG_CHECK";
    hunt.nTs = talvexhost::UnixMillis();
    hunt.nExp = hunt.nTs + 3600000;
    hunt.strNonce = talvexhost::NewNonce();
    hunt.strBody = fleetutil::CheckBody("exist", "1", "/etc/hosts");
    std::string strHunt;
    talvexhost::SignCommand(hunter, hunt, strHunt, strWhy);
    std::vector<std::pair<std::string, std::string>> vecAnswers;
    for (int n = 0; n < kAnswersEach; ++n) {
        for (int i = 0; i < kMachines; ++i) {
            talvexhost::_stAnswerEnvelope answer;
            answer.strMachine = "m" + std::to_string(i);
            answer.strType = "T_MSG_CHECK_RSP";
            answer.nTs = hunt.nTs + n;
            answer.strRe = hunt.strNonce;
            answer.strCmd = talvexhost::CommandHash(hunt);
            answer.strBody = "{\"cmd_idx\":\"1\",\"check\":\"exist\",\"check_ret\":1,\"check_result\":\"1\"}";
            std::string strJson;
            talvexhost::SignAnswer(vecKeys[i], answer, strJson, strWhy);
            vecAnswers.push_back({"talvex/" + answer.strMachine + "/out/T_MSG_CHECK_RSP", strJson});
        }
    }

    talvexhost::CMqttClient publisher;
    talvexhost::_stMqttEndpoint endpoint;
    endpoint.strHost = "127.0.0.1";
    endpoint.nPort = broker.Port();
    publisher.SetReportFirstConnect(false);
    if (!publisher.Start(endpoint, "bench-publisher", false, hostagent::_stHostSettings(),
                         [](const std::string&, const std::string&, bool) {}, [] {}, strWhy) ||
        !publisher.WaitConnected(10000)) {
        state.SkipWithError("the publisher does not connect");
        return;
    }
    publisher.Publish("talvex/fleetd/hunts", strHunt);
    if (!fleetutil::WaitForText(fleetd.ErrPath(), "accepted", 10000)) {
        state.SkipWithError("the hunt is not accepted");
        return;
    }
    std::unique_ptr<talvexfleetd::IFleetDb> db;
    if (!talvexfleetd::OpenFleetDb(strDb, strPassword, true, db, strWhy)) {
        state.SkipWithError(strWhy.c_str());
        return;
    }
    // The answers wait at the broker, in the readers' sessions, while the service is away: the
    // clock then times the service alone, not the publisher.
    fleetd.Stop();
    for (const auto& answer : vecAnswers) {
        publisher.Publish(answer.first, answer.second);
    }
    if (!publisher.WaitPublished(120000)) {
        state.SkipWithError("the broker does not take the answers");
        return;
    }
    double dSeconds = 0;
    size_t nStored = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!fleetd.Start()) {
            state.SkipWithError("talvex-fleetd does not start again");
            return;
        }
        const Clock::time_point deadline = start + std::chrono::seconds(120);
        std::vector<talvexfleetd::_stAnswerRow> vecRows;
        // Reading every answer back costs the writer its lock: rarely, until most are in.
        while (Clock::now() < deadline) {
            vecRows.clear();
            if (db->AnswersOf(hunt.strNonce, vecRows, strWhy) && vecRows.size() >= vecAnswers.size()) {
                break;
            }
            usleep(vecRows.size() * 10 < vecAnswers.size() * 9 ? 250000 : 10000);
        }
        dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        nStored = vecRows.size();
        state.SetIterationTime(dSeconds);
    }
    if (nStored != vecAnswers.size()) {
        state.SkipWithError(("stored " + std::to_string(nStored) + " of " + std::to_string(vecAnswers.size())).c_str());
    }
    state.counters["answers"] = static_cast<double>(nStored);
    state.counters["stored_per_s"] = static_cast<double>(nStored) / dSeconds;
    publisher.Stop(0);
    fleetd.Stop();
}
void BM_Ingest_SQLite(benchmark::State& state)
{
    Ingest(state, std::string(), std::string());
}
BENCHMARK(BM_Ingest_SQLite)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same on a PostgreSQL server of Debian's package, syncing as an installed one does.
void BM_Ingest_Postgresql(benchmark::State& state)
{
    if (!testutil::CPgServer::Missing().empty()) {
        state.SkipWithError(testutil::CPgServer::Missing().c_str());
        return;
    }
    testutil::CPgServer pg(true);
    std::string strWhy;
    if (!pg.Start(strWhy) || !pg.CreateDatabase("fleet", strWhy)) {
        state.SkipWithError(strWhy.c_str());
        return;
    }
    Ingest(state, pg.Url("fleet"), pg.Password());
}
BENCHMARK(BM_Ingest_Postgresql)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
