// Cost of one protection pass (CModules::KeepModuleRunning) over an agent directory of 50,
// 200 and 800 sub-modules, a quarter of them protected and running (copies of sleep), the
// rest installed but unprotected, on the machine's usual process table. Nothing needs a
// restart, so the pass is the steady-state cost the 60 s timer pays: every configuration
// file loaded, every protected module's process looked up.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/orv/FileUtil.h"
#include "host/orv/Process.h"
#include "hostagent/hostlib/HostAgent.h"
#include "util/TextUtil.h"
#include "modules/Modules.h"

namespace {

int CountProcesses()
{
    int nCount = 0;
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return 0;
    }
    while (dirent* pEntry = readdir(pDir)) {
        nCount += (pEntry->d_name[0] >= '0' && pEntry->d_name[0] <= '9') ? 1 : 0;
    }
    closedir(pDir);
    return nCount;
}

// An agent directory with `nModules` sub-modules, every fourth protected and running.
class CAgent {
public:
    explicit CAgent(int nModules)
    {
        const char* pszBase = getenv("TMPDIR");
        std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
                                  "/talvex-bench-XXXXXX";
        if (mkdtemp(&strTemplate[0]) == nullptr) {
            return;
        }
        m_strRoot = strTemplate;
        const std::string strAgent = m_strRoot + "/agent";
        orv::CDirUtil::MakeDirPath(strAgent + "/core/bin");
        hostagent::Settings().strAppDir = strAgent + "/core/bin";

        for (int i = 0; i < nModules; ++i) {
            char szName[32];
            snprintf(szName, sizeof(szName), "mod%04d", i);
            const std::string strDir = strAgent + "/" + szName;
            orv::CDirUtil::MakeDir(strDir);
            const bool bProtected = i % 4 == 0;
            // The process name: unique to this run, within the kernel's 15 bytes.
            const std::string strProgram = "pb" + std::to_string(getpid()) + "_" + std::to_string(i);
            orv::CFileUtil::WriteNewFile(strDir + "/drovi_config.ini",
                                         "[runclient]\nstartmodname=" + strProgram +
                                             "\nstartmodargs=3600\nversion=1.0." + std::to_string(i) +
                                             "\nprotect=" + (bProtected ? "1" : "0") +
                                             "\nstopapplist=\nmodtype=\n",
                                         false);
            if (bProtected) {
                system(("cp /bin/sleep " + ShellQuote(strDir + "/" + strProgram)).c_str());
                std::string strOut;
                _stModulePaths paths;
                if (CModules::PathsOf(szName, paths)) {
                    CModules::RunModule(paths, "", strOut);
                }
                m_vecRunning.push_back(strProgram);
            }
        }
        // Every protected module is up before the first measured pass.
        for (const std::string& strProgram : m_vecRunning) {
            for (int n = 0; n < 500 && !orv::GetProcessUtil()->IsProcessRunning(strProgram, false); ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    ~CAgent()
    {
        for (const std::string& strProgram : m_vecRunning) {
            orv::GetProcessUtil()->KillProcByName(strProgram, false);
        }
        if (!m_strRoot.empty()) {
            orv::CDirUtil::RemoveDir(m_strRoot);
        }
        hostagent::Settings().strAppDir.clear();
    }

    size_t Running() const { return m_vecRunning.size(); }

private:
    std::string m_strRoot;
    std::vector<std::string> m_vecRunning;
};

// One agent directory at a time: the benchmark is entered several times per size.
std::unique_ptr<CAgent> g_pAgent;
int g_nAgentModules = -1;

CAgent& Agent(int nModules)
{
    if (g_nAgentModules != nModules) {
        g_pAgent.reset();
        g_pAgent.reset(new CAgent(nModules));
        g_nAgentModules = nModules;
    }
    return *g_pAgent;
}

void BM_ProtectionPass(benchmark::State& state)
{
    const int nModules = static_cast<int>(state.range(0));
    const size_t nRunning = Agent(nModules).Running();
    for (auto _ : state) {
        CModules::KeepModuleRunning();
    }
    state.counters["modules"] = nModules;
    state.counters["protected_running"] = static_cast<double>(nRunning);
    state.counters["processes"] = CountProcesses();
}
BENCHMARK(BM_ProtectionPass)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_pAgent.reset();
    benchmark::Shutdown();
    return 0;
}
