// The commands over stored data. Store errors pass through as their own text.
#include "commands/commands.hpp"

#include "commands/header_map.hpp"

#include "search/query.hpp"
#include "util/base64.hpp"
#include "util/ids.hpp"

namespace quillmere::commands {
namespace {

// Keeps only the store error's message text, so the page gets the same words the store wrote; a
// success goes through util::Json's conversion for the stored type.
template <typename T> Result to_result(db::Result<T>&& value) {
    if (!value)
        return std::unexpected(std::move(value.error().message));
    return util::Json(std::move(*value));
}

// For store operations with no value: a success becomes JSON null, and a failure passes its
// message on unchanged.
Result to_null(db::Result<void>&& value) {
    if (!value)
        return std::unexpected(std::move(value.error().message));
    return util::Json(nullptr);
}

} // namespace

Result list_inboxes(db::Database& db) { return to_result(db.list_inboxes()); }

Result create_inbox(db::Database& db, const std::string& name, const std::string& address) {
    return to_result(db.create_inbox(name, address));
}

Result delete_inbox(db::Database& db, const std::string& id) { return to_null(db.delete_inbox(id)); }

Result list_emails(db::Database& db, const std::optional<std::string>& inbox_id,
                   std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    // Only an absent limit or offset is filled in (200 and 0); any value the caller gives, zero
    // included, reaches the store as it is.
    return to_result(db.list_emails(inbox_id, limit.value_or(200), offset.value_or(0)));
}

// Three paths: a syntax error comes back as "search: " plus its description; text with no terms
// goes to the store's plain search; anything else is compiled against the current time and returns
// at most 100 matches from the start.
Result search_emails(db::Database& db, const std::string& query,
                     const std::optional<std::string>& inbox_id) {
    auto parsed = search::parse(query);
    if (!parsed)
        return std::unexpected("search: " + search::describe(parsed.error()));
    // Text without any of the syntax keeps its old meaning and its tuned path through the index.
    if (parsed->terms.empty())
        return to_result(db.search_emails(query, inbox_id));
    // The inbox filter becomes one more term built from the given id, so it narrows the parsed
    // query instead of replacing it.
    if (inbox_id)
        parsed->terms.push_back(search::Term{false, search::InboxName{*inbox_id}, 0});
    return to_result(db.find_emails(search::compile(*parsed, util::unix_now()), 100, 0));
}

Result get_smtp_session(db::Database& db, const std::string& id) {
    auto session = db.get_smtp_session(id);
    if (!session)
        return std::unexpected(std::move(session.error().message));
    return std::move(*session);
}

// The record is fetched before it is marked read, so the answer shows its earlier read state. The
// header map is rebuilt for rows an older store wrote blank.
Result get_email(db::Database& db, const std::string& id) {
    auto email = db.get_email(id);
    if (!email)
        return std::unexpected(std::move(email.error().message));
    if (!*email)
        return util::Json(nullptr);
    // Opening a message is what marks it read; a failure here must not hide the message.
    (void)db.mark_email_read(id);
    (**email).headers_json = current_headers_json(**email);
    return util::Json(std::move(**email));
}

Result delete_email(db::Database& db, const std::string& id) { return to_null(db.delete_email(id)); }

Result delete_all_emails(db::Database& db, const std::optional<std::string>& inbox_id) {
    return to_result(db.delete_all_emails(inbox_id));
}

Result list_attachments(db::Database& db, const std::string& email_id) {
    return to_result(db.list_attachments(email_id));
}

Result get_link_checks(db::Database& db, const std::string& email_id) {
    return to_result(db.get_link_checks(email_id));
}

// The two counts are separate store reads; the first one that fails ends the call with its
// message.
Result get_stats(db::Database& db) {
    auto total = db.total_email_count();
    if (!total)
        return std::unexpected(std::move(total.error().message));
    auto unread = db.total_unread_count();
    if (!unread)
        return std::unexpected(std::move(unread.error().message));
    return util::Json(db::Stats{*total, *unread});
}

Result get_setting(db::Database& db, const std::string& key) {
    auto value = db.get_setting(key);
    if (!value)
        return std::unexpected(std::move(value.error().message));
    // A key with no stored value answers null, while a store failure stays an error, so the page
    // can tell the two apart.
    return *value ? util::Json(std::move(**value)) : util::Json(nullptr);
}

Result update_setting(db::Database& db, const std::string& key, const std::string& value) {
    return to_null(db.set_setting(key, value));
}

// Each pair becomes a two-element array, for example [["k","v"]], in the order the store gives
// them.
Result get_all_settings(db::Database& db) {
    auto pairs = db.get_all_settings();
    if (!pairs)
        return std::unexpected(std::move(pairs.error().message));
    util::Json out = util::Json::array();
    for (auto& [key, value] : *pairs)
        out.push_back(util::Json::array({std::move(key), std::move(value)}));
    return out;
}

// Unlike get_email, a missing message is an error here, and the message is not marked read.
Result export_email_eml(db::Database& db, const std::string& id) {
    auto email = db.get_email(id);
    if (!email)
        return std::unexpected(std::move(email.error().message));
    if (!*email)
        return std::unexpected(std::string("Email not found"));
    return util::Json(std::move((*email)->raw_source));
}

namespace {

// Bytes as the page receives them: base64 text, since JSON text is UTF-8 only. A third more than
// the bytes, where one JSON number per byte was four to five times as much.
util::Json byte_text(std::string_view content) { return util::Json(util::base64_encode(content)); }

} // namespace

// The bytes come from get_email_raw instead of raw_source, so 8-bit mail keeps its exact bytes;
// base64 turns every 3 bytes into 4 characters.
Result export_email_raw(db::Database& db, const std::string& id) {
    auto raw = db.get_email_raw(id);
    if (!raw)
        return std::unexpected(std::move(raw.error().message));
    if (!*raw)
        return std::unexpected(std::string("Email not found"));
    return byte_text(**raw);
}

// A missing attachment answers null, not the "Email not found" error that the raw export gives.
Result get_attachment_content(db::Database& db, const std::string& id) {
    auto content = db.get_attachment_content(id);
    if (!content)
        return std::unexpected(std::move(content.error().message));
    if (!*content)
        return util::Json(nullptr);
    return byte_text(**content);
}

} // namespace quillmere::commands
