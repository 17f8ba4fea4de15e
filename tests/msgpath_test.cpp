// The check message path end to end: body checks, the dispatcher, the response bodies.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "check/CheckMsgRspSender.h"
#include "check/JsonHelper.h"
#include "check/ProtocolHandlers.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

using hostagent::_stOutMsg;
using hostagent::test::CLogCapture;
using hostagent::test::CMessageCapture;

namespace {

// Fixture for tests that go through the dispatcher. GoogleTest builds a new object for each test,
// so the temporary directory and the message capture start fresh, and SetUp and TearDown give each
// test its own CCheckMsgDeal singleton.
class MsgPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The instance must exist before GetInstance() is used to call Init(). An ASSERT that
        // fails here ends SetUp, and GoogleTest then skips the test body.
        ASSERT_NE(CSingleton<CCheckMsgDeal>::NewInstance(), nullptr);
        ASSERT_TRUE(CSingleton<CCheckMsgDeal>::GetInstance()->Init());
        // This text is 20 bytes long (9 + 1 + 9 + 1), which is where the "size:20" in the expected
        // answers comes from. Changing it means changing those tests too.
        testutil::WriteFile(m_dir.Sub("hosts"), "127.0.0.1 localhost\n");
    }
    void TearDown() override
    {
        // UnInit goes through the singleton, so it has to come before RemoveInstance. In
        // UnInitEmptiesTheTable this is the second UnInit on the same instance, so a repeated call
        // has to stay harmless.
        CSingleton<CCheckMsgDeal>::GetInstance()->UnInit();
        CSingleton<CCheckMsgDeal>::RemoveInstance();
    }

    // Passes one body to the check handler and returns what was sent for it. Clearing first keeps
    // answers to earlier bodies out, and reading straight after handler() returns means the answer
    // has to be sent before then.
    std::vector<_stOutMsg> Check(const std::string& body)
    {
        m_capture.Clear();
        CTalvexProHandler().handler(body);
        return m_capture.Messages();
    }

    testutil::CTempDir m_dir;
    CMessageCapture m_capture;
};

// Builds the body by plain concatenation with no JSON escaping, so a path must not hold quotes or
// backslashes, while bytes that are not UTF-8 go in raw. Extra members must bring their own
// leading comma, as in ,"traceId":"t-1".
std::string ExistBody(const std::string& path, const std::string& extra = "")
{
    return "{\"check\":\"exist\",\"cmd_idx\":\"42\",\"view_type\":\"" + path +
           "\",\"view_object\":\"1\",\"view_param\":\"1\"" + extra + "}";
}

}  // namespace

TEST_F(MsgPathTest, AnswersAWellFormedCheck)
{
    const std::string strPath = m_dir.Sub("hosts");
    std::vector<_stOutMsg> msgs = Check(ExistBody(strPath, ",\"traceId\":\"t-1\""));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].strType, "T_MSG_CHECK_RSP");
    EXPECT_EQ(msgs[0].strTraceId, "t-1");
    EXPECT_EQ(msgs[0].nPriority, 2);
    EXPECT_EQ(msgs[0].nFlags, 0);
    EXPECT_FALSE(msgs[0].bHasObject);
    // The expected digest comes from the md5sum tool rather than from the code under test. cut
    // drops the file name and tr the newline, leaving only the hex digits to compare.
    const std::string strMd5 = testutil::ShellOutput("md5sum '" + strPath + "' | cut -d' ' -f1 | tr -d '\\n'");
    // The whole body is compared, so the order of the members and the run of spaces before "size"
    // and "md5" are part of what is fixed here.
    EXPECT_EQ(msgs[0].strBody, "{\"cmd_idx\":\"42\",\"check\":\"exist\",\"check_ret\":1,\"check_result\":\"" + strPath +
                                   "    size:20   md5:" + strMd5 + "\"}");
}

