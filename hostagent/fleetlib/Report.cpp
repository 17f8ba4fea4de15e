// The program's own diagnostics on standard error.
#include "hostagent/fleetlib/Report.h"

#include <unistd.h>

namespace talvexhost {

namespace {

const char* g_pszProgram = "talvex-host";

}  // namespace

void SetProgramName(const char* pszName)
{
    g_pszProgram = pszName;
}

void Report(const std::string& strText)
{
    const std::string strLine = std::string(g_pszProgram) + ": " + strText + "\n";
    (void)!write(STDERR_FILENO, strLine.data(), strLine.size());
}

}  // namespace talvexhost
