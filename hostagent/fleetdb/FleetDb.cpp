// The fleet database over either engine: every statement once, in the SQL both speak, each
// call one transaction under the connection's lock. What makes writes idempotent is in the
// schema's keys (a hunt by its nonce, an answer by its machine and signature) and in
// INSERT ... ON CONFLICT, so a second service or a redelivered message stores nothing twice.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/fleetdb/SqlConn.h"
#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Envelope.h"

namespace talvexfleetd {

namespace {

int64_t ToInt(const std::string& strValue)
{
    return std::strtoll(strValue.c_str(), nullptr, 10);
}

// The machines a hunt targets, with their state in it: every known machine its "to" names
// now, and every machine it was relayed to or answered by (a machine that lost the label
// since still counts, and so does one that answered before it announced itself).
const char* const kHuntMachinesSql =
    "SELECT m.id, m.online, COALESCE(hm.state, 0), COALESCE(hm.delivered_ms, 0), COALESCE(hm.answered_ms, 0)"
    " FROM machines m LEFT JOIN hunt_machines hm ON hm.hunt = $1 AND hm.machine = m.id"
    " WHERE $2 = 1 OR m.id = $4 OR hm.machine IS NOT NULL"
    " OR EXISTS (SELECT 1 FROM machine_labels l WHERE l.machine = m.id AND l.label = $3)"
    " UNION ALL"
    " SELECT hm.machine, 0, hm.state, hm.delivered_ms, hm.answered_ms FROM hunt_machines hm"
    " WHERE hm.hunt = $1 AND NOT EXISTS (SELECT 1 FROM machines m WHERE m.id = hm.machine)"
    " ORDER BY 1";

const char* const kHuntColumns = "id, envelope, operator, target, type, created_ms, expires_ms, stopped_ms";

_stHuntRow HuntFrom(const std::vector<std::string>& vecRow)
{
    _stHuntRow row;
    row.strId = vecRow[0];
    row.strEnvelope = vecRow[1];
    row.strOperator = vecRow[2];
    row.strTo = vecRow[3];
    row.strType = vecRow[4];
    row.nCreatedMs = ToInt(vecRow[5]);
    row.nExpiresMs = ToInt(vecRow[6]);
    row.nStoppedMs = ToInt(vecRow[7]);
    return row;
}

class CFleetDb : public IFleetDb {
public:
    explicit CFleetDb(std::unique_ptr<ISqlConn> conn) : m_conn(std::move(conn)) {}

