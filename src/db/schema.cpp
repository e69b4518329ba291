// The schema text a new store is created with, and the upgrades that bring an older file to
// schema_version, one a version, applied in one transaction on opening.
#include "db/schema.hpp"

#include "db/statement.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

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
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtp_starttls_port', '1587');
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtps_port', '1465');
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtp_starttls_required', 'false');
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtp_tls_cert', '');
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtp_tls_key', '');
INSERT OR IGNORE INTO settings (key, value) VALUES ('smtp_auth_users', '');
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

// Version 5: how each message came over SMTP (client, HELO name, port, TLS, AUTH), a JSON object.
// Messages stored before it have none.
constexpr const char* schema_v5_sql = "ALTER TABLE email ADD COLUMN smtp_session TEXT;";

constexpr const char* keep_everything_sql =
    "UPDATE settings SET value = '0' WHERE (key = 'retention_max_emails' AND value = '1000') "
    "OR (key = 'retention_max_days' AND value = '30');";

std::optional<std::int64_t> single_integer(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::int64_t> value;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

} // namespace

const char* const search_delete_trigger_sql = QM_SEARCH_DELETE_TRIGGER;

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
        if (*version < 5)
            if (auto ok = exec_batch(db, schema_v5_sql); !ok)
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

} // namespace quillmere::db
