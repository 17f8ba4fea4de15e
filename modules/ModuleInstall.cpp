// CModules: install and removal. Every install goes through InstallPackage: the package
// is fetched, checked and unpacked beside the module directory, and only a whole new copy
// takes the module's place, in one rename; what the callers do differently is their plan.
#include <errno.h>
#include <fcntl.h>

#include <functional>
#include <vector>

#include "host/CheckUtil.h"
#include "host/HttpService.h"
#include "host/PackageSignature.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"
#include "host/orv/TrustedPath.h"
#include "host/orv/ZipUtil.h"
#include "modules/Modules.h"
#include "util/TextUtil.h"

namespace {

#define MODULES_LOG(level, ...) orv::CLogMessage::GetInstance()->log(level, "Modules", __LINE__, __VA_ARGS__)

// The HTTP service's limit for a package, in milliseconds.
const int kPackageLimitMs = 300000;

// Tries once for each entry of `vecPausesMs` until `fnTry` succeeds, pausing that many
// milliseconds after each try that fails (0: no pause).
bool TryWithPauses(const std::function<bool()>& fnTry, const std::vector<unsigned int>& vecPausesMs)
{
    for (unsigned int nPauseMs : vecPausesMs) {
        if (fnTry()) {
            return true;
        }
        if (nPauseMs != 0) {
            orv::CToolUtil::msleep(nPauseMs);
        }
    }
    return false;
}

// The directories an install acts in, opened by the trusted-path rule and held for the whole
// install: every step after the check (clearing, the swap, the removal of what is left)
// acts relative to these descriptors, never along a path that may lead elsewhere by then.
struct _stInstallDirs {
    int nAgentFd = -1;    // the directory holding the module directories
    int nRootFd = -1;     // the staging root in it
    int nStagingFd = -1;  // the module's staging directory as unpacked
};

void CloseDirs(_stInstallDirs& dirs)
{
    for (int* pFd : {&dirs.nStagingFd, &dirs.nRootFd, &dirs.nAgentFd}) {
        orv::CFileUtil::CloseFd(*pFd);
        *pFd = -1;
    }
}

// `strName` below the checked directory `nDirFd` (path `strDirPath`) as a directory that
// passes the trusted-path rule, never through a link (with `bMake`, made 0700 when missing);
// -1 (errno ENOENT when it is not there) with a level-2 line for a refusal.
int OpenDirAt(int nDirFd, const std::string& strDirPath, const std::string& strName, bool bMake = false)
{
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_DIR;
    how.nOpenFlags = O_NOFOLLOW | (bMake ? O_CREAT : 0);
    std::string strWhy;
    const int nFd = orv::CTrustedPath::OpenAt(nDirFd, strDirPath, strName, how, strWhy);
    if (nFd < 0 && errno != ENOENT) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
        errno = EPERM;
    }
    return nFd;
}

// Whether `strName` in the held directory `nDirFd` (path `strDirPath`) is still the
// directory held as `nHeldFd`.
bool StillThere(int nDirFd, const std::string& strDirPath, const std::string& strName, int nHeldFd)
{
    const int nFd = OpenDirAt(nDirFd, strDirPath, strName);
    const bool bSame = nFd >= 0 && orv::CFileUtil::IsSameFile(nFd, nHeldFd);
    orv::CFileUtil::CloseFd(nFd);
    return bSame;
}

// Every directory the install writes in or swaps must be the agent's alone: a user who could
// write in one could change the archive or the unpacked tree between the check and the use.
// The staging directory of this module is made afresh, whatever an earlier install left.
// The directory holding the module directories, opened by the trusted-path rule from `/`;
// -1 with a level-2 line for a refusal.
int OpenAgentDir(const _stModulePaths& paths)
{
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_DIR;
    std::string strWhy;
    const int nFd = orv::CTrustedPath::Open(orv::CFileInfo(paths.strDir).absolutePath(), how, strWhy);
    if (nFd < 0) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
    }
    return nFd;
}

