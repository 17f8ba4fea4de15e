// Finding processes by name through /proc, and the host's process utility built on it.
#include "host/orv/Process.h"
#include "hostagent/hostlib/internal/Children.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The kernel keeps this many bytes of a process name in comm.
constexpr size_t kCommLen = 15;

std::string BaseName(const std::string& path)
{
    size_t nSlash = path.rfind('/');
    return nSlash == std::string::npos ? path : path.substr(nSlash + 1);
}

// Reads a small file below /proc in one go (they are generated on read), relative to the
// open /proc directory. These files (comm, stat, status, cmdline) give all they hold to the
// first read that has room for it: a read that comes back short is the end, and asking
// again only to be told so was a third of the calls of a walk of the process table.
bool ReadProcAt(int nProcFd, const std::string& strRel, std::string& strOut, size_t nMax)
{
    strOut.clear();
    int fd = openat(nProcFd, strRel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    while (strOut.size() < nMax) {
        const size_t nAsked = std::min(sizeof(buf), nMax - strOut.size());
        ssize_t n = read(fd, buf, nAsked);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        strOut.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < nAsked) {
            break;
        }
    }
    close(fd);
    return true;
}

// A process's comm without its line break.
bool ReadComm(int nProcFd, const std::string& strPid, std::string& strComm)
{
    if (!ReadProcAt(nProcFd, strPid + "/comm", strComm, kCommLen + 2)) {
        return false;
    }
    if (!strComm.empty() && strComm.back() == '\n') {
        strComm.pop_back();
    }
    return true;
}

// An entry of /proc that is a process: its name is all digits.
bool IsPidEntry(const char* psz)
{
    return *psz != '\0' && strspn(psz, "0123456789") == strlen(psz);
}

bool LongNameMatches(int nProcFd, const std::string& strPid, const std::string& name);

// The name matching rule of IProcessUtil (see the header). comm is read first because it
// rules out nearly every process; the state (for zombies) and the long-name checks are
// read only for a process whose comm fits.
bool ProcessMatches(int nProcFd, const std::string& strPid, const std::string& name)
{
    std::string strComm;
    if (!ReadComm(nProcFd, strPid, strComm)) {
        return false;
    }
    const bool bLong = name.size() > kCommLen;
    if (bLong ? strComm != name.substr(0, kCommLen) : strComm != name) {
        return false;
    }

    std::string strStat;
    if (!ReadProcAt(nProcFd, strPid + "/stat", strStat, 4096)) {
        return false;
    }
    // "pid (comm) state ...": comm may itself hold spaces and parentheses.
    size_t nOpen = strStat.find('(');
    size_t nClose = strStat.rfind(')');
    if (nOpen == std::string::npos || nClose == std::string::npos || nClose < nOpen || nClose + 2 >= strStat.size()) {
        return false;
    }
    char cState = strStat[nClose + 2];
    if (cState == 'Z' || cState == 'X') {
        return false;
    }
    return !bLong || LongNameMatches(nProcFd, strPid, name);
}

// For a name longer than comm: the base name of argv[0] or of the executable is the whole name.
bool LongNameMatches(int nProcFd, const std::string& strPid, const std::string& name)
{
    std::string strCmdline;
    if (ReadProcAt(nProcFd, strPid + "/cmdline", strCmdline, 4096)) {
        std::string strArgv0(strCmdline.c_str());
        if (BaseName(strArgv0) == name) {
            return true;
        }
    }
    char szExe[4096];
    ssize_t n = readlinkat(nProcFd, (strPid + "/exe").c_str(), szExe, sizeof(szExe));
    return n > 0 && n < static_cast<ssize_t>(sizeof(szExe)) && BaseName(std::string(szExe, static_cast<size_t>(n))) == name;
}

// The module directory with every link resolved, "/" at its end: what the executable of one
// of its processes starts with, resolved at the first process that needs it (most look-ups
// find no process of the name at all). Empty when the directory cannot be resolved.
class CDirPrefix {
public:
    explicit CDirPrefix(const std::string& strDir) : m_strDir(strDir) {}
    const std::string& Get()
    {
        if (!m_bResolved) {
            m_bResolved = true;
            char szReal[PATH_MAX];
            if (!m_strDir.empty() && realpath(m_strDir.c_str(), szReal) != nullptr) {
                m_strPrefix = szReal;
                if (m_strPrefix != "/") {
                    m_strPrefix += "/";
                }
            }
        }
        return m_strPrefix;
    }

private:
    const std::string& m_strDir;
    bool m_bResolved = false;
    std::string m_strPrefix;
};

