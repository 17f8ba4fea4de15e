// Presence, keys, hunts and the relay.
#include "hostagent/talvex-fleetd/Relay.h"

#include <iterator>
#include <set>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/ServiceRequest.h"
#include "hostagent/fleetlib/SignedPresence.h"

using talvexhost::kHuntStopTopic;
using talvexhost::kHuntsTopic;
using talvexhost::Report;

namespace talvexfleetd {

namespace {

const char kPrefix[] = "talvex/";
// A hunt envelope is a command: far below what the broker carries, and what the host takes.
const size_t kMaxHuntBytes = 1 << 20;

std::string TextMember(const rapidjson::Value& obj, const char* pszName)
{
    auto it = obj.FindMember(pszName);
    return it != obj.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

// The machine of "talvex/ID/LEAF", or empty when the topic is not one.
std::string MachineOfTopic(const std::string& strTopic, const char* pszLeaf)
{
    const std::string strSuffix = std::string("/") + pszLeaf;
    const size_t nPrefix = sizeof(kPrefix) - 1;
    if (strTopic.size() <= nPrefix + strSuffix.size() || strTopic.compare(0, nPrefix, kPrefix) != 0 ||
        strTopic.compare(strTopic.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0) {
        return std::string();
    }
    const std::string strId = strTopic.substr(nPrefix, strTopic.size() - nPrefix - strSuffix.size());
    return talvexhost::IsMachineId(strId) ? strId : std::string();
}

}  // namespace

bool CRelay::LoadOperators(std::string& strWhy)
{
    return m_policy.Load(m_settings.strOperators, strWhy);
}

bool CRelay::Start(const talvexhost::_stMqttEndpoint& endpoint, std::string& strWhy)
{
    return m_client.Start(
        endpoint, m_settings.strClientId, true, m_settings.mqtt,
        [this](const std::string& strTopic, const std::string& strPayload, bool) { OnMessage(strTopic, strPayload); },
        [this] {
            // Subscribing again on each connect has the broker send every retained presence
            // and key again, so that machines that came online while the service was away
            // are relayed to now.
            m_client.Subscribe("talvex/+/status");
            m_client.Subscribe("talvex/+/key");
            m_client.Subscribe(kHuntsTopic);
            m_client.Subscribe(kHuntStopTopic);
            m_client.Subscribe(m_heartbeat.Topic());
        },
        strWhy);
}

void CRelay::Stop()
{
    m_client.Stop(2000);
}

void CRelay::OnMessage(const std::string& strTopic, const std::string& strPayload)
{
    bool bStored = true;
    std::string strId;
    if (strTopic == m_heartbeat.Topic()) {
        m_heartbeat.OnEcho(strPayload);
    } else if (strTopic == kHuntsTopic) {
        bStored = OnHunt(strPayload);
    } else if (strTopic == kHuntStopTopic) {
        bStored = OnStop(strPayload);
    } else if (!(strId = MachineOfTopic(strTopic, "status")).empty()) {
        bStored = OnStatus(strId, strPayload);
    } else if (!(strId = MachineOfTopic(strTopic, "key")).empty()) {
        bStored = OnKey(strId, strPayload);
    }
    if (!bStored) {
        m_client.DropConnection();
    }
}

bool CRelay::SaveMachine(const std::string& strId, const _stMachine& machine)
{
    _stMachineRow row;
    row.strId = strId;
    row.bOnline = machine.bOnline;
    row.strVersion = machine.strVersion;
    row.vecLabels = machine.vecLabels;
    std::shared_ptr<const talvexhost::CKnownMachines> pKeep;
    const talvexhost::CEd25519Key* pKey = m_store.PinnedKey(strId, pKeep);
    row.strFingerprint = pKey != nullptr ? pKey->Fingerprint() : std::string();
    row.nFirstSeenMs = machine.nFirstSeenMs;
    row.nLastSeenMs = talvexhost::UnixMillis();
    std::string strWhy;
    const bool bOk = m_store.SavePresence(row, strWhy);
    m_store.NoteWrite(bOk, strWhy);
    return bOk;
}

bool CRelay::OnStatus(const std::string& strId, const std::string& strPayload)
{
    talvexhost::_stPresenceRecord rec;
    talvexhost::_enPresenceSignature enSignature = talvexhost::PRESENCE_UNSIGNED;
    talvexhost::CEd25519Key signer;
    if (strPayload.empty() || !talvexhost::ParsePresence(strId, strPayload, rec, enSignature, signer)) {
        return true;
    }
    // Anyone the broker lets publish on the topic may write a presence: only the machine's
    // own, signed by the key pinned for it, moves its row and its relays, so that a forged
    // "online" sends no hunt and a forged "offline" stops none.
    const bool bVerified =
        enSignature == talvexhost::PRESENCE_SIGNED &&
        m_store.SignedByPinned(strId, [&signer](const talvexhost::CEd25519Key& pinned) {
            return pinned.PublicBase64() == signer.PublicBase64();
        });
    std::string strWhy;
    if (!bVerified) {
        std::shared_ptr<const talvexhost::CKnownMachines> pKeep;
        if (m_settings.bTrustOnFirstUse && m_store.PinnedKey(strId, pKeep) == nullptr) {
            // The key comes on a topic of its own, maybe after the presence: the latest
            // presence waits for it, and is judged by the key once pinned.
            m_mapAwaitingPin[strId] = strPayload;
            return true;
        }
        const bool bCounted = m_store.StoreBatch({}, {strId}, strWhy);
        m_store.NoteWrite(bCounted, strWhy);
        return bCounted;
    }
    m_mapAwaitingPin.erase(strId);
    const int64_t nNow = talvexhost::UnixMillis();
    _stMachine machine = m_mapMachines.count(strId) ? m_mapMachines[strId] : _stMachine();
    if (machine.nFirstSeenMs == 0) {
        machine.nFirstSeenMs = nNow;
    }
    const bool bWasOnline = machine.bOnline;
    const int64_t nWasSince = machine.nSince;
    machine.bOnline = rec.strState == "online";
    if (machine.bOnline) {
        // A presence without "since" is taken for a connection of its own.
        machine.nSince = rec.nSinceMs > 0 ? rec.nSinceMs : (bWasOnline ? nWasSince : nNow);
        machine.strVersion = rec.strVersion;
        machine.vecLabels.clear();
        for (const std::string& strLabel : rec.vecLabels) {
            if (talvexhost::IsMachineId(strLabel)) {
                machine.vecLabels.push_back(strLabel);
            }
        }
    }
    if (!SaveMachine(strId, machine)) {
        return false;
    }
    m_mapMachines[strId] = machine;
    if (machine.bOnline) {
        const std::vector<std::shared_ptr<const _stHunt>> vecLive = m_store.LiveHunts(nNow);
        std::map<std::string, std::vector<std::string>> mapPublished;
        RelayTo(strId, machine, vecLive, mapPublished);
        RecordDelivered(mapPublished);
        PruneRelayed(vecLive, nNow);
    }
    return true;
}

void CRelay::PruneRelayed(const std::vector<std::shared_ptr<const _stHunt>>& vecLive, int64_t nNowMs)
{
    if (nNowMs - m_nPrunedMs < 60000) {
        return;
    }
    m_nPrunedMs = nNowMs;
    std::set<std::string> setLive;
    for (const auto& pHunt : vecLive) {
        setLive.insert(pHunt->row.strId);
    }
    for (auto it = m_mapRelayed.begin(); it != m_mapRelayed.end();) {
        it = setLive.count(it->first.first) > 0 ? std::next(it) : m_mapRelayed.erase(it);
    }
}

bool CRelay::OnKey(const std::string& strId, const std::string& strPayload)
{
    talvexhost::CEd25519Key key;
    std::string strWhy;
    if (strPayload.empty() || !key.FromPublicBase64(strPayload, strWhy)) {
        return true;
    }
    std::shared_ptr<const talvexhost::CKnownMachines> pKeep;
    const talvexhost::CEd25519Key* pPinned = m_store.PinnedKey(strId, pKeep);
    if (pPinned != nullptr) {
        // A reinstalled machine, or someone speaking for it: its answers stay unverified until
        // the new key is confirmed on the machine and pinned.
        if (pPinned->PublicBase64() != key.PublicBase64() && m_mapKeyDiffers[strId] != key.PublicBase64()) {
            m_mapKeyDiffers[strId] = key.PublicBase64();
            Report("machine " + strId + " publishes a key (fingerprint " + key.Fingerprint() +
                   ") other than the one pinned for it; its answers are not stored until the new key is pinned");
        }
        return true;
    }
    if (!m_settings.bTrustOnFirstUse) {
        return true;
    }
    if (!m_store.PinOnFirstUse(strId, key, strWhy)) {
        // Not a database write: the pin is tried again with the next copy of the key.
        Report("cannot pin the key of machine " + strId + ": " + strWhy);
        return true;
    }
    Report("pinned the key of machine " + strId + " on first use (fingerprint " + key.Fingerprint() + ")");
    auto itAwaiting = m_mapAwaitingPin.find(strId);
    if (itAwaiting != m_mapAwaitingPin.end()) {
        const std::string strPresence = std::move(itAwaiting->second);
        m_mapAwaitingPin.erase(itAwaiting);
        return OnStatus(strId, strPresence);
    }
    auto it = m_mapMachines.find(strId);
    return it == m_mapMachines.end() || SaveMachine(strId, it->second);
}

void CRelay::RelayTo(const std::string& strId, const _stMachine& machine,
                     const std::vector<std::shared_ptr<const _stHunt>>& vecHunts,
                     std::map<std::string, std::vector<std::string>>& mapPublished)
{
    for (const std::shared_ptr<const _stHunt>& pHunt : vecHunts) {
        if (!Targets(pHunt->row.strTo, machine.vecLabels) || m_store.Finished(pHunt->row.strId, strId)) {
            continue;
        }
        auto& nRelayedSince = m_mapRelayed[{pHunt->row.strId, strId}];
        if (nRelayedSince == machine.nSince) {
            continue;
        }
        // The operator's bytes as they were signed: the host checks the signature itself.
        if (!m_client.Publish(kPrefix + strId + "/in/" + pHunt->env.strType, pHunt->row.strEnvelope)) {
            continue;
        }
        nRelayedSince = machine.nSince;
        mapPublished[pHunt->row.strId].push_back(strId);
    }
}

void CRelay::RecordDelivered(const std::map<std::string, std::vector<std::string>>& mapPublished)
{
    // A failed write is reported and the relay is not repeated for it: the machines have the
    // hunt already. A hunt's batch is recorded whole or not at all.
    for (const auto& hunt : mapPublished) {
        std::string strWhy;
        const int64_t nNow = talvexhost::UnixMillis();
        const bool bOk = hunt.second.size() == 1
                             ? m_store.MarkDelivered(hunt.first, hunt.second[0], nNow, strWhy)
                             : m_store.MarkDeliveredMany(hunt.first, hunt.second, nNow, strWhy);
        m_store.NoteWrite(bOk, strWhy);
    }
}

void CRelay::Say(const std::string& strTopic, const std::string& strHunt, const std::string& strState,
                 const std::string& strText)
{
    talvexhost::_stHuntState state;
    state.strHunt = strHunt;
    state.strState = strState;
    state.strText = strText;
    state.nTs = talvexhost::UnixMillis();
    m_client.Publish(strTopic, talvexhost::HuntStateJson(state), true);
}

void CRelay::RefuseHunt(const std::string& strNonce, const std::string& strOperator, const std::string& strReason)
{
    Report("refusing hunt " + (strNonce.empty() ? std::string("(no nonce)") : strNonce) +
           (strOperator.empty() ? std::string() : " from " + strOperator) + ": " + strReason);
    if (strNonce.empty()) {
        return;
    }
    // A copy of an accepted hunt, altered, must not say the hunt was refused.
    std::shared_ptr<const _stHunt> pHeld;
    if (m_store.FindHunt(strNonce, pHeld) && pHeld == nullptr) {
        Say(talvexhost::HuntStateTopic(strNonce), strNonce, "refused", strReason);
    }
}

bool CRelay::OnHunt(const std::string& strPayload)
{
    talvexhost::_stCommandEnvelope env;
    std::string strWhy;
    if (strPayload.size() > kMaxHuntBytes) {
        RefuseHunt(std::string(), std::string(), "the envelope is over " + std::to_string(kMaxHuntBytes) + " bytes");
        return true;
    }
    if (!talvexhost::ParseCommand(strPayload, env, strWhy)) {
        rapidjson::Document doc;
        std::string strIgnored;
        std::string strNonce;
        if (talvexhost::ParseBoundedJson(strPayload, doc, strIgnored) == talvexhost::JSON_PARSED && doc.IsObject() &&
            talvexhost::IsNonce(TextMember(doc, "nonce"))) {
            strNonce = TextMember(doc, "nonce");
        }
        RefuseHunt(strNonce, std::string(), "not a command envelope: " + strWhy);
        return true;
    }
    if (env.nVersion != 2) {
        RefuseHunt(env.strNonce, env.strOp, "a hunt is a version 2 envelope, with an expiry (\"exp\")");
        return true;
    }
    if (env.strTo != "all" &&
        !(env.strTo.compare(0, 6, "label:") == 0 && talvexhost::IsMachineId(env.strTo.substr(6)))) {
        RefuseHunt(env.strNonce, env.strOp, "a hunt goes to all or to label:NAME, not to \"" + env.strTo + "\"");
        return true;
    }
    const talvexhost::CEd25519Key* pKey = m_policy.Key(env.strOp);
    if (pKey == nullptr) {
        RefuseHunt(env.strNonce, env.strOp, "operator " + env.strOp + " is not in the service's operators file");
        return true;
    }
    if (!talvexhost::VerifyCommand(*pKey, env)) {
        RefuseHunt(env.strNonce, env.strOp, "the signature does not verify with the key of operator " + env.strOp);
        return true;
    }
    const int64_t nNow = talvexhost::UnixMillis();
    if (env.nExp <= nNow) {
        RefuseHunt(env.strNonce, env.strOp, "it expired at " + std::to_string(env.nExp) + " (now " +
                                                std::to_string(nNow) + ")");
        return true;
    }
    const talvexhost::_stCommandFields fields = talvexhost::ReadCommandFields(env.strType, env.strBody);
    if (!m_policy.Allows(env.strOp, fields.strCheck)) {
        RefuseHunt(env.strNonce, env.strOp, "\"" + fields.strCheck + "\" is not allowed for " + env.strOp);
        return true;
    }
    _stHuntRow row;
    row.strId = env.strNonce;
    row.strEnvelope = strPayload;
    row.strOperator = env.strOp;
    row.strTo = env.strTo;
    row.strType = env.strType;
    row.nCreatedMs = env.nTs;
    row.nExpiresMs = env.nExp;
    bool bAdded = false;
    const bool bOk = m_store.AddHunt(row, bAdded, strWhy);
    m_store.NoteWrite(bOk, strWhy);
    if (!bOk) {
        return false;
    }
    if (!m_store.Hold(row, strWhy)) {
        return true;
    }
    if (bAdded) {
        Report("hunt " + row.strId + " from " + row.strOperator + " to " + row.strTo + " accepted, expires at " +
               std::to_string(row.nExpiresMs));
    }
    // A hunt stopped already stays stopped, whoever hands it in again.
    std::shared_ptr<const _stHunt> pHeld;
    if (!m_store.FindHunt(row.strId, pHeld)) {
        return false;
    }
    if (pHeld && pHeld->row.nStoppedMs != 0) {
        Say(talvexhost::HuntStateTopic(row.strId), row.strId, "stopped", row.strOperator);
        return true;
    }
    Say(talvexhost::HuntStateTopic(row.strId), row.strId, "accepted", row.strOperator);
    const std::vector<std::shared_ptr<const _stHunt>> vecLive = m_store.LiveHunts(nNow);
    std::map<std::string, std::vector<std::string>> mapPublished;
    for (const auto& machine : m_mapMachines) {
        if (machine.second.bOnline) {
            RelayTo(machine.first, machine.second, vecLive, mapPublished);
        }
    }
    RecordDelivered(mapPublished);
    return true;
}

bool CRelay::OnStop(const std::string& strPayload)
{
    talvexhost::_stHuntStop stop;
    std::string strWhy;
    if (strPayload.size() > kMaxHuntBytes || !talvexhost::ParseHuntStop(strPayload, stop, strWhy)) {
        Report("refusing a stop request: " + (strWhy.empty() ? std::string("it is too large") : strWhy));
        return true;
    }
    const std::string strReply = talvexhost::HuntStopReplyTopic(stop.strNonce);
    const talvexhost::CEd25519Key* pKey = m_policy.Key(stop.strOp);
    std::string strReason;
    std::shared_ptr<const _stHunt> pHunt;
    if (pKey == nullptr) {
        strReason = "operator " + stop.strOp + " is not in the service's operators file";
    } else if (!talvexhost::VerifyHuntStop(*pKey, stop)) {
        strReason = "the signature does not verify with the key of operator " + stop.strOp;
    } else if (!m_store.FindHunt(stop.strHunt, pHunt)) {
        return false;
    } else if (!pHunt) {
        strReason = "there is no hunt " + stop.strHunt;
    }
    if (!strReason.empty()) {
        Report("refusing to stop hunt " + stop.strHunt + " for " + stop.strOp + ": " + strReason);
        Say(strReply, stop.strHunt, "refused", strReason);
        return true;
    }
    // Stopping again keeps the first stop's time.
    if (pHunt->row.nStoppedMs == 0) {
        const bool bOk = m_store.StopHunt(stop.strHunt, talvexhost::UnixMillis(), strWhy);
        m_store.NoteWrite(bOk, strWhy);
        if (!bOk) {
            return false;
        }
        Report("hunt " + stop.strHunt + " stopped by " + stop.strOp);
    }
    Say(talvexhost::HuntStateTopic(stop.strHunt), stop.strHunt, "stopped", stop.strOp);
    Say(strReply, stop.strHunt, "stopped", stop.strOp);
    return true;
}

}  // namespace talvexfleetd
