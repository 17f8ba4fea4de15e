// "view", "exist" and "md5" on small real fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

// Calls the command handlers directly, without loading the command table, and compares both the
// return value and the answer text with what the real files in m_dir should give. A return of 1
// means the command succeeded and 0 that it failed, often with a text saying why.
class FileViewTest : public testutil::CHostTest {
protected:
    void SetUp() override
    {
        // The base class is set up before the object under test is made, and TearDown goes the
        // other way round, so the handlers' object never outlives what the base provides.
        testutil::CHostTest::SetUp();
        m_pDeal = CSingleton<CCheckMsgDeal>::NewInstance();
    }
    void TearDown() override
    {
        CSingleton<CCheckMsgDeal>::RemoveInstance();
        testutil::CHostTest::TearDown();
    }

    // Calls a handler through its member pointer with the two arguments that matter here; the
    // other two are fixed to "1". The result is emptied first, so a string used for several calls
    // shows the last answer alone.
    int Run(CmdHandler pfn, const std::string& a, const std::string& b, std::string& result)
    {
        result.clear();
        return (m_pDeal->*pfn)(a, b, "1", "1", result);
    }

    // The expected digest comes from the md5sum tool, not from the code under test. Reading
    // through "<" keeps the path out of the tool's output, and the line end is removed so the text
    // compares equal.
    std::string Md5Sum(const std::string& path)
    {
        return testutil::ShellOutput("md5sum < '" + path + "' | cut -d' ' -f1 | tr -d '\\n'");
    }

    // Owned by CSingleton, which creates it in SetUp and removes it in TearDown; tests must not
    // delete it.
    CCheckMsgDeal* m_pDeal = nullptr;
    testutil::CTempDir m_dir;
};

}  // namespace

TEST_F(FileViewTest, ContentViewAnswersTheTailAtTheBoundary)
{
    std::string strBytes;
    // The repeating alphabet makes a shift by one byte visible: the first 102400 bytes begin with
    // 'a', the last 102400 of 102401 with 'b'.
    for (int i = 0; i < 102401; ++i) strBytes += static_cast<char>('a' + i % 26);
    struct Case {
        size_t nSize;
        int nRet;
        std::string strExpected;
    };
    // Up to 102400 bytes the whole file is answered; with one byte more the first byte is dropped.
    // An empty file returns 0 with no text, unlike the missing file below, which returns 0 with a
    // message.
    const std::vector<Case> vecCases = {
        {102400, 1, strBytes.substr(0, 102400)},
        {102401, 1, strBytes.substr(1)},
        {0, 0, ""},
        {3, 1, "abc"},
    };
    for (const Case& c : vecCases) {
        const std::string strPath = m_dir.Sub("f" + std::to_string(c.nSize));
        testutil::WriteFile(strPath, strBytes.substr(0, c.nSize));
        std::string strResult;
        EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdView, "content", strPath, strResult), c.nRet) << c.nSize;
        EXPECT_EQ(strResult, c.strExpected) << c.nSize;
    }
    std::string strResult;
    EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdView, "content", m_dir.Sub("missing"), strResult), 0);
    EXPECT_EQ(strResult, "file isn't exist or permission denied.");
}

TEST_F(FileViewTest, DirectoryViewListsSubdirectoriesThenFiles)
{
    mkdir(m_dir.Sub("a").c_str(), 0755);
    testutil::WriteFile(m_dir.Sub("b.txt"), "12345");
    std::string strResult;
    EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdView, "dir", m_dir.Path(), strResult), 1);
    // Directories are marked and have no size; a file's line is its name, a space and its size in
    // bytes.
    EXPECT_EQ(strResult, "::::::::Directory:" + m_dir.Path() + "\n<DIR> a\nb.txt 5\n");

    // A regular file gives the header alone and still succeeds.
    EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdView, "dir", m_dir.Sub("b.txt"), strResult), 1);
    EXPECT_EQ(strResult, "::::::::Directory:" + m_dir.Sub("b.txt") + "\n");
}

