// The database handle: opening, units of work, and one statement per operation.
#include "db/database.hpp"

#include "db/checkpoint.hpp"
#include "db/schema.hpp"
#include "db/statement.hpp"

#include "util/ids.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere::db {
namespace {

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

// The kept count of one inbox's messages.
Result<std::int64_t> inbox_total(Database::Impl& impl, std::string_view inbox_id) {
    Statement count(impl, "SELECT COALESCE(SUM(total), 0) FROM inbox_count WHERE inbox_id = ?1");
    count.bind(1, inbox_id);
    return count.count();
}

} // namespace

// The WAL hook is removed first so that no commit made while closing can call request() on a
// Checkpointer being destroyed. Then the checkpointer goes, joining its thread and closing its own
// connection, before the cached statements are finalized and the main connection closes.
Database::Impl::~Impl() {
    if (db)
        sqlite3_wal_hook(db, nullptr, nullptr);
    checkpointer.reset();
    for (auto& [sql, stmt] : statements)
        sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}

// Database is built through open() in the code here, which hands the finished Impl over.
Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

// Creating the file here with O_EXCL makes it mode 0600 only when it did not exist. When it exists
// the call fails with EEXIST and the file is left untouched. Every early return below destroys
// impl, whose destructor closes whatever handle was opened.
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
        // SQLite usually allocates a handle even when opening fails, and its message is more
        // specific; without a handle only the code's generic text is left.
        Error error{impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc)};
        return std::unexpected(std::move(error));
    }
    // Errors read from this connection carry primary result codes only.
    sqlite3_extended_result_codes(impl->db, 0);
    // Waits up to five seconds for a lock held by another connection, such as the checkpointer's,
    // before a statement gives up busy.
    sqlite3_busy_timeout(impl->db, 5000);
    if (auto ok = exec_batch(impl->db, open_pragmas_sql); !ok)
        return std::unexpected(ok.error());
    if (auto ok = apply_schema(impl->db); !ok)
        return std::unexpected(ok.error());
    // The checkpointer opens its connection only after WAL mode is set. If its open failed, no
    // hook is installed and SQLite's own automatic checkpoint stays in place.
    impl->checkpointer = std::make_unique<Checkpointer>(path);
    if (impl->checkpointer->running())
        sqlite3_wal_hook(impl->db, on_wal_commit, impl->checkpointer.get());
    return std::shared_ptr<Database>(new Database(std::move(impl)));
}

// Calls nest. The outermost takes the write lock at once with BEGIN IMMEDIATE, and each inner call
// opens a savepoint named by its depth. For example, a call made from inside work() sees depth 1
// and uses SAVEPOINT unit1. The same thread takes impl_->mutex again when nesting, as delete_many
// does around this.
Result<void> Database::transaction(const std::function<Result<void>()>& work) {
    std::lock_guard lock(impl_->mutex);
    const int depth = impl_->transaction_depth;
    const std::string savepoint = "unit" + std::to_string(depth);
    if (auto begun = exec_batch(impl_->db, depth == 0 ? "BEGIN IMMEDIATE"
                                                      : ("SAVEPOINT " + savepoint).c_str());
        !begun)
        return begun;
    // The depth is raised only while work() runs, so calls made inside it pick the next savepoint
    // name.
    ++impl_->transaction_depth;
    auto result = work();
    --impl_->transaction_depth;
    // On success the commit or release decides the result. If it fails, its error replaces the
    // success, and the rollback below runs.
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
        // Nonzero autocommit means no transaction is open any more, for instance after SQLite
        // rolled it back itself, so ROLLBACK is skipped.
        if (!sqlite3_get_autocommit(impl_->db))
            (void)exec_batch(impl_->db, "ROLLBACK");
    } else {
        (void)exec_batch(impl_->db,
                         ("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint).c_str());
    }
    // This is work()'s own error, or the error of the COMMIT or RELEASE that failed.
    return result;
}

Result<std::string> Database::insert_email(const NewEmail& e) {
    static constexpr const char* sql =
        "INSERT INTO email (id, inbox_id, message_id, from_address, from_name, to_addresses, "
        "cc_addresses, bcc_addresses, subject, html_body, text_body, raw_source, headers_json, "
        "has_attachments, size_bytes, received_at, raw_bytes, envelope_to, smtp_session) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
        "?19)";
    // The id is made here and returned, so the caller can attach attachments and link checks to
    // it.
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
    // Without raw bytes the column is NULL, and get_email_raw then falls back to raw_source.
    if (e.raw_bytes)
        stmt.bind_blob(17, *e.raw_bytes);
    else
        stmt.bind_null(17);
    stmt.bind(18, std::string_view(e.envelope_to));
    // An empty session is stored as NULL, which get_smtp_session turns into a JSON null.
    if (e.smtp_session.empty())
        stmt.bind_null(19);
    else
        stmt.bind(19, std::string_view(e.smtp_session));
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
    // The size stored is the content's length in bytes.
    std::string id = util::new_uuid();
    Statement stmt(*impl_, sql);
    stmt.bind(1, std::string_view(id))
        .bind(2, email_id)
        .bind(3, filename)
        .bind(4, content_type)
        .bind(5, static_cast<std::int64_t>(content.size()))
        .bind_blob(6, content);
    // Only parts with a content_id are listed by list_inline_parts.
    if (content_id)
        stmt.bind(7, *content_id);
    else
        stmt.bind_null(7);
    if (auto ok = stmt.run(); !ok)
        return std::unexpected(ok.error());
    return id;
}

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
    // Only inbox_sql has ?3, so the inbox is bound only when it was given.
    Statement stmt(*impl_, inbox_id ? inbox_sql : all_sql);
    stmt.bind(1, limit).bind(2, offset);
    if (inbox_id)
        stmt.bind(3, std::string_view(*inbox_id));
    return stmt.collect<EmailSummary>(read_summary);
}

