// The statement wrapper and the row reader: binding, stepping and the cache of prepared
// statements, and each record read from its columns with their types checked.
#include "db/statement.hpp"

#include <limits>
#include <variant>

namespace quillmere::db {

// Turns the connection's most recent error message into an Error. It is only meaningful right
// after a failing call on the same connection, which the lock held by Statement keeps true.
Error error_of(sqlite3* db) {
    return Error{sqlite3_errmsg(db)};
}

// Only a TEXT value passes. NULL or a number fails with mismatch rather than being converted the
// way sqlite3_column_text would convert it.
Result<std::string> Row::text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
        return std::unexpected(mismatch(col, "text"));
    // The length is read after the text pointer, so the byte count matches the text form. Using it
    // rather than the terminator keeps any embedded NUL bytes.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::int64_t> Row::int64(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER)
        return std::unexpected(mismatch(col, "integer"));
    return sqlite3_column_int64(stmt_, col);
}

// Reads through int64 so the type check is shared, then narrows. For example, 3000000000 is above
// 2147483647 and fails with the out-of-range message instead of wrapping.
Result<std::int32_t> Row::int32(int col) const {
    auto value = int64(col);
    if (!value)
        return std::unexpected(value.error());
    if (*value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(Error{"column \"" + name(col) + "\": integer " +
                                     std::to_string(*value) + " out of 32-bit range"});
    return static_cast<std::int32_t>(*value);
}

// Any integer other than 0 is true, so 2 reads as true. NULL, text or a value outside 32 bits
// fails instead.
Result<bool> Row::flag(int col) const {
    auto value = int32(col);
    if (!value)
        return std::unexpected(value.error());
    return *value != 0;
}

Result<std::string> Row::blob(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB)
        return std::unexpected(mismatch(col, "blob"));
    // A zero-length BLOB can give a null pointer here, which becomes an empty string rather than a
    // string built from null.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return data ? std::string(data, size) : std::string();
}

// An INTEGER column is accepted too and widened by SQLite, so a stored 5 reads as 5.0.
Result<double> Row::real(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return std::unexpected(mismatch(col, "real"));
    return sqlite3_column_double(stmt_, col);
}

// Falls back to the column index as digits when SQLite has no name, so error messages still
// identify the column.
std::string Row::name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : std::to_string(col);
}

Error Row::mismatch(int col, const char* wanted) const {
    // Indexed by SQLite's type codes, INTEGER 1 through NULL 5. Slot 0 is never used.
    static constexpr const char* type_names[] = {"", "integer", "real", "text", "blob", "NULL"};
    const int type = sqlite3_column_type(stmt_, col);
    return Error{"column \"" + name(col) + "\": expected " + wanted + ", found " +
                 type_names[type]};
}

// Unwraps a conversion inside a row reader that itself returns a Result.
#define QM_TRY(target, expr)                                                                       \
    do {                                                                                           \
        auto qm_value = (expr);                                                                    \
        if (!qm_value)                                                                             \
            return std::unexpected(qm_value.error());                                              \
        target = std::move(*qm_value);                                                             \
    } while (0)

Result<EmailSummary> read_summary(const Row& row) {
    EmailSummary s;
    QM_TRY(s.id, row.text(0));
    QM_TRY(s.inbox_id, row.text(1));
    QM_TRY(s.from_address, row.text(2));
    QM_TRY(s.from_name, row.text(3));
    QM_TRY(s.subject, row.text(4));
    QM_TRY(s.received_at, row.int64(5));
    QM_TRY(s.read, row.flag(6));
    QM_TRY(s.has_attachments, row.flag(7));
    QM_TRY(s.size_bytes, row.int64(8));
    return s;
}

// Columns 0 to 18 must come in exactly this order from the query. Only the spam score may be NULL;
// a NULL in any other column fails the whole record.
Result<Email> read_email(const Row& row) {
    Email e;
    QM_TRY(e.id, row.text(0));
    QM_TRY(e.inbox_id, row.text(1));
    QM_TRY(e.message_id, row.text(2));
    QM_TRY(e.from_address, row.text(3));
    QM_TRY(e.from_name, row.text(4));
    QM_TRY(e.to_addresses, row.text(5));
    QM_TRY(e.cc_addresses, row.text(6));
    QM_TRY(e.bcc_addresses, row.text(7));
    QM_TRY(e.subject, row.text(8));
    QM_TRY(e.html_body, row.text(9));
    QM_TRY(e.text_body, row.text(10));
    QM_TRY(e.raw_source, row.text(11));
    QM_TRY(e.headers_json, row.text(12));
    QM_TRY(e.has_attachments, row.flag(13));
    QM_TRY(e.size_bytes, row.int64(14));
    QM_TRY(e.received_at, row.int64(15));
    QM_TRY(e.read, row.flag(16));
    QM_TRY(e.spam_score, row.optional<double>(17, &Row::real));
    QM_TRY(e.spam_report, row.text(18));
    return e;
}

// With with_counts false, columns 4 and 5 are never read, so queries without the counts can share
// this reader.
Result<Inbox> read_inbox(const Row& row, bool with_counts) {
    Inbox i;
    QM_TRY(i.id, row.text(0));
    QM_TRY(i.name, row.text(1));
    QM_TRY(i.address, row.text(2));
    QM_TRY(i.created_at, row.int64(3));
    if (with_counts) {
        QM_TRY(i.email_count, row.int64(4));
        QM_TRY(i.unread_count, row.int64(5));
    }
    return i;
}

