// The module frame: entry points, the module object and its worker.
#include "module/Talvex.h"

#include <new>

#include "check/CheckMsgDeal.h"
#include "check/ProtocolHandlers.h"
#include "host/MsgTransmit.h"
#include "host/orv/Log.h"
#include "module/CheckConfig.h"
#include "modules/Modules.h"

namespace {

const char* const kCheckMsg = "T_MSG_CHECK";
const char* const kUninstallMsg = "T_MSG_UNINSTALL";

// The protection timer: one tick a minute, without end (the count is 32 bits of ones).
const unsigned int kTimerIntervalMs = 60000;
const unsigned long kTimerCount = 4294967295UL;

void LogFailure(const char* pszText)
{
    orv::CLogMessage::GetInstance()->WriteLogMessage(pszText, orv::ORV_LOG_FAILURE);
}

// Without a transmit service nothing can be registered, which is the same as a refusal.
bool AddHandler(const char* pszType, IProtocolHandler* pHandler)
{
    IMsgTransmit* pTransmit = GetMsgTransmitInstance();
    return pTransmit != nullptr && pTransmit->AddHandler(pszType, pHandler);
}

void RemoveHandler(const char* pszType, IProtocolHandler* pHandler)
{
    IMsgTransmit* pTransmit = GetMsgTransmitInstance();
    if (pTransmit != nullptr) {
        pTransmit->RemoveHandler(pszType, pHandler);
    }
}

}  // namespace

bool CTalvexPrivate::StartWork()
{
    bool bOk = Init();
    m_enState = bOk ? WORK_RUNNING : WORK_PARTIAL;
    return bOk;
}

void CTalvexPrivate::StopWork()
{
    UnInit();
    m_enState = WORK_STOPPED;
}

void CTalvexPrivate::timeEvent(unsigned long nId)
{
    if (nId == m_nTimerId) {
        CModules::CheckProtectModule();
    }
}

// Each step that fails logs and ends the start; nothing set up before it is undone here,
// StopWork releases it.
bool CTalvexPrivate::Init()
{
    if (CSingleton<CCheckConfig>::GetInstance() == nullptr) {
        CSingleton<CCheckConfig>::NewInstance();
    }
    if (CSingleton<CCheckConfig>::GetInstance() == nullptr) {
        LogFailure("CheckConfig Null");
        return false;
    }
    if (CSingleton<CCheckMsgDeal>::GetInstance() == nullptr) {
        CSingleton<CCheckMsgDeal>::NewInstance();
    }
    CCheckMsgDeal* pDeal = CSingleton<CCheckMsgDeal>::GetInstance();
    if (pDeal == nullptr) {
        LogFailure("CCheckMsgDeal Null");
        return false;
    }
    if (!pDeal->Init()) {
        LogFailure("CChekcMsgDeal Init Fail");
        return false;
    }
    m_pCheckHandler = new (std::nothrow) CTalvexProHandler();
    if (m_pCheckHandler == nullptr) {
        LogFailure("Check Msg Handler Null");
        return false;
    }
    m_pUninstallHandler = new (std::nothrow) CCheckUninstallProHandler();
    if (m_pUninstallHandler == nullptr) {
        LogFailure("Uninstall Handler Null");
        return false;
    }
    if (!AddHandler(kCheckMsg, m_pCheckHandler)) {
        LogFailure("Add Check Handler Fail");
        return false;
    }
    if (!AddHandler(kUninstallMsg, m_pUninstallHandler)) {
        LogFailure("Add Uninstall Handler Fail");
        return false;
    }
    if (m_nTimerId == 0) {
        m_nTimerId = startTimer(kTimerIntervalMs, kTimerCount);
    }
    return true;
}

// In this order: no tick and no delivery can reach a dispatcher that is being released.
void CTalvexPrivate::UnInit()
{
    if (m_nTimerId != 0) {
        killTimer(m_nTimerId);
        m_nTimerId = 0;
    }
    // A handler is removed even when its registration was refused: removing what the
    // service does not hold is harmless, and after RemoveHandler nothing more is delivered.
    if (m_pCheckHandler != nullptr) {
        RemoveHandler(kCheckMsg, m_pCheckHandler);
        delete m_pCheckHandler;
        m_pCheckHandler = nullptr;
    }
    if (m_pUninstallHandler != nullptr) {
        RemoveHandler(kUninstallMsg, m_pUninstallHandler);
        delete m_pUninstallHandler;
        m_pUninstallHandler = nullptr;
    }
    if (CCheckMsgDeal* pDeal = CSingleton<CCheckMsgDeal>::GetInstance()) {
        pDeal->UnInit();
        CSingleton<CCheckMsgDeal>::RemoveInstance();
    }
    if (CSingleton<CCheckConfig>::GetInstance() != nullptr) {
        CSingleton<CCheckConfig>::RemoveInstance();
    }
}

CTalvex::~CTalvex()
{
    if (m_pPrivate != nullptr) {
        if (!m_pPrivate->IsStopped()) {
            m_pPrivate->StopWork();
        }
        delete m_pPrivate;
        m_pPrivate = nullptr;
    }
}

// The host starts a module once. A repeated call must neither register a second set of
// handlers nor free a worker whose handlers the host still holds, so a running worker is
// kept and reported as started; a stopped or partly started one is stopped (when it is not
// yet), released, and a fresh worker started in its place.
int CTalvex::StartWork()
{
    if (m_pPrivate != nullptr) {
        if (m_pPrivate->IsRunning()) {
            return 1;
        }
        if (!m_pPrivate->IsStopped()) {
            m_pPrivate->StopWork();
        }
        delete m_pPrivate;
        m_pPrivate = nullptr;
    }
    m_pPrivate = new (std::nothrow) CTalvexPrivate();
    if (m_pPrivate == nullptr) {
        return 0;
    }
    return m_pPrivate->StartWork() ? 1 : 0;
}

int CTalvex::StopWork()
{
    if (m_pPrivate == nullptr) {
        return 0;
    }
    m_pPrivate->StopWork();
    return 1;
}

extern "C" IModuleBase* GetModuleBase()
{
    if (CSingleton<CTalvex>::GetInstance() == nullptr) {
        return CSingleton<CTalvex>::NewInstance();
    }
    return CSingleton<CTalvex>::GetInstance();
}

extern "C" void RemoveModule()
{
    if (CSingleton<CTalvex>::GetInstance() != nullptr) {
        CSingleton<CTalvex>::RemoveInstance();
    }
}
