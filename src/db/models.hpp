// The plain records that storage exchanges with the rest of the program, and their JSON forms.
#pragma once

#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::db {

// A parsed message ready for insertion; the insert makes its id.
struct NewEmail {
    std::string inbox_id;
    std::string message_id;
    std::string from_address;
    std::string from_name;
    std::string to_addresses = "[]";
    std::string cc_addresses = "[]";
    std::string bcc_addresses = "[]";
    std::string subject;
    std::string html_body;
    std::string text_body;
    std::string raw_source;
    // The bytes as received, kept only when they are not UTF-8 (raw_source then has U+FFFD in
    // place of each invalid sequence).
    std::optional<std::string> raw_bytes;
    std::string headers_json = "{}";
    std::int64_t size_bytes = 0;
    std::int64_t received_at = 0;
    bool has_attachments = false;
    // JSON array text of the envelope recipients (RCPT TO).
    std::string envelope_to = "[]";
    // JSON object text of how the message came: {"client", "helo", "port", "tls",
    // "auth_mechanism", "auth_user"}; empty when unknown (stored as NULL).
    std::string smtp_session;
};

struct Email {
    std::string id;
    std::string inbox_id;
    std::string message_id;
    std::string from_address;
    std::string from_name;
    std::string to_addresses;
    std::string cc_addresses;
    std::string bcc_addresses;
    std::string subject;
    std::string html_body;
    std::string text_body;
    std::string raw_source;
    std::string headers_json;
    bool has_attachments = false;
    std::int64_t size_bytes = 0;
    std::int64_t received_at = 0;
    bool read = false;
    std::optional<double> spam_score;
    std::string spam_report;
};

struct EmailSummary {
    std::string id;
    std::string inbox_id;
    std::string from_address;
    std::string from_name;
    std::string subject;
    std::int64_t received_at = 0;
    bool read = false;
    bool has_attachments = false;
    std::int64_t size_bytes = 0;
};

struct Inbox {
    std::string id;
    std::string name;
    std::string address;
    std::int64_t created_at = 0;
    std::int64_t email_count = 0;
    std::int64_t unread_count = 0;
};

struct AttachmentMeta {
    std::string id;
    std::string email_id;
    std::string filename;
    std::string content_type;
    std::int64_t size_bytes = 0;
};

// A part the message's HTML can show by its Content-ID (an embedded logo, say).
struct InlinePart {
    std::string content_id;
    std::string content_type;
    std::string content;
};

struct LinkCheck {
    std::string id;
    std::string email_id;
    std::string url;
    std::string method;
    std::optional<std::int32_t> status_code;
    std::string status;
    std::string error_msg;
    std::optional<std::int64_t> checked_at;
};

struct Stats {
    std::int64_t total = 0;
    std::int64_t unread = 0;
};

// JSON forms: exactly these keys in this order. nlohmann finds them by argument lookup, so
// `util::Json(value)` and vectors of records convert directly.
void to_json(util::Json& out, const Email& value);
void to_json(util::Json& out, const EmailSummary& value);
void to_json(util::Json& out, const Inbox& value);
void to_json(util::Json& out, const AttachmentMeta& value);
void to_json(util::Json& out, const LinkCheck& value);
void to_json(util::Json& out, const Stats& value);

} // namespace quillmere::db
