// The stand-in host's utility library on real files, directories and processes: file
// reading, strings, paths, directory listing and removal, MD5, log, clock and pauses, and
// the message transmit service.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/MsgTransmit.h"
#include "host/orv/Algorithm.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/StringUtil.h"
#include "host/orv/TickClock.h"
#include "host/orv/Timer.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

using orv::CAlgorithmUtil;
using orv::CDirUtil;
using orv::CFileUtil;
using orv::CStringUtil;
using orv::CToolUtil;

namespace {

// The state starts from a fixed seed, so a given size yields the same bytes on each run and a
// failure can be repeated. A shorter request is a prefix of a longer one.
std::string RandomBytes(size_t nSize)
{
    std::string strBytes(nSize, '\0');
    unsigned int nState = 12345;
    for (char& c : strBytes) {
        // The multiplication wraps in unsigned arithmetic, which is well defined. The byte is
        // taken from bit 16 upwards because the low bits of such a generator repeat after very few
        // steps.
        nState = nState * 1103515245u + 12345u;
        c = static_cast<char>(nState >> 16);
    }
    return strBytes;
}

// Gives a reference digest from a separate program, so the MD5 code under test is not checked
// against itself. Feeding the file through standard input keeps its name out of the output, and
// the newline is stripped so the result compares directly with toHex. The path stands in single
// quotes and so must not contain one.
std::string Md5Sum(const std::string& path)
{
    return testutil::ShellOutput("md5sum < '" + path + "' | cut -d' ' -f1 | tr -d '\\n'");
}

// Restores a host setting a test changed.
class CAppDirSetting {
public:
    // The initializer list copies the old directory before the body overwrites it; the destructor
    // then puts it back on every way out of the scope, a failed ASSERT included.
    explicit CAppDirSetting(const std::string& dir) : m_strOld(hostagent::Settings().strAppDir)
    {
        hostagent::Settings().strAppDir = dir;
    }
    ~CAppDirSetting() { hostagent::Settings().strAppDir = m_strOld; }

private:
    std::string m_strOld;
};

}  // namespace

// ---- ReadFullFile ----

TEST(ReadFullFile, ReadsProcFilesThatReportNoSize)
{
    // This is the premise of the test: the reported size is 0 although there is content, so a
    // reader that trusted the size would return nothing.
    ASSERT_EQ(CFileUtil::GetFileSize("/proc/self/status"), 0u);
    std::string strOut;
    ASSERT_TRUE(CFileUtil::ReadFullFile("/proc/self/status", strOut, 104857600));
    // With a start position of 0, rfind can match at the very beginning alone, so this is a
    // "starts with" check.
    EXPECT_EQ(strOut.rfind("Name:", 0), 0u);
    EXPECT_NE(strOut.find("VmHWM:"), std::string::npos);
    EXPECT_EQ(strOut.back(), '\n');
    // The limit holds for content that streams in without a reported size too.
    EXPECT_FALSE(CFileUtil::ReadFullFile("/proc/self/status", strOut, 16));
    // strOut still held the content of the successful read, so being empty shows that the failed
    // call cleared it.
    EXPECT_TRUE(strOut.empty());
}

TEST(ReadFullFile, LimitIsInclusiveAndFailureLeavesNoPartialContent)
{
    testutil::CTempDir dir;
    const std::string strBytes = RandomBytes(200000);  // several read blocks, NULs included
    const std::string strPath = dir.Sub("f");
    ASSERT_TRUE(testutil::WriteFile(strPath, strBytes));

    struct Case {
        unsigned long long nLimit;
        bool bOk;
    };
    // The limit equal to the size passes and one byte less fails. ULLONG_MAX covers arithmetic on
    // the limit: adding one to it would wrap to 0 and refuse the file.
    for (const Case& c : {Case{200000, true}, Case{199999, false}, Case{104857600, true}, Case{0, false},
                          Case{ULLONG_MAX, true}}) {
        // A non-empty start value exposes a call that fails without clearing the output, or that
        // appends to it.
        std::string strOut = "stale";
        EXPECT_EQ(CFileUtil::ReadFullFile(strPath, strOut, c.nLimit), c.bOk) << c.nLimit;
        EXPECT_EQ(strOut, c.bOk ? strBytes : std::string()) << c.nLimit;
    }

    std::string strOut = "stale";
    EXPECT_TRUE(testutil::WriteFile(dir.Sub("empty"), ""));
    // An empty file fits a limit of 0, since 0 bytes do not exceed it; the 200000-byte file above
    // was refused with that same limit.
    EXPECT_TRUE(CFileUtil::ReadFullFile(dir.Sub("empty"), strOut, 0));
    EXPECT_TRUE(strOut.empty());
    strOut = "stale";
    EXPECT_FALSE(CFileUtil::ReadFullFile(dir.Sub("missing"), strOut, 100));
    EXPECT_TRUE(strOut.empty());
    EXPECT_FALSE(CFileUtil::ReadFullFile(dir.Path(), strOut, 100));
}

// Nothing at a path holds a reader: a FIFO (no writer ever comes) and a directory fail at
// once, for every reading operation.
TEST(ReadFullFile, FifosAndDirectoriesFailAtOnce)
{
    testutil::CTempDir dir;
    // Opening a FIFO for reading in the ordinary blocking way waits for a writer. A regression
    // would therefore show as a test that hangs here, not as a failed comparison.
    ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
    for (const std::string& strPath : {dir.Sub("fifo"), dir.Path()}) {
        std::string strOut = "stale";
        EXPECT_FALSE(CFileUtil::ReadFullFile(strPath, strOut, 100)) << strPath;
        EXPECT_FALSE(CFileUtil::ReadFileTail(strPath, strOut, 10, 100)) << strPath;
        EXPECT_EQ(strOut, "") << strPath;
        EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(strPath, 10), "") << strPath;
        orv::_stFileDigest digest;
        EXPECT_FALSE(CAlgorithmUtil::GetFileMD5Bounded(strPath, 100, digest)) << strPath;
    }
}

TEST(ReadFileTail, ReadsTheTailOfSizedAndUnsizedFilesWithinTheLimit)
{
    testutil::CTempDir dir;
    const std::string strBytes = RandomBytes(200000);
    const std::string strPath = dir.Sub("data");
    ASSERT_TRUE(testutil::WriteFile(strPath, strBytes));
    struct Case {
        size_t nTail;
        unsigned long long nLimit;
        bool bOk;
    };
    // The limit applies to the size of the whole file, not to the tail: a tail of 102400 is
    // refused under a limit of 199999 because the file has 200000 bytes. A tail of 300000 is
    // longer than the file and yields all of it.
    for (const Case& c : {Case{102400, 200000, true}, Case{200000, 200000, true}, Case{300000, 200000, true},
                          Case{1, 200000, true}, Case{102400, 199999, false}}) {
        std::string strOut = "stale";
        EXPECT_EQ(CFileUtil::ReadFileTail(strPath, strOut, c.nTail, c.nLimit), c.bOk) << c.nTail << " " << c.nLimit;
        // Clamping comes before the subtraction below, which is unsigned: 200000 - 300000 would
        // wrap to a huge offset and substr would throw. For a tail of 102400 the offset is 97600.
        const size_t nWant = std::min(c.nTail, strBytes.size());
        EXPECT_EQ(strOut, c.bOk ? strBytes.substr(strBytes.size() - nWant) : std::string()) << c.nTail;
    }
    // A file that reports no size streams in from its start; its tail is kept and the limit
    // still counts every byte.
    std::string strWhole;
    ASSERT_TRUE(CFileUtil::ReadFullFile("/proc/self/maps", strWhole, 1 << 20));
    std::string strTail;
    ASSERT_TRUE(CFileUtil::ReadFileTail("/proc/self/maps", strTail, 16, 1 << 20));
    // The list of mappings may change between the two reads, so the last 16 bytes are compared and
    // not the whole text.
    EXPECT_EQ(strTail, strWhole.substr(strWhole.size() - 16));
    EXPECT_FALSE(CFileUtil::ReadFileTail("/proc/self/maps", strTail, 16, 16));
}

