// The module object the host obtains through GetModuleBase, and its worker, which registers
// the two message handlers and runs the sub-module protection timer.
#pragma once

#include "host/IModuleBase.h"
#include "host/Singleton.h"
#include "host/orv/Timer.h"

class CTalvexProHandler;
class CCheckUninstallProHandler;

// Brings the module up (configuration, dispatcher, handlers, timer) and down again.
class CTalvexPrivate final : public orv::CTimerEvent {
public:
    CTalvexPrivate() = default;
    // Removes no handler (the owner stops the worker first); the timer base ends its timers.
    ~CTalvexPrivate() = default;

    // Runs Init(); on false whatever was set up stays for StopWork to release.
    bool StartWork();
    // Runs UnInit(); releases whatever exists, so it is safe after a failed or repeated start.
    void StopWork();
    // The protection timer's tick; other ids are ignored.
    void timeEvent(unsigned long nId) override;

    // Started completely and not stopped since.
    bool IsRunning() const { return m_enState == WORK_RUNNING; }
    // StopWork ran last.
    bool IsStopped() const { return m_enState == WORK_STOPPED; }
    // The protection timer's id; 0 while none runs.
    unsigned long GetTimerId() const { return m_nTimerId; }

private:
    enum _enWorkState { WORK_NEW, WORK_RUNNING, WORK_PARTIAL, WORK_STOPPED };

    bool Init();
    void UnInit();

    CTalvexProHandler* m_pCheckHandler = nullptr;
    CCheckUninstallProHandler* m_pUninstallHandler = nullptr;
    unsigned long m_nTimerId = 0;
    _enWorkState m_enState = WORK_NEW;
};

// IModuleBase comes first so that a CTalvex* is handed to the host unchanged.
class CTalvex : public IModuleBase, public CSingleton<CTalvex> {
public:
    CTalvex() = default;
    // Stops a worker that was not stopped, so the host keeps no handler of a freed worker.
    ~CTalvex() override;

    int IsWork() override { return 1; }
    int StartWork() override;
    // 1 when there was a worker to stop; the worker stays allocated.
    int StopWork() override;

private:
    CTalvexPrivate* m_pPrivate = nullptr;
};

extern "C" {
// The module object, created with one reference on the first call.
__attribute__((visibility("default"))) IModuleBase* GetModuleBase();
// Drops the module object's reference; the last one destroys it.
__attribute__((visibility("default"))) void RemoveModule();
}