    bool SavePresence(const _stMachineRow& row, std::string& strWhy) override
    {
        if (row.strId.empty()) {
            strWhy = "a machine without an id is not stored";
            return false;
        }
        return Write(strWhy, [&] {
            // An older presence arriving late (a retained message read after a newer one)
            // changes nothing; the first sighting stays what it was.
            _stSqlResult result;
            if (!m_conn->Exec("INSERT INTO machines (id, online, version, fingerprint, first_seen_ms, last_seen_ms)"
                              " VALUES ($1, $2, $3, $4, $5, $6)"
                              " ON CONFLICT (id) DO UPDATE SET online = excluded.online, version = excluded.version,"
                              " fingerprint = excluded.fingerprint, last_seen_ms = excluded.last_seen_ms"
                              " WHERE excluded.last_seen_ms >= machines.last_seen_ms",
                              {SqlText(row.strId), SqlInt(row.bOnline ? 1 : 0), SqlText(row.strVersion),
                               SqlText(row.strFingerprint), SqlInt(row.nFirstSeenMs != 0 ? row.nFirstSeenMs : row.nLastSeenMs),
                               SqlInt(row.nLastSeenMs)},
                              &result, strWhy)) {
                return false;
            }
            if (result.nChanged == 0) {
                return true;
            }
            if (!m_conn->Exec("DELETE FROM machine_labels WHERE machine = $1", {SqlText(row.strId)}, nullptr, strWhy)) {
                return false;
            }
            for (const std::string& strLabel : row.vecLabels) {
                if (!m_conn->Exec("INSERT INTO machine_labels (machine, label) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                                  {SqlText(row.strId), SqlText(strLabel)}, nullptr, strWhy)) {
                    return false;
                }
            }
            return true;
        });
    }

    bool CountUnverified(const std::string& strMachine, std::string& strWhy) override
    {
        return Write(strWhy, [&] {
            return m_conn->Exec("INSERT INTO unverified (machine, n) VALUES ($1, 1)"
                                " ON CONFLICT (machine) DO UPDATE SET n = unverified.n + 1",
                                {SqlText(strMachine)}, nullptr, strWhy);
        });
    }

    bool Machines(std::vector<_stMachineRow>& vecRows, std::string& strWhy) override
    {
        vecRows.clear();
        _stSqlResult machines;
        _stSqlResult labels;
        if (!Read(strWhy, [&] {
                return m_conn->Exec("SELECT m.id, m.online, m.version, m.fingerprint, m.first_seen_ms, m.last_seen_ms,"
                                    " COALESCE(u.n, 0) FROM machines m LEFT JOIN unverified u ON u.machine = m.id"
                                    " ORDER BY m.id",
                                    {}, &machines, strWhy) &&
                       m_conn->Exec("SELECT machine, label FROM machine_labels ORDER BY machine, label", {}, &labels,
                                    strWhy);
            })) {
            return false;
        }
        size_t nLabel = 0;
        for (const auto& vecRow : machines.vecRows) {
            _stMachineRow row;
            row.strId = vecRow[0];
            row.bOnline = vecRow[1] == "1";
            row.strVersion = vecRow[2];
            row.strFingerprint = vecRow[3];
            row.nFirstSeenMs = ToInt(vecRow[4]);
            row.nLastSeenMs = ToInt(vecRow[5]);
            row.nUnverified = static_cast<uint64_t>(ToInt(vecRow[6]));
            // Both lists are in id order, and every label's machine is in the first.
            while (nLabel < labels.vecRows.size() && labels.vecRows[nLabel][0] < row.strId) {
                ++nLabel;
            }
            while (nLabel < labels.vecRows.size() && labels.vecRows[nLabel][0] == row.strId) {
                row.vecLabels.push_back(labels.vecRows[nLabel++][1]);
            }
            vecRows.push_back(std::move(row));
        }
        return true;
    }

    bool SaveServiceCurrent(const _stServiceRow& row, std::string& strWhy) override
    {
        if (row.strId.empty()) {
            strWhy = "a service without an id is not stored";
            return false;
        }
        return Write(strWhy, [&] {
            return m_conn->Exec("INSERT INTO services (id, current_ms) VALUES ($1, $2)"
                                " ON CONFLICT (id) DO UPDATE SET current_ms = excluded.current_ms"
                                " WHERE excluded.current_ms > services.current_ms",
                                {SqlText(row.strId), SqlInt(row.nCurrentMs)}, nullptr, strWhy);
        });
    }

    bool Services(std::vector<_stServiceRow>& vecRows, std::string& strWhy) override
    {
        vecRows.clear();
        _stSqlResult result;
        if (!Read(strWhy, [&] {
                return m_conn->Exec("SELECT id, current_ms FROM services ORDER BY id", {}, &result, strWhy);
            })) {
            return false;
        }
        for (const auto& vecRow : result.vecRows) {
            vecRows.push_back({vecRow[0], ToInt(vecRow[1])});
        }
        return true;
    }

    bool AddHunt(const _stHuntRow& row, bool& bAdded, std::string& strWhy) override
    {
        bAdded = false;
        if (row.strId.empty()) {
            strWhy = "a hunt without an id is not stored";
            return false;
        }
        _stSqlResult result;
        if (!Write(strWhy, [&] {
                return m_conn->Exec(std::string("INSERT INTO hunts (") + kHuntColumns +
                                        ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO NOTHING",
                                    {SqlText(row.strId), SqlBlob(row.strEnvelope), SqlText(row.strOperator),
                                     SqlText(row.strTo), SqlText(row.strType), SqlInt(row.nCreatedMs),
                                     SqlInt(row.nExpiresMs), SqlInt(row.nStoppedMs)},
                                    &result, strWhy);
            })) {
            return false;
        }
        bAdded = result.nChanged == 1;
        return true;
    }

    bool StopHunt(const std::string& strHunt, int64_t nNowMs, std::string& strWhy) override
    {
        return Write(strWhy, [&] {
            _stSqlResult result;
            if (!m_conn->Exec("UPDATE hunts SET stopped_ms = $2 WHERE id = $1 AND stopped_ms = 0",
                              {SqlText(strHunt), SqlInt(nNowMs)}, &result, strWhy)) {
                return false;
            }
            // Stopping a stopped hunt keeps the first stop's time and succeeds.
            return result.nChanged == 1 || HuntExists(strHunt, strWhy);
        });
    }

    bool Hunts(std::vector<_stHuntRow>& vecRows, std::string& strWhy) override
    {
        return SelectHunts(std::string("SELECT ") + kHuntColumns + " FROM hunts ORDER BY created_ms, id", {}, vecRows,
                           strWhy);
    }

    bool FindHunt(const std::string& strHunt, _stHuntRow& row, bool& bFound, std::string& strWhy) override
    {
        std::vector<_stHuntRow> vecRows;
        bFound = false;
        if (!SelectHunts(std::string("SELECT ") + kHuntColumns + " FROM hunts WHERE id = $1", {SqlText(strHunt)},
                         vecRows, strWhy)) {
            return false;
        }
        if (!vecRows.empty()) {
            row = vecRows[0];
            bFound = true;
        }
        return true;
    }

    bool LiveHunts(int64_t nNowMs, std::vector<_stHuntRow>& vecRows, std::string& strWhy) override
    {
        return SelectHunts(std::string("SELECT ") + kHuntColumns +
                               " FROM hunts WHERE stopped_ms = 0 AND expires_ms > $1 ORDER BY created_ms, id",
                           {SqlInt(nNowMs)}, vecRows, strWhy);
    }

    bool MarkDelivered(const std::string& strHunt, const std::string& strMachine, int64_t nNowMs,
                       std::string& strWhy) override
    {
        return MarkDeliveredMany(strHunt, {strMachine}, nNowMs, strWhy);
    }

    bool MarkDeliveredMany(const std::string& strHunt, const std::vector<std::string>& vecMachines, int64_t nNowMs,
                           std::string& strWhy) override
    {
        return Write(strWhy, [&] {
            if (!HuntExists(strHunt, strWhy)) {
                return false;
            }
            for (const std::string& strMachine : vecMachines) {
                if (!m_conn->Exec("INSERT INTO hunt_machines (hunt, machine, state, delivered_ms, answered_ms)"
                                  " VALUES ($1, $2, 1, $3, 0)"
                                  " ON CONFLICT (hunt, machine) DO UPDATE SET delivered_ms = excluded.delivered_ms,"
                                  " state = CASE WHEN hunt_machines.state = 0 THEN 1 ELSE hunt_machines.state END",
                                  {SqlText(strHunt), SqlText(strMachine), SqlInt(nNowMs)}, nullptr, strWhy)) {
                    return false;
                }
            }
            return true;
        });
    }

    bool HuntMachines(const std::string& strHunt, std::vector<_stHuntMachineRow>& vecRows,
                      std::string& strWhy) override
    {
        vecRows.clear();
        _stSqlResult result;
        if (!Read(strWhy, [&] { return SelectHuntMachines(strHunt, result, strWhy); })) {
            return false;
        }
        for (const auto& vecRow : result.vecRows) {
            _stHuntMachineRow row;
            row.strMachine = vecRow[0];
            row.enState = static_cast<_enHuntState>(ToInt(vecRow[2]));
            row.nDeliveredMs = ToInt(vecRow[3]);
            row.nAnsweredMs = ToInt(vecRow[4]);
            vecRows.push_back(std::move(row));
        }
        return true;
    }

    bool HuntStatus(const std::string& strHunt, _stHuntCounts& counts, std::string& strWhy) override
    {
        counts = _stHuntCounts();
        _stSqlResult result;
        if (!Read(strWhy, [&] { return SelectHuntMachines(strHunt, result, strWhy); })) {
            return false;
        }
        for (const auto& vecRow : result.vecRows) {
            ++counts.nTargeted;
            counts.nOnline += vecRow[1] == "1" ? 1 : 0;
            switch (static_cast<_enHuntState>(ToInt(vecRow[2]))) {
                case HUNT_WAITING: ++counts.nWaiting; break;
                case HUNT_DELIVERED: ++counts.nDelivered; break;
                case HUNT_ANSWERED: ++counts.nAnswered; break;
                case HUNT_REFUSED: ++counts.nRefused; break;
            }
        }
        return true;
    }

    bool StoreAnswer(const _stAnswerRow& row, bool& bAdded, std::string& strWhy) override
    {
        std::vector<bool> vecAdded;
        const bool bOk = StoreAnswers({row}, vecAdded, strWhy);
        bAdded = bOk && vecAdded[0];
        return bOk;
    }

    bool StoreAnswers(const std::vector<_stAnswerRow>& vecRows, std::vector<bool>& vecAdded,
                      std::string& strWhy) override
    {
        vecAdded.assign(vecRows.size(), false);
        // The keys are read before the transaction, so that parsing the envelopes does not
        // hold the database's lock the readers and the writer share.
        std::vector<std::string> vecKeys(vecRows.size());
        for (size_t n = 0; n < vecRows.size(); ++n) {
            if (!AnswerKey(vecRows[n], vecKeys[n], strWhy)) {
                return false;
            }
        }
        std::vector<bool> vecDone(vecRows.size(), false);
        if (!Write(strWhy, [&] {
                for (size_t n = 0; n < vecRows.size(); ++n) {
                    bool bAdded = false;
                    if (!InsertAnswer(vecRows[n], vecKeys[n], bAdded, strWhy)) {
                        return false;
                    }
                    vecDone[n] = bAdded;
                }
                return true;
            })) {
            return false;
        }
        vecAdded = vecDone;
        return true;
    }

    bool AnswersOf(const std::string& strHunt, std::vector<_stAnswerRow>& vecRows, std::string& strWhy) override
    {
        vecRows.clear();
        _stSqlResult result;
        if (!Read(strWhy, [&] {
                return m_conn->Exec("SELECT machine, hunt, type, ts, re, cmd, body, envelope, refusal, stored_ms"
                                    " FROM answers WHERE hunt = $1 ORDER BY stored_ms, machine, ts",
                                    {SqlText(strHunt)}, &result, strWhy);
            })) {
            return false;
        }
        for (const auto& vecRow : result.vecRows) {
            _stAnswerRow row;
            row.strMachine = vecRow[0];
            row.strHunt = vecRow[1];
            row.strType = vecRow[2];
            row.nTs = ToInt(vecRow[3]);
            row.strRe = vecRow[4];
            row.strCmd = vecRow[5];
            row.strBody = vecRow[6];
            row.strEnvelope = vecRow[7];
            row.bRefusal = vecRow[8] == "1";
            row.nStoredMs = ToInt(vecRow[9]);
            vecRows.push_back(std::move(row));
        }
        return true;
    }

private:
    // One transaction around fnBody: a write takes the write lock at once and leaves nothing
    // when any step fails; a read sees one snapshot for all its statements.
    template <typename F>
    bool Transaction(bool bWrite, std::string& strWhy, F fnBody)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_conn->Begin(bWrite, strWhy)) {
            return false;
        }
        if (!fnBody() || !m_conn->Commit(strWhy)) {
            m_conn->Rollback();
            return false;
        }
        return true;
    }
    template <typename F>
    bool Write(std::string& strWhy, F fnBody)
    {
        return Transaction(true, strWhy, fnBody);
    }
    template <typename F>
    bool Read(std::string& strWhy, F fnBody)
    {
        return Transaction(false, strWhy, fnBody);
    }