TEST(Md5, BoundedDigestReadsNothingOfAFileOverTheBound)
{
    testutil::CTempDir dir;
    const std::string strPath = dir.Sub("data");
    ASSERT_TRUE(testutil::WriteFile(strPath, RandomBytes(70000)));
    struct Case {
        unsigned long long nMax;
        bool bTooLarge;
    };
    // Being over the bound is not a failure: the call still returns true and reports the full
    // size, and bTooLarge tells the two outcomes apart. With 69999 for a 70000-byte file nothing
    // is read and the digest stays empty.
    for (const Case& c : {Case{70000, false}, Case{69999, true}, Case{0, true}}) {
        orv::_stFileDigest digest;
        ASSERT_TRUE(CAlgorithmUtil::GetFileMD5Bounded(strPath, c.nMax, digest)) << c.nMax;
        EXPECT_EQ(digest.nSize, 70000u);
        EXPECT_EQ(digest.bTooLarge, c.bTooLarge) << c.nMax;
        EXPECT_EQ(digest.nRead, c.bTooLarge ? 0u : 70000u) << c.nMax;
        // strMd5 holds raw bytes, so it goes through toHex before it is compared with the text
        // md5sum prints; an empty digest stays an empty string.
        EXPECT_EQ(CAlgorithmUtil::toHex(digest.strMd5), c.bTooLarge ? "" : Md5Sum(strPath)) << c.nMax;
    }
    // Without a reported size the bound holds for what streams in.
    orv::_stFileDigest digest;
    ASSERT_TRUE(CAlgorithmUtil::GetFileMD5Bounded("/proc/self/maps", 16, digest));
    EXPECT_TRUE(digest.bTooLarge);
    EXPECT_EQ(digest.strMd5, "");
}

// A fixed file that a program of the agent writes by name: each hostile fixture an ordinary
// user could leave is refused, and the file a link leads to never changes.
TEST(PrepareOwnFile, RefusesDirectoriesAndFilesOthersControl)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another owner need root";
    }
    testutil::CTempDir dir;
    const std::string strVictim = dir.Sub("victim");
    ASSERT_TRUE(testutil::WriteFile(strVictim, "precious\n"));
    struct Case {
        std::string strName;
        std::function<void(const std::string& strDir)> fnMake;
        std::string strWhy;  // empty: accepted
    };
    const std::vector<Case> vecCases = {
        {"missing", [](const std::string&) {}, ""},
        {"others_write", [&](const std::string& d) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0777);
             symlink(strVictim.c_str(), (d + "/x.log").c_str());
         }, " is writable by group or others (mode 0777)"},
        {"group_write", [](const std::string& d) { mkdir(d.c_str(), 0700); chmod(d.c_str(), 0770); },
         " is writable by group or others (mode 0770)"},
        {"nobody_dir", [](const std::string& d) { mkdir(d.c_str(), 0755); EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0); },
         " is owned by uid 65534"},
        {"link", [&](const std::string& d) { mkdir(d.c_str(), 0700); symlink(strVictim.c_str(), (d + "/x.log").c_str()); },
         "/x.log is a symbolic link"},
        {"nobody_file", [](const std::string& d) {
             mkdir(d.c_str(), 0700);
             testutil::WriteFile(d + "/x.log", "theirs");
             EXPECT_EQ(chown((d + "/x.log").c_str(), 65534, 65534), 0);
         }, "/x.log is owned by uid 65534"},
        {"fifo", [](const std::string& d) { mkdir(d.c_str(), 0700); mkfifo((d + "/x.log").c_str(), 0600); },
         "/x.log is a FIFO, not a regular file"},
        {"stale_own_file", [](const std::string& d) { mkdir(d.c_str(), 0700); testutil::WriteFile(d + "/x.log", "old"); },
         ""},
    };
    for (const Case& c : vecCases) {
        const std::string strDir = dir.Sub(c.strName);
        c.fnMake(strDir);
        std::string strWhy;
        const bool bOk = CFileUtil::PrepareOwnFile(strDir + "/x.log", strWhy);
        EXPECT_EQ(bOk, c.strWhy.empty()) << c.strName << ": " << strWhy;
        if (c.strWhy.empty()) {
            struct stat st;
            ASSERT_EQ(stat(strDir.c_str(), &st), 0);
            if (c.strName == "missing") {
                EXPECT_EQ(st.st_mode & 07777, 0700u);
            }
            EXPECT_EQ(testutil::ReadFile(strDir + "/x.log"), "") << c.strName;
        } else {
            EXPECT_NE(strWhy.find(strDir), std::string::npos) << c.strName << ": " << strWhy;
            EXPECT_NE(strWhy.find(c.strWhy), std::string::npos) << c.strName << ": " << strWhy;
        }
        EXPECT_EQ(testutil::ReadFile(strVictim), "precious\n") << c.strName;
    }
}

TEST(FileUtil, WriteNewFileReplacesOrAppendsAndSizesFollow)
{
    testutil::CTempDir dir;
    const std::string strPath = dir.Sub("w");
    // The longer text goes first on purpose: overwriting it without truncation would leave "abcger
    // text" instead of "abc".
    ASSERT_TRUE(CFileUtil::WriteNewFile(strPath, "longer text", false));
    ASSERT_TRUE(CFileUtil::WriteNewFile(strPath, "abc", false));
    EXPECT_EQ(testutil::ReadFile(strPath), "abc");
    // The explicit length keeps the NUL inside the string; without it the literal would end after
    // "d". Three bytes appended to "abc" give the size of 6 checked below.
    ASSERT_TRUE(CFileUtil::WriteNewFile(strPath, std::string("d\0e", 3), true));
    EXPECT_EQ(testutil::ReadFile(strPath), std::string("abcd\0e", 6));
    EXPECT_EQ(CFileUtil::GetFileSize(strPath), 6u);
    EXPECT_TRUE(CFileUtil::IsFile(strPath));
    EXPECT_FALSE(CFileUtil::IsFile(dir.Path()));
    // A missing file and an empty one both report 0, so the size alone does not tell whether a
    // file exists.
    EXPECT_EQ(CFileUtil::GetFileSize(dir.Sub("missing")), 0u);
    EXPECT_FALSE(CFileUtil::WriteNewFile(dir.Sub("no/such/dir"), "x", false));

    EXPECT_TRUE(CFileUtil::RemoveFile(strPath));
    EXPECT_FALSE(testutil::Exists(strPath));
    // Removing a file that is already gone counts as a failure, unlike RemoveDir, which accepts a
    // missing path.
    EXPECT_FALSE(CFileUtil::RemoveFile(strPath));
}

