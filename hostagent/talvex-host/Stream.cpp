// The JSON-lines transport.
#include "hostagent/talvex-host/Stream.h"

#include <poll.h>

#include <cstring>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/HostAgent.h"

namespace talvexhost {

// Turns newline-separated JSON on an input descriptor into module messages, and writes what the
// module sends back to a shared output. Start points the outgoing and upload sinks at that output
// and must come before Run, so that the first answer has somewhere to go. Run cuts the input into
// lines and passes them to HandleLine, which parses one and delivers it on the same thread, so the
// next line waits for the handler. A bad line is reported and skipped; the loop goes on.
bool ParseInputLine(const std::string& strLine, std::string& strType, std::string& strBody, std::string& strWhy)
{
    // JSON text holds no raw NUL; the parser would take one for the end of the line.
    if (strLine.find('\0') != std::string::npos) {
        strWhy = "NUL byte in the line (send such bodies as body_b64)";
        return false;
    }
    rapidjson::Document doc;
    const _enJsonParse enParse = ParseBoundedJson(strLine, doc, strWhy);
    if (enParse == JSON_TOO_DEEP) {
        // Parsed bodies are written again by recursion; a string body is passed on as it is.
        strWhy += " (send such bodies as a string or as body_b64)";
    }
    if (enParse != JSON_PARSED) {
        return false;
    }
    if (!doc.IsObject()) {
        strWhy = "not a JSON object";
        return false;
    }
    auto itType = doc.FindMember("type");
    if (itType == doc.MemberEnd() || !itType->value.IsString()) {
        strWhy = "no string \"type\"";
        return false;
    }
    auto itBody = doc.FindMember("body");
    auto itBody64 = doc.FindMember("body_b64");
    const bool bHasBody = itBody != doc.MemberEnd();
    const bool bHasBody64 = itBody64 != doc.MemberEnd();
    // Equal flags mean both members or neither. A "body" of null counts as present and is
    // delivered as the text null.
    if (bHasBody == bHasBody64) {
        strWhy = "exactly one of \"body\" and \"body_b64\" is needed";
        return false;
    }
    strType.assign(itType->value.GetString(), itType->value.GetStringLength());
    if (bHasBody64) {
        if (!itBody64->value.IsString() ||
            !Base64Decode(std::string(itBody64->value.GetString(), itBody64->value.GetStringLength()), strBody)) {
            strWhy = "\"body_b64\" is not a base64 string";
            return false;
        }
    } else if (itBody->value.IsString()) {
        strBody.assign(itBody->value.GetString(), itBody->value.GetStringLength());
    } else {
        // Any other JSON value is delivered as compact text: {"a": 1} arrives as {"a":1}, so the
        // sender's spacing is lost.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        itBody->value.Accept(writer);
        strBody.assign(buffer.GetString(), buffer.GetSize());
    }
    return true;
}

namespace {

// Blank lines are dropped without a report but still use up a number, so reported numbers match
// the input's own lines.
void HandleLine(const std::string& strRawLine, unsigned long nLineNo)
{
    std::string strLine = strRawLine;
    if (!strLine.empty() && strLine.back() == '\r') {
        strLine.pop_back();
    }
    if (strLine.find_first_not_of(" \t") == std::string::npos) {
        return;
    }
    std::string strType;
    std::string strBody;
    std::string strWhy;
    if (!ParseInputLine(strLine, strType, strBody, strWhy)) {
        Report("line " + std::to_string(nLineNo) + ": " + strWhy + "; skipped");
        return;
    }
    if (!DeliverWatched(strType, strBody)) {
        Report("line " + std::to_string(nLineNo) + ": no handler for \"" + strType + "\"; skipped");
    }
}

}  // namespace


void FinishOutputOnTerminate(COutput& output)
{
    // The handler keeps a reference, as the sinks set in Start do, so the output must outlive them
    // all.
    hostagent::SetTerminateHandler([&output]() { output.MarkClosed(); });
}

bool CStreamTransport::Start()
{
    COutput& output = m_output;
    hostagent::SetOutgoingSink([&output](const hostagent::_stOutMsg& msg) { output.Write(OutgoingLine(msg)); });
    hostagent::SetUploadSink([&output](const hostagent::_stUpload& upload) { output.Write(UploadLine(upload)); });
    FinishOutputOnTerminate(output);
    return true;
}

void CStreamTransport::Run()
{
    const int nInFd = m_nInFd;
    COutput& output = m_output;
    std::string strBuffer;
    size_t nScanned = 0;  // bytes of strBuffer known to hold no line break
    unsigned long nLineNo = 0;
    bool bEof = nInFd < 0;
    std::vector<char> vecChunk(65536);
    // Someone at a terminal sees nothing until they type; tell them it is their turn.
    if (!bEof && isatty(nInFd)) {
        Report("ready: type one JSON message a line (see docs/commands.md); end with Ctrl-D");
    }
    // Tested again before each buffered line, so after a stop the complete lines still in
    // strBuffer are not handled.
    while (!StopRequested() && !output.IsClosed()) {
        const size_t nBreak = strBuffer.find('\n', nScanned);
        if (nBreak != std::string::npos) {
            const std::string strLine = strBuffer.substr(0, nBreak);
            strBuffer.erase(0, nBreak + 1);
            nScanned = 0;
            HandleLine(strLine, ++nLineNo);
            continue;
        }
        // The next search begins at the new bytes: with "ab" held and "c\n" arriving, it starts at
        // 2 and finds the break at 3.
        nScanned = strBuffer.size();
        if (bEof) {
            // A last line without a line break is still a message.
            if (!strBuffer.empty()) {
                HandleLine(strBuffer, ++nLineNo);
            }
            break;
        }
        // The output is watched too (no events asked: an error or hang-up is always reported),
        // so that a reader going away ends the program even while no message is written.
        struct pollfd fds[3] = {{nInFd, POLLIN, 0}, {WakeFd(), POLLIN, 0}, {output.Fd(), 0, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Report(std::string("poll: ") + strerror(errno));
            break;
        }
        if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            output.MarkClosed();
            break;
        }
        // Left undrained, the pipe would stay readable and poll() would return at once on every
        // pass.
        if (fds[1].revents & POLLIN) {
            DrainWakeups();
        }
        // A hang-up also leads to read(), which hands over what is still queued before it returns
        // 0.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            const ssize_t n = read(nInFd, vecChunk.data(), vecChunk.size());
            if (n > 0) {
                strBuffer.append(vecChunk.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A read error other than EINTR counts as end of input, so what is buffered is
                // still handled.
                bEof = true;
            }
        }
    }
}

}  // namespace talvexhost
