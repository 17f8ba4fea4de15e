// talvex-ctl as an operator runs it: one whole process of `talvex-ctl --to ID check exist
// /no/such/file` against one talvex-host --mqtt (lab mode) on a Mosquitto broker of its own on
// 127.0.0.1, from fork to exit, beside a whole `mosquitto_rr` with the same payload through an
// echo on the same broker (mosquitto_sub | mosquitto_pub), by turns in the same run.
// Target: talvex-ctl's p50 at most 3 ms above mosquitto_rr's.
//
// Counters: each program's p50 and p99 in ms, the difference of the p50s, and the shared
// libraries the dynamic loader maps for talvex-ctl (as ldd lists them, the vDSO included).
// $TALVEX_CTL names another talvex-ctl to measure, for a comparison with an older build.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/FleetBench.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string CtlPath()
{
    const char* pszCtl = getenv("TALVEX_CTL");
    return pszCtl != nullptr && pszCtl[0] != '\0' ? pszCtl : testutil::BuildDir() + "/talvex-ctl";
}

// Milliseconds from the start of `vecArgv` to its end, output discarded; -1 when it failed.
double TimedRun(const std::vector<std::string>& vecArgv)
{
    const int nNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const Clock::time_point start = Clock::now();
    pid_t nPid = testutil::SpawnChild(vecArgv, nNull, nNull, nNull);
    const int nStatus = testutil::WaitChild(nPid, 30000);
    const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    close(nNull);
    return testutil::ExitedWith(nStatus, 0) ? dMs : -1;
}

// The shared libraries the loader maps for `strProgram`: what it prints when asked to trace
// them instead of running the program.
int LoadedLibraries(const std::string& strProgram)
{
    int nPipe[2];
    if (pipe2(nPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t nPid = fork();
    if (nPid == 0) {
        dup2(nPipe[1], 1);
        setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
        execl(strProgram.c_str(), strProgram.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(nPipe[1]);
    std::string strOut;
    char szBuf[4096];
    ssize_t n;
    while ((n = read(nPipe[0], szBuf, sizeof(szBuf))) > 0) {
        strOut.append(szBuf, static_cast<size_t>(n));
    }
    close(nPipe[0]);
    int nStatus = 0;
    waitpid(nPid, &nStatus, 0);
    int nLines = 0;
    for (char c : strOut) {
        nLines += c == '\n';
    }
    return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0 ? nLines : -1;
}

void BM_CtlCheckProcess(benchmark::State& state)
{
    const int nRounds = static_cast<int>(state.range(0));
    testutil::CTempDir tmp;
    fleetutil::CBroker broker(tmp.Path(), "set_tcp_nodelay true\n");
    fleetutil::CFleetHost host(tmp.Path(), "web-1", broker.Url(), fleetutil::kLabSettings);
    fleetbench::CEcho echo;
    if (!broker.Start() || !host.Start() || !echo.Start(broker.Port(), "bench/echo/in", "bench/echo/out")) {
        state.SkipWithError("the broker, the host or the echo did not start");
        return;
    }
    const std::string strPort = std::to_string(broker.Port());
    const std::vector<std::string> vecCtl = {CtlPath(), "--mqtt", broker.Url(), "--to", "web-1", "check", "exist",
                                             "/no/such/file"};
    const std::vector<std::string> vecRr = {"mosquitto_rr", "-h", "127.0.0.1", "-p", strPort, "-q", "1",
                                            "-t", "bench/echo/in", "-e", "bench/echo/out", "-m",
                                            fleetutil::CheckBody("exist", "bench-1", "/no/such/file"), "-W", "30"};
    // The echo subscribes some time after it started: a request before that gets no answer.
    std::vector<std::string> vecProbe = vecRr;
    vecProbe.back() = "1";
    int nProbes = 0;
    while (TimedRun(vecProbe) < 0 && ++nProbes < 20) {
    }
    if (nProbes == 20 || TimedRun(vecCtl) < 0) {
        state.SkipWithError("talvex-ctl or mosquitto_rr did not get its answer");
        return;
    }
    std::vector<double> vecCtlMs;
    std::vector<double> vecRrMs;
    for (auto _ : state) {
        for (int i = 0; i < nRounds; ++i) {
            const double dCtl = TimedRun(vecCtl);
            const double dRr = TimedRun(vecRr);
            if (dCtl < 0 || dRr < 0) {
                state.SkipWithError("a run did not get its answer");
                return;
            }
            vecCtlMs.push_back(dCtl);
            vecRrMs.push_back(dRr);
        }
    }
    const double dCtl50 = fleetbench::Percentile(vecCtlMs, 0.5);
    const double dRr50 = fleetbench::Percentile(vecRrMs, 0.5);
    state.counters["ctl_p50_ms"] = dCtl50;
    state.counters["ctl_p99_ms"] = fleetbench::Percentile(vecCtlMs, 0.99);
    state.counters["rr_p50_ms"] = dRr50;
    state.counters["rr_p99_ms"] = fleetbench::Percentile(vecRrMs, 0.99);
    state.counters["p50_above_rr_ms"] = dCtl50 - dRr50;
    state.counters["ctl_libraries"] = LoadedLibraries(CtlPath());
    state.SetLabel(CtlPath());
}
BENCHMARK(BM_CtlCheckProcess)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
