// The directories the program needs before the module starts: the sandbox's agent directory
// (created on first use), the checked application directory, the outbox and the agent's
// temporary directory.
#pragma once

#include <sys/types.h>

#include <string>

namespace talvexhost {

// Creates `strPath` and its missing parents with `nMode`; true when it is a directory.
bool MakeDirs(const std::string& strPath, mode_t nMode);
// Resolves the application directory (links included, so that a link cannot hide where the
// agent directory really is) and checks its agent directory.
bool ResolveAppDir(const std::string& strGiven, std::string& strResolved);
// Refuses (reported) a sandbox that is / or a top-level system directory, links resolved: the
// sandbox's agent directory and outbox would land among the system's own.
bool CheckSandbox(const std::string& strSandbox);
// Creates the sandbox's agent directory on first use and names its application directory.
bool PrepareSandbox(const std::string& strSandbox, std::string& strAppDir);
// Creates the agent's temporary directory when missing; reports a failure and goes on.
void EnsureDroviTmpDir();

}  // namespace talvexhost
