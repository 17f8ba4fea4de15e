// The opener of trusted paths against what a local user can put on a path: directories and
// links of their own, a directory others may write, a FIFO, and a user flipping a name while
// the agent opens it. Every refusal must name the path, the component and why, and nothing at a
// refused path may be written, truncated or read.
#include "host/orv/TrustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostagent/testsupport/TestUtil.h"

namespace {

using orv::_stTrustedOpen;
using orv::CTrustedPath;
using testutil::CTempDir;
using testutil::ReadFile;
using testutil::WriteFile;

const uid_t kNobody = 65534;

_stTrustedOpen How(orv::_enTrustedKind enKind, int nOpenFlags = 0, bool bMakeDirs = false)
{
    _stTrustedOpen how;
    how.enKind = enKind;
    how.nOpenFlags = nOpenFlags;
    how.bMakeDirs = bMakeDirs;
    return how;
}

void MakeDir(const std::string& strPath, mode_t nMode, uid_t nOwner = 0)
{
    ASSERT_EQ(0, mkdir(strPath.c_str(), 0700)) << strPath;
    ASSERT_EQ(0, chmod(strPath.c_str(), nMode)) << strPath;
    ASSERT_EQ(0, chown(strPath.c_str(), nOwner, nOwner)) << strPath;
}

void MakeFile(const std::string& strPath, const std::string& strBytes, mode_t nMode, uid_t nOwner = 0)
{
    ASSERT_TRUE(WriteFile(strPath, strBytes, nMode)) << strPath;
    ASSERT_EQ(0, chmod(strPath.c_str(), nMode)) << strPath;
    ASSERT_EQ(0, chown(strPath.c_str(), nOwner, nOwner)) << strPath;
}

void MakeLink(const std::string& strTarget, const std::string& strPath, uid_t nOwner = 0)
{
    ASSERT_EQ(0, symlink(strTarget.c_str(), strPath.c_str())) << strPath;
    ASSERT_EQ(0, lchown(strPath.c_str(), nOwner, nOwner)) << strPath;
}

// Runs `fn` in a child process as nobody (user and group); its exit status.
int AsNobody(const std::function<int()>& fn)
{
    const pid_t nPid = fork();
    if (nPid == 0) {
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(99);
        }
        _exit(fn());
    }
    int nStatus = -1;
    waitpid(nPid, &nStatus, 0);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

class TrustedPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "files of another owner need root";
        }
        // Others may walk the fixture, as they may walk /tmp, so nobody can act in it.
        ASSERT_EQ(0, chmod(m_tmp.Path().c_str(), 0755));
        m_strBase = m_tmp.Path();
        MakeDir(B("root"), 0755);
        MakeFile(B("root/key"), "the key\n", 0644);
        MakeFile(B("root/secret"), "the secret\n", 0600);
    }
    std::string B(const std::string& strRel) const { return m_strBase + "/" + strRel; }

    // Opens within a time limit, so that an open held by a FIFO fails the test instead of
    // hanging it; the FIFO is then opened from the other side to let the open go.
    int OpenInTime(const std::function<int()>& fnOpen, const std::string& strFifo)
    {
        std::future<int> result = std::async(std::launch::async, fnOpen);
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waited on " << strFifo;
            const int nRelease = open(strFifo.c_str(), O_RDWR | O_NONBLOCK);
            const int nFd = result.get();
            close(nRelease);
            return nFd;
        }
        return result.get();
    }

    CTempDir m_tmp;
    std::string m_strBase;
};

