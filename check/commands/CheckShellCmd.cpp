// The shell-command diagnostics: each runs one of the system's own tools through the host's
// process runner and answers with what it printed. dmesg and top write to a fixed log file
// and answer by uploading it.
//
// Message text that goes into a command line is always one single-quoted word in the
// tool's operand position (after "--", after "-e" for grep, as the argument of "-p" for
// top), so neither the shell nor the tool gives any of its characters a meaning.
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"
#include "host/orv/StringUtil.h"
#include "util/TextUtil.h"

namespace {

const unsigned int kShortTimeoutMs = 5000;
const unsigned int kLongTimeoutMs = 30000;

const char* const kDmesgLog = "/usr/local/drovi/dmesg.log";
const char* const kTopLog = "/usr/local/drovi/top.log";

// The host may deliver two dmesg (or two top) commands at once; each run owns its fixed
// log file from the tool's start until the file is deleted again.
std::mutex g_mtxDmesgLog;
std::mutex g_mtxTopLog;

std::string RunLine(const std::string& strLine, unsigned int nTimeoutMs)
{
    return orv::StartProcessUtil::ExecCommand(strLine, std::vector<std::string>(), nTimeoutMs, -1, false, false,
                                              true);
}

// An empty field, or one of exactly "1", was not given.
bool IsGiven(const std::string& strField)
{
    return !strField.empty() && strField != "1";
}

// The fixed log file is written by the shell's redirection, which follows links: only a
// directory that no one else can write keeps another user's link or file from its place.
bool PrepareLog(const std::string& strLog, std::string& strResult)
{
    std::string strWhy;
    if (orv::CFileUtil::PrepareOwnFile(strLog, strWhy)) {
        return true;
    }
    orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "CheckMsgDeal", __LINE__, "%s", strWhy.c_str());
    strResult = strWhy;
    return false;
}

// The tools whose line is fixed differ only in their line, their time limit, whether
// locale's answer goes to the log as well, and whether view_type filters what they print:
// one row each, run by RunTool.
struct _stTool {
    const char* pszLine;
    unsigned int nLimitMs;
    bool bLogAnswer;
    // The lines that pass grep -e with view_type; there is no unfiltered listing, so without
    // a filter nothing runs.
    bool bFiltered;
};

enum _enTool : int {
    TOOL_IFCONFIG,
    TOOL_NETSTAT,
    TOOL_LAST,
    TOOL_LSMOD,
    TOOL_DOCKER_PS,
    TOOL_PS,
    TOOL_LOCALE,
    TOOL_DPKG,
    TOOL_RPM
};

const _stTool kTools[] = {
    {"ifconfig", kLongTimeoutMs, false, false},  {"netstat -anp", kLongTimeoutMs, false, false},
    {"last", kShortTimeoutMs, false, false},     {"lsmod", kLongTimeoutMs, false, false},
    {"docker ps", kLongTimeoutMs, false, false}, {"ps -ef", kLongTimeoutMs, false, false},
    {"locale", kLongTimeoutMs, true, false},     {"dpkg -l", kLongTimeoutMs, false, true},
    {"rpm -qa", kLongTimeoutMs, false, true},
};

int RunTool(_enTool enTool, const std::string& strViewType, std::string& strResult)
{
    const _stTool& tool = kTools[enTool];
    if (!tool.bFiltered) {
        strResult = RunLine(tool.pszLine, tool.nLimitMs);
    } else if (IsGiven(strViewType)) {
        strResult = RunLine(std::string(tool.pszLine) + " | grep -e " + ShellQuote(strViewType), tool.nLimitMs);
    }
    if (tool.bLogAnswer) {
        orv::CLogMessage::GetInstance()->WriteLogMessage(strResult, orv::ORV_LOG_INFO);
    }
    return 1;
}

// Uploads the log file a tool just wrote and deletes it whatever the upload did.
int UploadLog(CCheckMsgDeal& deal, const std::string& strLog, const std::string& strViewObject,
              const std::string& strViewParam, const std::string& strCmdIdx, std::string& strResult)
{
    const int nSent = deal.OnCmdGetFile(strLog, strViewObject, strViewParam, strCmdIdx, strResult);
    orv::CFileUtil::RemoveFile(strLog);
    return nSent != 0 ? 1 : 0;
}

}  // namespace

// Each such tool's handler only names its row.
#define TALVEX_TOOL_HANDLER(handler, tool)                                                                      \
    int CCheckMsgDeal::handler(const std::string& strViewType, const std::string&, const std::string&,          \
                               const std::string&, std::string& strResult)                                      \
    {                                                                                                           \
        return RunTool(tool, strViewType, strResult);                                                           \
    }

TALVEX_TOOL_HANDLER(OnCmdIfconfig, TOOL_IFCONFIG)
TALVEX_TOOL_HANDLER(OnCmdNetstat, TOOL_NETSTAT)
TALVEX_TOOL_HANDLER(OnCmdLast, TOOL_LAST)
TALVEX_TOOL_HANDLER(OnCmdLsmod, TOOL_LSMOD)
TALVEX_TOOL_HANDLER(OnCmdDockerPs, TOOL_DOCKER_PS)
TALVEX_TOOL_HANDLER(OnCmdPs, TOOL_PS)
TALVEX_TOOL_HANDLER(OnCmdLocale, TOOL_LOCALE)
TALVEX_TOOL_HANDLER(OnCmdDpkg, TOOL_DPKG)
TALVEX_TOOL_HANDLER(OnCmdRpm, TOOL_RPM)

