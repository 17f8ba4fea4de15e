// "md5" of a 1 GiB file: the host's streaming digest (orv::CAlgorithmUtil::GetFileMD5_s), the
// "md5" command built on it (CCheckMsgDeal::OnCmdMd5) and the whole program answering it
// (`talvex-host check md5 FILE`, start-up and all), each against md5sum(1) on the same file in
// the same run. Targets: at least 0.9x md5sum's throughput in process, at most 1.0x its time
// as whole processes (ratio >= 1.0), and under 8 MiB of peak memory growth for the digest.
//
// The file is written once into a fresh temporary directory and read from the page cache by
// every contender, so the figures compare digesting, not the disk. It is deleted at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "host/orv/Algorithm.h"

extern char** environ;

namespace {

constexpr size_t kFileSize = size_t(1) << 30;

std::string g_strDir;
std::string g_strFile;

// Fills the file from a xorshift generator: as incompressible as /dev/urandom, much faster.
bool WriteTestFile(const std::string& path)
{
    const int nFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (nFd < 0) {
        return false;
    }
    std::vector<uint64_t> vecBlock((size_t(1) << 20) / sizeof(uint64_t));
    uint64_t nState = 0x9e3779b97f4a7c15ULL;
    bool bOk = true;
    for (size_t nDone = 0; bOk && nDone < kFileSize; nDone += vecBlock.size() * sizeof(uint64_t)) {
        for (uint64_t& n : vecBlock) {
            nState ^= nState << 13;
            nState ^= nState >> 7;
            nState ^= nState << 17;
            n = nState;
        }
        const size_t nBytes = vecBlock.size() * sizeof(uint64_t);
        bOk = write(nFd, vecBlock.data(), nBytes) == static_cast<ssize_t>(nBytes);
    }
    return close(nFd) == 0 && bOk;
}

// A "Vm..." figure of /proc/self/status in KiB.
long StatusKiB(const char* pszKey)
{
    std::ifstream in("/proc/self/status");
    std::string strLine;
    const std::string strKey = std::string(pszKey) + ":";
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strKey.size(), strKey) == 0) {
            return std::atol(strLine.c_str() + strKey.size());
        }
    }
    return -1;
}

// Runs `fn` and returns how far the peak resident size rose above the resident size before
// it, in KiB. The peak is reset first ("5" to clear_refs) so earlier peaks do not hide it.
template <class Fn>
long PeakGrowthKiB(Fn fn)
{
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long nBefore = StatusKiB("VmRSS");
    fn();
    return StatusKiB("VmHWM") - nBefore;
}

