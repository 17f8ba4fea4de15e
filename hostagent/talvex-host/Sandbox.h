// The directories the program needs before the module starts: the sandbox's agent directory
// (created on first use), the checked application directory, the outbox and the agent's
// temporary directory.
#pragma once

#include <sys/types.h>

#include <string>

namespace talvexhost {

// Opens the directory `strPath` as a trusted path (orv::CTrustedPath), making it and its
// missing parents first, the agent's own with `nMode`: the descriptor, or -1 with the refusal
// in `strWhy` (a directory another user made first is theirs, and refused).
int OpenOwnDir(const std::string& strPath, mode_t nMode, std::string& strWhy);
// Resolves the application directory (links included, so that a link cannot hide where the
// agent directory really is), checks its agent directory and refuses (reported) one that is
// not a trusted path down to the application directory.
bool ResolveAppDir(const std::string& strGiven, std::string& strResolved);
// Refuses (reported) a sandbox that is / or a top-level system directory, links resolved: the
// sandbox's agent directory and outbox would land among the system's own.
bool CheckSandbox(const std::string& strSandbox);
// Creates the sandbox's agent directory on first use and names its application directory;
// the sandbox and everything in it that is used must be a trusted path (reported otherwise).
bool PrepareSandbox(const std::string& strSandbox, std::string& strAppDir);
// Creates the agent's temporary directory when missing and checks it as a trusted path;
// reports a failure and goes on.
void EnsureDroviTmpDir();

}  // namespace talvexhost
