// Descriptor helpers for the files of the host library that copy bytes to a descriptor (an
// unpacked archive entry, a download, a written file, a checked script): a write can be cut
// short by a signal or a full pipe, and each of them must either write everything or fail.
#include "hostagent/hostlib/internal/Io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hostagent {

bool WriteAll(int fd, const char* pData, size_t nLen)
{
    while (nLen > 0) {
        const ssize_t n = write(fd, pData, nLen);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        pData += n;
        nLen -= static_cast<size_t>(n);
    }
    return true;
}

bool AppendRecord(int fd, const char* pData, size_t nLen, uint64_t nSizeBefore)
{
    if (WriteAll(fd, pData, nLen)) {
        return true;
    }
    const int nErrno = errno;
    (void)!ftruncate(fd, static_cast<off_t>(nSizeBefore));  // shrinking takes no space
    errno = nErrno;
    return false;
}

int OpenRegularForRead(const std::string& path, struct stat& st)
{
    const int nFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0) {
        return -1;
    }
    if (fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(nFd);
        errno = EINVAL;
        return -1;
    }
    return nFd;
}

ssize_t ReadSome(int fd, void* pBuf, size_t nLen)
{
    while (true) {
        const ssize_t n = read(fd, pBuf, nLen);
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace hostagent
