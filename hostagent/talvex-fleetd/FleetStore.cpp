// The database, the pinned keys and the hunts, shared by the service's threads.
#include "hostagent/talvex-fleetd/FleetStore.h"

#include <sys/stat.h>

#include <cerrno>

#include "hostagent/fleetlib/Report.h"

using talvexhost::CEd25519Key;
using talvexhost::CKnownMachines;
using talvexhost::Report;

namespace talvexfleetd {

namespace {

const auto kKnownCheckEvery = std::chrono::seconds(2);
const auto kLiveReadEvery = std::chrono::seconds(1);

}  // namespace

bool Targets(const std::string& strTo, const std::vector<std::string>& vecLabels)
{
    if (strTo == "all") {
        return true;
    }
    if (strTo.compare(0, 6, "label:") != 0) {
        return false;
    }
    const std::string strLabel = strTo.substr(6);
    for (const std::string& strHas : vecLabels) {
        if (strHas == strLabel) {
            return true;
        }
    }
    return false;
}

bool CFleetStore::Open(const _stFleetdSettings& settings, std::string& strWhy)
{
    m_strKnownPath = settings.strKnownMachines;
    if (!OpenFleetDb(settings.strDb, settings.strDbPassword, false, m_db, strWhy)) {
        return false;
    }
    std::shared_ptr<CKnownMachines> pKnown = std::make_shared<CKnownMachines>();
    if (!pKnown->Load(m_strKnownPath, strWhy)) {
        return false;
    }
    m_pKnown = pKnown;
    m_knownStamp = StampOf(m_strKnownPath);
    m_nextKnownCheck = std::chrono::steady_clock::now() + kKnownCheckEvery;
    return true;
}

void CFleetStore::NoteWrite(bool bOk, const std::string& strWhy)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!bOk && !m_bWriteFailing) {
        Report("cannot store in the database: " + strWhy +
               "; what is not stored stays unacknowledged at the broker, which sends it again, and is stored once "
               "the database takes writes");
    } else if (bOk && m_bWriteFailing) {
        Report("the database takes writes again");
    }
    m_bWriteFailing = !bOk;
}

bool CFleetStore::SavePresence(const _stMachineRow& row, std::string& strWhy)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return m_db->SavePresence(row, strWhy);
}

bool CFleetStore::SaveServiceCurrent(const _stServiceRow& row, std::string& strWhy)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return m_db->SaveServiceCurrent(row, strWhy);
}

bool CFleetStore::AddHunt(const _stHuntRow& row, bool& bAdded, std::string& strWhy)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return m_db->AddHunt(row, bAdded, strWhy);
}

bool CFleetStore::StopHunt(const std::string& strHunt, int64_t nNowMs, std::string& strWhy)
{
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        if (!m_db->StopHunt(strHunt, nNowMs, strWhy)) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_huntsMutex);
    auto it = m_mapHunts.find(strHunt);
    if (it != m_mapHunts.end()) {
        std::shared_ptr<_stHunt> pStopped = std::make_shared<_stHunt>(*it->second);
        pStopped->row.nStoppedMs = nNowMs;
        it->second = pStopped;
    }
    m_nextLiveRead = std::chrono::steady_clock::time_point();
    return true;
}

bool CFleetStore::MarkDelivered(const std::string& strHunt, const std::string& strMachine, int64_t nNowMs,
                                std::string& strWhy)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return m_db->MarkDelivered(strHunt, strMachine, nNowMs, strWhy);
}

bool CFleetStore::MarkDeliveredMany(const std::string& strHunt, const std::vector<std::string>& vecMachines,
                                    int64_t nNowMs, std::string& strWhy)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    return m_db->MarkDeliveredMany(strHunt, vecMachines, nNowMs, strWhy);
}

bool CFleetStore::StoreBatch(const std::vector<_stAnswerRow>& vecAnswers, const std::vector<std::string>& vecUnverified,
                             std::string& strWhy)
{
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        for (const std::string& strMachine : vecUnverified) {
            if (!m_db->CountUnverified(strMachine, strWhy)) {
                return false;
            }
        }
        std::vector<bool> vecAdded;
        if (!vecAnswers.empty() && !m_db->StoreAnswers(vecAnswers, vecAdded, strWhy)) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_huntsMutex);
    for (const _stAnswerRow& row : vecAnswers) {
        auto it = m_mapFinished.find(row.strHunt);
        if (!row.strHunt.empty() && it != m_mapFinished.end()) {
            it->second.insert(row.strMachine);
        }
    }
    return true;
}

