// Directories and the sandbox.
#include "hostagent/talvex-host/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/internal/Io.h"

namespace talvexhost {

namespace {

// The real agent keeps its temporary files here; its installation creates it.
const char* const kDroviTmpDir = "/usr/local/drovi";

// Writes a new file of the sandbox below its checked directory `nDirFd`.
bool WriteSandboxFile(int nDirFd, const std::string& strDir, const std::string& strRel, const std::string& strBytes,
                      mode_t nMode, std::string& strWhy)
{
    orv::_stTrustedOpen how;
    how.nOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    how.nMode = nMode;
    const int nFd = orv::CTrustedPath::OpenAt(nDirFd, strDir, strRel, how, strWhy);
    if (nFd < 0) {
        return false;
    }
    bool bOk = hostagent::WriteAll(nFd, strBytes.data(), strBytes.size()) && fchmod(nFd, nMode) == 0;
    bOk = close(nFd) == 0 && bOk;
    if (!bOk) {
        strWhy = "cannot write " + strDir + "/" + strRel + ": " + strerror(errno);
    }
    return bOk;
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
bool LinkStackTool(int nAppDirFd, std::string& strWhy)
{
    struct stat st;
    if (stat(kStackToolPath, &st) != 0) {
        Report(std::string(kStackToolPath) + " is missing (Debian package elfutils); \"dump\" will not trace");
        return true;
    }
    if (symlinkat(kStackToolPath, nAppDirFd, "eu-stack") != 0 && errno != EEXIST) {
        strWhy = std::string("cannot link ") + kStackToolPath + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int OpenOwnDir(const std::string& strPath, mode_t nMode, std::string& strWhy)
{
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_DIR;
    how.nOpenFlags = O_CREAT;
    how.bMakeDirs = true;
    how.nDirMode = nMode;
    return orv::CTrustedPath::Open(strPath, how, strWhy);
}

bool ResolveAppDir(const std::string& strGiven, std::string& strResolved)
{
    char szReal[PATH_MAX];
    if (realpath(strGiven.c_str(), szReal) == nullptr) {
        Report("application directory " + strGiven + ": " + strerror(errno));
        return false;
    }
    const std::string strAgentDir = ParentDir(ParentDir(szReal));
    if (IsForbiddenAgentDir(strAgentDir)) {
        Report("refusing application directory " + strGiven + ": its agent directory would be " + strAgentDir);
        return false;
    }
    // The module acts in the agent directory and runs what is below it: every directory down
    // to the application directory must be one only root can change.
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_DIR;
    std::string strWhy;
    const int nFd = orv::CTrustedPath::Open(szReal, how, strWhy);
    if (nFd < 0) {
        Report("cannot use the application directory: " + strWhy);
        return false;
    }
    close(nFd);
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
// sandbox whose creation was cut short is completed on the next start. The sandbox is made
// root's if it is missing; one another user made, or that holds their directories, is refused.
bool PrepareSandbox(const std::string& strSandbox, std::string& strAppDir)
{
    const std::string strAppRel = "agent/core/bin";
    strAppDir = strSandbox + "/" + strAppRel;
    std::string strWhy;
    const int nSandboxFd = OpenOwnDir(strSandbox, 0755, strWhy);
    if (nSandboxFd < 0) {
        Report("cannot use the sandbox: " + strWhy);
        return false;
    }
    orv::_stTrustedOpen dir;
    dir.enKind = orv::TRUSTED_DIR;
    dir.nOpenFlags = O_CREAT;
    dir.bMakeDirs = true;
    dir.nDirMode = 0755;
    const int nAppFd = orv::CTrustedPath::OpenAt(nSandboxFd, strSandbox, strAppRel, dir, strWhy);
    bool bOk = nAppFd >= 0;
    const std::string strCheckConfig = "conf/check_config";
    std::string strIgnored;
    const int nConfigFd = bOk ? orv::CTrustedPath::OpenAt(nAppFd, strAppDir, strCheckConfig, orv::_stTrustedOpen(), strIgnored) : -1;
    if (nConfigFd >= 0) {
        close(nConfigFd);
    } else if (bOk) {
        const int nExampleFd = orv::CTrustedPath::OpenAt(nSandboxFd, strSandbox, "agent/example", dir, strWhy);
        const int nConfFd = orv::CTrustedPath::OpenAt(nAppFd, strAppDir, "conf", dir, strWhy);
        const std::string strExampleDir = strSandbox + "/agent/example";
        bOk = nExampleFd >= 0 && nConfFd >= 0 &&
              WriteSandboxFile(nExampleFd, strExampleDir, "drovi_config.ini", kExampleConfig, 0644, strWhy) &&
              WriteSandboxFile(nExampleFd, strExampleDir, "example", kExampleProgram, 0755, strWhy) &&
              LinkStackTool(nAppFd, strWhy) &&
              WriteSandboxFile(nAppFd, strAppDir, strCheckConfig, "max_task_num = 10\n", 0644, strWhy);
        for (const int nFd : {nExampleFd, nConfFd}) {
            if (nFd >= 0) {
                close(nFd);
            }
        }
    }
    if (nAppFd >= 0) {
        close(nAppFd);
    }
    close(nSandboxFd);
    if (!bOk) {
        Report("cannot create the sandbox in " + strSandbox + ": " + strWhy);
    }
    return bOk;
}

void EnsureDroviTmpDir()
{
    std::string strWhy;
    const int nFd = OpenOwnDir(kDroviTmpDir, 0700, strWhy);
    if (nFd < 0) {
        // Only the commands that write there need it; the rest still work.
        Report("cannot use " + std::string(kDroviTmpDir) + ": " + strWhy);
        return;
    }
    close(nFd);
}

}  // namespace talvexhost