    // Within a transaction: the hunt's "to"; false, saying so, for a hunt that is not stored.
    bool HuntTarget(const std::string& strHunt, std::string& strTo, std::string& strWhy)
    {
        _stSqlResult result;
        if (!m_conn->Exec("SELECT target FROM hunts WHERE id = $1", {SqlText(strHunt)}, &result, strWhy)) {
            return false;
        }
        if (result.vecRows.empty()) {
            strWhy = "no hunt " + strHunt + " in " + m_conn->Where();
            return false;
        }
        strTo = result.vecRows[0][0];
        return true;
    }

    bool HuntExists(const std::string& strHunt, std::string& strWhy)
    {
        std::string strTo;
        return HuntTarget(strHunt, strTo, strWhy);
    }

    bool SelectHunts(const std::string& strSql, const std::vector<_stSqlParam>& vecParams,
                     std::vector<_stHuntRow>& vecRows, std::string& strWhy)
    {
        vecRows.clear();
        _stSqlResult result;
        if (!Read(strWhy, [&] { return m_conn->Exec(strSql, vecParams, &result, strWhy); })) {
            return false;
        }
        for (const auto& vecRow : result.vecRows) {
            vecRows.push_back(HuntFrom(vecRow));
        }
        return true;
    }

    // Within a read transaction: the hunt's machines as kHuntMachinesSql selects them.
    bool SelectHuntMachines(const std::string& strHunt, _stSqlResult& result, std::string& strWhy)
    {
        std::string strTo;
        if (!HuntTarget(strHunt, strTo, strWhy)) {
            return false;
        }
        const std::string strLabelPrefix = "label:";
        const bool bAll = strTo == "all";
        const bool bLabel = strTo.compare(0, strLabelPrefix.size(), strLabelPrefix) == 0;
        return m_conn->Exec(kHuntMachinesSql,
                            {SqlText(strHunt), SqlInt(bAll ? 1 : 0),
                             SqlText(bLabel ? strTo.substr(strLabelPrefix.size()) : std::string()),
                             SqlText(!bAll && !bLabel ? strTo : std::string())},
                            &result, strWhy);
    }