CFleetStore::_stStamp CFleetStore::StampOf(const std::string& strPath)
{
    _stStamp stamp;
    struct stat st;
    if (stat(strPath.c_str(), &st) == 0) {
        stamp.nDev = st.st_dev;
        stamp.nIno = st.st_ino;
        stamp.nMtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        stamp.nSize = st.st_size;
    }
    return stamp;
}

void CFleetStore::ReloadKnownIfChanged(bool bNow)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextKnownCheck && !bNow) {
        return;
    }
    m_nextKnownCheck = now + kKnownCheckEvery;
    const _stStamp stamp = StampOf(m_strKnownPath);
    if (stamp == m_knownStamp) {
        return;
    }
    std::shared_ptr<CKnownMachines> pKnown = std::make_shared<CKnownMachines>();
    std::string strWhy;
    if (!pKnown->Load(m_strKnownPath, strWhy)) {
        // The pins read before stay in force: a file half edited takes none away.
        Report("known machines not read again: " + strWhy);
        return;
    }
    m_knownStamp = stamp;
    m_pKnown = pKnown;
}

const CEd25519Key* CFleetStore::PinnedKey(const std::string& strId, std::shared_ptr<const CKnownMachines>& pKeep,
                                          bool bNow)
{
    {
        std::lock_guard<std::mutex> lock(m_keysMutex);
        ReloadKnownIfChanged(bNow);
        pKeep = m_pKnown;
    }
    return pKeep->Find(strId);
}

bool CFleetStore::SignedByPinned(const std::string& strId, const std::function<bool(const CEd25519Key&)>& fnSigned)
{
    std::shared_ptr<const CKnownMachines> pKeep;
    const CEd25519Key* pKey = PinnedKey(strId, pKeep);
    if (pKey != nullptr && fnSigned(*pKey)) {
        return true;
    }
    std::shared_ptr<const CKnownMachines> pFresh;
    const CEd25519Key* pFreshKey = PinnedKey(strId, pFresh, true);
    return pFresh != pKeep && pFreshKey != nullptr && fnSigned(*pFreshKey);
}

bool CFleetStore::PinOnFirstUse(const std::string& strId, const CEd25519Key& key, std::string& strWhy)
{
    std::lock_guard<std::mutex> lock(m_keysMutex);
    std::shared_ptr<CKnownMachines> pKnown = std::make_shared<CKnownMachines>();
    if (!pKnown->Load(m_strKnownPath, strWhy)) {
        return false;
    }
    if (pKnown->Find(strId) != nullptr) {
        m_pKnown = pKnown;
        return true;
    }
    if (!pKnown->Pin(strId, key, strWhy)) {
        return false;
    }
    m_knownStamp = StampOf(m_strKnownPath);
    m_pKnown = pKnown;
    return true;
}

std::shared_ptr<const _stHunt> CFleetStore::Parsed(const _stHuntRow& row, std::string& strWhy)
{
    std::shared_ptr<_stHunt> pHunt = std::make_shared<_stHunt>();
    pHunt->row = row;
    if (!talvexhost::ParseCommand(row.strEnvelope, pHunt->env, strWhy)) {
        return nullptr;
    }
    pHunt->strCmdHash = talvexhost::CommandHash(pHunt->env);
    return pHunt;
}

std::shared_ptr<const _stHunt> CFleetStore::Hold(const _stHuntRow& row, std::string& strWhy)
{
    std::shared_ptr<const _stHunt> pHunt = Parsed(row, strWhy);
    if (pHunt) {
        std::lock_guard<std::mutex> lock(m_huntsMutex);
        m_mapHunts[row.strId] = pHunt;
        // Read again at the next look, so that the new hunt is relayed at once.
        m_nextLiveRead = std::chrono::steady_clock::time_point();
    }
    return pHunt;
}

