// Paths taken apart by text, for the host library's walks (the trusted opener, the unpack,
// the lexical normalising of CFileInfo and CToolUtil).
#pragma once

#include <string>
#include <vector>

namespace hostagent {

// The components of `path` in order, empty ones and "." left out; ".." is kept, for the
// caller to resolve as its walk requires.
std::vector<std::string> PathComponents(const std::string& path);

}  // namespace hostagent
