// The signed envelopes of the fleet channel. The broker is a relay nobody has to trust: every
// command carries its operator's signature and every message a host publishes carries the
// machine's, each over a fixed byte layout that starts with its purpose, so that one kind of
// signature is never accepted as another and any client can be written from this description.
//
// Command, the payload on "talvex/<to>/in/<type>":
//   {"v": 1, "op": NAME, "to": ID or "all", "type": TYPE, "ts": UNIX_MILLISECONDS,
//    "nonce": 32 lowercase hex digits, "body": TEXT, "sig": BASE64}
//   signed bytes: "talvex-command-v1" LF op LF to LF type LF ts LF nonce LF body
// Answer, every payload a host publishes on "talvex/<machine>/out/<type>":
//   {"v": 2, "machine": ID, "type": TYPE, "ts": UNIX_MILLISECONDS, "re": NONCE, "cmd": HASH,
//    "body": TEXT, "sig": BASE64}
//   signed bytes: "talvex-answer-v2" LF machine LF type LF ts LF re LF cmd LF body
//   "re" is the nonce of the command being answered and "cmd" the SHA-256 of its signed bytes
//   (64 lowercase hex digits): a nonce alone names no command, since another operator may sign
//   one of its own under it. Both are empty for what answers no signed command.
// Upload record, the JSON beside an uploaded file as "<name>.sig":
//   {"machine": ID, "name": NAME, "size": BYTES, "sha256": 64 lowercase hex digits,
//    "ts": UNIX_MILLISECONDS, "sig": BASE64}
//   signed bytes: "talvex-upload-v1" LF machine LF name LF size LF sha256 LF ts
//
// ts is written in decimal without sign or leading zeros. "body" ("name" in the upload record)
// is "body_b64" (the bytes in base64) when the bytes are not UTF-8; the signature is over the
// bytes either way. op, to, type and machine are non-empty UTF-8 without LF, NUL, "/", "+" or "#";
// an upload's name is not empty and holds no LF, NUL or "/".
// "sig" is the 64-byte Ed25519 signature in standard base64.
#pragma once

#include <cstdint>
#include <string>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

struct _stCommandEnvelope {
    std::string strOp;
    std::string strTo;
    std::string strType;
    int64_t nTs = 0;
    std::string strNonce;
    std::string strBody;  // the exact bytes
    std::string strSig;   // the raw 64 bytes
};

struct _stAnswerEnvelope {
    std::string strMachine;
    std::string strType;
    int64_t nTs = 0;
    std::string strRe;
    std::string strCmd;
    std::string strBody;
    std::string strSig;
};

struct _stUploadRecord {
    std::string strMachine;
    std::string strName;
    uint64_t nSize = 0;
    std::string strSha256;
    int64_t nTs = 0;
    std::string strSig;
};

// Whether the text may be an op, to, type or machine field (and so a topic level).
bool IsEnvelopeName(const std::string& strText);
// Whether the text is 32 lowercase hex digits.
bool IsNonce(const std::string& strText);
// A fresh random nonce.
std::string NewNonce();
// The wall clock in milliseconds since 1970.
int64_t UnixMillis();

// The size and SHA-256 (64 lowercase hex digits) of the file at `strPath`, read in pieces;
// false with the reason when it cannot be read.
bool HashFile(const std::string& strPath, uint64_t& nSize, std::string& strSha256, std::string& strWhy);

// The exact bytes each signature covers.
std::string CommandSignedBytes(const _stCommandEnvelope& env);
// What an answer's "cmd" names the command by: the SHA-256 of its signed bytes in hex.
std::string CommandHash(const _stCommandEnvelope& env);
std::string AnswerSignedBytes(const _stAnswerEnvelope& env);
std::string UploadSignedBytes(const _stUploadRecord& rec);

// Sign*: checks the fields, fills strSig with `key` (a private key) and writes the JSON
// payload in `strJson`; false with the reason when a field breaks the rules above or the key
// cannot sign.
bool SignCommand(const CEd25519Key& key, _stCommandEnvelope& env, std::string& strJson, std::string& strWhy);
bool SignAnswer(const CEd25519Key& key, _stAnswerEnvelope& env, std::string& strJson, std::string& strWhy);
bool SignUploadRecord(const CEd25519Key& key, _stUploadRecord& rec, std::string& strJson, std::string& strWhy);
// The uploader's whole step: the record of the file at `strPath`, to be sent as
// "<strName>.sig", its size and SHA-256 read from the file and ts from the clock.
bool SignUploadFile(const CEd25519Key& key, const std::string& strMachine, const std::string& strName,
                    const std::string& strPath, std::string& strJson, std::string& strWhy);

// Parse*: reads a payload from the broker (or a file); false with the reason when it is not
// JSON (parsed without recursion, whatever its nesting), "v" is not 1 (commands) or 2 (answers),
// a member is missing or of the wrong kind, a field breaks the rules above, or "sig" is not
// 64 bytes of base64. Nothing about the signature is checked: that is Verify*.
bool ParseCommand(const std::string& strPayload, _stCommandEnvelope& env, std::string& strWhy);
bool ParseAnswer(const std::string& strPayload, _stAnswerEnvelope& env, std::string& strWhy);
bool ParseUploadRecord(const std::string& strJson, _stUploadRecord& rec, std::string& strWhy);

// Verify*: whether strSig is `key`'s signature over the signed bytes.
bool VerifyCommand(const CEd25519Key& key, const _stCommandEnvelope& env);
bool VerifyAnswer(const CEd25519Key& key, const _stAnswerEnvelope& env);
bool VerifyUploadRecord(const CEd25519Key& key, const _stUploadRecord& rec);

}  // namespace talvexhost
