// Telling a taken-over machine id from an unsteady broker, on the times of the losses alone.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostagent/talvex-host/fleet/HostPresence.h"

namespace {

TEST(TakeoverWatchTest, RepeatedShortConnectionsAreReportedOnceInAWhile)
{
    struct _stLoss {
        int64_t nUpS;    // when the connection was made
        int64_t nLostS;  // when it was lost
        bool bReport;
    };
    const struct {
        const char* pszCase;
        std::vector<_stLoss> vecLosses;
    } kCases[] = {
        {"three short ones within a minute", {{0, 1, false}, {2, 4, false}, {6, 14, true}}},
        {"the pattern goes on: said again only after minutes",
         {{0, 1, false}, {2, 3, false}, {4, 5, true}, {6, 7, false}, {100, 101, false}, {304, 305, false},
          {306, 307, false}, {308, 309, true}}},
        {"connections that lasted do not count", {{0, 1, false}, {2, 3, false}, {4, 15, false}, {16, 100, false}}},
        {"short ones too far apart", {{0, 1, false}, {40, 41, false}, {70, 71, false}, {90, 91, true}}},
    };
    for (const auto& c : kCases) {
        talvexhost::CTakeoverWatch watch;
        for (const _stLoss& loss : c.vecLosses) {
            EXPECT_EQ(loss.bReport, watch.OnLost(loss.nUpS * 1000, loss.nLostS * 1000))
                << c.pszCase << ", at " << loss.nLostS << " s";
        }
    }
}

}  // namespace
