// The check form: one T_MSG_CHECK built from the command line, its answer's text on the
// output followed by the line of every upload, as in stream mode, every other message on
// standard error, and an exit status from the answer's check_ret. "uninstall" answers with
// "T_MSG_UNINSTALL_RSP" messages instead: the text of each goes to the output, and the exit
// status is from their iresult, also when the uninstall stops the program under the command.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hostagent/talvex-host/Stream.h"
#include "hostagent/talvex-host/Transport.h"

namespace talvexhost {

class COneShot final : public ITransport {
public:
    // `vecArgs`: COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]].
    COneShot(const std::vector<std::string>& vecArgs, COutput& output) : m_vecArgs(vecArgs), m_output(output) {}

    // Routes the module's messages and uploads: the answer's text to the output, then the
    // upload lines (an upload made before the answer waits for it); other messages to
    // standard error.
    bool Start() override;
    // Delivers the request to the started module.
    void Run() override;
    void Stop() override {}
    // Writes the upload lines still waiting and, when no answer came, says so on standard
    // error. 0 when check_ret was 1 (every iresult, for an uninstall), 1 when it was anything
    // else, 2 when no answer came.
    int Finish() override;

private:
    std::vector<std::string> m_vecArgs;
    COutput& m_output;
    std::mutex m_mutex;
    bool m_bAnswered = false;
    bool m_bSucceeded = false;  // check_ret 1; for an uninstall, iresult 1 in every answer
    std::vector<std::string> m_vecHeldUploads;
};

}  // namespace talvexhost