TEST_F(MsgPathTest, DropsMalformedBodiesSilently)
{
    const std::string strPath = m_dir.Sub("hosts");
    // Fifty million open brackets: a parser that recurses once per level would run out of stack on
    // this, so surviving it matters as much as refusing it.
    const std::string strBig(50u * 1024 * 1024, '[');
    const std::vector<std::string> vecBodies = {
        "null", "   ", "[]", "\"text\"", "42", "{", "not json", "{\"check\":\"exist\"} trailing",
        // members missing or of the wrong type
        "{\"check\":\"exist\",\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\"}",
        "{\"check\":\"exist\",\"cmd_idx\":42,\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\"}",
        "{\"check\":\"exist\",\"cmd_idx\":\"1\",\"view_type\":null,\"view_object\":\"1\",\"view_param\":\"1\"}",
        "{\"check\":[\"exist\"],\"cmd_idx\":\"1\",\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\"}",
        "{\"cmd_idx\":\"1\",\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\",\"view_param\":2}",
        // an empty, unknown or differently cased command
        "{\"check\":\"\",\"cmd_idx\":\"1\",\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\"}",
        "{\"check\":\"nosuch\",\"cmd_idx\":\"1\",\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\"}",
        "{\"check\":\"Exist\",\"cmd_idx\":\"1\",\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\"}",
        // a NUL right at the start of the command name leaves it empty
        "{\"check\":\"\\u0000exist\",\"cmd_idx\":\"1\",\"view_type\":\"/\",\"view_object\":\"1\",\"view_param\":\"1\"}",
        std::string(100000, '['),
        strBig,
    };
    // The capture spans the whole loop, so one log line from any of these bodies fails the test.
    CLogCapture log;
    for (const std::string& strBody : vecBodies) {
        // Only the first 80 bytes are printed on failure, since one of the bodies is 50 MB long.
        EXPECT_TRUE(Check(strBody).empty()) << strBody.substr(0, 80);
    }
    // This check has to come before the empty body is tried, because that body is dropped with a
    // log line while the ones above are dropped without.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(Check("").empty());
    EXPECT_TRUE(log.Contains(2, "CTalvexProHandler Msg Empty"));
}

TEST_F(MsgPathTest, NestingIsBoundedInMemory)
{
    if (testutil::kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer's shadow memory inflates resident memory past the budget";
    }
    // ru_maxrss is the peak of the whole process and never falls, so the difference counts only
    // growth beyond what was reached before. Linux gives it in KiB, which makes the limit of 200 *
    // 1024 equal to 200 MiB.
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    Document doc;
    EXPECT_FALSE(CJsonHelper::Parse(std::string(50u * 1024 * 1024, '['), doc));
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    // The 50 MB body itself is counted; gigabytes of parser stack must not be.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024);
}

// Peak resident memory of a child that parses `text` as a message body, in KiB; the child
// exits 0 when the body was refused.
long PeakKiBOfRefusedParse(const std::string& text, int& nExit)
{
    // The parse runs in a child so that its peak is not hidden by an earlier, higher peak of the
    // test process.
    pid_t pid = fork();
    if (pid == 0) {
        Document doc;
        // _exit ends the child at once, without running exit handlers or flushing output buffers
        // inherited from the test process.
        _exit(CJsonHelper::ParseObject(text, doc) ? 1 : 0);
    }
    int nStatus = 0;
    struct rusage usage;
    // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would give
    // the largest peak among all children waited for so far.
    wait4(pid, &nStatus, 0, &usage);
    // A child killed by a signal, for instance after a stack overflow, gives -1 and so cannot pass
    // for a refusal.
    nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return usage.ru_maxrss;
}

TEST(JsonParseTest, BodiesThatAreNoObjectAreRefusedWithoutBeingBuilt)
{
    // 50 MB of "0,0,0,...": built as an array it would take hundreds of MB of values.
    std::string strWide = "[";
    strWide.reserve(50u * 1024 * 1024 + 2);
    while (strWide.size() < 50u * 1024 * 1024) strWide += "0,";
    // The last "0" follows the final comma, so the text is valid JSON and can be refused only for
    // being an array.
    strWide += "0]";
    // Measured after strWide is filled, so both children inherit the same 50 MB of text and the
    // difference leaves mainly what the parse itself takes.
    const long nBaseline = [] {
        int nIgnored = 0;
        return PeakKiBOfRefusedParse("[]", nIgnored);
    }();
    int nExit = -1;
    const long nPeak = PeakKiBOfRefusedParse(strWide, nExit);
    EXPECT_EQ(nExit, 0);
    // The limit is 64 MiB. The array has about 26 million elements, and at 16 bytes or more per
    // RapidJSON value, building it would take some 400 MiB.
    EXPECT_LT(nPeak - nBaseline, 64 * 1024) << nPeak << " KiB";

    // The last text shows that an object inside an array is not enough: the outermost value
    // decides, after leading blanks are skipped.
    for (const char* pszText : {"[]", "null", "\"s\"", "1", "true", " [{}]"}) {
        Document doc;
        EXPECT_FALSE(CJsonHelper::ParseObject(pszText, doc)) << pszText;
    }
    Document doc;
    EXPECT_TRUE(CJsonHelper::ParseObject(" {\"a\":[1,{\"b\":null}]} ", doc));
}

