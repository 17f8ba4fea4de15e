// The fleet transport's speed, on a Mosquitto broker of its own on 127.0.0.1:
//  - RoundTrip/N: a no-op check ("exist" of a missing file) sent to each of N talvex-host
//    --mqtt processes at once, the time from publishing to each answer, p50 and p99, beside
//    the same payload echoed by N mosquitto_sub | mosquitto_pub pipelines on the same broker
//    in the same run. Target: p50 at most 1.5x the echo's.
//  - SignedRoundTrip/N: the same with every request signed by an operator and every answer
//    verified with its machine's key (one signature and one verification on each side), beside
//    the echo plus the cryptographic floor: two signatures and two verifications at the speed
//    `openssl speed ed25519` measures in the same run. Target: p50 at most 1.2x that sum.
//  - FanOut/100: one talvex-ctl check to 100 hosts, every answer collected; the time to the
//    last answer as talvex-ctl reports it, and the whole run of talvex-ctl.
//  - FanOutSigned/100: the same, by turns unsigned and signed with every answer verified and
//    printed, to the same hosts in the same run. Target: the signed within 2x of the unsigned.
//  - HostVerification: what the host spends on one signed command before the module sees it
//    (parsing, the signature, the checks, remembering its nonce), in microseconds.
//  - CtlUnreachable/0 and /1: talvex-ctl against a port nothing listens on (0) and a broker
//    name that does not resolve (1), from its start to its exit, the slowest of 20 runs.
//    Target: under 100 ms, however long --connect-timeout is.
//  - SpoolRestart/1000: 1,000 no-op checks answered by a running host, from the first publish
//    to the last answer, beside the same 1,000 left in its spool by a stop under a slow check
//    and answered by its next start, from the start to the last answer. Target: within 2x.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/FleetBench.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/talvex-host/fleet/FleetGate.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;
using fleetbench::CEcho;
using fleetbench::CTimer;
using fleetbench::Percentile;

// Two Ed25519 signatures and two verifications, in microseconds, at the speed `openssl speed`
// measures now; 0 when it cannot be run.
double CryptoFloorUs()
{
    const std::string strOut = testutil::ShellOutput("openssl speed -seconds 1 ed25519 2>/dev/null");
    const size_t nLine = strOut.find("(Ed25519)");
    if (nLine == std::string::npos) {
        return 0;
    }
    // "253 bits EdDSA (Ed25519)   0.0000s   0.0001s  45978.5  17130.0": signatures and
    // verifications a second are the last two.
    std::vector<double> vecNumbers;
    std::istringstream words(strOut.substr(nLine + 9, strOut.find('\n', nLine) - nLine - 9));
    std::string strWord;
    while (words >> strWord) {
        vecNumbers.push_back(std::atof(strWord.c_str()));
    }
    if (vecNumbers.size() < 2 || vecNumbers[vecNumbers.size() - 2] <= 0 || vecNumbers.back() <= 0) {
        return 0;
    }
    return 2e6 / vecNumbers[vecNumbers.size() - 2] + 2e6 / vecNumbers.back();
}

