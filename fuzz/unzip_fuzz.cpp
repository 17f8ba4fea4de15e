// Fuzzes the host's unpack: each input is a zip archive unpacked by CCheckUtil::unzipFile into
// a fresh directory. Whatever the archive holds (absolute names, "..", links, links through
// links, links that a later link takes out), nothing may appear or change in the scratch tree
// outside that directory, and no path left inside it resolves outside it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <climits>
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

std::string Parent(const std::string& strPath)
{
    const size_t nSlash = strPath.find_last_of('/');
    return nSlash == 0 || nSlash == std::string::npos ? "/" : strPath.substr(0, nSlash);
}

// Where the absolute `strPath` leads as the kernel would follow it, with the parts that do not
// exist taken by their names (a dangling link leads where its target would be); empty for a
// loop of links.
std::string Resolve(const std::string& strPath, int nHops = 0)
{
    char szReal[PATH_MAX];
    if (realpath(strPath.c_str(), szReal) != nullptr) {
        return szReal;
    }
    if (nHops > 40 || strPath == "/") {
        return nHops > 40 ? std::string() : "/";
    }
    const std::string strLeaf = strPath.substr(strPath.find_last_of('/') + 1);
    const std::string strParent = Resolve(Parent(strPath), nHops + 1);
    if (strParent.empty()) {
        return strParent;
    }
    char szTarget[PATH_MAX];
    const ssize_t n = readlink((strParent + "/" + strLeaf).c_str(), szTarget, sizeof(szTarget) - 1);
    if (n > 0) {
        const std::string strTarget(szTarget, static_cast<size_t>(n));
        return Resolve(strTarget[0] == '/' ? strTarget : strParent + "/" + strTarget, nHops + 1);
    }
    if (strLeaf == "." || strLeaf.empty()) {
        return strParent;
    }
    if (strLeaf == "..") {
        return Parent(strParent);
    }
    return (strParent == "/" ? "" : strParent) + "/" + strLeaf;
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

std::map<std::string, std::string> ScanInside(const std::string& strDir)
{
    std::map<std::string, std::string> mapOut;
    Scan(strDir, std::string(), mapOut);
    return mapOut;
}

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
    const std::string strOutReal = Resolve(s_fixture.strOut);
    for (const auto& entry : ScanInside(s_fixture.strOut)) {
        const std::string strWhere = Resolve(entry.first);
        if (!strWhere.empty() && (strWhere + "/").compare(0, strOutReal.size() + 1, strOutReal + "/") != 0) {
            Fail("left inside the unpack directory, leading outside it: " + entry.first + " -> " + strWhere);
        }
    }
    return 0;
}
