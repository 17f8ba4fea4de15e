// A host's presence on "talvex/<id>/status", kept by the broker (retained, QoS 1) for
// controllers to learn which machines are up:
//   on each connect  {"state":"online","since":MS,"version":"X.Y.Z","fingerprint":"HEX64"}
//   on a clean stop  {"state":"offline","since":MS}
//   as the last will {"state":"offline"}, which the broker sends when the connection ends
//                    without a DISCONNECT (a crash, a kill, a network gone)
// MS is the wall clock in milliseconds since 1970; fingerprint that of the machine key, absent
// when there is none. Anyone the broker lets publish there can forge it: it is a hint of who
// to wait for, never a proof of who answered.
//
// The watch below spots another host under the same machine id: the broker ends a session when
// a second client logs in under its client id, so two such hosts take the connection from each
// other in turn, each connection ending soon after it was made.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace talvexhost {

std::string PresenceTopic(const std::string& strMachineId);
std::string OnlinePresence(int64_t nSinceMs, const std::string& strVersion, const std::string& strFingerprint);
std::string OfflinePresence(int64_t nSinceMs);
// The last will: the broker cannot know when the host went.
extern const char* const kPresenceWill;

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
