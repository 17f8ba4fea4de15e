// The fleet transport's speed, on a Mosquitto broker of its own on 127.0.0.1:
//  - RoundTrip/N: a no-op check ("exist" of a missing file) sent to each of N talvex-host
//    --mqtt processes at once, the time from publishing to each answer, p50 and p99, beside
//    the same payload echoed by N mosquitto_sub | mosquitto_pub pipelines on the same broker
//    in the same run. Target: p50 at most 1.5x the echo's.
//  - FanOut/100: one talvex-ctl check to 100 hosts, every answer collected; the time to the
//    last answer as talvex-ctl reports it, and the whole run of talvex-ctl.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/FleetUtil.h"
#include "tests/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// mosquitto_sub -t IN | mosquitto_pub -t OUT -l: every message on IN comes back on OUT.
class CEcho {
public:
    bool Start(int nPort, const std::string& strIn, const std::string& strOut)
    {
        int nPipe[2];
        if (pipe2(nPipe, O_CLOEXEC) != 0) {
            return false;
        }
        const std::string strPort = std::to_string(nPort);
        m_nSub = Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", strPort, "-q", "1", "-t", strIn}, -1, nPipe[1]);
        m_nPub = Spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", strPort, "-q", "1", "-t", strOut, "-l"}, nPipe[0],
                       -1);
        close(nPipe[0]);
        close(nPipe[1]);
        return m_nSub > 0 && m_nPub > 0;
    }

    ~CEcho()
    {
        for (const pid_t nPid : {m_nSub, m_nPub}) {
            if (nPid > 0) {
                kill(nPid, SIGKILL);
                waitpid(nPid, nullptr, 0);
            }
        }
    }

private:
    static pid_t Spawn(const std::vector<std::string>& vecArgs, int nIn, int nOut)
    {
        std::vector<char*> vecPtrs;
        for (const std::string& strArg : vecArgs) {
            vecPtrs.push_back(const_cast<char*>(strArg.c_str()));
        }
        vecPtrs.push_back(nullptr);
        const pid_t nPid = fork();
        if (nPid == 0) {
            if (nIn >= 0) {
                dup2(nIn, STDIN_FILENO);
            }
            if (nOut >= 0) {
                dup2(nOut, STDOUT_FILENO);
            }
            execvp(vecPtrs[0], vecPtrs.data());
            _exit(127);
        }
        return nPid;
    }

    pid_t m_nSub = -1;
    pid_t m_nPub = -1;
};

// Publishes requests and times their answers by the cmd_idx they carry.
class CTimer {
public:
    bool Start(int nPort, const std::vector<std::string>& vecTopics)
    {
        talvexhost::_stMqttEndpoint endpoint;
        endpoint.strHost = "127.0.0.1";
        endpoint.nPort = nPort;
        std::string strWhy;
        m_client.SetReportFirstConnect(false);
        return m_client.Start(
                   endpoint, "bench-timer", false, hostagent::_stHostSettings(),
                   [this](const std::string&, const std::string& strPayload, bool) { OnAnswer(strPayload); },
                   [this, vecTopics] {
                       for (const std::string& strTopic : vecTopics) {
                           m_client.Subscribe(strTopic);
                       }
                   },
                   strWhy) &&
               m_client.WaitSubscribed(10000);
    }

    // Sends one request per topic at once and waits for every answer; false after 10 s.
    bool Round(const std::vector<std::string>& vecTopics, std::vector<double>* pLatenciesUs)
    {
        std::vector<std::string> vecIdx;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < vecTopics.size(); ++i) {
                vecIdx.push_back(std::to_string(++m_nNext));
                m_mapSent[vecIdx.back()] = Clock::now();
            }
        }
        for (size_t i = 0; i < vecTopics.size(); ++i) {
            m_client.Publish(vecTopics[i], fleetutil::CheckBody("exist", vecIdx[i], "/no/such/file"));
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool bAll = m_cond.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::all_of(vecIdx.begin(), vecIdx.end(), [&](const std::string& s) { return m_mapDone.count(s); });
        });
        for (const std::string& strIdx : vecIdx) {
            if (pLatenciesUs != nullptr && m_mapDone.count(strIdx) != 0) {
                pLatenciesUs->push_back(m_mapDone[strIdx]);
            }
            m_mapDone.erase(strIdx);
            m_mapSent.erase(strIdx);
        }
        return bAll;
    }

    void Stop() { m_client.Stop(0); }

