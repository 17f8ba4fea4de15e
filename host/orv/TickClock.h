// The host's tick clock and calendar time.
#pragma once

#include <cstdint>

#include "host/Singleton.h"

namespace orv {

// Milliseconds of a monotonic clock. The host creates the singleton.
class CGetTickClock : public CSingleton<CGetTickClock> {
public:
    int64_t GetClock();
};

// Broken-down local calendar time.
class CDateTime {
public:
    int GetYear() const { return m_nYear; }
    int GetMonth() const { return m_nMonth; }
    int GetDayOfMonth() const { return m_nDay; }
    int GetHour() const { return m_nHour; }
    int GetMinute() const { return m_nMinute; }
    int GetSecond() const { return m_nSecond; }

    int m_nYear = 0;
    int m_nMonth = 0;
    int m_nDay = 0;
    int m_nHour = 0;
    int m_nMinute = 0;
    int m_nSecond = 0;
};

class CTimeUtil {
public:
    static CDateTime GetCurrentDataTime();
};

}  // namespace orv
