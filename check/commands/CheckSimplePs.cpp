// "simple_ps": the process list read straight from /proc, without starting any program.
#include <dirent.h>

#include <string>

#include "check/CheckMsgDeal.h"
#include "host/orv/FileUtil.h"
#include "host/orv/StringUtil.h"
#include "util/TextUtil.h"

namespace {

const char* const kProcDir = "/proc";
const unsigned long long kReadLimit = 104857600;
const int kMaxPid = 134217728;
// The kernel keeps at most this many characters of a process name.
const size_t kCommLen = 15;
// The walk pauses before every entry whose running count has this bit clear: half of them.
const unsigned int kPauseBit = 32;
const unsigned int kPauseMs = 10;

// A short filter names the process in full; a longer one may only begin with the name,
// because the kernel cut the name to 15 characters.
bool FilterMatches(const std::string& strFilter, const std::string& strName)
{
    if (strFilter.size() <= kCommLen) {
        return orv::CStringUtil::stringEqual(strFilter, strName, false);
    }
    return orv::CStringUtil::stringStartWith(strFilter, strName, false);
}

void StripLineEnd(std::string& strText)
{
    if (!strText.empty() && strText.back() == '\n') {
        strText.pop_back();
    }
}

// The name in a stat record: between the first "(" and the first ")", or empty.
std::string StatName(const std::string& strRecord)
{
    const int nOpen = orv::CStringUtil::stringIndexOf(strRecord, "(");
    const int nClose = orv::CStringUtil::stringIndexOf(strRecord, ")");
    if (nOpen < 0 || nClose < 0 || nClose <= nOpen) {
        return std::string();
    }
    return strRecord.substr(nOpen + 1, nClose - nOpen - 1);
}

}  // namespace

int CCheckMsgDeal::OnCmdSimplePs(const std::string& strViewType, const std::string& strViewObject,
                                 const std::string&, const std::string&, std::string& strResult)
{
    const bool bStatMode = orv::CStringUtil::stringEqual(strViewType, "stat", false);
    const bool bFilter = !strViewObject.empty() && !orv::CStringUtil::stringEqual(strViewObject, "1", false);

    strResult.clear();
    unsigned int nEntries = 0;

    if (!orv::CDirUtil::IsDir(kProcDir)) {
        strResult = "no /proc path";
        return 0;
    }
    DIR* pDir = opendir(kProcDir);
    if (pDir == nullptr) {
        strResult = "open /proc dir failed";
        return 0;
    }

    std::string strContent;
    while (struct dirent* pEntry = readdir(pDir)) {
        // Every entry counts towards the pause pattern, also those skipped below.
        ++nEntries;
        if ((nEntries & kPauseBit) == 0) {
            orv::CToolUtil::msleep(kPauseMs);
        }

        const std::string strName = pEntry->d_name;
        if (strName.empty() || strName[0] == '.') {
            continue;
        }
        const std::string strPath = std::string(kProcDir) + "/" + strName;
        if (!orv::CDirUtil::IsDir(strPath)) {
            continue;
        }
        bool bOk = false;
        const int nPid = orv::CStringUtil::StringToInt(strName, &bOk, 10);
        if (!bOk || nPid < 1 || nPid > kMaxPid) {
            continue;
        }

        std::string strLine = strName;
        strContent.clear();
        if (bStatMode) {
            // A record that vanished or holds no name still lists the id, filter or not.
            if (orv::CFileUtil::ReadFullFile(strPath + "/stat", strContent, kReadLimit) && !strContent.empty()) {
                const std::string strProcName = StatName(strContent);
                if (!strProcName.empty()) {
                    if (bFilter && !FilterMatches(strViewObject, strProcName)) {
                        continue;
                    }
                    StripLineEnd(strContent);
                    // A process names itself: a line break in its name must not make up a
                    // process of its own.
                    strLine = EscapeControlBytes(strContent);
                }
            }
        } else {
            // A failed read leaves the name empty, which is what "no_comm" stands for.
            orv::CFileUtil::ReadFullFile(strPath + "/comm", strContent, kReadLimit);
            StripLineEnd(strContent);
            if (bFilter && !FilterMatches(strViewObject, strContent)) {
                continue;
            }
            strLine += " ";
            strLine += strContent.empty() ? std::string("no_comm") : EscapeControlBytes(strContent);
        }
        strLine += "\n";
        strResult += strLine;
    }
    closedir(pDir);
    return 1;
}

const std::vector<_stCmdRow> kSimplePsRows = {
    {"simple_ps", &CCheckMsgDeal::OnCmdSimplePs},
};
