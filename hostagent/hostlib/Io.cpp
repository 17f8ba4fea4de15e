// Descriptor helpers for the files of the host library that copy bytes to a descriptor (an
// unpacked archive entry, a download, a written file, a checked script): a write can be cut
// short by a signal or a full pipe, and each of them must either write everything or fail.
#include "hostagent/hostlib/internal/Io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace hostagent {

namespace {

// Writes all `nLen` bytes through `fnWrite(pData, nLen, nDone)`, one write(2) or pwrite(2)
// that is told how many bytes went before, resuming after signals and short writes.
template <typename FnWrite>
bool WriteEvery(const char* pData, size_t nLen, FnWrite fnWrite)
{
    size_t nDone = 0;
    while (nDone < nLen) {
        const ssize_t n = fnWrite(pData + nDone, nLen - nDone, nDone);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const char* pData, size_t nLen)
{
    return WriteEvery(pData, nLen, [fd](const char* p, size_t n, size_t) { return write(fd, p, n); });
}

bool PwriteAll(int fd, const char* pData, size_t nLen, off_t nOffset)
{
    return WriteEvery(pData, nLen, [fd, nOffset](const char* p, size_t n, size_t nDone) {
        return pwrite(fd, p, n, nOffset + static_cast<off_t>(nDone));
    });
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

bool ReadToLimit(int fd, std::string& out, unsigned long long nLimit)
{
    out.clear();
    struct stat st;
    int nErrno = 0;
    try {
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            const unsigned long long nReported = static_cast<unsigned long long>(st.st_size);
            if (nReported > nLimit) {
                nErrno = EFBIG;  // no need to read what is already known to be too much
            } else {
                out.reserve(static_cast<size_t>(nReported));
            }
        }
        char szBuf[65536];
        while (nErrno == 0) {
            // Never ask for more than one byte past the limit: that byte is enough to know.
            const unsigned long long nLeft = nLimit - out.size();  // out.size() <= nLimit here
            const size_t nWant = nLeft >= sizeof(szBuf) ? sizeof(szBuf) : static_cast<size_t>(nLeft) + 1;
            const ssize_t n = ReadSome(fd, szBuf, nWant);
            if (n < 0) {
                nErrno = errno;
            } else if (n == 0) {
                break;
            } else {
                out.append(szBuf, static_cast<size_t>(n));
                if (out.size() > nLimit) {
                    nErrno = EFBIG;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        nErrno = ENOMEM;
    }
    if (nErrno != 0) {
        // Callers treat an empty content as a failed read; never leave a partial one behind.
        std::string().swap(out);
        errno = nErrno;
        return false;
    }
    return true;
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