namespace {

std::string where_of(const Filter& filter) {
    // An empty filter adds no clause, so it matches every message.
    return filter.where.empty() ? std::string() : " WHERE " + filter.where;
}

} // namespace

// rowid breaks ties between messages received in the same second, so pages stay in a stable order.
// The filter's own parameters come first and limit and offset follow them. For a filter with two
// parameters, bind_all returns 3, so limit is bound at 3 and offset at 4.
Result<std::vector<EmailSummary>> Database::find_emails(const Filter& filter, std::int64_t limit,
                                                        std::int64_t offset, Order order) {
    const std::string sql =
        "SELECT id, inbox_id, from_address, from_name, subject, received_at, read, "
        "has_attachments, size_bytes FROM email" +
        where_of(filter) +
        (order == Order::newest_first ? " ORDER BY received_at DESC, rowid DESC"
                                      : " ORDER BY received_at, rowid") +
        " LIMIT ? OFFSET ?";
    // The SQL text is built at run time, so the statement is marked Once.
    Statement stmt(*impl_, sql, Statement::Once{});
    const int next = stmt.bind_all(filter);
    stmt.bind(next, limit).bind(next + 1, offset);
    return stmt.collect<EmailSummary>(read_summary);
}

Result<std::int64_t> Database::count_emails(const Filter& filter) {
    // Without conditions, the kept per-inbox counts answer without scanning the table.
    if (filter.where.empty())
        return total_email_count();
    Statement stmt(*impl_, "SELECT COUNT(*) FROM email" + where_of(filter), Statement::Once{});
    stmt.bind_all(filter);
    return stmt.count();
}

Result<std::uint64_t> Database::delete_emails(const Filter& filter) {
    // The lock is held from counting to deleting, so the count given to delete_many matches the
    // rows the DELETE removes.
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

Result<util::Json> Database::get_smtp_session(std::string_view id) {
    Statement stmt(*impl_,
                   "SELECT smtp_session FROM email WHERE id = ?1 AND smtp_session IS NOT NULL");
    stmt.bind(1, id);
    auto text = stmt.lookup<std::string>([](const Row& row) { return row.text(0); });
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return util::Json(nullptr);
    // Parsing does not throw here. Text that is not a JSON object gives null, like a missing row.
    auto parsed = util::Json::parse(**text, nullptr, false);
    return parsed.is_object() ? parsed : util::Json(nullptr);
}

Result<std::vector<std::string>> Database::get_envelope_to(std::string_view id) {
    Statement stmt(*impl_, "SELECT envelope_to FROM email WHERE id = ?1");
    stmt.bind(1, id);
    auto text = stmt.lookup<std::string>([](const Row& row) { return row.text(0); });
    if (!text)
        return std::unexpected(text.error());
    std::vector<std::string> out;
    // A missing row, a NULL column, text that is not an array, or items that are not strings all
    // leave the list empty or shorter.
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
    // An id with no row gives an empty optional, not an error.
    return stmt.lookup<Email>(read_email);
}

Result<void> Database::mark_email_read(std::string_view id) {
    // A message opened again costs no write (nor the count trigger's work).
    Statement stmt(*impl_, "UPDATE email SET read = 1 WHERE id = ?1 AND read IS NOT 1");
    stmt.bind(1, id);
    return stmt.run();
}

Result<void> Database::set_email_read(std::string_view id, bool read) {
    // Rows that already hold the wanted value are not rewritten.
    Statement stmt(*impl_, "UPDATE email SET read = ?2 WHERE id = ?1 AND read IS NOT ?2");
    stmt.bind(1, id).bind(2, std::int64_t{read ? 1 : 0});
    return stmt.run();
}

Result<void> Database::delete_email(std::string_view id) {
    Statement stmt(*impl_, "DELETE FROM email WHERE id = ?1");
    stmt.bind(1, id);
    return stmt.run();
}

// This chooses how a deletion keeps the full-text index right. Few rows, or fewer going than
// staying, run the DELETE as is, and its trigger removes each row from the index. Otherwise the
// trigger is dropped and the index is rebuilt once. Examples: with 10000 messages, deleting 3000
// keeps 7000 and goes row by row. With 5000 messages, deleting 3000 keeps 2000 and rebuilds.
// Deleting all 3000 of 3000 keeps 0 and clears the index with delete-all.
Result<std::uint64_t> Database::delete_many(std::int64_t doomed,
                                            const std::function<Result<std::uint64_t>()>& run) {
    // Below this, telling the index of each row costs less than re-reading what stays.
    constexpr std::int64_t bulk = 1000;
    // The total and the delete happen under one lock, so staying stays correct.
    std::lock_guard lock(impl_->mutex);
    auto total = total_email_count();
    if (!total)
        return std::unexpected(total.error());
    const std::int64_t staying = *total - doomed;
    if (doomed < bulk || staying > doomed)
        return run();
    Result<std::uint64_t> deleted = 0;
    // Everything runs in one transaction, so a failure also undoes the dropped trigger.
    auto done = transaction([&]() -> Result<void> {
        if (auto ok = exec_batch(impl_->db, "DROP TRIGGER email_search_delete"); !ok)
            return ok;
        deleted = run();
        if (!deleted)
            return std::unexpected(deleted.error());
        // These are FTS5 commands. 'rebuild' re-reads the remaining content, and 'delete-all'
        // empties the index outright.
        const char* reindex = staying > 0
                                  ? "INSERT INTO email_search (email_search) VALUES ('rebuild')"
                                  : "INSERT INTO email_search (email_search) VALUES ('delete-all')";
        if (auto ok = exec_batch(impl_->db, reindex); !ok)
            return ok;
        // The trigger is recreated before the commit, so later single deletes keep the index up to
        // date.
        return exec_batch(impl_->db, search_delete_trigger_sql);
    });
    if (!done)
        return std::unexpected(done.error());
    return deleted;
}

Result<std::uint64_t> Database::delete_all_emails(const std::optional<std::string>& inbox_id) {
    std::lock_guard lock(impl_->mutex);
    // The counts kept per inbox give the number without scanning the messages.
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
        // content starts empty and is filled only from a BLOB.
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
        // The stored bytes win, and raw_source text is read only when they are absent. No row
        // gives an empty optional.
        if (auto bytes = row.blob(0))
            return bytes;
        return row.text(1);
    });
}

