// Turning one captured SMTP transaction into a stored message with its attachments and links.
#pragma once

#include "db/database.hpp"
#include "smtp/message.hpp"

#include <expected>
#include <string>

namespace quillmere::email {

// The ids of the stored message and of the inbox it was filed into.
struct Processed {
    std::string email_id;
    std::string inbox_id;
};

class EmailProcessor {
public:
    // Parses the message, routes it to an inbox by its To addresses, stores it, then its
    // attachments and one pending link row per link. The errors are "Failed to parse email",
    // "Failed to get/create inbox: <storage error>" and "DB insert error: <storage error>"; in all
    // three cases nothing has been stored. Writes nothing to the log. Safe to call from any thread.
    static std::expected<Processed, std::string> process(db::Database& db,
                                                         const smtp::RawSmtpMessage& message);
};

} // namespace quillmere::email