// The path is listed as given, not made absolute.
int CCheckMsgDeal::OnCmdLs(const std::string& strViewType, const std::string&, const std::string&,
                           const std::string&, std::string& strResult)
{
    if (!orv::CFileUtil::IsFile(strViewType) && !orv::CDirUtil::IsDir(strViewType)) {
        strResult = "IsFile False";
        return 0;
    }
    strResult = RunLine("ls -al -- " + ShellQuote(strViewType), kShortTimeoutMs);
    return 1;
}

// Always the descriptors of the process this module is loaded into.
int CCheckMsgDeal::OnCmdFd(const std::string&, const std::string&, const std::string&, const std::string&,
                           std::string& strResult)
{
    std::string strLine;
    orv::CStringUtil::strprintf(strLine, "ls -l /proc/%d/fd/", static_cast<int>(getpid()));
    strResult = RunLine(strLine, kShortTimeoutMs);
    return 1;
}

// Only one of the four known option strings ever reaches the line; anything else runs plain df.
int CCheckMsgDeal::OnCmdDf(const std::string& strViewType, const std::string&, const std::string&,
                           const std::string&, std::string& strResult)
{
    std::string strLine = "df";
    if (IsGiven(strViewType)) {
        static const char* const kOptions[] = {"-i", "-h", "-ih", "-hi"};
        for (const char* pszOption : kOptions) {
            if (orv::CStringUtil::stringEqual(strViewType, pszOption, false)) {
                strLine += " ";
                strLine += pszOption;
                break;
            }
        }
    }
    strResult = RunLine(strLine, kLongTimeoutMs);
    return 1;
}

// A missing path is left for lsattr itself to report.
int CCheckMsgDeal::OnCmdLsattr(const std::string& strViewType, const std::string& strViewObject,
                               const std::string&, const std::string&, std::string& strResult)
{
    if (!IsGiven(strViewType)) {
        return 1;
    }
    std::string strLine = "lsattr ";
    if (orv::CDirUtil::IsDir(strViewType) && strViewObject == "-d") {
        strLine += "-d ";
    }
    strLine += "-- " + ShellQuote(strViewType);
    strResult = RunLine(strLine, kLongTimeoutMs);
    return 1;
}

int CCheckMsgDeal::OnCmdDmesg(const std::string& strViewType, const std::string& strViewObject,
                              const std::string& strViewParam, const std::string& strCmdIdx, std::string& strResult)
{
    const std::string strLog = kDmesgLog;
    const std::string strLine = IsGiven(strViewType) ? "dmesg -T > " + strLog : "dmesg > " + strLog;
    std::lock_guard<std::mutex> lock(g_mtxDmesgLog);
    if (!PrepareLog(strLog, strResult)) {
        return 0;
    }
    strResult = RunLine(strLine, kLongTimeoutMs);
    return UploadLog(*this, strLog, strViewObject, strViewParam, strCmdIdx, strResult);
}

// Without a process id the whole system, five samples; with one, that process's threads,
// three samples. Both two seconds apart.
int CCheckMsgDeal::OnCmdTop(const std::string& strViewType, const std::string& strViewObject,
                            const std::string& strViewParam, const std::string& strCmdIdx, std::string& strResult)
{
    const std::string strLog = kTopLog;
    const std::string strLine = IsGiven(strViewType)
                                    ? "top -H -p " + ShellQuote(strViewType) + " -b -n 3 -d 2 > " + strLog
                                    : "top -b -n 5 -d 2 > " + strLog;
    std::lock_guard<std::mutex> lock(g_mtxTopLog);
    if (!PrepareLog(strLog, strResult)) {
        return 0;
    }
    strResult = RunLine(strLine, kLongTimeoutMs);
    return UploadLog(*this, strLog, strViewObject, strViewParam, strCmdIdx, strResult);
}

const std::vector<_stCmdRow> kShellCmdRows = {
    {"ps", &CCheckMsgDeal::OnCmdPs},
    {"docker_ps", &CCheckMsgDeal::OnCmdDockerPs},
    {"df", &CCheckMsgDeal::OnCmdDf},
    {"top", &CCheckMsgDeal::OnCmdTop},
    {"dmesg", &CCheckMsgDeal::OnCmdDmesg},
    {"netstat", &CCheckMsgDeal::OnCmdNetstat},
    {"fd", &CCheckMsgDeal::OnCmdFd},
    {"last", &CCheckMsgDeal::OnCmdLast},
    {"ls", &CCheckMsgDeal::OnCmdLs},
    {"rpm", &CCheckMsgDeal::OnCmdRpm},
    {"dpkg", &CCheckMsgDeal::OnCmdDpkg},
    {"lsmod", &CCheckMsgDeal::OnCmdLsmod},
    {"lsattr", &CCheckMsgDeal::OnCmdLsattr},
    {"locale", &CCheckMsgDeal::OnCmdLocale},
    {"ifconfig", &CCheckMsgDeal::OnCmdIfconfig},
};
