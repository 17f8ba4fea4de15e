// The answers to one request, gathered from the broker's network thread: each printed once
// as a JSON line on standard output, each machine counted once, and a summary at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace talvexctl {

class CCollector {
public:
    // `vecIds`: the machines asked (empty: all); `strCmdIdx`: the request's id.
    CCollector(const std::vector<std::string>& vecIds, const std::string& strCmdIdx);

    // "talvex/ID/out/TYPE": printed once when it answers our request.
    void OnMessage(const std::string& strTopic, const std::string& strPayload);
    // Waits until every expected machine answered, the wait ran out or a stop signal came.
    void Wait(double dSeconds);
    // Prints the summary; returns the exit status.
    int Finish();

private:
    long long ElapsedMs() const;

    std::set<std::string> m_setExpected;  // empty: all
    std::string m_strCmdIdx;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::set<std::string> m_setSeen;
    std::set<std::string> m_setAnswered;
    long long m_nLastAnswerMs = 0;
};

}  // namespace talvexctl