// Real and effective uid of the process from its status file. The name's line comes first
// and is the only text there a process chooses: a name holding a line break and a forged
// "Uid:" line can only come before the kernel's own, so the last "Uid:" line is the one.
bool ReadUids(int nPidFd, uid_t& nReal, uid_t& nEffective)
{
    std::string strStatus;
    if (!ReadProcAt(nPidFd, "status", strStatus, 16384)) {
        return false;
    }
    // The last "Uid:" line, found a line at a time from the end: a search for the text at
    // every position was most of the cost of telling a module's process.
    const char* pszBegin = strStatus.c_str();
    const char* pszLine = nullptr;
    size_t nLeft = strStatus.size();
    while (const void* pNewline = memrchr(pszBegin, '\n', nLeft)) {
        const char* pszAt = static_cast<const char*>(pNewline);
        if (strncmp(pszAt + 1, "Uid:", 4) == 0) {
            pszLine = pszAt;
            break;
        }
        nLeft = static_cast<size_t>(pszAt - pszBegin);
    }
    unsigned long nR = 0;
    unsigned long nE = 0;
    if (pszLine == nullptr || sscanf(pszLine + 5, "%lu %lu", &nR, &nE) != 2) {
        return false;
    }
    nReal = static_cast<uid_t>(nR);
    nEffective = static_cast<uid_t>(nE);
    return true;
}

// Where a link below a process's /proc directory points; empty when it cannot be read.
std::string ReadLinkAt(int nPidFd, const char* pszLink)
{
    char szTarget[PATH_MAX];
    const ssize_t n = readlinkat(nPidFd, pszLink, szTarget, sizeof(szTarget));
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(szTarget))) {
        return std::string();
    }
    return std::string(szTarget, static_cast<size_t>(n));
}

// What /proc/PID/stat tells of a process: its comm, its state and when it started (clock
// ticks after boot), which with its id names it for as long as the machine runs.
struct _stProcStat {
    std::string strComm;
    char cState = 0;
    unsigned long long nStart = 0;
};

bool ReadProcStat(int nPidFd, _stProcStat& stat)
{
    std::string strStat;
    if (!ReadProcAt(nPidFd, "stat", strStat, 4096)) {
        return false;
    }
    // "pid (comm) state ...": comm may itself hold spaces and parentheses.
    const size_t nOpen = strStat.find('(');
    const size_t nClose = strStat.rfind(')');
    if (nOpen == std::string::npos || nClose == std::string::npos || nClose < nOpen || nClose + 2 >= strStat.size()) {
        return false;
    }
    stat.strComm = strStat.substr(nOpen + 1, nClose - nOpen - 1);
    stat.cState = strStat[nClose + 2];
    // The start time is field 22; the state after the name is field 3.
    const char* psz = strStat.c_str() + nClose + 2;
    for (int nField = 3; nField < 22; ++nField) {
        psz = strchr(psz, ' ');
        if (psz == nullptr) {
            return false;
        }
        ++psz;
    }
    char* pszEnd = nullptr;
    stat.nStart = strtoull(psz, &pszEnd, 10);
    return pszEnd != psz;
}

// The processes found to be a module's program, by id, kept between look-ups: the next pass
// finds the same processes, and the full check (status, the executable against the module
// directory resolved) was most of a pass. One is taken again on its stat and its links alone
// while it is the same process (id and start time), under the same comm, asked for the same
// program and directory, and its executable (and, for one told by its working directory,
// that directory) still read as they did; anything else is checked in full again.
struct _stKnownModuleProcess {
    unsigned long long nStart = 0;
    std::string strName;
    std::string strDir;
    std::string strExe;
    std::string strCwd;  // empty when the executable tied it to the module directory
};

std::mutex g_knownLock;
std::unordered_map<int, _stKnownModuleProcess> g_mapKnown;

bool IsKnownModuleProcess(int nPid, int nPidFd, const _stProcStat& stat, const std::string& strName,
                          const std::string& strDir, const std::string& strExe)
{
    _stKnownModuleProcess known;
    {
        std::lock_guard<std::mutex> lock(g_knownLock);
        const std::unordered_map<int, _stKnownModuleProcess>::const_iterator it = g_mapKnown.find(nPid);
        if (it == g_mapKnown.end()) {
            return false;
        }
        known = it->second;
    }
    return known.nStart == stat.nStart && known.strName == strName && known.strDir == strDir &&
           known.strExe == strExe && (known.strCwd.empty() || ReadLinkAt(nPidFd, "cwd") == known.strCwd);
}

void RememberModuleProcess(int nPid, const _stKnownModuleProcess& known)
{
    std::lock_guard<std::mutex> lock(g_knownLock);
    g_mapKnown[nPid] = known;
}