Result<std::int64_t> Database::total_email_count() {
    // The sum over the per-inbox counts is 0 when no inbox has a count row.
    Statement stmt(*impl_, "SELECT COALESCE(SUM(total), 0) FROM inbox_count");
    return stmt.count();
}

Result<std::int64_t> Database::total_unread_count() {
    Statement stmt(*impl_, "SELECT COALESCE(SUM(unread), 0) FROM inbox_count");
    return stmt.count();
}

// Age is applied first, then the count limit on what remains. A limit of 0 or less is off. The
// lock spans both steps, so the total read for the second step is still valid.
Result<std::uint64_t> Database::apply_retention(std::int64_t max_emails, std::int64_t max_days,
                                                std::int64_t now) {
    std::uint64_t deleted = 0;
    // Both deletions walk the received_at index from the oldest end and stop where the limit is,
    // so their cost is that of the rows they delete.
    std::lock_guard lock(impl_->mutex);
    if (max_days > 0) {
        // For example, max_days 30 gives a cutoff of now minus 2592000 seconds.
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
        // With 1200 messages and max_emails 1000, the 200 oldest by received_at, then rowid, are
        // deleted.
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
    // An empty list writes nothing.
    if (urls.empty())
        return {};
    Statement stmt(*impl_, sql);
    // One prepared statement is reused, and reset clears it for the next row. The first failure
    // returns at once, leaving earlier rows in place unless the caller's transaction rolls them
    // back.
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
    // checked_at records when this update was made, in Unix seconds.
    const std::int64_t now = util::unix_now();
    Statement stmt(*impl_, sql);
    stmt.bind(1, method);
    // A missing HTTP status is stored as NULL.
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
    // A new inbox starts with zero total and zero unread.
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
    // doomed is the inbox's message count, since deleting the inbox takes its messages with it.
    // delete_many chooses its way by that count.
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
    // An inbox without a count row shows zero messages.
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
    // The oldest inbox serves as the default.
    if (!oldest->empty())
        return std::move(oldest->front());
    // With no inbox yet, one is made with an empty address, which find_inbox_by_address never
    // matches.
    return create_inbox("Default", "");
}

Result<std::optional<std::string>> Database::get_setting(std::string_view key) {
    Statement stmt(*impl_, "SELECT value FROM settings WHERE key = ?1");
    stmt.bind(1, key);
    // A missing key gives an empty optional.
    return stmt.lookup<std::string>([](const Row& row) { return row.text(0); });
}

Result<void> Database::set_setting(std::string_view key, std::string_view value) {
    // Setting an existing key replaces its value.
    Statement stmt(*impl_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
    stmt.bind(1, key).bind(2, value);
    return stmt.run();
}

Result<std::vector<std::pair<std::string, std::string>>> Database::get_all_settings() {
    // The settings are ordered by key.
    Statement stmt(*impl_, "SELECT key, value FROM settings ORDER BY key ASC");
    return stmt.collect<std::pair<std::string, std::string>>(read_setting);
}

} // namespace quillmere::db
