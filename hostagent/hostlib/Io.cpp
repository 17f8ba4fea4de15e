// Descriptor helpers for the files of the host library that copy bytes to a descriptor (an
// unpacked archive entry, a download, a written file, a checked script): a write can be cut
// short by a signal or a full pipe, and each of them must either write everything or fail.
#include "hostagent/hostlib/internal/Io.h"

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

}  // namespace hostagent
