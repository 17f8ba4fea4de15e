// Fuzzes the INI texts the module reads: each input is written as the module's own
// conf/check_config and as a sub-module's drovi_config.ini, and read through CCheckConfig and the
// registry. A file the registry could read must still load after SetProtectModule has moved its
// "protect" value aside and back, since the protection pass and every module command read it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "module/CheckConfig.h"
#include "modules/Modules.h"

namespace {

[[noreturn]] void Fail(const char* pszWhat)
{
    fprintf(stderr, "ini_fuzz: %s\n", pszWhat);
    abort();
}

// <scratch>/agent is the agent directory, <scratch>/agent/core/bin the application directory,
// <scratch>/agent/m the one sub-module.
struct _stFixture {
    _stFixture()
    {
        // Below $TMPDIR, which scripts/fuzz.sh points at a directory of its own in memory.
        const char* pszBase = getenv("TMPDIR");
        std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
                                  "/talvex-ini-fuzz-XXXXXX";
        char* szTemplate = &strTemplate[0];
        if (mkdtemp(szTemplate) == nullptr) {
            Fail("no scratch directory");
        }
        const std::string strAgent = std::string(szTemplate) + "/agent";
        orv::CDirUtil::MakeDirPath(strAgent + "/core/bin/conf");
        orv::CDirUtil::MakeDirPath(strAgent + "/m");
        hostagent::Settings().strAppDir = strAgent + "/core/bin";
        hostagent::Settings().strLogFile = "/dev/null";
        hostagent::ReopenLog();
        hostagent::CreateHostSingletons();
        pConfig = CSingleton<CCheckConfig>::NewInstance();
        strCheckConfig = pConfig->GetCfgFilePath();
        strModuleConfig = strAgent + "/m/drovi_config.ini";
    }
    CCheckConfig* pConfig = nullptr;
    std::string strCheckConfig;
    std::string strModuleConfig;
    hostagent::test::CSleepRecorder sleeps;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static _stFixture s_fixture;
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);

    if (!orv::CFileUtil::WriteNewFile(s_fixture.strCheckConfig, strText, false) ||
        !orv::CFileUtil::WriteNewFile(s_fixture.strModuleConfig, strText, false)) {
        Fail("cannot write the files");
    }
    s_fixture.pConfig->ReadCfg(s_fixture.strCheckConfig);

    _stModulePaths paths;
    if (!CModules::PathsOf("m", paths)) {
        Fail("the module name is refused");
    }
    _stSubModuleInfo info;
    if (!CModules::GetModuleInfo(paths, info)) {
        return 0;
    }
    CModules::IsModuleRunning(paths);
    CModules::GetModuleExeType(paths);
    if (!CModules::SetProtectModule(paths, PROTECT_BACKUP) || !CModules::SetProtectModule(paths, PROTECT_RESTORE)) {
        Fail("SetProtectModule refused a file that loads");
    }
    _stSubModuleInfo after;
    if (!CModules::GetModuleInfo(paths, after)) {
        Fail("drovi_config.ini no longer loads after SetProtectModule");
    }
    if (after.strStartModName != info.strStartModName) {
        Fail("SetProtectModule changed startmodname");
    }
    return 0;
}
