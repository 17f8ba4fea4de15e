// What the fleet database needs of an engine: one connection that runs parameterised SQL
// inside transactions. CFleetDb (FleetDb.cpp) holds every statement and the schema once, in
// the SQL both engines speak; SqliteConn.cpp and PgConn.cpp only carry it to their library.
// Values are always bound as parameters ($1, $2, ... in the text), never written into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvexfleetd {

enum _enSqlType { SQL_INT, SQL_TEXT, SQL_BLOB };

struct _stSqlParam {
    _enSqlType enType;
    int64_t nInt;
    std::string strText;  // SQL_TEXT and SQL_BLOB
};

inline _stSqlParam SqlInt(int64_t n) { return {SQL_INT, n, std::string()}; }
inline _stSqlParam SqlText(const std::string& s) { return {SQL_TEXT, 0, s}; }
inline _stSqlParam SqlBlob(const std::string& s) { return {SQL_BLOB, 0, s}; }

// Each row's columns as bytes: an integer in decimal, a text or blob as it is stored, a
// NULL as the empty string.
struct _stSqlResult {
    std::vector<std::vector<std::string>> vecRows;
    uint64_t nChanged = 0;  // rows inserted, updated or deleted
};

enum _enSqlEngine { ENGINE_SQLITE, ENGINE_POSTGRESQL };

class ISqlConn {
public:
    virtual ~ISqlConn() = default;
    virtual _enSqlEngine Engine() const = 0;
    // Where it is, for messages: the file's path, or the URL without any password.
    virtual const std::string& Where() const = 0;
    // A write transaction takes the database's write lock at once (SQLite) so that two
    // writers never deadlock upgrading a read; a read transaction sees one snapshot. A
    // connection found broken is opened again first (PostgreSQL).
    virtual bool Begin(bool bWrite, std::string& strWhy) = 0;
    virtual bool Commit(std::string& strWhy) = 0;
    // Never fails in a way the caller could act on; a broken connection is opened again at
    // the next Begin.
    virtual void Rollback() = 0;
    // Runs one statement; pResult, when given, gets its rows and the count of rows changed.
    virtual bool Exec(const std::string& strSql, const std::vector<_stSqlParam>& vecParams, _stSqlResult* pResult,
                      std::string& strWhy) = 0;
    // Serialises schema changes between processes that open one database at once: SQLite's
    // write transaction does it already, PostgreSQL takes a transaction-scoped lock.
    virtual bool LockSchema(std::string& strWhy) = 0;
};

// A file at strPath: opened read-only (never created, never migrated), or read-write, created
// 0600 in a directory made 0700 when missing.
bool OpenSqliteConn(const std::string& strPath, bool bReadOnly, std::unique_ptr<ISqlConn>& conn, std::string& strWhy);
// A "postgresql://" URL, with the password (may be empty) given beside it.
bool OpenPgConn(const std::string& strUrl, const std::string& strPassword, bool bReadOnly,
                std::unique_ptr<ISqlConn>& conn, std::string& strWhy);

// The schema's version this program writes, and the migrations up to it.
int SchemaVersion();
// Creates or migrates the schema to nTarget (at most SchemaVersion()) in one transaction;
// refuses a database whose version is newer than this program's.
bool MigrateSchema(ISqlConn& conn, int nTarget, std::string& strWhy);
// The version a database holds (0 when it has no schema yet).
bool ReadSchemaVersion(ISqlConn& conn, int& nVersion, std::string& strWhy);
// For a reader, which never migrates: true when the database holds this program's version;
// otherwise false with what to do about it.
bool CheckSchemaReadable(ISqlConn& conn, std::string& strWhy);

}  // namespace talvexfleetd