// ---- strings ----

TEST(StringUtil, CaseFlagMeansIgnoreCase)
{
    struct Case {
        std::string a, b;
        bool bIgnore;
        bool bEqual, bStarts;
    };
    // An empty prefix matches any text, while a prefix longer than the text does not match. In the
    // last pair the second bytes, 0x80 and 0xa0, differ by 0x20 just as ASCII upper and lower case
    // do; they must stay different, since folding is for ASCII letters and not for bytes of UTF-8
    // sequences.
    const std::vector<Case> vecCases = {
        {"dir", "dir", false, true, true},     {"Dir", "dir", false, false, false},
        {"Dir", "dir", true, true, true},      {"content", "cont", false, false, true},
        {"Content", "cont", false, false, false}, {"Content", "cONT", true, false, true},
        {"ab", "abc", true, false, false},     {"", "", false, true, true},
        {"x", "", false, false, true},         {"\xc4\x80", "\xc4\xa0", true, false, false},
    };
    for (const Case& c : vecCases) {
        EXPECT_EQ(CStringUtil::stringEqual(c.a, c.b, c.bIgnore), c.bEqual) << c.a << " / " << c.b;
        EXPECT_EQ(CStringUtil::stringStartWith(c.a, c.b, c.bIgnore), c.bStarts) << c.a << " / " << c.b;
    }
}

TEST(StringUtil, StringToIntTakesTheWholeTextWithinRange)
{
    struct Case {
        std::string strText;
        int nBase;
        bool bOk;
        int nValue;
    };
    // The accepted form is narrower than that of strtol, which would skip the leading blank in "
    // 12", stop quietly at the "a" of "12a" and take the prefix of "0x10" in base 16. The values
    // one past either end of int fail instead of being clamped, and the result is then 0.
    const std::vector<Case> vecCases = {
        {"12", 10, true, 12},
        {"-12", 10, true, -12},
        {"+7", 10, true, 7},
        {"0", 10, true, 0},
        {"2147483647", 10, true, INT_MAX},
        {"-2147483648", 10, true, INT_MIN},
        {"2147483648", 10, false, 0},
        {"-2147483649", 10, false, 0},
        {"99999999999999999999999", 10, false, 0},
        {"ff", 16, true, 255},
        {"FF", 16, true, 255},
        {"0x10", 16, false, 0},
        {"12", 2, false, 0},
        {"", 10, false, 0},
        {"-", 10, false, 0},
        {" 12", 10, false, 0},
        {"12 ", 10, false, 0},
        {"12a", 10, false, 0},
        {"1", 1, false, 0},
    };
    for (const Case& c : vecCases) {
        // The flag starts as the opposite of the expected value, so a call that never writes it
        // fails the check below.
        bool bOk = !c.bOk;
        EXPECT_EQ(CStringUtil::StringToInt(c.strText, &bOk, c.nBase), c.nValue) << "'" << c.strText << "'";
        EXPECT_EQ(bOk, c.bOk) << "'" << c.strText << "'";
    }
    // The flag is optional. Without it a failed conversion, which returns 0, looks the same as the
    // text "0".
    EXPECT_EQ(CStringUtil::StringToInt("42", nullptr, 10), 42);
}

TEST(StringUtil, StringToUIntRefusesSignsAndOverflow)
{
    struct Case {
        std::string strText;
        bool bOk;
        unsigned long long nValue;
    };
    // strtoull would accept "-1" and wrap it to 18446744073709551615, so a sign has to be refused
    // before any such conversion. A plus sign is refused too, although StringToInt takes "+7".
    const std::vector<Case> vecCases = {
        {"10", true, 10},
        {"18446744073709551615", true, ULLONG_MAX},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"", false, 0},
        {"ten", false, 0},
    };
    for (const Case& c : vecCases) {
        bool bOk = !c.bOk;
        EXPECT_EQ(CStringUtil::StringToUInt(c.strText, &bOk, 10), c.nValue) << "'" << c.strText << "'";
        EXPECT_EQ(bOk, c.bOk) << "'" << c.strText << "'";
    }
    EXPECT_EQ(CStringUtil::StringToUInt("x", nullptr, 10), 0u);
}

TEST(StringUtil, IntToStringIndexOfSplitAndPrintf)
{
    bool bOk = false;
    // The magnitude of LLONG_MIN is one more than LLONG_MAX, so negating it as a signed number
    // would overflow; this value catches a conversion that does so.
    EXPECT_EQ(CStringUtil::IntToString(LLONG_MIN, &bOk, 10), "-9223372036854775808");
    EXPECT_TRUE(bOk);
    EXPECT_EQ(CStringUtil::IntToString(255, nullptr, 16), "ff");
    // Negative numbers are written as a sign and a magnitude in any base, not as a two's
    // complement bit pattern.
    EXPECT_EQ(CStringUtil::IntToString(-5, nullptr, 2), "-101");
    EXPECT_EQ(CStringUtil::IntToString(0, nullptr, 10), "0");
    // A base of 1 is refused with an empty string. bOk is still true from the first conversion, so
    // the false below was really written by this call.
    EXPECT_EQ(CStringUtil::IntToString(5, &bOk, 1), "");
    EXPECT_FALSE(bOk);

    EXPECT_EQ(CStringUtil::stringIndexOf("a.b.c", ".c"), 3);
    EXPECT_EQ(CStringUtil::stringIndexOf("a.b.c", "x"), -1);

    using Parts = std::vector<std::string>;
    struct Case {
        std::string strText, strSep;
        bool bSkip;
        Parts vecParts;
    };
    // Empty text gives no parts at all, not one empty part. Otherwise n separators give n + 1
    // parts: ",a,,b," has four commas and five parts, of which bSkip drops the three empty ones.
    // An empty separator never splits.
    const std::vector<Case> vecCases = {
        {"", ",", false, {}},
        {"a", ",", false, {"a"}},
        {"a,b", ",", false, {"a", "b"}},
        {",a,,b,", ",", false, {"", "a", "", "b", ""}},
        {",a,,b,", ",", true, {"a", "b"}},
        {",", ",", true, {}},
        {"a::b:c", "::", false, {"a", "b:c"}},
        {"a,b", "", false, {"a,b"}},
    };
    for (const Case& c : vecCases) {
        EXPECT_EQ(CStringUtil::stringSplit(c.strText, c.strSep, c.bSkip), c.vecParts) << "'" << c.strText << "'";
    }

    std::string strOut;
    // The result is 3019 characters long, so formatting must size its buffer by the output and not
    // rely on a small fixed one.
    const std::string strLong(3000, 'x');
    ASSERT_TRUE(CStringUtil::strprintf(strOut, "%s    size:%llu   md5:%s", strLong.c_str(), 5ULL, "ab"));
    EXPECT_EQ(strOut, strLong + "    size:5   md5:ab");
    // strOut still holds the long text, so an empty result must replace it and must not be taken
    // for a formatting error.
    ASSERT_TRUE(CStringUtil::strprintf(strOut, "%s", ""));
    EXPECT_EQ(strOut, "");
}