// The round trip, unsigned in the lab mode or signed with an operators' policy.
void RoundTrip(benchmark::State& state, bool bSigned)
{
    const int nHosts = static_cast<int>(state.range(0));
    const int nRounds = nHosts == 1 ? 1000 : 200;
    testutil::CTempDir tmp;
    // The broker sends without waiting to fill packets, as a fleet's broker should be set.
    fleetutil::CBroker broker(tmp.Path(), "set_tcp_nodelay true\n");
    if (!broker.Start()) {
        state.SkipWithError("the broker did not start");
        return;
    }
    std::string strWhy;
    talvexhost::CEd25519Key operatorKey;
    if (!talvexhost::GenerateKeyPair(tmp.Sub("bench.key"), tmp.Sub("bench.pub"), strWhy) ||
        !operatorKey.LoadPrivate(tmp.Sub("bench.key"), strWhy) ||
        !testutil::WriteFile(tmp.Sub("operators.ini"), "[bench]\nkey = bench.pub\nallow = all\n")) {
        state.SkipWithError(("operator key: " + strWhy).c_str());
        return;
    }
    const std::string strSettings = bSigned ? "operators = " + tmp.Sub("operators.ini") + "\n" : fleetutil::kLabSettings;
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    std::vector<std::unique_ptr<CEcho>> vecEchoes;
    std::vector<std::string> vecHostTopics;
    std::vector<std::string> vecEchoTopics;
    std::map<std::string, talvexhost::CEd25519Key> mapMachineKeys;
    for (int i = 0; i < nHosts; ++i) {
        const std::string strId = "rt-" + std::to_string(i);
        vecHosts.emplace_back(new fleetutil::CFleetHost(tmp.Path(), strId, broker.Url(), strSettings));
        vecEchoes.emplace_back(new CEcho);
        const std::string strEcho = "bench/echo/" + std::to_string(i);
        if (!vecHosts.back()->Start() || !vecEchoes.back()->Start(broker.Port(), strEcho + "/in", strEcho + "/out") ||
            !mapMachineKeys[strId].LoadPrivate(vecHosts.back()->SandboxPath() + "/state/machine.key", strWhy)) {
            state.SkipWithError("a host or an echo did not start");
            return;
        }
        vecHostTopics.push_back("talvex/" + strId + "/in/T_MSG_CHECK");
        vecEchoTopics.push_back(strEcho + "/in");
    }
    CTimer timer;
    if (bSigned) {
        timer.Sign(&operatorKey, std::move(mapMachineKeys));
    }
    if (!timer.Start(broker.Port(), {"talvex/+/out/T_MSG_CHECK_RSP", "bench/echo/+/out"})) {
        state.SkipWithError("the timing client did not connect");
        return;
    }
    // Warm both paths up; the echo's subscriber may still be connecting.
    for (int i = 0; i < 100 && !timer.Round(vecEchoTopics, nullptr); ++i) {
    }
    for (int i = 0; i < 20; ++i) {
        timer.Round(vecHostTopics, nullptr);
        timer.Round(vecEchoTopics, nullptr);
    }

    std::vector<double> vecHost;
    std::vector<double> vecEcho;
    for (auto _ : state) {
        // Alternating rounds share whatever the machine is doing at the time.
        for (int i = 0; i < nRounds; ++i) {
            if (!timer.Round(vecHostTopics, &vecHost) || !timer.Round(vecEchoTopics, &vecEcho)) {
                state.SkipWithError("an answer did not come within 10 s");
                break;
            }
        }
    }
    timer.Stop();
    const double dHostP50 = Percentile(vecHost, 0.50);
    const double dEchoP50 = Percentile(vecEcho, 0.50);
    state.counters["host_p50_us"] = dHostP50;
    state.counters["host_p99_us"] = Percentile(vecHost, 0.99);
    state.counters["echo_p50_us"] = dEchoP50;
    state.counters["echo_p99_us"] = Percentile(vecEcho, 0.99);
    state.counters["p50_ratio"] = dEchoP50 > 0 ? dHostP50 / dEchoP50 : 0;
    state.counters["samples"] = static_cast<double>(vecHost.size());
    if (bSigned) {
        const double dFloorUs = CryptoFloorUs();
        state.counters["crypto_floor_us"] = dFloorUs;
        state.counters["p50_to_echo_and_floor"] = dFloorUs > 0 ? dHostP50 / (dEchoP50 + dFloorUs) : 0;
    }
}

