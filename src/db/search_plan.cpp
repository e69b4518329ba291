// The database handle: opening, schema, and one statement per operation.
#include "db/database.hpp"

#include "util/ids.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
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
CREATE INDEX IF NOT EXISTS idx_email_received ON email(received_at DESC);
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

// Told of each deleted row by its old values, the index works as hard as for an insert; bulk
// deletions drop this trigger for their length and rebuild the index from what stays.
#define QM_SEARCH_DELETE_TRIGGER                                                                   \
    "CREATE TRIGGER email_search_delete AFTER DELETE ON email BEGIN "                              \
    "INSERT INTO email_search (email_search, rowid, subject, from_address, from_name, text_body) " \
    "VALUES ('delete', OLD.rowid, OLD.subject, OLD.from_address, OLD.from_name, OLD.text_body); "  \
    "END;"

// Version 1: counts kept by triggers (listing inboxes and the totals read a row per inbox instead
// of every message), a trigram index of the searched columns, and an index that lists one inbox
// newest first without sorting it. idx_email_inbox is a prefix of the new index, and
// idx_email_subject served no query (search is LIKE '%...%'): both only cost every insert.
constexpr const char* schema_v1_sql = R"sql(
CREATE TABLE inbox_count (
    inbox_id TEXT PRIMARY KEY,
    total INTEGER NOT NULL DEFAULT 0,
    unread INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT INTO inbox_count (inbox_id, total, unread)
    SELECT inbox_id, COUNT(*), SUM(read IS 0) FROM email GROUP BY inbox_id;
CREATE TRIGGER email_count_insert AFTER INSERT ON email BEGIN
    INSERT INTO inbox_count (inbox_id, total, unread) VALUES (NEW.inbox_id, 1, NEW.read IS 0)
        ON CONFLICT (inbox_id) DO UPDATE SET total = total + 1, unread = unread + excluded.unread;
END;
CREATE TRIGGER email_count_delete AFTER DELETE ON email BEGIN
    UPDATE inbox_count SET total = total - 1, unread = unread - (OLD.read IS 0)
        WHERE inbox_id = OLD.inbox_id;
END;
CREATE TRIGGER email_count_update AFTER UPDATE OF read, inbox_id ON email BEGIN
    UPDATE inbox_count SET total = total - 1, unread = unread - (OLD.read IS 0)
        WHERE inbox_id = OLD.inbox_id;
    INSERT INTO inbox_count (inbox_id, total, unread) VALUES (NEW.inbox_id, 1, NEW.read IS 0)
        ON CONFLICT (inbox_id) DO UPDATE SET total = total + 1, unread = unread + excluded.unread;
END;
-- Whether the inbox's row goes before or after its messages' cascade, the row ends gone: the
-- decrements are updates, which find nothing once it is.
CREATE TRIGGER inbox_count_delete AFTER DELETE ON inbox BEGIN
    DELETE FROM inbox_count WHERE inbox_id = OLD.id;
END;

-- External content: the index keeps no second copy of the text, only which rows hold which
-- trigrams; without their positions (detail none) or per-row sizes (no ranking here) it costs
-- 40% less to keep up at ingest, and LIKE, which decides anyway, drops rows whose trigrams are
-- there but apart. The rowid of email is stable because nothing here ever runs VACUUM.
CREATE VIRTUAL TABLE email_search USING fts5(
    subject, from_address, from_name, text_body,
    content = 'email', tokenize = 'trigram case_sensitive 0', detail = 'none', columnsize = 0
);
INSERT INTO email_search (email_search) VALUES ('rebuild');
CREATE TRIGGER email_search_insert AFTER INSERT ON email BEGIN
    INSERT INTO email_search (rowid, subject, from_address, from_name, text_body)
        VALUES (NEW.rowid, NEW.subject, NEW.from_address, NEW.from_name, NEW.text_body);
END;
)sql" QM_SEARCH_DELETE_TRIGGER R"sql(
CREATE TRIGGER email_search_update AFTER UPDATE OF subject, from_address, from_name, text_body
ON email BEGIN
    INSERT INTO email_search (email_search, rowid, subject, from_address, from_name, text_body)
        VALUES ('delete', OLD.rowid, OLD.subject, OLD.from_address, OLD.from_name, OLD.text_body);
    INSERT INTO email_search (rowid, subject, from_address, from_name, text_body)
        VALUES (NEW.rowid, NEW.subject, NEW.from_address, NEW.from_name, NEW.text_body);
END;

CREATE INDEX idx_email_inbox_received ON email(inbox_id, received_at);
DROP INDEX IF EXISTS idx_email_inbox;
DROP INDEX IF EXISTS idx_email_subject;
)sql";

