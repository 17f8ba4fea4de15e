// Zip archives.
#pragma once

#include <string>
#include <vector>

namespace orv {

class CZipUtil {
public:
    // Zips the folder with its relative paths, empty directories and file modes; links are
    // not followed, special files are left out, the archive itself is never taken in.
    static bool DirzipFile(const std::string& dir, const std::string& zip);
    // Zips the files (stored under their base names); false when the input exceeds `nLimit` bytes.
    static bool ZipFiles(const std::vector<std::string>& files, const std::string& zip, long long nLimit);
    // Unpacks into `dir`, replacing files that exist; an entry that would land outside `dir`
    // fails the unpack. `pProgress` is unused and may be null.
    static bool miniUnzip(const std::string& zip, const std::string& dir, void* pProgress);
};

}  // namespace orv
