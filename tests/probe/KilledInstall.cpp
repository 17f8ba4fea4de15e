// Replaces a module as the agent would, and kills itself with SIGKILL as soon as one of the
// host's services has done the named step ("downloaded", "verified", "unpacked", "swapping",
// "swapped", "removed"): the module command tests use it to see what a killed agent leaves.
// Its pauses are recorded, not taken, as in the tests.
// It runs as a program of its own because a fork of the multithreaded test process may find
// a lock (the allocator's, under a sanitizer) held by a thread the child does not have.
//
//   killedinstall <app dir> <download base url> <public key> <module> <version> <step>
#include <signal.h>

#include <cstdio>
#include <string>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "modules/Modules.h"

int main(int argc, char** argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s APP_DIR BASE_URL PUBLIC_KEY MODULE VERSION STEP\n", argv[0]);
        return 2;
    }
    hostagent::Settings().strAppDir = argv[1];
    hostagent::Settings().strDownloadBaseUrl = argv[2];
    hostagent::Settings().strPackagePublicKey = argv[3];
    hostagent::test::CSleepRecorder sleeps;
    const std::string strStep = argv[6];
    hostagent::test::CServiceSteps steps([&](const std::string& strAt, const std::string& /*strWhat*/) {
        if (strAt == strStep) {
            raise(SIGKILL);
        }
    });
    _stModulePaths paths;
    if (!CModules::PathsOf(argv[4], paths)) {
        return 2;
    }
    return CModules::InstallModule(paths, argv[5], INSTALL_REPLACE) ? 0 : 1;
}
