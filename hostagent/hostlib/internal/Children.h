// Running a program and collecting it, for the process utility of the host library.
#pragma once

#include <string>
#include <vector>

namespace hostagent {

// IProcessUtil::RunProcess without the arguments the module passes for nothing: runs `path`
// with `args`, no shell, waits up to `nTimeoutMs`, and fills `out` and `err` as that
// interface describes.
bool RunChild(const std::string& path, const std::vector<std::string>& args, unsigned int nTimeoutMs,
              std::string& out, std::string& err);

// Kills the process group of every command the host is waiting for (RunChild and the
// process utility's ExecCommand), for a host that ends without waiting for them.
void KillRunningCommands();

}  // namespace hostagent
