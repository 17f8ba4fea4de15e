// The command reference, docs/commands.md, against the module's command table: every
// command the table holds has its row and its example there, and the reference lists no
// command the table lacks, so the two cannot drift apart.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/CheckMsgDeal.h"

namespace {

// How often each name occurs in the reference: as the first cell of a table row
// ("| `name` |"), and as the heading of an example ("### name").
struct _stReference {
    std::map<std::string, int> mapRows;
    std::map<std::string, int> mapExamples;
};

_stReference ReadReference(const std::string& strPath)
{
    _stReference ref;
    std::ifstream in(strPath);
    EXPECT_TRUE(in.good()) << strPath;
    const std::regex row("^\\| `([^`]+)` \\|");
    const std::regex example("^### (\\S+)$");
    std::smatch match;
    for (std::string strLine; std::getline(in, strLine);) {
        if (std::regex_search(strLine, match, row)) {
            ++ref.mapRows[match[1]];
        } else if (std::regex_match(strLine, match, example)) {
            ++ref.mapExamples[match[1]];
        }
    }
    return ref;
}

// The names that occur in `mapCounts` other than exactly once, or not in `setTable`, and
// the table's names that are missing from it.
std::string Differences(const std::map<std::string, int>& mapCounts, const std::set<std::string>& setTable)
{
    std::ostringstream out;
    for (const auto& entry : mapCounts) {
        if (setTable.count(entry.first) == 0) {
            out << " not in the table: " << entry.first << ";";
        } else if (entry.second != 1) {
            out << " listed " << entry.second << " times: " << entry.first << ";";
        }
    }
    for (const std::string& strName : setTable) {
        if (mapCounts.count(strName) == 0) {
            out << " missing: " << strName << ";";
        }
    }
    return out.str();
}

TEST(CommandReference, ListsExactlyTheCommandsOfTheTable)
{
    CCheckMsgDeal* pDeal = CSingleton<CCheckMsgDeal>::NewInstance();
    ASSERT_NE(pDeal, nullptr);
    ASSERT_TRUE(pDeal->Init());
    std::set<std::string> setTable;
    for (const auto& entry : pDeal->GetCmdTable()) {
        setTable.insert(entry.first);
    }
    pDeal->UnInit();
    CSingleton<CCheckMsgDeal>::RemoveInstance();

    const _stReference ref = ReadReference(std::string(TALVEX_SOURCE_DIR) + "/docs/commands.md");
    EXPECT_EQ("", Differences(ref.mapRows, setTable)) << "rows of docs/commands.md";
    EXPECT_EQ("", Differences(ref.mapExamples, setTable)) << "examples of docs/commands.md";
}

}  // namespace
