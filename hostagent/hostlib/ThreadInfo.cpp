// CThreadInfoUtil: the agent process's threads, read from /proc/self/task.
#include "host/ThreadInfoUtil.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/orv/FileUtil.h"

namespace {

const unsigned long long kProcFileLimit = 4096;

// The one-letter state of a "/proc/.../stat" text: the first field after the name, which
// may itself hold blanks and parentheses; empty when the text is no stat line.
std::string StateOfStat(const std::string& strStat)
{
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos || nClose + 2 >= strStat.size()) {
        return std::string();
    }
    return strStat.substr(nClose + 2, 1);
}

}  // namespace

std::string CThreadInfoUtil::GetThreadsInfo()
{
    std::vector<long> vecTids;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr) {
        return std::string();
    }
    while (struct dirent* pEntry = readdir(pDir)) {
        const char* psz = pEntry->d_name;
        if (*psz != '\0' && strspn(psz, "0123456789") == strlen(psz)) {
            vecTids.push_back(strtol(psz, nullptr, 10));
        }
    }
    closedir(pDir);
    std::sort(vecTids.begin(), vecTids.end());

    std::string strOut;
    for (const long nTid : vecTids) {
        const std::string strTask = "/proc/self/task/" + std::to_string(nTid);
        std::string strComm;
        std::string strStat;
        if (!orv::CFileUtil::ReadFullFile(strTask + "/comm", strComm, kProcFileLimit) ||
            !orv::CFileUtil::ReadFullFile(strTask + "/stat", strStat, kProcFileLimit)) {
            continue;  // the thread ended meanwhile
        }
        if (!strComm.empty() && strComm.back() == '\n') {
            strComm.pop_back();
        }
        const std::string strState = StateOfStat(strStat);
        if (strState.empty()) {
            continue;
        }
        strOut += std::to_string(nTid) + " " + strComm + " " + strState + "\n";
    }
    return strOut;
}
