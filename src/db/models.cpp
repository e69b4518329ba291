// JSON forms of the storage records.
#include "db/models.hpp"

#include <cmath>

namespace quillmere::db {
namespace {

// Turns each storage record into a JSON object with one key per field, in the order the header
// sets out. nlohmann finds these to_json overloads by argument lookup whenever a record, or a
// vector of records, is converted. Each overload first replaces `out` with an empty object, so no
// key from an earlier value survives. An absent optional becomes JSON null through the local
// helper, and so does a spam score that is not finite.
template <typename T> util::Json optional_value(const std::optional<T>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

} // namespace

void to_json(util::Json& out, const Email& e) {
    out = util::Json::object();
    out["id"] = e.id;
    out["inbox_id"] = e.inbox_id;
    out["message_id"] = e.message_id;
    out["from_address"] = e.from_address;
    out["from_name"] = e.from_name;
    out["to_addresses"] = e.to_addresses;
    out["cc_addresses"] = e.cc_addresses;
    out["bcc_addresses"] = e.bcc_addresses;
    out["subject"] = e.subject;
    out["html_body"] = e.html_body;
    out["text_body"] = e.text_body;
    out["raw_source"] = e.raw_source;
    out["headers_json"] = e.headers_json;
    out["has_attachments"] = e.has_attachments;
    out["size_bytes"] = e.size_bytes;
    out["received_at"] = e.received_at;
    out["read"] = e.read;
    // JSON has no NaN or infinity, so a score that is NaN or ±inf is written as null, the same as
    // a missing score; the output stays valid JSON.
    out["spam_score"] = e.spam_score && std::isfinite(*e.spam_score) ? util::Json(*e.spam_score)
                                                                      : util::Json(nullptr);
    out["spam_report"] = e.spam_report;
}

void to_json(util::Json& out, const EmailSummary& e) {
    out = util::Json::object();
    out["id"] = e.id;
    out["inbox_id"] = e.inbox_id;
    out["from_address"] = e.from_address;
    out["from_name"] = e.from_name;
    out["subject"] = e.subject;
    out["received_at"] = e.received_at;
    out["read"] = e.read;
    out["has_attachments"] = e.has_attachments;
    out["size_bytes"] = e.size_bytes;
}

void to_json(util::Json& out, const Inbox& i) {
    out = util::Json::object();
    out["id"] = i.id;
    out["name"] = i.name;
    out["address"] = i.address;
    out["created_at"] = i.created_at;
    out["email_count"] = i.email_count;
    out["unread_count"] = i.unread_count;
}

void to_json(util::Json& out, const AttachmentMeta& a) {
    out = util::Json::object();
    out["id"] = a.id;
    out["email_id"] = a.email_id;
    out["filename"] = a.filename;
    out["content_type"] = a.content_type;
    out["size_bytes"] = a.size_bytes;
}

void to_json(util::Json& out, const LinkCheck& l) {
    out = util::Json::object();
    out["id"] = l.id;
    out["email_id"] = l.email_id;
    out["url"] = l.url;
    out["method"] = l.method;
    // An unset status_code or checked_at is written as null rather than left out, so each
    // LinkCheck object always carries all eight keys.
    out["status_code"] = optional_value(l.status_code);
    out["status"] = l.status;
    out["error_msg"] = l.error_msg;
    out["checked_at"] = optional_value(l.checked_at);
}

// For example, total 12 and unread 3 give {"total":12,"unread":3}.
void to_json(util::Json& out, const Stats& s) {
    out = util::Json::object();
    out["total"] = s.total;
    out["unread"] = s.unread;
}

} // namespace quillmere::db