bool CFleetStore::HuntOf(const std::string& strRe, const std::string& strCmd, std::shared_ptr<const _stHunt>& pHunt)
{
    if (!FindHunt(strRe, pHunt)) {
        return false;
    }
    // Another operator may sign a command of its own under a hunt's nonce: only the hunt's own
    // command, by its hash, is answered for the hunt.
    if (pHunt && pHunt->strCmdHash != strCmd) {
        pHunt = nullptr;
    }
    return true;
}

bool CFleetStore::FindHunt(const std::string& strRe, std::shared_ptr<const _stHunt>& pHunt)
{
    pHunt = nullptr;
    if (strRe.empty()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_huntsMutex);
        auto it = m_mapHunts.find(strRe);
        if (it != m_mapHunts.end()) {
            pHunt = it->second;
            return true;
        }
    }
    _stHuntRow row;
    bool bFound = false;
    std::string strWhy;
    bool bRead = false;
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        bRead = m_db->FindHunt(strRe, row, bFound, strWhy);
    }
    if (!bRead) {
        NoteWrite(false, strWhy);
        return false;
    }
    if (bFound) {
        pHunt = Hold(row, strWhy);
    }
    return true;
}

std::vector<std::shared_ptr<const _stHunt>> CFleetStore::LiveHunts(int64_t nNowMs)
{
    std::lock_guard<std::mutex> lock(m_huntsMutex);
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_nextLiveRead) {
        std::vector<_stHuntRow> vecRows;
        std::string strWhy;
        bool bRead = false;
        {
            std::lock_guard<std::mutex> dbLock(m_dbMutex);
            bRead = m_db->LiveHunts(nNowMs, vecRows, strWhy);
        }
        if (bRead) {
            m_vecLive.clear();
            for (const _stHuntRow& row : vecRows) {
                auto it = m_mapHunts.find(row.strId);
                std::shared_ptr<const _stHunt> pHunt = it != m_mapHunts.end() ? it->second : Parsed(row, strWhy);
                if (!pHunt) {
                    Report("hunt " + row.strId + " in the database is not an envelope: " + strWhy);
                    continue;
                }
                // A stop recorded in the database since the hunt was held.
                if (pHunt->row.nStoppedMs != row.nStoppedMs) {
                    std::shared_ptr<_stHunt> pNew = std::make_shared<_stHunt>(*pHunt);
                    pNew->row.nStoppedMs = row.nStoppedMs;
                    pHunt = pNew;
                }
                m_mapHunts[row.strId] = pHunt;
                m_vecLive.push_back(pHunt);
            }
            m_nextLiveRead = now + kLiveReadEvery;
        } else {
            Report("cannot read the live hunts: " + strWhy);
        }
    }
    std::vector<std::shared_ptr<const _stHunt>> vecLive;
    for (const auto& pHunt : m_vecLive) {
        if (pHunt->row.nExpiresMs > nNowMs && pHunt->row.nStoppedMs == 0) {
            vecLive.push_back(pHunt);
        }
    }
    return vecLive;
}

void CFleetStore::LoadFinished(const std::string& strHunt)
{
    std::vector<_stHuntMachineRow> vecRows;
    std::string strWhy;
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        if (!m_db->HuntMachines(strHunt, vecRows, strWhy)) {
            Report("cannot read the machines of hunt " + strHunt + ": " + strWhy);
            return;
        }
    }
    std::set<std::string>& setDone = m_mapFinished[strHunt];
    for (const _stHuntMachineRow& row : vecRows) {
        if (row.enState == HUNT_ANSWERED || row.enState == HUNT_REFUSED) {
            setDone.insert(row.strMachine);
        }
    }
}

bool CFleetStore::Finished(const std::string& strHunt, const std::string& strMachine)
{
    std::lock_guard<std::mutex> lock(m_huntsMutex);
    if (m_mapFinished.find(strHunt) == m_mapFinished.end()) {
        LoadFinished(strHunt);
    }
    const auto it = m_mapFinished.find(strHunt);
    return it != m_mapFinished.end() && it->second.count(strMachine) > 0;
}

}  // namespace talvexfleetd