void BM_RoundTrip(benchmark::State& state)
{
    RoundTrip(state, false);
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignedRoundTrip(benchmark::State& state)
{
    RoundTrip(state, true);
}
BENCHMARK(BM_SignedRoundTrip)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

talvexhost::CHandledStore::_stLimits StoreLimits()
{
    talvexhost::CHandledStore::_stLimits limits;
    limits.nMaxLivePerOperator = 1u << 20;
    return limits;
}

// Each iteration passes one freshly signed command through the host's checks, its nonce
// remembered in a store on disk as the host's is.
void BM_HostVerification(benchmark::State& state)
{
    testutil::CTempDir tmp;
    std::string strWhy;
    talvexhost::CEd25519Key key;
    talvexhost::CFleetPolicy policy;
    talvexhost::CHandledStore store;
    if (!talvexhost::GenerateKeyPair(tmp.Sub("op.key"), tmp.Sub("op.pub"), strWhy) ||
        !key.LoadPrivate(tmp.Sub("op.key"), strWhy) ||
        !testutil::WriteFile(tmp.Sub("operators.ini"), "[op]\nkey = op.pub\nallow = inspect\n") ||
        !policy.Load(tmp.Sub("operators.ini"), strWhy) ||
        !store.Open(tmp.Sub("handled"), StoreLimits(), talvexhost::UnixMillis(), strWhy)) {
        state.SkipWithError(strWhy.c_str());
        return;
    }
    talvexhost::CFleetGate gate(&policy, store, "m1", talvexhost::_stCommandTimes());
    // Signed ahead, so that only the host's side is timed.
    std::vector<std::string> vecPayloads(20000);
    for (size_t i = 0; i < vecPayloads.size(); ++i) {
        talvexhost::_stCommandEnvelope env;
        env.strOp = "op";
        env.strTo = "m1";
        env.strType = "T_MSG_CHECK";
        env.nTs = talvexhost::UnixMillis();
        env.strNonce = talvexhost::NewNonce();
        env.strBody = fleetutil::CheckBody("exist", std::to_string(i), "/no/such/file");
        talvexhost::SignCommand(key, env, vecPayloads[i], strWhy);
    }
    size_t nNext = 0;
    size_t nRun = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        const talvexhost::_stGateResult result =
            gate.Check("m1", "T_MSG_CHECK", vecPayloads[nNext++ % vecPayloads.size()], talvexhost::UnixMillis());
        nRun += result.enVerdict == talvexhost::_enGateVerdict::kRun ? 1 : 0;
    }
    state.counters["us_per_command"] =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(nNext);
    state.counters["run"] = static_cast<double>(nRun);  // all of them: none was refused
}
BENCHMARK(BM_HostVerification)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A host's start with state.range(0) live nonces in its store (five operators' worth, each
// with its answer): reading every line, judging each by its ts and writing down the clock.
void BM_StoreLoad(benchmark::State& state)
{
    testutil::CTempDir tmp;
    std::string strWhy;
    const int64_t nNow = talvexhost::UnixMillis();
    {
        talvexhost::CHandledStore store;
        if (!store.Open(tmp.Sub("handled"), StoreLimits(), nNow, strWhy)) {
            state.SkipWithError(strWhy.c_str());
            return;
        }
        const std::string strAnswer(200, 'a');
        for (int64_t i = 0; i < state.range(0); ++i) {
            char szNonce[33];
            snprintf(szNonce, sizeof(szNonce), "%032llx", static_cast<unsigned long long>(i));
            const std::string strCmd = talvexhost::Sha256Hex(szNonce);
            if (!store.Take("op" + std::to_string(i % 5), szNonce, strCmd, nNow, nNow, strWhy)) {
                state.SkipWithError(strWhy.c_str());
                return;
            }
            store.Answer(strCmd, {{"T_MSG_CHECK_RSP", strAnswer}});
        }
    }
    size_t nEntries = 0;
    double dTeardownMs = 0;
    for (auto _ : state) {
        // The start is timed; letting go of what was read (the program's end) is counted apart.
        auto start = Clock::now();
        std::unique_ptr<talvexhost::CHandledStore> store(new talvexhost::CHandledStore);
        if (!store->Open(tmp.Sub("handled"), StoreLimits(), nNow + 1000, strWhy)) {
            state.SkipWithError(strWhy.c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        nEntries = store->Entries();
        start = Clock::now();
        store.reset();
        dTeardownMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    state.counters["entries"] = static_cast<double>(nEntries);
    state.counters["teardown_ms"] = dTeardownMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreLoad)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// One talvex-ctl check to the hosts of `strTo`; false (the benchmark skipped) when it fails.
// `dLastMs` is the time to the last answer as talvex-ctl reports it, `dRunMs` its whole run.
bool RunFanOutCtl(benchmark::State& state, const testutil::CTempDir& tmp, const std::vector<std::string>& vecArgs,
                  double& dLastMs, double& dRunMs, int& nAnswered)
{
    const auto start = Clock::now();
    fleetutil::CChild ctl;
    std::vector<std::string> vecArgv{testutil::BuildDir() + "/talvex-ctl"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    vecArgv.insert(vecArgv.end(), {"--wait", "30", "check", "exist", "/no/such/file"});
    unlink(tmp.Sub("ctl.out").c_str());
    unlink(tmp.Sub("ctl.err").c_str());
    ctl.Start(vecArgv, tmp.Sub("ctl.out"), tmp.Sub("ctl.err"));
    const int nStatus = ctl.Wait(60000);
    dRunMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (nStatus == -1 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
        state.SkipWithError(("talvex-ctl: " + testutil::ReadFile(tmp.Sub("ctl.err"))).c_str());
        return false;
    }
    const std::string strErr = testutil::ReadFile(tmp.Sub("ctl.err"));
    const size_t nAt = strErr.find("the last after ");
    dLastMs = nAt == std::string::npos ? 0 : atof(strErr.c_str() + nAt + 15);
    nAnswered = fleetutil::CountText(tmp.Sub("ctl.out"), "\"machine\": ");
    return true;
}

// `nHosts` hosts "fan-0"... with `strSettings`, all started; their ids joined by commas in
// `strTo`. False (the benchmark skipped) when one does not start.
bool StartFanOutHosts(benchmark::State& state, const testutil::CTempDir& tmp, const fleetutil::CBroker& broker,
                      int nHosts, const std::string& strSettings,
                      std::vector<std::unique_ptr<fleetutil::CFleetHost>>& vecHosts, std::string& strTo)
{
    for (int i = 0; i < nHosts; ++i) {
        const std::string strId = "fan-" + std::to_string(i);
        vecHosts.emplace_back(new fleetutil::CFleetHost(tmp.Path(), strId, broker.Url(), strSettings));
        if (!vecHosts.back()->Start(30000)) {
            state.SkipWithError("a host did not start");
            return false;
        }
        strTo += (strTo.empty() ? "" : ",") + strId;
    }
    return true;
}

void BM_FanOut(benchmark::State& state)
{
    const int nHosts = static_cast<int>(state.range(0));
    testutil::CTempDir tmp;
    fleetutil::CBroker broker(tmp.Path(), "set_tcp_nodelay true\nmax_connections -1\n");
    if (!broker.Start()) {
        state.SkipWithError("the broker did not start");
        return;
    }
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    std::string strTo;
    if (!StartFanOutHosts(state, tmp, broker, nHosts, fleetutil::kLabSettings, vecHosts, strTo)) {
        return;
    }
    double dLastMs = 0;
    double dRunMs = 0;
    int nAnswered = 0;
    for (auto _ : state) {
        if (!RunFanOutCtl(state, tmp, {"--mqtt", broker.Url(), "--to", strTo}, dLastMs, dRunMs, nAnswered)) {
            break;
        }
    }
    state.counters["hosts"] = nHosts;
    state.counters["answers"] = nAnswered;
    state.counters["last_answer_ms"] = dLastMs;
    state.counters["ctl_run_ms"] = dRunMs;
}
BENCHMARK(BM_FanOut)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// FanOutSigned/100: the same hosts asked by turns unsigned and signed, so that both share
// whatever the machine is doing; signed, every answer is verified against the pinned key of
// its machine before talvex-ctl prints it. Target: the signed last answer (median of the
// rounds) within 2x of the unsigned one.
void BM_FanOutSigned(benchmark::State& state)
{
    const int nHosts = static_cast<int>(state.range(0));
    const int kRounds = 5;
    testutil::CTempDir tmp;
    fleetutil::CBroker broker(tmp.Path(), "set_tcp_nodelay true\nmax_connections -1\n");
    std::string strWhy;
    if (!broker.Start() || !talvexhost::GenerateKeyPair(tmp.Sub("bench.key"), tmp.Sub("bench.pub"), strWhy) ||
        !testutil::WriteFile(tmp.Sub("operators.ini"), "[bench]\nkey = bench.pub\nallow = inspect\n")) {
        state.SkipWithError(("the broker or the operator key: " + strWhy).c_str());
        return;
    }
    // Both kinds of command are taken, so that one set of hosts serves both.
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    std::string strTo;
    if (!StartFanOutHosts(state, tmp, broker, nHosts,
                          std::string(fleetutil::kLabSettings) + "operators = " + tmp.Sub("operators.ini") + "\n",
                          vecHosts, strTo)) {
        return;
    }
    std::string strKnown;
    for (const auto& pHost : vecHosts) {
        talvexhost::CEd25519Key key;
        if (!key.LoadPrivate(pHost->SandboxPath() + "/state/machine.key", strWhy)) {
            state.SkipWithError(("machine key: " + strWhy).c_str());
            return;
        }
        strKnown += pHost->Id() + " " + key.PublicBase64() + "\n";
    }
    testutil::WriteFile(tmp.Sub("known_machines"), strKnown);
    const std::vector<std::string> vecUnsigned = {"--mqtt", broker.Url(), "--to", strTo};
    std::vector<std::string> vecSigned = vecUnsigned;
    vecSigned.insert(vecSigned.end(), {"--key", tmp.Sub("bench.key"), "--known-machines", tmp.Sub("known_machines")});
    std::vector<double> vecUnsignedMs;
    std::vector<double> vecSignedMs;
    int nAnswered = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            double dLastMs = 0;
            double dRunMs = 0;
            if (!RunFanOutCtl(state, tmp, vecUnsigned, dLastMs, dRunMs, nAnswered)) {
                return;
            }
            vecUnsignedMs.push_back(dLastMs);
            if (!RunFanOutCtl(state, tmp, vecSigned, dLastMs, dRunMs, nAnswered)) {
                return;
            }
            vecSignedMs.push_back(dLastMs);
        }
    }
    const double dUnsigned = Percentile(vecUnsignedMs, 0.5);
    const double dSigned = Percentile(vecSignedMs, 0.5);
    state.counters["hosts"] = nHosts;
    state.counters["signed_answers_printed"] = nAnswered;
    state.counters["unsigned_last_ms"] = dUnsigned;
    state.counters["signed_last_ms"] = dSigned;
    state.counters["last_ratio"] = dUnsigned > 0 ? dSigned / dUnsigned : 0;
}
BENCHMARK(BM_FanOutSigned)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The messages a host's spool of received messages keeps.
int SpooledIn(const fleetutil::CFleetHost& host)
{
    return static_cast<int>(fleetutil::LiveInBox(host.SandboxPath() + "/state/spool/in.log").size());
}

void BM_SpoolRestart(benchmark::State& state)
{
    const int nChecks = static_cast<int>(state.range(0));
    testutil::CTempDir tmp;
    fleetutil::CBroker broker(tmp.Path(), "set_tcp_nodelay true\n");
    // A digest of this file holds the host long enough for the whole batch to queue behind it.
    const std::string strSlow = tmp.Sub("slow.bin");
    if (!broker.Start() || testutil::Shell("head -c 1000000000 /dev/zero > '" + strSlow + "'") != 0) {
        state.SkipWithError("the broker or the slow file did not start");
        return;
    }
    fleetutil::CFleetHost host(tmp.Path(), "spool", broker.Url(),
                               std::string(fleetutil::kLabSettings) + "mqtt_max_queued_messages = 100000\n");
    fleetutil::CCollector wire;
    if (!host.Start() || !wire.Start(broker.Port(), "bench-wire", {"talvex/spool/out/T_MSG_CHECK_RSP"})) {
        state.SkipWithError("the host or the collector did not start");
        return;
    }
    auto batch = [&](const std::string& strTag) {
        for (int i = 0; i < nChecks; ++i) {
            wire.Publish("talvex/spool/in/T_MSG_CHECK",
                         fleetutil::CheckBody("exist", strTag + std::to_string(i), "/no/such/file"));
        }
    };
    double dLiveMs = 0;
    double dRestartMs = 0;
    for (auto _ : state) {
        const auto live = Clock::now();
        batch("live-");
        if (!wire.WaitCount(nChecks, 120000)) {
            state.SkipWithError("the live batch was not answered");
            break;
        }
        dLiveMs = std::chrono::duration<double, std::milli>(Clock::now() - live).count();

        wire.Publish("talvex/spool/in/T_MSG_CHECK", fleetutil::CheckBody("md5", "slow", strSlow));
        batch("spooled-");
        // The slow check and the batch behind it are all kept before the stop comes.
        if (!testutil::WaitUntil([&] { return SpooledIn(host) >= nChecks + 1; }, 120000) ||
            !testutil::ExitedWith(host.Stop(), 0)) {
            state.SkipWithError("the batch did not stay in the spool");
            break;
        }
        const auto restart = Clock::now();
        if (!host.Start() || !wire.WaitCount(2 * nChecks + 1, 120000)) {
            state.SkipWithError("the spooled batch was not answered");
            break;
        }
        dRestartMs = std::chrono::duration<double, std::milli>(Clock::now() - restart).count();
    }
    host.Stop();
    state.counters["live_ms"] = dLiveMs;
    state.counters["restart_ms"] = dRestartMs;
    state.counters["ratio"] = dLiveMs > 0 ? dRestartMs / dLiveMs : 0;
    state.counters["answers"] = static_cast<double>(wire.Received().size());
}
BENCHMARK(BM_SpoolRestart)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CtlUnreachable(benchmark::State& state)
{
    testutil::CTempDir tmp;
    const std::string strUrl = state.range(0) == 0 ? "mqtt://127.0.0.1:" + std::to_string(testutil::FreePort())
                                                   : std::string("mqtt://nosuch.invalid");
    double dSlowestMs = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            const auto start = Clock::now();
            fleetutil::CChild ctl;
            ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", strUrl, "--connect-timeout", "30", "--to", "web-1",
                       "check", "exist", "/etc/hosts"},
                      tmp.Sub("ctl.out"), tmp.Sub("ctl.err"));
            const int nStatus = ctl.Wait(60000);
            dSlowestMs = std::max(dSlowestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (nStatus == -1 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 2) {
                state.SkipWithError("talvex-ctl did not fail as it should");
                return;
            }
        }
    }
    state.counters["slowest_ms"] = dSlowestMs;
}
BENCHMARK(BM_CtlUnreachable)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
