// The program's own diagnostics: one line on standard error, prefixed with its name.
// talvex-ctl shares them under its own name.
#pragma once

#include <string>

namespace talvexhost {

// The name the lines begin with: "talvex-host" unless set (before any thread starts).
void SetProgramName(const char* pszName);
// Exit status for a setup that failed before any message was handled.
const int kExitSetupError = 2;

// Writes "NAME: TEXT" as one line on standard error.
void Report(const std::string& strText);

}  // namespace talvexhost
