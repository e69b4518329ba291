// A captured message parsed with GMime into the record that is stored (its header map, bodies and
// attachments come from headers.cpp and mime.cpp), and storing it in the inbox it is routed to.
#include "email/processor.hpp"

#include "email/gmime_support.hpp"
#include "email/headers.hpp"
#include "email/mime.hpp"
#include "email/text.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::email {
namespace {

using util::is_valid_utf8;
using util::sanitize_utf8;

// GMime keeps process-wide tables (charsets, types); they are built once, by whichever thread
// processes the first message.
void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// ---- parsing ---------------------------------------------------------------------------------

// Where the body begins when the header block ends at a line that is neither a header field, a
// folded continuation nor empty; nothing when the block ends properly. A field name is printable
// ASCII without a colon, then the colon, perhaps after blanks (an obsolete form GMime reads).
std::optional<std::size_t> unannounced_body(std::string_view data) {
    std::size_t line = 0;
    while (line < data.size()) {
        std::size_t end = data.find('\n', line);
        std::string_view text = data.substr(line, end == std::string_view::npos ? end : end - line);
        if (text.empty() || text == "\r")
            return std::nullopt;
        bool continuation = line > 0 && (text[0] == ' ' || text[0] == '\t');
        if (!continuation) {
            std::size_t i = 0;
            while (i < text.size() && text[i] > ' ' && text[i] < 0x7F && text[i] != ':')
                ++i;
            std::size_t name_end = i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            if (name_end == 0 || i == text.size() || text[i] != ':')
                return line;
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        line = end + 1;
    }
    return std::nullopt;
}

// The parsed message over the bytes it was read from. GMime reads straight from the caller's
// buffer (a memory stream that does not own it) and keeps part contents as windows into it, so
// the buffer must outlive every GMime object here; the members are declared in that order.
class ParsedMessage {
public:
    ParsedMessage() = default;
    ParsedMessage(const ParsedMessage&) = delete;
    ParsedMessage& operator=(const ParsedMessage&) = delete;

    bool parse(std::string_view data) {
        if (data.empty() || data.size() >= G_MAXUINT)
            return false;
        // An mbox envelope line ("From sender date") in front of the header block is no field.
        if (data.starts_with("From ")) {
            std::size_t end = data.find('\n');
            data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
            if (data.empty())
                return false;
        }
        // A line that is no header field ends the header block even without the empty line that
        // should come first: broken mailers do that, and the rest is the body the user wants to
        // see. GMime would drop that line and what follows it up to the next empty line (or give
        // up, when it is the first line), so the empty line is put in for it.
        std::optional<std::size_t> body = unannounced_body(data);
        if (!body)
            return parse_bytes(data);
        std::string_view line_end =
            *body >= 2 && data.substr(*body - 2, 2) == "\r\n" ? "\r\n" : "\n";
        with_blank_line_.reserve(data.size() + line_end.size());
        with_blank_line_.assign(data.substr(0, *body));
        with_blank_line_ += line_end;
        with_blank_line_ += data.substr(*body);
        return parse_bytes(with_blank_line_);
    }

    GMimeMessage* message() const { return message_.get(); }
    // The bytes GMime read; header offsets point into them.
    std::string_view bytes() const { return bytes_; }

private:
    bool parse_bytes(std::string_view bytes) {
        message_.reset();
        stream_.reset();
        array_.data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
        array_.len = static_cast<guint>(bytes.size());
        stream_.reset(g_mime_stream_mem_new_with_byte_array(&array_));
        // Read only; the stream must never free or grow the caller's memory.
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_.get()), FALSE);
        GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream_.get()));
        message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
        bytes_ = bytes;
        return message_ != nullptr;
    }

    std::string with_blank_line_;
    GByteArray array_{};
    GPtr<GMimeStream> stream_;
    GPtr<GMimeMessage> message_;
    std::string_view bytes_;
};

// ---- the record ------------------------------------------------------------------------------

// The sender is the first mailbox of the From field when it has an address, else the envelope's.
void read_sender(const std::vector<Field>& fields, const smtp::RawSmtpMessage& message,
                 db::NewEmail& email) {
    GPtr<InternetAddressList> from = parse_addresses(last_field(fields, "From"));
    if (InternetAddressMailbox* mailbox = first_mailbox(from.get())) {
        std::string_view address = view_of(internet_address_mailbox_get_addr(mailbox));
        if (!address.empty()) {
            email.from_address = sanitize_utf8(address);
            email.from_name =
                sanitize_utf8(view_of(internet_address_get_name(INTERNET_ADDRESS(mailbox))));
        }
    }
    if (email.from_address.empty())
        email.from_address = message.from;
}

// The recipient lists of the record; returns the addresses routing tries: the To field's, or the
// envelope's when the message has no readable To field.
std::vector<std::string> read_recipients(const std::vector<Field>& fields,
                                         const smtp::RawSmtpMessage& message, db::NewEmail& email) {
    GPtr<InternetAddressList> to = parse_addresses(last_field(fields, "To"));
    std::vector<std::string> to_addresses = to ? addresses_of(to.get()) : message.to;
    std::vector<std::string> cc_addresses =
        addresses_of(parse_addresses(last_field(fields, "Cc")).get());
    std::vector<std::string> bcc_addresses =
        addresses_of(parse_addresses(last_field(fields, "Bcc")).get());
    email.to_addresses = addresses_json(to_addresses);
    email.cc_addresses = addresses_json(cc_addresses);
    email.bcc_addresses = addresses_json(bcc_addresses);
    email.envelope_to = addresses_json(message.to);
    return to_addresses;
}

