// The program's own diagnostics on standard error.
#include "hostagent/program/Report.h"

#include <unistd.h>

namespace talvexhost {

const char* const kProgram = "talvex-host";

void Report(const std::string& strText)
{
    const std::string strLine = std::string(kProgram) + ": " + strText + "\n";
    (void)!write(STDERR_FILENO, strLine.data(), strLine.size());
}

}  // namespace talvexhost
