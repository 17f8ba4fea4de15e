// The host's side of fleet trust.
#include "hostagent/talvex-host/fleet/HostTrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <rapidjson/document.h>

#include "host/orv/StringUtil.h"
#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/talvex-host/Sandbox.h"

namespace talvexhost {

namespace {

// Answers are kept for replays within this many bytes.
const size_t kMaxKeptAnswerBytes = 64u << 20;
const char* const kRefusedType = "T_MSG_CHECK_REFUSED";
// One (operator, nonce) is refused, audited or answered from the store at most once in this
// long; what comes again sooner is only counted. A client sending again waits longer.
const int64_t kQuietMs = 3000;
const size_t kMaxQuietEntries = 100000;
// Below this much free space in the state directory no command is taken: the store, the
// spool and the audit trail must have room for what it leaves.
const uint64_t kMinStateFreeBytes = 4u << 20;

// check_ret of a check's answer, iresult of an uninstall's; -1 when there is neither.
int ResultOf(const std::vector<CHandledStore::_stSent>& vecSent)
{
    for (const CHandledStore::_stSent& sent : vecSent) {
        _stAnswerEnvelope answer;
        std::string strWhy;
        if (!ParseAnswer(sent.strPayload, answer, strWhy)) {
            continue;
        }
        const char* pszMember = answer.strType == "T_MSG_CHECK_RSP"       ? "check_ret"
                                : answer.strType == "T_MSG_UNINSTALL_RSP" ? "iresult"
                                                                          : nullptr;
        rapidjson::Document doc;
        if (pszMember != nullptr && ParseBoundedJson(answer.strBody, doc, strWhy) == JSON_PARSED && doc.IsObject() &&
            doc.HasMember(pszMember) &&
            doc[pszMember].IsInt()) {
            return doc[pszMember].GetInt();
        }
    }
    return -1;
}

_stAuditRecord RecordOf(const _stGateResult& result)
{
    _stAuditRecord record;
    record.strOperator = result.env.strOp;
    record.strNonce = result.env.strNonce;
    record.strTo = result.env.strTo;
    record.strType = result.env.strType;
    record.nExpMs = result.env.nVersion == 2 ? result.env.nExp : 0;
    record.fields = result.fields;
    return record;
}

}  // namespace

bool LoadOrMakeMachineKey(const std::string& strStateDir, const std::string& strKeySetting, CEd25519Key& key,
                          std::string& strWhy)
{
    const int nStateFd = OpenOwnDir(strStateDir, 0700, strWhy);
    if (nStateFd < 0) {
        strWhy = "cannot use the state directory: " + strWhy;
        return false;
    }
    const std::string strKeyFile = strKeySetting.empty() ? strStateDir + "/machine.key" : strKeySetting;
    const size_t nSlash = strKeyFile.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strKeyFile.substr(0, nSlash);
    const std::string strName = strKeyFile.substr(nSlash + 1);
    orv::_stTrustedOpen dir;
    dir.enKind = orv::TRUSTED_ANCHOR;
    const int nDirFd = strKeySetting.empty() ? nStateFd : orv::CTrustedPath::Open(strDir, dir, strWhy);
    // Never through a link: one to another machine's key would have this host speak as that
    // machine.
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_SECRET;
    how.nOpenFlags = O_NOFOLLOW;
    int nFd = nDirFd < 0 ? -1 : orv::CTrustedPath::OpenAt(nDirFd, strDir, strName, how, strWhy);
    if (nFd < 0 && nDirFd >= 0 && errno == ENOENT && GenerateKeyPair(strKeyFile, "", strWhy)) {
        nFd = orv::CTrustedPath::OpenAt(nDirFd, strDir, strName, how, strWhy);
    }
    const bool bOk = nFd >= 0 && key.LoadFrom(nFd, strKeyFile, true, strWhy);
    for (const int n : {nFd, nDirFd == nStateFd ? -1 : nDirFd, nStateFd}) {
        if (n >= 0) {
            close(n);
        }
    }
    return bOk;
}

bool TrustSettingsFrom(const hostagent::_stHostSettings& host, _stTrustSettings& settings, std::string& strWhy)
{
    if (host.strAllowUnsignedCommands != "true" && host.strAllowUnsignedCommands != "false") {
        strWhy = "allow_unsigned_commands is \"true\" or \"false\", not \"" + host.strAllowUnsignedCommands + "\"";
        return false;
    }
    const std::string& strAge = host.strCommandMaxAgeS;
    if (strAge.empty() || strAge.size() > 5 || strAge.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(strAge) < 1 || std::stol(strAge) > 86400) {
        strWhy = "command_max_age_s is a number of seconds from 1 to 86400, not \"" + strAge + "\"";
        return false;
    }
    // A year at most: a nonce is kept for as long as its command is valid.
    const std::string& strValid = host.strCommandMaxValidS;
    if (strValid.empty() || strValid.size() > 8 || strValid.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(strValid) < 1 || std::stol(strValid) > 31536000) {
        strWhy = "command_max_valid_s is a number of seconds from 1 to 31536000, not \"" + strValid + "\"";
        return false;
    }
    settings.vecLabels.clear();
    for (const std::string& strPiece : orv::CStringUtil::stringSplit(host.strLabels, ",", false)) {
        const size_t nFirst = strPiece.find_first_not_of(" \t");
        if (nFirst == std::string::npos) {
            continue;
        }
        const std::string strLabel = strPiece.substr(nFirst, strPiece.find_last_not_of(" \t") - nFirst + 1);
        const std::string strProblem = MachineIdProblem(strLabel);
        if (!strProblem.empty()) {
            strWhy = "labels: \"" + strLabel + "\": " + strProblem;
            return false;
        }
        settings.vecLabels.push_back(strLabel);
    }
    settings.strOperators = host.strOperators;
    settings.bAllowUnsigned = host.strAllowUnsignedCommands == "true";
    settings.nMaxAgeMs = std::stol(strAge) * 1000;
    settings.nMaxValidMs = std::stol(strValid) * 1000;
    if (host.nMaxLiveCommandsPerOperator == 0) {
        strWhy = "max_live_commands_per_operator must be at least 1";
        return false;
    }
    settings.nMaxLivePerOperator = host.nMaxLiveCommandsPerOperator;
    settings.strStateDir = host.strStateDir;
    settings.strMachineKey = host.strMachineKey;
    settings.strAuditLog = host.strAuditLog;
    return true;
}

bool CHostTrust::Start(const _stTrustSettings& settings, const std::string& strMachine, _stTrustIo io,
                       std::string& strWhy)
{
    m_strMachine = strMachine;
    m_io = std::move(io);
    m_bAllowUnsigned = settings.bAllowUnsigned;
    m_vecLabels = settings.vecLabels;
    if (settings.strOperators.empty() && !settings.bAllowUnsigned) {
        strWhy = "--mqtt needs the operators setting (the policy of who may run what), or "
                 "allow_unsigned_commands = true for a lab where anyone on the broker may run anything";
        return false;
    }
    if (!LoadOrMakeMachineKey(settings.strStateDir, settings.strMachineKey, m_machineKey, strWhy)) {
        return false;
    }
    if (!settings.strOperators.empty()) {
        m_pPolicy.reset(new CFleetPolicy);
        if (!m_pPolicy->Load(settings.strOperators, strWhy)) {
            return false;
        }
    }
    CHandledStore::_stLimits limits;
    limits.nWindowMs = settings.nMaxAgeMs;
    limits.nMaxLivePerOperator = settings.nMaxLivePerOperator;
    limits.nMaxAnswerBytes = kMaxKeptAnswerBytes;
    if (!m_store.Open(settings.strStateDir + "/handled", limits, m_fnClock(), strWhy) ||
        !m_audit.Open(settings.strAuditLog.empty() ? settings.strStateDir + "/audit.log" : settings.strAuditLog,
                      strWhy)) {
        return false;
    }
    m_strStateDir = settings.strStateDir;
    _stCommandTimes times;
    times.nMaxAgeMs = settings.nMaxAgeMs;
    times.nMaxValidMs = settings.nMaxValidMs;
    m_pGate.reset(new CFleetGate(m_pPolicy.get(), m_store, strMachine, times, settings.vecLabels));
    if (m_bAllowUnsigned) {
        Report("warning: allow_unsigned_commands = true: anyone who can publish on the broker may run any "
               "command on this machine without a signature");
    }
    return true;
}

bool CHostTrust::HasRoom()
{
    struct statvfs st;
    if (statvfs(m_strStateDir.c_str(), &st) != 0) {
        return true;  // what cannot be measured is found out by the writes themselves
    }
    const uint64_t nFree = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (nFree >= kMinStateFreeBytes) {
        return true;
    }
    m_dropped.Count("the state directory " + m_strStateDir + " has less than " +
                    std::to_string(kMinStateFreeBytes >> 20) +
                    " MiB free: no command is taken until there is room, none is left half written");
    return false;
}

bool CHostTrust::Loud(const std::string& strOp, const std::string& strNonce, int64_t nNowMs)
{
    while (!m_queLoud.empty() && (nNowMs - m_queLoud.front().first >= kQuietMs || m_queLoud.size() > kMaxQuietEntries)) {
        auto it = m_mapLoud.find(m_queLoud.front().second);
        if (it != m_mapLoud.end() && it->second == m_queLoud.front().first) {
            m_mapLoud.erase(it);
        }
        m_queLoud.pop_front();
    }
    const std::string strKey = strOp + "\n" + strNonce;
    auto it = m_mapLoud.find(strKey);
    if (it != m_mapLoud.end() && nNowMs - it->second < kQuietMs) {
        m_dropped.Count("the same signed command again within " + std::to_string(kQuietMs / 1000) +
                        " s: refused or answered once already");
        return false;
    }
    m_mapLoud[strKey] = nNowMs;
    m_queLoud.emplace_back(nNowMs, strKey);
    return true;
}

void CHostTrust::Handle(const std::string& strTopicTo, const std::string& strTopicType, const std::string& strPayload)
{
    if (!HasRoom()) {
        return;
    }
    const int64_t nNowMs = m_fnClock();
    _stGateResult result = m_pGate->Check(strTopicTo, strTopicType, strPayload, nNowMs);
    // A command sent again and again costs its signature's check, then nothing more.
    if ((result.enVerdict == _enGateVerdict::kRefuse || result.enVerdict == _enGateVerdict::kResend ||
         result.enVerdict == _enGateVerdict::kInterrupted) &&
        !Loud(result.env.strOp, result.env.strNonce, nNowMs)) {
        return;
    }
    switch (result.enVerdict) {
    case _enGateVerdict::kNotEnvelope:
        result.env.strTo = strTopicTo;
        result.env.strType = strTopicType;
        HandleUnsigned(result, strPayload);
        return;
    case _enGateVerdict::kDrop:
        m_dropped.Count(result.strWhy);
        return;
    case _enGateVerdict::kOtherLabel:
        return;
    case _enGateVerdict::kRefuse:
        Refuse(result, result.strWhy);
        return;
    case _enGateVerdict::kInterrupted:
        RefuseInterrupted(result);
        return;
    case _enGateVerdict::kResend: {
        for (const CHandledStore::_stSent& sent : result.vecSent) {
            m_io.fnPublish(sent.strType, sent.strPayload);
        }
        _stAuditRecord record = RecordOf(result);
        record.strReason = "handled already; its answer was sent again";
        Audit(record);
        return;
    }
    case _enGateVerdict::kRun:
        Run(result);
        return;
    }
}

void CHostTrust::HandleUnsigned(_stGateResult& result, const std::string& strPayload)
{
    if (!m_bAllowUnsigned) {
        m_dropped.Count("no envelope");
        return;
    }
    result.env.strBody = strPayload;
    result.fields = ReadCommandFields(result.env.strType, strPayload);
    const std::string strTopic = "talvex/" + result.env.strTo + "/in/" + result.env.strType;
    // Whichever of its two topics a body comes on, it is the same command: an operator sends
    // one to all again on the own topics of the machines that did not answer.
    if (m_io.fnIsRedelivery(result.env.strType, strPayload)) {
        Report("message on " + strTopic + " delivered again; skipped");
        _stAuditRecord record = RecordOf(result);
        record.strReason = "delivered again by the broker; skipped";
        Audit(record);
        return;
    }
    m_unsigned.Count("unsigned");
    Run(result);
}

void CHostTrust::Run(const _stGateResult& result)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlingThread = std::this_thread::get_id();
        m_pRunning.reset(new _stRunning{RecordOf(result), result.strCmd, std::chrono::steady_clock::now(), {}});
        m_pRunning->record.bRan = true;
    }
    // Before it runs: a command the process is killed in the middle of leaves this line.
    _stAuditRecord started = RecordOf(result);
    started.bStarted = true;
    Audit(started);
    if (!m_io.fnDeliver(result.env.strType, result.env.strBody)) {
        Report("message on talvex/" + result.env.strTo + "/in/" + result.env.strType + ": no handler for \"" +
               result.env.strType + "\"; skipped");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    FinishRunning();
}

