// printf into a string, for the host's log and CStringUtil::strprintf.
#pragma once

#include <cstdarg>
#include <string>

namespace hostagent {

// Sets `out` to the text `pszFormat` makes of `args`, however long; false (and `out` as it
// was) when the format is broken.
bool FormatInto(std::string& out, const char* pszFormat, va_list args);

}  // namespace hostagent
