// Finding processes by name through /proc, and the host's process utility built on it.
#include "host/orv/Process.h"
#include "hostagent/hostlib/internal/Children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
        bFound = ProcessMatches(nProcFd, std::to_string(it->second[i]), name);
    }
    close(nProcFd);
    return bFound;
}

}  // namespace orv