void CHostTrust::FinishRunning()
{
    if (!m_pRunning) {
        return;
    }
    _stRunning& running = *m_pRunning;
    if (!running.record.strNonce.empty()) {
        m_store.Answer(running.strCmd, running.vecSent);
    }
    running.record.nCheckRet = ResultOf(running.vecSent);
    running.record.nTookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - running.start).count();
    Audit(running.record);
    m_pRunning.reset();
    m_handlingThread = std::thread::id();
}

void CHostTrust::FinishBeforeExit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FinishRunning();
}

void CHostTrust::AnswerInterrupted(const std::string& strTopicTo, const std::string& strTopicType,
                                   const std::string& strPayload)
{
    _stGateResult result;
    std::string strWhy;
    if (!ParseCommand(strPayload, result.env, strWhy)) {
        if (!m_bAllowUnsigned) {
            return;
        }
        // A lab command: refused as it would have been answered, a bare body; and remembered,
        // so that the same body sent again is a repeat, not a command to run.
        m_io.fnIsRedelivery(strTopicType, strPayload);
        result.env.strTo = strTopicTo;
        result.env.strType = strTopicType;
        result.fields = ReadCommandFields(strTopicType, strPayload);
        std::string strBody = "{";
        AppendTextMember(strBody, "cmd_idx", result.fields.strCmdIdx);
        AppendTextMember(strBody, "check", result.fields.strCheck);
        AppendTextMember(strBody, "reason", kInterruptedReason);
        strBody += "}";
        m_io.fnPublish(kRefusedType, strBody);
        _stAuditRecord record = RecordOf(result);
        record.strReason = kInterruptedReason;
        Audit(record);
        return;
    }
    // Only what this store took and never finished: the hash binds the entry to these bytes.
    result.strCmd = CommandHash(result.env);
    std::vector<CHandledStore::_stSent> vecSent;
    if (m_store.Seen(result.env.strOp, result.env.strNonce, result.strCmd, vecSent) !=
        CHandledStore::_enSeen::kUnfinished) {
        return;
    }
    result.fields = ReadCommandFields(result.env.strType, result.env.strBody);
    // A copy sent again at once is only counted.
    Loud(result.env.strOp, result.env.strNonce, m_fnClock());
    RefuseInterrupted(result);
}

