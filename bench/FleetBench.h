// What the fleet benchmarks share: an echo through the broker made of plain MQTT clients, a
// client that publishes requests and times their answers, and percentiles.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/testsupport/FleetUtil.h"
#include "hostagent/testsupport/TestUtil.h"

namespace fleetbench {

using Clock = std::chrono::steady_clock;

// Raises this process's limit of open files to at least `nFiles`, which the brokers it starts
// inherit (beyond the hard limit only as root).
inline bool RaiseFileLimit(rlim_t nFiles)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= nFiles) {
        return true;
    }
    limit.rlim_cur = nFiles;
    limit.rlim_max = std::max(limit.rlim_max, nFiles);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// mosquitto_sub -t IN | mosquitto_pub -t OUT -l: every message on IN comes back on OUT.
class CEcho {
public:
    bool Start(int nPort, const std::string& strIn, const std::string& strOut)
    {
        int nPipe[2];
        if (pipe2(nPipe, O_CLOEXEC) != 0) {
            return false;
        }
        const std::string strPort = std::to_string(nPort);
        m_nSub = testutil::SpawnChild({"mosquitto_sub", "-h", "127.0.0.1", "-p", strPort, "-q", "1", "-t", strIn}, -1,
                                      nPipe[1], -1);
        m_nPub = testutil::SpawnChild({"mosquitto_pub", "-h", "127.0.0.1", "-p", strPort, "-q", "1", "-t", strOut, "-l"},
                                      nPipe[0], -1, -1);
        close(nPipe[0]);
        close(nPipe[1]);
        return m_nSub > 0 && m_nPub > 0;
    }

    ~CEcho()
    {
        testutil::KillChild(m_nSub);
        testutil::KillChild(m_nPub);
    }

private:
    pid_t m_nSub = -1;
    pid_t m_nPub = -1;
};

// Publishes requests and times their answers by the cmd_idx they carry.
class CTimer {
public:
    // From now on each request to "talvex/ID/in/..." is signed by `pOperator` as "bench", and
    // an answer from ID counts only when it verifies with mapMachineKeys[ID].
    void Sign(const talvexhost::CEd25519Key* pOperator, std::map<std::string, talvexhost::CEd25519Key> mapMachineKeys)
    {
        m_pOperator = pOperator;
        m_mapMachineKeys = std::move(mapMachineKeys);
    }

    bool Start(int nPort, const std::vector<std::string>& vecTopics)
    {
        talvexhost::_stMqttEndpoint endpoint;
        endpoint.strHost = "127.0.0.1";
        endpoint.nPort = nPort;
        std::string strWhy;
        m_client.SetReportFirstConnect(false);
        return m_client.Start(
                   endpoint, "bench-timer", false, hostagent::_stHostSettings(),
                   [this](const std::string& strTopic, const std::string& strPayload, bool) {
                       OnAnswer(strTopic, strPayload);
                   },
                   [this, vecTopics] {
                       for (const std::string& strTopic : vecTopics) {
                           m_client.Subscribe(strTopic);
                       }
                   },
                   strWhy) &&
               m_client.WaitSubscribed(10000);
    }

    // Sends one request per topic at once and waits for every answer; false after 10 s.
    bool Round(const std::vector<std::string>& vecTopics, std::vector<double>* pLatenciesUs)
    {
        std::vector<std::string> vecIdx;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < vecTopics.size(); ++i) {
                vecIdx.push_back(std::to_string(++m_nNext));
                m_mapSent[vecIdx.back()] = Clock::now();
            }
        }
        for (size_t i = 0; i < vecTopics.size(); ++i) {
            const std::string strBody = fleetutil::CheckBody("exist", vecIdx[i], "/no/such/file");
            m_client.Publish(vecTopics[i], IsSigned(vecTopics[i]) ? Signed(vecTopics[i], strBody) : strBody);
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool bAll = m_cond.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::all_of(vecIdx.begin(), vecIdx.end(), [&](const std::string& s) { return m_mapDone.count(s); });
        });
        for (const std::string& strIdx : vecIdx) {
            if (pLatenciesUs != nullptr && m_mapDone.count(strIdx) != 0) {
                pLatenciesUs->push_back(m_mapDone[strIdx]);
            }
            m_mapDone.erase(strIdx);
            m_mapSent.erase(strIdx);
        }
        return bAll;
    }

    void Stop() { m_client.Stop(0); }

private:
    bool IsSigned(const std::string& strTopic) const
    {
        return m_pOperator != nullptr && strTopic.compare(0, 7, "talvex/") == 0;
    }

    std::string Signed(const std::string& strTopic, const std::string& strBody) const
    {
        talvexhost::_stCommandEnvelope env;
        env.strOp = "bench";
        env.strTo = strTopic.substr(7, strTopic.find('/', 7) - 7);
        env.strType = "T_MSG_CHECK";
        env.nTs = talvexhost::UnixMillis();
        env.strNonce = talvexhost::NewNonce();
        env.strBody = strBody;
        std::string strJson;
        std::string strWhy;
        talvexhost::SignCommand(*m_pOperator, env, strJson, strWhy);
        return strJson;
    }

    // The body of a verified answer; empty when it does not verify.
    std::string VerifiedBody(const std::string& strTopic, const std::string& strPayload) const
    {
        talvexhost::_stAnswerEnvelope answer;
        std::string strWhy;
        auto it = m_mapMachineKeys.find(strTopic.substr(7, strTopic.find('/', 7) - 7));
        if (it == m_mapMachineKeys.end() || !talvexhost::ParseAnswer(strPayload, answer, strWhy) ||
            !talvexhost::VerifyAnswer(it->second, answer)) {
            return std::string();
        }
        return answer.strBody;
    }

    // Timed once verified: a signed round trip ends when the answer is known to be the machine's.
    void OnAnswer(const std::string& strTopic, const std::string& strPayload)
    {
        const std::string strIdx =
            fleetutil::CmdIdxOf(IsSigned(strTopic) ? VerifiedBody(strTopic, strPayload) : strPayload);
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapSent.find(strIdx);
        if (it != m_mapSent.end()) {
            m_mapDone[strIdx] = std::chrono::duration<double, std::micro>(now - it->second).count();
            m_cond.notify_all();
        }
    }

    talvexhost::CMqttClient m_client;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    unsigned long m_nNext = 0;
    std::map<std::string, Clock::time_point> m_mapSent;
    std::map<std::string, double> m_mapDone;
    const talvexhost::CEd25519Key* m_pOperator = nullptr;
    std::map<std::string, talvexhost::CEd25519Key> m_mapMachineKeys;
};

inline double Percentile(std::vector<double> vecValues, double dFraction)
{
    if (vecValues.empty()) {
        return 0;
    }
    std::sort(vecValues.begin(), vecValues.end());
    const size_t nAt = std::min(vecValues.size() - 1, static_cast<size_t>(dFraction * vecValues.size()));
    return vecValues[nAt];
}

}  // namespace fleetbench
