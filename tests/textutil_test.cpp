// The helpers that make message words safe for a shell, a path and a URL.
#include "util/TextUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostagent/testsupport/TestUtil.h"

namespace {

TEST(TextUtilTest, PlainNamesAreOnePathComponent)
{
    const std::vector<std::pair<std::string, bool>> vecCases = {
        {"drovi_quartz", true},
        {"drovi_quartz-2.1.0", true},
        {"..a", true},
        {"a b;$(id)", true},
        {std::string(255, 'n'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"../agent", false},
        {"a/b", false},
        {"/", false},
        {"x/", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'n'), false},
    };
    for (const auto& c : vecCases) {
        EXPECT_EQ(c.second, IsPlainName(c.first)) << c.first;
    }
}

TEST(TextUtilTest, PercentEncodingKeepsOnlyUnreservedBytes)
{
    const std::vector<std::pair<std::string, std::string>> vecCases = {
        {"drovi_quartz-2.1.0~x", "drovi_quartz-2.1.0~x"},
        {"a?b#c%d e/f", "a%3Fb%23c%25d%20e%2Ff"},
        {"..", ".."},
        {std::string("\0\xff+", 3), "%00%FF%2B"},
        {"", ""},
    };
    for (const auto& c : vecCases) {
        EXPECT_EQ(c.second, PercentEncode(c.first)) << c.first;
    }
}

TEST(TextUtilTest, ShellQuotedWordsReachTheProgramUnchanged)
{
    for (const std::string& strWord : {std::string("plain"), std::string("it's"), std::string("$(id);`x` \\ \"q\""),
                                       std::string("''"), std::string()}) {
        EXPECT_EQ(strWord, testutil::ShellOutput("printf %s " + ShellQuote(strWord))) << strWord;
    }
}

}  // namespace
