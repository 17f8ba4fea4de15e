// Small descriptor helpers shared by the stand-in host's files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostagent {

// Writes all `nLen` bytes, resuming after signals and short writes; false on an error
// (errno tells which).
bool WriteAll(int fd, const char* pData, size_t nLen);
// The same at `nOffset`, leaving the file position alone.
bool PwriteAll(int fd, const char* pData, size_t nLen, off_t nOffset);

// Appends one record to a file of records `nSizeBefore` bytes long, whole or not at all: a
// write cut short (a full disk) is cut back off, so that the records written once there is room
// again do not follow a broken one. errno tells why it failed.
bool AppendRecord(int fd, const char* pData, size_t nLen, uint64_t nSizeBefore);

// Opens `path` read-only so that nothing found there can hold the caller: with O_NONBLOCK a
// FIFO without a writer opens at once, and the type is then checked on the open descriptor,
// so a FIFO or device swapped in after the caller's own check is refused as well. Links are
// followed, as every reader of the module works on what a link leads to. The descriptor of a
// regular file, its status in `st`; -1 otherwise.
int OpenRegularForRead(const std::string& path, struct stat& st);

// One read, resumed after signals: the bytes read, 0 at the end or when a descriptor opened
// without blocking (by OpenRegularForRead: a kernel file that streams, a tracing pipe) has
// nothing ready now, -1 on an error (errno tells which).
ssize_t ReadSome(int fd, void* pBuf, size_t nLen);

// Reads from `fd` to its end into `out`, never more than `nLimit` bytes and without reserving
// `nLimit` up front (a size reported by fstat is reserved when it is within the limit); false
// with `out` empty when it cannot be read (errno tells why) or holds more (errno EFBIG).
bool ReadToLimit(int fd, std::string& out, unsigned long long nLimit);

}  // namespace hostagent