    // The key an answer is stored under: the SHA-256 of its envelope's signature. False,
    // saying so, for an envelope that is not a signed answer.
    static bool AnswerKey(const _stAnswerRow& row, std::string& strKey, std::string& strWhy)
    {
        talvexhost::_stAnswerEnvelope env;
        if (!talvexhost::ParseAnswer(row.strEnvelope, env, strWhy)) {
            strWhy = "an answer from " + row.strMachine + " is not stored: " + strWhy;
            return false;
        }
        strKey = talvexhost::Sha256Hex(env.strSig);
        return true;
    }

    // Within a write transaction: the answer, once per machine and signature, and the move
    // of that machine's state in its hunt. An answer ends a refusal's state (the machine ran
    // it after all); a refusal never ends an answer's.
    bool InsertAnswer(const _stAnswerRow& row, const std::string& strKey, bool& bAdded, std::string& strWhy)
    {
        _stSqlResult result;
        if (!m_conn->Exec("INSERT INTO answers (machine, sig, hunt, type, ts, re, cmd, body, envelope, refusal, stored_ms)"
                          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (machine, sig) DO NOTHING",
                          {SqlText(row.strMachine), SqlText(strKey), SqlText(row.strHunt), SqlText(row.strType),
                           SqlInt(row.nTs), SqlText(row.strRe), SqlText(row.strCmd), SqlBlob(row.strBody),
                           SqlBlob(row.strEnvelope), SqlInt(row.bRefusal ? 1 : 0), SqlInt(row.nStoredMs)},
                          &result, strWhy)) {
            return false;
        }
        bAdded = result.nChanged == 1;
        if (!bAdded || row.strHunt.empty()) {
            return true;
        }
        return m_conn->Exec("INSERT INTO hunt_machines (hunt, machine, state, delivered_ms, answered_ms)"
                            " SELECT id, $2, $3, 0, $4 FROM hunts WHERE id = $1"
                            " ON CONFLICT (hunt, machine) DO UPDATE SET state = excluded.state,"
                            " answered_ms = excluded.answered_ms"
                            " WHERE hunt_machines.state < 2 OR (hunt_machines.state = 3 AND excluded.state = 2)",
                            {SqlText(row.strHunt), SqlText(row.strMachine),
                             SqlInt(row.bRefusal ? HUNT_REFUSED : HUNT_ANSWERED), SqlInt(row.nStoredMs)},
                            nullptr, strWhy);
    }

