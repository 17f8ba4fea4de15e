// Crash dumps of the agent process.
#pragma once

#include <string>

namespace orv {

class CAppError {
public:
    // Writes an ELF core file of this process exactly at `path` (replacing what is there),
    // made by the system's gcore from a child process; the process runs on afterwards. True
    // only when a whole core is at `path`; a failed dump leaves `path` as it was. `nReserved`
    // is accepted as the module passes it (-1).
    static bool CreateErrorDump(const std::string& path, int nReserved);
};

}  // namespace orv