// How the message came, as the store keeps it: what the session did not have is null. Never the
// password, which the session does not keep either.
std::string smtp_session_json(const smtp::SmtpOrigin& origin) {
    const auto text_or_null = [](const std::string& text) {
        return text.empty() ? util::Json(nullptr) : util::Json(text);
    };
    util::Json out = util::Json::object();
    out["client"] = text_or_null(origin.client);
    out["helo"] = text_or_null(origin.helo);
    out["port"] = origin.port == 0 ? util::Json(nullptr) : util::Json(origin.port);
    out["tls"] = text_or_null(origin.tls);
    out["auth_mechanism"] = text_or_null(origin.auth_mechanism);
    out["auth_user"] = text_or_null(origin.auth_user);
    return util::dump_json(out);
}

void read_subject(const std::vector<Field>& fields, db::NewEmail& email) {
    if (GMimeHeader* header = last_field(fields, "Subject"))
        email.subject = decode_unstructured(g_mime_header_get_raw_value(header));
    if (email.subject.empty())
        email.subject = "(no subject)";
}

// A message with only one of the two bodies shows the other made from it.
void read_bodies(const Structure& structure, db::NewEmail& email) {
    if (structure.html)
        email.html_body = text_of(structure.html);
    if (structure.text)
        email.text_body = text_of(structure.text);
    if (structure.text && !structure.html)
        email.html_body = text_to_html(email.text_body);
    else if (structure.html && !structure.text)
        email.text_body = html_to_text(email.html_body);
}

// Data lines may carry any bytes (8BITMIME); the text column holds their UTF-8 reading, and the
// bytes themselves are kept beside it so that an export gives back what was sent.
void keep_source(const std::string& data, db::NewEmail& email) {
    if (is_valid_utf8(data)) {
        email.raw_source = data;
    } else {
        email.raw_source = sanitize_utf8(data);
        email.raw_bytes = data;
    }
    email.size_bytes = static_cast<std::int64_t>(data.size());
}

} // namespace

std::expected<ParsedEmail, std::string>
EmailProcessor::parse(const smtp::RawSmtpMessage& message) {
    ensure_gmime();
    ParsedMessage parsed;
    if (!parsed.parse(message.data))
        return std::unexpected("Failed to parse email");
    GMimeMessage* mime = parsed.message();

    std::vector<Field> fields = top_level_fields(mime);
    ParsedEmail out;
    db::NewEmail& email = out.email;
    if (GMimeHeader* header = last_field(fields, "Message-ID"))
        email.message_id = last_message_id(g_mime_header_get_raw_value(header));
    read_sender(fields, message, email);
    out.route_addresses = read_recipients(fields, message, email);
    // A record made in-process (an import, a test) came through no session.
    if (message.origin != smtp::SmtpOrigin{})
        email.smtp_session = smtp_session_json(message.origin);
    read_subject(fields, email);

    Structure structure;
    if (GMimeObject* body = g_mime_message_get_mime_part(mime))
        collect_structure(body, structure);
    read_bodies(structure, email);
    keep_source(message.data, email);
    email.headers_json = headers_json(fields);
    email.has_attachments = !structure.attachments.empty();
    for (const AttachmentPart& part : structure.attachments)
        out.attachments.push_back(decoded_attachment(parsed.bytes(), part));

    out.links = extract_links(email.html_body, email.text_body);
    return out;
}

std::expected<Processed, std::string>
EmailProcessor::store(db::Database& db, const ParsedEmail& parsed, std::int64_t received_at) {
    std::string failure;
    Processed processed;
    auto stored = db.transaction([&]() -> db::Result<void> {
        // The first To address that some inbox pattern matches decides; a failed lookup only
        // passes the turn to the next address.
        for (const std::string& address : parsed.route_addresses) {
            auto found = db.find_inbox_by_address(address);
            if (found && *found) {
                processed.inbox_id = (*found)->id;
                break;
            }
        }
        if (processed.inbox_id.empty()) {
            auto inbox = db.get_or_create_default_inbox();
            if (!inbox) {
                failure = fmt::format("Failed to get/create inbox: {}", inbox.error().message);
                return std::unexpected(inbox.error());
            }
            processed.inbox_id = inbox->id;
        }

        db::NewEmail email = parsed.email;
        email.inbox_id = processed.inbox_id;
        email.received_at = received_at;
        auto email_id = db.insert_email(email);
        if (!email_id) {
            failure = fmt::format("DB insert error: {}", email_id.error().message);
            return std::unexpected(email_id.error());
        }
        processed.email_id = std::move(*email_id);
        // A message without its files or links would look whole and not be: all or nothing.
        for (const ParsedAttachment& file : parsed.attachments) {
            auto id = db.insert_attachment(processed.email_id, file.filename, file.content_type,
                                           file.content, file.content_id);
            if (!id) {
                failure = fmt::format("DB insert error: {}", id.error().message);
                return std::unexpected(id.error());
            }
        }
        if (auto ok = db.insert_link_checks(processed.email_id, parsed.links); !ok) {
            failure = fmt::format("DB insert error: {}", ok.error().message);
            return ok;
        }
        return {};
    });
    if (!stored)
        return std::unexpected(failure.empty()
                                   ? fmt::format("DB insert error: {}", stored.error().message)
                                   : failure);
    return processed;
}

std::expected<Processed, std::string> EmailProcessor::process(db::Database& db,
                                                              const smtp::RawSmtpMessage& message) {
    auto parsed = parse(message);
    if (!parsed)
        return std::unexpected(parsed.error());
    return store(db, *parsed, util::unix_now());
}

} // namespace quillmere::email