// A 1.0.2 file never read its retention settings; their seeds would now delete its owner's mail.
// Version 2: the bytes of a message that is not UTF-8, as received (raw_source holds its UTF-8
// reading, for display and search).
constexpr const char* schema_v2_sql = "ALTER TABLE email ADD COLUMN raw_bytes BLOB;";

// Version 3: the envelope recipients (RCPT TO) as a JSON array, so that a search for a recipient
// also finds Bcc copies and mail whose headers name nobody.
constexpr const char* schema_v3_sql = "ALTER TABLE email ADD COLUMN envelope_to TEXT DEFAULT '[]';";

// Version 4: each attachment's Content-ID, so that the message's HTML can show its embedded
// images (cid:). Attachments stored before it have none.
constexpr const char* schema_v4_sql = "ALTER TABLE attachment ADD COLUMN content_id TEXT;";

constexpr const char* keep_everything_sql =
    "UPDATE settings SET value = '0' WHERE (key = 'retention_max_emails' AND value = '1000') "
    "OR (key = 'retention_max_days' AND value = '30');";

// WAL with synchronous=NORMAL: a commit is atomic at once and survives the process being killed;
// only a power cut can take the commits since the last checkpoint. FULL syncs the WAL at every
// commit, which cost 40% of stored ingest even with commits shared by batches
// (bench/ingest_vs_postfix.sh). Checkpoints run on a thread of their own (Checkpointer) and
// only every 2000 pages, since pages that every commit rewrites (the search index's, the
// counts') are then copied back once instead of many times. The savepoint of each stored
// message keeps its undo pages in memory instead of a temporary file that was created, written
// and removed for every batch.
constexpr const char* open_pragmas_sql = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
                                         "PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;";

Error error_of(sqlite3* db) { return Error{sqlite3_errmsg(db)}; }

// The number of characters in valid UTF-8 text without NUL; nothing for anything else.
std::optional<std::size_t> utf8_characters(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead == 0 ? 0 : lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2
                                             : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return std::nullopt;
        i += length;
    }
    return characters;
}