// ---- paths ----

TEST(Paths, LexicalAbsoluteFormsAndParts)
{
    char szCwd[PATH_MAX];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    const std::string strCwd = szCwd;
    // A directory right under the root has its last slash at position 0, and the minimum length of
    // 1 keeps that slash: "/home" gives "/", while "/home/u" gives "/home".
    const std::string strCwdParent = strCwd == "/" ? "/" : strCwd.substr(0, std::max<size_t>(1, strCwd.rfind('/')));

    struct Case {
        std::string strPath, strAbsolute, strDir, strName;
    };
    // These paths are resolved as text and need not exist. In "/a/./b//c/../d" the dot and the
    // doubled slash vanish and ".." removes "c", which leaves "/a/b/d"; ".." at the root stays at
    // the root.
    const std::vector<Case> vecCases = {
        {"/etc/hosts", "/etc/hosts", "/etc", "hosts"},
        {"/etc/", "/etc", "/", "etc"},
        {"/", "/", "/", ""},
        {"/..", "/", "/", ""},
        {"/a/./b//c/../d", "/a/b/d", "/a/b", "d"},
        {"/a/b/..", "/a", "/", "a"},
        {"x.txt", strCwd == "/" ? "/x.txt" : strCwd + "/x.txt", strCwd, "x.txt"},
        {"..", strCwdParent, "", ""},
    };
    for (const Case& c : vecCases) {
        EXPECT_EQ(CToolUtil::GetAbsolutePath(c.strPath), c.strAbsolute) << c.strPath;
        const orv::CFileInfo info(c.strPath);
        EXPECT_EQ(info.absoluteFilePath(), c.strAbsolute) << c.strPath;
        // An empty strDir skips the checks of the parts: for ".." they would depend on where the
        // test is started.
        if (!c.strDir.empty()) {
            EXPECT_EQ(info.absolutePath(), c.strDir) << c.strPath;
            EXPECT_EQ(info.GetParentDir(), c.strDir) << c.strPath;
            EXPECT_EQ(info.fileName(), c.strName) << c.strPath;
        }
    }
    EXPECT_EQ(CToolUtil::GetAbsolutePath(""), "");

    // The lexical dirname / basename of the path as given.
    struct Part {
        std::string strPath, strDir, strName;
    };
    // Unlike the absolute forms above, these keep a relative path relative: "name" gives "." and
    // not the working directory. A trailing slash is dropped first, so "/a/b/" splits into "/a"
    // and "b".
    const std::vector<Part> vecParts = {
        {"/usr/local/drovi/top.log", "/usr/local/drovi", "top.log"},
        {"/top.log", "/", "top.log"},
        {"/a/b/", "/a", "b"},
        {"a//b", "a", "b"},
        {"name", ".", "name"},
        {"/", "/", ""},
        {"", ".", ""},
    };
    for (const Part& p : vecParts) {
        EXPECT_EQ(CToolUtil::GetFileDirPath(p.strPath), p.strDir) << p.strPath;
        EXPECT_EQ(CToolUtil::GetPathName(p.strPath), p.strName) << p.strPath;
    }
}

TEST(Paths, ApplicationDirAndTwoLevelsUpGiveTheAgentDir)
{
    char szExe[PATH_MAX];
    // readlink does not add a terminating NUL, so the string below is built from the returned
    // length. One byte of the buffer is left unused.
    const ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    ASSERT_GT(n, 0);
    const std::string strExe(szExe, static_cast<size_t>(n));
    // This has to come before the override below, which replaces the directory of the running
    // program with a configured one.
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), strExe.substr(0, strExe.rfind('/')));

    // The trailing slash must not survive: it would give one more level, and two steps up would
    // then end in "/opt/agent" instead of "/opt".
    CAppDirSetting setting("/opt/agent/bin/");
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), "/opt/agent/bin");
    orv::CDirCom dir(CToolUtil::GetApplicationDirPath());
    EXPECT_TRUE(dir.cdUp());
    EXPECT_TRUE(dir.cdUp());
    EXPECT_EQ(dir.absoluteFilePath("mod1"), "/opt/mod1");
    // Relative names are resolved lexically against the current "/opt", so "../x" becomes "/x". An
    // absolute name, as in the next check, ignores the directory and is merely normalized.
    EXPECT_EQ(dir.absoluteFilePath("../x"), "/x");
    EXPECT_EQ(dir.absoluteFilePath("/etc/./hosts"), "/etc/hosts");
    EXPECT_TRUE(dir.cdUp());
    EXPECT_EQ(dir.absoluteFilePath("mod1"), "/mod1");
    // The previous step went from "/opt" to "/", and at the root there is no further level, which
    // is reported as false.
    EXPECT_FALSE(dir.cdUp());
}

// ---- directories ----

