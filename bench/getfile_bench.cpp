// "getfile" speed and memory.
//
// Folder: a 200 MB folder (half compressible log text, half random bytes, in nested
// directories) zipped by the host's DirzipFile and uploaded by "getfile", against
// `zip -r -q -6` (Info-ZIP's default level, the one DirzipFile uses) on the same folder in
// the same run. Target: getfile's throughput at least 0.8x zip's. The folder is read from
// the page cache by every contender.
//
// Compressed folder: about 130 MB in 2,313 `.gz` files (random bytes: deflate cannot shrink
// them, as it cannot shrink real gzip data) beside 40 MB of logs, zipped by "getfile" against
// `zip -r -q -6 -y`, both on one core (the process is pinned to the CPU it starts on, and zip
// inherits it). Target: getfile at most 0.6x zip's wall time; the archive is checked with
// `unzip -tq`.
//
// Large file: "getfile" of a 3 GiB file with a 4096 MiB limit. Target: peak memory growth
// (VmHWM, reset before the run) under 16 MiB; the file is streamed, never held.
//
// Everything is made in a fresh temporary directory and deleted at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "host/orv/ZipUtil.h"
#include "hostagent/hostlib/HostAgent.h"

namespace {

constexpr long long kMB = 1000 * 1000;
constexpr long long kFolderBytes = 200 * kMB;
constexpr long long kLargeFileBytes = 3LL << 30;

struct _stXorShift {
    uint64_t nState = 0x9e3779b97f4a7c15ULL;
    uint64_t Next()
    {
        nState ^= nState << 13;
        nState ^= nState >> 7;
        nState ^= nState << 17;
        return nState;
    }
};

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

// Log-like lines from a small vocabulary: compresses about as well as real logs.
std::string TextBlock(_stXorShift& rng, size_t nBytes)
{
    static const char* const kWords[] = {"connection", "accepted",  "from",   "user",    "session", "opened",
                                         "closed",     "timeout",   "retry",  "request", "GET",     "POST",
                                         "/api/v1/",   "status=200", "error", "warning", "kernel:", "eth0",
                                         "127.0.0.1",  "pid=",      "module", "loaded",  "config",  "value"};
    std::string strOut;
    strOut.reserve(nBytes + 128);
    while (strOut.size() < nBytes) {
        strOut += "2024-05-";
        strOut += std::to_string(10 + rng.Next() % 20);
        strOut += " ";
        strOut += std::to_string(rng.Next() % 100000);
        for (int i = 0; i < 8; ++i) {
            strOut += ' ';
            strOut += kWords[rng.Next() % (sizeof(kWords) / sizeof(kWords[0]))];
        }
        strOut += '\n';
    }
    strOut.resize(nBytes);
    return strOut;
}

std::string RandomBlock(_stXorShift& rng, size_t nBytes)
{
    std::string strOut(nBytes, '\0');
    for (size_t i = 0; i + 8 <= nBytes; i += 8) {
        const uint64_t n = rng.Next();
        memcpy(&strOut[i], &n, 8);
    }
    return strOut;
}

// 100 MB of text in 1 MB files and 100 MB of random bytes in 5 MB files, over a few
// directories.
bool MakeFolder(const std::string& strDir)
{
    _stXorShift rng;
    for (int d = 0; d < 5; ++d) {
        const std::string strSub = strDir + "/dir" + std::to_string(d) + "/logs";
        if (system(("mkdir -p '" + strSub + "'").c_str()) != 0) {
            return false;
        }
        for (int f = 0; f < 20; ++f) {
            if (!WriteBytes(strSub + "/app" + std::to_string(f) + ".log", TextBlock(rng, kMB))) {
                return false;
            }
        }
        for (int f = 0; f < 4; ++f) {
            if (!WriteBytes(strDir + "/dir" + std::to_string(d) + "/blob" + std::to_string(f) + ".bin",
                            RandomBlock(rng, 5 * kMB))) {
                return false;
            }
        }
    }
    return true;
}

std::string MakeTempDir()
{
    const char* pszBase = getenv("TMPDIR");
    std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") + "/getfile-bench-XXXXXX";
    return mkdtemp(&strTemplate[0]) != nullptr ? strTemplate : std::string();
}

void RemoveAll(const std::string& strDir)
{
    if (!strDir.empty() && system(("rm -rf '" + strDir + "'").c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", strDir.c_str());
    }
}

double SecondsOf(const std::function<bool()>& fn, bool& bOk)
{
    const auto tStart = std::chrono::steady_clock::now();
    bOk = fn() && bOk;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

// Sets the host up on a scratch tree; removes it on destruction.
struct CScratch {
    CScratch()
    {
        strRoot = MakeTempDir();
        hostagent::CreateHostSingletons();
        hostagent::Settings().strAppDir = strRoot + "/app";
        hostagent::Settings().strOutboxDir = strRoot + "/outbox";
        bOk = !strRoot.empty() && system(("mkdir '" + strRoot + "/app' '" + strRoot + "/outbox'").c_str()) == 0;
    }
    ~CScratch() { RemoveAll(strRoot); }
    bool EmptyOutbox() { return system(("rm -rf '" + strRoot + "/outbox' && mkdir '" + strRoot + "/outbox'").c_str()) == 0; }
    std::string strRoot;
    bool bOk = false;
};

void BM_GetFileFolderVsZip(benchmark::State& state)
{
    CScratch scratch;
    const std::string strFolder = scratch.strRoot + "/folder";
    if (!scratch.bOk || !MakeFolder(strFolder)) {
        state.SkipWithError("cannot make the folder");
        return;
    }
    CCheckMsgDeal deal;
    double dZip = 0;
    double dDirzip = 0;
    double dGetFile = 0;
    bool bOk = true;
    for (auto _ : state) {
        const std::string strCliZip = scratch.strRoot + "/cli.zip";
        dZip += SecondsOf(
            [&] { return system(("cd '" + scratch.strRoot + "' && zip -r -q -6 cli.zip folder").c_str()) == 0; }, bOk);
        unlink(strCliZip.c_str());

        const std::string strOwnZip = scratch.strRoot + "/own.zip";
        dDirzip += SecondsOf([&] { return orv::CZipUtil::DirzipFile(strFolder, strOwnZip, -1, nullptr); }, bOk);
        unlink(strOwnZip.c_str());

        const double dThis = SecondsOf(
            [&] {
                std::string strResult;
                return deal.OnCmdGetFile(strFolder, "4096", "", "1", strResult) == 1;
            },
            bOk);
        dGetFile += dThis;
        state.SetIterationTime(dThis);
        bOk = scratch.EmptyOutbox() && bOk;
    }
    if (!bOk) {
        state.SkipWithError("a zip failed");
        return;
    }
    const double dRuns = static_cast<double>(state.iterations());
    state.counters["zip_MBps"] = kFolderBytes / kMB / (dZip / dRuns);
    state.counters["dirzip_MBps"] = kFolderBytes / kMB / (dDirzip / dRuns);
    state.counters["getfile_MBps"] = kFolderBytes / kMB / (dGetFile / dRuns);
    state.counters["dirzip_vs_zip"] = dZip / dDirzip;
    state.counters["getfile_vs_zip"] = dZip / dGetFile;
}
BENCHMARK(BM_GetFileFolderVsZip)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// 2,313 files of random bytes named .gz over 9 directories, and 40 logs of 1 MB.
bool MakeCompressedFolder(const std::string& strDir)
{
    _stXorShift rng;
    for (int d = 0; d < 9; ++d) {
        const std::string strSub = strDir + "/d" + std::to_string(d);
        if (system(("mkdir -p '" + strSub + "'").c_str()) != 0) {
            return false;
        }
    }
    for (int f = 0; f < 2313; ++f) {
        const size_t nSize = 24 * 1024 + static_cast<size_t>(rng.Next() % (64 * 1024));
        if (!WriteBytes(strDir + "/d" + std::to_string(f % 9) + "/rot" + std::to_string(f) + ".log.gz",
                        RandomBlock(rng, nSize))) {
            return false;
        }
    }
    for (int f = 0; f < 40; ++f) {
        if (!WriteBytes(strDir + "/d" + std::to_string(f % 9) + "/app" + std::to_string(f) + ".log", TextBlock(rng, kMB))) {
            return false;
        }
    }
    return true;
}

void BM_GetFileCompressedFolderOneCore(benchmark::State& state)
{
    CScratch scratch;
    const std::string strFolder = scratch.strRoot + "/folder";
    if (!scratch.bOk || !MakeCompressedFolder(strFolder)) {
        state.SkipWithError("cannot make the folder");
        return;
    }
    cpu_set_t saved;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_getaffinity(0, sizeof(saved), &saved) != 0 || sched_setaffinity(0, sizeof(one), &one) != 0) {
        state.SkipWithError("cannot pin to one core");
        return;
    }
    CCheckMsgDeal deal;
    double dZip = 0;
    double dGetFile = 0;
    bool bOk = true;
    for (auto _ : state) {
        dZip += SecondsOf(
            [&] { return system(("cd '" + scratch.strRoot + "' && zip -r -q -6 -y cli.zip folder").c_str()) == 0; },
            bOk);
        unlink((scratch.strRoot + "/cli.zip").c_str());
        const double dThis = SecondsOf(
            [&] {
                std::string strResult;
                return deal.OnCmdGetFile(strFolder, "4096", "", "1", strResult) == 1;
            },
            bOk);
        dGetFile += dThis;
        state.SetIterationTime(dThis);
        // The upload is the archive: unzip must read it whole.
        bOk = system(("for f in '" + scratch.strRoot + "'/outbox/*.zip; do unzip -tqq \"$f\" || exit 1; done").c_str()) ==
                  0 &&
              bOk;
        bOk = scratch.EmptyOutbox() && bOk;
    }
    sched_setaffinity(0, sizeof(saved), &saved);
    if (!bOk) {
        state.SkipWithError("a zip failed or its archive does not test whole");
        return;
    }
    const double dRuns = static_cast<double>(state.iterations());
    state.counters["zip_ms"] = dZip / dRuns * 1000;
    state.counters["getfile_ms"] = dGetFile / dRuns * 1000;
    state.counters["getfile_wall_vs_zip"] = dGetFile / dZip;
}
BENCHMARK(BM_GetFileCompressedFolderOneCore)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

long VmHwmKiB()
{
    std::ifstream in("/proc/self/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, 6, "VmHWM:") == 0) {
            return std::stol(strLine.substr(6));
        }
    }
    return -1;
}

void BM_GetFileLargeFilePeakMemory(benchmark::State& state)
{
    CScratch scratch;
    const std::string strFile = scratch.strRoot + "/large.bin";
    // Sparse: reading it costs no disk, and what is measured is the streaming.
    const int fd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!scratch.bOk || fd < 0 || ftruncate(fd, kLargeFileBytes) != 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    close(fd);
    CCheckMsgDeal deal;
    long nGrowthKiB = 0;
    bool bOk = true;
    for (auto _ : state) {
        // "5" resets the peak to the current size, so the peak after is this run's own.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long nBefore = VmHwmKiB();
        std::string strResult;
        bOk = deal.OnCmdGetFile(strFile, "4096", "", "1", strResult) == 1 && bOk;
        nGrowthKiB = std::max(nGrowthKiB, VmHwmKiB() - nBefore);
        state.PauseTiming();
        bOk = scratch.EmptyOutbox() && bOk;
        state.ResumeTiming();
    }
    if (!bOk) {
        state.SkipWithError("getfile failed");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeFileBytes);
    state.counters["peak_growth_MiB"] = static_cast<double>(nGrowthKiB) / 1024.0;
}
BENCHMARK(BM_GetFileLargeFilePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