Result<AttachmentMeta> read_attachment(const Row& row) {
    AttachmentMeta a;
    QM_TRY(a.id, row.text(0));
    QM_TRY(a.email_id, row.text(1));
    QM_TRY(a.filename, row.text(2));
    QM_TRY(a.content_type, row.text(3));
    QM_TRY(a.size_bytes, row.int64(4));
    return a;
}

Result<LinkCheck> read_link_check(const Row& row) {
    LinkCheck l;
    QM_TRY(l.id, row.text(0));
    QM_TRY(l.email_id, row.text(1));
    QM_TRY(l.url, row.text(2));
    QM_TRY(l.method, row.text(3));
    // status_code and checked_at may be NULL, meaning not yet known. A non-NULL status code must
    // still fit 32 bits.
    QM_TRY(l.status_code, row.optional<std::int32_t>(4, &Row::int32));
    QM_TRY(l.status, row.text(5));
    QM_TRY(l.error_msg, row.text(6));
    QM_TRY(l.checked_at, row.optional<std::int64_t>(7, &Row::int64));
    return l;
}

Result<std::pair<std::string, std::string>> read_setting(const Row& row) {
    std::pair<std::string, std::string> kv;
    QM_TRY(kv.first, row.text(0));
    QM_TRY(kv.second, row.text(1));
    return kv;
}

#undef QM_TRY

// lock_ is declared before stmt_, so the mutex is held before the cache is touched. Entries are
// keyed by the pointer, so only the same SQL literal finds a cached statement. Equal text at
// another address is prepared and cached again.
Statement::Statement(Database::Impl& impl, const char* sql) : impl_(impl), lock_(impl.mutex) {
    auto found = impl_.statements.find(sql);
    if (found != impl_.statements.end()) {
        stmt_ = found->second;
        return;
    }
    // A statement that fails to prepare is not cached. error_ makes every later run, step or
    // lookup report the failure instead of stepping a null statement.
    if (sqlite3_prepare_v2(impl_.db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        error_ = error_of(impl_.db);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return;
    }
    impl_.statements.emplace(sql, stmt_);
}

// Built per query from a std::string whose address is not stable, so it bypasses the pointer-keyed
// cache and is finalized by the destructor.
Statement::Statement(Database::Impl& impl, const std::string& sql, Once)
    : impl_(impl), lock_(impl.mutex), owned_(true) {
    if (sqlite3_prepare_v2(impl_.db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        error_ = error_of(impl_.db);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

// The body runs before lock_ is destroyed, so the reset and clearing of bindings happen while the
// mutex is still held. The next user of a cached statement then starts with no leftover row or
// parameters.
Statement::~Statement() {
    if (stmt_ && owned_) {
        sqlite3_finalize(stmt_);
    } else if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

// Parameters are numbered from 1. Two filter values take 1 and 2 and return 3, where the caller's
// own parameters continue.
int Statement::bind_all(const Filter& filter) {
    int index = 1;
    for (const auto& value : filter.values) {
        if (const auto* n = std::get_if<std::int64_t>(&value))
            bind(index++, *n);
        else
            bind(index++, std::string_view(std::get<std::string>(value)));
    }
    return index;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before the statement is
    // stepped.
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    // Empty content is a zero-length BLOB; binding an empty buffer could store NULL instead.
    if (bytes.empty())
        check(sqlite3_bind_zeroblob(stmt_, index, 0));
    else
        check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

// sqlite3_changes64 reports on the connection, not the statement. It is read right after run while
// the lock is still held, so no other statement's count can come between.
Result<std::uint64_t> Statement::changes() {
    if (auto ok = run(); !ok)
        return std::unexpected(ok.error());
    return static_cast<std::uint64_t>(sqlite3_changes64(impl_.db));
}

Result<void> Statement::run() {
    if (error_)
        return std::unexpected(*error_);
    // SQLITE_ROW also counts as success, so a statement that happens to return rows is stepped
    // only once.
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        return std::unexpected(error_of(impl_.db));
    return {};
}

Result<bool> Statement::step() {
    if (error_)
        return std::unexpected(*error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(error_of(impl_.db));
}

// Expects a single-row query whose first column is an INTEGER, such as COUNT(*). With no row it
// fails rather than returning 0.
Result<std::int64_t> Statement::count() {
    auto has_row = step();
    if (!has_row)
        return std::unexpected(has_row.error());
    if (!*has_row)
        return std::unexpected(Error{"query returned no rows"});
    return Row(stmt_).int64(0);
}

void Statement::reset() {
    if (stmt_)
        sqlite3_reset(stmt_);
}

// Only the first failing bind is kept, so error() reports the earliest cause rather than a later
// one it led to.
void Statement::check(int rc) {
    if (rc != SQLITE_OK && !error_)
        error_ = error_of(impl_.db);
}

Result<void> exec_batch(sqlite3* db, const char* sql) {
    char* message = nullptr;
    // SQLite allocates message; it is copied into the Error before sqlite3_free. When no message
    // was given, the connection's own error text is used.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Error error{message ? message : sqlite3_errmsg(db)};
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

} // namespace quillmere::db