TEST(Dirs, ChildListsAreSortedByteWiseAndFollowLinks)
{
    testutil::CTempDir dir;
    const std::string strRoot = dir.Path();
    for (const char* pszDir : {"b", "B", ".hidden", "a.d"}) {
        ASSERT_TRUE(CDirUtil::MakeDir(strRoot + "/" + pszDir));
    }
    for (const char* pszFile : {"z.txt", "Z.txt", ".h", "a"}) {
        ASSERT_TRUE(testutil::WriteFile(strRoot + "/" + pszFile, "x"));
    }
    // The link targets are relative and resolve against the directory that holds the link, not the
    // working directory of the test.
    ASSERT_EQ(symlink("b", (strRoot + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink("a", (strRoot + "/linkfile").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (strRoot + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((strRoot + "/fifo").c_str(), 0600), 0);

    const std::string p = strRoot + "/";
    // The order follows byte values: '.' is 0x2e, 'B' 0x42 and 'a' 0x61, so upper case comes
    // before lower case whatever the locale. A link is listed by the type of its target, so the
    // dangling link and the FIFO appear in neither list.
    EXPECT_EQ(CDirUtil::GetChildDirPath(strRoot),
              (std::vector<std::string>{p + ".hidden", p + "B", p + "a.d", p + "b", p + "linkdir"}));
    // The root is passed with a trailing slash here, and the results must still contain a single
    // slash before the name.
    EXPECT_EQ(CDirUtil::GetChildFilePath(strRoot + "/"),
              (std::vector<std::string>{p + ".h", p + "Z.txt", p + "a", p + "linkfile", p + "z.txt"}));
    EXPECT_TRUE(CDirUtil::GetChildDirPath(p + "missing").empty());
    EXPECT_TRUE(CDirUtil::GetChildFilePath(p + "a").empty());
    EXPECT_TRUE(CDirUtil::IsDir(p + "linkdir"));
    EXPECT_FALSE(CDirUtil::IsDir(p + "a"));
}

TEST(Dirs, MakeDirPathAndMakeDir)
{
    testutil::CTempDir dir;
    const std::string strDeep = dir.Sub("x/y//z/");
    EXPECT_TRUE(CDirUtil::MakeDirPath(strDeep));
    EXPECT_TRUE(CDirUtil::IsDir(dir.Sub("x/y/z")));
    EXPECT_TRUE(CDirUtil::MakeDirPath(strDeep));  // already there
    // An existing directory counts as success. An existing file of that name, tested below, does
    // not, since no directory would be there for the caller to use.
    EXPECT_TRUE(CDirUtil::MakeDir(dir.Sub("x")));
    EXPECT_FALSE(CDirUtil::MakeDir(dir.Sub("q/r")));  // one level only
    ASSERT_TRUE(testutil::WriteFile(dir.Sub("file"), "x"));
    EXPECT_FALSE(CDirUtil::MakeDir(dir.Sub("file")));
    EXPECT_FALSE(CDirUtil::MakeDirPath(dir.Sub("file/sub")));
}

TEST(Dirs, RemoveDirNeverFollowsLinks)
{
    // The target lives in its own temporary directory, so the links are the one route by which
    // removing the tree could reach it.
    testutil::CTempDir outside;
    ASSERT_TRUE(CDirUtil::MakeDir(outside.Sub("keep")));
    ASSERT_TRUE(testutil::WriteFile(outside.Sub("keep/precious"), "data"));

    testutil::CTempDir dir;
    const std::string strTree = dir.Sub("tree");
    ASSERT_TRUE(CDirUtil::MakeDirPath(strTree + "/a/b/c"));
    ASSERT_TRUE(testutil::WriteFile(strTree + "/a/b/c/f", "x"));
    ASSERT_TRUE(testutil::WriteFile(strTree + "/.hidden", "x"));
    // The links sit at different depths and lead to a directory and to a file. A remover that
    // asked for the type of the target instead of the link would descend into "keep" and delete
    // "precious".
    ASSERT_EQ(symlink(outside.Sub("keep").c_str(), (strTree + "/a/linkdir").c_str()), 0);
    ASSERT_EQ(symlink(outside.Sub("keep/precious").c_str(), (strTree + "/linkfile").c_str()), 0);

    EXPECT_TRUE(CDirUtil::RemoveDir(strTree));
    EXPECT_FALSE(testutil::Exists(strTree));
    EXPECT_EQ(testutil::ReadFile(outside.Sub("keep/precious")), "data");

    // A link given as the path itself: the link goes, the target stays.
    const std::string strLink = dir.Sub("link");
    ASSERT_EQ(symlink(outside.Sub("keep").c_str(), strLink.c_str()), 0);
    EXPECT_TRUE(CDirUtil::RemoveDir(strLink));
    EXPECT_FALSE(testutil::Exists(strLink));
    EXPECT_TRUE(testutil::Exists(outside.Sub("keep/precious")));

    // The wanted end state is "no directory here", so a missing path succeeds. A regular file is
    // refused and left alone, and the empty path is refused as well instead of counting as
    // missing.
    EXPECT_TRUE(CDirUtil::RemoveDir(dir.Sub("missing")));
    ASSERT_TRUE(testutil::WriteFile(dir.Sub("file"), "x"));
    EXPECT_FALSE(CDirUtil::RemoveDir(dir.Sub("file")));
    EXPECT_TRUE(testutil::Exists(dir.Sub("file")));
    EXPECT_FALSE(CDirUtil::RemoveDir(""));
}

namespace {

// Makes the kernel answer openat2 as one without it does: the fallback is the only way in.
bool RefuseOpenat2()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// A removal never empties what is mounted below the directory: a file system mounted there or
// a bind mount of a directory elsewhere stays whole, everything else goes, and the removal
// says it failed. Each row runs in a child with a mount namespace of its own.
TEST(Dirs, RemoveDirStopsAtAMountPointInside)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    struct Case {
        const char* pszName;
        bool bBind;
        bool bNoOpenat2;
    };
    // A bind mount from the same file system is told only by openat2 (an invalid call answers
    // ENOSYS only on a kernel without it).
    const bool bOpenat2 = syscall(SYS_openat2, -1, "", nullptr, 0) == 0 || errno != ENOSYS;
    for (const Case& c : {Case{"tmpfs", false, false}, Case{"bind mount", true, false},
                          Case{"tmpfs without openat2", false, true}}) {
        if (c.bBind && !bOpenat2) {
            continue;
        }
        testutil::CTempDir outside;
        ASSERT_TRUE(testutil::WriteFile(outside.Sub("precious"), "data"));
        testutil::CTempDir dir;
        const std::string strTree = dir.Sub("tree");
        ASSERT_TRUE(CDirUtil::MakeDirPath(strTree + "/a/mnt"));
        ASSERT_TRUE(CDirUtil::MakeDirPath(strTree + "/b"));
        ASSERT_TRUE(testutil::WriteFile(strTree + "/a/f", "x"));
        ASSERT_TRUE(testutil::WriteFile(strTree + "/b/f", "x"));
        const std::string strMount = strTree + "/a/mnt";
        const pid_t nChild = fork();
        ASSERT_GE(nChild, 0);
        if (nChild == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                _exit(10);
            }
            const bool bMounted =
                c.bBind ? mount(outside.Path().c_str(), strMount.c_str(), nullptr, MS_BIND, nullptr) == 0
                        : mount("tmpfs", strMount.c_str(), "tmpfs", 0, nullptr) == 0 &&
                              testutil::WriteFile(strMount + "/precious", "data");
            if (!bMounted || (c.bNoOpenat2 && !RefuseOpenat2())) {
                _exit(10);
            }
            const bool bRemoved = CDirUtil::RemoveDir(strTree);
            const bool bKept = testutil::ReadFile(strMount + "/precious") == "data";
            const bool bRestGone = !testutil::Exists(strTree + "/a/f") && !testutil::Exists(strTree + "/b");
            _exit(bRemoved ? 1 : !bKept ? 2 : !bRestGone ? 3 : 0);
        }
        pid_t nPid = nChild;
        const int nStatus = testutil::WaitChild(nPid, 10000);
        if (testutil::ExitedWith(nStatus, 10)) {
            GTEST_SKIP() << "no mount namespace or seccomp here";
        }
        EXPECT_TRUE(testutil::ExitedWith(nStatus, 0))
            << c.pszName << ": exit 1 removed all, 2 emptied the mount, 3 left the rest; got "
            << (WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1);
        EXPECT_EQ(testutil::ReadFile(outside.Sub("precious")), "data") << c.pszName;
        EXPECT_TRUE(CDirUtil::RemoveDir(strTree)) << c.pszName;  // the mount went with the child
    }
}

// ---- MD5 ----

TEST(Md5, MatchesMd5sumForFilesAndBuffers)
{
    testutil::CTempDir dir;
    struct Case {
        std::string strName;
        size_t nSize;
    };
    // Empty, small, and more than three of the digest's read blocks with a ragged end.
    for (const Case& c : {Case{"empty", 0}, Case{"small", 5}, Case{"big", (3u << 20) + 123}}) {
        const std::string strPath = dir.Sub(c.strName);
        const std::string strBytes = RandomBytes(c.nSize);
        ASSERT_TRUE(testutil::WriteFile(strPath, strBytes));
        const std::string strExpected = Md5Sum(strPath);
        // Guards the comparisons below: if md5sum could not run, the expected text would be empty
        // and would say nothing about the digest.
        ASSERT_EQ(strExpected.size(), 32u);
        const std::string strFile = CAlgorithmUtil::GetFileMD5_s(strPath, 10);
        // The digest is 16 raw bytes; toHex writes two digits per byte, which gives the 32
        // characters compared next.
        EXPECT_EQ(strFile.size(), 16u) << c.strName;
        EXPECT_EQ(CAlgorithmUtil::toHex(strFile), strExpected) << c.strName;
        EXPECT_EQ(CAlgorithmUtil::toHex(CAlgorithmUtil::GetBufferMD5(strBytes)), strExpected) << c.strName;
    }
    // An empty buffer still has a digest, so an empty return value is free to mean "could not be
    // read", as the next test expects.
    EXPECT_EQ(CAlgorithmUtil::toHex(CAlgorithmUtil::GetBufferMD5("")), "d41d8cd98f00b204e9800998ecf8427e");
    // The bytes cover leading zeros in a pair and values above 0x7f, which would turn into long
    // runs of "f" if a signed char were widened. The length is explicit because the first byte is
    // NUL.
    EXPECT_EQ(CAlgorithmUtil::toHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Md5, UnreadableOrMissingFileGivesNoDigest)
{
    testutil::CTempDir dir;
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.Sub("missing"), 10), "");
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.Path(), 10), "");
    // Opens fine but every read fails, for root too.
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s("/proc/self/mem", 10), "");
    // Root may read a file whatever its permission bits say, so this case has a meaning for
    // ordinary users alone.
    if (geteuid() != 0) {
        ASSERT_TRUE(testutil::WriteFile(dir.Sub("locked"), "secret", 0000));
        EXPECT_EQ(CAlgorithmUtil::GetFileMD5_s(dir.Sub("locked"), 10), "");
    }
}