bool PrepareStaging(const _stModulePaths& paths, _stInstallDirs& dirs)
{
    const std::string strAgent = orv::CFileInfo(paths.strDir).absolutePath();
    std::string strWhy;
    dirs.nAgentFd = OpenAgentDir(paths);
    if (dirs.nAgentFd < 0) {
        return false;
    }
    const int nModuleFd = OpenDirAt(dirs.nAgentFd, strAgent, paths.strName);
    if (nModuleFd < 0 && errno != ENOENT) {
        return false;
    }
    orv::CFileUtil::CloseFd(nModuleFd);
    // A link at the staging root's name (an archive unpacked beside the modules can make
    // one) is refused, never followed: its target's mode would be changed and the package
    // unpacked there.
    const std::string& strRoot = paths.strStagingRoot;
    if (!orv::CDirUtil::MakePrivateDir(strRoot, strWhy)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
        return false;
    }
    dirs.nRootFd = OpenDirAt(dirs.nAgentFd, strAgent, orv::CFileInfo(strRoot).fileName());
    if (dirs.nRootFd < 0) {
        return false;
    }
    if (!orv::CDirUtil::RemoveDirAt(dirs.nRootFd, paths.strName, paths.strStaging)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "RemoveDir Fail : %s", paths.strStaging.c_str());
        return false;
    }
    // The download and the unpack go into the held root whatever its name leads to; a root
    // that another directory or a link replaced since its check means someone is at work in
    // the agent directory, and the install stops rather than carry on beside them.
    if (!StillThere(dirs.nAgentFd, strAgent, orv::CFileInfo(strRoot).fileName(), dirs.nRootFd)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "the staging root was replaced after its check : %s", strRoot.c_str());
        return false;
    }
    return true;
}

// Whether the staging directory still holds the copy that was unpacked and checked: only
// that copy may take the module's place.
bool StillUnpacked(const _stModulePaths& paths, const _stInstallDirs& dirs)
{
    const bool bSame = StillThere(dirs.nRootFd, paths.strStagingRoot, paths.strName, dirs.nStagingFd);
    if (!bSame) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "the unpacked copy was replaced before it took the module's place : %s",
                    paths.strStaging.c_str());
    }
    return bSame;
}

// A fresh download into the held staging root, read back through the descriptor it returns
// (-1 on failure). One that failed for its size or for the disk's room would do so again: it
// is not fetched twice.
int FetchPackage(const _stModulePaths& paths, const std::string& url, const _stInstallPlan& plan,
                 const _stInstallDirs& dirs)
{
    IHttpService* pHttp = GetHttpInstance();
    const std::string strFile = orv::CFileInfo(paths.strArchive).fileName();
    const auto fnFetch = [&](int* pnFd) {
        return pHttp->DownloadFreshAt(url, dirs.nRootFd, strFile, paths.strArchive, plan.nFetchLimitMs, 0600, pnFd);
    };
    int fd = -1;
    _enDownloadResult result = fnFetch(&fd);
    if (result == DOWNLOAD_FAILED && plan.bFetchTwice) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "DownLoad Fail url : %s local path: %s", url.c_str(),
                    paths.strArchive.c_str());
        result = fnFetch(&fd);
    }
    return result == DOWNLOAD_OK ? fd : -1;
}

