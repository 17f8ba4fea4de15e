// The host's zip archives: what the folder zip takes in and leaves out, its size cap, and
// unpacking archives built by Python's zipfile, hostile ones included. Archives written
// here are checked with Info-ZIP's unzip and Python's zipfile, never by our own reader alone.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/orv/ZipUtil.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using orv::CZipUtil;
using testutil::CTempDir;
using testutil::Exists;
using testutil::ReadFile;
using testutil::Shell;
using testutil::ShellOutput;
using testutil::WriteFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Runs a Python program (written to a file, so no quoting games); its exit status.
int RunPython(const CTempDir& tmp, const std::string& strCode)
{
    // A fixed name in the test's own directory, so each call overwrites the script of the one
    // before. The path goes between single quotes on the command line and so must not hold one
    // itself.
    const std::string strScript = tmp.Sub("script.py");
    WriteFile(strScript, strCode);
    return Shell("python3 '" + strScript + "'");
}

// "name mode-in-octal [link target]" for every entry, as Python's zipfile reads them.
std::vector<std::string> ListWithPython(const CTempDir& tmp, const std::string& strZip)
{
    const std::string strScript = tmp.Sub("list.py");
    // The upper 16 bits of external_attr hold the Unix mode, file type included, and a link's
    // target is stored as the entry's data. testzip() reads every entry against its checksum; if
    // one is bad the assert ends the script before it prints a line, and a comparison with
    // expected entries fails.
    WriteFile(strScript,
              "import sys, zipfile, stat\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "assert z.testzip() is None\n"
              "for i in z.infolist():\n"
              "    m = i.external_attr >> 16\n"
              "    extra = ' -> ' + z.read(i).decode() if stat.S_ISLNK(m) else ''\n"
              "    print('%s %o%s' % (i.filename, m, extra))\n");
    std::vector<std::string> vecLines;
    std::string strOut = ShellOutput("python3 '" + strScript + "' '" + strZip + "'");
    size_t nStart = 0;
    // Splits the output at newlines without an empty last element: for "a 1\nb 2\n" nStart goes 0,
    // 4, 8, and 8 is the size, which ends the loop. A last line with no newline is kept too, as
    // substr cuts the oversized length at the end of the string.
    while (nStart < strOut.size()) {
        const size_t nEnd = strOut.find('\n', nStart);
        vecLines.push_back(strOut.substr(nStart, nEnd - nStart));
        nStart = nEnd == std::string::npos ? strOut.size() : nEnd + 1;
    }
    return vecLines;
}

// Has Info-ZIP unpack the entries in memory and compare checksums. It exits nonzero for mere
// warnings as well, so true also means that it had nothing to warn about.
bool UnzipTestPasses(const std::string& strZip)
{
    return Shell("unzip -t -q '" + strZip + "' >/dev/null 2>&1") == 0;
}

// The paths printed are relative to strDir, so trees in two places can be compared as strings, and
// sort removes the directory order, which the file system chooses. Only names are compared, not
// contents or modes.
std::string Listing(const std::string& strDir)
{
    return ShellOutput("cd '" + strDir + "' && find . | sort");
}

// Gives the whole st_mode, type bits included, so a regular file of mode 0755 yields 0100755.
// lstat describes a link itself rather than its target, and 0 stands for a path that cannot be
// read, which matches no real file type.
mode_t ModeOf(const std::string& strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Binding is what creates the socket file, and the file stays on disk after the descriptor is
// closed. The path has to fit into sun_path, which is far shorter than the longest path a file may
// have.
bool MakeSocket(const std::string& strPath)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, strPath.c_str(), sizeof(addr.sun_path) - 1);
    const bool bOk = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return bOk;
}

