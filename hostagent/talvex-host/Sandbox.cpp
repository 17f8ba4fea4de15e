// Directories and the sandbox.
#include "hostagent/talvex-host/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostagent/fleetlib/Report.h"

namespace talvexhost {

namespace {

// The real agent keeps its temporary files here; its installation creates it.
const char* const kDroviTmpDir = "/usr/local/drovi";

bool IsDirectory(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteWholeFile(const std::string& strPath, const std::string& strBytes, mode_t nMode)
{
    const int nFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, nMode);
    if (nFd < 0) {
        return false;
    }
    bool bOk = write(nFd, strBytes.data(), strBytes.size()) == static_cast<ssize_t>(strBytes.size());
    bOk = fchmod(nFd, nMode) == 0 && bOk;
    return close(nFd) == 0 && bOk;
}

std::string ParentDir(const std::string& strPath)
{
    const size_t nSlash = strPath.find_last_of('/');
    return nSlash == std::string::npos || nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// Module commands remove and rewrite directories below the agent directory, so it must not be
// the root or one of the system's own top-level directories.
bool IsForbiddenAgentDir(const std::string& strAgentDir)
{
    static const char* const kSystemDirs[] = {"/",      "/bin",  "/boot", "/dev",        "/etc",   "/home",
                                              "/lib",   "/lib32", "/lib64", "/libx32", "/lost+found", "/media",
                                              "/mnt",   "/opt",  "/proc", "/root",       "/run",   "/sbin",
                                              "/snap",  "/srv",  "/sys",  "/tmp",        "/usr",   "/var"};
    for (const char* pszDir : kSystemDirs) {
        if (strAgentDir == pszDir) {
            return true;
        }
    }
    return false;
}

const char kExampleConfig[] =
    "[runclient]\n"
    "startmodname = example\n"
    "startmodargs =\n"
    "stopapplist =\n"
    "stopargs =\n"
    "version = 1.0.0\n"
    "protect = 0\n"
    "modtype = ret\n";

const char kExampleProgram[] =
    "#!/bin/sh\n"
    "# The sandbox's example sub-module: runs to completion and prints its arguments.\n"
    "echo \"example sub-module: $*\"\n";

// The stack-trace tool "dump" runs from the application directory.
const char* const kStackToolPath = "/usr/bin/eu-stack";

// Links the system's stack-trace tool into a new sandbox's application directory; a machine
// without it still gets its sandbox ("dump" then answers that the tool is missing).
bool LinkStackTool(const std::string& strAppDir)
{
    struct stat st;
    if (stat(kStackToolPath, &st) != 0) {
        Report(std::string(kStackToolPath) + " is missing (Debian package elfutils); \"dump\" will not trace");
        return true;
    }
    const std::string strLink = strAppDir + "/eu-stack";
    return symlink(kStackToolPath, strLink.c_str()) == 0 || errno == EEXIST;
}

}  // namespace

bool MakeDirs(const std::string& strPath, mode_t nMode)
{
    for (size_t nPos = 1; nPos <= strPath.size(); ++nPos) {
        if (nPos == strPath.size() || strPath[nPos] == '/') {
            const std::string strPart = strPath.substr(0, nPos);
            if (mkdir(strPart.c_str(), nMode) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return IsDirectory(strPath);
}

bool ResolveAppDir(const std::string& strGiven, std::string& strResolved)
{
    char szReal[PATH_MAX];
    if (realpath(strGiven.c_str(), szReal) == nullptr) {
        Report("application directory " + strGiven + ": " + strerror(errno));
        return false;
    }
    if (!IsDirectory(szReal)) {
        Report("application directory " + strGiven + ": not a directory");
        return false;
    }
    const std::string strAgentDir = ParentDir(ParentDir(szReal));
    if (IsForbiddenAgentDir(strAgentDir)) {
        Report("refusing application directory " + strGiven + ": its agent directory would be " + strAgentDir);
        return false;
    }
    strResolved = szReal;
    return true;
}

bool CheckSandbox(const std::string& strSandbox)
{
    // A sandbox that does not exist yet is made below an existing directory, never as one of these.
    char szReal[PATH_MAX];
    if (realpath(strSandbox.c_str(), szReal) != nullptr && IsForbiddenAgentDir(szReal)) {
        Report("refusing sandbox " + strSandbox + ": it is " + szReal + ", a system directory");
        return false;
    }
    return true;
}

// Creates the sandbox's agent directory on first use. check_config is written last, so a
// sandbox whose creation was cut short is completed on the next start.
bool PrepareSandbox(const std::string& strSandbox, std::string& strAppDir)
{
    const std::string strAgentDir = strSandbox + "/agent";
    strAppDir = strAgentDir + "/core/bin";
    const std::string strCheckConfig = strAppDir + "/conf/check_config";
    struct stat st;
    if (stat(strCheckConfig.c_str(), &st) == 0) {
        return true;
    }
    const std::string strExampleDir = strAgentDir + "/example";
    const bool bOk = MakeDirs(strAppDir + "/conf", 0755) && MakeDirs(strExampleDir, 0755) &&
                     WriteWholeFile(strExampleDir + "/drovi_config.ini", kExampleConfig, 0644) &&
                     WriteWholeFile(strExampleDir + "/example", kExampleProgram, 0755) &&
                     LinkStackTool(strAppDir) &&
                     WriteWholeFile(strCheckConfig, "max_task_num = 10\n", 0644);
    if (!bOk) {
        Report("cannot create the sandbox in " + strSandbox + ": " + strerror(errno));
    }
    return bOk;
}

void EnsureDroviTmpDir()
{
    if (IsDirectory(kDroviTmpDir)) {
        return;
    }
    if (!MakeDirs(ParentDir(kDroviTmpDir), 0755) || mkdir(kDroviTmpDir, 0700) != 0 ||
        chmod(kDroviTmpDir, 0700) != 0) {
        // Only the commands that write there need it; the rest still work.
        Report(std::string("cannot create ") + kDroviTmpDir + ": " + strerror(errno));
    }
}

}  // namespace talvexhost
