// A library loaded by the singleton test the way a module is loaded by the host: it sees
// the host's singletons only through the shared statics.
#include "host/AgentConfig.h"
#include "host/orv/TickClock.h"

extern "C" {

CConfig* ProbeConfigInstance()
{
    return CSingleton<CConfig>::GetInstance();
}

orv::CGetTickClock* ProbeNewClock()
{
    return CSingleton<orv::CGetTickClock>::NewInstance();
}

void ProbeRemoveClock()
{
    CSingleton<orv::CGetTickClock>::RemoveInstance();
}
}
