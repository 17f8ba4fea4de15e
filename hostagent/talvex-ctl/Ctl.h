// What talvex-ctl's subcommands share: the options given before the subcommand's word, and
// the row by which main() finds a subcommand. A subcommand is a file of its own with one
// run function; its row in CtlMain.cpp's table makes its word known.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/KnownMachines.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-ctl/Presence.h"

namespace talvexctl {

const int kExitUsage = 2;

enum _enFormat { FORMAT_AUTO, FORMAT_JSON, FORMAT_TABLE, FORMAT_TEXT, FORMAT_CSV };

// How long a hunt is valid without --expires, and the longest it may be: a host refuses a
// command whose "exp" is further than its command_max_valid_s after its "ts", a week unless
// its settings say otherwise.
const int64_t kMaxHuntValidMs = 604800000;

struct _stCtlOptions {
    std::string strUrl;            // --mqtt, else TALVEX_MQTT, else mqtt_url of ctl.ini
    std::string strSettingsFile;
    std::string strTo = "all";
    double dWaitSeconds = 10;
    // --expires: a signed command carries an exp this many ms after its ts (a version 2
    // envelope, run by a host until then); 0 when not given: version 1, run within the hosts'
    // command_max_age_s of its ts.
    int64_t nExpiresMs = 0;
    double dConnectTimeout = 5;    // --connect-timeout: how long the broker may take to accept
    std::string strKeyFile;        // --key; empty: operator_key, then ~/.config/talvex/operator.key
    std::string strOperator;       // --operator; empty: operator_name, then the key file's name
    std::string strKnownMachines;  // --known-machines; empty: the default of KnownMachinesPath
    _enFormat enFormat = FORMAT_AUTO;  // --format; AUTO: table at a terminal, json otherwise
    bool bDryRun = false;          // --dry-run: list the targets, send nothing
    bool bWaitOffline = false;     // --wait-offline: wait for named machines that are not online too
    bool bUnsigned = false;        // --unsigned: no key, whatever the defaults name (lab mode)
    std::string strDb;             // --db, else fleetd_db of ctl.ini: the fleet service's database
    hostagent::_stHostSettings settings;  // read from --settings, when given
};

// --format resolved: AUTO becomes table when standard output is a terminal, json otherwise.
_enFormat OutputFormat(const _stCtlOptions& options);

// The user's own talvex-ctl directory, ~/.config/talvex (HOME, else the password entry);
// empty when there is no home.
std::string ConfigDir();

// Runs a subcommand with the options and the arguments after its word; returns the exit
// status.
typedef int (*PfnSubcommand)(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);

struct _stSubcommand {
    const char* pszWord;
    PfnSubcommand pfnRun;
    // main() refuses the word without --mqtt URL, so the run function always has a broker.
    bool bNeedsBroker;
};

// The usage lines, for a subcommand refusing its arguments.
void PrintUsage(FILE* pFile);

enum _enOperatorKey { OPERATOR_NO_KEY, OPERATOR_LOADED, OPERATOR_UNUSABLE };

// The operator's key and name from --key / operator_key and --operator / operator_name.
// OPERATOR_NO_KEY when none is configured (lab mode); OPERATOR_UNUSABLE, reported, when the
// key cannot sign or the name cannot stand in an envelope.
_enOperatorKey LoadOperator(const _stCtlOptions& options, talvexhost::CEd25519Key& key, std::string& strName);

// --known-machines, or ~/.config/talvex/known_machines; empty (reported) without a home.
std::string KnownMachinesPath(const _stCtlOptions& options);

using talvexhost::CKnownMachines;
using talvexhost::MakeParentDirs;

// Waits up to --connect-timeout for the started `client` to be accepted by the broker of
// --mqtt, giving up at the first attempt that fails (refused, a name that does not resolve, a
// failed handshake or login); empty once it is accepted, else "cannot reach the broker at
// URL: REASON". The client's own reports of failed connects are to be off
// (SetReportEarlyFailures) so that this is the one.
std::string BrokerUnreachable(const _stCtlOptions& options, talvexhost::CMqttClient& client);

// Whether a write to standard output failed because its reader went away (EPIPE): whoever
// reads us took what they wanted, and the program ends quietly with 0.
bool OutputClosed();
// Writes `strText` to standard output and flushes it; false when it could not be written,
// OutputClosed() telling whether the reader went away.
bool WriteOut(const std::string& strText);

// The retained messages on `vecTopics` (talvex/+/status among them), read at QoS 0: the
// presence they hold in `presence`, the rest in `vecOther`, read until the broker has been
// quiet a while. `bCount`: the read is to be the whole fleet, and `strDoubt` says why it may
// not be (CountFleet), or that the wait cut it short. Empty once read; else why the broker
// could not be reached or did not confirm the subscriptions.
std::string ReadRetained(const _stCtlOptions& options, const std::string& strClientId,
                         const std::vector<std::string>& vecTopics, bool bCount, CPresence& presence,
                         std::vector<CInbox::_stMessage>& vecOther, std::string& strDoubt);

// After presence was read through `client` with a subscription to kRetainedCountTopic: where
// the broker reports more retained messages than the machines read (and their keys) explain,
// reads the machines' keys at QoS 0, until `deadline`, to learn whose presence did not come.
// Empty when nothing says a machine was missed; else a line for the operator.
std::string CountFleet(talvexhost::CMqttClient& client, CInbox& inbox, CPresence& presence,
                       std::chrono::steady_clock::time_point deadline, std::vector<CInbox::_stMessage>& vecOther);

// check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]: one check to the machines of --to.
int RunCheck(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);
// machines [--json]: every machine's retained presence, one per machine, sorted by id.
int RunMachines(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);
// keygen DIR: a new operator key pair.
int RunKeygen(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);
// trust ID [--key-file FILE] [--yes], trust --all-unpinned [--yes]: pins machines' keys.
int RunTrust(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);
// verify-upload DIR: every received file against its record and the pinned keys.
int RunVerifyUpload(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);

// hunt start|list|status|results|stop ...: hunts through the fleet service, read back from its
// database.
int RunHunt(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);

// When `options` name no broker: reports that `strWord` needs one and returns true.
bool BrokerMissing(const _stCtlOptions& options, const std::string& strWord);

// sign-package KEY ZIP NAME [VERSION]: writes ZIP.sig, the raw Ed25519 signature, by the
// private key in the PEM file KEY, of the line that names the package as the hosts check it
// (module NAME, VERSION, empty when not given, and ZIP's SHA-256). The options are not used.
// 0 once ZIP.sig is written, 1 when it cannot be, 2 on a usage error.
int RunSignPackage(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);

}  // namespace talvexctl
