// The stand-in host's settings, message transmit service and configuration objects.
#include "hostagent/hostlib/HostAgent.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "host/AgentConfig.h"
#include "host/MsgTransmit.h"
#include "host/orv/TickClock.h"
#include "hostagent/hostlib/internal/Edge.h"
#include "hostagent/hostlib/internal/Hooks.h"

namespace hostagent {

// One settings object serves the whole process, built on the first call. No lock guards it here,
// so a write that overlaps a read on another thread needs outside coordination.
_stHostSettings& Settings()
{
    static _stHostSettings s_settings;
    return s_settings;
}

bool ParseWholeNumber(const std::string& strText, unsigned long long& nValue)
{
    // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 still fits
    // in 64 bits, while some 20-digit numbers do not. The digit check also turns away the signs
    // and leading blanks strtoull would accept. On failure nValue keeps its old value.
    if (strText.empty() || strText.size() > 19 || strText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    nValue = strtoull(strText.c_str(), nullptr, 10);
    return true;
}

unsigned long long MaxDownloadBytes(const _stHostSettings& settings)
{
    unsigned long long nMb = 0;
    const unsigned long long kMiB = 1024ULL * 1024;
    // The division bounds nMb before the multiplication, so the product cannot wrap. "1024" gives
    // 1024 * 1048576 = 1073741824 bytes; "0", "12x" and anything above 17592186044415 give 0.
    return ParseWholeNumber(settings.strMaxDownloadMb, nMb) && nMb > 0 && nMb <= ULLONG_MAX / kMiB ? nMb * kMiB : 0;
}

namespace {

// Senders call the sink under the reader lock and SetOutgoingSink swaps it under the writer
// lock, so once SetOutgoingSink has returned no call into the old sink is still running (a
// message from the timer thread cannot reach a capture object that is gone).
std::shared_mutex g_sinkLock;
std::function<void(const _stOutMsg&)> g_sink;

// Delivers each message to the handler registered for its type. RemoveHandler waits for a
// delivery to that handler in flight, so the module may delete the handler right after.
class CMsgTransmit : public IMsgTransmit {
public:
    // A second registration for a type replaces the first without waiting for a delivery still
    // running in the old handler; only RemoveHandler waits. The handler stays owned by the caller.
    bool AddHandler(const std::string& type, IProtocolHandler* handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (handler == nullptr || m_setRefused.count(type) != 0) {
            return false;
        }
        m_mapHandlers[type] = handler;
        return true;
    }

    bool RemoveHandler(const std::string& type, IProtocolHandler* handler) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::map<std::string, IProtocolHandler*>::iterator it = m_mapHandlers.find(type);
        // Both type and pointer must match, so a module whose handler was replaced cannot remove
        // its successor.
        if (it == m_mapHandlers.end() || it->second != handler) {
            return false;
        }
        // Erasing comes before the wait because waiting releases m_mutex, and a new delivery could
        // otherwise still find the handler under this type. A registration of the same handler
        // under another type is left alone.
        m_mapHandlers.erase(it);
        // A handler removing itself from inside its own delivery must not wait for itself.
        m_cvIdle.wait(lock, [&] { return !IsBusyElsewhere(handler); });
        return true;
    }

    bool SendMsg(const std::string& type, const std::string& body, const std::string& traceId, int nPriority,
                 int nFlags) override
    {
        return Emit(MakeMsg(type, body, traceId, nPriority, nFlags));
    }

    bool SendObjMsg(const std::string& type, const std::string& body, const std::string& object,
                    const std::string& traceId, int nPriority, int nFlags) override
    {
        _stOutMsg msg = MakeMsg(type, body, traceId, nPriority, nFlags);
        msg.strObject = object;
        // Set even for an empty object, so the sink can tell SendObjMsg with "" from a plain
        // SendMsg.
        msg.bHasObject = true;
        return Emit(msg);
    }

    bool Deliver(const std::string& type, const std::string& body)
    {
        IProtocolHandler* pHandler = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::map<std::string, IProtocolHandler*>::iterator it = m_mapHandlers.find(type);
            if (it == m_mapHandlers.end()) {
                return false;
            }
            pHandler = it->second;
            m_mapInFlight.emplace(pHandler, std::this_thread::get_id());
        }
        // The module is built without exceptions: what its handler lets out (memory that ran
        // out) is logged here, and the delivery ends as any other.
        CatchAtEdge("delivery of", type.c_str(), [&] { pHandler->handler(body); });
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::multimap<IProtocolHandler*, std::thread::id>::iterator it = m_mapInFlight.find(pHandler);
            for (; it != m_mapInFlight.end() && it->first == pHandler; ++it) {
                if (it->second == std::this_thread::get_id()) {
                    m_mapInFlight.erase(it);
                    break;
                }
            }
        }
        m_cvIdle.notify_all();
        return true;
    }