// A name holding line breaks or other control bytes cannot add lines of its own.
TEST_F(FileViewTest, DirectoryViewShowsControlBytesInNamesEscaped)
{
    // Printed raw, this one name would add two entries to the listing, a directory "fakedir" and a
    // file "fake" of 999 bytes.
    const std::string strFake = "a\n<DIR> fakedir\nfake 999";
    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub(strFake), "xy"));
    ASSERT_EQ(mkdir(m_dir.Sub("d\tx\x01\x7f\x1b[2J").c_str(), 0755), 0);
    // This name holds a real backslash followed by an n, and a UTF-8 letter. Both must come out
    // unchanged, since only control bytes are escaped.
    ASSERT_TRUE(testutil::WriteFile(m_dir.Sub("plain \\n caf\xc3\xa9"), "z"));
    std::string strResult;
    EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdView, "dir", m_dir.Path(), strResult), 1);
    // LF and tab get their short forms; 0x01, 0x7f and the escape byte become \x and two hex
    // digits. The directory comes first, and the 2 after the first file is its true size.
    EXPECT_EQ(strResult, "::::::::Directory:" + m_dir.Path() +
                             "\n"
                             "<DIR> d\\tx\\x01\\x7f\\x1b[2J\n"
                             "a\\n<DIR> fakedir\\nfake 999 2\n"
                             "plain \\n caf\xc3\xa9 1\n");
}

TEST_F(FileViewTest, ViewRefusesUnknownKindsAndEmptyFields)
{
    // The kind is matched by exact case, so "Dir" and "DIR" are as unknown as "list". These
    // refusals have no message, which sets them apart from a file that can't be read.
    const std::vector<std::pair<std::string, std::string>> vecCases = {
        {"Dir", m_dir.Path()}, {"DIR", m_dir.Path()}, {"", m_dir.Path()}, {"dir", ""}, {"list", m_dir.Path()}};
    for (const auto& c : vecCases) {
        std::string strResult;
        EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdView, c.first, c.second, strResult), 0) << c.first;
        EXPECT_EQ(strResult, "") << c.first;
    }
}

TEST_F(FileViewTest, ExistAnswers)
{
    testutil::WriteFile(m_dir.Sub("data"), "hello world\n");
    testutil::WriteFile(m_dir.Sub("empty"), "");
    mkdir(m_dir.Sub("sub").c_str(), 0755);
    struct Case {
        std::string strPath;
        int nRet;
        std::string strExpected;
    };
    // "hello world" and its LF make 12 bytes. An empty file counts as a failure here, while a
    // directory succeeds; its answer alone ends in a line break.
    const std::vector<Case> vecCases = {
        {m_dir.Sub("data"), 1, m_dir.Sub("data") + "    size:12   md5:" + Md5Sum(m_dir.Sub("data"))},
        {m_dir.Sub("empty"), 0, m_dir.Sub("empty") + " is empty"},
        {m_dir.Sub("sub"), 1, m_dir.Sub("sub") + " dir exist\n"},
        {m_dir.Sub("nope"), 0, m_dir.Sub("nope") + " path isn't exist"},
    };
    for (const Case& c : vecCases) {
        std::string strResult;
        EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdExist, c.strPath, "1", strResult), c.nRet) << c.strPath;
        EXPECT_EQ(strResult, c.strExpected);
    }
}

TEST_F(FileViewTest, ExistMakesARelativePathAbsolute)
{
    testutil::WriteFile(m_dir.Sub("rel"), "x");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the results are compared; a failing comparison cannot leave later tests in the wrong place.
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    std::string strResult;
    // There is no "sub" in the directory, so the system itself could not open this path. It works
    // only if "sub/.." is removed from the text first.
    const int nRet = Run(&CCheckMsgDeal::OnCmdExist, "./sub/../rel", "1", strResult);
    // "view" makes its path absolute too, for the header and for reading.
    std::string strDir;
    const int nDirRet = Run(&CCheckMsgDeal::OnCmdView, "dir", ".", strDir);
    std::string strContent;
    const int nContentRet = Run(&CCheckMsgDeal::OnCmdView, "content", "rel", strContent);
    ASSERT_EQ(chdir(szCwd), 0);
    EXPECT_EQ(nRet, 1);
    // Cutting at the size leaves just the path, which must be the absolute one.
    EXPECT_EQ(strResult.substr(0, strResult.find("    size:")), m_dir.Sub("rel"));
    EXPECT_EQ(nDirRet, 1);
    EXPECT_EQ(strDir, "::::::::Directory:" + m_dir.Path() + "\nrel 1\n");
    EXPECT_EQ(nContentRet, 1);
    EXPECT_EQ(strContent, "x");
}

