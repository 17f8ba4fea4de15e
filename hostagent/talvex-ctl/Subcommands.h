// talvex-ctl's subcommands, one file each; each returns the program's exit status.
#pragma once

#include "hostagent/talvex-ctl/CtlOptions.h"

namespace talvexctl {

int RunCheck(const _stCtlOptions& options);
int RunKeygen(const _stCtlOptions& options);
int RunTrust(const _stCtlOptions& options);
int RunVerifyUpload(const _stCtlOptions& options);

}  // namespace talvexctl
