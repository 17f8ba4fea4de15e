// The program's own diagnostics: one line on standard error, prefixed with its name.
#pragma once

#include <string>

namespace talvexhost {

extern const char* const kProgram;
// Exit status for a setup that failed before any message was handled.
const int kExitSetupError = 2;

// Writes "talvex-host: TEXT" as one line on standard error.
void Report(const std::string& strText);

}  // namespace talvexhost
