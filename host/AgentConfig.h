// The host agent's configuration objects. The host creates them as singletons; a module
// only borrows them through CSingleton<T>::GetInstance().
#pragma once

#include <list>
#include <string>

#include "Singleton.h"

class CConfig : public CSingleton<CConfig> {
public:
    bool GetClientVersion(std::string& strVersion);
    bool GetIdentityIp(std::string& strIp);
    bool GetMachineUuid(std::string& strUuid);
    // False when no update process name is configured.
    bool GetUpdateName(std::string& strName);
    // The most MiB of a file that "exist" digests; false when the setting is no whole number.
    bool GetExistMaxDigestMb(unsigned long long& nMb);
    // The most KiB a "view dir" answer holds.
    bool GetViewMaxKb(unsigned long long& nKb);
};

class CGlobalDomainConfig : public CSingleton<CGlobalDomainConfig> {
public:
    // Fills the agent's HTTP server domains.
    bool GetHttpSrvDomain(std::list<std::string>& listDomain, bool bAll);
};

class CModuleSelfGuard : public CSingleton<CModuleSelfGuard> {
public:
    // Removes the agent's self-protection ahead of an uninstall.
    bool UninstallSelfGuardForUninstall();
};
