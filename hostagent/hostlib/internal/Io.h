// Small descriptor helpers shared by the stand-in host's files.
#pragma once

#include <cstddef>

namespace hostagent {

// Writes all `nLen` bytes, resuming after signals and short writes; false on an error
// (errno tells which).
bool WriteAll(int fd, const char* pData, size_t nLen);

}  // namespace hostagent