TEST_F(FileViewTest, ExistDigestsAFileAboveTheReadLimit)
{
    // A sparse file just above 100 MiB: digested streaming, not called empty.
    const std::string strPath = m_dir.Sub("big");
    // 104857601 is 100 * 1048576 + 1, one byte over 100 MiB; truncate sets the length without
    // writing data.
    ASSERT_EQ(testutil::Shell("truncate -s 104857601 '" + strPath + "'"), 0);
    std::string strResult;
    EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdExist, strPath, "1", strResult), 1);
    EXPECT_EQ(strResult, strPath + "    size:104857601   md5:" + Md5Sum(strPath));
}

// A directory view stops at 10,000 entries or at view_max_kb KiB, whichever comes first, and
// its last line counts what it left out.
TEST_F(FileViewTest, DirectoryViewStopsAtItsBoundsAndCountsTheRest)
{
    struct Case {
        unsigned long nViewMaxKb;
        int nFiles;
        size_t nListed;  // 0: as many as fit in the bytes
    };
    const std::vector<Case> vecCases = {{1024, 10001, 10000}, {1024, 10000, 10000}, {1, 200, 0}};
    for (const Case& c : vecCases) {
        SCOPED_TRACE(std::to_string(c.nViewMaxKb) + " KiB, " + std::to_string(c.nFiles) + " files");
        hostagent::Settings().nViewMaxKb = c.nViewMaxKb;
        testutil::CTempDir dir;
        for (int i = 0; i < c.nFiles; ++i) {
            char szName[16];
            snprintf(szName, sizeof(szName), "f%05d", i);
            ASSERT_TRUE(testutil::WriteFile(dir.Sub(szName), ""));
        }
        std::string strResult;
        EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdView, "dir", dir.Path(), strResult), 1);
        const std::vector<std::string> vecLines = testutil::Lines(strResult);
        EXPECT_LE(strResult.size(), c.nViewMaxKb * 1024);
        size_t nLeftOut = 0;
        const bool bCut = sscanf(vecLines.back().c_str(), "::::::::Left out:%zu entries", &nLeftOut) == 1;
        const size_t nListed = vecLines.size() - 1 - (bCut ? 1 : 0);
        EXPECT_EQ(static_cast<size_t>(c.nFiles), nListed + nLeftOut);
        EXPECT_EQ(bCut, nListed < static_cast<size_t>(c.nFiles));
        if (c.nListed != 0) {
            EXPECT_EQ(c.nListed, nListed);
        } else {
            EXPECT_GT(nListed, 0u);
            EXPECT_GT(strResult.size() + 9 + 48, 1024u);  // one more line would not have fit
        }
        EXPECT_EQ("f00000 0", vecLines[1]);
    }
}

// Above the host's digest bound "exist" answers the size without reading the file: sparse
// files, so that no test writes the bytes.
TEST_F(FileViewTest, ExistAboveTheDigestBoundAnswersTheSizeAlone)
{
    struct Case {
        std::string strSetting;  // exist_max_digest_mb; empty: the default
        unsigned long long nSize;
        bool bDigested;
        std::string strBound;
    };
    // The bound is inclusive: with 1 MiB, 1048576 bytes are digested and 1048577 are not. With 0
    // even a single byte is over. The last size is 1 TiB against a bound of 1024 MiB.
    const std::vector<Case> vecCases = {
        {"1", 1048576, true, ""},
        {"1", 1048577, false, "1"},
        {"0", 1, false, "0"},
        {"", 1099511627776ULL, false, "1024"},
    };
    for (const Case& c : vecCases) {
        // Set for every case, so none inherits the bound of the case before; an empty strSetting
        // is written as 1024.
        hostagent::Settings().strExistMaxDigestMb = c.strSetting.empty() ? "1024" : c.strSetting;
        const std::string strPath = m_dir.Sub("sparse" + std::to_string(c.nSize));
        ASSERT_EQ(testutil::Shell("truncate -s " + std::to_string(c.nSize) + " '" + strPath + "'"), 0);
        std::string strResult;
        // Leaving out the digest is not a failure: the command returns 1 either way.
        EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdExist, strPath, "1", strResult), 1) << c.nSize;
        const std::string strHead = strPath + "    size:" + std::to_string(c.nSize) + "   ";
        EXPECT_EQ(strResult, c.bDigested ? strHead + "md5:" + Md5Sum(strPath)
                                         : strHead + "too large to digest (over " + c.strBound + " MiB)");
    }
}

