// orv::CFileCom: one file's existence and permission flags.
#include <sys/stat.h>

#include "host/orv/FileUtil.h"

namespace orv {

namespace {

// Each permission bit of the mode and its flag.
const struct {
    mode_t nMode;
    int nFlag;
} kPermissionBits[] = {
    {S_IRUSR, 0x4000}, {S_IWUSR, 0x2000}, {S_IXUSR, 0x1000},
    {S_IRGRP, 0x0040}, {S_IWGRP, 0x0020}, {S_IXGRP, 0x0010},
    {S_IROTH, 0x0004}, {S_IWOTH, 0x0002}, {S_IXOTH, 0x0001},
};

}  // namespace

CFileCom::CFileCom(const std::string& path) : m_strPath(path) {}

// A link is followed, so a dangling one counts as absent, as does a path that cannot be examined.
bool CFileCom::exists() const
{
    struct stat st;
    return !m_strPath.empty() && stat(m_strPath.c_str(), &st) == 0;
}

// The result is 0 both when stat fails and when a file has no permission bits set.
int CFileCom::GetPermissions() const
{
    struct stat st;
    if (m_strPath.empty() || stat(m_strPath.c_str(), &st) != 0) {
        return 0;
    }
    int nFlags = 0;
    // Mode 0640 gives 0x4000 | 0x2000 | 0x0040 = 0x6040.
    for (const auto& bit : kPermissionBits) {
        if ((st.st_mode & bit.nMode) != 0) {
            nFlags |= bit.nFlag;
        }
    }
    return nFlags;
}

bool CFileCom::SetPermissions(int nFlags)
{
    struct stat st;
    if (m_strPath.empty() || stat(m_strPath.c_str(), &st) != 0) {
        return false;
    }
    // chmod replaces the whole mode, so the set-id and sticky bits are carried over; the rwx bits
    // start cleared, and a flag absent from nFlags removes that permission.
    mode_t nMode = st.st_mode & (S_ISUID | S_ISGID | S_ISVTX);
    for (const auto& bit : kPermissionBits) {
        if ((nFlags & bit.nFlag) != 0) {
            nMode |= bit.nMode;
        }
    }
    return chmod(m_strPath.c_str(), nMode) == 0;
}

}  // namespace orv
