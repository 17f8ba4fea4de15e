// Footprint of the module inside talvex-host: the resident memory that loading and starting
// libTalvex.so adds to the program (against the same program run with --no-module), and the
// CPU time and wake-ups of both while they sit idle for 60 s.
//
// Targets: under 4 MiB added; no CPU between timer events. The 60-second window holds at most
// the first protection-timer event, so "idle_cpu_ms" near 0 and a handful of wake-ups meet it.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

const int kIdleSeconds = 60;

std::string ReadText(const std::string& strPath)
{
    std::ifstream in(strPath);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The number after "Key:" in a /proc status file; -1 when absent.
long long StatusField(const std::string& strStatus, const std::string& strKey)
{
    const size_t nPos = strStatus.find("\n" + strKey + ":");
    return nPos == std::string::npos ? -1 : std::atoll(strStatus.c_str() + nPos + strKey.size() + 2);
}

struct _stUsage {
    long long nRssKib = 0;
    long long nCpuTicks = 0;   // utime + stime of all threads, in clock ticks
    long long nCpuNs = 0;      // time on a CPU of all threads, from schedstat
    long long nSwitches = 0;   // context switches of all threads: each wake-up is one
};

_stUsage ReadUsage(pid_t nPid)
{
    _stUsage usage;
    const std::string strProc = "/proc/" + std::to_string(nPid);
    usage.nRssKib = StatusField(ReadText(strProc + "/status"), "VmRSS");
    // Fields after the parenthesised name: state is field 3, utime 14 and stime 15.
    const std::string strStat = ReadText(strProc + "/stat");
    std::istringstream fields(strStat.substr(strStat.rfind(')') + 2));
    std::string strField;
    for (int nField = 3; fields >> strField && nField <= 15; ++nField) {
        if (nField >= 14) {
            usage.nCpuTicks += std::atoll(strField.c_str());
        }
    }
    DIR* pDir = opendir((strProc + "/task").c_str());
    while (struct dirent* pEntry = pDir != nullptr ? readdir(pDir) : nullptr) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        const std::string strTask = strProc + "/task/" + pEntry->d_name;
        usage.nCpuNs += std::atoll(ReadText(strTask + "/schedstat").c_str());
        const std::string strStatus = ReadText(strTask + "/status");
        usage.nSwitches +=
            StatusField(strStatus, "voluntary_ctxt_switches") + StatusField(strStatus, "nonvoluntary_ctxt_switches");
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return usage;
}

// One talvex-host on a fresh application directory of its own.
class CHost {
public:
    explicit CHost(bool bModule) : m_bModule(bModule)
    {
        char szDir[] = "/tmp/talvex-footprint-XXXXXX";
        m_strDir = mkdtemp(szDir) != nullptr ? szDir : "";
    }

    ~CHost()
    {
        if (m_nPid > 0) {
            close(m_nInFd);
            waitpid(m_nPid, nullptr, 0);
            close(m_nReadyFd);
        }
        if (!m_strDir.empty()) {
            nftw(m_strDir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
        }
    }

    // Starts the program and waits until it has handled one request line: with the module
    // the answer comes on standard output, without it the "no handler" report on standard error.
    bool Start()
    {
        const std::string strAppDir = m_strDir + "/agent/core/bin";
        for (const std::string& strPath : {m_strDir + "/agent", m_strDir + "/agent/core", strAppDir,
                                           m_strDir + "/outbox"}) {
            mkdir(strPath.c_str(), 0700);
        }
        std::vector<std::string> vecArgs{std::string(TALVEX_BUILD_DIR) + "/talvex-host", "--app-dir", strAppDir,
                                         "--outbox", m_strDir + "/outbox", "--log", m_strDir + "/host.log"};
        if (!m_bModule) {
            vecArgs.push_back("--no-module");
        }
        std::vector<char*> vecArgv;
        for (std::string& strArg : vecArgs) {
            vecArgv.push_back(&strArg[0]);
        }
        vecArgv.push_back(nullptr);
        int nIn[2];
        int nReady[2];
        if (pipe2(nIn, O_CLOEXEC) != 0 || pipe2(nReady, O_CLOEXEC) != 0) {
            return false;
        }
        m_nPid = fork();
        if (m_nPid == 0) {
            const int nNull = open("/dev/null", O_WRONLY);
            dup2(nIn[0], STDIN_FILENO);
            dup2(m_bModule ? nReady[1] : nNull, STDOUT_FILENO);
            dup2(m_bModule ? nNull : nReady[1], STDERR_FILENO);
            execv(vecArgv[0], vecArgv.data());
            _exit(127);
        }
        close(nIn[0]);
        close(nReady[1]);
        m_nInFd = nIn[1];
        const std::string strLine = R"({"type": "T_MSG_CHECK", "body": {"check": "exist", "cmd_idx": "1", )"
                                    R"("view_type": ")" + strAppDir + R"(", "view_object": "1", "view_param": "1"}})" "\n";
        bool bReady = write(m_nInFd, strLine.data(), strLine.size()) == static_cast<ssize_t>(strLine.size());
        // Kept open: a program whose output has no reader ends.
        m_nReadyFd = nReady[0];
        char c = 0;
        while (bReady && c != '\n') {
            bReady = read(m_nReadyFd, &c, 1) == 1;
        }
        return bReady;
    }

    pid_t Pid() const { return m_nPid; }

private:
    bool m_bModule;
    std::string m_strDir;
    pid_t m_nPid = -1;
    int m_nInFd = -1;
    int m_nReadyFd = -1;
};

void BM_ModuleFootprintIdle(benchmark::State& state)
{
    for (auto _ : state) {
        CHost bare(false);
        CHost loaded(true);
        if (!bare.Start() || !loaded.Start()) {
            state.SkipWithError("talvex-host did not start (is libTalvex.so built?)");
            return;
        }
        const _stUsage bareBefore = ReadUsage(bare.Pid());
        const _stUsage loadedBefore = ReadUsage(loaded.Pid());
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const _stUsage bareAfter = ReadUsage(bare.Pid());
        const _stUsage loadedAfter = ReadUsage(loaded.Pid());

        const double dTickMs = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        state.counters["rss_bare_kib"] = static_cast<double>(bareBefore.nRssKib);
        state.counters["rss_module_kib"] = static_cast<double>(loadedBefore.nRssKib);
        state.counters["rss_added_kib"] = static_cast<double>(loadedBefore.nRssKib - bareBefore.nRssKib);
        state.counters["idle_cpu_ms_module"] =
            static_cast<double>(loadedAfter.nCpuTicks - loadedBefore.nCpuTicks) * dTickMs;
        state.counters["idle_cpu_us_module"] = static_cast<double>(loadedAfter.nCpuNs - loadedBefore.nCpuNs) / 1000.0;
        state.counters["idle_wakeups_module"] = static_cast<double>(loadedAfter.nSwitches - loadedBefore.nSwitches);
        state.counters["idle_cpu_us_bare"] = static_cast<double>(bareAfter.nCpuNs - bareBefore.nCpuNs) / 1000.0;
        state.counters["idle_wakeups_bare"] = static_cast<double>(bareAfter.nSwitches - bareBefore.nSwitches);
    }
}
BENCHMARK(BM_ModuleFootprintIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
