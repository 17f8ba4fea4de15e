// A host's presence on "talvex/<id>/status", kept by the broker (retained, QoS 1) for
// controllers to learn which machines are up, and signed by the machine key (SignedPresence.h):
//   on each connect  {"state":"online","since":MS,"version":"X.Y.Z","fingerprint":"HEX64",
//                     "labels":["web","eu"],"unsigned_commands":false,...}
//   on a clean stop  {"state":"offline","since":MS,...}
//   as the last will {"state":"offline",...}, which the broker sends when the connection ends
//                    without a DISCONNECT (a crash, a kill, a network gone); it is fixed when
//                    the connection is made, so it is signed then, its ts that time, and says
//                    no since: the broker cannot know when the host went
// MS is the wall clock in milliseconds since 1970; labels those of the labels setting;
// unsigned_commands whether it runs unsigned commands (allow_unsigned_commands), so that a
// controller that sends one can tell why a host that takes signed ones only keeps silent. The
// signature tells the machine's word from a forgery, yet a signed presence can be published
// again by anyone who saw it: it is a hint of who to wait for, never a proof of who answered.
//
// The watches below spot another host under the same machine id: the broker ends a session when
// a second client logs in under its client id, so two such hosts take the connection from each
// other in turn, each connection ending soon after it was made; and each finds, on its own
// status topic, a presence the other signed with its own key.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

std::string PresenceTopic(const std::string& strMachineId);
// `vecLabels`: each written like a machine id. Signed by `key`.
std::string OnlinePresence(const std::string& strMachineId, int64_t nSinceMs, const std::string& strVersion,
                           const CEd25519Key& key, const std::vector<std::string>& vecLabels, bool bUnsignedCommands);
std::string OfflinePresence(const std::string& strMachineId, int64_t nSinceMs, const CEd25519Key& key);
// The last will, signed at `nNowMs`, when the connection is made.
std::string WillPresence(const std::string& strMachineId, int64_t nNowMs, const CEd25519Key& key);

// Whether a report that may come again and again is due: at most one a minute.
class CReportLimit {
public:
    // True, and counted as said, when the last one is a minute before `nNowMs` (a monotonic
    // clock's milliseconds) or there was none.
    bool Due(int64_t nNowMs);

private:
    bool m_bReported = false;
    int64_t m_nReportedMs = 0;
};

// Presence on this machine's own status topic, from the network thread.
class CIdClashWatch {
public:
    // True when `strPayload` is a presence for `strMachineId` validly signed by a key that is
    // not `own`, and the last one reported is at least a minute before `nNowMs` (a monotonic
    // clock's milliseconds): the caller says so then, naming `strOtherFingerprint`.
    bool OnPresence(const std::string& strMachineId, const std::string& strPayload, const CEd25519Key& own,
                    int64_t nNowMs, std::string& strOtherFingerprint);

private:
    CReportLimit m_limit;
};

class CTakeoverWatch {
public:
    // A connection made at `nUpMs` was lost at `nNowMs` (a monotonic clock's milliseconds).
    // True when this loss makes the pattern of a taken-over id and the last report of it is
    // long enough ago: the caller says so then.
    bool OnLost(int64_t nUpMs, int64_t nNowMs);
    // The losses that make the pattern, as "3 times in 60 s", for the report.
    std::string Pattern() const;

private:
    std::deque<int64_t> m_queShortLosses;  // when each recent short-lived connection was lost
    bool m_bReported = false;
    int64_t m_nReportedMs = 0;
};

}  // namespace talvexhost
