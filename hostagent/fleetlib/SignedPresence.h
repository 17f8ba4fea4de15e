// A machine's presence on its retained "talvex/<id>/status", signed by the machine key like
// everything else a host publishes, so that a reader can tell what the machine said from what
// anyone who may publish on the topic wrote there:
//   {"state":STATE,"since":MS,"version":"X.Y.Z","fingerprint":"HEX64","labels":["web"],
//    "unsigned_commands":false,"machine":ID,"ts":MS,"key":BASE64,"sig":BASE64}
//   signed bytes: "talvex-presence-v1" LF machine LF ts LF state LF since LF version LF
//                 labels joined with "," LF unsigned_commands LF key
// A member that is absent (since, version, labels, unsigned_commands) stands as an empty
// line; unsigned_commands is "true" or "false". "key" is the machine's public key (its raw 32
// bytes in base64), so that a host can tell another machine's signature under its own id;
// "fingerprint" is that key's SHA-256. ts is when it was signed: the signature says who said
// it and when, not that it still holds, since a signed presence can be published again by
// anyone who saw it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

struct _stPresenceRecord {
    std::string strMachine;
    int64_t nTs = 0;
    std::string strState;  // "online", "offline", or what the machine said
    int64_t nSinceMs = -1; // -1: not given
    std::string strVersion;
    std::vector<std::string> vecLabels;
    int nUnsigned = -1;  // whether it runs unsigned commands: 1, 0, or -1 when it does not say
    std::string strFingerprint;  // as the payload says, or of the key that signed it
};

enum _enPresenceSignature {
    PRESENCE_UNSIGNED,         // no "sig": anyone may have written it
    PRESENCE_BAD_SIGNATURE,    // a "sig" that does not hold, or made for another machine
    PRESENCE_SIGNED,           // signed by the key it carries, for the machine of its topic
};

// The payload for `rec`, signed by `key` when it holds a private key (strFingerprint then is
// the key's); unsigned otherwise.
std::string PresencePayload(const _stPresenceRecord& rec, const CEd25519Key& key);

// Reads the payload found on the status topic of `strMachine`; false when it is no JSON
// object with a "state". `signer` gets the key that signed it when it is PRESENCE_SIGNED.
bool ParsePresence(const std::string& strMachine, const std::string& strPayload, _stPresenceRecord& rec,
                   _enPresenceSignature& enSignature, CEd25519Key& signer);

}  // namespace talvexhost
