// The database handle: opening, schema, and one statement per operation.
#include "db/database.hpp"

#include "util/ids.hpp"

#include <sqlite3.h>

#include <limits>
#include <mutex>
#include <unordered_map>

namespace quillmere::db {
namespace {

constexpr const char* schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS inbox (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    address TEXT DEFAULT '',
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS email (
    id TEXT PRIMARY KEY,
    inbox_id TEXT NOT NULL REFERENCES inbox(id) ON DELETE CASCADE,
    message_id TEXT DEFAULT '',
    from_address TEXT DEFAULT '',
    from_name TEXT DEFAULT '',
    to_addresses TEXT DEFAULT '[]',
    cc_addresses TEXT DEFAULT '[]',
    bcc_addresses TEXT DEFAULT '[]',
    subject TEXT DEFAULT '(no subject)',
    html_body TEXT DEFAULT '',
    text_body TEXT DEFAULT '',
    raw_source TEXT NOT NULL,
    headers_json TEXT DEFAULT '{}',
    has_attachments INTEGER DEFAULT 0,
    size_bytes INTEGER DEFAULT 0,
    received_at INTEGER NOT NULL,
    read INTEGER DEFAULT 0,
    spam_score REAL,
    spam_report TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_email_inbox ON email(inbox_id);
CREATE INDEX IF NOT EXISTS idx_email_received ON email(received_at DESC);
CREATE INDEX IF NOT EXISTS idx_email_subject ON email(subject);
CREATE TABLE IF NOT EXISTS attachment (
    id TEXT PRIMARY KEY,
    email_id TEXT NOT NULL REFERENCES email(id) ON DELETE CASCADE,
    filename TEXT DEFAULT 'untitled',
    content_type TEXT DEFAULT 'application/octet-stream',
    size_bytes INTEGER DEFAULT 0,
    content BLOB
);
CREATE INDEX IF NOT EXISTS idx_attachment_email ON attachment(email_id);
CREATE TABLE IF NOT EXISTS link_check (
    id TEXT PRIMARY KEY,
    email_id TEXT NOT NULL REFERENCES email(id) ON DELETE CASCADE,
    url TEXT NOT NULL,
    method TEXT DEFAULT '',
    status_code INTEGER,
    status TEXT DEFAULT 'pending',
    error_msg TEXT DEFAULT '',
    checked_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_link_check_email ON link_check(email_id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtp_port', '1025');
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtp_host', '127.0.0.1');
INSERT OR IGNORE INTO settings (key, value) VALUES ('link_check_enabled', 'true');
INSERT OR IGNORE INTO settings (key, value) VALUES ('link_check_get_fallback', 'false');
INSERT OR IGNORE INTO settings (key, value) VALUES ('link_check_allowlist', '');
INSERT OR IGNORE INTO settings (key, value) VALUES ('spam_check_enabled', 'false');
INSERT OR IGNORE INTO settings (key, value) VALUES ('retention_max_emails', '1000');
INSERT OR IGNORE INTO settings (key, value) VALUES ('retention_max_days', '30');
INSERT OR IGNORE INTO settings (key, value) VALUES ('auto_create_inbox', 'true');
INSERT OR IGNORE INTO settings (key, value) VALUES ('notifications_enabled', 'true');
INSERT OR IGNORE INTO settings (key, value) VALUES ('theme', 'dark');
)sql";

// WAL with synchronous=NORMAL: every statement is still its own durable-on-crash commit, but the
// WAL is synced at checkpoints instead of at every commit (measured in bench/storage_bench).
constexpr const char* open_pragmas_sql =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;";

Error error_of(sqlite3* db) { return Error{sqlite3_errmsg(db)}; }

// Reads one result row, checking each value's type the way the records need it.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    Result<std::string> text(int col) const {
        if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
            return std::unexpected(mismatch(col, "text"));
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }

    Result<std::int64_t> int64(int col) const {
        if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER)
            return std::unexpected(mismatch(col, "integer"));
        return sqlite3_column_int64(stmt_, col);
    }

    Result<std::int32_t> int32(int col) const {
        auto value = int64(col);
        if (!value)
            return std::unexpected(value.error());
        if (*value < std::numeric_limits<std::int32_t>::min() ||
            *value > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(Error{"column \"" + name(col) + "\": integer " +
                                         std::to_string(*value) + " out of 32-bit range"});
        return static_cast<std::int32_t>(*value);
    }

    Result<bool> flag(int col) const {
        auto value = int32(col);
        if (!value)
            return std::unexpected(value.error());
        return *value != 0;
    }

    template <typename T, typename Read>
    Result<std::optional<T>> optional(int col, Read read) const {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL)
            return std::optional<T>{};
        auto value = (this->*read)(col);
        if (!value)
            return std::unexpected(value.error());
        return std::optional<T>{*value};
    }

    Result<std::string> blob(int col) const {
        if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB)
            return std::unexpected(mismatch(col, "blob"));
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
        return data ? std::string(data, size) : std::string();
    }

