// CPU time of one "simple_ps" walk of this machine's /proc (its pauses recorded instead of
// taken) against the system's own `ps -e -o pid=,comm=` on the same machine in the same run.
// Both report "cpu_us": processor time (user + system) per listing, in microseconds; the
// walk's must not exceed ps's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include <benchmark/benchmark.h>

#include "check/CheckMsgDeal.h"
#include "hostagent/testsupport/TestSupport.h"

extern char** environ;

namespace {

double CpuMicros(int nWho)
{
    struct rusage usage;
    getrusage(nWho, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

void BM_SimplePsWalk(benchmark::State& state)
{
    hostagent::test::CSleepRecorder sleeps;
    CCheckMsgDeal* pDeal = CSingleton<CCheckMsgDeal>::NewInstance();
    std::string strResult;
    size_t nLines = 0;
    const double dStart = CpuMicros(RUSAGE_SELF);
    for (auto _ : state) {
        strResult.clear();
        pDeal->OnCmdSimplePs("", "", "1", "1", strResult);
        benchmark::DoNotOptimize(strResult.data());
        sleeps.Clear();
    }
    const double dCpu = CpuMicros(RUSAGE_SELF) - dStart;
    for (char c : strResult) {
        nLines += c == '\n' ? 1 : 0;
    }
    state.counters["cpu_us"] = benchmark::Counter(dCpu, benchmark::Counter::kAvgIterations);
    state.counters["processes"] = static_cast<double>(nLines);
    CSingleton<CCheckMsgDeal>::RemoveInstance();
}
BENCHMARK(BM_SimplePsWalk)->Unit(benchmark::kMicrosecond);

// The tool's own CPU time, taken from its rusage as a reaped child; its output is dropped.
void BM_PsTool(benchmark::State& state)
{
    char szPs[] = "ps", szE[] = "-e", szO[] = "-o", szFormat[] = "pid=,comm=";
    char* argv[] = {szPs, szE, szO, szFormat, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const double dStart = CpuMicros(RUSAGE_CHILDREN);
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("ps could not be started");
            break;
        }
        waitpid(pid, nullptr, 0);
    }
    const double dCpu = CpuMicros(RUSAGE_CHILDREN) - dStart;
    posix_spawn_file_actions_destroy(&actions);
    state.counters["cpu_us"] = benchmark::Counter(dCpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PsTool)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