// Runs a program (looked up in PATH) and returns its standard output up to the first blank or
// line end, or empty when it did not exit 0. `pCpu`, when given, gets its user + system time.
std::string RunProgram(std::vector<std::string> vecArgs, double* pCpu = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return std::string();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The host program logs to standard error; keep it off the benchmark's output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> vecArgv;
    for (std::string& strArg : vecArgs) {
        vecArgv.push_back(&strArg[0]);
    }
    vecArgv.push_back(nullptr);
    pid_t pid = 0;
    const int nErr = posix_spawnp(&pid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string strOut;
    char szBuf[256];
    ssize_t n;
    while ((n = read(fds[0], szBuf, sizeof(szBuf))) > 0) {
        strOut.append(szBuf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (nErr != 0) {
        return std::string();
    }
    int nStatus = 0;
    struct rusage usage;
    wait4(pid, &nStatus, 0, &usage);
    if (pCpu != nullptr) {
        *pCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
        return std::string();
    }
    return strOut.substr(0, strOut.find_first_of(" \n"));
}

// md5sum's digest of the file, or empty.
std::string RunMd5sum(const std::string& path, double* pCpu = nullptr)
{
    return RunProgram({"md5sum", path}, pCpu);
}

double Seconds(std::chrono::steady_clock::time_point tStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

// Each iteration digests the file with the contender and with md5sum, so both figures come
// from the same moments of the same run. The benchmark's own time is the contender's.
template <class Fn>
void CompareWithMd5sum(benchmark::State& state, Fn contender)
{
    const std::string strExpected = RunMd5sum(g_strFile);  // also brings the file into the cache
    if (strExpected.size() != 32) {
        state.SkipWithError("md5sum did not run");
        return;
    }
    double dOurs = 0, dTheirs = 0;
    long nPeakKiB = 0;
    for (auto _ : state) {
        std::string strDigest;
        const auto tOurs = std::chrono::steady_clock::now();
        const long nGrowth = PeakGrowthKiB([&] { strDigest = contender(); });
        const double dIter = Seconds(tOurs);
        state.SetIterationTime(dIter);
        dOurs += dIter;
        nPeakKiB = std::max(nPeakKiB, nGrowth);
        if (strDigest != strExpected) {
            state.SkipWithError(("wrong digest: " + strDigest).c_str());
            return;
        }
        const auto tTheirs = std::chrono::steady_clock::now();
        if (RunMd5sum(g_strFile) != strExpected) {
            state.SkipWithError("md5sum failed");
            return;
        }
        dTheirs += Seconds(tTheirs);
    }
    const double dMiB = static_cast<double>(kFileSize) / (1 << 20) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations());
    state.counters["ours_MiBps"] = dMiB / dOurs;
    state.counters["md5sum_MiBps"] = dMiB / dTheirs;
    state.counters["ratio"] = dTheirs / dOurs;
    state.counters["peak_growth_KiB"] = static_cast<double>(nPeakKiB);
}

void BM_GetFileMD5_s(benchmark::State& state)
{
    CompareWithMd5sum(state, [] { return orv::CAlgorithmUtil::toHex(orv::CAlgorithmUtil::GetFileMD5_s(g_strFile, 10)); });
}

void BM_OnCmdMd5(benchmark::State& state)
{
    CCheckMsgDeal* pDeal = CSingleton<CCheckMsgDeal>::NewInstance();
    CompareWithMd5sum(state, [pDeal] {
        std::string strResult;
        return pDeal->OnCmdMd5(g_strFile, "1", "1", "1", strResult) == 1 ? strResult : std::string();
    });
    CSingleton<CCheckMsgDeal>::RemoveInstance();
}

// Both as whole processes, timed alike from start to exit; the counters add their CPU time.
void BM_TalvexHostProcess(benchmark::State& state)
{
    const std::string strProgram = std::string(TALVEX_BUILD_DIR) + "/talvex-host";
    const std::string strExpected = RunMd5sum(g_strFile);
    if (strExpected.size() != 32) {
        state.SkipWithError("md5sum did not run");
        return;
    }
    double dOurs = 0, dTheirs = 0, dOursCpu = 0, dTheirsCpu = 0;
    for (auto _ : state) {
        double dCpu = 0;
        const auto tOurs = std::chrono::steady_clock::now();
        if (RunProgram({strProgram, "check", "md5", g_strFile}, &dCpu) != strExpected) {
            state.SkipWithError("talvex-host check md5 gave no or a wrong digest");
            return;
        }
        const double dIter = Seconds(tOurs);
        state.SetIterationTime(dIter);
        dOurs += dIter;
        dOursCpu += dCpu;
        const auto tTheirs = std::chrono::steady_clock::now();
        if (RunMd5sum(g_strFile, &dCpu) != strExpected) {
            state.SkipWithError("md5sum failed");
            return;
        }
        dTheirs += Seconds(tTheirs);
        dTheirsCpu += dCpu;
    }
    const double dIters = static_cast<double>(state.iterations());
    state.counters["ours_cpu_s"] = dOursCpu / dIters;
    state.counters["md5sum_cpu_s"] = dTheirsCpu / dIters;
    state.counters["ratio"] = dTheirs / dOurs;
}

BENCHMARK(BM_GetFileMD5_s)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnCmdMd5)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TalvexHostProcess)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const char* pszBase = getenv("TMPDIR");
    std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") + "/md5-bench-XXXXXX";
    if (mkdtemp(&strTemplate[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_strDir = strTemplate;
    g_strFile = g_strDir + "/data.bin";
    int nRet = 0;
    if (!WriteTestFile(g_strFile)) {
        fprintf(stderr, "cannot write %s\n", g_strFile.c_str());
        nRet = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    unlink(g_strFile.c_str());
    rmdir(g_strDir.c_str());
    return nRet;
}
