// Paths taken apart by text.
#include "hostagent/hostlib/internal/Path.h"

#include <algorithm>

namespace hostagent {

std::vector<std::string> PathComponents(const std::string& path)
{
    std::vector<std::string> vecParts;
    size_t nPos = 0;
    while (nPos <= path.size()) {
        const size_t nEnd = std::min(path.find('/', nPos), path.size());
        if (nEnd > nPos && !(nEnd - nPos == 1 && path[nPos] == '.')) {
            vecParts.push_back(path.substr(nPos, nEnd - nPos));
        }
        nPos = nEnd + 1;
    }
    return vecParts;
}

}  // namespace hostagent
