// The commands behind the versioned HTTP API (/api/v1): the same store operations as the page's
// commands, in the shapes a test suite wants (addresses as arrays, bytes as bytes, counts), with
// failures that carry the HTTP status they mean.
#pragma once

#include "db/database.hpp"
#include "search/query.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::commands::api {

struct Problem {
    int status = 400; // 400 bad input, 404 no such thing, 500 the store failed
    std::string message;
};

template <typename T> using Outcome = std::expected<T, Problem>;

// A query text parsed, or a 400 naming the column of the mistake. `inbox` (a name or an id) is
// one more term.
Outcome<search::Query> parse_query(std::string_view text, const std::optional<std::string>& inbox);

// {"total": n, "messages": [EmailSummary...]}, newest first.
Outcome<util::Json> list_messages(db::Database& db, const search::Query& query, std::int64_t limit,
                                  std::int64_t offset, std::int64_t now);

// The whole record: addresses as arrays, headers as an object, its attachments and its links.
// Reading it does not mark it read.
Outcome<util::Json> message(db::Database& db, std::string_view id);

struct Content {
    std::string bytes;
    std::string media_type;
    std::string disposition; // empty: none
};
// The message's bytes as received (message/rfc822).
Outcome<Content> raw(db::Database& db, std::string_view id);
// The HTML body as the page shows it, sanitised; a 404 when the message has no HTML part.
Outcome<Content> html(db::Database& db, std::string_view id);
Outcome<Content> attachment(db::Database& db, std::string_view id, std::string_view attachment_id);

Outcome<util::Json> delete_message(db::Database& db, std::string_view id);
// {"deleted": n}
Outcome<util::Json> delete_messages(db::Database& db, const search::Query& query,
                                    std::int64_t now);
// The changed record, as message() gives it.
Outcome<util::Json> set_read(db::Database& db, std::string_view id, bool read);

Outcome<util::Json> list_inboxes(db::Database& db);
Outcome<util::Json> create_inbox(db::Database& db, const std::string& name,
                                 const std::string& address);
Outcome<util::Json> delete_inbox(db::Database& db, std::string_view id);
Outcome<util::Json> stats(db::Database& db);

// `since` of a wait: digits are Unix seconds, anything else a message id, which must exist.
Outcome<search::Since> parse_since(db::Database& db, std::string_view text);

// One look at the store for a wait: the oldest match after `since`, or without it the newest
// match; the whole record as message() gives it, or nothing yet.
Outcome<std::optional<util::Json>> first_match(db::Database& db, const search::Query& query,
                                               const std::optional<search::Since>& since,
                                               std::int64_t now);

} // namespace quillmere::commands::api