// The signature is checked on the open file and the same open file is unpacked: the bytes
// checked are the bytes unpacked, whatever happens to the archive's name meanwhile.
_enInstallStep CheckAndUnpack(const _stModulePaths& paths, int fd, const std::string& url, const std::string& version,
                              const _stInstallPlan& plan, _stInstallDirs& dirs)
{
    if (!CPackageSignature::VerifyPackage(fd, paths.strName, version, url + ".sig")) {
        return INSTALL_VERIFY_FAILED;
    }
    // The staging directory is made in the held root and held from here to the swap; the
    // package is unpacked into that descriptor, never along the path.
    dirs.nStagingFd = OpenDirAt(dirs.nRootFd, paths.strStagingRoot, paths.strName, true);
    if (dirs.nStagingFd < 0 || !orv::CZipUtil::miniUnzipFdAt(fd, dirs.nStagingFd, paths.strStaging)) {
        return INSTALL_UNPACK_FAILED;
    }
    if (plan.bKeepOldFiles && orv::CDirUtil::IsDir(paths.strDir)) {
        const int nModuleFd = OpenDirAt(dirs.nAgentFd, orv::CFileInfo(paths.strDir).absolutePath(), paths.strName);
        const bool bLinked = nModuleFd >= 0 &&
                             orv::CDirUtil::LinkMissingAt(nModuleFd, dirs.nStagingFd, paths.strDir, paths.strStaging);
        orv::CFileUtil::CloseFd(nModuleFd);
        if (!bLinked) {
            return INSTALL_UNPACK_FAILED;
        }
    }
    if (plan.nSettleMs != 0) {
        orv::CToolUtil::msleep(plan.nSettleMs);
    }
    return INSTALL_UNPACKED;
}

// The new copy takes the module's place in one rename; the installed one is stopped first
// and ends in the staging directory. Under the lock, so that no protection pass starts the
// old program between its stop and the swap. When the swap fails, the old copy is where it
// was and is started again if it ran.
_enInstallStep PutInPlace(const _stModulePaths& paths, const _stInstallDirs& dirs)
{
    std::unique_lock<std::recursive_mutex> lock = CModules::HoldChanges();
    const std::string& strName = paths.strName;
    if (!orv::CDirUtil::IsDir(paths.strDir)) {
        if (!StillUnpacked(paths, dirs) ||
            !orv::CDirUtil::MoveDirAt(dirs.nRootFd, strName, dirs.nAgentFd, strName, paths.strDir)) {
            return INSTALL_SWAP_FAILED;
        }
        return INSTALL_UNPACKED;
    }
    _stSubModuleInfo info;
    const bool bWasRunning = CModules::GetModuleInfo(paths, info) && info.nRunState == 1;
    CModules::StopModule(paths);
    if (!StillUnpacked(paths, dirs) ||
        !orv::CDirUtil::ExchangeDirsAt(dirs.nRootFd, strName, dirs.nAgentFd, strName, paths.strDir)) {
        if (bWasRunning) {
            std::string strScratch;
            CModules::RunModule(paths, "", strScratch);
        }
        return INSTALL_SWAP_FAILED;
    }
    return INSTALL_UNPACKED;
}

// InstallModule's packages come from the update server; a failed download is tried twice.
const _stInstallPlan kModulePlan = {kPackageLimitMs, true, 0, false};

}  // namespace

std::string CModules::GetPackageUrl(const _stModulePaths& paths, const std::string& version)
{
    // Name and version are segments of the address as they are, whatever bytes they hold.
    std::string strUrl = CCheckUtil::GetDownLoadPlatformUrl() + "modules/" + PercentEncode(paths.strName);
    if (!version.empty()) {
        strUrl += "-" + PercentEncode(version);
    }
    return strUrl + ".zip";
}

_enInstallStep CModules::InstallPackage(const _stModulePaths& paths, const std::string& url,
                                        const std::string& version, const _stInstallPlan& plan)
{
    _stInstallDirs dirs;
    if (!PrepareStaging(paths, dirs)) {
        CloseDirs(dirs);
        return INSTALL_REFUSED;
    }
    const int fd = FetchPackage(paths, url, plan, dirs);
    _enInstallStep step = INSTALL_FETCH_FAILED;
    if (fd >= 0) {
        step = CheckAndUnpack(paths, fd, url, version, plan, dirs);
        orv::CFileUtil::CloseFd(fd);
        orv::CFileUtil::RemoveFileAt(dirs.nRootFd, orv::CFileInfo(paths.strArchive).fileName());
    }
    if (step == INSTALL_UNPACKED) {
        step = PutInPlace(paths, dirs);
    }
    // After a swap the staging directory holds the old copy, else what was unpacked of the
    // new one (or what replaced it); either way it goes. One left behind is only room
    // taken: the next install of the module removes it first.
    if (!orv::CDirUtil::RemoveDirAt(dirs.nRootFd, paths.strName, paths.strStaging)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "RemoveDir Fail : %s", paths.strStaging.c_str());
    }
    CloseDirs(dirs);
    return step;
}

