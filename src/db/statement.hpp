// The connection behind a Database, one use of a statement cached on it, and the reading of result
// rows into the records (statement.cpp). Internal to src/db.
#pragma once

#include "db/database.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::db {

class Checkpointer;

struct Database::Impl {
    sqlite3* db = nullptr;
    std::unique_ptr<Checkpointer> checkpointer;
    // Recursive: a transaction holds it for its whole length while the operations it calls take
    // it again on the same thread.
    std::recursive_mutex mutex;
    // How many transaction() calls are open on the thread that holds the mutex.
    int transaction_depth = 0;
    // Prepared statements kept across calls, keyed by their (static) SQL text. Preparing costs more
    // than running the small inserts that make up a stored message.
    std::unordered_map<const char*, sqlite3_stmt*> statements;

    ~Impl();
};

Error error_of(sqlite3* db);

// Runs statements that return no rows, one after the other; the first failure stops it.
Result<void> exec_batch(sqlite3* db, const char* sql);

// Reads one result row, checking each value's type the way the records need it.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    Result<std::string> text(int col) const;
    Result<std::int64_t> int64(int col) const;
    Result<std::int32_t> int32(int col) const;
    Result<bool> flag(int col) const;

    template <typename T, typename Read>
    Result<std::optional<T>> optional(int col, Read read) const {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL)
            return std::optional<T>{};
        auto value = (this->*read)(col);
        if (!value)
            return std::unexpected(value.error());
        return std::optional<T>{*value};
    }

    Result<std::string> blob(int col) const;
    Result<double> real(int col) const;

private:
    std::string name(int col) const;
    Error mismatch(int col, const char* wanted) const;

    sqlite3_stmt* stmt_;
};

// Each record from the columns its queries select, in the order they list them.
Result<EmailSummary> read_summary(const Row& row);
Result<Email> read_email(const Row& row);
// `with_counts`: the message and unread counts follow the inbox's own columns.
Result<Inbox> read_inbox(const Row& row, bool with_counts);
Result<AttachmentMeta> read_attachment(const Row& row);
Result<LinkCheck> read_link_check(const Row& row);
Result<std::pair<std::string, std::string>> read_setting(const Row& row);

// Within one second the later arrival comes first; the index on received_at gives the order and
// SQLite sorts only the ties.
#define QM_NEWEST_FIRST " ORDER BY received_at DESC, rowid DESC"

// One use of a cached statement under the connection's lock: prepared (or fetched), bound,
// stepped, and reset for the next caller when it goes out of scope.
class Statement {
public:
    Statement(Database::Impl& impl, const char* sql);

    // A statement made for one use (its text is built per query), finalized when it goes.
    struct Once {};
    Statement(Database::Impl& impl, const std::string& sql, Once);

    ~Statement();

    // Binds a filter's values from parameter 1 on; returns the next free index.
    int bind_all(const Filter& filter);

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The preparation failure, or a failure of any bind so far.
    const std::optional<Error>& error() const { return error_; }

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind_blob(int index, std::string_view bytes);
    Statement& bind_null(int index);
    Statement& bind(int index, const std::optional<std::string>& text) {
        return text ? bind(index, std::string_view(*text)) : bind_null(index);
    }

    // Runs a statement that changes rows: how many it changed itself, not counting what its
    // triggers and cascades changed.
    Result<std::uint64_t> changes();

    // Runs a statement that returns no rows.
    Result<void> run();

    // Steps once: true with a row, false when done, an error otherwise.
    Result<bool> step();

    // Every row through `read`; the first failure fails the whole list.
    template <typename T, typename Read> Result<std::vector<T>> collect(Read read) {
        std::vector<T> out;
        for (;;) {
            auto has_row = step();
            if (!has_row)
                return std::unexpected(has_row.error());
            if (!*has_row)
                return out;
            auto value = read(Row(stmt_));
            if (!value)
                return std::unexpected(value.error());
            out.push_back(std::move(*value));
        }
    }

    // A single-row lookup: absent when running fails, no row matches or conversion fails.
    template <typename T, typename Read> Result<std::optional<T>> lookup(Read read) {
        if (error_)
            return std::unexpected(*error_);
        if (sqlite3_step(stmt_) != SQLITE_ROW)
            return std::optional<T>{};
        auto value = read(Row(stmt_));
        if (!value)
            return std::optional<T>{};
        return std::optional<T>{std::move(*value)};
    }

    Result<std::int64_t> count();

    // Makes the statement ready to run again with new bindings.
    void reset();

private:
    void check(int rc);

    Database::Impl& impl_;
    std::unique_lock<std::recursive_mutex> lock_;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<Error> error_;
    bool owned_ = false;
};

} // namespace quillmere::db
