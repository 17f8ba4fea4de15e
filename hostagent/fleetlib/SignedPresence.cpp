// Signed presence.
#include "hostagent/fleetlib/SignedPresence.h"

#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"

namespace talvexhost {

namespace {

const char* const kPresencePurpose = "talvex-presence-v1";

std::string TextMember(const rapidjson::Value& obj, const char* pszName)
{
    auto it = obj.FindMember(pszName);
    return it != obj.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

// Whether each field keeps to its line, and each label to its place in the list.
bool FitsLayout(const _stPresenceRecord& rec)
{
    const auto oneLine = [](const std::string& str) { return str.find('\n') == std::string::npos; };
    for (const std::string& strLabel : rec.vecLabels) {
        if (!oneLine(strLabel) || strLabel.find(',') != std::string::npos || strLabel.empty()) {
            return false;
        }
    }
    return oneLine(rec.strMachine) && oneLine(rec.strState) && oneLine(rec.strVersion);
}

std::string SignedBytes(const _stPresenceRecord& rec, const std::string& strKeyBase64)
{
    std::string strLabels;
    for (const std::string& strLabel : rec.vecLabels) {
        strLabels += (strLabels.empty() ? "" : ",") + strLabel;
    }
    return std::string(kPresencePurpose) + "\n" + rec.strMachine + "\n" + std::to_string(rec.nTs) + "\n" +
           rec.strState + "\n" + (rec.nSinceMs >= 0 ? std::to_string(rec.nSinceMs) : std::string()) + "\n" +
           rec.strVersion + "\n" + strLabels + "\n" +
           (rec.nUnsigned < 0 ? std::string() : rec.nUnsigned == 1 ? "true" : "false") + "\n" + strKeyBase64;
}

void AppendRaw(std::string& strOut, const char* pszName, const std::string& strJsonValue)
{
    strOut += strOut.size() > 1 ? "," : "";
    AppendJsonString(strOut, pszName);
    strOut += ":" + strJsonValue;
}

}  // namespace

std::string PresencePayload(const _stPresenceRecord& rec, const CEd25519Key& key)
{
    // Written without spaces, in the order readers of the unsigned form knew.
    std::string strOut = "{";
    std::string strValue;
    AppendJsonString(strValue, rec.strState);
    AppendRaw(strOut, "state", strValue);
    if (rec.nSinceMs >= 0) {
        AppendRaw(strOut, "since", std::to_string(rec.nSinceMs));
    }
    if (!rec.strVersion.empty()) {
        strValue.clear();
        AppendJsonString(strValue, rec.strVersion);
        AppendRaw(strOut, "version", strValue);
    }
    const bool bSign = key.IsLoaded() && key.HasPrivate() && FitsLayout(rec);
    const std::string strFingerprint = bSign ? key.Fingerprint() : rec.strFingerprint;
    if (!strFingerprint.empty()) {
        AppendRaw(strOut, "fingerprint", "\"" + strFingerprint + "\"");
    }
    if (rec.strState == "online") {
        std::string strLabels = "[";
        for (size_t i = 0; i < rec.vecLabels.size(); ++i) {
            strLabels += i == 0 ? "" : ",";
            AppendJsonString(strLabels, rec.vecLabels[i]);
        }
        AppendRaw(strOut, "labels", strLabels + "]");
    }
    if (rec.nUnsigned >= 0) {
        AppendRaw(strOut, "unsigned_commands", rec.nUnsigned == 1 ? "true" : "false");
    }
    std::string strSig;
    if (bSign) {
        const std::string strKey = key.PublicBase64();
        // Over what a reader parses back: labels are written for an online presence only.
        _stPresenceRecord signedRec = rec;
        if (rec.strState != "online") {
            signedRec.vecLabels.clear();
        }
        if (key.Sign(SignedBytes(signedRec, strKey), strSig)) {
            strValue.clear();
            AppendJsonString(strValue, rec.strMachine);
            AppendRaw(strOut, "machine", strValue);
            AppendRaw(strOut, "ts", std::to_string(rec.nTs));
            AppendRaw(strOut, "key", "\"" + strKey + "\"");
            AppendRaw(strOut, "sig", "\"" + Base64Encode(strSig) + "\"");
        }
    }
    return strOut + "}";
}

bool ParsePresence(const std::string& strMachine, const std::string& strPayload, _stPresenceRecord& rec,
                   _enPresenceSignature& enSignature, CEd25519Key& signer)
{
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(strPayload, doc, strWhy) != JSON_PARSED || !doc.IsObject() ||
        TextMember(doc, "state").empty()) {
        return false;
    }
    rec = _stPresenceRecord();
    rec.strState = TextMember(doc, "state");
    auto itSince = doc.FindMember("since");
    if (itSince != doc.MemberEnd() && itSince->value.IsInt64() && itSince->value.GetInt64() >= 0) {
        rec.nSinceMs = itSince->value.GetInt64();
    }
    rec.strVersion = TextMember(doc, "version");
    rec.strFingerprint = TextMember(doc, "fingerprint");
    auto itLabels = doc.FindMember("labels");
    if (itLabels != doc.MemberEnd() && itLabels->value.IsArray()) {
        for (const rapidjson::Value& label : itLabels->value.GetArray()) {
            if (label.IsString()) {
                rec.vecLabels.emplace_back(label.GetString(), label.GetStringLength());
            }
        }
    }
    auto itUnsigned = doc.FindMember("unsigned_commands");
    if (itUnsigned != doc.MemberEnd() && itUnsigned->value.IsBool()) {
        rec.nUnsigned = itUnsigned->value.GetBool() ? 1 : 0;
    }
    rec.strMachine = TextMember(doc, "machine");
    auto itTs = doc.FindMember("ts");
    if (itTs != doc.MemberEnd() && itTs->value.IsInt64() && itTs->value.GetInt64() >= 0) {
        rec.nTs = itTs->value.GetInt64();
    }
    if (!doc.HasMember("sig")) {
        enSignature = PRESENCE_UNSIGNED;
        return true;
    }
    // Signed for another machine (a replay on this topic), with a key or a fingerprint that is
    // not the signer's, or over fields the layout cannot hold: not this machine's word.
    enSignature = PRESENCE_BAD_SIGNATURE;
    std::string strSig;
    const std::string strKey = TextMember(doc, "key");
    CEd25519Key key;
    if (rec.strMachine != strMachine || itTs == doc.MemberEnd() || !FitsLayout(rec) ||
        !Base64Decode(TextMember(doc, "sig"), strSig) || strSig.size() != 64 ||
        !key.FromPublicBase64(strKey, strWhy) || key.PublicBase64() != strKey ||
        (!rec.strFingerprint.empty() && rec.strFingerprint != key.Fingerprint()) ||
        !key.Verify(SignedBytes(rec, strKey), strSig)) {
        return true;
    }
    rec.strFingerprint = key.Fingerprint();
    enSignature = PRESENCE_SIGNED;
    signer = std::move(key);
    return true;
}

}  // namespace talvexhost
