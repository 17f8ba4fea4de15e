// The stand-in host's CCheckUtil: the agent directory, the download site, downloads and
// unpacking for the check module, and the file-transfer channel to the server.
#include "host/CheckUtil.h"

#include "host/orv/FileUtil.h"
#include "hostagent/HostAgent.h"

std::string CCheckUtil::GetDroviDir()
{
    orv::CDirCom dir(orv::CToolUtil::GetApplicationDirPath());
    dir.cdUp();
    dir.cdUp();
    // Normalised once more so the answer never ends in "/." or "/", whatever form the
    // directory object hands back.
    return orv::CFileInfo(dir.absoluteFilePath(".")).absoluteFilePath();
}

std::string CCheckUtil::GetDownLoadPlatformUrl()
{
    std::string strUrl = hostagent::Settings().strDownloadBaseUrl;
    if (strUrl.empty() || strUrl.back() != '/') {
        strUrl += '/';
    }
    return strUrl;
}