// A folder with everything a walk can meet.
class CDirzipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name of this directory matters: it becomes the top entry of the archive, "data/",
        // and the expected lists spell it out.
        m_strDir = m_tmp.Sub("data");
        ASSERT_EQ(0, Shell("mkdir -p '" + m_strDir + "/sub/deep' '" + m_strDir + "/empty'"));
        ASSERT_TRUE(WriteFile(m_strDir + "/run.sh", "#!/bin/sh\necho hi\n", 0755));
        ASSERT_TRUE(WriteFile(m_strDir + "/secret", "s3cret", 0600));
        ASSERT_TRUE(WriteFile(m_strDir + "/sub/deep/text.txt", std::string(200000, 'x') + "end"));
        // Random bytes hardly compress, while the 200000 equal characters above shrink to very
        // little, so the archive holds both extremes.
        ASSERT_EQ(0, Shell("head -c 70000 /dev/urandom > '" + m_strDir + "/sub/random.bin'"));
        ASSERT_EQ(0, symlink("run.sh", (m_strDir + "/link").c_str()));
        ASSERT_EQ(0, symlink("nowhere", (m_strDir + "/dangling").c_str()));
        // These links punish a walk that follows them: "loop" points at itself, "sub/up" leads
        // back into the folder being walked, and "root" opens the whole file system. "dangling"
        // has no target, so it can only be kept by storing the link itself.
        ASSERT_EQ(0, symlink("loop", (m_strDir + "/loop").c_str()));
        ASSERT_EQ(0, symlink("..", (m_strDir + "/sub/up").c_str()));
        ASSERT_EQ(0, symlink("/", (m_strDir + "/root").c_str()));
        // Opening a fifo for reading blocks until somebody opens it for writing, so a walk that
        // treated it as a file would hang here.
        ASSERT_EQ(0, mkfifo((m_strDir + "/fifo").c_str(), 0644));
        ASSERT_TRUE(MakeSocket(m_strDir + "/sock"));
    }

    CTempDir m_tmp;
    std::string m_strDir;
};

TEST_F(CDirzipTest, KeepsTreeModesAndLinksAndLeavesOutSpecialFiles)
{
    const std::string strZip = m_tmp.Sub("out.zip");
    // Starts at a value no archive can have, so the comparison below fails if the call leaves it
    // unset.
    long long nSize = -1;
    ASSERT_TRUE(CZipUtil::DirzipFile(m_strDir, strZip, -1, &nSize));
    struct stat st;
    ASSERT_EQ(0, stat(strZip.c_str(), &st));
    EXPECT_EQ(st.st_size, nSize);
    EXPECT_TRUE(UnzipTestPasses(strZip));

    // Directories end in a slash, and links are stored as links with their target. The fifo and
    // the socket are missing from the list on purpose, and the matcher rejects additional entries
    // as well as absent ones; only the order is free. The modes of random.bin and of the
    // directories come from the shell and mkdir under a umask of 022.
    const std::vector<std::string> vecExpected = {
        "data/ 40755",
        "data/dangling 120777 -> nowhere",
        "data/link 120777 -> run.sh",
        "data/loop 120777 -> loop",
        "data/root 120777 -> /",
        "data/run.sh 100755",
        "data/secret 100600",
        "data/empty/ 40755",
        "data/sub/ 40755",
        "data/sub/random.bin 100644",
        "data/sub/up 120777 -> ..",
        "data/sub/deep/ 40755",
        "data/sub/deep/text.txt 100644",
    };
    EXPECT_THAT(ListWithPython(m_tmp, strZip), UnorderedElementsAreArray(vecExpected));

    // Info-ZIP restores it to the very same tree, contents and modes included.
    const std::string strOut = m_tmp.Sub("unzipped");
    ASSERT_EQ(0, Shell("unzip -q '" + strZip + "' -d '" + strOut + "'"));
    EXPECT_EQ(0, Shell("cmp '" + m_strDir + "/sub/random.bin' '" + strOut + "/data/sub/random.bin'"));
    EXPECT_EQ(ReadFile(m_strDir + "/sub/deep/text.txt"), ReadFile(strOut + "/data/sub/deep/text.txt"));
    EXPECT_EQ(0100755u, ModeOf(strOut + "/data/run.sh"));
    EXPECT_EQ(0100600u, ModeOf(strOut + "/data/secret"));
}

TEST_F(CDirzipTest, NeverTakesInTheArchiveItWrites)
{
    // The archive goes into the folder being zipped, where an older one of that name lies.
    const std::string strZip = m_strDir + "/self.zip";
    ASSERT_TRUE(WriteFile(strZip, "older archive"));
    ASSERT_TRUE(CZipUtil::DirzipFile(m_strDir, strZip, -1, nullptr));
    EXPECT_TRUE(UnzipTestPasses(strZip));
    for (const std::string& strLine : ListWithPython(m_tmp, strZip)) {
        EXPECT_THAT(strLine, ::testing::Not(HasSubstr("self.zip")));
        EXPECT_THAT(strLine, ::testing::Not(HasSubstr(".tvx-")));
    }
    // Nothing else was left beside it.
    EXPECT_EQ("", ShellOutput("ls -A '" + m_strDir + "' | grep tvx"));
}

