// The fleet service's database: what talvex-fleetd learns from the broker and what
// `talvex-ctl hunt` and `talvex-ctl machines --db` read back. One interface, one schema and
// versioned migrations over two engines: SQLite (one file, WAL) by default and PostgreSQL
// when the location is a "postgresql://" URL.
//
// Every write is one transaction: a failure (a read-only file, a full disk, a server gone)
// returns false with the reason and leaves nothing half stored, so the caller can keep the
// message it came from (the broker keeps it unacknowledged) and try again later. Writes are
// idempotent: storing what is stored already is a success that stores nothing, which is what
// lets two services share one PostgreSQL and a restarted service see its broker's messages
// again.
//
// No method throws; strings are UTF-8; times are milliseconds since 1970, UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Envelope.h"

namespace talvexfleetd {

// A machine as its presence and pinned key describe it.
struct _stMachineRow {
    std::string strId;
    bool bOnline = false;             // what its latest presence said
    std::string strVersion;
    std::vector<std::string> vecLabels;
    std::string strFingerprint;       // of the key pinned for it; empty when none is
    int64_t nFirstSeenMs = 0;
    int64_t nLastSeenMs = 0;
    uint64_t nUnverified = 0;         // messages from it that did not verify, never stored
};

// A hunt: one operator-signed command envelope with an expiry, relayed unchanged to every
// machine it targets as they come online. Its id is the envelope's nonce.
struct _stHuntRow {
    std::string strId;
    std::string strEnvelope;          // the operator's JSON, byte for byte
    std::string strOperator;          // the operator's name, as the operators file gives it
    std::string strTo;                // "all" or "label:NAME"
    std::string strType;
    int64_t nCreatedMs = 0;           // the envelope's ts
    int64_t nExpiresMs = 0;           // the envelope's exp
    int64_t nStoppedMs = 0;           // 0 while it is relayed
};

enum _enHuntState { HUNT_WAITING, HUNT_DELIVERED, HUNT_ANSWERED, HUNT_REFUSED };

// A verified answer (or refusal, or UPLOAD announcement) as a machine signed it.
struct _stAnswerRow {
    std::string strMachine;
    std::string strHunt;              // the hunt it answers, by nonce; empty for a direct answer
    std::string strType;
    int64_t nTs = 0;                  // the answer's ts
    std::string strRe;
    std::string strCmd;
    std::string strBody;              // the exact bytes
    std::string strEnvelope;          // the answer's JSON, byte for byte, signature included
    bool bRefusal = false;
    int64_t nStoredMs = 0;
};

// The row of the verified answer `env`, whose JSON is strEnvelope: a refusal when its type is
// T_MSG_CHECK_REFUSED, to the hunt strHunt (empty for a direct answer).
_stAnswerRow AnswerRowOf(const talvexhost::_stAnswerEnvelope& env, const std::string& strEnvelope,
                         const std::string& strHunt, int64_t nStoredMs);

// One machine's state in one hunt.
struct _stHuntMachineRow {
    std::string strMachine;
    _enHuntState enState = HUNT_WAITING;
    int64_t nDeliveredMs = 0;         // latest relay; 0 when never
    int64_t nAnsweredMs = 0;          // when the answer or refusal was stored; 0 when none
};

struct _stHuntCounts {
    uint64_t nTargeted = 0;           // known machines the hunt's "to" names
    uint64_t nOnline = 0;             // of them, online now
    uint64_t nDelivered = 0;          // relayed, not yet answered or refused
    uint64_t nAnswered = 0;
    uint64_t nRefused = 0;
    uint64_t nWaiting = 0;            // targeted and never relayed
};

// A service's word on how current the fleet above is: at nCurrentMs it had stored every
// presence the broker had handed it until then (see talvex-fleetd's heartbeat). By the
// service's clock.
struct _stServiceRow {
    std::string strId;                // its broker client id
    int64_t nCurrentMs = 0;
};

class IFleetDb {
public:
    virtual ~IFleetDb() = default;

