// Fuzzes the host's unpack: each input is a zip archive unpacked by CCheckUtil::unzipFile into
// a fresh directory. Whatever the archive holds (absolute names, "..", links, links through
// links), nothing may appear or change in the scratch tree outside that directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "host/CheckUtil.h"
#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/HostAgent.h"

namespace {

[[noreturn]] void Fail(const std::string& strWhat)
{
    fprintf(stderr, "unzip_fuzz: %s\n", strWhat.c_str());
    abort();
}

// Every entry below `strDir` (links not followed, dangling ones included) with its type, size
// and modification time, except the subtree `strSkip`.
void Scan(const std::string& strDir, const std::string& strSkip, std::map<std::string, std::string>& mapOut)
{
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        return;
    }
    while (dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName == "." || strName == "..") {
            continue;
        }
        const std::string strPath = strDir + "/" + strName;
        struct stat st;
        if (strPath == strSkip || lstat(strPath.c_str(), &st) != 0) {
            continue;
        }
        mapOut[strPath] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISDIR(st.st_mode)) {
            Scan(strPath, strSkip, mapOut);
        }
    }
    closedir(pDir);
}

// <scratch>/up/up/work/out is where archives are unpacked; the levels above it, with a file
// and a link each, are what an escaping entry would reach with "..".
struct _stFixture {
    _stFixture()
    {
        // Below $TMPDIR, which scripts/fuzz.sh points at a directory of its own in memory.
        const char* pszBase = getenv("TMPDIR");
        std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
                                  "/talvex-unzip-fuzz-XXXXXX";
        char* szTemplate = &strTemplate[0];
        if (mkdtemp(szTemplate) == nullptr) {
            Fail("no scratch directory");
        }
        strRoot = szTemplate;
        const std::string strWork = strRoot + "/up/up/work";
        orv::CDirUtil::MakeDirPath(strWork);
        orv::CFileUtil::WriteNewFile(strRoot + "/up/victim", "untouched\n", false);
        orv::CFileUtil::WriteNewFile(strRoot + "/up/up/victim", "untouched\n", false);
        symlink("..", (strWork + "/parent").c_str());
        strZip = strRoot + "/in.zip";
        strOut = strWork + "/out";
        hostagent::Settings().strLogFile = "/dev/null";
        hostagent::ReopenLog();
    }
    std::string strRoot;
    std::string strZip;
    std::string strOut;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static _stFixture s_fixture;
    orv::CDirUtil::RemoveDir(s_fixture.strOut);
    if (!orv::CFileUtil::WriteNewFile(s_fixture.strZip, std::string(reinterpret_cast<const char*>(pData), nSize),
                                      false) ||
        !orv::CDirUtil::MakeDir(s_fixture.strOut)) {
        Fail("cannot set up the input");
    }
    std::map<std::string, std::string> mapBefore;
    Scan(s_fixture.strRoot, s_fixture.strOut, mapBefore);

    CCheckUtil::unzipFile(s_fixture.strZip, s_fixture.strOut);

    std::map<std::string, std::string> mapAfter;
    Scan(s_fixture.strRoot, s_fixture.strOut, mapAfter);
    if (mapAfter != mapBefore) {
        for (const auto& entry : mapAfter) {
            if (mapBefore.count(entry.first) == 0 || mapBefore[entry.first] != entry.second) {
                Fail("written outside the unpack directory: " + entry.first);
            }
        }
        Fail("removed outside the unpack directory");
    }
    return 0;
}
