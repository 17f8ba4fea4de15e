// Stop requests and the service's word on hunts.
#include "hostagent/fleetlib/ServiceRequest.h"

#include <limits>

#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"

namespace talvexhost {

const char* const kHuntsTopic = "talvex/fleetd/hunts";
const char* const kHuntStopTopic = "talvex/fleetd/stop";

namespace {

const char* const kHuntStopPurpose = "talvex-hunt-stop-v1";

bool CheckHuntStop(const _stHuntStop& stop, std::string& strWhy)
{
    if (!IsEnvelopeName(stop.strOp)) {
        strWhy = "op must be non-empty and hold no LF, NUL, \"/\", \"+\" or \"#\"";
        return false;
    }
    if (!IsNonce(stop.strHunt) || !IsNonce(stop.strNonce) || stop.nTs < 0) {
        strWhy = "hunt and nonce must be 32 lowercase hex digits and ts not negative";
        return false;
    }
    return true;
}

bool StringMember(const rapidjson::Value& obj, const char* pszName, std::string& strOut)
{
    auto it = obj.FindMember(pszName);
    if (it == obj.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    strOut.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

bool ParseObject(const std::string& strPayload, rapidjson::Document& doc, std::string& strWhy)
{
    if (ParseBoundedJson(strPayload, doc, strWhy) != JSON_PARSED) {
        return false;
    }
    if (!doc.IsObject()) {
        strWhy = "not a JSON object";
        return false;
    }
    return true;
}

}  // namespace

std::string HuntStateTopic(const std::string& strHunt)
{
    return std::string(kHuntsTopic) + "/" + strHunt;
}

std::string HuntStopReplyTopic(const std::string& strNonce)
{
    return std::string(kHuntStopTopic) + "/" + strNonce;
}

std::string HuntStopSignedBytes(const _stHuntStop& stop)
{
    return std::string(kHuntStopPurpose) + "\n" + stop.strOp + "\n" + stop.strHunt + "\n" + std::to_string(stop.nTs) +
           "\n" + stop.strNonce;
}

bool SignHuntStop(const CEd25519Key& key, _stHuntStop& stop, std::string& strJson, std::string& strWhy)
{
    if (!CheckHuntStop(stop, strWhy)) {
        return false;
    }
    if (!key.Sign(HuntStopSignedBytes(stop), stop.strSig)) {
        strWhy = "the key cannot sign (no private key loaded)";
        return false;
    }
    strJson = "{\"v\": 1";
    AppendTextMember(strJson, "op", stop.strOp);
    AppendTextMember(strJson, "hunt", stop.strHunt);
    strJson += ", \"ts\": " + std::to_string(stop.nTs);
    AppendTextMember(strJson, "nonce", stop.strNonce);
    AppendTextMember(strJson, "sig", Base64Encode(stop.strSig));
    strJson += "}";
    return true;
}

bool ParseHuntStop(const std::string& strPayload, _stHuntStop& stop, std::string& strWhy)
{
    rapidjson::Document doc;
    if (!ParseObject(strPayload, doc, strWhy)) {
        return false;
    }
    auto itV = doc.FindMember("v");
    if (itV == doc.MemberEnd() || !itV->value.IsInt() || itV->value.GetInt() != 1) {
        strWhy = "\"v\" is not 1";
        return false;
    }
    auto itTs = doc.FindMember("ts");
    if (itTs == doc.MemberEnd() || !itTs->value.IsUint64() ||
        itTs->value.GetUint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        strWhy = "\"ts\" is not a whole number in range";
        return false;
    }
    stop.nTs = static_cast<int64_t>(itTs->value.GetUint64());
    std::string strSig;
    if (!StringMember(doc, "op", stop.strOp) || !StringMember(doc, "hunt", stop.strHunt) ||
        !StringMember(doc, "nonce", stop.strNonce)) {
        strWhy = "\"op\", \"hunt\" and \"nonce\" must be strings";
        return false;
    }
    if (!StringMember(doc, "sig", strSig) || !Base64Decode(strSig, stop.strSig) || stop.strSig.size() != 64) {
        strWhy = "\"sig\" is not 64 bytes in base64";
        return false;
    }
    return CheckHuntStop(stop, strWhy);
}

bool VerifyHuntStop(const CEd25519Key& key, const _stHuntStop& stop)
{
    return key.Verify(HuntStopSignedBytes(stop), stop.strSig);
}

std::string HuntStateJson(const _stHuntState& state)
{
    std::string strJson = "{";
    AppendTextMember(strJson, "hunt", state.strHunt);
    AppendTextMember(strJson, "state", state.strState);
    AppendTextMember(strJson, state.strState == "refused" ? "reason" : "operator", state.strText);
    return strJson + ", \"ts\": " + std::to_string(state.nTs) + "}";
}

bool ParseHuntState(const std::string& strPayload, _stHuntState& state, std::string& strWhy)
{
    rapidjson::Document doc;
    if (!ParseObject(strPayload, doc, strWhy)) {
        return false;
    }
    if (!StringMember(doc, "hunt", state.strHunt) || !StringMember(doc, "state", state.strState)) {
        strWhy = "no string \"hunt\" and \"state\"";
        return false;
    }
    if (state.strState != "accepted" && state.strState != "stopped" && state.strState != "refused") {
        strWhy = "\"state\" is not accepted, stopped or refused";
        return false;
    }
    const char* pszText = state.strState == "refused" ? "reason" : "operator";
    if (!StringMember(doc, pszText, state.strText)) {
        strWhy = std::string("no string \"") + pszText + "\"";
        return false;
    }
    auto itTs = doc.FindMember("ts");
    state.nTs = itTs != doc.MemberEnd() && itTs->value.IsInt64() ? itTs->value.GetInt64() : 0;
    return true;
}

}  // namespace talvexhost