TEST(JsonParseTest, IterativeParseAcceptsWhatTheDefaultParseAccepts)
{
    std::string strDeep;
    // 900 levels must still be accepted, while the 2000 levels at the end of the list must be
    // refused, so the depth limit has to lie between the two.
    for (int i = 0; i < 900; ++i) strDeep += "[";
    for (int i = 0; i < 900; ++i) strDeep += "]";
    const std::vector<std::string> vecTexts = {
        "", " ", "null", "{}", "[]", " {\"a\":1} \n\t", "{\"a\":1} x", "{'a':1}", "{\"a\":}", "{\"a\":1,}",
        "[1,2,", "\"s\"", "{\"a\":\"\\u0000b\"}", "{\"a\":\"\xff\xfe\"}", "/*c*/{}", "NaN", "{\"a\":1e400}",
        "{\"a\":[{\"b\":[1,{\"c\":\"]\"}]}]}", "{\"a\":\"\\\"[[[\"}", "{\"a\":\"\\x\"}", "{\"a\" 1}", strDeep,
        // The default parse of a text with its length skips a leading byte order mark, each
        // of its three bytes in order when present.
        "\xef\xbb\xbf{\"a\":1}", "\xef{}", "\xef\xbb{}", "\xbb\xbf{}", "\xef\xbb\xbf", "{}\xef\xbb\xbf",
        std::string(2000, '[') + std::string(2000, ']'),
    };
    for (const std::string& strText : vecTexts) {
        Document recursive;
        recursive.Parse(strText.data(), strText.size());
        Document iterative;
        const bool bOk = CJsonHelper::Parse(strText, iterative);
        // Picks out the 2000-level text by its length, 2000 + 2000 bytes; strDeep has only 1800.
        // Another text of exactly 4000 bytes added to the list would be taken for it.
        const bool bTooDeep = strText.size() == 4000;
        if (bTooDeep) {
            EXPECT_FALSE(bOk);
        } else {
            // Compared in both directions: refusing a text the default parse accepts fails just as
            // accepting one it refuses. Only acceptance is compared, not the values built.
            EXPECT_EQ(bOk, !recursive.HasParseError()) << strText.substr(0, 60);
        }
    }
}

TEST_F(MsgPathTest, FieldsAreCutAtNulAndBytesPassedOn)
{
    const std::string strPath = m_dir.Sub("hosts");
    // view_type holds the path, a NUL and more: the command sees only the path; the trace id
    // is cut the same way.
    std::vector<_stOutMsg> msgs = Check("{\"check\":\"exist\",\"cmd_idx\":\"7\\u0000x\",\"view_type\":\"" + strPath +
                                        "\\u0000/etc/shadow\",\"view_object\":\"1\",\"view_param\":\"1\","
                                        "\"traceId\":\"t-7\\u0000x\"}");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].strTraceId, "t-7");
    EXPECT_NE(msgs[0].strBody.find("{\"cmd_idx\":\"7\",\"check\":\"exist\",\"check_ret\":1,\"check_result\":\"" +
                                   strPath + "    size:20"),
              std::string::npos);

    // Bytes that are not UTF-8 reach the command and come back unchanged.
    const std::string strOdd = m_dir.Sub("caf\xe9");
    testutil::WriteFile(strOdd, "x");
    // The lone 0xE9 byte enters the JSON text raw, so this also fails if the parser starts to
    // validate UTF-8.
    msgs = Check(ExistBody(strOdd));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].strBody.find(strOdd + "    size:1"), std::string::npos);
}

