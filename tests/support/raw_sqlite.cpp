/*
 * Wraps one SQLite connection for tests: each call prepares or executes the SQL it is given and
 * turns any failure into a runtime_error carrying the SQL and SQLite's message. Prepared
 * statements are held by a unique_ptr whose deleter finalizes them, so a throw after prepare still
 * releases the statement.
 */
#include "support/raw_sqlite.hpp"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace quillmere::testing {
namespace {

struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    return Statement(stmt);
}

} // namespace

RawSqlite::RawSqlite(const std::filesystem::path& path) {
    // sqlite3_open usually hands back a handle even when it fails, so the message is read from it
    // and the handle closed before throwing.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + path.string() + ": " + message);
    }
    // Waits up to 5000 ms for a lock the running program holds instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
}

RawSqlite::~RawSqlite() {
    sqlite3_close(db_);
}

void RawSqlite::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw std::runtime_error(sql + ": " + text);
    }
}

std::int64_t RawSqlite::integer(const std::string& sql) {
    auto stmt = prepare(db_, sql);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        throw std::runtime_error(sql + ": no row");
    // Only the first row is read; a NULL there gives 0.
    return sqlite3_column_int64(stmt.get(), 0);
}

std::vector<std::string> RawSqlite::texts(const std::string& sql) {
    auto stmt = prepare(db_, sql);
    std::vector<std::string> out;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt.get(), 0);
        // A NULL value becomes an empty string.
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (status != SQLITE_DONE)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    return out;
}

} // namespace quillmere::testing