// The index query that finds every row a LIKE '%query%' test can match: every trigram of each
// run of the query between LIKE's wildcards must occur in the row, ASCII case aside (the index
// folds more than ASCII, so it finds a superset). Empty when no run is 3 characters long. Each
// trigram is quoted as an FTS5 string, so nothing in the query is index syntax.
std::string trigram_index_query(std::string_view query) {
    // Enough to make a query selective; more only costs doclist reads.
    constexpr std::size_t max_trigrams = 24;
    std::vector<std::string> trigrams;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i < query.size() && query[i] != '%' && query[i] != '_')
            continue;
        const std::string_view run = query.substr(start, i - start);
        start = i + 1;
        // The index and LIKE may read a NUL or broken UTF-8 differently; such runs are left to
        // LIKE alone.
        const auto characters = utf8_characters(run);
        if (!characters || *characters < 3)
            continue;
        std::vector<std::size_t> starts; // byte offset of each character, and the end
        for (std::size_t k = 0; k < run.size(); ++k)
            if ((static_cast<unsigned char>(run[k]) & 0xC0) != 0x80)
                starts.push_back(k);
        starts.push_back(run.size());
        for (std::size_t c = 0; c + 3 < starts.size(); ++c) {
            std::string trigram(run.substr(starts[c], starts[c + 3] - starts[c]));
            if (std::find(trigrams.begin(), trigrams.end(), trigram) == trigrams.end())
                trigrams.push_back(std::move(trigram));
        }
    }
    if (trigrams.size() > max_trigrams) {
        // Spread over the whole query, so that a rare part of it still narrows the search.
        std::vector<std::string> spread;
        for (std::size_t k = 0; k < max_trigrams; ++k)
            spread.push_back(trigrams[k * trigrams.size() / max_trigrams]);
        trigrams = std::move(spread);
    }
    std::string out;
    for (const auto& trigram : trigrams) {
        if (!out.empty())
            out += " AND ";
        out += '"';
        for (char c : trigram) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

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

namespace {

// Copies the WAL back into the database file on a thread and connection of its own, so that
// neither the committing thread nor the store's lock waits for it: readers and the writer go on
// while a passive checkpoint runs. Woken by the WAL hook after commits once the WAL has grown.
class Checkpointer {
public:
    // Begins after this many WAL pages (8 MiB).
    static constexpr int wake_pages = 2000;

    explicit Checkpointer(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
        // A connection that has not read the file yet does not know it is in WAL mode, and its
        // checkpoints do nothing.
        if (sqlite3_exec(db_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    ~Checkpointer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
        sqlite3_close_v2(db_);
    }

    bool running() const { return db_ != nullptr; }

    void request() {
        {
            std::lock_guard lock(mutex_);
            wanted_ = true;
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_)
                return;
            wanted_ = false;
            lock.unlock();
            // A busy or partial checkpoint is retried at the next request.
            (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                            nullptr);
            lock.lock();
        }
    }

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Replaces SQLite's own automatic checkpoint, which is a WAL hook too; that one still runs here,
// in the committing connection, should the thread fall far behind.
int on_wal_commit(void* checkpointer, sqlite3* db, const char* name, int pages) {
    constexpr int fallback_pages = 10000;
    if (pages >= fallback_pages)
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else if (pages >= Checkpointer::wake_pages)
        static_cast<Checkpointer*>(checkpointer)->request();
    return SQLITE_OK;
}

} // namespace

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

    ~Impl() {
        if (db)
            sqlite3_wal_hook(db, nullptr, nullptr);
        checkpointer.reset();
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

    // A statement made for one use (its text is built per query), finalized when it goes.
    struct Once {};
    Statement(Database::Impl& impl, const std::string& sql, Once)
        : impl_(impl), lock_(impl.mutex), owned_(true) {
        if (sqlite3_prepare_v2(impl_.db, sql.c_str(), static_cast<int>(sql.size()), &stmt_,
                               nullptr) != SQLITE_OK) {
            error_ = error_of(impl_.db);
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }

    ~Statement() {
        if (stmt_ && owned_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }

    // Binds a filter's values from parameter 1 on; returns the next free index.
    int bind_all(const Filter& filter) {
        int index = 1;
        for (const auto& value : filter.values) {
            if (const auto* n = std::get_if<std::int64_t>(&value))
                bind(index++, *n);
            else
                bind(index++, std::string_view(std::get<std::string>(value)));
        }
        return index;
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

    // Runs a statement that changes rows: how many it changed itself, not counting what its
    // triggers and cascades changed.
    Result<std::uint64_t> changes() {
        if (auto ok = run(); !ok)
            return std::unexpected(ok.error());
        return static_cast<std::uint64_t>(sqlite3_changes64(impl_.db));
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
    std::unique_lock<std::recursive_mutex> lock_;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<Error> error_;
    bool owned_ = false;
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

// The kept count of one inbox's messages.
Result<std::int64_t> inbox_total(Database::Impl& impl, std::string_view inbox_id) {
    Statement count(impl, "SELECT COALESCE(SUM(total), 0) FROM inbox_count WHERE inbox_id = ?1");
    count.bind(1, inbox_id);
    return count.count();
}

std::optional<std::int64_t> single_integer(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::int64_t> value;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

// Creates what is missing, upgrades an older file and records the version, all in one
// transaction: a file is either upgraded whole or left as it was. A file from a newer version
// keeps its own schema, which this code's statements still fit.
Result<void> apply_schema(sqlite3* db) {
    if (auto begun = exec_batch(db, "BEGIN IMMEDIATE"); !begun)
        return begun;
    auto upgrade = [db]() -> Result<void> {
        const auto version = single_integer(db, "PRAGMA user_version");
        const auto tables = single_integer(
            db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'email'");
        if (!version || !tables)
            return std::unexpected(error_of(db));
        if (auto ok = exec_batch(db, schema_sql); !ok)
            return ok;
        if (*version >= schema_version)
            return {};
        if (*version < 1) {
            if (auto ok = exec_batch(db, schema_v1_sql); !ok)
                return ok;
            if (*tables > 0)
                if (auto ok = exec_batch(db, keep_everything_sql); !ok)
                    return ok;
        }
        if (*version < 2)
            if (auto ok = exec_batch(db, schema_v2_sql); !ok)
                return ok;
        if (*version < 3)
            if (auto ok = exec_batch(db, schema_v3_sql); !ok)
                return ok;
        if (*version < 4)
            if (auto ok = exec_batch(db, schema_v4_sql); !ok)
                return ok;
        return exec_batch(db, ("PRAGMA user_version = " + std::to_string(schema_version)).c_str());
    };
    auto result = upgrade();
    if (result)
        result = exec_batch(db, "COMMIT");
    if (!result && !sqlite3_get_autocommit(db))
        (void)exec_batch(db, "ROLLBACK");
    return result;
}

} // namespace

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
    // Captured mail holds reset links and tokens: a new file is the owner's alone, and SQLite
    // gives its -wal and -shm files the same mode. An existing file keeps its own.
    if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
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
    if (auto ok = apply_schema(impl->db); !ok)
        return std::unexpected(ok.error());
    impl->checkpointer = std::make_unique<Checkpointer>(path);
    if (impl->checkpointer->running())
        sqlite3_wal_hook(impl->db, on_wal_commit, impl->checkpointer.get());
    return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Result<void> Database::transaction(const std::function<Result<void>()>& work) {
    std::lock_guard lock(impl_->mutex);
    const int depth = impl_->transaction_depth;
    const std::string savepoint = "unit" + std::to_string(depth);
    if (auto begun = exec_batch(impl_->db, depth == 0 ? "BEGIN IMMEDIATE"
                                                      : ("SAVEPOINT " + savepoint).c_str());
        !begun)
        return begun;
    ++impl_->transaction_depth;
    auto result = work();
    --impl_->transaction_depth;
    if (result) {
        auto ended =
            exec_batch(impl_->db, depth == 0 ? "COMMIT" : ("RELEASE " + savepoint).c_str());
        if (ended)
            return {};
        result = std::unexpected(ended.error());
    }
    // A failed COMMIT can leave the transaction open; rolling back closes it either way. A
    // rolled-back savepoint stays on the stack until it is released.
    if (depth == 0) {
        if (!sqlite3_get_autocommit(impl_->db))
            (void)exec_batch(impl_->db, "ROLLBACK");
    } else {
        (void)exec_batch(impl_->db,
                         ("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint).c_str());
    }
    return result;
}

Result<std::string> Database::insert_email(const NewEmail& e) {
    static constexpr const char* sql =
        "INSERT INTO email (id, inbox_id, message_id, from_address, from_name, to_addresses, "
        "cc_addresses, bcc_addresses, subject, html_body, text_body, raw_source, headers_json, "
        "has_attachments, size_bytes, received_at, raw_bytes, envelope_to) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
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
    if (e.raw_bytes)
        stmt.bind_blob(17, *e.raw_bytes);
    else
        stmt.bind_null(17);
    stmt.bind(18, std::string_view(e.envelope_to));
    if (auto ok = stmt.run(); !ok)
        return std::unexpected(ok.error());
    return id;
}

Result<std::string> Database::insert_attachment(std::string_view email_id,
                                                std::string_view filename,
                                                std::string_view content_type,
                                                std::string_view content,
                                                std::optional<std::string_view> content_id) {
    static constexpr const char* sql =
        "INSERT INTO attachment (id, email_id, filename, content_type, size_bytes, content, "
        "content_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    std::string id = util::new_uuid();
    Statement stmt(*impl_, sql);
    stmt.bind(1, std::string_view(id))
        .bind(2, email_id)
        .bind(3, filename)
        .bind(4, content_type)
        .bind(5, static_cast<std::int64_t>(content.size()))
        .bind_blob(6, content);
    if (content_id)
        stmt.bind(7, *content_id);
    else
        stmt.bind_null(7);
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
    // The (inbox_id, received_at) index holds rowid as its last column, so it gives this order
    // for one inbox directly, whatever the inbox's size.
    static constexpr const char* inbox_sql =
        "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "has_attachments, size_bytes FROM email INDEXED BY idx_email_inbox_received "
        "WHERE inbox_id = ?3" QM_NEWEST_FIRST " LIMIT ?1 OFFSET ?2";
    Statement stmt(*impl_, inbox_id ? inbox_sql : all_sql);
    stmt.bind(1, limit).bind(2, offset);
    if (inbox_id)
        stmt.bind(3, std::string_view(*inbox_id));
    return stmt.collect<EmailSummary>(read_summary);
}

Result<std::vector<EmailSummary>>
Database::search_emails(std::string_view query, const std::optional<std::string>& inbox_id) {
    // The meaning is the LIKE test; the index only narrows which rows are tested.
#define QM_SEARCH_COLUMNS                                                                          \
    "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "                   \
    "has_attachments, size_bytes FROM email "
#define QM_MATCHES                                                                                 \
    "(subject LIKE ?1 OR from_address LIKE ?1 OR from_name LIKE ?1 OR text_body LIKE ?1)"
#define QM_CANDIDATES "rowid IN (SELECT rowid FROM email_search WHERE email_search MATCH ?3)"
    // Newest first, testing LIKE row by row: for a query the index cannot narrow (no run of
    // three characters; such short terms match early) and for one it finds in many rows, where a
    // hundred matches come soon.
    static constexpr const char* scan_all_sql =
        QM_SEARCH_COLUMNS "WHERE " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* scan_inbox_sql = QM_SEARCH_COLUMNS
        "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND " QM_MATCHES QM_NEWEST_FIRST
        " LIMIT 100";
    // Few candidates: read just those and sort them.
    static constexpr const char* few_all_sql = QM_SEARCH_COLUMNS
        "NOT INDEXED WHERE " QM_CANDIDATES " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* few_inbox_sql =
        QM_SEARCH_COLUMNS "NOT INDEXED WHERE " QM_CANDIDATES " AND inbox_id = ?2 AND " QM_MATCHES
                          QM_NEWEST_FIRST " LIMIT 100";
    // Many candidates: first the newest 300 rows (and any as new as the 300th) with LIKE alone,
    // which is enough when matches are as dense as the candidates suggest: a hundred found there
    // are the first hundred. Walking newest first, this stops at the hundredth match.
#define QM_PROBE_FROM(index, where)                                                                \
    "received_at >= COALESCE((SELECT received_at FROM email INDEXED BY " index " " where           \
    QM_NEWEST_FIRST " LIMIT 1 OFFSET 299), -9223372036854775807)"
    static constexpr const char* probe_all_sql =
        QM_SEARCH_COLUMNS "INDEXED BY idx_email_received WHERE " QM_PROBE_FROM(
            "idx_email_received", "") " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* probe_inbox_sql =
        QM_SEARCH_COLUMNS "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND "
        QM_PROBE_FROM("idx_email_inbox_received", "WHERE inbox_id = ?2") " AND " QM_MATCHES
        QM_NEWEST_FIRST " LIMIT 100";
#undef QM_PROBE_FROM
    // Else walk newest first, testing membership from the index entry alone before reading a
    // row, so that matches far down the store cost no reads of the rows above them.
    static constexpr const char* many_all_sql =
        QM_SEARCH_COLUMNS "INDEXED BY idx_email_received WHERE " QM_CANDIDATES
                          " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* many_inbox_sql = QM_SEARCH_COLUMNS
        "INDEXED BY idx_email_inbox_received WHERE inbox_id = ?2 AND " QM_CANDIDATES
        " AND " QM_MATCHES QM_NEWEST_FIRST " LIMIT 100";
    static constexpr const char* count_sql =
        "SELECT COUNT(*) FROM (SELECT 1 FROM email_search WHERE email_search MATCH ?1 LIMIT 2001)";
#undef QM_SEARCH_COLUMNS
#undef QM_MATCHES
#undef QM_CANDIDATES
    // Reading a candidate costs about what walking 25 index entries does; at 100,000 messages
    // (bench/storage_bench) 2000 candidates take as long as walking the whole index.
    constexpr std::int64_t few_candidates = 2000;

    std::string pattern;
    pattern.reserve(query.size() + 2);
    pattern.append("%").append(query).append("%");
    const std::string index_query = trigram_index_query(query);

    // One lock for the count and the search, so both see the same rows.
    std::lock_guard lock(impl_->mutex);
    const char* sql = inbox_id ? scan_inbox_sql : scan_all_sql;
    if (!index_query.empty()) {
        Statement count(*impl_, count_sql);
        count.bind(1, std::string_view(index_query));
        auto candidates = count.count();
        if (!candidates)
            return std::unexpected(candidates.error());
        if (*candidates <= few_candidates) {
            sql = inbox_id ? few_inbox_sql : few_all_sql;
        } else {
            Statement probe(*impl_, inbox_id ? probe_inbox_sql : probe_all_sql);
            probe.bind(1, std::string_view(pattern));
            if (inbox_id)
                probe.bind(2, std::string_view(*inbox_id));
            auto found = probe.collect<EmailSummary>(read_summary);
            if (!found || found->size() == 100)
                return found;
            sql = inbox_id ? many_inbox_sql : many_all_sql;
        }
    }
    Statement stmt(*impl_, sql);
    stmt.bind(1, std::string_view(pattern));
    if (inbox_id)
        stmt.bind(2, std::string_view(*inbox_id));
    if (sql != scan_all_sql && sql != scan_inbox_sql)
        stmt.bind(3, std::string_view(index_query));
    return stmt.collect<EmailSummary>(read_summary);
}

#undef QM_NEWEST_FIRST

std::string trigram_query(std::string_view like_text) { return trigram_index_query(like_text); }

namespace {

std::string where_of(const Filter& filter) {
    return filter.where.empty() ? std::string() : " WHERE " + filter.where;
}

} // namespace

Result<std::vector<EmailSummary>> Database::find_emails(const Filter& filter, std::int64_t limit,
                                                        std::int64_t offset, Order order) {
    const std::string sql =
        "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "has_attachments, size_bytes FROM email" +
        where_of(filter) +
        (order == Order::newest_first ? " ORDER BY received_at DESC, rowid DESC"
                                      : " ORDER BY received_at, rowid") +
        " LIMIT ? OFFSET ?";
    Statement stmt(*impl_, sql, Statement::Once{});
    const int next = stmt.bind_all(filter);
    stmt.bind(next, limit).bind(next + 1, offset);
    return stmt.collect<EmailSummary>(read_summary);
}

Result<std::int64_t> Database::count_emails(const Filter& filter) {
    if (filter.where.empty())
        return total_email_count();
    Statement stmt(*impl_, "SELECT COUNT(*) FROM email" + where_of(filter), Statement::Once{});
    stmt.bind_all(filter);
    return stmt.count();
}

Result<std::uint64_t> Database::delete_emails(const Filter& filter) {
    std::lock_guard lock(impl_->mutex);
    auto doomed = count_emails(filter);
    if (!doomed)
        return std::unexpected(doomed.error());
    return delete_many(*doomed, [&]() -> Result<std::uint64_t> {
        Statement stmt(*impl_, "DELETE FROM email" + where_of(filter), Statement::Once{});
        stmt.bind_all(filter);
        return stmt.changes();
    });
}

Result<std::vector<std::string>> Database::get_envelope_to(std::string_view id) {
    Statement stmt(*impl_, "SELECT envelope_to FROM email WHERE id = ?1");
    stmt.bind(1, id);
    auto text = stmt.lookup<std::string>([](const Row& row) { return row.text(0); });
    if (!text)
        return std::unexpected(text.error());
    std::vector<std::string> out;
    if (*text) {
        auto parsed = util::Json::parse(**text, nullptr, false);
        if (parsed.is_array())
            for (const auto& item : parsed)
                if (item.is_string())
                    out.push_back(item.get<std::string>());
    }
    return out;
}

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
    // A message opened again costs no write (nor the count trigger's work).
    Statement stmt(*impl_, "UPDATE email SET read = 1 WHERE id = ?1 AND read IS NOT 1");
    stmt.bind(1, id);
    return stmt.run();
}

Result<void> Database::set_email_read(std::string_view id, bool read) {
    Statement stmt(*impl_, "UPDATE email SET read = ?2 WHERE id = ?1 AND read IS NOT ?2");
    stmt.bind(1, id).bind(2, std::int64_t{read ? 1 : 0});
    return stmt.run();
}

Result<void> Database::delete_email(std::string_view id) {
    Statement stmt(*impl_, "DELETE FROM email WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.run();
}

Result<std::uint64_t> Database::delete_many(std::int64_t doomed,
                                            const std::function<Result<std::uint64_t>()>& run) {
    // Below this, telling the index of each row costs less than re-reading what stays.
    constexpr std::int64_t bulk = 1000;
    std::lock_guard lock(impl_->mutex);
    auto total = total_email_count();
    if (!total)
        return std::unexpected(total.error());
    const std::int64_t staying = *total - doomed;
    if (doomed < bulk || staying > doomed)
        return run();
    Result<std::uint64_t> deleted = 0;
    auto done = transaction([&]() -> Result<void> {
        if (auto ok = exec_batch(impl_->db, "DROP TRIGGER email_search_delete"); !ok)
            return ok;
        deleted = run();
        if (!deleted)
            return std::unexpected(deleted.error());
        const char* reindex = staying > 0
                                  ? "INSERT INTO email_search (email_search) VALUES ('rebuild')"
                                  : "INSERT INTO email_search (email_search) VALUES ('delete-all')";
        if (auto ok = exec_batch(impl_->db, reindex); !ok)
            return ok;
        return exec_batch(impl_->db, QM_SEARCH_DELETE_TRIGGER);
    });
    if (!done)
        return std::unexpected(done.error());
    return deleted;
}

Result<std::uint64_t> Database::delete_all_emails(const std::optional<std::string>& inbox_id) {
    std::lock_guard lock(impl_->mutex);
    auto doomed = inbox_id ? inbox_total(*impl_, *inbox_id) : total_email_count();
    if (!doomed)
        return std::unexpected(doomed.error());
    return delete_many(*doomed, [&]() -> Result<std::uint64_t> {
        Statement stmt(*impl_,
                       inbox_id ? "DELETE FROM email WHERE inbox_id = ?1" : "DELETE FROM email");
        if (inbox_id)
            stmt.bind(1, std::string_view(*inbox_id));
        // The messages only, not the attachments and link rows of the cascades.
        return stmt.changes();
    });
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

Result<std::vector<InlinePart>> Database::list_inline_parts(std::string_view email_id) {
    Statement stmt(*impl_, "SELECT content_id, content_type, content FROM attachment "
                           "WHERE email_id = ?1 AND content_id IS NOT NULL ORDER BY rowid");
    stmt.bind(1, email_id);
    return stmt.collect<InlinePart>([](const Row& row) -> Result<InlinePart> {
        auto content_id = row.text(0);
        auto content_type = row.text(1);
        if (!content_id || !content_type)
            return std::unexpected(!content_id ? content_id.error() : content_type.error());
        InlinePart part{std::move(*content_id), std::move(*content_type), {}};
        // A part stored without content shows nothing, like one that is not there.
        if (auto bytes = row.blob(2))
            part.content = std::move(*bytes);
        return part;
    });
}

Result<std::optional<std::string>> Database::get_email_raw(std::string_view email_id) {
    Statement stmt(*impl_, "SELECT raw_bytes, raw_source FROM email WHERE id = ?1");
    stmt.bind(1, email_id);
    return stmt.lookup<std::string>([](const Row& row) -> Result<std::string> {
        if (auto bytes = row.blob(0))
            return bytes;
        return row.text(1);
    });
}

Result<std::int64_t> Database::total_email_count() {
    Statement stmt(*impl_, "SELECT COALESCE(SUM(total), 0) FROM inbox_count");
    return stmt.count();
}

Result<std::int64_t> Database::total_unread_count() {
    Statement stmt(*impl_, "SELECT COALESCE(SUM(unread), 0) FROM inbox_count");
    return stmt.count();
}

Result<std::uint64_t> Database::apply_retention(std::int64_t max_emails, std::int64_t max_days,
                                                std::int64_t now) {
    std::uint64_t deleted = 0;
    // Both deletions walk the received_at index from the oldest end and stop where the limit is,
    // so their cost is that of the rows they delete.
    std::lock_guard lock(impl_->mutex);
    if (max_days > 0) {
        const std::int64_t cutoff = now - max_days * 86400;
        auto doomed = [&] {
            Statement count(*impl_, "SELECT COUNT(*) FROM email WHERE received_at < ?1");
            count.bind(1, cutoff);
            return count.count();
        }();
        if (!doomed)
            return std::unexpected(doomed.error());
        if (*doomed > 0) {
            auto retired = delete_many(*doomed, [&]() -> Result<std::uint64_t> {
                Statement stmt(*impl_, "DELETE FROM email WHERE received_at < ?1");
                stmt.bind(1, cutoff);
                return stmt.changes();
            });
            if (!retired)
                return std::unexpected(retired.error());
            deleted += *retired;
        }
    }
    if (max_emails > 0) {
        auto total = total_email_count();
        if (!total)
            return std::unexpected(total.error());
        if (*total > max_emails) {
            auto retired = delete_many(*total - max_emails, [&]() -> Result<std::uint64_t> {
                Statement stmt(*impl_, "DELETE FROM email WHERE rowid IN (SELECT rowid FROM email "
                                       "ORDER BY received_at ASC, rowid ASC LIMIT ?1)");
                stmt.bind(1, *total - max_emails);
                return stmt.changes();
            });
            if (!retired)
                return std::unexpected(retired.error());
            deleted += *retired;
        }
    }
    return deleted;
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
    std::lock_guard lock(impl_->mutex);
    auto doomed = inbox_total(*impl_, id);
    if (!doomed)
        return std::unexpected(doomed.error());
    auto deleted = delete_many(*doomed, [&]() -> Result<std::uint64_t> {
        Statement stmt(*impl_, "DELETE FROM inbox WHERE id = ?1");
        stmt.bind(1, id);
        return stmt.changes();
    });
    if (!deleted)
        return std::unexpected(deleted.error());
    return {};
}

Result<std::vector<Inbox>> Database::list_inboxes() {
    // Inboxes made within the same second keep their creation order through rowid.
    Statement stmt(*impl_,
                   "SELECT i.id, i.name, i.address, i.created_at, COALESCE(c.total, 0), "
                   "COALESCE(c.unread, 0) FROM inbox i LEFT JOIN inbox_count c "
                   "ON c.inbox_id = i.id ORDER BY i.created_at ASC, i.rowid ASC");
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
