// The host's error reporting: crash dumps go to the server through the file-transfer channel.
#pragma once

#include <string>

class CReportError {
public:
    // Uploads the dump file of the agent process `processName`; false when it cannot be read
    // to its end or the channel cannot take it. The file itself is left where it is.
    static bool SendDumpFile(const std::string& path, const std::string& processName);
};
