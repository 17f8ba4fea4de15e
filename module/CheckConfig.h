// The module's own configuration, "conf/check_config" below the application directory.
// Read once when the instance is created; nothing in the module limits itself by it.
#pragma once

#include <cstdint>
#include <string>

#include "host/Singleton.h"

class CCheckConfig : public CSingleton<CCheckConfig> {
public:
    // Reads the file; a missing or unreadable file leaves the defaults.
    CCheckConfig();
    ~CCheckConfig() override = default;

    // The application directory followed by "/conf/check_config".
    std::string GetCfgFilePath();
    // True when the file was loaded and "max_task_num" of its unnamed section taken over.
    bool ReadCfg(const std::string& path);
    uint64_t GetMaxTaskNum() { return m_nMaxTaskNum; }

private:
    uint64_t m_nMaxTaskNum;
};
