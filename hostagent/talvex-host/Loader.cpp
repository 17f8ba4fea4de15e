// Loading, starting, stopping and unloading the module.
#include "hostagent/talvex-host/Loader.h"

#include <dlfcn.h>

#include "host/orv/Log.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/internal/Edge.h"
#include "hostagent/hostlib/internal/Hooks.h"

namespace talvexhost {

bool CModuleLoader::Load(const std::string& strPath)
{
    m_pLibrary = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_pLibrary == nullptr) {
        Report(std::string("cannot load the module: ") + dlerror() + " (name the module with --library FILE)");
        return false;
    }
    auto pfnGetModuleBase = reinterpret_cast<PFN_GetModuleBase>(dlsym(m_pLibrary, "GetModuleBase"));
    m_pfnRemoveModule = reinterpret_cast<PFN_RemoveModule>(dlsym(m_pLibrary, "RemoveModule"));
    if (pfnGetModuleBase == nullptr || m_pfnRemoveModule == nullptr) {
        Report(strPath + " does not export GetModuleBase and RemoveModule");
        Unload();
        return false;
    }
    // The module is built without exceptions: what a call into it lets out is logged at the
    // edge and taken as the call's failure.
    hostagent::CatchAtEdge("module creation", "", [&] { m_pModule = pfnGetModuleBase(); });
    if (m_pModule == nullptr) {
        Report("GetModuleBase returned no module");
        Unload();
        return false;
    }
    int nStarted = 0;
    hostagent::CatchAtEdge("module start", "", [&] { nStarted = m_pModule->StartWork(); });
    if (nStarted == 0) {
        // A partly started module keeps what did start; StopWork releases it later.
        Report("StartWork returned 0; the module is only partly started (see the log)");
    }
    return true;
}

void CModuleLoader::Unload()
{
    if (m_pModule != nullptr) {
        hostagent::CatchAtEdge("module stop", "", [&] { m_pModule->StopWork(); });
        hostagent::CatchAtEdge("module removal", "", [&] { m_pfnRemoveModule(); });
        m_pModule = nullptr;
    }
    if (m_pLibrary != nullptr) {
        dlclose(m_pLibrary);
        m_pLibrary = nullptr;
    }
}

void RecordPausesInLog()
{
    hostagent::hooks::SetSleepHook([](unsigned int nMs) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_INFO, "talvex-host", __LINE__,
                                             "pause %u ms (recorded, not taken)", nMs);
    });
}

}  // namespace talvexhost