TEST_F(CDirzipTest, StopsAtTheLimitToTheByte)
{
    const std::string strZip = m_tmp.Sub("out.zip");
    // An uncapped run measures the exact size first. The tests at nFull and nFull - 1 rest on the
    // same unchanged folder giving an archive of the same size each time.
    long long nFull = 0;
    ASSERT_TRUE(CZipUtil::DirzipFile(m_strDir, strZip, -1, &nFull));
    // Removed so that a file found at this path later can only come from the run being tested.
    ASSERT_EQ(0, unlink(strZip.c_str()));

    long long nReached = 0;
    // The limit is inclusive: an archive of exactly nFull bytes is allowed.
    EXPECT_TRUE(CZipUtil::DirzipFile(m_strDir, strZip, nFull, &nReached));
    EXPECT_EQ(nFull, nReached);
    EXPECT_TRUE(UnzipTestPasses(strZip));
    ASSERT_EQ(0, unlink(strZip.c_str()));

    EXPECT_FALSE(CZipUtil::DirzipFile(m_strDir, strZip, nFull - 1, &nReached));
    // On failure the size reported lies above the limit, which tells a caller that the cap was hit
    // and not some other error. Here it must be at least nFull, since the limit is nFull - 1.
    EXPECT_GT(nReached, nFull - 1);
    EXPECT_FALSE(Exists(strZip));
    EXPECT_EQ("", ShellOutput("ls -A '" + m_tmp.Path() + "' | grep tvx"));
}

// The cap holds on the disk itself: with the process unable to grow a file past the
// limit, a zip that wrote even one byte more would fail on the write, not on the cap.
TEST(DirzipLimitTest, NeverWritesPastTheLimit)
{
    CTempDir tmp;
    // Three million random bytes stay about that size when compressed, so the cap of one million
    // is met in the middle of the file's data.
    ASSERT_EQ(0, Shell("mkdir '" + tmp.Sub("big") + "' && head -c 3000000 /dev/urandom > '" + tmp.Sub("big/r.bin") + "'"));
    const long long nLimit = 1000000;
    // The file size limit applies to a whole process, and an unprivileged one cannot raise its
    // hard limit again, so it is set in a child and the other tests keep theirs.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process at the first write past the limit. Ignored, it
        // lets the write fail with EFBIG, which the zip code can report.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {static_cast<rlim_t>(nLimit), static_cast<rlim_t>(nLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
        long long nReached = 0;
        const bool bOk = CZipUtil::DirzipFile(tmp.Sub("big"), tmp.Sub("big.zip"), nLimit, &nReached);
        // The child gives its verdict as an exit status, since the parent does not see assertions
        // made here. _exit runs no destructors, so tmp is cleaned up once, by the parent, which
        // still needs the directory.
        _exit(!bOk && nReached > nLimit ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
    // A child killed by a signal has no exit status to read, so WIFEXITED has to be checked first.
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    EXPECT_FALSE(Exists(tmp.Sub("big.zip")));
}

TEST(DirzipLimitTest, RootStopsAtTheLimitInsteadOfFillingTheDisk)
{
    CTempDir tmp;
    // 10 MiB, or 10485760 bytes. The walk starts at the real root, and a reported size above the
    // limit shows that it ended at the cap and not at something it could not read.
    const long long nLimit = 10LL * 1048576;
    long long nReached = 0;
    EXPECT_FALSE(CZipUtil::DirzipFile("/", tmp.Sub("root.zip"), nLimit, &nReached));
    EXPECT_GT(nReached, nLimit);
    EXPECT_FALSE(Exists(tmp.Sub("root.zip")));
}

TEST(ZipFilesTest, StoresUnderBaseNameWithinTheLimit)
{
    CTempDir tmp;
    ASSERT_TRUE(WriteFile(tmp.Sub("app.log"), std::string(5000, 'a'), 0640));
    const std::string strZip = tmp.Sub("app.log_drovi.zip");
    // The limit counts the bytes going in, not the size of the archive. The file has 5000 bytes: a
    // limit of 5000 passes and 4999 fails below, although 5000 equal characters compress to a
    // small fraction of that.
    ASSERT_TRUE(CZipUtil::ZipFiles({tmp.Sub("app.log")}, strZip, 5000));
    EXPECT_TRUE(UnzipTestPasses(strZip));
    // The directory part of the path is dropped and the mode 0640 is kept.
    EXPECT_THAT(ListWithPython(tmp, strZip), UnorderedElementsAreArray({"app.log 100640"}));
    EXPECT_EQ(std::string(5000, 'a'), ShellOutput("unzip -p '" + strZip + "' app.log"));

    ASSERT_EQ(0, unlink(strZip.c_str()));
    EXPECT_FALSE(CZipUtil::ZipFiles({tmp.Sub("app.log")}, strZip, 4999));
    EXPECT_FALSE(Exists(strZip));
    EXPECT_FALSE(CZipUtil::ZipFiles({tmp.Sub("missing")}, strZip, 4999));
}

// ---- unpacking ----

class CUnzipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDest = m_tmp.Sub("dest");
        // The two directories are siblings, so "../outside" seen from the destination leads here.
        // keep.txt is the marker that shows whether an unpack wrote through to it.
        m_strOutside = m_tmp.Sub("outside");
        ASSERT_EQ(0, Shell("mkdir '" + m_strDest + "' '" + m_strOutside + "'"));
        ASSERT_TRUE(WriteFile(m_strOutside + "/keep.txt", "outside"));
    }

    // Builds m_tmp/a.zip with Python from entries given as Python expressions:
    // file(name, data, mode) and link(name, target).
    void MakeZip(const std::string& strEntries)
    {
        // create_system 3 marks an entry as made on Unix, which is what gives the upper half of
        // external_attr its meaning as a mode. A name ending in a slash becomes a directory,
        // others regular files. zipfile stores names such as "../evil.txt" as given, so hostile
        // archives can be built the same way as plain ones.
        const std::string strCode =
            "import zipfile, stat\n"
            "z = zipfile.ZipFile(" + Quote(m_tmp.Sub("a.zip")) + ", 'w', zipfile.ZIP_DEFLATED)\n"
            "def file(name, data, mode=0o644):\n"
            "    i = zipfile.ZipInfo(name); i.create_system = 3\n"
            "    i.external_attr = ((stat.S_IFDIR if name.endswith('/') else stat.S_IFREG) | mode) << 16\n"
            "    z.writestr(i, data)\n"
            "def link(name, target):\n"
            "    i = zipfile.ZipInfo(name); i.create_system = 3\n"
            "    i.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
            "    z.writestr(i, target)\n" +
            strEntries + "\nz.close()\n";
        ASSERT_EQ(0, RunPython(m_tmp, strCode));
    }

    // Nothing is escaped, so s may hold neither a single quote nor a backslash.
    static std::string Quote(const std::string& s) { return "'" + s + "'"; }

    bool Unzip() { return CZipUtil::miniUnzip(m_tmp.Sub("a.zip"), m_strDest, nullptr); }

    CTempDir m_tmp;
    std::string m_strDest;
    std::string m_strOutside;
};

