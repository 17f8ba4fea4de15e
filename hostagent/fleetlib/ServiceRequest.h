// What operators and the fleet service say to each other on the broker (docs/fleetd.md): a
// hunt is the operator's command envelope itself, sent on kHuntsTopic; a stop request is signed
// by an operator over a layout of its own purpose, so that it can never pass for a command; and
// the service says what became of each, unsigned.
#pragma once

#include <cstdint>
#include <string>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

extern const char* const kHuntsTopic;  // "talvex/fleetd/hunts"
extern const char* const kHuntStopTopic;  // "talvex/fleetd/stop"
// "talvex/fleetd/hunts/HUNT": the service's state of the hunt, retained.
std::string HuntStateTopic(const std::string& strHunt);
// "talvex/fleetd/stop/NONCE": the service's reply to the stop request with that nonce.
std::string HuntStopReplyTopic(const std::string& strNonce);

// {"v": 1, "op": NAME, "hunt": NONCE, "ts": MS, "nonce": NONCE, "sig": BASE64}
//   signed bytes: "talvex-hunt-stop-v1" LF op LF hunt LF ts LF nonce
struct _stHuntStop {
    std::string strOp;
    std::string strHunt;   // the hunt's id: its envelope's nonce
    int64_t nTs = 0;
    std::string strNonce;  // the request's own
    std::string strSig;    // the raw 64 bytes
};

std::string HuntStopSignedBytes(const _stHuntStop& stop);
// Checks the fields, fills strSig with `key` and writes the payload in `strJson`; false with
// the reason when a field breaks the rules (op a plain name, hunt and nonce 32 lowercase hex
// digits, ts not negative) or the key cannot sign.
bool SignHuntStop(const CEd25519Key& key, _stHuntStop& stop, std::string& strJson, std::string& strWhy);
// Reads a payload from the broker; false with the reason when it is no such request. The
// signature is VerifyHuntStop's to check.
bool ParseHuntStop(const std::string& strPayload, _stHuntStop& stop, std::string& strWhy);
bool VerifyHuntStop(const CEd25519Key& key, const _stHuntStop& stop);

// What the service says of a hunt, retained on HuntStateTopic(hunt) so that whoever looks later
// sees it too, and of a stop request on HuntStopReplyTopic(its nonce):
//   {"hunt": NONCE, "state": "accepted" | "stopped", "operator": NAME, "ts": MS}
//   {"hunt": NONCE, "state": "refused", "reason": TEXT, "ts": MS}
struct _stHuntState {
    std::string strHunt;
    std::string strState;
    std::string strText;  // the operator (who handed it in, or stopped it), or why it was refused
    int64_t nTs = 0;
};

std::string HuntStateJson(const _stHuntState& state);
// False with the reason when the payload is no such object (a state other than the three
// included).
bool ParseHuntState(const std::string& strPayload, _stHuntState& state, std::string& strWhy);

}  // namespace talvexhost
