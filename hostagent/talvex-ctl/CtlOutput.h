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

// The text as a terminal may show it: control characters (C0, DEL, C1), the bidirectional
// overrides that reorder what is shown, a backslash and bytes that are not UTF-8 become visible
// escapes (\x1b, \u202e, \\), so that a machine id or an answer from the fleet can neither
// move the cursor, rewrite the screen nor pass for other text. Printable UTF-8 stays as it is.
std::string TerminalSafe(const std::string& strText);
// What a table or text line shows of a field from outside: TerminalSafe when standard output
// is a terminal, the bytes unchanged otherwise (a pipe's reader takes them as sent).
std::string ShownText(const std::string& strText);

// A JSON text as a terminal may show it: the characters TerminalSafe escapes that JSON leaves
// as they are (DEL, C1, the bidirectional marks and overrides) as \u escapes, when standard
// output is a terminal; the same JSON value either way.
std::string JsonShown(const std::string& strJson);

// One field of a CSV line (RFC 4180): quoted when it holds a comma, a quote, a line end or
// leading or trailing white space, quotes doubled; and one that a spreadsheet would take for
// a formula (starting with = + - @, a tab or a carriage return) gets a ' in front.
std::string CsvField(const std::string& strText);
// Each row a CSV line ending in CRLF, the first row the header.
std::string CsvLines(const std::vector<std::vector<std::string>>& vecRows);

// What a table says of an answer: its return ("refused" for a refusal, "upload" for an upload
// announcement, "-" when the body has none) and its result (a refusal's reason).
void AnswerCells(const std::string& strType, const std::string& strBody, std::string& strRet, std::string& strResult);
// A result as a table shows it: its first line, and "  [+N lines]" when more follow.
std::string FirstLine(const std::string& strResult);
// The JSON line of an answer: {"machine": ID, "type": TYPE, ("time": ISO TIME,) and the
// members of the body}, or the body as "body" / "body_b64" when it is no JSON object or has a
// member of those names.
std::string AnswerJson(const std::string& strMachine, const std::string& strType, const std::string& strBody,
                       const std::string& strTime = std::string());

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
// column unpadded; the first row is the header. Each cell is ShownText.
std::string AlignedTable(const std::vector<std::vector<std::string>>& vecRows);

// The rows, the first the header, as `enFormat` prints rows: an AlignedTable (table), CSV
// lines (csv), or each row but the header its fields separated by a space (text: fields that
// hold none, so that `cut` and `awk` work), each field ShownText.
std::string RowsText(const std::vector<std::vector<std::string>>& vecRows, _enFormat enFormat);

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