// ---- log ----

TEST(Log, WritesOneLineEachToTheConfiguredFileAndTheObserver)
{
    testutil::CTempDir dir;
    const std::string strOld = hostagent::Settings().strLogFile;
    hostagent::Settings().strLogFile = dir.Sub("host.log");
    // The new path takes effect on reopening, so the lines below would go elsewhere if this step
    // came later.
    ASSERT_TRUE(hostagent::ReopenLog());
    {
        hostagent::test::CLogCapture capture;
        orv::CLogMessage::GetInstance()->log(4, "CheckMsgDeal", 57, "T_MSG_CHECK_RSP : %s", "exist");
        // Here the text comes first and the level second, the reverse of log(). The observer
        // receives the real line break, while the file gets the two characters backslash and n, so
        // that one call stays one line.
        orv::CLogMessage::GetInstance()->WriteLogMessage("two\nlines", 2);

        const auto vecLines = capture.Lines();
        ASSERT_EQ(vecLines.size(), 2u);
        EXPECT_EQ(vecLines[0].nLevel, 4);
        EXPECT_EQ(vecLines[0].strText, "T_MSG_CHECK_RSP : exist");
        EXPECT_TRUE(capture.Contains(2, "two\nlines"));
        EXPECT_FALSE(capture.Contains(4, "two\nlines"));
        // Contains compares the whole text: a line of level 4 starts with this text, yet a part of
        // it does not count.
        EXPECT_FALSE(capture.Contains(4, "T_MSG_CHECK_RSP"));
    }

    // Several threads at once: every call is one whole line.
    const int nThreads = 8, nPerThread = 200;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < nThreads; ++t) {
        vecThreads.emplace_back([t] {
            for (int i = 0; i < nPerThread; ++i) {
                // The long run of "p" ends the line, so a line that was cut short or mixed with
                // another thread's fails the check of its last 300 characters. The temporary
                // string lives until the call has returned, which keeps its c_str() valid.
                orv::CLogMessage::GetInstance()->log(3, "Modules", t, "thread %d line %d %s", t, i,
                                                     std::string(300, 'p').c_str());
            }
        });
    }
    // The joins must come before the log is switched back, or late lines would go to the old file
    // and the count would fall short.
    for (auto& th : vecThreads) th.join();

    // Lines below the failure level may still be gathered; reopening writes them out.
    hostagent::Settings().strLogFile = strOld;
    hostagent::ReopenLog();
    const std::string strLog = testutil::ReadFile(dir.Sub("host.log"));

    std::vector<std::string> vecLines = CStringUtil::stringSplit(strLog, "\n", true);
    // Two lines from the first part plus 8 * 200 from the threads make 1602. Skipping empty parts
    // drops the one after the final line break.
    ASSERT_EQ(vecLines.size(), 2u + nThreads * nPerThread);
    EXPECT_NE(vecLines[0].find(" [4] CheckMsgDeal:57 T_MSG_CHECK_RSP : exist"), std::string::npos) << vecLines[0];
    EXPECT_NE(vecLines[1].find(" [2] two\\nlines"), std::string::npos) << vecLines[1];
    // The first two lines were written before the threads started, so their places are fixed. The
    // order among the threads is not, so the form of these lines is checked and not their
    // sequence.
    for (size_t i = 2; i < vecLines.size(); ++i) {
        ASSERT_NE(vecLines[i].find(" [3] Modules:"), std::string::npos) << vecLines[i];
        ASSERT_EQ(vecLines[i].substr(vecLines[i].size() - 300), std::string(300, 'p'));
    }
}

// A process forked while another thread logs gets the log's lock in whatever state that
// thread left it, and no writer thread: each child must still write its own line, and
// none of the lines the parent had gathered may be written twice.
TEST(Log, AForkedChildLogsWhileAnotherThreadLogsAndRepeatsNoLine)
{
    testutil::CTempDir dir;
    const std::string strOld = hostagent::Settings().strLogFile;
    hostagent::Settings().strLogFile = dir.Sub("host.log");
    ASSERT_TRUE(hostagent::ReopenLog());
    // The other thread logs in bursts, and each fork lands in the middle of one.
    std::atomic<bool> bStop{false};
    std::atomic<int> nParentLines{0};
    std::atomic<int> nAllowed{0};
    std::thread busy([&] {
        while (!bStop) {
            if (nParentLines < nAllowed) {
                orv::CLogMessage::GetInstance()->log(4, "Busy", 1, "parent line %d", nParentLines.load());
                ++nParentLines;
            } else {
                std::this_thread::yield();
            }
        }
    });
    const int nChildren = 200, nBurst = 500;
    int nHung = 0;
    for (int i = 0; i < nChildren && nHung == 0; ++i) {
        nAllowed += nBurst;
        while (nParentLines < nAllowed - nBurst / 2) {
            std::this_thread::yield();
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            orv::CLogMessage::GetInstance()->log(4, "Child", 1, "child line %d.", i);
            _exit(0);
        }
        nHung += testutil::ExitedWith(testutil::WaitChild(pid, 10000), 0) ? 0 : 1;
    }
    bStop = true;
    busy.join();
    hostagent::Settings().strLogFile = strOld;
    hostagent::ReopenLog();
    ASSERT_EQ(nHung, 0) << "a child hung on the log";

    const std::string strLog = testutil::ReadFile(dir.Sub("host.log"));
    for (int i = 0; i < nChildren; ++i) {
        ASSERT_EQ(testutil::Occurrences(strLog, "child line " + std::to_string(i) + "."), 1) << i;
    }
    EXPECT_EQ(testutil::Occurrences(strLog, "parent line "), nParentLines.load());
}

