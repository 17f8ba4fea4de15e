// How talvex-ctl shows what it gathered: answers and machines as JSON objects (one a line,
// for jq and scripts), as an aligned table (for people at a terminal) or as plain text lines
// (for grep), and the progress line a run to many machines keeps on standard error at a
// terminal.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "hostagent/talvex-ctl/Ctl.h"

namespace talvexctl {

// Prints each answer as it comes, in one format.
class CAnswerPrinter {
public:
    // `nIdWidth`: the width of the machine column of a table (the longest id expected).
    CAnswerPrinter(_enFormat enFormat, size_t nIdWidth) : m_enFormat(enFormat), m_nIdWidth(nIdWidth) {}
    // json: {"machine": ID, "type": TYPE, and the members of the body}, or the body as "body"
    // ("body_b64" when its bytes are not UTF-8) when it is no JSON object or has a member named
    // machine or type; table: machine, check_ret (or "refused", "upload") and the first line of
    // the result; text: each line of the result after "ID: ". False when standard output
    // could not take it.
    bool Print(const std::string& strMachine, const std::string& strType, const std::string& strBody);
    // The progress line to take away before an answer is written.
    void SetProgress(class CProgress* pProgress) { m_pProgress = pProgress; }

private:
    class CProgress* m_pProgress = nullptr;
    _enFormat m_enFormat;
    size_t m_nIdWidth;
    bool m_bHeaderDone = false;
};

// The rows of a table: each column as wide as its widest cell, two spaces between, the last
// column unpadded; the first row is the header.
std::string AlignedTable(const std::vector<std::vector<std::string>>& vecRows);

// "answered N of M, waiting K (slowest: ID, S s)" on standard error at a terminal, redrawn at
// most 10 times a second; does nothing when standard error is not a terminal.
class CProgress {
public:
    CProgress();
    ~CProgress() { Clear(); }
    bool Enabled() const { return m_bEnabled; }
    // Redraws with the counts, unless the last draw was less than 100 ms ago.
    void Update(size_t nAnswered, size_t nExpected, const std::vector<std::string>& vecWaiting,
                std::chrono::steady_clock::time_point sent);
    // Takes the line away, before anything else is written to the terminal.
    void Clear();

private:
    bool m_bEnabled;
    bool m_bShown = false;
    std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace talvexctl
