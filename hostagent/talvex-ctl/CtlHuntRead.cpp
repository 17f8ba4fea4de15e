// talvex-ctl hunt list, status and results: what the fleet service's database keeps of its
// hunts, read-only. The service is trusted to relay and to count, not to speak for machines:
// every answer shown is verified again here against the pinned keys and the hunt's own
// command, so a service that was taken over can withhold answers but never add one.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-ctl/CtlDb.h"
#include "hostagent/talvex-ctl/CtlHunt.h"
#include "hostagent/talvex-ctl/CtlOutput.h"
#include "hostagent/fleetlib/KnownMachines.h"

using namespace talvexhost;
using talvexfleetd::_stAnswerRow;
using talvexfleetd::_stHuntCounts;
using talvexfleetd::_stHuntRow;
using talvexfleetd::IFleetDb;

namespace talvexctl {

namespace {

const int kWatchPollMs = 500;

std::string StateOf(const _stHuntRow& hunt, int64_t nNowMs)
{
    return hunt.nStoppedMs != 0 ? "stopped" : nNowMs >= hunt.nExpiresMs ? "expired" : "live";
}

// "exist /etc/hosts": the check and the arguments it was given, from the hunt's envelope.
std::string CheckText(const _stHuntRow& hunt)
{
    _stCommandEnvelope env;
    rapidjson::Document doc;
    std::string strWhy;
    if (!ParseCommand(hunt.strEnvelope, env, strWhy) || ParseBoundedJson(env.strBody, doc, strWhy) != JSON_PARSED ||
        !doc.IsObject()) {
        return "-";
    }
    std::string strText;
    for (const char* pszName : {"check", "view_type", "view_object", "view_param"}) {
        auto it = doc.FindMember(pszName);
        if (it != doc.MemberEnd() && it->value.IsString() && std::string(it->value.GetString()) != "1") {
            strText += (strText.empty() ? "" : " ") + std::string(it->value.GetString(), it->value.GetStringLength());
        }
    }
    return strText.empty() ? "-" : strText;
}

// The hunt, read from `db`; false, reported, when it cannot be read or is not there.
bool FindHunt(IFleetDb& db, const _stCtlOptions& options, const std::string& strHunt, _stHuntRow& hunt)
{
    bool bFound = false;
    std::string strWhy;
    if (!db.FindHunt(strHunt, hunt, bFound, strWhy)) {
        Report("cannot read hunt " + strHunt + " from " + options.strDb + ": " + strWhy);
        return false;
    }
    if (!bFound) {
        Report("no hunt " + strHunt + " in " + options.strDb + " (hunt list shows the hunts it holds)");
        return false;
    }
    return true;
}

bool Write(const std::string& strText)
{
    if (WriteOut(strText) || OutputClosed()) {
        return true;
    }
    Report("cannot write to standard output");
    return false;
}

// The exit status of a write that failed: 0 when the reader went away, 1 otherwise.
int WriteFailed()
{
    return OutputClosed() ? 0 : 1;
}

// The counts of a hunt as rows (a header and one row), or as one JSON line.
std::vector<std::vector<std::string>> StatusRows(const _stHuntRow& hunt, const _stHuntCounts& c, int64_t nNowMs)
{
    return {{"HUNT", "STATE", "TARGETED", "ONLINE", "DELIVERED", "ANSWERED", "REFUSED", "WAITING"},
            {hunt.strId, StateOf(hunt, nNowMs), std::to_string(c.nTargeted), std::to_string(c.nOnline),
             std::to_string(c.nDelivered), std::to_string(c.nAnswered), std::to_string(c.nRefused),
             std::to_string(c.nWaiting)}};
}

std::string StatusJson(const _stHuntRow& hunt, const _stHuntCounts& c, int64_t nNowMs)
{
    std::string strOut = "{";
    AppendTextMember(strOut, "hunt", hunt.strId);
    AppendTextMember(strOut, "state", StateOf(hunt, nNowMs));
    const std::pair<const char*, uint64_t> kCounts[] = {{"targeted", c.nTargeted}, {"online", c.nOnline},
                                                        {"delivered", c.nDelivered}, {"answered", c.nAnswered},
                                                        {"refused", c.nRefused}, {"waiting", c.nWaiting}};
    for (const auto& count : kCounts) {
        strOut += std::string(", \"") + count.first + "\": " + std::to_string(count.second);
    }
    return strOut + "}\n";
}

// "[#########-----------]  9 of 20 answered or refused".
std::string ProgressBar(const _stHuntCounts& c)
{
    const uint64_t nDone = c.nAnswered + c.nRefused;
    const size_t kWidth = 40;
    const size_t nFull = c.nTargeted == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(nDone, c.nTargeted) * kWidth / c.nTargeted);
    return "[" + std::string(nFull, '#') + std::string(kWidth - nFull, '-') + "]  " + std::to_string(nDone) + " of " +
           std::to_string(c.nTargeted) + " answered or refused\n";
}

// Whether a watch has nothing more to wait for: every targeted machine answered or refused,
// the hunt expired, or it was stopped and none that has it is still to answer.
bool WatchDone(const _stHuntRow& hunt, const _stHuntCounts& c, int64_t nNowMs)
{
    return nNowMs >= hunt.nExpiresMs || (c.nTargeted > 0 && c.nAnswered + c.nRefused >= c.nTargeted) ||
           (hunt.nStoppedMs != 0 && c.nDelivered == 0);
}

// What a person at the terminal sees of the hunt: what it runs, for whom, and until when.
std::string HuntLine(const _stHuntRow& hunt, int64_t nNowMs)
{
    const std::string strState = StateOf(hunt, nNowMs);
    return "hunt " + hunt.strId + ": " + CheckText(hunt) + " to " + hunt.strTo + " by " + hunt.strOperator + ", " +
           strState + (strState == "live" ? " until " : strState == "stopped" ? " at " : " since ") +
           IsoTimeUtc(strState == "stopped" ? hunt.nStoppedMs : hunt.nExpiresMs);
}

// How many rows of a terminal `nColumns` wide the text takes: a line longer than the terminal
// wraps, and a redraw must go up over every row drawn.
size_t RowsOnTerminal(const std::string& strText, size_t nColumns)
{
    size_t nRows = 0;
    size_t nWidth = 0;
    for (char c : strText) {
        if (c == '\n') {
            nRows += nColumns == 0 || nWidth == 0 ? 1 : (nWidth + nColumns - 1) / nColumns;
            nWidth = 0;
        } else if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {  // a character, not its continuation
            ++nWidth;
        }
    }
    return nRows;
}

size_t TerminalColumns()
{
    winsize size{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// Waits up to `nMs` for a stop signal; true when one came.
bool StopWithin(int nMs)
{
    pollfd pfd{WakeFd(), POLLIN, 0};
    if (poll(&pfd, 1, nMs) > 0) {
        DrainWakeups();
    }
    return StopRequested();
}

// One status, or (bWatch) again at each change. At a terminal a watch redraws in place with
// a progress bar; elsewhere each change is a line (a table's header once).
int ShowStatus(IFleetDb& db, const _stCtlOptions& options, const std::string& strHunt, bool bWatch)
{
    const _enFormat enFormat = OutputFormat(options);
    const bool bRedraw = bWatch && enFormat == FORMAT_TABLE && isatty(STDOUT_FILENO) == 1;
    if (bWatch && !InstallSignalHandlers()) {
        Report("cannot set up the watch");
        return kExitUsage;
    }
    std::string strLast;
    size_t nLinesShown = 0;
    bool bHeaderDone = false;
    for (;;) {
        _stHuntRow hunt;
        _stHuntCounts counts;
        std::string strWhy;
        if (!FindHunt(db, options, strHunt, hunt)) {
            return 1;
        }
        if (!db.HuntStatus(strHunt, counts, strWhy)) {
            Report("cannot read the state of hunt " + strHunt + " from " + options.strDb + ": " + strWhy);
            return 1;
        }
        const int64_t nNowMs = UnixMillis();
        const std::vector<std::vector<std::string>> vecRows = StatusRows(hunt, counts, nNowMs);
        std::string strText;
        if (enFormat == FORMAT_JSON) {
            strText = StatusJson(hunt, counts, nNowMs);
        } else if (enFormat == FORMAT_TABLE && (bRedraw || !bWatch)) {
            strText = ShownText(HuntLine(hunt, nNowMs)) + "\n" + AlignedTable(vecRows) + (bRedraw ? ProgressBar(counts) : "");
        } else {
            strText = RowsText(vecRows, enFormat);
        }
        if (strText != strLast) {
            strLast = strText;
            std::string strOut = strText;
            if (bRedraw && nLinesShown > 0) {
                strOut = "\033[" + std::to_string(nLinesShown) + "A\r\033[J" + strText;
            } else if (bWatch && !bRedraw && (enFormat == FORMAT_TABLE || enFormat == FORMAT_CSV) && bHeaderDone) {
                strOut = strText.substr(strText.find('\n') + 1);  // the header once
            }
            nLinesShown = bRedraw ? RowsOnTerminal(strText, TerminalColumns()) : 0;
            bHeaderDone = true;
            if (!Write(strOut)) {
                return WriteFailed();
            }
        }
        const bool bAllAnswered = counts.nTargeted > 0 && counts.nAnswered >= counts.nTargeted;
        if (!bWatch) {
            return 0;
        }
        if (WatchDone(hunt, counts, nNowMs)) {
            return bAllAnswered ? 0 : 1;
        }
        if (StopWithin(kWatchPollMs) || OutputClosed()) {
            return 1;
        }
    }
}

// Why a stored answer is not shown; empty when it verifies: it is an answer envelope of the
// machine it is stored for, signed by that machine's pinned key, and answers this hunt's own
// command.
std::string Unverified(const _stAnswerRow& row, const CKnownMachines& known, const std::string& strHunt,
                       const std::string& strCmd, _stAnswerEnvelope& env)
{
    std::string strWhy;
    const CEd25519Key* pKey = known.Find(row.strMachine);
    if (pKey == nullptr) {
        return "no key pinned";
    }
    if (!ParseAnswer(row.strEnvelope, env, strWhy) || env.strMachine != row.strMachine) {
        return "not its answer envelope";
    }
    if (!VerifyAnswer(*pKey, env)) {
        return "not signed by its pinned key";
    }
    if (env.strRe != strHunt || env.strCmd != strCmd) {
        return "answers another command";
    }
    return std::string();
}

// The results in one format; false when standard output could not take them.
bool PrintResults(const std::vector<_stAnswerEnvelope>& vecAnswers, _enFormat enFormat)
{
    std::vector<std::vector<std::string>> vecRows;
    std::string strOut;
    if (enFormat == FORMAT_CSV) {
        vecRows.push_back({"machine", "time", "type", "check_ret", "check_result"});
    } else {
        vecRows.push_back({"MACHINE", "TIME", "RET", "RESULT"});
    }
    for (const _stAnswerEnvelope& env : vecAnswers) {
        const std::string strTime = IsoTimeUtc(env.nTs);
        if (enFormat == FORMAT_JSON) {
            strOut += AnswerJson(env.strMachine, env.strType, env.strBody, strTime);
            continue;
        }
        std::string strRet;
        std::string strResult;
        AnswerCells(env.strType, env.strBody, strRet, strResult);
        if (enFormat == FORMAT_CSV) {
            // The answer's own fields: a refusal or an upload has no return, which the type says.
            vecRows.push_back({env.strMachine, strTime, env.strType,
                               env.strType == "T_MSG_CHECK_RSP" && strRet != "-" ? strRet : std::string(), strResult});
            continue;
        }
        strResult = FirstLine(strResult);
        vecRows.push_back({env.strMachine, strTime, strRet, strResult});
    }
    return Write(enFormat == FORMAT_JSON ? strOut : RowsText(vecRows, enFormat));
}

}  // namespace

int HuntList(const _stCtlOptions& options)
{
    std::unique_ptr<IFleetDb> db;
    std::vector<_stHuntRow> vecHunts;
    std::string strWhy;
    if (!OpenServiceDb(options, "hunt list", db)) {
        return kExitUsage;
    }
    if (!db->Hunts(vecHunts, strWhy)) {
        Report("cannot read the hunts from " + options.strDb + ": " + strWhy);
        return 1;
    }
    const _enFormat enFormat = OutputFormat(options);
    const int64_t nNowMs = UnixMillis();
    std::vector<std::vector<std::string>> vecRows{{"HUNT", "CHECK", "TO", "BY", "STARTED", "EXPIRES", "STATE"}};
    std::string strOut;
    for (const _stHuntRow& hunt : vecHunts) {
        if (enFormat == FORMAT_JSON) {
            std::string strLine = "{";
            AppendTextMember(strLine, "hunt", hunt.strId);
            AppendTextMember(strLine, "check", CheckText(hunt));
            AppendTextMember(strLine, "to", hunt.strTo);
            AppendTextMember(strLine, "operator", hunt.strOperator);
            AppendTextMember(strLine, "started", IsoTimeUtc(hunt.nCreatedMs));
            AppendTextMember(strLine, "expires", IsoTimeUtc(hunt.nExpiresMs));
            AppendTextMember(strLine, "state", StateOf(hunt, nNowMs));
            strOut += strLine + "}\n";
        }
        vecRows.push_back({hunt.strId, CheckText(hunt), hunt.strTo, hunt.strOperator, IsoTimeUtc(hunt.nCreatedMs),
                           IsoTimeUtc(hunt.nExpiresMs), StateOf(hunt, nNowMs)});
    }
    return Write(enFormat == FORMAT_JSON ? JsonShown(strOut) : RowsText(vecRows, enFormat)) ? 0 : WriteFailed();
}

int HuntStatus(const _stCtlOptions& options, const std::string& strHunt, bool bWatch)
{
    std::unique_ptr<IFleetDb> db;
    if (!OpenServiceDb(options, "hunt status", db)) {
        return kExitUsage;
    }
    return ShowStatus(*db, options, strHunt, bWatch);
}

int HuntResults(const _stCtlOptions& options, const std::string& strHunt)
{
    const _enFormat enFormat = OutputFormat(options);
    if (enFormat == FORMAT_TEXT) {
        Report("hunt results prints json, csv or table, not text");
        return kExitUsage;
    }
    CKnownMachines known;
    std::string strWhy;
    const std::string strKnown = KnownMachinesPath(options);
    if (strKnown.empty() || !known.Load(strKnown, strWhy)) {
        Report(strWhy.empty() ? "the answers are verified against the pinned keys: no known machines file" : strWhy);
        return kExitUsage;
    }
    std::unique_ptr<IFleetDb> db;
    _stHuntRow hunt;
    std::vector<_stAnswerRow> vecRows;
    if (!OpenServiceDb(options, "hunt results", db)) {
        return kExitUsage;
    }
    if (!FindHunt(*db, options, strHunt, hunt)) {
        return 1;
    }
    _stCommandEnvelope command;
    if (!ParseCommand(hunt.strEnvelope, command, strWhy) || command.strNonce != strHunt) {
        Report("hunt " + strHunt + " in " + options.strDb + " is no command envelope of that nonce" +
               (strWhy.empty() ? std::string() : ": " + strWhy));
        return 1;
    }
    if (!db->AnswersOf(strHunt, vecRows, strWhy)) {
        Report("cannot read the answers to hunt " + strHunt + " from " + options.strDb + ": " + strWhy);
        return 1;
    }
    const std::string strCmd = CommandHash(command);
    std::vector<_stAnswerEnvelope> vecAnswers;
    std::map<std::string, std::vector<std::string>> mapRefused;  // why, and the machines
    for (const _stAnswerRow& row : vecRows) {
        _stAnswerEnvelope env;
        const std::string strNot = Unverified(row, known, strHunt, strCmd, env);
        if (strNot.empty()) {
            vecAnswers.push_back(env);
        } else {
            mapRefused[strNot].push_back(row.strMachine);
        }
    }
    if (!PrintResults(vecAnswers, enFormat)) {
        return WriteFailed();
    }
    std::string strSummary = std::to_string(vecAnswers.size()) + " answers to hunt " + strHunt;
    size_t nUnverified = 0;
    for (const auto& refused : mapRefused) {
        strSummary += nUnverified == 0 ? "; not shown, for they do not verify: " : "; ";
        nUnverified += refused.second.size();
        strSummary += std::to_string(refused.second.size()) + " " + refused.first + " (";
        for (size_t i = 0; i < refused.second.size() && i < 5; ++i) {
            strSummary += (i == 0 ? "" : ", ") + TerminalSafe(refused.second[i]);
        }
        strSummary += refused.second.size() > 5 ? ", ...)" : ")";
    }
    Report(strSummary);
    return nUnverified == 0 ? 0 : 1;
}

}  // namespace talvexctl
