// talvex-ctl trust ID: pins a machine's public key in the known machines file. From a file
// (the PEM public key, or the line `talvex-host --print-machine-key` prints on the machine),
// or from the key the machine keeps retained on talvex/ID/key, which anyone who can publish
// there could have put: its fingerprint is shown and the operator asked, unless --yes.
// --all-unpinned does so for every machine that announces a key and has none pinned.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "hostagent/fleetlib/CommandLine.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/fleetlib/KnownMachines.h"
#include "hostagent/talvex-ctl/Presence.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

// Cuts blanks, tabs and line ends from both ends, so that the newline closing a file or a payload
// does not reach the base64 decoder. For " AbC=\r\n" the first kept index is 1 and the last 4, so
// 4 characters are taken.
std::string Trimmed(const std::string& strText)
{
    const size_t nFirst = strText.find_first_not_of(" \t\r\n");
    // Text of nothing but whitespace must be caught here, because substr throws when its start is
    // npos.
    return nFirst == std::string::npos ? std::string()
                                       : strText.substr(nFirst, strText.find_last_not_of(" \t\r\n") + 1 - nFirst);
}

// A PEM public key, or one line of base64.
bool KeyFromFile(const std::string& strPath, CEd25519Key& key, std::string& strWhy)
{
    std::ifstream in(strPath);
    std::stringstream text;
    text << in.rdbuf();
    // Tests the file stream and not `text`: an empty file sets the fail bit on `text` alone, so it
    // passes here and is left for the base64 decoder to judge.
    if (!in) {
        strWhy = strPath + ": cannot be read";
        return false;
    }
    // The marker anywhere in the text selects the PEM form. LoadPublic is given the path, so it
    // works from the file and not from the text read here.
    if (text.str().find("-----BEGIN") != std::string::npos) {
        return key.LoadPublic(strPath, strWhy);
    }
    if (!key.FromPublicBase64(Trimmed(text.str()), strWhy)) {
        strWhy = strPath + ": neither a PEM public key nor " + strWhy;
        return false;
    }
    return true;
}

// The first message on talvex/ID/key within the wait: the retained one, when there is one.
// 0 with the key, 2 when the broker cannot be reached, 1 otherwise; `strWhy` says why.
int KeyFromBroker(const _stCtlOptions& options, const std::string& strId, CEd25519Key& key, std::string& strWhy)
{
    std::vector<_stMqttEndpoint> vecBrokers;
    if (!ParseMqttUrls(options.strUrl, vecBrokers, strWhy)) {
        return kExitUsage;
    }
    std::mutex mutex;
    std::condition_variable cond;
    std::string strPayload;
    bool bGot = false;
    CMqttClient client;
    client.SetReportFirstConnect(false);
    client.SetReportEarlyFailures(false);
    const std::string strTopic = "talvex/" + strId + "/key";
    if (!client.Start(
            vecBrokers, "talvex-ctl-trust-" + NewNonce(), false, options.settings,
            [&](const std::string&, const std::string& strMessage, bool) {
                std::lock_guard<std::mutex> lock(mutex);
                strPayload = strMessage;
                bGot = true;
                cond.notify_all();
            },
            [&client, &strTopic] { client.Subscribe(strTopic); }, strWhy)) {
        return kExitUsage;
    }
    strWhy = BrokerUnreachable(options, client);
    if (!strWhy.empty()) {
        return kExitUsage;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(options.dWaitSeconds * 1000)),
                      [&bGot] { return bGot; });
    }
    client.Stop(0);
    if (!bGot) {
        strWhy = "no key on " + strTopic + " within the wait; is the machine's talvex-host running?";
        return 1;
    }
    if (!key.FromPublicBase64(Trimmed(strPayload), strWhy)) {
        strWhy = strTopic + ": " + strWhy;
        return 1;
    }
    return 0;
}

// Every machine's retained key and presence, gathered until the broker has been quiet a while.
// 0, or 2 when the broker cannot be reached; `strWhy` says why.
int KeysFromBroker(const _stCtlOptions& options, CPresence& presence, std::map<std::string, std::string>& mapKeys,
                   std::string& strWhy)
{
    std::vector<CInbox::_stMessage> vecKeys;
    std::string strDoubt;
    strWhy = ReadRetained(options, "talvex-ctl-trust-" + NewNonce(), {"talvex/+/key", "talvex/+/status"}, false, presence,
                          vecKeys, strDoubt);
    if (!strWhy.empty()) {
        return kExitUsage;
    }
    if (!strDoubt.empty()) {
        Report("warning: " + strDoubt + "; a machine it missed is not offered");
    }
    for (const CInbox::_stMessage& message : vecKeys) {
        // "talvex/ID/key"
        const std::string& strTopic = message.strTopic;
        if (strTopic.size() > 11 && strTopic.compare(strTopic.size() - 4, 4, "/key") == 0) {
            mapKeys[strTopic.substr(7, strTopic.size() - 11)] = Trimmed(message.strPayload);
        }
    }
    return 0;
}

// The known machines file, loaded; false (reported) when it cannot be.
bool LoadKnown(const _stCtlOptions& options, CKnownMachines& known, std::string& strPath)
{
    strPath = KnownMachinesPath(options);
    std::string strWhy;
    if (strPath.empty() || !known.Load(strPath, strWhy)) {
        Report(strWhy.empty() ? "no known machines file" : strWhy);
        return false;
    }
    return true;
}

