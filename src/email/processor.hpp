// Turning one captured SMTP transaction into a stored message with its attachments and links.
#pragma once

#include "db/database.hpp"
#include "smtp/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::email {

// The ids of the stored message and of the inbox it was filed into.
struct Processed {
    std::string email_id;
    std::string inbox_id;
};

// A file part of a message, decoded and ready to be stored.
struct ParsedAttachment {
    std::string filename;
    std::string content_type;
    std::string content;
    // The Content-ID without angle brackets, by which the HTML body can show the part (cid:).
    std::optional<std::string> content_id;
};

// A message parsed and ready to be stored: everything but its inbox and its time of arrival,
// which storing decides.
struct ParsedEmail {
    db::NewEmail email;
    // The addresses routing tries, in order: the To header's, else the envelope's.
    std::vector<std::string> route_addresses;
    std::vector<ParsedAttachment> attachments;
    std::vector<std::string> links;
};

class EmailProcessor {
public:
    // Parsing alone, which touches no store and can run anywhere. Fails with "Failed to parse
    // email".
    static std::expected<ParsedEmail, std::string> parse(const smtp::RawSmtpMessage& message);

    // Routes the message to an inbox by its addresses and stores it, its attachments and one
    // pending link row per link as one transaction: all of them or nothing. Inside an open
    // transaction this is a savepoint. The errors are "Failed to get/create inbox: <storage
    // error>" and "DB insert error: <storage error>". Safe to call from any thread.
    static std::expected<Processed, std::string> store(db::Database& db, const ParsedEmail& parsed,
                                                       std::int64_t received_at);

    // parse, then store with the current time. Writes nothing to the log.
    static std::expected<Processed, std::string> process(db::Database& db,
                                                         const smtp::RawSmtpMessage& message);
};

} // namespace quillmere::email
