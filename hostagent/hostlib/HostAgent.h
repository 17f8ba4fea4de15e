// The stand-in host agent's own interface: what the host program and the tests use to set
// the host up, deliver messages to a loaded module and see what it sends. Modules never
// include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace hostagent {

// The host's settings. Defaults are those listed by `talvex-host --help`.
struct _stHostSettings {
    std::string strAppDir;          // empty: the directory of the running program
    std::string strClientVersion = "1.0.0";
    std::string strIdentityIp = "127.0.0.1";
    std::string strMachineUuid = "00000000-0000-0000-0000-000000000000";
    std::string strUpdateName;      // empty: no update process name configured
    std::string strDownloadBaseUrl = "http://127.0.0.1:8080/";  // ends in "/"
    std::string strUpdateServerHost = "127.0.0.1:8080";
    std::string strPackagePublicKey;  // PEM Ed25519 public key file; empty: nothing verifies
    std::string strMaxDownloadMb = "1024";  // cap of every download, in MiB (a whole number, 1 or more)
    std::list<std::string> listHttpSrvDomains;
    bool bHttpSrvDomainsValid = true;
    bool bSelfGuardRemoveOk = true;
    std::string strLogFile;         // empty: standard error
    std::string strOutboxDir;       // where uploads are stored; empty: uploads fail
    std::string strExistMaxDigestMb = "1024";  // "exist" digests files up to this many MiB
    // The fleet transport's broker account and TLS files, and where it sends uploads. The
    // password never leaves this struct except towards the broker.
    std::string strMqttUsername;    // empty: no login
    std::string strMqttPassword;
    std::string strMqttCaFile;      // empty with mqtts: the system's CAs
    std::string strMqttCertFile;    // client certificate and key, both or neither
    std::string strMqttKeyFile;
    std::string strUploadUrl;       // empty: uploads stay in the outbox
    // An https upload_url's client certificate and key (both or neither) and the CAs the
    // server's certificate must chain to (empty: the system's).
    std::string strUploadCertFile;
    std::string strUploadKeyFile;
    std::string strUploadCaFile;
    // Fleet trust: the operators' policy, whether unsigned commands may run (a lab), how old a
    // command may be, and where the machine key, the handled commands and the audit trail are.
    std::string strOperators;       // empty: no operator
    std::string strAllowUnsignedCommands = "false";
    std::string strCommandMaxAgeS = "300";
    // How long after its ts a command with an expiry (a version 2 envelope) may be valid.
    std::string strCommandMaxValidS = "604800";
    // Live (within the window) handled commands one operator may have; past it, refused.
    unsigned long nMaxLiveCommandsPerOperator = 20000;
    std::string strStateDir;        // empty: /var/lib/talvex, or SANDBOX/state for a sandbox
    std::string strMachineKey;      // empty: <state_dir>/machine.key
    std::string strLockDir = "/run/talvex";  // where the client id's lock is taken
    std::string strAuditLog;        // empty: <state_dir>/audit.log
    std::string strLabels;          // the machine's labels, separated by commas; empty: none
    // talvex-ctl's operator key (PEM, private) and name; the host ignores them.
    std::string strOperatorKey;     // empty: commands go unsigned (lab mode)
    std::string strOperatorName;    // empty: the key file's name without ".key"
    // Bounds on what the broker can make the host hold: one payload, and the messages that
    // wait for the delivery context (beyond either, the host stops reading from the broker).
    unsigned long nMqttMaxPayloadKb = 1024;
    unsigned long nMqttMaxQueuedMessages = 1000;
    unsigned long nMqttMaxQueuedMb = 64;
    // Seconds of silence after which the fleet connection's two ends check on each other.
    unsigned long nMqttKeepaliveS = 30;
    // Seconds the fleet form lets the running command finish after a stop signal.
    unsigned long nStopGraceS = 30;
    // PUTs of one upload before it is set aside in <outbox>/failed/.
    unsigned long nUploadMaxAttempts = 20;
    // Bounds on what a message can make the host write or answer: the bytes a "downfile"
    // archive may unpack to, the entries any archive (a package too) may hold, and the KiB
    // of a "view dir" answer.
    unsigned long nMaxUnpackMb = 1024;
    unsigned long nMaxUnpackEntries = 100000;
    unsigned long nViewMaxKb = 1024;
};

