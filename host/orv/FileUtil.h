// Files, directories and paths on POSIX.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orv {

class CFileUtil {
public:
    // True for an existing regular file (links followed).
    static bool IsFile(const std::string& path);
    // Size in bytes; 0 when the file cannot be examined.
    static unsigned long long GetFileSize(const std::string& path);
    // Reads the file to its end whatever size it reports (files under /proc report 0), without
    // reserving `nLimit` up front; false when it cannot be read or more than `nLimit` bytes arrive.
    // `out` is empty after a failure, never a partial content. Only a regular file is read,
    // and nothing at the path can hold the caller: a FIFO or device (also one swapped in
    // after a check of the caller's) fails at once, and a kernel file that streams ends
    // where it has nothing ready. On false errno says why: that of the open (ENOENT for a
    // missing file), EINVAL for something that is not a regular file, EFBIG past the limit.
    static bool ReadFullFile(const std::string& path, std::string& out, unsigned long long nLimit);
    // The last `nTail` bytes of the regular file (all of it when shorter) into `out`, reading
    // only those: a file that reports its size is read from `nTail` before its end. A file
    // that reports no size (under /proc) is read from its start, keeping its tail. False, with
    // `out` empty, as ReadFullFile: when the file holds, reports or streams more than `nLimit`
    // bytes, or is no regular file, or cannot be read.
    static bool ReadFileTail(const std::string& path, std::string& out, size_t nTail, unsigned long long nLimit);
    // Makes `path` safe for a program of this process to write into by its name: missing
    // directories are created (mode 0700), and every directory on the path must pass
    // CTrustedPath, so that nobody else can put a link or a file of theirs at the name
    // meanwhile; the file is then created or emptied with O_NOFOLLOW (a link there is never
    // followed) and must be a regular file of root or this user. False, with the refusal in
    // `strWhy` ("refusing PATH: COMPONENT is ...").
    static bool PrepareOwnFile(const std::string& path, std::string& strWhy);
    // Unlinks the file (a link itself, not its target); false when there is none.
    static bool RemoveFile(const std::string& path);
    // Unlinks the entry `strName` (one path component, not a directory) of the directory
    // `nDirFd`, a descriptor the caller checked; false when there is none.
    static bool RemoveFileAt(int nDirFd, const std::string& strName);
    // Creates or replaces the file with exactly `bytes`, or appends them when `bAppend`.
    static bool WriteNewFile(const std::string& path, const std::string& bytes, bool bAppend);
    // Replaces the file with exactly `bytes` so that a reader at any moment, and the file a
    // crash or a full disk leaves, is the old content or the new, never a part: written to a
    // temporary file beside it with the old file's owner and mode, synced, renamed over it.
    // A symbolic link is followed: the file it leads to is replaced, beside that file, and the
    // link stays; false for a link that leads nowhere.
    static bool ReplaceFile(const std::string& path, const std::string& bytes);
    // Replaces the regular file `strName` (one path component) of the directory `nDirFd`, a
    // descriptor the caller checked, with exactly `bytes`, as ReplaceFile does, from that
    // directory. A link or anything but a regular file at the name is refused, never followed.
    static bool ReplaceFileAt(int nDirFd, const std::string& strName, const std::string& bytes);
    // Closes a descriptor that a host call handed out (IHttpService::DownloadFresh); -1 is
    // left alone.
    static void CloseFd(int fd);
    // True when the two descriptors are open on the same file (device and inode).
    static bool IsSameFile(int nFdA, int nFdB);
};

// Writes into a file itself, never through a temporary file renamed over it: kernel control
// files (tracefs) take writes but cannot be replaced.
class LinuxFileOperator {
public:
    // With `bTruncate` the file's content becomes exactly `text` (opened with O_TRUNC; an
    // empty text only truncates), else `text` is appended. A missing file is created (0644
    // before the umask). False when it cannot be opened, written to its end or closed.
    static bool WriteFile(const std::string& path, const std::string& text, bool bTruncate);
};

class CFileInfo {
public:
    explicit CFileInfo(const std::string& path);
    // The absolute, lexically normalised path (links are not resolved).
    std::string absoluteFilePath() const;
    // The directory holding it.
    std::string absolutePath() const;
    // The last component of the absolute path (empty for "/").
    std::string fileName() const;
    // Same as absolutePath().
    std::string GetParentDir() const;

private:
    std::string m_strPath;
};