TEST_F(MsgPathTest, FirstMemberOfANameCountsAndTraceIdMustBeAString)
{
    const std::string strPath = m_dir.Sub("hosts");
    // Reading the last "check" instead would run "md5". The numeric trace id is treated as absent
    // and the message still answered, while a numeric "cmd_idx" gets the whole message dropped.
    std::vector<_stOutMsg> msgs =
        Check("{\"check\":\"exist\",\"check\":\"md5\",\"cmd_idx\":\"1\",\"view_type\":\"" + strPath +
              "\",\"view_object\":\"1\",\"view_param\":\"1\",\"traceId\":5}");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].strBody.find("\"check\":\"exist\""), std::string::npos);
    EXPECT_EQ(msgs[0].strTraceId, "");
}

TEST_F(MsgPathTest, EmptyResultIsAnsweredAsDone)
{
    // "view" of an unknown kind fails with an empty result.
    std::vector<_stOutMsg> msgs =
        Check("{\"check\":\"view\",\"cmd_idx\":\"3\",\"view_type\":\"Dir\",\"view_object\":\"/\",\"view_param\":\"1\"}");
    // A known command that fails is still answered, unlike an unknown command. The word "done" is
    // put in before the sender is reached, since EscapesExactly shows SendCheckRsp passing an
    // empty result on as it is.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].strBody, "{\"cmd_idx\":\"3\",\"check\":\"view\",\"check_ret\":0,\"check_result\":\"done\"}");
}

TEST_F(MsgPathTest, ResponseIsLoggedByCommandName)
{
    CLogCapture log;
    Check(ExistBody(m_dir.Sub("hosts")));
    EXPECT_TRUE(log.Contains(4, "T_MSG_CHECK_RSP : exist"));
}

// The same check is answered before and not after.
TEST_F(MsgPathTest, UnInitEmptiesTheTable)
{
    const std::string strBody = ExistBody(m_dir.Sub("hosts"));
    ASSERT_EQ(1u, Check(strBody).size());
    // Only the table is emptied; the instance stays, so GetInstance() can still be used below.
    CSingleton<CCheckMsgDeal>::GetInstance()->UnInit();
    EXPECT_TRUE(Check(strBody).empty());
    EXPECT_TRUE(CSingleton<CCheckMsgDeal>::GetInstance()->GetCmdTable().empty());
}

TEST(ResponseBodyTest, EscapesExactly)
{
    struct Case {
        std::string strResult;
        std::string strJson;
    };
    const std::vector<Case> vecCases = {
        {"a\nb", "a\\nb"},
        {"\t\"\\/", "\\t\\\"\\\\/"},
        {"\b\f\r", "\\b\\f\\r"},
        {std::string("x\0y", 3), "x\\u0000y"},
        {"\x01\x1f", "\\u0001\\u001F"},
        {"\x7f", "\x7f"},
        {"\xff\xfe caf\xc3\xa9", "\xff\xfe caf\xc3\xa9"},
        {"", ""},
    };
    CMessageCapture capture;
    for (const Case& c : vecCases) {
        capture.Clear();
        CCheckMsgRspSender::SendCheckRsp("view", "9", c.strResult, false, "tr");
        std::vector<_stOutMsg> msgs = capture.Messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].strBody,
                  "{\"cmd_idx\":\"9\",\"check\":\"view\",\"check_ret\":0,\"check_result\":\"" + c.strJson + "\"}");
        EXPECT_EQ(msgs[0].strTraceId, "tr");
    }
}

TEST(ResponseBodyTest, UninstallAndPullConf)
{
    CMessageCapture capture;
    // This body has its own member names and carries the number as given, -1 here, where a check
    // answer turns a bool into 0 or 1.
    CCheckMsgRspSender::SendUninstatllRsp("5", "ExecUnInstall Fail", -1);
    CCheckMsgRspSender::SendPullConf();
    CCheckMsgRspSender::SendObjPullConf("rund-x");
    std::vector<_stOutMsg> msgs = capture.Messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].strType, "T_MSG_UNINSTALL_RSP");
    EXPECT_EQ(msgs[0].strBody, "{\"cmd_idx\":\"5\",\"iresult\":-1,\"sresult\":\"ExecUnInstall Fail\"}");
    EXPECT_EQ(msgs[0].strTraceId, "");
    EXPECT_EQ(msgs[1].strType, "T_MSG_PULL_CONF");
    EXPECT_EQ(msgs[1].strBody, "{}");
    EXPECT_FALSE(msgs[1].bHasObject);
    EXPECT_EQ(msgs[2].strBody, "{}");
    // Both pull requests have the same empty body; the object travels beside it in the message,
    // not in the JSON.
    EXPECT_TRUE(msgs[2].bHasObject);
    EXPECT_EQ(msgs[2].strObject, "rund-x");
}