TEST(Log, UnopenableFileFallsBackToStandardError)
{
    testutil::CTempDir dir;
    const std::string strOld = hostagent::Settings().strLogFile;
    hostagent::Settings().strLogFile = dir.Sub("no/such/dir/host.log");
    // The log does not create missing parent directories, so the reopen fails. The call still
    // leaves a usable log: the message below reaches the observer.
    EXPECT_FALSE(hostagent::ReopenLog());
    hostagent::test::CLogCapture capture;
    orv::CLogMessage::GetInstance()->WriteLogMessage("still logged", 4);
    EXPECT_TRUE(capture.Contains(4, "still logged"));
    hostagent::Settings().strLogFile = strOld;
    EXPECT_TRUE(hostagent::ReopenLog());
}

// ---- pauses and clock ----

TEST(TestSupport, SleepRecorderRecordsPausesInMilliseconds)
{
    const auto tStart = std::chrono::steady_clock::now();
    {
        hostagent::test::CSleepRecorder recorder;
        CToolUtil::sleep(60);
        CToolUtil::msleep(300);
        CToolUtil::sleep(0);
        // Both calls are recorded in one unit: sleep(60) becomes 60000 and msleep(300) stays 300.
        // A pause of 0 is recorded too, so the number of entries equals the number of calls.
        EXPECT_EQ(recorder.Pauses(), (std::vector<unsigned int>{60000, 300, 0}));
        recorder.Clear();
        CToolUtil::sleep(2);
        EXPECT_EQ(recorder.Pauses(), (std::vector<unsigned int>{2000}));
    }
    // Had any of those really paused, this would be over a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(30));

    // Without a recorder the pause is real.
    const auto tReal = std::chrono::steady_clock::now();
    CToolUtil::msleep(20);
    // There is no upper bound here because a busy machine may wake the thread much later than
    // asked.
    EXPECT_GE(std::chrono::steady_clock::now() - tReal, std::chrono::milliseconds(20));
}

TEST(TestSupport, ClockOverrideReplacesAndCountsReadings)
{
    bool bCreated = false;
    orv::CGetTickClock* pClock = CSingleton<orv::CGetTickClock>::GetInstance();
    if (pClock == nullptr) {
        pClock = CSingleton<orv::CGetTickClock>::NewInstance();
        bCreated = true;
    }
    const int64_t nBefore = pClock->GetClock();
    {
        int64_t nNow = 1000;
        hostagent::test::CClockOverride clock([&nNow] { return nNow += 360000; });
        EXPECT_EQ(pClock->GetClock(), 361000);
        EXPECT_EQ(pClock->GetClock(), 721000);
        EXPECT_EQ(clock.Reads(), 2);
    }
    const int64_t nAfter = pClock->GetClock();
    EXPECT_GE(nAfter, nBefore);
    EXPECT_LT(nAfter - nBefore, 60000);  // back on the monotonic clock, not the override's
    if (bCreated) {
        CSingleton<orv::CGetTickClock>::RemoveInstance();
    }
}

// ---- message transmit service ----