TEST_F(CUnzipTest, UnpacksTreeReplacesFilesAndDropsSetIdBits)
{
    ASSERT_TRUE(WriteFile(m_strDest + "/conf.ini", "old"));
    // A link already in the destination is replaced, not written through.
    ASSERT_EQ(0, symlink((m_strOutside + "/keep.txt").c_str(), (m_strDest + "/was-link").c_str()));
    // The order counts: "pkg/current" has to exist as a link before the last entry goes through
    // it. "pkg/bin" has no entry of its own, so the unpacker must create it as the parent of
    // "tool".
    MakeZip("file('pkg/', '', 0o750)\n"
            "file('pkg/bin/tool', '#!/bin/sh\\n', 0o4755)\n"
            "file('pkg/empty/', '', 0o755)\n"
            "file('conf.ini', 'new')\n"
            "file('was-link', 'plain')\n"
            "link('pkg/current', 'bin')\n"
            "file('pkg/current/via-link.txt', 'through an inside link')\n");
    ASSERT_TRUE(Unzip());

    EXPECT_EQ("new", ReadFile(m_strDest + "/conf.ini"));
    // Packed as 04755: the set-user-ID bit is gone, the ordinary permissions stay.
    EXPECT_EQ(0100755u, ModeOf(m_strDest + "/pkg/bin/tool"));
    // Write permission for group and others is left out of the comparison, so 040750 and 040770
    // would both pass.
    EXPECT_EQ(040750u, ModeOf(m_strDest + "/pkg") & ~022u);
    EXPECT_TRUE(S_ISDIR(ModeOf(m_strDest + "/pkg/empty")));
    EXPECT_TRUE(S_ISREG(ModeOf(m_strDest + "/was-link")));
    EXPECT_EQ("plain", ReadFile(m_strDest + "/was-link"));
    EXPECT_EQ("outside", ReadFile(m_strOutside + "/keep.txt"));
    EXPECT_TRUE(S_ISLNK(ModeOf(m_strDest + "/pkg/current")));
    // "pkg/current" points to "bin", so the entry "pkg/current/via-link.txt" lands in pkg/bin.
    // Links are followed as long as they stay inside the destination.
    EXPECT_EQ("through an inside link", ReadFile(m_strDest + "/pkg/bin/via-link.txt"));
    EXPECT_EQ("", ShellOutput("ls -A '" + m_strDest + "' | grep tvx"));
}

