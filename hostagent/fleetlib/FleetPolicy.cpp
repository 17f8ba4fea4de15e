// The fleet policy.
#include "hostagent/fleetlib/FleetPolicy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <SimpleIni.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/CommandNames.h"
#include "hostagent/fleetlib/Envelope.h"

namespace talvexhost {

namespace {

// The module refuses bodies nested deeper than this, and so reads no fields from them.
const unsigned kMaxBodyDepth = 1000;

// Takes the first member of each name at the top of the object, as the module's lookup does,
// without building the document.
class CFieldReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CFieldReader> {
public:
    explicit CFieldReader(_stCommandFields& fields)
        : m_slots{{"check", &fields.strCheck},
                  {"view_type", &fields.strViewType},
                  {"view_object", &fields.strViewObject},
                  {"view_param", &fields.strViewParam},
                  {"cmd_idx", &fields.strCmdIdx}}
    {
    }

    bool Default()
    {
        m_pCurrent = nullptr;
        return m_nDepth > 0;  // a root that is no object holds no fields
    }
    bool String(const char* psz, rapidjson::SizeType n, bool)
    {
        if (m_pCurrent != nullptr) {
            m_pCurrent->assign(psz, strnlen(psz, n));  // cut at a NUL, as the module reads fields
        }
        return Default();
    }
    bool Key(const char* psz, rapidjson::SizeType n, bool)
    {
        m_pCurrent = nullptr;
        if (m_nDepth != 1) {
            return true;
        }
        const std::string strKey(psz, n);
        for (_stSlot& slot : m_slots) {
            if (!slot.bSeen && strKey == slot.pszName) {
                slot.bSeen = true;
                m_pCurrent = slot.pStr;
            }
        }
        return true;
    }
    bool StartObject() { return Enter(); }
    bool StartArray() { return m_nDepth > 0 && Enter(); }
    bool EndObject(rapidjson::SizeType) { return Leave(); }
    bool EndArray(rapidjson::SizeType) { return Leave(); }

private:
    struct _stSlot {
        const char* pszName;
        std::string* pStr;
        bool bSeen = false;
    };
    bool Enter()
    {
        m_pCurrent = nullptr;
        return ++m_nDepth <= kMaxBodyDepth;
    }
    bool Leave()
    {
        --m_nDepth;
        m_pCurrent = nullptr;
        return true;
    }