void CHostTrust::RefuseInterrupted(const _stGateResult& result)
{
    const std::string strPayload = Refuse(result, kInterruptedReason);
    if (!strPayload.empty()) {
        m_store.Answer(result.strCmd, {{kRefusedType, strPayload}});
    }
}

std::string CHostTrust::Refuse(const _stGateResult& result, const std::string& strReason)
{
    std::string strBody = "{";
    AppendTextMember(strBody, "cmd_idx", result.fields.strCmdIdx);
    AppendTextMember(strBody, "check", result.fields.strCheck);
    AppendTextMember(strBody, "reason", strReason);
    strBody += "}";
    _stAnswerEnvelope answer;
    answer.strMachine = m_strMachine;
    answer.strType = kRefusedType;
    answer.nTs = m_fnClock();
    answer.strRe = result.env.strNonce;
    answer.strCmd = result.strCmd;
    answer.strBody = strBody;
    std::string strPayload;
    std::string strWhy;
    if (SignAnswer(m_machineKey, answer, strPayload, strWhy)) {
        m_io.fnPublish(kRefusedType, strPayload);
    } else {
        Report("cannot sign a refusal: " + strWhy);
        strPayload.clear();
    }
    _stAuditRecord record = RecordOf(result);
    record.strReason = strReason;
    Audit(record);
    return strPayload;
}