bool CModules::InstallModule(const _stModulePaths& paths, const std::string& version, _enInstallMode mode)
{
    if (mode == INSTALL_IF_ABSENT && orv::CDirUtil::IsDir(paths.strDir) && IsModuleExist(paths)) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("already installed", orv::ORV_LOG_INFO);
        return false;
    }
    _stInstallPlan plan = kModulePlan;
    plan.bKeepOldFiles = mode != INSTALL_REPLACE;
    const std::string strUrl = GetPackageUrl(paths, version);
    switch (InstallPackage(paths, strUrl, version, plan)) {
    case INSTALL_UNPACKED:
        return true;
    case INSTALL_FETCH_FAILED:
    case INSTALL_VERIFY_FAILED:
        MODULES_LOG(orv::ORV_LOG_FAILURE, "DownLoad Fail url : %s", strUrl.c_str());
        return false;
    case INSTALL_UNPACK_FAILED:
        MODULES_LOG(orv::ORV_LOG_FAILURE, "unzipFile Fail , dir : %s", paths.strArchive.c_str());
        return false;
    case INSTALL_SWAP_FAILED:
        MODULES_LOG(orv::ORV_LOG_FAILURE, "remove old version fail : %s", paths.strName.c_str());
        return false;
    case INSTALL_REFUSED:
        break;
    }
    return false;
}

bool CModules::RemoveModule(const _stModulePaths& paths)
{
    if (!orv::CDirUtil::IsDir(paths.strDir)) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("DirLocalFile exists false", orv::ORV_LOG_FAILURE);
        return true;
    }
    // From the stop to the end of the removal no pass may start the module again, or its
    // program would run on with its files gone.
    std::unique_lock<std::recursive_mutex> lock = HoldChanges();
    // The module directory is checked before anything is stopped, and removed relative to
    // the agent directory checked with it: a directory another user may change, or a path
    // that leads elsewhere by the time of the removal, is refused, never emptied.
    const std::string strAgent = orv::CFileInfo(paths.strDir).absolutePath();
    const int nAgentFd = OpenAgentDir(paths);
    const int nModuleFd = nAgentFd < 0 ? -1 : OpenDirAt(nAgentFd, strAgent, paths.strName);
    bool bRemoved = false;
    if (nModuleFd >= 0) {
        StopModule(paths);
        bRemoved = TryWithPauses(
            [&] {
                // Only the directory that was checked goes: another in its place stays.
                const int nNowFd = OpenDirAt(nAgentFd, strAgent, paths.strName);
                if (nNowFd < 0) {
                    return errno == ENOENT;
                }
                const bool bSame = orv::CFileUtil::IsSameFile(nNowFd, nModuleFd);
                orv::CFileUtil::CloseFd(nNowFd);
                return bSame && orv::CDirUtil::RemoveDirAt(nAgentFd, paths.strName, paths.strDir);
            },
            {500, 1000, 0});
    } else if (nAgentFd >= 0 && errno == ENOENT) {
        bRemoved = true;  // gone since the first look
    }
    orv::CFileUtil::CloseFd(nModuleFd);
    orv::CFileUtil::CloseFd(nAgentFd);
    if (!bRemoved) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "RemoveDir Fail : %s", paths.strDir.c_str());
    }
    return bRemoved;
}

bool CModules::RemoveModuleRetrying(const _stModulePaths& paths, const std::vector<unsigned int>& vecPausesMs)
{
    return TryWithPauses([&paths] { return RemoveModule(paths); }, vecPausesMs);
}