    std::mutex m_mutex;
    std::unique_ptr<ISqlConn> m_conn;
};

bool IsPostgresUrl(const std::string& strLocation)
{
    return strLocation.rfind("postgresql://", 0) == 0 || strLocation.rfind("postgres://", 0) == 0;
}

}  // namespace

_stAnswerRow AnswerRowOf(const talvexhost::_stAnswerEnvelope& env, const std::string& strEnvelope,
                         const std::string& strHunt, int64_t nStoredMs)
{
    _stAnswerRow row;
    row.strMachine = env.strMachine;
    row.strHunt = strHunt;
    row.strType = env.strType;
    row.nTs = env.nTs;
    row.strRe = env.strRe;
    row.strCmd = env.strCmd;
    row.strBody = env.strBody;
    row.strEnvelope = strEnvelope;
    row.bRefusal = env.strType == "T_MSG_CHECK_REFUSED";
    row.nStoredMs = nStoredMs;
    return row;
}

bool OpenFleetDb(const std::string& strLocation, const std::string& strPassword, bool bReadOnly,
                 std::unique_ptr<IFleetDb>& db, std::string& strWhy)
{
    std::unique_ptr<ISqlConn> conn;
    if (!(IsPostgresUrl(strLocation) ? OpenPgConn(strLocation, strPassword, bReadOnly, conn, strWhy)
                                     : OpenSqliteConn(strLocation, bReadOnly, conn, strWhy))) {
        return false;
    }
    if (!bReadOnly && !MigrateSchema(*conn, SchemaVersion(), strWhy)) {
        return false;
    }
    if (bReadOnly && !CheckSchemaReadable(*conn, strWhy)) {
        return false;
    }
    db.reset(new CFleetDb(std::move(conn)));
    return true;
}

}  // namespace talvexfleetd
