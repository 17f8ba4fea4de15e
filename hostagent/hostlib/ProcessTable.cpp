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
// open /proc directory.
bool ReadProcAt(int nProcFd, const std::string& strRel, std::string& strOut, size_t nMax)
{
    strOut.clear();
    int fd = openat(nProcFd, strRel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    while (strOut.size() < nMax) {
        ssize_t n = read(fd, buf, std::min(sizeof(buf), nMax - strOut.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        strOut.append(buf, static_cast<size_t>(n));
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
    if (!bLong) {
        return true;
    }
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
// of its processes starts with. Empty when the directory cannot be resolved.
std::string ResolvedDirPrefix(const std::string& strDir)
{
    char szReal[PATH_MAX];
    if (strDir.empty() || realpath(strDir.c_str(), szReal) == nullptr) {
        return std::string();
    }
    const std::string strReal = szReal;
    return strReal == "/" ? strReal : strReal + "/";
}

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

// The rule of _stModuleProgram for the process whose /proc directory is `nPidFd`: every file
// is read through that descriptor, so all of them are the one process's, even if its id is
// taken again meanwhile. `strDirPrefix` is ResolvedDirPrefix of the module directory.
bool ModuleProcessMatches(int nPidFd, const std::string& strName, const std::string& strDirPrefix)
{
    if (strDirPrefix.empty() || !ProcessMatches(nPidFd, ".", strName)) {
        return false;
    }
    uid_t nReal = 0;
    uid_t nEffective = 0;
    if (!ReadUids(nPidFd, nReal, nEffective) || nReal != geteuid() || nEffective != geteuid()) {
        return false;
    }
    // A script's executable is its interpreter, wherever that lives: its working directory,
    // the module directory the agent starts it in, tells it instead.
    const std::string strExe = ReadLinkAt(nPidFd, "exe");
    if (!strExe.empty() && strExe.compare(0, strDirPrefix.size(), strDirPrefix) == 0) {
        return true;
    }
    const std::string strCwd = ReadLinkAt(nPidFd, "cwd") + "/";
    return strCwd.size() > 1 && strCwd.compare(0, strDirPrefix.size(), strDirPrefix) == 0;
}

// The rule of _stModuleProgram for the process `strPid` of the open /proc directory.
bool ModuleProcessMatchesAt(int nProcFd, const std::string& strPid, const std::string& strName,
                            const std::string& strDirPrefix)
{
    const int nPidFd = openat(nProcFd, strPid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nPidFd < 0) {
        return false;
    }
    const bool bMatches = ModuleProcessMatches(nPidFd, strName, strDirPrefix);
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
    const std::string strPrefix = ResolvedDirPrefix(program.strDir);
    if (strPrefix.empty()) {
        return vecPids;
    }
    const int nProcFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nProcFd < 0) {
        return vecPids;
    }
    for (int nPid : FindProcesses(program.strName)) {
        if (ModuleProcessMatchesAt(nProcFd, std::to_string(nPid), program.strName, strPrefix)) {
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
bool KillModuleProcess(int nPid, const orv::_stModuleProgram& program, const std::string& strPrefix)
{
    const int nPidFd = static_cast<int>(syscall(SYS_pidfd_open, nPid, 0));
    if (nPidFd < 0) {
        return false;
    }
    const int nProcFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool bMatches =
        nProcFd >= 0 && ModuleProcessMatchesAt(nProcFd, std::to_string(nPid), program.strName, strPrefix);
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
        const std::string strPrefix = ResolvedDirPrefix(program.strDir);
        const int nSelf = GetCurrentPid();
        int nSignalled = 0;
        for (int nPid : FindModuleProcesses(program, false)) {
            if (nPid != nSelf && KillModuleProcess(nPid, program, strPrefix)) {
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
    while (dirent* pEntry = readdir(pDir)) {
        const char* psz = pEntry->d_name;
        if (!IsPidEntry(psz)) {
            continue;
        }
        // comm is the cheapest file of a process and rules out nearly all of them.
        if (!ReadComm(nProcFd, psz, strComm)) {
            continue;
        }
        m_mapComm[strComm].push_back(atoi(psz));
    }
    closedir(pDir);
}

bool CProcessSnapshot::IsProcessRunning(const std::string& name) const
{
    return AnyCandidate(name, [&](int nProcFd, const std::string& strPid) {
        return ProcessMatches(nProcFd, strPid, name);
    });
}

bool CProcessSnapshot::IsModuleRunning(const _stModuleProgram& program) const
{
    // The directory is resolved only once a process of the name is there: a pass asks about
    // every module, most of them with no process at all.
    std::string strPrefix;
    bool bResolved = false;
    return AnyCandidate(program.strName, [&](int nProcFd, const std::string& strPid) {
        if (!bResolved) {
            strPrefix = ResolvedDirPrefix(program.strDir);
            bResolved = true;
        }
        return !strPrefix.empty() && ModuleProcessMatchesAt(nProcFd, strPid, program.strName, strPrefix);
    });
}

bool CProcessSnapshot::AnyCandidate(const std::string& name,
                                    const std::function<bool(int nProcFd, const std::string& strPid)>& fnMatches) const
{
    if (name.empty()) {
        return false;
    }
    std::unordered_map<std::string, std::vector<int>>::const_iterator it =
        m_mapComm.find(name.size() > kCommLen ? name.substr(0, kCommLen) : name);
    if (it == m_mapComm.end()) {
        return false;
    }
    const int nProcFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nProcFd < 0) {
        return false;
    }
    bool bFound = false;
    for (size_t i = 0; !bFound && i < it->second.size(); ++i) {
        bFound = fnMatches(nProcFd, std::to_string(it->second[i]));
    }
    close(nProcFd);
    return bFound;
}

}  // namespace orv
