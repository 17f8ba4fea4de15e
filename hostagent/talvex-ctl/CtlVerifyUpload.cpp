// talvex-ctl verify-upload DIR: every file under a receiving directory against the record the
// uploading machine PUT beside it as NAME.sig. A file is sound when the record is signed by the
// key pinned for its machine, names the file and gives its size and SHA-256; anyone who could
// write to the receiver could have put the file there, so nothing else says where it came from.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/internal/Io.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/fleetlib/KnownMachines.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const char kSigSuffix[] = ".sig";
const size_t kSigSuffixSize = sizeof(kSigSuffix) - 1;
// A record is a few hundred bytes; anything past this is not one.
const unsigned long long kMaxRecordBytes = 65536;

bool HasSigSuffix(const std::string& strName)
{
    return strName.size() > kSigSuffixSize &&
           strName.compare(strName.size() - kSigSuffixSize, kSigSuffixSize, kSigSuffix) == 0;
}

// Every regular file under `strDir`, depth first, in name order; false when a directory
// cannot be read.
bool ListFiles(const std::string& strDir, std::vector<std::string>& vecFiles, std::string& strWhy)
{
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        strWhy = strDir + ": cannot be read";
        return false;
    }
    std::vector<std::string> vecNames;
    while (const dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..") {
            vecNames.push_back(strName);
        }
    }
    closedir(pDir);
    std::sort(vecNames.begin(), vecNames.end());
    for (const std::string& strName : vecNames) {
        const std::string strPath = strDir + "/" + strName;
        struct stat st;
        if (lstat(strPath.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode) && !ListFiles(strPath, vecFiles, strWhy)) {
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            vecFiles.push_back(strPath);
        }
    }
    return true;
}

// Empty when the file at `strPath` is what its record says; what is wrong otherwise.
std::string CheckFile(const CKnownMachines& known, const std::string& strPath, std::string& strMachine)
{
    // Opened without waiting, and only a regular file read: a FIFO put there would hold the
    // check for ever.
    struct stat st;
    const int nFd = hostagent::OpenRegularForRead(strPath + kSigSuffix, st);
    if (nFd < 0) {
        return errno == ENOENT ? "no " + strPath.substr(strPath.rfind('/') + 1) + kSigSuffix + " beside it"
                               : "its record " + strPath.substr(strPath.rfind('/') + 1) + kSigSuffix +
                                     " is not a regular file that can be read";
    }
    std::string strJson;
    const bool bRead = hostagent::ReadToLimit(nFd, strJson, kMaxRecordBytes);
    close(nFd);
    _stUploadRecord rec;
    std::string strWhy;
    if (!bRead || !ParseUploadRecord(strJson, rec, strWhy)) {
        return "its record is not one: " + (strWhy.empty() ? std::string("too long or unreadable") : strWhy);
    }
    strMachine = rec.strMachine;
    const CEd25519Key* pKey = known.Find(rec.strMachine);
    if (pKey == nullptr) {
        return "machine " + rec.strMachine + " is not pinned";
    }
    if (!VerifyUploadRecord(*pKey, rec)) {
        return "its record is not signed by the key pinned for " + rec.strMachine;
    }
    // Each machine's files are received in a directory named after it (UPLOAD_URL/ID/NAME): a
    // record of another machine there is that machine's file put in the wrong place.
    const std::string strDir = strPath.substr(0, strPath.rfind('/'));
    const std::string strDirName = strDir.substr(strDir.rfind('/') + 1);
    if (strDirName != rec.strMachine) {
        return "its record is " + rec.strMachine + "'s, but it lies in the directory of " + strDirName;
    }
    if (rec.strName != strPath.substr(strPath.rfind('/') + 1)) {
        return "its record is for another file, " + rec.strName;
    }
    uint64_t nSize = 0;
    std::string strSha256;
    if (!HashFile(strPath, nSize, strSha256, strWhy)) {
        return strWhy;
    }
    if (nSize != rec.nSize) {
        return std::to_string(nSize) + " bytes, but its record says " + std::to_string(rec.nSize);
    }
    if (strSha256 != rec.strSha256) {
        return "its content is not what " + rec.strMachine + " signed (SHA-256 differs)";
    }
    return std::string();
}

}  // namespace

int RunVerifyUpload(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.size() != 1) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const std::string strKnown = KnownMachinesPath(options);
    CKnownMachines known;
    std::string strWhy;
    std::vector<std::string> vecFiles;
    if (strKnown.empty() || !known.Load(strKnown, strWhy)) {
        Report(strWhy.empty() ? "no known machines file" : strWhy);
        return kExitUsage;
    }
    if (!ListFiles(vecArgs[0], vecFiles, strWhy)) {
        Report("verify-upload: " + strWhy);
        return kExitUsage;
    }
    const std::set<std::string> setFiles(vecFiles.begin(), vecFiles.end());
    int nBad = 0;
    int nGood = 0;
    for (const std::string& strPath : vecFiles) {
        // A record is looked at with its file (an uploaded file may itself end in ".sig": it is
        // a file when a record of its own lies beside it).
        const bool bRecord = HasSigSuffix(strPath) && setFiles.count(strPath + kSigSuffix) == 0;
        if (bRecord && setFiles.count(strPath.substr(0, strPath.size() - kSigSuffixSize)) != 0) {
            continue;
        }
        std::string strMachine;
        const std::string strWrong = bRecord ? "a record without its file" : CheckFile(known, strPath, strMachine);
        if (strWrong.empty()) {
            printf("ok %s (from %s)\n", strPath.c_str(), strMachine.c_str());
            ++nGood;
        } else {
            printf("FAILED %s: %s\n", strPath.c_str(), strWrong.c_str());
            ++nBad;
        }
    }
    Report(std::to_string(nGood) + " of " + std::to_string(nGood + nBad) + " files verified");
    return nBad == 0 ? 0 : 1;
}

}  // namespace talvexctl
