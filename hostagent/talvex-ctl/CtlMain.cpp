// talvex-ctl: the operator's side of the fleet transport. It publishes one check to the named
// machines, or to all, through the broker that their talvex-host --mqtt programs use, and
// prints one JSON line per answer on standard output:
//   {"machine": ID, "type": ..., "body": ...}   ("body_b64" when the bytes are not UTF-8)
// with a summary line on standard error. Exit 0 when every named machine answered (with
// --to all: when any did), 1 otherwise, 2 on a usage or setup error.
//
// The check carries a request id of its own, so that only its answers are counted, each
// machine once; the session is kept by the broker while the command runs, so a broker
// restart in the middle loses no answer, and discarded at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/Codec.h"
#include "hostagent/talvex-host/MqttClient.h"
#include "hostagent/talvex-host/Options.h"
#include "hostagent/talvex-host/Report.h"
#include "hostagent/talvex-host/Signals.h"

using namespace talvexhost;

namespace {

const int kExitUsage = 2;
const double kDefaultWaitSeconds = 10;
const double kMaxWaitSeconds = 86400;

struct _stCtlOptions {
    std::string strUrl;
    std::string strSettingsFile;
    std::string strTo = "all";
    double dWaitSeconds = kDefaultWaitSeconds;
    std::vector<std::string> vecCheckArgs;
    bool bHelp = false;
};

const char kUsage[] =
    "Usage: talvex-ctl --mqtt URL [--settings FILE] [--to all|ID[,ID...]] [--wait SECONDS]\n"
    "                  check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n";

void PrintHelp()
{
    fputs(kUsage, stdout);
    fputs("\n"
          "Publishes one T_MSG_CHECK (missing fields \"1\") on talvex/ID/in/T_MSG_CHECK for each\n"
          "named machine, or once on talvex/all/in/T_MSG_CHECK, and prints each answer as\n"
          "  {\"machine\": ID, \"type\": ..., \"body\": ...}\n"
          "(\"body_b64\" when the bytes are not UTF-8) until every named machine answered or the\n"
          "wait ran out, then a summary on standard error. Exit 0 when every named machine\n"
          "answered (with --to all: when any did), 1 otherwise, 2 on a usage or setup error.\n"
          "\n"
          "  --mqtt URL        the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]\n"
          "  --settings FILE   talvex-host's settings file; the mqtt_* keys are used\n"
          "  --to LIST         all (default) or machine ids separated by commas\n"
          "  --wait SECONDS    how long to wait for answers (default 10)\n"
          "  --help            this text\n",
          stdout);
}

bool ParseCtlArgs(int argc, char** argv, _stCtlOptions& options)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "check") {
            break;
        }
        if (strArg == "--help" || strArg == "-h") {
            options.bHelp = true;
            return true;
        }
        const size_t nEquals = strArg.find('=');
        const std::string strFlag = strArg.substr(0, nEquals);
        std::string strValue;
        if (nEquals != std::string::npos) {
            strValue = strArg.substr(nEquals + 1);
        } else if (i + 1 < argc && strArg.compare(0, 2, "--") == 0) {
            strValue = argv[++i];
        }
        if (strFlag == "--mqtt") {
            options.strUrl = strValue;
        } else if (strFlag == "--settings") {
            options.strSettingsFile = strValue;
        } else if (strFlag == "--to") {
            options.strTo = strValue;
        } else if (strFlag == "--wait") {
            char* pEnd = nullptr;
            options.dWaitSeconds = strtod(strValue.c_str(), &pEnd);
            if (strValue.empty() || *pEnd != '\0' || !(options.dWaitSeconds > 0) ||
                options.dWaitSeconds > kMaxWaitSeconds) {
                Report("--wait needs a number of seconds above 0 and at most 86400");
                return false;
            }
        } else {
            Report("unknown argument \"" + strArg + "\" (see --help)");
            return false;
        }
        if (strValue.empty()) {
            Report(strFlag + " needs a non-empty value");
            return false;
        }
    }
    options.vecCheckArgs.assign(argv + std::min(i + 1, argc), argv + argc);
    if (i >= argc || options.vecCheckArgs.empty() || options.vecCheckArgs.size() > 4 || options.strUrl.empty()) {
        fputs(kUsage, stderr);
        return false;
    }
    return true;
}

