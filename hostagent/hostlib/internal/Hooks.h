// Hooks inside the stand-in host through which the test support (and the host program)
// replace pauses, the clock, the log's and messages' destinations, where some file
// operations look, and which handlers the transmit service takes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hostagent {
namespace hooks {

// When set, called instead of really pausing, with the pause in milliseconds.
void SetSleepHook(std::function<void(unsigned int nMs)> fn);
// Pauses for `nMs` through the hook or for real.
void Pause(unsigned int nMs);

// When set, called instead of reading the monotonic clock.
void SetClockHook(std::function<int64_t()> fn);
// The tick clock's reading in milliseconds.
int64_t ReadClock();

// When set, sees every log line (level and message text) as it is written.
void SetLogObserver(std::function<void(int nLevel, const std::string& strText)> fn);
void NotifyLog(int nLevel, const std::string& strText);

// When set, CFileUtil::IsFile and LinuxFileOperator::WriteFile work on the path it returns
// instead of the one they were given.
void SetPathMapHook(std::function<std::string(const std::string& strPath)> fn);
std::string MapPath(const std::string& strPath);

// When set, LinuxFileOperator::WriteFile fails, without opening the file, for every path (as
// the caller named it) for which it returns true.
void SetWriteFailHook(std::function<bool(const std::string& strPath)> fn);
bool WriteFails(const std::string& strPath);

// When set, sees each step of the host's own services that a sub-module install goes
// through, as it is done, with what it acted on: "downloaded" (IHttpService::DownloadFresh
// and DownloadFreshAt, the file), "verified" (CPackageSignature::VerifyPackage, the package's
// name), "unpacked" (CZipUtil::miniUnzipFd and miniUnzipFdAt, the directory), "swapping" (CDirUtil::ExchangeDirs, the second
// directory, before anything changed), "swapped" (ExchangeDirs or CDirUtil::MoveDir, the
// directory taken over), "removed" (CDirUtil::RemoveDir, a directory that was there).
void SetStepObserver(std::function<void(const std::string& strStep, const std::string& strWhat)> fn);
void NotifyStep(const std::string& strStep, const std::string& strWhat);

// While refused, the message transmit service's AddHandler fails for `strType`.
void SetHandlerRefused(const std::string& strType, bool bRefused);

}  // namespace hooks
}  // namespace hostagent
