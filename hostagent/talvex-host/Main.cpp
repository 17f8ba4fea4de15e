// talvex-host: the stand-in agent process. It loads libTalvex.so into itself, feeds it the
// messages read from standard input (one JSON line each) and writes every message the module
// sends, and every upload, as one JSON line on standard output; with --mqtt, it takes them
// from and sends them to an MQTT broker instead.
//
// Standard output carries nothing but those lines: the program keeps the real descriptor to
// itself and points descriptor 1 at standard error, so nothing that the module, a library or
// a child process prints can slip into the stream.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "hostagent/fleetlib/Location.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/Settings.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/Loader.h"
#include "hostagent/talvex-host/OneShot.h"
#include "hostagent/talvex-host/Options.h"
#include "hostagent/talvex-host/Sandbox.h"
#include "hostagent/talvex-host/Signals.h"
#include "hostagent/talvex-host/Stream.h"
#include "hostagent/talvex-host/fleet/HostTrust.h"
#include "hostagent/talvex-host/fleet/MqttTransport.h"

using namespace talvexhost;

namespace {

// Keeps the real standard input and output to this program; what others write to
// descriptor 1 goes to standard error and nothing else reads descriptor 0.
bool TakeStandardStreams(int& nInFd, int& nOutFd)
{
    nInFd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    nOutFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nNullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nOutFd < 0 || nNullFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || dup2(nNullFd, STDIN_FILENO) < 0) {
        return false;
    }
    close(nNullFd);
    return true;
}

// The form the command line asks for: the broker, the one-shot check or the stream.
std::unique_ptr<ITransport> MakeTransport(const _stOptions& options, int nInFd, COutput& output)
{
    if (!options.strMqttUrl.empty()) {
        return std::unique_ptr<ITransport>(new CMqttTransport(options.strMqttUrl));
    }
    if (options.bOneShot) {
        return std::unique_ptr<ITransport>(new COneShot(options.vecCheckArgs, output));
    }
    return std::unique_ptr<ITransport>(new CStreamTransport(nInFd, output));
}

const char* const kInstalledStateDir = "/var/lib/talvex";

// The public half of the machine key on standard output, for an operator to pin.
int PrintMachineKey(const hostagent::_stHostSettings& settings)
{
    CEd25519Key key;
    std::string strWhy;
    if (!LoadOrMakeMachineKey(settings.strStateDir, settings.strMachineKey, key, strWhy)) {
        Report(strWhy);
        return kExitSetupError;
    }
    printf("%s\n", key.PublicBase64().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    _stOptions options;
    if (!ParseArgs(argc, argv, options)) {
        return kExitSetupError;
    }
    if (options.bHelp) {
        PrintHelp(options);
        return 0;
    }
    if (options.bVersion) {
        PrintVersion("talvex-host");
        return 0;
    }
    // The outbox defaults into the sandbox even with --app-dir.
    if (!CheckSandbox(options.strSandbox)) {
        return kExitSetupError;
    }

    hostagent::_stHostSettings& settings = hostagent::Settings();
    settings.strOutboxDir = options.strSandbox + "/outbox";
    if (!options.strSettingsFile.empty() && !LoadSettingsFile(options.strSettingsFile, settings)) {
        return kExitSetupError;
    }
    // "--log -" is standard error. The check form prints its answer and nothing else: its log
    // goes to standard error only when asked, to log_file when the settings name one, and
    // otherwise nowhere.
    if (options.bLogFileGiven) {
        settings.strLogFile = options.strLogFile == "-" ? std::string() : options.strLogFile;
    } else if (options.bVerbose) {
        settings.strLogFile.clear();
    } else if (options.bOneShot && settings.strLogFile.empty()) {
        settings.strLogFile = "/dev/null";
    }
    if (!options.strOutboxDir.empty()) {
        settings.strOutboxDir = options.strOutboxDir;
    }
    if (settings.strStateDir.empty()) {
        settings.strStateDir = options.strAppDir.empty() ? options.strSandbox + "/state" : kInstalledStateDir;
    }
    if (options.bPrintMachineKey) {
        return PrintMachineKey(settings);
    }

    // Packages and the uninstall script run as root when they verify with this key: the one
    // checked now is the one every later check uses.
    std::string strWhy;
    if (!hostagent::LoadPackageKey(strWhy)) {
        Report("package_public_key refused: " + strWhy);
        return kExitSetupError;
    }

    std::string strAppDir = options.strAppDir;
    if (strAppDir.empty() && !PrepareSandbox(options.strSandbox, strAppDir)) {
        return kExitSetupError;
    }
    if (!ResolveAppDir(strAppDir, settings.strAppDir)) {
        return kExitSetupError;
    }
    // Uploads may be any file of the machine; only the agent's user may read the copies.
    const int nOutboxFd = OpenOwnDir(settings.strOutboxDir, 0700, strWhy);
    if (nOutboxFd < 0) {
        Report("cannot use the outbox: " + strWhy);
        return kExitSetupError;
    }
    close(nOutboxFd);
    EnsureDroviTmpDir();

    int nInFd = -1;
    int nOutFd = -1;
    if (!TakeStandardStreams(nInFd, nOutFd)) {
        Report(std::string("cannot set up standard input and output: ") + strerror(errno));
        return kExitSetupError;
    }
    if (!InstallStopWatcher() || !InstallSignalHandlers()) {
        Report(std::string("cannot install the signal handlers: ") + strerror(errno));
        return kExitSetupError;
    }

    if (!hostagent::ReopenLog()) {
        Report("log_file refused; the host does not start without its log");
        return kExitSetupError;
    }
    hostagent::CreateHostSingletons();
    if (options.bRecordPauses) {
        RecordPausesInLog();
    }

    COutput output(nOutFd);
    const std::unique_ptr<ITransport> pTransport = MakeTransport(options, nInFd, output);
    if (!pTransport->Start()) {
        hostagent::DestroyHostSingletons();
        return kExitSetupError;
    }

    CModuleLoader loader;
    int nExit = 0;
    if (options.bNoModule || loader.Load(options.strLibrary)) {
        pTransport->Run();
        loader.Unload();
    } else {
        nExit = kExitSetupError;
    }

    hostagent::SetOutgoingSink(nullptr);
    hostagent::SetUploadSink(nullptr);
    hostagent::SetTerminateHandler(nullptr);
    pTransport->Stop();
    hostagent::DestroyHostSingletons();

    if (nExit == 0) {
        nExit = pTransport->Finish();
    }
    return nExit;
}
