// orv::CToolUtil::Terminate: the agent process ends at a module's request.
//
// The process ends with _exit(): static destructors and atexit handlers would run while the
// module is still loaded and the timer and delivery threads still call into it. What must
// not be lost is written out first: the host program's own output (its handler), the log,
// and whatever stdio still holds.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "hostagent/hostlib/HostAgent.h"

namespace {

// Called under the reader lock, replaced under the writer lock (see Hooks.cpp).
std::shared_mutex g_handlerLock;
std::function<void()> g_fnTerminateHandler;

}  // namespace

namespace hostagent {

void SetTerminateHandler(std::function<void()> fn)
{
    std::unique_lock<std::shared_mutex> lock(g_handlerLock);
    g_fnTerminateHandler = std::move(fn);
}

}  // namespace hostagent

namespace orv {

void CToolUtil::Terminate()
{
    CLogMessage::GetInstance()->log(ORV_LOG_INFO, "Terminate", __LINE__, "the process ends at a module's request");
    {
        std::shared_lock<std::shared_mutex> lock(g_handlerLock);
        if (g_fnTerminateHandler) {
            g_fnTerminateHandler();
        }
    }
    hostagent::FlushLog();
    fflush(nullptr);
    _exit(0);
}

}  // namespace orv
