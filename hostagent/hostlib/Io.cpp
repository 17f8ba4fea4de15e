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
