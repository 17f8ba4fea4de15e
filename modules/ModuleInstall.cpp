// CModules: install and removal. Every install goes through InstallPackage, one call a
// step (fetch, verify, unpack, remove the archive); what the callers do differently is
// their plan.
#include <functional>
#include <vector>

#include "host/CheckUtil.h"
#include "host/HttpService.h"
#include "host/PackageSignature.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"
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

// The file download; where the plan says so, a failed one is fetched once more into memory
// and written out.
bool FetchPackage(const _stModulePaths& paths, const std::string& url, const _stInstallPlan& plan)
{
    IHttpService* pHttp = GetHttpInstance();
    if (pHttp->DownloadFile(url, paths.strArchive, plan.nFetchLimitMs, plan.nFetchMode, 1, 1)) {
        return true;
    }
    if (!plan.bFetchIntoMemory) {
        return false;
    }
    MODULES_LOG(orv::ORV_LOG_FAILURE, "DownLoad Fail url : %s local path: %s", url.c_str(), paths.strArchive.c_str());
    std::string strData;
    if (!pHttp->DownloadToString(url, strData, plan.nFetchLimitMs, plan.nFetchMode, 1, 1)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "DownLoad Fail url : %s", url.c_str());
        return false;
    }
    if (!orv::CDirUtil::IsDir(paths.strDir) && !orv::CDirUtil::MakeDirPath(paths.strDir)) {
        orv::CToolUtil::msleep(300);
        if (!orv::CDirUtil::MakeDirPath(paths.strDir)) {
            MODULES_LOG(orv::ORV_LOG_FAILURE, "mkpath Fail : %s", paths.strDir.c_str());
            return false;
        }
    }
    if (!orv::CFileUtil::WriteNewFile(paths.strArchive, strData, false)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "WriteNewFile fail : %s", paths.strArchive.c_str());
        // A part written before the failure is no package.
        orv::CFileUtil::RemoveFile(paths.strArchive);
        return false;
    }
    return true;
}

// Unpacked under the lock, so that no protection pass starts a program half unpacked.
bool UnpackPackage(const _stModulePaths& paths, const _stInstallPlan& plan)
{
    std::unique_lock<std::recursive_mutex> lock = CModules::HoldChanges();
    return plan.pfnUnpack(paths.strArchive, paths.strDir);
}

bool MiniUnzip(const std::string& strArchive, const std::string& strDir)
{
    return orv::CZipUtil::miniUnzip(strArchive, strDir, nullptr);
}

// InstallModule's packages may be large; a failed file download is fetched a second way.
const _stInstallPlan kModulePlan = {kPackageLimitMs, 1, true, &MiniUnzip, 0, false};

}  // namespace

std::string CModules::GetPackageUrl(const std::string& name, const std::string& version)
{
    // Name and version are segments of the address as they are, whatever bytes they hold.
    std::string strUrl = CCheckUtil::GetDownLoadPlatformUrl() + "modules/" + PercentEncode(name);
    if (!version.empty()) {
        strUrl += "-" + PercentEncode(version);
    }
    return strUrl + ".zip";
}

_enInstallStep CModules::InstallPackage(const _stModulePaths& paths, const std::string& url,
                                        const _stInstallPlan& plan)
{
    if (!FetchPackage(paths, url, plan)) {
        return INSTALL_FETCH_FAILED;
    }
    if (!CPackageSignature::VerifyFile(paths.strArchive, url + ".sig")) {
        orv::CFileUtil::RemoveFile(paths.strArchive);
        return INSTALL_VERIFY_FAILED;
    }
    if (!UnpackPackage(paths, plan)) {
        if (!plan.bKeepArchiveOnUnpackFailure) {
            orv::CFileUtil::RemoveFile(paths.strArchive);
        }
        return INSTALL_UNPACK_FAILED;
    }
    if (plan.nSettleMs != 0) {
        orv::CToolUtil::msleep(plan.nSettleMs);
    }
    orv::CFileUtil::RemoveFile(paths.strArchive);
    return INSTALL_UNPACKED;
}

bool CModules::InstallModule(const std::string& name, const std::string& version, _enInstallMode mode)
{
    if (!CheckModuleName(name)) {
        return false;
    }
    const _stModulePaths paths = GetModulePaths(name);
    if (orv::CDirUtil::IsDir(paths.strDir) && IsModuleExist(paths)) {
        if (mode == INSTALL_REPLACE) {
            if (!RemoveModuleRetrying(paths, {500, 0})) {
                MODULES_LOG(orv::ORV_LOG_FAILURE, "remove old version fail : %s", name.c_str());
                return false;
            }
        } else if (mode == INSTALL_IF_ABSENT) {
            orv::CLogMessage::GetInstance()->WriteLogMessage("already installed", orv::ORV_LOG_INFO);
            return false;
        }
    }
    const std::string strUrl = GetPackageUrl(name, version);
    switch (InstallPackage(paths, strUrl, kModulePlan)) {
    case INSTALL_UNPACKED:
        return true;
    case INSTALL_VERIFY_FAILED:
        MODULES_LOG(orv::ORV_LOG_FAILURE, "DownLoad Fail url : %s", strUrl.c_str());
        return false;
    case INSTALL_UNPACK_FAILED:
        MODULES_LOG(orv::ORV_LOG_FAILURE, "unzipFile Fail , dir : %s", paths.strArchive.c_str());
        return false;
    case INSTALL_FETCH_FAILED:
        break;
    }
    return false;
}

bool CModules::RemoveModule(const std::string& name)
{
    return RemoveModule(GetModulePaths(name));
}

bool CModules::RemoveModule(const _stModulePaths& paths)
{
    if (!CheckModuleName(paths.strName)) {
        return false;
    }
    if (!orv::CDirUtil::IsDir(paths.strDir)) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("DirLocalFile exists false", orv::ORV_LOG_FAILURE);
        return true;
    }
    // From the stop to the end of the removal no pass may start the module again, or its
    // program would run on with its files gone.
    std::unique_lock<std::recursive_mutex> lock = HoldChanges();
    StopModule(paths);
    if (TryWithPauses([&paths] { return orv::CDirUtil::RemoveDir(paths.strDir); }, {500, 1000, 0})) {
        return true;
    }
    MODULES_LOG(orv::ORV_LOG_FAILURE, "RemoveDir Fail : %s", paths.strDir.c_str());
    return false;
}

bool CModules::RemoveModuleRetrying(const _stModulePaths& paths, const std::vector<unsigned int>& vecPausesMs)
{
    return TryWithPauses([&paths] { return RemoveModule(paths); }, vecPausesMs);
}