// Asks on stderr, which leaves stdout to the result lines. Just "yes" or "y" in lower case agrees;
// an empty line, "Yes" or the end of input leaves the answer unmatched, so a run with nothing on
// stdin does not pin.
bool Confirmed(const std::string& strId, const CEd25519Key& key)
{
    fprintf(stderr,
            "machine %s announces the key with SHA-256 fingerprint\n  %s\n"
            "Compare it with the output of talvex-host --print-machine-key on the machine.\n"
            "Pin this key for %s? [yes/no] ",
            strId.c_str(), key.Fingerprint().c_str(), strId.c_str());
    std::string strAnswer;
    std::getline(std::cin, strAnswer);
    strAnswer = Trimmed(strAnswer);
    return strAnswer == "yes" || strAnswer == "y";
}

// trust --all-unpinned: each machine that announces a key and has none pinned, one question each.
int TrustAllUnpinned(const _stCtlOptions& options, bool bYes)
{
    std::string strKnown;
    CKnownMachines known;
    std::string strWhy;
    if (!LoadKnown(options, known, strKnown)) {
        return kExitUsage;
    }
    if (options.strUrl.empty()) {
        Report("trust --all-unpinned needs the broker: --mqtt URL");
        return kExitUsage;
    }
    CPresence presence;
    std::map<std::string, std::string> mapKeys;
    const int nGot = KeysFromBroker(options, presence, mapKeys, strWhy);
    if (nGot != 0) {
        Report("trust: " + strWhy);
        return nGot;
    }
    size_t nPinned = 0;
    size_t nUnpinned = 0;
    for (const auto& announced : mapKeys) {
        const std::string& strId = announced.first;
        CEd25519Key key;
        if (!IsMachineId(strId) || strId == "all" || known.Find(strId) != nullptr) {
            continue;
        }
        ++nUnpinned;
        if (!key.FromPublicBase64(announced.second, strWhy)) {
            Report("trust: talvex/" + strId + "/key: " + strWhy + "; skipped");
            continue;
        }
        const _stPresence* pPresence = presence.Find(strId);
        if (pPresence != nullptr && !pPresence->strFingerprint.empty() && pPresence->strFingerprint != key.Fingerprint()) {
            Report("warning: " + strId + "'s presence names the fingerprint " + pPresence->strFingerprint +
                   ", not that of the key it announces");
        }
        if (!bYes && !Confirmed(strId, key)) {
            Report("trust: " + strId + " not pinned");
            if (!std::cin) {
                break;  // nobody left to ask
            }
            continue;
        }
        if (!known.Pin(strId, key, strWhy)) {
            Report("trust: " + strWhy);
            return 1;
        }
        ++nPinned;
        printf("pinned %s with the key %s in %s\n", strId.c_str(), key.Fingerprint().c_str(), strKnown.c_str());
    }
    Report("pinned " + std::to_string(nPinned) + " of " + std::to_string(nUnpinned) + " unpinned machines");
    return 0;
}

}  // namespace

int RunTrust(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    // trust ID, then its own flags.
    std::string strPinFile;
    bool bYes = false;
    _stCommandLine line;
    if (!vecArgs.empty() && vecArgs[0] == "--all-unpinned") {
        if (!ParseCommandLine(std::vector<std::string>(vecArgs.begin() + 1, vecArgs.end()),
                              {SwitchFlag("--yes", bYes)}, {}, line) ||
            !line.strWord.empty()) {
            PrintUsage(stderr);
            return kExitUsage;
        }
        return TrustAllUnpinned(options, bYes);
    }
    if (vecArgs.empty() || vecArgs[0].compare(0, 1, "-") == 0 ||
        !ParseCommandLine(std::vector<std::string>(vecArgs.begin() + 1, vecArgs.end()),
                          {TextFlag("--key-file", strPinFile), SwitchFlag("--yes", bYes)}, {}, line) ||
        !line.strWord.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const std::string& strId = vecArgs[0];
    const std::string strProblem = MachineIdProblem(strId);
    if (!strProblem.empty() || strId == "all") {
        Report("trust \"" + strId + "\": " + (strProblem.empty() ? "names every machine of the fleet" : strProblem));
        return kExitUsage;
    }
    std::string strKnown;
    CKnownMachines known;
    std::string strWhy;
    if (!LoadKnown(options, known, strKnown)) {
        return kExitUsage;
    }
    if (strPinFile.empty() && options.strUrl.empty()) {
        Report("trust: give the machine's key with --key-file FILE, or the broker with --mqtt URL");
        return kExitUsage;
    }
    CEd25519Key key;
    const bool bFromFile = !strPinFile.empty();
    const int nGot = bFromFile ? (KeyFromFile(strPinFile, key, strWhy) ? 0 : 1) : KeyFromBroker(options, strId, key, strWhy);
    if (nGot != 0) {
        Report("trust: " + strWhy);
        return nGot;
    }
    const CEd25519Key* pOld = known.Find(strId);
    if (pOld != nullptr && pOld->PublicBase64() == key.PublicBase64()) {
        printf("%s is already pinned with the key %s\n", strId.c_str(), key.Fingerprint().c_str());
        return 0;
    }
    if (!bFromFile && !bYes && !Confirmed(strId, key)) {
        Report("trust: not pinned");
        return 1;
    }
    if (pOld != nullptr) {
        Report("replacing the key pinned for " + strId + " (SHA-256 " + pOld->Fingerprint() + ")");
    }
    if (!known.Pin(strId, key, strWhy)) {
        Report("trust: " + strWhy);
        return 1;
    }
    printf("pinned %s with the key %s in %s\n", strId.c_str(), key.Fingerprint().c_str(), strKnown.c_str());
    return 0;
}

}  // namespace talvexctl
