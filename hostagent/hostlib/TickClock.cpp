// The host's tick clock and calendar time.
#include "host/orv/TickClock.h"

#include <time.h>

#include "hostagent/hostlib/internal/Hooks.h"

namespace orv {

// Read under the clock hook's reader lock (CReadLockUtil in Hooks.cpp), so a test may swap
// the clock while timers and commands read it.
int64_t CGetTickClock::GetClock()
{
    return hostagent::hooks::ReadClock();
}

CDateTime CTimeUtil::GetCurrentDataTime()
{
    CDateTime now;
    time_t t = time(nullptr);
    struct tm tmLocal;
    if (localtime_r(&t, &tmLocal) == nullptr) {
        return now;
    }
    now.m_nYear = tmLocal.tm_year + 1900;
    now.m_nMonth = tmLocal.tm_mon + 1;
    now.m_nDay = tmLocal.tm_mday;
    now.m_nHour = tmLocal.tm_hour;
    now.m_nMinute = tmLocal.tm_min;
    now.m_nSecond = tmLocal.tm_sec;
    return now;
}

}  // namespace orv