namespace {

// A protocol handler that runs a test's function on each delivery.
class CFnHandler : public IProtocolHandler {
public:
    explicit CFnHandler(std::function<void(const std::string&)> fn) : m_fn(std::move(fn)) {}
    void handler(const std::string& msg) override { m_fn(msg); }

private:
    std::function<void(const std::string&)> m_fn;
};

// Lets one thread hold another at a point until released.
class CGate {
public:
    // Called by the thread to be held. It announces its arrival and then waits; the wait gives up
    // the mutex, without which WaitEntered and Open could never take it.
    void Enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bEntered = true;
        m_cv.notify_all();
        // The condition guards against spurious wake-ups and lets the thread pass straight through
        // if Open came first.
        m_cv.wait(lock, [this] { return m_bOpen; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The flag keeps the arrival, so it does not matter whether this call or Enter comes
        // first.
        m_cv.wait(lock, [this] { return m_bEntered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Both flags are guarded by m_mutex and never go back to false, so a gate serves for one hold;
    // once opened it stops nobody.
    bool m_bEntered = false;
    bool m_bOpen = false;
};

// The scheduler state of a thread of this process ('R', 'S', ...), or 0 when it is gone.
char ThreadState(pid_t nTid)
{
    const std::string strStat = testutil::ReadFile("/proc/self/task/" + std::to_string(nTid) + "/stat");
    // The thread name stands in parentheses and may itself hold spaces or a ')', so the search is
    // for the last one. The state follows after one blank: in "12 (a) b) S 1" it is the 'S'.
    const size_t nClose = strStat.rfind(')');
    return nClose == std::string::npos || nClose + 2 >= strStat.size() ? 0 : strStat[nClose + 2];
}

// Runs `fn` on another thread while `gate` holds a call in flight, and tells whether `fn`
// returned only after that call had ended. The call is released once `fn` has returned, too
// early, or once its thread sleeps, as it does waiting for the call: nothing else here puts
// it to sleep, so a `fn` that does not wait returns first however slowly its thread runs.
bool WaitsForTheCallInFlight(CGate& gate, std::atomic<bool>& bCallEnded, const std::function<void()>& fn)
{
    // The function may not start before the call is in flight, or it would find nothing to wait
    // for and return early for the wrong reason.
    gate.WaitEntered();
    std::atomic<bool> bEndedFirst{false};
    std::atomic<bool> bReturned{false};
    std::atomic<pid_t> nTid{0};
    std::thread waiter([&] {
        // The directories under /proc/self/task are named by the kernel's thread id, which
        // std::thread::id does not provide.
        nTid = static_cast<pid_t>(syscall(SYS_gettid));
        fn();
        // This must be read right after fn() and before bReturned is set: setting bReturned lets
        // the other thread open the gate, after which the call could end and a function that did
        // not wait would seem to have waited.
        bEndedFirst = bCallEnded.load();
        bReturned = true;
    });
    // While nTid is 0 the thread has not started running and has no state to ask for. A timeout is
    // recorded without leaving the function, because the gate still has to be opened and the
    // thread joined.
    EXPECT_TRUE(testutil::WaitUntil([&] { return bReturned || (nTid != 0 && ThreadState(nTid) == 'S'); }));
    // Opening comes before the join: the waiter may be blocked until the held call ends, and that
    // call ends after the gate opens, so the reverse order would deadlock.
    gate.Open();
    waiter.join();
    return bEndedFirst;
}

}  // namespace

TEST(MsgTransmit, DeliversByTypeAndRemoveHandlerWaitsForADeliveryInFlight)
{
    CGate gate;
    std::atomic<bool> bCallEnded{false};
    std::vector<std::string> vecSeen;
    CFnHandler handler([&](const std::string& msg) {
        vecSeen.push_back(msg);
        if (msg == "hold") {
            gate.Enter();
            // Set after the gate lets go but still inside the handler, so a true value means the
            // delivery was at its very end.
            bCallEnded = true;
        }
    });
    IMsgTransmit* pTransmit = GetMsgTransmitInstance();
    ASSERT_TRUE(pTransmit->AddHandler("T_TEST_A", &handler));
    EXPECT_TRUE(hostagent::DeliverMessage("T_TEST_A", "one"));
    EXPECT_FALSE(hostagent::DeliverMessage("T_TEST_B", "other type"));
    // Read before the delivery thread exists, so the vector needs no lock although that thread
    // appends to it later.
    EXPECT_EQ(vecSeen, (std::vector<std::string>{"one"}));

    std::thread delivery([] { hostagent::DeliverMessage("T_TEST_A", "hold"); });
    EXPECT_TRUE(WaitsForTheCallInFlight(gate, bCallEnded, [&] {
        // After this returns no delivery may still be using the handler, which is what lets its
        // owner destroy it next.
        EXPECT_TRUE(pTransmit->RemoveHandler("T_TEST_A", &handler));
    }));
    delivery.join();
    EXPECT_FALSE(hostagent::DeliverMessage("T_TEST_A", "after removal"));
    EXPECT_FALSE(pTransmit->RemoveHandler("T_TEST_A", &handler));

    // A handler that removes itself during its own delivery is not kept waiting for itself.
    bool bRemoved = false;
    CFnHandler* pSelf = nullptr;
    // The lambda holds pSelf by reference and so sees the address assigned after construction. If
    // RemoveHandler waited here for deliveries to end, it would wait for the one it is called from
    // and never return.
    CFnHandler self([&](const std::string&) { bRemoved = pTransmit->RemoveHandler("T_TEST_C", pSelf); });
    pSelf = &self;
    ASSERT_TRUE(pTransmit->AddHandler("T_TEST_C", &self));
    EXPECT_TRUE(hostagent::DeliverMessage("T_TEST_C", "x"));
    EXPECT_TRUE(bRemoved);
    EXPECT_FALSE(hostagent::DeliverMessage("T_TEST_C", "x"));
}

// The module is built without exceptions; what its handler lets out (memory or a thread that
// cannot be had) is logged at the host's edge, and ends that delivery only: the handler is
// still taken for the next one, and no delivery is left counted as in flight.
TEST(MsgTransmit, WhatAHandlerLetsOutIsLoggedAndEndsItsDeliveryAlone)
{
    std::vector<std::string> vecSeen;
    CFnHandler handler([&](const std::string& msg) {
        if (msg == "no memory") {
            throw std::bad_alloc();
        }
        if (msg == "no thread") {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        vecSeen.push_back(msg);
    });
    IMsgTransmit* pTransmit = GetMsgTransmitInstance();
    ASSERT_TRUE(pTransmit->AddHandler("T_TEST_D", &handler));
    hostagent::test::CLogCapture log;
    std::thread delivery([] {
        EXPECT_TRUE(hostagent::DeliverMessage("T_TEST_D", "no memory"));
        EXPECT_TRUE(hostagent::DeliverMessage("T_TEST_D", "no thread"));
    });
    delivery.join();
    EXPECT_TRUE(log.Contains(2, "delivery of T_TEST_D failed: out of memory"));
    EXPECT_TRUE(log.Contains(2, "delivery of T_TEST_D failed: Resource temporarily unavailable"));
    EXPECT_TRUE(hostagent::DeliverMessage("T_TEST_D", "after"));
    EXPECT_EQ(vecSeen, (std::vector<std::string>{"after"}));
    // Were the failed deliveries still counted, this would wait for them for good.
    EXPECT_TRUE(pTransmit->RemoveHandler("T_TEST_D", &handler));
}

TEST(MsgTransmit, MessagesFromTheTimerThreadReachTheSinkWhole)
{
    struct CSender final : orv::CTimerEvent {
        std::atomic<bool> bSent{false};
        std::thread::id sender;
        void timeEvent(unsigned long) override
        {
            // Stored before bSent is set. The test reads it after seeing bSent true, and that
            // atomic pair makes the plain field visible across the threads.
            sender = std::this_thread::get_id();
            GetMsgTransmitInstance()->SendObjMsg("T_MSG_PULL_CONF", "{}", "obj", "trace", 2, 0);
            bSent = true;
        }
    };
    // In place before the timer starts so that the first message is not missed, and declared
    // before the sender so that it is destroyed after it.
    hostagent::test::CMessageCapture capture;
    CSender sender;
    sender.startTimer(1, 1);
    ASSERT_TRUE(testutil::WaitUntil([&] { return sender.bSent.load(); }, 10000));
    // Shows that the message really crossed threads; a timer that fired on the test's own thread
    // would leave the hand-over untested.
    EXPECT_NE(sender.sender, std::this_thread::get_id());
    const std::vector<hostagent::_stOutMsg> vecMsgs = capture.Messages();
    ASSERT_EQ(vecMsgs.size(), 1u);
    EXPECT_EQ(vecMsgs[0].strType, "T_MSG_PULL_CONF");
    EXPECT_EQ(vecMsgs[0].strBody, "{}");
    EXPECT_TRUE(vecMsgs[0].bHasObject);
    EXPECT_EQ(vecMsgs[0].strObject, "obj");
    EXPECT_EQ(vecMsgs[0].strTraceId, "trace");
    EXPECT_EQ(vecMsgs[0].nPriority, 2);
    EXPECT_EQ(vecMsgs[0].nFlags, 0);
}

TEST(MsgTransmit, ReplacingTheSinkWaitsForASendInFlight)
{
    // Without the wait, a capture object destroyed on one thread would still be written to
    // by a message another thread (the timer's) is sending.
    CGate gate;
    std::atomic<bool> bCallEnded{false};
    // The sink refers to gate and bCallEnded on this stack, so it has to be replaced before the
    // test returns.
    hostagent::SetOutgoingSink([&](const hostagent::_stOutMsg&) {
        gate.Enter();
        bCallEnded = true;
    });
    std::thread sender([] { GetMsgTransmitInstance()->SendMsg("T_MSG_PULL_CONF", "{}", "", 2, 0); });
    // Taking the sink away with nullptr must block while the sender is inside it. Once it returns,
    // what the old sink refers to may be destroyed.
    EXPECT_TRUE(WaitsForTheCallInFlight(gate, bCallEnded, [] { hostagent::SetOutgoingSink(nullptr); }));
    sender.join();
    // With no sink set there is nowhere to send to, and SendMsg reports that as false.
    EXPECT_FALSE(GetMsgTransmitInstance()->SendMsg("T_MSG_PULL_CONF", "{}", "", 2, 0));
}