// The rule of _stModuleProgram for the process `nPid` whose /proc directory is `nPidFd`:
// every file is read through that descriptor, so all of them are the one process's, even if
// its id is taken again meanwhile.
bool ModuleProcessMatches(int nPid, int nPidFd, const std::string& strName, const std::string& strDir,
                          CDirPrefix& prefix)
{
    _stProcStat stat;
    if (strName.empty() || !ReadProcStat(nPidFd, stat) || stat.cState == 'Z' || stat.cState == 'X') {
        return false;
    }
    const bool bLong = strName.size() > kCommLen;
    if (bLong ? stat.strComm != strName.substr(0, kCommLen) : stat.strComm != strName) {
        return false;
    }
    const std::string strExe = ReadLinkAt(nPidFd, "exe");
    if (IsKnownModuleProcess(nPid, nPidFd, stat, strName, strDir, strExe)) {
        return true;
    }
    if (bLong && !LongNameMatches(nPidFd, ".", strName)) {
        return false;
    }
    uid_t nReal = 0;
    uid_t nEffective = 0;
    if (!ReadUids(nPidFd, nReal, nEffective) || nReal != geteuid() || nEffective != geteuid()) {
        return false;
    }
    const std::string& strDirPrefix = prefix.Get();
    if (strDirPrefix.empty()) {
        return false;
    }
    _stKnownModuleProcess known{stat.nStart, strName, strDir, strExe, std::string()};
    // A script's executable is its interpreter, wherever that lives: its working directory,
    // the module directory the agent starts it in, tells it instead.
    if (strExe.empty() || strExe.compare(0, strDirPrefix.size(), strDirPrefix) != 0) {
        known.strCwd = ReadLinkAt(nPidFd, "cwd");
        const std::string strCwd = known.strCwd + "/";
        if (strCwd.size() == 1 || strCwd.compare(0, strDirPrefix.size(), strDirPrefix) != 0) {
            return false;
        }
    }
    RememberModuleProcess(nPid, known);
    return true;
}

// The rule of _stModuleProgram for the process `nPid` of the open /proc directory.
bool ModuleProcessMatchesAt(int nProcFd, int nPid, const orv::_stModuleProgram& program, CDirPrefix& prefix)
{
    const int nPidFd = openat(nProcFd, std::to_string(nPid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nPidFd < 0) {
        return false;
    }
    const bool bMatches = ModuleProcessMatches(nPid, nPidFd, program.strName, program.strDir, prefix);
    close(nPidFd);
    return bMatches;
}

// Ids of the live processes matching `name`, ascending; with `bFirstOnly` the walk stops
// at the first one.
std::vector<int> FindProcesses(const std::string& name, bool bFirstOnly = false)
{
    std::vector<int> vecPids;
    if (name.empty()) {
        return vecPids;
    }
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return vecPids;
    }
    const int nProcFd = dirfd(pDir);
    while (dirent* pEntry = readdir(pDir)) {
        const char* psz = pEntry->d_name;
        if (!IsPidEntry(psz)) {
            continue;
        }
        if (ProcessMatches(nProcFd, psz, name)) {
            vecPids.push_back(atoi(psz));
            if (bFirstOnly) {
                break;
            }
        }
    }
    closedir(pDir);
    std::sort(vecPids.begin(), vecPids.end());
    return vecPids;
}

// Ids of the live processes of the module's program, ascending; with `bFirstOnly` the walk
// stops at the first one.
std::vector<int> FindModuleProcesses(const orv::_stModuleProgram& program, bool bFirstOnly)
{
    std::vector<int> vecPids;
    CDirPrefix prefix(program.strDir);
    const int nProcFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nProcFd < 0) {
        return vecPids;
    }
    for (int nPid : FindProcesses(program.strName)) {
        if (ModuleProcessMatchesAt(nProcFd, nPid, program, prefix)) {
            vecPids.push_back(nPid);
            if (bFirstOnly) {
                break;
            }
        }
    }
    close(nProcFd);
    return vecPids;
}

// SIGKILL to the process `nPid` if it is still the module's: the descriptor taken first
// names that one process, and the check after it sees the same one or a dead one, so the
// signal never reaches a process that took the id over.
bool KillModuleProcess(int nPid, const orv::_stModuleProgram& program, CDirPrefix& prefix)
{
    const int nPidFd = static_cast<int>(syscall(SYS_pidfd_open, nPid, 0));
    if (nPidFd < 0) {
        return false;
    }
    const int nProcFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool bMatches =
        nProcFd >= 0 && ModuleProcessMatchesAt(nProcFd, nPid, program, prefix);
    if (nProcFd >= 0) {
        close(nProcFd);
    }
    const bool bSent = bMatches && syscall(SYS_pidfd_send_signal, nPidFd, SIGKILL, nullptr, 0) == 0;
    close(nPidFd);
    return bSent;
}

