// The signed envelopes of the fleet channel. The broker is a relay nobody has to trust: every
// command carries its operator's signature and every message a host publishes carries the
// machine's, each over a fixed byte layout that starts with its purpose, so that one kind of
// signature is never accepted as another and any client can be written from this description.
//
// Command, the payload on "talvex/<to>/in/<type>":
//   {"v": 1, "op": NAME, "to": ID or "all", "type": TYPE, "ts": UNIX_MILLISECONDS,
//    "nonce": 32 lowercase hex digits, "body": TEXT, "sig": BASE64}
//   signed bytes: "talvex-command-v1" LF op LF to LF type LF ts LF nonce LF body
// Command with an expiry, on the same topics:
//   {"v": 2, the members of v1, "exp": UNIX_MILLISECONDS, ...}
//   signed bytes: "talvex-command-v2" LF op LF to LF type LF ts LF exp LF nonce LF body
//   A host runs it from ts less its maximum age until exp (a v1 runs within that age of ts,
//   either way), refuses one whose exp lies more than its maximum validity after ts, and
//   keeps its nonce until exp, so that it runs at most once however often and late it comes.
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
// ts and exp are written in decimal without sign or leading zeros. "body" ("name" in the upload record)
// is "body_b64" (the bytes in base64) when the bytes are not UTF-8; the signature is over the
// bytes either way. op, to, type and machine are non-empty UTF-8 without LF, NUL, "/", "+" or "#";
// an upload's name is not empty and holds no LF, NUL or "/".
// "sig" is the 64-byte Ed25519 signature in standard base64.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

struct _stCommandEnvelope {
    int nVersion = 1;  // 1, or 2 with nExp
    std::string strOp;
    std::string strTo;
    std::string strType;
    int64_t nTs = 0;
    int64_t nExp = 0;     // version 2: not run after this (Unix ms); not below nTs
    std::string strNonce;
    std::string strBody;  // the exact bytes
    std::string strSig;   // the raw 64 bytes
};

// What a host holds a command's times to: command_max_age_s and command_max_valid_s.
struct _stCommandTimes {
    int64_t nMaxAgeMs = 300000;
    int64_t nMaxValidMs = 604800000;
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

// The operator's side of a command: `env` made with a fresh nonce and ts from the clock,
// signed by `key`, its payload in `strJson`. `nValidMs` 0 makes a version 1 envelope (run
// within the hosts' command_max_age_s of now); more makes a version 2 with exp that many ms
// after ts (hosts refuse it when that is past their command_max_valid_s). False with the
// reason as SignCommand.
bool MakeCommand(const CEd25519Key& key, const std::string& strOp, const std::string& strTo,
                 const std::string& strType, const std::string& strBody, int64_t nValidMs, _stCommandEnvelope& env,
                 std::string& strJson, std::string& strWhy);

// Parse*: reads a payload from the broker (or a file); false with the reason when it is not
// JSON (parsed without recursion, whatever its nesting), "v" is not 1 or 2 (commands; "exp"
// in 2 only, and not below ts) or not 2 (answers),
// a member is missing or of the wrong kind, a field breaks the rules above, or "sig" is not
// 64 bytes of base64. Nothing about the signature is checked: that is Verify*.
bool ParseCommand(const std::string& strPayload, _stCommandEnvelope& env, std::string& strWhy);
bool ParseAnswer(const std::string& strPayload, _stAnswerEnvelope& env, std::string& strWhy);
bool ParseUploadRecord(const std::string& strJson, _stUploadRecord& rec, std::string& strWhy);

// Verify*: whether strSig is `key`'s signature over the signed bytes.
bool VerifyCommand(const CEd25519Key& key, const _stCommandEnvelope& env);
bool VerifyAnswer(const CEd25519Key& key, const _stAnswerEnvelope& env);
bool VerifyUploadRecord(const CEd25519Key& key, const _stUploadRecord& rec);

// Whether a command may run at `nNowMs` (Unix ms) by its times, as a host judges them:
// version 1 with ts within nMaxAgeMs of now either way; version 2 from ts less nMaxAgeMs until
// exp, with exp at most nMaxValidMs after ts. False with the reason, a refusal's text; a
// version 2 past its exp is said to have expired. (A host also refuses what its store of
// handled commands can no longer tell apart: see its gate.)
bool CommandInTime(const _stCommandEnvelope& env, int64_t nNowMs, const _stCommandTimes& times, std::string& strWhy);

// For a relay or collector that is no host (the fleet service): whether `strPayload` is a
// command envelope of an operator it knows, signed by that operator and in time at `nNowMs`
// by `times`. `fnKeyOf` gives the public key of an operator's name, null for one it does not
// know. `env` holds what was read; false with the reason (not an envelope, unknown operator,
// bad signature, or CommandInTime's).
bool VerifyOperatorCommand(const std::string& strPayload,
                           const std::function<const CEd25519Key*(const std::string& strOp)>& fnKeyOf,
                           int64_t nNowMs, const _stCommandTimes& times, _stCommandEnvelope& env,
                           std::string& strWhy);

}  // namespace talvexhost