// The machines named by --to; empty for all. False (reported) on a name no topic can carry.
bool ParseTargets(const std::string& strTo, std::vector<std::string>& vecIds)
{
    if (strTo == "all") {
        return true;
    }
    std::set<std::string> setSeen;
    size_t nStart = 0;
    while (nStart <= strTo.size()) {
        size_t nEnd = strTo.find(',', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strTo.size();
        }
        const std::string strId = strTo.substr(nStart, nEnd - nStart);
        if (!IsPlainTopicLevel(strId) || strId == "all") {
            Report("--to: \"" + strId + "\" is not a machine id");
            return false;
        }
        if (setSeen.insert(strId).second) {
            vecIds.push_back(strId);
        }
        nStart = nEnd + 1;
    }
    return true;
}

// Digits only: the module passes cmd_idx through unchanged, and a server's own ids are numbers.
bool NewRequestId(std::string& strId)
{
    unsigned char szRandom[8];
    const int nFd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool bOk = nFd >= 0 && read(nFd, szRandom, sizeof(szRandom)) == static_cast<ssize_t>(sizeof(szRandom));
    if (nFd >= 0) {
        close(nFd);
    }
    if (!bOk) {
        return false;
    }
    unsigned long long n = 0;
    for (const unsigned char c : szRandom) {
        n = (n << 8) | c;
    }
    strId = std::to_string(n);
    return true;
}

// True when the body is a JSON object whose "cmd_idx" is `strCmdIdx`.
bool IsAnswerTo(const std::string& strBody, const std::string& strCmdIdx)
{
    // Anyone on the broker may publish there: the iterative parser keeps a deeply nested body
    // off the network thread's stack.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(strBody.data(), strBody.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    auto it = doc.FindMember("cmd_idx");
    return it != doc.MemberEnd() && it->value.IsString() &&
           std::string(it->value.GetString(), it->value.GetStringLength()) == strCmdIdx;
}

// The answers gathered so far, fed by the network thread.
class CCollector {
public:
    CCollector(const std::vector<std::string>& vecIds, const std::string& strCmdIdx)
        : m_setExpected(vecIds.begin(), vecIds.end()), m_strCmdIdx(strCmdIdx),
          m_start(std::chrono::steady_clock::now())
    {
    }

    // "talvex/ID/out/TYPE": printed once when it answers our request.
    void OnMessage(const std::string& strTopic, const std::string& strPayload)
    {
        const size_t nSlash = strTopic.find('/', 7);
        if (strTopic.compare(0, 7, "talvex/") != 0 || nSlash == std::string::npos ||
            strTopic.compare(nSlash, 5, "/out/") != 0) {
            return;
        }
        const std::string strMachine = strTopic.substr(7, nSlash - 7);
        const std::string strType = strTopic.substr(nSlash + 5);
        if ((!m_setExpected.empty() && m_setExpected.count(strMachine) == 0) || !IsAnswerTo(strPayload, m_strCmdIdx)) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // A broker that missed an acknowledgement delivers again; print each answer once.
        if (!m_setSeen.insert(strMachine + '\n' + strType + '\n' + strPayload).second) {
            return;
        }
        std::string strLine = "{";
        AppendTextMember(strLine, "machine", strMachine);
        AppendTextMember(strLine, "type", strType);
        AppendTextMember(strLine, "body", strPayload);
        strLine += "}\n";
        fputs(strLine.c_str(), stdout);
        fflush(stdout);
        if (strType == "T_MSG_CHECK_RSP" && m_setAnswered.insert(strMachine).second) {
            m_nLastAnswerMs = ElapsedMs();
            m_cond.notify_all();
        }
    }

