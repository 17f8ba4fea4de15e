// The host's side of fleet trust, between the broker and the module: every incoming payload
// passes the gate (FleetGate.h) before the module sees it, every message the host publishes
// is signed with the machine key (Envelope.h), and each command received leaves a line in the
// audit trail. The state directory holds the machine key, the store of handled commands and
// the audit trail.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/fleet/AuditLog.h"
#include "hostagent/talvex-host/fleet/FleetGate.h"
#include "hostagent/fleetlib/FleetPolicy.h"
#include "hostagent/talvex-host/fleet/HandledStore.h"

namespace talvexhost {

struct _stTrustSettings {
    std::string strOperators;  // the policy file; empty: no operator
    bool bAllowUnsigned = false;
    int64_t nMaxAgeMs = 300000;
    int64_t nMaxValidMs = 604800000;  // command_max_valid_s
    size_t nMaxLivePerOperator = 20000;
    std::string strStateDir;
    std::string strMachineKey;  // empty: <state_dir>/machine.key
    std::string strAuditLog;    // empty: <state_dir>/audit.log
    std::vector<std::string> vecLabels;  // the machine's labels, each a valid machine id
};

// Creates the state directory (mode 0700) when missing, and reads the machine key from
// `strKeyFile` (empty: <state_dir>/machine.key), making a new one there (mode 0600) when
// there is none yet.
bool LoadOrMakeMachineKey(const std::string& strStateDir, const std::string& strKeySetting, CEd25519Key& key,
                          std::string& strWhy);

// Reads the fleet trust settings from the host's; false with the reason for a value that is
// not one (allow_unsigned_commands is "true" or "false", command_max_age_s 1 to 86400,
// command_max_valid_s 1 to 31536000, each label written like a machine id).
bool TrustSettingsFrom(const hostagent::_stHostSettings& host, _stTrustSettings& settings, std::string& strWhy);

// How the trust layer reaches the transport, all called on the thread that calls Handle().
struct _stTrustIo {
    // Hands a message to the module; false when it has no handler for the type.
    std::function<bool(const std::string& strType, const std::string& strBody)> fnDeliver;
    // Publishes a payload on this machine's out topic of the type.
    std::function<void(const std::string& strType, const std::string& strPayload)> fnPublish;
    // Whether an unsigned payload of `strType` repeats one handled just before, on either of
    // the machine's topics: the broker's redelivery, or an operator sending it again.
    std::function<bool(const std::string& strType, const std::string& strPayload)> fnIsRedelivery;
};

// Threads: Outgoing() may be called from any thread, for the module answers from its own;
// everything else only on the delivery context (the thread that calls Handle()), which thus
// alone reaches the handled store and the audit trail.
class CHostTrust {
public:
    // `fnClock` gives Unix milliseconds; tests move it instead of waiting.
    explicit CHostTrust(std::function<int64_t()> fnClock = UnixMillis) : m_fnClock(std::move(fnClock)) {}

    // Refuses (false, with the reason) a setup without operators unless unsigned commands
    // are allowed, and any part of the state that cannot be read or made.
    bool Start(const _stTrustSettings& settings, const std::string& strMachine, _stTrustIo io, std::string& strWhy);
    const CEd25519Key& MachineKey() const { return m_machineKey; }
    // What the presence tells of this host: its labels, and whether it runs unsigned commands.
    const std::vector<std::string>& Labels() const { return m_vecLabels; }
    bool AllowsUnsigned() const { return m_bAllowUnsigned; }

    // Handles a payload from "talvex/<strTopicTo>/in/<strTopicType>": delivers it when it
    // passes, or publishes the refusal or the earlier answer.
    void Handle(const std::string& strTopicTo, const std::string& strTopicType, const std::string& strPayload);
    // A payload from that topic that was being handled when the host last ended: refused as
    // interrupted, signed (or in the lab, as a bare body), unless it was answered or let go
    // since; it is never run again. At the start, before what came after it.
    void AnswerInterrupted(const std::string& strTopicTo, const std::string& strTopicType,
                           const std::string& strPayload);
    // The payload for a message the host publishes: signed, and on the thread handling a
    // signed command an answer to it ("re" is its nonce), kept for a repeat of the command.
    // The answers to an unsigned command are its bare bodies, as the lab mode's clients read
    // them; empty when the message cannot be signed.
    std::string Outgoing(const std::string& strType, const std::string& strBody);
    // Logs the counts of dropped and of unsigned messages that are due, at most once a minute
    // per cause (all of them with `bAll`, before the program ends); the milliseconds until the
    // next is due, -1 when none waits.
    int64_t ReportCounts(bool bAll = false);
    // Opens the audit trail again, after a rotation.
    void ReopenAudit();
    // For a process about to end while a command runs ("stop", "uninstall"): keeps what it
    // answered so far and writes its audit line, which would otherwise be lost. On the thread
    // that runs the command, the delivery context, as the module's commands run there.
    void FinishBeforeExit();

private:
    struct _stRunning {
        _stAuditRecord record;
        std::string strCmd;  // the hash its answers name it by
        std::chrono::steady_clock::time_point start;
        std::vector<CHandledStore::_stSent> vecSent;
    };
    void HandleUnsigned(_stGateResult& result, const std::string& strPayload);
    void Run(const _stGateResult& result);
    // Stores the answer of the running command and writes its audit line; under m_mutex.
    void FinishRunning();
    // Publishes the signed refusal and writes its audit line; the payload, empty when it could
    // not be signed.
    std::string Refuse(const _stGateResult& result, const std::string& strReason);
    // Refuses a command the host ended in the middle of, and keeps the refusal as its answer,
    // so that the command sent again gets that refusal again and a later start none.
    void RefuseInterrupted(const _stGateResult& result);
    // Whether the state directory has room for a command; counts the drop when not.
    bool HasRoom();
    // Whether (operator, nonce) may be refused or answered again now; counts it when not.
    bool Loud(const std::string& strOp, const std::string& strNonce, int64_t nNowMs);
    void Audit(_stAuditRecord& record);

    std::function<int64_t()> m_fnClock;
    std::string m_strMachine;
    bool m_bAllowUnsigned = false;
    std::vector<std::string> m_vecLabels;
    _stTrustIo m_io;
    CEd25519Key m_machineKey;
    std::unique_ptr<CFleetPolicy> m_pPolicy;
    CHandledStore m_store;
    std::unique_ptr<CFleetGate> m_pGate;
    CAuditLog m_audit;
    CCauseCounter m_dropped;
    std::string m_strStateDir;
    std::unordered_map<std::string, int64_t> m_mapLoud;   // operator LF nonce -> last refused or answered
    std::deque<std::pair<int64_t, std::string>> m_queLoud;  // the same, oldest first
    CCauseCounter m_unsigned;
    std::mutex m_mutex;  // guards the running command, which the module's threads may answer
    std::thread::id m_handlingThread;
    std::unique_ptr<_stRunning> m_pRunning;
};

}  // namespace talvexhost
