// CheckProtectModule's rate limit against a replaced tick clock. The last-pass time is a
// function-level static set on the first call, so every case runs in a process of its own.
#include "modules/Modules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using hostagent::test::CClockOverride;
using hostagent::test::CSleepRecorder;

// One timer event: the clock reading it sees, and the passes run so far after it.
struct _stTick {
    int64_t nClock;
    int nPassesAfter;
};

// Calls CheckProtectModule once per tick on a fresh agent directory whose one protected
// module records every start, and compares the passes run (each ends with a 2000 ms pause,
// each restarts the module) with the expectation; the host's clock exists from tick
// `nTicksWithoutClock` on, and is read `nClockReads` times in all (-1: not looked at).
// Prints what differs; 0 when all matched.
int RunTicks(const std::vector<_stTick>& vecTicks, size_t nTicksWithoutClock = 0, int nClockReads = -1)
{
    int nMismatches = 0;
    {
        testutil::CTempDir tmp;
        // A name of this process alone: parallel test programs run the same module.
        const std::string strProgram = "g" + std::to_string(getpid());
        const std::string strModule = tmp.Sub("agent/guarded");
        orv::CDirUtil::MakeDirPath(tmp.Sub("agent/core/bin"));
        orv::CDirUtil::MakeDirPath(strModule);
        // A "ret" module runs to completion inside the pass, so it is down again for the next.
        testutil::WriteFile(strModule + "/drovi_config.ini",
                            "[runclient]\nstartmodname=" + strProgram + "\nprotect=1\nmodtype=ret\n");
        const std::string strLogFile = strModule + "/starts.log";
        testutil::WriteFile(strModule + "/" + strProgram, "#!/bin/sh\necho start >> '" + strLogFile + "'\n", 0755);
        hostagent::Settings().strAppDir = tmp.Sub("agent/core/bin");

        int64_t nNow = 0;
        CClockOverride clock([&nNow] { return nNow; });
        CSleepRecorder sleeps;
        for (size_t i = 0; i < vecTicks.size(); ++i) {
            if (i == nTicksWithoutClock) {
                hostagent::CreateHostSingletons();
            }
            nNow = vecTicks[i].nClock;
            CModules::CheckProtectModule();
            int nPasses = 0;
            for (unsigned int nMs : sleeps.Pauses()) {
                nPasses += nMs == 2000 ? 1 : 0;
            }
            if (nPasses != vecTicks[i].nPassesAfter) {
                fprintf(stderr, "tick %zu at %lld: %d passes, expected %d\n", i,
                        static_cast<long long>(vecTicks[i].nClock), nPasses, vecTicks[i].nPassesAfter);
                ++nMismatches;
            }
        }
        const int nPasses = vecTicks.empty() ? 0 : vecTicks.back().nPassesAfter;
        const std::string strLog = testutil::ReadFile(strLogFile);
        std::string strExpected;
        for (int i = 0; i < nPasses; ++i) {
            strExpected += "start\n";
        }
        if (strLog != strExpected) {
            fprintf(stderr, "module started %zu times, expected %d\n", strLog.size() / 6, nPasses);
            ++nMismatches;
        }
        if (nClockReads >= 0 && clock.Reads() != nClockReads) {
            fprintf(stderr, "clock read %d times, expected %d\n", clock.Reads(), nClockReads);
            ++nMismatches;
        }
        hostagent::DestroyHostSingletons();
        hostagent::Settings().strAppDir.clear();
    }
    if (nMismatches == 0) {
        fprintf(stderr, "all ticks matched\n");
    }
    return nMismatches == 0 ? 0 : 1;
}

class ProtectTest : public ::testing::Test {
protected:
    // A fresh process for each case, started anew rather than forked from this one.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProtectTest, FirstCallNeverRunsAPass)
{
    EXPECT_EXIT(std::exit(RunTicks({{5000, 0}, {5000 + 360001, 1}})), ::testing::ExitedWithCode(0),
                "all ticks matched");
}

TEST_F(ProtectTest, ExactlyTheIntervalRunsNone)
{
    EXPECT_EXIT(std::exit(RunTicks({{1000, 0}, {361000, 0}, {361001, 1}, {721001, 1}, {721002, 2}})),
                ::testing::ExitedWithCode(0), "all ticks matched");
}

TEST_F(ProtectTest, ClockGoingBackwardsRunsNone)
{
    EXPECT_EXIT(std::exit(RunTicks({{1000000, 0}, {500, 0}, {360501, 0}, {999999, 0}, {1360001, 1}})),
                ::testing::ExitedWithCode(0), "all ticks matched");
}

// The first call reads the clock once and no call after it does: the pass is switched off,
// not merely not yet due.
TEST_F(ProtectTest, FirstReadingOfZeroSwitchesThePassOff)
{
    EXPECT_EXIT(std::exit(RunTicks({{0, 0}, {400000, 0}, {4000000000LL, 0}}, 0, 1)), ::testing::ExitedWithCode(0),
                "all ticks matched");
}

// The calls before the clock exists neither run a pass nor take the first reading: the
// first call that finds the clock does, and the interval runs from there.
TEST_F(ProtectTest, WithoutTheHostClockNothingRuns)
{
    EXPECT_EXIT(std::exit(RunTicks({{1000, 0}, {400000, 0}, {500000, 0}, {860000, 0}, {860001, 1}}, 2)),
                ::testing::ExitedWithCode(0), "all ticks matched");
}

}  // namespace
