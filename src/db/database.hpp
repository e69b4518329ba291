// The one handle to the database file: every read and write of stored state goes through it.
#pragma once

#include "db/models.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace quillmere::db {

// SQLite's error text for a failed statement, or a text naming the column and the problem when
// a row could not be converted.
struct Error {
    std::string message;
};

template <typename T> using Result = std::expected<T, Error>;

// The schema version this code writes, kept in `PRAGMA user_version`. Files from 1.0.2 have 0.
inline constexpr int schema_version = 5;

// A condition on `email` rows made by a query compiler: SQL with `?` placeholders only, and the
// values bound to them in order. An empty `where` holds for every row.
struct Filter {
    std::string where;
    std::vector<std::variant<std::int64_t, std::string>> values;
};

// The FTS5 query of the trigram index that finds every row a LIKE '%like_text%' test can match
// (each trigram quoted, so nothing of the text is index syntax); empty when the text has no run
// of 3 characters between LIKE's wildcards.
std::string trigram_query(std::string_view like_text);

// One SQLite connection behind one lock. Every operation holds the lock for its own duration and
// runs in autocommit mode unless it is called inside transaction().
// Single-row lookups report only a failure to prepare or bind as an error; a failure while running
// the query, no row, or a row that cannot be converted is an absent value.
// Per-inbox and total counts are kept by triggers and the searched columns are indexed by
// triggers, in the same transaction as the rows they describe.
class Database {
public:
    // Opens or creates the file (a new one readable by its owner only), switches on WAL and
    // foreign keys, applies the schema and the
    // seeded settings, and upgrades an older file in place in one transaction (safe on every
    // opening). An upgraded 1.0.2 file whose retention settings still hold their seeds gets "0"
    // for both, so that upgrading never deletes mail.
    static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);

    // Runs `work` as one unit: all of its writes are kept or none are. The connection stays held
    // by this thread for the whole unit, so no other thread's statement lands inside it; the
    // store's operations may be called from `work`. A unit inside a unit is a savepoint, so an
    // inner failure undoes only the inner writes. Fails with work's error, or with the error of
    // BEGIN or COMMIT, and then nothing of the unit was kept.
    Result<void> transaction(const std::function<Result<void>()>& work);

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Messages, attachments and link checks.
    Result<std::string> insert_email(const NewEmail& email);
    // `content_id`: the part's Content-ID without angle brackets, by which the message's HTML
    // refers to it (cid:); none for a part that has none.
    Result<std::string> insert_attachment(std::string_view email_id, std::string_view filename,
                                          std::string_view content_type, std::string_view content,
                                          std::optional<std::string_view> content_id = {});
    // A negative limit means no limit; a negative offset counts as 0. Newest first.
    Result<std::vector<EmailSummary>> list_emails(const std::optional<std::string>& inbox_id,
                                                  std::int64_t limit, std::int64_t offset);
    // Subject, sender address, sender name and text body, LIKE '%query%' (ASCII case ignored, `%`
    // and `_` in the query are wildcards); at most 100, newest first. Served from the trigram
    // index when the query holds a run of 3 or more characters without wildcards.
    Result<std::vector<EmailSummary>> search_emails(std::string_view query,
                                                    const std::optional<std::string>& inbox_id);
    // Messages a Filter admits; the count of them; deleting them (returns how many went).
    enum class Order { newest_first, oldest_first };
    Result<std::vector<EmailSummary>> find_emails(const Filter& filter, std::int64_t limit,
                                                  std::int64_t offset,
                                                  Order order = Order::newest_first);
    Result<std::int64_t> count_emails(const Filter& filter);
    Result<std::uint64_t> delete_emails(const Filter& filter);
    // The envelope recipients of a message (empty when it has none or does not exist).
    Result<std::vector<std::string>> get_envelope_to(std::string_view id);
    // How a message came over SMTP, as the object NewEmail::smtp_session holds; null for a
    // message stored before that was kept, or one that does not exist.
    Result<util::Json> get_smtp_session(std::string_view id);
    Result<std::optional<Email>> get_email(std::string_view id);
    Result<void> mark_email_read(std::string_view id);
    // Sets or clears `read`; an unknown id changes nothing.
    Result<void> set_email_read(std::string_view id, bool read);
    Result<void> delete_email(std::string_view id);
    // The number of message rows deleted (attachments and link checks go by cascade, uncounted).
    Result<std::uint64_t> delete_all_emails(const std::optional<std::string>& inbox_id);
    Result<std::vector<AttachmentMeta>> list_attachments(std::string_view email_id);
    Result<std::optional<std::string>> get_attachment_content(std::string_view attachment_id);
    // The message's parts that carry a Content-ID, in the order of the message.
    Result<std::vector<InlinePart>> list_inline_parts(std::string_view email_id);
    // The message's bytes as received; std::nullopt when there is no such message.
    Result<std::optional<std::string>> get_email_raw(std::string_view email_id);
    // Both read the kept counts, not the message rows.
    Result<std::int64_t> total_email_count();
    Result<std::int64_t> total_unread_count();
    // Keeps the newest max_emails messages and none received before now - max_days days; 0 (or
    // less) means no limit. Attachments and link rows go with their messages. The number of
    // messages deleted.
    Result<std::uint64_t> apply_retention(std::int64_t max_emails, std::int64_t max_days,
                                          std::int64_t now);
    // Stops at the first failing insert; rows inserted before it stay.
    Result<void> insert_link_checks(std::string_view email_id, const std::vector<std::string>& urls);
    Result<void> update_link_check(std::string_view id, std::string_view method,
                                   std::optional<std::int32_t> status_code, std::string_view status,
                                   std::string_view error_msg);
    Result<std::vector<LinkCheck>> get_link_checks(std::string_view email_id);
    Result<void> set_spam_result(std::string_view email_id, double score, std::string_view report);

    // Inboxes and routing.
    Result<Inbox> create_inbox(std::string_view name, std::string_view address);
    Result<void> delete_inbox(std::string_view id);
    // Oldest first, with message counts (read from the kept counts).
    Result<std::vector<Inbox>> list_inboxes();
    // The oldest inbox whose non-empty pattern matches the whole address (`*`, `?` and LIKE's own
    // `%`, `_` as wildcards; ASCII case ignored). Counts are 0.
    Result<std::optional<Inbox>> find_inbox_by_address(std::string_view address);
    // The oldest inbox (counts 0), or a new one named "Default" when there is none. Two separate
    // operations.
    Result<Inbox> get_or_create_default_inbox();

    // Settings.
    Result<std::optional<std::string>> get_setting(std::string_view key);
    Result<void> set_setting(std::string_view key, std::string_view value);
    // Ordered by key in binary order.
    Result<std::vector<std::pair<std::string, std::string>>> get_all_settings();

    struct Impl;

private:
    explicit Database(std::unique_ptr<Impl> impl);
    // Runs a deletion of `doomed` messages; when more go than stay, inside one unit that rebuilds
    // the search index from what stays instead of telling it of each deleted row.
    Result<std::uint64_t> delete_many(std::int64_t doomed,
                                      const std::function<Result<std::uint64_t>()>& run);
    std::unique_ptr<Impl> impl_;
};

} // namespace quillmere::db
