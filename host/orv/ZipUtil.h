// Zip archives.
#pragma once

#include <string>
#include <vector>

namespace orv {

class CZipUtil {
public:
    // Zips the folder into `zip`: entries are named below the folder's own name (none for
    // "/") and keep its relative paths, empty directories and file modes. Symbolic links
    // are stored as links, never followed (only `dir` itself may be one); FIFOs, sockets,
    // devices and file systems of kernel interfaces (/proc, /sys) are left out, and so is
    // the archive being written (with the directory holding it, when that is one that
    // CDirUtil::MakeFreshDir made). Files that deflate cannot shrink (compressed formats by
    // their name, or files whose first 64 KiB do not shrink) are stored as they are.
    // `nLimit` caps the archive in bytes (below 0: no cap): the walk and the writing stop
    // as soon as the archive is sure to exceed it, so no more than `nLimit` bytes are ever
    // written. On success *pnSizeReached (when given) is the archive's size; on failure it
    // is the size reached, greater than `nLimit`, when the cap stopped it, else 0. A failed
    // or stopped zip leaves no file behind.
    static bool DirzipFile(const std::string& dir, const std::string& zip, long long nLimit = -1,
                           long long* pnSizeReached = nullptr);
    // Zips the files (links followed), stored under their base names; false when they are
    // not all regular files or together exceed `nLimit` bytes (below 0: no limit).
    static bool ZipFiles(const std::vector<std::string>& files, const std::string& zip, long long nLimit);
    // Unpacks into `dir`, opened as a trusted path (orv::CTrustedPath: no link or directory
    // another user may change on the way; missing directories made 0700), replacing files
    // that exist. An entry whose
    // name is absolute or holds "..", that would be written through a link leading out of
    // `dir`, or that is a link pointing out of it, fails the unpack with a log line;
    // nothing outside `dir` is ever written. Once the entries are written, every link the
    // unpack made is resolved against the final tree: one that leads outside `dir` (an
    // earlier link taken out by a later one) is removed and fails the unpack. So that an
    // unpack cannot fill the disk or the memory, it fails before writing anything when the
    // archive holds more entries than the host's max_unpack_entries (counted from its end
    // record, before the entries are read), when the files' declared sizes together exceed
    // max_unpack_mb or the free space of `dir`'s file system less 32 MiB; an entry whose data
    // inflates past its declared size fails there. Set-id bits are dropped; the process umask
    // applies. The archive is opened once, and only a regular file is read.
    // `pProgress` is unused and may be null.
    static bool miniUnzip(const std::string& zip, const std::string& dir, void* pProgress);
    // The same for the archive open at `fd` (read from offset 0; the caller's descriptor
    // stays open and its offset moves), so that the bytes unpacked are those a check on the
    // same descriptor saw (CPackageSignature::VerifyPackage), whatever happens to the path.
    // A signed package is bounded in entries, not by max_unpack_mb (the download's cap and
    // the free space bound its bytes).
    static bool miniUnzipFd(int fd, const std::string& dir);
    // miniUnzipFd into the directory `nDirFd`, a descriptor the caller checked and holds:
    // no path is looked up, so the entries land below the directory that was checked
    // whatever its path leads to by now. `strShown` is the path log lines and the "unpacked"
    // step name.
    static bool miniUnzipFdAt(int fd, int nDirFd, const std::string& strShown);
};

}  // namespace orv