// The archive unpacked is the one open at the descriptor, whatever is renamed over its path
// after it was opened, and wherever the descriptor's offset stands.
TEST_F(CUnzipTest, UnpacksTheArchiveOpenAtTheDescriptor)
{
    MakeZip("file('good.txt', 'checked')\n");
    const int fd = open(m_tmp.Sub("a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    char c;
    // Moves the descriptor's offset to 1, so an unpacker that read on from there would miss the
    // first byte of the archive.
    ASSERT_EQ(1, read(fd, &c, 1));
    // A rename keeps the file itself, so the descriptor still refers to the first archive. Without
    // it, the next MakeZip would truncate and rewrite that very file, and the test would no longer
    // tell path from descriptor.
    ASSERT_EQ(0, rename(m_tmp.Sub("a.zip").c_str(), m_tmp.Sub("first.zip").c_str()));
    MakeZip("file('evil.txt', 'swapped in')\n");
    EXPECT_TRUE(CZipUtil::miniUnzipFd(fd, m_strDest));
    EXPECT_EQ("checked", ReadFile(m_strDest + "/good.txt"));
    EXPECT_FALSE(Exists(m_strDest + "/evil.txt"));
    // The caller's descriptor stays open.
    EXPECT_EQ(0, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    close(fd);
    hostagent::test::CLogCapture log;
    EXPECT_FALSE(CZipUtil::miniUnzipFd(-1, m_strDest));
    EXPECT_EQ(1u, log.Lines().size());
}

// Into a directory the caller holds, nothing is looked up by name: with the destination
// renamed away and a link to a directory outside put at its name, the entries land in the
// directory held. And a renamer racing the unpack, swapping a directory of the destination
// for a link to one outside (absolute, or climbing out) and back over and over, never gets
// an entry written outside, whether the unpack then succeeds or fails: every step below the
// held descriptor opens one component without following a link out.
TEST_F(CUnzipTest, UnpacksBelowTheHeldDirectoryWhateverIsRenamedMeanwhile)
{
    ASSERT_EQ(0, Shell("cd '" + m_tmp.Path() + "' && mkdir src && cd src && for d in 0 1 2 3 4 5 6 7; do"
                       " mkdir -p sub/d$d/e && for f in $(seq 0 24); do echo $d.$f > sub/d$d/e/f$f; done; done"
                       " && zip -q -r ../race.zip sub && unzip -tq ../race.zip >/dev/null"));
    const int nZipFd = open(m_tmp.Sub("race.zip").c_str(), O_RDONLY | O_CLOEXEC);
    const int nDestFd = open(m_strDest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, nZipFd);
    ASSERT_LE(0, nDestFd);
    const std::string strOutsideBefore = Listing(m_strOutside);
    const std::string strBesideCmd = "cd '" + m_tmp.Path() + "' && find . -not -path './dest*' -not -path './src*' | sort";
    const std::string strBesideBefore = ShellOutput(strBesideCmd);

    const std::string strHeld = m_strDest + ".held";
    ASSERT_EQ(0, rename(m_strDest.c_str(), strHeld.c_str()));
    ASSERT_EQ(0, symlink(m_strOutside.c_str(), m_strDest.c_str()));
    EXPECT_TRUE(CZipUtil::miniUnzipFdAt(nZipFd, nDestFd, m_strDest));
    EXPECT_EQ("7.24\n", ReadFile(strHeld + "/sub/d7/e/f24"));
    EXPECT_EQ(strOutsideBefore, Listing(m_strOutside));
    ASSERT_EQ(0, unlink(m_strDest.c_str()));
    ASSERT_EQ(0, rename(strHeld.c_str(), m_strDest.c_str()));

    const std::string strSub = m_strDest + "/sub";
    const std::string strAway = m_strDest + "/sub.away";
    const std::string strDestReal = ShellOutput("realpath -m '" + m_strDest + "' | tr -d '\\n'");
    for (int nRun = 0; nRun < 40; ++nRun) {
        SCOPED_TRACE(nRun);
        ASSERT_EQ(0, Shell("rm -rf '" + strSub + "' '" + strAway + "'"));
        const std::string strTarget = nRun % 2 == 0 ? m_strOutside : "../outside";
        std::atomic<bool> bStop{false};
        std::thread racer([&] {
            while (!bStop) {
                // Each turn puts back what it moved: only a link of its own is ever removed.
                rename(strSub.c_str(), strAway.c_str());
                symlink(strTarget.c_str(), strSub.c_str());
                sched_yield();
                unlink(strSub.c_str());
                rename(strAway.c_str(), strSub.c_str());
            }
        });
        CZipUtil::miniUnzipFdAt(nZipFd, nDestFd, m_strDest);
        bStop = true;
        racer.join();
        EXPECT_EQ(strOutsideBefore, Listing(m_strOutside));
        EXPECT_EQ("outside", ReadFile(m_strOutside + "/keep.txt"));
        EXPECT_EQ(strBesideBefore, ShellOutput(strBesideCmd));
        std::istringstream in(
            ShellOutput("cd '" + m_strDest + "' && find . -print | xargs -r realpath -m --"));
        for (std::string strLine; std::getline(in, strLine);) {
            EXPECT_EQ(0u, (strLine + "/").find(strDestReal + "/")) << strLine;
        }
    }
    close(nDestFd);
    close(nZipFd);
}

TEST_F(CUnzipTest, RoundTripsAFolderArchive)
{
    const std::string strSrc = m_tmp.Sub("src");
    ASSERT_EQ(0, Shell("mkdir -p '" + strSrc + "/a/b' '" + strSrc + "/e'"));
    ASSERT_TRUE(WriteFile(strSrc + "/a/b/f.txt", "deep", 0700));
    ASSERT_EQ(0, symlink("b/f.txt", (strSrc + "/a/l").c_str()));
    // Written to the path that Unzip() reads. The entries start with "src/", the name of the
    // zipped folder, so the copy appears in dest/src.
    ASSERT_TRUE(CZipUtil::DirzipFile(strSrc, m_tmp.Sub("a.zip"), -1, nullptr));
    ASSERT_TRUE(Unzip());
    EXPECT_EQ(Listing(strSrc), Listing(m_strDest + "/src"));
    // Reads through the restored link "a/l", so its target must still resolve relative to the
    // link's own directory.
    EXPECT_EQ("deep", ReadFile(m_strDest + "/src/a/l"));
    EXPECT_EQ(0100700u, ModeOf(m_strDest + "/src/a/b/f.txt"));
}

// One hostile archive and the state of the disk it meets. pszName also becomes part of the test's
// name, so it must be unique and made of letters and digits.
struct _stHostileCase {
    const char* pszName;
    const char* pszEntries;     // Python, see MakeZip; OUT is the outside directory
    bool bPreLinkToOutside;     // dest/pre -> outside exists before the unpack
};

// Found by GoogleTest through its name and signature; without it a failing case would be printed
// as raw bytes.
void PrintTo(const _stHostileCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class CHostileUnzipTest : public CUnzipTest, public ::testing::WithParamInterface<_stHostileCase> {};

TEST_P(CHostileUnzipTest, FailsAndWritesNothingOutside)
{
    const _stHostileCase& c = GetParam();
    if (c.bPreLinkToOutside) {
        ASSERT_EQ(0, symlink(m_strOutside.c_str(), (m_strDest + "/pre").c_str()));
    }
    std::string strEntries = c.pszEntries;
    // Puts in the real path, so that link('lnk', 'OUT') gets an absolute target. Each search
    // starts again at the front, which means the path put in must not contain "OUT" itself.
    for (size_t n; (n = strEntries.find("OUT")) != std::string::npos;) {
        strEntries.replace(n, 3, m_strOutside);
    }
    MakeZip(strEntries);
    // Beside the destination is where "../evil.txt" would land.
    const std::string strBesideCmd = "cd '" + m_tmp.Path() + "' && find . -not -path './dest*' | sort";
    // Taken after MakeZip, because that writes script.py and a.zip into the same directory and
    // they would otherwise show up as differences. The destination is left out of the listing,
    // since harmless entries before the hostile one may be unpacked there.
    const std::string strBesideBefore = ShellOutput(strBesideCmd);
    const std::string strOutsideBefore = Listing(m_strOutside);

    hostagent::test::CLogCapture log;
    EXPECT_FALSE(Unzip());

    EXPECT_EQ(strOutsideBefore, Listing(m_strOutside));
    EXPECT_EQ("outside", ReadFile(m_strOutside + "/keep.txt"));
    EXPECT_EQ(strBesideBefore, ShellOutput(strBesideCmd));
    // Failing silently is not enough: the refusal has to be logged at level 2.
    bool bLogged = false;
    for (const auto& line : log.Lines()) {
        bLogged = bLogged || (line.nLevel == 2 && line.strText.find("outside") != std::string::npos);
    }
    EXPECT_TRUE(bLogged);
    // Nor is anything left inside that leads out (the link on disk before the unpack aside).
    const std::string strResolved =
        ShellOutput("cd '" + m_strDest + "' && find . -path ./pre -prune -o -print | xargs -r realpath -m --");
    std::istringstream in(strResolved);
    // The destination is resolved as well, since the temporary directory may itself be reached
    // through a link. With -m a path need not exist, so dangling links are resolved and checked
    // too.
    const std::string strDestReal = ShellOutput("realpath -m '" + m_strDest + "' | tr -d '\\n'");
    for (std::string strLine; std::getline(in, strLine);) {
        // The slash on both sides makes this a comparison of whole path components: "/t/dest"
        // counts as inside "/t/dest", while "/t/dest2" does not.
        EXPECT_EQ(0u, (strLine + "/").find(strDestReal + "/")) << strLine;
    }
}

// In LinkChainClimbing "x/.." cancels out and the second ".." climbs above the destination. In
// LinkOrderTakesAnEarlierLinkOut "l" reads as dest/outside/keep.txt while "d" is missing. Once "d"
// points to ".", "d/.." is the parent of dest, and the same "l" reaches the real outside/keep.txt.
// Checking each link only when it is made would therefore let these through.
INSTANTIATE_TEST_SUITE_P(
    Archives, CHostileUnzipTest,
    ::testing::Values(
        _stHostileCase{"DotDot", "file('ok.txt', 'x')\nfile('../evil.txt', 'x')", false},
        _stHostileCase{"DotDotInside", "file('a/../../evil.txt', 'x')", false},
        _stHostileCase{"Absolute", "file('OUT/evil.txt', 'x')", false},
        _stHostileCase{"LinkUpThenThrough", "link('lnk', '../outside')\nfile('lnk/evil.txt', 'x')", false},
        _stHostileCase{"AbsoluteLinkThenThrough", "link('lnk', 'OUT')\nfile('lnk/evil.txt', 'x')", false},
        _stHostileCase{"LinkToOutsideFile", "link('pw', '../../../../../../etc/passwd')", false},
        _stHostileCase{"LinkChainClimbing", "link('a', 'b')\nlink('b', 'x/../..')", false},
        _stHostileCase{"ThroughLinkOnDisk", "file('pre/evil.txt', 'x')", true},
        _stHostileCase{"LinkViaLinkOnDisk", "link('x', 'pre/keep.txt')", true},
        _stHostileCase{"LinkViaMissingThenLinkOnDisk", "link('x', 'missing/../pre/keep.txt')", true},
        // Each link stays inside when made; the later one takes the earlier out.
        _stHostileCase{"LinkOrderTakesAnEarlierLinkOut", "link('l', 'd/../outside/keep.txt')\nlink('d', '.')", false},
        _stHostileCase{"LinkOrderThroughADirectory",
                       "file('a/', '')\nlink('a/l', 'd/../../outside')\nlink('a/d', '..')\nfile('ok.txt', 'x')", false},
        _stHostileCase{"LinkOrderThenAFileThrough",
                       "link('l', 'd/../outside')\nlink('d', '.')\nfile('l/evil.txt', 'x')", false}),
    [](const ::testing::TestParamInfo<_stHostileCase>& info) { return std::string(info.param.pszName); });

// Rewrites the uncompressed size of every entry of m_tmp/a.zip, in its local header and in
// the central directory, leaving data and checksums as they are.
const char* const kForgeSizes =
    "import struct, sys\n"
    "path, size = sys.argv[1], int(sys.argv[2])\n"
    "b = bytearray(open(path, 'rb').read())\n"
    "eocd = b.rfind(b'PK\\x05\\x06')\n"
    "count, = struct.unpack_from('<H', b, eocd + 10)\n"
    "pos, = struct.unpack_from('<I', b, eocd + 16)\n"
    "for _ in range(count):\n"
    "    n, m, k = struct.unpack_from('<HHH', b, pos + 28)\n"
    "    local, = struct.unpack_from('<I', b, pos + 42)\n"
    "    struct.pack_into('<I', b, pos + 24, size)\n"
    "    struct.pack_into('<I', b, local + 22, size)\n"
    "    pos += 46 + n + m + k\n"
    "open(path, 'wb').write(b)\n";

TEST_F(CUnzipTest, SizesBeyondTheFreeSpaceOrDataBeyondItsSizeFailBeforeFillingTheDisk)
{
    const std::string strForge = m_tmp.Sub("forge.py");
    ASSERT_TRUE(WriteFile(strForge, kForgeSizes));
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(m_strDest.c_str(), &sv));
    const unsigned long long nFree = static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
    const unsigned long long nEntries = nFree / 0xFFFFFFF0ULL + 2;

    // Entries that together declare more than the destination has free: nothing is written.
    // (The host's bound on what an archive may unpack to is lifted for this.)
    const unsigned long nSavedMaxUnpackMb = hostagent::Settings().nMaxUnpackMb;
    hostagent::Settings().nMaxUnpackMb = ULONG_MAX;
    MakeZip("for i in range(" + std::to_string(nEntries) + "):\n    file('f%d' % i, 'x' * 10)\n");
    ASSERT_EQ(0, Shell("python3 '" + strForge + "' '" + m_tmp.Sub("a.zip") + "' 4294967280"));
    {
        hostagent::test::CLogCapture log;
        EXPECT_FALSE(Unzip());
        bool bLogged = false;
        for (const auto& line : log.Lines()) {
            bLogged = bLogged || (line.nLevel == 2 && line.strText.find("more than the destination has free") !=
                                                          std::string::npos);
        }
        EXPECT_TRUE(bLogged);
        EXPECT_EQ("", ShellOutput("ls -A '" + m_strDest + "'"));
    }
    hostagent::Settings().nMaxUnpackMb = nSavedMaxUnpackMb;

    // An entry whose data inflates past the size it declares stops there and leaves nothing.
    MakeZip("file('small.txt', 'ok')\nfile('big.bin', bytes(4 * 1024 * 1024))\n");
    ASSERT_EQ(0, Shell("python3 '" + strForge + "' '" + m_tmp.Sub("a.zip") + "' 2"));
    {
        hostagent::test::CLogCapture log;
        EXPECT_FALSE(Unzip());
        EXPECT_TRUE(log.Contains(2, "unzip: entry \"big.bin\" inflates past its declared size"));
        EXPECT_EQ("small.txt\n", ShellOutput("ls -A '" + m_strDest + "'"));
    }
}

// The entry count is taken from the archive's end record before the reader builds a record
// for every entry: an end record declaring one entry past the bound is refused whatever the
// central directory holds (here nothing readable), one at the bound goes on to the reader.
TEST_F(CUnzipTest, TooManyEntriesAreRefusedFromTheEndRecordBeforeTheyAreRead)
{
    const unsigned long nSaved = hostagent::Settings().nMaxUnpackEntries;
    hostagent::Settings().nMaxUnpackEntries = 10;
    for (const int nDeclared : {11, 10}) {
        SCOPED_TRACE(nDeclared);
        ASSERT_EQ(0, Shell("python3 -c \"import struct, sys\n"
                           "open(sys.argv[1], 'wb').write(b'junk' * 10 + b'PK\\x05\\x06' + struct.pack('<HHHHIIH', 0, 0, " +
                           std::to_string(nDeclared) + ", " + std::to_string(nDeclared) + ", 40, 0, 0))\" '" +
                           m_tmp.Sub("a.zip") + "'"));
        hostagent::test::CLogCapture log;
        EXPECT_FALSE(Unzip());
        EXPECT_EQ(nDeclared > 10, log.Contains(2, "unzip " + m_tmp.Sub("a.zip") + ": " + std::to_string(nDeclared) +
                                                      " entries, more than the 10 allowed"));
        EXPECT_EQ("", ShellOutput("ls -A '" + m_strDest + "'"));
    }
    hostagent::Settings().nMaxUnpackEntries = nSaved;
}

TEST_F(CUnzipTest, RefusesWhatIsNotAnArchive)
{
    // Two different failures are covered: a file that opens but has no zip structure, and a path
    // where there is no file.
    ASSERT_TRUE(WriteFile(m_tmp.Sub("a.zip"), "this is no zip archive"));
    EXPECT_FALSE(Unzip());
    EXPECT_FALSE(CZipUtil::miniUnzip(m_tmp.Sub("missing.zip"), m_strDest, nullptr));
}

}  // namespace