// What cannot block for the check by path, the open refuses by descriptor (the racing case
// runs through the host program).
TEST_F(FileViewTest, AFifoIsNoFileToAnyCommand)
{
    // Nobody writes to this FIFO, so an ordinary open for reading would wait forever and hang the
    // test.
    ASSERT_EQ(mkfifo(m_dir.Sub("fifo").c_str(), 0600), 0);
    const std::string strFifo = m_dir.Sub("fifo");
    struct Case {
        CmdHandler pfn;
        std::string strType, strObject, strExpected;
    };
    // "md5" and "exist" take the path as first argument, "view" takes its kind first and the path
    // second. Each answers a FIFO with the same text as a missing file.
    const std::vector<Case> vecCases = {
        {&CCheckMsgDeal::OnCmdMd5, strFifo, "1", "IsFile False"},
        {&CCheckMsgDeal::OnCmdExist, strFifo, "1", strFifo + " path isn't exist"},
        {&CCheckMsgDeal::OnCmdView, "content", strFifo, "file isn't exist or permission denied."},
    };
    for (const Case& c : vecCases) {
        std::string strResult;
        EXPECT_EQ(Run(c.pfn, c.strType, c.strObject, strResult), 0) << c.strExpected;
        EXPECT_EQ(strResult, c.strExpected);
    }
}

TEST_F(FileViewTest, Md5)
{
    testutil::WriteFile(m_dir.Sub("data"), "hello world\n");
    testutil::WriteFile(m_dir.Sub("empty"), "");
    struct Case {
        std::string strPath;
        int nRet;
        std::string strExpected;
    };
    // Here an empty file succeeds, whereas "exist" and "view" return 0 for it. A directory and a
    // missing path get the same answer.
    const std::vector<Case> vecCases = {
        {m_dir.Sub("data"), 1, Md5Sum(m_dir.Sub("data"))},
        // An empty file has a digest like any other: it is not a failed read.
        {m_dir.Sub("empty"), 1, "d41d8cd98f00b204e9800998ecf8427e"},
        {m_dir.Path(), 0, "IsFile False"},
        {m_dir.Sub("missing"), 0, "IsFile False"},
    };
    for (const Case& c : vecCases) {
        std::string strResult;
        EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdMd5, c.strPath, "1", strResult), c.nRet) << c.strPath;
        EXPECT_EQ(strResult, c.strExpected) << c.strPath;
    }
}

TEST_F(FileViewTest, Md5OfAnUnreadableFileFails)
{
    // Root reads a file of any mode, so as root take one whose read fails for everyone: the
    // first page of the process's own memory is never mapped.
    std::string strPath = "/proc/self/mem";
    if (geteuid() != 0) {
        strPath = m_dir.Sub("secret");
        // Mode 0000 takes read permission even from the owner, which is enough to make the read
        // fail for a user other than root.
        testutil::WriteFile(strPath, "x", 0000);
    }
    std::string strResult;
    EXPECT_EQ(Run(&CCheckMsgDeal::OnCmdMd5, strPath, "1", strResult), 0);
    // The path is an existing file, so the answer must differ from "IsFile False": the failure
    // comes from reading it.
    EXPECT_EQ(strResult, "md5 fail, file can't be read");
}
