// CCheckConfig: "max_task_num" from conf/check_config.
#include "module/CheckConfig.h"

#include <SimpleIni.h>

#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/StringUtil.h"

CCheckConfig::CCheckConfig() : m_nMaxTaskNum(10)
{
    ReadCfg(GetCfgFilePath());
}

std::string CCheckConfig::GetCfgFilePath()
{
    return orv::CToolUtil::GetApplicationDirPath() + "/conf/check_config";
}

bool CCheckConfig::ReadCfg(const std::string& path)
{
    if (!orv::CFileUtil::IsFile(path)) {
        return false;
    }
    // Names in any letter case, bytes as they are, one value per key, no multi-line values.
    CSimpleIniA ini;
    ini.SetUnicode(false);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    if (ini.LoadFile(path.c_str()) < 0) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("Read Check Cfg Fail", orv::ORV_LOG_FAILURE);
        return false;
    }
    // The key counts only in the unnamed section, the lines before the first header. A value
    // that is no decimal number is stored as the conversion gives it.
    m_nMaxTaskNum = orv::CStringUtil::StringToUInt(ini.GetValue("", "max_task_num", "10"), nullptr, 10);
    return true;
}
