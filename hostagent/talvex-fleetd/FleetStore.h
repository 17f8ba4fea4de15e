// What the service's threads share: the database behind one lock, the pinned machine keys
// (the known machines file, read again when it changes) and the hunts it relays.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/KnownMachines.h"
#include "hostagent/talvex-fleetd/FleetdSettings.h"

namespace talvexfleetd {

// A hunt as the service relays it: its row, the operator's envelope parsed, and the hash an
// answer names that envelope by.
struct _stHunt {
    _stHuntRow row;
    talvexhost::_stCommandEnvelope env;
    std::string strCmdHash;
};

// Whether `strTo` ("all" or "label:NAME") names a machine with `vecLabels`.
bool Targets(const std::string& strTo, const std::vector<std::string>& vecLabels);

class CFleetStore {
public:
    // Opens (and migrates) the database and reads the known machines; false with the reason.
    bool Open(const _stFleetdSettings& settings, std::string& strWhy);

    // The database, one caller at a time. A failed write is reported once, and its recovery
    // once, whatever thread finds it (NoteWrite).
    bool SavePresence(const _stMachineRow& row, std::string& strWhy);
    bool SaveServiceCurrent(const _stServiceRow& row, std::string& strWhy);
    bool AddHunt(const _stHuntRow& row, bool& bAdded, std::string& strWhy);
    // Stops the hunt in the database and for the relay, at once.
    bool StopHunt(const std::string& strHunt, int64_t nNowMs, std::string& strWhy);
    bool MarkDelivered(const std::string& strHunt, const std::string& strMachine, int64_t nNowMs, std::string& strWhy);
    bool MarkDeliveredMany(const std::string& strHunt, const std::vector<std::string>& vecMachines, int64_t nNowMs,
                           std::string& strWhy);
    // Counts the unverified messages of one batch and stores its answers in one transaction;
    // false when any of it could not be (a count made stays; the answers are all stored or
    // none, and storing them again later stores nothing). The answers move their machines'
    // states in their hunts.
    bool StoreBatch(const std::vector<_stAnswerRow>& vecAnswers, const std::vector<std::string>& vecUnverified,
                    std::string& strWhy);
    void NoteWrite(bool bOk, const std::string& strWhy);

    // The key pinned for `strId`, or null; the file is read again when it changed, looked at
    // at most every 2 s, or at once with `bNow` (for a machine whose message the key read
    // before does not verify: it may have been pinned just now). The pointer stays valid while
    // `pKeep` is held.
    const talvexhost::CEd25519Key* PinnedKey(const std::string& strId,
                                             std::shared_ptr<const talvexhost::CKnownMachines>& pKeep,
                                             bool bNow = false);
    // Whether `fnSigned` holds for the key pinned for `strId`: with the key read before, or,
    // when that fails, with the file read again at once if it changed (pinned just now, or
    // pinned anew). False without a key pinned.
    bool SignedByPinned(const std::string& strId, const std::function<bool(const talvexhost::CEd25519Key&)>& fnSigned);
    // Pins `key` for `strId` in the known machines file, unless a key is pinned already.
    bool PinOnFirstUse(const std::string& strId, const talvexhost::CEd25519Key& key, std::string& strWhy);

    // The hunt an answer with this "re" and "cmd" answers (by nonce and command hash), or
    // null for a direct answer; a nonce the service does not hold yet is looked up in the
    // database, which another service on the same database may have filled.
    // False when the database could not be read: the answer cannot be told from a direct one
    // then, and is to wait at the broker.
    bool HuntOf(const std::string& strRe, const std::string& strCmd, std::shared_ptr<const _stHunt>& pHunt);
    // The hunt of this id (nonce), held or in the database; null when there is none (or, with
    // false, when the database could not be read).
    bool FindHunt(const std::string& strId, std::shared_ptr<const _stHunt>& pHunt);
    // Holds a hunt just accepted.
    std::shared_ptr<const _stHunt> Hold(const _stHuntRow& row, std::string& strWhy);
    // The hunts neither stopped nor expired at `nNowMs`, read again from the database at
    // most once a second (a hunt stopped there is relayed no longer).
    std::vector<std::shared_ptr<const _stHunt>> LiveHunts(int64_t nNowMs);
    // Whether `strMachine` has answered or refused the hunt.
    bool Finished(const std::string& strHunt, const std::string& strMachine);

private:
    void ReloadKnownIfChanged(bool bNow);
    std::shared_ptr<const _stHunt> Parsed(const _stHuntRow& row, std::string& strWhy);
    void LoadFinished(const std::string& strHunt);

    std::mutex m_dbMutex;
    std::unique_ptr<IFleetDb> m_db;
    bool m_bWriteFailing = false;

    std::mutex m_keysMutex;
    std::string m_strKnownPath;
    std::shared_ptr<const talvexhost::CKnownMachines> m_pKnown;
    // What the known machines file was when it was read: a change to any is a new file.
    struct _stStamp {
        dev_t nDev = 0;
        ino_t nIno = 0;
        int64_t nMtimeNs = -1;
        off_t nSize = -1;
        bool operator==(const _stStamp& other) const
        {
            return nDev == other.nDev && nIno == other.nIno && nMtimeNs == other.nMtimeNs && nSize == other.nSize;
        }
    };
    static _stStamp StampOf(const std::string& strPath);
    _stStamp m_knownStamp;
    std::chrono::steady_clock::time_point m_nextKnownCheck;

    std::mutex m_huntsMutex;
    std::map<std::string, std::shared_ptr<const _stHunt>> m_mapHunts;
    std::map<std::string, std::set<std::string>> m_mapFinished;  // loaded per hunt on first use
    std::vector<std::shared_ptr<const _stHunt>> m_vecLive;
    std::chrono::steady_clock::time_point m_nextLiveRead;
};

}  // namespace talvexfleetd