    _stSlot m_slots[5];
    std::string* m_pCurrent = nullptr;
    unsigned m_nDepth = 0;
};

std::string Trimmed(const std::string& strText)
{
    const size_t nFirst = strText.find_first_not_of(" \t");
    return nFirst == std::string::npos ? std::string()
                                       : strText.substr(nFirst, strText.find_last_not_of(" \t") - nFirst + 1);
}

}  // namespace

_stCommandFields ReadCommandFields(const std::string& strType, const std::string& strBody)
{
    _stCommandFields fields;
    if (strType == "T_MSG_CHECK") {
        CFieldReader handler(fields);
        rapidjson::MemoryStream bytes(strBody.data(), strBody.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);  // drops a BOM
        rapidjson::Reader reader;
        if (reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError()) {
            fields = _stCommandFields();
        }
    } else if (strType == "T_MSG_UNINSTALL") {
        fields.strCheck = "uninstall";
    }
    return fields;
}

bool CFleetPolicy::Load(const std::string& strPath, std::string& strWhy)
{
    // A policy is a few lines per operator; one far larger is a mistake.
    const unsigned long long kMaxPolicyBytes = 1 << 20;
    m_mapOperators.clear();
    // Who may run what is only as safe as the file that says it, and the keys it names: all
    // are opened as trusted paths, the keys named relative to the file from the directory
    // checked on the way to it, and each is read once.
    const size_t nSlash = strPath.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    orv::_stTrustedOpen dir;
    dir.enKind = orv::TRUSTED_ANCHOR;
    const int nDirFd = orv::CTrustedPath::Open(strDir, dir, strWhy);
    if (nDirFd < 0) {
        return false;
    }
    std::string strText;
    const int nFd = orv::CTrustedPath::OpenAt(nDirFd, strDir, strPath.substr(nSlash + 1), orv::_stTrustedOpen(), strWhy);
    const bool bRead = nFd >= 0 && orv::CTrustedPath::ReadAll(nFd, strPath, strText, kMaxPolicyBytes, strWhy);
    if (nFd >= 0) {
        close(nFd);
    }
    const bool bOk = bRead && Parse(strPath, strText, nDirFd, strDir, strWhy);
    close(nDirFd);
    return bOk;
}

bool CFleetPolicy::Parse(const std::string& strPath, const std::string& strText, int nDirFd, const std::string& strDir,
                         std::string& strWhy)
{
    CSimpleIniA ini(false, true, false);  // repeated keys are kept, so that they can be refused
    if (strText.find('\0') != std::string::npos || ini.LoadData(strText) < 0) {
        strWhy = strPath + ": not an INI file";
        return false;
    }
    CSimpleIniA::TNamesDepend listSections;
    ini.GetAllSections(listSections);
    for (const CSimpleIniA::Entry& section : listSections) {
        CSimpleIniA::TNamesDepend listKeys;
        ini.GetAllKeys(section.pItem, listKeys);
        for (const CSimpleIniA::Entry& key : listKeys) {
            bool bRepeated = false;
            ini.GetValue(section.pItem, key.pItem, nullptr, &bRepeated);
            if ((strcmp(key.pItem, "key") != 0 && strcmp(key.pItem, "allow") != 0) || bRepeated) {
                strWhy = strPath + ": [" + section.pItem + "]: " + (bRepeated ? "repeated" : "unknown") + " key \"" +
                         key.pItem + "\" (only key and allow, once each)";
                return false;
            }
        }
        const char* pszKey = ini.GetValue(section.pItem, "key", nullptr);
        const char* pszAllow = ini.GetValue(section.pItem, "allow", nullptr);
        if (!LoadOperator(section.pItem, pszKey == nullptr ? "" : pszKey, pszAllow == nullptr ? "" : pszAllow,
                          nDirFd, strDir, strWhy)) {
            strWhy = strPath + ": [" + section.pItem + "]: " + strWhy;
            return false;
        }
    }
    if (m_mapOperators.empty()) {
        strWhy = strPath + ": no operator configured";
        return false;
    }
    return true;
}

bool CFleetPolicy::LoadOperator(const std::string& strName, const std::string& strKeyFile,
                                const std::string& strAllow, int nDirFd, const std::string& strDir, std::string& strWhy)
{
    if (!IsEnvelopeName(strName)) {
        strWhy = "not an operator name (empty, or LF, NUL, \"/\", \"+\" or \"#\" in it)";
        return false;
    }
    if (strKeyFile.empty() || Trimmed(strAllow).empty()) {
        strWhy = "both \"key\" and \"allow\" are needed";
        return false;
    }
    _stOperator op;
    // OpenAt walks an absolute name from "/".
    const int nKeyFd = orv::CTrustedPath::OpenAt(nDirFd, strDir, strKeyFile, orv::_stTrustedOpen(), strWhy);
    const bool bKey = nKeyFd >= 0 && op.key.LoadFrom(nKeyFd, strKeyFile, false, strWhy);
    if (nKeyFd >= 0) {
        close(nKeyFd);
    }
    if (!bKey) {
        return false;
    }
    size_t nStart = 0;
    while (nStart <= strAllow.size()) {
        const size_t nComma = std::min(strAllow.find(',', nStart), strAllow.size());
        const std::string strItem = Trimmed(strAllow.substr(nStart, nComma - nStart));
        nStart = nComma + 1;
        const _stCommandGroup* pGroup = nullptr;
        for (const _stCommandGroup& group : CommandGroups()) {
            pGroup = strItem == group.pszName ? &group : pGroup;
        }
        if (strItem == "all") {
            op.bAll = true;
        } else if (pGroup != nullptr) {
            op.setAllowed.insert(pGroup->setCommands.begin(), pGroup->setCommands.end());
        } else if (IsCommandName(strItem)) {
            op.setAllowed.insert(strItem);
        } else {
            strWhy = "\"" + strItem + "\" in allow is no command or group";
            return false;
        }
    }
    m_mapOperators[strName] = std::move(op);
    return true;
}

const CEd25519Key* CFleetPolicy::Key(const std::string& strOperator) const
{
    auto it = m_mapOperators.find(strOperator);
    return it == m_mapOperators.end() ? nullptr : &it->second.key;
}

bool CFleetPolicy::Allows(const std::string& strOperator, const std::string& strCheck) const
{
    auto it = m_mapOperators.find(strOperator);
    return it != m_mapOperators.end() && !strCheck.empty() &&
           (it->second.bAll || it->second.setAllowed.count(strCheck) != 0);
}

}  // namespace talvexhost
