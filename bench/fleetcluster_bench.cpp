// The fleet on the clustered brokers of the brokers' test, three nodes each on 127.0.0.1:
//  - FanOutCluster_Nats/1000, FanOutCluster_RabbitMq/1000: one `talvex-ctl --to all` check
//    (lab mode) to 1,000 talvex-host --mqtt processes spread over the nodes (host i takes every
//    node, node i % 3 first), talvex-ctl on the first node. Counters: the machines whose answer
//    talvex-ctl printed exactly once, the time to the last answer as talvex-ctl reports it,
//    its whole run, and how long the hosts took to start. RabbitMQ 3.10 hands no retained
//    presence to a wildcard subscription, so there talvex-ctl cannot know whom to wait for and
//    its run is the whole --wait; its last answer is the fan-out's time all the same.
// Each node holds a third of the hosts' connections: the program raises its own limit of open
// files, which the nodes inherit.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/FleetBench.h"
#include "hostagent/testsupport/BrokerUtil.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// What talvex-ctl waits at most for the answers.
const char kWaitSeconds[] = "30";

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every node of `cluster`, `nFirst` first.
std::string NodesFrom(const brokerutil::IMqttCluster& cluster, int nFirst)
{
    std::string strUrls;
    for (int i = 0; i < cluster.Nodes(); ++i) {
        strUrls += (i == 0 ? "" : ",") + cluster.Url((nFirst + i) % cluster.Nodes());
    }
    return strUrls;
}

// How many machines "fleet-N" of `nHosts` talvex-ctl's output names exactly once.
int PrintedOnce(const std::string& strOut, int nHosts)
{
    static const std::string kKey = "\"machine\": \"";
    std::map<std::string, int> mapSeen;
    for (size_t nAt = strOut.find(kKey); nAt != std::string::npos; nAt = strOut.find(kKey, nAt)) {
        nAt += kKey.size();
        ++mapSeen[strOut.substr(nAt, strOut.find('"', nAt) - nAt)];
    }
    int nOnce = 0;
    for (int i = 0; i < nHosts; ++i) {
        nOnce += mapSeen["fleet-" + std::to_string(i)] == 1 ? 1 : 0;
    }
    return nOnce;
}

// Hosts spread over the cluster's nodes, then one check to all of them.
void FanOutCluster(benchmark::State& state, const testutil::CTempDir& tmp, const brokerutil::IMqttCluster& cluster)
{
    const int nHosts = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    const auto start = Clock::now();
    for (int i = 0; i < nHosts; ++i) {
        vecHosts.emplace_back(new fleetutil::CFleetHost(tmp.Path(), "fleet-" + std::to_string(i),
                                                        NodesFrom(cluster, i % cluster.Nodes()), fleetutil::kLabSettings));
        if (!vecHosts.back()->Launch()) {
            state.SkipWithError("a host did not start");
            return;
        }
    }
    for (const auto& pHost : vecHosts) {
        if (!pHost->WaitListening(300000)) {
            state.SkipWithError((pHost->Id() + " did not subscribe: " + testutil::ReadFile(pHost->ErrPath())).c_str());
            return;
        }
    }
    state.counters["start_ms"] = MsSince(start);
    std::string strOut;
    std::string strErr;
    int nStatus = -1;
    double dRunMs = 0;
    for (auto _ : state) {
        const auto run = Clock::now();
        nStatus = fleetutil::RunCtl(tmp, {"--mqtt", NodesFrom(cluster, 0), "--to", "all", "--wait", kWaitSeconds,
                                          "check", "exist", "/no/such/file"},
                                    strOut, strErr);
        dRunMs = MsSince(run);
    }
    const size_t nLast = strErr.find("the last after ");
    state.counters["hosts"] = nHosts;
    state.counters["ctl_exit"] = nStatus != -1 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    state.counters["printed_once"] = PrintedOnce(strOut, nHosts);
    state.counters["last_answer_ms"] = nLast == std::string::npos ? -1 : std::atof(strErr.c_str() + nLast + 15);
    state.counters["ctl_run_ms"] = dRunMs;
    for (const auto& pHost : vecHosts) {
        kill(pHost->Pid(), SIGTERM);
    }
    for (const auto& pHost : vecHosts) {
        pHost->Wait(30000);
    }
}

// The cluster of three `TCluster` nodes in a directory of its own, then the fan-out on it.
template <class TCluster>
void FanOutOnNew(benchmark::State& state)
{
    std::string strWhy;
    testutil::CTempDir tmp;
    TCluster cluster(tmp.Sub("broker"), 3);
    if (!fleetbench::RaiseFileLimit(static_cast<rlim_t>(2 * state.range(0) + 4096)) || !cluster.Start(strWhy)) {
        state.SkipWithError(strWhy.empty() ? "cannot raise the limit of open files" : strWhy.c_str());
        return;
    }
    FanOutCluster(state, tmp, cluster);
}

void BM_FanOutCluster_Nats(benchmark::State& state)
{
    FanOutOnNew<brokerutil::CNatsCluster>(state);
}
BENCHMARK(BM_FanOutCluster_Nats)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanOutCluster_RabbitMq(benchmark::State& state)
{
    FanOutOnNew<brokerutil::CRabbitCluster>(state);
}
BENCHMARK(BM_FanOutCluster_RabbitMq)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
