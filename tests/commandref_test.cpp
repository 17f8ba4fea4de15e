// The command reference, docs/commands.md, against the rows the command table is loaded
// from: every command has its row and its example there, and the reference lists no
// command the rows lack, so the two cannot drift apart. And the load itself: the shipped
// rows load, and a name listed twice is refused.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/orv/Log.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/testsupport/TestSupport.h"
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

TEST(CommandReference, ListsExactlyTheCommandsOfTheRows)
{
    std::set<std::string> setRows;
    for (const _stCmdRow& row : CCheckMsgDeal::CommandRows()) {
        setRows.insert(row.pszName);
    }
    const _stReference ref = ReadReference(std::string(TALVEX_SOURCE_DIR) + "/docs/commands.md");
    EXPECT_EQ("", Differences(ref.mapRows, setRows)) << "rows of docs/commands.md";
    EXPECT_EQ("", Differences(ref.mapExamples, setRows)) << "examples of docs/commands.md";
}

class CommandTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pDeal = CSingleton<CCheckMsgDeal>::NewInstance();
        ASSERT_NE(m_pDeal, nullptr);
    }
    void TearDown() override
    {
        m_pDeal->UnInit();
        CSingleton<CCheckMsgDeal>::RemoveInstance();
    }

    // The log lines of level 2 the load wrote.
    std::vector<std::string> FailureLines(const hostagent::test::CLogCapture& log) const
    {
        std::vector<std::string> vecLines;
        for (const hostagent::test::CLogCapture::_stLine& line : log.Lines()) {
            if (line.nLevel == orv::ORV_LOG_FAILURE) {
                vecLines.push_back(line.strText);
            }
        }
        return vecLines;
    }

    CCheckMsgDeal* m_pDeal = nullptr;
};

// The families' rows together list no name twice (each command reaching its handler is
// what every command's own tests send it for).
TEST_F(CommandTableTest, TheShippedRowsLoadWithoutAComplaint)
{
    hostagent::test::CLogCapture log;
    ASSERT_TRUE(m_pDeal->Init());
    EXPECT_TRUE(FailureLines(log).empty());
    const std::vector<_stCmdRow> vecRows = CCheckMsgDeal::CommandRows();
    EXPECT_EQ(m_pDeal->GetCmdTable().size(), vecRows.size());
    // A second start loads the same table again, without a complaint.
    EXPECT_TRUE(m_pDeal->Init());
    EXPECT_EQ(m_pDeal->GetCmdTable().size(), vecRows.size());
    EXPECT_TRUE(FailureLines(log).empty());
}

TEST_F(CommandTableTest, ANameListedTwiceIsRefusedAndKeepsItsFirstRow)
{
    std::vector<_stCmdRow> vecRows = CCheckMsgDeal::CommandRows();
    vecRows.push_back({"ps", &CCheckMsgDeal::OnCmdView});
    vecRows.push_back({"modinst", nullptr, NAME_MODULE, "", false, &CCheckMsgDeal::OnCmdModRemove});

    hostagent::test::CLogCapture log;
    EXPECT_FALSE(m_pDeal->LoadCommands(vecRows));
    EXPECT_EQ(FailureLines(log),
              (std::vector<std::string>{"command listed twice : ps", "command listed twice : modinst"}));
    EXPECT_EQ(m_pDeal->GetCmdTable().size(), 36u);
    EXPECT_EQ(m_pDeal->GetCmdTable().at("ps").pfnHandler, &CCheckMsgDeal::OnCmdPs);
    EXPECT_EQ(m_pDeal->GetCmdTable().at("modinst").pfnModuleHandler, &CCheckMsgDeal::OnCmdModInst);
    EXPECT_EQ(m_pDeal->GetCmdTable().at("modinst").enNameCheck, NAME_MODULE);
}

// A module command's handler takes the paths the dispatcher made, any other the fields as
// they came: a row whose handler does not fit its name check is left out, and the load refused.
TEST_F(CommandTableTest, ARowWithoutTheHandlerItsNameCheckCallsIsRefused)
{
    std::vector<_stCmdRow> vecRows = CCheckMsgDeal::CommandRows();
    vecRows.push_back({"plain", nullptr});
    vecRows.push_back({"mixed", &CCheckMsgDeal::OnCmdView, NAME_MODULE, "", false, &CCheckMsgDeal::OnCmdModRemove});
    vecRows.push_back({"bare", &CCheckMsgDeal::OnCmdView, NAME_MODULE_VERSION});

    hostagent::test::CLogCapture log;
    EXPECT_FALSE(m_pDeal->LoadCommands(vecRows));
    EXPECT_EQ(FailureLines(log), (std::vector<std::string>{"command without the handler its name check calls : plain",
                                                           "command without the handler its name check calls : mixed",
                                                           "command without the handler its name check calls : bare"}));
    EXPECT_EQ(m_pDeal->GetCmdTable().size(), 36u);
    EXPECT_EQ(0u, m_pDeal->GetCmdTable().count("mixed"));
}

}  // namespace
