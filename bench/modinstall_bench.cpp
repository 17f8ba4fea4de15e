// Sub-module install and removal speed and memory.
//
// Install: CModules::InstallModule of a 50 MB signed package (random and text files)
// served by an HTTP server on 127.0.0.1, download, signature check and unpack included,
// against `curl -s -o` of the same file followed by `unzip -q` into a fresh directory, in
// the same run from the same server; and the same with the host's parts that check and
// unpack one descriptor of a fresh download. Targets: at most 1.3x the time of curl and unzip;
// peak memory growth under 16 MiB. Memory is reported twice: the growth of anonymous
// memory (heap and stacks, RssAnon sampled every millisecond), which is what holding the
// package would cost and what the target is about, and the growth of VmHWM, which also
// counts the page-cache pages of the archive that the signature check maps read-only.
//
// Removal: CModules::RemoveModule of a sub-module of 10,000 files in 100 directories
// (pauses recorded, not taken) against `rm -rf` of a copy. Targets: at most 1.3x rm -rf's
// wall time, at most 0.95x its CPU time (user and system, reported apart and summed: the
// removal's from this thread, rm's from its children). The tree walk alone
// (CDirUtil::RemoveDir of a third copy) is reported beside it.
//
// Everything is made in a fresh temporary directory and deleted at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/HttpService.h"
#include "host/PackageSignature.h"
#include "host/orv/FileUtil.h"
#include "host/orv/ZipUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"
#include "modules/Modules.h"
#include "util/TextUtil.h"

namespace {

constexpr long long kMB = 1000 * 1000;

bool Run(const std::string& strCommand)
{
    return system(strCommand.c_str()) == 0;
}

double SecondsOf(const std::function<bool()>& fn, bool& bOk)
{
    const auto tStart = std::chrono::steady_clock::now();
    bOk = fn() && bOk;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

long VmKiB(const char* pszKey)
{
    std::ifstream in("/proc/self/status");
    std::string strLine;
    const size_t nLen = strlen(pszKey);
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, nLen, pszKey) == 0 && strLine.size() > nLen && strLine[nLen] == ':') {
            return std::stol(strLine.substr(nLen + 1));
        }
    }
    return -1;
}