    Result<double> real(int col) const {
        const int type = sqlite3_column_type(stmt_, col);
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
            return std::unexpected(mismatch(col, "real"));
        return sqlite3_column_double(stmt_, col);
    }

private:
    std::string name(int col) const {
        const char* n = sqlite3_column_name(stmt_, col);
        return n ? n : std::to_string(col);
    }

    Error mismatch(int col, const char* wanted) const {
        static constexpr const char* type_names[] = {"", "integer", "real", "text", "blob", "NULL"};
        const int type = sqlite3_column_type(stmt_, col);
        return Error{"column \"" + name(col) + "\": expected " + wanted + ", found " +
                     type_names[type]};
    }

    sqlite3_stmt* stmt_;
};

// Unwraps a conversion inside a row reader that itself returns a Result.
#define QM_TRY(target, expr)                                                                        \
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

} // namespace

struct Database::Impl {
    sqlite3* db = nullptr;
    std::mutex mutex;
    // Prepared statements kept across calls, keyed by their (static) SQL text. Preparing costs more
    // than running the small inserts that make up a stored message.
    std::unordered_map<const char*, sqlite3_stmt*> statements;

    ~Impl() {
        for (auto& [sql, stmt] : statements)
            sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }
};

namespace {

// One use of a cached statement under the connection's lock: prepared (or fetched), bound,
// stepped, and reset for the next caller when it goes out of scope.
class Statement {
public:
    Statement(Database::Impl& impl, const char* sql) : impl_(impl), lock_(impl.mutex) {
        auto found = impl_.statements.find(sql);
        if (found != impl_.statements.end()) {
            stmt_ = found->second;
            return;
        }
        if (sqlite3_prepare_v2(impl_.db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            error_ = error_of(impl_.db);
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            return;
        }
        impl_.statements.emplace(sql, stmt_);
    }

    ~Statement() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The preparation failure, or a failure of any bind so far.
    const std::optional<Error>& error() const { return error_; }

    Statement& bind(int index, std::string_view text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(stmt_, index, value));
        return *this;
    }
    Statement& bind_blob(int index, std::string_view bytes) {
        // Empty content is a zero-length BLOB; binding an empty buffer could store NULL instead.
        if (bytes.empty())
            check(sqlite3_bind_zeroblob(stmt_, index, 0));
        else
            check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_null(int index) {
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }
    Statement& bind(int index, const std::optional<std::string>& text) {
        return text ? bind(index, std::string_view(*text)) : bind_null(index);
    }

    // Runs a statement that returns no rows.
    Result<void> run() {
        if (error_)
            return std::unexpected(*error_);
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            return std::unexpected(error_of(impl_.db));
        return {};
    }

    // Steps once: true with a row, false when done, an error otherwise.
    Result<bool> step() {
        if (error_)
            return std::unexpected(*error_);
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        return std::unexpected(error_of(impl_.db));
    }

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

    Result<std::int64_t> count() {
        auto has_row = step();
        if (!has_row)
            return std::unexpected(has_row.error());
        if (!*has_row)
            return std::unexpected(Error{"query returned no rows"});
        return Row(stmt_).int64(0);
    }

    // Makes the statement ready to run again with new bindings.
    void reset() {
        if (stmt_)
            sqlite3_reset(stmt_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK && !error_)
            error_ = error_of(impl_.db);
    }

    Database::Impl& impl_;
    std::unique_lock<std::mutex> lock_;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<Error> error_;
};

Result<void> exec_batch(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Error error{message ? message : sqlite3_errmsg(db)};
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

} // namespace

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    const int rc = sqlite3_open_v2(path.c_str(), &impl->db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        Error error{impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc)};
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(impl->db, 0);
    sqlite3_busy_timeout(impl->db, 5000);
    if (auto ok = exec_batch(impl->db, open_pragmas_sql); !ok)
        return std::unexpected(ok.error());
    {
        std::lock_guard lock(impl->mutex);
        if (auto ok = exec_batch(impl->db, schema_sql); !ok)
            return std::unexpected(ok.error());
    }
    return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Result<std::string> Database::insert_email(const NewEmail& e) {
    static constexpr const char* sql =
        "INSERT INTO email (id, inbox_id, message_id, from_address, from_name, to_addresses, "
        "cc_addresses, bcc_addresses, subject, html_body, text_body, raw_source, headers_json, "
        "has_attachments, size_bytes, received_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
    std::string id = util::new_uuid();
    Statement stmt(*impl_, sql);
    stmt.bind(1, std::string_view(id))
        .bind(2, std::string_view(e.inbox_id))
        .bind(3, std::string_view(e.message_id))
        .bind(4, std::string_view(e.from_address))
        .bind(5, std::string_view(e.from_name))
        .bind(6, std::string_view(e.to_addresses))
        .bind(7, std::string_view(e.cc_addresses))
        .bind(8, std::string_view(e.bcc_addresses))
        .bind(9, std::string_view(e.subject))
        .bind(10, std::string_view(e.html_body))
        .bind(11, std::string_view(e.text_body))
        .bind(12, std::string_view(e.raw_source))
        .bind(13, std::string_view(e.headers_json))
        .bind(14, std::int64_t{e.has_attachments ? 1 : 0})
        .bind(15, e.size_bytes)
        .bind(16, e.received_at);
    if (auto ok = stmt.run(); !ok)
        return std::unexpected(ok.error());
    return id;
}

Result<std::string> Database::insert_attachment(std::string_view email_id,
                                                std::string_view filename,
                                                std::string_view content_type,
                                                std::string_view content) {
    static constexpr const char* sql =
        "INSERT INTO attachment (id, email_id, filename, content_type, size_bytes, content) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    std::string id = util::new_uuid();
    Statement stmt(*impl_, sql);
    stmt.bind(1, std::string_view(id))
        .bind(2, email_id)
        .bind(3, filename)
        .bind(4, content_type)
        .bind(5, static_cast<std::int64_t>(content.size()))
        .bind_blob(6, content);
    if (auto ok = stmt.run(); !ok)
        return std::unexpected(ok.error());
    return id;
}

// Within one second the later arrival comes first; the index on received_at gives the order and
// SQLite sorts only the ties.
#define QM_NEWEST_FIRST " ORDER BY received_at DESC, rowid DESC"

Result<std::vector<EmailSummary>> Database::list_emails(const std::optional<std::string>& inbox_id,
                                                        std::int64_t limit, std::int64_t offset) {
    static constexpr const char* all_sql =
        "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "has_attachments, size_bytes FROM email" QM_NEWEST_FIRST " LIMIT ?1 OFFSET ?2";
    // Of the two ways to list one inbox, each is slow where the other is fast: sorting the inbox's
    // rows costs a page read per message in the inbox, walking the newest-first index costs one per
    // message newer than the page of results. A bounded count on the inbox index picks the cheaper
    // one inside the statement; exactly one arm returns rows.
    static constexpr const char* inbox_sql =
        "WITH small(yes) AS (SELECT COUNT(*) <= 2000 FROM "
        "  (SELECT 1 FROM email WHERE inbox_id = ?3 LIMIT 2001)) "
        "SELECT * FROM ("
        "  SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "  has_attachments, size_bytes, rowid AS seq FROM email INDEXED BY idx_email_inbox "
        "  WHERE inbox_id = ?3 AND (SELECT yes FROM small) "
        "  UNION ALL "
        "  SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "  has_attachments, size_bytes, rowid AS seq FROM email INDEXED BY idx_email_received "
        "  WHERE +inbox_id = ?3 AND NOT (SELECT yes FROM small)) "
        "ORDER BY received_at DESC, seq DESC LIMIT ?1 OFFSET ?2";
    Statement stmt(*impl_, inbox_id ? inbox_sql : all_sql);
    stmt.bind(1, limit).bind(2, offset);
    if (inbox_id)
        stmt.bind(3, std::string_view(*inbox_id));
    return stmt.collect<EmailSummary>(read_summary);
}

Result<std::vector<EmailSummary>>
Database::search_emails(std::string_view query, const std::optional<std::string>& inbox_id) {
    static constexpr const char* all_sql =
        "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "has_attachments, size_bytes FROM email WHERE (subject LIKE ?1 OR from_address LIKE ?1 "
        "OR from_name LIKE ?1 OR text_body LIKE ?1)" QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* inbox_sql =
        "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "has_attachments, size_bytes FROM email WHERE (subject LIKE ?1 OR from_address LIKE ?1 "
        "OR from_name LIKE ?1 OR text_body LIKE ?1) AND inbox_id = ?2" QM_NEWEST_FIRST
        " LIMIT 100";
    std::string pattern;
    pattern.reserve(query.size() + 2);
    pattern.append("%").append(query).append("%");
    Statement stmt(*impl_, inbox_id ? inbox_sql : all_sql);
    stmt.bind(1, std::string_view(pattern));
    if (inbox_id)
        stmt.bind(2, std::string_view(*inbox_id));
    return stmt.collect<EmailSummary>(read_summary);
}

#undef QM_NEWEST_FIRST

Result<std::optional<Email>> Database::get_email(std::string_view id) {
    static constexpr const char* sql =
        "SELECT id, inbox_id, message_id, from_address, from_name, to_addresses, cc_addresses, "
        "bcc_addresses, subject, html_body, text_body, raw_source, headers_json, "
        "has_attachments, size_bytes, received_at, read, spam_score, spam_report "
        "FROM email WHERE id = ?1";
    Statement stmt(*impl_, sql);
    stmt.bind(1, id);
    return stmt.lookup<Email>(read_email);
}

Result<void> Database::mark_email_read(std::string_view id) {
    Statement stmt(*impl_, "UPDATE email SET read = 1 WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.run();
}

Result<void> Database::delete_email(std::string_view id) {
    Statement stmt(*impl_, "DELETE FROM email WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.run();
}

Result<std::uint64_t> Database::delete_all_emails(const std::optional<std::string>& inbox_id) {
    Statement stmt(*impl_, inbox_id ? "DELETE FROM email WHERE inbox_id = ?1" : "DELETE FROM email");
    if (inbox_id)
        stmt.bind(1, std::string_view(*inbox_id));
    if (auto ok = stmt.run(); !ok)
        return std::unexpected(ok.error());
    // Counts the rows of this statement only, not those removed by the cascades.
    return static_cast<std::uint64_t>(sqlite3_changes64(impl_->db));
}

Result<std::vector<AttachmentMeta>> Database::list_attachments(std::string_view email_id) {
    Statement stmt(*impl_, "SELECT id, email_id, filename, content_type, size_bytes "
                           "FROM attachment WHERE email_id = ?1 ORDER BY rowid");
    stmt.bind(1, email_id);
    return stmt.collect<AttachmentMeta>(read_attachment);
}

Result<std::optional<std::string>> Database::get_attachment_content(std::string_view attachment_id) {
    Statement stmt(*impl_, "SELECT content FROM attachment WHERE id = ?1");
    stmt.bind(1, attachment_id);
    // NULL or any other type than BLOB reads as absent.
    return stmt.lookup<std::string>([](const Row& row) { return row.blob(0); });
}

Result<std::int64_t> Database::total_email_count() {
    Statement stmt(*impl_, "SELECT COUNT(*) FROM email");
    return stmt.count();
}

Result<std::int64_t> Database::total_unread_count() {
    Statement stmt(*impl_, "SELECT COUNT(*) FROM email WHERE read = 0");
    return stmt.count();
}

Result<void> Database::insert_link_checks(std::string_view email_id,
                                          const std::vector<std::string>& urls) {
    static constexpr const char* sql =
        "INSERT INTO link_check (id, email_id, url, status) VALUES (?1, ?2, ?3, 'pending')";
    if (urls.empty())
        return {};
    Statement stmt(*impl_, sql);
    for (const auto& url : urls) {
        const std::string id = util::new_uuid();
        stmt.bind(1, std::string_view(id)).bind(2, email_id).bind(3, std::string_view(url));
        if (auto ok = stmt.run(); !ok)
            return ok;
        stmt.reset();
    }
    return {};
}

Result<void> Database::update_link_check(std::string_view id, std::string_view method,
                                         std::optional<std::int32_t> status_code,
                                         std::string_view status, std::string_view error_msg) {
    static constexpr const char* sql =
        "UPDATE link_check SET method = ?1, status_code = ?2, status = ?3, error_msg = ?4, "
        "checked_at = ?5 WHERE id = ?6";
    const std::int64_t now = util::unix_now();
    Statement stmt(*impl_, sql);
    stmt.bind(1, method);
    if (status_code)
        stmt.bind(2, std::int64_t{*status_code});
    else
        stmt.bind_null(2);
    stmt.bind(3, status).bind(4, error_msg).bind(5, now).bind(6, id);
    return stmt.run();
}

Result<std::vector<LinkCheck>> Database::get_link_checks(std::string_view email_id) {
    Statement stmt(*impl_, "SELECT id, email_id, url, method, status_code, status, error_msg, "
                           "checked_at FROM link_check WHERE email_id = ?1 ORDER BY rowid");
    stmt.bind(1, email_id);
    return stmt.collect<LinkCheck>(read_link_check);
}

Result<void> Database::set_spam_result(std::string_view email_id, double score,
                                       std::string_view report) {
    Statement stmt(*impl_, "UPDATE email SET spam_score = ?1, spam_report = ?2 WHERE id = ?3");
    stmt.bind(1, score).bind(2, report).bind(3, email_id);
    return stmt.run();
}

Result<Inbox> Database::create_inbox(std::string_view name, std::string_view address) {
    Inbox inbox{util::new_uuid(), std::string(name), std::string(address), util::unix_now(), 0, 0};
    Statement stmt(*impl_,
                   "INSERT INTO inbox (id, name, address, created_at) VALUES (?1, ?2, ?3, ?4)");
    stmt.bind(1, std::string_view(inbox.id))
        .bind(2, name)
        .bind(3, address)
        .bind(4, inbox.created_at);
    if (auto ok = stmt.run(); !ok)
        return std::unexpected(ok.error());
    return inbox;
}

Result<void> Database::delete_inbox(std::string_view id) {
    Statement stmt(*impl_, "DELETE FROM inbox WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.run();
}

Result<std::vector<Inbox>> Database::list_inboxes() {
    // Inboxes made within the same second keep their creation order through rowid.
    Statement stmt(*impl_,
                   "SELECT i.id, i.name, i.address, i.created_at, "
                   "(SELECT COUNT(*) FROM email e WHERE e.inbox_id = i.id), "
                   "(SELECT COUNT(*) FROM email e WHERE e.inbox_id = i.id AND e.read = 0) "
                   "FROM inbox i ORDER BY i.created_at ASC, i.rowid ASC");
    return stmt.collect<Inbox>([](const Row& row) { return read_inbox(row, true); });
}

Result<std::optional<Inbox>> Database::find_inbox_by_address(std::string_view address) {
    // No ESCAPE clause: `%` and `_` typed into a pattern stay wildcards too.
    Statement stmt(*impl_,
                   "SELECT id, name, address, created_at FROM inbox WHERE address != '' AND "
                   "?1 LIKE REPLACE(REPLACE(address, '*', '%'), '?', '_') "
                   "ORDER BY created_at ASC, rowid ASC LIMIT 1");
    stmt.bind(1, address);
    return stmt.lookup<Inbox>([](const Row& row) { return read_inbox(row, false); });
}

Result<Inbox> Database::get_or_create_default_inbox() {
    // Routing asks for the default inbox for nearly every message. Counting every inbox's messages
    // (as the listing does) made that cost grow with the store, so the oldest inbox is read without
    // its counts, as the address lookup returns it; callers only use its id.
    Result<std::vector<Inbox>> oldest = std::vector<Inbox>{};
    {
        Statement stmt(*impl_, "SELECT id, name, address, created_at FROM inbox "
                               "ORDER BY created_at ASC, rowid ASC LIMIT 1");
        oldest = stmt.collect<Inbox>([](const Row& row) { return read_inbox(row, false); });
    }
    if (!oldest)
        return std::unexpected(oldest.error());
    if (!oldest->empty())
        return std::move(oldest->front());
    return create_inbox("Default", "");
}

Result<std::optional<std::string>> Database::get_setting(std::string_view key) {
    Statement stmt(*impl_, "SELECT value FROM settings WHERE key = ?1");
    stmt.bind(1, key);
    return stmt.lookup<std::string>([](const Row& row) { return row.text(0); });
}

Result<void> Database::set_setting(std::string_view key, std::string_view value) {
    Statement stmt(*impl_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    stmt.bind(1, key).bind(2, value);
    return stmt.run();
}

Result<std::vector<std::pair<std::string, std::string>>> Database::get_all_settings() {
    Statement stmt(*impl_, "SELECT key, value FROM settings ORDER BY key ASC");
    return stmt.collect<std::pair<std::string, std::string>>(read_setting);
}

} // namespace quillmere::db
