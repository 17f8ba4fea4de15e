// What operators and the fleet service say to each other on the broker (docs/fleetd.md): a
// hunt is the operator's command envelope itself, sent on HuntsTopic; a stop request is signed
// by an operator over a layout of its own purpose, so that it can never pass for a command; and
// the service replies to each on the reply topic of its nonce, unsigned.
#pragma once

#include <cstdint>
#include <string>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

extern const char* const kHuntsTopic;  // "talvex/fleetd/hunts"
extern const char* const kHuntStopTopic;  // "talvex/fleetd/stop"
// "talvex/fleetd/replies/NONCE": the service's reply to the request with that nonce.
std::string ServiceReplyTopic(const std::string& strNonce);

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

// {"re": NONCE, "accepted": true} or {"re": NONCE, "accepted": false, "reason": TEXT}
struct _stServiceReply {
    std::string strRe;
    bool bAccepted = false;
    std::string strReason;  // with a refusal only
};

std::string ServiceReplyJson(const _stServiceReply& reply);
bool ParseServiceReply(const std::string& strPayload, _stServiceReply& reply, std::string& strWhy);

}  // namespace talvexhost
