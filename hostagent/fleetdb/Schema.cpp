// The fleet database's schema, as an ordered list of migrations: version N is what the
// first N entries make. A database records the version it holds in schema_version; opening
// applies the missing entries in one transaction (so a failure leaves the version it had),
// and refuses a database made by a newer program, whose tables this one would misread.
//
// One text serves both engines. Integers are BIGINT (SQLite gives it integer affinity);
// bytes whose exactness matters (bodies and envelopes, which need not be UTF-8) are BLOB,
// written BYTEA for PostgreSQL. Booleans and states are integers.
#include <cstdlib>
#include <string>
#include <vector>

#include "hostagent/fleetdb/SqlConn.h"

namespace talvexfleetd {

namespace {

struct _stMigration {
    std::vector<const char*> vecStatements;
};

// Never edit an entry that a release has shipped: add one.
const std::vector<_stMigration>& Migrations()
{
    static const std::vector<_stMigration> s_vecMigrations = {
        // 1: the fleet, hunts, each machine's state in each hunt, and the answers.
        {{
            "CREATE TABLE machines ("
            " id TEXT PRIMARY KEY,"
            " online BIGINT NOT NULL,"
            " version TEXT NOT NULL,"
            " fingerprint TEXT NOT NULL,"
            " first_seen_ms BIGINT NOT NULL,"
            " last_seen_ms BIGINT NOT NULL)",
            "CREATE TABLE machine_labels ("
            " machine TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,"
            " label TEXT NOT NULL,"
            " PRIMARY KEY (machine, label))",
            // Counted apart from machines: what does not verify may come from an id that
            // never announced itself.
            "CREATE TABLE unverified ("
            " machine TEXT PRIMARY KEY,"
            " n BIGINT NOT NULL)",
            "CREATE TABLE hunts ("
            " id TEXT PRIMARY KEY,"
            " envelope BLOB NOT NULL,"
            " operator TEXT NOT NULL,"
            " target TEXT NOT NULL,"
            " type TEXT NOT NULL,"
            " created_ms BIGINT NOT NULL,"
            " expires_ms BIGINT NOT NULL,"
            " stopped_ms BIGINT NOT NULL)",
            // state: 0 waiting, 1 delivered, 2 answered, 3 refused (_enHuntState).
            "CREATE TABLE hunt_machines ("
            " hunt TEXT NOT NULL REFERENCES hunts(id),"
            " machine TEXT NOT NULL,"
            " state BIGINT NOT NULL,"
            " delivered_ms BIGINT NOT NULL,"
            " answered_ms BIGINT NOT NULL,"
            " PRIMARY KEY (hunt, machine))",
            // An answer is stored once per machine and signature (sig: the SHA-256 of the
            // signature's bytes, in hex), whoever receives it how often: the key two
            // services on one database meet on.
            "CREATE TABLE answers ("
            " machine TEXT NOT NULL,"
            " sig TEXT NOT NULL,"
            " hunt TEXT NOT NULL,"
            " type TEXT NOT NULL,"
            " ts BIGINT NOT NULL,"
            " re TEXT NOT NULL,"
            " cmd TEXT NOT NULL,"
            " body BLOB NOT NULL,"
            " envelope BLOB NOT NULL,"
            " refusal BIGINT NOT NULL,"
            " stored_ms BIGINT NOT NULL,"
            " PRIMARY KEY (machine, sig))",
        }},
        // 2: the reads a hunt's status and results make, by hunt and by label.
        {{
            "CREATE INDEX answers_by_hunt ON answers (hunt, stored_ms)",
            "CREATE INDEX machine_labels_by_label ON machine_labels (label, machine)",
        }},
        // 3: each service's latest time its view of the fleet was current, by its client id.
        {{
            "CREATE TABLE services ("
            " id TEXT PRIMARY KEY,"
            " current_ms BIGINT NOT NULL)",
        }},
    };
    return s_vecMigrations;
}

std::string InDialect(const ISqlConn& conn, const std::string& strSql)
{
    if (conn.Engine() != ENGINE_POSTGRESQL) {
        return strSql;
    }
    std::string strOut = strSql;
    const std::string strFrom = " BLOB ";
    for (size_t nAt = strOut.find(strFrom); nAt != std::string::npos; nAt = strOut.find(strFrom, nAt)) {
        strOut.replace(nAt, strFrom.size(), " BYTEA ");
        nAt += 7;
    }
    return strOut;
}

}  // namespace

int SchemaVersion()
{
    return static_cast<int>(Migrations().size());
}

bool ReadSchemaVersion(ISqlConn& conn, int& nVersion, std::string& strWhy)
{
    nVersion = 0;
    // Both engines answer this from their catalogue; a database without the table holds no
    // schema yet.
    const std::string strCatalogue =
        conn.Engine() == ENGINE_POSTGRESQL
            ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1"
            : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = $1";
    _stSqlResult result;
    if (!conn.Exec(strCatalogue, {SqlText("schema_version")}, &result, strWhy)) {
        return false;
    }
    if (result.vecRows.empty() || result.vecRows[0][0] == "0") {
        return true;
    }
    if (!conn.Exec("SELECT MAX(version) FROM schema_version", {}, &result, strWhy)) {
        return false;
    }
    if (!result.vecRows.empty() && !result.vecRows[0][0].empty()) {
        nVersion = static_cast<int>(std::strtol(result.vecRows[0][0].c_str(), nullptr, 10));
    }
    return true;
}

static std::string NewerRefusal(const ISqlConn& conn, int nVersion)
{
    return conn.Where() + " holds schema version " + std::to_string(nVersion) + ", newer than this program's (" +
           std::to_string(SchemaVersion()) + "): it was written by a newer talvex-fleetd; use that version or newer";
}

bool CheckSchemaReadable(ISqlConn& conn, std::string& strWhy)
{
    int nVersion = 0;
    if (!ReadSchemaVersion(conn, nVersion, strWhy)) {
        return false;
    }
    if (nVersion == 0) {
        strWhy = conn.Where() + " holds no fleet database yet (talvex-fleetd makes it when it starts)";
        return false;
    }
    if (nVersion > SchemaVersion()) {
        strWhy = NewerRefusal(conn, nVersion);
        return false;
    }
    if (nVersion < SchemaVersion()) {
        strWhy = conn.Where() + " holds schema version " + std::to_string(nVersion) + ", older than this program's (" +
                 std::to_string(SchemaVersion()) + "): start this version's talvex-fleetd once to migrate it";
        return false;
    }
    return true;
}

bool MigrateSchema(ISqlConn& conn, int nTarget, std::string& strWhy)
{
    if (!conn.Begin(true, strWhy)) {
        return false;
    }
    int nVersion = 0;
    bool bOk = conn.LockSchema(strWhy) && ReadSchemaVersion(conn, nVersion, strWhy);
    if (bOk && nVersion > SchemaVersion()) {
        strWhy = NewerRefusal(conn, nVersion);
        bOk = false;
    }
    if (bOk && nVersion >= nTarget) {
        conn.Rollback();
        return true;
    }
    if (bOk && nVersion == 0) {
        bOk = conn.Exec("CREATE TABLE schema_version (version BIGINT NOT NULL)", {}, nullptr, strWhy);
    }
    for (int n = nVersion; bOk && n < nTarget; ++n) {
        for (const char* pszSql : Migrations()[n].vecStatements) {
            if (!conn.Exec(InDialect(conn, pszSql), {}, nullptr, strWhy)) {
                strWhy = "migrating " + conn.Where() + " to schema version " + std::to_string(n + 1) + ": " + strWhy;
                bOk = false;
                break;
            }
        }
    }
    bOk = bOk && conn.Exec("DELETE FROM schema_version", {}, nullptr, strWhy) &&
          conn.Exec("INSERT INTO schema_version (version) VALUES ($1)", {SqlInt(nTarget)}, nullptr, strWhy) &&
          conn.Commit(strWhy);
    if (!bOk) {
        conn.Rollback();
    }
    return bOk;
}

}  // namespace talvexfleetd