// The live settings; change them before the module starts, or under your own care.
_stHostSettings& Settings();

// A setting that is a count: decimal digits only, at most 19 of them.
bool ParseWholeNumber(const std::string& strText, unsigned long long& nValue);

// strMaxDownloadMb in bytes, or 0 when it is not a whole number of 1 or more.
unsigned long long MaxDownloadBytes(const _stHostSettings& settings);

// The line a package's signature covers (CPackageSignature): "talvex-package-v1 NAME VERSION
// SHA256" LF; empty for a name that cannot be signed (empty, or holding a space or line feed,
// which would let one line stand for two names).
std::string PackageSignedLine(const std::string& strName, const std::string& strVersion,
                              const std::string& strSha256Hex);
// The line the uninstall script's signature covers: "talvex-uninstall-v1 SHA256" LF.
std::string UninstallSignedLine(const std::string& strSha256Hex);
// The SHA-256 of the regular file open at `fd` (from offset 0) in lowercase hex; empty, with
// `strWhy` set, when it cannot be read.
std::string FileSha256Hex(int fd, std::string& strWhy);

// Loads the key of the package_public_key setting (a PEM Ed25519 public key, opened as a
// trusted path and read once) for every later signature check: the host program calls it at
// start and stops when it fails, so that the key checked then is the one used, whatever
// happens to the file afterwards. True, loading nothing, when the setting is empty; false
// with `strWhy` when the file is refused or holds no such key. A check finding the setting
// naming another file than the one loaded (an embedding that changed its settings) loads
// that file the same way at that use.
bool LoadPackageKey(std::string& strWhy);

// Opens the log file named in the settings (standard error when empty), after writing out
// what was logged so far to the old destination.
bool ReopenLog();
// Writes out the log lines gathered so far (lines below the failure level are written in
// batches a few milliseconds apart).
void FlushLog();

// One message the module handed to the transmit service.
struct _stOutMsg {
    std::string strType;
    std::string strBody;
    std::string strObject;   // empty unless sent with SendObjMsg
    bool bHasObject = false;
    std::string strTraceId;
    int nPriority = 0;
    int nFlags = 0;
};

// Where outgoing messages go; called on the sending thread, possibly on several at once.
// Null drops them. Returns once no call into the old sink is running any more.
void SetOutgoingSink(std::function<void(const _stOutMsg&)> sink);

// One file or text handed to the upload channel.
struct _stUpload {
    std::string strStoredName;  // name of the copy in the outbox
    std::string strSource;      // the path uploaded, or empty for a text
    uint64_t nSize = 0;
};
// Called after an upload is complete on disk. Null: uploads are only stored.
void SetUploadSink(std::function<void(const _stUpload&)> sink);

// Called by orv::CToolUtil::Terminate just before the process ends, so that the host program
// can finish its own output (null: nothing to finish). Returns once no call into the old one
// is running any more.
void SetTerminateHandler(std::function<void()> fn);

// Delivers one incoming message to the handler registered for `type`, on the calling
// thread; false when no handler is registered. A std::bad_alloc or std::system_error the
// handler lets out is logged as a failure of the delivery, which still returns true.
bool DeliverMessage(const std::string& type, const std::string& body);

// Creates the host's singletons (configuration, domain configuration, self-guard, tick
// clock) when missing, and removes them again.
void CreateHostSingletons();
void DestroyHostSingletons();

// Whether the self-guard is in place: true from the CreateHostSingletons call that created
// it until the module takes it down ahead of an uninstall or the guard object is gone.
bool SelfGuardInPlace();

}  // namespace hostagent