    // Waits until every expected machine answered, the wait ran out or a stop signal came.
    void Wait(double dSeconds)
    {
        const auto deadline = m_start + std::chrono::milliseconds(static_cast<long long>(dSeconds * 1000));
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!StopRequested() && std::chrono::steady_clock::now() < deadline &&
               (m_setExpected.empty() || m_setAnswered.size() < m_setExpected.size())) {
            // A signal cannot notify; look at the flag now and then.
            m_cond.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // Prints the summary; returns the exit status.
    int Finish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string strText = std::to_string(m_setAnswered.size());
        if (!m_setExpected.empty()) {
            strText += " of " + std::to_string(m_setExpected.size());
        }
        strText += m_setAnswered.size() == 1 && m_setExpected.empty() ? " machine answered" : " machines answered";
        if (!m_setAnswered.empty()) {
            strText += ", the last after " + std::to_string(m_nLastAnswerMs) + " ms";
        }
        std::string strMissing;
        for (const std::string& strId : m_setExpected) {
            if (m_setAnswered.count(strId) == 0) {
                strMissing += (strMissing.empty() ? "" : ",") + strId;
            }
        }
        if (!strMissing.empty()) {
            strText += "; no answer from " + strMissing;
        }
        Report(strText);
        // Answers that never reached the output are no answers to whoever runs us.
        if (ferror(stdout) != 0) {
            Report("cannot write the answers to standard output");
            return 1;
        }
        const bool bDone = m_setExpected.empty() ? !m_setAnswered.empty() : strMissing.empty();
        return bDone ? 0 : 1;
    }

private:
    long long ElapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count();
    }

    std::set<std::string> m_setExpected;  // empty: all
    std::string m_strCmdIdx;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::set<std::string> m_setSeen;
    std::set<std::string> m_setAnswered;
    long long m_nLastAnswerMs = 0;
};

// Connects once more under the same id with a clean session, so that the broker forgets the
// one this run kept.
void DiscardSession(const _stMqttEndpoint& endpoint, const std::string& strClientId,
                    const hostagent::_stHostSettings& settings)
{
    CMqttClient client;
    client.SetReportFirstConnect(false);
    std::string strWhy;
    if (client.Start(endpoint, strClientId, false, settings, nullptr, nullptr, strWhy)) {
        client.WaitConnected(2000);
        client.Stop(0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    SetProgramName("talvex-ctl");
    _stCtlOptions options;
    if (!ParseCtlArgs(argc, argv, options)) {
        return kExitUsage;
    }
    if (options.bHelp) {
        PrintHelp();
        return 0;
    }
    hostagent::_stHostSettings settings;
    _stMqttEndpoint endpoint;
    std::vector<std::string> vecIds;
    std::string strWhy;
    std::string strCmdIdx;
    if ((!options.strSettingsFile.empty() && !LoadSettingsFile(options.strSettingsFile, settings)) ||
        !ParseTargets(options.strTo, vecIds)) {
        return kExitUsage;
    }
    if (!ParseMqttUrl(options.strUrl, endpoint, strWhy)) {
        Report(strWhy);
        return kExitUsage;
    }
    if (!NewRequestId(strCmdIdx) || !InstallSignalHandlers()) {
        Report("cannot set up the request");
        return kExitUsage;
    }

    CCollector collector(vecIds, strCmdIdx);
    const std::string strClientId = "talvex-ctl-" + strCmdIdx;
    CMqttClient client;
    client.SetReportFirstConnect(false);
    const bool bStarted = client.Start(
        endpoint, strClientId, true, settings,
        [&collector](const std::string& strTopic, const std::string& strPayload, bool) {
            collector.OnMessage(strTopic, strPayload);
        },
        [&client, &vecIds] {
            if (vecIds.empty()) {
                client.Subscribe("talvex/+/out/+");
            }
            for (const std::string& strId : vecIds) {
                client.Subscribe("talvex/" + strId + "/out/+");
            }
        },
        strWhy);
    if (!bStarted) {
        Report(strWhy);
        return kExitUsage;
    }
    // The check goes out once the broker confirmed the subscriptions, so that no answer can
    // come before they are in place.
    const std::string strBody = CheckBody(options.vecCheckArgs, strCmdIdx);
    if (client.WaitSubscribed(static_cast<int>(options.dWaitSeconds * 1000))) {
        if (vecIds.empty()) {
            client.Publish("talvex/all/in/T_MSG_CHECK", strBody);
        }
        for (const std::string& strId : vecIds) {
            client.Publish("talvex/" + strId + "/in/T_MSG_CHECK", strBody);
        }
        collector.Wait(options.dWaitSeconds);
    }
    client.Stop(0);
    DiscardSession(endpoint, strClientId, settings);
    return collector.Finish();
}