private:
    void OnAnswer(const std::string& strPayload)
    {
        const auto now = Clock::now();
        const std::string strIdx = fleetutil::CmdIdxOf(strPayload);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapSent.find(strIdx);
        if (it != m_mapSent.end()) {
            m_mapDone[strIdx] = std::chrono::duration<double, std::micro>(now - it->second).count();
            m_cond.notify_all();
        }
    }

    talvexhost::CMqttClient m_client;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    unsigned long m_nNext = 0;
    std::map<std::string, Clock::time_point> m_mapSent;
    std::map<std::string, double> m_mapDone;
};

double Percentile(std::vector<double> vecValues, double dFraction)
{
    if (vecValues.empty()) {
        return 0;
    }
    std::sort(vecValues.begin(), vecValues.end());
    const size_t nAt = std::min(vecValues.size() - 1, static_cast<size_t>(dFraction * vecValues.size()));
    return vecValues[nAt];
}

void BM_RoundTrip(benchmark::State& state)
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
    std::vector<std::unique_ptr<fleetutil::CFleetHost>> vecHosts;
    std::vector<std::unique_ptr<CEcho>> vecEchoes;
    std::vector<std::string> vecHostTopics;
    std::vector<std::string> vecEchoTopics;
    for (int i = 0; i < nHosts; ++i) {
        const std::string strId = "rt-" + std::to_string(i);
        vecHosts.emplace_back(new fleetutil::CFleetHost(tmp.Path(), strId, broker.Url()));
        vecEchoes.emplace_back(new CEcho);
        const std::string strEcho = "bench/echo/" + std::to_string(i);
        if (!vecHosts.back()->Start() || !vecEchoes.back()->Start(broker.Port(), strEcho + "/in", strEcho + "/out")) {
            state.SkipWithError("a host or an echo did not start");
            return;
        }
        vecHostTopics.push_back("talvex/" + strId + "/in/T_MSG_CHECK");
        vecEchoTopics.push_back(strEcho + "/in");
    }
    CTimer timer;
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
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    for (int i = 0; i < nHosts; ++i) {
        const std::string strId = "fan-" + std::to_string(i);
        vecHosts.emplace_back(new fleetutil::CFleetHost(tmp.Path(), strId, broker.Url()));
        if (!vecHosts.back()->Start(30000)) {
            state.SkipWithError("a host did not start");
            return;
        }
        strTo += (strTo.empty() ? "" : ",") + strId;
    }
    double dLastMs = 0;
    double dRunMs = 0;
    int nAnswered = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        fleetutil::CChild ctl;
        ctl.Start({testutil::BuildDir() + "/talvex-ctl", "--mqtt", broker.Url(), "--to", strTo, "--wait", "30", "check",
                   "exist", "/no/such/file"},
                  tmp.Sub("ctl.out"), tmp.Sub("ctl.err"));
        const int nStatus = ctl.Wait(60000);
        dRunMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (nStatus == -1 || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
            state.SkipWithError(("talvex-ctl: " + testutil::ReadFile(tmp.Sub("ctl.err"))).c_str());
            break;
        }
        const std::string strErr = testutil::ReadFile(tmp.Sub("ctl.err"));
        const size_t nAt = strErr.find("the last after ");
        dLastMs = nAt == std::string::npos ? 0 : atof(strErr.c_str() + nAt + 15);
        nAnswered = fleetutil::CountText(tmp.Sub("ctl.out"), "\"machine\": ");
    }
    state.counters["hosts"] = nHosts;
    state.counters["answers"] = nAnswered;
    state.counters["last_answer_ms"] = dLastMs;
    state.counters["ctl_run_ms"] = dRunMs;
}
BENCHMARK(BM_FanOut)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