TEST_F(MsgPathTest, UninstallMessageCannotNameAnotherCommand)
{
    // The rewritten message runs "uninstall", whose script cannot be fetched from a closed
    // port; had the message's own "check" survived, "exist" would answer.
    const hostagent::_stHostSettings saved = hostagent::Settings();
    hostagent::Settings().strAppDir = m_dir.Sub("agent/core/bin");
    // Nothing is expected to listen on a free local port, so the download fails without leaving
    // the machine.
    hostagent::Settings().strUpdateServerHost = "127.0.0.1:" + std::to_string(testutil::FreePort());
    const std::string strPath = m_dir.Sub("hosts");
    m_capture.Clear();
    CCheckUninstallProHandler().handler(ExistBody(strPath));
    // The settings are shared by the whole process. They are restored before the first ASSERT,
    // because a failing one returns at once and would leave the changed values to later tests.
    hostagent::Settings() = saved;
    std::vector<_stOutMsg> msgs = m_capture.Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].strType, "T_MSG_UNINSTALL_RSP");
    // The index 42 comes from the incoming message, so the rewrite has to keep "cmd_idx" while
    // replacing the command.
    EXPECT_EQ(msgs[0].strBody, "{\"cmd_idx\":\"42\",\"iresult\":0,\"sresult\":\"DownLoad Fail\"}");

    CLogCapture log;
    CCheckUninstallProHandler().handler("");
    EXPECT_TRUE(log.Contains(2, "CCheckUninstallProHandler Msg Empty"));
}

TEST(JsonHelperTest, GetStringByKey)
{
    Document doc;
    ASSERT_TRUE(CJsonHelper::Parse("{\"a\":\"x\\u0000y\",\"n\":1}", doc));
    // The helper returns the full string including the NUL; the cut seen in
    // FieldsAreCutAtNulAndBytesPassedOn happens outside it.
    EXPECT_EQ(CJsonHelper::GetStringByKey(doc, "a"), std::string("x\0y", 3));
    EXPECT_EQ(CJsonHelper::GetStringByKey(doc, "n"), "");
    EXPECT_EQ(CJsonHelper::GetStringByKey(doc, "missing"), "");
    Document bad;
    EXPECT_FALSE(CJsonHelper::Parse("{", bad));
    // Looking up a key after a failed parse must give an empty string too, although RapidJSON's
    // own member lookup requires an object.
    EXPECT_EQ(CJsonHelper::GetStringByKey(bad, "a"), "");
}

TEST(JsonHelperTest, SetStringMemberReplacesEveryOccurrenceAndKeepsTheOthersInOrder)
{
    // The uninstall rewrite: whatever the message carried under the four names is gone, and
    // the first "cmd_idx" and "traceId" are still the message's first ones.
    Document doc;
    ASSERT_TRUE(CJsonHelper::Parse("{\"check\":\"exist\",\"cmd_idx\":\"42\",\"view_type\":\"/x\",\"cmd_idx\":\"\","
                                   "\"traceId\":\"t\",\"check\":\"md5\",\"view_param\":7,\"traceId\":\"u\"}",
                                   doc));
    // Every "check" is removed and the new one added at the end. The removal must keep the order:
    // RapidJSON's RemoveMember moves the last member into the gap, which here would put
    // "traceId":"u" ahead of "t" and make it the first one found.
    CJsonHelper::SetStringMember(doc, "check", "uninstall");
    CJsonHelper::SetStringMember(doc, "view_type", "1");
    // The message has no "view_object", so this call covers plain adding, while the one for
    // "view_param" replaces a number with a string.
    CJsonHelper::SetStringMember(doc, "view_object", "1");
    CJsonHelper::SetStringMember(doc, "view_param", "1");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    ASSERT_TRUE(doc.Accept(writer));
    EXPECT_EQ(std::string(buffer.GetString(), buffer.GetSize()),
              "{\"cmd_idx\":\"42\",\"cmd_idx\":\"\",\"traceId\":\"t\",\"traceId\":\"u\",\"check\":\"uninstall\","
              "\"view_type\":\"1\",\"view_object\":\"1\",\"view_param\":\"1\"}");
}