    // The fleet.
    virtual bool SavePresence(const _stMachineRow& row, std::string& strWhy) = 0;
    virtual bool CountUnverified(const std::string& strMachine, std::string& strWhy) = 0;
    virtual bool Machines(std::vector<_stMachineRow>& vecRows, std::string& strWhy) = 0;
    // A time earlier than the one stored for the service changes nothing.
    virtual bool SaveServiceCurrent(const _stServiceRow& row, std::string& strWhy) = 0;
    virtual bool Services(std::vector<_stServiceRow>& vecRows, std::string& strWhy) = 0;

    // Hunts. AddHunt of a hunt stored already succeeds with bAdded false.
    virtual bool AddHunt(const _stHuntRow& row, bool& bAdded, std::string& strWhy) = 0;
    virtual bool StopHunt(const std::string& strHunt, int64_t nNowMs, std::string& strWhy) = 0;
    virtual bool Hunts(std::vector<_stHuntRow>& vecRows, std::string& strWhy) = 0;
    virtual bool FindHunt(const std::string& strHunt, _stHuntRow& row, bool& bFound, std::string& strWhy) = 0;
    // Hunts neither stopped nor expired at nNowMs.
    virtual bool LiveHunts(int64_t nNowMs, std::vector<_stHuntRow>& vecRows, std::string& strWhy) = 0;
    virtual bool MarkDelivered(const std::string& strHunt, const std::string& strMachine, int64_t nNowMs,
                               std::string& strWhy) = 0;
    // MarkDelivered for many machines of one hunt in one transaction: all recorded, or none
    // and false (an unknown hunt among them).
    virtual bool MarkDeliveredMany(const std::string& strHunt, const std::vector<std::string>& vecMachines,
                                   int64_t nNowMs, std::string& strWhy) = 0;
    virtual bool HuntMachines(const std::string& strHunt, std::vector<_stHuntMachineRow>& vecRows,
                              std::string& strWhy) = 0;
    virtual bool HuntStatus(const std::string& strHunt, _stHuntCounts& counts, std::string& strWhy) = 0;

    // Answers. One already stored (the same machine and signature) succeeds with bAdded
    // false. An answer to a hunt moves that machine's state in the hunt to answered or
    // refused in the same transaction.
    virtual bool StoreAnswer(const _stAnswerRow& row, bool& bAdded, std::string& strWhy) = 0;
    // StoreAnswer for many in one transaction (so at one commit's cost): all stored, each
    // vecAdded[i] saying whether row i was new, or none and false.
    virtual bool StoreAnswers(const std::vector<_stAnswerRow>& vecRows, std::vector<bool>& vecAdded,
                              std::string& strWhy) = 0;
    // A hunt's answers and refusals; a direct answer has an empty strHunt and is read by
    // AnswersOf("").
    virtual bool AnswersOf(const std::string& strHunt, std::vector<_stAnswerRow>& vecRows, std::string& strWhy) = 0;
};

// Opens the database at strLocation: a file path (SQLite) or a "postgresql://" URL (the
// password, when the server wants one, comes from strPassword: a URL that holds one is
// refused; TLS settings go in the URL's query as libpq reads them, e.g. sslmode=verify-full).
// bReadOnly opens read-only and never migrates (a schema older or newer than this program's is
// refused with what to do); otherwise the schema is created or migrated to this version first,
// in one transaction, and a database of a newer program is refused. A SQLite file is created
// mode 0600 (an existing one readable by others is made so) in a directory made 0700 when
// missing; every directory on the path, and the file, must be owned by root or the caller and
// writable by nobody else. A SQLite reader needs to read the file and its -wal and to open its
// -shm: with those modes, root or the service's own user.
bool OpenFleetDb(const std::string& strLocation, const std::string& strPassword, bool bReadOnly,
                 std::unique_ptr<IFleetDb>& db, std::string& strWhy);

}  // namespace talvexfleetd
