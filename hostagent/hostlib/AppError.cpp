// Crash dumps of the agent process and their upload.
//
// The dump is made by the system's gcore (gdb's script): a child process attaches to this one,
// writes its core and detaches, and the process runs on. gcore names its file "<prefix>.<pid>",
// so it writes into a private directory beside the target and the core is renamed into place
// once it is known to be whole: a reader of the target never sees a partial core.
#include "host/orv/AppError.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/CheckUtil.h"
#include "host/ReportError.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"

namespace {

const char* const kLogFile = "AppError";
const char* const kGcore = "/usr/bin/gcore";
// Writing out a large agent's memory takes a while; past this the dump is given up.
const unsigned int kGcoreLimitMs = 120000;

// True when the file starts with the ELF header of a core file of this machine's kind.
bool IsElfCore(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ElfW(Ehdr) header;
    const ssize_t n = read(fd, &header, sizeof(header));
    close(fd);
    return n == static_cast<ssize_t>(sizeof(header)) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_type == ET_CORE;
}

void LogFailure(int nLine, const std::string& strText)
{
    orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, kLogFile, nLine, "%s", strText.c_str());
}

}  // namespace

namespace orv {

bool CAppError::CreateErrorDump(const std::string& path, int /*nReserved*/)
{
    if (path.empty()) {
        return false;
    }
    std::string strTempDir = CToolUtil::GetFileDirPath(path) + "/.tvx-core-XXXXXX";
    if (mkdtemp(&strTempDir[0]) == nullptr) {
        LogFailure(__LINE__, "dump " + path + ": cannot create a directory beside it: " + strerror(errno));
        return false;
    }
    const std::string strPid = std::to_string(getpid());
    const std::string strPrefix = strTempDir + "/core";
    const std::string strCore = strPrefix + "." + strPid;

    std::string strOut;
    std::string strErr;
    const bool bRan = GetProcessUtil()->RunProcess(kGcore, std::vector<std::string>{"-o", strPrefix, strPid},
                                                   kGcoreLimitMs, strOut, strErr, -1, 0, 0, std::string(), 1, 0);
    // gcore's own status only says that some file is there; gdb reports a core it finished.
    bool bOk = bRan && strOut.find("Saved corefile ") != std::string::npos && IsElfCore(strCore);
    if (!bOk) {
        LogFailure(__LINE__, "dump " + path + ": " + kGcore + " made no core: " + strErr);
    } else if (rename(strCore.c_str(), path.c_str()) != 0) {
        LogFailure(__LINE__, "dump " + path + ": cannot move the core there: " + strerror(errno));
        bOk = false;
    }
    unlink(strCore.c_str());
    rmdir(strTempDir.c_str());
    if (bOk) {
        CLogMessage::GetInstance()->log(ORV_LOG_INFO, kLogFile, __LINE__, "core of process %s written to %s",
                                        strPid.c_str(), path.c_str());
    }
    return bOk;
}

}  // namespace orv

bool CReportError::SendDumpFile(const std::string& path, const std::string& processName)
{
    if (!CCheckUtil::SendDataFile(path)) {
        LogFailure(__LINE__, "dump of " + processName + " (" + path + ") could not be sent");
        return false;
    }
    return true;
}
