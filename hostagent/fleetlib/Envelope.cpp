// The signed envelopes of the fleet channel.
#include "hostagent/fleetlib/Envelope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/hostlib/internal/Io.h"

namespace talvexhost {

namespace {

const char* const kCommandPurpose = "talvex-command-v1";
const char* const kCommandPurposeV2 = "talvex-command-v2";
const char* const kAnswerPurpose = "talvex-answer-v2";
const char* const kUploadPurpose = "talvex-upload-v1";

bool IsSha256Hex(const std::string& strText)
{
    return strText.size() == 64 && strText.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsUploadName(const std::string& strText)
{
    return !strText.empty() && strText.find_first_of(std::string("\n/\0", 3)) == std::string::npos;
}

// The signed layout: the purpose, then each field on its own line, the last one as it is.
std::string Layout(const char* pszPurpose, std::initializer_list<const std::string*> listFields)
{
    std::string strOut = pszPurpose;
    for (const std::string* pField : listFields) {
        strOut += '\n';
        strOut += *pField;
    }
    return strOut;
}

void AppendNumberMember(std::string& strOut, const char* pszName, const std::string& strDecimal)
{
    strOut += strOut.size() > 1 ? ", " : "";
    AppendJsonString(strOut, pszName);
    strOut += ": " + strDecimal;
}

// Closes the object with the signature of `strSigned`.
bool AppendSignature(const CEd25519Key& key, const std::string& strSigned, std::string& strSig, std::string& strJson,
                     std::string& strWhy)
{
    if (!key.Sign(strSigned, strSig)) {
        strWhy = "the key cannot sign (no private key loaded)";
        return false;
    }
    AppendTextMember(strJson, "sig", Base64Encode(strSig));
    strJson += "}";
    return true;
}

// One parsed payload and the members read from it.
class CReader {
public:
    bool Parse(const std::string& strPayload, std::string& strWhy)
    {
        if (ParseBoundedJson(strPayload, m_doc, strWhy) != JSON_PARSED) {
            return false;
        }
        if (!m_doc.IsObject()) {
            strWhy = "not a JSON object";
            return false;
        }
        return true;
    }

    bool Version(int nVersion, std::string& strWhy)
    {
        auto it = m_doc.FindMember("v");
        if (it == m_doc.MemberEnd() || !it->value.IsInt() || it->value.GetInt() != nVersion) {
            strWhy = "\"v\" is not " + std::to_string(nVersion);
            return false;
        }
        return true;
    }

    // A command's version, 1 or 2, and its "exp": in version 2 only, where it is needed.
    bool CommandVersion(int& nVersion, int64_t& nExp, std::string& strWhy)
    {
        auto it = m_doc.FindMember("v");
        if (it == m_doc.MemberEnd() || !it->value.IsInt() || (it->value.GetInt() != 1 && it->value.GetInt() != 2)) {
            strWhy = "\"v\" is not 1 or 2";
            return false;
        }
        nVersion = it->value.GetInt();
        if (nVersion == 2) {
            return Unsigned("exp", nExp, strWhy);
        }
        nExp = 0;
        if (m_doc.HasMember("exp")) {
            strWhy = "\"exp\" in a version 1 envelope, which cannot carry one";
            return false;
        }
        return true;
    }

    bool String(const char* pszName, std::string& strOut, std::string& strWhy)
    {
        auto it = m_doc.FindMember(pszName);
        if (it == m_doc.MemberEnd() || !it->value.IsString()) {
            strWhy = std::string("no string \"") + pszName + "\"";
            return false;
        }
        strOut.assign(it->value.GetString(), it->value.GetStringLength());
        return true;
    }

    bool Name(const char* pszName, std::string& strOut, std::string& strWhy)
    {
        if (!String(pszName, strOut, strWhy)) {
            return false;
        }
        if (!IsEnvelopeName(strOut)) {
            strWhy = std::string("\"") + pszName + "\" is empty or holds LF, NUL, \"/\", \"+\" or \"#\"";
            return false;
        }
        return true;
    }

    // NAME, or NAME_b64 with the bytes in base64; exactly one of the two.
    bool Text(const char* pszName, std::string& strOut, std::string& strWhy)
    {
        const std::string strB64Name = std::string(pszName) + "_b64";
        const bool bPlain = m_doc.HasMember(pszName);
        if (bPlain == m_doc.HasMember(strB64Name.c_str())) {
            strWhy = std::string("exactly one of \"") + pszName + "\" and \"" + strB64Name + "\" is needed";
            return false;
        }
        if (bPlain) {
            return String(pszName, strOut, strWhy);
        }
        std::string strB64;
        if (!String(strB64Name.c_str(), strB64, strWhy) || !Base64Decode(strB64, strOut)) {
            strWhy = "\"" + strB64Name + "\" is not a base64 string";
            return false;
        }
        return true;
    }

    template <typename T>
    bool Unsigned(const char* pszName, T& nOut, std::string& strWhy)
    {
        auto it = m_doc.FindMember(pszName);
        if (it == m_doc.MemberEnd() || !it->value.IsUint64() ||
            it->value.GetUint64() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            strWhy = std::string("\"") + pszName + "\" is not a whole number in range";
            return false;
        }
        nOut = static_cast<T>(it->value.GetUint64());
        return true;
    }

    bool Signature(std::string& strSig, std::string& strWhy)
    {
        std::string strB64;
        if (!String("sig", strB64, strWhy) || !Base64Decode(strB64, strSig) || strSig.size() != 64) {
            strWhy = "\"sig\" is not 64 bytes in base64";
            return false;
        }
        return true;
    }

private:
    rapidjson::Document m_doc;
};

bool CheckCommand(const _stCommandEnvelope& env, std::string& strWhy)
{
    if (!IsEnvelopeName(env.strOp) || !IsEnvelopeName(env.strTo) || !IsEnvelopeName(env.strType)) {
        strWhy = "op, to and type must be non-empty and hold no LF, NUL, \"/\", \"+\" or \"#\"";
        return false;
    }
    if (!IsNonce(env.strNonce) || env.nTs < 0) {
        strWhy = "the nonce must be 32 lowercase hex digits and ts not negative";
        return false;
    }
    if (env.nVersion != 1 && env.nVersion != 2) {
        strWhy = "the version must be 1 or 2";
        return false;
    }
    if (env.nVersion == 2 ? env.nExp < env.nTs : env.nExp != 0) {
        strWhy = env.nVersion == 2 ? "exp must not be before ts" : "a version 1 envelope has no exp";
        return false;
    }
    return true;
}

std::string Seconds(int64_t nMs)
{
    return std::to_string((nMs + 999) / 1000) + " s";
}

bool CheckAnswer(const _stAnswerEnvelope& env, std::string& strWhy)
{
    if (!IsEnvelopeName(env.strMachine) || !IsEnvelopeName(env.strType)) {
        strWhy = "machine and type must be non-empty and hold no LF, NUL, \"/\", \"+\" or \"#\"";
        return false;
    }
    if ((!env.strRe.empty() && !IsNonce(env.strRe)) || env.nTs < 0) {
        strWhy = "re must be empty or 32 lowercase hex digits and ts not negative";
        return false;
    }
    if (env.strRe.empty() != env.strCmd.empty() || (!env.strCmd.empty() && !IsSha256Hex(env.strCmd))) {
        strWhy = "cmd must be 64 lowercase hex digits with a re, and empty without";
        return false;
    }
    return true;
}

bool CheckUploadRecord(const _stUploadRecord& rec, std::string& strWhy)
{
    if (!IsEnvelopeName(rec.strMachine) || !IsUploadName(rec.strName)) {
        strWhy = "machine must be a plain name and the file name non-empty without LF, NUL or \"/\"";
        return false;
    }
    if (!IsSha256Hex(rec.strSha256) || rec.nTs < 0) {
        strWhy = "sha256 must be 64 lowercase hex digits and ts not negative";
        return false;
    }
    return true;
}

}  // namespace

bool HashFile(const std::string& strPath, uint64_t& nSize, std::string& strSha256, std::string& strWhy)
{
    // Without waiting, and a regular file only: a FIFO in its place would hold the reader.
    struct stat st;
    const int nFd = hostagent::OpenRegularForRead(strPath, st);
    if (nFd < 0) {
        strWhy = strPath + ": " + (errno == EINVAL ? std::string("not a regular file") : strerror(errno));
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> pCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool bOk = pCtx && EVP_DigestInit_ex(pCtx.get(), EVP_sha256(), nullptr) == 1;
    char buf[65536];
    nSize = 0;
    ssize_t n = 0;
    while (bOk && (n = hostagent::ReadSome(nFd, buf, sizeof(buf))) != 0) {
        bOk = n > 0 && EVP_DigestUpdate(pCtx.get(), buf, static_cast<size_t>(n)) == 1;
        nSize += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    const int nErrno = errno;
    close(nFd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned nDigest = 0;
    if (!bOk || EVP_DigestFinal_ex(pCtx.get(), digest, &nDigest) != 1) {
        strWhy = strPath + ": " + strerror(nErrno);
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    strSha256.clear();
    for (unsigned i = 0; i < nDigest; ++i) {
        strSha256 += kHex[digest[i] >> 4];
        strSha256 += kHex[digest[i] & 15];
    }
    return true;
}

bool IsEnvelopeName(const std::string& strText)
{
    // UTF-8 too, so that each travels as a plain JSON string.
    return !strText.empty() && strText.find_first_of(std::string("\n\0/+#", 5)) == std::string::npos &&
           IsValidUtf8(strText);
}

bool IsNonce(const std::string& strText)
{
    return strText.size() == 32 && strText.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string NewNonce()
{
    static const char kHex[] = "0123456789abcdef";
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof(raw)) != 1) {
        return std::string();  // no nonce passes IsNonce, so nothing is signed with it
    }
    std::string strOut;
    for (const unsigned char c : raw) {
        strOut += kHex[c >> 4];
        strOut += kHex[c & 15];
    }
    return strOut;
}

int64_t UnixMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string CommandSignedBytes(const _stCommandEnvelope& env)
{
    const std::string strTs = std::to_string(env.nTs);
    if (env.nVersion == 2) {
        const std::string strExp = std::to_string(env.nExp);
        return Layout(kCommandPurposeV2,
                      {&env.strOp, &env.strTo, &env.strType, &strTs, &strExp, &env.strNonce, &env.strBody});
    }
    return Layout(kCommandPurpose, {&env.strOp, &env.strTo, &env.strType, &strTs, &env.strNonce, &env.strBody});
}

std::string CommandHash(const _stCommandEnvelope& env)
{
    return Sha256Hex(CommandSignedBytes(env));
}

std::string AnswerSignedBytes(const _stAnswerEnvelope& env)
{
    const std::string strTs = std::to_string(env.nTs);
    return Layout(kAnswerPurpose, {&env.strMachine, &env.strType, &strTs, &env.strRe, &env.strCmd, &env.strBody});
}

std::string UploadSignedBytes(const _stUploadRecord& rec)
{
    const std::string strSize = std::to_string(rec.nSize);
    const std::string strTs = std::to_string(rec.nTs);
    return Layout(kUploadPurpose, {&rec.strMachine, &rec.strName, &strSize, &rec.strSha256, &strTs});
}

bool SignCommand(const CEd25519Key& key, _stCommandEnvelope& env, std::string& strJson, std::string& strWhy)
{
    if (!CheckCommand(env, strWhy)) {
        return false;
    }
    strJson = "{\"v\": " + std::to_string(env.nVersion);
    AppendTextMember(strJson, "op", env.strOp);
    AppendTextMember(strJson, "to", env.strTo);
    AppendTextMember(strJson, "type", env.strType);
    AppendNumberMember(strJson, "ts", std::to_string(env.nTs));
    if (env.nVersion == 2) {
        AppendNumberMember(strJson, "exp", std::to_string(env.nExp));
    }
    AppendTextMember(strJson, "nonce", env.strNonce);
    AppendTextMember(strJson, "body", env.strBody);
    return AppendSignature(key, CommandSignedBytes(env), env.strSig, strJson, strWhy);
}

bool MakeCommand(const CEd25519Key& key, const std::string& strOp, const std::string& strTo,
                 const std::string& strType, const std::string& strBody, int64_t nValidMs, _stCommandEnvelope& env,
                 std::string& strJson, std::string& strWhy)
{
    if (nValidMs < 0 || nValidMs > std::numeric_limits<int64_t>::max() / 2) {
        strWhy = "a command's validity must be 0 or a positive number of milliseconds within range";
        return false;
    }
    env = _stCommandEnvelope();
    env.nVersion = nValidMs == 0 ? 1 : 2;
    env.strOp = strOp;
    env.strTo = strTo;
    env.strType = strType;
    env.nTs = UnixMillis();
    env.nExp = nValidMs == 0 ? 0 : env.nTs + nValidMs;
    env.strNonce = NewNonce();
    env.strBody = strBody;
    return SignCommand(key, env, strJson, strWhy);
}

bool SignAnswer(const CEd25519Key& key, _stAnswerEnvelope& env, std::string& strJson, std::string& strWhy)
{
    if (!CheckAnswer(env, strWhy)) {
        return false;
    }
    strJson = "{\"v\": 2";
    AppendTextMember(strJson, "machine", env.strMachine);
    AppendTextMember(strJson, "type", env.strType);
    AppendNumberMember(strJson, "ts", std::to_string(env.nTs));
    AppendTextMember(strJson, "re", env.strRe);
    AppendTextMember(strJson, "cmd", env.strCmd);
    AppendTextMember(strJson, "body", env.strBody);
    return AppendSignature(key, AnswerSignedBytes(env), env.strSig, strJson, strWhy);
}

bool SignUploadRecord(const CEd25519Key& key, _stUploadRecord& rec, std::string& strJson, std::string& strWhy)
{
    if (!CheckUploadRecord(rec, strWhy)) {
        return false;
    }
    strJson = "{";
    AppendTextMember(strJson, "machine", rec.strMachine);
    AppendTextMember(strJson, "name", rec.strName);
    AppendNumberMember(strJson, "size", std::to_string(rec.nSize));
    AppendTextMember(strJson, "sha256", rec.strSha256);
    AppendNumberMember(strJson, "ts", std::to_string(rec.nTs));
    return AppendSignature(key, UploadSignedBytes(rec), rec.strSig, strJson, strWhy);
}

bool SignUploadFile(const CEd25519Key& key, const std::string& strMachine, const std::string& strName,
                    const std::string& strPath, std::string& strJson, std::string& strWhy)
{
    _stUploadRecord rec;
    rec.strMachine = strMachine;
    rec.strName = strName;
    rec.nTs = UnixMillis();
    return HashFile(strPath, rec.nSize, rec.strSha256, strWhy) && SignUploadRecord(key, rec, strJson, strWhy);
}

bool ParseCommand(const std::string& strPayload, _stCommandEnvelope& env, std::string& strWhy)
{
    CReader reader;
    return reader.Parse(strPayload, strWhy) && reader.CommandVersion(env.nVersion, env.nExp, strWhy) &&
           reader.Name("op", env.strOp, strWhy) &&
           reader.Name("to", env.strTo, strWhy) && reader.Name("type", env.strType, strWhy) &&
           reader.Unsigned("ts", env.nTs, strWhy) && reader.String("nonce", env.strNonce, strWhy) &&
           reader.Text("body", env.strBody, strWhy) && reader.Signature(env.strSig, strWhy) &&
           CheckCommand(env, strWhy);
}

bool ParseAnswer(const std::string& strPayload, _stAnswerEnvelope& env, std::string& strWhy)
{
    CReader reader;
    return reader.Parse(strPayload, strWhy) && reader.Version(2, strWhy) &&
           reader.Name("machine", env.strMachine, strWhy) && reader.Name("type", env.strType, strWhy) &&
           reader.Unsigned("ts", env.nTs, strWhy) && reader.String("re", env.strRe, strWhy) &&
           reader.String("cmd", env.strCmd, strWhy) &&
           reader.Text("body", env.strBody, strWhy) && reader.Signature(env.strSig, strWhy) &&
           CheckAnswer(env, strWhy);
}

bool ParseUploadRecord(const std::string& strJson, _stUploadRecord& rec, std::string& strWhy)
{
    CReader reader;
    return reader.Parse(strJson, strWhy) && reader.String("machine", rec.strMachine, strWhy) &&
           reader.Text("name", rec.strName, strWhy) && reader.Unsigned("size", rec.nSize, strWhy) &&
           reader.String("sha256", rec.strSha256, strWhy) && reader.Unsigned("ts", rec.nTs, strWhy) &&
           reader.Signature(rec.strSig, strWhy) && CheckUploadRecord(rec, strWhy);
}

bool VerifyCommand(const CEd25519Key& key, const _stCommandEnvelope& env)
{
    return key.Verify(CommandSignedBytes(env), env.strSig);
}

bool CommandInTime(const _stCommandEnvelope& env, int64_t nNowMs, const _stCommandTimes& times, std::string& strWhy)
{
    const int64_t nSkewMs = nNowMs - env.nTs;
    const std::string strAllowed = "; at most " + std::to_string(times.nMaxAgeMs / 1000) + " s allowed";
    if (env.nVersion == 2) {
        if (env.nExp - env.nTs > times.nMaxValidMs) {
            strWhy = "exp is " + Seconds(env.nExp - env.nTs) + " after ts; at most " +
                     std::to_string(times.nMaxValidMs / 1000) + " s allowed (command_max_valid_s)";
            return false;
        }
        if (-nSkewMs > times.nMaxAgeMs) {
            strWhy = "ts is " + Seconds(-nSkewMs) + " ahead of this machine's clock" + strAllowed;
            return false;
        }
        if (nNowMs > env.nExp) {
            strWhy = "expired " + Seconds(nNowMs - env.nExp) + " ago by this machine's clock";
            return false;
        }
        return true;
    }
    if (nSkewMs > times.nMaxAgeMs || -nSkewMs > times.nMaxAgeMs) {
        strWhy = "ts is " + std::to_string(((nSkewMs < 0 ? -nSkewMs : nSkewMs) + 500) / 1000) + " s " +
                 (nSkewMs < 0 ? "ahead of" : "behind") + " this machine's clock" + strAllowed;
        return false;
    }
    return true;
}

bool VerifyOperatorCommand(const std::string& strPayload,
                           const std::function<const CEd25519Key*(const std::string& strOp)>& fnKeyOf,
                           int64_t nNowMs, const _stCommandTimes& times, _stCommandEnvelope& env,
                           std::string& strWhy)
{
    if (!ParseCommand(strPayload, env, strWhy)) {
        strWhy = "not a command envelope: " + strWhy;
        return false;
    }
    const CEd25519Key* pKey = fnKeyOf ? fnKeyOf(env.strOp) : nullptr;
    if (pKey == nullptr) {
        strWhy = "unknown operator \"" + env.strOp + "\"";
        return false;
    }
    if (!VerifyCommand(*pKey, env)) {
        strWhy = "bad signature: not signed by operator \"" + env.strOp + "\"'s key";
        return false;
    }
    return CommandInTime(env, nNowMs, times, strWhy);
}

bool VerifyAnswer(const CEd25519Key& key, const _stAnswerEnvelope& env)
{
    return key.Verify(AnswerSignedBytes(env), env.strSig);
}

bool VerifyUploadRecord(const CEd25519Key& key, const _stUploadRecord& rec)
{
    return key.Verify(UploadSignedBytes(rec), rec.strSig);
}

}  // namespace talvexhost