std::string CHostTrust::Outgoing(const std::string& strType, const std::string& strBody)
{
    _stAnswerEnvelope answer;
    answer.strMachine = m_strMachine;
    answer.strType = strType;
    answer.nTs = m_fnClock();
    answer.strBody = strBody;
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool bAnswering = m_pRunning && std::this_thread::get_id() == m_handlingThread;
    if (bAnswering && m_pRunning->record.strNonce.empty()) {
        return strBody;  // an unsigned command is answered as it came, in the clear
    }
    if (bAnswering) {
        answer.strRe = m_pRunning->record.strNonce;
        answer.strCmd = m_pRunning->strCmd;
    }
    std::string strPayload;
    std::string strWhy;
    if (!SignAnswer(m_machineKey, answer, strPayload, strWhy)) {
        Report("cannot sign a message of type \"" + strType + "\": " + strWhy);
        return std::string();
    }
    if (bAnswering) {
        m_pRunning->vecSent.push_back({strType, strPayload});
    }
    return strPayload;
}

void CHostTrust::Audit(_stAuditRecord& record)
{
    if (!m_audit.Append(record, m_fnClock())) {
        Report("cannot write the audit trail");
    }
}

int64_t CHostTrust::ReportCounts(bool bAll)
{
    const int64_t nNow = m_fnClock();
    for (const auto& due : m_dropped.TakeDue(nNow, bAll)) {
        Report(std::to_string(due.second) + " message(s) on the in topics dropped unanswered: " + due.first);
        m_audit.AppendDropped(due.first, due.second, nNow);
    }
    for (const auto& due : m_unsigned.TakeDue(nNow, bAll)) {
        Report("warning: " + std::to_string(due.second) +
               " unsigned command(s) run (allow_unsigned_commands = true)");
    }
    const int64_t nDropped = m_dropped.MsUntilDue(nNow);
    const int64_t nUnsigned = m_unsigned.MsUntilDue(nNow);
    return nDropped < 0 ? nUnsigned : nUnsigned < 0 ? nDropped : std::min(nDropped, nUnsigned);
}

void CHostTrust::ReopenAudit()
{
    std::string strWhy;
    if (!m_audit.Reopen(strWhy)) {
        Report("cannot reopen the audit trail: " + strWhy);
    }
}

}  // namespace talvexhost
