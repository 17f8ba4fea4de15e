// The reference-counted singleton, and one instance per type across host and module.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "host/AgentConfig.h"
#include "host/orv/TickClock.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

// Checks that CSingleton creates its object on the first NewInstance, counts further calls and
// destroys it once RemoveInstance has been called as often, and that a library loaded with dlopen
// shares instances with the host. CCounted counts its live objects, which tells a real destruction
// from a pointer merely reset. The tests return every reference they take, because the instances
// are static and would carry over.
class CCounted : public CSingleton<CCounted> {
public:
    CCounted() { ++s_nAlive; }
    ~CCounted() override { --s_nAlive; }
    static int s_nAlive;
};
int CCounted::s_nAlive = 0;

}  // namespace

TEST(SingletonTest, ReferenceCounting)
{
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), nullptr);
    // The count has to stay at 0 and not drop to -2, or the counts expected below would be off.
    CSingleton<CCounted>::RemoveInstance();  // nothing to remove: no effect
    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CSingleton<CCounted>::GetRefCount(), 0);

    CCounted* pFirst = CSingleton<CCounted>::NewInstance();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(CSingleton<CCounted>::NewInstance(), pFirst);
    EXPECT_EQ(CSingleton<CCounted>::GetRefCount(), 2);
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), pFirst);

    // From 2 to 1 the object stays. GetInstance took no reference, otherwise the next removal
    // would not destroy it.
    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), pFirst);
    EXPECT_EQ(CCounted::s_nAlive, 1);
    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CSingleton<CCounted>::GetInstance(), nullptr);
    EXPECT_EQ(CCounted::s_nAlive, 0);

    CCounted* pSecond = CSingleton<CCounted>::NewInstance();
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(CSingleton<CCounted>::GetRefCount(), 1);
    CSingleton<CCounted>::RemoveInstance();
    EXPECT_EQ(CCounted::s_nAlive, 0);
}

TEST(SingletonTest, HostAndLoadedLibraryShareOneInstancePerType)
{
    CConfig* pHostConfig = CSingleton<CConfig>::NewInstance();
    ASSERT_NE(pHostConfig, nullptr);

    // RTLD_LOCAL keeps the library's symbols out of the global scope, so sharing rests on the
    // library binding to the statics the host exports.
    void* pLib = dlopen(SINGLETON_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pLib, nullptr) << dlerror();
    typedef CConfig* (*PfnConfig)();
    typedef orv::CGetTickClock* (*PfnNewClock)();
    typedef void (*PfnRemoveClock)();
    PfnConfig pfnConfig = reinterpret_cast<PfnConfig>(dlsym(pLib, "ProbeConfigInstance"));
    PfnNewClock pfnNewClock = reinterpret_cast<PfnNewClock>(dlsym(pLib, "ProbeNewClock"));
    PfnRemoveClock pfnRemoveClock = reinterpret_cast<PfnRemoveClock>(dlsym(pLib, "ProbeRemoveClock"));
    ASSERT_TRUE(pfnConfig && pfnNewClock && pfnRemoveClock);

    // Created by the host, seen by the library.
    EXPECT_EQ(pfnConfig(), pHostConfig);
    // Created by the library, seen by the host.
    orv::CGetTickClock* pClock = pfnNewClock();
    EXPECT_EQ(CSingleton<orv::CGetTickClock>::GetInstance(), pClock);
    // The clock is removed before dlclose, so no object made by the library outlives its code.
    pfnRemoveClock();
    EXPECT_EQ(CSingleton<orv::CGetTickClock>::GetInstance(), nullptr);

    // Weak rather than unique statics let the library really be unloaded.
    ASSERT_EQ(dlclose(pLib), 0);
    // RTLD_NOLOAD returns a handle only for a library still in memory, so null proves the
    // unloading.
    EXPECT_EQ(dlopen(SINGLETON_PROBE, RTLD_NOW | RTLD_NOLOAD), nullptr);

    CSingleton<CConfig>::RemoveInstance();
}

TEST(SingletonTest, StaticsAreExportedWeakNotUnique)
{
    const std::string strSymbols =
        testutil::ShellOutput("nm -D --defined-only '" SINGLETON_PROBE "' | c++filt | grep 'CSingleton<'");
    // Finding the symbol first shows that the output is not empty, which would satisfy the next
    // check for nothing. nm marks unique symbols with "u".
    EXPECT_NE(strSymbols.find("CSingleton<orv::CGetTickClock>::m_pInstance"), std::string::npos) << strSymbols;
    EXPECT_EQ(strSymbols.find(" u "), std::string::npos) << strSymbols;
    const std::string strOwn = testutil::ShellOutput("nm -D --defined-only '" SINGLETON_PROBE
                                                     "' | c++filt | grep -v 'CSingleton<' | awk '{print $3}'");
    // An exact comparison, so any further exported symbol fails the test. nm sorts by name, which
    // fixes the order.
    EXPECT_EQ(strOwn, "ProbeConfigInstance\nProbeNewClock\nProbeRemoveClock\n");
}