class CDirUtil {
public:
    // True for an existing directory (links followed).
    static bool IsDir(const std::string& path);
    // Creates one level; true also when it exists already as a directory.
    static bool MakeDir(const std::string& path);
    // Creates the directory with all missing parents.
    static bool MakeDirPath(const std::string& path);
    // Removes the directory and everything in it; never follows a symbolic link out of it
    // (a link, also one given as `path`, is removed itself) and never enters a mount point
    // below it (what is mounted there stays, and the removal fails). True when nothing is
    // left, also when there was nothing; false for a path that is not a directory.
    static bool RemoveDir(const std::string& path);
    // Full paths of the child directories / regular files, sorted byte-wise by name; "." and
    // ".." are left out, hidden entries are listed, links are classified by what they point
    // to (dangling links and special files are in neither list).
    static std::vector<std::string> GetChildDirPath(const std::string& dir);
    static std::vector<std::string> GetChildFilePath(const std::string& dir);
    // Makes a new directory of a name no one used before in `parent` (mode 0700, this
    // process's own), for scratch files whose names others must not be able to foresee or
    // take first; its path, or empty when it cannot be made.
    static std::string MakeFreshDir(const std::string& parent);
    // Makes the directory (mode 0700) when missing and then makes it this process's alone:
    // it must be a directory itself, never a link (one at the name is refused, not
    // followed), owned by this process's user; its mode becomes 0700, set on the directory
    // opened. False, with the reason in `strWhy`.
    static bool MakePrivateDir(const std::string& path, std::string& strWhy);
    // Renames the directory `from` to `to`, which must not exist; both on one file system.
    static bool MoveDir(const std::string& from, const std::string& to);
    // Swaps two directories in one step: at every moment, a crash included, each name holds
    // one of the two whole. False when either is missing or the file system cannot swap.
    static bool ExchangeDirs(const std::string& a, const std::string& b);
    // RemoveDir, MoveDir and ExchangeDirs for entries (one path component each) of
    // directories the caller checked and holds open: each acts relative to the descriptors,
    // never along a path that could lead elsewhere by now. `strShown` is the path that logs
    // and step reports name (the removed directory's, the destination's).
    static bool RemoveDirAt(int nDirFd, const std::string& strName, const std::string& strShown);
    static bool MoveDirAt(int nFromFd, const std::string& from, int nToFd, const std::string& to,
                          const std::string& strShown);
    static bool ExchangeDirsAt(int nFdA, const std::string& a, int nFdB, const std::string& b,
                               const std::string& strShown);
    // Gives the directory `nToFd` what it lacks of the directory `nFromFd` (descriptors the
    // caller checked; `from` and `to` are their paths for logs), relative to them all the
    // way down: directories made, regular files hard-linked; `from` stays as it was and no
    // file data is copied. Both on one file system. Symbolic links and special files are
    // left out: an old link beside the new tree's entries could lead somewhere the new tree's
    // checks never saw. False, logged, at the first failure.
    static bool LinkMissingAt(int nFromFd, int nToFd, const std::string& from, const std::string& to);
};

class CDirCom {
public:
    explicit CDirCom(const std::string& path);
    // Moves to the parent directory; false at "/".
    bool cdUp();
    // The absolute path of `name` inside the current directory.
    std::string absoluteFilePath(const std::string& name) const;

private:
    std::string m_strPath;
};

class CToolUtil {
public:
    // The directory of the running agent program, no trailing slash.
    static std::string GetApplicationDirPath();
    // The absolute, lexically normalised form of `path` (relative to the working directory);
    // empty for an empty path.
    static std::string GetAbsolutePath(const std::string& path);
    // `path` with every symbolic link resolved; empty when some part of it does not exist.
    static std::string GetCanonicalPath(const std::string& path);
    // The directory part of `path`, as dirname(1): "/" for a file in the root, "." for a
    // bare name; trailing slashes do not count.
    static std::string GetFileDirPath(const std::string& path);
    // The last component of `path`, trailing slashes not counted; empty for "/".
    static std::string GetPathName(const std::string& path);
    // Pauses through the host's sleep hook (test support replaces it).
    static void sleep(unsigned int nSeconds);
    static void msleep(unsigned int nMilliseconds);
    // Ends the agent process at once with status 0, after writing out its log and its
    // pending output; never returns.
    [[noreturn]] static void Terminate();
};

class CSleepUtil {
public:
    // A short pause between heavy steps so that they do not hold a CPU back to back; taken
    // through the host's sleep hook like every other pause.
    static void SleepToLimitCpu();
};

// Permission flags of CFileCom: read, write and execute for the owner (0x4000, 0x2000,
// 0x1000), the group (0x0040, 0x0020, 0x0010) and others (0x0004, 0x0002, 0x0001).
class CFileCom {
public:
    explicit CFileCom(const std::string& path);
    // True when something is at the path (links followed).
    bool exists() const;
    // The file's permission flags; 0 when it cannot be examined.
    int GetPermissions() const;
    // Sets the file's nine permission bits from `nFlags` (other flags are ignored; the
    // set-id and sticky bits stay as they are); false when it cannot be changed.
    bool SetPermissions(int nFlags);

private:
    std::string m_strPath;
};

}  // namespace orv
