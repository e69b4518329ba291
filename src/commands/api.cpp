// The HTTP API's commands over the store.
#include "commands/api.hpp"

#include "commands/header_map.hpp"
#include "commands/sanitize_html.hpp"

#include <algorithm>
#include <limits>

namespace quillmere::commands::api {
namespace {

// Every store error becomes a 500 carrying the store's own message.
Problem store_failed(const db::Error& error) { return Problem{500, error.message}; }

// For id abc this gives 404 with the message: no message with id "abc".
Problem no_message(std::string_view id) {
    return Problem{404, "no message with id \"" + std::string(id) + "\""};
}

// Stored JSON texts, parsed; a text that is not what it should be reads as empty.
util::Json parsed_or(std::string_view text, util::Json fallback) {
    // Parsed without exceptions: text that is not JSON comes back discarded, and valid JSON of the
    // wrong kind, e.g. an object where an array is expected, also yields the fallback.
    auto value = util::Json::parse(text, nullptr, false);
    if (value.is_discarded() || value.type() != fallback.type())
        return fallback;
    return value;
}

// All four related lookups are done before anything is built, so a store failure in any of them
// returns a 500 rather than a partial record.
Outcome<util::Json> record(db::Database& db, const db::Email& email) {
    auto attachments = db.list_attachments(email.id);
    if (!attachments)
        return std::unexpected(store_failed(attachments.error()));
    auto links = db.get_link_checks(email.id);
    if (!links)
        return std::unexpected(store_failed(links.error()));
    auto envelope = db.get_envelope_to(email.id);
    if (!envelope)
        return std::unexpected(store_failed(envelope.error()));
    auto session = db.get_smtp_session(email.id);
    if (!session)
        return std::unexpected(store_failed(session.error()));

    util::Json out = util::Json::object();
    out["id"] = email.id;
    out["inbox_id"] = email.inbox_id;
    out["message_id"] = email.message_id;
    out["from"] = {{"address", email.from_address}, {"name", email.from_name}};
    out["to"] = parsed_or(email.to_addresses, util::Json::array());
    out["cc"] = parsed_or(email.cc_addresses, util::Json::array());
    out["bcc"] = parsed_or(email.bcc_addresses, util::Json::array());
    out["envelope_to"] = *envelope;
    out["smtp"] = std::move(*session);
    out["subject"] = email.subject;
    out["received_at"] = email.received_at;
    out["read"] = email.read;
    out["size_bytes"] = email.size_bytes;
    out["text_body"] = email.text_body;
    out["html_body"] = email.html_body;
    out["headers"] = parsed_or(current_headers_json(email), util::Json::object());
    out["has_attachments"] = email.has_attachments;
    out["attachments"] = *attachments;
    util::Json link_list = util::Json::array();
    for (const auto& link : *links)
        link_list.push_back({{"url", link.url},
                             {"status", link.status},
                             {"status_code", link.status_code ? util::Json(*link.status_code)
                                                              : util::Json(nullptr)}});
    out["links"] = std::move(link_list);
    out["spam_score"] = email.spam_score ? util::Json(*email.spam_score) : util::Json(nullptr);
    out["spam_report"] = email.spam_report;
    return out;
}

// Tells a store failure (500) apart from a missing row (404): get_email reports the first as its
// error and the second as an empty inner optional.
Outcome<db::Email> find(db::Database& db, std::string_view id) {
    auto email = db.get_email(id);
    if (!email)
        return std::unexpected(store_failed(email.error()));
    if (!*email)
        return std::unexpected(no_message(id));
    return std::move(**email);
}

// A file name for Content-Disposition: quoted, with what would end or break the header gone;
// the exact name travels beside it in RFC 8187 form.
std::string disposition(std::string_view kind, std::string_view filename) {
    // Builds both forms in one pass: `quoted` keeps printable ASCII, turns quote, backslash and
    // bytes from 0x80 up into '_' and drops other control bytes; `encoded` percent-encodes every
    // byte but letters, digits, '.', '-' and '_'. The name a b".pdf gives quoted a b_.pdf and
    // encoded a%20b%22.pdf.
    std::string quoted;
    std::string encoded;
    for (unsigned char c : filename) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            quoted += static_cast<char>(c);
        else if (c >= 0x80 || c == '"' || c == '\\')
            quoted += '_';
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    // An empty name, or one made only of control bytes, gets the quoted name "attachment"; the
    // encoded form is then empty or holds only escapes.
    if (quoted.empty())
        quoted = "attachment";
    return std::string(kind) + "; filename=\"" + quoted + "\"; filename*=UTF-8''" + encoded;
}

// A media type fit for a header: the stored text is the sender's.
std::string media_type_of(std::string_view stored) {
    // Any control byte or non-ASCII byte, e.g. a CR LF that would start a new header line, makes
    // the whole type application/octet-stream, as does an empty type.
    for (char c : stored)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return "application/octet-stream";
    return stored.empty() ? "application/octet-stream" : std::string(stored);
}

} // namespace

Outcome<search::Query> parse_query(std::string_view text, const std::optional<std::string>& inbox) {
    auto query = search::parse(text);
    if (!query)
        return std::unexpected(Problem{400, "query: " + search::describe(query.error())});
    // The inbox becomes one more term of the query; an absent or empty inbox name adds nothing.
    if (inbox && !inbox->empty())
        query->terms.push_back(search::Term{false, search::InboxName{*inbox}, 0});
    return std::move(*query);
}

Outcome<util::Json> list_messages(db::Database& db, const search::Query& query, std::int64_t limit,
                                  std::int64_t offset, std::int64_t now) {
    // The total counts every match of the filter regardless of limit and offset, so a client can
    // page through with it.
    const db::Filter filter = search::compile(query, now);
    auto total = db.count_emails(filter);
    if (!total)
        return std::unexpected(store_failed(total.error()));
    auto rows = db.find_emails(filter, limit, offset);
    if (!rows)
        return std::unexpected(store_failed(rows.error()));
    util::Json out = util::Json::object();
    out["total"] = *total;
    out["messages"] = *rows;
    return out;
}

Outcome<util::Json> message(db::Database& db, std::string_view id) {
    auto email = find(db, id);
    if (!email)
        return std::unexpected(email.error());
    return record(db, *email);
}

Outcome<Content> raw(db::Database& db, std::string_view id) {
    auto bytes = db.get_email_raw(id);
    if (!bytes)
        return std::unexpected(store_failed(bytes.error()));
    if (!*bytes)
        return std::unexpected(no_message(id));
    // The raw message is served inline under the name <id>.eml.
    return Content{std::move(**bytes), "message/rfc822",
                   disposition("inline", std::string(id) + ".eml")};
}

Outcome<Content> html(db::Database& db, std::string_view id) {
    auto email = find(db, id);
    if (!email)
        return std::unexpected(email.error());
    // A message that exists but has no HTML body still answers 404, naming the message.
    if (email->html_body.empty())
        return std::unexpected(Problem{404, "message \"" + std::string(id) + "\" has no HTML"});
    // The document the viewer's frame shows, the message's own pictures included.
    return Content{preview_document(email->html_body, db, id), "text/html; charset=utf-8", ""};
}

// The attachment is looked up among this message's own attachments, so an attachment id that
// belongs to another message is not served.
Outcome<Content> attachment(db::Database& db, std::string_view id, std::string_view attachment_id) {
    auto metas = db.list_attachments(id);
    if (!metas)
        return std::unexpected(store_failed(metas.error()));
    for (const auto& meta : *metas) {
        if (meta.id != attachment_id)
            continue;
        auto content = db.get_attachment_content(attachment_id);
        if (!content)
            return std::unexpected(store_failed(content.error()));
        // Stored content that is absent is served as an empty body rather than as an error.
        return Content{content->value_or(std::string()), media_type_of(meta.content_type),
                       disposition("attachment", meta.filename)};
    }
    // Reached only when no attachment matched: a missing message answers its own 404 (or a 500 on
    // store failure) before the missing-attachment 404.
    if (auto email = find(db, id); !email)
        return std::unexpected(email.error());
    return std::unexpected(Problem{404, "message \"" + std::string(id) +
                                            "\" has no attachment with id \"" +
                                            std::string(attachment_id) + "\""});
}

Outcome<util::Json> delete_message(db::Database& db, std::string_view id) {
    // Checked first so that an unknown id answers 404 before any delete is attempted.
    if (auto email = find(db, id); !email)
        return std::unexpected(email.error());
    if (auto done = db.delete_email(id); !done)
        return std::unexpected(store_failed(done.error()));
    return util::Json{{"deleted", 1}};
}

Outcome<util::Json> delete_messages(db::Database& db, const search::Query& query,
                                    std::int64_t now) {
    // Deletes every match of the query; no match is a success with a count of 0.
    auto deleted = db.delete_emails(search::compile(query, now));
    if (!deleted)
        return std::unexpected(store_failed(deleted.error()));
    return util::Json{{"deleted", *deleted}};
}

Outcome<util::Json> set_read(db::Database& db, std::string_view id, bool read) {
    if (auto email = find(db, id); !email)
        return std::unexpected(email.error());
    if (auto done = db.set_email_read(id, read); !done)
        return std::unexpected(store_failed(done.error()));
    // Answers with the full record read again after the change, not with the flag alone.
    return message(db, id);
}

Outcome<util::Json> list_inboxes(db::Database& db) {
    auto inboxes = db.list_inboxes();
    if (!inboxes)
        return std::unexpected(store_failed(inboxes.error()));
    return util::Json(*inboxes);
}

Outcome<util::Json> create_inbox(db::Database& db, const std::string& name,
                                 const std::string& address) {
    // Only the name is checked here; the address goes to the store as given.
    if (name.empty())
        return std::unexpected(Problem{400, "name: must not be empty"});
    auto inbox = db.create_inbox(name, address);
    if (!inbox)
        return std::unexpected(store_failed(inbox.error()));
    return util::Json(*inbox);
}

Outcome<util::Json> delete_inbox(db::Database& db, std::string_view id) {
    auto inboxes = db.list_inboxes();
    if (!inboxes)
        return std::unexpected(store_failed(inboxes.error()));
    // Existence is decided by scanning the whole inbox list, so an unknown id answers 404 before
    // delete_inbox runs.
    const bool known = std::any_of(inboxes->begin(), inboxes->end(),
                                   [&](const db::Inbox& inbox) { return inbox.id == id; });
    if (!known)
        return std::unexpected(Problem{404, "no inbox with id \"" + std::string(id) + "\""});
    if (auto done = db.delete_inbox(id); !done)
        return std::unexpected(store_failed(done.error()));
    return util::Json{{"deleted", 1}};
}

Outcome<util::Json> stats(db::Database& db) {
    auto total = db.total_email_count();
    if (!total)
        return std::unexpected(store_failed(total.error()));
    auto unread = db.total_unread_count();
    if (!unread)
        return std::unexpected(store_failed(unread.error()));
    auto inboxes = db.list_inboxes();
    if (!inboxes)
        return std::unexpected(store_failed(inboxes.error()));
    // The inbox count is the length of the listed inboxes.
    return util::Json{{"total", *total},
                      {"unread", *unread},
                      {"inboxes", static_cast<std::int64_t>(inboxes->size())}};
}

Outcome<search::Since> parse_since(db::Database& db, std::string_view text) {
    // Text made only of digits is a Unix time; anything else, the empty text included, is taken as
    // a message id.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t unix = 0;
        for (char c : text) {
            // Rejects before each digit any value that could pass the int64 maximum once that
            // digit is added, e.g. "123" builds 1, 12, 123, while a twenty-digit number is
            // refused.
            if (unix > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
                return std::unexpected(Problem{400, "since: the time is out of range"});
            unix = unix * 10 + (c - '0');
        }
        return search::Since{unix};
    }
    auto email = find(db, text);
    if (!email) {
        // A missing message is the caller's bad parameter here, so its 404 becomes a 400 naming
        // "since"; store failures pass through unchanged.
        if (email.error().status == 404)
            return std::unexpected(Problem{400, "since: " + email.error().message});
        return std::unexpected(email.error());
    }
    return search::Since{std::string(text)};
}

Outcome<std::optional<util::Json>> first_match(db::Database& db, const search::Query& query,
                                               const std::optional<search::Since>& since,
                                               std::int64_t now) {
    // With `since` the oldest match after it comes first, so a waiter gets the next message in
    // arrival order; without it the newest match is returned.
    auto rows = db.find_emails(search::compile(query, now, since), 1, 0,
                               since ? db::Database::Order::oldest_first
                                     : db::Database::Order::newest_first);
    if (!rows)
        return std::unexpected(store_failed(rows.error()));
    if (rows->empty())
        return std::optional<util::Json>{};
    auto whole = message(db, rows->front().id);
    // Deleted between the two looks: as if it had not come yet.
    if (!whole && whole.error().status == 404)
        return std::optional<util::Json>{};
    if (!whole)
        return std::unexpected(whole.error());
    return std::optional<util::Json>(std::move(*whole));
}

} // namespace quillmere::commands::api
