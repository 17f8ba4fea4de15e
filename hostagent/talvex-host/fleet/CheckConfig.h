// talvex-host --check-config: everything a start with --mqtt would load and check, without
// starting anything, so that a changed setting is found wrong before a restart rather than by
// a service that keeps failing: the settings file, the application directory or sandbox, the
// module file, the machine id, the fleet trust settings and the operators' policy with their
// keys, the machine key, the state directory, and the TLS and upload files.
//
// It creates nothing and takes no lock: what a first start makes (the state directory, the
// machine key, the outbox) is checked where it would be made. Each problem is reported on its
// own line; the exit is 0 with none, kExitSetupError otherwise.
#pragma once

#include "hostagent/talvex-host/Options.h"

namespace talvexhost {

int CheckConfig(const _stOptions& options);

}  // namespace talvexhost
