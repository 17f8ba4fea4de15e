// What the machines say of themselves on their retained talvex/ID/status: whether they are
// online, since when, their version and their key's fingerprint. It is advisory, since anyone
// who can publish there can say anything: it decides which machines a run to all waits for
// and names, never which answers are printed.
//
// Also the inbox that the broker's network thread fills: it only queues, so that printing to
// a slow pipe or verifying signatures never holds back reading from the broker, whose queue
// for us overflows (and drops) when we fall behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostagent/fleetlib/SignedPresence.h"

namespace talvexctl {

// What a machine's presence says, and whether the machine said it: signed by the key it
// carries (`strKey`, base64), for this machine. Whether that key is the one pinned for the
// machine is for the reader to ask.
struct _stPresence : talvexhost::_stPresenceRecord {
    talvexhost::_enPresenceSignature enSignature = talvexhost::PRESENCE_UNSIGNED;
    std::string strKey;
};

// Where the broker offers it, the count of retained messages it reports.
extern const char* const kRetainedCountTopic;

class CPresence {
public:
    // A message on "talvex/ID/status": recorded (an empty one, a retained message cleared,
    // forgets the machine); one on "talvex/ID/key" counted (CountKeys), the broker's count of
    // retained messages kept. False for any other topic; a payload that says nothing readable,
    // or a topic level that is no machine id, is skipped.
    bool OnStatus(const std::string& strTopic, const std::string& strPayload);
    // A machine's presence as another source (the fleet service's database) gives it.
    void Record(const std::string& strId, const _stPresence& presence) { m_mapMachines[strId] = presence; }
    const std::map<std::string, _stPresence>& Machines() const { return m_mapMachines; }
    std::set<std::string> Online() const;
    // The machine's presence; null when it publishes none.
    const _stPresence* Find(const std::string& strId) const;
    // Whether the broker reports more retained messages than every machine's presence and key,
    // with room for the broker's own: then they are to be counted, as some presence may not
    // have come.
    bool KeysToCount() const;
    // From here on the machines' keys are counted, not handed on.
    void CountKeys() { m_bCountKeys = true; }
    // Empty when nothing says the read missed a machine; else what does, for a line to the
    // operator: machines whose key the broker keeps, yet whose presence did not come.
    std::string Shortfall() const;

private:
    std::map<std::string, _stPresence> m_mapMachines;
    long long m_nBrokerRetained = -1;  // -1: the broker reports none
    bool m_bCountKeys = false;
    std::set<std::string> m_setKeys;  // the machines whose key came
};

// Messages from the network thread, for the thread that handles them.
class CInbox {
public:
    struct _stMessage {
        std::string strTopic;
        std::string strPayload;
    };

    void Push(const std::string& strTopic, const std::string& strPayload);
    // Moves what arrived into `vecOut`, waiting until something did or `deadline` passed.
    void Take(std::vector<_stMessage>& vecOut, std::chrono::steady_clock::time_point deadline);
    // Wakes a Take() up without a message.
    void Wake();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<_stMessage> m_vecQueued;
    bool m_bWoken = false;
};

// How long presence may stay silent after the subscription was confirmed before every
// retained status is taken to have arrived: the broker sends them at once, one after another.
const int kPresenceQuietMs = 300;

// Feeds `presence` from `inbox` until it has been quiet for kPresenceQuietMs, `deadline` or a
// stop signal, or, when `setAwaited` is not empty, until each of those machines was heard of;
// messages on other topics are left in `vecOther`, in order. False when `deadline` or a stop
// signal ended it while presence was still coming: the read was cut short.
bool GatherPresence(CInbox& inbox, CPresence& presence, std::chrono::steady_clock::time_point deadline,
                    std::vector<CInbox::_stMessage>& vecOther,
                    const std::set<std::string>& setAwaited = std::set<std::string>());

}  // namespace talvexctl