// The highest RssAnon seen, sampled every millisecond while alive.
class CAnonPeak {
public:
    CAnonPeak() : m_nPeak(VmKiB("RssAnon")), m_thread([this] { Sample(); }) {}
    ~CAnonPeak()
    {
        m_bStop = true;
        m_thread.join();
    }
    long Peak() const { return m_nPeak; }

private:
    void Sample()
    {
        while (!m_bStop) {
            m_nPeak = std::max<long>(m_nPeak, VmKiB("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<long> m_nPeak;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// An agent directory below a fresh temporary directory, with the host pointed at it.
struct CScratch {
    CScratch()
    {
        hostagent::CreateHostSingletons();
        strRoot = tmp.Path();
        strAgent = strRoot + "/agent";
        hostagent::Settings().strAppDir = strAgent + "/core/bin";
        bOk = Run("mkdir -p " + ShellQuote(strAgent + "/core/bin"));
    }
    ~CScratch() { hostagent::Settings().strAppDir.clear(); }
    testutil::CTempDir tmp;
    std::string strRoot;
    std::string strAgent;
    bool bOk = false;
};

typedef bool (*PfnInstall)(const std::string& strAgent, const std::string& strUrl);

// The install as the module runs it today.
bool InstallByModule(const std::string& /*strAgent*/, const std::string& /*strUrl*/)
{
    _stModulePaths paths;
    return CModules::PathsOf("m", paths) && CModules::InstallModule(paths, "", INSTALL_REPLACE);
}

// The host's parts for an install that uses the bytes it verified: a fresh download into a
// directory only this user writes, the check and the unpack on its descriptor.
bool InstallByDescriptor(const std::string& strAgent, const std::string& strUrl)
{
    const std::string strDir = strAgent + "/m";
    int nFd = -1;
    bool bOk = mkdir(strDir.c_str(), 0700) == 0 &&
               GetHttpInstance()->DownloadFresh(strUrl, strDir + "/m.zip", 300000, 0600, &nFd) == DOWNLOAD_OK &&
               CPackageSignature::VerifyPackage(nFd, "m", "", strUrl + ".sig") && orv::CZipUtil::miniUnzipFd(nFd, strDir);
    orv::CFileUtil::CloseFd(nFd);
    return unlink((strDir + "/m.zip").c_str()) == 0 && bOk;
}

void BM_InstallVsCurlUnzip(benchmark::State& state, PfnInstall pfnInstall)
{
    CScratch scratch;
    const std::string& r = scratch.strRoot;
    const std::string strStage = r + "/stage";
    const std::string strZip = r + "/site/dl/modules/m.zip";
    // 45 MB of random bytes in 9 files and 20 MB of text that deflates to a few MB: a
    // package of about 50 MB.
    bool bOk = scratch.bOk && Run("mkdir -p " + ShellQuote(strStage + "/bin") + " " + ShellQuote(strStage + "/share") +
                                  " " + ShellQuote(r + "/site/dl/modules"));
    for (int i = 0; i < 9 && bOk; ++i) {
        bOk = Run("head -c " + std::to_string(5 * kMB) + " /dev/urandom > " +
                  ShellQuote(strStage + "/bin/blob" + std::to_string(i)));
    }
    for (int i = 0; i < 20 && bOk; ++i) {
        bOk = Run("seq 1 " + std::to_string(160000 + i) + " | sed 's/$/ module log line/' | head -c " +
                  std::to_string(kMB) + " > " + ShellQuote(strStage + "/share/text" + std::to_string(i) + ".log"));
    }
    bOk = bOk && Run("printf '[runclient]\\nstartmodname=none\\n' > " + ShellQuote(strStage + "/drovi_config.ini")) &&
          Run("cd " + ShellQuote(strStage) + " && zip -q -r " + ShellQuote(strZip) + " .") &&
          Run("cd " + ShellQuote(r) + " && openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null && "
              "openssl pkey -in key.pem -pubout -out pub.pem") &&
          testutil::SignPackage(r + "/key.pem", strZip, "m", "", strZip + ".sig");
    testutil::CHttpServer server(r + "/site");
    if (!bOk || !server.Ready()) {
        state.SkipWithError("cannot make or serve the package");
        return;
    }
    hostagent::Settings().strDownloadBaseUrl = server.Url("/dl/");
    hostagent::Settings().strPackagePublicKey = r + "/pub.pem";

    double dCli = 0;
    double dInstall = 0;
    long nGrowthKiB = 0;
    long nAnonGrowthKiB = 0;
    for (auto _ : state) {
        const std::string strFresh = r + "/fresh";
        dCli += SecondsOf(
            [&] {
                return Run("curl -s -o " + ShellQuote(r + "/cli.zip") + " " + ShellQuote(server.Url("/dl/modules/m.zip")) +
                           " && unzip -q " + ShellQuote(r + "/cli.zip") + " -d " + ShellQuote(strFresh));
            },
            bOk);
        bOk = Run("rm -rf " + ShellQuote(strFresh) + " " + ShellQuote(r + "/cli.zip")) && bOk;

        std::ofstream("/proc/self/clear_refs") << "5";
        const long nBefore = VmKiB("VmRSS");
        const long nAnonBefore = VmKiB("RssAnon");
        double dThis = 0;
        {
            CAnonPeak anon;
            dThis = SecondsOf([&] { return pfnInstall(scratch.strAgent, server.Url("/dl/modules/m.zip")); }, bOk);
            nAnonGrowthKiB = std::max(nAnonGrowthKiB, anon.Peak() - nAnonBefore);
        }
        nGrowthKiB = std::max(nGrowthKiB, VmKiB("VmHWM") - nBefore);
        dInstall += dThis;
        state.SetIterationTime(dThis);
        bOk = Run("rm -rf " + ShellQuote(scratch.strAgent + "/m")) && bOk;
    }
    hostagent::Settings().strDownloadBaseUrl.clear();
    hostagent::Settings().strPackagePublicKey.clear();
    if (!bOk) {
        state.SkipWithError("an install failed");
        return;
    }
    const double dRuns = static_cast<double>(state.iterations());
    state.counters["curl_unzip_ms"] = dCli / dRuns * 1000;
    state.counters["install_ms"] = dInstall / dRuns * 1000;
    state.counters["install_vs_curl_unzip"] = dInstall / dCli;
    state.counters["anon_peak_growth_MiB"] = static_cast<double>(nAnonGrowthKiB) / 1024.0;
    state.counters["hwm_growth_MiB"] = static_cast<double>(nGrowthKiB) / 1024.0;
}
BENCHMARK_CAPTURE(BM_InstallVsCurlUnzip, module, &InstallByModule)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InstallVsCurlUnzip, descriptor, &InstallByDescriptor)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// CPU seconds of this thread or of the children that were waited for, user and system apart.
struct _stCpu {
    double dUser = 0;
    double dSystem = 0;
};

_stCpu CpuOf(int nWho)
{
    struct rusage ru;
    getrusage(nWho, &ru);
    _stCpu cpu;
    cpu.dUser = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    cpu.dSystem = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    return cpu;
}

// Adds what was spent since `before` to `sum`.
void AddSince(int nWho, const _stCpu& before, _stCpu& sum)
{
    const _stCpu now = CpuOf(nWho);
    sum.dUser += now.dUser - before.dUser;
    sum.dSystem += now.dSystem - before.dSystem;
}

void BM_RemoveVsRmRf(benchmark::State& state)
{
    CScratch scratch;
    const std::string strTemplate = scratch.strRoot + "/template";
    bool bOk = scratch.bOk &&
               Run("mkdir -p " + ShellQuote(strTemplate) + " && cd " + ShellQuote(strTemplate) +
                   " && printf '[runclient]\\nstartmodname=none\\n' > drovi_config.ini"
                   " && for d in $(seq 1 100); do mkdir d$d; for f in $(seq 1 100); do echo $d.$f > d$d/f$f; done; done");
    hostagent::test::CSleepRecorder sleeps;
    double dRm = 0;
    double dRemove = 0;
    _stCpu rmCpu;
    _stCpu removeCpu;
    _stCpu walkCpu;
    const std::string strCopy = scratch.strRoot + "/copy";
    const std::string strModule = scratch.strAgent + "/big";
    const std::string strWalk = scratch.strRoot + "/walk";
    double dThis = 0;
    // The three removals: rm -rf of a copy, the module's and the walk alone of another copy
    // (without the module's stop, so what the removal spends beyond it is the stop's walk of
    // the process table).
    const std::function<void()> removals[] = {
        [&] {
            const _stCpu childrenBefore = CpuOf(RUSAGE_CHILDREN);
            dRm += SecondsOf([&] { return Run("rm -rf " + ShellQuote(strCopy)); }, bOk);
            // The shell that runs rm costs about what an empty `true` costs; it is left in.
            AddSince(RUSAGE_CHILDREN, childrenBefore, rmCpu);
        },
        [&] {
            _stModulePaths paths;
            bOk = CModules::PathsOf("big", paths) && bOk;
            const _stCpu selfBefore = CpuOf(RUSAGE_THREAD);
            dThis = SecondsOf([&] { return CModules::RemoveModule(paths); }, bOk);
            AddSince(RUSAGE_THREAD, selfBefore, removeCpu);
            dRemove += dThis;
        },
        [&] {
            const _stCpu walkBefore = CpuOf(RUSAGE_THREAD);
            bOk = orv::CDirUtil::RemoveDir(strWalk) && bOk;
            AddSince(RUSAGE_THREAD, walkBefore, walkCpu);
        },
    };
    const std::string* copies[] = {&strCopy, &strModule, &strWalk};
    // A tree costs a few per cent more CPU to remove the earlier it was made before the sync,
    // whenever it is removed: each removal takes each place in turn, made and removed first,
    // second and third, so that none is favoured (a multiple of three iterations).
    int nRound = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string strCopies;
        for (int i = 0; i < 3; ++i) {
            strCopies += "cp -a " + ShellQuote(strTemplate) + " " + ShellQuote(*copies[(nRound + i) % 3]) + " && ";
        }
        bOk = Run(strCopies + "sync") && bOk;
        state.ResumeTiming();
        for (int i = 0; i < 3; ++i) {
            removals[(nRound + i) % 3]();
        }
        state.SetIterationTime(dThis);
        ++nRound;
    }
    if (!bOk) {
        state.SkipWithError("a removal failed");
        return;
    }
    // The split between user and system time comes from the scheduler's ticks and is coarse
    // for a removal of a fifth of a second; the sum is exact.
    const double dMs = 1000 / static_cast<double>(state.iterations());
    state.counters["rm_rf_ms"] = dRm * dMs;
    state.counters["remove_ms"] = dRemove * dMs;
    state.counters["remove_vs_rm_rf"] = dRemove / dRm;
    state.counters["rm_rf_user_ms"] = rmCpu.dUser * dMs;
    state.counters["rm_rf_sys_ms"] = rmCpu.dSystem * dMs;
    state.counters["remove_user_ms"] = removeCpu.dUser * dMs;
    state.counters["remove_sys_ms"] = removeCpu.dSystem * dMs;
    state.counters["rm_rf_cpu_ms"] = (rmCpu.dUser + rmCpu.dSystem) * dMs;
    state.counters["remove_cpu_ms"] = (removeCpu.dUser + removeCpu.dSystem) * dMs;
    state.counters["remove_cpu_vs_rm_rf"] = (removeCpu.dUser + removeCpu.dSystem) / (rmCpu.dUser + rmCpu.dSystem);
    state.counters["walk_cpu_vs_rm_rf"] = (walkCpu.dUser + walkCpu.dSystem) / (rmCpu.dUser + rmCpu.dSystem);
}
BENCHMARK(BM_RemoveVsRmRf)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