// Each shape of path a local user can make, as root made it or as nobody did: opened when
// every component passes, refused with the component at fault otherwise, and what the path
// leads to left as it was.
TEST_F(TrustedPathTest, RefusesEveryComponentAnotherUserControls)
{
    struct _stCase {
        std::string strName;
        std::function<void()> fnMake;
        std::string strPath;
        _stTrustedOpen how;
        std::string strWhy;   // after "refusing PATH: "; empty: opened
        std::string strRead;  // what the descriptor reads, for an opened file
    };
    const std::string strKey = B("root/key");
    const std::vector<_stCase> vecCases = {
        {"root's file", [] {}, strKey, How(orv::TRUSTED_FILE), "", "the key\n"},
        {"root's secret", [] {}, B("root/secret"), How(orv::TRUSTED_SECRET), "", "the secret\n"},
        {"nobody's directory on the way",
         [&] {
             MakeDir(B("u"), 0755, kNobody);
             MakeDir(B("u/web-1"), 0700);
         },
         B("u/web-1"), How(orv::TRUSTED_DIR), B("u") + " is owned by uid 65534", ""},
        {"nobody's file in root's directory", [&] { MakeFile(B("root/theirs"), "x", 0644, kNobody); },
         B("root/theirs"), How(orv::TRUSTED_FILE), B("root/theirs") + " is owned by uid 65534", ""},
        {"group may write a directory on the way",
         [&] {
             MakeDir(B("g"), 0775);
             MakeFile(B("g/key"), "k", 0644);
         },
         B("g/key"), How(orv::TRUSTED_FILE), B("g") + " is writable by group or others (mode 0775)", ""},
        {"others may write the file", [&] { MakeFile(B("root/open"), "k", 0646); }, B("root/open"),
         How(orv::TRUSTED_FILE), B("root/open") + " is writable by group or others (mode 0646)", ""},
        {"root's entry in a sticky directory",
         [&] {
             MakeDir(B("s"), 01777);
             MakeFile(B("s/key"), "sticky\n", 0644);
         },
         B("s/key"), How(orv::TRUSTED_FILE), "", "sticky\n"},
        {"nobody's entry in a sticky directory", [&] { MakeFile(B("s/mine"), "x", 0644, kNobody); }, B("s/mine"),
         How(orv::TRUSTED_FILE), B("s/mine") + " is owned by uid 65534", ""},
        {"a sticky directory as the last component", [] {}, B("s"), How(orv::TRUSTED_DIR),
         B("s") + " is writable by group or others (mode 1777)", ""},
        {"a sticky directory to open names below", [] {}, B("s"), How(orv::TRUSTED_ANCHOR), "", ""},
        {"root's link to root's file", [&] { MakeLink(strKey, B("root/link")); }, B("root/link"),
         How(orv::TRUSTED_FILE), "", "the key\n"},
        {"root's relative link", [&] { MakeLink("../root/key", B("root/rel")); }, B("root/rel"),
         How(orv::TRUSTED_FILE), "", "the key\n"},
        {"nobody's link in a sticky directory", [&] { MakeLink(strKey, B("s/link"), kNobody); }, B("s/link"),
         How(orv::TRUSTED_FILE), B("s/link") + " is a symbolic link owned by uid 65534", ""},
        {"root's link into nobody's directory",
         [&] {
             MakeFile(B("u/key"), "theirs\n", 0644);
             MakeLink(B("u/key"), B("root/tou"));
         },
         B("root/tou"), How(orv::TRUSTED_FILE), B("u") + " is owned by uid 65534", ""},
        {"a link where none may be", [] {}, B("root/link"), How(orv::TRUSTED_FILE, O_NOFOLLOW),
         B("root/link") + " is a symbolic link", ""},
        {"a loop of links",
         [&] {
             MakeLink("loop2", B("root/loop1"));
             MakeLink("loop1", B("root/loop2"));
         },
         B("root/loop1"), How(orv::TRUSTED_FILE), B("root/loop") + "", ""},
        {"a FIFO to read", [&] { ASSERT_EQ(0, mkfifo(B("root/fifo").c_str(), 0600)); }, B("root/fifo"),
         How(orv::TRUSTED_FILE), B("root/fifo") + " is a FIFO, not a regular file", ""},
        {"a FIFO to write", [] {}, B("root/fifo"), How(orv::TRUSTED_FILE, O_WRONLY | O_CREAT | O_TRUNC),
         B("root/fifo") + " is a FIFO, not a regular file", ""},
        {"a secret others may read", [] {}, strKey, How(orv::TRUSTED_SECRET),
         strKey + " holds a secret and is readable by group or others (mode 0644); make it 0600", ""},
        {"nobody's file emptied", [] {}, B("s/mine"), How(orv::TRUSTED_FILE, O_WRONLY | O_CREAT | O_TRUNC),
         B("s/mine") + " is owned by uid 65534", ""},
        {"missing", [] {}, B("root/none"), How(orv::TRUSTED_FILE), B("root/none") + ": No such file or directory",
         ""},
        {"a file on the way", [] {}, strKey + "/x", How(orv::TRUSTED_FILE), strKey + " is not a directory", ""},
        {"a directory for a file", [] {}, B("root"), How(orv::TRUSTED_FILE),
         B("root") + " is a directory, not a regular file", ""},
        {"dot-dot back into a checked directory", [] {}, B("root/../root/key"), How(orv::TRUSTED_FILE), "",
         "the key\n"},
        {"dot-dot into nobody's directory", [] {}, B("u/web-1/../../root/key"), How(orv::TRUSTED_FILE),
         B("u") + " is owned by uid 65534", ""},
    };
    for (const _stCase& c : vecCases) {
        SCOPED_TRACE(c.strName);
        c.fnMake();
        std::string strWhy;
        const int nFd = OpenInTime([&] { return CTrustedPath::Open(c.strPath, c.how, strWhy); }, B("root/fifo"));
        if (c.strWhy.empty()) {
            ASSERT_GE(nFd, 0) << strWhy;
            std::string strRead;
            if (!c.strRead.empty()) {
                EXPECT_TRUE(CTrustedPath::ReadAll(nFd, c.strPath, strRead, 1 << 20, strWhy)) << strWhy;
            }
            EXPECT_EQ(c.strRead, strRead);
            EXPECT_NE(-1, fcntl(nFd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ(0, fcntl(nFd, F_GETFL) & O_NONBLOCK);
            close(nFd);
        } else {
            EXPECT_EQ(-1, nFd);
            if (c.strName == "a loop of links") {
                EXPECT_THAT(strWhy, testing::MatchesRegex("refusing " + c.strPath + ": " + B("root/loop") +
                                                          "[12]: Too many levels of symbolic links"));
            } else {
                EXPECT_EQ("refusing " + c.strPath + ": " + c.strWhy, strWhy);
            }
        }
    }
    // Nothing that a refused open reached was written, emptied or made.
    EXPECT_EQ("the key\n", ReadFile(strKey));
    EXPECT_EQ("x", ReadFile(B("s/mine")));
    EXPECT_EQ("theirs\n", ReadFile(B("u/key")));
    EXPECT_FALSE(testutil::Exists(B("root/none")));
}

// What the opener makes is the agent's and private; what a user made first is not taken over.
TEST_F(TrustedPathTest, MakesMissingDirectoriesItsOwnAndRefusesOnesMadeFirst)
{
    MakeDir(B("s"), 01777);
    std::string strWhy;
    const int nFd = CTrustedPath::Open(B("s/web-1/agent/log"), How(orv::TRUSTED_FILE, O_WRONLY | O_CREAT, true), strWhy);
    ASSERT_GE(nFd, 0) << strWhy;
    close(nFd);
    for (const std::string& strDir : {B("s/web-1"), B("s/web-1/agent")}) {
        struct stat st;
        ASSERT_EQ(0, lstat(strDir.c_str(), &st));
        EXPECT_EQ(040700u, st.st_mode) << strDir;
        EXPECT_EQ(0u, st.st_uid) << strDir;
    }
    ASSERT_EQ(0, AsNobody([&] { return mkdir(B("s/web-2").c_str(), 0755) == 0 ? 0 : 1; }));
    const int nRefused = CTrustedPath::Open(B("s/web-2"), How(orv::TRUSTED_DIR, O_CREAT), strWhy);
    EXPECT_EQ(-1, nRefused);
    EXPECT_EQ("refusing " + B("s/web-2") + ": " + B("s/web-2") + " is owned by uid 65534", strWhy);
}

// Below a checked directory the walk is the same; going up out of it checks what it reaches.
TEST_F(TrustedPathTest, OpensBelowACheckedDirectory)
{
    MakeDir(B("u"), 0755, kNobody);
    MakeDir(B("u/inner"), 0755);
    std::string strWhy;
    const int nRoot = CTrustedPath::Open(B("root"), How(orv::TRUSTED_DIR), strWhy);
    ASSERT_GE(nRoot, 0) << strWhy;
    const int nKey = CTrustedPath::OpenAt(nRoot, B("root"), "key", How(orv::TRUSTED_FILE), strWhy);
    EXPECT_GE(nKey, 0) << strWhy;
    close(nKey);
    const int nUp = CTrustedPath::OpenAt(nRoot, B("root"), "../root/secret", How(orv::TRUSTED_SECRET), strWhy);
    EXPECT_GE(nUp, 0) << strWhy;
    close(nUp);
    close(nRoot);
    // A descriptor handed in for nobody's directory's child does not make its parent trusted.
    const int nInner = open(B("u/inner").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nInner, 0);
    EXPECT_EQ(-1, CTrustedPath::OpenAt(nInner, B("u/inner"), "../../root/key", How(orv::TRUSTED_FILE), strWhy));
    EXPECT_EQ("refusing " + B("u/inner/../../root/key") + ": " + B("u") + " is owned by uid 65534", strWhy);
    close(nInner);
}

// An agent run without root trusts its own user's files as it trusts root's, and nobody else's.
TEST_F(TrustedPathTest, AnAgentWithoutRootTrustsItsOwnUser)
{
    MakeDir(B("u"), 0755, kNobody);
    MakeFile(B("u/own"), "own\n", 0600, kNobody);
    MakeDir(B("other"), 0755, kNobody - 1);
    const int nStatus = AsNobody([&] {
        std::string strWhy;
        const int nOwn = CTrustedPath::Open(B("u/own"), How(orv::TRUSTED_SECRET), strWhy);
        const int nRoot = CTrustedPath::Open(B("root/key"), How(orv::TRUSTED_FILE), strWhy);
        const int nOther = CTrustedPath::Open(B("other"), How(orv::TRUSTED_DIR), strWhy);
        const bool bOtherWhy = strWhy == "refusing " + B("other") + ": " + B("other") + " is owned by uid 65533";
        return (nOwn >= 0 ? 0 : 1) | (nRoot >= 0 ? 0 : 2) | (nOther < 0 ? 0 : 4) | (bOtherWhy ? 0 : 8);
    });
    EXPECT_EQ(0, nStatus);
}

// A user flipping a name in a sticky directory, as fast as they can, between a link to root's
// directory, a directory of their own and nothing: the agent never opens anything through it,
// however the flips fall between its steps.
TEST_F(TrustedPathTest, ANameFlippedByAnotherUserIsNeverOpened)
{
    MakeDir(B("s"), 01777);
    const std::string strFlip = B("s/x");
    const pid_t nFlipper = fork();
    if (nFlipper == 0) {
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(99);
        }
        const std::string strRoot = B("root");
        const std::string strOwnKey = strFlip + "/key";
        while (true) {
            (void)!symlink(strRoot.c_str(), strFlip.c_str());
            (void)!unlink(strFlip.c_str());
            if (mkdir(strFlip.c_str(), 0755) == 0) {
                const int nFd = open(strOwnKey.c_str(), O_WRONLY | O_CREAT, 0644);
                close(nFd);
                (void)!unlink(strOwnKey.c_str());
                (void)!rmdir(strFlip.c_str());
            }
        }
    }
    ASSERT_GT(nFlipper, 0);
    int nOpened = 0;
    int nRefusedAtFlip = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string strWhy;
        const int nFd = CTrustedPath::Open(strFlip + "/key", How(orv::TRUSTED_FILE), strWhy);
        if (nFd >= 0) {
            ++nOpened;
            close(nFd);
        } else if (strWhy.rfind("refusing " + strFlip + "/key: " + strFlip, 0) == 0) {
            ++nRefusedAtFlip;
        }
    }
    kill(nFlipper, SIGKILL);
    waitpid(nFlipper, nullptr, 0);
    EXPECT_EQ(0, nOpened);
    EXPECT_EQ(20000, nRefusedAtFlip);
}

}  // namespace