    // Affects later AddHandler calls only; a handler already registered for the type keeps
    // receiving messages.
    void SetRefused(const std::string& type, bool bRefused)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bRefused) {
            m_setRefused.insert(type);
        } else {
            m_setRefused.erase(type);
        }
    }

private:
    static _stOutMsg MakeMsg(const std::string& type, const std::string& body, const std::string& traceId,
                             int nPriority, int nFlags)
    {
        _stOutMsg msg;
        msg.strType = type;
        msg.strBody = body;
        msg.strTraceId = traceId;
        msg.nPriority = nPriority;
        msg.nFlags = nFlags;
        return msg;
    }

    // True means the sink was called, false that none is set. The sink runs under the shared lock,
    // so it must not call SetOutgoingSink, which would wait for this very call to finish.
    static bool Emit(const _stOutMsg& msg)
    {
        std::shared_lock<std::shared_mutex> lock(g_sinkLock);
        if (!g_sink) {
            return false;
        }
        g_sink(msg);
        return true;
    }

    // Called with m_mutex held.
    bool IsBusyElsewhere(IProtocolHandler* handler) const
    {
        std::multimap<IProtocolHandler*, std::thread::id>::const_iterator it = m_mapInFlight.find(handler);
        for (; it != m_mapInFlight.end() && it->first == handler; ++it) {
            // Entries of the calling thread do not count: with deliveries running on threads A and
            // B, a removal made from A waits for B's alone.
            if (it->second != std::this_thread::get_id()) {
                return true;
            }
        }
        return false;
    }

    std::mutex m_mutex;
    std::condition_variable m_cvIdle;
    std::map<std::string, IProtocolHandler*> m_mapHandlers;
    // One entry per running delivery. A multimap, because one handler can be running on several
    // threads, or nested on one.
    std::multimap<IProtocolHandler*, std::thread::id> m_mapInFlight;
    std::set<std::string> m_setRefused;
};

// Kept apart from the guard object's existence, because taking the guard down leaves the object
// alive.
std::atomic<bool> g_bSelfGuardInPlace{false};

CMsgTransmit& Transmit()
{
    static CMsgTransmit s_transmit;
    return s_transmit;
}

}  // namespace

void SetOutgoingSink(std::function<void(const _stOutMsg&)> sink)
{
    std::unique_lock<std::shared_mutex> lock(g_sinkLock);
    // After the swap the old sink sits in the parameter, so its captured state is destroyed only
    // once the lock has been released.
    g_sink.swap(sink);
}

bool DeliverMessage(const std::string& type, const std::string& body)
{
    return Transmit().Deliver(type, body);
}