class CProcessUtil final : public orv::IProcessUtil {
public:
    int GetCurrentPid() override { return static_cast<int>(getpid()); }

    bool IsProcessRunning(const std::string& name, bool) override { return !FindProcesses(name, true).empty(); }

    std::vector<int> GetPidsByName(const std::string& name, int nMax, int) override
    {
        std::vector<int> vecPids = FindProcesses(name);
        vecPids.resize(std::min(vecPids.size(), static_cast<size_t>(std::max(nMax, 0))));
        return vecPids;
    }

    bool KillProcByName(const std::string& name, bool) override
    {
        const int nSelf = GetCurrentPid();
        int nSignalled = 0;
        for (int nPid : FindProcesses(name)) {
            if (nPid != nSelf && kill(nPid, SIGKILL) == 0) {
                ++nSignalled;
            }
        }
        return nSignalled > 0;
    }

    bool IsModuleRunning(const orv::_stModuleProgram& program) override
    {
        return !FindModuleProcesses(program, true).empty();
    }

    bool KillModuleProcesses(const orv::_stModuleProgram& program) override
    {
        CDirPrefix prefix(program.strDir);
        const int nSelf = GetCurrentPid();
        int nSignalled = 0;
        for (int nPid : FindModuleProcesses(program, false)) {
            if (nPid != nSelf && KillModuleProcess(nPid, program, prefix)) {
                ++nSignalled;
            }
        }
        return nSignalled > 0;
    }

    bool RunProcess(const std::string& path, const std::vector<std::string>& args, unsigned int nTimeoutMs,
                    std::string& out, std::string& err, long, int, int, const std::string&, int, int) override
    {
        return hostagent::RunChild(path, args, nTimeoutMs, out, err);
    }
};

}  // namespace

namespace orv {

IProcessUtil* GetProcessUtil()
{
    static CProcessUtil s_util;
    return &s_util;
}

CProcessSnapshot::CProcessSnapshot()
{
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return;
    }
    const int nProcFd = dirfd(pDir);
    std::string strComm;
    std::vector<int> vecPids;
    while (dirent* pEntry = readdir(pDir)) {
        const char* psz = pEntry->d_name;
        if (!IsPidEntry(psz)) {
            continue;
        }
        vecPids.push_back(atoi(psz));
        // comm is the cheapest file of a process and rules out nearly all of them.
        if (!ReadComm(nProcFd, psz, strComm)) {
            continue;
        }
        m_mapComm[strComm].push_back(vecPids.back());
    }
    m_nProcFd = fcntl(nProcFd, F_DUPFD_CLOEXEC, 0);
    closedir(pDir);
    // Processes known from earlier look-ups that are gone now are forgotten.
    std::sort(vecPids.begin(), vecPids.end());
    std::lock_guard<std::mutex> lock(g_knownLock);
    for (std::unordered_map<int, _stKnownModuleProcess>::iterator it = g_mapKnown.begin(); it != g_mapKnown.end();) {
        it = std::binary_search(vecPids.begin(), vecPids.end(), it->first) ? std::next(it) : g_mapKnown.erase(it);
    }
}

CProcessSnapshot::~CProcessSnapshot()
{
    if (m_nProcFd >= 0) {
        close(m_nProcFd);
    }
}

bool CProcessSnapshot::IsProcessRunning(const std::string& name) const
{
    return AnyCandidate(name, [&](int nProcFd, int nPid) {
        return ProcessMatches(nProcFd, std::to_string(nPid), name);
    });
}

bool CProcessSnapshot::IsModuleRunning(const _stModuleProgram& program) const
{
    CDirPrefix prefix(program.strDir);
    return AnyCandidate(program.strName, [&](int nProcFd, int nPid) {
        return ModuleProcessMatchesAt(nProcFd, nPid, program, prefix);
    });
}

bool CProcessSnapshot::AnyCandidate(const std::string& name,
                                    const std::function<bool(int nProcFd, int nPid)>& fnMatches) const
{
    if (name.empty() || m_nProcFd < 0) {
        return false;
    }
    std::unordered_map<std::string, std::vector<int>>::const_iterator it =
        m_mapComm.find(name.size() > kCommLen ? name.substr(0, kCommLen) : name);
    if (it == m_mapComm.end()) {
        return false;
    }
    bool bFound = false;
    for (size_t i = 0; !bFound && i < it->second.size(); ++i) {
        bFound = fnMatches(m_nProcFd, it->second[i]);
    }
    return bFound;
}

}  // namespace orv