void CreateHostSingletons()
{
    if (CSingleton<CConfig>::GetInstance() == nullptr) {
        CSingleton<CConfig>::NewInstance();
    }
    if (CSingleton<CGlobalDomainConfig>::GetInstance() == nullptr) {
        CSingleton<CGlobalDomainConfig>::NewInstance();
    }
    if (CSingleton<CModuleSelfGuard>::GetInstance() == nullptr) {
        // Set only when this call creates the guard, so calling again after the guard was taken
        // down does not report it as back.
        g_bSelfGuardInPlace = CSingleton<CModuleSelfGuard>::NewInstance() != nullptr;
    }
    if (CSingleton<orv::CGetTickClock>::GetInstance() == nullptr) {
        CSingleton<orv::CGetTickClock>::NewInstance();
    }
}

bool SelfGuardInPlace()
{
    // The second test covers a guard object removed through CSingleton directly, which leaves the
    // flag set.
    return g_bSelfGuardInPlace && CSingleton<CModuleSelfGuard>::GetInstance() != nullptr;
}

void DestroyHostSingletons()
{
    // Repeats until GetInstance returns null rather than relying on one RemoveInstance call being
    // enough; the other loops do the same.
    while (CSingleton<CConfig>::GetInstance() != nullptr) {
        CSingleton<CConfig>::RemoveInstance();
    }
    while (CSingleton<CGlobalDomainConfig>::GetInstance() != nullptr) {
        CSingleton<CGlobalDomainConfig>::RemoveInstance();
    }
    while (CSingleton<CModuleSelfGuard>::GetInstance() != nullptr) {
        CSingleton<CModuleSelfGuard>::RemoveInstance();
    }
    g_bSelfGuardInPlace = false;
    while (CSingleton<orv::CGetTickClock>::GetInstance() != nullptr) {
        CSingleton<orv::CGetTickClock>::RemoveInstance();
    }
}

namespace hooks {

void SetHandlerRefused(const std::string& strType, bool bRefused)
{
    Transmit().SetRefused(strType, bRefused);
}

}  // namespace hooks
}  // namespace hostagent

// Points at a function-local static, so callers must not delete it.
IMsgTransmit* GetMsgTransmitInstance()
{
    return &hostagent::Transmit();
}

bool CConfig::GetClientVersion(std::string& strVersion)
{
    strVersion = hostagent::Settings().strClientVersion;
    return true;
}

bool CConfig::GetIdentityIp(std::string& strIp)
{
    strIp = hostagent::Settings().strIdentityIp;
    return true;
}

bool CConfig::GetMachineUuid(std::string& strUuid)
{
    strUuid = hostagent::Settings().strMachineUuid;
    return true;
}

bool CConfig::GetUpdateName(std::string& strName)
{
    strName = hostagent::Settings().strUpdateName;
    // An empty name is still copied out, but the false result tells the caller that none is
    // configured.
    return !strName.empty();
}

bool CConfig::GetExistMaxDigestMb(unsigned long long& nMb)
{
    // On text that is not a whole number this returns false and leaves nMb unchanged.
    return hostagent::ParseWholeNumber(hostagent::Settings().strExistMaxDigestMb, nMb);
}

bool CConfig::GetViewMaxKb(unsigned long long& nKb)
{
    nKb = hostagent::Settings().nViewMaxKb;
    return true;
}

bool CGlobalDomainConfig::GetHttpSrvDomain(std::list<std::string>& listDomain, bool /*bAll*/)
{
    listDomain = hostagent::Settings().listHttpSrvDomains;
    // The list is filled in even when the result is false, so callers must go by the result and
    // not by whether the list is empty.
    return hostagent::Settings().bHttpSrvDomainsValid;
}

// The stand-in host protects none of the agent's files or processes, so taking its guard
// down has nothing to undo: it only records that the guard is down. A test makes it fail
// through the settings, and the guard then stays in place.
bool CModuleSelfGuard::UninstallSelfGuardForUninstall()
{
    if (!hostagent::Settings().bSelfGuardRemoveOk) {
        return false;
    }
    hostagent::g_bSelfGuardInPlace = false;
    return true;
}
